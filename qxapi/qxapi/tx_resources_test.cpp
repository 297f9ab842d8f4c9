// The transaction operations on resources: the requests each sends, and what
// each gives against the real API server.
#include <gtest/gtest.h>

#include <functional>

#include "qxapi/qxapi/test_support.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/recording_server.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapiproto/api.pb.h"
#include "util/kxlog/capture.h"

namespace orvane::qxapi {
namespace {

using testing::RealServer;
using testing::RecordingServer;

// Checks the resource calls of Tx from two sides. CheckShapes and a RecordingServer look at the
// requests that leave the client, in order, while the fixture further down runs calls against a
// real server and looks at the answers. A table case receives an open Tx and issues calls on it; a
// create returns a local identifier at once, and later calls may use it before the persistent one
// is known. Cases for the real server also state how many requests their body sends. Roots that
// must exist beforehand are committed in transactions of their own.
const ResourceType kStruct{"test/struct", "1"};
const ResourceType kValue{"test/value", "1"};
const ResourceType kRoot{"test/root", "1"};
// A value type that is not the error type, so that GetError can be shown to refuse it with
// ErrWrongResourceType.
const ResourceType kJSON{"json/object", "1"};
// Has the same name and version as the type CreateError writes. Values built by hand with it
// therefore pass the type check of GetError and reach the decoding of their data.
const ResourceType kErrorType{"json/resourceError", "1"};

// Each case lists its expected requests as protobuf text, in sending order. The long identifiers
// are local ones: 4611686018427387905 is 0x4000000000000001, the local bit plus counter 1, and
// 13835058055282163713 is 0xC000000000000001, which has the root bit 0x8000000000000000 as well.
// The counter starts again at 1 for each case.
TEST(ResourceOpsTest, EachOperationSendsExactlyItsRequests) {
  // Neither number has the local bit, so they count as persistent identifiers and appear in the
  // requests unchanged as 5 and 6.
  const ResourceID r5(5), r6(6);
  ::Velmorin::QX::API::ResourceAPIFeature feature;
  // The message must be filled in before the table is built, because the case that uses it
  // captures a copy.
  feature.set_controller_type("ctl");
  feature.set_feature_name("upload");
  feature.mutable_resource_type()->set_name("t");
  feature.mutable_resource_type()->set_version("1");
  feature.set_endpoint("host:1");
  testing::CheckShapes({
      {"CreateRoot", [](Tx& tx) { EXPECT_EQ(tx.CreateRoot(kRoot), newLocalRootID(1)); },
       {R"(resource_create_root { id: 13835058055282163713 type { name: "test/root" version: "1" } })"}},
      {"CreateStruct without data", [](Tx& tx) { EXPECT_EQ(tx.CreateStruct(kStruct, {}), newLocalID(1)); },
       {R"(resource_create_struct { id: 4611686018427387905 type { name: "test/struct" version: "1" } })"}},
      {"CreateStruct with empty data, then a second create",
       [](Tx& tx) {
         // An empty string is still data: the request carries an empty data field, whereas the {}
         // of the case above leaves the field out.
         EXPECT_EQ(tx.CreateStruct(kStruct, {""}), newLocalID(1));
         // Creates of different kinds draw on one counter, so the ephemeral resource gets 2 after
         // the struct got 1.
         EXPECT_EQ(tx.CreateEphemeral(kStruct, {"{}"}), newLocalID(2));
       },
       {R"(resource_create_struct { id: 4611686018427387905 type { name: "test/struct" version: "1" } data: "" })",
        R"(resource_create_ephemeral { id: 4611686018427387906 type { name: "test/struct" version: "1" } data: "{}" })"}},
      {"CreateChild", [](Tx& tx) { tx.CreateChild("child", "2", ResourceID(5).FieldID("p")); },
       {R"(resource_create_child { id: 4611686018427387905 type { name: "child" version: "2" } parent_field { resource_id: 5 field_name: "p" } })"}},
      {"CreateValue", [](Tx& tx) { tx.CreateValue(kValue, {"x", true}); },
       {R"(resource_create_value { id: 4611686018427387905 type { name: "test/value" version: "1" } data: "x" error_if_exists: true })"}},
      {"CreateSingleton", [](Tx& tx) { tx.CreateSingleton(kStruct, {"s", false}); },
       {R"(resource_create_singleton { id: 4611686018427387905 type { name: "test/struct" version: "1" } data: "s" })"}},
      {"CreateError", [](Tx& tx) { EXPECT_TRUE(tx.CreateError("boom \"x\"").has_value()); },
       {R"(resource_create_value { id: 4611686018427387905 type { name: "json/resourceError" version: "1" } data: "{\"message\":\"boom \\\"x\\\"\"}" })"}},
      {"LockResource: inputs first", [r5](Tx& tx) { tx.LockResource(r5); },
       {"resource_lock_inputs { resource_id: 5 }", "resource_lock_outputs { resource_id: 5 }"}},
      {"RemoveResource", [r5](Tx& tx) { tx.RemoveResource(r5); }, {"resource_remove { id: 5 }"}},
      {"SetResourceError", [r5, r6](Tx& tx) { tx.SetResourceError(r5, r6); },
       {"resource_set_error { resource_id: 5 error_resource_id: 6 }"}},
      {"SetResourceErrorMessagef",
       [r5](Tx& tx) { EXPECT_FALSE(tx.SetResourceErrorMessagef(r5, "failed {} times", 3)); },
       {R"(resource_create_value { id: 4611686018427387905 type { name: "json/resourceError" version: "1" } data: "{\"message\":\"failed 3 times\"}" })",
        "resource_set_error { resource_id: 5 error_resource_id: 4611686018427387905 }"}},
      {"names", [r5](Tx& tx) {
         // Setting takes the name first and the resource second; deleting needs the name alone.
         tx.ResourceNameSet("n", r5);
         tx.ResourceNameDelete("n");
       },
       {R"(resource_name_set { resource_id: 5 name: "n" })", R"(resource_name_delete { name: "n" })"}},
      {"CacheSetToField of 1.5 s and -1.5 s",
       [r5](Tx& tx) {
         // 1500 ms is split into 1 second and 500000000 nanoseconds.
         tx.CacheSetToField(r5.FieldID("f"), std::chrono::milliseconds(1500));
         // Both parts carry the sign, -1 second and -500000000 nanoseconds. Rounding the seconds
         // down to -2 with positive nanoseconds would mix signs, which a protobuf duration does
         // not allow.
         tx.CacheSetToField(r5.FieldID("f"), std::chrono::milliseconds(-1500));
         tx.CacheDeleteExpiredRecords();
       },
       {R"(cache_set_to_field { id { resource_id: 5 field_name: "f" } period { seconds: 1 nanos: 500000000 } })",
        R"(cache_set_to_field { id { resource_id: 5 field_name: "f" } period { seconds: -1 nanos: -500000000 } })",
        "cache_delete_expired_records { }"}},
      {"controller features",
       [feature](Tx& tx) {
         // Setting takes a list of whole features, while clearing names just the controller type.
         tx.ControllerFeatureSet({feature});
         tx.ControllerFeatureClear("ctl");
       },
       {R"(controller_features_set { features { controller_type: "ctl" feature_name: "upload" resource_type { name: "t" version: "1" } endpoint: "host:1" } })",
        R"(controller_features_clear { controller_type: "ctl" })"}},
      {"reads", [r5](Tx& tx) {
         (void)tx.ResourceExists(r5);
         (void)tx.ResourceNameExists("n");
         (void)tx.ResourceNameGet("n");
         (void)tx.ResourceTreeSize(r5);
         (void)tx.GetValueID(kValue, "v");
         (void)tx.GetResource(r5, true);
       },
       {"resource_exists { resource_id: 5 }", R"(resource_name_exists { name: "n" })",
        R"(resource_name_get { name: "n" })", "resource_tree_size { resource_id: 5 }",
        R"(resource_get_value_id { type { name: "test/value" version: "1" } data: "v" })",
        "resource_get { resource_id: 5 load_fields: true }"}},
      {"GetSingleton", [](Tx& tx) { (void)tx.GetSingleton(kStruct, {"d", true}); },
       {R"(resource_get_singleton { type { name: "test/struct" version: "1" } data: "d" load_fields: true })"}},
      {"nothing is sent for a non-root GetRoot or an unknown local identifier",
       [](Tx& tx) {
         // newLocalID(1) has the local bit but not the root bit, so GetRoot refuses it before a
         // request is made. The text shows the identifier in hexadecimal.
         auto root = tx.GetRoot(newLocalID(1), false);
         ASSERT_FALSE(root.has_value());
         EXPECT_EQ(root.error().Text(), "resource ID '0x4000000000000001' is not root resource ID");
         // No create in this transaction handed out number 7, so there is no answer to wait for
         // and the call returns an error.
         auto unknown = tx.ToPersistentID(newLocalID(7));
         ASSERT_FALSE(unknown.has_value());
         EXPECT_TRUE(kxerr::Is(unknown.error(), ErrPersistentIDNotExists));
         // 9 has no local bit, so it is already persistent and comes back as it is.
         EXPECT_EQ(tx.ToPersistentID(ResourceID(9)).value(), ResourceID(9));
       },
       {}},
  });
}

// An unset identifier is reported as a fault, whose text FaultText returns, and not through the
// error result of the call. The faults are raised while the transaction is open, so the end of the
// test can check that they left it usable.
TEST(ResourceOpsTest, MisuseIsAProgrammingErrorAndSendsNothing) {
  RecordingServer srv;
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "misuse", .writable = true});
  ASSERT_TRUE(tx.has_value());
  // In this call and the next one of the two identifiers is valid, which shows that the text names
  // the argument at fault.
  EXPECT_EQ(testing::FaultText([&] { (*tx)->SetResourceError(ResourceID(5), ResourceID()); }),
            "wrong <errID> in SetResourceError(<rID>, <errID>): resource id must be set and greater than 0");
  EXPECT_EQ(testing::FaultText([&] { (*tx)->SetResourceError(ResourceID(), ResourceID(5)); }),
            "wrong <rID> in SetResourceError(<rID>, <errID>): resource id must be set and greater than 0");
  EXPECT_EQ(testing::FaultText([&] { (*tx)->RemoveResource(ResourceID()); }),
            "wrong <rID> in RemoveResource(<rID>, ...): resource id must be set and greater than 0");
  EXPECT_EQ(testing::FaultText([&] { (void)(*tx)->GetError(ResourceID()); }),
            "wrong <errID> in GetError(<errID>, ...): resource id must be set and greater than 0");
  // The transaction still commits without an error after four faults, and the recorder holds no
  // request from them.
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_TRUE(srv.Take().empty());
}

// Adds committed roots to the real-server fixture, for cases that need a resource which outlives
// the transaction that made it.
class ResourceOpsRealTest : public testing::RealServerTest {
 protected:
  // The persistent identifier of a root committed by a transaction of its own.
  ResourceID CommittedRoot() {
    // A separate transaction is needed because the cases run in other ones, where a local
    // identifier from here would mean nothing.
    auto tx = Open();
    ResourceID local = tx->CreateRoot(kRoot);
    EXPECT_FALSE(srv_->Finish(*qx_, *tx).first);
    // The local identifier can still be resolved after the transaction has finished, since the
    // answer to the create has arrived by then. value() requires that the create succeeded.
    return tx->ToPersistentID(local).value();
  }
};

// The number after each body is the count of requests it sends. The LockResource case has 4: the
// create, the two locks and the read. ToPersistentID adds nothing to the count, as it uses the
// answer to an earlier create.
TEST_F(ResourceOpsRealTest, EveryOperationOnATable) {
  const ResourceID root = CommittedRoot();
  // A root of its own for the RemoveResource case, so that removing it does not disturb the cases
  // that read the other root.
  const ResourceID removable = CommittedRoot();
  // 999999 is 0xF423F, which is how it appears as RG:0xF423F in the error texts. The root bit lets
  // it pass the check in GetRoot, so the request does reach the server.
  const ResourceID missing(resourceIDRootMask | 999999);
  testing::RunOpCases(*srv_, *qx_, {
      {"CreateRoot and ToPersistentID",
       [](Tx& tx) {
         ResourceID local = tx.CreateRoot(kRoot);
         EXPECT_EQ(local, newLocalRootID(1));
         // Waits for the server's answer to the create; the result keeps the root bit and loses
         // the local one.
         auto id = tx.ToPersistentID(local);
         ASSERT_TRUE(id.has_value()) << id.error().Text();
         EXPECT_TRUE(id->IsRoot());
         EXPECT_FALSE(id->IsLocal());
       },
       1},
      {"CreateStruct read back by GetStruct",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStruct, {R"({"b":1, "a":2})"});
         auto got = tx.GetStruct(s, true);
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         // The JSON comes back in a normal form, with keys sorted and the space removed, so the
         // comparison is with that form and not with the text sent.
         EXPECT_EQ(got->Data(), std::optional<std::string>(R"({"a":2,"b":1})"));
         EXPECT_TRUE(got->AllFieldsLoaded());
         // The resource was asked for by its local identifier, but the view reports the persistent
         // one.
         EXPECT_EQ(got->ID(), tx.ToPersistentID(s).value());
       },
       2},
      {"CreateValue found by GetValueID and read by GetValue",
       [](Tx& tx) {
         ResourceID v = tx.CreateValue(kValue, {R"({"x":1})", false});
         // Looks the value up by type and data alone, without the identifier that the create
         // returned.
         auto id = tx.GetValueID(kValue, R"({"x":1})");
         ASSERT_TRUE(id.has_value()) << id.error().Text();
         EXPECT_EQ(*id, tx.ToPersistentID(v).value());
         auto got = tx.GetValue(v);
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         EXPECT_EQ(got->Kind(), ResourceKindValue);
       },
       3},
      {"CreateSingleton read by GetSingleton",
       [](Tx& tx) {
         ResourceID s = tx.CreateSingleton(kStruct, {"one", false});
         // Type and data together identify the singleton, so both must match those of the create.
         // The second member means load fields here, while in CreateSingleton it means error if
         // exists.
         auto got = tx.GetSingleton(kStruct, {"one", true});
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         EXPECT_EQ(got->ID(), tx.ToPersistentID(s).value());
       },
       2},
      {"CreateEphemeral",
       [](Tx& tx) {
         ResourceID e = tx.CreateEphemeral(kStruct, {});
         auto got = tx.GetResource(e, false);
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         EXPECT_TRUE(got->Features.Ephemeral);
       },
       2},
      {"GetResource of a missing resource: not fatal",
       [missing](Tx& tx) {
         auto got = tx.GetResource(missing, false);
         ASSERT_FALSE(got.has_value());
         EXPECT_TRUE(kxerr::Is(got.error(), ErrResourceDoesNotExist)) << got.error().Text();
         // The same error also matches the broader ErrNotExist, so callers may test for either.
         EXPECT_TRUE(kxerr::Is(got.error(), ErrNotExist));
         // A further create shows that the transaction still accepts work after the not-found
         // answer; it is the second request counted for this case.
         tx.CreateStruct(kStruct, {});
       },
       2},
      {"GetStruct and GetValue of a missing resource wrap the not-found error",
       [missing](Tx& tx) {
         auto s = tx.GetStruct(missing, false);
         ASSERT_FALSE(s.has_value());
         // Each getter puts its own prefix before the text, yet the cause stays reachable through
         // kxerr::Is.
         EXPECT_TRUE(std::string(s.error().Text()).starts_with("cannot get struct resource \"RG:0xF423F\": "))
             << s.error().Text();
         EXPECT_TRUE(kxerr::Is(s.error(), ErrResourceDoesNotExist));
         auto v = tx.GetValue(missing);
         ASSERT_FALSE(v.has_value());
         EXPECT_TRUE(std::string(v.error().Text()).starts_with("cannot get value resource \"RG:0xF423F\": "));
         // This identifier has the root bit, so unlike a non-root one it costs a request, the
         // third of the case.
         auto r = tx.GetRoot(missing, false);
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(std::string(r.error().Text()).starts_with("cannot get ResourceInfo: "));
       },
       3},
      {"GetStruct of a value: the view's permanent error, the transaction goes on",
       [](Tx& tx) {
         ResourceID v = tx.CreateValue(kValue, {"1", false});
         // The server finds the resource and answers normally. The error comes from turning that
         // answer into a struct view, so it does not end the transaction.
         auto s = tx.GetStruct(v, false);
         ASSERT_FALSE(s.has_value());
         EXPECT_TRUE(kxerr::Is(s.error(), ErrPermanent));
         EXPECT_TRUE(std::string(s.error().Text()).starts_with("wrong resource kind 'Value'")) << s.error().Text();
       },
       2},
      {"GetSingleton of a missing singleton: not fatal",
       [](Tx& tx) {
         // No earlier create used this data, so the lookup ends in a not-found error that the
         // transaction survives.
         auto got = tx.GetSingleton(kStruct, {"nobody", false});
         ASSERT_FALSE(got.has_value());
         EXPECT_TRUE(kxerr::Is(got.error(), ErrResourceDoesNotExist)) << got.error().Text();
       },
       1},
      {"GetValueID of a missing value: not fatal",
       [](Tx& tx) {
         auto got = tx.GetValueID(kValue, R"({"never":true})");
         ASSERT_FALSE(got.has_value());
         EXPECT_TRUE(kxerr::Is(got.error(), ErrResourceDoesNotExist)) << got.error().Text();
       },
       1},
      {"GetRoot and ResourceExists of a committed root",
       [root, missing](Tx& tx) {
         auto got = tx.GetRoot(root, false);
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         EXPECT_EQ(got->Type(), kRoot);
         EXPECT_EQ(tx.ResourceExists(root).value(), true);
         // For ResourceExists an absent resource is an ordinary answer of false, not an error as
         // it is for the getters.
         EXPECT_EQ(tx.ResourceExists(missing).value(), false);
       },
       3},
      {"LockResource locks both sides",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStruct, {});
         // One call sends two requests, and the read after it must see both flags set.
         tx.LockResource(s);
         auto got = tx.GetResource(s, false);
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         EXPECT_TRUE(got->InputsLocked);
         EXPECT_TRUE(got->OutputsLocked);
       },
       4},
      {"LockInputs and LockOutputs",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStruct, {});
         // The two halves of LockResource called separately, one request each.
         tx.LockInputs(s);
         tx.LockOutputs(s);
       },
       3},
      {"RemoveResource",
       [removable](Tx& tx) {
         // The effect is checked after the table, from a new transaction.
         tx.RemoveResource(removable);
       },
       1},
      {"CreateError read back by GetError",
       [](Tx& tx) {
         auto e = tx.CreateError("disk \"full\"");
         ASSERT_TRUE(e.has_value());
         // GetError returns the stored error itself, so there is no separate result for a failed
         // read. The quotes survive the trip through JSON, and the error is marked permanent.
         kxerr::Error stored = tx.GetError(*e);
         EXPECT_EQ(stored.Text(), "disk \"full\"");
         EXPECT_TRUE(kxerr::Is(stored, ErrPermanent));
       },
       2},
      {"SetResourceErrorMessage",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStruct, {});
         // Sends two requests, one creating the error value and one attaching it, which with the
         // struct makes 3.
         EXPECT_FALSE(tx.SetResourceErrorMessage(s, "broken"));
       },
       3},
      {"GetError of a value of another type: permanent",
       [](Tx& tx) {
         ResourceID v = tx.CreateValue(kJSON, {R"({"a":1})", false});
         // The value is read successfully and then refused for its type, so the count is still 2.
         kxerr::Error err = tx.GetError(v);
         EXPECT_TRUE(kxerr::Is(err, ErrWrongResourceType));
         EXPECT_TRUE(kxerr::Is(err, ErrPermanent));
         const std::string id = tx.ToPersistentID(v).value().String();
         EXPECT_EQ(err.Text(), "resource '" + id +
                                   "' (json/object:1) has unsupported type: \"json/object:1\" is not a resource error "
                                   "resource");
       },
       2},
      {"GetError of undecodable data: permanent",
       [](Tx& tx) {
         // The data is valid JSON but an array, not an object with a message, so it passes the
         // type check and fails in decoding.
         ResourceID v = tx.CreateValue(kErrorType, {"[1,2]", false});
         kxerr::Error err = tx.GetError(v);
         EXPECT_TRUE(kxerr::Is(err, ErrWrongResourceData)) << err.Text();
         EXPECT_TRUE(kxerr::Is(err, ErrPermanent));
         EXPECT_NE(std::string(err.Text()).find("has unexpected data format: "), std::string::npos) << err.Text();
       },
       2},
      {"GetError of a missing resource",
       [missing](Tx& tx) {
         kxerr::Error err = tx.GetError(missing);
         // The prefixes show the path of the call: GetError reads through GetValue, and each adds
         // its own text. The cause can still be matched below.
         EXPECT_TRUE(std::string(err.Text()).starts_with("cannot get error resource \"RG:0xF423F\": cannot get value "
                                                         "resource \"RG:0xF423F\": "))
             << err.Text();
         EXPECT_TRUE(kxerr::Is(err, ErrResourceDoesNotExist));
       },
       1},
      {"CreateChild: refused by the server, the transaction fails",
       [root](Tx& tx) {
         ResourceID c = tx.CreateChild("child", "1", root.FieldID("p"));
         // CreateChild itself returns a local identifier without reporting anything; the refusal
         // shows up when the answer is awaited here.
         auto id = tx.ToPersistentID(c);
         ASSERT_FALSE(id.has_value());
         EXPECT_NE(std::string(id.error().Text()).find("child resources API is deprecated"), std::string::npos);
       },
       -1, false},
  });
  auto tx = Open();
  // A new transaction sees the committed state, so this confirms that the removal took effect
  // beyond the one that asked for it.
  EXPECT_EQ(tx->ResourceExists(removable).value(), false);
  srv_->Finish(*qx_, *tx, false);
}

// The name is set in one transaction and read in another, so the reads prove that it was
// committed.
TEST_F(ResourceOpsRealTest, NamesAndTreeSizes) {
  const ResourceID root = CommittedRoot();
  const ResourceID missing(resourceIDRootMask | 999999);
  {
    auto tx = Open();
    tx->ResourceNameSet("test/named", root);
    kxerr::Error err = srv_->Finish(*qx_, *tx).first;
    // Has to come before the assertion below, so that a server without name support skips the test
    // and does not fail it. The skip leaves the whole test.
    if (testing::Unimplemented(err)) GTEST_SKIP() << "the server does not serve names yet: " << err.Text();
    ASSERT_FALSE(err) << err.Text();
  }
  testing::RunOpCases(*srv_, *qx_,
                      {{"names, a missing one not fatal, and tree sizes",
                        [root, missing](Tx& tx) {
                          EXPECT_EQ(tx.ResourceNameExists("test/named").value(), true);
                          EXPECT_EQ(tx.ResourceNameGet("test/named").value(), root);
                          auto none = tx.ResourceNameGet("test/nobody");
                          ASSERT_FALSE(none.has_value());
                          EXPECT_TRUE(kxerr::Is(none.error(), ErrResourceNameDoesNotExist)) << none.error().Text();
                          auto size = tx.ResourceTreeSize(root);
                          ASSERT_TRUE(size) << size.error().Text();
                          // A lower bound is enough: a root that exists reports at least one
                          // resource.
                          EXPECT_GE(size->resource_count, 1u);
                          auto noSize = tx.ResourceTreeSize(missing);
                          ASSERT_FALSE(noSize);
                          EXPECT_TRUE(kxerr::Is(noSize.error(), ErrResourceDoesNotExist)) << noSize.error().Text();
                          // Comes after the reads that need the name. The check that follows runs
                          // in the same transaction and already sees it gone.
                          tx.ResourceNameDelete("test/named");
                          EXPECT_EQ(tx.ResourceNameExists("test/named").value(), false);
                          (void)size;
                        },
                        7}});
}

TEST_F(ResourceOpsRealTest, CreateErrorStoresAtMostTheCap) {
  // Tries both sides of the limit: the longest message kept whole, and one a single byte longer.
  for (int64_t size : {MaxErrorMessageSize, MaxErrorMessageSize + 1}) {
    SCOPED_TRACE(size);
    // Drops log records from the round before, so that the count of warnings below covers this
    // round only.
    capture_.second->TakeAll();
    auto tx = Open();
    const std::string message(static_cast<size_t>(size), 'm');
    auto e = tx->CreateError(message);
    ASSERT_TRUE(e.has_value());
    const std::string stored(tx->GetError(*e).Text());
    EXPECT_FALSE(tx->Commit());
    auto warned = capture_.second->WithMessage("error message is too large and was truncated");
    if (size == MaxErrorMessageSize) {
      EXPECT_EQ(stored, message);
      EXPECT_TRUE(warned.empty());
    } else {
      // The ending counts towards the limit, so the text with its three dots must still fit.
      EXPECT_LE(stored.size(), static_cast<size_t>(MaxErrorMessageSize));
      EXPECT_TRUE(stored.ends_with("..."));
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, kxlog::Level::kWarn);
      // The warning gives the size before cutting, 1048577, one more than the limit of 1048576.
      EXPECT_EQ(warned[0].Text("size"), "1048577");
      // The log keeps the full message, although the stored error holds a shortened one.
      EXPECT_EQ(warned[0].Text("message"), message);
    }
  }
}

// With formatted_errors set, GetError expects a list of errors in the data in place of a single
// message.
TEST_F(ResourceOpsRealTest, FormattedErrorsAreReadAsErrorTraces) {
  auto tx = Open({.name = "ops", .writable = true, .formatted_errors = true});
  ResourceID v = tx->CreateValue(kErrorType, {R"({"errs":[{"id":5,"message":"deep"}]})", false});
  // The result is the message of the nested entry alone, without its identifier.
  EXPECT_EQ(tx->GetError(v).Text(), "deep");
  ResourceID plain = tx->CreateValue(kErrorType, {R"({"message":"flat"})", false});
  // Only the permanent kind is checked for the flat form, not its text. The commit below shows
  // that reading it did not fail the transaction.
  EXPECT_TRUE(kxerr::Is(tx->GetError(plain), ErrPermanent));
  EXPECT_FALSE(tx->Commit());
}

}  // namespace
}  // namespace orvane::qxapi

// The transaction operations on fields: the requests each sends, and what
// each gives against the real API server.
#include <gtest/gtest.h>

#include <functional>

#include "qxapi/qxapi/test_support.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/recording_server.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapiproto/api.pb.h"

namespace orvane::qxapi {
namespace {

using testing::RealServer;
using testing::RecordingServer;

const ResourceType kStructType{"test/struct", "1"};
const ResourceType kValueType{"test/value", "1"};

// The first and the third ID that a transaction gives to resources it creates. In the request
// texts they read 4611686018427387905 and 4611686018427387907, which is 2^62 plus the number.
const ResourceID kL1 = newLocalID(1);
const ResourceID kL3 = newLocalID(3);

// Each case pairs calls with the requests they have to send, in order and as protobuf text. Only
// requests are compared, so the small IDs 1, 2, 3, 5 and 7 name resources that nobody created.
TEST(FieldOpsTest, EachOperationSendsExactlyItsRequests) {
  const FieldID in = ResourceID(1).FieldID("in");
  const FieldID out = ResourceID(2).FieldID("out");
  const std::vector<testing::ShapeCase> cases = {
      {"CreateField", [in](Tx& tx) { tx.CreateField(in, FieldTypeInput); },
       {R"(field_create { type: INPUT id { resource_id: 1 field_name: "in" } })"}},
      {"SetFieldToResource", [in](Tx& tx) { tx.SetFieldToResource(in, ResourceID(2)); },
       {R"(field_set { field { resource_id: 1 field_name: "in" } value { resource_id: 2 } })"}},
      {"SetFieldToField", [in, out](Tx& tx) { tx.SetFieldToField(in, out); },
       {R"(field_set { field { resource_id: 1 field_name: "in" } value { resource_id: 2 field_name: "out" } })"}},
      {"SetField to a reference with both parts: the resource wins",
       [in, out](Tx& tx) { tx.SetField(in, Reference{ResourceID(3), out}); },
       {R"(field_set { field { resource_id: 1 field_name: "in" } value { resource_id: 3 } })"}},
      {"SetFieldToError, ResetField, RemoveField",
       [in](Tx& tx) {
         // None of the three waits for an answer, yet the requests have to leave in the order of
         // the calls.
         tx.SetFieldToError(in, ResourceID(7));
         tx.ResetField(in);
         tx.RemoveField(in);
       },
       {R"(field_set_error { field { resource_id: 1 field_name: "in" } err_resource_id: 7 })",
        R"(field_reset { field { resource_id: 1 field_name: "in" } })",
        R"(field_remove { field { resource_id: 1 field_name: "in" } })"}},
      {"SetFieldToErrorMessage", [in](Tx& tx) { EXPECT_FALSE(tx.SetFieldToErrorMessage(in, "bad")); },
       {R"(resource_create_value { id: 4611686018427387905 type { name: "json/resourceError" version: "1" } data: "{\"message\":\"bad\"}" })",
        R"(field_set_error { field { resource_id: 1 field_name: "in" } err_resource_id: 4611686018427387905 })"}},
      {"reads", [in](Tx& tx) {
         (void)tx.FieldExists(in);
         (void)tx.GetField(in);
       },
       {R"(field_exists { field { resource_id: 1 field_name: "in" } })",
        R"(field_get { field { resource_id: 1 field_name: "in" } })"}},
      {"CreateFutureFieldID",
       [](Tx& tx) {
         // Both fields belong to the link just created, so their IDs are known from its local ID
         // without another request.
         auto [watcher, future] = tx.CreateFutureFieldID(FieldTypeOutput, "out", false);
         EXPECT_EQ(watcher, kL1.FieldID("resource"));
         EXPECT_EQ(future, kL1.FieldID("result"));
       },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"out\",\"fieldType\":\"Output\"}" })"}},
      {"CreateFutureFieldID of a structural resource",
       [](Tx& tx) { tx.CreateFutureFieldID(FieldTypeOneTimeWritable, "o<t>", true); },
       {R"(resource_create_struct { id: 4611686018427387905 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"o\\u003ct\\u003e\",\"fieldType\":\"One_time_writable\"}" })"}},
      {"GetFutureFieldByResource",
       [](Tx& tx) { EXPECT_EQ(tx.GetFutureFieldByResource(ResourceID(5), FieldTypeOutput, "o", false), kL1.FieldID("result")); },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"o\",\"fieldType\":\"Output\"}" })",
        R"(field_set { field { resource_id: 4611686018427387905 field_name: "resource" } value { resource_id: 5 } })"}},
      {"GetFutureFieldByField",
       [out](Tx& tx) { tx.GetFutureFieldByField(out, FieldTypeInput, "i", false); },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"i\",\"fieldType\":\"Input\"}" })",
        R"(field_set { field { resource_id: 4611686018427387905 field_name: "resource" } value { resource_id: 2 field_name: "out" } })"}},
      {"ResolveFutureOutputsChain of three names: 2n-1 requests",
       [](Tx& tx) {
         // Three creations and two settings make five requests. The watcher belongs to the first
         // link and the result to the third; the watcher of the first link gets no field_set, as
         // setting it is up to the caller.
         auto [watcher, future] = tx.ResolveFutureOutputsChain(false, {"a", "b", "c"});
         EXPECT_EQ(watcher, kL1.FieldID("resource"));
         EXPECT_EQ(future, kL3.FieldID("result"));
       },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"a\",\"fieldType\":\"Output\"}" })",
        R"(resource_create_ephemeral { id: 4611686018427387906 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"b\",\"fieldType\":\"Output\"}" })",
        R"(field_set { field { resource_id: 4611686018427387906 field_name: "resource" } value { resource_id: 4611686018427387905 field_name: "result" } })",
        R"(resource_create_ephemeral { id: 4611686018427387907 type { name: "json/getField" version: "1" } data: "{\"fieldName\":\"c\",\"fieldType\":\"Output\"}" })",
        R"(field_set { field { resource_id: 4611686018427387907 field_name: "resource" } value { resource_id: 4611686018427387906 field_name: "result" } })"}},
      {"ResolveFutureOutputsChain without names sends nothing",
       [](Tx& tx) {
         // The structural flag makes no difference here, since no link is created. Both fields
         // keep their default, empty ID.
         auto [watcher, future] = tx.ResolveFutureOutputsChain(true, {});
         EXPECT_EQ(watcher, FieldID());
         EXPECT_EQ(future, FieldID());
       },
       {}},
      {"CreateDynamicMap",
       [](Tx& tx) {
         // The same two field names as for a future field, but the settings carry "prefixName" and
         // the type is json/createMap.
         auto [watcher, result] = tx.CreateDynamicMap(FieldTypeInput, "p");
         EXPECT_EQ(watcher, kL1.FieldID("resource"));
         EXPECT_EQ(result, kL1.FieldID("result"));
       },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "json/createMap" version: "1" } data: "{\"prefixName\":\"p\",\"fieldType\":\"Input\"}" })"}},
      {"SetDummy without a value: five requests",
       [in](Tx& tx) { EXPECT_EQ(tx.SetDummy(in, std::nullopt), kL1); },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "Dummy" version: "1" } })",
        R"(field_create { type: INPUT id { resource_id: 4611686018427387905 field_name: "value" } })",
        "resource_lock_inputs { resource_id: 4611686018427387905 }",
        "resource_lock_outputs { resource_id: 4611686018427387905 }",
        R"(field_set { field { resource_id: 1 field_name: "in" } value { resource_id: 4611686018427387905 } })"}},
      {"SetDummy with a value: six",
       [in, out](Tx& tx) { tx.SetDummy(in, out.Ref()); },
       {R"(resource_create_ephemeral { id: 4611686018427387905 type { name: "Dummy" version: "1" } })",
        R"(field_create { type: INPUT id { resource_id: 4611686018427387905 field_name: "value" } })",
        "resource_lock_inputs { resource_id: 4611686018427387905 }",
        "resource_lock_outputs { resource_id: 4611686018427387905 }",
        R"(field_set { field { resource_id: 1 field_name: "in" } value { resource_id: 4611686018427387905 } })",
        R"(field_set { field { resource_id: 4611686018427387905 field_name: "value" } value { resource_id: 2 field_name: "out" } })"}},
  };
  // A new operation on fields gets its row in the table above; the run itself stays as it is.
  testing::CheckShapes(cases);
}

// Misuse has to be raised before anything is sent. The recorded list is empty even after the
// commit, so it shows neither the opening nor the commit of a transaction.
TEST(FieldOpsTest, GetDummyValueNeedsAReference) {
  RecordingServer srv;
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "misuse", .writable = true});
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(testing::FaultText([&] { (void)(*tx)->GetDummyValue(std::nullopt); }),
            "attempt to get dummy value from empty reference");
  // This reference is present but has neither part. It is not taken for a field reference, so the
  // code goes on to name the field "value" of resource 0, and that raises.
  EXPECT_EQ(testing::FaultText([&] { (void)(*tx)->GetDummyValue(Reference{}); }),
            "attempt to create field ID from empty resource ID");
  // An error converts to true when there is one, so EXPECT_FALSE reads as "no error". The tests
  // use this form throughout.
  EXPECT_FALSE((*tx)->Commit());
  EXPECT_TRUE(srv.Take().empty());
}

TEST(FieldOpsTest, AnEmptyFieldNamesNoDummy) {
  RecordingServer srv;
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "empty", .writable = true});
  ASSERT_TRUE(tx.has_value());
  // Resource 5 appears as NG:0x5 in the error text below.
  const FieldID in = ResourceID(5).FieldID("in");
  // This read shows the state that the next call meets: the field is there and its value is 0.
  // GetDummyValue makes the same read and turns the 0 into an error.
  auto value = (*tx)->GetFieldValue(in);
  ASSERT_TRUE(value.has_value()) << value.error().Text();
  EXPECT_TRUE(value->IsEmpty()) << "an empty field is 0 without error";
  auto dummy = (*tx)->GetDummyValue(in.Ref());
  ASSERT_FALSE(dummy.has_value());
  EXPECT_EQ(dummy.error().Text(), "dummy field \"NG:0x5/in\": field is empty");
  // The sentinel is found through the wrapping that adds the name of the field, so callers can
  // test for it without comparing texts.
  EXPECT_TRUE(kxerr::Is(dummy.error(), ErrFieldIsEmpty));
  // Differs from a field that holds an error, which GetFieldValue reports as permanent.
  EXPECT_FALSE(kxerr::Is(dummy.error(), ErrPermanent));
  // Nothing more is sent for it, and the transaction goes on.
  (*tx)->CreateStruct(kStructType, {});
  EXPECT_FALSE((*tx)->Commit());
  const std::string get = R"(field_get { field { resource_id: 5 field_name: "in" } })";
  // One get comes from GetFieldValue and one from GetDummyValue. A third, for the field "value",
  // would mean that the empty ID had been followed. The new struct still has the first local ID,
  // because reads use none up.
  EXPECT_EQ(srv.Take(), (std::vector<std::string>{
                            get, get,
                            R"(resource_create_struct { id: 4611686018427387905 type { name: "test/struct" version: "1" } })"}));
}

// Runs against the real server, and skips its tests when that server does not answer field
// requests.
class FieldOpsRealTest : public testing::RealServerTest {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so it has to be
    // checked here before the client is used.
    if (HasFatalFailure()) return;
    // Fields are served by the server once its field requests are.
    auto tx = Open();
    ResourceID s = tx->CreateStruct(kStructType, {});
    tx->CreateField(s.FieldID("probe"), FieldTypeInput);
    // Creating a resource and a field returns no error by itself, so a refusal shows only when the
    // transaction is finished.
    kxerr::Error err = srv_->Finish(*qx_, *tx).first;
    // A skip in SetUp also keeps the test body from running. Only an unimplemented request leads
    // here; another error fails the test on the next line.
    if (testing::Unimplemented(err)) GTEST_SKIP() << "the server does not serve field requests yet: " << err.Text();
    ASSERT_FALSE(err) << err.Text();
  }
};

TEST_F(FieldOpsRealTest, EveryOperationOnATable) {
  const std::vector<testing::OpCase> cases = {
      {"an empty field: GetField, GetFieldValue 0 without error, FieldExists",
       [](Tx& tx) {
         // Six calls with one request each: two creations, three reads of the field and the
         // question whether it exists. This equals the number given with the case.
         ResourceID s = tx.CreateStruct(kStructType, {});
         tx.CreateField(s.FieldID("in"), FieldTypeInput);
         auto f = tx.GetField(s.FieldID("in"));
         ASSERT_TRUE(f.has_value()) << f.error().Text();
         EXPECT_EQ(f->Type, FieldTypeInput);
         EXPECT_FALSE(f->IsSet());
         auto v = tx.GetFieldValue(s.FieldID("in"));
         ASSERT_TRUE(v.has_value()) << v.error().Text();
         EXPECT_TRUE(v->IsEmpty());
         // Having no value does not count as an error, so GetFieldError gives none.
         EXPECT_FALSE(tx.GetFieldError(s.FieldID("in")));
         EXPECT_EQ(tx.FieldExists(s.FieldID("in")).value(), true);
       },
       6},
      {"SetFieldToResource read back",
       [](Tx& tx) {
         // Five requests: two resources, the field, its value and the read.
         ResourceID s = tx.CreateStruct(kStructType, {});
         ResourceID v = tx.CreateValue(kValueType, {"1", false});
         tx.CreateField(s.FieldID("in"), FieldTypeInput);
         tx.SetFieldToResource(s.FieldID("in"), v);
         auto got = tx.GetFieldValue(s.FieldID("in"));
         ASSERT_TRUE(got.has_value()) << got.error().Text();
         // The local ID v cannot be compared directly: the server answers with the persistent ID,
         // so v is converted first.
         EXPECT_EQ(*got, tx.ToPersistentID(v).value());
       },
       5},
      {"a field holding an error",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStructType, {});
         const FieldID in = s.FieldID("in");
         tx.CreateField(in, FieldTypeInput);
         // No error here means only that the resource for the text was made; the reads below show
         // that the field holds it.
         EXPECT_FALSE(tx.SetFieldToErrorMessage(in, "boom"));
         auto v = tx.GetFieldValue(in);
         ASSERT_FALSE(v.has_value());
         // GetFieldValue and GetFieldError wrap the same error with different texts: the first
         // says "has error", the second puts only the field's name in front. Both are permanent.
         EXPECT_EQ(v.error().Text(), "field \"" + in.String() + "\" has error: boom");
         EXPECT_TRUE(kxerr::Is(v.error(), ErrPermanent));
         kxerr::Error fe = tx.GetFieldError(in);
         EXPECT_EQ(fe.Text(), "field \"" + in.String() + "\": boom");
         EXPECT_TRUE(kxerr::Is(fe, ErrPermanent));
       },
       -1},
      {"ResetField and RemoveField",
       [](Tx& tx) {
         // Seven requests: three creations, then set, reset, read and remove.
         ResourceID s = tx.CreateStruct(kStructType, {});
         ResourceID v = tx.CreateValue(kValueType, {"2", false});
         tx.CreateField(s.FieldID("d"), FieldTypeDynamic);
         tx.SetFieldToResource(s.FieldID("d"), v);
         tx.ResetField(s.FieldID("d"));
         // The read succeeds with the empty ID, so the reset took the value away and kept the
         // field. Had the field gone, this would be ErrFieldNotExists.
         EXPECT_TRUE(tx.GetFieldValue(s.FieldID("d")).value().IsEmpty());
         // Comes last, since a GetField after it would find no field and end the transaction.
         tx.RemoveField(s.FieldID("d"));
       },
       7},
      {"GetDummyValue of an empty field: not a programming error, the transaction goes on",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStructType, {});
         const FieldID in = s.FieldID("in");
         tx.CreateField(in, FieldTypeInput);
         // Sends one read only. With the two creations that makes three requests, so the field
         // "value" is never asked for.
         auto v = tx.GetDummyValue(in.Ref());
         ASSERT_FALSE(v.has_value());
         EXPECT_EQ(v.error().Text(), "dummy field \"" + in.String() + "\": field is empty");
         EXPECT_TRUE(kxerr::Is(v.error(), ErrFieldIsEmpty));
         EXPECT_FALSE(kxerr::Is(v.error(), ErrPermanent));
       },
       3},
      // The engine takes a dummy (an ephemeral) behind a dynamic field, as
      // a blob's incarnation is; behind an input of a structural resource
      // it refuses it (deduplication).
      {"SetDummy and GetDummyValue by the dummy and by the field",
       [](Tx& tx) {
         // Twelve requests: three for the two resources and the field, six for SetDummy with a
         // value, one for the read by the dummy and two for the read by the field.
         ResourceID s = tx.CreateStruct(kStructType, {});
         ResourceID v = tx.CreateValue(kValueType, {"3", false});
         tx.CreateField(s.FieldID("d"), FieldTypeDynamic);
         ResourceID dummy = tx.SetDummy(s.FieldID("d"), v.Ref());
         const ResourceID want = tx.ToPersistentID(v).value();
         // The dummy's local ID is enough here, although the server has its own ID for it.
         auto byDummy = tx.GetDummyValue(dummy.Ref());
         ASSERT_TRUE(byDummy.has_value()) << byDummy.error().Text();
         EXPECT_EQ(*byDummy, want);
         // Reads the field first to learn which dummy it holds, then the dummy's value. Both ways
         // have to end at the same resource.
         auto byField = tx.GetDummyValue(s.FieldID("d").Ref());
         ASSERT_TRUE(byField.has_value()) << byField.error().Text();
         EXPECT_EQ(*byField, want);
       },
       12},
      {"the linking resources of a future field and a dynamic map",
       [](Tx& tx) {
         // Neither watcher is set, so this checks just that the server accepts the two types with
         // their settings.
         tx.CreateFutureFieldID(FieldTypeOutput, "out", false);
         tx.CreateDynamicMap(FieldTypeInput, "p");
       },
       2},
      {"GetField of a missing field fails the transaction",
       [](Tx& tx) {
         ResourceID s = tx.CreateStruct(kStructType, {});
         // The server's NOT_FOUND reaches the caller as ErrFieldNotExists. Nothing follows in this
         // case, because the transaction has ended with it.
         auto f = tx.GetField(s.FieldID("nothing"));
         ASSERT_FALSE(f.has_value());
         EXPECT_TRUE(kxerr::Is(f.error(), ErrFieldNotExists)) << f.error().Text();
       },
       -1, false},
  };
  testing::RunOpCases(*srv_, *qx_, cases);
}

}  // namespace
}  // namespace orvane::qxapi

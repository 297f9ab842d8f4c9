// Metadata operations and listings: the requests each sends, paging and
// early stops against a scripted server, and the operations against the real
// API server.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/recording_server.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapiproto/platform.h"
#include "qxapiproto/api.pb.h"

namespace orvane::qxapi {
namespace {

namespace pt = qxapiproto::testing;
using testing::RealServer;
using testing::RecordingServer;

// The type named in the listing request; its name and version appear in the expected text below.
const ResourceType kListedType{"test/struct", "1"};

// Every item of seq, as "key=value".
std::vector<std::string> Items(const KeyValueSeq& seq) {
  // Takes the whole page, since the callback never asks to stop. The empty pair of a failed page
  // shows up as "=", which tells it apart from a page without pairs.
  std::vector<std::string> out;
  seq([&](const std::string& k, const std::string& v) {
    out.push_back(k + "=" + v);
    return true;
  });
  return out;
}

// Compares the requests alone. The results of the reads are dropped, and resource 5 was never
// created.
TEST(KeyValueOpsTest, EachOperationSendsExactlyItsRequests) {
  const ResourceID r5(5);
  const std::vector<testing::ShapeCase> cases = {
      {"resource metadata writes",
       [r5](Tx& tx) {
         tx.ResourceKeyValueSet(r5, "k", "v");
         tx.ResourceKeyValueSetFlag(r5, "f", true);
         tx.ResourceKeyValueDelete(r5, "k");
       },
       {R"(resource_key_value_set { resource_id: 5 key: "k" value: "v" })",
        R"(resource_key_value_set_flag { resource_id: 5 key: "f" value: true })",
        R"(resource_key_value_delete { resource_id: 5 key: "k" })"}},
      {"resource metadata reads",
       [r5](Tx& tx) {
         (void)tx.ResourceKeyValueGet(r5, "k");
         (void)tx.ResourceKeyValueGetIfExists(r5, "k");
         (void)tx.ResourceKeyValueGetFlag(r5, "f");
         (void)tx.ResourceKeyValueGetFlagIfExists(r5, "f");
       },
       {R"(resource_key_value_get { resource_id: 5 key: "k" })",
        R"(resource_key_value_get_if_exists { resource_id: 5 key: "k" })",
        R"(resource_key_value_get_flag { resource_id: 5 key: "f" })",
        R"(resource_key_value_get_flag_if_exists { resource_id: 5 key: "f" })"}},
      {"controller metadata",
       [](Tx& tx) {
         tx.ControllerKeyValueSet("ctl", "k", "v");
         (void)tx.ControllerKeyValueGet("ctl", "k");
         (void)tx.ControllerKeyValueGetIfExists("ctl", "k");
       },
       {R"(controller_key_value_set { controller_type: "ctl" key: "k" value: "v" })",
        R"(controller_key_value_get { controller_type: "ctl" key: "k" })",
        R"(controller_key_value_get_if_exists { controller_type: "ctl" key: "k" })"}},
      {"listings",
       [r5](Tx& tx) {
         auto [items, next] = tx.ResourceKeyValueList(r5, "b", 2);
         // The page is read to its end and the key asked for before the next listing starts, so
         // that no answer stays queued in front of later ones.
         EXPECT_TRUE(Items(items).empty());
         EXPECT_EQ(next(), "");
         int n = 0;
         // The options appear in the request as limit 3 and after 7, with both flags on. The
         // callback counts, and its result is true each time, so it never stops the listing.
         tx.ListResourcesByType(kListedType, {3, ResourceID(7), true, true})([&](auto) { return ++n > 0; });
         // The depth 0 has to appear in the expected text: the field is sent even when it is zero.
         tx.ResourceTree(r5, 0)([&](auto) { return ++n > 0; });
         EXPECT_EQ(n, 0) << "empty answers yield nothing";
       },
       {R"(resource_key_value_list { resource_id: 5 start_from: "b" limit: 2 })",
        R"(resource_list_by_type { resource_type { name: "test/struct" version: "1" } limit: 3 resolve_duplicates: true load_fields: true after: 7 })",
        "resource_tree { resource_id: 5 max_depth: 0 }"}},
  };
  testing::CheckShapes(cases);
}

constexpr auto kStructural = ::Velmorin::QX::API::Resource::KIND_STRUCTURAL;

// Answers metadata pages over the keys a, b and c of every resource (404:
// none, the resource is missing), one resource for a tree, and the default
// script otherwise.
pt::ScriptStep Paging(const ClientMessage& req) {
  // The map is sorted, so lower_bound finds the first key at or after the start. An empty start
  // begins at "a", and the start "c" includes "c".
  static const std::map<std::string, std::string> kKeys = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  const uint32_t id = req.request_id();
  if (req.has_resource_key_value_list()) {
    const auto& r = req.resource_key_value_list();
    if (r.resource_id() == 404) {
      // The message is both failed and marked empty. ResourceKeyValueList looks for the error
      // first, and so yields its empty pair instead of ending without one.
      auto m = pt::ErrorAnswer(id, grpc::StatusCode::NOT_FOUND, "resource not found");
      m.mutable_multi_message()->set_id(1);
      m.mutable_multi_message()->set_is_last(true);
      m.mutable_multi_message()->set_is_empty(true);
      return {{m}, std::nullopt};
    }
    std::vector<ServerMessage> out;
    auto it = kKeys.lower_bound(r.start_from());
    // A limit of 0 means no limit. Otherwise the loop leaves "it" on the first key that did not
    // fit, which the code below uses as the key of the next page.
    for (; it != kKeys.end() && (r.limit() == 0 || out.size() < r.limit()); ++it) {
      ServerMessage m;
      m.set_request_id(id);
      // Messages of one answer are numbered from 1.
      m.mutable_multi_message()->set_id(static_cast<uint32_t>(out.size() + 1));
      m.mutable_resource_key_value_list()->mutable_record()->set_key(it->first);
      m.mutable_resource_key_value_list()->mutable_record()->set_value(it->second);
      out.push_back(std::move(m));
    }
    // Set only when keys remain, and on the last message of the page. From "" with a limit of 2
    // the page is a, b and the key is "c"; from "c" nothing remains and the key stays empty.
    if (it != kKeys.end()) out.back().mutable_resource_key_value_list()->set_next(it->first);
    out.back().mutable_multi_message()->set_is_last(true);
    return {out, std::nullopt};
  }
  if (req.has_resource_tree()) {
    ServerMessage m;
    m.set_request_id(id);
    m.mutable_multi_message()->set_id(1);
    m.mutable_multi_message()->set_is_last(true);
    auto* res = m.mutable_resource_tree()->mutable_resource();
    // The tree is just the resource asked for, under the ID from the request.
    res->set_id(req.resource_tree().resource_id());
    res->set_kind(kStructural);
    res->mutable_type()->set_name("test/struct");
    res->mutable_type()->set_version("1");
    return {{m}, std::nullopt};
  }
  // Resources the default script answers get a kind, so that they convert.
  pt::ScriptStep step = pt::DefaultScript(req);
  // Only messages that already carry one of these parts are changed, as asking for the mutable
  // part of another would create it.
  for (auto& m : step.answers) {
    if (m.has_resource_get()) m.mutable_resource_get()->mutable_resource()->set_kind(kStructural);
    if (m.has_resource_list_by_type()) m.mutable_resource_list_by_type()->mutable_resource()->set_kind(kStructural);
  }
  return step;
}

// Connects a real client to the scripted platform through an in-process server, so the whole path
// is used, with answers fixed by Paging.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_ = std::make_unique<pt::ScriptedPlatform>(Paging);
    // The server gets a plain pointer to the platform, so impl_ has to outlive it.
    srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("qxapi.listing"),
                             {kxgrpc::Options{{qxapiproto::WithPlatformServer(impl_.get())}}});
    ASSERT_FALSE(srv_->Start());
    Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "listing-test";
    auto qx = ConnectDialer(kxlog::Nop(), cfg, srv_->Dialer());
    ASSERT_TRUE(qx.has_value());
    qx_ = std::move(*qx);
  }
  void TearDown() override {
    // The client goes first, while the server can still answer it; then the server is stopped and
    // waited for.
    qx_.reset();
    srv_->Stop({});
    (void)srv_->Wait(kxctx::Context::Background());
    // The vector is on the heap and never deleted, so the stopped servers and their platforms last
    // until the process ends. The server's plain pointer to its platform thus never dangles.
    static auto* stopped = new std::vector<std::shared_ptr<void>>;
    stopped->push_back(srv_);
    // A shared_ptr<void> made from the unique_ptr keeps the deleter of the real type, so objects
    // of different types fit in one vector.
    stopped->push_back(std::shared_ptr<void>(std::move(impl_)));
  }
  std::unique_ptr<Tx> Open() {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "listing", .writable = true});
    EXPECT_TRUE(tx.has_value());
    return tx ? std::move(*tx) : nullptr;
  }

  // Members are destroyed in reverse order: the client, then the server, then the platform it
  // points to. Keep this order.
  std::unique_ptr<pt::ScriptedPlatform> impl_;
  std::shared_ptr<kxgrpc::Server> srv_;
  std::unique_ptr<Qx> qx_;
};

TEST_F(ListingTest, MetadataPagesFollowNext) {
  const ResourceID r(5);
  auto tx = Open();
  {
    // The page holds two of the three keys, so "c" is left as the key of the next one.
    auto [items, next] = tx->ResourceKeyValueList(r, "", 2);
    EXPECT_EQ(Items(items), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_TRUE(Items(items).empty()) << "a second pass yields nothing";
    EXPECT_EQ(next(), "c");
    EXPECT_EQ(next(), "") << "a second call";
  }
  {
    // Starting from the key just returned gives c once, with nothing skipped or repeated between
    // the pages.
    auto [items, next] = tx->ResourceKeyValueList(r, "c", 2);
    EXPECT_EQ(Items(items), std::vector<std::string>{"c=3"});
    EXPECT_EQ(next(), "");
  }
  {
    // With no limit the three keys come in one page, and no key for a next page is left.
    auto [items, next] = tx->ResourceKeyValueList(r, "", 0);
    EXPECT_EQ(Items(items), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    EXPECT_EQ(next(), "");
  }
  {
    // next before iterating discards the page.
    auto [items, next] = tx->ResourceKeyValueList(r, "", 2);
    // Closing drains both messages of the page, and the key is read from the second. The items
    // then yield nothing, although none was taken.
    EXPECT_EQ(next(), "c");
    EXPECT_TRUE(Items(items).empty());
  }
  {
    // Stopped after the first pair: the rest is drained, next is the same.
    auto [items, next] = tx->ResourceKeyValueList(r, "", 2);
    int seen = 0;
    // The callback returns false at the first pair, since 1 < 1 does not hold.
    items([&](const std::string&, const std::string&) { return ++seen < 1; });
    EXPECT_EQ(seen, 1);
    // The key is on the message of b, which was never yielded. Getting "c" shows that the rest of
    // the answer was received after the stop.
    EXPECT_EQ(next(), "c");
  }
  EXPECT_FALSE(tx->Commit());
}

// Resource 404 makes Paging fail the request. The sequence can only hint at this, and the cause
// comes out of Commit.
TEST_F(ListingTest, AFailedPageYieldsOneEmptyPairAndFailsTheTransaction) {
  auto tx = Open();
  auto [items, next] = tx->ResourceKeyValueList(ResourceID(404), "", 2);
  EXPECT_EQ(Items(items), std::vector<std::string>{"="});
  // The failed message carries no key, so callers that loop until the key is empty stop here as
  // well.
  EXPECT_EQ(next(), "");
  kxerr::Error err = tx->Commit();
  EXPECT_EQ(err.Text(), "cannot process a response '1': rpc error: code = NotFound desc = resource not found");
}

TEST_F(ListingTest, ResourceListingsYieldOnePairPerMessage) {
  auto tx = Open();
  std::vector<std::string> got;
  // Turns each result into text: the ID, with " loaded" when all fields are loaded, or the error.
  auto collect = [&](kx::Result<ResourceInfo> r) {
    got.push_back(r ? r->ID.String() + (r->AllFieldsLoaded ? " loaded" : "") : std::string(r.error().Text()));
    return true;
  };
  tx->ResourceTree(ResourceID(5), 0)(collect);
  // ResourceTree marks its resources as loaded by itself. The listings by type below leave
  // LoadFields off and get no such mark.
  EXPECT_EQ(got, std::vector<std::string>{"NG:0x5 loaded"});
  got.clear();
  // The script answers version "0" with no resources and version "3" with three, whose IDs are 1
  // to 3.
  tx->ListResourcesByType({"t", "0"}, {})(collect);
  EXPECT_TRUE(got.empty());
  tx->ListResourcesByType({"t", "3"}, {})(collect);
  EXPECT_EQ(got, (std::vector<std::string>{"NG:0x1", "NG:0x2", "NG:0x3"}));
  got.clear();
  // Stopped early: the rest of the answer is drained.
  tx->ListResourcesByType({"t", "3"}, {})([&](kx::Result<ResourceInfo> r) { return !collect(std::move(r)); });
  EXPECT_EQ(got.size(), 1u);
  // The commit succeeds only if the messages left by the early stop are out of the way.
  EXPECT_FALSE(tx->Commit());
}

TEST_F(ListingTest, AnUnconsumedListingHoldsLaterAnswersUntilConsumed) {
  auto tx = Open();
  // The request is already sent here, and its answers wait for someone to take them.
  ResourceInfoSeq listing = tx->ListResourcesByType({"t", "3"}, {});
  // The later read waits on another thread: its answer is behind the
  // listing's, which nobody takes yet.
  auto later = std::async(std::launch::async, [&] { return tx->GetResource(ResourceID(9), false); });
  // The wait is meant to run out. It lasts the full 300 ms, and a result within that time would
  // mean that an answer had overtaken the listing.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  int n = 0;
  // Taking the three messages lets the answer behind them through to the other thread.
  listing([&](auto) { return ++n > 0; });
  EXPECT_EQ(n, 3);
  ASSERT_EQ(later.wait_for(testing::kWaitLimit), std::future_status::ready);
  auto got = later.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ID, ResourceID(9));
  EXPECT_FALSE(tx->Commit());
}

// Makes one root resource for each test. A root lasts beyond the transaction that creates it, so a
// test can write in one transaction and read in the next.
class KeyValueOpsRealTest : public testing::RealServerTest {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto tx = Open();
    ResourceID local = tx->CreateRoot({"test/root", "1"});
    tx->ResourceKeyValueSet(local, "probe", "1");
    // Neither write reports a refusal by itself, so finishing the transaction is what shows
    // whether the server knows metadata requests.
    kxerr::Error err = srv_->Finish(*qx_, *tx).first;
    if (testing::Unimplemented(err)) GTEST_SKIP() << "the server does not serve metadata requests yet: " << err.Text();
    ASSERT_FALSE(err) << err.Text();
    // The local ID has meaning only inside its transaction, while the tests need one that later
    // transactions can use.
    root_ = tx->ToPersistentID(local).value();
  }

  ResourceID root_;
};

TEST_F(KeyValueOpsRealTest, EveryOperationOnATable) {
  // An ID with the root bit set and a number for which no resource was made.
  const ResourceID missing(resourceIDRootMask | 999999);
  const ResourceID root = root_;
  const std::vector<testing::OpCase> cases = {
      {"a key never set: not fatal",
       [root](Tx& tx) {
         // This read fails and the flag read after it still gets its own answer, which is what
         // shows that the transaction goes on.
         auto v = tx.ResourceKeyValueGet(root, "never");
         ASSERT_FALSE(v.has_value());
         EXPECT_TRUE(kxerr::Is(v.error(), ErrMetadataDoesNotExist)) << v.error().Text();
         // The error matches the general ErrNotExist too, so callers may test for either.
         EXPECT_TRUE(kxerr::Is(v.error(), ErrNotExist));
         auto f = tx.ResourceKeyValueGetFlag(root, "never");
         ASSERT_FALSE(f.has_value());
         EXPECT_TRUE(kxerr::Is(f.error(), ErrMetadataDoesNotExist)) << f.error().Text();
       },
       2},
      {"missing keys are absent; a missing resource is not fatal",
       [root, missing](Tx& tx) {
         auto v = tx.ResourceKeyValueGetIfExists(root, "never");
         ASSERT_TRUE(v.has_value()) << v.error().Text();
         // The result holds no error and also no value: the outer part is about the request, the
         // inner one about the key.
         EXPECT_FALSE(v->has_value());
         EXPECT_EQ(tx.ResourceKeyValueGetFlagIfExists(root, "never").value(), false);
         // Here the resource itself is missing, which is an error even for the IfExists variant,
         // though one that leaves the transaction usable.
         auto gone = tx.ResourceKeyValueGetIfExists(missing, "k");
         ASSERT_FALSE(gone.has_value());
         EXPECT_TRUE(kxerr::Is(gone.error(), ErrResourceDoesNotExist)) << gone.error().Text();
       },
       3},
      {"values and flags read back",
       [root](Tx& tx) {
         // The length is given because the constructor from a literal alone would stop at the zero
         // byte and store "v". The value has to come back with its three bytes.
         tx.ResourceKeyValueSet(root, "k", std::string("v\0w", 3));
         tx.ResourceKeyValueSetFlag(root, "flag", true);
         EXPECT_EQ(tx.ResourceKeyValueGet(root, "k").value(), std::string("v\0w", 3));
         EXPECT_EQ(tx.ResourceKeyValueGetIfExists(root, "k").value(), std::optional<std::string>(std::string("v\0w", 3)));
         EXPECT_EQ(tx.ResourceKeyValueGetFlag(root, "flag").value(), true);
         EXPECT_EQ(tx.ResourceKeyValueGetFlagIfExists(root, "flag").value(), true);
         tx.ResourceKeyValueDelete(root, "k");
         // The delete is visible to a read in the same transaction, before any commit.
         EXPECT_FALSE(tx.ResourceKeyValueGetIfExists(root, "k").value().has_value());
       },
       8},
  };
  testing::RunOpCases(*srv_, *qx_, cases);
}

TEST_F(KeyValueOpsRealTest, ControllerMetadataOfARegisteredController) {
  // A controller's store is that of its resource, made when it registers.
  auto stub = qxapiproto::NewPlatformClient(qx_->RawConnection());
  // The registration is a plain call outside of a transaction, so it needs a deadline of its own
  // to keep the test from hanging.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + testing::kWaitLimit);
  ::Velmorin::QX::API::ControllerAPI::Register::Request req;
  req.set_controller_type("test-ctl");
  ::Velmorin::QX::API::ControllerAPI::Register::Response resp;
  grpc::Status st = stub->ControllerRegister(&ctx, req, &resp);
  // A server without this call skips the test; other failures are caught by the assertion below.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) GTEST_SKIP() << "no controller registration yet";
  ASSERT_TRUE(st.ok()) << st.error_message();
  testing::RunOpCases(*srv_, *qx_,
                      {{"set, get, get if it exists",
                        [](Tx& tx) {
                          tx.ControllerKeyValueSet("test-ctl", "k", "v");
                          EXPECT_EQ(tx.ControllerKeyValueGet("test-ctl", "k").value(), "v");
                          EXPECT_EQ(tx.ControllerKeyValueGetIfExists("test-ctl", "k").value(),
                                    std::optional<std::string>("v"));
                          // The controller exists and the key does not, so the answer is an absent
                          // value and not an error.
                          EXPECT_FALSE(tx.ControllerKeyValueGetIfExists("test-ctl", "none").value().has_value());
                        },
                        4}});
}

TEST_F(KeyValueOpsRealTest, ARootIdentifierIsStoredAndReadBackExactly) {
  // A usage lock holds the holder's identifier as a JSON number: all 64 bits
  // in decimal, bit 63 included, with no floating-point step.
  const std::string holder = std::to_string(root_.Uint64());
  // With bit 63 set the number is at least 9223372036854775808, which has 19 digits. A shorter
  // text would mean that the bit was lost.
  ASSERT_GT(holder.size(), 18u);
  {
    auto tx = Open();
    // Written and finished in one transaction and read in another, so the value comes from what
    // the server stored.
    tx->ResourceKeyValueSet(root_, "locks/used-by", holder);
    ASSERT_FALSE(srv_->Finish(*qx_, *tx).first);
  }
  auto tx = Open();
  auto got = tx->ResourceKeyValueGet(root_, "locks/used-by");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, holder);
  // The unsigned conversion is needed: a value with bit 63 set is beyond the range of a signed
  // 64-bit integer. A double is exact only up to 2^53 and would lose the low bits.
  EXPECT_EQ(std::stoull(*got), root_.Uint64());
  EXPECT_TRUE(ResourceID(std::stoull(*got)).IsRoot());
  EXPECT_FALSE(tx->Commit());
}

TEST_F(KeyValueOpsRealTest, MetadataPagesFollowNext) {
  {
    auto tx = Open();
    for (const char* k : {"a", "b", "c"}) tx->ResourceKeyValueSet(root_, k, k);
    // SetUp left this key on the root. It sorts after "c", so the second page, from "c" with a
    // limit of 2, would otherwise hold two pairs instead of one.
    tx->ResourceKeyValueDelete(root_, "probe");
    ASSERT_FALSE(srv_->Finish(*qx_, *tx).first);
  }
  auto tx = Open();
  auto [items, next] = tx->ResourceKeyValueList(root_, "", 2);
  EXPECT_EQ(Items(items), (std::vector<std::string>{"a=a", "b=b"}));
  EXPECT_EQ(next(), "c");
  // The literal "c" is the key that the line above has just checked. The same pages as with the
  // scripted server are expected, so the script and the real server agree.
  auto [rest, end] = tx->ResourceKeyValueList(root_, "c", 2);
  EXPECT_EQ(Items(rest), std::vector<std::string>{"c=c"});
  EXPECT_EQ(end(), "");
  EXPECT_FALSE(tx->Commit());
}

TEST_F(KeyValueOpsRealTest, TreesAndListingsOfTheRealServer) {
  auto tx = Open();
  std::vector<kx::Result<ResourceInfo>> tree;
  // Results are only collected here and judged after the commit, since a server that does not
  // serve trees has to lead to a skip and not to a failure.
  tx->ResourceTree(root_, 0)([&](kx::Result<ResourceInfo> r) {
    tree.push_back(std::move(r));
    return true;
  });
  kxerr::Error err = tx->Commit();
  if (testing::Unimplemented(err)) GTEST_SKIP() << "the server does not serve trees yet: " << err.Text();
  // The root has no fields that lead further, so the tree is the root alone.
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_TRUE(tree[0].has_value()) << tree[0].error().Text();
  EXPECT_EQ(tree[0]->ID, root_);
  EXPECT_TRUE(tree[0]->AllFieldsLoaded);

  // A transaction of its own, as the first one is already committed.
  auto list = Open();
  int n = 0;
  // No resource of this type exists, so the callback is not called and n stays 0.
  list->ListResourcesByType({"test/none", "1"}, {})([&](auto) { return ++n > 0; });
  err = list->Commit();
  if (testing::Unimplemented(err)) GTEST_SKIP() << "the server does not list by type yet: " << err.Text();
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace orvane::qxapi

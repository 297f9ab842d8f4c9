// Reads sent ahead on a transaction against the real core, beside the same
// reads asked one by one of a plain transaction.
#include "controllers/shared/ctlsdk/read_ahead.h"

#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/scripted_fixture_test.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::ctlsdk {
namespace {

using qxapi::ResourceID;

// A read's value, or its error and the missing thing it matches.
template <class T>
std::string Shown(const kx::Result<T>& r, const std::function<std::string(const T&)>& show) {
  if (r) return show(*r);
  const kxerr::Error& e = r.error();
  const char* missing = kxerr::Is(e, qxapi::ErrResourceDoesNotExist)   ? "no resource: "
                        : kxerr::Is(e, qxapi::ErrMetadataDoesNotExist) ? "no key: "
                                                                       : "failed: ";
  return std::string(missing) + std::string(e.Text());
}
std::string Shown(const kx::Result<std::string>& r) {
  return Shown<std::string>(r, [](const std::string& v) { return v; });
}
std::string Shown(const kx::Result<bool>& r) {
  return Shown<bool>(r, [](bool v) { return v ? "true" : "false"; });
}
std::string Shown(const kx::Result<qxapi::ResourceInfo>& r) {
  return Shown<qxapi::ResourceInfo>(r,
                                    [](const qxapi::ResourceInfo& i) { return i.Type.String(); });
}

class ReadAheadTest : public qxapi::testing::RealServerTest {};

// Whatever order the reads were sent in and asked for, each takes its own
// answer; reads not sent ahead, and reads after a missing key or resource,
// go on in the same transaction.
TEST_F(ReadAheadTest, EachReadAnswersAsTheTransactionWould) {
  auto w = Open();
  const ResourceID local = w->CreateRoot({"test/root", "1"});
  w->ResourceKeyValueSet(local, "k", "v");
  w->ResourceKeyValueSet(local, "other", "w");
  w->ResourceKeyValueSetFlag(local, "f", true);
  ASSERT_FALSE(srv_->Finish(*qx_, *w).first);
  const ResourceID root = w->ToPersistentID(local).value_or(ResourceID());
  const ResourceID missing(root.Uint64() + 1000);

  struct Read {
    std::string name;
    std::function<std::string(qxapi::IResourceOps&)> run;
    std::string starts;  // of what it shows
  };
  const std::vector<Read> reads = {
      {"a key", [&](auto& t) { return Shown(t.ResourceKeyValueGet(root, "k")); }, "v"},
      {"the resource", [&](auto& t) { return Shown(t.GetResource(root, false)); }, "test/root"},
      {"a missing key", [&](auto& t) { return Shown(t.ResourceKeyValueGet(root, "absent")); },
       "no key: "},
      {"a flag", [&](auto& t) { return Shown(t.ResourceKeyValueGetFlag(root, "f")); }, "true"},
      {"a missing resource", [&](auto& t) { return Shown(t.GetResource(missing, false)); },
       "no resource: "},
      {"the key again, not sent ahead twice",
       [&](auto& t) { return Shown(t.ResourceKeyValueGet(root, "k")); }, "v"},
      {"a key never sent ahead",
       [&](auto& t) { return Shown(t.ResourceKeyValueGet(root, "other")); }, "w"},
  };
  std::optional<ReadAhead> ahead;
  auto opened =
      OpenReadTransactionWith(kxctx::Context::Background(), *qx_, "ahead", ahead, [&](auto& t) {
        t.SendResourceKeyValueGetFlag(root, "f");
        t.SendGetResource(missing, false);
        t.SendResourceKeyValueGet(root, "absent");
        t.SendGetResource(root, true);  // never asked: the one asked loads no fields
        t.SendGetResource(root, false);
        t.SendResourceKeyValueGet(root, "k");
      });
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->number, 0u) << "read-only";
  auto plain = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "plain", false);
  ASSERT_TRUE(plain) << plain.error().Text();
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const std::string got = r.run(*ahead);
    EXPECT_TRUE(got.starts_with(r.starts)) << got;
    EXPECT_EQ(got, r.run(*plain->tx));
  }
  opened->tx->Discard();
  plain->tx->Discard();
}

// A refused open fails the reads sent behind it: the caller, which waits
// for the last of them, hears the open's error as a plain open would
// report it, and gets no reads.
TEST(ReadAheadScriptedTest, ARefusedOpenIsTheError) {
  namespace pt = qxapiproto::testing;
  testing::ScriptedServer srv(std::make_shared<pt::ScriptedPlatform>([](const auto& m) {
    if (!m.has_tx_open()) return pt::DefaultScript(m);
    return pt::ScriptStep{
        {pt::ErrorAnswer(m.request_id(), grpc::StatusCode::PERMISSION_DENIED, "not today")}};
  }));
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  const auto plain = qxapi::OpenTransaction(kxctx::Context::Background(), *qx, "refused", false);
  ASSERT_FALSE(plain);
  std::optional<ReadAhead> ahead;
  const auto opened =
      OpenReadTransactionWith(kxctx::Context::Background(), *qx, "refused", ahead, [](auto& t) {
        t.SendGetResource(ResourceID(1), true);
        t.SendResourceKeyValueGet(ResourceID(1), "k");
      });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), plain.error().Text());
  EXPECT_EQ(kxgrpc::Code(opened.error()), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_FALSE(ahead.has_value());
}

}  // namespace
}  // namespace orvane::ctlsdk

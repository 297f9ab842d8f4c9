// The importer's downloader against a local HTTP source: which addresses the
// allow rules admit, redirects inside and outside them, sources without a
// size, failing and dropping sources, and what logs may show of a URL.
#include "controllers/datactl/importer/loader.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "qxapi/qxapi/errors.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/fault_proxy_testing.h"
#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::importer {
namespace {

TEST(AllowRules, FirstMatchingRuleDecidesAndLookAlikesStayOut) {
  const std::vector<cfg::URLRule> rules = {
      {"https://data.example", ""},
      {"https://mirror.example/pub/", "http://127.0.0.1:9000/cache/"},
      {"https://mirror.example/", ""},
      {"ftp", ""},
  };
  struct Case {
    std::string url;
    std::optional<std::string> fetch;
  };
  const std::vector<Case> cases = {
      {"https://data.example/a.bin", "https://data.example/a.bin"},
      {"https://DATA.example/a.bin", "https://data.example/a.bin"},  // as it is fetched
      {"HTTPS://data.example/a.bin", "https://data.example/a.bin"},
      {"https://data.example:443/a.bin", "https://data.example:443/a.bin"},  // the same port
      {"https://data.example:8443/a.bin", std::nullopt},
      {"https://data.example.evil/a.bin", std::nullopt},
      {"https://data.example@127.0.0.1/a.bin", std::nullopt},
      {"https://data.examplex/a.bin", std::nullopt},
      {"https://mirror.example/pub/x/y", "http://127.0.0.1:9000/cache/x/y"},
      {"https://mirror.example/other", "https://mirror.example/other"},
      {"ftp://anything/at/all", "ftp://anything/at/all"},  // a scheme-only rule stays a byte prefix
      {"http://data.example/a.bin", std::nullopt},
      {"https://mirror.example/pub/../admin", std::nullopt},
      {"https://mirror.example/pub/%2e%2e/admin", std::nullopt},
      {"https://data.example/..", std::nullopt},
      {"ftp://anything/at/../all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedURL(rules, c.url), c.fetch) << c.url;

  EXPECT_TRUE(RedirectAllowed(rules, "http://127.0.0.1:9000/cache/z")) << "inside the mirror";
  EXPECT_FALSE(RedirectAllowed(rules, "http://127.0.0.1:9000/admin"));
  EXPECT_FALSE(RedirectAllowed(rules, "https://data.example.evil/"));
  EXPECT_FALSE(RedirectAllowed(rules, "http://127.0.0.1:9000/cache/../admin"));

  // A rule that stops inside the authority admits nothing now; a rule of a
  // scheme alone still admits every host of it.
  for (const std::string prefix : {"http://127.0.0.1:", "http://user@", "http://[::1"}) {
    EXPECT_EQ(AllowedURL({{prefix, ""}}, "http://127.0.0.1:8080/x"), std::nullopt) << prefix;
    EXPECT_TRUE(cfg::EndsInsideAuthority(prefix)) << prefix;
  }
  for (const std::string prefix : {"http", "http://", "HTTP:/", "http://127.0.0.1:8080", "http://127.0.0.1:8080/"}) {
    EXPECT_EQ(AllowedURL({{prefix, ""}}, "http://127.0.0.1:8080/x"), "http://127.0.0.1:8080/x") << prefix;
    EXPECT_FALSE(cfg::EndsInsideAuthority(prefix)) << prefix;
  }
}

// A source with two directories and an allow rule for one of them: every
// form of a dot segment in the address, and in the target of a redirect, is
// refused before a request leaves, or fetches inside the rule; the other
// directory is never asked for.
TEST(AllowRules, DotSegmentsNeverLeaveTheRulesDirectory) {
  kxfs::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/allowed/sub");
  std::filesystem::create_directories(dir.Path() + "/private");
  std::ofstream(dir.Path() + "/allowed/x") << "inside";
  std::ofstream(dir.Path() + "/private/y") << "secret";
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
  bool mounted = false;
  std::optional<kxhttp::testing::LoopbackServer> web;
  web.emplace([&](httplib::Server& s, const std::string& base) {
    mounted = s.set_mount_point("/allowed", dir.Path() + "/allowed") &&
              s.set_mount_point("/private", dir.Path() + "/private");
    s.set_logger([&](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lk(mu);
      asked.push_back(req.path);
    });
    // One request a connection: the stop then waits for no idle connection.
    s.set_keep_alive_max_count(1);
    const std::vector<std::pair<std::string, std::string>> hops = {
        {"/hop/up", "/allowed/../private/y"},
        {"/hop/relative", "../private/y"},
        {"/hop/encoded", "%2e%2e/private/y"},
        {"/hop/absolute", base + "/allowed/%2E%2e/private/y"},
        {"/hop/inside", "/allowed/x"},
    };
    for (const auto& [from, to] : hops) {
      s.Get("/allowed" + from, [to = to](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", to);
      });
    }
  });
  ASSERT_GT(web->Port(), 0);
  ASSERT_TRUE(mounted);
  const std::string base = web->URL();

  DataLoader loader({{base + "/allowed/", ""}}, std::nullopt);
  const std::vector<std::string> paths = {
      "/allowed/x",
      "/allowed/../private/y",
      "/allowed/./x",
      "/allowed/%2e%2e/private/y",
      "/allowed/%2E%2e/private/y",
      "/allowed/.%2e/private/y",
      "/allowed/%2e/x",
      "/allowed/sub/../../private/y",
      "/allowed/sub/..",
      "/allowed/..",
      "/allowed/..%2Fprivate/y",
      "/allowed/sub%2f..%2f..%2fprivate%2fy",
      "/allowed/..\\private/y",
      "/allowed/x?back=../private/y",
      "/allowed/hop/up",
      "/allowed/hop/relative",
      "/allowed/hop/encoded",
      "/allowed/hop/absolute",
      "/allowed/hop/inside",
  };
  const std::set<std::string> inside = {"/allowed/x", "/allowed/x?back=../private/y", "/allowed/hop/inside"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto got = loader.OpenRead(kxctx::Context::Background(), base + path, {});
    EXPECT_EQ(bool(got), inside.contains(path)) << (got ? "" : got.error().Text());
    if (!got) {
      EXPECT_TRUE(kxerr::Is(got.error(), qxapi::ErrPermanent)) << got.error().Text();
      EXPECT_NE(got.error().Text().find("is not allowed by controller configuration"), std::string::npos)
          << got.error().Text();
      continue;
    }
    std::string body(64, '\0');
    auto n = got->body->Read(body);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(body.substr(0, *n), "inside");

  }
  auto dotted = loader.OpenRead(kxctx::Context::Background(), base + "/allowed/../private/y", {});
  ASSERT_FALSE(dotted);
  EXPECT_NE(dotted.error().Text().find("Its path holds a dot segment"), std::string::npos) << dotted.error().Text();
  web.reset();
  std::lock_guard lk(mu);
  for (const auto& p : asked) EXPECT_EQ(p.rfind("/private", 0), std::string::npos) << p;
}

TEST(AllowRules, LogsShowNoCredentials) {
  EXPECT_EQ(RedactURL("https://user:secret@host/p?sig=abc&x=1#f"), "https://user:***@host/p?sig=***&x=***#f");
  EXPECT_EQ(RedactURL("https://user@host/p?flag"), "https://user@host/p?flag");
  EXPECT_EQ(RedactURL("http://host/p"), "http://host/p");
}

TEST(AllowRules, VersionFromTheFirstNonEmptyHeader) {
  EXPECT_EQ(SourceVersion({{"etag", "\"e\""}, {"last-modified", "lm"}}), "\"e\"");
  EXPECT_EQ(SourceVersion({{"etag", ""}, {"last-modified", "lm"}, {"content-md5", "m"}}), "lm");
  EXPECT_EQ(SourceVersion({{"x-ms-blob-sequence-number", "7"}}), "7");
  EXPECT_EQ(SourceVersion({}), "");
}

class LoaderOnSource : public ::testing::Test {
 protected:
  void SetUp() override {
    kxhttp::HTTPServer cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.routes = {
        {"GET", "/data", [this](const kxhttp::Request& req, kxhttp::Response& res) {
           seen_header_ = req.get_header_value("X-Token");
           res.set_header("ETag", "\"v1\"");
           res.set_content("twelve bytes", "application/octet-stream");
         }},
        {"PUT", "/part", [this](const kxhttp::Request& req, kxhttp::Response&) {
           std::lock_guard lk(mu_);
           seen_.push_back("PUT via=" + req.get_header_value("Via") + " auth=" + req.get_header_value("Proxy-Authorization") +
                           " body=" + req.body);
         }},
        {"GET", "/seen", [this](const kxhttp::Request& req, kxhttp::Response& res) {
           std::lock_guard lk(mu_);
           seen_.push_back("GET via=" + std::string(req.has_header("Via") ? "proxy" : "") +
                           " auth=" + req.get_header_value("Proxy-Authorization") +
                           " token=" + req.get_header_value("X-Token"));
           res.set_content("seen", "text/plain");
         }},
        {"GET", "/hop", [this](const kxhttp::Request&, kxhttp::Response& res) {
           res.status = 302;
           res.set_header("Location", "/data");
         }},
        {"GET", "/away", [](const kxhttp::Request&, kxhttp::Response& res) {
           res.status = 302;
           res.set_header("Location", "http://localhost:1/secret");
         }},
        {"GET", "/loop", [](const kxhttp::Request&, kxhttp::Response& res) {
           res.status = 302;
           res.set_header("Location", "/loop");
         }},
        {"GET", "/busy", [](const kxhttp::Request&, kxhttp::Response& res) {
           res.status = 503;
           res.set_content("try later", "text/plain");
         }},
        {"GET", "/nolength", [](const kxhttp::Request&, kxhttp::Response& res) {
           res.set_chunked_content_provider("application/octet-stream", [](size_t offset, kxhttp::DataSink& sink) {
             if (offset == 0) sink.write("abc", 3);
             else sink.done();
             return true;
           });
         }},
        {"GET", "/empty", [](const kxhttp::Request&, kxhttp::Response& res) { res.set_content("", "text/plain"); }},
        {"GET", "/drop", [](const kxhttp::Request&, kxhttp::Response& res) {
           res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, kxhttp::DataSink& sink) {
             if (offset > 0) return false;  // the connection drops midway
             sink.write("0123456789", 10);
             return true;
           });
         }},
    };
    srv_ = kxhttp::NewServer("source", kxlog::Nop(), cfg, std::chrono::seconds(1));
    ASSERT_FALSE(srv_->Start());
    base_ = "http://" + srv_->Addr();
  }
  void TearDown() override {
    srv_->Stop({});
    (void)srv_->Wait(kxctx::Context::Background());
  }

  std::string ReadAll(Body& s) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = s.Read(buf);
      if (!n) return "error: " + std::string(n.error().Text());
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }

  std::shared_ptr<kxhttp::Server> srv_;
  std::string base_;
  std::string seen_header_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A tinyproxy of the test's own that demands basic credentials.
class Tinyproxy {
 public:
  Tinyproxy() {
    dir_ = ::testing::TempDir() + "/tinyproxy-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    for (int attempt = 0; attempt < 20 && !proxy_; ++attempt) {
      port_ = 20000 + (::getpid() * 7 + attempt * 131) % 30000;
      std::ofstream(dir_ + "/tp.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                       << "LogLevel Info\nBasicAuth user pass\n";
      auto started = kxproc::testing::Child::Start(
          {.args = {"tinyproxy", "-d", "-c", dir_ + "/tp.conf"}, .out = dir_ + "/tp.log"});
      if (!started) break;
      // Listening, or gone because the port was taken.
      bool listening = false;
      (void)kxtesting::WaitUntil(  // a proxy that never listens is tried on the next port
          "tinyproxy to listen or end",
          [&] {
            if (!(*started)->Running()) return true;
            listening = static_cast<bool>(httplib::Client("127.0.0.1", port_).Get("/"));
            return listening;
          },
          std::chrono::seconds(2));
      if (listening) proxy_ = std::move(*started);
    }
  }
  ~Tinyproxy() {
    proxy_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Running() const { return proxy_ != nullptr; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<kxproc::testing::Child> proxy_;
};

TEST_F(LoaderOnSource, OpensAllowedSourcesAndRefusesTheRest) {
  DataLoader loader({{base_ + "/", ""}}, std::nullopt);
  const auto ctx = kxctx::Context::Background();

  auto src = loader.OpenRead(ctx, base_ + "/data", {{"x-token", "t"}});
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(src->size, 12u);
  EXPECT_EQ(src->version, "\"v1\"");
  EXPECT_EQ(ReadAll(*src->body), "twelve bytes");
  EXPECT_EQ(seen_header_, "t") << "the request's headers reach the source";

  auto hop = loader.OpenRead(ctx, base_ + "/hop", {});
  ASSERT_TRUE(hop) << "a redirect inside the rules is followed: " << hop.error().Text();
  EXPECT_EQ(ReadAll(*hop->body), "twelve bytes");

  struct Case {
    std::string path;
    std::string text;  // the whole error text
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"/away",
       "failed to open remote data source: data source with URL \"http://localhost:1/secret\" is not allowed by "
       "controller configuration.\nAsk your administrator to add this service's URL to list of allowed sources.",
       true},
      {"/loop", "failed to open remote data source: stopped after 10 redirects", true},
      {"/busy",
       "failed to open remote data source: failed to get data from remote source: HTTP status is: 503 Service "
       "Unavailable\nerror message: 'try later'",
       true},
      {"/nolength",
       "failed to open remote data source: remote data source did not give the size of its data (no "
       "Content-Length header)",
       true},
  };
  for (const auto& c : cases) {
    auto got = loader.OpenRead(ctx, base_ + c.path, {});
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.text) << c.path;
    EXPECT_EQ(kxerr::Is(got.error(), qxapi::ErrPermanent), c.permanent) << c.path;
  }

  // A rule that stops inside the authority says so when it turns a URL away.
  DataLoader partial({{"http://127.0.0.1:", ""}}, std::nullopt);
  auto turned = partial.OpenRead(ctx, base_ + "/data", {});
  ASSERT_FALSE(turned);
  EXPECT_EQ(turned.error().Text(),
            "failed to open remote data source: data source with URL \"" + base_ +
                "/data\" is not allowed by controller configuration.\nAsk your administrator to add this service's URL "
                "to list of allowed sources.\nThe allow rule \"http://127.0.0.1:\" ends inside the authority of a URL "
                "and admits nothing: allow rules are matched on whole authorities (scheme, host and port).");

  seen_header_ = "none";
  DataLoader elsewhere({{"http://other.example", ""}}, std::nullopt);
  auto refused = elsewhere.OpenRead(ctx, base_ + "/data", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(kxerr::Is(refused.error(), qxapi::ErrPermanent));
  EXPECT_EQ(seen_header_, "none") << "a refused URL sends no request";

  auto empty = loader.OpenRead(ctx, base_ + "/empty", {});
  ASSERT_TRUE(empty) << "a Content-Length of 0 is an empty source: " << empty.error().Text();
  EXPECT_EQ(empty->size, 0u);
}

TEST_F(LoaderOnSource, SourcesGoThroughTheProxyWithItsHeaderAndPartsGoDirect) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Running()) << "tinyproxy could not be started";
  const auto ctx = kxctx::Context::Background();
  cfg::ProxySettings withAuth;
  withAuth.URL = proxy.URL();
  withAuth.Auth = cfg::ProxyAuthSettings{"proxy-authorization", "Basic dXNlcjpwYXNz"};
  DataLoader loader({{base_ + "/", ""}}, withAuth);
  auto src = loader.OpenRead(ctx, base_ + "/seen", {{"x-token", "t"}});
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(ReadAll(*src->body), "seen");
  ASSERT_FALSE(loader.SendPart(ctx, "PUT", base_ + "/part", {{"x-part", "1"}}, "abc"));

  cfg::ProxySettings bare;
  bare.URL = proxy.URL();
  DataLoader refused({{base_ + "/", ""}}, bare);
  auto denied = refused.OpenRead(ctx, base_ + "/seen", {});
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Text().find("HTTP status is: 407 Proxy Authentication Required"), std::string::npos)
      << denied.error().Text();
  EXPECT_TRUE(kxerr::Is(denied.error(), qxapi::ErrPermanent));

  std::lock_guard lk(mu_);
  EXPECT_EQ(seen_, (std::vector<std::string>{"GET via=proxy auth= token=t", "PUT via= auth= body=abc"}))
      << "the source sees the proxy but never its header; the part goes direct";
}

TEST_F(LoaderOnSource, ARewriteFetchesFromTheMirror) {
  DataLoader loader({{"https://mirror.invalid/pub/", base_ + "/"}}, std::nullopt);
  auto src = loader.OpenRead(kxctx::Context::Background(), "https://mirror.invalid/pub/hop", {});
  ASSERT_TRUE(src) << "fetched from the rewrite, redirected inside it: " << src.error().Text();
  EXPECT_EQ(ReadAll(*src->body), "twelve bytes");
}

TEST_F(LoaderOnSource, ASourceThatDropsMidwayFailsItsRead) {
  DataLoader loader({{base_, ""}}, std::nullopt);
  auto src = loader.OpenRead(kxctx::Context::Background(), base_ + "/drop", {});
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(src->size, 1000u);
  EXPECT_TRUE(ReadAll(*src->body).starts_with("error: ")) << "the short body is not taken for the data";
}

// A source that takes the request and never answers, or sends its head and
// then nothing, ends the import at the limit it passed, directly and through
// a proxy, and the error names the source and the limit.
TEST_F(LoaderOnSource, ASourceThatStallsEndsAtItsLimit) {
  using kxnet::testing::FaultProxy;
  const int port = std::stoi(srv_->Addr().substr(srv_->Addr().rfind(':') + 1));
  FaultProxy stalling(port);
  ASSERT_GT(stalling.Port(), 0);
  const std::string source = "http://127.0.0.1:" + std::to_string(stalling.Port());
  const SourceLimits limits{.connect = std::chrono::seconds(2),
                            .first_byte = std::chrono::seconds(1),
                            .stall = std::chrono::seconds(1)};
  Tinyproxy tinyproxy;
  struct Case {
    const char* name;
    FaultProxy::Fault fault;
    bool proxied;
    std::string want;  // in the open's error, or the read's
  };
  const Case cases[] = {
      {"no answer", FaultProxy::Fault::kSilent, false, "GET " + source + "/data: no response within 1s"},
      {"a head, then nothing", FaultProxy::Fault::kStallBody, false,
       "no data from the source for 1s: GET " + source + "/data: transfer stalled"},
      {"no answer through the proxy", FaultProxy::Fault::kSilent, true,
       "GET " + source + "/data: no response within 1s"},
      {"a head, then nothing through the proxy", FaultProxy::Fault::kStallBody, true,
       "no data from the source for 1s: GET " + source + "/data: transfer stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxied && !tinyproxy.Running()) {
      ADD_FAILURE() << "tinyproxy did not start";
      continue;
    }
    stalling.Set(c.fault);
    std::optional<cfg::ProxySettings> proxy;
    if (c.proxied) {
      proxy.emplace();
      proxy->URL = tinyproxy.URL();
      proxy->Auth = cfg::ProxyAuthSettings{"proxy-authorization", "Basic dXNlcjpwYXNz"};
    }
    DataLoader loader({{source, ""}}, proxy, limits);
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    auto src = loader.OpenRead(kxctx::Context::Background(), source + "/data", {});
    if (!src) {
      error = src.error().Text();
    } else {
      error = ReadAll(*src->body);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    EXPECT_LT(took, std::chrono::seconds(5)) << "limits of 1 s, checked about once a second";
  }
}

}  // namespace
}  // namespace orvane::datactl::importer

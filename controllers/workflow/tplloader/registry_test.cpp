/*
 * Runs template registries against a loopback HTTP server and a temporary directory tree, and
 * checks which endpoint served a pack, the error texts and the reported locations. The fixture
 * sets up both sources anew for each test, the tests hand them to NewRegistry as endpoint
 * settings, and a shared helper loads a pack, drains its stream and closes it. Packs that exist in
 * both sources hold different bytes or fail on one side, so the outcome tells which endpoint
 * answered.
 */
#include "controllers/workflow/tplloader/registry.h"

#include <chrono>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>

#include "controllers/workflow/tplloader/pack.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::workflow::tplloader {
namespace {

namespace fs = std::filesystem;

// A registry host of the test's own: packs under /base, one above it that
// no URI may reach, and the failure shapes a registry may answer with.
void RegistryRoutes(httplib::Server& server, const std::string&) {
  server.Get("/base/missing.gz", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/base/here.gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("remote pack", "application/gzip");
  });
  // A readable broken.gz lies in the local directory too, so a search that moved on after the 500
  // would succeed and miss the expected error.
  server.Get("/base/broken.gz", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("disk on fire", "text/plain");
  });
  // The provider never reports that it is done, so this body has no end of its own: it stops only
  // when the client goes away and the write fails.
  server.Get("/base/endless.gz", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(4096, 'z');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  // A 204 is a success without bytes, not a miss, so the search has to stop here.
  server.Get("/base/empty.gz", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // The target is a path from the root of the host. Appended to the endpoint's base it would
  // become /base/base/here.gz, which has no route.
  server.Get("/base/moved.gz", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/base/here.gz");
  });
  // Answers with content, so a URI that climbed out of /base would show up as a successful load
  // and not as one more 404.
  server.Get("/secret.gz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("above the base", "text/plain");
  });
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart; tests within one process
    // share the path.
    dir_ = fs::temp_directory_path() / ("tplloader-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "packs" / "sub");
    Write("packs/here.gz", "local pack");
    Write("packs/broken.gz", "local pack");
    // Asked for as "my pack.gz": the local lookup puts a hyphen where the URI has a space.
    Write("packs/my-pack.gz", "hyphens");
    Write("packs/sub/x.gz", "nested");
    Write("outside.gz", "outside");
    // Catches a lookup that merely drops the "..": "../outside.gz" would then find this file,
    // where not found is expected.
    Write("packs/outside.gz", "a namesake inside");
    // The link's own path lies inside packs, so a check of the path text alone would let it
    // through.
    fs::create_symlink(dir_ / "outside.gz", dir_ / "packs" / "link.gz");
  }
  // create_symlink throws when link.gz already exists, so the tree must be gone before the next
  // SetUp in this process.
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // The parent directory has to exist, which is why SetUp creates packs/sub first.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(dir_ / rel) << data; }
  std::string Packs() const { return (dir_ / "packs").string(); }

  static cfg::TemplateEndpoint URLEndpoint(std::string url) {
    cfg::TemplateEndpoint e;
    e.Type = "url";
    e.URL = std::move(url);
    return e;
  }
  static cfg::TemplateEndpoint LocalEndpoint(std::string path) {
    cfg::TemplateEndpoint e;
    e.Type = "local";
    e.LocalPath = std::move(path);
    return e;
  }

  // data is filled only after a successful load, location in either case; an err that tests false
  // means success.
  struct Loaded {
    std::string data;
    std::string location;
    kxerr::Error err;
  };
  static Loaded Load(const Registry& r, std::string_view uri) {
    localPack p;
    Loaded out;
    out.err = r.LoadTemplatePack(kxctx::Context::Background(), uri, p);
    out.location = p.Location;
    if (!out.err) {
      EXPECT_TRUE(p.Data);
      char buf[4096];
      while (true) {
        auto res = p.Data->Read(buf);
        // Bytes that arrive together with an error still count, so they are appended before the
        // error is looked at.
        out.data.append(buf, size_t(res.n));
        if (res.err) break;
      }
      EXPECT_FALSE(p.Data->Close());
    }
    return out;
  }

  fs::path dir_;
  kxhttp::testing::LoopbackServer server_{RegistryRoutes};
};

TEST_F(RegistryTest, EndpointsAreAskedInOrderAndOnlyNotFoundMovesOn) {
  auto reg = NewRegistry({"main", {URLEndpoint(server_.URL("/base")), LocalEndpoint(Packs())}});
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string prefix = "registry \"main\": registry item 0: failed to load template pack ";
  struct Case {
    const char* uri;
    std::string data;
    std::string error;  // empty: success
  };
  // The server has no route for sub/x.gz or the hyphenated pack and answers 404, so both come from
  // the local directory.
  const Case cases[] = {
      {"here.gz", "remote pack", ""},
      {"moved.gz", "remote pack", ""},
      {"empty.gz", "", ""},
      {"missing.gz", "", ""},  // 404, then a miss locally too
      {"sub/x.gz", "nested", ""},
      {"my pack.gz", "hyphens", ""},
      {"broken.gz", "",
       prefix + "\"broken.gz\": failed to get package, server response status is 500 Internal Server Error\n"
                "response body: 'disk on fire'"},
      {"../secret.gz", "", ""},  // above the base path: next endpoint, where it climbs out too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Loaded l = Load(**reg, c.uri);
    // A miss at both endpoints has a text of its own, without "registry item 0", as no single
    // endpoint failed. The empty error column of these two rows is not read.
    if (std::string(c.uri) == "missing.gz" || std::string(c.uri) == "../secret.gz") {
      EXPECT_EQ(std::string(l.err.Text()),
                std::string("registry \"main\": \"") + c.uri + "\" pack not found in any of endpoints");
      EXPECT_TRUE(kxerr::Is(l.err, errPackageNotFound));
      continue;
    }
    EXPECT_EQ(l.err ? std::string(l.err.Text()) : "", c.error);
    EXPECT_EQ(l.data, c.data);
  }
  EXPECT_EQ(Load(**reg, "here.gz").location, server_.URL("/base/here.gz"));

  // A 204 body is an empty pack, refused when it is parsed.
  localPack p;
  ASSERT_FALSE((*reg)->LoadTemplatePack(kxctx::Context::Background(), "empty.gz", p));
  auto parsed = ParsePackGz(*p.Data);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(kxerr::Is(parsed.error(), kxio::ErrEOF)) << parsed.error().Text();
}

// Would not finish if the loader read the error body to its end before cutting it.
TEST_F(RegistryTest, AnEndlessErrorBodyIsCut) {
  auto reg = NewRegistry({"r", {URLEndpoint(server_.URL("/base"))}});
  ASSERT_TRUE(reg);
  Loaded l = Load(**reg, "endless.gz");
  const std::string text(l.err.Text());
  EXPECT_TRUE(text.starts_with("registry \"r\": registry item 0: failed to load template pack \"endless.gz\": "
                               "failed to get package, server response status is 503 Service Unavailable\n"
                               "response body: 'zzz"))
      << text.substr(0, 300);
  EXPECT_TRUE(text.ends_with("... (cut at 65536 bytes)'")) << text.substr(text.size() - 100);
  // The limit covers the quoted body only; the extra 400 bytes leave room for the prefix, the
  // status and the cut marker around the 65536.
  EXPECT_LT(text.size(), kMaxErrorBodyBytes + 400);
}

TEST_F(RegistryTest, ACancelledLoadStopsTheSearchAndStaysACancellation) {
  auto reg = NewRegistry({"c", {URLEndpoint(server_.URL("/base")), LocalEndpoint(Packs())}});
  ASSERT_TRUE(reg);
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  // Cancelling before the load starts keeps the outcome independent of timing.
  cancel();
  localPack p;
  const kxerr::Error err = (*reg)->LoadTemplatePack(ctx, "here.gz", p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, kxctx::Canceled)) << err.Text();
  EXPECT_FALSE(p.Data) << "the local copy is not consulted";
}

TEST_F(RegistryTest, OneRegistryServesSeveralLoadsAtOnce) {
  auto reg = NewRegistry({"p", {URLEndpoint(server_.URL("/base")), LocalEndpoint(Packs())}});
  ASSERT_TRUE(reg);
  std::vector<Loaded> got(8);
  {
    // The jthreads join when this block ends, so the checks below run after all writes. Each
    // thread writes its own element of the presized vector and needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = Load(**reg, i % 2 ? "here.gz" : "sub/x.gz"); });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].err) << got[i].err.Text();
    EXPECT_EQ(got[i].data, i % 2 ? "remote pack" : "nested");
  }
}

TEST_F(RegistryTest, LocalEndpointStaysInItsDirectory) {
  auto reg = NewRegistry({"l", {LocalEndpoint(Packs())}});
  ASSERT_TRUE(reg);
  // Three ways out: a plain climb, a climb hidden behind a real subdirectory (sub/../../outside.gz
  // comes down to ../outside.gz), and a link. The file exists at the end of each, so not found
  // means refused, not absent.
  for (const char* uri : {"../outside.gz", "sub/../../outside.gz", "link.gz"}) {
    SCOPED_TRACE(uri);
    Loaded l = Load(**reg, uri);
    EXPECT_TRUE(kxerr::Is(l.err, errPackageNotFound)) << l.err.Text();
  }
  EXPECT_EQ(Load(**reg, "/sub/x.gz").data, "nested") << "a leading slash stays inside";
  EXPECT_EQ(Load(**reg, "my pack.gz").location, Packs() + "/my-pack.gz");
}

TEST_F(RegistryTest, ConstructionAndUse) {
  auto logger = kxlog::NewCaptureLogger();
  struct Case {
    cfg::TemplateRegistry settings;
    std::string error;
  };
  const Case cases[] = {
      {{"e", {}}, "registry is useless: empty list of endpoints"},
      {{"m", {LocalEndpoint((dir_ / "none").string())}},
       "local endpoint 0 (" + (dir_ / "none").string() +
           "): failed to initialize local registry endpoint: templates source check failed: "},
      {{"f", {LocalEndpoint((dir_ / "outside.gz").string())}},
       "local endpoint 0 (" + (dir_ / "outside.gz").string() +
           "): failed to initialize local registry endpoint: packages source check failed: \"" +
           (dir_ / "outside.gz").string() + "\" is not a directory"},
      {{"s", {URLEndpoint("ftp://host/x")}},
       "URL endpoint 0 (ftp://host/x): failed to initialize URL registry endpoint: template packs source URL is "
       "invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.Name);
    auto reg = NewRegistry(c.settings);
    ASSERT_FALSE(reg);
    // Only the beginning is compared, since some rows end in ": " and the cause that follows is
    // left open.
    EXPECT_TRUE(std::string(reg.error().Text()).starts_with(c.error)) << reg.error().Text();
  }

  // Unknown types are skipped with a warning; such a registry finds nothing.
  cfg::TemplateEndpoint odd;
  odd.Type = "ftp";
  auto none = NewRegistry({"odd", {odd}}, logger.first);
  // Unlike the empty list above, a list whose sole entry is skipped still builds.
  ASSERT_TRUE(none);
  EXPECT_TRUE(kxerr::Is(Load(**none, "x.gz").err, errPackageNotFound));
  ASSERT_EQ(logger.second->Records().size(), 1u);
  EXPECT_EQ(logger.second->Records()[0].message, "skipping template registry endpoint of unknown type");

  // A host that does not resolve builds, and fails when it is used.
  auto unresolved = NewRegistry({"u", {URLEndpoint("http://no-such-host.invalid/base"), LocalEndpoint(Packs())}});
  ASSERT_TRUE(unresolved) << unresolved.error().Text();
  // here.gz exists in the local endpoint behind this one, so the error shows that a failed
  // connection ends the search just as a 500 does. Names under .invalid are reserved and never
  // resolve.
  Loaded l = Load(**unresolved, "here.gz");
  ASSERT_TRUE(l.err);
  EXPECT_FALSE(kxerr::Is(l.err, errPackageNotFound));
  EXPECT_TRUE(std::string(l.err.Text()).starts_with(
      "registry \"u\": registry item 0: failed to load template pack \"here.gz\": failed to get package: "))
      << l.err.Text();

  // A scheme-less URL gets https.
  auto bare = NewRegistry({"b", {URLEndpoint("no-such-host.invalid:8443")}});
  ASSERT_TRUE(bare);
  // The load fails, but the location is set regardless, and shows the port kept and the "./"
  // segment removed.
  EXPECT_EQ(Load(**bare, "a/./b.gz").location, "https://no-such-host.invalid:8443/a/b.gz");
}

}  // namespace
}  // namespace orvane::workflow::tplloader

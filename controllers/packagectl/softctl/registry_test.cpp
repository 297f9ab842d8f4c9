// Registries and their endpoints against a local HTTP server and local
// directories: what counts as "not found", the order of the walk, where a
// package name may lead, and what lands in the packages storage.
#include "controllers/packagectl/softctl/registry.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "controllers/packagectl/softctl/endpoints.h"
#include "controllers/packagectl/softctl/io.h"
#include "qxapi/kinds/packages.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::packagectl::softctl {
namespace {

using kxfs::testing::TempDir;

// Two digits a byte, high half first: 0xBA gives "ba".
std::string hex(const Checksum& c) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : c) out += {d[b >> 4], d[b & 15]};
  return out;
}
// The digest expected for an archive of no bytes, as the 204 answer gives.
constexpr const char* kEmptySHA =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The digest of the three bytes "abc", the content most downloads here carry.
constexpr const char* kAbcSHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

void writeTestFile(const std::string& path, const std::string& content) {
  // A failed ASSERT leaves only this helper; the calling test runs on and fails later at what it
  // misses.
  ASSERT_FALSE(kxfs::MkdirAll(kxfs::Dir(path), 0755));
  std::ofstream(path, std::ios::binary) << content;
}

using kxfs::testing::ReadFile;

// A tar.gz of one file, made with the system's tar.
std::string makeTarGz(const std::string& dir, const std::string& file, const std::string& content) {
  TempDir src;
  writeTestFile(src.Path() + "/" + file, content);
  const std::string out = dir + "/made.tar.gz";
  // -C makes the entry's name relative, so the archive holds just the file and no temporary
  // directory. The single quotes hold as long as no path contains one.
  const std::string cmd = "tar -czf '" + out + "' -C '" + src.Path() + "' '" + file + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(out);
}

// Serves a registry below /repo/ and remembers every request it got.
class RecordingRegistryServer {
 public:
  // The query is there to be followed through: it has to reach the server with every package and
  // must not show in results or messages.
  std::string Base() const { return http_.URL("/repo/?token=s3cret"); }
  std::vector<std::string> Asked() {
    // Handlers append on the server's threads, so the list is copied out under the lock.
    std::lock_guard lock(mu_);
    return asked_;
  }

  std::string archive;  // set before the first request

 private:
  void Routes(httplib::Server& srv) {
    // The capture is everything after /repo/, and it alone decides the answer.
    srv.Get("/repo/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is chosen, so that refused and redirected requests count too.
        asked_.push_back(req.path +
                         (req.params.empty() ? "" : "?token=" + req.get_param_value("token")));
      }
      const std::string name = req.matches[1];
      if (name == "missing.tgz") {
        res.status = 404;
      } else if (name == "broken.tgz") {
        res.status = 500;
        res.set_content("boom", "text/plain");
      } else if (name == "huge.tgz") {
        // An error answer far longer than any message shows, made as it goes.
        res.status = 500;
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
          // Pieces of 1 MiB are sent until 16 MiB are out, far more than a client that reads only
          // 262,144 bytes needs.
          if (offset >= (16u << 20)) {
            sink.done();
            return true;
          }
          const std::string piece(1 << 20, 'x');
          return sink.write(piece.data(), piece.size());
        });
      } else if (name == "empty.tgz") {
        res.status = 204;
      } else if (name == "moved.tgz") {
        // Relative to /repo/moved.tgz this leads to /repo/abc.tgz. The token is repeated because a
        // redirect's target replaces the old query.
        res.set_redirect("../repo/abc.tgz?token=" + req.get_param_value("token"), 302);
      } else if (name == "loop.tgz") {
        // Leads back to itself, so only the client's own limit ends it. The query is gone after
        // the first round.
        res.set_redirect("loop.tgz", 307);
      } else if (name == "tool.tar.gz" || name == "tool.zip") {
        // Both names get the same bytes, so a different outcome for them comes from the suffix
        // alone.
        res.set_content(archive, "application/gzip");
      } else {
        // Any other name succeeds. A request that should not have been sent would therefore show
        // as a success and not as a 404.
        res.set_content("abc", "application/octet-stream");
      }
    });
  }

  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  // Declared last, so that it is built after and destroyed before the members its handlers use.
  kxhttp::testing::LoopbackServer http_{[this](httplib::Server& srv, const std::string&) { Routes(srv); }};
};

// Fills type, file system part and URL part in that order; the part that does not fit the type
// stays empty.
cfg::SoftwareEndpoint urlEP(std::string u) {
  return {std::string(cfg::kEndpointURL), {}, {std::move(u)}};
}
cfg::SoftwareEndpoint localEP(std::string p) {
  return {std::string(cfg::kEndpointLocal), {std::move(p)}, {}};
}

// Each test gets its own server, storage root and captured log, so request lists and stored files
// never mix between tests.
class Registries : public ::testing::Test {
 protected:
  std::shared_ptr<registry> Build(std::vector<cfg::SoftwareEndpoint> eps) {
    auto r = newPackagesRegistry(log_.first, root_.Path(),
                                 cfg::SoftwareRegistry{"main", false, std::move(eps)});
    // EXPECT and not ASSERT, because the function returns a value. Callers get null on failure and
    // have to check it before use.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  kx::Result<PackageGetResult> Get(registry& r, std::string_view name,
                                   std::string_view saveTo = "archives/main/x") {
    return r.PackageGet(kxctx::Context::Background(), kinds::PackageGetV1{}, name, saveTo);
  }

  RecordingRegistryServer http_;
  TempDir root_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> log_ = kxlog::NewCaptureLogger();
};

// Runs one request for each kind of answer and checks the digest, the stored file and the redacted
// address on success, or the exact message on failure.
TEST_F(Registries, URLEndpointAnswers) {
  auto reg = Build({urlEP(http_.Base())});
  ASSERT_TRUE(reg);
  const std::string shown =
      "http://127.0.0.1:" + http_.Base().substr(17, http_.Base().find("/repo") - 17);
  struct Case {
    const char* name;
    std::string want_sum;  // empty: an error
    std::string want_err;
    // Only the 404 may count as "not found"; a server error or endless redirect must not.
    bool not_found = false;
  };
  const Case cases[] = {
      {"abc.tgz", kAbcSHA, ""},
      {"empty.tgz", kEmptySHA, ""},  // 204: an empty archive
      {"moved.tgz", kAbcSHA, ""},    // the redirect is followed
      {"missing.tgz", "", "package \"missing.tgz\" not found in any of endpoints", true},
      {"broken.tgz", "",
       "endpoint 0: failed to get package from \"" + shown +
           "/repo/broken.tgz?***\", HTTP status: 500 Internal Server Error\nresponse body: 'boom'"},
      {"loop.tgz", "", "endpoint 0: failed to get package: stopped after 10 redirects"},
      // Only the message's bound of an error answer is read.
      {"huge.tgz", "",
       "endpoint 0: failed to get package from \"" + shown +
           "/repo/huge.tgz?***\", HTTP status: 500 Internal Server Error\nresponse body: '" +
           std::string(262144, 'x') + "'"},
  };
  for (const auto& c : cases) {
    // Each case stores under its own name, so one case's file cannot pass for another's.
    auto got = Get(*reg, c.name, std::string("archives/main/") + c.name);
    if (c.want_sum.empty()) {
      ASSERT_FALSE(got) << c.name;
      // EXPECT_TRUE on a comparison, since EXPECT_EQ would print both texts in full, and one is
      // over 262,144 characters long. The size and the first 300 characters are shown instead.
      EXPECT_TRUE(got.error().Text() == c.want_err)
          << c.name << ": " << got.error().Text().size() << " bytes: " << got.error().Text().substr(0, 300);
      EXPECT_EQ(kxerr::Is(got.error(), errPackageNotFound), c.not_found) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(hex(got->Sum), c.want_sum) << c.name;
    EXPECT_TRUE(got->sig.empty());
    const std::string stored = root_.Path() + "/archives/main/" + c.name;
    // Hashes the stored file separately: the digest in the answer was taken on the way and says
    // nothing about what reached the disk.
    EXPECT_EQ(hex(*hashFile(stored)), c.want_sum) << c.name;
    EXPECT_EQ(kxfs::Stat(stored)->Perm(), 0600u) << c.name;
    EXPECT_EQ(got->origin_url, shown + "/repo/" + c.name + "?***") << "the token is not shown";
  }
  const auto asked = http_.Asked();
  EXPECT_EQ(asked.front(), "/repo/abc.tgz?token=s3cret") << "the base's query goes along";
  // The first request and ten redirects make 11. The prefix is compared because only the first of
  // them still carries the query.
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& a) { return a.starts_with("/repo/loop.tgz"); }),
            11)
      << "ten redirects are followed";
}

// Eight threads share one registry. Odd ones are served by the URL endpoint, even ones get its 404
// and go on to the local directory, so both ways through the walk overlap. Each has "abc" as its
// content, whichever endpoint gives it.
TEST_F(Registries, OneRegistryServesSeveralRequestsAtOnce) {
  TempDir dir;
  writeTestFile(dir.Path() + "/missing.tgz", "abc");  // the server answers 404 for it
  auto reg = Build({urlEP(http_.Base()), localEP(dir.Path())});
  ASSERT_TRUE(reg);
  // Sized before the threads start and never grown, so each thread can write its own element
  // without a lock.
  std::vector<kx::Result<PackageGetResult>> got(8, kx::Err(kxerr::New("not run")));
  {
    // The jthreads join when this scope ends, which has to come before the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = Get(*reg, i % 2 ? "abc.tgz" : "missing.tgz",
                     "archives/main/p." + std::to_string(i) + ".tgz");
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().Text();
    EXPECT_EQ(hex(got[i]->Sum), kAbcSHA) << i;
  }
}

// Dots and doubled slashes are resolved before the request. A name that would leave the base path
// counts as not found, so that the walk could still ask another endpoint.
TEST_F(Registries, PackageNamesStayBelowTheBasePath) {
  auto reg = Build({urlEP(http_.Base())});
  ASSERT_TRUE(reg);
  ASSERT_TRUE(Get(*reg, "tools/./sub//x.tgz"));
  ASSERT_TRUE(Get(*reg, "tools/../y.tgz")) << "a name that stays inside is never refused";
  // The second one goes down first and then up twice, so looking only at the start of a name would
  // miss it.
  for (const char* climbing : {"../secret.tgz", "tools/../../secret.tgz", "/../x"}) {
    auto got = Get(*reg, climbing);
    ASSERT_FALSE(got) << climbing;
    EXPECT_TRUE(kxerr::Is(got.error(), errPackageNotFound))
        << climbing << ": " << got.error().Text();
  }
  // Comparing the whole list shows two things at once: the cleaned form of the good names, and
  // that the three climbing ones sent nothing.
  EXPECT_EQ(http_.Asked(), (std::vector<std::string>{"/repo/tools/sub/x.tgz?token=s3cret",
                                                     "/repo/y.tgz?token=s3cret"}))
      << "a climbing name is never sent";

  auto base = kxnet::kxurl::Parse("https://h.test/a/b?q=1");
  ASSERT_TRUE(base);
  // joinPackageURL puts the name between the base's path and its query, so "?q=1" stays at the
  // end.
  EXPECT_EQ(joinPackageURL(*base, "c/d/")->String(), "https://h.test/a/b/c/d/?q=1")
      << "a trailing slash stays";
  // "../bc" resolves to "/a/bc", which begins with the text "/a/b" but is not below it. A plain
  // prefix test would let it through.
  EXPECT_FALSE(joinPackageURL(*base, "../bc")) << "containment is by whole segments";
  auto bare = kxnet::kxurl::Parse("https://h.test");
  // With no path in the base, both ".." steps stop at the root and the name is accepted.
  EXPECT_EQ(joinPackageURL(*bare, "../../x")->String(), "https://h.test/x")
      << "nothing lies above the root";
}

// The local directory holds both files, while the server answers 404 for one and 500 for the
// other. Whether the second endpoint gets asked therefore depends on the kind of the first one's
// error alone.
TEST_F(Registries, TheWalkGoesOnOnlyForNotFound) {
  TempDir dir;
  writeTestFile(dir.Path() + "/missing.tgz", "abc");
  writeTestFile(dir.Path() + "/broken.tgz", "abc");
  auto reg = Build({urlEP(http_.Base()), localEP(dir.Path())});
  ASSERT_TRUE(reg);

  auto got = Get(*reg, "missing.tgz");
  ASSERT_TRUE(got) << got.error().Text();
  // The file address proves that the second endpoint gave the package.
  EXPECT_EQ(got->origin_url, "file://" + dir.Path() + "/missing.tgz");

  got = Get(*reg, "broken.tgz", "archives/main/broken");
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::string(got.error().Text()).starts_with("endpoint 0: failed to get package from"))
      << got.error().Text();
  EXPECT_FALSE(kxerr::Is(got.error(), errPackageNotFound));
  // value_or(true) makes a failed look at the path count as a failure of the test and not as a
  // missing file.
  EXPECT_FALSE(kxfs::Exists(root_.Path() + "/archives/main/broken").value_or(true))
      << "the local endpoint was not asked";

  auto twice = Build({urlEP(http_.Base()), urlEP(http_.Base())});
  // The server has already been asked above, so only the difference counts.
  const size_t before = http_.Asked().size();
  got = Get(*twice, "missing.tgz");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "package \"missing.tgz\" not found in any of endpoints");
  EXPECT_TRUE(kxerr::Is(got.error(), errPackageNotFound));
  EXPECT_EQ(http_.Asked().size(), before + 2) << "both endpoints were asked";

  // BinaryGet follows the same rule: the 500 ends the walk although the local directory has the
  // file. Its message also names the registry, which PackageGet's does not.
  kinds::BinaryGetV1 req{qxapi::ResourceID(0x2A), "main", "broken.tgz"};
  auto bin = (*reg).BinaryGet(kxctx::Context::Background(), req, "broken.tgz");
  ASSERT_FALSE(bin);
  EXPECT_TRUE(std::string(bin.error().Text())
                  .starts_with("registry \"main\": registry item 0: failed to get package "
                               "\"broken.tgz\": failed to get package from"))
      << bin.error().Text();
}

TEST_F(Registries, AHostThatDoesNotResolveIsBuiltAndFailsAtUse) {
  // The .invalid domain is reserved and never resolves. Building succeeds because no lookup
  // happens there; the failure comes with the first request.
  auto reg = Build({urlEP("https://no-such-host.invalid/repo/"), localEP(root_.Path())});
  ASSERT_TRUE(reg);
  auto got = Get(*reg, "x.tgz");
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::string(got.error().Text()).starts_with("endpoint 0: failed to get package: "))
      << got.error().Text();
  // A failed lookup is not "not found", so the local endpoint behind it is not asked.
  EXPECT_FALSE(kxerr::Is(got.error(), errPackageNotFound));

  // Without a scheme the endpoint speaks https, which a plain HTTP server
  // cannot answer.
  const std::string bare = http_.Base().substr(std::string("http://").size());
  auto tls = Build({urlEP(bare)});
  ASSERT_TRUE(tls);
  got = Get(*tls, "abc.tgz");
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::string(got.error().Text()).starts_with("endpoint 0: failed to get package: "))
      << got.error().Text();
  // The attempt at TLS never became a request that a handler could see.
  EXPECT_TRUE(http_.Asked().empty());
}

// Checks both ways a local endpoint stores an archive: a hard link within one file system and a
// copy between two. The second half is skipped where no other file system is at hand.
TEST_F(Registries, LocalEndpointLinksOnOneFileSystemAndCopiesAcross) {
  TempDir same;
  writeTestFile(same.Path() + "/tools/a.tgz", "abc");
  auto reg = Build({localEP(same.Path())});
  ASSERT_TRUE(reg);
  auto got = Get(*reg, "tools/a.tgz", "archives/main/tools/a.0x1.tgz");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(hex(got->Sum), kAbcSHA);
  // Equal inode numbers mean two names for one file, which a copy could not give.
  EXPECT_EQ(kxfs::Stat(same.Path() + "/tools/a.tgz")->ino,
            kxfs::Stat(root_.Path() + "/archives/main/tools/a.0x1.tgz")->ino)
      << "one file system: a hard link";

  // Both names leave the endpoint's directory, the second by going down first. PackageGet and
  // BinaryGet have to treat them alike, as not found.
  for (const char* outside : {"../a.tgz", "tools/../../a.tgz"}) {
    auto miss = Get(*reg, outside);
    ASSERT_FALSE(miss) << outside;
    EXPECT_TRUE(kxerr::Is(miss.error(), errPackageNotFound))
        << outside << ": " << miss.error().Text();
    kinds::BinaryGetV1 req{qxapi::ResourceID(0x2A), "main", outside};
    auto bin = (*reg).BinaryGet(kxctx::Context::Background(), req, outside);
    ASSERT_FALSE(bin) << outside;
    EXPECT_TRUE(kxerr::Is(bin.error(), errPackageNotFound))
        << outside << ": " << bin.error().Text();
  }

  if (!kxfs::DirExists("/dev/shm").value_or(false)) GTEST_SKIP() << "no /dev/shm here";
  TempDir other("/dev/shm");
  // When the comparison itself fails, value_or(true) takes them for one file system and skips,
  // since the copy could not be told for certain.
  if (kxfs::IsSameFS(other.Path(), root_.Path(), false).value_or(true))
    GTEST_SKIP() << "no second file system";
  writeTestFile(other.Path() + "/b.tgz", "abc");
  // Gives the source a mode other than the expected 0600, so the check below shows that the copy
  // does not take over the source's permissions.
  ASSERT_EQ(::chmod((other.Path() + "/b.tgz").c_str(), 0644), 0);
  auto across = Build({localEP(other.Path())});
  got = Get(*across, "b.tgz", "archives/main/b.0x2.tgz");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(hex(got->Sum), kAbcSHA);
  const auto copied = kxfs::Stat(root_.Path() + "/archives/main/b.0x2.tgz");
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Perm(), 0600u) << "another file system: a copy";
  EXPECT_EQ(ReadFile(root_.Path() + "/archives/main/b.0x2.tgz"), "abc");
}

// Covers a missing root that gets created, then settings that must fail with an exact message, and
// last a missing local directory.
TEST_F(Registries, BuildingChecksTheStorageAndTheEndpoints) {
  // Two levels are missing, so the parents have to be made as well.
  const std::string fresh = root_.Path() + "/new/packages";
  auto made = newPackagesRegistry(log_.first, fresh,
                                  {"r", false, {localEP(root_.Path()), {"ftp", {}, {}}}});
  ASSERT_TRUE(made) << made.error().Text() << " (an unknown endpoint type is skipped)";
  EXPECT_EQ(kxfs::Stat(fresh)->Perm(), 0750u);
  EXPECT_EQ(log_.second->WithMessage("Directory \"" + fresh + "\" was created for packages").size(),
            1u);

  writeTestFile(root_.Path() + "/file", "x");
  struct Case {
    std::string root;
    // The endpoints are valid in the case of the bad root, and the root is valid in the cases of
    // the bad endpoints, so each message has one possible cause.
    std::vector<cfg::SoftwareEndpoint> eps;
    std::string want;
  };
  const Case cases[] = {
      {root_.Path(), {}, "packages registry settings are useless: empty list of endpoints"},
      {root_.Path() + "/file",
       {localEP(root_.Path())},
       "packages registry: packages storage root \"" + root_.Path() + "/file\" is not a directory"},
      {root_.Path(),
       {localEP(root_.Path() + "/file")},
       "local endpoint 0 (" + root_.Path() +
           "/file): failed to initialize local registry endpoint: packages source "
           "check failed: \"" +
           root_.Path() + "/file\" is not a directory"},
      {root_.Path(),
       {localEP(root_.Path()), urlEP("ftp://h.test/")},
       "URL endpoint 1 (ftp://h.test/): failed to initialize URL registry endpoint: packages "
       "source URL check failed: "
       "URL schema 'ftp://' is not supported. Valid schemas are: https, http, "},
  };
  for (const auto& c : cases) {
    auto r = newPackagesRegistry(log_.first, c.root, {"r", false, c.eps});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto missing = newPackagesRegistry(log_.first, root_.Path(),
                                     {"r", false, {localEP(root_.Path() + "/none")}});
  ASSERT_FALSE(missing);
  // Only the cause is compared here: it has to survive the wrapping so that callers can test for
  // it.
  EXPECT_TRUE(kxerr::Is(missing.error(), kxfs::ErrNotExist)) << missing.error().Text();
}

// Follows one small archive through PackageInstall, through each of its refusals and through
// BinaryGet's single step.
TEST_F(Registries, InstallAndOneStepUnpacking) {
  TempDir work;
  // The only file in the archive is the descriptor, so its text in the result proves both the
  // unpacking and the reading back.
  const std::string tgz = makeTarGz(work.Path(), "package.sw.json", "{\"name\":\"tool\"}");
  http_.archive = tgz;
  auto reg = Build({urlEP(http_.Base())});
  ASSERT_TRUE(reg);
  writeTestFile(root_.Path() + "/archives/main/tool.0x5.tar.gz", tgz);
  // The same gzipped bytes under a .zip name: the refusal below must come from the suffix, not
  // from the content.
  writeTestFile(root_.Path() + "/archives/main/tool.0x5.zip", tgz);
  // Opens a new handle for each call, because PackageInstall takes the one it is given and closes
  // it.
  auto open = [&](const std::string& rel) {
    return *kxfs::OpenFile(root_.Path() + "/" + rel, O_RDONLY, 0);
  };
  const auto ctx = kxctx::Context::Background();

  auto got = reg->PackageInstall(ctx, "tool.tar.gz", open("archives/main/tool.0x5.tar.gz"),
                                 std::nullopt, "installed/main/tool.0x5");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Descriptor, std::optional<std::string>("{\"name\":\"tool\"}"));
  // Sum covers only what the unpacking read, so equality with the file's digest also says that
  // this archive was read to its end.
  EXPECT_EQ(got->Sum, *hashFile(root_.Path() + "/archives/main/tool.0x5.tar.gz"))
      << "the compressed bytes";

  // An empty Signature is still a present one and is refused under both settings. Only
  // std::nullopt stands for an unsigned package.
  for (const bool require : {false, true}) {
    auto signed_reg =
        newPackagesRegistry(log_.first, root_.Path(), {"s", require, {urlEP(http_.Base())}});
    auto refused = (*signed_reg)
                       ->PackageInstall(ctx, "tool.tar.gz", open("archives/main/tool.0x5.tar.gz"),
                                        Signature{}, "installed/main/other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "package installation failed: not implemented");
  }
  // The other side of the rule: signatures are required and none is given, which yields a message
  // of its own.
  auto unsigned_ =
      newPackagesRegistry(log_.first, root_.Path(), {"s", true, {urlEP(http_.Base())}});
  auto refused =
      (*unsigned_)
          ->PackageInstall(ctx, "t", open("archives/main/tool.0x5.tar.gz"), std::nullopt, "i");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "package installation failed: package is not signed (package signature not found)");
  refused = reg->PackageInstall(ctx, "t", open("archives/main/tool.0x5.zip"), std::nullopt, "i");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "package installation failed: zip archive format is currently not supported by "
            "packageLoader controller");

  auto [ended, cancel] = kxctx::WithCancel(ctx);
  // Canceled before the call, so the first read of the archive already fails. The cause has to be
  // found through all the wrapping that install adds.
  cancel();
  got = reg->PackageInstall(ended, "tool.tar.gz", open("archives/main/tool.0x5.tar.gz"),
                            std::nullopt, "installed/main/tool.0x6");
  ASSERT_FALSE(got);
  EXPECT_TRUE(kxerr::Is(got.error(), kxctx::Canceled)) << got.error().Text();

  kinds::BinaryGetV1 req{qxapi::ResourceID(0x2A), "main", "tool.tar.gz"};
  auto bin = reg->BinaryGet(ctx, req, "tool.tar.gz");
  ASSERT_TRUE(bin) << bin.error().Text();
  // The location is the name without its suffix plus the request's id, directly below the storage
  // root, and the archive's file lies inside it.
  EXPECT_EQ(*bin, "tool.0x2A");
  EXPECT_EQ(ReadFile(root_.Path() + "/tool.0x2A/package.sw.json"), "{\"name\":\"tool\"}");
  // The server would answer this name with a body, so the error is about the suffix and not about
  // a failed download.
  bin = reg->BinaryGet(ctx, req, "tool.zip");
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().Text(),
            "registry \"main\": registry item 0: failed to get package \"tool.zip\": package "
            "format is not supported "
            "by packageLoader controller");
}

// Each location is the name without its known suffix, followed by "." and the id.
TEST(PackageLocations, SuffixesAndUniqueNames) {
  struct Case {
    const char* name;
    const char* location;
    const char* suffix;
  };
  // ".TGZ" is no known suffix, since letter case matters, so it stays in the location and the
  // suffix comes back empty, as for the bare "tool".
  const Case cases[] = {
      {"tool.tar.gz", "tool.0x2A", ".tar.gz"}, {"tools/x.tgz", "tools/x.0x2A", ".tgz"},
      {"tool.zip", "tool.0x2A", ".zip"},       {"tool", "tool.0x2A", ""},
      {"tool.TGZ", "tool.TGZ.0x2A", ""},       {"tool.tar", "tool.0x2A", ".tar"},
  };
  for (const auto& c : cases) {
    auto [loc, suffix] = uniquePackageLocation(qxapi::ResourceID(0x2A), c.name);
    EXPECT_EQ(loc, c.location) << c.name;
    EXPECT_EQ(suffix, c.suffix) << c.name;
  }
}

}  // namespace
}  // namespace orvane::packagectl::softctl

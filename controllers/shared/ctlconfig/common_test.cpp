/*
 * Runs YAML text through the loaders and Load, then checks the record that comes back together
 * with its error. The first test feeds real files from a scratch directory through FileLoader, one
 * table row per file. The second mixes hand-written loaders with a stream loader to pin their
 * order and what a failure leaves undone. The last one calls Validate, LoadDefaults and Patch on
 * records directly, with no loader involved.
 */
#include "controllers/shared/ctlconfig/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/load.h"

namespace orvane::ctlconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns one scratch directory for its lifetime; the destructor deletes it with its contents, so the
// paths it hands out are usable only while the object lives.
class TempFiles {
 public:
  TempFiles() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable local
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ctlconfig-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempFiles() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned to a reader.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

TEST(CommonLoadTest, LoadersDefaultsAndChecks) {
  TempFiles files;
  struct Case {
    std::string name;
    std::string path;
    bool allow_missing;
    std::string want_err_prefix;  // empty: no error
    std::string want_err_part;
    std::string want_listen;
    std::optional<bool> want_tls_enabled;
    std::optional<double> want_jitter;
  };
  const std::string empty = files.Write("empty.yaml", "");
  // Two things are wrong here: "many" is no number, and the certificate has no key file. The row
  // expects only the decoder's error, which shows that the check did not run.
  const std::string broken =
      files.Write("broken.yaml", "grpc:\n  tls:\n    certificates: [{certFile: a.pem}]\nretry: {limit: many}\n");
  const std::string certs = files.Write("certs.yaml", "grpc:\n  tls:\n    certificates: [{certFile: a.pem, keyFile: a.key}]\n");
  // The certificate lacks its key file, yet the row expects no error: with TLS written as off, the
  // incomplete pair is not reported.
  const std::string certsOff =
      files.Write("certs-off.yaml", "grpc:\n  tlsEnabled: false\n  tls:\n    certificates: [{certFile: a.pem}]\n");
  const std::string clientOnly =
      files.Write("client.yaml", "grpc:\n  orvaneAddr: 127.0.0.1:6345\nretry: {jitter: 0}\nunknown: 1\n");
  const std::string negative = files.Write("negative.yaml", "retry: {jitter: -0.5}\n");
  const std::vector<Case> cases = {
      {"a missing file that may be missing: an empty record after its defaults", files.Path("none.yaml"), true, "",
       "", "", std::nullopt, std::nullopt},
      {"a missing file that must exist", files.Path("none.yaml"), false,
       "load config: load from file \"" + files.Path("none.yaml") + "\": ", "no such file or directory", "",
       std::nullopt, std::nullopt},
      {"an empty file: the decoder's end of input", empty, true, "load config: load from file \"" + empty + "\": ",
       "EOF", "", std::nullopt, std::nullopt},
      {"an undecodable file: no defaults, no check", broken, true, "load config: load from file \"" + broken + "\": ",
       "yaml-cpp", "", std::nullopt, std::nullopt},
      {"only server certificates: listen and tlsEnabled defaulted, then checked", certs, true, "'grpc': tls: ", "",
       "0.0.0.0:6345", true, std::nullopt},
      {"tlsEnabled written as false stays false", certsOff, true, "", "", "0.0.0.0:6345", false, std::nullopt},
      {"only the core's address: no server at all; jitter 0 becomes 0.1", clientOnly, true, "", "", "",
       std::nullopt, 0.1},
      {"a negative jitter stays", negative, true, "", "", "", std::nullopt, -0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Load hands back the record beside the error, so the fields below are compared for failing
    // rows too. The server certificates row, for example, expects a defaulted listen address along
    // with its error.
    auto [rec, err] = Load<CommonSection>(FileLoader<CommonSection>(c.path, c.allow_missing));
    if (c.want_err_prefix.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(std::string(err.Text()), StartsWith(c.want_err_prefix));
      // An empty want_err_part is found in any text, so such a row is checked by its prefix alone.
      EXPECT_THAT(std::string(err.Text()), HasSubstr(c.want_err_part));
    }
    EXPECT_EQ(rec.grpc.server.Listen, c.want_listen);
    EXPECT_EQ(rec.grpc.server.TLSEnabled, c.want_tls_enabled);
    if (c.want_jitter) {
      // ASSERT leaves the test at once, which keeps the lines below from reading an empty
      // optional.
      ASSERT_TRUE(rec.retry.has_value());
      EXPECT_EQ(rec.retry->Jitter, *c.want_jitter);
      // Neither file with a jitter writes a limit, so 10 can only come from the defaults.
      EXPECT_EQ(rec.retry->Limit, 10);
    }
  }
}

TEST(CommonLoadTest, EveryLoaderRunsAndTheirErrorsAreJoined) {
  // Counts the two lambdas only, not the stream loader; 2 therefore means that the second one ran
  // although the first had failed.
  int runs = 0;
  Loader<RetrySettings> failing = [&](RetrySettings&) {
    ++runs;
    return kxerr::New("first");
  };
  Loader<RetrySettings> setting = [&](RetrySettings& r) {
    ++runs;
    r.Limit = 3;
    return kxerr::Error();
  };
  // Runs after the loader that sets Limit to 3, so the expected 5 shows that a later loader
  // overwrites an earlier one.
  std::istringstream in("limit: 5\ndelay: 2s\n");
  auto [rec, err] = Load<RetrySettings>(failing, {setting, StreamLoader<RetrySettings>(in)});
  EXPECT_EQ(err.Text(), "load config: first");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rec.Limit, 5);
  EXPECT_EQ(rec.Delay, std::chrono::seconds(2));
  EXPECT_EQ(rec.Jitter, 0) << "no defaults after a failure";
  // An empty path is no error even where a missing file is not allowed.
  EXPECT_FALSE(Load<RetrySettings>(FileLoader<RetrySettings>("", false)).second);
}

TEST(CommonTest, ChecksAndOverlays) {
  GRPCServer bad;
  bad.Listen = "no-port";
  bad.PublicAddr = "also-no-port";
  auto err = bad.Validate();
  EXPECT_THAT(std::string(err.Text()), StartsWith("'listen': "));
  EXPECT_THAT(std::string(err.Text()), HasSubstr("\n'publicAddr': "));
  // One server field is enough for the other server defaults to be filled in. TLS comes out false
  // here because no certificates are given.
  GRPCServer onlyStop;
  onlyStop.StopTimeout = std::chrono::seconds(1);
  onlyStop.LoadDefaults();
  EXPECT_EQ(onlyStop.Listen, "0.0.0.0:6345");
  EXPECT_EQ(onlyStop.TLSEnabled, false);
  GRPCClient client;
  client.OrvaneAddr = "nowhere";
  EXPECT_THAT(std::string(client.Validate().Text()), StartsWith("'orvaneAddr': "));

  // The patch has an address but empty TLS settings, so the address is replaced while useTls
  // survives from the base.
  GRPCClient withTLS{"core:6345", {.useTls = true}};
  auto patched = Patch(std::optional(withTLS), std::optional(GRPCClient{"other:6345", {}}));
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->OrvaneAddr, "other:6345");
  EXPECT_TRUE(patched->TLS.useTls);

  RetrySettings base{3, std::chrono::seconds(1), 0.5};
  // Zero in the patch means "not set": Limit 3 and Jitter 0.5 stay, and only the delay moves from
  // 1 s to 2 s.
  auto r = Patch(std::optional(base), std::optional(RetrySettings{0, std::chrono::seconds(2), 0}));
  EXPECT_EQ(r->Limit, 3);
  EXPECT_EQ(r->Delay, std::chrono::seconds(2));
  EXPECT_EQ(r->Jitter, 0.5);
  EXPECT_EQ(Patch(std::optional<RetrySettings>(), std::optional(base))->Limit, 3);
  EXPECT_EQ(Patch(std::optional(base), std::optional<RetrySettings>())->Limit, 3);
  EXPECT_EQ(base.QxRetryOpts().Delay, std::chrono::seconds(1));
}

}  // namespace
}  // namespace orvane::ctlconfig

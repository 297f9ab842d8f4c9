/*
 * Turns the storage settings, or the environment and a profile file, into S3 credentials.
 * ProviderFor chooses the source once, from the settings' key, and returns a callable that does
 * the loading when it is called. The configured path resolves two references through LoadReference
 * and wraps their errors; the standard path tries variables first, then parses the file line by
 * line. Nothing is kept between calls, and failures come back as error results.
 */
#include "controllers/datactl/shared/s3c/credentials.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::datactl::shared::s3c {
namespace {

constexpr int64_t kMaxCredentialsFile = 1 << 20;

// The carriage return goes too, so a line of a CRLF file compares like any other; std::getline has
// already taken the newline off.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

kx::Result<std::string> LoadReference(std::string_view ref, bool first) {
  if (ref.starts_with("static:")) return std::string(ref.substr(7));
  if (ref.starts_with("env:")) {
    // getenv needs a terminated string, which a string_view does not promise.
    std::string name(ref.substr(4));
    const char* v = std::getenv(name.c_str());
    if (!v)
      return tl::unexpected(kxerr::Newf("environment variable {} not found", kxfmt::Quote(name)));
    if (!*v)
      return tl::unexpected(kxerr::Newf("environment variable {} is empty", kxfmt::Quote(name)));
    return std::string(v);
  }
  if (ref.starts_with("file:")) {
    std::string path(ref.substr(5));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return tl::unexpected(
          kxerr::Newf("stat {}: {}", path,
                      errno == ENOENT ? "no such file or directory" : "cannot read the file"));
    }
    if (st.st_size == 0) return tl::unexpected(kxerr::Newf("file {} is empty", kxfmt::Quote(path)));
    // Checked before the read, so that a wrong path to a huge file does not pull it into memory. A
    // file of exactly 1048576 bytes still passes.
    if (st.st_size > kMaxCredentialsFile) {
      return tl::unexpected(kxerr::Newf("file {} should contain only credentials (too large size)",
                                        kxfmt::Quote(path)));
    }
    auto read = kxfs::ReadRegularFile(path);
    if (!read) return tl::unexpected(read.error());
    std::string text = std::move(*read);
    // One file can serve both references: "id\nsecret" gives "id" here and "secret" below. Without
    // a newline both calls give the whole text.
    if (first) return text.substr(0, text.find('\n'));
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }
  return tl::unexpected(
      kxerr::New("unsupported credentials option format. Use prefixes static:, env:, file:"));
}

kx::Result<kxs3::Credentials> RetrieveConfigured(const cfg::S3ServiceConfig& s3) {
  auto id = LoadReference(s3.Key, true);
  if (!id) return tl::unexpected(kxerr::Wrap(id.error(), "S3 key ID load failed"));
  auto secret = LoadReference(s3.Secret, false);
  if (!secret) return tl::unexpected(kxerr::Wrap(secret.error(), "S3 key secret load failed"));
  return kxs3::Credentials{*id, *secret, ""};
}

kx::Result<kxs3::Credentials> RetrieveStandardChain() {
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  // Both or neither: with one of the two missing or empty, the file is used and the variables are
  // not mixed into it.
  if (id && *id && secret && *secret) {
    const char* token = std::getenv("AWS_SESSION_TOKEN");
    return kxs3::Credentials{id, secret, token ? token : ""};
  }
  std::string path;
  if (const char* f = std::getenv("AWS_SHARED_CREDENTIALS_FILE"); f && *f) {
    path = f;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    path = std::string(home) + "/.aws/credentials";
  }
  const char* p = std::getenv("AWS_PROFILE");
  std::string profile = p && *p ? p : "default";
  // With no path found the stream does not open, the loop is skipped and the check at the end
  // reports the error.
  std::ifstream in(path);
  std::string line, section;
  kxs3::Credentials c;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // A lone "[" fails this test, so t has at least two characters and size() - 2 cannot wrap.
    if (t.front() == '[' && t.back() == ']') {
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    if (section != profile) continue;
    // Split at the first "=", so a value such as "ab=cd" stays whole.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(std::string_view(t).substr(0, eq)),
                v = trim(std::string_view(t).substr(eq + 1));
    if (k == "aws_access_key_id") c.access_key_id = v;
    if (k == "aws_secret_access_key") c.secret_access_key = v;
    if (k == "aws_session_token") c.session_token = v;
  }
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return tl::unexpected(
        kxerr::New("no credentials in the environment or the shared credentials file"));
  }
  return c;
}

CredentialsProvider ProviderFor(const cfg::S3ServiceConfig& s3) {
  if (s3.Key.empty()) return [] { return RetrieveStandardChain(); };
  // The settings are copied into the closure, so the provider may outlive the caller's object.
  return [s3] { return RetrieveConfigured(s3); };
}

}  // namespace orvane::datactl::shared::s3c

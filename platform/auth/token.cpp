#include "platform/auth/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/auth/files.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/atomic.h"
#include "util/kxos/kxos.h"

namespace orvane::auth {
namespace {

constexpr std::string_view kTokenCharset = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTokenLength = 16;
constexpr std::string_view kDefaultUser = "default";

kxerr::Error WriteNew(const std::string& path, std::string_view content) {
  // Created with its final mode, so that the token is never readable by
  // others, not even for a moment; whole and synced, so that a machine that
  // stops right after the first start leaves no empty token file.
  return kxfs::WriteFileAtomic(path, content, {.mode = 0600, .keep_existing = true});
}

// The content of a malformed file as the error shows it: the user part, and
// "***" in place of anything after it, which may be a token.
std::string Shown(std::string_view content) {
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return content.empty() ? "" : "***";
  std::string out(content.substr(0, colon + 1));
  if (colon + 1 < content.size()) out += "***";
  return out;
}

kx::Result<std::string> ReadOrCreate(const std::string& path) {
  auto content = detail::ReadWhole(path);
  if (content) return content;
  if (!kxerr::Is(content.error(), kxos::ErrNotExist)) {
    return kx::Err(kxerr::Wrapf(content.error(), "failed to read file {}", kxfmt::Quote(path)));
  }
  std::string fresh =
      std::string(kDefaultUser) + ":" + pkg::cfg::SecureRandomStr(kTokenCharset, kTokenLength);
  if (auto err = WriteNew(path, fresh)) return kx::Err(kxerr::Wrapf(err, "failed to write file {}", kxfmt::Quote(path)));
  return fresh;
}

kx::Result<std::shared_ptr<Token>> Make(std::string name, const pkg::cfg::AuthTokenConfig& settings,
                                        kxlog::Logger logger) {
  auto content = ReadOrCreate(settings.tokenPath);
  if (!content) return kx::Err(content.error());
  // The line as the htpasswd reader takes it, so that the token shown is
  // the one that logs in: a line end (echo's, an editor's) is no part of it.
  const std::string_view line = detail::TrimLine(*content);
  size_t colon = line.find(':');
  if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos ||
      colon + 1 == line.size() || line.find('\n') != std::string::npos) {
    return kx::Err(kxerr::Newf("invalid token file {}: expected format <user>:<token>, got {}",
                               kxfmt::Quote(settings.tokenPath), kxfmt::Quote(Shown(*content))));
  }
  const std::string_view token = line.substr(colon + 1);
  if (ParseHTPasswdEntry(token).form == HTPasswd::Entry::Form::kUnusable) {
    return kx::Err(kxerr::Newf(
        "invalid token file {}: the token of user {} is in no usable hash form, and no login can match it",
        kxfmt::Quote(settings.tokenPath), kxfmt::Quote(line.substr(0, colon))));
  }
  auto htpasswd =
      NewHTPasswd(name, pkg::cfg::AuthHTPasswdConfig{settings.tokenPath}, std::move(logger));
  if (!htpasswd) return kx::Err(htpasswd.error());
  return std::make_shared<Token>(std::move(*htpasswd), std::string(token));
}

}  // namespace

kx::Result<std::shared_ptr<Token>> NewToken(std::string name,
                                            const pkg::cfg::AuthTokenConfig& settings,
                                            kxlog::Logger logger) {
  auto t = Make(std::move(name), settings, std::move(logger));
  if (!t) return kx::Err(kxerr::Wrap(t.error(), "failed to create new token"));
  return t;
}

}  // namespace orvane::auth

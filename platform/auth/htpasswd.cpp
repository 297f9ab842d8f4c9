#include "platform/auth/htpasswd.h"

#include <array>

#include "platform/auth/files.h"
#include "platform/auth/hashes.h"

namespace orvane::auth {
namespace {

using Form = HTPasswd::Entry::Form;

struct Prefix {
  std::string_view text;
  Form form;
};
// The order in which the forms are recognised.
constexpr std::array<Prefix, 9> kPrefixes = {{{"$apr1$", Form::kAPR1},
                                              {"{SHA}", Form::kSHA},
                                              {"$2a$", Form::kCrypt},
                                              {"$2b$", Form::kCrypt},
                                              {"$2x$", Form::kCrypt},
                                              {"$2y$", Form::kCrypt},
                                              {"{SSHA}", Form::kSSHA},
                                              {"$5$", Form::kCrypt},
                                              {"$6$", Form::kCrypt}}};

constexpr size_t kSHA1Size = 20;

HTPasswd::Entry ParseEntry(std::string_view hash) {
  for (const auto& p : kPrefixes) {
    if (!hash.starts_with(p.text)) continue;
    HTPasswd::Entry e{p.form, std::string(hash)};
    // The SHA-1 forms keep their decoded digest (and salt): a check then
    // compares raw bytes.
    if (p.form == Form::kSHA || p.form == Form::kSSHA) {
      std::string raw;
      if (!detail::DecodeBase64(hash.substr(p.text.size()), &raw) || raw.size() < kSHA1Size ||
          (p.form == Form::kSHA && raw.size() != kSHA1Size)) {
        return {Form::kUnusable, {}};
      }
      e.hash = std::move(raw);
    }
    return e;
  }
  if (hash.starts_with('$') || hash.starts_with('{')) return {Form::kUnusable, {}};
  return {Form::kPlain, std::string(hash)};
}

bool Verify(const HTPasswd::Entry& e, const std::string& password) {
  switch (e.form) {
    case Form::kPlain:
      return ConstantTimeEqual(password, e.hash);
    case Form::kAPR1: {
      std::string_view rest = std::string_view(e.hash).substr(6);
      return ConstantTimeEqual(detail::APR1(password, rest.substr(0, rest.find('$'))), e.hash);
    }
    case Form::kSHA:
      return detail::DigestEqual(detail::SHA1(password), e.hash);
    case Form::kSSHA: {
      std::string_view digest = std::string_view(e.hash).substr(0, kSHA1Size);
      std::string_view salt = std::string_view(e.hash).substr(kSHA1Size);
      return detail::DigestEqual(detail::SHA1(password + std::string(salt)), digest);
    }
    case Form::kCrypt:
      return detail::CryptMatches(password, e.hash);
    case Form::kUnusable:
      return false;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

HTPasswd::HTPasswd(std::string name, pkg::cfg::AuthHTPasswdConfig settings, kxlog::Logger logger)
    : name_(std::move(name)), settings_(std::move(settings)), logger_(std::move(logger)) {
  db_.store(std::make_shared<const Table>());
}

std::shared_ptr<kxgrpc::AuthDriver> HTPasswd::Driver() {
  std::weak_ptr<HTPasswd> self = weak_from_this();
  return kxgrpc::NewBasicAuthDriver([self](const kxctx::Context& ctx, const std::string& user,
                                           const std::string& password,
                                           const kxgrpc::AuthRequest&) -> kx::Result<kxgrpc::CheckResult> {
    auto src = self.lock();
    if (!src || !src->Match(user, password)) return kxgrpc::CheckResult{ctx, false};
    return kxgrpc::CheckResult{CtxSetUserInfo(ctx, UserInfo{user}), true};
  });
}

bool HTPasswd::Match(const std::string& user, const std::string& password) const {
  std::shared_ptr<const Table> db = db_.load();
  auto it = db->find(user);
  return it != db->end() && Verify(it->second, password);
}

kxerr::Error HTPasswd::Reopen() {
  auto content = detail::ReadWhole(settings_.path);
  if (!content) return content.error();
  auto table = std::make_shared<Table>();
  std::string_view rest = *content;
  for (size_t line_no = 1; !rest.empty(); ++line_no) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    Entry e = ParseEntry(line.substr(colon + 1));
    if (e.form == Form::kUnusable) {
      // Never the entry itself: it may be a password.
      logger_.Warn("htpasswd entry is in no supported hash form and never matches",
                   kxlog::String("file", settings_.path), kxlog::Int("line", static_cast<int64_t>(line_no)));
    }
    (*table)[std::string(line.substr(0, colon))] = std::move(e);
  }
  db_.store(std::move(table));
  return {};
}

kx::Result<std::shared_ptr<HTPasswd>> NewHTPasswd(std::string name,
                                                  const pkg::cfg::AuthHTPasswdConfig& settings,
                                                  kxlog::Logger logger) {
  if (auto err = settings.Validate()) return kx::Err(err);
  auto h = std::make_shared<HTPasswd>(std::move(name), settings, std::move(logger));
  if (auto err = h->Reopen()) return kx::Err(kxerr::Wrap(err, "failed to initialize 'htpasswd' driver"));
  return h;
}

}  // namespace orvane::auth

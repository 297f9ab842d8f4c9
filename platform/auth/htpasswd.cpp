/*
 * Checks a user and password against entries parsed from a colon-separated file. Reopen reads the
 * file, turns each line into an entry through ParseHTPasswdEntry, fills a fresh Table and
 * publishes it in db_ as the last step. HTPasswd::Match loads the current table and asks it; the
 * callback built by Driver goes the same way. Cheap forms go straight to Verify, while slow ones
 * first consult the table's memory of passed passwords. Entries must all be put before the table
 * is published, because Match reads them without a lock.
 */
#include "platform/auth/htpasswd.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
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

// An empty text passes, so callers must check the length themselves.
bool CryptChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
  });
}

// Whether a hash of a crypt-like form has the whole shape its check
// produces: one cut short, or a bare setting, matches no password at all.
bool WholeHash(std::string_view prefix, std::string_view hash) {
  // The fixed lengths follow from 6 bits per character: a 16-byte digest takes 22 characters, 32
  // bytes take 43 and 64 bytes take 86.
  std::string_view rest = hash.substr(prefix.size());
  if (prefix == "$apr1$") {
    // <salt of 1 to 8>$<22 characters>
    const size_t dollar = rest.find('$');
    return dollar != std::string_view::npos && dollar >= 1 && dollar <= 8 &&
           rest.size() - dollar - 1 == 22 && CryptChars(rest.substr(dollar + 1));
  }
  if (prefix.starts_with("$2")) {
    // <cost of two digits>$<22 of salt and 31 of digest>
    return rest.size() == 56 && rest[0] >= '0' && rest[0] <= '9' && rest[1] >= '0' &&
           rest[1] <= '9' && rest[2] == '$' && CryptChars(rest.substr(3));
  }
  // $5$ and $6$: [rounds=<n>$]<salt of up to 16>$<43 or 86 characters>
  if (rest.starts_with("rounds=")) {
    const size_t dollar = rest.find('$');
    // "rounds=" is 7 characters long, so a dollar at 7 means no digits. For "rounds=6000$" the
    // dollar is at 11, the digits are the 4 characters from 7, and 12 characters are removed
    // before the salt is read.
    if (dollar == std::string_view::npos || dollar == 7) return false;
    for (char c : rest.substr(7, dollar - 7))
      if (c < '0' || c > '9') return false;
    rest.remove_prefix(dollar + 1);
  }
  const size_t dollar = rest.find('$');
  const size_t digest = prefix == "$5$" ? 43 : 86;
  // An empty salt is accepted here, unlike in the "$apr1$" form, and the salt's own characters are
  // not checked.
  return dollar != std::string_view::npos && dollar <= 16 &&
         rest.size() - dollar - 1 == digest && CryptChars(rest.substr(dollar + 1));
}

}  // namespace

HTPasswd::Entry ParseHTPasswdEntry(std::string_view hash) {
  for (const auto& p : kPrefixes) {
    if (!hash.starts_with(p.text)) continue;
    // Verify relies on this check: it cuts the "$apr1$" salt at the next dollar without testing
    // that there is one.
    if ((p.form == Form::kAPR1 || p.form == Form::kCrypt) && !WholeHash(p.text, hash))
      return {Form::kUnusable, {}};
    HTPasswd::Entry e{p.form, std::string(hash)};
    // The SHA-1 forms keep their decoded digest (and salt): a check then
    // compares raw bytes.
    if (p.form == Form::kSHA || p.form == Form::kSSHA) {
      std::string raw;
      // {SHA} must decode to exactly 20 bytes. {SSHA} may be longer, and whatever follows the
      // first 20 bytes is the salt.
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

namespace {

// Equal texts, in a time that depends on the length of the text sent alone:
// neither the stored text's content nor its length shows in it. No digest
// either: that was most of the cost of checking a stream's credentials.
bool PlainEqual(std::string_view sent, std::string_view stored) {
  // The length difference has to be seeded here because the loop wraps around the stored text:
  // "pw-plainpw-plain" against "pw-plain" XORs to zero at every position and differs in length
  // alone.
  unsigned char diff = sent.size() != stored.size() ? 1 : 0;
  // With nothing stored, stored[0] in the loop would be out of range.
  if (stored.empty()) return diff == 0;
  size_t j = 0;
  for (char c : sent) {
    diff |= static_cast<unsigned char>(c ^ stored[j]);
    j = j + 1 == stored.size() ? 0 : j + 1;
  }
  return diff == 0;
}

// Forms whose check is a long computation, worth remembering a pass of.
bool Slow(Form f) { return f == Form::kAPR1 || f == Form::kCrypt; }

bool Verify(const HTPasswd::Entry& e, const std::string& password) {
  switch (e.form) {
    case Form::kPlain:
      return PlainEqual(password, e.hash);
    case Form::kAPR1: {
      // Skips the 6 characters of "$apr1$"; the salt runs to the next dollar. The result is
      // compared with the whole entry, prefix and salt included.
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

}  // namespace

HTPasswd::Table::Table() {
  kxerr::Assert(RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1, "no random key for the password memory");
}

// A plain fill of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
HTPasswd::Table::~Table() { OPENSSL_cleanse(key_.data(), key_.size()); }

HTPasswd::Table::Digest HTPasswd::Table::keyed(std::string_view password) const {
  return detail::HmacSha256(key_, password);
}

bool HTPasswd::Table::Match(const std::string& user, const std::string& password) const {
  auto it = entries_.find(user);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  if (!Slow(e.form)) return Verify(e, password);
  // Computed before taking the lock, so that the lock covers just the lookup and the comparison.
  const Digest d = keyed(password);
  {
    std::lock_guard lock(mu_);
    auto p = passed_.find(user);
    if (p != passed_.end() && CRYPTO_memcmp(p->second.data(), d.data(), d.size()) == 0) return true;
    // Counted before the check runs, so failed checks count too. The lock is released before
    // Verify, which lets long computations run in parallel; two threads that bring the same new
    // password may both compute and count it.
    ++slow_checks_;
  }
  // A failure returns without touching passed_, so a wrong attempt does not displace the user's
  // remembered password.
  if (!Verify(e, password)) return false;
  std::lock_guard lock(mu_);
  // Room is made only for a user not yet remembered; a known one is overwritten in place. The
  // victim is whichever comes first in the unordered map, not the oldest. Erasing before inserting
  // keeps the new entry from being its own victim.
  if (passed_.size() >= kMaxRemembered && !passed_.contains(user)) passed_.erase(passed_.begin());
  passed_[user] = d;
  return true;
}

uint64_t HTPasswd::Table::SlowChecks() const {
  std::lock_guard lock(mu_);
  return slow_checks_;
}

HTPasswd::HTPasswd(std::string name, pkg::cfg::AuthHTPasswdConfig settings, kxlog::Logger logger)
    : name_(std::move(name)), settings_(std::move(settings)), logger_(std::move(logger)) {
  // Match and SlowChecks dereference db_ without a null test, so an empty table must be there
  // before the first Reopen.
  db_.store(std::make_shared<const Table>());
}

std::shared_ptr<kxgrpc::AuthDriver> HTPasswd::Driver() {
  // The driver does not keep the source alive. Once the source is gone, its checks answer false
  // rather than an error.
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
  // The loaded pointer lives until the call returns, so a table replaced by Reopen meanwhile is
  // not destroyed under a running check.
  return db_.load()->Match(user, password);
}

// The count belongs to the table, so it starts again from zero after a successful Reopen.
uint64_t HTPasswd::SlowChecks() const { return db_.load()->SlowChecks(); }

kxerr::Error HTPasswd::Reopen() {
  auto content = detail::ReadWhole(settings_.path);
  if (!content) return content.error();
  auto table = std::make_shared<Table>();
  std::string_view rest = *content;
  // The line number advances in the loop header, so skipped lines count as well and the warning
  // gives the real position in the file.
  for (size_t line_no = 1; !rest.empty(); ++line_no) {
    size_t nl = rest.find('\n');
    std::string_view line = detail::TrimLine(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    // The split is at the first colon; later ones stay part of the hash or plain text.
    Entry e = ParseHTPasswdEntry(line.substr(colon + 1));
    if (e.form == Form::kUnusable) {
      // Never the entry itself: it may be a password.
      logger_.Warn("htpasswd entry is in no supported hash form and never matches",
                   kxlog::String("file", settings_.path), kxlog::Int("line", static_cast<int64_t>(line_no)));
    }
    // A user listed twice keeps the last entry, even when that one is unusable and an earlier one
    // was not.
    table->Put(std::string(line.substr(0, colon)), std::move(e));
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

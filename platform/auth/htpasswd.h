// The htpasswd source: users and password hashes from a file, checked with
// Basic credentials. Hash forms: MD5 "$apr1$", SHA-1 "{SHA}", bcrypt
// ("$2a$", "$2b$", "$2x$", "$2y$"), salted SHA-1 "{SSHA}", SHA-256 "$5$" and
// SHA-512 "$6$" crypt, and plain text. An entry that starts with "$" or "{"
// in no known form never matches: it is a hash we cannot check, and taking
// it as plain text would let the hash string itself log in.
//
// A client opens a stream for every transaction and each one is checked:
// a password that passed a slow hash form (MD5, bcrypt, SHA crypt) is
// remembered, as a keyed digest only, by the table it passed against, so
// that its next check costs that digest. A reload starts a new table and so
// forgets them all; a password that failed is never remembered.
//
// Thread safety: Match runs on many threads at once (the table's memory of
// passed passwords behind a lock of its own); Reopen publishes a whole new
// table with one atomic store, so a check sees either the old table or the
// new one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/auth/auth.h"
#include "util/kxio/reopen.h"

namespace orvane::auth {

class HTPasswd : public AuthMethod, public kxio::Reopener, public std::enable_shared_from_this<HTPasswd> {
 public:
  // One user's entry, its hash form recognised once at load.
  struct Entry {
    enum class Form { kPlain, kAPR1, kSHA, kSSHA, kCrypt, kUnusable };
    Form form = Form::kPlain;
    std::string hash;  // the entry; for {SHA} and {SSHA} the decoded digest (and salt)
  };
  class Table;

  HTPasswd(std::string name, pkg::cfg::AuthHTPasswdConfig settings, kxlog::Logger logger);

  std::shared_ptr<kxgrpc::AuthDriver> Driver() override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return std::string(kTypeBasic); }

  // True when the table has the user and the password matches the entry.
  bool Match(const std::string& user, const std::string& password) const;
  // Reads the file again; when it cannot be opened or read, the previous
  // table stays in force and the error is returned. Blank lines and lines
  // without a colon are skipped; unusable entries are logged as warnings
  // with the file and line number.
  kxerr::Error Reopen() override;
  // The slow hash checks the current table made (for tests).
  uint64_t SlowChecks() const;

 private:
  const std::string name_;
  const pkg::cfg::AuthHTPasswdConfig settings_;
  const kxlog::Logger logger_;
  std::atomic<std::shared_ptr<const Table>> db_;
};

// One generation of the file: its entries, and the passwords that passed a
// slow check against them, each as an HMAC-SHA256 under a key drawn for
// this generation alone.
class HTPasswd::Table {
 public:
  // At most this many users are remembered; past it, one is forgotten for
  // each new one.
  static constexpr size_t kMaxRemembered = 1024;

  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void Put(std::string user, Entry e) { entries_[std::move(user)] = std::move(e); }
  bool Match(const std::string& user, const std::string& password) const;
  // The slow checks made so far (those a remembered password spared are
  // not counted).
  uint64_t SlowChecks() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest keyed(std::string_view password) const;

  std::unordered_map<std::string, Entry> entries_;  // not changed once published
  std::array<unsigned char, 32> key_{};
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Digest> passed_;  // guarded by mu_
  mutable uint64_t slow_checks_ = 0;                        // guarded by mu_
};

// The form of one entry's hash as the table reads it: kUnusable for one
// that starts with "$" or "{" in no known form, or in a known one but not
// whole (cut short, a bare setting), which no password can match.
HTPasswd::Entry ParseHTPasswdEntry(std::string_view hash);

// Validates the settings (that error unchanged) and loads the file:
// "failed to initialize 'htpasswd' driver: <cause>".
kx::Result<std::shared_ptr<HTPasswd>> NewHTPasswd(std::string name,
                                                  const pkg::cfg::AuthHTPasswdConfig& settings,
                                                  kxlog::Logger logger);

}  // namespace orvane::auth

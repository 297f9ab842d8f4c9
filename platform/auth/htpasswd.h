// The htpasswd source: users and password hashes from a file, checked with
// Basic credentials. Hash forms: MD5 "$apr1$", SHA-1 "{SHA}", bcrypt
// ("$2a$", "$2b$", "$2x$", "$2y$"), salted SHA-1 "{SSHA}", SHA-256 "$5$" and
// SHA-512 "$6$" crypt, and plain text. An entry that starts with "$" or "{"
// in no known form never matches: it is a hash we cannot check, and taking
// it as plain text would let the hash string itself log in.
//
// Thread safety: Match runs on many threads at once without a lock; Reopen
// publishes a whole new table with one atomic store, so a check sees either
// the old table or the new one.
#pragma once

#include <atomic>
#include <memory>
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
    std::string hash;  // the entry; for {SSHA} the decoded digest and salt
  };
  using Table = std::unordered_map<std::string, Entry>;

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

 private:
  const std::string name_;
  const pkg::cfg::AuthHTPasswdConfig settings_;
  const kxlog::Logger logger_;
  std::atomic<std::shared_ptr<const Table>> db_;
};

// Validates the settings (that error unchanged) and loads the file:
// "failed to initialize 'htpasswd' driver: <cause>".
kx::Result<std::shared_ptr<HTPasswd>> NewHTPasswd(std::string name,
                                                  const pkg::cfg::AuthHTPasswdConfig& settings,
                                                  kxlog::Logger logger);

}  // namespace orvane::auth

// The token source: one default user whose password is a token kept in a
// file ("default:<token>"), made at the first start and printed in the
// server's start-up report for the desktop application. Clients present it
// as Basic credentials; the check is the htpasswd source's over that file.
//
// Thread safety: as HTPasswd.
#pragma once

#include <memory>
#include <string>

#include "platform/auth/htpasswd.h"

namespace orvane::auth {

class Token : public AuthMethod, public kxio::Reopener {
 public:
  Token(std::shared_ptr<HTPasswd> htpasswd, std::string token)
      : htpasswd_(std::move(htpasswd)), token_(std::move(token)) {}

  std::shared_ptr<kxgrpc::AuthDriver> Driver() override { return htpasswd_->Driver(); }
  std::map<std::string, std::string> MethodInfo() const override { return htpasswd_->MethodInfo(); }
  std::string Name() const override { return htpasswd_->Name(); }
  std::string Type() const override { return std::string(kTypeTokenForDefaultUser); }
  bool Match(const std::string& user, const std::string& password) const { return htpasswd_->Match(user, password); }
  kxerr::Error Reopen() override { return htpasswd_->Reopen(); }

  // The token as the file's line holds it, without the spaces and line end
  // around it: what logs in.
  const std::string& TokenText() const { return token_; }

 private:
  const std::shared_ptr<HTPasswd> htpasswd_;
  const std::string token_;
};

// Reads the token file at settings.tokenPath, or writes a new one (mode
// 0600, "default", a colon and 16 characters of a to z and 0 to 9, no line
// end) when it is missing. Every failure is wrapped as "failed to create new
// token". The settings' tokenEnabled is not read.
kx::Result<std::shared_ptr<Token>> NewToken(std::string name,
                                            const pkg::cfg::AuthTokenConfig& settings,
                                            kxlog::Logger logger);

}  // namespace orvane::auth

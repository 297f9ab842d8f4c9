// The LDAP source: Basic credentials checked against a directory, either by
// searching the user's entry and binding as it, or by binding directly as a
// DN made from a pattern. Every attempt opens its own connection (plain,
// TLS from the start for "ldaps", or upgraded with StartTLS) and closes it
// when it ends; an attempt ends at the latest when the call's context does.
// The server is another process: its driver is remote (the authenticator
// asks it last and off the completion-queue threads), and a login has a
// time limit and a bound on the logins in flight (Login).
//
// Thread safety: attempts share nothing mutable but the count of logins in
// flight (atomic); Authenticate and Login may run on many threads at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/auth/auth.h"

namespace orvane::auth {

// A user name as an LDAP filter value (RFC 4515): "*", "(", ")", "\" and NUL
// as backslash and two hex digits.
std::string EscapeFilter(std::string_view value);
// A user name as one DN attribute value (RFC 4514).
std::string EscapeDN(std::string_view value);
// Every "%u" of the template replaced by the user name escaped as a filter
// value.
std::string renderLDAPTemplate(std::string_view tmpl, std::string_view user);

class LDAP : public AuthMethod, public std::enable_shared_from_this<LDAP> {
 public:
  // The TLS material of every attempt, loaded once.
  struct TLSFiles {
    std::string ca_file;    // the trusted CAs in one PEM file; empty: the system's roots
    std::string cert_file;  // the first client certificate and its key; empty: none
    std::string key_file;
  };

  // tls_ctx: the client TLS context every TLS attempt shares (one
  // reference, released with the source); null when no attempt uses TLS.
  LDAP(std::string name, kxlog::Logger logger, pkg::cfg::AuthLDAPConfig config, TLSFiles tls,
       std::string temp_dir, void* tls_ctx);
  ~LDAP() override;
  LDAP(const LDAP&) = delete;
  LDAP& operator=(const LDAP&) = delete;

  std::shared_ptr<kxgrpc::AuthDriver> Driver() override;
  std::string Name() const override { return name_; }
  std::string Type() const override { return std::string(kTypeBasic); }

  // Whether the directory accepts the pair: false for rejected credentials
  // (result code 49) or a user no search rule finds; an error for every
  // other failure, an empty password included, and when ctx ends first.
  kx::Result<bool> Authenticate(const kxctx::Context& ctx, const std::string& user, const std::string& password) const;
  // Authenticate under the source's limits: at most MaxConcurrentLogins at
  // once and Timeout each. Beyond either the error is a status Unavailable
  // that names the source.
  kx::Result<bool> Login(const kxctx::Context& ctx, const std::string& user, const std::string& password) const;

 private:
  const std::string name_;
  const kxlog::Logger logger_;
  const pkg::cfg::AuthLDAPConfig config_;
  const TLSFiles tls_;
  const std::string temp_dir_;  // holds the joined trusted CAs; removed with the source
  void* const tls_ctx_;
  mutable std::atomic<int> in_flight_{0};  // logins at the server now
};

// Validates the configuration (that error unchanged), then loads the
// trusted CAs ("failed to load trusted root CAs"), the client certificates
// with their keys ("failed to load certificates") and the client CAs
// ("failed to load client CAs").
kx::Result<std::shared_ptr<LDAP>> NewLDAP(std::string name, kxlog::Logger logger,
                                          const pkg::cfg::AuthLDAPConfig& config);

}  // namespace orvane::auth

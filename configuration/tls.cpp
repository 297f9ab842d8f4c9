/*
 * Fills in defaults for the TLS records, validates and patches them, and checks that an address
 * resolves. Defaults have to run before validation: in a record that is not empty, a missing
 * format or mode is refused unless LoadDefaults has set it. Validation gathers problems in a list
 * and joins them, and each level wraps its errors with its own key. File checks only open and
 * close the files.
 */
#include "configuration/tls.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxos/kxos.h"

namespace orvane::configuration {
namespace {

// The position in this array is the AuthType number, and entry 0 is the default mode, so the order
// must not change.
constexpr std::array<std::string_view, 5> kAuthModes = {"NoAuth", "RequestAnyCert", "RequireAnyCert",
                                                         "RequestValidCert", "RequireValidCert"};

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

kxerr::Error UnsupportedMode(std::string_view mode) {
  return kxerr::Newf("TLS ClientAuthMode {} is not supported", kxfmt::Quote(mode));
}

// Opens the file for reading and closes it again: the file is not parsed.
// A directory, FIFO or device is refused without waiting on its open.
kxerr::Error CheckReadable(std::string_view kind, const std::string& path) {
  auto f = kxfs::OpenRegular(path);
  if (!f) return kxerr::Wrapf(f.error(), "wrong {} path {}", kind, kxfmt::Quote(path));
  (void)(*f)->Close();  // opened for its check only
  return {};
}

// An absent list is no error. The index counts from 0, so a bad second entry is reported under
// 'certificates[1]'.
kxerr::Error ValidateCertificates(const std::optional<std::vector<TLSCertificate>>& certs) {
  std::vector<kxerr::Error> errs;
  if (!certs) return {};
  for (size_t i = 0; i < certs->size(); ++i) {
    if (auto err = (*certs)[i].Validate()) errs.push_back(kxerr::Wrapf(err, "'certificates[{}]'", i));
  }
  return kxerr::JoinList(errs);
}

}  // namespace

void TLSCertificate::LoadDefaults() {
  if (IsEmpty()) return;
  if (format.empty()) format = std::string(kTLSFileFormatX509);
}

// The format is compared exactly, so "X509" is refused. A bad format does not stop the file
// checks; one entry can report three problems.
kxerr::Error TLSCertificate::Validate() const {
  if (IsEmpty()) return {};
  std::vector<kxerr::Error> errs;
  if (format != kTLSFileFormatX509) {
    errs.push_back(kxerr::Newf("certificate file format {} is not supported", kxfmt::Quote(format)));
  }
  if (auto err = CheckReadable("TLS cert file", certFile)) errs.push_back(kxerr::Wrap(err, "'certFile'"));
  if (auto err = CheckReadable("TLS key file", keyFile)) errs.push_back(kxerr::Wrap(err, "'keyFile'"));
  return kxerr::JoinList(errs);
}

// On failure value keeps its earlier content. "requireanycert" is stored as "RequireAnyCert",
// which Validate then accepts.
kxerr::Error TLSClientAuthMode::UnmarshalText(std::string_view text) {
  std::string lower = Lower(text);
  if (lower.empty()) {
    value = std::string(kAuthModes[0]);
    return {};
  }
  for (std::string_view name : kAuthModes) {
    if (lower == Lower(name)) {
      value = std::string(name);
      return {};
    }
  }
  return kxerr::Wrap(UnsupportedMode(text), "failed to unmarshal TLSClientAuthMode");
}

kxerr::Error TLSClientAuthMode::Validate() const {
  if (AuthType() < 0) return UnsupportedMode(value);
  return {};
}

int TLSClientAuthMode::AuthType() const {
  auto it = std::find(kAuthModes.begin(), kAuthModes.end(), value);
  return it == kAuthModes.end() ? -1 : static_cast<int>(it - kAuthModes.begin());
}

bool TLSServer::IsEmpty() const {
  return (!certificates || certificates->empty()) && (!allowedCACerts || allowedCACerts->empty()) &&
         clientAuthMode.value.empty();
}

void TLSServer::LoadDefaults() {
  if (IsEmpty()) return;
  if (certificates) {
    for (auto& c : *certificates) c.LoadDefaults();
  }
  if (clientAuthMode.value.empty()) clientAuthMode.value = std::string(kAuthModes[0]);
}

kxerr::Error TLSServer::Validate() const {
  if (IsEmpty()) return {};
  std::vector<kxerr::Error> errs;
  if (auto err = ValidateCertificates(certificates)) errs.push_back(err);
  if (allowedCACerts) {
    for (size_t i = 0; i < allowedCACerts->size(); ++i) {
      if (auto err = CheckReadable("allowed CA certificate", (*allowedCACerts)[i])) {
        errs.push_back(kxerr::Wrapf(err, "'allowedCACerts[{}]'", i));
      }
    }
  }
  if (auto err = clientAuthMode.Validate()) errs.push_back(kxerr::Wrap(err, "'clientAuthMode'"));
  return kxerr::JoinList(errs);
}

// A list is replaced as a whole, never merged, so a present but empty list clears this one. An
// empty mode means no change; switching client authentication off takes an explicit "NoAuth".
TLSServer TLSServer::Patch(const TLSServer& other) const {
  TLSServer out = *this;
  if (other.certificates) out.certificates = other.certificates;
  if (other.allowedCACerts) out.allowedCACerts = other.allowedCACerts;
  if (!other.clientAuthMode.value.empty()) out.clientAuthMode = other.clientAuthMode;
  return out;
}

// The certificates are checked even when useTls is false.
kxerr::Error TLSClient::Validate() const { return ValidateCertificates(certificates); }

kxerr::Error ValidateAddr(std::string_view addr) {
  std::string_view host = addr, port;
  if (!addr.empty() && addr[0] == '[') {
    // For "[::1]:80" the bracket ends at 4, which gives host "::1" and port "80". Without the
    // brackets, a second colon is refused below.
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return kxerr::Newf("address {}: missing port in address", addr);
    }
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return kxerr::Newf("address {}: missing port in address", addr);
    if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      return kxerr::Newf("address {}: too many colons in address", addr);
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  // An empty host is passed as null, which with AI_PASSIVE resolves to the wildcard address, so
  // ":443" is accepted.
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) {
    // With no host to name, the error names the port text instead.
    return kxos::ResolverError(h.empty() ? p : h, rc);
  }
  freeaddrinfo(res);
  return {};
}

}  // namespace orvane::configuration

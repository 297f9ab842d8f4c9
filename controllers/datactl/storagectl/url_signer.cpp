#include "controllers/datactl/storagectl/url_signer.h"

#include <cctype>

#include "controllers/datactl/shared/s3c/sigv4.h"
#include "controllers/datactl/storagectl/urls.h"

namespace orvane::datactl::storagectl {

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

awsV4Signer newURLSigner(s3c::CredentialsProvider credsProvider, signerConfiguration cfg) {
  return awsV4Signer(std::move(credsProvider), cfg);
}

kx::Result<SignedURL> awsV4Signer::Sign(std::string_view url, const HTTPHeader& signedHeaders,
                                        std::chrono::system_clock::time_point signedTime) const {
  auto parsed = kxurl::Parse(url);
  if (!parsed) return kx::Err(kxerr::Wrap(parsed.error(), "failed to create request for presigning"));
  if (parsed->host.empty()) {
    return kx::Err(kxerr::Wrap(kxerr::Newf("no host in {:?}", url),
                               "failed to create request for presigning"));
  }
  auto query = parseQuery(parsed->raw_query);
  if (!query) return kx::Err(kxerr::Wrap(query.error(), "failed to create request for presigning"));

  kxs3::Request req;
  req.method = "GET";
  req.path = s3c::URIEscape(parsed->path.empty() ? "/" : parsed->path, true);
  req.query = std::move(*query);
  HTTPHeader sent;
  for (const auto& [name, values] : signedHeaders) {
    auto& into = sent[canonicalHeaderKey(name)];
    into.insert(into.end(), values.begin(), values.end());
  }
  req.header = sent;
  req.header["Host"] = {parsed->host};

  auto creds = creds_ ? creds_() : kx::Result<kxs3::Credentials>(kxs3::Credentials{});
  if (!creds) return kx::Err(kxerr::Wrap(creds.error(), "failed to presign URL"));
  auto expires = std::chrono::duration_cast<std::chrono::seconds>(cfg_.presignedURLExpireIn);
  // The signature covers an empty payload: these requests are signed as
  // GETs whatever their method, and the data of a part is not signed.
  s3c::Presign(*creds, req, kSignerService, kSignerRegion, signedTime, expires,
               s3c::SHA256Hex(""));

  std::string out = parsed->scheme + "://" + parsed->host + req.path + "?" + s3c::EncodeQuery(req);
  return SignedURL{std::move(out), std::move(sent)};
}

}  // namespace orvane::datactl::storagectl

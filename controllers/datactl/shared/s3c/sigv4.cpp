/*
 * Computes AWS Signature Version 4 over a request, placed either in headers (SignHTTP) or in the
 * query (Presign). Both reduce the request to one canonical text, hash it into a string to sign,
 * and apply HMAC with a key derived from the secret, date, region and service. Whatever the
 * signature must cover has to be in the request before canonicalRequest runs; the signature itself
 * is added afterwards. No state outlives a call: the request passed in is the one thing changed.
 */
#include "controllers/datactl/shared/s3c/sigv4.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

namespace orvane::datactl::shared::s3c {
namespace {

// The high four bits come first: 0xAF gives "af", and 0x05 keeps its zero as "05".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes of the digest, not hex, because the result serves as the next key. They
// may include zero bytes, hence the string is built with an explicit length.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces at both ends and shrinks inner runs to one, as the canonical form demands: "  a
// b " becomes "a b". Tabs are left alone.
std::string trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ') {
      if (!space) out += c;
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  return out;
}

struct Times {
  std::string date;      // 20130524
  std::string amz_date;  // 20130524T000000Z
};

// Both texts come from one instant in UTC, so the date in the credential scope always agrees with
// the full timestamp.
Times times(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char d[16], a[32];
  std::strftime(d, sizeof d, "%Y%m%d", &tm);
  std::strftime(a, sizeof a, "%Y%m%dT%H%M%SZ", &tm);
  return {d, a};
}

// Headers no signature covers: they change on the way or are the signature.
bool unsignable(const std::string& canonical) {
  // The comparison is case-sensitive and runs before names are lowered, so header keys must be
  // spelled in this form to be left out.
  return canonical == "Authorization" || canonical == "User-Agent" ||
         canonical == "X-Amzn-Trace-Id" || canonical == "Expect";
}

struct Canonical {
  std::string signed_headers;
  std::string request;
};

// Builds the text that the server must be able to rebuild byte for byte. Several values of one
// header are joined with commas, so {" a  b", "c"} becomes "a b,c". The path goes in as it stands
// and must already be escaped the way it is sent.
Canonical canonicalRequest(const kxs3::Request& req, std::string_view payload_hash) {
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_length = false;
  for (const auto& [name, values] : req.header) {
    if (unsignable(name) || values.empty()) continue;
    if (name == "Content-Length") has_length = true;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + trimSpaces(values[i]);
    headers.emplace_back(lower(name), joined);
  }
  if (!has_length && req.content_length > 0)
    headers.emplace_back("content-length", std::to_string(req.content_length));
  // Sorting comes after lowering, since the order must be that of the lower-case names;
  // signed_headers then lists them in the same order as the header block.
  std::sort(headers.begin(), headers.end());
  Canonical c;
  std::string header_block;
  for (const auto& [name, value] : headers) {
    header_block += name + ":" + value + "\n";
    c.signed_headers += (c.signed_headers.empty() ? "" : ";") + name;
  }
  std::vector<std::pair<std::string, std::string>> query;
  // Escaping comes before sorting because it can change the order: raw "a-" precedes "a/", but
  // "a%2F" precedes "a-".
  for (const auto& [k, v] : req.query) query.emplace_back(URIEscape(k, false), URIEscape(v, false));
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [k, v] : query) query_text += (query_text.empty() ? "" : "&") + k + "=" + v;
  // header_block already ends in a newline, so the one in the format makes the blank line required
  // before the signed names.
  c.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, req.path.empty() ? "/" : req.path,
                          query_text, header_block, c.signed_headers, payload_hash);
  return c;
}

std::string signature(const kxs3::Credentials& creds, const Times& t, std::string_view region,
                      std::string_view service, const std::string& canonical_request) {
  std::string scope = fmt::format("{}/{}/{}/aws4_request", t.date, region, service);
  std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", t.amz_date, scope, SHA256Hex(canonical_request));
  // Each step keys the next, which ties the final key to one day, region and service. The four
  // values must match those in scope, or the server derives another key.
  std::string key = hmac("AWS4" + creds.secret_access_key, t.date);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(out, sizeof out);
}

std::string HexOf(std::string_view raw) {
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string URIEscape(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps isalnum defined for bytes of 0x80 and above and makes them print as
  // two digits. A space becomes "%20", never "+".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EncodeQuery(const kxs3::Request& req) {
  std::string out;
  // An empty value still gets its "=", just as in the canonical query. Order is free here, because
  // canonicalRequest sorts a copy of its own.
  for (const auto& [k, v] : req.query)
    out += (out.empty() ? "" : "&") + URIEscape(k, false) + "=" + URIEscape(v, false);
  return out;
}

kxerr::Error SigV4Signer::SignHTTP(const kxctx::Context&, const kxs3::Credentials& creds,
                                   kxs3::Request& req, std::string_view payload_hash,
                                   std::string_view service, std::string_view region,
                                   std::chrono::system_clock::time_point signing_time) {
  Times t = times(signing_time);
  // Date, payload hash and token are set before the canonical request is built, so the signature
  // covers them. Assignment replaces old values, so a request signed again carries one date and
  // one hash.
  req.header["X-Amz-Date"] = {t.amz_date};
  req.header["X-Amz-Content-Sha256"] = {std::string(payload_hash)};
  if (!creds.session_token.empty()) req.header["X-Amz-Security-Token"] = {creds.session_token};
  req.header.erase("Authorization");
  Canonical c = canonicalRequest(req, payload_hash);
  req.header["Authorization"] = {
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, "
                  "SignedHeaders={}, Signature={}",
                  creds.access_key_id, t.date, region, service, c.signed_headers,
                  signature(creds, t, region, service, c.request))};
  return {};
}

void Presign(const kxs3::Credentials& creds, kxs3::Request& req, std::string_view service,
             std::string_view region, std::chrono::system_clock::time_point signing_time,
             std::chrono::seconds expires, std::string_view payload_hash) {
  Times t = times(signing_time);
  kxs3::Request probe = req;
  // The list of signed headers is itself a signed query parameter, so it is needed before the
  // query is complete. It depends on the headers alone, so the parameters added below do not alter
  // it.
  Canonical names = canonicalRequest(probe, payload_hash);
  req.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  req.query.emplace_back(
      "X-Amz-Credential",
      fmt::format("{}/{}/{}/{}/aws4_request", creds.access_key_id, t.date, region, service));
  req.query.emplace_back("X-Amz-Date", t.amz_date);
  req.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  req.query.emplace_back("X-Amz-SignedHeaders", names.signed_headers);
  if (!creds.session_token.empty())
    req.query.emplace_back("X-Amz-Security-Token", creds.session_token);
  Canonical c = canonicalRequest(req, payload_hash);
  // Added last, since a signature cannot cover itself. Parameters are appended, not replaced, so a
  // request should be presigned once.
  req.query.emplace_back("X-Amz-Signature", signature(creds, t, region, service, c.request));
}

}  // namespace orvane::datactl::shared::s3c

/*
 * Signs storage URLs with SigV4 query presigning and checks incoming requests by signing their
 * address a second time. Sign takes the lifetime from the configuration and IsValid takes the date
 * and lifetime from the request, and both go through the private sign, so the two sides build the
 * signed request in the same way. The parse helpers turn text from the URL into bounded numbers
 * before any clock arithmetic is done with it. The signer keeps no state between calls.
 */
#include "controllers/datactl/storagectl/url_signer.h"

#include "util/kxhttp/message.h"

#include <cctype>
#include <charconv>
#include <ctime>

#include "controllers/datactl/shared/s3c/sigv4.h"
#include "controllers/datactl/storagectl/urls.h"

namespace orvane::datactl::storagectl {

// One pass with a flag that starts true and is set again after each '-': "x-amz-DATE" gives
// "X-Amz-Date". sign and IsValid both key their headers by this form, so spellings that differ
// only in case meet in one entry.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The casts to unsigned char are needed because toupper and tolower are undefined for negative
    // char values.
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The provider is only stored here; an error from it shows up when something is signed.
awsV4Signer newURLSigner(datactl::shared::s3c::CredentialsProvider credsProvider,
                         signerConfiguration cfg) {
  return awsV4Signer(std::move(credsProvider), cfg);
}

// The cast drops fractions, since X-Amz-Expires counts whole seconds: 1.5 s is signed as 1, and
// anything under a second as 0.
kx::Result<SignedURL> awsV4Signer::Sign(std::string_view url, const HTTPHeader& signedHeaders,
                                        std::chrono::system_clock::time_point signedTime) const {
  return sign(url, signedHeaders, signedTime,
              std::chrono::duration_cast<std::chrono::seconds>(cfg_.presignedURLExpireIn));
}

// Parses url, rebuilds it as a GET request, lets Presign add its parameters to that request and
// then writes the URL from it. A query that url already has is kept and signed with the rest.
kx::Result<SignedURL> awsV4Signer::sign(std::string_view url, const HTTPHeader& signedHeaders,
                                        std::chrono::system_clock::time_point signedTime,
                                        std::chrono::seconds expires) const {
  auto parsed = kxnet::kxurl::Parse(url);
  if (!parsed) return kx::Err(kxerr::Wrap(parsed.error(), "failed to create request for presigning"));
  // The host is part of what is signed, so an address without one is refused. A request without a
  // Host header also ends in an error by way of IsValid.
  if (parsed->host.empty()) {
    return kx::Err(kxerr::Wrap(kxerr::Newf("no host in {:?}", url),
                               "failed to create request for presigning"));
  }
  auto query = parseQuery(parsed->raw_query);
  if (!query) return kx::Err(kxerr::Wrap(query.error(), "failed to create request for presigning"));

  kxs3::Request req;
  req.method = "GET";
  // This one escaped path is both signed and written into the URL below, so the two agree. An
  // empty path becomes "/".
  req.path = datactl::shared::s3c::URIEscape(parsed->path.empty() ? "/" : parsed->path, true);
  req.query = std::move(*query);
  HTTPHeader sent;
  for (const auto& [name, values] : signedHeaders) {
    // Values of names that differ only in case are appended under one key, not overwritten.
    auto& into = sent[canonicalHeaderKey(name)];
    into.insert(into.end(), values.begin(), values.end());
  }
  req.header = sent;
  // Set after the copy from sent, so that Host is signed but not listed among the headers handed
  // back to the caller.
  req.header["Host"] = {parsed->host};

  auto creds = creds_ ? creds_() : kx::Result<kxs3::Credentials>(kxs3::Credentials{});
  if (!creds) return kx::Err(kxerr::Wrap(creds.error(), "failed to presign URL"));
  // The signature covers an empty payload: these requests are signed as
  // GETs whatever their method, and the data of a part is not signed.
  datactl::shared::s3c::Presign(*creds, req, kSignerService, kSignerRegion, signedTime, expires,
                                datactl::shared::s3c::SHA256Hex(""));

  std::string out = parsed->scheme + "://" + parsed->host + req.path + "?" +
                    datactl::shared::s3c::EncodeQuery(req);
  return SignedURL{std::move(out), std::move(sent)};
}

namespace {

// The signature of a signed request, as the query carries it.
kx::Result<std::string> signatureOf(const queryPairs& query) {
  // The first X-Amz-Signature counts, and an empty value is treated like a missing one.
  std::string hex;
  for (const auto& [k, v] : query) {
    if (k == "X-Amz-Signature") {
      hex = v;
      break;
    }
  }
  if (hex.empty()) return kx::Err(kxerr::New("request not signed"));
  // Without this check the halved size would silently drop the last digit: "abc" would decode as
  // the single byte 0xab.
  if (hex.size() % 2 != 0) return kx::Err(kxerr::New("encoding/hex: odd length hex string"));
  std::string raw(hex.size() / 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    // from_chars succeeds on a valid prefix, so the end must be checked too: "4f" gives 79, while
    // "4g" stops after the 4 and is refused.
    if (ec != std::errc() || end != hex.data() + 2 * i + 2)
      return kx::Err(kxerr::Newf("encoding/hex: invalid byte: {:?}", hex.substr(2 * i, 2)));
    raw[i] = static_cast<char>(v);
  }
  return raw;
}

// Gives a pointer into query, valid while query is left unchanged, or null when the key is absent.
// With duplicate keys the first one wins.
const std::string* firstValue(const queryPairs& query, std::string_view key) {
  for (const auto& [k, v] : query)
    if (k == key) return &v;
  return nullptr;
}

// The seconds since the epoch that a time point can hold.
constexpr int64_t kMaxTimeSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
        .count();

// "20261218T014643Z" in UTC, within the years a time point holds (a date
// from a URL, past them, would overflow the clock's count).
kx::Result<std::chrono::system_clock::time_point> parseAmzDate(const std::string& text) {
  // Zeroed first, because strptime writes only the fields that its format names.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  // Null means a mismatch; a pointer short of the end means trailing text, which is refused as
  // well.
  if (end == nullptr || *end != '\0')
    return kx::Err(kxerr::Newf("parsing time {:?} as \"20060102T150405Z\": cannot parse", text));
  // timegm reads the fields as UTC, so the server's time zone has no effect.
  const int64_t secs = timegm(&tm);
  if (secs < -kMaxTimeSeconds || secs > kMaxTimeSeconds)
    return kx::Err(kxerr::Newf("parsing time {:?}: out of range", text));
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// Whole seconds that a duration of the clock holds.
kx::Result<int64_t> parseSeconds(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow of int64_t and values beyond the clock's range share one message. Empty text falls
  // through to the syntax error below, which is what a missing X-Amz-Expires gets. A negative
  // number is accepted here and left to expired.
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && (v > kMaxTimeSeconds || v < -kMaxTimeSeconds)))
    return kx::Err(kxerr::Newf("parsing {:?}: value out of range", text));
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return kx::Err(kxerr::Newf("parsing {:?}: invalid syntax", text));
  return v;
}

// Whether now is past signedAt plus expires, where that sum may lie past
// what a time point holds: past its end it is never reached, before its
// start always.
bool expired(std::chrono::system_clock::time_point now,
             std::chrono::system_clock::time_point signedAt, int64_t expires) {
  // This conversion cannot overflow, because parseSeconds has kept expires within kMaxTimeSeconds.
  const auto span = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(expires));
  std::chrono::system_clock::rep deadline = 0;
  // With a nanosecond clock, a date of 1797502830 s plus 9223372036 s passes the largest count, so
  // the sign of expires decides.
  if (__builtin_add_overflow(signedAt.time_since_epoch().count(), span.count(), &deadline))
    return expires < 0;
  // The deadline itself is still valid: signed at 10:20:30 for 600 seconds, an address works at
  // 10:30:30 and has expired at 10:30:31.
  return now.time_since_epoch().count() > deadline;
}

}  // namespace

kx::Result<std::string> extractSignatureFromURL(std::string_view method, std::string_view url) {
  (void)method;  // the signature travels in the query whatever the method
  auto wrap = [](const kxerr::Error& e) { return kx::Err(kxerr::Wrap(e, "extract signature from url")); };
  auto parsed = kxnet::kxurl::Parse(url);
  if (!parsed) return wrap(parsed.error());
  auto query = parseQuery(parsed->raw_query);
  if (!query) return wrap(query.error());
  auto sig = signatureOf(*query);
  if (!sig) return wrap(sig.error());
  return sig;
}

// Date and expiry are checked before the signature, so an expired address gives an error even if
// its signature is wrong. Taking both values from the request works because they are signed again
// below: changing either one changes the expected signature.
kx::Result<bool> awsV4Signer::IsValid(const kxhttp::Request& req, std::chrono::system_clock::time_point now) const {
  // The path as it was sent: the signature covers its escaped form.
  std::string rawPath = req.target.empty() ? req.path : req.target;
  std::string rawQuery;
  // "/d/f?a=1" splits into the path "/d/f" and the query "a=1".
  if (auto q = rawPath.find('?'); q != std::string::npos) {
    rawQuery = rawPath.substr(q + 1);
    rawPath.resize(q);
  }
  auto query = parseQuery(rawQuery);
  if (!query) return kx::Err(kxerr::Wrap(query.error(), "failed to get signed request signature"));

  // A date header takes precedence over the query. With neither, the empty text fails in
  // parseAmzDate.
  std::string date = req.get_header_value("X-Amz-Date");
  if (date.empty()) {
    const std::string* q = firstValue(*query, "X-Amz-Date");
    date = q ? *q : "";
  }
  auto signedAt = parseAmzDate(date);
  if (!signedAt)
    return kx::Err(kxerr::Wrap(signedAt.error(), "failed to parse X-Amz-Date header or query parameter"));
  const std::string* expiresText = firstValue(*query, "X-Amz-Expires");
  auto expires = parseSeconds(expiresText ? *expiresText : "");
  if (!expires) return kx::Err(kxerr::Wrap(expires.error(), "failed to parse X-Amz-Expires query parameter"));
  if (expired(now, *signedAt, *expires)) return kx::Err(kxerr::New("presign URL was expired"));

  auto carried = signatureOf(*query);
  if (!carried) return kx::Err(kxerr::Wrap(carried.error(), "failed to get signed request signature"));

  HTTPHeader headers;
  if (const std::string* names = firstValue(*query, "X-Amz-SignedHeaders")) {
    std::string_view rest = *names;
    // Walks a list such as "host;x-a". For the last name find gives npos, so substr takes all that
    // is left and the loop ends. Only listed names are collected, so other headers of the request
    // do not affect the result.
    while (true) {
      const size_t semi = rest.find(';');
      const std::string name(rest.substr(0, semi));
      // The host is signed from the address itself.
      if (!name.empty() && canonicalHeaderKey(name) != "Host") {
        std::string value = req.get_header_value(name);
        if (!value.empty()) headers[canonicalHeaderKey(name)] = {std::move(value)};
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  const std::string host = req.get_header_value("Host");
  // The scheme only makes the address parseable, as SigV4 does not sign it. rawPath has lost its
  // query by now, so the old X-Amz parameters are not signed in beside the new ones.
  auto again = sign("http://" + host + rawPath, headers, *signedAt, std::chrono::seconds(*expires));
  if (!again) return kx::Err(kxerr::Wrap(again.error(), "generate signature for verifying"));
  auto expected = extractSignatureFromURL(req.method, again->URL);
  if (!expected) return kx::Err(kxerr::Wrap(expected.error(), "failed to decode X-Amz-Signature"));

  // The loop below indexes both strings by the expected size, so the lengths must match first.
  if (expected->size() != carried->size()) return false;
  // Differences are gathered over all bytes without an early exit, so the time taken does not tell
  // where the first one lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < expected->size(); ++i)
    diff |= static_cast<unsigned char>((*expected)[i] ^ (*carried)[i]);
  return diff == 0;
}

}  // namespace orvane::datactl::storagectl

/*
 * Implements an S3 client over HTTP, with multipart uploads, presigned URLs and a seekable object
 * reader. New builds one connection set for the calls and, when the presign endpoint differs, a
 * second one for presigned URLs. Each operation fills a Call and hands it to send, which repeats
 * sendOnce under a retry budget shared by the whole client; sendOnce resolves credentials, signs
 * and transfers, and the operation then reads headers or XML from the answer. The configured key
 * prefix is added to keys on the way out and stripped from listings on the way in, so callers deal
 * in names without it. ObjectReader sits on top, keeping one ranged response open and reopening it
 * when a read jumps too far.
 */
#include "controllers/datactl/shared/s3c/client.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

#include <fmt/format.h>
#include "controllers/datactl/shared/s3c/sigv4.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "util/kxrand/kxrand.h"

namespace orvane::datactl::shared::s3c {

// Holds one of two results of sendOnce: a buffered call fills resp and leaves stream null, a
// streaming call fills stream and leaves resp empty. Status and headers of a streamed answer are
// therefore read from the stream, not from resp.
struct RawResponse {
  kxcurl::Response resp;
  std::unique_ptr<kxcurl::Stream> stream;  // for calls that stream
};

namespace {

// Goes into the signature of both signed calls and presigned URLs, so the two must keep using the
// same value.
constexpr std::string_view kService = "s3";

// Sizes the output up front: every started group of 3 bytes becomes 4 characters, so a 32-byte
// digest gives 4 * 11 = 44 and a 16-byte one 24. EVP_EncodeBlock also writes a NUL behind its
// output, which lands on the string's own terminator.
std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(k));
  return out;
}

// Returns the 32 raw digest bytes, not text. sendOnce encodes the same bytes twice, as base64 for
// the checksum header and as hex for the payload hash.
std::string sha256Raw(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  // The explicit length matters, since a digest may contain zero bytes at which a C string would
  // end.
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Gives the form the Content-MD5 header takes: base64 of the 16 raw bytes, 24 characters, rather
// than the usual hex.
std::string md5Base64(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return base64(d, n);
}

// Tells whether a step is present in one phase of the stack. The steps are not callbacks here:
// sendOnce asks for their names and does the matching work itself, so adding or removing a name is
// what switches a feature.
bool has(const std::vector<std::string>& phase, std::string_view step) {
  return std::find(phase.begin(), phase.end(), step) != phase.end();
}

// The steps of a request before any option edits them.
kxs3::Stack defaultStack() {
  // Neither the Content-MD5 step nor the unsigned-payload step is in this list, so sendOnce acts
  // on them only when an option has put them there.
  return {{std::string(kxs3::kStepChecksumSetup)},
          {std::string(kxs3::kStepChecksumMetrics)},
          {std::string(kxs3::kStepChecksumCompute), std::string(kxs3::kStepChecksumTrailer),
           std::string(kxs3::kStepComputePayloadHash)}};
}

// "2026-12-17T10:20:30.000Z" (listings) or "Thu, 17 Dec 2026 10:20:30 GMT"
// (headers), in UTC; the epoch for anything else, a time past the years a
// time point holds included. A fraction counts to the millisecond.
std::chrono::system_clock::time_point parseTime(const std::string& text) {
  using std::chrono::duration_cast;
  using std::chrono::system_clock;
  // Zeroed first because strptime sets only the fields its format names; timegm would otherwise
  // read indeterminate values.
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return {};
  // timegm reads the fields as UTC; mktime would shift the result by the host's time zone.
  const int64_t secs = ::timegm(&tm);
  // One second short of the ends, so that the fraction still fits.
  const int64_t bound =
      duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  // The clock counts in finer units than seconds, so converting a far-off year would overflow its
  // integer. The check has to come before the time point is built.
  if (secs < -bound || secs > bound) return {};
  auto t = system_clock::time_point(std::chrono::seconds(secs));
  // Reads at most three digits and pads shorter fractions: ".5" becomes 5, then 50, then 500 ms,
  // while ".1239" stops at 123 ms. The header format has no fraction and skips this block.
  if (*end == '.') {
    int64_t ms = 0;
    int digits = 0;
    for (const char* p = end + 1; digits < 3 && *p >= '0' && *p <= '9'; ++p, ++digits)
      ms = ms * 10 + (*p - '0');
    for (; digits < 3; ++digits) ms *= 10;
    t += std::chrono::milliseconds(ms);
  }
  return t;
}

// Undoes the prefix that the operations add to keys: with prefix "t1/", "t1/a" becomes "a". A key
// that does not start with the prefix is returned whole, so an absent XML element stays an empty
// string.
std::string stripPrefix(const std::string& key, const std::string& prefix) {
  if (!prefix.empty() && key.starts_with(prefix)) return key.substr(prefix.size());
  return key;
}

// Builds the service error from the XML body when there is one, and from the status otherwise. The
// fallback is what HEAD calls depend on, since their answers carry no body: a 404 becomes code
// "NotFound", a 503 becomes code "503" with an empty message.
kxerr::Error apiErrorOf(const kxcurl::Response& resp) {
  std::string code, message;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    // A missing Error element is harmless: pugixml returns null nodes whose child_value is an
    // empty string, which leads into the status fallback below.
    code = doc.child("Error").child_value("Code");
    message = doc.child("Error").child_value("Message");
  }
  if (code.empty()) {
    code = resp.status == 404   ? "NotFound"
           : resp.status == 403 ? "Forbidden"
                                : std::to_string(resp.status);
    message = resp.status == 404 ? "Not Found" : resp.status == 403 ? "Forbidden" : "";
  }
  return kxs3::NewAPIError(code, message);
}

}  // namespace

// Everything needed to address, sign and send requests to one endpoint. A client has one for its
// calls and may have another for presigning, each with its own signer, step stack and transport.
struct Client::Conn {
  kxnet::kxurl::URL base;
  bool path_style = false;
  std::string region;
  std::shared_ptr<kxs3::Signer> signer;
  kxs3::Stack stack;
  CredentialsProvider credentials;
  std::unique_ptr<kxcurl::Transport> transport;

  // The URL and the signed path of one request.
  std::pair<std::string, std::string> Locate(const std::string& bucket,
                                             const std::string& key) const {
    std::string path;
    std::string host = base.host;
    if (path_style) {
      path = "/" + URIEscape(bucket, false) + (key.empty() ? "" : "/" + URIEscape(key, true));
    } else {
      host = bucket + "." + host;
      path = "/" + URIEscape(key, true);
    }
    return {base.scheme + "://" + host + path, path};
  }
  // Must choose the host exactly as Locate does. The value is signed as the Host header, and a
  // mismatch with the host in the URL would make the service reject the signature.
  std::string Host(const std::string& bucket) const {
    return path_style ? base.host : bucket + "." + base.host;
  }
};

// Describes one operation independently of endpoint and credentials, so that send can build a
// freshly signed request from it for each attempt.
struct Client::Call {
  std::string method = "GET";
  std::string bucket;
  std::string key;  // with the key prefix
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  // A view, not a copy: the bytes must stay alive and unchanged until send returns, since every
  // attempt hashes and sends them again.
  std::string_view body;
  bool checksum = false;  // the body gets a SHA-256 checksum header
  bool stream = false;    // the response body is left open
};

// Turns the service configuration into a Conn without contacting the store. Options are collected
// first, applied in order, and their outcome is then copied into the Conn, so an option appended
// later wins over an earlier one that sets the same field.
kx::Result<std::unique_ptr<Client::Conn>> Client::connect(const cfg::S3ServiceConfig& svc,
                                                          const Settings& settings) {
  auto conn = std::make_unique<Conn>();
  kxs3::ClientOptions opts;
  opts.signer = std::make_shared<SigV4Signer>();
  // A copy of the caller's options. Those derived from the configuration are appended behind them,
  // so the configured path style has the last word.
  std::vector<kxs3::ClientOption> options = settings.S3Options;
  conn->region = svc.Region.empty() ? "auto" : svc.Region;
  // An explicit endpoint defaults to path style, which needs no DNS name per bucket. Without one,
  // the Amazon host is built from the region and the bucket becomes part of the host name unless
  // the configuration says otherwise.
  if (!svc.Endpoint.empty()) {
    auto u = kxnet::kxurl::ValidateNetworkURL(svc.Endpoint, {"https", "http", ""}, true);
    if (!u) return tl::unexpected(kxerr::Wrap(u.error(), "invalid endpoint URL"));
    conn->base = *u;
    options.push_back(kxs3::WithPathStyle(svc.ForcePathStyle.value_or(true)));
  } else {
    conn->base.scheme = "https";
    conn->base.host = "s3." + conn->region + ".amazonaws.com";
    options.push_back(kxs3::WithPathStyle(svc.ForcePathStyle.value_or(false)));
  }
  if (svc.DoNotSignHeaders && !svc.DoNotSignHeaders->empty()) {
    options.push_back(kxs3::WithDontSignHeaders(*svc.DoNotSignHeaders));
  }
  if (svc.DisableDataIntegrityChecks.value_or(false))
    options.push_back(kxs3::WithUnsignedPayload());
  // Has to run before the fields of opts are read, and the signer set at the top is a default that
  // an option can replace here.
  for (const auto& o : options) o(opts);
  conn->path_style = opts.use_path_style;
  conn->signer = opts.signer;
  conn->stack = defaultStack();
  // These edit the step list, so they need the default steps in place first; afterwards the stack
  // is only read.
  for (const auto& a : opts.api_options) a(conn->stack);
  // Credentials supplied with the settings take precedence over those the service configuration
  // describes.
  conn->credentials = settings.credentials ? settings.credentials : ProviderFor(svc);
  if (!settings.credentials && !svc.Key.empty()) {
    // A credentials file that ends in a line break gives an empty secret;
    // the requests then fail on their signature, so say why once.
    auto once = std::make_shared<std::once_flag>();
    // Wraps the provider instead of testing the secret here, because it is read only when a
    // request asks for it. The flag sits behind a shared pointer since a once_flag cannot be
    // copied and copies of the function must share it. The credentials and errors of the inner
    // provider pass through unchanged.
    conn->credentials = [inner = conn->credentials, once,
                         log = settings.log]() -> kx::Result<kxs3::Credentials> {
      auto c = inner();
      if (c && c->secret_access_key.empty()) {
        std::call_once(*once, [&] {
          log.Warn(
              "S3 secret is empty (a credentials file that ends in a line break has an empty last "
              "line)");
        });
      }
      return c;
    };
  }
  kxcurl::Options t;
  t.proxy_from_environment = true;
  using std::chrono::milliseconds;
  auto connect_limit = std::chrono::duration_cast<milliseconds>(settings.connect_limit);
  // DefaultTimeout can shorten the connect limit but never lengthen it. With a connect limit of 30
  // s and a default of 10 s, connect, keep-alive and idle get 10 s and the wait for "100 Continue"
  // gets 5 s. A connect limit of zero or less counts as unset and takes the default.
  if (settings.DefaultTimeout.count() > 0) {
    const auto limit = std::chrono::duration_cast<milliseconds>(settings.DefaultTimeout);
    if (connect_limit.count() <= 0 || limit < connect_limit) connect_limit = limit;
    t.keep_alive = limit;
    t.idle_timeout = limit;
    t.expect_continue_timeout = limit / 2;
  }
  // The connect and the handshake share the one limit, as libcurl bounds
  // them together.
  t.connect_timeout = connect_limit;
  // The first-byte and stall limits come from their own settings and are not shortened by
  // DefaultTimeout.
  t.first_byte_timeout = std::chrono::duration_cast<milliseconds>(settings.first_byte_limit);
  t.stall_timeout = std::chrono::duration_cast<milliseconds>(settings.stall_limit);
  conn->transport = std::make_unique<kxcurl::Transport>(t);
  return conn;
}

// Validates the configuration by building the connections; a bad endpoint fails here rather than
// at the first call. On failure no client is returned.
kx::Result<std::shared_ptr<Client>> Client::New(std::string storage_id, Settings settings) {
  std::shared_ptr<Client> c(new Client());
  const auto& svc = settings.S3.Service;
  auto main = connect(svc, settings);
  if (!main) return tl::unexpected(main.error());
  c->main_ = std::move(*main);
  // With equal endpoints presign_ stays null, and presign then falls back to main_. The second
  // Conn differs only in its endpoint; bucket, region and credentials come from the same
  // configuration.
  if (svc.PresignEndpoint != svc.Endpoint) {
    cfg::S3ServiceConfig other = svc;
    other.Endpoint = svc.PresignEndpoint;
    auto p = connect(other, settings);
    if (!p) return tl::unexpected(kxerr::Wrap(p.error(), "presign client"));
    c->presign_ = std::move(*p);
  }
  const auto& s3 = settings.S3;
  if (!s3.KeyPrefix.empty() && !s3.KeyNameDelimiter.empty() &&
      !s3.KeyPrefix.ends_with(s3.KeyNameDelimiter)) {
    // Only a warning, as plain concatenation is still usable: prefix "t1" and key "a" address
    // "t1a", not "t1/a".
    settings.log.Warn(
        "S3 key prefix does not end with the key name delimiter: keys are the prefix and the name "
        "joined as they are",
        kxlog::String("storage", storage_id), kxlog::String("keyPrefix", s3.KeyPrefix),
        kxlog::String("keyNameDelimiter", s3.KeyNameDelimiter));
  }
  c->storage_id_ = std::move(storage_id);
  c->budget_ = settings.retry.budget;
  // Moved last because svc and s3 are references into settings and the retry budget is read from
  // it as well; moving earlier would leave those reads with emptied values.
  c->settings_ = std::move(settings);
  return c;
}

// Defined here, where Conn is a complete type, because destroying a unique_ptr to it needs the
// full definition.
Client::~Client() = default;

const std::string& Client::DefaultBucket() const { return settings_.S3.Service.BucketName; }
const std::string& Client::StorageID() const { return storage_id_; }
std::string Client::bucketOr(const std::string& bucket) const {
  return bucket.empty() ? DefaultBucket() : bucket;
}

// Gives a context that ends after DefaultTimeout, for callers without one of their own. It also
// hands back the cancel function, which the caller should run once finished. A timeout of zero or
// less raises instead of returning, since such a context would have no useful limit.
std::pair<kxctx::Context, kxctx::CancelFunc> Client::defaultContext() const {
  if (settings_.DefaultTimeout.count() <= 0) {
    kxerr::Raise(kxerr::New(
        "S3C default timeout is not set. 'nil' contexts are not allowed for this client."));
  }
  return kxctx::WithTimeout(kxctx::Context::Background(),
                            std::chrono::duration_cast<kxctx::Clock::duration>(settings_.DefaultTimeout));
}

namespace {

// What another attempt may mend: an answer the SDKs retry, or a failure of
// the connection (refused, reset, closed early). A limit that passed is not
// retried: a store that does not answer would hold the call for each
// attempt again.
bool retryable(const kxerr::Error& err) {
  return kxs3::IsRetryableAnswer(err) || kxerr::Is(err, kxcurl::ErrConnection);
}

// Full jitter: a random share of the exponential step.
kxctx::Clock::duration retryDelay(const RetrySettings& rs, int retry) {
  // With a base of 100 ms and a cap of 1 s, retry 1 gives a step of 200 ms, retry 3 gives 800 ms
  // and retry 4 is cut from 1600 to 1000 ms. The cap is applied in floating point, so a high retry
  // number cannot overflow the integer conversion that follows.
  const double step = std::min(static_cast<double>(rs.max_delay.count()),
                               static_cast<double>(rs.base_delay.count()) * std::ldexp(1.0, retry));
  const auto d = std::chrono::nanoseconds(static_cast<int64_t>(step * kxrand::GlobalRand().Float64()));
  return std::chrono::duration_cast<kxctx::Clock::duration>(d);
}

}  // namespace

// Draws the cost of one retry from the budget all calls on this client share. With 10 tokens and a
// cost of 5, two retries pass and the third is refused until successes refill it, which limits the
// extra load on a store that keeps failing. A refusal takes nothing.
bool Client::takeRetry() {
  std::lock_guard l(budget_mu_);
  if (budget_ < settings_.retry.retry_cost) return false;
  budget_ -= settings_.retry.retry_cost;
  return true;
}

// Gives back what the successful call's own retries took, or one token when it needed none, never
// going above the configured budget. At a cost of 5, a call that succeeded on its third attempt
// returns 10. Calls that fail in the end return nothing.
void Client::succeeded(int retried) {
  std::lock_guard l(budget_mu_);
  budget_ = std::min(settings_.retry.budget, budget_ + (retried > 0 ? retried : 1));
}

// Runs the call until it succeeds, the failure is not retryable, the attempts or the budget run
// out, or the context ends. The caller gets the result of the last attempt made. Each attempt goes
// through sendOnce in full, so it carries a current signing time.
kx::Result<RawResponse> Client::send(const kxctx::Context& ctx, std::string_view op, Call& call) {
  int retried = 0;  // the tokens this call's retries took
  for (int attempt = 1;; ++attempt) {
    auto r = sendOnce(ctx, op, call);
    if (r) {
      succeeded(retried);
      return r;
    }
    // takeRetry has to stay last in this chain: it spends tokens, and the short circuit keeps
    // failures that are not retried anyway from draining the shared budget. With max_attempts of 1
    // the call is made once.
    if (attempt >= settings_.retry.max_attempts || ctx.Done() || !retryable(r.error()) ||
        !takeRetry())
      return r;
    retried += settings_.retry.retry_cost;
    settings_.log.Debug("retrying S3 call", kxlog::String("operation", std::string(op)),
                        kxlog::Int("attempt", attempt + 1), kxlog::Err(r.error()));
    // The peer's error stands when the caller's context ends meanwhile.
    if (ctx.WaitFor(retryDelay(settings_.retry, attempt))) return r;
  }
}

// Performs a single attempt: address, headers, body hashes, signature, then transfer. Failures
// from any of these stages leave through fail, so callers always see the operation name around the
// cause. Any status from 300 up is a failure, redirects included.
kx::Result<RawResponse> Client::sendOnce(const kxctx::Context& ctx, std::string_view op,
                                         Call& call) {
  // TypedError is applied around the operation error, so the checks callers make on the result,
  // such as kxs3::IsNotFound, work on the same shape wherever the failure arose.
  auto fail = [&](kxerr::Error cause) {
    return tl::unexpected(
        kxs3::TypedError(kxs3::NewOperationError("S3", std::string(op), std::move(cause))));
  };
  const Conn& conn = *main_;
  // Asked for on every attempt, so a provider that starts to hand out new credentials takes effect
  // without rebuilding the client.
  auto creds = conn.credentials();
  if (!creds) return fail(kxerr::Wrap(creds.error(), "get identity: get credentials"));
  auto [url, path] = conn.Locate(call.bucket, call.key);
  kxs3::Request r;
  r.method = call.method;
  r.path = path;
  r.query = call.query;
  r.content_length = static_cast<int64_t>(call.body.size());
  r.header["Host"] = {conn.Host(call.bucket)};
  // Names are brought to canonical form so that two spellings share one entry, and values are
  // appended so that a repeated header keeps all of them.
  for (const auto& [k, v] : call.headers) r.header[kxs3::CanonicalHeaderKey(k)].push_back(v);
  bool with_body = call.method == "PUT" || call.method == "POST";
  if (with_body && has(conn.stack.build, kxs3::kStepContentMD5))
    r.header["Content-Md5"] = {md5Base64(call.body)};
  // The checksum and the payload hash are one SHA-256 of the body: it is
  // computed once, since bodies run to many megabytes.
  std::optional<std::string> digest;
  // Hashes on first use and reuses the result. When neither the checksum nor the payload hash is
  // wanted, the body is not hashed at all.
  auto bodyDigest = [&]() -> const std::string& {
    if (!digest) digest = sha256Raw(call.body);
    return *digest;
  };
  // Needs both the request's wish and the step in the stack; of the operations here, PutObject
  // sets the wish.
  if (call.checksum && has(conn.stack.finalize, kxs3::kStepChecksumCompute)) {
    const std::string& d = bodyDigest();
    r.header["X-Amz-Checksum-Sha256"] = {
        base64(reinterpret_cast<const unsigned char*>(d.data()), d.size())};
  }
  // The unsigned marker is the starting value. It is replaced by the hex digest only if the
  // unsigned-payload step is absent and the hash step is present, so the unsigned option wins even
  // when both are in the stack.
  std::string payload_hash = std::string(kUnsignedPayload);
  if (!has(conn.stack.finalize, kxs3::kStepUnsignedPayload) &&
      has(conn.stack.finalize, kxs3::kStepComputePayloadHash)) {
    payload_hash = HexOf(bodyDigest());
  }
  // Comes after every header and the query are in r, because the signature covers them. What the
  // signer adds to r is picked up by the copy into hr below, so that copy cannot move ahead of
  // this call.
  if (auto err = conn.signer->SignHTTP(ctx, *creds, r, payload_hash, kService, conn.region,
                                       std::chrono::system_clock::now())) {
    return fail(err);
  }
  kxcurl::Request hr;
  hr.method = call.method;
  hr.url = url;
  // Encoded from r, the request that was signed, rather than from call.query, so that the sent
  // query matches the signed one.
  if (!r.query.empty()) hr.url += "?" + EncodeQuery(r);
  for (const auto& [k, vs] : r.header) {
    // Both are in r for the signer's sake. The transport has the URL and the body, from which the
    // same values follow, so they are not passed on as explicit headers.
    if (k == "Host" || k == "Content-Length") continue;
    for (const auto& v : vs) hr.headers.emplace_back(k, v);
  }
  hr.body = call.body;
  if (call.stream) {
    auto st = conn.transport->Open(ctx, hr);
    if (!st) return fail(st.error());
    // Hands over the open stream without reading from it. Errors that occur later, while reading
    // the body, are past the retries of send.
    if ((*st)->Status() < 300) return RawResponse{{}, std::move(*st)};
    // An error answer is read to its end so that its XML can be parsed as for a buffered call. If
    // reading breaks off, what has arrived is used, and apiErrorOf falls back to the status when
    // that does not yield a code.
    kxcurl::Response err_resp{(*st)->Status(), (*st)->Headers(), {}};
    char buf[4096];
    while (true) {
      auto n = (*st)->Read(buf);
      if (!n || *n == 0) break;
      err_resp.body.append(buf, *n);
    }
    return fail(kxs3::NewResponseError(err_resp.status, apiErrorOf(err_resp)));
  }
  auto resp = conn.transport->Do(ctx, hr);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return fail(kxs3::NewResponseError(resp->status, apiErrorOf(*resp)));
  return RawResponse{std::move(*resp)};
}

// An empty bucket name means the default bucket, as in the other calls that go through bucketOr.
kxerr::Error Client::HeadBucket(const kxctx::Context& ctx, const std::string& bucket) {
  Call c{.method = "HEAD", .bucket = bucketOr(bucket)};
  auto r = send(ctx, "HeadBucket", c);
  return r ? kxerr::Error() : r.error();
}

// Separates "not there" from "could not tell": only a not-found answer becomes false, and other
// failures stay errors, so a caller does not mistake an outage for a missing bucket.
kx::Result<bool> Client::BucketExists(const kxctx::Context& ctx, const std::string& bucket) {
  kxerr::Error err = HeadBucket(ctx, bucket);
  if (!err) return true;
  if (kxs3::IsNotFound(err)) return false;
  return tl::unexpected(err);
}

// Takes the name as given; unlike the neighbouring calls it does not fall back to the default
// bucket.
kxerr::Error Client::CreateBucket(const kxctx::Context& ctx, const std::string& bucket) {
  Call c{.method = "PUT", .bucket = bucket};
  auto r = send(ctx, "CreateBucket", c);
  return r ? kxerr::Error() : r.error();
}

kx::Result<HeadObjectOutput> Client::HeadObject(const kxctx::Context& ctx, const std::string& key,
                                                const std::string& bucket) {
  Call c{.method = "HEAD", .bucket = bucketOr(bucket), .key = settings_.S3.KeyPrefix + key};
  // S3 returns a stored checksum on a HEAD only when asked with this header; without it
  // checksum_sha256 would stay empty.
  c.headers.emplace_back("X-Amz-Checksum-Mode", "ENABLED");
  auto r = send(ctx, "HeadObject", c);
  if (!r) return tl::unexpected(r.error());
  HeadObjectOutput out;
  const auto& resp = r->resp;
  // A missing header reads as an empty string, which atoll turns into 0.
  out.content_length = std::atoll(resp.Header("content-length").c_str());
  out.etag = resp.Header("etag");
  out.last_modified = parseTime(resp.Header("last-modified"));
  out.checksum_sha256 = resp.Header("x-amz-checksum-sha256");
  out.content_type = resp.Header("content-type");
  for (const auto& [k, v] : resp.headers) {
    // 11 is the length of "x-amz-meta-", so "x-amz-meta-owner" is stored as "owner". The
    // comparison relies on lower-case names in resp.headers.
    if (k.starts_with("x-amz-meta-")) out.metadata[k.substr(11)] = v;
  }
  return out;
}

// Loads the whole answer into memory; openRange is the streaming counterpart.
kx::Result<GetObjectOutput> Client::GetObject(const kxctx::Context& ctx, GetObjectInput in) {
  Call c{.method = "GET", .bucket = bucketOr(in.bucket), .key = settings_.S3.KeyPrefix + in.key};
  if (!in.range.empty()) c.headers.emplace_back("Range", in.range);
  auto r = send(ctx, "GetObject", c);
  if (!r) return tl::unexpected(r.error());
  GetObjectOutput out;
  out.body = std::move(r->resp.body);
  // Counts the bytes received, not the size of the object: for range "bytes=0-99" of a larger
  // object it is 100, and the total is found in content_range.
  out.content_length = static_cast<int64_t>(out.body.size());
  out.content_range = r->resp.Header("content-range");
  out.etag = r->resp.Header("etag");
  return out;
}

kx::Result<PutObjectOutput> Client::PutObject(const kxctx::Context& ctx, PutObjectInput in) {
  Call c{.method = "PUT", .bucket = bucketOr(in.bucket), .key = settings_.S3.KeyPrefix + in.key};
  if (!in.content_type.empty()) c.headers.emplace_back("Content-Type", in.content_type);
  // Refers to the caller's bytes without copying them, so they must remain valid for the whole
  // call, retries included.
  c.body = in.body;
  c.checksum = true;
  auto r = send(ctx, "PutObject", c);
  if (!r) return tl::unexpected(r.error());
  return PutObjectOutput{r->resp.Header("etag"), r->resp.Header("x-amz-checksum-sha256")};
}

// S3 also answers with success for a key that does not exist, so deleting twice, or retrying after
// a lost answer, is not an error.
kxerr::Error Client::DeleteObject(const kxctx::Context& ctx, const std::string& key,
                                  const std::string& bucket) {
  Call c{.method = "DELETE", .bucket = bucketOr(bucket), .key = settings_.S3.KeyPrefix + key};
  auto r = send(ctx, "DeleteObject", c);
  return r ? kxerr::Error() : r.error();
}

// Fetches one page. A caller that wants everything passes next_continuation_token back for as long
// as is_truncated is set.
kx::Result<ListObjectsV2Output> Client::ListObjectsV2(const kxctx::Context& ctx,
                                                      ListObjectsV2Input in) {
  const std::string& kp = settings_.S3.KeyPrefix;
  Call c{.method = "GET", .bucket = bucketOr(in.bucket)};
  c.query.emplace_back("list-type", "2");
  c.query.emplace_back("prefix", kp + in.prefix);
  // An empty delimiter in the input selects the configured one, so a flat listing results only
  // when both are empty. With "/" deeper names are folded into common_prefixes.
  std::string delimiter = in.delimiter.empty() ? settings_.S3.KeyNameDelimiter : in.delimiter;
  if (!delimiter.empty()) c.query.emplace_back("delimiter", delimiter);
  // Zero or less leaves the page size to the store.
  if (in.max_keys > 0) c.query.emplace_back("max-keys", std::to_string(in.max_keys));
  if (!in.continuation_token.empty())
    c.query.emplace_back("continuation-token", in.continuation_token);
  // The store compares full keys, so start_after needs the key prefix like the search prefix does.
  // The continuation token is the store's own value and goes back untouched.
  if (!in.start_after.empty()) c.query.emplace_back("start-after", kp + in.start_after);
  auto r = send(ctx, "ListObjectsV2", c);
  if (!r) return tl::unexpected(r.error());
  pugi::xml_document doc;
  if (!doc.load_buffer(r->resp.body.data(), r->resp.body.size())) {
    return tl::unexpected(
        kxs3::NewOperationError("S3", "ListObjectsV2", kxerr::New("malformed listing")));
  }
  auto root = doc.child("ListBucketResult");
  ListObjectsV2Output out;
  for (auto e : root.children("Contents")) {
    out.contents.push_back({stripPrefix(e.child_value("Key"), kp),
                            std::atoll(e.child_value("Size")), e.child_value("ETag"),
                            parseTime(e.child_value("LastModified"))});
  }
  // Stripped like the keys, so that a returned prefix can be used directly as the prefix of the
  // next listing.
  for (auto p : root.children("CommonPrefixes"))
    out.common_prefixes.push_back(stripPrefix(p.child_value("Prefix"), kp));
  out.is_truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  out.next_continuation_token = root.child_value("NextContinuationToken");
  return out;
}

// Computes a signed URL locally, without a request to the store; a success therefore says nothing
// about whether the object exists.
kx::Result<PresignedRequest> Client::presign(const std::string& method, const std::string& key,
                                             std::vector<std::pair<std::string, std::string>> query,
                                             bool internal, const std::string& bucket,
                                             int64_t content_length) {
  // Internal callers get the endpoint the client itself uses, others the presign endpoint. The
  // host is part of the signature, so a finished URL cannot simply be rewritten to the other
  // endpoint.
  const Conn& conn = internal || !presign_ ? *main_ : *presign_;
  auto creds = conn.credentials();
  if (!creds) {
    return tl::unexpected(kxs3::TypedError(
        kxs3::NewOperationError("S3", method == "GET" ? "GetObject" : "UploadPart",
                                kxerr::Wrap(creds.error(), "get identity: get credentials"))));
  }
  std::string b = bucketOr(bucket);
  auto [url, path] = conn.Locate(b, settings_.S3.KeyPrefix + key);
  kxs3::Request r;
  r.method = method;
  r.path = path;
  r.query = std::move(query);
  r.header["Host"] = {conn.Host(b)};
  // Once signed, the length binds the user of the URL to exactly this many bytes. Zero or less
  // leaves it out of the signature, and the length is then not fixed.
  if (content_length > 0) r.header["Content-Length"] = {std::to_string(content_length)};
  // Adds the signature parameters to r's query, so it must run before EncodeQuery. The lifetime is
  // cut to whole seconds: 90500 ms becomes 90 s.
  Presign(*creds, r, kService, conn.region, std::chrono::system_clock::now(),
          std::chrono::duration_cast<std::chrono::seconds>(settings_.S3.Service.URLExpiration));
  // The headers are returned with the URL because whoever uses it has to send the signed ones
  // unchanged.
  return PresignedRequest{url + "?" + EncodeQuery(r), method, r.header};
}

// Returns the bare URL: Host is the one header set for it, and an HTTP client derives that from
// the URL itself.
kx::Result<std::string> Client::PresignGetObject(const std::string& key, bool internal,
                                                 const std::string& bucket) {
  auto p = presign("GET", key, {}, internal, bucket);
  if (!p) return tl::unexpected(p.error());
  return p->url;
}

// Returns the full request, as a signed Content-Length has to accompany the upload. The part
// number and upload id are in the signed query, so the URL serves this one part only.
kx::Result<PresignedRequest> Client::PresignUploadPart(const std::string& key,
                                                       const std::string& upload_id,
                                                       int part_number, bool internal,
                                                       const std::string& bucket,
                                                       int64_t content_length) {
  return presign("PUT", key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                 internal, bucket, content_length);
}

// Looks in the default bucket and turns only a not-found answer into false. An upload still in
// progress does not count as an object; S3ItemExists covers that case.
kx::Result<bool> Client::ObjectExists(const kxctx::Context& ctx, const std::string& key) {
  auto h = HeadObject(ctx, key);
  if (h) return true;
  if (kxs3::IsNotFound(h.error())) return false;
  return tl::unexpected(h.error());
}

namespace {

// The document belongs to the caller because the returned node points into it and is usable only
// while it lives. Unparsable text and a different root element both give a null node, which
// callers test or read as empty.
pugi::xml_node parsed(pugi::xml_document& doc, const kxcurl::Response& resp, const char* root) {
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) return {};
  return doc.child(root);
}

kxerr::Error malformed(std::string_view op) {
  return kxs3::NewOperationError("S3", std::string(op), kxerr::New("malformed answer"));
}

}  // namespace

// Starts an upload and returns the id that the part, completion and abort calls need. Parts
// uploaded under it stay in the store until it is completed or aborted.
kx::Result<std::string> Client::CreateMultipartUpload(const kxctx::Context& ctx,
                                                      const std::string& key,
                                                      const std::string& bucket) {
  Call c{.method = "POST", .bucket = bucketOr(bucket), .key = settings_.S3.KeyPrefix + key};
  // The parameter counts by its presence alone; its empty value is intended.
  c.query.emplace_back("uploads", "");
  auto r = send(ctx, "CreateMultipartUpload", c);
  if (!r) return tl::unexpected(r.error());
  pugi::xml_document doc;
  auto root = parsed(doc, r->resp, "InitiateMultipartUploadResult");
  std::string id = root.child_value("UploadId");
  // One test covers unparsable XML, a wrong root and a missing id, since each of them leaves the
  // string empty.
  if (id.empty()) return tl::unexpected(malformed("CreateMultipartUpload"));
  return id;
}

// Returns the part's ETag, which the caller must keep together with the part number for
// CompleteMultipartUpload. Sending a part number again replaces the earlier part, so a retry after
// a lost answer does no harm.
kx::Result<std::string> Client::UploadPart(const kxctx::Context& ctx, const std::string& key,
                                           const std::string& upload_id, int part_number,
                                           std::string_view body, const std::string& bucket) {
  Call c{.method = "PUT", .bucket = bucketOr(bucket), .key = settings_.S3.KeyPrefix + key};
  c.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  c.body = body;
  auto r = send(ctx, "UploadPart", c);
  if (!r) return tl::unexpected(r.error());
  return r->resp.Header("etag");
}

// Joins the uploaded parts into the object and returns its ETag. The parts are written in the
// order given, and S3 expects them by ascending part number.
kx::Result<std::string> Client::CompleteMultipartUpload(const kxctx::Context& ctx,
                                                        const std::string& key,
                                                        const std::string& upload_id,
                                                        const std::vector<CompletedPart>& parts,
                                                        const std::string& bucket) {
  pugi::xml_document req;
  auto root = req.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& p : parts) {
    auto part = root.append_child("Part");
    part.append_child("PartNumber").text().set(p.part_number);
    part.append_child("ETag").text().set(p.etag.c_str());
    // Left out when empty, since an empty element would be sent as a checksum that matches
    // nothing.
    if (!p.checksum_sha256.empty())
      part.append_child("ChecksumSHA256").text().set(p.checksum_sha256.c_str());
  }
  std::ostringstream xml;
  req.save(xml, "", pugi::format_raw);
  // A named string is needed because c.body only views it; a temporary would be gone before send
  // reads it.
  std::string body = xml.str();
  Call c{.method = "POST", .bucket = bucketOr(bucket), .key = settings_.S3.KeyPrefix + key};
  c.query.emplace_back("uploadId", upload_id);
  c.headers.emplace_back("Content-Type", "application/xml");
  c.body = body;
  auto r = send(ctx, "CompleteMultipartUpload", c);
  if (!r) return tl::unexpected(r.error());
  pugi::xml_document doc;
  if (!doc.load_buffer(r->resp.body.data(), r->resp.body.size()))
    return tl::unexpected(malformed("CompleteMultipartUpload"));
  // The service may answer 200 with an error document when it fails late.
  if (auto err = doc.child("Error")) {
    // Gives the late failure the same shape as one from sendOnce, so callers handle both alike.
    // The status inside is the one received, 200, so the service's code is what tells the cause.
    return tl::unexpected(kxs3::TypedError(kxs3::NewOperationError(
        "S3", "CompleteMultipartUpload",
        kxs3::NewResponseError(r->resp.status, kxs3::NewAPIError(err.child_value("Code"),
                                                                 err.child_value("Message"))))));
  }
  return std::string(doc.child("CompleteMultipartUploadResult").child_value("ETag"));
}

// Drops the upload together with the parts stored so far; the id cannot be used for further parts
// afterwards.
kxerr::Error Client::AbortMultipartUpload(const kxctx::Context& ctx, const std::string& key,
                                          const std::string& upload_id, const std::string& bucket) {
  Call c{.method = "DELETE", .bucket = bucketOr(bucket), .key = settings_.S3.KeyPrefix + key};
  c.query.emplace_back("uploadId", upload_id);
  auto r = send(ctx, "AbortMultipartUpload", c);
  return r ? kxerr::Error() : r.error();
}

// Fetches one page of unfinished uploads. To go on, both returned markers are passed back, since
// one key can have several uploads.
kx::Result<ListMultipartUploadsOutput> Client::ListMultipartUploads(const kxctx::Context& ctx,
                                                                    ListMultipartUploadsInput in) {
  const std::string& kp = settings_.S3.KeyPrefix;
  Call c{.method = "GET", .bucket = bucketOr(in.bucket)};
  c.query.emplace_back("uploads", "");
  c.query.emplace_back("prefix", kp + in.prefix);
  // The key marker makes a round trip: with prefix "t1/", a returned "t1/b" is handed out as "b"
  // and sent back as "t1/b". The upload id marker holds no key and is passed as it is.
  if (!in.key_marker.empty()) c.query.emplace_back("key-marker", kp + in.key_marker);
  if (!in.upload_id_marker.empty()) c.query.emplace_back("upload-id-marker", in.upload_id_marker);
  auto r = send(ctx, "ListMultipartUploads", c);
  if (!r) return tl::unexpected(r.error());
  pugi::xml_document doc;
  auto root = parsed(doc, r->resp, "ListMultipartUploadsResult");
  if (!root) return tl::unexpected(malformed("ListMultipartUploads"));
  ListMultipartUploadsOutput out;
  for (auto u : root.children("Upload"))
    out.uploads.push_back({stripPrefix(u.child_value("Key"), kp), u.child_value("UploadId")});
  for (auto p : root.children("CommonPrefixes"))
    out.common_prefixes.push_back(stripPrefix(p.child_value("Prefix"), kp));
  out.is_truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  out.next_key_marker = stripPrefix(root.child_value("NextKeyMarker"), kp);
  out.next_upload_id_marker = root.child_value("NextUploadIdMarker");
  return out;
}

// Fetches one page of an upload's parts; ListAllParts follows the pages.
kx::Result<ListPartsOutput> Client::ListParts(const kxctx::Context& ctx, const ListPartsInput& in) {
  const std::string& kp = settings_.S3.KeyPrefix;
  Call c{.method = "GET", .bucket = bucketOr(in.bucket), .key = kp + in.key};
  c.query.emplace_back("uploadId", in.upload_id);
  if (in.max_parts > 0) c.query.emplace_back("max-parts", std::to_string(in.max_parts));
  // Part numbers start at 1, so a marker of 0 means from the beginning and is not sent.
  if (in.part_number_marker > 0)
    c.query.emplace_back("part-number-marker", std::to_string(in.part_number_marker));
  auto r = send(ctx, "ListParts", c);
  if (!r) return tl::unexpected(r.error());
  pugi::xml_document doc;
  auto root = parsed(doc, r->resp, "ListPartsResult");
  if (!root) return tl::unexpected(malformed("ListParts"));
  ListPartsOutput out;
  out.key = stripPrefix(root.child_value("Key"), kp);
  for (auto p : root.children("Part")) {
    out.parts.push_back({std::atoi(p.child_value("PartNumber")), p.child_value("ETag"),
                         std::atoll(p.child_value("Size"))});
  }
  out.is_truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  // An absent marker becomes 0, which ListAllParts recognises as no progress.
  out.next_part_number_marker = std::atoi(root.child_value("NextPartNumberMarker"));
  return out;
}

// Collects pages until one is not truncated. It returns the parts gathered so far even when an
// error is set, so the error must be checked before the list is taken as complete. The caller's
// input is modified: part_number_marker is left at the last position reached.
std::pair<std::vector<Part>, kxerr::Error> Client::ListAllParts(const kxctx::Context& ctx,
                                                                ListPartsInput& in) {
  std::vector<Part> parts;
  // Overrides whatever the caller set. For parts numbered 1 to 2500, full pages move the marker to
  // 1000 and then 2000, and the third page ends the loop.
  in.max_parts = 1000;
  kxerr::Error err;
  while (true) {
    auto page = ListParts(ctx, in);
    if (!page) {
      err = page.error();
      break;
    }
    parts.insert(parts.end(), page->parts.begin(), page->parts.end());
    if (!page->is_truncated) break;
    // A marker that does not move on would ask for the same page for ever.
    if (page->next_part_number_marker <= in.part_number_marker) {
      err = kxs3::NewOperationError(
          "S3", "ListParts",
          kxerr::Newf("the page after part number marker {} repeats: its next marker is {}",
                      in.part_number_marker, page->next_part_number_marker));
      break;
    }
    in.part_number_marker = page->next_part_number_marker;
  }
  return {std::move(parts), err};
}

// Looks for an unfinished upload of exactly this key in the default bucket. An empty upload_id
// accepts any upload of the key, and the first match is returned.
kx::Result<std::optional<MultipartUpload>> Client::MultipartUploadExists(
    const kxctx::Context& ctx, const std::string& key, const std::string& upload_id) {
  auto page = ListMultipartUploads(ctx, {.prefix = key});
  if (!page) {
    // A not-found answer to the listing means there is no upload, so it gives an empty result
    // instead of an error.
    if (kxs3::IsNotFound(page.error())) return std::optional<MultipartUpload>();
    return tl::unexpected(page.error());
  }
  for (const auto& u : page->uploads) {
    // The listing matches by prefix, so a search for "a/b" may also return "a/b2"; the comparison
    // of the full key removes those.
    if (u.key == key && (upload_id.empty() || u.upload_id == upload_id))
      return std::optional<MultipartUpload>(u);
  }
  return std::optional<MultipartUpload>();
}

// Opens the answer to a ranged GET and gives the caller ownership of the stream. The retries of
// send cover the opening, not the reads that follow.
kx::Result<std::unique_ptr<kxcurl::Stream>> Client::openRange(const kxctx::Context& ctx,
                                                              const std::string& key,
                                                              const std::string& range) {
  Call c{.method = "GET", .bucket = DefaultBucket(), .key = settings_.S3.KeyPrefix + key};
  c.headers.emplace_back("Range", range);
  c.stream = true;
  auto r = send(ctx, "GetObject", c);
  if (!r) return tl::unexpected(r.error());
  return std::move(r->stream);
}

// Learns the size with a HEAD and creates the reader; the object's data is not requested until the
// first read. A start position equal to the size is accepted, and the first read then reports the
// end.
kx::Result<std::unique_ptr<ObjectReader>> Client::OpenObjectAt(const kxctx::Context& ctx,
                                                               const std::string& key,
                                                               int64_t pos) {
  auto head = HeadObject(ctx, key);
  if (!head)
    return tl::unexpected(
        kxerr::Wrapf(head.error(), "failed to open S3 object {}", kxfmt::Quote(key)));
  std::unique_ptr<ObjectReader> r(new ObjectReader(
      ctx, *this, key, static_cast<uint64_t>(std::max<int64_t>(0, head->content_length)), pos));
  if (auto err = r->check(pos))
    return tl::unexpected(kxerr::Wrapf(err, "failed to open S3 object {}", kxfmt::Quote(key)));
  return r;
}

// Keeps a reference to the client, which must outlive the reader, and the context, which governs
// every range opened later, not just this call.
ObjectReader::ObjectReader(const kxctx::Context& ctx, Client& client, std::string key,
                           uint64_t size, int64_t pos)
    : ctx_(ctx), client_(client), key_(std::move(key)), size_(size), pos_(pos) {}

ObjectReader::~ObjectReader() = default;

// Accepts 0 up to and including size_, as the end is a valid position to stand on. The negative
// case has to be tested first, because the cast to unsigned would turn it into a huge number.
kxerr::Error ObjectReader::check(int64_t offset) const {
  if (offset < 0) return kxerr::New("final position is outside object (< 0)");
  if (static_cast<uint64_t>(offset) > size_)
    return kxerr::Newf("final position is outside object (> 0x{:X})", size_);
  return {};
}

// Serves a read from the open response if possible and otherwise opens a new range. If the body
// stands at 100 and min_forward_seek_ is 1000, offset 100 reads on, 600 discards 500 bytes first,
// and 50 or 5000 reopen. body_ and body_offset_ are shared by Read and ReadAt without a lock, so
// calls on one reader must not overlap.
kxio::IOResult ObjectReader::readAt(std::span<char> p, int64_t offset) {
  if (auto err = check(offset)) return {0, err};
  auto readBody = [&]() -> kxio::IOResult {
    auto n = body_->Read(p);
    if (!n) return {0, n.error()};
    // Keeps body_offset_ equal to the position of the next byte in the stream. The choice between
    // reading on, skipping and reopening rests on this. A read may return fewer bytes than p
    // holds.
    body_offset_ += static_cast<int64_t>(*n);
    if (*n == 0) return {0, kxio::ErrEOF};
    return {static_cast<int64_t>(*n), {}};
  };
  if (body_ && body_offset_ == offset) return readBody();
  // Reading past a short gap saves a new request. Backward jumps always reopen, since a response
  // cannot be rewound.
  if (body_ && offset > body_offset_ && offset - body_offset_ <= min_forward_seek_) {
    char skip[16384];
    while (body_offset_ < offset) {
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof skip, offset - body_offset_));
      auto n = body_->Read(std::span<char>(skip, want));
      if (!n) return {0, n.error()};
      // The offset was checked against the size, so a body that ends inside the gap is shorter
      // than announced, which is not a normal end of file.
      if (*n == 0) return {0, kxio::ErrUnexpectedEOF};
      body_offset_ += static_cast<int64_t>(*n);
    }
    return readBody();
  }
  // Dropping the response closes its connection; that cannot fail here.
  body_.reset();
  // Answered without a request, because a range that starts at the object's size is unsatisfiable
  // and the store would return an error instead of an end.
  if (static_cast<uint64_t>(offset) == size_) return {0, kxio::ErrEOF};
  // Left open at the end, so that one response can serve all following sequential reads.
  std::string range = fmt::format("bytes={}-", offset);
  auto st = client_.openRange(ctx_, key_, range);
  if (!st) {
    return {
        0, kxerr::Wrapf(st.error(),
                        "failed to open object {} at new read position 0x{:X} (size: 0x{:X}, range "
                        "query: {})",
                        kxfmt::Quote(key_), offset, size_, range)};
  }
  body_ = std::move(*st);
  // Set only after the open succeeded; together with body_ it describes the new stream's position.
  body_offset_ = offset;
  return readBody();
}

namespace {

// Adds the method name to real failures. ErrEOF passes unwrapped, being the ordinary end of
// reading rather than a fault.
kxio::IOResult wrapOp(kxio::IOResult r, std::string_view op) {
  if (r.err && !kxerr::Is(r.err, kxio::ErrEOF)) r.err = kxerr::Wrapf(r.err, "S3Object.{}()", op);
  return r;
}

}  // namespace

// Reads at the current position and advances by the bytes received. Every error path of readAt
// reports 0 bytes, so a failed read leaves the position where it was.
kxio::IOResult ObjectReader::Read(std::span<char> p) {
  kxio::IOResult r = readAt(p, pos_);
  pos_ += r.n;
  return wrapOp(r, "Read");
}

// Does not touch pos_, but it does move the shared response, so alternating it with Read at
// distant offsets makes each call reopen a range.
kxio::IOResult ObjectReader::ReadAt(std::span<char> p, int64_t offset) {
  return wrapOp(readAt(p, offset), "ReadAt");
}

// Changes the position without any request; the next read decides whether to skip ahead or reopen.
// With a size of 100, kEnd and -10 give 90, and kEnd and 0 give the end itself.
kx::Result<int64_t> ObjectReader::Seek(int64_t offset, kxio::Whence whence) {
  switch (whence) {
    case kxio::Whence::kStart:
      pos_ = offset;
      break;
    case kxio::Whence::kCurrent:
      pos_ += offset;
      break;
    case kxio::Whence::kEnd:
      pos_ = static_cast<int64_t>(size_) + offset;
      break;
  }
  if (auto err = check(pos_)) return tl::unexpected(kxerr::Wrap(err, "S3Object.Seek()"));
  return pos_;
}

// Builds a check that counts a name as taken if either an unfinished upload or a finished object
// has it. The returned function shares ownership of the client, and uses the captured context for
// every later check, so it fails once that context has ended.
shared::ExistsCheck S3ItemExists(const kxctx::Context& ctx, std::shared_ptr<Client> client,
                                 kxlog::Logger log) {
  return [ctx, client = std::move(client),
          log = std::move(log)](const std::string& key) -> kx::Result<bool> {
    // Uploads are looked up before objects on purpose: one that completes between the two requests
    // is then found as an object. In the reverse order it could be missed by both.
    auto upload = client->MultipartUploadExists(ctx, key);
    if (!upload) {
      log.Error("failed to check if multipart upload for given item exists in S3",
                kxlog::String("itemName", key), kxlog::Err(upload.error()));
      // An error is returned rather than false, so that a name is not taken as free when the store
      // could not be asked.
      return tl::unexpected(upload.error());
    }
    if (upload->has_value()) return true;
    auto object = client->ObjectExists(ctx, key);
    if (!object) {
      log.Error("failed to check if object for given item exists in S3",
                kxlog::String("itemName", key), kxlog::Err(object.error()));
      return tl::unexpected(object.error());
    }
    return *object;
  };
}

}  // namespace orvane::datactl::shared::s3c

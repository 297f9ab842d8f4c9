#include "util/kxcurl/kxcurl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "util/kxtime/duration.h"

namespace orvane::kxcurl {
namespace {

// Large bodies cross in fewer, bigger pieces, both ways: a sent body in
// libcurl's default pieces of 64 KiB took a read callback and a send for each.
constexpr long kBufferSize = 512 * 1024;
// A stream's received pieces: one step of libcurl reads up to 100 of them
// while the socket has data, and what the reader's buffer does not take waits
// in the stream; in pieces of kBufferSize a step held up to 50 MiB, on fresh
// pages for every stream.
constexpr long kStreamPiece = 64 * 1024;
// The most a response's stated length reserves of its body ahead.
constexpr size_t kMaxReserve = 64 << 20;
// libcurl's connect limit when none is set.
constexpr int64_t kCurlConnectTimeoutMs = 300'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a request has waited longer than limit for the head of its answer,
// counted from when it was first seen sent in full: connected (libcurl's
// pre-transfer time is set) and its body, if any, out. *sent_at keeps that
// moment between the calls.
bool AnswerLate(CURL* h, bool sent_body, std::optional<kxctx::Clock::time_point>& sent_at,
                std::chrono::milliseconds limit) {
  const auto now = kxctx::Clock::now();
  if (!sent_at) {
    curl_off_t pre = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0 && sent_body) sent_at = now;
    return false;
  }
  return now - *sent_at >= limit;
}

kxerr::Error NoResponse(std::string_view method, const std::string& url, std::chrono::milliseconds limit) {
  return kxerr::Mixin(kxerr::Newf("{} {}: no response within {}", method, url, kxtime::FormatDuration(limit)),
                      ErrNoResponse);
}

// The failures of the connection rather than of the request: another
// connection may do better.
bool ConnectionFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

kxerr::Error CurlFailure(std::string_view method, const std::string& url, CURLcode rc, bool connected) {
  kxerr::Error err = kxerr::Newf("{} {}: {}", method, url, curl_easy_strerror(rc));
  // A time-out before the connection stood is the connect's.
  if (ConnectionFailure(rc) || (rc == CURLE_OPERATION_TIMEDOUT && !connected))
    return kxerr::Mixin(err, ErrConnection);
  return err;
}

bool Connected(CURL* h) {
  curl_off_t pre = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
  return pre > 0;
}

struct Transfer {
  const kxctx::Context* ctx;
  const Request* req;
  Response* resp;
  size_t sent = 0;
  bool stopped_by_reader = false;
  CURL* handle = nullptr;
  std::chrono::milliseconds first_byte{0};  // the first-byte limit; 0: none
  std::optional<kxctx::Clock::time_point> sent_at;
  bool head_seen = false;
  bool no_answer = false;  // stopped by the first-byte limit
};

size_t onWrite(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(p, size * n);
  if (t->req->on_body) {
    if (!t->req->on_body(piece)) {
      t->stopped_by_reader = true;
      return 0;
    }
  } else {
    t->resp->body.append(piece);
  }
  return piece.size();
}

size_t onRead(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t k = std::min(size * n, t->req->body.size() - t->sent);
  std::copy_n(t->req->body.data() + t->sent, k, p);
  t->sent += k;
  return k;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(p, size * n);
  // The answer has begun with a final status line: an interim "100
  // Continue" is none.
  if (line.starts_with("HTTP/") && line.find(" 1") != line.find(' ')) t->head_seen = true;
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a "100 Continue" or a redirect came first
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  std::string name = lower(line.substr(0, colon));
  // A body of known size is kept in one allocation, not regrown piece by
  // piece; the size is the peer's word, so no more than kMaxReserve is taken
  // on it ahead of the bytes (a larger body grows as it arrives).
  if (name == "content-length" && t->req && !t->req->on_body) {
    const unsigned long long size = std::strtoull(std::string(value).c_str(), nullptr, 10);
    t->resp->body.reserve(static_cast<size_t>(std::min<unsigned long long>(size, kMaxReserve)));
  }
  t->resp->headers[std::move(name)] = std::string(value);
  return line.size();
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) return 1;
  if (t->first_byte.count() > 0 && !t->head_seen &&
      AnswerLate(t->handle, ulnow >= ultotal, t->sent_at, t->first_byte)) {
    t->no_answer = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Connections (with the name lookups and TLS sessions) are kept between
// calls in a cache that the calls share, and each call has an easy handle
// of its own. A handle is never reused: libcurl 7.88 keeps a pointer to the
// last header line of a handle's previous answer, and an answer whose first
// header line is folded (begins with a space or a tab) would be appended to
// that freed line; on a fresh handle it is refused.
struct Transport::Pool {
  CURLSH* share = nullptr;
  // One lock for each kind of data the share holds.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  explicit Pool(int max_idle) : max_idle(max_idle) {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    if (share) curl_share_cleanup(share);
  }

  // A fresh handle on the shared cache, or none when libcurl cannot make one.
  CURL* handle() const {
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    // The shared cache keeps at most this many connections; none, no reuse.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(std::max(1, max_idle)));
    if (max_idle <= 0) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    return h;
  }

  const int max_idle;

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[data].unlock();
  }
};

Transport::Transport(Options options) : options_(options) {
  static const bool kInitialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)kInitialised;
  pool_ = std::make_unique<Pool>(options_.max_idle);
  if (options_.proxy_from_environment) proxy_ = ProxyConfig::FromEnvironment();
}

kxerr::Error Transport::configure(void* handle, const std::string& url, bool stallCheck) const {
  CURL* h = handle;
  // Set even when empty: an empty proxy keeps libcurl from reading the
  // environment on its own, by rules that differ from ours.
  auto proxy = proxy_.For(url);
  if (!proxy) return proxy.error();
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  int64_t connect_ms = options_.connect_timeout.count();
  const bool tls = url.size() >= 8 && lower(url.substr(0, 8)) == "https://";
  if (tls && options_.tls_handshake_timeout.count() > 0) {
    connect_ms = (connect_ms > 0 ? connect_ms : kCurlConnectTimeoutMs) +
                 options_.tls_handshake_timeout.count();
  }
  if (connect_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (options_.keep_alive.count() > 0) {
    const long secs = static_cast<long>(std::max<int64_t>(1, options_.keep_alive.count() / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (stallCheck && options_.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        h, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<int64_t>(1, options_.stall_timeout.count() / 1000)));
  }
  if (options_.idle_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max<int64_t>(1, options_.idle_timeout.count() / 1000)));
  }
  return {};
}

Transport::~Transport() = default;

kx::Result<Response> Transport::Do(const kxctx::Context& ctx, const Request& req) {
  if (ctx.Done()) return tl::unexpected(ctx.Err());
  CURL* h = pool_->handle();
  if (!h) return tl::unexpected(kxerr::New("curl: cannot create a handle"));
  Response resp;
  Transfer t{&ctx, &req, &resp};
  t.handle = h;
  t.first_byte = options_.first_byte_timeout;
  if (auto err = configure(h, req.url, true)) {
    curl_easy_cleanup(h);
    return tl::unexpected(err);
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (options_.expect_continue_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options_.expect_continue_timeout.count()));
  } else {
    headers = curl_slist_append(headers, "Expect:");
  }
  // libcurl adds it unless told not to: a request carries only the headers
  // its caller chose.
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const auto deadline = ctx.Deadline();
  if (deadline) {
    // Rounded up, so that libcurl gives up no earlier than the context does.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - kxctx::Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool connected = Connected(h);
  // The connection stays in the shared cache.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (ctx.Done()) return tl::unexpected(ctx.Err());
    // The context's own timer may not have fired yet when libcurl's did.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline && kxctx::Clock::now() >= *deadline)
      return tl::unexpected(kxctx::DeadlineExceeded);
    if (rc == CURLE_WRITE_ERROR && t.stopped_by_reader)
      return tl::unexpected(kxerr::New("transfer stopped by reader"));
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.no_answer)
      return tl::unexpected(NoResponse(req.method, req.url, t.first_byte));
    if (rc == CURLE_OPERATION_TIMEDOUT && connected && options_.stall_timeout.count() > 0)
      return tl::unexpected(kxerr::Wrapf(ErrStalled, "{} {}", req.method, req.url));
    return tl::unexpected(CurlFailure(req.method, req.url, rc, connected));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

// The multi interface drives one transfer from the reader's thread, one step
// only once the reader has taken every piece the last step handed over, so
// that what waits here is at most what one step read from the socket. The
// transfer is never paused: libcurl copies a paused piece again on every
// resume, which cost more than the download itself.
struct Stream::State {
  // A copy: the stream is read long after the call that opened it returned.
  kxctx::Context ctx = kxctx::Context::Background();
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string method = "GET";
  Response head;
  // The limits of Options, and what they are measured from.
  std::chrono::milliseconds first_byte{0};
  std::chrono::milliseconds stall{0};
  std::optional<kxctx::Clock::time_point> sent_at;
  kxctx::Clock::time_point last_byte{};
  // The reader's buffer while a Read waits on an empty pending: the body goes
  // there first and only what does not fit is held in pending, so that a
  // read's bytes are copied once, not into pending and again out of it.
  std::span<char> direct;
  size_t direct_n = 0;
  std::string pending;
  size_t pending_pos = 0;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~State() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    // The body has begun, so libcurl has read the head, even one whose end
    // the header callback did not see as an empty line; waiting for it
    // would take the whole body into memory.
    if (!s->head_done) {
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      s->head.status = static_cast<int>(status);
      s->head_done = true;
    }
    s->last_byte = kxctx::Clock::now();
    size_t len = size * n;
    const size_t fits = std::min(len, s->direct.size() - s->direct_n);
    std::copy_n(p, fits, s->direct.data() + s->direct_n);
    s->direct_n += fits;
    if (fits == len) return len;
    if (s->pending_pos >= s->pending.size()) {
      s->pending.clear();
      s->pending_pos = 0;
    }
    s->pending.append(p + fits, len - fits);
    return len;
  }
  static size_t onHeader(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    std::string_view line(p, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) s->head_done = true;
      s->head.status = static_cast<int>(status);
      return line.size();
    }
    Transfer t{nullptr, nullptr, &s->head};
    return kxcurl::onHeader(p, size, n, &t);
  }

  // Drives the transfer until until() holds or it ends; the first-byte
  // limit holds until the head has come, the stall limit after it.
  kxerr::Error Pump(const std::function<bool()>& until) {
    const auto waiting_since = kxctx::Clock::now();
    while (!done && !until()) {
      if (ctx.Done()) return ctx.Err();
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK)
        return kxerr::New("curl: multi perform failed");
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || until()) break;
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
      if (!head_done && first_byte.count() > 0 && AnswerLate(easy, true, sent_at, first_byte))
        return NoResponse(method, url, first_byte);
      if (head_done && stall.count() > 0 &&
          kxctx::Clock::now() - std::max(waiting_since, last_byte) >= stall)
        return kxerr::Wrapf(ErrStalled, "{} {}", method, url);
    }
    if (done && result != CURLE_OK && pending_pos >= pending.size() && direct_n == 0) {
      if (ctx.Done()) return ctx.Err();
      return CurlFailure(method, url, result, Connected(easy));
    }
    return {};
  }
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() = default;
int Stream::Status() const { return state_->head.status; }
const std::map<std::string, std::string>& Stream::Headers() const { return state_->head.headers; }

kx::Result<size_t> Stream::Read(std::span<char> p) {
  State& s = *state_;
  if (s.pending_pos >= s.pending.size() && !p.empty()) {
    s.direct = p;
    s.direct_n = 0;
    kxerr::Error err = s.Pump([&] { return s.direct_n > 0; });
    const size_t n = s.direct_n;
    s.direct = {};
    s.direct_n = 0;
    if (err) return tl::unexpected(err);
    return n;
  }
  if (auto err = s.Pump([&] { return s.pending_pos < s.pending.size(); }))
    return tl::unexpected(err);
  size_t n = std::min(p.size(), s.pending.size() - s.pending_pos);
  std::copy_n(s.pending.data() + s.pending_pos, n, p.data());
  s.pending_pos += n;
  return n;
}

kx::Result<std::unique_ptr<Stream>> Transport::Open(const kxctx::Context& ctx, const Request& req) {
  auto s = std::make_unique<Stream::State>();
  s->ctx = ctx;
  s->url = req.url;
  s->method = req.method;
  s->first_byte = options_.first_byte_timeout;
  s->stall = options_.stall_timeout;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return tl::unexpected(kxerr::New("curl: cannot create a handle"));
  for (const auto& [k, v] : req.headers)
    s->headers = curl_slist_append(s->headers, (k + ": " + v).c_str());
  s->headers = curl_slist_append(s->headers, "Accept:");
  curl_easy_setopt(s->easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, s->headers);
  curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, Stream::State::onWrite);
  curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(s->easy, CURLOPT_HEADERFUNCTION, Stream::State::onHeader);
  curl_easy_setopt(s->easy, CURLOPT_HEADERDATA, s.get());
  // A stream pauses while its reader is busy, which is no stall.
  if (auto err = configure(s->easy, req.url, false)) return tl::unexpected(err);
  if (req.method != "GET") curl_easy_setopt(s->easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(s->easy, CURLOPT_BUFFERSIZE, kStreamPiece);
  curl_multi_add_handle(s->multi, s->easy);
  Stream::State* st = s.get();
  if (auto err = st->Pump([st] { return st->head_done; })) return tl::unexpected(err);
  if (!st->head_done) return tl::unexpected(kxerr::Newf("{} {}: no response", req.method, req.url));
  return std::unique_ptr<Stream>(new Stream(std::move(s)));
}

}  // namespace orvane::kxcurl

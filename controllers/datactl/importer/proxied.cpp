/*
 * Runs one HTTP GET through a proxy on a worker thread and hands the answer to a reader piece by
 * piece. Open sets up a libcurl handle, starts the worker and waits for the answer's head; onBody
 * then queues pieces in the shared State and Read takes them off. One mutex and one condition
 * variable carry the hand-overs in both directions. An abort from the context, a stalled Read or
 * the destructor reaches the worker through the return values of onBody and onProgress.
 */
#include "controllers/datactl/importer/proxied.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/kxcurl/kxcurl.h"
#include "util/kxtime/duration.h"

namespace orvane::datactl::importer {

// What the transfer thread and the reader share.
struct ProxiedStream::State {
  // Guards what the worker and the reader both touch. url and stall are set before the worker
  // starts and stay unchanged.
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;                              // of the final answer
  std::map<std::string, std::string> headers;  // of the final answer
  bool head = false;                           // the final answer's head is complete
  bool done = false;                           // the transfer has ended
  bool aborted = false;                        // the reader gave up or its context ended
  std::string error;                           // libcurl's text when the transfer failed
  std::deque<std::string> chunks;
  size_t buffered = 0;
  std::thread worker;
  std::string url;                // for the errors
  std::chrono::milliseconds stall{0};

  // Compared before a piece is added, so the queue can pass 1 MiB by less than one piece: at
  // 1048575 buffered bytes a 16384-byte piece is still taken.
  static constexpr size_t kMaxBuffered = 1 << 20;

  // Takes mu itself, so a caller holding it must unlock first; the mutex is not recursive.
  void abort() {
    std::lock_guard lk(mu);
    aborted = true;
    cv.notify_all();
  }
};

namespace {

using State = ProxiedStream::State;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::lock_guard lk(s->mu);
  // A status line starts a new answer, so the fields of an interim one are dropped. In "HTTP/1.1
  // 200 OK" the space is at 8 and atoi reads 200 from 9 on.
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    s->status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    s->headers.clear();
  } else if (line.empty()) {
    // A blank line ends a 1xx head too, but another answer follows that one, so Open is not woken
    // for it.
    if (s->status >= 200) {
      s->head = true;
      s->cv.notify_all();
    }
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // A repeated header keeps its last value only.
    s->headers[lower(line.substr(0, colon))] = value;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  std::unique_lock lk(s->mu);
  // Back pressure: the source is read only as fast as the parts are sent.
  s->cv.wait(lk, [&] { return s->aborted || s->buffered < State::kMaxBuffered; });
  // Taking fewer bytes than offered makes libcurl fail the transfer, which ends a worker that was
  // waiting here.
  if (s->aborted) return 0;
  s->chunks.emplace_back(data, size * n);
  s->buffered += size * n;
  s->cv.notify_all();
  return size * n;
}

// Ends an aborted transfer while no body bytes come and onBody is not called: a nonzero return
// makes curl_easy_perform fail.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<State*>(user);
  std::lock_guard lk(s->mu);
  return s->aborted ? 1 : 0;
}

}  // namespace

kx::Result<std::unique_ptr<ProxiedStream>> ProxiedStream::Open(
    const kxctx::Context& ctx, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const ProxyRoute& proxy, const SourceLimits& limits) {
  static const bool kInitialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)kInitialised;
  auto s = std::make_shared<State>();
  s->url = url;
  s->stall = limits.stall;
  CURL* h = curl_easy_init();
  if (h == nullptr) return kx::Err(kxerr::New("cannot make an HTTP transfer"));
  // libcurl keeps pointers to the header lists, not copies, so both must live until the transfer
  // is over; the worker frees them after the handle.
  curl_slist* sent = nullptr;
  for (const auto& [name, value] : headers) sent = curl_slist_append(sent, (name + ": " + value).c_str());
  curl_slist* toProxy = nullptr;
  if (proxy.auth) toProxy = curl_slist_append(toProxy, (proxy.auth->first + ": " + proxy.auth->second).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // The proxy's header goes to the proxy only: on plain requests it
  // forwards and on the tunnel request of https targets.
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, toProxy);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, sent);
  // Without this the proxy's 200 to a CONNECT would pass through onHeader and count as the final
  // head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (limits.connect.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, s.get());
  // The callbacks hold a bare State pointer; the captured s keeps it alive while they can run.
  s->worker = std::thread([s, h, sent, toProxy] {
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    curl_slist_free_all(sent);
    curl_slist_free_all(toProxy);
    std::lock_guard lk(s->mu);
    if (rc != CURLE_OK) s->error = curl_easy_strerror(rc);
    s->done = true;
    s->cv.notify_all();
  });
  std::unique_ptr<ProxiedStream> out(new ProxiedStream(s));
  out->stop_ = ctx.OnDone([s] { s->abort(); });
  // Declared after out, so an early return releases the lock before out's destructor aborts, which
  // takes mu again.
  std::unique_lock lk(s->mu);
  // The connect has its own limit in libcurl; the head may take both.
  const auto head_limit = limits.connect + limits.first_byte;
  const auto came = [&] { return s->head || s->done || s->aborted; };
  // A first_byte of zero waits without limit. With the defaults the limit is 10 s + 30 s = 40 s.
  if (limits.first_byte.count() > 0 ? !s->cv.wait_for(lk, head_limit, came) : (s->cv.wait(lk, came), false)) {
    lk.unlock();
    return kx::Err(kxerr::Mixin(kxerr::Newf("GET {}: no response within {}", url,
                                            kxtime::FormatDuration(limits.first_byte)),
                                kxcurl::ErrNoResponse));
  }
  if (s->aborted) {
    lk.unlock();
    return kx::Err(ctx.Cause() ? ctx.Cause() : kxerr::New("transfer aborted"));
  }
  if (!s->head) return kx::Err(kxerr::New(s->error.empty() ? "no answer from the proxy" : s->error));
  return out;
}

ProxiedStream::~ProxiedStream() {
  // The abort must come before the join: a worker waiting on a full queue would otherwise never
  // end.
  s_->abort();
  if (s_->worker.joinable()) s_->worker.join();
}

int ProxiedStream::Status() const {
  std::lock_guard lk(s_->mu);
  return s_->status;
}

const std::map<std::string, std::string>& ProxiedStream::Headers() const {
  // Written before the head was complete, never after.
  return s_->headers;
}

kx::Result<size_t> ProxiedStream::Read(std::span<char> p) {
  std::unique_lock lk(s_->mu);
  const auto came = [&] { return !s_->chunks.empty() || s_->done || s_->aborted; };
  if (s_->stall.count() > 0 ? !s_->cv.wait_for(lk, s_->stall, came) : (s_->cv.wait(lk, came), false)) {
    lk.unlock();
    s_->abort();
    return kx::Err(kxerr::Wrapf(kxcurl::ErrStalled, "GET {}", s_->url));
  }
  // Queued bytes go out before an abort or a failure is reported. A 10-byte piece read with a
  // 4-byte p gives 4, 4 and 2 bytes.
  if (!s_->chunks.empty()) {
    std::string& front = s_->chunks.front();
    const size_t n = std::min(p.size(), front.size());
    std::copy_n(front.data(), n, p.data());
    front.erase(0, n);
    if (front.empty()) s_->chunks.pop_front();
    s_->buffered -= n;
    // Wakes onBody when it waits for room.
    s_->cv.notify_all();
    return n;
  }
  if (s_->aborted) return kx::Err(kxerr::New("transfer aborted"));
  if (!s_->error.empty()) return kx::Err(kxerr::New(s_->error));
  return size_t{0};
}

}  // namespace orvane::datactl::importer

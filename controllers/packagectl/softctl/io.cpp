/*
 * Computes SHA-256 digests of bytes passing through writers and readers, and renders URLs and HTTP
 * statuses for messages. The plain digest writer holds one OpenSSL context. The background one
 * copies input into blocks, sends them through a full queue to its own thread and takes emptied
 * ones back through a free queue, both under one mutex and condition variable. Its Sum joins that
 * thread before it reads the digest.
 */
#include "controllers/packagectl/softctl/io.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

namespace orvane::packagectl::softctl {

Sha256Writer::Sha256Writer() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

kxio::IOResult Sha256Writer::Write(std::string_view p) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p.data(), p.size());
  return {static_cast<int64_t>(p.size()), {}};
}

// Finalizes the context, so neither Write nor a second Sum may follow. The buffer starts at
// OpenSSL's largest digest size and shrinks to the 32 bytes of SHA-256.
Checksum Sha256Writer::Sum() {
  Checksum out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  out.resize(n);
  return out;
}

std::unique_ptr<Sha256Writer> Sha256Writer::Copy() const {
  auto out = std::make_unique<Sha256Writer>();
  EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(out->ctx_), static_cast<EVP_MD_CTX*>(ctx_));
  return out;
}

namespace {
constexpr size_t kHashBlock = 1 << 20;
// One block is in the writer's hand and three start in the free queue, which bounds the buffers at
// about 4 MiB.
constexpr int kHashBlocks = 4;
}  // namespace

BackgroundSha256Writer::BackgroundSha256Writer() {
  block_.reserve(kHashBlock);
  for (int i = 1; i < kHashBlocks; ++i) {
    free_.emplace_back();
    free_.back().reserve(kHashBlock);
  }
  hasher_ = std::thread([this] { run(); });
}

BackgroundSha256Writer::~BackgroundSha256Writer() { finish(); }

kxio::IOResult BackgroundSha256Writer::Write(std::string_view p) {
  for (size_t done = 0; done < p.size();) {
    // A full block is handed over at once, so there is room here and n is at least 1. With
    // 1,000,000 bytes in the block and 100,000 to write, 48,576 fill it and 51,424 begin the next.
    const size_t n = std::min(p.size() - done, kHashBlock - block_.size());
    block_.append(p.data() + done, n);
    done += n;
    if (block_.size() == kHashBlock) handOver();
  }
  return {static_cast<int64_t>(p.size()), {}};
}

void BackgroundSha256Writer::handOver() {
  std::unique_lock lock(mu_);
  full_.push_back(std::move(block_));
  cv_.notify_all();
  // Waiting releases the mutex, so the thread can hash a block and return it. This is what holds
  // back a writer faster than the hashing.
  cv_.wait(lock, [this] { return !free_.empty(); });
  block_ = std::move(free_.front());
  free_.pop_front();
  block_.clear();
}

void BackgroundSha256Writer::finish() {
  // Both Sum and the destructor come here; after the first join there is nothing left to do.
  if (!hasher_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    if (!block_.empty()) full_.push_back(std::move(block_));
    closed_ = true;
  }
  cv_.notify_all();
  hasher_.join();
}

Checksum BackgroundSha256Writer::Sum() {
  finish();
  return sum_.Sum();
}

void BackgroundSha256Writer::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !full_.empty() || closed_; });
    // Leaves only on an empty queue, so blocks queued before closed_ was set are still hashed.
    if (full_.empty()) return;
    std::string b = std::move(full_.front());
    full_.pop_front();
    // Hashing runs without the mutex. sum_ needs none: the other side touches it only after the
    // join.
    lock.unlock();
    (void)sum_.Write(b);  // cannot fail
    lock.lock();
    free_.push_back(std::move(b));
    cv_.notify_all();
  }
}

kxio::IOResult TeeWriter::Write(std::string_view p) {
  kxio::IOResult r = a_.Write(p);
  // When a_ fails or takes less than everything, b_ gets nothing.
  if (r.err || r.n < static_cast<int64_t>(p.size())) return r;
  return b_.Write(p);
}

kxio::IOResult HashingReader::Read(std::span<char> p) {
  kxio::IOResult r = src_.Read(p);
  if (r.n > 0)
    (void)sum_.Write(std::string_view(p.data(), static_cast<size_t>(r.n)));  // cannot fail
  return r;
}

kxio::IOResult BodyReader::Read(std::span<char> p) {
  auto n = s_.Read(p);
  if (!n) return {0, n.error()};
  // An empty p cannot tell the end from no progress, so it gives 0 without an error.
  if (*n == 0 && !p.empty()) return {0, kxio::ErrEOF};
  return {static_cast<int64_t>(*n), {}};
}

std::string redactedURL(const kxnet::kxurl::URL& u) {
  kxnet::kxurl::URL shown = u;
  if (shown.user) shown.user = kxnet::kxurl::UserInfo{"***", "", false};
  if (!shown.raw_query.empty() || shown.force_query) {
    shown.raw_query = "***";
    shown.force_query = false;
  }
  return shown.String();
}

std::string redactedURL(std::string_view raw) {
  auto u = kxnet::kxurl::Parse(raw);
  // A text that is no URL shows nothing of itself: it may be all secret.
  return u ? redactedURL(*u) : std::string("***");
}

std::string statusLine(int status) {
  static const std::map<int, std::string_view> kTexts = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kTexts.find(status);
  // An unlisted code stands alone: 418 gives "418".
  return std::to_string(status) +
         (it == kTexts.end() ? std::string() : " " + std::string(it->second));
}

}  // namespace orvane::packagectl::softctl

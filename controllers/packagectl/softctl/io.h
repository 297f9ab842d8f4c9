// The streams the endpoints and the registry copy through: a SHA-256 digest
// fed by writes or by reads on the way, and the body of an HTTP answer read
// as a stream. One thread at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "controllers/packagectl/softctl/registry.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxio/stream.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::packagectl::softctl {

class Sha256Writer final : public kxio::Writer {
 public:
  Sha256Writer();
  ~Sha256Writer() override;
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;

  kxio::IOResult Write(std::string_view p) override;
  Checksum Sum();
  // A digest that continues from this one's state.
  std::unique_ptr<Sha256Writer> Copy() const;

 private:
  void* ctx_;  // the library's digest context
};

// The SHA-256 digest of what is written, taken on a thread of its own, so
// that hashing a download overlaps receiving and storing it (alone it takes
// about a fifth of a download's time on the loopback). Writes are copied
// into blocks the thread hashes in order, a few blocks ahead at most.
class BackgroundSha256Writer final : public kxio::Writer {
 public:
  BackgroundSha256Writer();
  ~BackgroundSha256Writer() override;
  BackgroundSha256Writer(const BackgroundSha256Writer&) = delete;
  BackgroundSha256Writer& operator=(const BackgroundSha256Writer&) = delete;

  kxio::IOResult Write(std::string_view p) override;
  // Waits until every byte written is hashed. Once; no writes after it.
  Checksum Sum();

 private:
  void handOver();
  void finish();
  void run();

  Sha256Writer sum_;
  std::string block_;  // filled by the writer
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_, free_;
  bool closed_ = false;
  std::thread hasher_;
};

// Writes every byte to both; the first failing side ends the write.
class TeeWriter final : public kxio::Writer {
 public:
  TeeWriter(kxio::Writer& a, kxio::Writer& b) : a_(a), b_(b) {}
  kxio::IOResult Write(std::string_view p) override;

 private:
  kxio::Writer& a_;
  kxio::Writer& b_;
};

// Hands every byte read to the digest as well.
class HashingReader final : public kxio::Reader {
 public:
  HashingReader(kxio::Reader& src, Sha256Writer& sum) : src_(src), sum_(sum) {}
  kxio::IOResult Read(std::span<char> p) override;

 private:
  kxio::Reader& src_;
  Sha256Writer& sum_;
};

// The body of an answer; its end is ErrEOF.
class BodyReader final : public kxio::Reader {
 public:
  explicit BodyReader(kxcurl::Stream& s) : s_(s) {}
  kxio::IOResult Read(std::span<char> p) override;

 private:
  kxcurl::Stream& s_;
};

// A URL as it may be shown in records and errors: its user information and
// its query, where access tokens travel, become "***".
std::string redactedURL(const kxnet::kxurl::URL& u);
std::string redactedURL(std::string_view raw);

// "404 Not Found" and the like.
std::string statusLine(int status);

}  // namespace orvane::packagectl::softctl

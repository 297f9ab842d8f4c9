// The S3 access object of one storage: the storage's S3 settings turned
// into a connection (endpoint, region, path-style addressing, credentials,
// signing), with the same preparation for every request: the default
// bucket, the storage's key prefix in front of every key (and taken off the
// keys that come back), and errors typed by kxs3 so that callers test them
// with kxs3::IsNotFound, IsPermissionError and IsCredentialsError.
//
// Every call is bounded in time (connect, first byte, stall) and retried as
// the S3 SDKs' standard mode retries: throttling, 5xx answers and failed
// connections, at most three attempts, with jittered exponential back-off,
// under a retry budget that the client's calls share. The last attempt's
// error is the call's, its text as the service gave it.
//
// Thread safety: a Client does not change after New, but for its retry
// budget (under its own lock), and is shared by every thread of its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/datactl/cfg/storage.h"
#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/shared/s3c/credentials.h"
#include "util/kxctx/kxctx.h"
#include "util/kxio/stream.h"
#include "util/kxlog/kxlog.h"
#include "util/kxs3/kxs3.h"

namespace orvane::kxcurl {
class Stream;
}

namespace orvane::datactl::shared::s3c {

class Client;

// A seekable reader of one object through open-ended ranged requests: reads
// go on from the open response while they are contiguous, forward gaps up to
// MinForwardSeek bytes are read and discarded, other moves open a new range.
// Reading at the size gives end of input with no request. Destroying the
// reader closes its open response. One thread at a time.
class ObjectReader final : public kxio::Reader {
 public:
  ~ObjectReader() override;
  const std::string& Name() const { return key_; }
  uint64_t Size() const { return size_; }
  void MinForwardSeek(int64_t n) { min_forward_seek_ = n; }

  kxio::IOResult Read(std::span<char> p) override;
  kx::Result<int64_t> Seek(int64_t offset, kxio::Whence whence);
  // Leaves the position alone (but moves the open response).
  kxio::IOResult ReadAt(std::span<char> p, int64_t offset);

 private:
  friend class Client;
  ObjectReader(const kxctx::Context& ctx, Client& client, std::string key, uint64_t size,
               int64_t pos);
  kxerr::Error check(int64_t offset) const;
  kxio::IOResult readAt(std::span<char> p, int64_t offset);

  kxctx::Context ctx_;
  Client& client_;
  std::string key_;
  uint64_t size_;
  int64_t pos_;
  int64_t min_forward_seek_ = 0;
  std::unique_ptr<kxcurl::Stream> body_;  // the open response, or null
  int64_t body_offset_ = 0;               // object offset of body_'s next byte
};

// How the calls of a client are retried.
struct RetrySettings {
  // Default 3. Attempts of one call in all, the first included; 1 retries
  // nothing.
  int max_attempts = 3;
  // Default 1 s. Before its n-th retry a call waits a random share of
  // min(base_delay * 2^n, max_delay).
  std::chrono::nanoseconds base_delay = std::chrono::seconds(1);
  // Default 20 s. The longest wait before a retry.
  std::chrono::nanoseconds max_delay = std::chrono::seconds(20);
  // Default 500. The client's retry budget in tokens, shared by its calls:
  // a retry takes retry_cost and is not made when fewer are left; a call
  // that succeeds at once returns one token, one that succeeds after
  // retries returns what they took; never above this.
  int budget = 500;
  // Default 5. The tokens one retry takes.
  int retry_cost = 5;
};

struct Settings {
  cfg::S3StorageConfig S3;  // filled with defaults and validated
  // Applied to the S3 client's options before the Client's own.
  std::vector<kxs3::ClientOption> S3Options;
  // The limit of a call without a context, and of connecting and idling.
  std::chrono::nanoseconds DefaultTimeout{0};
  // Default 10 s. Limit of a connect with its TLS handshake; DefaultTimeout
  // when that is shorter.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
  // Default 30 s; 0: none. A request fails when the answer has not begun
  // this long after it was sent (kxcurl's first-byte limit): well inside
  // the minute that a client of the API gives a call that waits on S3.
  std::chrono::nanoseconds first_byte_limit = std::chrono::seconds(30);
  // Default 60 s; 0: none. A request fails once no byte has moved either way
  // for this long (kxcurl's stall limit), and a read of an object once it
  // has waited this long for a byte; there is no total limit.
  std::chrono::nanoseconds stall_limit = std::chrono::seconds(60);
  RetrySettings retry;
  // Replaces the credentials the settings name (tests, other sources).
  CredentialsProvider credentials;
  // Where the start-up and credential warnings go.
  kxlog::Logger log = kxlog::Nop();
};

struct HeadObjectOutput {
  int64_t content_length = 0;
  std::string etag;
  std::chrono::system_clock::time_point last_modified;  // the epoch when not given
  std::string checksum_sha256;  // base64, when the service keeps one
  std::string content_type;
  std::map<std::string, std::string> metadata;
};

struct GetObjectInput {
  std::string bucket;
  std::string key;
  std::string range;  // "bytes=a-b", "bytes=a-"; empty for the whole object
};
struct GetObjectOutput {
  std::string body;
  int64_t content_length = 0;
  std::string content_range;
  std::string etag;
};

struct PutObjectInput {
  std::string bucket;
  std::string key;
  std::string_view body;
  std::string content_type;
};
struct PutObjectOutput {
  std::string etag;
  std::string checksum_sha256;
};

struct ListObjectsV2Input {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  int max_keys = 0;
  std::string continuation_token;
  std::string start_after;
};
struct ObjectEntry {
  std::string key;
  int64_t size = 0;
  std::string etag;
  std::chrono::system_clock::time_point last_modified;  // the epoch when not given
};
struct ListObjectsV2Output {
  std::vector<ObjectEntry> contents;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_continuation_token;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
  std::string checksum_sha256;
};
struct Part {
  int part_number = 0;
  std::string etag;
  int64_t size = 0;
};
struct ListPartsInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  int max_parts = 0;
  int part_number_marker = 0;
};
struct ListPartsOutput {
  std::string key;
  std::vector<Part> parts;
  bool is_truncated = false;
  int next_part_number_marker = 0;
};
struct MultipartUpload {
  std::string key;
  std::string upload_id;
};
struct ListMultipartUploadsInput {
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
};
struct ListMultipartUploadsOutput {
  std::vector<MultipartUpload> uploads;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
// A presigned request: fetch url with method and these headers.
struct PresignedRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::vector<std::string>> signed_header;
};

class Client {
 public:
  // Errors: "invalid endpoint URL: ..." (scheme, host, resolution),
  // "presign client: ..." for the presign endpoint.
  static kx::Result<std::shared_ptr<Client>> New(std::string storage_id, Settings settings);
  ~Client();

  const std::string& DefaultBucket() const;
  const std::string& StorageID() const;

  // Runs fn(ctx) under a context limited to DefaultTimeout, for a call that
  // has no context of its own; a fault when that timeout is zero.
  template <class F>
  auto UnderDefaultTimeout(F&& fn) const {
    auto [ctx, cancel] = defaultContext();
    struct Release {
      kxctx::CancelFunc& f;
      ~Release() { f(); }
    } release{cancel};
    return std::forward<F>(fn)(std::as_const(ctx));
  }

  // Every call runs under the caller's context; a call without one of its own
  // goes through UnderDefaultTimeout. A bucket left empty is the default one.
  kxerr::Error HeadBucket(const kxctx::Context& ctx, const std::string& bucket = "");
  // Not found is (false, no error).
  kx::Result<bool> BucketExists(const kxctx::Context& ctx, const std::string& bucket);
  // The bucket as named: no default.
  kxerr::Error CreateBucket(const kxctx::Context& ctx, const std::string& bucket);

  // Asks the service for the SHA-256 checksum too.
  kx::Result<HeadObjectOutput> HeadObject(const kxctx::Context& ctx, const std::string& key,
                                          const std::string& bucket = "");
  kx::Result<GetObjectOutput> GetObject(const kxctx::Context& ctx, GetObjectInput in);
  // With a SHA-256 checksum the service verifies, unless integrity checks
  // are off for the storage.
  kx::Result<PutObjectOutput> PutObject(const kxctx::Context& ctx, PutObjectInput in);
  kxerr::Error DeleteObject(const kxctx::Context& ctx, const std::string& key,
                            const std::string& bucket = "");
  // Keys come back without the storage's key prefix.
  kx::Result<ListObjectsV2Output> ListObjectsV2(const kxctx::Context& ctx, ListObjectsV2Input in);

  // A URL that fetches the object for the settings' URL lifetime; internal
  // ones are for the endpoint, the others for the presign endpoint.
  kx::Result<std::string> PresignGetObject(const std::string& key, bool internal,
                                           const std::string& bucket = "");

  // Not found is (false, no error).
  kx::Result<bool> ObjectExists(const kxctx::Context& ctx, const std::string& key);

  // The upload id.
  kx::Result<std::string> CreateMultipartUpload(const kxctx::Context& ctx, const std::string& key,
                                                const std::string& bucket = "");
  // The part's ETag.
  kx::Result<std::string> UploadPart(const kxctx::Context& ctx, const std::string& key,
                                     const std::string& upload_id, int part_number,
                                     std::string_view body, const std::string& bucket = "");
  // The object's ETag.
  kx::Result<std::string> CompleteMultipartUpload(const kxctx::Context& ctx, const std::string& key,
                                                  const std::string& upload_id,
                                                  const std::vector<CompletedPart>& parts,
                                                  const std::string& bucket = "");
  kxerr::Error AbortMultipartUpload(const kxctx::Context& ctx, const std::string& key,
                                    const std::string& upload_id, const std::string& bucket = "");
  // Keys, markers and prefixes come back without the key prefix.
  kx::Result<ListMultipartUploadsOutput> ListMultipartUploads(const kxctx::Context& ctx,
                                                              ListMultipartUploadsInput in);
  // One page; in is not changed.
  kx::Result<ListPartsOutput> ListParts(const kxctx::Context& ctx, const ListPartsInput& in);
  // Every part, in pages of 1000 under one context; on an error of a later
  // page, the parts read so far beside it. in gets the page size and the
  // last marker.
  std::pair<std::vector<Part>, kxerr::Error> ListAllParts(const kxctx::Context& ctx,
                                                          ListPartsInput& in);
  // One page of uploads listed with the key as prefix; a match needs the key
  // exactly (and the id, when given). Not found is (nullopt, no error).
  kx::Result<std::optional<MultipartUpload>> MultipartUploadExists(
      const kxctx::Context& ctx, const std::string& key, const std::string& upload_id = "");
  // A reader of the object at pos, after a head request for its size;
  // errors "failed to open S3 object %q: ...". The reader's requests run
  // under ctx, which must outlive it.
  kx::Result<std::unique_ptr<ObjectReader>> OpenObjectAt(const kxctx::Context& ctx,
                                                         const std::string& key, int64_t pos);
  kx::Result<std::unique_ptr<ObjectReader>> OpenObject(const kxctx::Context& ctx,
                                                       const std::string& key) {
    return OpenObjectAt(ctx, key, 0);
  }

  // A presigned PUT of one part of a multipart upload; a content length
  // above 0 is signed too, so the part must have exactly that size.
  kx::Result<PresignedRequest> PresignUploadPart(const std::string& key,
                                                 const std::string& upload_id, int part_number,
                                                 bool internal, const std::string& bucket = "",
                                                 int64_t content_length = 0);

 private:
  struct Conn;
  struct Call;
  Client() = default;
  static kx::Result<std::unique_ptr<Conn>> connect(const cfg::S3ServiceConfig& svc,
                                                   const Settings& settings);
  // One call with its retries.
  kx::Result<struct RawResponse> send(const kxctx::Context& ctx, std::string_view op, Call& call);
  kx::Result<struct RawResponse> sendOnce(const kxctx::Context& ctx, std::string_view op, Call& call);
  // Takes the tokens of one retry from the budget; false when too few are
  // left.
  bool takeRetry();
  // Returns the tokens of a call that succeeded after taking retried.
  void succeeded(int retried);
  std::string bucketOr(const std::string& bucket) const;
  friend class ObjectReader;
  // An open response of the object from the range on.
  kx::Result<std::unique_ptr<kxcurl::Stream>> openRange(const kxctx::Context& ctx,
                                                        const std::string& key,
                                                        const std::string& range);
  kx::Result<PresignedRequest> presign(const std::string& method, const std::string& key,
                                       std::vector<std::pair<std::string, std::string>> query,
                                       bool internal, const std::string& bucket,
                                       int64_t content_length = 0);
  std::pair<kxctx::Context, kxctx::CancelFunc> defaultContext() const;

  std::string storage_id_;
  Settings settings_;
  std::unique_ptr<Conn> main_;
  std::unique_ptr<Conn> presign_;  // null when the presign endpoint is the endpoint

  std::mutex budget_mu_;
  int budget_ = 0;  // guarded by budget_mu_: the tokens left
};

// The existence test of FindFreeName for an S3 storage: a key exists when an
// unfinished multipart upload has exactly that key or an object does. Check
// failures are logged at error level with the key and returned.
shared::ExistsCheck S3ItemExists(const kxctx::Context& ctx, std::shared_ptr<Client> client,
                                 kxlog::Logger log);

}  // namespace orvane::datactl::shared::s3c

// The driver of an S3 storage: items are objects of one bucket below the
// storage's key prefix, reached through the storage's S3 access object.
// Hashes come from the object's ETag, its stored SHA-256 or a SHA-256 read
// here, by the storage's checksum mode; uploads are multipart uploads whose
// parts clients send straight to the bucket; downloads are presigned GETs.
//
// Thread safety: the driver keeps no mutable state; every operation may run
// on several threads at once. An s3Stream is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controllers/datactl/cfg/storage.h"
#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/storagectl/driver.h"
#include "util/kxlog/kxlog.h"
#include "util/kxrand/kxrand.h"

namespace orvane::datactl::storagectl {

struct S3DriverOptions {
  cfg::StorageID storage_id;
  cfg::S3StorageConfig s3;  // with defaults
  std::chrono::nanoseconds request_timeout{0};  // of calls without a caller's context
  uint64_t max_speed = 0;                       // bytes per second; 0 is no limit
  kxlog::Logger logger = kxlog::Nop();          // the controller's
  std::shared_ptr<kxrand::RandomIntn> random;   // fresh upload names; absent: a source of its own
  datactl::shared::s3c::CredentialsProvider credentials;  // empty: the settings' references
};

class drvS3 final : public driver, public lister, public uploader, public downloader, public streamer {
 public:
  drvS3(S3DriverOptions opts, std::shared_ptr<datactl::shared::s3c::Client> client);

  indexResult Index(const kxctx::Context& ctx, const std::shared_ptr<kxio::ProgressWriter>& progress,
                    const kinds::BlobIndexV1& request, const std::string& destination) override;
  std::string Join(const std::vector<std::string>& parts) const override;
  kxerr::Error Remove(const kxctx::Context& ctx, const std::string& itemName) override;

  std::string Delimiter() const override { return opts_.s3.KeyNameDelimiter; }
  // Errors are wrapped "s3.List()"; nothing below the location reads "S3
  // location does not exist".
  kx::Result<std::vector<ListItem>> List(const kxctx::Context& ctx,
                                         const std::string& location) override;

  kx::Result<SignedURL> DownloadURL(const kxctx::Context& ctx, const std::string& itemName,
                                    const downloadURLOptions& options) override;
  // The stream's requests run under ctx, which must outlive it.
  kx::Result<std::shared_ptr<StreamSource>> OpenStream(const kxctx::Context& ctx,
                                                       const std::string& itemName,
                                                       int64_t offset) override;

  kx::Result<struct ChunkUploadURL> ChunkUploadURL(const kxctx::Context& ctx,
                                                   const uploadURLOptions& options,
                                                   const UploadInfo& upload, uint64_t partNumber,
                                                   uint64_t start, uint64_t end) override;
  // Completes from the parts the bucket lists; a completed object counts as
  // done; parts that do not add up to the size leave the upload unfinished.
  kxerr::Error FinalizeUpload(const kxctx::Context& ctx, const UploadInfo& upload,
                              const std::shared_ptr<kxio::ProgressWriter>& progress) override;
  kx::Result<UploadResult> GetUploadResult(
      const kxctx::Context& ctx, const uploadState* state, const UploadInfo& upload,
      const std::shared_ptr<kxio::ProgressWriter>& progress) override;
  kx::Result<UploadInfo> InitUpload(const kxctx::Context& ctx, const std::string& itemName,
                                    const std::string& uploadID, uint64_t size) override;

  const std::shared_ptr<datactl::shared::s3c::Client>& Client() const { return client_; }

 private:
  kx::Result<UploadResult> checksum(const kxctx::Context& ctx, const std::string& key,
                                    uint64_t requestLimit,
                                    const std::shared_ptr<kxio::ProgressWriter>& progress);
  kx::Result<UploadResult> headChecksum(const std::string& key, bool etag,
                                        const std::shared_ptr<kxio::ProgressWriter>& progress);
  kx::Result<UploadResult> computeSHA256(const kxctx::Context& ctx, const std::string& key,
                                         uint64_t requestLimit,
                                         const std::shared_ptr<kxio::ProgressWriter>& progress);
  kx::Result<std::vector<ListItem>> listLocation(const kxctx::Context& ctx,
                                                 const std::string& location);
  kx::Result<UploadInfo> loadS3UploadInfo(const kxctx::Context& ctx, const std::string& item,
                                          const std::string& uploadID, uint64_t size);

  const S3DriverOptions opts_;
  const kxlog::Logger logger_;
  const std::shared_ptr<datactl::shared::s3c::Client> client_;
};

// The driver of a controller's S3 storage, with its bucket made sure to
// exist when the settings ask for it. Errors are wrapped "S3 driver".
kx::Result<std::shared_ptr<drvS3>> newS3Driver(S3DriverOptions opts);

}  // namespace orvane::datactl::storagectl

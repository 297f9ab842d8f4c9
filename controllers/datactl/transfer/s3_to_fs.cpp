#include <fcntl.h>

#include <algorithm>

#include "controllers/datactl/shared/blob_item.h"
#include "controllers/datactl/shared/ratelimit.h"
#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/transfer/driver_steps.h"
#include "util/kxfs/kxfs.h"
#include "util/kxio/kxio.h"
#include "util/kxs3/kxs3.h"

namespace orvane::datactl::transfer {

namespace {

// Requests signed without a digest of their body, the put's checksum step
// left in place (the stock unsigned-payload option drops it too).
kxs3::ClientOption unsignedPayloadWithChecksum() {
  return [](kxs3::ClientOptions& o) {
    o.api_options.push_back([](kxs3::Stack& s) {
      std::erase(s.finalize, std::string(kxs3::kStepComputePayloadHash));
      if (std::find(s.finalize.begin(), s.finalize.end(), kxs3::kStepUnsignedPayload) == s.finalize.end()) {
        s.finalize.insert(s.finalize.begin(), std::string(kxs3::kStepUnsignedPayload));
      }
    });
  };
}

}  // namespace

kx::Result<std::shared_ptr<datactl::shared::s3c::Client>> newDriverClient(
    const cfg::StorageConfig& storage, const kxlog::Logger& logger,
    std::chrono::nanoseconds timeout, bool unsignedPayload, std::chrono::nanoseconds stallLimit) {
  datactl::shared::s3c::Settings s;
  s.stall_limit = stallLimit;
  // Uploads are signed without a digest of their body: a put carries its
  // SHA-256 checksum for the service to verify, and parts need none.
  if (unsignedPayload) s.S3Options.push_back(unsignedPayloadWithChecksum());
  s.S3 = storage.S3;
  s.DefaultTimeout = timeout;
  s.log = logger;
  return datactl::shared::s3c::Client::New(storage.ID, std::move(s));
}

// Only the store's word that the object is not there marks the source
// broken: a refusal (403, a quota, credentials that cannot be loaded), a
// throttled or failed answer say nothing about the data, and the check fails
// instead.
kx::Result<bool> s3SourceIsValid(datactl::shared::s3c::Client& client, const kxctx::Context& ctx,
                                 const std::string& key) {
  auto exists = client.ObjectExists(ctx, key);
  if (exists) return *exists;
  return kx::Err(exists.error());
}

namespace {

class drvS3toFS final : public transferDriver {
 public:
  drvS3toFS(const DriverEnv& env, std::shared_ptr<datactl::shared::s3c::Client> client)
      : client_(std::move(client)),
        src_(env.Tr.Src),
        dst_{env.Tr.dst, env.random},
        ctl_(env.Task.Ctl),
        max_speed_(env.Task.Ctl.MaxSpeedBytes) {}

  kxerr::Error measure(const kxctx::Context& ctx, kxio::ProgressWriter& progress, const kinds::BlobCopyV1& bc) {
    auto head = client_->HeadObject(ctx, bc.Source.path);
    if (!head) return head.error();
    size_ = head->content_length;
    progress.SetTotalSize(size_);
    return {};
  }
  kxerr::Error initUnderDefaultTimeout(kxio::ProgressWriter& progress, const kinds::BlobCopyV1& bc) {
    return client_->UnderDefaultTimeout([&](const kxctx::Context& ctx) { return measure(ctx, progress, bc); });
  }
  // An object of another size than its blob (replaced, cut short) is the
  // blob's data lost, as a file-system source's item is.
  kxerr::Error init(const kxctx::Context& ctx, const kxlog::Logger& logger, kxio::ProgressWriter& progress,
                    const kinds::BlobCopyV1& bc) {
    if (kxerr::Error err = measure(ctx, progress, bc)) return err;
    return shared::CheckBlobItem(logger, src_.ID, bc.Source.ID(), bc.Source.path, bc.Source.size_bytes.Value(),
                                 static_cast<uint64_t>(size_));
  }

  kx::Result<std::string> ItemName(const kxctx::Context&, const kxlog::Logger&, const kinds::BlobCopyV1& bc) override {
    return dst_.itemName(bc);
  }
  kxerr::Error Remove(const kxlog::Logger& logger, const std::string& item) override {
    return dst_.remove(logger, item);
  }
  kx::Result<bool> SourceIsValid(const kxctx::Context& ctx, const kxlog::Logger&, const kinds::BlobCopyV1& bc) override {
    return s3SourceIsValid(*client_, ctx, bc.Source.path);
  }

  kxerr::Error Transfer(const kxctx::Context& ctx, const kxlog::Logger& logger,
                        const std::shared_ptr<kxio::ProgressWriter>& progress, const kinds::BlobCopyV1& bc,
                        const std::string& item) override {
    kxerr::Error err = transfer(ctx, logger, *progress, bc, item);
    if (err && kxs3::IsNotFound(err)) return kxerr::Mixin(err, kxfs::ErrNotExist);
    return err;
  }

 private:
  kxerr::Error transfer(const kxctx::Context& ctx, const kxlog::Logger& logger0, kxio::ProgressWriter& progress,
                        const kinds::BlobCopyV1& bc, const std::string& item) {
    if (auto err = init(ctx, logger0, progress, bc)) return err;
    kxlog::Logger logger = logger0.With(kxlog::String("itemName", item));
    auto fail = [&](std::string_view text, const kxerr::Error& err) {
      logger.Error(text, kxlog::Err(err));
      return kxerr::Wrap(err, text);
    };
    auto slash = item.rfind('/');
    auto dir = dst_.absPath(slash == std::string::npos ? std::string() : item.substr(0, slash));
    if (!dir) return fail("failed to create destination file directory", dir.error());
    if (auto err = kxfs::MkdirAll(*dir, 0700)) return fail("failed to create destination file directory", err);
    auto file = dst_.cfg.FS.FS()->OpenFile(item, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file) return fail("failed to open destination file", file.error());
    kxerr::Error result = copy(ctx, logger, progress, bc, **file, fail);
    closeAndLog(**file, &result, logger, "failed to close destination file");
    return result;
  }

  template <class Fail>
  kxerr::Error copy(const kxctx::Context& ctx, const kxlog::Logger& logger, kxio::ProgressWriter& progress,
                    const kinds::BlobCopyV1& bc, kxio::OsFile& file, Fail& fail) {
    auto offset = file.Seek(0, kxio::Whence::kEnd);
    if (!offset) return fail("failed to read destination file size", offset.error());
    progress.SetBytesWritten(*offset);
    auto object = client_->OpenObjectAt(ctx, bc.Source.path, *offset);
    if (!object) return fail("failed to open source S3 object", object.error());
    std::shared_ptr<kxio::Reader> reader = std::move(*object);
    reader = shared::RateLimitReader(ctx, reader, shared::RateLimitBucket(bc.MaxSpeed()));
    reader = shared::RateLimitReader(ctx, reader, shared::RateLimitBucket(max_speed_));
    logger.Debug("transferring data from S3 to FS storage");
    FileAndProgress w(file, progress);
    auto copied = kxio::CopyBufferSize(w, *reader, copyBufferOf(ctl_, lowerLimit(bc.MaxSpeed(), max_speed_)));
    if (copied.err) {
      logger.Error("data copy from S3 to FS failed", kxlog::Err(copied.err));
      return copied.err;
    }
    // A body that ends early (the object replaced by a shorter one, a peer
    // that closes the response cleanly) must not be stored as the blob.
    int64_t got = *offset + copied.n;
    if (size_ > 0 && got != size_) {
      auto err = kxerr::Newf("downloaded {} bytes of S3 object of {} bytes", got, size_);
      logger.Error("data copy from S3 to FS failed", kxlog::Err(err));
      return err;
    }
    return {};
  }

  std::shared_ptr<datactl::shared::s3c::Client> client_;
  cfg::StorageConfig src_;
  FsDestination dst_;
  int64_t size_ = 0;
  cfg::Common ctl_;
  uint64_t max_speed_;
};

}  // namespace

kx::Result<std::shared_ptr<transferDriver>> newS3toFSDriver(const DriverEnv& env,
                                                            const kxlog::Logger& logger) {
  auto client = newDriverClient(env.Tr.Src, logger.Named("s3"), env.Task.Ctl.Timeouts->Request, false,
                                env.stall_limit);
  if (!client) return kx::Err(kxerr::Wrap(client.error(), "failed to init S3->FS driver"));
  return std::make_shared<drvS3toFS>(env, *client);
}

taskResult newTaskS3toFS(const DriverEnv& env, const kxlog::Logger& logger,
                         const kinds::BlobCopyV1& bc) {
  if (auto err = checkBlobCopy(bc)) return kx::Err(err);
  auto progress = kxio::NewProgressWriter(0, 0);
  auto made = newS3toFSDriver(env, logger);
  if (!made) return kx::Err(kxerr::Wrap(made.error(), "failed to initialize S3->FS transfer driver"));
  auto drv = std::static_pointer_cast<drvS3toFS>(*made);
  // Under the client's own limit, not without one: the request's handler
  // waits for this.
  (void)drv->initUnderDefaultTimeout(*progress, bc);
  return newTaskTransfer(env.Task, logger, progress, drv, bc);
}

}  // namespace orvane::datactl::transfer

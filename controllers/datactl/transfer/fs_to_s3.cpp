/*
 * Uploads a blob's file from a file-system storage to an S3 bucket, in one put or as a multipart
 * upload that can be resumed. Transfer first asks the bucket what is already there: a finished
 * object ends the work, an open upload is continued, and otherwise the file's size against the put
 * limit picks runPut or runMultipart. In a multipart upload, worker threads take the missing parts
 * from a shared list and write the etags into a table that completes the object. The ID of the
 * open upload is kept under a mutex, so that OpenUpload can report it and AbortUpload can later be
 * given it.
 */
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "controllers/datactl/shared/ratelimit.h"
#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/transfer/driver_steps.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxio/kxio.h"
#include "util/kxs3/kxs3.h"
#include "util/kxtime/kxtime.h"

namespace orvane::datactl::transfer {

kx::Result<std::shared_ptr<datactl::shared::s3c::Client>> newDriverClient(
    const cfg::StorageConfig& storage, const kxlog::Logger& logger,
    std::chrono::nanoseconds timeout, bool unsignedPayload, std::chrono::nanoseconds stallLimit);

namespace {

// S3 refuses parts under 5 MiB, the last one excepted, and more than 10,000 parts in one upload;
// partSize works from both numbers.
constexpr int64_t kMinPartSize = 5 << 20;
constexpr int kMaxParts = 10000;
// Counts the first attempt too, so a part is sent at most three times in one uploadPart call.
constexpr int kUploadPartMaxTries = 3;
constexpr auto kUploadPartRetryDelay = std::chrono::milliseconds(500);
// The most that is read between two progress updates, 256 KiB.
constexpr size_t kReadChunk = 256 << 10;

// Only a 400 answer that names IncompleteBody, where fewer bytes arrived than were announced, is
// worth sending again here. Other errors, a stall among them, end the part at once.
bool canRetryUploadPart(const kxerr::Error& err) {
  return kxs3::StatusCode(err) == 400 && err.String().find("IncompleteBody") != std::string::npos;
}

// Reads exactly out.size() bytes through r, counting each piece into the
// progress as it comes.
kxerr::Error readCounted(kxio::Reader& r, std::string& out, kxio::ProgressWriter& progress) {
  // A 300 KiB buffer is filled by a read of up to 256 KiB and then the rest. Bytes are counted
  // before the error is looked at, because one read may return both. End of file is fine once the
  // buffer is full; before that the source is shorter than expected, and the caller gets
  // ErrUnexpectedEOF. An empty buffer succeeds without a read.
  size_t filled = 0;
  while (filled < out.size()) {
    size_t want = std::min(kReadChunk, out.size() - filled);
    auto got = r.Read(std::span<char>(out.data() + filled, want));
    if (got.n > 0) {
      filled += static_cast<size_t>(got.n);
      progress.UpdateBytesWritten(got.n);
    }
    if (got.err) {
      if (kxerr::Is(got.err, kxio::ErrEOF) && filled == out.size()) break;
      if (kxerr::Is(got.err, kxio::ErrEOF)) return kxio::ErrUnexpectedEOF;
      return got.err;
    }
  }
  return {};
}

class drvFStoS3 final : public transferDriver {
 public:
  drvFStoS3(const DriverEnv& env, std::shared_ptr<datactl::shared::s3c::Client> client)
      : client_(std::move(client)),
        src_{env.Tr.Src},
        dst_(env.Tr.dst),
        random_(env.random),
        max_speed_(env.Task.Ctl.MaxSpeedBytes),
        stall_limit_(env.stall_limit) {}

  kxerr::Error init(const kxlog::Logger& logger, kxio::ProgressWriter& progress, const kinds::BlobCopyV1& bc) {
    return src_.init(logger, progress, bc);
  }

  kx::Result<std::string> ItemName(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                   const kinds::BlobCopyV1& bc) override {
    // S3ItemExists serves as the test for whether a candidate name is already taken in the bucket.
    return shared::FindFreeName(dst_.ID, "", bc.Source.extension, *random_,
                                datactl::shared::s3c::S3ItemExists(ctx, client_, logger));
  }
  kx::Result<bool> SourceIsValid(const kxctx::Context&, const kxlog::Logger&, const kinds::BlobCopyV1& bc) override {
    return src_.sourceIsValid(bc);
  }

  // Takes no context from the caller: each request runs under the client's default timeout, so
  // cleanup can still go ahead after the transfer's own context has ended. An open upload is
  // looked for first, and aborting it ends the method. If there is neither an upload nor an
  // object, that counts as success, so a repeated call does no harm.
  kxerr::Error Remove(const kxlog::Logger& logger, const std::string& item) override {
    logger.Info("removing object from S3 bucket", kxlog::String("itemName", item));
    auto upload = client_->UnderDefaultTimeout(
        [&](const kxctx::Context& ctx) { return client_->MultipartUploadExists(ctx, item); });
    if (!upload) {
      logger.Error("failed to check if multipart upload exists in S3 for blob", kxlog::Err(upload.error()));
      return upload.error();
    }
    if (upload->has_value()) {
      kxerr::Error err = client_->UnderDefaultTimeout([&](const kxctx::Context& ctx) {
        return client_->AbortMultipartUpload(ctx, item, (*upload)->upload_id);
      });
      if (err) logger.Error("failed to rollback multipart upload", kxlog::Err(err));
      else logger.Info("multipart upload rollback done");
      return err;
    }
    auto exists =
        client_->UnderDefaultTimeout([&](const kxctx::Context& ctx) { return client_->ObjectExists(ctx, item); });
    if (!exists) {
      logger.Error("failed to check if S3 object exists for blob", kxlog::Err(exists.error()));
      return exists.error();
    }
    if (!*exists) return {};
    kxerr::Error err =
        client_->UnderDefaultTimeout([&](const kxctx::Context& ctx) { return client_->DeleteObject(ctx, item); });
    if (err) logger.Error("failed to rollback uploaded object");
    else logger.Info("object rollback done");
    return err;
  }

  // Returns a copy made under the lock, so it can be called while Transfer runs on another thread.
  std::string OpenUpload() const override {
    std::lock_guard lock(mu_);
    return open_upload_;
  }

  // Works on the upload ID it is given, where Remove looks one up by item name.
  kxerr::Error AbortUpload(const kxlog::Logger& logger, const std::string& item,
                           const std::string& uploadID) override {
    logger.Info("aborting multipart upload", kxlog::String("itemName", item), kxlog::String("uploadID", uploadID));
    kxerr::Error err = client_->UnderDefaultTimeout(
        [&](const kxctx::Context& ctx) { return client_->AbortMultipartUpload(ctx, item, uploadID); });
    // The store no longer knows the upload: it is gone.
    if (err && kxs3::IsNotFound(err)) return {};
    if (err) logger.Error("failed to rollback multipart upload", kxlog::Err(err));
    else logger.Info("multipart upload rollback done");
    return err;
  }

  kxerr::Error Transfer(const kxctx::Context& ctx, const kxlog::Logger& logger,
                        const std::shared_ptr<kxio::ProgressWriter>& progress, const kinds::BlobCopyV1& bc,
                        const std::string& item) override {
    // Forgets the ID of an earlier run, so that a failure before any upload is open does not
    // report an old one.
    setOpenUpload({});
    if (auto err = init(logger, *progress, bc)) return err;
    auto exists = client_->ObjectExists(ctx, item);
    if (!exists) return kxerr::Wrap(exists.error(), "failed to check if object already exists in ");
    // An earlier run already finished this object, so a repeated Transfer succeeds without sending
    // anything.
    if (*exists) return {};
    auto upload = client_->MultipartUploadExists(ctx, item);
    if (!upload) {
      return kxerr::Wrapf(upload.error(), "failed to check if multipart upload for item {} exists",
                          kxfmt::Quote(item));
    }
    // An open upload is continued whatever the file's size. Without one, a put limit of 64 MiB
    // sends a file of exactly 64 MiB in a single put, and one byte more makes it multipart.
    if (upload->has_value() || src_.size > putLimit()) {
      std::string id = upload->has_value() ? (*upload)->upload_id : std::string();
      if (auto err = runMultipart(ctx, logger, *progress, item, id, bc)) {
        return kxerr::Wrap(err, "failed to transfer data using multipart upload");
      }
      return {};
    }
    if (auto err = runPut(ctx, logger, *progress, item, bc)) {
      return kxerr::Wrap(err, "failed to transfer data using simple put request");
    }
    return {};
  }

 private:
  int64_t putLimit() const { return dst_.S3.TransferPutSizeLimit.Int64(); }

  // Each call opens the file anew, which gives every part its own read position while workers run
  // side by side.
  kx::Result<std::shared_ptr<kxio::ReadSeekCloser>> openSrcFile(const kxctx::Context& ctx,
                                                                const kinds::BlobCopyV1& bc) {
    auto f = src_.cfg.FS.FS()->OpenFile(bc.Source.path, O_RDONLY, 0);
    if (!f) return kx::Err(f.error());
    return kxio::ContextReadSeekCloser(ctx, *f);
  }

  // The request runs under ctx alone: its client fails it once no byte has
  // moved either way for the stall limit, however long a moving one takes.
  template <class Call>
  auto withStallLimit(const kxctx::Context& ctx, Call&& call) {
    auto r = call(ctx);
    // Only a stall under a live ctx gets the clearer message; once ctx is done, the error goes
    // back unchanged.
    if (!r && !ctx.Done() && kxerr::Is(r.error(), kxcurl::ErrStalled)) {
      return decltype(r)(kx::Err(kxerr::Wrapf(r.error(), "no bytes moved to or from S3 for {} s",
                                              std::chrono::duration_cast<std::chrono::seconds>(stall_limit_).count())));
    }
    return r;
  }

  struct PartRange {
    // Numbered from 1, as S3 does; the bytes run from start up to but not including end.
    int number;
    int64_t start, end;
  };

  // An empty id starts a new upload, any other continues that one. When a step fails after the ID
  // was recorded, the upload is left open and its ID stays available through OpenUpload.
  kxerr::Error runMultipart(const kxctx::Context& ctx, const kxlog::Logger& logger, kxio::ProgressWriter& progress,
                            const std::string& item, std::string id, const kinds::BlobCopyV1& bc) {
    if (id.empty()) {
      auto created = client_->CreateMultipartUpload(ctx, item);
      if (!created) {
        logger.Error("failed to create multipart upload for new item", kxlog::Err(created.error()));
        return created.error();
      }
      id = *created;
    }
    // Recorded before the first part is sent, so that no later failure leaves parts under an
    // unreported upload.
    setOpenUpload(id);
    datactl::shared::s3c::ListPartsInput in{.key = item, .upload_id = id};
    auto [stored, lerr] = client_->ListAllParts(ctx, in);
    if (lerr) {
      logger.Error("failed to list all parts of existing multipart upload", kxlog::Err(lerr));
      return lerr;
    }
    const int64_t size = src_.size;
    const int64_t p = partSize(putLimit(), size);
    // Rounds up: 12 MiB in parts of 5 MiB makes three, of 5, 5 and 2 MiB. An empty file still gets
    // one part, with start and end both 0, as an upload cannot be completed without parts.
    const int count = static_cast<int>(std::max<int64_t>(1, (size + p - 1) / p));
    // p is 64 bits wide, so the products are too and offsets beyond 4 GiB do not wrap.
    auto rangeOf = [&](int k) { return PartRange{k, (k - 1) * p, std::min<int64_t>(k * p, size)}; };
    // Stored parts of another partition (settings changed since the upload
    // began, or a partition the stored parts cannot show) would complete an
    // object from mismatched pieces: such an upload starts again.
    bool fits =
        std::all_of(stored.begin(), stored.end(), [&](const datactl::shared::s3c::Part& sp) {
          if (sp.part_number < 1 || sp.part_number > count) return false;
          auto r = rangeOf(sp.part_number);
          return sp.size == r.end - r.start;
        });
    if (!fits) {
      logger.Warn("stored parts do not fit the part size, starting a new multipart upload",
                  kxlog::Int64("partSize", p));
      if (auto err = client_->AbortMultipartUpload(ctx, item, id)) {
        logger.Error("failed to rollback multipart upload", kxlog::Err(err));
        return err;
      }
      // Cleared between abort and create: if the create fails, OpenUpload must not name the upload
      // that was just aborted.
      setOpenUpload({});
      auto created = client_->CreateMultipartUpload(ctx, item);
      if (!created) {
        logger.Error("failed to create multipart upload for new item", kxlog::Err(created.error()));
        return created.error();
      }
      id = *created;
      setOpenUpload(id);
      // The old etags belong to the aborted upload and must not reach the table below.
      stored.clear();
    }
    // Slot k-1 belongs to part k, which gives the ascending order S3 demands on completion. The
    // table has its full size from the start, so workers can each fill their own slots without a
    // lock.
    std::vector<datactl::shared::s3c::CompletedPart> table(static_cast<size_t>(count));
    int64_t done = 0;
    for (const auto& sp : stored) {
      table[static_cast<size_t>(sp.part_number - 1)] = {sp.part_number, sp.etag, ""};
      done += sp.size;
    }
    std::vector<PartRange> missing;
    for (int k = 1; k <= count; ++k) {
      // An empty etag marks a part that is still to be uploaded.
      if (table[static_cast<size_t>(k - 1)].etag.empty()) missing.push_back(rangeOf(k));
    }
    // A resumed upload starts its count at what is stored: with part 1 of 5 MiB there, at 5 MiB.
    progress.SetBytesWritten(done);
    // All workers draw on this one bucket, so the limit holds for the upload as a whole and not
    // for each part.
    auto bucket = shared::RateLimitBucket(lowerLimit(bc.MaxSpeed(), max_speed_));

    // A child of ctx, so that one failed part can stop the other workers while cancelling ctx
    // stops them all.
    auto [gctx, gcancel] = kxctx::WithCancelCause(ctx);
    int64_t limit = dst_.S3.TransferMultipartMaxConcurrency;
    // 0 means one worker and a negative setting one for each missing part. There are never more
    // workers than parts: a setting of 4 with 3 parts missing starts 3. With nothing missing, none
    // start and the upload is simply completed.
    size_t workers = limit == 0 ? 1 : limit < 0 ? missing.size() : static_cast<size_t>(limit);
    workers = std::min(workers, missing.size());
    std::atomic<size_t> next{0};
    std::mutex mu;
    kxerr::Error first;
    {
      // Leaving this block joins the threads, so first and table are read below only after the
      // last worker has ended.
      std::vector<std::jthread> group;
      for (size_t w = 0; w < workers; ++w) {
        group.emplace_back([&, gctx = gctx, gcancel = gcancel] {
          while (!gctx.Done()) {
            // The atomic step gives each index to exactly one worker.
            size_t i = next.fetch_add(1);
            if (i >= missing.size()) return;
            const PartRange& r = missing[i];
            auto etag = uploadPart(gctx, logger, progress, item, id, r, bc, bucket);
            if (!etag) {
              std::lock_guard lock(mu);
              // The first error is kept, since later ones may just be the effect of the
              // cancellation it sets off.
              if (!first) first = etag.error();
              gcancel(etag.error());
              return;
            }
            table[static_cast<size_t>(r.number - 1)] = {r.number, *etag, ""};
          }
        });
      }
    }
    gcancel(kxctx::Canceled);
    // Workers that find the context done leave without recording an error. Without this check, a
    // table with empty slots would go on to CompleteMultipartUpload.
    if (!first && ctx.Done()) first = ctx.Cause();
    if (first) {
      logger.Error("failed to upload one or more parts to S3", kxlog::Err(first));
      return first;
    }
    auto completed = client_->CompleteMultipartUpload(ctx, item, id, table);
    if (!completed) return completed.error();
    // Cleared only after completion succeeded; a failed completion leaves the upload open and
    // reported.
    setOpenUpload({});
    return {};
  }

  // Returns the part's etag. The whole part is held in memory, so peak use is about the number of
  // workers times the part size: 4 workers with 32 MiB parts take 128 MiB.
  kx::Result<std::string> uploadPart(const kxctx::Context& gctx, const kxlog::Logger& logger,
                                     kxio::ProgressWriter& progress, const std::string& item,
                                     const std::string& id, const PartRange& r,
                                     const kinds::BlobCopyV1& bc,
                                     const std::shared_ptr<shared::TokenBucket>& bucket) {
    auto wrapPart = [&](const kxerr::Error& e) {
      return kx::Err(kxerr::Wrapf(e, "UploadPart {}", r.number));
    };
    auto file = openSrcFile(gctx, bc);
    if (!file) return wrapPart(kxerr::Wrap(file.error(), "failed to open source file"));
    // A placeholder that every way out of the code below replaces.
    kx::Result<std::string> result = kx::Err(kxerr::New("no attempt"));
    auto [ranged, rerr] = kxio::RangeRead(kxio::MakeReadSeeker(*file, *file), r.start, r.end);
    if (rerr) {
      result = kx::Err(kxerr::Wrap(rerr, "failed to init range reader"));
    } else {
      auto limited = shared::RateLimitReader(gctx, ranged, bucket);
      std::string body(static_cast<size_t>(r.end - r.start), '\0');
      for (int attempt = 1;; ++attempt) {
        int64_t before = progress.Progress().BytesWritten;
        kxerr::Error err;
        // Each attempt rewinds to the start of the part's range, because the one before has read
        // it.
        if (auto pos = ranged->Seek(0, kxio::Whence::kStart); !pos) err = pos.error();
        if (!err) err = readCounted(*limited, body, progress);
        if (!err) {
          auto etag = withStallLimit(gctx, [&](const kxctx::Context& rctx) {
            return client_->UploadPart(rctx, item, id, r.number, body);
          });
          if (etag) {
            result = std::move(etag);
            break;
          }
          err = etag.error();
        }
        // The bytes of a failed attempt go again with the next one.
        progress.UpdateBytesWritten(-std::max<int64_t>(0, progress.Progress().BytesWritten - before));
        if (attempt >= kUploadPartMaxTries || !canRetryUploadPart(err) || gctx.Done()) {
          result = kx::Err(kxerr::Wrapf(err, "failed to upload part {}", r.number));
          break;
        }
        logger.Warn("failed to upload part", kxlog::Int("partNumber", r.number), kxlog::Err(err));
        // The pause grows with the attempt: about 500 ms after the first failure and about 1 s
        // after the second, jittered so that workers do not all retry together.
        auto pause = kxtime::Jitter(kUploadPartRetryDelay * attempt, 0.2);
        if (gctx.WaitFor(std::chrono::duration_cast<kxctx::Clock::duration>(pause))) {
          result = kx::Err(kxerr::Wrapf(gctx.Cause(), "failed to upload part {}", r.number));
          break;
        }
      }
    }
    // The file was only read, so a failed close is logged and does not spoil an uploaded part.
    if (auto cerr = (*file)->Close()) logger.Error("failed to close source file", kxlog::Err(cerr));
    if (!result) return wrapPart(result.error());
    return result;
  }

  // Holds the whole file in memory. Transfer comes here only for sizes up to the put limit, which
  // therefore bounds the buffer as well.
  kxerr::Error runPut(const kxctx::Context& ctx, const kxlog::Logger& logger, kxio::ProgressWriter& progress,
                      const std::string& item, const kinds::BlobCopyV1& bc) {
    auto file = openSrcFile(ctx, bc);
    if (!file) {
      logger.Error("failed to open data source for S3 upload (PutObject)", kxlog::Err(file.error()));
      return kxerr::Wrap(kxerr::Wrap(file.error(), "failed to open source file"), "upload to S3 (PutObject)");
    }
    kxerr::Error result;
    // The common limit does not apply to a single put, only the request's.
    auto reader = shared::RateLimitReader(ctx, *file, shared::RateLimitBucket(bc.MaxSpeed()));
    progress.SetBytesWritten(0);
    // The client sends the body's SHA-256 checksum with it, which the service
    // checks; the body is read once, throttled and counted.
    std::string body(static_cast<size_t>(src_.size), '\0');
    // If the file has become shorter than src_.size, this fails with an unexpected end of file and
    // nothing is sent.
    result = readCounted(*reader, body, progress);
    if (!result) {
      auto put = withStallLimit(ctx, [&](const kxctx::Context& rctx) {
        return client_->PutObject(rctx, {.key = item, .body = body});
      });
      if (!put) {
        logger.Error("failed to upload blob data to S3 (PutObject)", kxlog::Err(put.error()));
        result = put.error();
      }
    }
    if (auto cerr = (*file)->Close()) logger.Error("failed to close source file", kxlog::Err(cerr));
    return result ? kxerr::Wrap(result, "upload to S3 (PutObject)") : kxerr::Error();
  }

  void setOpenUpload(std::string id) {
    std::lock_guard lock(mu_);
    open_upload_ = std::move(id);
  }

  std::shared_ptr<datactl::shared::s3c::Client> client_;
  FsSource src_;
  cfg::StorageConfig dst_;
  std::shared_ptr<kxrand::RandomIntn> random_;
  uint64_t max_speed_;
  std::chrono::nanoseconds stall_limit_;

  mutable std::mutex mu_;
  std::string open_upload_;  // guarded by mu_: the upload Transfer left open, "" when none
};

}  // namespace

// The stall limit goes to the client, which enforces it, and through env to the driver, which
// names it in its error message.
kx::Result<std::shared_ptr<transferDriver>> newFStoS3Driver(const DriverEnv& env,
                                                            const kxlog::Logger& logger) {
  auto client = newDriverClient(env.Tr.dst, logger.Named("s3"), env.Task.Ctl.Timeouts->Request,
                                true, env.stall_limit);
  if (!client) return kx::Err(kxerr::Wrap(client.error(), "failed to init FS->S3 driver"));
  return std::make_shared<drvFStoS3>(env, *client);
}

// Half the put limit, but at least 5 MiB: a limit of 64 MiB gives 32 MiB, one of 8 MiB gives 5
// MiB. If that makes too many parts, the size is spread over kMaxParts: 100 GiB at 5 MiB would
// need 20,480 parts, so p becomes 10,737,419 bytes and the count 10,000. The + 1 makes up for the
// remainder the division drops. The same inputs give the same partition, which lets a resumed
// upload's stored parts fit.
int64_t partSize(int64_t putSizeLimit, int64_t size) {
  int64_t p = std::max<int64_t>(putSizeLimit / 2, kMinPartSize);
  if (size / p >= kMaxParts - 1) p = size / kMaxParts + 1;
  return p;
}

taskResult newTaskFStoS3(const DriverEnv& env, const kxlog::Logger& logger,
                         const kinds::BlobCopyV1& bc) {
  if (auto err = checkBlobCopy(bc)) return kx::Err(err);
  auto progress = kxio::NewProgressWriter(0, 0);
  auto made = newFStoS3Driver(env, logger);
  if (!made) return kx::Err(kxerr::Wrap(made.error(), "failed to initialize FS->S3 transfer driver"));
  // newFStoS3Driver builds exactly this type, so the static cast holds; it is needed to call init
  // on the concrete driver.
  auto drv = std::static_pointer_cast<drvFStoS3>(*made);
  // Transfer runs the same initialisation again and returns and records its
  // failure; this early one only gives the progress a head start.
  (void)drv->init(kxlog::Nop(), *progress, bc);
  return newTaskTransfer(env.Task, logger, progress, drv, bc);
}

}  // namespace orvane::datactl::transfer

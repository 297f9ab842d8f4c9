/*
 * Moves a blob's file from one file-system storage to another, by a hardlink when one can be made
 * and otherwise by copying the bytes. Transfer drives the work: it initialises the source, makes
 * the destination directory, tries fastCopy, and goes on to realCopy unless a link was made. Both
 * ways report into the same progress writer. newTaskFStoFS checks the request before it builds a
 * driver and a task around it.
 */
#include <fcntl.h>
#include <unistd.h>

#include "controllers/datactl/shared/hardlink.h"
#include "controllers/datactl/shared/ratelimit.h"
#include "controllers/datactl/transfer/driver_steps.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/sparse.h"
#include "util/kxio/kxio.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::transfer {
namespace {

// "a/b/c.bin" gives "a/b". A name without a slash gives the empty string, so Transfer then
// resolves the empty path when it makes the directory.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// src_.size feeds the progress and the kernel copy, so init has to run before fastCopy or
// realCopy; Transfer sees to that itself and stops if init fails.
class drvFStoFS final : public transferDriver {
 public:
  drvFStoFS(const DriverEnv& env)
      : src_{env.Tr.Src},
        dst_{env.Tr.dst, env.random},
        ctl_(env.Task.Ctl),
        max_speed_(env.Task.Ctl.MaxSpeedBytes) {}

  kxerr::Error init(const kxlog::Logger& logger, kxio::ProgressWriter& progress, const kinds::BlobCopyV1& bc) {
    return src_.init(logger, progress, bc);
  }

  kx::Result<std::string> ItemName(const kxctx::Context&, const kxlog::Logger&, const kinds::BlobCopyV1& bc) override {
    return dst_.itemName(bc);
  }
  kxerr::Error Remove(const kxlog::Logger& logger, const std::string& item) override {
    return dst_.remove(logger, item);
  }
  kx::Result<bool> SourceIsValid(const kxctx::Context&, const kxlog::Logger&, const kinds::BlobCopyV1& bc) override {
    return src_.sourceIsValid(bc);
  }

  kxerr::Error Transfer(const kxctx::Context& ctx, const kxlog::Logger& logger,
                        const std::shared_ptr<kxio::ProgressWriter>& progress, const kinds::BlobCopyV1& bc,
                        const std::string& item) override {
    if (auto err = init(logger, *progress, bc)) return err;
    const std::string& srcPath = bc.Source.path;
    std::string dir = dirOf(item);
    // The path is resolved inside the retried step, so a new attempt resolves it anew and a
    // failure of either call goes through the same retry.
    kxerr::Error err = withFileRetry([&]() -> kxerr::Error {
      auto abs = dst_.absPath(dir);
      if (!abs) return abs.error();
      return kxfs::MkdirAll(*abs, 0700);
    });
    if (err) {
      return kxerr::Wrapf(err, "failed to create directory {} in storage {} for copy of {} from storage {}",
                          kxfmt::Quote(dir), kxfmt::Quote(dst_.cfg.ID), kxfmt::Quote(srcPath),
                          kxfmt::Quote(src_.cfg.ID));
    }
    // An error without the warning flag ends the transfer, and an error with it is logged before
    // the bytes are copied. No error and no link also leads to the byte copy, without a log line.
    auto fast = fastCopy(*progress, item, bc);
    if (fast.err) {
      if (!fast.warning) return kxerr::Wrap(fast.err, "fast file transfer failed");
      logger.Warn("fast-copy failed, falling back to normal copy", kxlog::Err(fast.err));
    } else if (fast.linked) {
      return {};
    }
    if (auto cerr = realCopy(ctx, logger, *progress, item, bc)) return kxerr::Wrap(cerr, "file copy failed");
    return {};
  }

 private:
  shared::HardlinkResult fastCopy(kxio::ProgressWriter& progress, const std::string& item,
                                  const kinds::BlobCopyV1& bc) {
    // withFileRetry hands back just an error, so the flags of the last attempt are kept out here.
    // A path that cannot be resolved sets both flags to false, which makes Transfer fail instead
    // of falling back.
    shared::HardlinkResult last;
    kxerr::Error err = withFileRetry([&]() -> kxerr::Error {
      auto from = absPathIn(src_.cfg, bc.Source.path);
      auto to = dst_.absPath(item);
      if (!from) last = {false, false, from.error()};
      else if (!to) last = {false, false, to.error()};
      else last = shared::TryHardlink(dst_.cfg.FS.UseHardlinks, *from, *to);
      return last.err;
    });
    if (err) {
      last.err = kxerr::Wrapf(err, "failed to hardlink {} from storage {} to storage {} (dst name {})",
                              kxfmt::Quote(bc.Source.path), kxfmt::Quote(src_.cfg.ID), kxfmt::Quote(dst_.cfg.ID),
                              kxfmt::Quote(item));
      return last;
    }
    // A link moves no bytes that could be counted, so the whole source size is reported at once.
    if (last.linked) progress.SetBytesWritten(src_.size);
    return last;
  }

  kx::Result<kxfs::FilePtr> retryOpen(const kxlog::Logger& logger, kxafero::Fs& view, const std::string& name,
                                      int flags, uint32_t mode) {
    kxfs::FilePtr file;
    kxerr::Error err = withFileRetry([&]() -> kxerr::Error {
      auto f = view.OpenFile(name, flags, mode);
      if (!f) {
        logger.Debug("retrying file open after an error", kxlog::String("file", name), kxlog::Err(f.error()));
        return f.error();
      }
      file = *f;
      return {};
    });
    if (err) return kx::Err(err);
    return file;
  }

  kxerr::Error realCopy(const kxctx::Context& ctx, const kxlog::Logger& logger, kxio::ProgressWriter& progress,
                        const std::string& item, const kinds::BlobCopyV1& bc) {
    auto srcView = src_.cfg.FS.FS();
    auto in = retryOpen(logger, *srcView, bc.Source.path, O_RDONLY, 0);
    if (!in) return kxerr::Wrap(in.error(), "failed to open source file for reading");
    kxerr::Error result;
    // The buffered path reads through this wrapper and so under ctx; the kernel path takes the
    // bare files and checks ctx in its own callback.
    auto bound = kxio::ContextReadSeekCloser(ctx, *in);
    {
      std::shared_ptr<kxio::Reader> reader = bound;
      // The two limiters are stacked, so bytes must pass both and the slower one decides: 10 MB/s
      // for the request and 4 MB/s in the settings give 4 MB/s.
      reader = shared::RateLimitReader(ctx, reader, shared::RateLimitBucket(bc.MaxSpeed()));
      reader = shared::RateLimitReader(ctx, reader, shared::RateLimitBucket(max_speed_));
      auto dstView = dst_.cfg.FS.FS();
      // Without O_TRUNC, a file left by an earlier attempt opens with its old bytes until the
      // ftruncate below empties it. Mode 0600 counts only when the file is created.
      auto out = retryOpen(logger, *dstView, item, O_WRONLY | O_CREAT, 0600);
      if (!out) {
        result = kxerr::Wrap(out.error(), "failed to open destination file for writing");
      } else {
        progress.SetBytesWritten(0);
        // Holes stay holes (the sparse writer skips whole blocks of zeros),
        // so what an earlier attempt left must go first: a skipped block
        // would keep its bytes.
        kxfs::SparseWriter sparse(**out);
        FileAndProgress w(sparse, progress);
        kxio::CopyResult copied;
        if (::ftruncate((*out)->Fd(), 0) != 0) {
          copied.err = kxos::PathErrno("truncate", (*out)->Name(), errno);
        } else {
          const uint64_t limit = lowerLimit(bc.MaxSpeed(), max_speed_);
          bool inKernel = false;
          // Any other limit rules out the kernel path, which would bypass the pacing readers.
          if (limit == 0) {
            // Nothing to pace: the kernel copies (or shares) the blocks
            // without a pass through our buffer.
            kxfs::KernelCopy k = kxfs::CopyInKernel(**in, **out, src_.size, [&](int64_t at) -> kxerr::Error {
              progress.SetBytesWritten(at);
              if (ctx.Cause()) return kxerr::Mixin(ctx.Cause(), ctx.Err());
              return {};
            });
            // If the kernel cannot do this copy, inKernel stays false and the buffered copy below
            // runs. A supported kernel copy that failed is not repeated that way: its error
            // becomes the result.
            if (!k.unsupported) {
              inKernel = true;
              copied.n = k.n;
              copied.err = std::move(k.err);
              if (!copied.err) progress.SetBytesWritten(copied.n);
            }
          }
          if (!inKernel) copied = kxio::CopyBufferSize(w, *reader, copyBufferOf(ctl_, limit));
        }
        if (copied.err) {
          result = kxerr::Wrapf(copied.err, "failed to copy {} from storage {} to storage {} (dst name {})",
                                kxfmt::Quote(bc.Source.path), kxfmt::Quote(src_.cfg.ID), kxfmt::Quote(dst_.cfg.ID),
                                kxfmt::Quote(item));
        } else if (::ftruncate((*out)->Fd(), copied.n) != 0) {
          // The length of the copy, a hole at its end included.
          result = kxerr::Wrapf(kxos::LastError(), "failed to truncate destination file {}",
                                kxfmt::Quote(item));
        } else if (kxerr::Error serr = (*out)->Sync()) {
          // On the disk before the copy's blob is committed.
          result = kxerr::Wrapf(serr, "failed to sync destination file {}", kxfmt::Quote(item));
        }
        closeAndLog(**out, &result, logger, "failed to close destination file");
      }
    }
    closeAndLog(*bound, &result, logger, "failed to close source file after data copy");
    return result;
  }

  FsSource src_;
  FsDestination dst_;
  cfg::Common ctl_;
  uint64_t max_speed_;
};

}  // namespace

// The driver is returned without init, which Transfer runs for itself.
std::shared_ptr<transferDriver> newFStoFSDriver(const DriverEnv& env) {
  return std::make_shared<drvFStoFS>(env);
}

taskResult newTaskFStoFS(const DriverEnv& env, const kxlog::Logger& logger,
                         const kinds::BlobCopyV1& bc) {
  if (auto err = checkBlobCopy(bc)) return kx::Err(err);
  auto progress = kxio::NewProgressWriter(0, 0);
  auto drv = std::make_shared<drvFStoFS>(env);
  // Transfer runs the same initialisation again and returns and records its
  // failure; this early one only gives the progress a head start.
  (void)drv->init(kxlog::Nop(), *progress, bc);
  return newTaskTransfer(env.Task, logger, progress, drv, bc);
}

}  // namespace orvane::datactl::transfer

#include "controllers/datactl/storagectl/fs_driver.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/shared/ratelimit.h"
#include "controllers/datactl/storagectl/hashing.h"
#include "controllers/datactl/storagectl/urls.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "util/kxafero/fs.h"
#include "util/kxfs/atomic.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/sparse.h"
#include "util/kxio/kxio.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr uint32_t kDirMode = 0750;
constexpr uint32_t kFileMode = 0600;

// The source of an index or a stream: the view's file with its status.
class fileStreamSource final : public StreamSource {
 public:
  fileStreamSource(std::string name, kxfs::FilePtr file, std::shared_ptr<kxio::ReadSeekCloser> r)
      : name_(std::move(name)), file_(std::move(file)), reader_(std::move(r)) {}
  std::string Name() const override { return name_; }
  kx::Result<uint64_t> Size() override {
    auto st = kxfs::StatFile(*file_);
    if (!st) return kx::Err(st.error());
    return static_cast<uint64_t>(st->size);
  }
  kxio::IOResult Read(std::span<char> p) override { return reader_->Read(p); }
  kx::Result<int64_t> Seek(int64_t offset, kxio::Whence whence) override {
    return reader_->Seek(offset, whence);
  }

 private:
  std::string name_;
  kxfs::FilePtr file_;
  std::shared_ptr<kxio::ReadSeekCloser> reader_;  // closes file_ when the context ends
};

// A reader that owns what it reads through.
class OwnedLimitReader final : public kxio::Reader {
 public:
  OwnedLimitReader(std::shared_ptr<kxio::Reader> r, int64_t n)
      : r_(std::move(r)), l_(r_.get(), n) {}
  kxio::IOResult Read(std::span<char> p) override { return l_.Read(p); }

 private:
  std::shared_ptr<kxio::Reader> r_;
  kxio::LimitedReader l_;
};

// Whether the item lies below the directory of the working directories.
bool inWorkdirs(const std::string& path) {
  std::string p = kxfs::Clean(path);
  while (p.starts_with("/")) p.erase(0, 1);
  return p.starts_with(std::string(kWorkdirsDir) + "/");
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A fresh temporary file beside path, 0600, that no one else opened.
kx::Result<std::pair<std::string, kxfs::FilePtr>> createTempBeside(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = kxfs::Dir(path), base = kxfs::Base(path);
  kxerr::Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = counter.fetch_add(1) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string tmp = kxfs::Join(dir, fmt::format(".{}.{:016x}.tmp", base, n));
    auto f = kxfs::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (f) return std::make_pair(tmp, *f);
    last = f.error();
    if (!kxerr::Is(last, kxfs::ErrExist)) break;
  }
  return kx::Err(last);
}

// dst, empty, made a copy of src in the kernel (kxfs::CopyInKernel, with
// ways and after), and a reader of it: a descriptor of its own, which the
// context may close without touching dst. None where the kernel cannot copy
// between them, with dst empty again for the copy through our buffer.
kx::Result<kxfs::FilePtr> kernelCopyOf(kxio::OsFile& dst, kxio::OsFile& src, kxfs::KernelWays ways,
                                       const std::function<kxerr::Error(int64_t)>& after) {
  kxfs::KernelCopy k = kxfs::CopyInKernel(src, dst, kxfs::kWholeFile, after, ways);
  if (k.err) return kx::Err(k.err);
  if (!k.unsupported) {
    auto reader =
        kxfs::OpenFile("/proc/self/fd/" + std::to_string(dst.Fd()), O_RDONLY | O_CLOEXEC, 0);
    if (reader) return *reader;
    // Without a reader of its own, the copy goes through our buffer.
    if (::ftruncate(dst.Fd(), 0) != 0) return kx::Err(kxos::PathErrno("truncate", dst.Name(), errno));
  }
  return kxfs::FilePtr();
}

}  // namespace

struct drvFS::openedFile {
  kxfs::FilePtr file;
  int64_t size = 0;
};

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string itemExtension(std::string_view path) {
  std::string_view base = path;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  size_t last = base.rfind('.');
  if (last == std::string_view::npos) return "";
  size_t from = last;
  if (last > 0) {
    if (size_t prev = base.rfind('.', last - 1); prev != std::string_view::npos) from = prev;
  }
  return std::string(base.substr(from));
}

drvFS::drvFS(FsDriverOptions opts)
    : opts_(std::move(opts)),
      fs_(opts_.read_only ? opts_.fs.FSReadOnly() : opts_.fs.FS()),
      logger_(opts_.logger.Named("FS-" + opts_.storage_id)),
      internal_address_("http://localhost:" + opts_.fs.InternalHTTPPort) {}

kx::Result<std::shared_ptr<drvFS>> newFSDriver(FsDriverOptions opts) {
  if (!opts.random) opts.random = std::make_shared<kxrand::Rand>(kxrand::New());
  return std::make_shared<drvFS>(std::move(opts));
}

kxerr::Error drvFS::AfterRegister(const kxctx::Context&, Controller&) {
  initURLSigner();
  return {};
}

void drvFS::initURLSigner() { initURLSigner(newUUID()); }

void drvFS::initURLSigner(std::string secret) {
  staticCredsProvider creds{std::move(secret)};
  url_signer_.store(std::make_shared<const awsV4Signer>(newURLSigner(
      [creds] { return creds.Retrieve(); }, {opts_.fs.PresignedURLExpireIn})));
}

kx::Result<drvFS::openedFile> drvFS::openRead(const std::string& name) {
  auto f = fs_->OpenRegular(name);
  if (!f) return kx::Err(f.error());
  auto st = kxfs::StatFile(**f);
  if (!st) {
    // The status error is the one reported.
    (void)(*f)->Close();
    return kx::Err(st.error());
  }
  return openedFile{*f, st->size};
}

kinds::StorageBlobV1Metadata drvFS::formatMeta(const kinds::BlobIndexV1& request,
                                               const std::string& destination,
                                               int64_t size) const {
  kinds::StorageBlobV1Metadata m;
  m.path = destination.empty() ? request.path : destination;
  m.size_bytes = kxjson::BigUInt<uint64_t>(static_cast<uint64_t>(size));
  m.extension = itemExtension(m.path);
  return m;
}

indexResult drvFS::Index(const kxctx::Context& ctx,
                         const std::shared_ptr<kxio::ProgressWriter>& progress,
                         const kinds::BlobIndexV1& request, const std::string& destination) {
  indexResult res;
  auto hash = initHashFunction(algorithm_);
  if (!hash) {
    res.Err = hash.error();
    return res;
  }
  auto src = openRead(request.path);
  if (!src) {
    res.Err = src.error();
    if (kxerr::Is(res.Err, kxfs::ErrNotExist)) {
      res.Err = kxerr::Join(
          kxerr::Wrapf(shared::ErrItemNotFound, "cannot index file {:?}", request.path),
          src.error());
    }
    return res;
  }
  int64_t size = src->size;
  progress->SetTotalSize(size);

  // What is read: the source, or its copy once the kernel has made one.
  // Each is closed when the context ends; the source is wrapped only after
  // the kernel's copy, so that no close can race it.
  std::shared_ptr<kxio::ReadSeekCloser> guarded, inKernel;
  auto finish = [&] {
    for (const auto& r : {inKernel, guarded}) {
      if (!r) continue;
      kxerr::Error err = r->Close();
      // A context that ended has closed the file already; its cause is the
      // copy's error.
      if (err && !kxerr::Is(err, kxfs::ErrClosed) && !ctx.Done())
        res.Err = kxerr::Join(res.Err, err);
    }
    // The source's own error, if any, is the one reported.
    if (!guarded) (void)src->file->Close();
    return res;
  };

  std::string src_abs, dst_abs;
  bool hardlink = false;
  std::string tmp_path;
  kxfs::FilePtr dst_file;
  if (!destination.empty()) {
    auto s = kxafero::FullBaseFsPath(*fs_, request.path);
    if (!s) {
      res.Err = kxerr::Wrapf(s.error(), "failed to get abs path of {:?}", request.path);
      return finish();
    }
    auto d = fs_->OsPath(destination, true);
    if (!d) {
      res.Err = kxerr::Wrapf(d.error(), "failed to get abs path of {:?}", destination);
      return finish();
    }
    src_abs = *s;
    dst_abs = *d;
    // An operator's "never" keeps archive copies apart from their sources:
    // a later write to a linked source would change the blob under its hash.
    // Saved files stay in a working directory that commands go on
    // writing: a link would let such a write change the archived blob.
    if (!opts_.fs.UseHardlinks.IsNever() && !inWorkdirs(request.path)) {
      auto can = kxfs::CanHardlink(src_abs, dst_abs);
      if (!can) {
        res.Err = kxerr::Wrap(can.error(), "failed to check for hardlink support");
        return finish();
      }
      hardlink = *can;
    }
    if (!hardlink) {
      // The copy goes into a file of its own that replaces the destination
      // only when complete: the destination may be a hard link of the source
      // or of another item, which must not change.
      kxerr::Error err = kxfs::MkdirAll(kxfs::Dir(dst_abs), kDirMode);
      kx::Result<std::pair<std::string, kxfs::FilePtr>> tmp =
          err ? kx::Result<std::pair<std::string, kxfs::FilePtr>>(kx::Err(err))
              : createTempBeside(dst_abs);
      if (!tmp) {
        res.Err = kxerr::Wrapf(tmp.error(), "failed to open destination {:?}", destination);
        return finish();
      }
      tmp_path = tmp->first;
      dst_file = tmp->second;
    }
  }
  auto dropTemp = [&] {
    if (!dst_file) return;
    // The copy failed already; its error is the one reported.
    (void)dst_file->Close();
    (void)kxfs::Remove(tmp_path);
    dst_file.reset();
  };

  // A clone shares the source's extents: a later write to the working
  // directory's file copies what it touches and leaves the archived blob as
  // it was, which a hard link would not. It writes no data, keeps holes,
  // and its bytes are the ones hashed and sized, whatever the source does
  // meanwhile. Bytes that pass through our buffer anyway (to be hashed or
  // paced) gain nothing from a copy in the kernel, only from a clone.
  const bool hashing = request.hash.IsEmpty();
  if (dst_file) {
    const bool throughBuffer = hashing || request.max_speed_bytes.Value() > 0 || opts_.max_speed > 0;
    auto copied = kernelCopyOf(*dst_file, *src->file,
                               throughBuffer ? kxfs::KernelWays::kCloneOnly : kxfs::KernelWays::kCloneOrCopy,
                               [&](int64_t at) -> kxerr::Error {
                                 if (!throughBuffer) progress->SetBytesWritten(at);
                                 if (ctx.Cause()) return kxerr::Mixin(ctx.Cause(), ctx.Err());
                                 return {};
                               });
    if (!copied) {
      res.Err = kxerr::Wrapf(copied.error(), "failed to write destination {:?}", destination);
      dropTemp();
      return finish();
    }
    if (*copied) {
      inKernel = kxio::ContextReadSeekCloser(ctx, *copied);
      auto st = kxfs::StatFile(**copied);
      if (!st) {
        res.Err = kxerr::Wrapf(st.error(), "failed to write destination {:?}", destination);
        dropTemp();
        return finish();
      }
      size = st->size;
      progress->SetTotalSize(size);
    } else {
      progress->SetBytesWritten(0);  // the copy through our buffer counts from the start
    }
  }
  guarded = kxio::ContextReadSeekCloser(ctx, src->file);
  std::shared_ptr<kxio::Reader> reader = inKernel ? inKernel : guarded;
  reader = shared::RateLimitReader(ctx, reader,
                                   shared::RateLimitBucket(request.max_speed_bytes.Value()));
  reader = shared::RateLimitReader(ctx, reader, shared::RateLimitBucket(opts_.max_speed));

  if (!hashing) {
    res.Data.hash_origin = "SourceHash";
    res.Data.hash_value = kxjson::Hex(request.hash.Value());
  }
  auto link = [&] {
    kxerr::Error err = kxfs::MkdirAll(kxfs::Dir(dst_abs), kDirMode);
    if (!err) err = kxfs::ForceLink(src_abs, dst_abs);
    if (err) res.Err = kxerr::Wrap(err, "failed to link indexed file to archive");
  };
  // The copy is on the disk, under its name, before its blob is committed:
  // a crash of the machine must not leave an acknowledged blob's file empty.
  auto keepTemp = [&](kxerr::Error err) {
    if (!dst_file) return;
    if (!err) err = dst_file->Sync();
    kxerr::Error closed = dst_file->Close();
    if (!err) err = closed;
    dst_file.reset();
    if (!err) err = kxfs::Rename(tmp_path, dst_abs);
    if (!err) err = kxfs::SyncDir(kxfs::Dir(dst_abs));
    if (err) {
      (void)kxfs::Remove(tmp_path);  // the rename's error is the one reported
      res.Err = kxerr::Wrapf(err, "failed to write destination {:?}", destination);
    }
  };

  if ((dst_file && !inKernel) || hashing) {
    std::vector<kxio::Writer*> writers;
    // Holes stay holes: a sparse file of 2 GiB with 12 KiB on the disk was
    // stored as 2 GiB of zeros.
    std::optional<kxfs::SparseWriter> sparse;
    if (dst_file && !inKernel) {
      sparse.emplace(*dst_file);
      writers.push_back(&*sparse);
    }
    if (hashing) writers.push_back(hash->get());
    writers.push_back(progress.get());
    TeeWriter all(std::move(writers));
    kxio::CopyResult copied = kxio::CopyBufferSize(all, *reader, opts_.buffer_size);
    if (copied.err) {
      res.Err = copied.err;
      dropTemp();
      return finish();
    }
    if (res.Data.hash_value.String().empty()) {
      std::string upper = algorithm_;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      res.Data.hash_origin = "Content/" + upper;
      res.Data.hash_value = kxjson::Hex((*hash)->HexDigest());
    }
    res.Meta = formatMeta(request, destination, size);
    if (hardlink) link();
    keepTemp(sparse ? sparse->Finish() : kxerr::Error());
    return finish();
  }

  progress->SetBytesWritten(size);
  res.Meta = formatMeta(request, destination, size);
  if (hardlink) link();
  keepTemp({});
  return finish();
}

std::string drvFS::Join(const std::vector<std::string>& parts) const { return joinItemPath(parts); }

std::string joinItemPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    out += (out.empty() ? "" : "/") + p;
  }
  return out.empty() ? "" : kxfs::Clean(out);
}

kxerr::Error drvFS::Remove(const kxctx::Context&, const std::string& itemName) {
  kxerr::Error err = fs_->RemoveAll(itemName);
  // A name outside the root names nothing, like a missing one.
  if (kxerr::Is(err, kxfs::ErrNotExist)) return {};
  return err;
}

kx::Result<std::vector<ListItem>> drvFS::List(const kxctx::Context&, const std::string& loc) {
  std::string location = loc.empty() ? "/" : loc;
  auto fail = [](kxerr::Error err) { return kx::Err(kxerr::Wrap(err, "fs.List()")); };
  auto st = fs_->Stat(location);
  if (!st) {
    if (kxerr::Is(st.error(), kxfs::ErrNotExist))
      return fail(kxerr::Mixin(kxerr::Newf("{:?} not found", location), kxfs::ErrNotExist));
    return fail(kxerr::Wrapf(st.error(), "failed to read {:?}", location));
  }
  std::vector<kxfs::FileInfo> entries;
  if (st->IsDir()) {
    auto list = fs_->ReadDir(location);
    if (!list) return fail(kxerr::Wrapf(list.error(), "failed to list {:?}", location));
    entries = std::move(*list);
  } else {
    entries.push_back(*st);
    location = kxfs::Dir(location);
  }
  std::string dir = location.ends_with('/') ? location : location + "/";
  std::sort(entries.begin(), entries.end(),
            [](const kxfs::FileInfo& a, const kxfs::FileInfo& b) { return a.name < b.name; });
  std::vector<ListItem> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    ListItem item;
    item.Name = e.name;
    item.Size = static_cast<uint64_t>(std::max<int64_t>(0, e.size));
    item.IsDir = e.IsDir();
    item.FullName = kxfs::Clean(dir + e.name);
    item.Directory = dir;
    item.LastModified = e.mod_time;
    item.Version = fmt::format("{}-{}", e.size, unixNanos(e.mod_time));
    out.push_back(std::move(item));
  }
  return out;
}

kx::Result<std::shared_ptr<StreamSource>> drvFS::OpenStream(const kxctx::Context& ctx,
                                                            const std::string& itemName,
                                                            int64_t offset) {
  // A command decides what its working directory holds: a FIFO there must
  // not hold the reading thread until some writer comes.
  auto f = fs_->OpenRegular(itemName);
  if (!f) {
    if (kxerr::Is(f.error(), kxfs::ErrNotExist))
      return kx::Err(kxerr::Mixin(f.error(), ErrStreamTargetNotExists));
    return kx::Err(f.error());
  }
  auto pos = (*f)->Seek(offset, kxio::Whence::kStart);
  if (!pos) {
    (void)(*f)->Close();  // the positioning's error is the one reported
    return kx::Err(pos.error());
  }
  auto guarded = kxio::ContextReadSeekCloser(ctx, *f);
  return std::shared_ptr<StreamSource>(std::make_shared<fileStreamSource>(itemName, *f, guarded));
}

kx::Result<std::string> drvFS::endpointFor(const uploadURLOptions& options, bool upload) const {
  std::string endpoint;
  if (opts_.fs.AllowRemoteAccess) {
    endpoint = options.isInternalUse ? internal_address_ : options.endpointAddress;
  } else if (options.isInternalUse) {
    endpoint = internal_address_;
  } else if (upload) {
    return kx::Err(kxerr::New("remote access is not allowed"));
  }
  if (endpoint.empty()) return kx::Err(kxerr::New("endpoint host is not specified"));
  return endpoint;
}

kx::Result<SignedURL> drvFS::DownloadURL(const kxctx::Context&, const std::string& itemName,
                                         const downloadURLOptions& options) {
  if (!opts_.fs.AllowRemoteAccess) {
    return SignedURL{"storage://" + opts_.storage_id + "/" + pathEscape(itemName), {}};
  }
  auto endpoint = endpointFor(options, false);
  if (!endpoint) return kx::Err(endpoint.error());
  auto u = kxnet::kxurl::Parse(*endpoint);
  if (!u) return kx::Err(kxerr::Wrap(u.error(), "failed to parse endpoint host"));
  kxnet::kxurl::URL full =
      joinURLPath(*u, {"/api/storage", opts_.storage_id, "download", itemName});
  auto signer = URLSigner();
  if (!signer) return kx::Err(kxerr::New("URL signer is not ready: the storage is not registered"));
  return signer->Sign(full.String(), {}, std::chrono::system_clock::now());
}

kx::Result<std::shared_ptr<kxio::Reader>> drvFS::FileReader(const kxctx::Context& ctx,
                                                            std::string_view requestPath,
                                                            int64_t from, int64_t to) {
  auto s = OpenStream(ctx, itemNameFromURL(requestPath, "download"), from);
  if (!s) return kx::Err(s.error());
  std::shared_ptr<kxio::Reader> r = *s;
  if (to <= 0) return r;
  if (from > 0 && to < from) return kx::Err(kxerr::Newf("to-from is negative: {}-{}", to, from));
  if (to > from)
    return std::shared_ptr<kxio::Reader>(std::make_shared<OwnedLimitReader>(r, to - from));
  return r;
}

std::string drvFS::ClientText(const kxerr::Error& err) const {
  std::string text(err.Text());
  std::vector<std::string> roots{kxfs::Clean(opts_.fs.Root())};
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(roots[0], ec).string();
  if (!ec && real != roots[0]) roots.push_back(real);
  for (const std::string& root : roots) {
    if (root == "/") continue;  // every path is below it: nothing to hide
    const std::string prefix = root + "/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
      text.erase(at, prefix.size());
  }
  return text;
}

std::string drvFS::itemNameFromURL(std::string_view requestPath,
                                   std::string_view operation) const {
  std::string prefix = fmt::format("/api/storage/{}/{}", opts_.storage_id, operation);
  if (requestPath.starts_with(prefix)) return std::string(requestPath.substr(prefix.size()));
  return std::string(requestPath);
}

}  // namespace orvane::datactl::storagectl

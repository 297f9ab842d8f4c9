/*
 * Serves indexing, streaming, listing, download links and removal of storage items from an S3
 * bucket. newS3Driver comes first: it builds the client, creates the bucket if the settings ask
 * for it, and hands both options and client to drvS3, whose methods share them. Index takes its
 * hash from checksum, which either trusts a HEAD answer or reads the whole object, depending on
 * the configured mode. List sorts out whether a location is an object, a directory or missing, and
 * leaves the paging to listLocation. Short requests mostly run under the client's default timeout,
 * while long reads and listings follow the caller's context.
 */
#include "controllers/datactl/storagectl/s3_driver.h"

#include <algorithm>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/shared/ratelimit.h"
#include "controllers/datactl/shared/s3c/sigv4.h"
#include "controllers/datactl/storagectl/hashing.h"
#include "qxapi/qxapi/json_record.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/path.h"
#include "util/kxio/kxio.h"
#include "util/kxs3/kxs3.h"

namespace orvane::datactl::storagectl {
namespace {

// The directory part of a key: after one trailing delimiter is taken off,
// up to and including the last delimiter; empty without one.
std::string dirPart(std::string_view key, std::string_view d) {
  // With "/" as delimiter, "a/b/" becomes "a/b" and yields "a/", and "b" yields "". An empty
  // delimiter needs the guards here and below, because every key ends with an empty string and
  // rfind would report a match.
  if (!d.empty() && key.ends_with(d)) key.remove_suffix(d.size());
  size_t at = d.empty() ? std::string_view::npos : key.rfind(d);
  if (at == std::string_view::npos) return "";
  return std::string(key.substr(0, at + d.size()));
}

// The stream of one object; end of input passes unchanged.
class s3Stream final : public StreamSource {
 public:
  explicit s3Stream(std::unique_ptr<datactl::shared::s3c::ObjectReader> r) : r_(std::move(r)) {}
  std::string Name() const override { return r_->Name(); }
  kx::Result<uint64_t> Size() override { return r_->Size(); }
  kxio::IOResult Read(std::span<char> p) override {
    kxio::IOResult res = r_->Read(p);
    // Only the error is replaced; the rest of the result is passed on, so bytes read before a
    // failure are still reported.
    if (res.err && !kxerr::Is(res.err, kxio::ErrEOF)) res.err = kxerr::Wrap(res.err, "S3Stream");
    return res;
  }
  kx::Result<int64_t> Seek(int64_t offset, kxio::Whence whence) override {
    auto pos = r_->Seek(offset, whence);
    if (!pos) return kx::Err(kxerr::Wrap(pos.error(), "S3Stream"));
    return pos;
  }
  // Not an override: it can be reached only through the concrete type, not through StreamSource.
  kxio::IOResult ReadAt(std::span<char> p, int64_t off) {
    kxio::IOResult res = r_->ReadAt(p, off);
    if (res.err && !kxerr::Is(res.err, kxio::ErrEOF)) res.err = kxerr::Wrap(res.err, "S3Stream");
    return res;
  }
  // Gives OpenStream the bare reader, so that a failed first seek is reported without the
  // "S3Stream" prefix.
  datactl::shared::s3c::ObjectReader& Reader() { return *r_; }

 private:
  std::unique_ptr<datactl::shared::s3c::ObjectReader> r_;
};

// Makes sure the bucket exists; true when it had to be created.
kx::Result<bool> ensureBucket(datactl::shared::s3c::Client& client, const std::string& bucket) {
  auto exists = client.UnderDefaultTimeout([&](const kxctx::Context& ctx) { return client.BucketExists(ctx, bucket); });
  if (!exists) {
    const kxerr::Error& err = exists.error();
    // Credential trouble is tested before the general case because it gets a message of its own. A
    // deadline inside it means that looking up credentials ran out of time; otherwise the
    // credentials themselves are at fault.
    if (kxs3::IsCredentialsError(err)) {
      if (kxerr::Is(err, kxctx::DeadlineExceeded)) {
        return kx::Err(kxerr::WithMessagef(
            err,
            "failed to check S3 bucket {:?}: no S3 credentials are configured and they cannot be "
            "obtained automatically",
            bucket));
      }
      return kx::Err(kxerr::WithMessagef(err, "failed to check S3 bucket {:?}: invalid cerdentials", bucket));
    }
    return kx::Err(kxerr::Wrapf(err, "failed to check S3 bucket {:?}", bucket));
  }
  if (*exists) return false;
  // Runs under a timeout of its own, so a slow existence check does not eat into the time for
  // creating the bucket.
  if (kxerr::Error err =
          client.UnderDefaultTimeout([&](const kxctx::Context& ctx) { return client.CreateBucket(ctx, bucket); }))
    return kx::Err(kxerr::Wrapf(err, "failed to create storage bucket {:?}", bucket));
  return true;
}

}  // namespace

// The logger is read from the member opts_, not from the parameter, which has been moved from by
// then. This needs opts_ to be declared before logger_, since members are initialised in
// declaration order.
drvS3::drvS3(S3DriverOptions opts, std::shared_ptr<datactl::shared::s3c::Client> client)
    : opts_(std::move(opts)), logger_(opts_.logger), client_(std::move(client)) {}

kx::Result<std::shared_ptr<drvS3>> newS3Driver(S3DriverOptions opts) {
  auto fail = [](kxerr::Error err) { return kx::Err(kxerr::Wrap(err, "S3 driver")); };
  if (!opts.random) opts.random = std::make_shared<kxrand::Rand>(kxrand::New());
  datactl::shared::s3c::Settings settings;
  // The settings get copies, because opts is still needed below and ends up in the driver.
  settings.S3 = opts.s3;
  settings.DefaultTimeout = opts.request_timeout;
  settings.credentials = opts.credentials;
  settings.log = opts.logger.Named("s3");
  auto client = datactl::shared::s3c::Client::New(opts.storage_id, std::move(settings));
  if (!client) return fail(kxerr::Wrap(client.error(), "failed to initialize S3 client"));
  if (opts.s3.CreateBucket) {
    // A reference into opts, valid only until opts is moved into the driver; its scope ends with
    // this block.
    const std::string& bucket = opts.s3.Service.BucketName;
    auto created = ensureBucket(**client, bucket);
    if (!created) {
      opts.logger.Error("failed to ensure S3 bucket exists", kxlog::String("bucket", bucket),
                        kxlog::Err(created.error()), kxlog::LogToCLI);
      return fail(created.error());
    }
    if (*created) opts.logger.Info(fmt::format("Storage bucket {:?} was created", bucket), kxlog::LogToCLI);
  }
  return std::make_shared<drvS3>(std::move(opts), *client);
}

// Takes the checksum from object metadata without reading the body: the ETag if etag is set, the
// stored SHA256 otherwise. A missing value is an error, so that an empty hash never stands for an
// object.
kx::Result<UploadResult> drvS3::headChecksum(
    const std::string& key, bool etag, const std::shared_ptr<kxio::ProgressWriter>& progress) {
  // Without the caller's context: one short request, limited by the
  // request timeout.
  auto head = client_->UnderDefaultTimeout([&](const kxctx::Context& ctx) { return client_->HeadObject(ctx, key); });
  if (!head) {
    if (kxs3::IsNotFound(head.error())) {
      // Joins both errors, so a caller can test for ErrItemNotFound while the storage's own answer
      // stays in the text.
      return kx::Err(kxerr::Join(kxerr::Wrapf(shared::ErrItemNotFound, "cannot index object {:?}", key),
                                 head.error()));
    }
    return kx::Err(kxerr::Wrapf(head.error(), "cannot index {:?}", key));
  }
  UploadResult r;
  r.Size = head->content_length;
  if (etag) {
    if (head->etag.empty()) return kx::Err(kxerr::New("object has no ETag"));
    // The text as the service gives it, quotation marks included: the hash
    // of a blob must not change with how a client trims it.
    r.Hash = datactl::shared::s3c::HexOf(head->etag);
    // An ETag is not a digest of a known kind, so its origin is named differently from a SHA256 of
    // the content.
    r.HashOrigin = "SourceHash";
  } else {
    if (head->checksum_sha256.empty()) return kx::Err(kxerr::New("object has no SHA256 sum"));
    // The service sends the sum in base64. Its 44 characters decode to 32 bytes and are then
    // written as 64 hex digits, the usual form of a SHA256 digest.
    auto raw = qxapi::detail::decodeBase64(head->checksum_sha256);
    if (!raw) return kx::Err(raw.error());
    r.Hash = datactl::shared::s3c::HexOf(
        std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    r.HashOrigin = "Content/SHA256";
  }
  // No bytes pass through the progress writer here, so it is set to complete by hand, and only
  // after every failing path has been left behind.
  progress->SetTotalSize(r.Size);
  progress->SetBytesWritten(r.Size);
  return r;
}

// Hashes the object by reading it in full, under the caller's context, as this can take far longer
// than one short request.
kx::Result<UploadResult> drvS3::computeSHA256(
    const kxctx::Context& ctx, const std::string& key, uint64_t requestLimit,
    const std::shared_ptr<kxio::ProgressWriter>& progress) {
  auto obj = client_->OpenObject(ctx, key);
  if (!obj) {
    if (kxs3::IsNotFound(obj.error()))
      return kx::Err(kxerr::Wrap(obj.error(), "cannot index non-existing S3 object"));
    return kx::Err(kxerr::Wrap(obj.error(), "failed to access S3 object for indexation"));
  }
  // Read before the move below, after which obj no longer holds the reader.
  int64_t size = static_cast<int64_t>((*obj)->Size());
  std::shared_ptr<kxio::Reader> body =
      std::shared_ptr<datactl::shared::s3c::ObjectReader>(std::move(*obj));
  // The two limits are stacked: bytes have to get through both the request's bucket and the
  // driver's own, so the slower of them sets the pace.
  body = shared::RateLimitReader(ctx, body, shared::RateLimitBucket(requestLimit));
  body = shared::RateLimitReader(ctx, body, shared::RateLimitBucket(opts_.max_speed));
  progress->SetTotalSize(size);
  progress->SetBytesWritten(0);
  auto hash = initHashFunction("sha256");
  if (!hash) return kx::Err(hash.error());
  // One pass over the body feeds both the hash and the progress, so nothing has to be downloaded
  // twice.
  TeeWriter all({hash->get(), progress.get()});
  kxio::CopyResult copied = kxio::Copy(all, *body);
  if (copied.err) return kx::Err(copied.err);
  return UploadResult{(*hash)->HexDigest(), "Content/SHA256", size};
}

kx::Result<UploadResult> drvS3::checksum(const kxctx::Context& ctx, const std::string& key,
                                         uint64_t requestLimit,
                                         const std::shared_ptr<kxio::ProgressWriter>& progress) {
  // Each case returns, so the Panic at the end is reached only by a value outside these three.
  // There is no value to return after it, hence the function relies on Panic not coming back.
  switch (opts_.s3.ChecksumMode) {
    case cfg::S3ChecksumMode::ETag: {
      auto r = headChecksum(key, true, progress);
      if (!r) return kx::Err(kxerr::Wrap(r.error(), "failed to use object ETag as checksum"));
      return r;
    }
    case cfg::S3ChecksumMode::StorageSHA256: {
      auto r = headChecksum(key, false, progress);
      if (!r) return kx::Err(kxerr::Wrap(r.error(), "failed to use object SHA256 checksum from S3"));
      return r;
    }
    case cfg::S3ChecksumMode::ComputeSHA256: {
      auto r = computeSHA256(ctx, key, requestLimit, progress);
      if (!r) return kx::Err(kxerr::Wrap(r.error(), "failed to calculate S3 object SHA256 checksum"));
      return r;
    }
  }
  // The settings let no other mode through.
  logger_.Panic(fmt::format("Storage controller internal logic error: unknown checksum mode {:?}",
                            cfg::String(opts_.s3.ChecksumMode)));
}

// Failures travel in res.Err rather than as a failed return, and Data and Meta are then left
// unfilled. The caller's context matters only in the mode that computes the hash, since the HEAD
// modes do not take it.
indexResult drvS3::Index(const kxctx::Context& ctx,
                         const std::shared_ptr<kxio::ProgressWriter>& progress,
                         const kinds::BlobIndexV1& request, const std::string&) {
  indexResult res;
  auto sum = checksum(ctx, request.path, request.max_speed_bytes.Value(), progress);
  if (!sum) {
    res.Err = sum.error();
    return res;
  }
  res.Data.hash_origin = sum->HashOrigin;
  res.Data.hash_value = kxjson::Hex(sum->Hash);
  res.Meta.path = request.path;
  // A negative size becomes 0 before the cast; cast directly, -1 would turn into
  // 18446744073709551615.
  res.Meta.size_bytes = kxjson::BigUInt<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(0, sum->Size)));
  return res;
}

std::string drvS3::Join(const std::vector<std::string>& parts) const { return joinItemPath(parts); }

kxerr::Error drvS3::Remove(const kxctx::Context&, const std::string& itemName) {
  kxerr::Error err =
      client_->UnderDefaultTimeout([&](const kxctx::Context& ctx) { return client_->DeleteObject(ctx, itemName); });
  // An object that is already gone counts as removed, so repeating a removal does no harm.
  if (kxs3::IsNotFound(err)) return {};
  return err;
}

kx::Result<SignedURL> drvS3::DownloadURL(const kxctx::Context&, const std::string& itemName,
                                         const downloadURLOptions& options) {
  auto url = client_->PresignGetObject(itemName, options.isInternalUse);
  if (!url) return kx::Err(url.error());
  return SignedURL{*url, {}};
}

kx::Result<std::shared_ptr<StreamSource>> drvS3::OpenStream(const kxctx::Context& ctx,
                                                            const std::string& itemName,
                                                            int64_t offset) {
  auto fail = [&](kxerr::Error err) {
    // Adds a mark that callers can test for, while the S3 error stays in place.
    if (kxs3::IsNotFound(err)) err = kxerr::Mixin(err, ErrStreamTargetNotExists);
    return kx::Err(kxerr::Wrapf(err, "failed to open stream to S3 object {:?}", itemName));
  };
  // Opened at the start and then moved to offset, so an offset that the reader refuses is also
  // reported as a failure to open the stream.
  auto obj = client_->OpenObjectAt(ctx, itemName, 0);
  if (!obj) return fail(obj.error());
  auto stream = std::make_shared<s3Stream>(std::move(*obj));
  auto pos = stream->Reader().Seek(offset, kxio::Whence::kStart);
  if (!pos) return fail(pos.error());
  return std::shared_ptr<StreamSource>(stream);
}

// Collects one level below location, page by page, in the order the storage gives. Common prefixes
// become directories and keys become files; List does the sorting.
kx::Result<std::vector<ListItem>> drvS3::listLocation(const kxctx::Context& ctx,
                                                      const std::string& location) {
  const std::string& d = opts_.s3.KeyNameDelimiter;
  std::string objects_dir = location.ends_with(d) ? location : location + d;
  // With "/" as delimiter, "a" and "a/" both give "a/" for objects and directories. The root ""
  // gives "/" for objects but "" for directories, because top-level prefixes do not begin with a
  // delimiter.
  std::string dirs_dir = objects_dir == d ? "" : objects_dir;
  std::vector<ListItem> items;
  datactl::shared::s3c::ListObjectsV2Input in{.prefix = location, .delimiter = d, .max_keys = 1000};
  while (true) {
    auto page = client_->ListObjectsV2(ctx, in);
    if (!page) return kx::Err(page.error());
    for (const auto& p : page->common_prefixes) {
      // The prefix sent is location as it stands, so "a" also matches the neighbour "ab/"; that
      // one does not start with "a/" and is dropped.
      if (!p.starts_with(dirs_dir)) continue;
      auto trimmed = [&](std::string_view t) {
        return std::string(t.ends_with(d) ? t.substr(0, t.size() - d.size()) : t);
      };
      // For location "a", the prefix "a/b/" gives FullName "a/b", Name "b" and Directory "a/". The
      // prefix "a/" itself gives FullName "a" and an empty Name, which List looks out for.
      std::string full = trimmed(p);
      ListItem item;
      item.Name = trimmed(std::string_view(p).substr(dirs_dir.size()));
      item.IsDir = true;
      item.FullName = full;
      item.Directory = dirs_dir;
      items.push_back(std::move(item));
    }
    for (const auto& o : page->contents) {
      ListItem item;
      // In location "a" the key "a/f.txt" is named "f.txt"; a key that does not begin with the
      // directory keeps its full text as the name.
      item.Name = o.key.starts_with(objects_dir) ? o.key.substr(objects_dir.size()) : o.key;
      item.Size = static_cast<uint64_t>(std::max<int64_t>(0, o.size));
      item.FullName = o.key;
      item.Directory = objects_dir;
      item.LastModified = o.last_modified;
      item.Version = o.etag;
      items.push_back(std::move(item));
    }
    if (!page->is_truncated) break;
    in.continuation_token = page->next_continuation_token;
    if (!items.empty()) in.start_after = items.back().FullName;
  }
  return items;
}

kx::Result<std::vector<ListItem>> drvS3::List(const kxctx::Context& ctx, const std::string& location) {
  auto fail = [](kxerr::Error err) { return kx::Err(kxerr::Wrap(err, "s3.List()")); };
  const std::string& d = opts_.s3.KeyNameDelimiter;
  bool exists = false;
  if (!location.empty()) {
    auto head = client_->HeadObject(ctx, location);
    // Not found is no failure yet: a directory often has no object of its own, and the listing
    // below settles the matter.
    if (!head && !kxs3::IsNotFound(head.error())) return fail(head.error());
    exists = head.has_value();
    // A key that ends with the delimiter is a directory marker, so it goes on to the listing
    // instead of being returned as a file.
    if (exists && !location.ends_with(d)) {
      ListItem item;
      item.Directory = dirPart(location, d);
      item.Name = location.substr(item.Directory.size());
      item.Size = static_cast<uint64_t>(std::max<int64_t>(0, head->content_length));
      item.FullName = location;
      item.LastModified = head->last_modified;
      item.Version = head->etag;
      return std::vector<ListItem>{std::move(item)};
    }
  }
  auto items = listLocation(ctx, location);
  if (!items) return fail(items.error());
  // For "a" without a trailing delimiter, the storage may answer with the single prefix "a/",
  // which is the directory itself and not its content. Listing "a/" then goes one level down.
  if (items->size() == 1 && (*items)[0].IsDir && (*items)[0].FullName == location) {
    items = listLocation(ctx, location + d);
    if (!items) return fail(items.error());
  }
  if (items->empty()) {
    // Nothing listed means a missing location, unless it is the root, which may well be empty, or
    // the HEAD request above has found it.
    if (!location.empty() && !exists)
      return fail(kxerr::Mixin(kxerr::New("S3 location does not exist"), kxfs::ErrNotExist));
    return std::vector<ListItem>{};
  }
  // Items arrive page by page with prefixes ahead of objects, so they are put in order only once
  // all are collected. Being stable, the sort leaves a directory and a file of the same name as
  // they were listed.
  std::stable_sort(items->begin(), items->end(),
                   [](const ListItem& a, const ListItem& b) { return a.Name < b.Name; });
  return items;
}

}  // namespace orvane::datactl::storagectl

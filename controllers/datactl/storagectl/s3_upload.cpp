// Client uploads into an S3 storage: multipart uploads found by id or by
// key, or started; presigned parts; completion from the parts the bucket
// lists. The driver never aborts an upload or deletes a part.
#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/storagectl/s3_driver.h"
#include "util/kxfs/path.h"
#include "util/kxs3/kxs3.h"

namespace orvane::datactl::storagectl {

// Builds the upload's state from the parts the bucket lists, so chunks sent straight to the bucket
// by clients are seen without any record kept here. The size is the caller's and is only passed
// on; FinalizeUpload compares it with the listed parts. The listing error is wrapped, which lets
// FinalizeUpload still recognise a missing upload.
kx::Result<UploadInfo> drvS3::loadS3UploadInfo(const kxctx::Context& ctx, const std::string& item,
                                               const std::string& uploadID, uint64_t size) {
  datactl::shared::s3c::ListPartsInput in{.key = item, .upload_id = uploadID};
  auto [parts, err] = client_->ListAllParts(ctx, in);
  logger_.Info("loadS3UploadInfo.ListAllParts", kxlog::Int("partsCount", static_cast<int64_t>(parts.size())),
               err ? kxlog::Err(err) : kxlog::Skip());
  if (err) {
    return kx::Err(kxerr::Wrapf(err, "failed to read list of already uploaded chunks for S3 object {:?}", item));
  }
  UploadInfo info{item, uploadID, size, {}};
  for (const auto& p : parts) {
    // A negative size is raised to 0 before the cast; as an unsigned number, -1 would become
    // 18446744073709551615 and spoil the sum of the chunks.
    info.DoneChunks.push_back(
        DoneChunk{p.etag, static_cast<uint64_t>(p.part_number), static_cast<uint64_t>(std::max<int64_t>(0, p.size))});
  }
  return info;
}

// Looks for an unfinished upload by id, then by key, and starts one only if both find nothing. The
// returned UploadID may therefore differ from the given one, and callers must go on with the
// returned one.
kx::Result<UploadInfo> drvS3::InitUpload(const kxctx::Context& ctx, const std::string& itemName,
                                         const std::string& uploadID, uint64_t size) {
  logger_.Info("initialize upload", kxlog::String("objectKey", itemName), kxlog::String("uploadID", uploadID));
  std::string item = itemName;
  if (item.empty()) {
    const std::string& prefix = opts_.s3.UploadKeyPrefix;
    // Names are tried against the bucket itself, through a check that runs under the caller's
    // context.
    auto name = shared::FindFreeName(opts_.storage_id, prefix, "", *opts_.random,
                                     datactl::shared::s3c::S3ItemExists(ctx, client_, logger_));
    if (!name) return kx::Err(name.error());
    // The key that was found free: the upload prefix joined with the name.
    item = prefix.empty() ? *name : kxfs::Join(prefix, *name);
    logger_.Debug("found unique object key for new upload", kxlog::String("objectKey", item));
  }
  // Captures item by reference, so the message shows the key in use, including one chosen above.
  auto checkFailed = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to check if upload with object key {:?} already exists in S3", item));
  };
  if (!uploadID.empty()) {
    auto found = client_->MultipartUploadExists(ctx, item, uploadID);
    // There are two levels: the outer result fails when the request does, the inner optional is
    // empty when the bucket has no such upload. Only the first is an error; the second falls
    // through to the lookup by key.
    bool exists = found && found->has_value();
    logger_.Info("InitUpload.MultipartUploadWithIDExists", kxlog::String("objectKey", item),
                 kxlog::String("uploadID", uploadID), kxlog::Bool("exists", exists),
                 found ? kxlog::Skip() : kxlog::Err(found.error()));
    if (!found) return checkFailed(found.error());
    if (exists) return loadS3UploadInfo(ctx, item, uploadID, size);
  }
  // Without an id, any unfinished upload of this key matches, so a repeated call with the same
  // item name resumes the upload instead of starting a second one.
  auto any = client_->MultipartUploadExists(ctx, item);
  bool exists = any && any->has_value();
  logger_.Info("InitUpload.MultipartUploadExists", kxlog::String("objectKey", item),
               exists ? kxlog::String("s3Upload", (*any)->upload_id) : kxlog::RawJSON("s3Upload", "null"),
               kxlog::Bool("exists", exists), any ? kxlog::Skip() : kxlog::Err(any.error()));
  if (!any) return checkFailed(any.error());
  if (exists) return loadS3UploadInfo(ctx, item, (*any)->upload_id, size);

  auto created = client_->CreateMultipartUpload(ctx, item);
  if (!created) return kx::Err(kxerr::Wrapf(created.error(), "failed to create upload for S3 object {:?}", item));
  logger_.Info("created multipart upload for new object", kxlog::String("objectKey", item),
               kxlog::String("uploadID", *created));
  // A new upload goes through the same listing as a resumed one, so both return the same kind of
  // state.
  return loadS3UploadInfo(ctx, item, *created, size);
}

// Signs a URL for one part; the context goes unused because the presign call takes none.
kx::Result<struct ChunkUploadURL> drvS3::ChunkUploadURL(const kxctx::Context&,
                                                        const uploadURLOptions& options,
                                                        const UploadInfo& upload,
                                                        uint64_t partNumber, uint64_t start,
                                                        uint64_t end) {
  // The range excludes its end, so 10 to 15 is 5 bytes. An end at or below the start gives 0,
  // where the unsigned subtraction would wrap around to a huge length.
  int64_t length = end > start ? static_cast<int64_t>(end - start) : 0;
  auto p = client_->PresignUploadPart(upload.ItemName, upload.UploadID, static_cast<int32_t>(partNumber),
                                      options.isInternalUse, "", length);
  if (!p) return kx::Err(kxerr::Wrapf(p.error(), "failed to generate upload URL for chunk {}", partNumber));
  logger_.Debug("generated new chunk upload URL", kxlog::String("uploadID", upload.UploadID),
                kxlog::String("objectKey", upload.ItemName), kxlog::Uint64("partNumber", partNumber),
                kxlog::Int64("partSize", length));
  // The qualified name is needed because inside the class ChunkUploadURL means this method, not
  // the struct.
  return ::orvane::datactl::storagectl::ChunkUploadURL{p->url, p->signed_header, p->method};
}

// Can be repeated: if the upload is gone but the object exists, it reports success. The chunks in
// the given upload are ignored in favour of a fresh listing, so a stale copy of the state does no
// harm.
kxerr::Error drvS3::FinalizeUpload(const kxctx::Context& ctx, const UploadInfo& upload,
                                   const std::shared_ptr<kxio::ProgressWriter>& progress) {
  auto fail = [](kxerr::Error err) { return kxerr::Wrap(err, "failed to finalize upload"); };
  auto listed = loadS3UploadInfo(ctx, upload.ItemName, upload.UploadID, upload.TotalSize);
  if (!listed) {
    // Only a missing upload may lead to the check for the object; after another failure, such as a
    // timeout, the upload may still be there.
    if (!kxs3::IsNotFound(listed.error())) return fail(listed.error());
    auto exists = client_->ObjectExists(ctx, upload.ItemName);
    if (!exists) {
      return fail(kxerr::Newf("failed to check for object existence in S3: {}: {}", exists.error(),
                              listed.error()));
    }
    if (!*exists) {
      return fail(kxerr::New("multipart upload not found in S3, nor do the final object. The upload is broken"));
    }
    // Completed by an earlier call whose answer was lost.
    logger_.Debug("existing object found when finalizing upload", kxlog::String("objectKey", upload.ItemName));
    return {};
  }
  uint64_t sum = listed->DoneSize();
  // Too many bytes are refused as well as too few. The progress is set to what the bucket holds,
  // so the caller can see how far the upload got.
  if (sum != upload.TotalSize) {
    if (progress) progress->SetBytesWritten(static_cast<int64_t>(sum));
    return fail(kxerr::Newf("broken upload: size sum for all chunks ({}) differs from the total object size ({})",
                            sum, upload.TotalSize));
  }
  std::vector<datactl::shared::s3c::CompletedPart> parts;
  // The parts keep the order of the listing, as S3 wants them by ascending number, each with the
  // ETag it was stored under.
  for (const auto& c : listed->DoneChunks) parts.push_back({static_cast<int>(c.Number), c.ID, ""});
  auto done = client_->CompleteMultipartUpload(ctx, upload.ItemName, upload.UploadID, parts);
  logger_.Info("object upload done, multipart upload finalized", kxlog::String("objectKey", upload.ItemName),
               kxlog::String("uploadID", upload.UploadID), done ? kxlog::Skip() : kxlog::Err(done.error()));
  if (!done) return fail(kxerr::Wrap(done.error(), "CompleteMultipartUpload"));
  return {};
}

// Takes the hash from the finished object by the storage's checksum mode, so it must follow a
// successful FinalizeUpload. A null progress is replaced by a throwaway writer, and the request
// limit is passed as 0.
kx::Result<UploadResult> drvS3::GetUploadResult(
    const kxctx::Context& ctx, const uploadState*, const UploadInfo& upload,
    const std::shared_ptr<kxio::ProgressWriter>& progress) {
  return checksum(ctx, upload.ItemName, 0, progress ? progress : kxio::NewProgressWriter(0, 0));
}

}  // namespace orvane::datactl::storagectl

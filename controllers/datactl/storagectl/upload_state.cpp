/*
 * Converts an upload's metadata to and from the JSON text kept with its request, chooses part
 * sizes and builds fresh states in memory. NewUploadState leaves ChunkSize at zero, so it has to
 * be set before ChunksCount, which divides by it.
 */
#include "controllers/datactl/storagectl/upload_state.h"

#include <nlohmann/json.hpp>

namespace orvane::datactl::storagectl {

std::string uploadStateMetadata::MarshalJSON() const {
  // The ordered type writes the keys in the order they are set; the plain one would sort them by
  // name.
  nlohmann::ordered_json j;
  j["ItemName"] = ItemName;
  j["UploadID"] = UploadID;
  j["Size"] = Size;
  j["ChunkSize"] = ChunkSize;
  j["IsInitialized"] = IsInitialized;
  j["IsUploaded"] = IsUploaded;
  j["IsFinalized"] = IsFinalized;
  return j.dump();
}

kx::Result<uploadStateMetadata> uploadStateMetadata::UnmarshalJSON(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    uploadStateMetadata m;
    if (!j.is_object()) return kx::Err(kxerr::New("upload state metadata is not a JSON object"));
    if (j.contains("ItemName")) m.ItemName = j.at("ItemName").get<std::string>();
    if (j.contains("UploadID")) m.UploadID = j.at("UploadID").get<std::string>();
    // Counts of bytes: a number past them (read as floating point) has no
    // value of the type.
    auto count = [&](const char* key, uint64_t& out) {
      const auto& v = j.at(key);
      // The bound is 2^64, as a double cannot hold UINT64_MAX exactly: 1e3 reads as 1000, 2e19 is
      // refused through the catch below.
      if (v.is_number_float() && !(v.get<double>() >= 0 && v.get<double>() < 18446744073709551616.0))
        throw nlohmann::json::type_error::create(302, std::string(key) + " is not a count of bytes", &v);
      out = v.get<uint64_t>();
    };
    if (j.contains("Size")) count("Size", m.Size);
    if (j.contains("ChunkSize")) count("ChunkSize", m.ChunkSize);
    if (j.contains("IsInitialized")) m.IsInitialized = j.at("IsInitialized").get<bool>();
    if (j.contains("IsUploaded")) m.IsUploaded = j.at("IsUploaded").get<bool>();
    if (j.contains("IsFinalized")) m.IsFinalized = j.at("IsFinalized").get<bool>();
    return m;
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::Newf("malformed upload state metadata: {}", e.what()));
  }
}

uint64_t uploadPartSize(int64_t configured, uint64_t size) {
  constexpr int64_t kMinPart = 5242880;
  constexpr uint64_t kMaxParts = 10000;
  uint64_t part = static_cast<uint64_t>(configured < kMinPart ? kMinPart : configured);
  // 52423557120 / 5242880 is 9999, so the part becomes 5242355 + 1. Without the added 1, a
  // remainder would need part 10001.
  if (size >= part && size / part + 1 >= kMaxParts) part = size / kMaxParts + 1;
  return part;
}

std::shared_ptr<uploadState> NewUploadState(std::string uploadID, std::string stageName, uint64_t size) {
  auto s = std::make_shared<uploadState>();
  s->Meta.UploadID = std::move(uploadID);
  s->Meta.Size = size;
  s->Progress = kxio::NewNamedProgressWriter(std::move(stageName), static_cast<int64_t>(size), 0);
  // The parent is the background context, so the end of the call that creates the state does not
  // cancel the upload.
  std::tie(s->ctx, s->cancel) = kxctx::WithCancel(kxctx::Context::Background());
  return s;
}

}  // namespace orvane::datactl::storagectl

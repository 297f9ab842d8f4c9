// Storages, copy requests and driver settings for the transfer tests.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/transfer/drivers.h"
#include "qxapi/kinds/blob_copy.h"

namespace orvane::datactl::transfer::testing {

// The root that FSStorage last gave each storage id, so that Copy can record
// the size of the source file it names, as a real source blob does.
inline std::map<std::string, std::string>& FSRoots() {
  static std::map<std::string, std::string> roots;
  return roots;
}

// The size of each S3 source object a test put (Recorded), for Copy to
// record as its blob's, as the FS roots above do for files.
inline std::map<std::string, uint64_t>& S3Sizes() {
  static std::map<std::string, uint64_t> sizes;
  return sizes;
}
// body, noted as the size of the object key.
inline std::string Recorded(const std::string& key, std::string body) {
  S3Sizes()[key] = body.size();
  return body;
}

inline cfg::StorageConfig FSStorage(const std::string& id, const std::string& root, const std::string& links = "never") {
  FSRoots()[id] = root;
  cfg::StorageConfig s;
  s.Type = cfg::StorageType::FS;
  s.ID = id;
  s.FS.RootPath = root;
  s.FS.UseHardlinks = {links};
  return s;
}

inline cfg::StorageConfig S3Storage(
    const std::string& id, const std::string& endpoint, int64_t putLimit = 0,
    int64_t concurrency = 0,
    const std::string& key = std::string("static:") +
                             datactl::shared::s3c::testing::S3TestServer::kAccessKey,
    const std::string& bucket = "bkt") {
  FSRoots().erase(id);
  cfg::StorageConfig s;
  s.Type = cfg::StorageType::S3;
  s.ID = id;
  s.S3.Service.Endpoint = endpoint;
  s.S3.Service.BucketName = bucket;
  s.S3.Service.Region = "us-east-1";
  s.S3.Service.Key = key;
  s.S3.Service.Secret =
      std::string("static:") + datactl::shared::s3c::testing::S3TestServer::kSecretKey;
  s.S3.TransferPutSizeLimit = kxjson::SizeUnit(putLimit);
  s.S3.TransferMultipartMaxConcurrency = concurrency;
  s.S3.LoadDefaults();
  return s;
}

inline DriverEnv Env(cfg::StorageConfig src, cfg::StorageConfig dst, uint64_t maxSpeed = 0) {
  DriverEnv env;
  env.Task.Ctl.LoadDefaults();
  env.Task.Ctl.MaxSpeedBytes = maxSpeed;
  env.Tr.Src = std::move(src);
  env.Tr.dst = std::move(dst);
  env.random = std::make_shared<kxrand::Rand>(kxrand::New());
  return env;
}

// A copy of path in srcStorage; its source blob records the size the file
// has now in the storage's root (0 for a file that is not there, or a source
// that is no file-system storage).
inline kinds::BlobCopyV1 Copy(const std::string& srcStorage, const std::string& path, uint64_t maxSpeed = 0) {
  kinds::BlobCopyV1 bc;
  struct stat st{};
  if (auto root = FSRoots().find(srcStorage);
      root != FSRoots().end() && ::stat((root->second + "/" + path).c_str(), &st) == 0) {
    bc.Source.size_bytes = decltype(bc.Source.size_bytes)(static_cast<uint64_t>(st.st_size));
  } else if (auto size = S3Sizes().find(path); size != S3Sizes().end()) {
    bc.Source.size_bytes = decltype(bc.Source.size_bytes)(size->second);
  }
  bc.id = qxapi::ResourceID(0x11);
  bc.Source.id = qxapi::ResourceID(0x22);
  bc.Source.StorageID = srcStorage;
  bc.Source.path = path;
  bc.Source.extension = ".bin";
  bc.Settings.max_speed_bytes = decltype(bc.Settings.max_speed_bytes)(maxSpeed);
  return bc;
}

}  // namespace orvane::datactl::transfer::testing

// The YAML reading of the section. Every duration must carry a unit: a bare
// number here is almost always a forgotten "s", and read as nanoseconds it
// would silently make a time limit useless.
#include <yaml-cpp/yaml.h>

#include "controllers/datactl/cfg/service.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/compute_codec.h"
#include "controllers/shared/ctlconfig/read_error.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::datactl::cfg {
namespace {

using ctlconfig::ReadError;

template <class T>
void get(const YAML::Node& node, const char* key, T& out) {
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return;
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    out = ctlconfig::ReadStrictDuration(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::chrono::nanoseconds>>) {
    out = ctlconfig::ReadStrictDuration(v);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    out = v.as<bool>();
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    out = v.as<std::vector<std::string>>();
  } else {
    out = v.as<T>();
  }
}

template <class E>
void getEnum(const YAML::Node& node, const char* key, E& out,
             kx::Result<E> (*parse)(std::string_view)) {
  std::string text;
  get(node, key, text);
  auto v = parse(text);
  if (!v) throw ReadError{v.error()};
  out = *v;
}

void readFS(const YAML::Node& n, FSStorageConfig& fs) {
  get(n, "advanceFactor", fs.AdvanceFactor);
  get(n, "resources", fs.Resources);
  get(n, "queues", fs.Queues);
  get(n, "defaultQueueName", fs.DefaultQueueName);
  get(n, "rootPath", fs.RootPath);
  get(n, "useHardlinks", fs.UseHardlinks.value);
  get(n, "allowRemoteAccess", fs.AllowRemoteAccess);
  get(n, "externalURL", fs.ExternalURL);
  get(n, "presignedURLExpireIn", fs.PresignedURLExpireIn);
  get(n, "uploadKeyPrefix", fs.UploadKeyPrefix);
}

void readS3(const YAML::Node& n, S3StorageConfig& s3) {
  S3ServiceConfig& svc = s3.Service;
  get(n, "endpoint", svc.Endpoint);
  get(n, "presignEndpoint", svc.PresignEndpoint);
  get(n, "region", svc.Region);
  get(n, "bucketName", svc.BucketName);
  get(n, "forcePathStyle", svc.ForcePathStyle);
  get(n, "urlexpiration", svc.URLExpiration);
  get(n, "key", svc.Key);
  get(n, "secret", svc.Secret);
  get(n, "doNotSignHeaders", svc.DoNotSignHeaders);
  get(n, "disableDataIntegrityChecks", svc.DisableDataIntegrityChecks);
  get(n, "logMode", svc.LogModeFlags);
  get(n, "keyPrefix", s3.KeyPrefix);
  get(n, "uploadKeyPrefix", s3.UploadKeyPrefix);
  get(n, "uploadChunkSize", s3.UploadChunkSize);
  get(n, "uploadPutSizeLimit", s3.TransferPutSizeLimit);
  get(n, "uploadMultipartMaxConcurrency", s3.TransferMultipartMaxConcurrency);
  get(n, "createBucket", s3.CreateBucket);
  getEnum(n, "checksumMode", s3.ChecksumMode, &ParseS3ChecksumMode);
  get(n, "keyNameDelimiter", s3.KeyNameDelimiter);
}

StorageConfig readStorage(const YAML::Node& n) {
  if (!n.IsMap()) throw ReadError{kxerr::New("a storage must be a mapping")};
  StorageConfig st;
  getEnum(n, "type", st.Type, &ParseStorageType);
  get(n, "id", st.ID);
  get(n, "indexCachePeriod", st.IndexCachePeriod);
  get(n, "workdirCache", st.WorkdirCache);
  get(n, "workdirCacheOnSuccess", st.WorkdirCacheOnSuccess);
  get(n, "workdirCacheOnFailure", st.WorkdirCacheOnFailure);
  if (st.Type == StorageType::Empty)
    throw ReadError{kxerr::New("storage type parameter is required (empty value)")};
  if (st.ID.empty()) throw ReadError{kxerr::New("storage ID parameter is required (empty value)")};
  if (IsFS(st.Type)) readFS(n, st.FS);
  if (IsS3(st.Type)) readS3(n, st.S3);
  return st;
}

MainConfig readMain(const YAML::Node& n) {
  MainConfig m;
  if (const YAML::Node s = n["storages"]; s && !s.IsNull()) {
    if (!s.IsMap()) throw ReadError{kxerr::New("'storages' of 'main' must be a mapping")};
    for (const auto& kv : s) {
      StorageMeta meta;
      getEnum(kv.second, "mode", meta.Mode, &ParseStorageMode);
      getEnum(kv.second, "uploadMode", meta.Upload, &ParseUploadMode);
      get(kv.second, "downloadable", meta.Downloadable);
      m.Storages[kv.first.as<std::string>()] = meta;
    }
  }
  get(n, "uploadManager", m.UploadManager);
  get(n, "workdirManager", m.WorkdirManager);
  get(n, "defaultDownloadable", m.DefaultDownloadable);
  if (const YAML::Node t = n["transfers"]; t && !t.IsNull()) {
    for (const auto& pair : t) {
      auto ids = pair.as<std::vector<std::string>>();
      if (ids.size() != 2)
        throw ReadError{kxerr::New("a direct transfer is a list of two storage IDs")};
      m.Transfers.push_back({ids[0], ids[1]});
    }
  }
  return m;
}

ImporterConfig readImporter(const YAML::Node& n) {
  ImporterConfig imp;
  get(n, "useGA", imp.UseGA);
  if (const YAML::Node rules = n["allowRules"]; rules && !rules.IsNull()) {
    for (const auto& r : rules) {
      URLRule rule;
      get(r, "prefix", rule.Prefix);
      get(r, "rewrite", rule.rewrite);
      imp.AllowRules.push_back(std::move(rule));
    }
  }
  if (const YAML::Node p = n["proxy"]; p && !p.IsNull()) {
    ProxySettings proxy;
    get(p, "url", proxy.URL);
    if (const YAML::Node a = p["auth"]; a && !a.IsNull()) {
      ProxyAuthSettings auth;
      get(a, "header", auth.Header);
      get(a, "credentials", auth.credentials);
      proxy.Auth = std::move(auth);
    }
    imp.Proxy = std::move(proxy);
  }
  return imp;
}

Common readCommon(const YAML::Node& n) {
  Common c;
  get(n, "orvaneAddr", c.OrvaneAddr);
  ctlconfig::ReadStrictSettings<ctlconfig::TimeoutSettings>(n, "timeouts", ctlconfig::detail::DecodeTimeouts,
                                                          c.Timeouts);
  ctlconfig::ReadStrictSettings<ctlconfig::RetrySettings>(n, "retry", ctlconfig::detail::DecodeRetry, c.Retry);
  get(n, "maxConcurrency", c.MaxConcurrency);
  get(n, "copyBufferSize", c.CopyBufferSize);
  get(n, "maxSpeedBytes", c.MaxSpeedBytes);
  get(n, "cleanupDelay", c.CleanupDelay);
  return c;
}

Service readService(const YAML::Node& n) {
  Service s;
  if (n.IsNull()) return s;
  if (!n.IsMap()) throw ReadError{kxerr::New("the 'data' section must be a mapping")};
  if (const YAML::Node c = n["common"]; c && !c.IsNull()) s.common = readCommon(c);
  if (const YAML::Node m = n["main"]; m && !m.IsNull()) s.Main = readMain(m);
  if (const YAML::Node i = n["importer"]; i && !i.IsNull()) s.Importer = readImporter(i);
  if (const YAML::Node st = n["storages"]; st && !st.IsNull()) {
    for (size_t i = 0; i < st.size(); ++i) {
      try {
        s.Storages.push_back(readStorage(st[i]));
      } catch (const ReadError& e) {
        throw ReadError{kxerr::Wrapf(e.err, "{} storage error", i)};
      }
    }
  }
  // An explicit empty list (or null) is given; only a missing key is absent.
  if (const YAML::Node t = n["transfers"]) {
    s.Transfers.emplace();
    if (!t.IsNull()) {
      for (size_t j = 0; j < t.size(); ++j) {
        try {
          TransferConfig tc{readStorage(t[j]["src"]), readStorage(t[j]["dst"])};
          s.Transfers->push_back(std::move(tc));
        } catch (const ReadError& e) {
          throw ReadError{kxerr::Wrapf(e.err, "{} transfer error", j)};
        }
      }
    }
  }
  get(n, "loadDefaultTransfers", s.LoadDefaultTransfers);
  return s;
}

}  // namespace

kx::Result<Service> ParseService(std::string_view section_yaml) {
  Service s;
  if (auto err = ctlconfig::CatchReadErrors(
          [&] { s = readService(ctlconfig::ParseSectionText(section_yaml)); }))
    return tl::unexpected(err);
  return s;
}

kxerr::Error ReadSection(std::string_view controllers_yaml, std::optional<Service>& out) {
  return ctlconfig::CatchReadErrors([&] {
    YAML::Node controllers = ctlconfig::ParseSectionText(controllers_yaml);
    if (!controllers.IsMap()) return;
    const YAML::Node data = controllers["data"], file = controllers["file"];
    if (data && file) {
      throw ReadError{kxerr::New(
          "'controllers.data' and 'controllers.file' are the same section: give only one")};
    }
    const YAML::Node n = data ? data : file;
    if (n) out = readService(n);
  });
}

}  // namespace orvane::datactl::cfg

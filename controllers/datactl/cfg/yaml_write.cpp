// The writer follows the reader key by key (yaml.cpp); a round trip in the
// tests keeps the two in step.
#include "controllers/datactl/cfg/service_codec.h"
#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/compute_codec.h"
#include "controllers/shared/ctlconfig/mask.h"
#include "util/kxjson/yaml_codec.h"

namespace orvane::datactl::cfg {
namespace {

using ctlconfig::MaskedSecret;
using ctlconfig::detail::Write;
using ctlconfig::detail::WriteEach;

void writeFS(YAML::Node& n, const FSStorageConfig& fs) {
  Write(n, "advanceFactor", fs.AdvanceFactor);
  Write(n, "resources", fs.Resources);
  Write(n, "queues", fs.Queues);
  Write(n, "defaultQueueName", fs.DefaultQueueName);
  Write(n, "rootPath", fs.RootPath);
  Write(n, "useHardlinks", fs.UseHardlinks.value);
  Write(n, "allowRemoteAccess", fs.AllowRemoteAccess);
  Write(n, "externalURL", fs.ExternalURL);
  Write(n, "presignedURLExpireIn", fs.PresignedURLExpireIn);
  Write(n, "uploadKeyPrefix", fs.UploadKeyPrefix);
}

void writeS3(YAML::Node& n, const S3StorageConfig& s3) {
  const S3ServiceConfig& svc = s3.Service;
  Write(n, "endpoint", svc.Endpoint);
  Write(n, "presignEndpoint", svc.PresignEndpoint);
  Write(n, "region", svc.Region);
  Write(n, "bucketName", svc.BucketName);
  Write(n, "forcePathStyle", svc.ForcePathStyle);
  Write(n, "urlexpiration", svc.URLExpiration);
  Write(n, "key", MaskedSecret(svc.Key));
  Write(n, "secret", MaskedSecret(svc.Secret));
  Write(n, "doNotSignHeaders", svc.DoNotSignHeaders);
  Write(n, "disableDataIntegrityChecks", svc.DisableDataIntegrityChecks);
  Write(n, "logMode", svc.LogModeFlags);
  Write(n, "keyPrefix", s3.KeyPrefix);
  Write(n, "uploadKeyPrefix", s3.UploadKeyPrefix);
  Write(n, "uploadChunkSize", s3.UploadChunkSize);
  Write(n, "uploadPutSizeLimit", s3.TransferPutSizeLimit);
  Write(n, "uploadMultipartMaxConcurrency", s3.TransferMultipartMaxConcurrency);
  Write(n, "createBucket", s3.CreateBucket);
  Write(n, "checksumMode", String(s3.ChecksumMode));
  Write(n, "keyNameDelimiter", s3.KeyNameDelimiter);
}

YAML::Node writeStorage(const StorageConfig& st) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "type", String(st.Type));
  Write(n, "id", st.ID);
  Write(n, "indexCachePeriod", st.IndexCachePeriod);
  Write(n, "workdirCache", st.WorkdirCache);
  Write(n, "workdirCacheOnSuccess", st.WorkdirCacheOnSuccess);
  Write(n, "workdirCacheOnFailure", st.WorkdirCacheOnFailure);
  if (IsFS(st.Type)) writeFS(n, st.FS);
  if (IsS3(st.Type)) writeS3(n, st.S3);
  return n;
}

YAML::Node writeMain(const MainConfig& m) {
  YAML::Node n(YAML::NodeType::Map);
  YAML::Node storages(YAML::NodeType::Map);
  for (const auto& [id, meta] : m.Storages) {
    YAML::Node s(YAML::NodeType::Map);
    Write(s, "mode", String(meta.Mode));
    Write(s, "uploadMode", String(meta.Upload));
    Write(s, "downloadable", meta.Downloadable);
    storages[id] = s;
  }
  n["storages"] = storages;
  Write(n, "uploadManager", m.UploadManager);
  Write(n, "workdirManager", m.WorkdirManager);
  Write(n, "defaultDownloadable", m.DefaultDownloadable);
  WriteEach(n, "transfers", m.Transfers, [](const DirectTransfer& t) {
    return std::vector<std::string>{t.From, t.To};
  });
  return n;
}

YAML::Node writeImporter(const ImporterConfig& imp) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "useGA", imp.UseGA);
  WriteEach(n, "allowRules", imp.AllowRules, [](const URLRule& r) {
    YAML::Node rule(YAML::NodeType::Map);
    Write(rule, "prefix", r.Prefix);
    Write(rule, "rewrite", r.rewrite);
    return rule;
  });
  if (imp.Proxy) {
    YAML::Node p(YAML::NodeType::Map);
    Write(p, "url", ctlconfig::MaskedURL(imp.Proxy->URL));
    if (const auto& auth = imp.Proxy->Auth) {
      YAML::Node a(YAML::NodeType::Map);
      Write(a, "header", auth->Header);
      Write(a, "credentials", MaskedSecret(auth->credentials));
      p["auth"] = a;
    }
    n["proxy"] = p;
  }
  return n;
}

YAML::Node writeCommon(const Common& c) {
  YAML::Node n(YAML::NodeType::Map);
  Write(n, "orvaneAddr", c.OrvaneAddr);
  Write(n, "timeouts", c.Timeouts);
  Write(n, "retry", c.Retry);
  Write(n, "maxConcurrency", c.MaxConcurrency);
  Write(n, "copyBufferSize", c.CopyBufferSize);
  Write(n, "maxSpeedBytes", c.MaxSpeedBytes);
  Write(n, "cleanupDelay", c.CleanupDelay);
  return n;
}

}  // namespace

YAML::Node EncodeService(const Service& s) {
  YAML::Node n(YAML::NodeType::Map);
  n["common"] = writeCommon(s.common);
  if (s.Main) n["main"] = writeMain(*s.Main);
  if (s.Importer) n["importer"] = writeImporter(*s.Importer);
  WriteEach(n, "storages", s.Storages, &writeStorage);
  if (s.Transfers) {
    WriteEach(n, "transfers", *s.Transfers, [](const TransferConfig& t) {
      YAML::Node tn(YAML::NodeType::Map);
      tn["src"] = writeStorage(t.Src);
      tn["dst"] = writeStorage(t.dst);
      return tn;
    });
  }
  Write(n, "loadDefaultTransfers", s.LoadDefaultTransfers);
  return n;
}

}  // namespace orvane::datactl::cfg

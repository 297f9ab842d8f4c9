// Run environments: a directory of installed files that a runner saved from
// a working directory ("RunEnv/<runner>"), optionally signed with a key of
// the creating runner so that readers given trusted keys admit only signed
// ones, and the request that asks for one to be saved ("SaveRunEnv/<runner>").
// The command runner creates and serves them; run commands reach them through
// their references map.
//
// Thread safety: the functions keep no state and run on the thread that owns
// the transaction; the records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/kinds/hash.h"
#include "qxapi/kinds/results.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The resource key-values of a run environment.
inline constexpr std::string_view kRunEnvInfoKey = "ctl/runner/runenv/info";
inline constexpr std::string_view kRunEnvSignatureKey = "ctl/runner/runenv/signature";

// The data of a run environment: {"hash": {...}}, the hash of its content.
struct RunEnvV1Data {
  Hash hash;
  bool IsEmpty() const { return hash.IsEmpty(); }
};

// The "ctl/runner/runenv/info" key-value: {"type", "rootPath"}, the kind of
// environment and its directory relative to the runner's software root.
struct RunEnvV1Metadata {
  std::string type;
  std::string root_path;
  bool IsEmpty() const { return type.empty() && root_path.empty(); }
};

// The settings of a save request: {"paths", "type"}.
struct SaveRunEnvV1Settings {
  std::vector<std::string> paths;
  std::string type;
  bool IsEmpty() const { return paths.empty() && type.empty(); }
};

qxapi::JsonFieldList<RunEnvV1Data> JsonFields(const RunEnvV1Data*);
qxapi::JsonFieldList<RunEnvV1Metadata> JsonFields(const RunEnvV1Metadata*);
qxapi::JsonFieldList<SaveRunEnvV1Settings> JsonFields(const SaveRunEnvV1Settings*);

// RunEnvV1 is a run environment as read or created.
class RunEnvV1 {
 public:
  RunEnvV1() = default;
  RunEnvV1(qxapi::ResourceID id, qxapi::Reference packagesMap, RunEnvV1Data data,
           RunEnvV1Metadata meta, Hash signature)
      : id_(id),
        packages_map_(std::move(packagesMap)),
        data_(std::move(data)),
        meta_(std::move(meta)),
        signature_(std::move(signature)) {}

  qxapi::ResourceID ID() const { return id_; }
  // The software root joined with the environment's root path; an absolute
  // root path stays below the root.
  std::string Path(std::string_view softwareRoot) const;
  const std::string& EnvType() const { return meta_.type; }
  // REQUIRES: the id is set.
  qxapi::FieldID PackagesMapFieldID() const { return id_.FieldID("packagesMap"); }
  const qxapi::Reference& PackagesMap() const { return packages_map_; }
  const RunEnvV1Data& Data() const { return data_; }
  const RunEnvV1Metadata& Meta() const { return meta_; }
  // Empty when the environment carries no signature.
  const Hash& Signature() const { return signature_; }
  // Id, packages map, data and metadata all empty; the signature is not
  // looked at.
  bool IsEmpty() const {
    return id_.IsEmpty() && packages_map_.IsEmpty() && data_.IsEmpty() && meta_.IsEmpty();
  }

 private:
  qxapi::ResourceID id_;
  qxapi::Reference packages_map_;
  RunEnvV1Data data_;
  RunEnvV1Metadata meta_;
  Hash signature_;
};

// "RunEnv/<runnerID>" version "1", input "packagesMap".
qxapi::ResourceType RunEnvV1Type(std::string_view runnerID);
qxapi::ResourceSchema RunEnvV1Schema(std::string_view runnerID);
// Whether the name begins with "RunEnv/"; the version is not looked at.
bool IsRunEnvV1Type(std::string_view typeName, std::string_view version);

// HMAC-SHA256 under key of the data bytes immediately followed by the
// metadata bytes, in lower-case hexadecimal, algorithm "sha256".
Hash SignRunEnvV1(std::string_view data, std::string_view meta, std::span<const uint8_t> key);
// Whether signature is SignRunEnvV1 of the bytes under key (equal length and
// bytes, compared in constant time); its algorithm is not compared.
bool CheckRunEnvV1Signature(std::string_view data, std::string_view meta,
                            std::span<const uint8_t> key, const Hash& signature);

// Queues a new run environment with its data, info and, for a non-empty
// signatureKey, its signature; sets "packagesMap" when one is given. Errors
// are wrapped "cannot create %q resource"; encoding failures are permanent.
kx::Result<RunEnvV1> CreateRunEnvV1(qxapi::ITx& tx, std::string_view runnerID, const RunEnvV1Data& data,
                                    const RunEnvV1Metadata& meta, std::span<const uint8_t> signatureKey,
                                    const std::optional<qxapi::Reference>& packagesMap);

// Reads a run environment. With a runnerID its type must be exactly that
// runner's (permanent otherwise); without, any "RunEnv/..." type of any
// version is admitted. With trusted keys the stored signature must be valid
// for one of them, tried in order (permanent otherwise). Returns the record
// with the view it was read from; errors are wrapped "failed to get %q %q".
kx::Result<RecordView<RunEnvV1, qxapi::StructuralResource>> GetRunEnvV1(
    qxapi::IResourceOps& tx, std::string_view runnerID, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& info,
    const std::vector<std::vector<uint8_t>>& trustedKeys);

// A request to save a run environment from a working directory.
struct SaveRunEnvV1 {
  qxapi::ResourceID id;
  WorkdirV1 wd;                      // from "workdirIn"
  qxapi::ResourceID packages_map;    // the value of "packagesMap"
  SaveRunEnvV1Settings settings;     // from "settings"

  qxapi::ResourceID ID() const { return id; }
};

// "SaveRunEnv/<runnerID>" version "1": inputs "settings", "workdirIn",
// "packagesMap", outputs "runEnv", "workdirOut".
qxapi::ResourceType SaveRunEnvV1Type(std::string_view runnerID);
qxapi::ResourceSchema SaveRunEnvV1Schema(std::string_view runnerID);

// Reads a save request of exactly that runner's type with its three
// inputs, all required, and the view it was read from. Errors are wrapped
// "failed to get %q %q".
kx::Result<RecordView<SaveRunEnvV1, qxapi::StructuralResource>> GetSaveRunEnvV1(
    qxapi::IResourceOps& tx, std::string_view runnerID, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& info);

}  // namespace orvane::kinds

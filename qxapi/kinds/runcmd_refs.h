// The references of a run command: the map resource "RunCommandRefs" whose
// inputs, named by the keys that arguments and substitution rules use, point
// to string values, executables, installed packages and run environments;
// its typed record and the lookups that turn a key into a text or a path.
// Rendering and the command runner use the lookups; the workflow templates
// create the map.
//
// Thread safety: a record is built once per read and only read afterwards,
// so it may be used from several threads at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/packages.h"
#include "qxapi/kinds/results.h"
#include "qxapi/kinds/runenv.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

class RunCommandRefsV1 {
 public:
  RunCommandRefsV1() = default;

  qxapi::ResourceID ID() const { return id_; }
  std::pair<ValueV1<std::string>, bool> String(const std::string& key) const;
  std::pair<std::string, bool> StringValue(const std::string& key) const;
  std::pair<ExecutableInfoV1, bool> Executable(const std::string& key) const;
  std::pair<InstalledPackageV1, bool> Package(const std::string& key) const;
  std::pair<RunEnvV1, bool> RunEnvironment(const std::string& key) const;
  // REQUIRES: the id is set.
  qxapi::FieldID FieldID(const std::string& key) const { return id_.FieldID(key); }
  // The installed package's directory (an external one's stored path as it
  // is); root itself and false when key names no package.
  std::pair<std::string, bool> PackagePath(std::string_view root, const std::string& key) const;
  // The run environment's directory below root; root and false when key
  // names none.
  std::pair<std::string, bool> RunEnvPath(std::string_view root, const std::string& key) const;
  // The string reference's text, else PackagePath, else RunEnvPath;
  // executables are not consulted.
  std::pair<std::string, bool> AnyValue(std::string_view root, const std::string& key) const;
  // The record with its member names, as failures to find a reference
  // print it: the id and, per map, the keys with the ids they name.
  std::string Describe() const;

 private:
  friend kx::Result<RecordView<RunCommandRefsV1, qxapi::StructuralResource>> GetRunCommandRefsV1(
      qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info);
  friend class RunCommandRefsV1Builder;

  qxapi::ResourceID id_;
  std::map<std::string, ValueV1<std::string>> string_refs_;
  std::map<std::string, ExecutableInfoV1> executable_refs_;
  std::map<std::string, InstalledPackageV1> package_refs_;
  std::map<std::string, RunEnvV1> run_environments_;
};

// Builds a record in memory, for callers that render without a graph (a
// benchmark, a dry check of a template) and for tests.
class RunCommandRefsV1Builder {
 public:
  explicit RunCommandRefsV1Builder(qxapi::ResourceID id) { r_.id_ = id; }
  RunCommandRefsV1Builder& String(const std::string& key, ValueV1<std::string> v) {
    r_.string_refs_[key] = std::move(v);
    return *this;
  }
  RunCommandRefsV1Builder& Executable(const std::string& key, ExecutableInfoV1 v) {
    r_.executable_refs_[key] = std::move(v);
    return *this;
  }
  RunCommandRefsV1Builder& Package(const std::string& key, InstalledPackageV1 v) {
    r_.package_refs_[key] = std::move(v);
    return *this;
  }
  RunCommandRefsV1Builder& RunEnvironment(const std::string& key, RunEnvV1 v) {
    r_.run_environments_[key] = std::move(v);
    return *this;
  }
  RunCommandRefsV1 Build() const { return r_; }

 private:
  RunCommandRefsV1 r_;
};

// Reads the references map. Inputs in error are collected and fail the read
// together, one per line; once one is found no further value is read. An
// input without a value is skipped. A value of another kind fails
// permanently with "unknown type in %q of refs map: %s". Every failure is
// wrapped "failed to get %q resource %q". Returns the record with the view
// it was read from.
kx::Result<RecordView<RunCommandRefsV1, qxapi::StructuralResource>> GetRunCommandRefsV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info);

}  // namespace orvane::kinds

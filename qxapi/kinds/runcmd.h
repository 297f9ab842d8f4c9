// The run command resource ("RunCommand/<runner>", versions 1 and 2): one
// process a runner is asked to run, read whole into one record with its
// options, working directory, command, arguments, references and (version
// 2) compute allocation, and the steps the runner takes on that record
// before it starts the process, in this order: Validate (a dry run with
// root "/"), RenderedEnv, MergeWithOSEnvs, RenderedCmd, RenderedArgs.
//
// Thread safety: reading runs on the thread that owns the transaction.
// Validate, RenderedCmd and RenderedArgs only read the record; RenderedEnv
// keeps what it rendered in the record, so it needs the record to itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/results.h"
#include "qxapi/kinds/runcmd_args.h"
#include "qxapi/kinds/runcmd_refs.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// Environment entries: "NAME=value", or a bare name.
using EnvList = std::vector<std::string>;

qxapi::ResourceType RunCommandRunnerV1Type(std::string_view runnerID);
qxapi::ResourceType RunCommandRunnerV2Type(std::string_view runnerID);
// Inputs "options", "workdirIn", "cmd", "args", "refs", output
// "workdirOut"; version 2 adds the input "allocation".
qxapi::ResourceSchema RunCommandRunnerV1Schema(std::string_view runnerID);
qxapi::ResourceSchema RunCommandRunnerV2Schema(std::string_view runnerID);

class RunCommandRunnerV1or2 {
 public:
  std::string v;        // the type's version; any but "2" is read like "1"
  qxapi::ResourceID id;
  std::string exec_id;  // the runner id: the type name after "RunCommand/"
  RunCommandOptionsV1 options;
  WorkdirV1 workdir;
  RunCommandArgV1 cmd;
  std::vector<RunCommandArgV1> args;
  RunCommandRefsV1 refs;
  std::optional<ComputeAllocationV1> allocation;  // version 2 only

  qxapi::ResourceID ID() const { return id; }
  // The allocation's limits when there is one, else the defaults.
  std::optional<ComputeLimitsInfo> ComputeLimits(const ComputeLimitsInfo* defaults) const;

  // The dry run: the options' rules, then every environment value, the
  // environment, the command, each argument and each additional path
  // rendered with root "/". Every problem, one per line; the rules' problems
  // alone when there are any.
  [[nodiscard]] kxerr::Error Validate(const Secrets* secrets, const EnvList& defaultEnv,
                                      const ComputeLimitsInfo* defaultLimits) const;

  // The default entries (their PATH taken out), the options' entries and
  // the rebuilt "PATH=..." last. Keeps the map of the result and the
  // computed limits for RenderedCmd and RenderedArgs. Fails with "cannot
  // render envs" wrapping the cause; values are not shown.
  kx::Result<EnvList> RenderedEnv(const EnvList& defaultEnv, std::string_view root, const Secrets* secrets,
                                  const ComputeLimitsInfo* defaultLimits);

  // The command and the arguments with the environment and limits that
  // RenderedEnv kept (an empty environment before it ran). A record that
  // passed Validate can still fail here when an expression depends on the
  // root: "wrong cmd name" or "wrong cmd argument %d" wrapping the cause.
  kx::Result<std::string> RenderedCmd(std::string_view root) const;
  kx::Result<std::vector<std::string>> RenderedArgs(std::string_view root,
                                                    const ComputeLimitsInfo* defaultLimits) const;

 private:
  kx::Result<EnvList> renderEnv(const EnvList& defaultEnv, std::string_view root, const Secrets* secrets,
                                const ComputeLimitsInfo* defaultLimits) const;
  kx::Result<std::string> render(const RunCommandArgV1& a, std::string_view root, const Secrets* secrets,
                                 const EnvMap* env, const std::optional<ComputeLimitsInfo>& limits) const;

  EnvMap rendered_env_;                            // what RenderedEnv rendered, as a map
  std::optional<ComputeLimitsInfo> rendered_limits_;  // the limits RenderedEnv computed
};

// Bare names that the server's own environment defines get its value; the
// other entries pass unchanged, in order.
EnvList MergeWithOSEnvs(const EnvList& envs);
// Each entry split at its first "="; a bare name maps to ""; a later entry
// replaces an earlier one of the same name.
EnvMap EnvsToMap(const EnvList& envs);

// Reads a run command with all its inputs. A load failure is wrapped
// "failed to get RunCommand resource"; every later failure "failed to read
// command from resource %s". Returns the record with the view it was read
// from.
kx::Result<RecordView<RunCommandRunnerV1or2, qxapi::StructuralResource>> GetRunCommandRunnerV1or2(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info);

}  // namespace orvane::kinds

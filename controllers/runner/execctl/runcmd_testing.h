// Test support: a run command as a client writes it, with its working
// directory, references, options and (version "2") its allocation, kept by
// a root of its own, for the runners' tests.
//
// Thread safety: plain functions over the caller's transaction.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/runcmd.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxtesting/wait.h"

namespace orvane::runner::execctl::testing {

// The runners' shared settings in tests: retries 50 ms apart, and a stop of
// 2 s, long enough for the commands that a stop must end.
inline cfg::Common FastCommon() {
  cfg::Common c;
  ctltesting::UseFastSettings(
      c.shared, {.stop = std::chrono::seconds(2), .retry_delay = std::chrono::milliseconds(50)});
  c.LoadDefaults();
  return c;
}

// A "bash -c script" run command's arguments.
inline std::string BashArgs(const std::string& script) {
  return R"([{"type":"string","value":"-c"},{"type":"string","value":)" + nlohmann::json(script).dump() + "}]";
}

struct RunCommandSpec {
  std::string runner_type;
  std::string version = "1";
  std::string options = "{}";
  std::string script;  // run by bash
  std::string location;
  std::vector<std::string> files;                      // recorded in the input working directory
  std::optional<kinds::ComputeLimitsInfo> allocation;  // made with the run; version "2"
};

struct MadeRun {
  qxapi::ResourceID root, run;
};

// The persistent identifiers of the root and the run command.
inline kx::Result<MadeRun> CreateRunCommand(qxapi::Tx& tx, const RunCommandSpec& s) {
  auto value = [&](const qxapi::ResourceType& t, const std::string& data) {
    return tx.CreateValue(t, {.Data = data, .ErrorIfExists = false});
  };
  qxapi::ResourceID root = tx.CreateRoot({"test/runnerRoot", "1"});
  auto wds = kinds::CreateStorageWorkdirV1(tx, "local", s.location);
  if (!wds) return kx::Err(wds.error());
  kinds::WorkdirV1Data data;
  data.Files = s.files;
  data.Paths = std::vector<kinds::WorkdirFilePath>{};
  auto wd = kinds::CreateWorkdirV1(tx, data, *wds, qxapi::ResourceID(), qxapi::ResourceID());
  if (!wd) return kx::Err(wd.error());
  qxapi::ResourceID refs = tx.CreateStruct(kinds::RunCommandRefsV1Type, {});
  tx.LockInputs(refs);
  tx.LockOutputs(refs);
  qxapi::ResourceID run =
      tx.CreateEphemeral(s.version == "1" ? kinds::RunCommandRunnerV1Type(s.runner_type)
                                          : kinds::RunCommandRunnerV2Type(s.runner_type),
                         {});
  tx.SetFieldToResource(run.FieldID("options"), value(kinds::RunCommandOptionsV1Type, s.options));
  tx.SetFieldToResource(run.FieldID("workdirIn"), wd->id);
  tx.SetFieldToResource(run.FieldID("cmd"), value(kinds::RunCommandCmdV1Type, R"({"type":"string","value":"bash"})"));
  tx.SetFieldToResource(run.FieldID("args"), value(kinds::RunCommandArgsV1Type, BashArgs(s.script)));
  tx.SetFieldToResource(run.FieldID("refs"), refs);
  if (s.allocation) {
    auto alloc = kinds::CreateComputeAllocationV1(tx, s.runner_type, *s.allocation);
    if (!alloc) return kx::Err(alloc.error());
    tx.SetFieldToResource(run.FieldID("allocation"), alloc->id);
  }
  tx.LockInputs(run);
  tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
  tx.SetFieldToResource(root.FieldID("keep"), run);
  auto pr = tx.ToPersistentID(run);
  if (!pr) return kx::Err(pr.error());
  auto proot = tx.ToPersistentID(root);
  if (!proot) return kx::Err(proot.error());
  return MadeRun{*proot, *pr};
}

// Polls cond until it holds or limit passes (kxtesting::WaitUntil).
inline ::testing::AssertionResult WaitUntil(const std::function<bool()>& cond,
                                            std::chrono::seconds limit = std::chrono::seconds(30)) {
  return kxtesting::WaitUntil("the run to get there", cond, limit);
}

// fn in a transaction of its own, written again after a conflict as a
// client does; the last error.
[[nodiscard]] inline kxerr::Error WriteRetried(qxapi::Qx& client, const std::string& name,
                                               const std::function<kxerr::Error(qxapi::Tx&)>& fn) {
  return qxapi::TryTx(kxctx::Context::Background(), client, {.Retry = {.Limit = 10}}, name,
                      [&](qxapi::Tx& tx, uint64_t, int) { return fn(tx); });
}

}  // namespace orvane::runner::execctl::testing

// The template runtime: one RuntimeV1 per evaluation of a workflow template,
// bound to what the evaluation is about (RuntimeContext), the template's
// dependencies and the options offered to it, and filled by the runtime
// modules while the script runs (statistics, contexts, the exit result).
// The interpreter makes it, the caller configures it, the first run freezes
// it.
//
// Thread safety: a runtime belongs to one evaluation. Its module functions
// run on the script's task while the evaluating task waits, so nothing here
// is locked. The setters and accessors are for the evaluating task before
// and after the run.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "controllers/workflow/lang/stats.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"
#include "util/kxhash/kxhash.h"
#include "util/kxlog/kxlog.h"
#include "virla/containers.h"
#include "virla/module_map.h"
#include "virla/object.h"

namespace orvane::workflow::lang {

// Given by the subscription functions of the runtime modules for a render
// resource that is not an ephemeral template with a subscription.
inline const kxerr::Error ErrOnlyEphHaveSubsciptions =
    kxerr::New("only ephemeral templates have subscription");

// The dependency records and their JSON forms: members under the keys
// below, in this order; byte strings (a hash too) in standard Base64; a
// resource id as its 64 bits unsigned; a field id as {"ResourceID", "Name"},
// the keys scripts see it under. A read takes the keys in any order, a
// missing one leaving its member empty, and fails on a value of the wrong
// kind with the key named.
struct LibInfo {
  std::string Name;           // "name"
  std::string Version;        // "version"
  kxhash::Hash128Value Hash;  // "hash": all zero when the library has none
  std::string SourceCode;     // "sourceCode"

  std::string MarshalJSON() const;
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);
};

struct SoftwareInfo {
  qxapi::ResourceID ID;    // "id"
  std::string Name;        // "name"
  std::string Version;     // "version"
  qxapi::FieldID BlobRef;  // "blobRef"
  std::string Descriptor;  // "descriptor"

  std::string MarshalJSON() const;
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);
};

struct TemplateInfo {
  qxapi::ResourceID ID;  // "id"
  std::string Name;      // "name"
  std::string Version;   // "version"

  std::string MarshalJSON() const;
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);
};

// The template's identity and what it was built with.
struct TemplateDeps {
  std::string TemplateName;
  std::string TemplateVersion;
  std::vector<LibInfo> Libs;  // in import order
  std::unordered_map<std::string, SoftwareInfo> Software;
  std::unordered_map<std::string, TemplateInfo> Tpls;

  // The "dependencies" field: "libs" (name to version, in list order) and
  // "tpls" (name to version).
  kxlog::Field ToLogField() const;
};

// What one evaluation is bound to. A plain value: the setters give a changed
// copy and leave the receiver as it was.
struct RuntimeContext {
  qxapi::ITx* Tx = nullptr;  // not owned; absent without a transaction
  std::shared_ptr<const qxapi::Notification> N;
  std::optional<qxapi::StructuralResource> Renderer;
  bool IsInit = false;
  bool IsTest = false;
  qxapi::ResourceID SubscriptionID;
  std::string FuncName;

  RuntimeContext WithTx(qxapi::ITx* tx) const;
  RuntimeContext WithNotification(std::shared_ptr<const qxapi::Notification> n) const;
  RuntimeContext WithRenderer(qxapi::StructuralResource renderer) const;
  RuntimeContext WithIsInit(bool isInit) const;
  RuntimeContext WithIsTest(bool isTest) const;
  RuntimeContext WithSubscriptionID(qxapi::ResourceID id) const;
  RuntimeContext WithFuncName(std::string name) const;
};

// gzipDecode refuses to produce more than this: a small pack or value may
// inflate a thousandfold, and a run must not exhaust the server's memory.
inline constexpr int64_t kMaxGzipDecodedBytes = int64_t{64} << 20;
inline const kxerr::Error ErrGzipDecodedTooLarge =
    kxerr::Newf("decompressed data exceeds {} bytes", kMaxGzipDecodedBytes);

// Loads the persistent script context: a script map, or the reason it could
// not be read.
using ContextLoader = std::function<kx::Result<virla::Obj>()>;

// Module name to the module's members, as ModuleMap::AddBuiltinModule and
// Compiled::ReplaceBuiltinModule take them.
using BuiltinModuleSet = std::map<std::string, virla::Ref<virla::ObjectMap>>;

// A runtime module as every program imports it: its immutable member map,
// "__module_name__" included, and the importable that gives that very map.
struct SharedModule {
  std::string name;
  virla::Ref<virla::ImmutableMap> map;
  std::shared_ptr<const virla::Importable> importable;
};
// tx, qxapi and log, in that order.
using SharedModuleSet = std::array<SharedModule, 3>;

// What the qxapi module offers as plain values rather than functions:
// runtimes that agree on them share one module.
struct QxapiFacts {
  std::string core_version;
  bool is_init = false;
  bool expensive_assertions = false;
  std::string func_name;

  auto operator<=>(const QxapiFacts&) const = default;
};

class Binder;

// The values offered to the template by the qxapi module.
struct RuntimeOptions {
  std::string coreVersion;
  std::unordered_map<std::string, bool> featureFlags;
  std::vector<std::string> runners;
  bool expensiveAssertions = false;
};

class RuntimeV1 : public std::enable_shared_from_this<RuntimeV1> {
 public:
  using Options = RuntimeOptions;

  // The state the runtime modules fill while the script runs.
  struct Lazy {
    EvalStatistics stats;
    std::optional<qxapi::StructuralResource> inputs;
    virla::Obj virlaPersistentContext;  // null until the script asks for it
    virla::Obj virlaExecutionContext;   // null until first use
    std::string virlaResult;            // JSON of the exit value; empty: none
  };

  static std::shared_ptr<RuntimeV1> Create(kxlog::Logger logger, RuntimeContext ctx,
                                           Options options = {});

  RuntimeV1(const RuntimeV1&) = delete;
  RuntimeV1& operator=(const RuntimeV1&) = delete;

  // Each setter stores its argument and returns this runtime. On a runtime in
  // use it raises a kxerr::Fault with its fixed message instead.
  RuntimeV1& WithDeps(TemplateDeps deps);
  RuntimeV1& WithCoreVersion(std::string version);
  RuntimeV1& WithFeatureFlags(std::unordered_map<std::string, bool> flags);
  RuntimeV1& WithRunners(std::vector<std::string> runners);
  RuntimeV1& WithExpensiveAssertions(bool on);
  RuntimeV1& WithContextLoader(ContextLoader loader);

  // A copy of the run's statistics.
  EvalStatistics Stats() const { return lazy_.stats; }
  const std::string& TemplateName() const { return deps_.TemplateName; }
  const std::string& TemplateVersion() const { return deps_.TemplateVersion; }
  // The persistent context map; null until loaded.
  const virla::Obj& VirlaContext() const { return lazy_.virlaPersistentContext; }
  const std::string& VirlaResult() const { return lazy_.virlaResult; }

  const TemplateDeps& Deps() const { return deps_; }
  const RuntimeContext& Context() const { return runtime_ctx_; }
  const Options& GetOptions() const { return options_; }
  const ContextLoader& GetContextLoader() const { return context_loader_; }
  const kxlog::Logger& Logger() const { return logger_; }
  Lazy& LazyState() { return lazy_; }
  bool InUse() const { return in_use_; }
  // Freezes the runtime for its run; never undone.
  void MarkInUse() { in_use_ = true; }

  // A fresh set of the runtime modules, every function bound to this
  // runtime. REQUIRES: the runtime is held by a shared_ptr.
  BuiltinModuleSet builtinModules();

  // The "tx" module's members: the run's transaction.
  virla::Ref<virla::ObjectMap> txModule();
  // The "log" module's members.
  virla::Ref<virla::ObjectMap> logModule();
  // The "qxapi" module's members.
  virla::Ref<virla::ObjectMap> qxapiModule();

  // The runtime modules as the programs of this runtime import them: made
  // once per process (qxapi once per set of facts) and shared by every
  // runtime, their functions acting on the runtime bound to the running
  // program (virla::Compiled::SetHost). Immutable, so no run changes what
  // another sees; owned for the life of the process.
  SharedModuleSet sharedModules() const;
  QxapiFacts qxapiFacts() const;

  // Writes one info record of the arguments' display forms.
  virla::ObjResult print(std::span<const virla::Obj> args);

 private:
  RuntimeV1(kxlog::Logger logger, RuntimeContext ctx, Options options);
  void refuseInUse(const char* what) const;
  static virla::Ref<virla::ObjectMap> txMembers(const Binder& bind);
  static virla::Ref<virla::ObjectMap> logMembers(const Binder& bind);
  static virla::Ref<virla::ObjectMap> qxapiMembers(const QxapiFacts& facts, const Binder& bind);
  virla::ObjResult logAt(kxlog::Level level, std::span<const virla::Obj> args);
  // qxapi members that keep per-run state or read the run context.
  virla::ObjResult virlaGetPersistentCtx();
  virla::ObjResult virlaGetExecutionCtx();
  virla::ObjResult interruptScript(std::span<const virla::Obj> args);
  virla::ObjResult getTemplateID(std::span<const virla::Obj> args);
  virla::ObjResult getSoftwareInfo(std::span<const virla::Obj> args);
  virla::ObjResult getInputMap();
  virla::ObjResult inputMapGetField(std::span<const virla::Obj> args);
  virla::ObjResult templateGetOutput(std::span<const virla::Obj> args);

  kxlog::Logger logger_;
  bool in_use_ = false;
  RuntimeContext runtime_ctx_;
  TemplateDeps deps_;
  Options options_;
  ContextLoader context_loader_;
  Lazy lazy_;
};

}  // namespace orvane::workflow::lang

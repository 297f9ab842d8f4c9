#include "controllers/workflow/lang/runtime.h"

#include <mutex>
#include <utility>

#include "controllers/workflow/lang/bound.h"

namespace orvane::workflow::lang {

RuntimeContext RuntimeContext::WithTx(qxapi::ITx* tx) const {
  RuntimeContext c = *this;
  c.Tx = tx;
  return c;
}
RuntimeContext RuntimeContext::WithNotification(
    std::shared_ptr<const qxapi::Notification> n) const {
  RuntimeContext c = *this;
  c.N = std::move(n);
  return c;
}
RuntimeContext RuntimeContext::WithRenderer(qxapi::StructuralResource renderer) const {
  RuntimeContext c = *this;
  c.Renderer = std::move(renderer);
  return c;
}
RuntimeContext RuntimeContext::WithIsInit(bool isInit) const {
  RuntimeContext c = *this;
  c.IsInit = isInit;
  return c;
}
RuntimeContext RuntimeContext::WithIsTest(bool isTest) const {
  RuntimeContext c = *this;
  c.IsTest = isTest;
  return c;
}
RuntimeContext RuntimeContext::WithSubscriptionID(qxapi::ResourceID id) const {
  RuntimeContext c = *this;
  c.SubscriptionID = id;
  return c;
}
RuntimeContext RuntimeContext::WithFuncName(std::string name) const {
  RuntimeContext c = *this;
  c.FuncName = std::move(name);
  return c;
}

namespace {

// Text fields in a given order, for the nested objects of log fields.
class TextPairs final : public kxlog::ObjectMarshaler {
 public:
  std::vector<std::pair<std::string, std::string>> pairs;
  kxerr::Error MarshalLogObject(kxlog::ObjectEncoder& enc) const override {
    for (const auto& [k, v] : pairs) enc.AddString(k, v);
    return kxerr::Error();
  }
};

class DepsObject final : public kxlog::ObjectMarshaler {
 public:
  TextPairs libs;
  TextPairs tpls;
  kxerr::Error MarshalLogObject(kxlog::ObjectEncoder& enc) const override {
    if (auto err = enc.AddObject("libs", libs)) return err;
    return enc.AddObject("tpls", tpls);
  }
};

}  // namespace

kxlog::Field TemplateDeps::ToLogField() const {
  auto obj = std::make_shared<DepsObject>();
  obj->libs.pairs.reserve(Libs.size());
  for (const auto& l : Libs) obj->libs.pairs.emplace_back(l.Name, l.Version);
  obj->tpls.pairs.reserve(Tpls.size());
  for (const auto& [name, t] : Tpls) obj->tpls.pairs.emplace_back(name, t.Version);
  return kxlog::Object("dependencies", std::move(obj));
}

std::shared_ptr<RuntimeV1> RuntimeV1::Create(kxlog::Logger logger, RuntimeContext ctx,
                                             Options options) {
  return std::shared_ptr<RuntimeV1>(
      new RuntimeV1(std::move(logger), std::move(ctx), std::move(options)));
}

RuntimeV1::RuntimeV1(kxlog::Logger logger, RuntimeContext ctx, Options options)
    : logger_(std::move(logger)), runtime_ctx_(std::move(ctx)), options_(std::move(options)) {}

void RuntimeV1::refuseInUse(const char* what) const {
  if (in_use_)
    kxerr::Raise(kxerr::Newf("cannot change {} of APIv1 after it was used by a script", what));
}

RuntimeV1& RuntimeV1::WithDeps(TemplateDeps deps) {
  refuseInUse("deps");
  deps_ = std::move(deps);
  return *this;
}
RuntimeV1& RuntimeV1::WithCoreVersion(std::string version) {
  refuseInUse("core version");
  options_.coreVersion = std::move(version);
  return *this;
}
RuntimeV1& RuntimeV1::WithFeatureFlags(std::unordered_map<std::string, bool> flags) {
  refuseInUse("feature flags");
  options_.featureFlags = std::move(flags);
  return *this;
}
RuntimeV1& RuntimeV1::WithRunners(std::vector<std::string> runners) {
  refuseInUse("runners");
  options_.runners = std::move(runners);
  return *this;
}
RuntimeV1& RuntimeV1::WithExpensiveAssertions(bool on) {
  refuseInUse("expensive assertions");
  options_.expensiveAssertions = on;
  return *this;
}
RuntimeV1& RuntimeV1::WithContextLoader(ContextLoader loader) {
  refuseInUse("context loader");
  context_loader_ = std::move(loader);
  return *this;
}

namespace {

// Gives its module's map itself: a compile takes the shared map as its
// constant rather than a copy of every member.
class SharedImportable final : public virla::Importable {
 public:
  explicit SharedImportable(virla::Ref<virla::ImmutableMap> map) : map_(std::move(map)) {}
  kx::Result<virla::ImportValue> Import(std::string_view) const override {
    return virla::ImportValue(virla::Obj(map_));
  }

 private:
  virla::Ref<virla::ImmutableMap> map_;
};

SharedModule MakeShared(std::string name, const virla::Ref<virla::ObjectMap>& members) {
  auto map = virla::BuiltinModule(members).AsImmutableMap(name);
  // Every compile and run on any thread reads it: the cycle collector of one
  // run must never walk into it.
  virla::MarkShared(map);
  auto importable = std::make_shared<const SharedImportable>(map);
  return SharedModule{std::move(name), std::move(map), std::move(importable)};
}

// A set of facts per template function at most; past this many, a module is
// made for its runtime alone rather than kept.
constexpr size_t kMaxSharedQxapiModules = 256;

}  // namespace

SharedModuleSet RuntimeV1::sharedModules() const {
  struct Shared {
    SharedModule tx = MakeShared("tx", txMembers(Binder::ToRunning()));
    SharedModule log = MakeShared("log", logMembers(Binder::ToRunning()));
    std::mutex mu;
    std::map<QxapiFacts, SharedModule> qxapi;  // guarded by mu
  };
  // Never destroyed: programs in caches on other threads may hold its maps
  // while the process ends, and the maps stay reachable, so nothing is lost.
  static Shared* const kShared = new Shared();

  QxapiFacts facts = qxapiFacts();
  SharedModule qxapi;
  {
    std::lock_guard lock(kShared->mu);
    auto it = kShared->qxapi.find(facts);
    if (it != kShared->qxapi.end()) qxapi = it->second;
  }
  if (!qxapi.map) {
    qxapi = MakeShared("qxapi", qxapiMembers(facts, Binder::ToRunning()));
    std::lock_guard lock(kShared->mu);
    if (kShared->qxapi.size() < kMaxSharedQxapiModules) {
      // A module another thread kept meanwhile wins, so that equal facts
      // give the one map.
      qxapi = kShared->qxapi.try_emplace(std::move(facts), qxapi).first->second;
    }
  }
  return {kShared->tx, std::move(qxapi), kShared->log};
}

BuiltinModuleSet RuntimeV1::builtinModules() {
  BuiltinModuleSet m;
  m.emplace("tx", txModule());
  m.emplace("qxapi", qxapiModule());
  m.emplace("log", logModule());
  return m;
}

}  // namespace orvane::workflow::lang

// One template evaluation as the workflow controller makes it from its
// cache: a fresh runtime, the cached program re-bound to it, the run; and a
// template's compile. The floor of both is what a user would embed instead:
// Lua 5.4 running the equal program in a fresh state from a cached chunk, and
// luaL_loadbuffer of the equal source. The same program compiled and bound
// once, and a full compile and run, are printed beside them for reference.
// The template creates 10 resources on a stand-in transaction that only hands
// out local identifiers, so the figures hold no client or server work.
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <string>

#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/lang/script.h"
#include "qxapi/qxapi/tx_views.h"
#include "virla/script.h"

namespace {

using namespace orvane;
namespace lang = orvane::workflow::lang;
using qxapi::FieldID;
using qxapi::ResourceID;

const kxerr::Error kUnsupported = kxerr::New("not offered by the stand-in transaction");

// Creates answer with new local identifiers; every other call is refused or
// ignored. The template below uses only createStruct.
class StandInTx final : public qxapi::ITx {
 public:
  // Increments before returning, so the first identifier is 1 and 0 is not handed out. The count
  // is not reset between runs on the same object: ten creates draw 1 to 10, the next ten 11 to 20.
  // The counter is a plain integer without a lock, so one instance must not serve two runs at
  // once.
  ResourceID next() { return ResourceID(++last_); }

  kxerr::Error GetError(ResourceID) override { return kUnsupported; }
  kx::Result<qxapi::ResourceInfo> GetResource(ResourceID, bool) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<qxapi::RootResource> GetRoot(ResourceID, bool) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<qxapi::StructuralResource> GetSingleton(const qxapi::ResourceType&,
                                                     const qxapi::GetSingletonOptions&) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<qxapi::StructuralResource> GetStruct(ResourceID, bool) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<qxapi::ValueResource> GetValue(ResourceID) override { return kx::Err(kUnsupported); }
  kx::Result<ResourceID> GetValueID(const qxapi::ResourceType&, const std::string&) override {
    return kx::Err(kUnsupported);
  }
  qxapi::ResourceInfoSeq ListResourcesByType(const qxapi::ResourceType&,
                                             const qxapi::ListResourcesByTypeOptions&) override {
    return {};
  }
  // False even for an identifier that next() has just given out, because a create records nothing
  // but the advanced counter.
  kx::Result<bool> ResourceExists(ResourceID) override { return false; }

  ResourceID CreateChild(const std::string&, const std::string&, const FieldID&) override {
    return next();
  }
  ResourceID CreateEphemeral(const qxapi::ResourceType&,
                             const qxapi::CreateEphemeralOptions&) override {
    return next();
  }
  kx::Result<ResourceID> CreateError(const std::string&) override { return next(); }
  ResourceID CreateRoot(const qxapi::ResourceType&) override { return next(); }
  ResourceID CreateSingleton(const qxapi::ResourceType&,
                             const qxapi::CreateSingletonOptions&) override {
    return next();
  }
  ResourceID CreateStruct(const qxapi::ResourceType&, const qxapi::CreateStructOptions&) override {
    return next();
  }
  ResourceID CreateValue(const qxapi::ResourceType&, const qxapi::CreateValueOptions&) override {
    return next();
  }
  void LockInputs(ResourceID) override {}
  void LockOutputs(ResourceID) override {}
  void LockResource(ResourceID) override {}
  void RemoveResource(ResourceID) override {}
  void SetResourceError(ResourceID, ResourceID) override {}

  kx::Result<std::string> ResourceKeyValueGet(ResourceID, const std::string&) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<bool> ResourceKeyValueGetFlag(ResourceID, const std::string&) override {
    return false;
  }
  kx::Result<std::optional<std::string>> ResourceKeyValueGetIfExists(ResourceID,
                                                                     const std::string&) override {
    // A successful result that holds no value, unlike ResourceKeyValueGet, which fails. A key
    // written with ResourceKeyValueSet is still absent here, since that write is dropped.
    return std::optional<std::string>();
  }
  void ResourceKeyValueSet(ResourceID, const std::string&, const std::string&) override {}
  void ResourceKeyValueSetFlag(ResourceID, const std::string&, bool) override {}

  void AckNotification(uint64_t, uint64_t) override {}
  void AttachFilter(ResourceID, const std::string&, ResourceID) override {}
  void CacheDeleteExpiredRecords() override {}
  void CacheSetToField(const FieldID&, std::chrono::nanoseconds) override {}
  // A default-made error means success, as the callers' "if (err)" tests read it. Nothing is
  // staged, so there is nothing to commit, and the object can go on creating afterwards.
  kxerr::Error Commit() override { return {}; }
  kx::Result<std::string> ControllerKeyValueGet(const std::string&, const std::string&) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<std::optional<std::string>> ControllerKeyValueGetIfExists(
      const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
  void ControllerKeyValueSet(const std::string&, const std::string&, const std::string&) override {}
  std::pair<FieldID, FieldID> CreateDynamicMap(qxapi::FieldType, const std::string&) override {
    return {};
  }
  void CreateField(const FieldID&, qxapi::FieldType) override {}
  std::pair<FieldID, FieldID> CreateFutureFieldID(qxapi::FieldType, const std::string&,
                                                  bool) override {
    return {};
  }
  ResourceID CreateNotificationFilter(const qxapi::NotificationFilter&) override { return next(); }
  ResourceID CreateSubscription(qxapi::SubscriptionOptions) override { return next(); }
  void DetachFilter(ResourceID, const std::string&) override {}
  void Discard() override {}
  kx::Result<bool> FieldExists(const FieldID&) override { return false; }
  kx::Result<ResourceID> GetDummyValue(const std::optional<qxapi::Reference>&) override {
    return kx::Err(kUnsupported);
  }
  kx::Result<qxapi::Field> GetField(const FieldID&) override { return kx::Err(kUnsupported); }
  kx::Result<ResourceID> GetFieldValue(const FieldID&) override { return kx::Err(kUnsupported); }
  FieldID GetFutureFieldByField(const FieldID&, qxapi::FieldType, const std::string&,
                                bool) override {
    return {};
  }
  FieldID GetFutureFieldByResource(ResourceID, qxapi::FieldType, const std::string&,
                                   bool) override {
    return {};
  }
  kx::Result<uint64_t> ID() override { return 1; }
  // Returned by reference, which is why the name is a member and not a literal built in the call.
  const std::string& Name() const override { return name_; }
  void RemoveField(const FieldID&) override {}
  void ResetField(const FieldID&) override {}
  std::pair<FieldID, FieldID> ResolveFutureOutputsChain(bool,
                                                        const std::vector<std::string>&) override {
    return {};
  }
  ResourceID SetDummy(const FieldID&, const std::optional<qxapi::Reference>&) override {
    return next();
  }
  void SetField(const FieldID&, const qxapi::Reference&) override {}
  void SetFieldToError(const FieldID&, ResourceID) override {}
  kxerr::Error SetFieldToErrorMessage(const FieldID&, const std::string&) override { return {}; }
  void SetFieldToField(const FieldID&, const FieldID&) override {}
  void SetFieldToResource(const FieldID&, ResourceID) override {}
  // Local identifiers come back unchanged, as no server exists to assign persistent ones.
  kx::Result<ResourceID> ToPersistentID(ResourceID id) override { return id; }

 private:
  uint64_t last_ = 0;
  std::string name_ = "bench";
};

// The loop runs i from 0 to 9, so the payloads are "payload 0" to "payload 9" and one run makes
// ten createStruct calls. kLuaTemplate must be changed along with this text, or the pairs no
// longer compare equal work.
constexpr const char* kTemplate = R"(// creates ten resources
tx := import("tx")
ids := []
for i := 0; i < 10; i++ {
  ids = append(ids, tx.createStruct("bench/item", "1", "payload " + string(i)))
}
)";

lang::Interpreter benchInterpreter() {
  lang::Settings s;
  s.MaxExecutionTime = std::chrono::seconds(10);
  return lang::NewInterpreter(std::move(s));
}

// Returns null when compiling fails and drops the error's text, so callers can report only that it
// failed. The runtime is given the address of tx, so tx must outlive the program; the callers
// declare tx first, which destroys it last.
std::shared_ptr<lang::CompiledScriptV1> compile(const lang::Interpreter& interp, StandInTx& tx) {
  auto rt = interp.CreateRuntime(std::nullopt, lang::RuntimeContext().WithTx(&tx));
  auto compiled = interp.CompileScript(interp.CreateScript(rt, kTemplate));
  return compiled ? *compiled : nullptr;
}

// Compiles once before the loop, so that the timing covers only what each evaluation repeats. The
// runtime and the bound program are locals of the loop body, so their destruction is timed too, as
// lua_close is in the floor.
void BM_TemplateRun_Ours(benchmark::State& state) {
  const lang::Interpreter interp = benchInterpreter();
  StandInTx tx;
  auto cached = compile(interp, tx);
  if (!cached) return state.SkipWithError("compile failed");
  const kxctx::Context ctx;
  for (auto _ : state) {
    auto rt = interp.CreateRuntime(std::nullopt, lang::RuntimeContext().WithTx(&tx));
    auto bound = cached->WithRuntimeV1(rt);
    // SkipWithError only marks the run as failed and does not leave the function, hence the
    // return. The temporary string supplies a terminated text and lives until the call ends.
    if (!bound) return state.SkipWithError(std::string(bound.error().Text()).c_str());
    if (kxerr::Error err = interp.Run(ctx, **bound))
      return state.SkipWithError(std::string(err.Text()).c_str());
  }
}
// Wall time, because work done on a thread other than the benchmark's own would be missing from
// that thread's CPU time. The floor uses it too, so that the two figures compare.
BENCHMARK(BM_TemplateRun_Ours)->UseRealTime();

// The template above in Lua: the same ten calls of a host function with the
// same arguments, collected in a table.
constexpr const char* kLuaTemplate = R"(-- creates ten resources
local ids = {}
for i = 0, 9 do
  ids[#ids + 1] = tx.createStruct("bench/item", "1", "payload " .. tostring(i))
end
)";

// Reaches the transaction through the closure's first upvalue, which newLuaState sets; registered
// without it, the function would have no valid pointer to call next() on.
int luaCreateStruct(lua_State* L) {
  auto* tx = static_cast<StandInTx*>(lua_touserdata(L, lua_upvalueindex(1)));
  // The checks raise a Lua error on an argument that is not a string or number, and lua_pcall in
  // the run loop catches it. Such an error may jump out of this function without unwinding, so
  // keep objects with destructors out of here.
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  luaL_checkstring(L, 3);
  lua_pushinteger(L, static_cast<lua_Integer>(tx->next().Uint64()));
  // The number of results left on the stack for the Lua caller: the one identifier.
  return 1;
}

// lua_dump may deliver the chunk in several pieces, so each is appended. Returning 0 asks for the
// next piece; any other value would stop the dump with an error.
int luaWriteChunk(lua_State*, const void* p, size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
  return 0;
}

// A fresh state with the standard library and the host's tx table.
lua_State* newLuaState(StandInTx& tx) {
  lua_State* L = luaL_newstate();
  // The template calls tostring, which comes from the standard library.
  luaL_openlibs(L);
  lua_newtable(L);
  // A light userdata is a bare pointer that Lua neither owns nor frees, so tx must outlive the
  // state.
  lua_pushlightuserdata(L, &tx);
  lua_pushcclosure(L, luaCreateStruct, 1);
  // The closure has replaced the pointer it captured and lies on top, so the table is at -2. This
  // call pops the closure and the next one the table, which leaves the stack empty for the caller.
  lua_setfield(L, -2, "createStruct");
  lua_setglobal(L, "tx");
  return L;
}

// Compiles the source in a throwaway state and keeps the dumped bytes, the counterpart of the
// cached program. A dumped chunk is tied to no state, so each iteration can load it into a new
// one, where its global tx resolves to that state's own table.
void BM_TemplateRun_Floor(benchmark::State& state) {
  StandInTx tx;
  std::string chunk;
  {
    lua_State* L = luaL_newstate();
    // The order matters: only a successful load leaves a function on top of the stack for lua_dump
    // to write. The last argument, 0, keeps the debug information in the chunk.
    if (luaL_loadbuffer(L, kLuaTemplate, std::char_traits<char>::length(kLuaTemplate),
                        "template") != LUA_OK ||
        lua_dump(L, luaWriteChunk, &chunk, 0) != 0) {
      lua_close(L);
      return state.SkipWithError("lua compile failed");
    }
    lua_close(L);
  }
  for (auto _ : state) {
    lua_State* L = newLuaState(tx);
    // The length is passed because a binary chunk may contain zero bytes. luaL_loadbuffer tells
    // binary from source by the chunk's start, so the same call serves both here and above.
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "template") != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK) {
      // The message belongs to the Lua state, so it must be handed over before lua_close frees it.
      state.SkipWithError(lua_tostring(L, -1));
      lua_close(L);
      break;
    }
    lua_close(L);
  }
}
BENCHMARK(BM_TemplateRun_Floor)->UseRealTime();

// For reference: the cached program compiled and bound once, run again on
// the same runtime, which is what re-binding and a runtime per evaluation
// are held against inside our own interpreter.
void BM_TemplateRunBoundOnce(benchmark::State& state) {
  const lang::Interpreter interp = benchInterpreter();
  StandInTx tx;
  auto cached = compile(interp, tx);
  if (!cached) return state.SkipWithError("compile failed");
  auto rt = interp.CreateRuntime(std::nullopt, lang::RuntimeContext().WithTx(&tx));
  auto bound = cached->WithRuntimeV1(rt);
  if (!bound) return state.SkipWithError(std::string(bound.error().Text()).c_str());
  // The program belongs to the bound script, which therefore stays in scope for the whole loop.
  const std::shared_ptr<virla::Compiled>& program = (*bound)->Compiled();
  const kxctx::Context ctx;
  for (auto _ : state) {
    // Calls the program directly and not through interp.Run, so whatever that call adds is also
    // absent from this figure.
    if (kxerr::Error err = program->RunContext(ctx))
      return state.SkipWithError(std::string(err.Text()).c_str());
  }
}
BENCHMARK(BM_TemplateRunBoundOnce)->UseRealTime();

// Nothing is executed here; tx only serves to build the runtime that CreateScript asks for. That
// runtime is made anew in each iteration, so its cost is part of the figure.
void BM_TemplateCompile_Ours(benchmark::State& state) {
  const lang::Interpreter interp = benchInterpreter();
  StandInTx tx;
  for (auto _ : state) {
    auto rt = interp.CreateRuntime(std::nullopt, lang::RuntimeContext().WithTx(&tx));
    auto compiled = interp.CompileScript(interp.CreateScript(rt, kTemplate));
    if (!compiled) return state.SkipWithError(std::string(compiled.error().Text()).c_str());
    benchmark::DoNotOptimize(*compiled);
  }
}
BENCHMARK(BM_TemplateCompile_Ours)->UseRealTime();

// The state is built once, outside the timing, so the loop measures loading the source alone.
void BM_TemplateCompile_Floor(benchmark::State& state) {
  StandInTx tx;
  lua_State* L = newLuaState(tx);
  for (auto _ : state) {
    if (luaL_loadbuffer(L, kLuaTemplate, std::char_traits<char>::length(kLuaTemplate),
                        "template") != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      // Leaves by break and not by return, so that the lua_close after the loop still runs.
      break;
    }
    // Removes the loaded function; otherwise every iteration would leave one more on the stack
    // until it overflowed. The function's memory is reclaimed later by Lua's collector, partly
    // within the timing of other iterations.
    lua_pop(L, 1);
  }
  lua_close(L);
}
BENCHMARK(BM_TemplateCompile_Floor)->UseRealTime();

// For reference: what an evaluation would cost without the cache.
void BM_TemplateCompileAndRun(benchmark::State& state) {
  const lang::Interpreter interp = benchInterpreter();
  StandInTx tx;
  const kxctx::Context ctx;
  for (auto _ : state) {
    auto rt = interp.CreateRuntime(std::nullopt, lang::RuntimeContext().WithTx(&tx));
    // Eval takes the source text, so every iteration pays for the compile as well as the run; only
    // the interpreter is reused.
    if (kxerr::Error err = interp.Eval(ctx, rt, kTemplate))
      return state.SkipWithError(std::string(err.Text()).c_str());
  }
}
BENCHMARK(BM_TemplateCompileAndRun)->UseRealTime();

}  // namespace

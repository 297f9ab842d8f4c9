#include "virla/script.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "util/kxos/memory.h"
#include "virla/builtins.h"
#include "virla/compiler.h"
#include "virla/conversions.h"
#include "virla/parser/parser.h"
#include "virla/run_threads.h"
#include "virla/symbol_table.h"
#include "virla/values.h"
#include "virla/vm.h"

namespace orvane::virla {

// ---- Variable ----

HostValue Variable::Value() const { return ToInterface(value_); }
std::string Variable::ValueType() const { return value_->TypeName(); }
int Variable::Int() const { return static_cast<int>(ToInt(value_).value_or(0)); }
int64_t Variable::Int64() const { return ToInt64(value_).value_or(0); }
double Variable::Float() const { return ToFloat64(value_).value_or(0); }
char32_t Variable::Char() const {
  if (auto* c = As<virla::Char>(value_)) return static_cast<char32_t>(c->Value());
  if (auto* i = As<virla::Int>(value_))
    return static_cast<char32_t>(static_cast<uint32_t>(i->Value()));
  return 0;
}
bool Variable::Bool() const { return !value_->IsFalsy(); }
std::optional<HostList> Variable::Array() const {
  auto* a = As<virla::Array>(value_);
  if (!a) return std::nullopt;
  HostList out;
  for (const Obj& o : a->Value()) out.push_back(ToInterface(o));
  return out;
}
std::optional<HostMap> Variable::Map() const {
  auto* m = As<virla::Map>(value_);
  if (!m) return std::nullopt;
  HostMap out;
  for (const auto& [k, v] : m->Value()) out.emplace(k, ToInterface(v));
  return out;
}
std::string Variable::String() const { return ToString(value_).value_or(std::string()); }
SharedBytes Variable::Bytes() const {
  if (auto* b = As<virla::Bytes>(value_)) return b->Shared();
  if (auto* s = As<Str>(value_)) return std::make_shared<std::string>(s->Value());
  return nullptr;
}
std::optional<HostError> Variable::Error() const {
  if (!As<virla::Error>(value_)) return std::nullopt;
  return HostError{value_->String()};
}
bool Variable::IsUndefined() const noexcept { return value_ == UndefinedValue; }

// ---- Script ----

Script NewScript(std::string input) { return Script(std::move(input)); }

kxerr::Error Script::Add(const std::string& name, const HostValue& value) {
  auto o = FromInterface(value);
  if (!o) return o.error();
  variables_.insert_or_assign(name, Variable(name, std::move(*o)));
  return {};
}

bool Script::Remove(const std::string& name) { return variables_.erase(name) > 0; }

kxerr::Error Script::SetImportDir(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return kxerr::New(ec.message());
  import_dir_ = abs.string();
  return {};
}

kx::Result<std::shared_ptr<Compiled>> Script::Compile() const {
  // The parser, the compiler and the tree's destructors recurse by the
  // source's nesting: they get a stack of known size, this one when enough
  // of it is left, which spares the hand-over to a run thread.
  if (StackLeftHere() >= kCompileHereStack) {
    bool refused = false;
    auto here = compileHere(false, &refused);
    if (!refused) return here;
  }
  kx::Result<std::shared_ptr<Compiled>> out = kx::Err(kxerr::Error());
  OnRunThread([&] { out = compileHere(true, nullptr); });
  return out;
}

kx::Result<std::shared_ptr<Compiled>> Script::compileHere(bool deep, bool* refused) const {
  if (variables_.size() > static_cast<size_t>(kMaxGlobalNames)) {
    return kx::Err(kxerr::Newf("too many host variables: {} (at most {})", variables_.size(),
                               kMaxGlobalNames));
  }
  // What compiling releases is recorded in the new script's own heap, which
  // goes with it, not in the thread's.
  std::shared_ptr<Compiled> c(new Compiled());
  Heap::Scope heap_scope(c->heap_);
  // As on a thread of its own: the byte budget of a run that compiles from
  // a host function does not count the compile.
  ByteBudget no_budget(-1);
  ByteBudget::Scope budget_scope(no_budget);
  auto table = NewSymbolTable();
  int pos = 0;
  for (const auto& [name, var] : variables_) {
    SymbolPtr sym = table->Define(name);
    kxerr::Assertf(sym->Index == pos, "wrong symbol index: {} != {}", pos, sym->Index);
    ++pos;
  }

  auto file_set = parser::NewFileSet();
  parser::SourceFile* file = file_set->AddFile("(main)", -1, static_cast<int>(input_.size()));
  parser::Parser p(file, input_);
  auto tree = p.ParseFile();
  if (!tree) return kx::Err(tree.error());
  auto compiler = NewCompiler(file, table, {}, modules_.get());
  compiler->EnableFileImport(enable_file_import_);
  compiler->SetImportDir(import_dir_);
  compiler->AllowSourceImports(deep);
  if (auto err = compiler->Compile(tree->get())) {
    if (compiler->RefusedSourceImport()) *refused = true;
    return kx::Err(err);
  }

  // Made at its final size: the host variables hold the first slots, in
  // the order they were defined above.
  std::vector<Obj> globals(static_cast<size_t>(table->MaxSymbols() + 1));
  pos = 0;
  for (const auto& [name, var] : variables_) globals[static_cast<size_t>(pos++)] = var.Object();
  auto indexes = std::make_shared<Compiled::GlobalIndexes>();
  for (const std::string& name : table->Names()) {
    Resolved r = table->Resolve(name, false);
    if (r.found && r.depth == 0 && r.symbol->Scope == ScopeGlobal)
      indexes->emplace(name, r.symbol->Index);
  }
  auto bytecode = std::make_shared<Bytecode>(compiler->Bytecode());
  if (auto err = bytecode->RemoveDuplicates()) return kx::Err(err);
  if (max_const_objects_ >= 0) {
    int64_t n = bytecode->CountObjects();
    if (n > max_const_objects_)
      return kx::Err(kxerr::Newf("exceeding constant objects limit: {}", n));
  }
  // Clones on other threads share the constants: the cycle collector of one
  // run must never walk into them.
  for (const Obj& c : bytecode->Constants) MarkShared(c);
  MarkShared(bytecode->MainFunction);

  c->global_indexes_ = std::move(indexes);
  c->bytecode_ = std::move(bytecode);
  c->globals_ = std::move(globals);
  c->max_allocs_ = max_allocs_;
  c->max_bytes_ = max_bytes_;
  c->full_clone_ = true;
  return c;
}

std::pair<std::shared_ptr<Compiled>, kxerr::Error> Script::Run() const {
  auto c = Compile();
  if (!c) return {nullptr, c.error()};
  kxerr::Error err = (*c)->Run();
  return {*c, err};
}

std::pair<std::shared_ptr<Compiled>, kxerr::Error> Script::RunContext(
    const kxctx::Context& ctx) const {
  auto c = Compile();
  if (!c) return {nullptr, c.error()};
  kxerr::Error err = (*c)->RunContext(ctx);
  return {*c, err};
}

// ---- Compiled ----

namespace {

// Hands the allocator's free pages back once a large run's values are gone.
void returnMemoryAfter(int64_t peak) {
  if (peak >= kReturnMemoryAfterBytes) kxos::ReturnFreeMemory();
}

}  // namespace

Compiled::~Compiled() {
  {
    // Release the globals with this script's heap current, so that cycles
    // among them are found by its last collection.
    Heap::Scope scope(heap_);
    globals_.clear();
    bytecode_.reset();
    // Freeing one collection's cycles can record objects they reached, which
    // the next collection frees; stop when nothing more goes.
    for (size_t roots = heap_.Roots(); roots > 0;) {
      heap_.Collect();
      size_t left = heap_.Roots();
      if (left >= roots) break;
      roots = left;
    }
  }
  // What the runs left in the globals is gone now.
  returnMemoryAfter(peak_bytes_.load(std::memory_order_relaxed));
}

namespace {

// The host state of the program whose run is on this thread.
thread_local void* tls_running_host = nullptr;

}  // namespace

void* RunningHost() noexcept { return tls_running_host; }

kxerr::Error Compiled::runLocked(bool catch_faults, VM* vm) {
  Heap::Scope heap_scope(heap_);
  // Restored afterwards: a host function may run another program inside
  // this run, on this very thread.
  struct HostScope {
    void* outer;
    explicit HostScope(void* h) : outer(std::exchange(tls_running_host, h)) {}
    ~HostScope() { tls_running_host = outer; }
  } host_scope(host_.get());
  ByteBudget budget(max_bytes_);
  ByteBudget::Scope budget_scope(budget);
  struct PeakScope {
    const ByteBudget& budget;
    std::atomic<int64_t>& peak;
    int64_t& last;
    ~PeakScope() {
      last = budget.Peak();
      int64_t seen = peak.load(std::memory_order_relaxed);
      while (last > seen && !peak.compare_exchange_weak(seen, last)) {
      }
    }
  } peak_scope{budget, peak_bytes_, last_run_peak_};
  kxerr::Error err;
  if (!catch_faults) {
    // Memory the budget did not foresee is still the script's failure, not
    // the host's.
    try {
      err = vm->Run();
    } catch (const std::bad_alloc&) {
      err = ErrMemoryLimit;
    }
  } else {
    try {
      err = vm->Run();
    } catch (const std::bad_alloc&) {
      err = ErrMemoryLimit;
    } catch (const kxerr::Fault& f) {
      err = f.error();
    } catch (const std::exception& e) {
      err = kxerr::New(e.what());
    } catch (...) {
      err = kxerr::New("unknown panic: <unknown>");
    }
  }
  return err;
}

kxerr::Error Compiled::Run() {
  std::unique_lock lk(lock_);
  // Survivors of a collection are recorded again in the current heap:
  // this one, so that they are not left in another heap's list for good.
  Heap::Scope heap_scope(heap_);
  auto vm = NewVM(*bytecode_, &globals_, max_allocs_);
  kxerr::Error err = runLocked(false, vm.get());
  vm.reset();
  heap_.Collect();
  return err;
}

namespace {

// The context of the RunContext run on this thread.
thread_local const kxctx::Context* tls_run_context = nullptr;

}  // namespace

const kxctx::Context* RunningContext() noexcept { return tls_run_context; }

kxerr::Error Compiled::RunContext(const kxctx::Context& ctx) {
  std::unique_lock lk(lock_);
  std::unique_ptr<VM> vm = NewVM(*bytecode_, &globals_, max_allocs_);
  kxerr::Error result;
  std::function<void()> body = [&] {
    Heap::Scope heap_scope(heap_);
    // Restored afterwards: a run thread serves one run after another, and
    // without one the run uses the caller's, which may be inside another run.
    struct ContextScope {
      const kxctx::Context* outer;
      explicit ContextScope(const kxctx::Context* c) : outer(std::exchange(tls_run_context, c)) {}
      ~ContextScope() { tls_run_context = outer; }
    } context_scope(&ctx);
    result = runLocked(true, vm.get());
  };
  // The context's callback may run on another thread at any time, even
  // while its registration is being reset: it reaches the machine only
  // through this link, which is cut before the machine goes.
  struct AbortLink {
    std::mutex mu;
    VM* vm;                // guarded by mu
    bool aborted = false;  // guarded by mu
  };
  auto link = std::make_shared<AbortLink>();
  link->vm = vm.get();
  kxctx::StopRegistration reg = ctx.OnDone([link] {
    std::lock_guard l(link->mu);
    link->aborted = true;
    if (link->vm) link->vm->Abort();
  });

  // Without a run thread the run goes on here rather than fail.
  OnRunThread(body);
  reg.Reset();
  bool aborted;
  {
    std::lock_guard l(link->mu);
    link->vm = nullptr;
    aborted = link->aborted;
  }
  {
    Heap::Scope heap_scope(heap_);
    vm.reset();
    heap_.Collect();
  }
  // The run's garbage is gone; what its globals hold goes with the script.
  returnMemoryAfter(last_run_peak_);
  if (aborted) return ctx.Err();
  return result;
}

int64_t Compiled::Size() const {
  std::shared_lock lk(lock_);
  return bytecode_->MainFunction->Size() + bytecode_->FileSet->Size() +
         static_cast<int64_t>(bytecode_->Constants.size()) +
         static_cast<int64_t>(global_indexes_->size()) + static_cast<int64_t>(globals_.size());
}

std::shared_ptr<Compiled> Compiled::Clone() const {
  std::shared_lock lk(lock_);
  std::shared_ptr<Compiled> c(new Compiled());
  c->global_indexes_ = global_indexes_;
  c->bytecode_ = bytecode_;
  c->globals_.resize(globals_.size());
  for (size_t i = 0; i < globals_.size(); ++i) {
    if (!globals_[i]) continue;
    c->globals_[i] = globals_[i]->Copy();
  }
  // A closure's cells are its state, and clones run at once on other
  // threads: each clone's closures get cells of their own, holding copies of
  // the values, one new cell for each cell of this script's, so closures
  // that shared a cell here still share one in the clone.
  std::unordered_map<const ObjectPtr*, Ref<ObjectPtr>> cells;
  for (Obj& g : c->globals_) {
    auto* fn = As<CompiledFunction>(g);
    if (!fn) continue;
    for (Ref<ObjectPtr>& cell : fn->Free) {
      auto [it, added] = cells.try_emplace(cell.get());
      if (added) {
        const Obj* v = cell->Value();
        if (!v) {
          it->second = MakeRef<ObjectPtr>();
        } else {
          Obj copy = *v ? (*v)->Copy() : Obj();
          it->second = MakeRef<ObjectPtr>(copy ? std::move(copy) : *v);
        }
      }
      cell = it->second;
    }
  }
  c->host_ = host_;
  c->max_allocs_ = max_allocs_;
  c->max_bytes_ = max_bytes_;
  c->full_clone_ = false;
  return c;
}

void Compiled::ReplaceBuiltinModule(const std::string& name, const Ref<ObjectMap>& attrs) {
  // The constants hold one map per module name (RemoveDuplicates merges
  // them by name), so one new map serves every place.
  ReplaceBuiltinModule(name, BuiltinModule(attrs).AsImmutableMap(name));
}

void Compiled::ReplaceBuiltinModule(const std::string& name, const Ref<ImmutableMap>& module) {
  std::unique_lock lk(lock_);
  if (!full_clone_) {
    global_indexes_ = std::make_shared<GlobalIndexes>(*global_indexes_);
    bytecode_ = std::make_shared<Bytecode>(bytecode_->Clone());
    full_clone_ = true;
  }
  bytecode_->ReplaceBuiltinModule(name, module);
  MarkShared(module);
}

void Compiled::SetHost(std::shared_ptr<void> host) {
  std::unique_lock lk(lock_);
  host_ = std::move(host);
}

bool Compiled::IsDefined(const std::string& name) const {
  std::shared_lock lk(lock_);
  auto it = global_indexes_->find(name);
  if (it == global_indexes_->end()) return false;
  const Obj& v = globals_[static_cast<size_t>(it->second)];
  return v && v != UndefinedValue;
}

Variable Compiled::Get(const std::string& name) const {
  std::shared_lock lk(lock_);
  auto it = global_indexes_->find(name);
  if (it == global_indexes_->end()) return Variable(name, UndefinedValue);
  const Obj& v = globals_[static_cast<size_t>(it->second)];
  return Variable(name, v ? v : UndefinedValue);
}

std::vector<Variable> Compiled::GetAll() const {
  std::shared_lock lk(lock_);
  std::vector<Variable> out;
  out.reserve(global_indexes_->size());
  for (const auto& [name, index] : *global_indexes_) {
    const Obj& v = globals_[static_cast<size_t>(index)];
    out.emplace_back(name, v ? v : UndefinedValue);
  }
  return out;
}

kxerr::Error Compiled::Set(const std::string& name, const HostValue& value) {
  auto o = FromInterface(value);
  if (!o) return o.error();
  std::unique_lock lk(lock_);
  auto it = global_indexes_->find(name);
  if (it == global_indexes_->end()) return kxerr::Newf("'{}' is not defined", name);
  globals_[static_cast<size_t>(it->second)] = std::move(*o);
  return {};
}

}  // namespace orvane::virla

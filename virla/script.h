// The host interface of Virla: a Script holds what a compilation needs
// (source, host variables, modules, limits), Compile turns it into a Compiled
// that runs in a fresh virtual machine each time, and Variable is the host's
// view of one named value. The template runtime caches Compiled scripts,
// clones them per run and re-binds their builtin modules.
// Thread safety: a Script is filled and compiled by one thread. A Compiled
// may be used from several threads: runs, Set and ReplaceBuiltinModule are
// exclusive, the readers (Size, Clone, IsDefined, Get, GetAll) may overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "virla/bytecode.h"
#include "virla/errors.h"
#include "virla/host.h"
#include "virla/module_map.h"
#include "virla/object.h"

namespace orvane::virla {

// The limits of a new Script until its creator sets its own: no allocation
// limit, no check of the constant objects, the default byte budget.
inline constexpr int64_t kDefaultMaxAllocs = -1;
inline constexpr int64_t kDefaultMaxConstObjects = -1;
// The stack of the thread on which RunContext runs a script (host functions,
// the JSON codec among them, recurse on it), and on which Compile parses and
// compiles: the parser's nesting limit is sized for this stack, not for the
// caller's, so a deeply nested source fails with the nesting error on any
// thread the host compiles from.
inline constexpr size_t kRunThreadStackSize = size_t{64} << 20;
// What Compile needs left of the caller's stack to compile there rather than
// on a run thread: one source at the parser's nesting limit takes under
// 1 MiB (measured on the deepest shapes it accepts), sources it imports
// stack on top of it and go to a run thread.
inline constexpr size_t kCompileHereStack = size_t{4} << 20;
// After a script whose run held at least this many bytes at once has let
// them go, the allocator is asked to hand its free memory back to the
// system: otherwise the pages a large run touched stay with the process.
inline constexpr int64_t kReturnMemoryAfterBytes = int64_t{32} << 20;

// RunningContext is the context of the RunContext run on the calling thread,
// or nullptr outside such a run (a plain Run included). Host functions that
// block for long (a sleep) wait on it as well, so that the run's end reaches
// them; the pointer is valid while the host function runs.
const kxctx::Context* RunningContext() noexcept;

// RunningHost is the host state bound to the program whose run is on the
// calling thread (Compiled::SetHost), or nullptr outside a run or without
// one. Host functions that many programs share find their run's state
// through it; the pointer is valid while the host function runs.
void* RunningHost() noexcept;

// Variable is a named script value as the host reads it.
class Variable {
 public:
  Variable(std::string name, Obj value) : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& Name() const noexcept { return name_; }
  HostValue Value() const;
  std::string ValueType() const;
  // 0 when the value does not convert.
  int Int() const;
  int64_t Int64() const;
  double Float() const;
  // A Char's code point, an Int's low 32 bits, else 0.
  char32_t Char() const;
  bool Bool() const;
  // A mutable Array's elements as host values; none for anything else.
  std::optional<HostList> Array() const;
  // A mutable Map's entries as host values; none for anything else.
  std::optional<HostMap> Map() const;
  // Empty when the value does not convert.
  std::string String() const;
  // A byte string's own storage, a copy of a String's bytes; else none.
  SharedBytes Bytes() const;
  // A host error with the value's text for an Error value; else none.
  std::optional<HostError> Error() const;
  const Obj& Object() const noexcept { return value_; }
  bool IsUndefined() const noexcept;

 private:
  std::string name_;
  Obj value_;
};

class Compiled;
class VM;

class Script {
 public:
  // Add converts value with FromInterface and stores it under name.
  [[nodiscard]] kxerr::Error Add(const std::string& name, const HostValue& value);
  // False when no variable has the name.
  bool Remove(const std::string& name);
  // modules must outlive every compilation of this script.
  void SetImports(std::shared_ptr<const ModuleGetter> modules) { modules_ = std::move(modules); }
  // Makes dir absolute against the working directory.
  [[nodiscard]] kxerr::Error SetImportDir(const std::string& dir);
  void SetMaxAllocs(int64_t n) noexcept { max_allocs_ = n; }
  void SetMaxConstObjects(int64_t n) noexcept { max_const_objects_ = n; }
  // The byte budget of every run (ErrMemoryLimit past it; negative: none).
  void SetMaxBytes(int64_t n) noexcept { max_bytes_ = n; }
  void EnableFileImport(bool enable) noexcept { enable_file_import_ = enable; }

  // Compile parses and compiles the source; the Script is left as it was.
  // The work runs on the caller's thread when kCompileHereStack of its stack
  // is left and the source imports no source module or file; else on a run
  // thread (see run_threads.h), with a stack of kRunThreadStackSize (on the
  // caller's thread when no thread can be started).
  kx::Result<std::shared_ptr<Compiled>> Compile() const;
  // Compile, then Run (or RunContext) of the result; a run error comes with
  // the Compiled, a compile error without.
  std::pair<std::shared_ptr<Compiled>, kxerr::Error> Run() const;
  std::pair<std::shared_ptr<Compiled>, kxerr::Error> RunContext(const kxctx::Context& ctx) const;

 private:
  // deep: whether this stack takes imported sources; when it does not and
  // the source imports one, *refused is set and the result is to be dropped.
  kx::Result<std::shared_ptr<Compiled>> compileHere(bool deep, bool* refused) const;
  friend Script NewScript(std::string input);
  explicit Script(std::string input) : input_(std::move(input)) {}

  std::map<std::string, Variable> variables_;
  std::shared_ptr<const ModuleGetter> modules_;
  std::string input_;
  int64_t max_allocs_ = kDefaultMaxAllocs;
  int64_t max_const_objects_ = kDefaultMaxConstObjects;
  int64_t max_bytes_ = kDefaultMaxBytes;
  bool enable_file_import_ = false;
  std::string import_dir_;
};

Script NewScript(std::string input);

class Compiled {
 public:
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled();

  // Run runs the main function once on this thread, continuing from the
  // globals earlier runs left. A fault of the machine (integer division by
  // zero) unwinds out of it.
  [[nodiscard]] kxerr::Error Run();
  // RunContext runs it on a run thread and returns once the run there has
  // ended: the run's error, its fault as an error, or the context's
  // error when the context ended first.
  [[nodiscard]] kxerr::Error RunContext(const kxctx::Context& ctx);
  int64_t Size() const;
  // A Compiled with copies of the globals that shares the bytecode until its
  // first ReplaceBuiltinModule.
  std::shared_ptr<Compiled> Clone() const;
  void ReplaceBuiltinModule(const std::string& name, const Ref<ObjectMap>& attrs);
  // The same with a module map made once by the host (Bytecode's overload).
  void ReplaceBuiltinModule(const std::string& name, const Ref<ImmutableMap>& module);
  // Binds host state to this program for its runs (RunningHost); a clone
  // keeps its original's until it is given its own.
  void SetHost(std::shared_ptr<void> host);
  bool IsDefined(const std::string& name) const;
  Variable Get(const std::string& name) const;
  std::vector<Variable> GetAll() const;
  // "'<name>' is not defined" for a name without a global slot.
  [[nodiscard]] kxerr::Error Set(const std::string& name, const HostValue& value);

 private:
  friend class Script;
  using GlobalIndexes = std::unordered_map<std::string, int>;
  Compiled() = default;
  kxerr::Error runLocked(bool catch_faults, VM* vm);

  mutable std::shared_mutex lock_;
  // Shared with clones until the first module replacement (full_clone_).
  std::shared_ptr<const GlobalIndexes> global_indexes_;  // guarded by lock_
  std::shared_ptr<Bytecode> bytecode_;                   // guarded by lock_
  std::vector<Obj> globals_;                             // guarded by lock_
  std::shared_ptr<void> host_;                           // guarded by lock_
  int64_t max_allocs_ = -1;
  int64_t max_bytes_ = kDefaultMaxBytes;
  // The most bytes a run of this script held at once (its budget's peak),
  // over all runs and in the last one.
  std::atomic<int64_t> peak_bytes_{0};
  int64_t last_run_peak_ = 0;  // guarded by lock_
  bool full_clone_ = false;    // guarded by lock_
  // Possible cycle roots recorded by this script's runs.
  Heap heap_;
};

}  // namespace orvane::virla

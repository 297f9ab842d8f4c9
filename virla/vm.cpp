#include "virla/vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "virla/builtins.h"
#include "virla/containers.h"
#include "virla/parser/opcodes.h"
#include "virla/values.h"

namespace orvane::virla {

using namespace parser;  // NOLINT(google-build-using-namespace): the opcodes

namespace {

Iterator* AsIterator(Object* o) {
  if (!o) return nullptr;
  if (o->kind() == Kind::kIterator || o->kind() == Kind::kUndefined) {
    return static_cast<Iterator*>(o);
  }
  return dynamic_cast<Iterator*>(o);
}

// TypeName of a slot's value, for error texts.
std::string TypeNameOf(const Slot& s) {
  switch (s.kind()) {
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kChar: return "char";
    default: return s.Ptr()->TypeName();
  }
}

bool IsArray(const Object* o) {
  return o && (o->kind() == Kind::kArray || o->kind() == Kind::kImmutableArray);
}

bool IsCell(const Slot& s) {
  const Object* p = s.Ptr();
  return p && p->kind() == Kind::kObjectPtr;
}

// The value a cell refers to, undefined for an empty or missing one.
Slot CellValue(ObjectPtr* p) {
  Obj* cell = p->Value();
  return cell && *cell ? Slot(*cell) : Slot::Immortal(UndefinedValue);
}

// An iterator's Value, read in place where the iterator can.
Slot IteratorValue(Iterator* it) {
  if (const Obj* v = it->ValueRef()) return Slot(*v);
  return Slot(it->Value());
}

}  // namespace

VM::VM(const Bytecode& bytecode, std::vector<Obj>* globals, int64_t max_allocs)
    : constants_(bytecode.Constants),
      globals_(globals),
      file_set_(bytecode.FileSet),
      max_allocs_(max_allocs),
      main_(bytecode.MainFunction) {
  if (!globals_) {
    own_globals_.resize(GlobalsSize);
    globals_ = &own_globals_;
  }
  frames_[0].fn = main_.get();
  frames_[0].free_vars = main_->Free.data();
  frames_[0].ip = -1;
  frames_[0].base_pointer = 0;
}

std::unique_ptr<VM> NewVM(const Bytecode& bytecode, std::vector<Obj>* globals, int64_t max_allocs) {
  return std::make_unique<VM>(bytecode, globals, max_allocs);
}

namespace {
// The abort flag of the machine running on this thread; a host function
// that a run calls may start a nested run, which restores it on return.
thread_local const std::atomic<int64_t>* tls_run_abort = nullptr;
}  // namespace

bool VM::RunAborting() noexcept {
  return tls_run_abort != nullptr && tls_run_abort->load(std::memory_order_relaxed) != 0;
}

kxerr::Error VM::Run() {
  struct AbortScope {
    const std::atomic<int64_t>* prev;
    explicit AbortScope(const std::atomic<int64_t>* flag) : prev(tls_run_abort) { tls_run_abort = flag; }
    ~AbortScope() { tls_run_abort = prev; }
  } abort_scope(&aborting_);
  sp_ = 0;
  cur_frame_ = &frames_[0];
  cur_insts_ = reinterpret_cast<const uint8_t*>(cur_frame_->fn->Instructions.data());
  cur_len_ = static_cast<int>(cur_frame_->fn->Instructions.size());
  frames_index_ = 1;
  ip_ = -1;
  // A limit at the top of the range would overflow the countdown's start;
  // it allows as much as no limit does.
  allocs_ = max_allocs_ == std::numeric_limits<int64_t>::max() ? max_allocs_ : max_allocs_ + 1;
  err_ = {};
  fault_ = false;
  run();
  aborting_.store(0, std::memory_order_relaxed);
  if (!err_ || fault_) return err_;
  auto pos_text = [&](const Frame& f, int ip) {
    return file_set_->Position(f.fn->SourcePos(ip)).String();
  };
  kxerr::Error err =
      kxerr::Newf("Runtime Error: {}\n\tat {}", err_, pos_text(*cur_frame_, ip_ - 1));
  while (frames_index_ > 1) {
    --frames_index_;
    cur_frame_ = &frames_[frames_index_ - 1];
    err = kxerr::Newf("{}\n\tat {}", err, pos_text(*cur_frame_, cur_frame_->ip - 1));
  }
  return err;
}

bool VM::countAlloc() {
  if (--allocs_ == 0) {
    err_ = ErrObjectAllocLimit;
    return false;
  }
  return true;
}

kxerr::Error VM::indexAssign(Obj dst, const Obj& src, std::span<Slot> selectors) {
  const size_t n = selectors.size();
  for (size_t i = n - 1; i >= 1; --i) {
    auto r = dst->IndexGet(selectors[i].ToObj());
    if (!r) {
      if (r.error() == ErrNotIndexable) return kxerr::Newf("not indexable: {}", dst->TypeName());
      if (r.error() == ErrInvalidIndexType) {
        return kxerr::Newf("invalid index type: {}", TypeNameOf(selectors[i]));
      }
      return r.error();
    }
    dst = *r ? std::move(*r) : UndefinedValue;
  }
  if (auto err = dst->IndexSet(selectors[0].ToObj(), src)) {
    if (err == ErrNotIndexAssignable)
      return kxerr::Newf("not index-assignable: {}", dst->TypeName());
    if (err == ErrInvalidIndexValueType) {
      return kxerr::Newf("invaid index value type: {}", src->TypeName());
    }
    return err;
  }
  return {};
}

bool VM::selectorAssign(const Slot& target, int num_sel) {
  if (Object* t = target.Ptr();
      num_sel == 1 && t && t->kind() == Kind::kArray && stack_[static_cast<size_t>(sp_ - 1)].IsInt()) {
    // One integer index into an array, as Array's IndexSet does it, without
    // boxing the index or copying the array's handle.
    auto items = static_cast<Array*>(t)->Value();
    const int64_t i = stack_[static_cast<size_t>(sp_ - 1)].IntValue();
    const bool inside = i >= 0 && i < static_cast<int64_t>(items.size());
    if (inside) items[static_cast<size_t>(i)] = std::move(stack_[static_cast<size_t>(sp_ - 2)]).ToObj();
    stack_[static_cast<size_t>(sp_ - 2)] = Slot();
    stack_[static_cast<size_t>(sp_ - 1)] = Slot();
    sp_ -= 2;
    if (!inside) {
      err_ = ErrIndexOutOfBounds;
      return false;
    }
    return true;
  }
  Obj dst = target ? target.ToObj() : UndefinedValue;
  std::span<Slot> sel(&stack_[static_cast<size_t>(sp_ - num_sel)], static_cast<size_t>(num_sel));
  Obj value = std::move(stack_[static_cast<size_t>(sp_ - num_sel - 1)]).ToObj();
  kxerr::Error err = indexAssign(std::move(dst), value, sel);
  for (int i = sp_ - num_sel - 1; i < sp_; ++i) stack_[static_cast<size_t>(i)] = Slot();
  sp_ -= num_sel + 1;
  if (err) {
    err_ = err;
    return false;
  }
  return true;
}

bool VM::callNative(Object* callee, int num_args) {
  // The arguments as the callee's own list of objects; a short list lives
  // on this frame.
  constexpr int kInline = 8;
  std::array<Obj, kInline> inline_args;
  std::vector<Obj> heap_args;
  Obj* args = inline_args.data();
  if (num_args > kInline) {
    heap_args.resize(static_cast<size_t>(num_args));
    args = heap_args.data();
  }
  for (int i = 0; i < num_args; ++i)
    args[i] = stack_[static_cast<size_t>(sp_ - num_args + i)].ToObj();
  auto r = callee->Call(std::span<const Obj>(args, static_cast<size_t>(num_args)));
  if (!r) {
    const kxerr::Error& e = r.error();
    if (e == ErrWrongNumArguments) {
      err_ = kxerr::Newf("wrong number of arguments in call to '{}'", callee->TypeName());
    } else if (auto* t = dynamic_cast<const ErrInvalidArgumentType*>(e.Node())) {
      err_ = kxerr::Newf("invalid type for argument '{}' in call to '{}': expected {}, found {}",
                         t->Name(), callee->TypeName(), t->Expected(), t->Found());
    } else {
      err_ = e;
    }
    return false;
  }
  if (!countAlloc()) return false;
  Slot result = *r ? Slot(std::move(*r)) : Slot::Immortal(UndefinedValue);
  for (int i = sp_ - num_args; i < sp_; ++i) stack_[static_cast<size_t>(i)] = Slot();
  sp_ -= num_args;
  stack_[static_cast<size_t>(sp_ - 1)] = std::move(result);
  return true;
}

bool VM::call(int num_args, bool spread) {
  auto fail_fault = [&](kxerr::Error e) {
    err_ = std::move(e);
    fault_ = true;
    return false;
  };
  Object* callee = stack_[static_cast<size_t>(sp_ - 1 - num_args)].Ptr();
  CompiledFunction* fn = callee && callee->kind() == Kind::kCompiledFunction
                             ? static_cast<CompiledFunction*>(callee)
                             : nullptr;
  if (!fn && (!callee || !callee->CanCall())) {
    err_ = kxerr::Newf("not callable: {}",
                       TypeNameOf(stack_[static_cast<size_t>(sp_ - 1 - num_args)]));
    return false;
  }
  if (spread) {
    Slot last = std::move(stack_[static_cast<size_t>(--sp_)]);
    if (!IsArray(last.Ptr())) {
      err_ = kxerr::Newf("not an array: {}", TypeNameOf(last));
      return false;
    }
    std::span<Obj> items = static_cast<ArrayBase*>(last.Ptr())->Value();
    if (sp_ + static_cast<int64_t>(items.size()) > StackSize)
      return fail_fault(ErrOperandStackOverflow);
    for (const Obj& o : items) stack_[static_cast<size_t>(sp_++)] = Slot(o);
    num_args += static_cast<int>(items.size()) - 1;
  }
  if (!fn) return callNative(callee, num_args);

  const int p = fn->NumParameters;
  if (fn->VarArgs && num_args >= p - 1) {
    const int rest = num_args - p + 1;
    std::vector<Obj> items;
    items.reserve(static_cast<size_t>(rest));
    for (int i = sp_ - rest; i < sp_; ++i)
      items.push_back(std::move(stack_[static_cast<size_t>(i)]).ToObj());
    for (int i = sp_ - rest; i < sp_; ++i) stack_[static_cast<size_t>(i)] = Slot();
    sp_ -= rest;
    stack_[static_cast<size_t>(sp_++)] = Slot(MakeRef<Array>(std::move(items)));
    num_args = p;
  }
  if (num_args != p) {
    if (fn->VarArgs) {
      err_ = kxerr::Newf("wrong number of arguments: want>={}, got={}", p - 1, num_args);
    } else {
      err_ = kxerr::Newf("wrong number of arguments: want={}, got={}", p, num_args);
    }
    return false;
  }
  if (fn == cur_frame_->fn && ip_ + 1 < cur_len_) {
    const uint8_t next = cur_insts_[ip_ + 1];
    if (next == OpReturn ||
        (next == OpPop && ip_ + 2 < cur_len_ && cur_insts_[ip_ + 2] == OpReturn)) {
      const int base = cur_frame_->base_pointer;
      for (int i = 0; i < num_args; ++i) {
        stack_[static_cast<size_t>(base + i)] =
            std::move(stack_[static_cast<size_t>(sp_ - num_args + i)]);
      }
      for (int i = sp_ - num_args - 1; i < sp_; ++i) {
        if (i >= base + num_args) stack_[static_cast<size_t>(i)] = Slot();
      }
      sp_ -= num_args + 1;
      ip_ = -1;
      return true;
    }
  }
  if (frames_index_ >= MaxFrames) {
    err_ = ErrStackOverflow;
    return false;
  }
  const int base = sp_ - num_args;
  if (base + fn->NumLocals > StackSize) return fail_fault(ErrOperandStackOverflow);
  cur_frame_->ip = ip_;
  Frame& f = frames_[static_cast<size_t>(frames_index_)];
  f.fn = fn;
  f.free_vars = fn->Free.data();
  f.base_pointer = base;
  f.ip = -1;
  cur_frame_ = &f;
  ++frames_index_;
  cur_insts_ = reinterpret_cast<const uint8_t*>(fn->Instructions.data());
  cur_len_ = static_cast<int>(fn->Instructions.size());
  ip_ = -1;
  sp_ = base + fn->NumLocals;
  return true;
}

// The step helpers must be inlined into the dispatch loop, which the
// compiler would otherwise judge too large for it.
#define VIRLA_INLINE __attribute__((always_inline))

void VM::run() {
  auto read1 = [&]() VIRLA_INLINE -> int { return cur_insts_[++ip_]; };
  auto read2 = [&]() VIRLA_INLINE -> int {
    int v = (cur_insts_[ip_ + 1] << 8) | cur_insts_[ip_ + 2];
    ip_ += 2;
    return v;
  };
  auto read4 = [&]() VIRLA_INLINE -> int {
    int v = static_cast<int>((uint32_t{cur_insts_[ip_ + 1]} << 24) |
                             (uint32_t{cur_insts_[ip_ + 2]} << 16) |
                             (uint32_t{cur_insts_[ip_ + 3]} << 8) | uint32_t{cur_insts_[ip_ + 4]});
    ip_ += 4;
    return v;
  };
  auto pop = [&]() VIRLA_INLINE -> Slot { return std::move(stack_[static_cast<size_t>(--sp_)]); };
  auto top = [&]() VIRLA_INLINE -> Slot& { return stack_[static_cast<size_t>(sp_ - 1)]; };
  auto local = [&](int i) VIRLA_INLINE -> Slot& {
    return stack_[static_cast<size_t>(cur_frame_->base_pointer + i)];
  };
#define VIRLA_PUSH(value)                         \
  do {                                            \
    if (sp_ >= StackSize) {                       \
      err_ = ErrOperandStackOverflow;             \
      fault_ = true;                              \
      return;                                     \
    }                                             \
    stack_[static_cast<size_t>(sp_++)] = (value); \
  } while (0)
#define VIRLA_FAIL(...)              \
  do {                               \
    err_ = kxerr::Newf(__VA_ARGS__); \
    return;                          \
  } while (0)

  while (aborting_.load(std::memory_order_relaxed) == 0) {
    const uint8_t op = cur_insts_[++ip_];
    switch (op) {
      case OpConstant:
        VIRLA_PUSH(Slot(constants_[static_cast<size_t>(read2())]));
        break;
      case OpBComplement: {
        Slot v = pop();
        if (!v.IsInt()) VIRLA_FAIL("invalid operation: ^{}", TypeNameOf(v));
        if (!countAlloc()) return;
        VIRLA_PUSH(Slot::FromInt(~v.IntValue()));
        break;
      }
      case OpPop:
        stack_[static_cast<size_t>(--sp_)] = Slot();
        break;
      case OpTrue:
        VIRLA_PUSH(Slot::Immortal(TrueValue));
        break;
      case OpFalse:
        VIRLA_PUSH(Slot::Immortal(FalseValue));
        break;
      case OpEqual:
      case OpNotEqual: {
        Slot right = pop();
        Slot left = pop();
        bool eq = SlotEquals(left, right);
        VIRLA_PUSH(Slot::Immortal(BoolValue(op == OpEqual ? eq : !eq)));
        break;
      }
      case OpMinus: {
        Slot v = pop();
        Slot r;
        if (v.IsInt()) {
          r = Slot::FromInt(static_cast<int64_t>(0 - static_cast<uint64_t>(v.IntValue())));
        } else if (v.kind() == Kind::kFloat) {
          r = Slot::FromFloat(-v.FloatValue());
        } else {
          VIRLA_FAIL("invalid operation: -{}", TypeNameOf(v));
        }
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(r));
        break;
      }
      case OpLNot: {
        Slot v = pop();
        VIRLA_PUSH(Slot::Immortal(BoolValue(v.IsFalsy())));
        break;
      }
      case OpJumpFalsy: {
        int pos = read4();
        Slot v = pop();
        if (v.IsFalsy()) ip_ = pos - 1;
        break;
      }
      case OpAndJump: {
        int pos = read4();
        if (top().IsFalsy()) {
          ip_ = pos - 1;
        } else {
          pop();
        }
        break;
      }
      case OpOrJump: {
        int pos = read4();
        if (top().IsFalsy()) {
          pop();
        } else {
          ip_ = pos - 1;
        }
        break;
      }
      case OpJump:
        ip_ = read4() - 1;
        break;
      case OpNull:
        VIRLA_PUSH(Slot::Immortal(UndefinedValue));
        break;
      case OpArray: {
        int n = read2();
        if (auto err = ChargeBytes(static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(Obj)))) {
          err_ = err;
          return;
        }
        std::vector<Obj> items;
        items.reserve(static_cast<size_t>(n));
        for (int i = sp_ - n; i < sp_; ++i)
          items.push_back(std::move(stack_[static_cast<size_t>(i)]).ToObj());
        for (int i = sp_ - n; i < sp_; ++i) stack_[static_cast<size_t>(i)] = Slot();
        sp_ -= n;
        Obj r = MakeRef<Array>(std::move(items));
        if (!countAlloc()) return;
        VIRLA_PUSH(Slot(std::move(r)));
        break;
      }
      case OpMap: {
        int n = read2();
        auto key_at = [&](int i) -> const std::string& {
          return As<Str>(stack_[static_cast<size_t>(i)].Ptr())->Value();
        };
        int64_t bytes = 0;
        for (int i = sp_ - n; i < sp_; i += 2) {
          bytes += static_cast<int64_t>(sizeof(ObjectMap::Entries::value_type)) +
                   static_cast<int64_t>(key_at(i).size());
        }
        if (auto err = ChargeBytes(bytes)) {
          err_ = err;
          return;
        }
        ObjectMap::Entries entries;
        entries.reserve(static_cast<size_t>(n / 2));
        for (int i = sp_ - n; i < sp_; i += 2) {
          entries.insert_or_assign(key_at(i),
                                   std::move(stack_[static_cast<size_t>(i + 1)]).ToObj());
          stack_[static_cast<size_t>(i)] = Slot();
          stack_[static_cast<size_t>(i + 1)] = Slot();
        }
        sp_ -= n;
        Obj r = MakeRef<Map>(std::move(entries));
        if (!countAlloc()) return;
        VIRLA_PUSH(Slot(std::move(r)));
        break;
      }
      case OpError: {
        Obj r = MakeRef<Error>(top().ToObj());
        if (!countAlloc()) return;
        top() = Slot(std::move(r));
        break;
      }
      case OpImmutable: {
        Slot& v = top();
        if (auto* a = As<Array>(v.Ptr())) {
          Obj r = a->Immutable();
          if (!countAlloc()) return;
          v = Slot(std::move(r));
        } else if (auto* m = As<Map>(v.Ptr())) {
          Obj r = m->Immutable();
          if (!countAlloc()) return;
          v = Slot(std::move(r));
        }
        break;
      }
      case OpIndex: {
        Slot index = pop();
        Slot left = pop();
        if (IsArray(left.Ptr()) && index.IsInt()) {
          // ArrayBase's own IndexGet, without boxing the index.
          auto items = static_cast<ArrayBase*>(left.Ptr())->Value();
          const int64_t i = index.IntValue();
          if (i < 0 || i >= static_cast<int64_t>(items.size())) {
            VIRLA_PUSH(Slot::Immortal(UndefinedValue));
          } else {
            const Obj& e = items[static_cast<size_t>(i)];
            VIRLA_PUSH(e ? Slot(e) : Slot::Immortal(UndefinedValue));
          }
          break;
        }
        Obj l = std::move(left).ToObj();
        auto r = l->IndexGet(index.ToObj());
        if (!r) {
          if (r.error() == ErrNotIndexable) VIRLA_FAIL("not indexable: {}", l->TypeName());
          if (r.error() == ErrInvalidIndexType)
            VIRLA_FAIL("invalid index type: {}", TypeNameOf(index));
          err_ = r.error();
          return;
        }
        VIRLA_PUSH(*r ? Slot(std::move(*r)) : Slot::Immortal(UndefinedValue));
        break;
      }
      case OpSliceIndex: {
        Slot high = pop();
        Slot low = pop();
        Slot left = pop();
        int64_t lo = 0;
        if (low.IsInt()) {
          lo = low.IntValue();
        } else if (low.Ptr() != UndefinedValue.get()) {
          VIRLA_FAIL("invalid slice index type: {}", TypeNameOf(low));
        }
        Object* coll = left.Ptr();
        int64_t len;
        if (auto* b = As<Bytes>(coll)) {
          len = static_cast<int64_t>(b->Value().size());
        } else if (IsArray(coll)) {
          len = static_cast<int64_t>(static_cast<ArrayBase*>(coll)->Len());
        } else if (auto* s = As<Str>(coll)) {
          len = static_cast<int64_t>(s->Value().size());
        } else {
          VIRLA_FAIL("not indexable: {}", TypeNameOf(left));
        }
        int64_t hi = len;
        if (high.IsInt()) {
          hi = high.IntValue();
        } else if (high.Ptr() != UndefinedValue.get()) {
          VIRLA_FAIL("invalid slice index type: {}", TypeNameOf(high));
        }
        if (hi < lo) VIRLA_FAIL("invalid slice index: {} > {}", lo, hi);
        lo = std::clamp<int64_t>(lo, 0, len);
        hi = std::clamp<int64_t>(hi, 0, len);
        const auto l = static_cast<size_t>(lo);
        const auto h = static_cast<size_t>(hi);
        Obj r;
        if (auto* b = As<Bytes>(coll)) {
          r = NewBytes(b->Value().substr(l, h - l));
        } else if (auto* s = As<Str>(coll)) {
          r = NewString(s->Value().substr(l, h - l));
        } else {
          auto* a = static_cast<ArrayBase*>(coll);
          const auto off = static_cast<size_t>(a->Value().data() - a->List()->items.data());
          r = MakeRef<Array>(a->List(), off + l, h - l);
        }
        if (!countAlloc()) return;
        VIRLA_PUSH(Slot(std::move(r)));
        break;
      }
      case OpCall: {
        int n = read1();
        int spread = read1();
        if (!call(n, spread == 1)) return;
        break;
      }
      case OpReturn: {
        int has = read1();
        Slot ret = has == 1 ? pop() : Slot::Immortal(UndefinedValue);
        const int base = cur_frame_->base_pointer;
        for (int i = base; i < sp_; ++i) stack_[static_cast<size_t>(i)] = Slot();
        --frames_index_;
        cur_frame_ = &frames_[static_cast<size_t>(frames_index_ - 1)];
        cur_insts_ = reinterpret_cast<const uint8_t*>(cur_frame_->fn->Instructions.data());
        cur_len_ = static_cast<int>(cur_frame_->fn->Instructions.size());
        ip_ = cur_frame_->ip;
        sp_ = base;
        stack_[static_cast<size_t>(sp_ - 1)] = std::move(ret);
        break;
      }
      case OpGetGlobal: {
        const Obj& v = (*globals_)[static_cast<size_t>(read2())];
        VIRLA_PUSH(v ? Slot(v) : Slot::Immortal(UndefinedValue));
        break;
      }
      case OpSetGlobal: {
        int i = read2();
        (*globals_)[static_cast<size_t>(i)] = pop().ToObj();
        break;
      }
      case OpSetSelGlobal: {
        int i = read2();
        int n = read1();
        if (!selectorAssign(Slot((*globals_)[static_cast<size_t>(i)]), n)) return;
        break;
      }
      case OpGetLocal: {
      get_local:
        const int base = cur_frame_->base_pointer;
        const Slot& v = stack_[static_cast<size_t>(base + read1())];
        // An integer local met by a binary operator with another local or a
        // constant: the three instructions at once, without pushing copies of
        // the operands. Taken only where the steps one by one could not fail
        // (room for both pushes, not the last allowed allocation), so errors,
        // positions and counts stay those of the plain steps.
        if (v.IsInt() && ip_ + 5 < cur_len_ && sp_ + 2 <= StackSize) {
          // An integer local met by a binary operator or an equality test
          // with another local or a constant: the three instructions at
          // once, without pushing copies of the operands. Taken only where
          // the steps one by one could not fail (room for both pushes, not
          // the last allowed allocation), so errors, positions and counts
          // stay those of the plain steps.
          const uint8_t* next = cur_insts_ + ip_ + 1;
          int64_t rhs = 0;
          int width = 0;
          if (next[0] == OpGetLocal) {
            const Slot& r = stack_[static_cast<size_t>(base + next[1])];
            if (r.IsInt()) {
              rhs = r.IntValue();
              width = 2;
            }
          } else if (next[0] == OpConstant) {
            const Obj& c = constants_[static_cast<size_t>((next[1] << 8) | next[2])];
            if (c && c->kind() == Kind::kInt) {
              rhs = static_cast<const Int*>(c.get())->Value();
              width = 3;
            }
          }
          // The result: an integer, or a truth value (is_bool).
          int64_t res = 0;
          bool is_bool = false;
          int consumed = 0;
          const int64_t a = v.IntValue();
          if (width == 0) {
          } else if (next[width] == OpBinaryOp) {
            const auto ua = static_cast<uint64_t>(a);
            const auto ub = static_cast<uint64_t>(rhs);
            consumed = allocs_ != 1 ? width + 2 : 0;
            switch (static_cast<token::Token>(next[width + 1])) {
              case token::Token::Add: res = static_cast<int64_t>(ua + ub); break;
              case token::Token::Sub: res = static_cast<int64_t>(ua - ub); break;
              case token::Token::Mul: res = static_cast<int64_t>(ua * ub); break;
              case token::Token::Less: is_bool = true, res = a < rhs; break;
              case token::Token::Greater: is_bool = true, res = a > rhs; break;
              case token::Token::LessEq: is_bool = true, res = a <= rhs; break;
              case token::Token::GreaterEq: is_bool = true, res = a >= rhs; break;
              default: consumed = 0; break;
            }
            if (consumed > 0) (void)countAlloc();
          } else if (next[width] == OpEqual || next[width] == OpNotEqual) {
            is_bool = true;
            res = (a == rhs) == (next[width] == OpEqual);
            consumed = width + 1;
          }
          if (consumed > 0) {
            ip_ += consumed;
            // The result's consumer, when it is a conditional jump or a
            // store into a plain local, takes it from here.
            if (ip_ + 5 < cur_len_ && cur_insts_[ip_ + 1] == OpJumpFalsy) {
              ++ip_;
              const int pos = read4();
              if (res == 0) ip_ = pos - 1;
              break;
            }
            Slot r = is_bool ? Slot::Immortal(BoolValue(res != 0)) : Slot::FromInt(res);
            if (ip_ + 2 < cur_len_ &&
                (cur_insts_[ip_ + 1] == OpSetLocal || cur_insts_[ip_ + 1] == OpDefineLocal)) {
              Slot& slot = stack_[static_cast<size_t>(base + cur_insts_[ip_ + 2])];
              if (cur_insts_[ip_ + 1] == OpDefineLocal || !IsCell(slot)) {
                slot = std::move(r);
                ip_ += 2;
                // A loop's step is stored: the jump back to its condition
                // goes with it.
                if (ip_ + 5 < cur_len_ && cur_insts_[ip_ + 1] == OpJump) {
                  ++ip_;
                  ip_ = read4() - 1;
                  break;
                }
                // A statement that reads a local follows: it is taken at
                // once. The chain only moves forward, so the abort flag is
                // still read at least once per pass over the function.
                if (ip_ + 1 < cur_len_ && cur_insts_[ip_ + 1] == OpGetLocal) {
                  ++ip_;
                  goto get_local;
                }
                break;
              }
            }
            stack_[static_cast<size_t>(sp_++)] = std::move(r);
            break;
          }
        }
        if (v.Ptr() && v.Ptr()->kind() == Kind::kIterator && ip_ + 1 < cur_len_ &&
            sp_ < StackSize) {
          // A loop's iterator local read for its next step: the step works on
          // the local itself instead of on a pushed copy.
          auto* it = static_cast<Iterator*>(v.Ptr());
          const uint8_t next = cur_insts_[ip_ + 1];
          if (next == OpIteratorNext) {
            ++ip_;
            const bool more = it->Next();
            if (ip_ + 5 < cur_len_ && cur_insts_[ip_ + 1] == OpJumpFalsy) {
              ++ip_;
              const int pos = read4();
              if (!more) ip_ = pos - 1;
              break;
            }
            stack_[static_cast<size_t>(sp_++)] = Slot::Immortal(BoolValue(more));
            break;
          }
          if (next == OpIteratorKey) {
            ++ip_;
            stack_[static_cast<size_t>(sp_++)] = Slot(it->Key());
            break;
          }
          if (next == OpIteratorValue) {
            ++ip_;
            stack_[static_cast<size_t>(sp_++)] = IteratorValue(it);
            break;
          }
        }
        if (IsCell(v)) {
          VIRLA_PUSH(CellValue(static_cast<ObjectPtr*>(v.Ptr())));
        } else {
          // A slot never written reads as undefined rather than as no object.
          VIRLA_PUSH(v ? v : Slot::Immortal(UndefinedValue));
        }
        break;
      }
      case OpSetLocal: {
        Slot& slot = local(read1());
        Slot v = pop();
        if (IsCell(slot)) {
          if (Obj* cell = static_cast<ObjectPtr*>(slot.Ptr())->Value())
            *cell = std::move(v).ToObj();
        } else {
          slot = std::move(v);
        }
        break;
      }
      case OpDefineLocal: {
        int i = read1();
        local(i) = pop();
        break;
      }
      case OpSetSelLocal: {
        int i = read1();
        int n = read1();
        const Slot& target = local(i);
        if (IsCell(target)) {
          if (!selectorAssign(CellValue(static_cast<ObjectPtr*>(target.Ptr())), n)) return;
        } else if (!selectorAssign(target, n)) {
          return;
        }
        break;
      }
      case OpGetFreePtr:
        VIRLA_PUSH(Slot(Obj(cur_frame_->free_vars[read1()])));
        break;
      case OpGetFree: {
        const int index = read1();
        ObjectPtr* p = cur_frame_->free_vars[index].get();
        // A captured integer changed by a constant and stored back, as in
        // n++: the four instructions at once, under the same conditions as
        // the fused steps on locals.
        if (Obj* cell = p->Value(); cell && *cell && (*cell)->kind() == Kind::kInt &&
                                    ip_ + 7 < cur_len_ && sp_ + 2 <= StackSize && allocs_ != 1) {
          const uint8_t* next = cur_insts_ + ip_ + 1;
          if (next[0] == OpConstant && next[3] == OpBinaryOp && next[5] == OpSetFree &&
              next[6] == index) {
            const Obj& c = constants_[static_cast<size_t>((next[1] << 8) | next[2])];
            Slot r;
            if (c && c->kind() == Kind::kInt &&
                IntBinaryOp(static_cast<token::Token>(next[4]),
                            static_cast<const Int*>(cell->get())->Value(),
                            static_cast<const Int*>(c.get())->Value(), r)) {
              (void)countAlloc();
              *cell = std::move(r).ToObj();
              ip_ += 7;
              break;
            }
          }
        }
        VIRLA_PUSH(CellValue(p));
        break;
      }
      case OpSetFree: {
        Obj* cell = cur_frame_->free_vars[read1()]->Value();
        Slot v = pop();
        if (cell) *cell = std::move(v).ToObj();
        break;
      }
      case OpGetLocalPtr: {
        Slot& slot = local(read1());
        if (!IsCell(slot)) slot = Slot(MakeRef<ObjectPtr>(std::move(slot).ToObj()));
        VIRLA_PUSH(slot);
        break;
      }
      case OpSetSelFree: {
        int i = read1();
        int n = read1();
        if (!selectorAssign(CellValue(cur_frame_->free_vars[i].get()), n)) return;
        break;
      }
      case OpGetBuiltin:
        VIRLA_PUSH(Slot(builtinFuncs()[static_cast<size_t>(read1())]));
        break;
      case OpClosure: {
        int c = read2();
        int k = read1();
        const Obj& tmpl = constants_[static_cast<size_t>(c)];
        auto* fn = As<CompiledFunction>(tmpl);
        if (!fn) VIRLA_FAIL("not function: {}", tmpl->TypeName());
        auto closure = MakeRef<CompiledFunction>();
        closure->Instructions = fn->Instructions;
        closure->NumLocals = fn->NumLocals;
        closure->NumParameters = fn->NumParameters;
        closure->VarArgs = fn->VarArgs;
        closure->SourceMap = fn->SourceMap;
        closure->Free.reserve(static_cast<size_t>(k));
        for (int i = sp_ - k; i < sp_; ++i) {
          Obj v = std::move(stack_[static_cast<size_t>(i)]).ToObj();
          if (auto* p = As<ObjectPtr>(v)) {
            closure->Free.emplace_back(p);
          } else {
            // The compiler captures only cells; anything else is wrapped so
            // the closure still reads the value.
            closure->Free.push_back(MakeRef<ObjectPtr>(std::move(v)));
          }
        }
        sp_ -= k;
        if (!countAlloc()) return;
        VIRLA_PUSH(Slot(Obj(std::move(closure))));
        break;
      }
      case OpIteratorInit: {
        Slot v = pop();
        Object* o = v.Ptr();
        if (!o || !o->CanIterate()) VIRLA_FAIL("not iterable: {}", TypeNameOf(v));
        Obj it = o->Iterate();
        if (!countAlloc()) return;
        VIRLA_PUSH(Slot(std::move(it)));
        break;
      }
      case OpIteratorNext: {
        Slot v = pop();
        VIRLA_PUSH(Slot::Immortal(BoolValue(AsIterator(v.Ptr())->Next())));
        break;
      }
      case OpIteratorKey: {
        Slot v = pop();
        VIRLA_PUSH(Slot(AsIterator(v.Ptr())->Key()));
        break;
      }
      case OpIteratorValue: {
        Slot v = pop();
        VIRLA_PUSH(IteratorValue(AsIterator(v.Ptr())));
        break;
      }
      case OpBinaryOp: {
        auto tok = static_cast<token::Token>(read1());
        Slot& left = stack_[static_cast<size_t>(sp_ - 2)];
        const Slot& right = stack_[static_cast<size_t>(sp_ - 1)];
        auto fail = [&](kxerr::Error e) {
          err_ = std::move(e);
          pop();
          pop();
        };
        if (left.IsScalar() && right.IsScalar()) {
          Slot r;
          const bool ok = left.IsInt() && right.IsInt()
                              ? IntBinaryOp(tok, left.IntValue(), right.IntValue(), r)
                              : ScalarBinaryOp(tok, left, right, r);
          if (!ok) {
            fail(kxerr::Newf("invalid operation: {} {} {}", TypeNameOf(left), token::String(tok),
                             TypeNameOf(right)));
            return;
          }
          if (!countAlloc()) {
            fail(err_);
            return;
          }
          stack_[static_cast<size_t>(--sp_)] = Slot();
          left = std::move(r);
          break;
        }
        Obj l = left.ToObj();
        auto r = l->BinaryOp(tok, right.ToObj());
        if (!r) {
          if (r.error() == ErrInvalidOperator) {
            fail(kxerr::Newf("invalid operation: {} {} {}", l->TypeName(), token::String(tok),
                             TypeNameOf(right)));
          } else {
            fail(r.error());
          }
          return;
        }
        if (!countAlloc()) {
          fail(err_);
          return;
        }
        pop();
        left = *r ? Slot(std::move(*r)) : Slot::Immortal(UndefinedValue);
        break;
      }
      case OpSuspend:
        return;
      default:
        VIRLA_FAIL("unknown opcode: {}", op);
    }
  }
#undef VIRLA_PUSH
#undef VIRLA_FAIL
#undef VIRLA_INLINE
}

}  // namespace orvane::virla

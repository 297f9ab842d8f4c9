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

Iterator* AsIterator(const Obj& o) {
  if (!o) return nullptr;
  if (o->kind() == Kind::kIterator || o->kind() == Kind::kUndefined) {
    return static_cast<Iterator*>(o.get());
  }
  return dynamic_cast<Iterator*>(o.get());
}

// IntBinaryOp gives the result of the commonest integer operators as
// Int::BinaryOp gives it (wrapping; the left operand itself for an unchanged
// value), or null for any other operator.
Obj IntBinaryOp(token::Token tok, const Obj& left, int64_t b) {
  const int64_t a = static_cast<const Int*>(left.get())->Value();
  const auto ua = static_cast<uint64_t>(a);
  const auto ub = static_cast<uint64_t>(b);
  int64_t res;
  switch (tok) {
    case token::Token::Add:
      res = static_cast<int64_t>(ua + ub);
      break;
    case token::Token::Sub:
      res = static_cast<int64_t>(ua - ub);
      break;
    case token::Token::Mul:
      res = static_cast<int64_t>(ua * ub);
      break;
    case token::Token::Less:
      return BoolValue(a < b);
    case token::Token::Greater:
      return BoolValue(a > b);
    case token::Token::LessEq:
      return BoolValue(a <= b);
    case token::Token::GreaterEq:
      return BoolValue(a >= b);
    default:
      return nullptr;
  }
  return res == a ? left : NewInt(res);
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

kxerr::Error VM::Run() {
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

kxerr::Error VM::indexAssign(Obj dst, const Obj& src, std::span<Obj> selectors) {
  const size_t n = selectors.size();
  for (size_t i = n - 1; i >= 1; --i) {
    auto r = dst->IndexGet(selectors[i]);
    if (!r) {
      if (r.error() == ErrNotIndexable) return kxerr::Newf("not indexable: {}", dst->TypeName());
      if (r.error() == ErrInvalidIndexType) {
        return kxerr::Newf("invalid index type: {}", selectors[i]->TypeName());
      }
      return r.error();
    }
    dst = *r ? std::move(*r) : UndefinedValue;
  }
  if (auto err = dst->IndexSet(selectors[0], src)) {
    if (err == ErrNotIndexAssignable)
      return kxerr::Newf("not index-assignable: {}", dst->TypeName());
    if (err == ErrInvalidIndexValueType) {
      return kxerr::Newf("invaid index value type: {}", src->TypeName());
    }
    return err;
  }
  return {};
}

bool VM::selectorAssign(Obj target, int num_sel) {
  if (!target) target = UndefinedValue;
  std::span<Obj> sel(&stack_[static_cast<size_t>(sp_ - num_sel)], static_cast<size_t>(num_sel));
  Obj value = std::move(stack_[static_cast<size_t>(sp_ - num_sel - 1)]);
  kxerr::Error err = indexAssign(std::move(target), value, sel);
  for (int i = sp_ - num_sel - 1; i < sp_; ++i) stack_[static_cast<size_t>(i)] = nullptr;
  sp_ -= num_sel + 1;
  if (err) {
    err_ = err;
    return false;
  }
  return true;
}

bool VM::call(int num_args, bool spread) {
  auto fail_fault = [&](kxerr::Error e) {
    err_ = std::move(e);
    fault_ = true;
    return false;
  };
  Obj* callee_slot = &stack_[static_cast<size_t>(sp_ - 1 - num_args)];
  if (!(*callee_slot)->CanCall()) {
    err_ = kxerr::Newf("not callable: {}", (*callee_slot)->TypeName());
    return false;
  }
  if (spread) {
    Obj last = std::move(stack_[static_cast<size_t>(--sp_)]);
    std::span<Obj> items;
    if (auto* a = As<Array>(last)) {
      items = a->Value();
    } else if (auto* ia = As<ImmutableArray>(last)) {
      items = ia->Value();
    } else {
      err_ = kxerr::Newf("not an array: {}", last->TypeName());
      return false;
    }
    if (sp_ + static_cast<int64_t>(items.size()) > StackSize)
      return fail_fault(ErrOperandStackOverflow);
    for (const Obj& o : items) stack_[static_cast<size_t>(sp_++)] = o;
    num_args += static_cast<int>(items.size()) - 1;
  }
  Obj& callee = *callee_slot;
  if (auto* fn = As<CompiledFunction>(callee)) {
    const int p = fn->NumParameters;
    if (fn->VarArgs && num_args >= p - 1) {
      const int rest = num_args - p + 1;
      std::vector<Obj> items;
      items.reserve(static_cast<size_t>(rest));
      for (int i = sp_ - rest; i < sp_; ++i)
        items.push_back(std::move(stack_[static_cast<size_t>(i)]));
      sp_ -= rest;
      stack_[static_cast<size_t>(sp_++)] = MakeRef<Array>(std::move(items));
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
          if (i >= base + num_args) stack_[static_cast<size_t>(i)] = nullptr;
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
  std::span<const Obj> args(&stack_[static_cast<size_t>(sp_ - num_args)],
                            static_cast<size_t>(num_args));
  auto r = callee->Call(args);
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
  Obj result = *r ? std::move(*r) : UndefinedValue;
  for (int i = sp_ - num_args; i < sp_; ++i) stack_[static_cast<size_t>(i)] = nullptr;
  sp_ -= num_args;
  stack_[static_cast<size_t>(sp_ - 1)] = std::move(result);
  return true;
}

void VM::run() {
  auto read1 = [&]() -> int { return cur_insts_[++ip_]; };
  auto read2 = [&]() -> int {
    int v = (cur_insts_[ip_ + 1] << 8) | cur_insts_[ip_ + 2];
    ip_ += 2;
    return v;
  };
  auto read4 = [&]() -> int {
    int v = static_cast<int>((uint32_t{cur_insts_[ip_ + 1]} << 24) |
                             (uint32_t{cur_insts_[ip_ + 2]} << 16) |
                             (uint32_t{cur_insts_[ip_ + 3]} << 8) | uint32_t{cur_insts_[ip_ + 4]});
    ip_ += 4;
    return v;
  };
  auto pop = [&]() -> Obj { return std::move(stack_[static_cast<size_t>(--sp_)]); };
  auto top = [&]() -> Obj& { return stack_[static_cast<size_t>(sp_ - 1)]; };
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
        VIRLA_PUSH(constants_[static_cast<size_t>(read2())]);
        break;
      case OpBComplement: {
        Obj v = pop();
        auto* i = As<Int>(v);
        if (!i) VIRLA_FAIL("invalid operation: ^{}", v->TypeName());
        Obj r = NewInt(~i->Value());
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(r));
        break;
      }
      case OpPop:
        stack_[static_cast<size_t>(--sp_)] = nullptr;
        break;
      case OpTrue:
        VIRLA_PUSH(TrueValue);
        break;
      case OpFalse:
        VIRLA_PUSH(FalseValue);
        break;
      case OpEqual:
      case OpNotEqual: {
        Obj right = pop();
        Obj left = pop();
        bool eq = left->Equals(right);
        VIRLA_PUSH(BoolValue(op == OpEqual ? eq : !eq));
        break;
      }
      case OpMinus: {
        Obj v = pop();
        Obj r;
        if (auto* i = As<Int>(v)) {
          r = NewInt(static_cast<int64_t>(0 - static_cast<uint64_t>(i->Value())));
        } else if (auto* f = As<Float>(v)) {
          r = NewFloat(-f->Value());
        } else {
          VIRLA_FAIL("invalid operation: -{}", v->TypeName());
        }
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(r));
        break;
      }
      case OpLNot: {
        Obj v = pop();
        VIRLA_PUSH(BoolValue(v->IsFalsy()));
        break;
      }
      case OpJumpFalsy: {
        int pos = read4();
        Obj v = pop();
        if (v->IsFalsy()) ip_ = pos - 1;
        break;
      }
      case OpAndJump: {
        int pos = read4();
        if (top()->IsFalsy()) {
          ip_ = pos - 1;
        } else {
          pop();
        }
        break;
      }
      case OpOrJump: {
        int pos = read4();
        if (top()->IsFalsy()) {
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
        VIRLA_PUSH(UndefinedValue);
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
          items.push_back(std::move(stack_[static_cast<size_t>(i)]));
        sp_ -= n;
        Obj r = MakeRef<Array>(std::move(items));
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(r));
        break;
      }
      case OpMap: {
        int n = read2();
        int64_t bytes = 0;
        for (int i = sp_ - n; i < sp_; i += 2) {
          bytes += static_cast<int64_t>(sizeof(ObjectMap::Entries::value_type)) +
                   static_cast<int64_t>(As<Str>(stack_[static_cast<size_t>(i)])->Value().size());
        }
        if (auto err = ChargeBytes(bytes)) {
          err_ = err;
          return;
        }
        ObjectMap::Entries entries;
        entries.reserve(static_cast<size_t>(n / 2));
        for (int i = sp_ - n; i < sp_; i += 2) {
          entries.insert_or_assign(As<Str>(stack_[static_cast<size_t>(i)])->Value(),
                                   std::move(stack_[static_cast<size_t>(i + 1)]));
          stack_[static_cast<size_t>(i)] = nullptr;
        }
        sp_ -= n;
        Obj r = MakeRef<Map>(std::move(entries));
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(r));
        break;
      }
      case OpError: {
        Obj r = MakeRef<Error>(top());
        if (!countAlloc()) return;
        top() = std::move(r);
        break;
      }
      case OpImmutable: {
        Obj& v = top();
        if (auto* a = As<Array>(v)) {
          Obj r = a->Immutable();
          if (!countAlloc()) return;
          v = std::move(r);
        } else if (auto* m = As<Map>(v)) {
          Obj r = m->Immutable();
          if (!countAlloc()) return;
          v = std::move(r);
        }
        break;
      }
      case OpIndex: {
        Obj index = pop();
        Obj left = pop();
        auto r = left->IndexGet(index);
        if (!r) {
          if (r.error() == ErrNotIndexable) VIRLA_FAIL("not indexable: {}", left->TypeName());
          if (r.error() == ErrInvalidIndexType)
            VIRLA_FAIL("invalid index type: {}", index->TypeName());
          err_ = r.error();
          return;
        }
        VIRLA_PUSH(*r ? std::move(*r) : UndefinedValue);
        break;
      }
      case OpSliceIndex: {
        Obj high = pop();
        Obj low = pop();
        Obj left = pop();
        int64_t lo = 0;
        if (auto* i = As<Int>(low)) {
          lo = i->Value();
        } else if (low != UndefinedValue) {
          VIRLA_FAIL("invalid slice index type: {}", low->TypeName());
        }
        int64_t len;
        if (auto* b = As<Bytes>(left)) {
          len = static_cast<int64_t>(b->Value().size());
        } else if (auto* a = As<Array>(left)) {
          len = static_cast<int64_t>(a->Len());
        } else if (auto* ia = As<ImmutableArray>(left)) {
          len = static_cast<int64_t>(ia->Len());
        } else if (auto* s = As<Str>(left)) {
          len = static_cast<int64_t>(s->Value().size());
        } else {
          VIRLA_FAIL("not indexable: {}", left->TypeName());
        }
        int64_t hi = len;
        if (auto* i = As<Int>(high)) {
          hi = i->Value();
        } else if (high != UndefinedValue) {
          VIRLA_FAIL("invalid slice index type: {}", high->TypeName());
        }
        if (hi < lo) VIRLA_FAIL("invalid slice index: {} > {}", lo, hi);
        lo = std::clamp<int64_t>(lo, 0, len);
        hi = std::clamp<int64_t>(hi, 0, len);
        const auto l = static_cast<size_t>(lo);
        const auto h = static_cast<size_t>(hi);
        Obj r;
        if (auto* b = As<Bytes>(left)) {
          r = NewBytes(b->Value().substr(l, h - l));
        } else if (auto* s = As<Str>(left)) {
          r = NewString(s->Value().substr(l, h - l));
        } else {
          auto* a = static_cast<ArrayBase*>(left.get());
          const auto off = static_cast<size_t>(a->Value().data() - a->List()->items.data());
          r = MakeRef<Array>(a->List(), off + l, h - l);
        }
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(r));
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
        Obj ret = has == 1 ? pop() : UndefinedValue;
        const int base = cur_frame_->base_pointer;
        for (int i = base; i < sp_; ++i) stack_[static_cast<size_t>(i)] = nullptr;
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
        VIRLA_PUSH(v ? v : UndefinedValue);
        break;
      }
      case OpSetGlobal: {
        int i = read2();
        (*globals_)[static_cast<size_t>(i)] = pop();
        break;
      }
      case OpSetSelGlobal: {
        int i = read2();
        int n = read1();
        if (!selectorAssign((*globals_)[static_cast<size_t>(i)], n)) return;
        break;
      }
      case OpGetLocal: {
        const int base = cur_frame_->base_pointer;
        const Obj& v = stack_[static_cast<size_t>(base + read1())];
        // An integer local met by a binary operator with another local or a
        // constant: the three instructions at once, without pushing copies of
        // the operands. Taken only where the steps one by one could not fail
        // (room for both pushes, not the last allowed allocation), so errors,
        // positions and counts stay those of the plain steps.
        if (v && v->kind() == Kind::kInt && ip_ + 5 < cur_len_ && sp_ + 2 <= StackSize &&
            allocs_ != 1) {
          const uint8_t* next = cur_insts_ + ip_ + 1;
          const Object* rhs = nullptr;
          int width = 0;
          if (next[0] == OpGetLocal && next[2] == OpBinaryOp) {
            rhs = stack_[static_cast<size_t>(base + next[1])].get();
            width = 2;
          } else if (next[0] == OpConstant && next[3] == OpBinaryOp) {
            rhs = constants_[static_cast<size_t>((next[1] << 8) | next[2])].get();
            width = 3;
          }
          if (rhs && rhs->kind() == Kind::kInt) {
            Obj r = IntBinaryOp(static_cast<token::Token>(next[width + 1]), v,
                                static_cast<const Int*>(rhs)->Value());
            if (r) {
              ip_ += width + 2;
              (void)countAlloc();
              // The result's consumer, when it is a conditional jump or a
              // store into a plain local, takes it from here.
              if (ip_ + 5 < cur_len_ && cur_insts_[ip_ + 1] == OpJumpFalsy) {
                ++ip_;
                const int pos = read4();
                if (r->IsFalsy()) ip_ = pos - 1;
                break;
              }
              if (ip_ + 2 < cur_len_ &&
                  (cur_insts_[ip_ + 1] == OpSetLocal || cur_insts_[ip_ + 1] == OpDefineLocal)) {
                Obj& slot = stack_[static_cast<size_t>(base + cur_insts_[ip_ + 2])];
                if (cur_insts_[ip_ + 1] == OpDefineLocal || !As<ObjectPtr>(slot)) {
                  slot = std::move(r);
                  ip_ += 2;
                  break;
                }
              }
              stack_[static_cast<size_t>(sp_++)] = std::move(r);
              break;
            }
          }
        }
        if (auto* p = As<ObjectPtr>(v)) {
          Obj* cell = p->Value();
          VIRLA_PUSH(cell && *cell ? *cell : UndefinedValue);
        } else {
          // A slot never written reads as undefined rather than as no object.
          VIRLA_PUSH(v ? v : UndefinedValue);
        }
        break;
      }
      case OpSetLocal: {
        Obj& slot = stack_[static_cast<size_t>(cur_frame_->base_pointer + read1())];
        Obj v = pop();
        if (auto* p = As<ObjectPtr>(slot)) {
          if (Obj* cell = p->Value()) *cell = std::move(v);
        } else {
          slot = std::move(v);
        }
        break;
      }
      case OpDefineLocal: {
        int i = read1();
        stack_[static_cast<size_t>(cur_frame_->base_pointer + i)] = pop();
        break;
      }
      case OpSetSelLocal: {
        int i = read1();
        int n = read1();
        Obj target = stack_[static_cast<size_t>(cur_frame_->base_pointer + i)];
        if (auto* p = As<ObjectPtr>(target)) {
          Obj* cell = p->Value();
          target = cell && *cell ? *cell : UndefinedValue;
        }
        if (!selectorAssign(std::move(target), n)) return;
        break;
      }
      case OpGetFreePtr:
        VIRLA_PUSH(Obj(cur_frame_->free_vars[read1()]));
        break;
      case OpGetFree: {
        Obj* cell = cur_frame_->free_vars[read1()]->Value();
        VIRLA_PUSH(cell && *cell ? *cell : UndefinedValue);
        break;
      }
      case OpSetFree: {
        Obj* cell = cur_frame_->free_vars[read1()]->Value();
        Obj v = pop();
        if (cell) *cell = std::move(v);
        break;
      }
      case OpGetLocalPtr: {
        Obj& slot = stack_[static_cast<size_t>(cur_frame_->base_pointer + read1())];
        if (!As<ObjectPtr>(slot)) slot = MakeRef<ObjectPtr>(std::move(slot));
        VIRLA_PUSH(slot);
        break;
      }
      case OpSetSelFree: {
        int i = read1();
        int n = read1();
        Obj* cell = cur_frame_->free_vars[i]->Value();
        if (!selectorAssign(cell && *cell ? *cell : UndefinedValue, n)) return;
        break;
      }
      case OpGetBuiltin:
        VIRLA_PUSH(builtinFuncs()[static_cast<size_t>(read1())]);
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
          Obj v = std::move(stack_[static_cast<size_t>(i)]);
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
        VIRLA_PUSH(Obj(std::move(closure)));
        break;
      }
      case OpIteratorInit: {
        Obj v = pop();
        if (!v->CanIterate()) VIRLA_FAIL("not iterable: {}", v->TypeName());
        Obj it = v->Iterate();
        if (!countAlloc()) return;
        VIRLA_PUSH(std::move(it));
        break;
      }
      case OpIteratorNext: {
        Obj v = pop();
        VIRLA_PUSH(BoolValue(AsIterator(v)->Next()));
        break;
      }
      case OpIteratorKey: {
        Obj v = pop();
        VIRLA_PUSH(AsIterator(v)->Key());
        break;
      }
      case OpIteratorValue: {
        Obj v = pop();
        VIRLA_PUSH(AsIterator(v)->Value());
        break;
      }
      case OpBinaryOp: {
        auto tok = static_cast<token::Token>(read1());
        Obj& left = stack_[static_cast<size_t>(sp_ - 2)];
        const Obj& right = stack_[static_cast<size_t>(sp_ - 1)];
        if (left->kind() == Kind::kInt && right->kind() == Kind::kInt) {
          Obj fast = IntBinaryOp(tok, left, static_cast<const Int*>(right.get())->Value());
          if (fast) {
            if (!countAlloc()) {
              pop();
              pop();
              return;
            }
            stack_[static_cast<size_t>(--sp_)] = nullptr;
            left = std::move(fast);
            break;
          }
        }
        auto r = left->BinaryOp(tok, right);
        if (!r) {
          if (r.error() == ErrInvalidOperator) {
            err_ = kxerr::Newf("invalid operation: {} {} {}", left->TypeName(), token::String(tok),
                               right->TypeName());
          } else {
            err_ = r.error();
          }
          pop();
          pop();
          return;
        }
        if (!countAlloc()) {
          pop();
          pop();
          return;
        }
        pop();
        left = *r ? std::move(*r) : UndefinedValue;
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
}

}  // namespace orvane::virla

#include "virla/vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "virla/builtins.h"
#include "virla/containers.h"
#include "virla/parser/opcodes.h"
#include "virla/values.h"

namespace orvane::virla {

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

// Stores the integer v into dst, reusing the Int there when nobody else
// holds it.
void StoreInt(Obj& dst, int64_t v) {
  if (dst && dst->kind() == Kind::kInt && static_cast<Int*>(dst.get())->ReuseFor(v)) return;
  dst = NewInt(v);
}

// The value of a slot into dst, an integer through StoreInt.
void StoreSlot(Obj& dst, Slot&& v) {
  if (v.IsInt()) {
    StoreInt(dst, v.IntValue());
  } else {
    dst = std::move(v).ToObj();
  }
}

// An iterator's Value, read in place where the iterator can.
Slot IteratorValue(Iterator* it) {
  if (const Obj* v = it->ValueRef()) return Slot(*v);
  return Slot(it->Value());
}

// The machine's fused steps, numbered after the opcodes. Each stands at the
// head of the run it does; its fallback is the head's own instruction.
enum FusedOp : uint8_t {
  // GetLocal a; GetLocal b | Constant b; BinaryOp of an arithmetic
  // operator (d: its ArithCode): pushes the result.
  kBinLL = parser::kNumOpcodes,
  kBinLC,
  // ... then SetLocal or DefineLocal c; target: the entry after the store
  // (or the target of a Jump that follows it).
  kBinLLSet,
  kBinLCSet,
  // GetLocal a; GetLocal b | Constant b; BinaryOp of a comparison (d: its
  // CompareCode); JumpFalsy target.
  kBinLLJf,
  kBinLCJf,
  // GetLocal a; GetLocal b | Constant b; Equal (d = 1) or NotEqual (d = 0),
  // then JumpFalsy target.
  kEqLLJf,
  kEqLCJf,
  // GetLocal a (an iterator); IteratorNext; JumpFalsy target.
  kIterNextJf,
  // GetLocal a (an iterator); IteratorValue | IteratorKey: pushes it.
  kIterValue,
  kIterKey,
  // GetFree a; Constant b; BinaryOp d; SetFree a.
  kFreeBinSet,
  // GetLocal a; Call 0 0.
  kCallLocal0,
  // GetLocal a (an iterator); IteratorValue; DefineLocal c.
  kIterValueDefine,
  // GetLocal a (an index); SetSelLocal c 1.
  kIndexSetLocal,
  // GetLocal a; GetLocal b | Constant b; BinaryOp of an arithmetic
  // operator (d); Return 1: the function's result computed and returned.
  kBinLLRet,
  kBinLCRet,
  // GetGlobal b; c times GetLocal; Call c 0: a global function called with
  // locals as its arguments (each GetLocal's own entry names its local).
  kCallGlobal,
  // GetGlobal b; c times kBinLL or kBinLC (each three entries); Call c 0: a
  // global function called with arguments computed from locals.
  kCallGlobalBin,
  // The same with one argument and a result not returned at once (c = 1
  // for kBinLL), the shape of a recursion's calls, in a step of its own.
  kCallGlobalArg,
  // BinaryOp of an arithmetic operator (d); Return 1.
  kBinRet,
  // GetLocal a; Return 1.
  kLocalRet,
  // GetFree a; Return 1.
  kFreeRet,
  // A loop's whole pass: the head of a test (kBinLLJf or kBinLCJf, kept in
  // c) whose body is two fused stores into different locals, the first
  // leading to the second and the second back to the test (s += i; i++).
  // The stores stay at the entries after the test's run.
  kLoopPass,
  // Past the end of the stream, or a jump into the middle of an
  // instruction: fails as an unknown opcode.
  kBadEntry,
};

// The operators of the fused steps, coded so that a step computes its
// result without a jump: arithmetic (Add, Sub, Mul) and comparisons (Less,
// Greater, LessEq, GreaterEq); -1 for any other.
int ArithCode(uint8_t tok) {
  switch (static_cast<token::Token>(tok)) {
    case token::Token::Add: return 0;
    case token::Token::Sub: return 1;
    case token::Token::Mul: return 2;
    default: return -1;
  }
}
int CompareCode(uint8_t tok) {
  switch (static_cast<token::Token>(tok)) {
    case token::Token::Less: return 0;
    case token::Token::Greater: return 1;
    case token::Token::LessEq: return 2;
    case token::Token::GreaterEq: return 3;
    default: return -1;
  }
}

// The most arguments a fused call computes.
constexpr int kMaxComputedArgs = 4;

// Wrapping, as Int's operators.
[[gnu::always_inline]] inline int64_t Arith(uint8_t code, int64_t a, int64_t b) {
  const auto ua = static_cast<uint64_t>(a);
  const auto ub = static_cast<uint64_t>(b);
  const uint64_t r = code == 0 ? ua + ub : code == 1 ? ua - ub : ua * ub;
  return static_cast<int64_t>(r);
}
[[gnu::always_inline]] inline bool CompareByCode(uint8_t code, int64_t a, int64_t b) {
  const bool lt = a < b;
  const bool gt = a > b;
  return code == 0 ? lt : code == 1 ? gt : code == 2 ? !gt : !lt;
}

// An Int constant's value.
[[gnu::always_inline]] inline bool IntConstant(const Obj& c, int64_t& out) {
  if (!c || c->kind() != Kind::kInt) return false;
  out = static_cast<const Int*>(c.get())->Value();
  return true;
}

VMCode* Translate(const std::string& stream) {
  using namespace parser;
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  const int len = static_cast<int>(stream.size());
  auto* code = new VMCode();
  std::vector<VMIns>& ins = code->ins;
  std::vector<int> entry_at(static_cast<size_t>(len) + 1, -1);
  std::vector<int> jump_pos;  // per entry: the stream offset a jump names
  for (int p = 0; p < len;) {
    VMIns e;
    e.op = bytes[p];
    entry_at[static_cast<size_t>(p)] = static_cast<int>(ins.size());
    int jump = -1;
    if (e.op >= kNumOpcodes) {
      // A run stops here with an error.
      e.a = e.op;
      e.op = kBadEntry;
      e.end = p;
      ins.push_back(e);
      jump_pos.push_back(-1);
      break;
    }
    const std::vector<int>& widths = OpcodeOperands[e.op];
    int q = p + 1;
    auto read = [&](int w) {
      uint32_t v = 0;
      for (int k = 0; k < w; ++k) v = (v << 8) | (q + k < len ? bytes[q + k] : 0);
      q += w;
      return v;
    };
    if (widths.size() == 1) {
      const int w = widths[0];
      const uint32_t v = read(w);
      if (w == 1) e.a = static_cast<uint8_t>(v);
      if (w == 2) e.b = static_cast<uint16_t>(v);
      if (w == 4) jump = static_cast<int>(v);
    } else if (widths.size() == 2) {
      const uint32_t v0 = read(widths[0]);
      const uint32_t v1 = read(widths[1]);
      if (widths[0] == 1) {
        e.a = static_cast<uint8_t>(v0);
        e.b = static_cast<uint16_t>(v1);
      } else {
        e.b = static_cast<uint16_t>(v0);
        e.a = static_cast<uint8_t>(v1);
      }
    }
    e.end = q - 1;
    ins.push_back(e);
    jump_pos.push_back(jump);
    p = q;
  }
  // The entries proper; the sentinel after them is where a bad jump lands.
  const int n = static_cast<int>(ins.size());
  VMIns sentinel;
  sentinel.op = kBadEntry;
  sentinel.end = len;
  ins.push_back(sentinel);
  for (int i = 0; i < n; ++i) {
    const int pos = jump_pos[static_cast<size_t>(i)];
    if (pos < 0) continue;
    const int at = pos < len ? entry_at[static_cast<size_t>(pos)] : -1;
    ins[static_cast<size_t>(i)].target = at >= 0 ? at : n;
  }
  for (int i = 0; i < n; ++i) {
    VMIns& e = ins[static_cast<size_t>(i)];
    if (e.op == OpCall) {
      const uint8_t next = ins[static_cast<size_t>(i + 1)].op;
      e.target = next == OpReturn || (next == OpPop && i + 2 < n &&
                                      ins[static_cast<size_t>(i + 2)].op == OpReturn);
    }
  }
  // Fusion reads the plain entries, so it goes after them; a head's own
  // fields take the run's operands (the head's first operand stays).
  auto op_at = [&](int i) -> int { return i < n ? ins[static_cast<size_t>(i)].op : -1; };
  for (int i = 0; i < n; ++i) {
    VMIns& e = ins[static_cast<size_t>(i)];
    if (e.op == OpGetLocal) {
      const int r = op_at(i + 1);
      if (r == OpGetLocal || r == OpConstant) {
        const VMIns& rhs = ins[static_cast<size_t>(i + 1)];
        const bool local = r == OpGetLocal;
        const int opk = op_at(i + 2);
        const uint8_t tok = ins[static_cast<size_t>(i + 2)].a;
        const int next = op_at(i + 3);
        if (opk == OpBinaryOp && ArithCode(tok) >= 0) {
          e.b = local ? rhs.a : rhs.b;
          e.d = static_cast<uint8_t>(ArithCode(tok));
          if (next == OpSetLocal || next == OpDefineLocal) {
            e.op = local ? kBinLLSet : kBinLCSet;
            e.c = ins[static_cast<size_t>(i + 3)].a;
            e.target = op_at(i + 4) == OpJump ? ins[static_cast<size_t>(i + 4)].target : i + 4;
          } else if (next == OpReturn && ins[static_cast<size_t>(i + 3)].a == 1) {
            e.op = local ? kBinLLRet : kBinLCRet;
          } else {
            e.op = local ? kBinLL : kBinLC;
          }
        } else if (opk == OpBinaryOp && CompareCode(tok) >= 0 && next == OpJumpFalsy) {
          e.op = local ? kBinLLJf : kBinLCJf;
          e.b = local ? rhs.a : rhs.b;
          e.d = static_cast<uint8_t>(CompareCode(tok));
          e.target = ins[static_cast<size_t>(i + 3)].target;
        } else if ((opk == OpEqual || opk == OpNotEqual) && op_at(i + 3) == OpJumpFalsy) {
          e.op = local ? kEqLLJf : kEqLCJf;
          e.b = local ? rhs.a : rhs.b;
          e.d = opk == OpEqual;
          e.target = ins[static_cast<size_t>(i + 3)].target;
        }
      } else if (r == OpIteratorNext && op_at(i + 2) == OpJumpFalsy) {
        e.op = kIterNextJf;
        e.target = ins[static_cast<size_t>(i + 2)].target;
      } else if (r == OpSetSelLocal && ins[static_cast<size_t>(i + 1)].b == 1) {
        e.op = kIndexSetLocal;
        e.c = ins[static_cast<size_t>(i + 1)].a;
      } else if (r == OpIteratorValue && op_at(i + 2) == OpDefineLocal) {
        e.op = kIterValueDefine;
        e.c = ins[static_cast<size_t>(i + 2)].a;
      } else if (r == OpIteratorValue) {
        e.op = kIterValue;
      } else if (r == OpIteratorKey) {
        e.op = kIterKey;
      } else if (r == OpReturn && ins[static_cast<size_t>(i + 1)].a == 1) {
        e.op = kLocalRet;
      } else if (r == OpCall && ins[static_cast<size_t>(i + 1)].a == 0 &&
                 ins[static_cast<size_t>(i + 1)].b == 0) {
        e.op = kCallLocal0;
      }
    } else if (e.op == OpGetGlobal) {
      // The locals after it are not fused yet: fusion runs forward.
      int k = 0;
      while (op_at(i + 1 + k) == OpGetLocal) ++k;
      const VMIns& call = ins[static_cast<size_t>(std::min(i + 1 + k, n))];
      if (op_at(i + 1 + k) == OpCall && call.a == k && call.b == 0) {
        e.op = kCallGlobal;
        e.c = static_cast<uint8_t>(k);
      }
    } else if (e.op == OpGetFree && op_at(i + 1) == OpReturn &&
               ins[static_cast<size_t>(i + 1)].a == 1) {
      e.op = kFreeRet;
    } else if (e.op == OpBinaryOp && ArithCode(e.a) >= 0 && op_at(i + 1) == OpReturn &&
               ins[static_cast<size_t>(i + 1)].a == 1) {
      e.op = kBinRet;
      e.d = static_cast<uint8_t>(ArithCode(e.a));
    } else if (e.op == OpGetFree && op_at(i + 1) == OpConstant && op_at(i + 2) == OpBinaryOp &&
               ArithCode(ins[static_cast<size_t>(i + 2)].a) >= 0 && op_at(i + 3) == OpSetFree &&
               ins[static_cast<size_t>(i + 3)].a == e.a) {
      e.op = kFreeBinSet;
      e.b = ins[static_cast<size_t>(i + 1)].b;
      e.d = static_cast<uint8_t>(ArithCode(ins[static_cast<size_t>(i + 2)].a));
    }
  }
  // A global called with arguments that fused steps compute: after the
  // pass above, which made those steps.
  for (int i = 0; i < n; ++i) {
    VMIns& e = ins[static_cast<size_t>(i)];
    if (e.op != OpGetGlobal) continue;
    int k = 0;
    while (k < kMaxComputedArgs &&
           (op_at(i + 1 + 3 * k) == kBinLL || op_at(i + 1 + 3 * k) == kBinLC)) {
      ++k;
    }
    const int at = i + 1 + 3 * k;
    const VMIns& call = ins[static_cast<size_t>(std::min(at, n))];
    if (k > 0 && op_at(at) == OpCall && call.a == k && call.b == 0) {
      const bool one = k == 1 && call.target == 0;
      e.op = one ? kCallGlobalArg : kCallGlobalBin;
      e.c = static_cast<uint8_t>(one ? op_at(i + 1) == kBinLL : k);
    }
  }
  auto is_store = [&](int i) { return op_at(i) == kBinLLSet || op_at(i) == kBinLCSet; };
  for (int i = 0; i < n; ++i) {
    VMIns& e = ins[static_cast<size_t>(i)];
    if (e.op != kBinLLJf && e.op != kBinLCJf) continue;
    const int body = i + 4;
    const int step = i + 8;
    if (!is_store(body) || !is_store(step) || ins[static_cast<size_t>(body)].target != step ||
        ins[static_cast<size_t>(step)].target != i ||
        ins[static_cast<size_t>(body)].c == ins[static_cast<size_t>(step)].c) {
      continue;
    }
    e.c = e.op;
    e.op = kLoopPass;
  }
  return code;
}

// The code of fn, made on first use. Runs on several threads may make it
// at once; one of them keeps its own.
const VMIns* CodeOf(CompiledFunction* fn) {
  VMCode* code = fn->Code.load(std::memory_order_acquire);
  if (code) [[likely]] return code->ins.data();
  VMCode* made = Translate(fn->Instructions);
  if (fn->Code.compare_exchange_strong(code, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return made->ins.data();
  }
  DropVMCode(made);
  return code->ins.data();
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
  cur_frame_->code = CodeOf(cur_frame_->fn);
  cur_frame_->pc = cur_frame_->code;
  frames_index_ = 1;
  pc_ = cur_frame_->code;
  // A limit at the top of the range would overflow the countdown's start;
  // it allows as much as no limit does.
  allocs_ = max_allocs_ == std::numeric_limits<int64_t>::max() ? max_allocs_ : max_allocs_ + 1;
  err_ = {};
  fault_ = false;
  borrowed_globals_ = false;
  run();
  aborting_.store(0, std::memory_order_relaxed);
  if (!err_ || fault_) return err_;
  // The position of an instruction is that of the byte before its last
  // one, as the stream's own machine would report it.
  auto pos_text = [&](const Frame& f, const VMIns* pc) {
    return file_set_->Position(f.fn->SourcePos(pc->end - 1)).String();
  };
  kxerr::Error err = kxerr::Newf("Runtime Error: {}\n\tat {}", err_, pos_text(*cur_frame_, pc_));
  while (frames_index_ > 1) {
    --frames_index_;
    cur_frame_ = &frames_[frames_index_ - 1];
    err = kxerr::Newf("{}\n\tat {}", err, pos_text(*cur_frame_, cur_frame_->pc));
  }
  return err;
}

void VM::countBorrowed(const Object* o) {
  switch (o->kind()) {
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kChar:
      return;  // held unboxed, never borrowed
    default:
      break;
  }
  for (int i = 0; i < sp_; ++i) {
    Slot& s = stack_[static_cast<size_t>(i)];
    if (s.IsBorrowed() && s.Ptr() == o) s.Count();
  }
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
    if (inside) StoreSlot(items[static_cast<size_t>(i)], std::move(stack_[static_cast<size_t>(sp_ - 2)]));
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
  // A plain integer made a String, the commonest conversion, as the builtin
  // does it (Int's own text) without boxing the integer for the call.
  if (Slot& arg = stack_[static_cast<size_t>(sp_ - 1)];
      num_args == 1 && arg.IsInt() && callee == builtinFuncs()[kStringBuiltin].get()) {
    Obj r = NewString(std::to_string(arg.IntValue()));
    if (!countAlloc()) return false;
    arg.Reset();
    --sp_;
    stack_[static_cast<size_t>(sp_ - 1)] = Slot(std::move(r));
    return true;
  }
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
    // A builtin cut short by the abort: the run ends as an abort does.
    if (e == ErrAborted && aborting_.load(std::memory_order_relaxed) != 0) return false;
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
  if (!fn) {
    if (!callNative(callee, num_args)) return false;
    ++pc_;
    return true;
  }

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
  // A call of the running function whose result is returned at once reuses
  // the frame.
  if (fn == cur_frame_->fn && pc_->target != 0) {
    const int base = cur_frame_->base_pointer;
    for (int i = 0; i < num_args; ++i) {
      stack_[static_cast<size_t>(base + i)] =
          std::move(stack_[static_cast<size_t>(sp_ - num_args + i)]);
    }
    for (int i = sp_ - num_args - 1; i < sp_; ++i) {
      if (i >= base + num_args) stack_[static_cast<size_t>(i)] = Slot();
    }
    sp_ -= num_args + 1;
    pc_ = cur_frame_->code;
    return true;
  }
  if (frames_index_ >= MaxFrames) {
    err_ = ErrStackOverflow;
    return false;
  }
  const int base = sp_ - num_args;
  if (base + fn->NumLocals > StackSize) return fail_fault(ErrOperandStackOverflow);
  cur_frame_->pc = pc_;
  Frame& f = frames_[static_cast<size_t>(frames_index_)];
  f.fn = fn;
  f.free_vars = fn->Free.data();
  f.base_pointer = base;
  f.code = CodeOf(fn);
  f.pc = f.code;
  cur_frame_ = &f;
  ++frames_index_;
  pc_ = f.code;
  sp_ = base + fn->NumLocals;
  return true;
}

// The loop passes of the kLoopPass at head, at once (the test, then the
// body's store and the step's), repeated while each pass could not fail:
// every local operand is an integer, the stored locals are not cells, there
// is room for the pushes, and no step of the pass makes the last allowed
// allocation. The two stored locals and the countdown stay in registers;
// only those locals change during a pass, so every other operand is read
// once. The abort flag is read once per pass. Returns kDone when a test
// failed (the loop ends), kStep when the next pass must run as the test and
// the stores do it by themselves, kAborted on an abort; the locals and the
// countdown are written back. Out of the dispatch loop, whose registers it
// would crowd.
[[gnu::noinline]] VM::LoopExit VM::loopPasses(const VMIns* head, Slot* bp) {
  const Obj* const consts = constants_.data();
  const VMIns* const body = head + 4;
  const VMIns* const step = head + 8;
  Slot& sv = bp[body->c];
  Slot& iv = bp[step->c];
  // An operand: 0 for the body's local, 1 for the step's, 2 for the value k.
  struct Operand {
    int sel;
    int64_t k;
  };
  auto operand = [&](bool is_local, int idx, Operand& o) {
    if (!is_local) {
      o.sel = 2;
      return IntConstant(consts[idx], o.k);
    }
    o.sel = idx == body->c ? 0 : idx == step->c ? 1 : 2;
    const Slot& v = bp[idx];
    o.k = v.IntValue();
    return v.IsInt();
  };
  Operand tx, ty, bx, by, sx, sy;
  if (sp_ + 2 > StackSize || !sv.IsInt() || !iv.IsInt() || !operand(true, head->a, tx) ||
      !operand(head->c == kBinLLJf, head->b, ty) || !operand(true, body->a, bx) ||
      !operand(body->op == kBinLLSet, body->b, by) || !operand(true, step->a, sx) ||
      !operand(step->op == kBinLLSet, step->b, sy)) {
    return LoopExit::kStep;
  }
  int64_t s = sv.IntValue();
  int64_t i = iv.IntValue();
  int64_t al = allocs_;
  auto passes = [&](auto fixed) __attribute__((always_inline)) -> LoopExit {
    constexpr bool kFixed = decltype(fixed)::value;
    auto val = [&](const Operand& o) { return o.sel == 0 ? s : o.sel == 1 ? i : o.k; };
    for (;;) {
      if (static_cast<uint64_t>(al) - 1 < 3) return LoopExit::kStep;
      --al;
      if constexpr (kFixed) {
        if (!(i < ty.k)) return LoopExit::kDone;
        s = Arith(0, s, i);
        i = Arith(0, i, sy.k);
      } else {
        if (!CompareByCode(head->d, val(tx), val(ty))) return LoopExit::kDone;
        s = Arith(body->d, val(bx), val(by));
        i = Arith(step->d, val(sx), val(sy));
      }
      al -= 2;
      if (aborting_.load(std::memory_order_relaxed) != 0) return LoopExit::kAborted;
    }
  };
  // The summing loop's shape (i < k; s = s + i; i = i + k), its operators
  // fixed.
  const bool sum = head->d == 0 && body->d == 0 && step->d == 0 && tx.sel == 1 && ty.sel == 2 &&
                   bx.sel == 0 && by.sel == 1 && sx.sel == 1 && sy.sel == 2;
  const LoopExit how = sum ? passes(std::true_type{}) : passes(std::false_type{});
  sv.SetInt(s);
  iv.SetInt(i);
  allocs_ = al;
  return how;
}

// The step helpers must be inlined into the dispatch loop, which the
// compiler would otherwise judge too large for it.
#define VIRLA_INLINE __attribute__((always_inline))

void VM::run() {
  auto pop = [&]() VIRLA_INLINE -> Slot { return std::move(stack_[static_cast<size_t>(--sp_)]); };
  auto top = [&]() VIRLA_INLINE -> Slot& { return stack_[static_cast<size_t>(sp_ - 1)]; };
  // The running instruction, the frame's code and its locals, in
  // registers; pc is written back where code outside the loop reads it.
  const VMIns* pc = pc_;
  // The constants do not change during a run.
  const Obj* const consts = constants_.data();
  const VMIns* code = cur_frame_->code;
  Slot* bp = &stack_[static_cast<size_t>(cur_frame_->base_pointer)];
  auto local = [&](int i) VIRLA_INLINE -> Slot& { return bp[i]; };
  // Pushes the frame of fn, whose arguments lie from base on; the calling
  // frame goes on after the call at when fn returns.
  auto enter = [&](CompiledFunction* fn, VMCode* fn_code, int base, const VMIns* at) VIRLA_INLINE {
    cur_frame_->pc = at;
    Frame& f = frames_[static_cast<size_t>(frames_index_++)];
    f.fn = fn;
    f.free_vars = fn->Free.data();
    f.base_pointer = base;
    f.code = fn_code->ins.data();
    f.pc = f.code;
    cur_frame_ = &f;
    pc = code = f.code;
    bp = &stack_[static_cast<size_t>(base)];
    sp_ = base + fn->NumLocals;
  };
  // Leaves the running frame with ret in the callee's slot, and goes to
  // the step after the call.
  auto leave = [&](Slot&& ret) VIRLA_INLINE {
    const int base = cur_frame_->base_pointer;
    Slot* const bottom = &stack_[static_cast<size_t>(base)];
    for (Slot *s = bottom, *const end = &stack_[static_cast<size_t>(sp_)]; s < end; ++s) s->Reset();
    --frames_index_;
    cur_frame_ = &frames_[static_cast<size_t>(frames_index_ - 1)];
    pc = cur_frame_->pc + 1;
    code = cur_frame_->code;
    bp = &stack_[static_cast<size_t>(cur_frame_->base_pointer)];
    sp_ = base;
    bottom[-1] = std::move(ret);
  };
  // The integer operands of a fused step on locals (GetLocal a, then
  // GetLocal b or Constant b), where the plain steps could not fail: room
  // for both pushes and, for a counted step, not the last allowed
  // allocation.
  auto operands_at = [&](const VMIns* e, bool local_rhs, int64_t& x, int64_t& y) VIRLA_INLINE {
    const Slot& v = local(e->a);
    if (!v.IsInt()) return false;
    x = v.IntValue();
    if (!local_rhs) return IntConstant(consts[e->b], y);
    const Slot& r = local(e->b);
    y = r.IntValue();
    return r.IsInt();
  };
  auto int_operands = [&](bool local_rhs, bool counted, int64_t& x, int64_t& y) VIRLA_INLINE {
    if (sp_ + 2 > StackSize || (counted && allocs_ == 1)) return false;
    return operands_at(pc, local_rhs, x, y);
  };
#define VIRLA_EXIT() \
  do {               \
    pc_ = pc;        \
    return;          \
  } while (0)
#define VIRLA_PUSH(value)                         \
  do {                                            \
    if (sp_ >= StackSize) {                       \
      err_ = ErrOperandStackOverflow;             \
      fault_ = true;                              \
      VIRLA_EXIT();                                     \
    }                                             \
    stack_[static_cast<size_t>(sp_++)] = (value); \
  } while (0)
#define VIRLA_FAIL(...)              \
  do {                               \
    err_ = kxerr::Newf(__VA_ARGS__); \
    VIRLA_EXIT();                          \
  } while (0)

// Steps end by a plain goto to the shared dispatch below, which destroys
// the step's own objects on the way (a computed goto would not). The hot
// steps whose scope holds nothing to destroy dispatch by themselves
// (VIRLA_FAST_GO), so that the processor predicts each one's next step on
// its own.
#define VIRLA_NEXT() goto next_insn
#define VIRLA_GO() goto dispatch_insn
#define VIRLA_JUMP(t)  \
  do {                 \
    pc = code + (t);   \
    goto dispatch_insn; \
  } while (0)
#define VIRLA_FAST_GO()                                               \
  do {                                                                \
    if (aborting_.load(std::memory_order_relaxed) != 0) VIRLA_EXIT(); \
    op = pc->op;                                                      \
    goto* kLabels[op];                                                \
  } while (0)
#define VIRLA_FAST_JUMP(t) \
  do {                     \
    pc = code + (t);       \
    VIRLA_FAST_GO();       \
  } while (0)

  static const void* const kLabels[] = {
      &&L_OpConstant,     &&L_OpBComplement,  &&L_OpPop,         &&L_OpTrue,
      &&L_OpFalse,        &&L_OpEqual,        &&L_OpNotEqual,    &&L_OpMinus,
      &&L_OpLNot,         &&L_OpJumpFalsy,    &&L_OpAndJump,     &&L_OpOrJump,
      &&L_OpJump,         &&L_OpNull,         &&L_OpArray,       &&L_OpMap,
      &&L_OpError,        &&L_OpImmutable,    &&L_OpIndex,       &&L_OpSliceIndex,
      &&L_OpCall,         &&L_OpReturn,       &&L_OpGetGlobal,   &&L_OpSetGlobal,
      &&L_OpSetSelGlobal, &&L_OpGetLocal,     &&L_OpSetLocal,    &&L_OpDefineLocal,
      &&L_OpSetSelLocal,  &&L_OpGetFreePtr,   &&L_OpGetFree,     &&L_OpSetFree,
      &&L_OpGetLocalPtr,  &&L_OpSetSelFree,   &&L_OpGetBuiltin,  &&L_OpClosure,
      &&L_OpIteratorInit, &&L_OpIteratorNext, &&L_OpIteratorKey, &&L_OpIteratorValue,
      &&L_OpBinaryOp,     &&L_OpSuspend,      &&L_kBinLL,        &&L_kBinLC,
      &&L_kBinLLSet,      &&L_kBinLCSet,      &&L_kBinLLJf,      &&L_kBinLCJf,
      &&L_kEqLLJf,        &&L_kEqLCJf,        &&L_kIterNextJf,   &&L_kIterValue,
      &&L_kIterKey,       &&L_kFreeBinSet,    &&L_kCallLocal0,   &&L_kIterValueDefine,
      &&L_kIndexSetLocal, &&L_kBinLLRet,      &&L_kBinLCRet,     &&L_kCallGlobal,
      &&L_kCallGlobalBin, &&L_kCallGlobalArg, &&L_kBinRet,       &&L_kLocalRet,
      &&L_kFreeRet,       &&L_kLoopPass,      &&L_kBadEntry,
  };
  static_assert(std::size(kLabels) == kBadEntry + 1);
  uint8_t op;
  goto dispatch_insn;
next_insn:
  ++pc;
dispatch_insn:
  VIRLA_FAST_GO();
  {
    {
    L_OpConstant:
        // Constants stay put during a run, so the stack holds them uncounted.
        VIRLA_PUSH(Slot::Borrowed(consts[pc->b]));
        ++pc;
        VIRLA_FAST_GO();
    L_OpBComplement: {
        Slot v = pop();
        if (!v.IsInt()) VIRLA_FAIL("invalid operation: ^{}", TypeNameOf(v));
        if (!countAlloc()) VIRLA_EXIT();
        VIRLA_PUSH(Slot::FromInt(~v.IntValue()));
        VIRLA_NEXT();
      }
    L_OpPop:
        stack_[static_cast<size_t>(--sp_)] = Slot();
        ++pc;
        VIRLA_FAST_GO();
    L_OpTrue:
        VIRLA_PUSH(Slot::Immortal(TrueValue));
        VIRLA_NEXT();
    L_OpFalse:
        VIRLA_PUSH(Slot::Immortal(FalseValue));
        VIRLA_NEXT();
    L_OpEqual:
    L_OpNotEqual: {
        Slot right = pop();
        Slot left = pop();
        bool eq = SlotEquals(left, right);
        VIRLA_PUSH(Slot::Immortal(BoolValue(op == parser::OpEqual ? eq : !eq)));
        VIRLA_NEXT();
      }
    L_OpMinus: {
        Slot v = pop();
        Slot r;
        if (v.IsInt()) {
          r = Slot::FromInt(static_cast<int64_t>(0 - static_cast<uint64_t>(v.IntValue())));
        } else if (v.kind() == Kind::kFloat) {
          r = Slot::FromFloat(-v.FloatValue());
        } else {
          VIRLA_FAIL("invalid operation: -{}", TypeNameOf(v));
        }
        if (!countAlloc()) VIRLA_EXIT();
        VIRLA_PUSH(std::move(r));
        VIRLA_NEXT();
      }
    L_OpLNot: {
        Slot v = pop();
        VIRLA_PUSH(Slot::Immortal(BoolValue(v.IsFalsy())));
        VIRLA_NEXT();
      }
    L_OpJumpFalsy: {
        bool falsy;
        {
          Slot v = pop();
          falsy = v.IsFalsy();
        }
        if (falsy) VIRLA_FAST_JUMP(pc->target);
        ++pc;
        VIRLA_FAST_GO();
      }
    L_OpAndJump: {
        if (top().IsFalsy()) VIRLA_JUMP(pc->target);
        pop();
        VIRLA_NEXT();
      }
    L_OpOrJump: {
        if (!top().IsFalsy()) VIRLA_JUMP(pc->target);
        pop();
        VIRLA_NEXT();
      }
    L_OpJump:
        VIRLA_FAST_JUMP(pc->target);
    L_OpNull:
        VIRLA_PUSH(Slot::Immortal(UndefinedValue));
        VIRLA_NEXT();
      // Containers (the family's steps below run()).
    L_OpArray:
        if (!stepArray(pc->b)) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpMap:
        if (!stepMap(pc->b)) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpError:
        if (!stepError()) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpImmutable:
        if (!stepImmutable()) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpIndex: {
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
          VIRLA_NEXT();
        }
        if (!stepIndexObject(std::move(left), std::move(index))) VIRLA_EXIT();
        VIRLA_NEXT();
      }
    L_OpSliceIndex:
        if (!stepSliceIndex()) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpCall: {
        // A compiled function called with its own number of arguments, not
        // by itself at a return: the new frame is pushed here.
        if (Object* callee = stack_[static_cast<size_t>(sp_ - 1 - pc->a)].Ptr();
            callee && callee->kind() == Kind::kCompiledFunction && pc->b != 1) {
          auto* fn = static_cast<CompiledFunction*>(callee);
          const int base = sp_ - pc->a;
          if (fn == cur_frame_->fn && pc->target != 0 && !fn->VarArgs &&
              pc->a == fn->NumParameters) {
            // The running function's result returned at once: the frame is
            // reused, as call() does it.
            const int n = pc->a;
            Slot* const top = &stack_[static_cast<size_t>(sp_)];
            Slot* const args = top - n;
            for (int i = 0; i < n; ++i) bp[i] = std::move(args[i]);
            for (Slot* s = std::max(args - 1, bp + n); s < top; ++s) s->Reset();
            sp_ -= n + 1;
            pc = code;
            VIRLA_FAST_GO();
          }
          VMCode* fn_code = fn->Code.load(std::memory_order_acquire);
          if (fn_code && !fn->VarArgs && pc->a == fn->NumParameters &&
              (fn != cur_frame_->fn || pc->target == 0) && frames_index_ < MaxFrames &&
              base + fn->NumLocals <= StackSize) {
            enter(fn, fn_code, base, pc);
            VIRLA_FAST_GO();
          }
        }
        pc_ = pc;
        if (!call(pc->a, pc->b == 1)) return;
        pc = pc_;
        code = cur_frame_->code;
        bp = &stack_[static_cast<size_t>(cur_frame_->base_pointer)];
        VIRLA_FAST_GO();
      }
    L_OpReturn:
        leave(pc->a == 1 ? pop() : Slot::Immortal(UndefinedValue));
        VIRLA_FAST_GO();
    L_OpGetGlobal: {
      get_global:
        // Uncounted as well; a store into the global counts them first.
        const Obj& v = (*globals_)[pc->b];
        VIRLA_PUSH(v ? Slot::Borrowed(v) : Slot::Immortal(UndefinedValue));
        borrowed_globals_ = true;
        VIRLA_NEXT();
      }
    L_OpSetGlobal: {
        Slot value = pop();
        Obj& g = (*globals_)[pc->b];
        if (borrowed_globals_ && g) countBorrowed(g.get());
        StoreSlot(g, std::move(value));
        VIRLA_NEXT();
      }
    L_OpSetSelGlobal: {
        if (!selectorAssign(Slot((*globals_)[pc->b]), pc->a)) VIRLA_EXIT();
        VIRLA_NEXT();
      }
    L_OpGetLocal: {
      get_local:
        const Slot& v = local(pc->a);
        if (IsCell(v)) {
          VIRLA_PUSH(CellValue(static_cast<ObjectPtr*>(v.Ptr())));
        } else {
          // A slot never written reads as undefined rather than as no object.
          VIRLA_PUSH(v ? v : Slot::Immortal(UndefinedValue));
        }
        ++pc;
        VIRLA_FAST_GO();
      }
      // The fused steps on an integer local and an integer local or
      // constant. Each is taken only where the plain steps could not fail
      // (room for both pushes, not the last allowed allocation), so errors,
      // positions and counts stay those of the plain steps.
    L_kBinLL:
    L_kBinLC: {
        int64_t x, y;
        if (!int_operands(op == kBinLL, true, x, y)) goto get_local;
        --allocs_;
        stack_[static_cast<size_t>(sp_++)] = Slot::FromInt(Arith(pc->d, x, y));
        pc += 3;
        VIRLA_FAST_GO();
      }
    L_kBinLLRet:
    L_kBinLCRet: {
        int64_t x, y;
        if (!int_operands(op == kBinLLRet, true, x, y)) goto get_local;
        --allocs_;
        leave(Slot::FromInt(Arith(pc->d, x, y)));
        VIRLA_FAST_GO();
      }
      // Each of the two forms below has a body of its own, so that each
      // has its own branches and dispatch.
      // Into the local, unless it is a cell: then the plain steps run.
      // A store that jumps back to a loop's test of a local against a
      // constant runs the test as well (the loop's step and test at once);
      // one followed by a store of a local and a constant runs that store
      // at once too, where it lies further on (a chain of them moves
      // forward only, so the abort flag is still read at least once per
      // pass over the function).
#define VIRLA_BIN_SET(local_rhs)                                 \
  do {                                                           \
    int64_t x, y;                                                \
    if (!int_operands(local_rhs, true, x, y)) goto get_local;    \
    Slot& slot = local(pc->c);                                   \
    if (IsCell(slot)) goto get_local;                            \
    --allocs_;                                                   \
    slot.SetInt(Arith(pc->d, x, y));                             \
    const VMIns* from = pc;                                      \
    pc = code + pc->target;                                      \
    if (pc->op == kBinLCJf) goto bin_lc_jf;                      \
    if (pc->op == kLoopPass) goto loop_pass;                     \
    if (pc->op == kBinLCSet && pc > from) goto bin_lc_set;       \
    VIRLA_FAST_GO();                                             \
  } while (0)
#define VIRLA_BIN_JUMP_FALSY(local_rhs)                          \
  do {                                                           \
    int64_t x, y;                                                \
    if (!int_operands(local_rhs, true, x, y)) goto get_local;    \
    --allocs_;                                                   \
    if (!CompareByCode(pc->d, x, y)) VIRLA_FAST_JUMP(pc->target);\
    pc += 4;                                                     \
    VIRLA_FAST_GO();                                             \
  } while (0)
    L_kBinLLSet:
      VIRLA_BIN_SET(true);
    L_kBinLCSet:
    bin_lc_set:
      VIRLA_BIN_SET(false);
    L_kBinLLJf:
    bin_ll_jf:
      VIRLA_BIN_JUMP_FALSY(true);
    L_kBinLCJf:
    bin_lc_jf:
      VIRLA_BIN_JUMP_FALSY(false);
#undef VIRLA_BIN_SET
#undef VIRLA_BIN_JUMP_FALSY
      // A loop's whole pass at once, out of line (see loopPasses).
    L_kLoopPass:
    loop_pass: {
        const LoopExit how = loopPasses(pc, bp);
        if (how == LoopExit::kDone) VIRLA_FAST_JUMP(pc->target);
        if (how == LoopExit::kAborted) VIRLA_EXIT();
      }
      if (pc->c == kBinLLJf) goto bin_ll_jf;
      goto bin_lc_jf;
    L_kEqLLJf:
    L_kEqLCJf: {
        int64_t x, y;
        if (!int_operands(op == kEqLLJf, false, x, y)) goto get_local;
        if ((x == y) != (pc->d == 1)) VIRLA_FAST_JUMP(pc->target);
        pc += 4;
        VIRLA_FAST_GO();
      }
      // A loop's iterator local read for its next step: the step works on
      // the local itself instead of on a pushed copy.
    L_kIterNextJf:
    L_kIterValue:
    L_kIterValueDefine:
    L_kIterKey: {
        const Slot& v = local(pc->a);
        if (!v.Ptr() || v.Ptr()->kind() != Kind::kIterator || sp_ >= StackSize) goto get_local;
        auto* it = static_cast<Iterator*>(v.Ptr());
        if (op == kIterNextJf) {
          if (!it->Next()) VIRLA_FAST_JUMP(pc->target);
          pc += 3;
          VIRLA_FAST_GO();
        }
        if (op == kIterValueDefine) {
          local(pc->c) = IteratorValue(it);
          pc += 3;
          VIRLA_FAST_GO();
        }
        stack_[static_cast<size_t>(sp_++)] = op == kIterValue ? IteratorValue(it) : Slot(it->Key());
        pc += 2;
        VIRLA_FAST_GO();
      }
      // A local function called at once: the callee's slot holds it without
      // a count, since only this frame's own steps could replace the local,
      // and none runs before the call has returned and its slot is gone.
    L_kCallLocal0: {
        const Slot& v = local(pc->a);
        Object* p = v.Ptr();
        if (!p || p->kind() != Kind::kCompiledFunction || sp_ >= StackSize) goto get_local;
        // Where the call's own step would push the frame, it is pushed here.
        auto* fn = static_cast<CompiledFunction*>(p);
        VMCode* fn_code = fn->Code.load(std::memory_order_acquire);
        const VMIns* const at = pc + 1;
        const int base = sp_ + 1;
        stack_[static_cast<size_t>(sp_)] = Slot::Borrowed(p);
        if (fn_code && !fn->VarArgs && fn->NumParameters == 0 &&
            (fn != cur_frame_->fn || at->target == 0) && frames_index_ < MaxFrames &&
            base + fn->NumLocals <= StackSize) {
          enter(fn, fn_code, base, at);
          VIRLA_FAST_GO();
        }
        ++sp_;
        ++pc;
        goto L_OpCall;
      }
      // A global function called with locals as its arguments, where the
      // plain steps would push its frame in the dispatch loop: the callee's
      // slot and the arguments are written in place. Anything else (a cell
      // among the locals, no room, a call that would fail or reuse the
      // frame) runs the plain steps.
    L_kCallGlobal: {
        const int n = pc->c;
        const VMIns* const at = pc + n + 1;
        Object* p = (*globals_)[pc->b].get();
        if (!p || p->kind() != Kind::kCompiledFunction) goto get_global;
        auto* fn = static_cast<CompiledFunction*>(p);
        VMCode* fn_code = fn->Code.load(std::memory_order_acquire);
        const int base = sp_ + 1;
        if (!fn_code || fn->VarArgs || n != fn->NumParameters ||
            (fn == cur_frame_->fn && at->target != 0) || frames_index_ >= MaxFrames ||
            base + std::max(n, fn->NumLocals) > StackSize) {
          goto get_global;
        }
        // The arguments are copied as they are checked; a cell, which is
        // rare, takes the copies back.
        Slot* const args = &stack_[static_cast<size_t>(base)];
        for (int k = 0; k < n; ++k) {
          const Slot& v = local(pc[1 + k].a);
          if (IsCell(v)) {
            for (int j = 0; j < k; ++j) args[j].Reset();
            goto get_global;
          }
          if (v) {
            args[k] = v;
          } else {
            args[k] = Slot::Immortal(UndefinedValue);
          }
        }
        borrowed_globals_ = true;
        args[-1] = Slot::Borrowed(p);
        enter(fn, fn_code, base, at);
        VIRLA_FAST_GO();
      }
      // The same with arguments computed from locals by the fused steps
      // after the global, each counting its allocation; a call of the
      // running function whose result is returned at once stores them into
      // its own parameters, as the plain call reuses the frame.
    L_kCallGlobalBin: {
        const int n = pc->c;
        const VMIns* const at = pc + 1 + 3 * n;
        Object* p = (*globals_)[pc->b].get();
        if (!p || p->kind() != Kind::kCompiledFunction) goto get_global;
        auto* fn = static_cast<CompiledFunction*>(p);
        const bool reuse = fn == cur_frame_->fn && at->target != 0;
        VMCode* fn_code = fn->Code.load(std::memory_order_acquire);
        const int base = sp_ + 1;
        // Room for the plain steps' pushes, none of their allocations the
        // last allowed one, and what the call needs.
        if (fn->VarArgs || n != fn->NumParameters || sp_ + n + 2 > StackSize ||
            static_cast<uint64_t>(allocs_) - 1 < static_cast<uint64_t>(n) ||
            (!reuse &&
             (!fn_code || frames_index_ >= MaxFrames || base + fn->NumLocals > StackSize))) {
          goto get_global;
        }
        int64_t values[kMaxComputedArgs];
        for (int k = 0; k < n; ++k) {
          const VMIns* arg = pc + 1 + 3 * k;
          int64_t x, y;
          if (!operands_at(arg, arg->op == kBinLL, x, y)) goto get_global;
          values[k] = Arith(arg->d, x, y);
        }
        allocs_ -= n;
        borrowed_globals_ = true;
        if (reuse) {
          for (int k = 0; k < n; ++k) bp[k].SetInt(values[k]);
          pc = code;
          VIRLA_FAST_GO();
        }
        Slot* const args = &stack_[static_cast<size_t>(base)];
        args[-1] = Slot::Borrowed(p);
        for (int k = 0; k < n; ++k) args[k] = Slot::FromInt(values[k]);
        enter(fn, fn_code, base, at);
        VIRLA_FAST_GO();
      }
      // One computed argument for a call that pushes a frame, as a
      // recursion makes it: the same, without the loops.
    L_kCallGlobalArg: {
        const VMIns* const arg = pc + 1;
        const VMIns* const at = pc + 4;
        Object* p = (*globals_)[pc->b].get();
        if (!p || p->kind() != Kind::kCompiledFunction) goto get_global;
        auto* fn = static_cast<CompiledFunction*>(p);
        VMCode* fn_code = fn->Code.load(std::memory_order_acquire);
        const int base = sp_ + 1;
        int64_t x, y;
        if (!fn_code || fn->VarArgs || fn->NumParameters != 1 || frames_index_ >= MaxFrames ||
            sp_ + 3 > StackSize || base + fn->NumLocals > StackSize || allocs_ == 1 ||
            !operands_at(arg, pc->c == 1, x, y)) {
          goto get_global;
        }
        --allocs_;
        borrowed_globals_ = true;
        Slot* const args = &stack_[static_cast<size_t>(base)];
        args[-1] = Slot::Borrowed(p);
        args[0] = Slot::FromInt(Arith(arg->d, x, y));
        enter(fn, fn_code, base, at);
        VIRLA_FAST_GO();
      }
      // Two integers on the stack, their result returned at once.
    L_kBinRet: {
        Slot& left = stack_[static_cast<size_t>(sp_ - 2)];
        Slot& right = stack_[static_cast<size_t>(sp_ - 1)];
        if (!left.IsInt() || !right.IsInt() || allocs_ == 1) goto binary_op;
        --allocs_;
        const int64_t r = Arith(pc->d, left.IntValue(), right.IntValue());
        left.Reset();
        right.Reset();
        sp_ -= 2;
        leave(Slot::FromInt(r));
        VIRLA_FAST_GO();
      }
      // A local returned: its slot goes with the frame, so its value moves.
    L_kLocalRet: {
        Slot& v = local(pc->a);
        if (IsCell(v) || sp_ >= StackSize) goto get_local;
        leave(v ? std::move(v) : Slot::Immortal(UndefinedValue));
        VIRLA_FAST_GO();
      }
      // A captured variable returned.
    L_kFreeRet:
        if (sp_ >= StackSize) goto get_free;
        leave(CellValue(cur_frame_->free_vars[pc->a].get()));
        VIRLA_FAST_GO();
      // An array local's element written at an integer local inside it, as
      // selectorAssign does it; anything else (an index outside, which fails)
      // runs the plain steps.
    L_kIndexSetLocal: {
        const Slot& index = local(pc->a);
        Object* t = local(pc->c).Ptr();
        if (!index.IsInt() || !t || t->kind() != Kind::kArray || sp_ >= StackSize) goto get_local;
        const std::span<Obj> items = static_cast<Array*>(t)->Value();
        const int64_t i = index.IntValue();
        if (i < 0 || i >= static_cast<int64_t>(items.size())) goto get_local;
        StoreSlot(items[static_cast<size_t>(i)], std::move(stack_[static_cast<size_t>(sp_ - 1)]));
        stack_[static_cast<size_t>(--sp_)] = Slot();
        pc += 2;
        VIRLA_FAST_GO();
      }
    L_OpSetLocal: {
        Slot& slot = local(pc->a);
        Slot v = pop();
        if (IsCell(slot)) {
          if (Obj* cell = static_cast<ObjectPtr*>(slot.Ptr())->Value())
            StoreSlot(*cell, std::move(v));
        } else {
          slot = std::move(v);
        }
        VIRLA_NEXT();
      }
    L_OpDefineLocal: {
        local(pc->a) = pop();
        VIRLA_NEXT();
      }
    L_OpSetSelLocal: {
        const int n = pc->b;
        const Slot& target = local(pc->a);
        if (IsCell(target)) {
          if (!selectorAssign(CellValue(static_cast<ObjectPtr*>(target.Ptr())), n)) VIRLA_EXIT();
        } else if (!selectorAssign(target, n)) {
          VIRLA_EXIT();
        }
        VIRLA_NEXT();
      }
    L_OpGetFreePtr:
        VIRLA_PUSH(Slot(Obj(cur_frame_->free_vars[pc->a])));
        VIRLA_NEXT();
    L_OpGetFree:
      get_free:
        VIRLA_PUSH(CellValue(cur_frame_->free_vars[pc->a].get()));
        VIRLA_NEXT();
      // A captured integer changed by a constant and stored back, as in n++,
      // under the same conditions as the fused steps on locals.
    L_kFreeBinSet: {
        Obj* cell = cur_frame_->free_vars[pc->a]->Value();
        int64_t rhs;
        if (!cell || !*cell || (*cell)->kind() != Kind::kInt || sp_ + 2 > StackSize ||
            allocs_ == 1 || !IntConstant(consts[pc->b], rhs)) {
          goto get_free;
        }
        const int64_t res = Arith(pc->d, static_cast<const Int*>(cell->get())->Value(), rhs);
        --allocs_;
        StoreInt(*cell, res);
        pc += 4;
        VIRLA_FAST_GO();
      }
    L_OpSetFree: {
        Obj* cell = cur_frame_->free_vars[pc->a]->Value();
        Slot v = pop();
        if (cell) StoreSlot(*cell, std::move(v));
        VIRLA_NEXT();
      }
    L_OpGetLocalPtr: {
        Slot& slot = local(pc->a);
        if (!IsCell(slot)) slot = Slot(MakeRef<ObjectPtr>(std::move(slot).ToObj()));
        VIRLA_PUSH(slot);
        VIRLA_NEXT();
      }
    L_OpSetSelFree: {
        if (!selectorAssign(CellValue(cur_frame_->free_vars[pc->a].get()), pc->b)) VIRLA_EXIT();
        VIRLA_NEXT();
      }
    L_OpGetBuiltin:
        VIRLA_PUSH(Slot::Borrowed(builtinFuncs()[pc->a]));
        VIRLA_NEXT();
      // Functions and iteration (the families' steps below run()).
    L_OpClosure:
        if (!stepClosure(pc->a, consts[pc->b])) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpIteratorInit:
        if (!stepIteratorInit()) VIRLA_EXIT();
        VIRLA_NEXT();
    L_OpIteratorNext: {
        Slot v = pop();
        VIRLA_PUSH(Slot::Immortal(BoolValue(AsIterator(v.Ptr())->Next())));
        VIRLA_NEXT();
      }
    L_OpIteratorKey: {
        Slot v = pop();
        VIRLA_PUSH(Slot(AsIterator(v.Ptr())->Key()));
        VIRLA_NEXT();
      }
    L_OpIteratorValue: {
        Slot v = pop();
        VIRLA_PUSH(IteratorValue(AsIterator(v.Ptr())));
        VIRLA_NEXT();
      }
      // Operators: hot for numbers and texts alike, so all of it stays here.
    L_OpBinaryOp: {
    binary_op:
      auto tok = static_cast<token::Token>(pc->a);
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
          VIRLA_EXIT();
        }
        if (!countAlloc()) {
          fail(err_);
          VIRLA_EXIT();
        }
        stack_[static_cast<size_t>(--sp_)] = Slot();
        left = std::move(r);
        VIRLA_NEXT();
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
        VIRLA_EXIT();
      }
      if (!countAlloc()) {
        fail(err_);
        VIRLA_EXIT();
      }
      pop();
      left = *r ? Slot(std::move(*r)) : Slot::Immortal(UndefinedValue);
      VIRLA_NEXT();
      }
    L_OpSuspend:
        VIRLA_EXIT();
    L_kBadEntry:
        VIRLA_FAIL("unknown opcode: {}", pc->a);
    }
  }
#undef VIRLA_PUSH
#undef VIRLA_FAIL
#undef VIRLA_JUMP
#undef VIRLA_GO
#undef VIRLA_FAST_GO
#undef VIRLA_FAST_JUMP
#undef VIRLA_NEXT
#undef VIRLA_EXIT
#undef VIRLA_INLINE
}

// ---- The steps of run() that use none of its registers, by family. Each
// leaves the stack as its instruction does; false, with err_ set, ends the
// run at the instruction.

bool VM::push(Slot v) {
  if (sp_ >= StackSize) {
    err_ = ErrOperandStackOverflow;
    fault_ = true;
    return false;
  }
  stack_[static_cast<size_t>(sp_++)] = std::move(v);
  return true;
}

// Containers.

bool VM::stepArray(int n) {
  if (auto err = CheckBytes(static_cast<int64_t>(n) * kElementBytes)) {
    err_ = err;
    return false;
  }
  std::vector<Obj> items;
  items.reserve(static_cast<size_t>(n));
  for (int i = sp_ - n; i < sp_; ++i) items.push_back(std::move(stack_[static_cast<size_t>(i)]).ToObj());
  for (int i = sp_ - n; i < sp_; ++i) stack_[static_cast<size_t>(i)] = Slot();
  sp_ -= n;
  Obj r = MakeRef<Array>(std::move(items));
  if (!countAlloc()) return false;
  return push(Slot(std::move(r)));
}

bool VM::stepMap(int n) {
  auto key_at = [&](int i) -> const std::string& { return As<Str>(stack_[static_cast<size_t>(i)].Ptr())->Value(); };
  int64_t bytes = 0;
  for (int i = sp_ - n; i < sp_; i += 2) bytes += ObjectMap::EntryBytes(key_at(i));
  if (auto err = CheckBytes(bytes)) {
    err_ = err;
    return false;
  }
  ObjectMap::Entries entries;
  entries.reserve(static_cast<size_t>(n / 2));
  for (int i = sp_ - n; i < sp_; i += 2) {
    entries.insert_or_assign(key_at(i), std::move(stack_[static_cast<size_t>(i + 1)]).ToObj());
    stack_[static_cast<size_t>(i)] = Slot();
    stack_[static_cast<size_t>(i + 1)] = Slot();
  }
  sp_ -= n;
  Obj r = MakeRef<Map>(std::move(entries));
  if (!countAlloc()) return false;
  return push(Slot(std::move(r)));
}

bool VM::stepError() {
  Slot& top = stack_[static_cast<size_t>(sp_ - 1)];
  Obj r = MakeRef<Error>(top.ToObj());
  if (!countAlloc()) return false;
  top = Slot(std::move(r));
  return true;
}

bool VM::stepImmutable() {
  Slot& v = stack_[static_cast<size_t>(sp_ - 1)];
  if (auto* a = As<Array>(v.Ptr())) {
    Obj r = a->Immutable();
    if (!countAlloc()) return false;
    v = Slot(std::move(r));
  } else if (auto* m = As<Map>(v.Ptr())) {
    Obj r = m->Immutable();
    if (!countAlloc()) return false;
    v = Slot(std::move(r));
  }
  return true;
}

bool VM::stepIndexObject(Slot left, Slot index) {
  Obj l = std::move(left).ToObj();
  auto r = l->IndexGet(index.ToObj());
  if (!r) {
    if (r.error() == ErrNotIndexable) {
      err_ = kxerr::Newf("not indexable: {}", l->TypeName());
    } else if (r.error() == ErrInvalidIndexType) {
      err_ = kxerr::Newf("invalid index type: {}", TypeNameOf(index));
    } else {
      err_ = r.error();
    }
    return false;
  }
  return push(*r ? Slot(std::move(*r)) : Slot::Immortal(UndefinedValue));
}

bool VM::stepSliceIndex() {
  auto pop = [&]() -> Slot { return std::move(stack_[static_cast<size_t>(--sp_)]); };
  Slot high = pop();
  Slot low = pop();
  Slot left = pop();
  int64_t lo = 0;
  if (low.IsInt()) {
    lo = low.IntValue();
  } else if (low.Ptr() != UndefinedValue.get()) {
    err_ = kxerr::Newf("invalid slice index type: {}", TypeNameOf(low));
    return false;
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
    err_ = kxerr::Newf("not indexable: {}", TypeNameOf(left));
    return false;
  }
  int64_t hi = len;
  if (high.IsInt()) {
    hi = high.IntValue();
  } else if (high.Ptr() != UndefinedValue.get()) {
    err_ = kxerr::Newf("invalid slice index type: {}", TypeNameOf(high));
    return false;
  }
  if (hi < lo) {
    err_ = kxerr::Newf("invalid slice index: {} > {}", lo, hi);
    return false;
  }
  lo = std::clamp<int64_t>(lo, 0, len);
  hi = std::clamp<int64_t>(hi, 0, len);
  const auto l = static_cast<size_t>(lo);
  const auto h = static_cast<size_t>(hi);
  if (!IsArray(coll)) {
    if (auto err = CheckBytes(TextBytes(h - l))) {
      err_ = err;
      return false;
    }
  }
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
  if (!countAlloc()) return false;
  return push(Slot(std::move(r)));
}

// Functions.

bool VM::stepClosure(int k, const Obj& tmpl) {
  auto* fn = As<CompiledFunction>(tmpl);
  if (!fn) {
    err_ = kxerr::Newf("not function: {}", tmpl->TypeName());
    return false;
  }
  auto closure = MakeRef<CompiledFunction>();
  closure->Instructions = fn->Instructions;
  closure->NumLocals = fn->NumLocals;
  closure->NumParameters = fn->NumParameters;
  closure->VarArgs = fn->VarArgs;
  closure->SourceMap = fn->SourceMap;
  CodeOf(fn);
  VMCode* code = fn->Code.load(std::memory_order_acquire);
  HoldVMCode(code);
  closure->Code.store(code, std::memory_order_release);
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
  if (!countAlloc()) return false;
  return push(Slot(Obj(std::move(closure))));
}

// Iteration.

bool VM::stepIteratorInit() {
  Slot v = std::move(stack_[static_cast<size_t>(--sp_)]);
  Object* o = v.Ptr();
  if (!o || !o->CanIterate()) {
    err_ = kxerr::Newf("not iterable: {}", TypeNameOf(v));
    return false;
  }
  Obj it = o->Iterate();
  if (!countAlloc()) return false;
  return push(Slot(std::move(it)));
}

}  // namespace orvane::virla

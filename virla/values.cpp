#include "virla/values.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <new>

#include "util/kxfmt/kxfmt.h"
#include "virla/errors.h"
#include "virla/slot.h"
#include "virla/utf8.h"

namespace orvane::virla {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Reused blocks would hide use after free from the sanitizer.
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

// Blocks are carved from chunks aligned to their size, so that a block finds
// its chunk by masking its address. Each chunk belongs to an arena, and each
// thread that makes scalars has an arena of its own: the one chunk it carves
// from is its alone, so making a value and freeing it where it was made take
// no lock. A block freed into any other chunk, or by another thread, takes the
// arena's lock; a chunk whose blocks are all back goes to the allocator (a
// few are kept per thread for the next burst), so what a run freed is not
// held for it once it is gone, whichever thread freed it.
constexpr uintptr_t kChunkAlign = uintptr_t{1} << 16;
// A little short of the alignment: the allocator's own header then fits
// between two chunks, which lie one after the other.
constexpr size_t kChunkBytes = kChunkAlign - 64;
constexpr size_t kChunkHeader = 64;
constexpr uint32_t kChunkBlocks = (kChunkBytes - kChunkHeader) / ScalarBlocks::kSize;
// Up to 2 MiB of empty chunks per thread.
constexpr size_t kMaxSpareChunks = 32;

struct FreeBlock {
  FreeBlock* next;
};

struct Arena;

// Which of its arena's lists a chunk is on: the one it carves from, those
// with free blocks, those without, the empty ones kept.
enum class ChunkList : uint8_t { kCurrent, kPartial, kFull, kSpare };

// While a chunk is its arena's current one, local, used and fresh belong to
// the arena's thread, and other threads' frees wait in remote; otherwise
// everything but arena is guarded by the arena's lock.
struct Chunk {
  explicit Chunk(Arena* a) noexcept : arena(a) {}
  Arena* const arena;
  FreeBlock* local = nullptr;
  FreeBlock* remote = nullptr;
  Chunk* prev = nullptr;
  Chunk* next = nullptr;
  uint32_t used = 0;   // blocks out, those waiting in remote included
  uint32_t fresh = 0;  // blocks never handed out start here
  ChunkList list = ChunkList::kPartial;
};
static_assert(sizeof(Chunk) <= kChunkHeader);

// Arenas are never freed: a block freed after its thread ended still finds
// its chunk's arena. An ended thread's arena, with the chunks that still
// hold values, serves the next thread that starts.
struct Arena {
  std::mutex mu;
  Chunk* current = nullptr;  // written by the arena's thread under mu
  Chunk* partial = nullptr;  // guarded by mu
  Chunk* full = nullptr;     // guarded by mu
  Chunk* spare = nullptr;    // guarded by mu
  size_t spares = 0;         // guarded by mu
  bool owned = false;        // guarded by mu; a thread uses it
  Arena* next_idle = nullptr;
};

std::atomic<int64_t> g_chunks{0};

struct IdleArenas {
  std::mutex mu;
  Arena* head = nullptr;  // guarded by mu
};
IdleArenas& Idle() {
  static auto* idle = new IdleArenas();  // never destroyed: threads may end after statics
  return *idle;
}
// For values made by a thread after its arena was given up (its last
// destructors): no thread owns it, so every use takes its lock.
Arena& Ownerless() {
  static auto* a = new Arena();
  return *a;
}

constinit thread_local Arena* t_arena = nullptr;
thread_local bool t_arena_closed = false;

Chunk* ChunkOf(void* p) noexcept {
  return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkAlign - 1));
}

Chunk* NewChunk(Arena* a) {
  void* mem = ::operator new (kChunkBytes, std::align_val_t{kChunkAlign});
  g_chunks.fetch_add(1, std::memory_order_relaxed);
  return new (mem) Chunk(a);
}

void DeleteChunk(Chunk* c) noexcept {
  c->~Chunk();
  g_chunks.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete (c, std::align_val_t{kChunkAlign});
}

bool HasRoom(const Chunk* c) noexcept { return c->local || c->fresh < kChunkBlocks; }

void* TakeBlock(Chunk* c) noexcept {
  ++c->used;
  if (FreeBlock* b = c->local) {
    c->local = b->next;
    return b;
  }
  return reinterpret_cast<char*>(c) + kChunkHeader + size_t{c->fresh++} * ScalarBlocks::kSize;
}

Chunk*& ListHead(Arena& a, ChunkList l) noexcept {
  switch (l) {
    case ChunkList::kPartial:
      return a.partial;
    case ChunkList::kFull:
      return a.full;
    case ChunkList::kSpare:
      return a.spare;
    default:
      return a.current;
  }
}

// The three below require a.mu.
void Push(Arena& a, ChunkList l, Chunk* c) noexcept {
  Chunk*& head = ListHead(a, l);
  c->list = l;
  c->prev = nullptr;
  c->next = head;
  if (head) head->prev = c;
  head = c;
}

void Unlink(Arena& a, Chunk* c) noexcept {
  if (c->prev) {
    c->prev->next = c->next;
  } else {
    ListHead(a, c->list) = c->next;
  }
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

// An empty chunk, already off its list.
void Retire(Arena& a, Chunk* c) noexcept {
  if (!a.owned || a.spares >= kMaxSpareChunks) {
    DeleteChunk(c);
    return;
  }
  c->local = nullptr;
  c->fresh = 0;
  Push(a, ChunkList::kSpare, c);
  ++a.spares;
}

// Gives a thread's arena up when the thread ends: its empty chunks go, and
// those still holding values wait for the next thread.
struct ArenaDrain {
  bool armed = false;
  ~ArenaDrain() {
    Arena* a = t_arena;
    t_arena = nullptr;
    t_arena_closed = true;
    if (!a) return;
    {
      std::lock_guard lock(a->mu);
      if (Chunk* c = a->current) {
        a->current = nullptr;
        for (FreeBlock* b = std::exchange(c->remote, nullptr); b;) {
          FreeBlock* next = b->next;
          b->next = c->local;
          c->local = b;
          --c->used;
          b = next;
        }
        if (c->used == 0) {
          DeleteChunk(c);
        } else {
          Push(*a, HasRoom(c) ? ChunkList::kPartial : ChunkList::kFull, c);
        }
      }
      while (Chunk* c = a->spare) {
        Unlink(*a, c);
        DeleteChunk(c);
      }
      a->spares = 0;
      a->owned = false;
    }
    std::lock_guard lock(Idle().mu);
    a->next_idle = Idle().head;
    Idle().head = a;
  }
};
thread_local ArenaDrain t_arena_drain;

Arena* AdoptArena() {
  Arena* a = nullptr;
  {
    std::lock_guard lock(Idle().mu);
    a = Idle().head;
    if (a) Idle().head = a->next_idle;
  }
  if (!a) a = new Arena();
  std::lock_guard lock(a->mu);
  a->owned = true;
  return a;
}

// A block from an arena that no thread owns.
void* TakeOwnerless() {
  Arena& a = Ownerless();
  std::lock_guard lock(a.mu);
  Chunk* c = a.partial;
  if (!c) {
    c = NewChunk(&a);
    Push(a, ChunkList::kPartial, c);
  }
  void* b = TakeBlock(c);
  if (!HasRoom(c)) {
    Unlink(a, c);
    Push(a, ChunkList::kFull, c);
  }
  return b;
}

[[gnu::noinline]] void* AllocateSlow() {
  if (t_arena_closed) return TakeOwnerless();
  Arena* a = t_arena;
  if (!a) {
    a = AdoptArena();
    t_arena = a;
    t_arena_drain.armed = true;  // constructs the drain on first use
  }
  std::lock_guard lock(a->mu);
  if (Chunk* c = a->current) {
    // Out of blocks but for those other threads gave back.
    if (FreeBlock* r = std::exchange(c->remote, nullptr)) {
      uint32_t n = 0;
      for (FreeBlock* b = r;; b = b->next) {
        ++n;
        if (!b->next) {
          b->next = c->local;
          break;
        }
      }
      c->local = r;
      c->used -= n;
      return TakeBlock(c);
    }
    a->current = nullptr;
    Push(*a, ChunkList::kFull, c);
  }
  Chunk* next = a->partial;
  if (!next && a->spare) {
    next = a->spare;
    --a->spares;
  }
  if (next) {
    Unlink(*a, next);
  } else {
    next = NewChunk(a);
  }
  next->list = ChunkList::kCurrent;
  a->current = next;
  return TakeBlock(next);
}

[[gnu::noinline]] void FreeLocked(Arena& a, Chunk* c, FreeBlock* b) noexcept {
  std::lock_guard lock(a.mu);
  if (c == a.current) {
    // The arena's thread carves from this chunk without the lock.
    b->next = c->remote;
    c->remote = b;
    return;
  }
  b->next = c->local;
  c->local = b;
  --c->used;
  if (c->list == ChunkList::kFull) {
    Unlink(a, c);
    Push(a, ChunkList::kPartial, c);
  }
  if (c->used == 0) {
    Unlink(a, c);
    Retire(a, c);
  }
}

bool IsOrderingOp(Op op) {
  return op == Op::Less || op == Op::Greater || op == Op::LessEq || op == Op::GreaterEq;
}

template <class T>
const Obj& ComparisonValue(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::Less:
      return BoolValue(a < b);
    case Op::Greater:
      return BoolValue(a > b);
    case Op::LessEq:
      return BoolValue(a <= b);
    default:
      return BoolValue(a >= b);
  }
}

// The scalar kinds' operators: Int, Float and Char operands compute as plain
// numbers; a result equal to the left operand is that very object.
ObjResult ScalarResult(const Object& self, Op op, const Obj& rhs) {
  if (!rhs) return kx::Err(ErrInvalidOperator);
  const Slot left(self.Self());
  const Slot right(rhs);
  Slot out;
  if (!right.IsScalar() || !ScalarBinaryOp(op, left, right, out))
    return kx::Err(ErrInvalidOperator);
  if (out.IsScalar() && out.kind() == left.kind()) {
    const bool same = out.kind() == Kind::kFloat ? out.FloatValue() == left.FloatValue()
                                                 : out.IntValue() == left.IntValue();
    if (same) return self.Self();
  }
  return std::move(out).ToObj();
}

}  // namespace

static_assert(sizeof(Int) <= ScalarBlocks::kSize && sizeof(Float) <= ScalarBlocks::kSize &&
              sizeof(Char) <= ScalarBlocks::kSize && sizeof(FreeBlock) <= ScalarBlocks::kSize &&
              alignof(Int) <= ScalarBlocks::kSize);

void* ScalarBlocks::Allocate(size_t n) {
  if (n > kSize || !kKeepBlocks) return ::operator new(n);
  if (Arena* a = t_arena) [[likely]] {
    if (Chunk* c = a->current; c && HasRoom(c)) [[likely]]
      return TakeBlock(c);
  }
  return AllocateSlow();
}

void ScalarBlocks::Free(void* p, size_t n) noexcept {
  if (n > kSize || !kKeepBlocks) {
    ::operator delete(p);
    return;
  }
  Chunk* c = ChunkOf(p);
  auto* b = static_cast<FreeBlock*>(p);
  Arena* a = c->arena;
  if (a == t_arena && c == a->current) [[likely]] {
    b->next = c->local;
    c->local = b;
    --c->used;
    return;
  }
  FreeLocked(*a, c, b);
}

int64_t ScalarBlocks::Chunks() noexcept { return g_chunks.load(std::memory_order_relaxed); }

Bool& TrueBool() {
  static Bool* b = new Bool(true);
  return *b;
}
Bool& FalseBool() {
  static Bool* b = new Bool(false);
  return *b;
}
Undefined& UndefinedObject() {
  static Undefined* u = new Undefined();
  return *u;
}

// ---- Int ----

std::string Int::String() const { return std::to_string(value_); }
bool Int::Equals(const Obj& x) const {
  const Int* o = As<Int>(x);
  return o && o->value_ == value_;
}
Obj Int::Copy() const { return NewInt(value_); }

ObjResult Int::BinaryOp(Op op, const Obj& rhs) { return ScalarResult(*this, op, rhs); }

// ---- Float ----

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Float::String() const { return FloatText(value_); }
bool Float::Equals(const Obj& x) const {
  const Float* o = As<Float>(x);
  return o && o->value_ == value_;
}
Obj Float::Copy() const { return NewFloat(value_); }

ObjResult Float::BinaryOp(Op op, const Obj& rhs) { return ScalarResult(*this, op, rhs); }

// ---- Char ----

std::string Char::String() const {
  std::string out;
  utf8::Append(out, value_);
  return out;
}
bool Char::Equals(const Obj& x) const {
  const Char* o = As<Char>(x);
  return o && o->value_ == value_;
}
Obj Char::Copy() const { return NewChar(value_); }

ObjResult Char::BinaryOp(Op op, const Obj& rhs) { return ScalarResult(*this, op, rhs); }

// ---- String ----

Str::~Str() { delete runes_.load(std::memory_order_relaxed); }

const std::vector<char32_t>& Str::Runes() const {
  if (const auto* r = runes_.load(std::memory_order_acquire)) return *r;
  auto fresh = std::make_unique<std::vector<char32_t>>();
  fresh->reserve(value_.size());
  for (size_t i = 0; i < value_.size();) {
    size_t sz;
    fresh->push_back(utf8::Decode(value_, i, &sz));
    i += sz;
  }
  // Threads that decode at once race to publish; the first one wins and the
  // others drop their copy, so every reader sees one cache for good.
  const std::vector<char32_t>* expected = nullptr;
  if (runes_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    // Only the thread that publishes counts the cache, once.
    held_.Add(static_cast<int64_t>(fresh->capacity() * sizeof(char32_t)));
    return *fresh.release();
  }
  return *expected;
}

std::string Str::String() const { return kxfmt::Quote(value_); }
bool Str::Equals(const Obj& x) const {
  const Str* o = As<Str>(x);
  return o && o->value_ == value_;
}
Obj Str::Copy() const { return NewString(value_); }

ObjResult Str::IndexGet(const Obj& index) const {
  const Int* i = As<Int>(index);
  if (!i) return kx::Err(ErrInvalidIndexType);
  if (!runes_.load(std::memory_order_acquire)) {
    if (auto err = CheckBytes(static_cast<int64_t>(value_.size() * sizeof(char32_t)))) {
      return kx::Err(err);
    }
  }
  const auto& runes = Runes();
  if (i->Value() < 0 || i->Value() >= static_cast<int64_t>(runes.size())) return UndefinedValue;
  return NewChar(static_cast<int32_t>(runes[i->Value()]));
}

Ref<Iterator> Str::Iterate() const {
  const auto n = static_cast<int64_t>(Runes().size());
  return MakeRef<StringIterator>(Ref<Str>(const_cast<Str*>(this)), 0, n);
}

ObjResult Str::BinaryOp(Op op, const Obj& rhs) {
  if (const Str* r = As<Str>(rhs)) {
    if (IsOrderingOp(op)) return ComparisonValue(op, value_, r->value_);
    if (op != Op::Add) return kx::Err(ErrInvalidOperator);
    if (static_cast<int64_t>(value_.size() + r->value_.size()) > MaxStringLen) {
      return kx::Err(ErrStringLimit);
    }
    if (auto err = CheckBytes(static_cast<int64_t>(value_.size() + r->value_.size()))) {
      return kx::Err(err);
    }
    return NewString(value_ + r->value_);
  }
  if (op != Op::Add || !rhs) return kx::Err(ErrInvalidOperator);
  std::string tail = rhs->String();
  if (static_cast<int64_t>(value_.size() + tail.size()) > MaxStringLen) {
    return kx::Err(ErrStringLimit);
  }
  if (auto err = CheckBytes(static_cast<int64_t>(value_.size() + tail.size()))) {
    return kx::Err(err);
  }
  return NewString(value_ + tail);
}

Obj StringIterator::Copy() const { return MakeRef<StringIterator>(s_, i_, l_); }
Obj StringIterator::Key() { return NewInt(i_ - 1); }
Obj StringIterator::Value() { return NewChar(static_cast<int32_t>(s_->Runes()[i_ - 1])); }

// ---- Bytes ----

bool Bytes::Equals(const Obj& x) const {
  const Bytes* o = As<Bytes>(x);
  return o && *o->value_ == *value_;
}
Obj Bytes::Copy() const { return NewBytes(*value_); }

ObjResult Bytes::IndexGet(const Obj& index) const {
  const Int* i = As<Int>(index);
  if (!i) return kx::Err(ErrInvalidIndexType);
  if (i->Value() < 0 || i->Value() >= static_cast<int64_t>(value_->size())) return UndefinedValue;
  return NewInt(static_cast<unsigned char>((*value_)[i->Value()]));
}

Ref<Iterator> Bytes::Iterate() const {
  return MakeRef<BytesIterator>(value_, 0, static_cast<int64_t>(value_->size()));
}

ObjResult Bytes::BinaryOp(Op op, const Obj& rhs) {
  const Bytes* r = As<Bytes>(rhs);
  if (op != Op::Add || !r) return kx::Err(ErrInvalidOperator);
  const auto n = static_cast<int64_t>(value_->size() + r->value_->size());
  if (n > MaxBytesLen) return kx::Err(ErrBytesLimit);
  if (auto err = CheckBytes(n)) return kx::Err(err);
  return NewBytes(*value_ + *r->value_);
}

Obj BytesIterator::Copy() const { return MakeRef<BytesIterator>(v_, i_, l_); }
Obj BytesIterator::Key() { return NewInt(i_ - 1); }
Obj BytesIterator::Value() { return NewInt(static_cast<unsigned char>((*v_)[i_ - 1])); }

// ---- Time ----

bool Time::Equals(const Obj& x) const {
  const Time* o = As<Time>(x);
  return o && o->value_.Compare(value_) == 0;
}
Obj Time::Copy() const { return NewTime(value_); }

ObjResult Time::BinaryOp(Op op, const Obj& rhs) {
  if (const Int* r = As<Int>(rhs)) {
    if (op != Op::Add && op != Op::Sub) return kx::Err(ErrInvalidOperator);
    if (r->Value() == 0) return Self();
    const int64_t ns =
        op == Op::Add ? r->Value() : static_cast<int64_t>(0 - static_cast<uint64_t>(r->Value()));
    return NewTime(value_.Add(ns));
  }
  if (const Time* r = As<Time>(rhs)) {
    if (op == Op::Sub) return NewInt(value_.Sub(r->value_));
    if (IsOrderingOp(op)) return ComparisonValue(op, value_.Compare(r->value_), 0);
  }
  return kx::Err(ErrInvalidOperator);
}

// ---- Undefined ----

ObjResult Undefined::IndexGet(const Obj&) const { return UndefinedValue; }
Ref<Iterator> Undefined::Iterate() const { return Ref<Iterator>(&UndefinedObject()); }

}  // namespace orvane::virla

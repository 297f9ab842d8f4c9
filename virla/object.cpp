#include "virla/object.h"

#include <algorithm>

#include "virla/errors.h"

namespace orvane::virla {
namespace {

// The live-object count is kept per thread, so that making and freeing an
// object costs no shared atomic update: each thread adds to a counter of its
// own (it alone writes it; readers load it), and a thread that ends folds
// its counter into the count of ended threads. An object freed on another
// thread than the one that made it leaves one counter low and the other
// high; the sum is right.
struct LiveCounters {
  std::mutex mu;
  std::vector<const std::atomic<int64_t>*> threads;  // guarded by mu
  int64_t ended = 0;                                 // guarded by mu
};
LiveCounters& Live() {
  static auto* live = new LiveCounters();  // never destroyed: threads may end after statics
  return *live;
}

struct ThreadLive {
  std::atomic<int64_t> count{0};
  ThreadLive() {
    std::lock_guard lock(Live().mu);
    Live().threads.push_back(&count);
  }
  ~ThreadLive();
};
thread_local std::atomic<int64_t>* t_live = nullptr;
// Set once this thread's counter is gone: objects freed by the thread's
// last destructors count directly among the ended threads'.
thread_local bool t_live_ended = false;

ThreadLive::~ThreadLive() {
  std::lock_guard lock(Live().mu);
  auto& v = Live().threads;
  v.erase(std::find(v.begin(), v.end(), &count));
  Live().ended += count.load(std::memory_order_relaxed);
  t_live = nullptr;
  t_live_ended = true;
}

[[gnu::noinline]] void AddLiveSlow(int64_t d) {
  if (t_live_ended) {
    std::lock_guard lock(Live().mu);
    Live().ended += d;
    return;
  }
  thread_local ThreadLive own;
  t_live = &own.count;
  own.count.store(own.count.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

void AddLive(int64_t d) {
  if (std::atomic<int64_t>* c = t_live) [[likely]] {
    c->store(c->load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    return;
  }
  AddLiveSlow(d);
}

// Objects whose count reached zero while another deletion was running on
// this thread; deleting them from the loop below, not from inside the
// destructor that dropped them, keeps the stack flat for deep nestings.
// A static that holds a value releases it at exit, after this thread's
// thread-local objects are gone: the list is then closed (the flag is
// trivial and outlives it) and objects are deleted directly.
thread_local bool t_pending_closed = false;
struct PendingFrees {
  std::vector<const Object*> list;
  ~PendingFrees() { t_pending_closed = true; }
};
thread_local PendingFrees t_pending_frees;
thread_local bool t_deleting = false;
// Set while the collector releases what it broke apart: the survivors need
// not be recorded again.
thread_local bool t_no_record = false;
thread_local Heap* t_heap = nullptr;

void DeleteAll(const Object* first) {
  if (t_pending_closed) {
    delete first;
    return;
  }
  auto& pending = t_pending_frees.list;
  t_deleting = true;
  delete first;
  while (!pending.empty()) {
    const Object* o = pending.back();
    pending.pop_back();
    delete o;
  }
  t_deleting = false;
}

// Visits the tracked children of an object.
template <class F>
class FnVisitor final : public RefVisitor {
 public:
  explicit FnVisitor(F f) : f_(std::move(f)) {}
  void Visit(Obj& ref) override {
    if (ref) f_(ref);
  }

 private:
  F f_;
};
template <class F>
void ForEachRef(Object* o, F f) {
  FnVisitor<F> v(std::move(f));
  o->VisitRefs(v);
}

}  // namespace

Object::Object(Kind kind, bool tracked) noexcept
    : kind_(kind), tracked_(tracked), immortal_(false) {
  AddLive(1);
}

Object::Object(Kind kind, ImmortalTag) noexcept : kind_(kind), tracked_(false), immortal_(true) {}

Object::~Object() {
  if (!immortal_) AddLive(-1);
}

Obj Object::Self() const noexcept { return Obj(const_cast<Object*>(this)); }

void Object::ReleaseCounted() const noexcept {
  // A tracked object that outlives this release becomes a possible cycle
  // root. It is recorded before the count drops, while this reference still
  // keeps it alive: after the drop another thread may free it. A count of
  // one means this is the last reference and nobody can add one.
  // The last reference needs no atomic decrement either: nobody else can
  // take one from it.
  const bool last = rc_.load(std::memory_order_acquire) == 1;
  if (tracked_ && !t_no_record && !last && !shared_.load(std::memory_order_relaxed) &&
      !buffered_.load(std::memory_order_relaxed) &&
      !buffered_.exchange(true, std::memory_order_acq_rel)) {
    Heap::Current().Record(this);
  }
  if (last || rc_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (t_deleting && !t_pending_closed) {
      t_pending_frees.list.push_back(this);
    } else {
      DeleteAll(this);
    }
  }
}

int64_t LiveObjects() noexcept {
  LiveCounters& live = Live();
  std::lock_guard lock(live.mu);
  int64_t n = live.ended;
  for (const auto* c : live.threads) n += c->load(std::memory_order_relaxed);
  return n;
}

void MarkShared(const Obj& o) {
  // Most constants are scalars or functions without cells: marked here,
  // with no list of work made for them.
  if (!o || o->shared_.exchange(true) || !o->tracked()) return;
  std::vector<Object*> work;
  ForEachRef(o.get(), [&](Obj& ref) {
    if (!ref->shared()) work.push_back(ref.get());
  });
  while (!work.empty()) {
    Object* cur = work.back();
    work.pop_back();
    if (cur->shared_.exchange(true)) continue;
    if (!cur->tracked()) continue;
    ForEachRef(cur, [&](Obj& ref) {
      if (!ref->shared()) work.push_back(ref.get());
    });
  }
}

// ---- Heap ----

Heap::~Heap() {
  std::vector<Obj> roots;
  {
    std::lock_guard lock(mu_);
    roots.swap(roots_);
  }
  for (Obj& r : roots) r->buffered_.store(false);
  // Releasing records survivors in the current heap, which is not this one.
  Scope none(Default());
  roots.clear();
}

Heap& Heap::Default() {
  static Heap* heap = new Heap();  // never destroyed: objects may outlive statics
  return *heap;
}

Heap& Heap::Current() noexcept { return t_heap ? *t_heap : Default(); }

Heap::Scope::Scope(Heap& heap) noexcept : prev_(t_heap) { t_heap = &heap; }
Heap::Scope::~Scope() { t_heap = prev_; }

size_t Heap::Roots() const {
  std::lock_guard lock(mu_);
  return roots_.size();
}

void Heap::Prune(std::vector<Obj>& out) {
  // An entry held by nothing but this list cannot be reached by any thread,
  // so dropping it is safe without the collector's precondition.
  size_t keep = 0;
  for (size_t i = 0; i < roots_.size(); i++) {
    if (roots_[i]->RefCount() == 1) {
      roots_[i]->buffered_.store(false);
      out.push_back(std::move(roots_[i]));
    } else {
      roots_[keep++] = std::move(roots_[i]);
    }
  }
  roots_.resize(keep);
  prune_at_ = std::max<size_t>(4096, roots_.size() * 2);
}

void Heap::Record(const Object* o) {
  std::vector<Obj> dropped;
  {
    std::lock_guard lock(mu_);
    roots_.push_back(o->Self());
    if (roots_.size() >= prune_at_) Prune(dropped);
  }
  // dropped is released here, outside the lock: freeing records others.
}

void Heap::Collect() {
  // A root held by nothing but the list is garbage on its own: dropping it
  // frees it at once, without walking what it holds (a large container
  // would cost a visit per element). What it held and still survives is
  // recorded here, in this heap, and joins the roots, so the cycles it
  // reached are found by this collection as before. Dropping one root can
  // leave another alone (an array and its element store), so the kept ones
  // are looked at again, for a few rounds.
  std::vector<Obj> roots;
  {
    Scope scope(*this);
    auto take = [&] {
      std::lock_guard lock(mu_);
      roots.insert(roots.end(), std::make_move_iterator(roots_.begin()),
                   std::make_move_iterator(roots_.end()));
      roots_.clear();
      prune_at_ = 4096;
    };
    take();
    for (int round = 0; round < 4 && !roots.empty(); ++round) {
      std::vector<Obj> lone;
      size_t keep = 0;
      for (Obj& r : roots) {
        if (r->RefCount() == 1) {
          r->buffered_.store(false);
          lone.push_back(std::move(r));
        } else {
          roots[keep++] = std::move(r);
        }
      }
      roots.resize(keep);
      if (lone.empty()) break;
      lone.clear();
      take();
    }
  }
  if (roots.empty()) return;

  // The unshared tracked objects reachable from the roots, with their counts
  // less the references they hold among themselves and the roots list's own.
  std::vector<Object*> order;
  std::vector<Object*> work;
  auto see = [&](Object* o) {
    if (o->gc_state_ != 0) return;
    o->gc_state_ = 1;
    o->gc_refs_ = static_cast<int32_t>(o->RefCount());
    order.push_back(o);
    work.push_back(o);
  };
  for (Obj& r : roots) {
    r->buffered_.store(false);
    if (r->shared()) continue;
    see(r.get());
    r->gc_refs_--;
  }
  while (!work.empty()) {
    Object* cur = work.back();
    work.pop_back();
    ForEachRef(cur, [&](Obj& ref) {
      if (ref->tracked() && !ref->shared()) see(ref.get());
    });
  }
  for (Object* o : order) {
    ForEachRef(o, [&](Obj& ref) {
      if (ref->gc_state_ != 0) ref->gc_refs_--;
    });
  }
  // Everything reachable from an object held from outside survives.
  for (Object* o : order) {
    if (o->gc_refs_ > 0 && o->gc_state_ == 1) {
      o->gc_state_ = 2;
      work.push_back(o);
    }
  }
  while (!work.empty()) {
    Object* cur = work.back();
    work.pop_back();
    ForEachRef(cur, [&](Obj& ref) {
      if (ref->gc_state_ == 1) {
        ref->gc_state_ = 2;
        work.push_back(ref.get());
      }
    });
  }
  // Break the references of the rest; holding each one until all are broken
  // keeps the walk over live objects only.
  std::vector<Obj> hold;
  std::vector<Obj> dropped;
  for (Object* o : order) {
    const bool alive = o->gc_state_ == 2;
    o->gc_state_ = 0;
    if (alive) continue;
    hold.push_back(o->Self());
  }
  for (Obj& o : hold) {
    ForEachRef(o.get(), [&](Obj& ref) { dropped.push_back(std::move(ref)); });
  }
  t_no_record = true;
  dropped.clear();
  roots.clear();
  hold.clear();
  t_no_record = false;
}

// ---- ByteBudget ----

namespace detail {
constinit thread_local ByteBudget* current_budget = nullptr;
}  // namespace detail

namespace {
std::atomic<uint64_t> g_budget_ids{0};
}  // namespace

ByteBudget::ByteBudget(int64_t max) noexcept
    : max_(max), id_(g_budget_ids.fetch_add(1, std::memory_order_relaxed) + 1) {}

kxerr::Error ByteBudget::Check(int64_t n) const noexcept {
  if (max_ < 0) return {};
  if (n < 0 || n > max_ - used_.load(std::memory_order_relaxed)) return ErrMemoryLimit;
  return {};
}

void ByteBudget::Add(int64_t n) noexcept {
  const int64_t now = used_.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

ByteBudget::Scope::Scope(ByteBudget& budget) noexcept : prev_(detail::current_budget) {
  detail::current_budget = budget.max_ < 0 ? nullptr : &budget;
}
ByteBudget::Scope::~Scope() { detail::current_budget = prev_; }
ByteBudget* ByteBudget::Current() noexcept { return detail::current_budget; }

void HeldBytes::SetSlow(ByteBudget* b, int64_t n) noexcept {
  if (budget_ == b->Id()) {
    b->Add(n - bytes_);
  } else {
    // Counted by another budget (an earlier run's), or never: from now on
    // the whole of it is this one's.
    b->Add(n);
    budget_ = b->Id();
  }
  bytes_ = n;
}

void HeldBytes::Drop() noexcept {
  ByteBudget* b = detail::current_budget;
  if (b && b->Id() == budget_) b->Add(-bytes_);
  bytes_ = 0;
}

// ---- ObjectImpl defaults ----

std::string ObjectImpl::TypeName() const { throw kxerr::Fault(ErrNotImplemented); }
std::string ObjectImpl::String() const { throw kxerr::Fault(ErrNotImplemented); }
ObjResult ObjectImpl::BinaryOp(Op, const Obj&) { return kx::Err(ErrInvalidOperator); }
// The default compares with a bare ObjectImpl, which no value is: so a kind
// that keeps it equals nothing, itself included.
bool ObjectImpl::Equals(const Obj&) const { return false; }
ObjResult ObjectImpl::IndexGet(const Obj&) const { return kx::Err(ErrNotIndexable); }
kxerr::Error ObjectImpl::IndexSet(const Obj&, const Obj&) { return ErrNotIndexAssignable; }
Ref<Iterator> ObjectImpl::Iterate() const { return nullptr; }
ObjResult ObjectImpl::Call(std::span<const Obj>) { return Obj(); }

}  // namespace orvane::virla

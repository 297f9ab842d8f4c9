// A doubly linked list generic over its value type: the buffer of the elastic
// channel, the backlog batches of the task queue and the field lists of log
// sections. Elements are shared: a caller that keeps an element after removing
// it can still read its Value.
//
// Thread safety: none. A list and its elements belong to one thread at a time
// (their owner serialises every access).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace orvane::typedlist {

template <class T>
class List;
template <class T>
class Element;

// Shared handle of an element; null stands for "no element".
template <class T>
using ElementPtr = std::shared_ptr<Element<T>>;

namespace detail {

// The links of the ring; the root of a list is a bare Node without a value.
struct Node {
  Node* next = nullptr;
  Node* prev = nullptr;
  // The root of the ring that holds this node; null once removed. The root
  // lives on the heap so that a moved list keeps its elements' membership.
  const Node* root = nullptr;
};

[[noreturn]] void FailWalk(bool forward, int64_t n, int64_t k);
void RequireNotNull(const void* p, const char* operation);

}  // namespace detail

template <class T>
class Element : private detail::Node {
 public:
  T Value;

  // The following element; null for the last one and for a removed element.
  ElementPtr<T> Next() const { return Neighbour(this->next); }
  // The preceding element; null for the first one and for a removed element.
  ElementPtr<T> Prev() const { return Neighbour(this->prev); }

 private:
  friend class List<T>;
  struct Key {};

 public:
  // Made by List only (Key is private).
  Element(Key, T v) : Value(std::move(v)) {}

 private:
  ElementPtr<T> Neighbour(const detail::Node* n) const {
    if (this->root == nullptr || n == this->root) return nullptr;
    return static_cast<const Element*>(n)->self_;
  }
  static Element* From(detail::Node* n) { return static_cast<Element*>(n); }

  // The list's reference: set while the element is in a ring, so that the
  // ring keeps its elements alive without owning links.
  ElementPtr<T> self_;
};

template <class T>
class List {
 public:
  // An empty list; its ring is made by the first insertion.
  List() = default;
  List(List&& o) noexcept : root_(std::move(o.root_)), len_(std::exchange(o.len_, 0)) {}
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      Clear();
      root_ = std::move(o.root_);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { Clear(); }

  // Empties the list and returns it. The former elements are detached: they
  // keep their values but belong to no list.
  List& Init() {
    Clear();
    LazyInit();
    return *this;
  }

  int64_t Len() const { return len_; }
  ElementPtr<T> Front() const { return len_ == 0 ? nullptr : Element<T>::From(root_->next)->self_; }
  ElementPtr<T> Back() const { return len_ == 0 ? nullptr : Element<T>::From(root_->prev)->self_; }

  // The values, front to back.
  std::vector<T> Values() const {
    std::vector<T> out;
    out.reserve(static_cast<size_t>(len_));
    for (const detail::Node* n = len_ ? root_->next : nullptr; n && n != root_.get(); n = n->next) {
      out.push_back(static_cast<const Element<T>*>(n)->Value);
    }
    return out;
  }

  ElementPtr<T> PushFront(T v) {
    LazyInit();
    return InsertValue(std::move(v), root_.get());
  }
  ElementPtr<T> PushBack(T v) {
    LazyInit();
    return InsertValue(std::move(v), root_->prev);
  }
  // Null, and nothing changes, when mark is not in this list.
  // REQUIRES: mark is not null.
  ElementPtr<T> InsertBefore(T v, const ElementPtr<T>& mark) {
    detail::RequireNotNull(mark.get(), "typedlist: InsertBefore with nil mark");
    if (!Owns(mark.get())) return nullptr;
    return InsertValue(std::move(v), Node(mark.get())->prev);
  }
  ElementPtr<T> InsertAfter(T v, const ElementPtr<T>& mark) {
    detail::RequireNotNull(mark.get(), "typedlist: InsertAfter with nil mark");
    if (!Owns(mark.get())) return nullptr;
    return InsertValue(std::move(v), Node(mark.get()));
  }

  // Copies of other's values (other may be this list), in other's order. The
  // count is read once, so a list given itself doubles.
  void PushBackList(const List& other) {
    LazyInit();
    int64_t n = other.Len();
    for (const detail::Node* e = n ? other.root_->next : nullptr; n > 0; --n, e = e->next) {
      InsertValue(static_cast<const Element<T>*>(e)->Value, root_->prev);
    }
  }
  void PushFrontList(const List& other) {
    LazyInit();
    int64_t n = other.Len();
    for (const detail::Node* e = n ? other.root_->prev : nullptr; n > 0; --n, e = e->prev) {
      InsertValue(static_cast<const Element<T>*>(e)->Value, root_.get());
    }
  }

  // Unlinks e when it is in this list; returns its value in every case.
  // REQUIRES: e is not null.
  T Remove(const ElementPtr<T>& e) {
    detail::RequireNotNull(e.get(), "typedlist: Remove of nil element");
    if (Owns(e.get())) Unlink(e.get());
    return e->Value;
  }

  // The moves do nothing when an element is not in this list or already in
  // place. REQUIRES: no argument is null.
  void MoveToFront(const ElementPtr<T>& e) {
    detail::RequireNotNull(e.get(), "typedlist: MoveToFront of nil element");
    if (!Owns(e.get()) || root_->next == Node(e.get())) return;
    Move(Node(e.get()), root_.get());
  }
  void MoveToBack(const ElementPtr<T>& e) {
    detail::RequireNotNull(e.get(), "typedlist: MoveToBack of nil element");
    if (!Owns(e.get()) || root_->prev == Node(e.get())) return;
    Move(Node(e.get()), root_->prev);
  }
  void MoveBefore(const ElementPtr<T>& e, const ElementPtr<T>& mark) {
    detail::RequireNotNull(e.get(), "typedlist: MoveBefore of nil element");
    detail::RequireNotNull(mark.get(), "typedlist: MoveBefore with nil mark");
    if (e == mark || !Owns(e.get()) || !Owns(mark.get())) return;
    Move(Node(e.get()), Node(mark.get())->prev);
  }
  void MoveAfter(const ElementPtr<T>& e, const ElementPtr<T>& mark) {
    detail::RequireNotNull(e.get(), "typedlist: MoveAfter of nil element");
    detail::RequireNotNull(mark.get(), "typedlist: MoveAfter with nil mark");
    if (e == mark || !Owns(e.get()) || !Owns(mark.get())) return;
    Move(Node(e.get()), Node(mark.get()));
  }

 private:
  static detail::Node* Node(Element<T>* e) { return e; }

  bool Owns(const Element<T>* e) const {
    const detail::Node* n = e;
    return root_ && n->root == root_.get();
  }
  void LazyInit() {
    if (root_) return;
    root_ = std::make_unique<detail::Node>();
    root_->next = root_->prev = root_.get();
    root_->root = root_.get();
  }
  ElementPtr<T> InsertValue(T v, detail::Node* at) {
    auto e = std::make_shared<Element<T>>(typename Element<T>::Key{}, std::move(v));
    detail::Node* n = e.get();
    n->prev = at;
    n->next = at->next;
    at->next->prev = n;
    at->next = n;
    n->root = root_.get();
    e->self_ = e;
    ++len_;
    return e;
  }
  // Releases the list's reference last: it may be the only one.
  void Unlink(Element<T>* e) {
    detail::Node* n = e;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
    n->root = nullptr;
    --len_;
    ElementPtr<T> self = std::move(e->self_);
  }
  // Moves n after at; a node never moves after itself.
  void Move(detail::Node* n, detail::Node* at) {
    if (n == at) return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = at;
    n->next = at->next;
    at->next->prev = n;
    at->next = n;
  }
  void Clear() {
    if (!root_) return;
    detail::Node* n = root_->next;
    while (n != root_.get()) {
      detail::Node* next = n->next;
      n->next = n->prev = nullptr;
      n->root = nullptr;
      ElementPtr<T> self = std::move(Element<T>::From(n)->self_);
      n = next;
    }
    root_->next = root_->prev = root_.get();
    len_ = 0;
  }

  std::unique_ptr<detail::Node> root_;  // null until the first insertion
  int64_t len_ = 0;
};

// The element n steps after el; a negative n walks backwards. Walking off the
// list (or starting from null) is a fault naming the steps that succeeded.
template <class T>
ElementPtr<T> PrevN(ElementPtr<T> el, int64_t n);

template <class T>
ElementPtr<T> NextN(ElementPtr<T> el, int64_t n) {
  if (n < 0) return PrevN(std::move(el), -n);
  for (int64_t k = 0; k < n; ++k) {
    if (el) el = el->Next();
    if (!el) detail::FailWalk(true, n, k);
  }
  if (!el) detail::FailWalk(true, n, n - 1);
  return el;
}

// The element n steps before el; a negative n walks forwards.
template <class T>
ElementPtr<T> PrevN(ElementPtr<T> el, int64_t n) {
  if (n < 0) return NextN(std::move(el), -n);
  for (int64_t k = 0; k < n; ++k) {
    if (el) el = el->Prev();
    if (!el) detail::FailWalk(false, n, k);
  }
  if (!el) detail::FailWalk(false, n, n - 1);
  return el;
}

// The element at zero-based position i, walked from the nearer end.
template <class T>
ElementPtr<T> Index(const List<T>& list, int64_t i) {
  const int64_t len = list.Len();
  if (i > len / 2) return PrevN(list.Back(), len - i - 1);
  return NextN(list.Front(), i);
}

}  // namespace orvane::typedlist

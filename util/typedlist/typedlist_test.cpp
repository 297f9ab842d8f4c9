/*
 * Drives the list through its public interface and compares whole contents, in both directions,
 * with the expected values. ExpectList does that comparison after a group of changes, and
 * FaultText turns a raised fault into text that can be compared like any other result. Tests keep
 * element handles across moves, removals and Init to check which list, if any, an element still
 * belongs to.
 */
#include "util/typedlist/typedlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::typedlist {
namespace {

using Strings = std::vector<std::string>;

// Walks the ring both ways, so a broken back link shows as a mismatch.
Strings Forward(const List<std::string>& l) {
  Strings out;
  for (auto e = l.Front(); e; e = e->Next()) out.push_back(e->Value);
  return out;
}
Strings Backward(const List<std::string>& l) {
  Strings out;
  // Inserting at the front undoes the reverse walk, so both directions compare against the same
  // expected order.
  for (auto e = l.Back(); e; e = e->Prev()) out.insert(out.begin(), e->Value);
  return out;
}
void ExpectList(const List<std::string>& l, const Strings& want) {
  EXPECT_EQ(Forward(l), want);
  EXPECT_EQ(Backward(l), want);
  // The length is a counter kept apart from the links, so it can be wrong even when both walks are
  // right.
  EXPECT_EQ(l.Len(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(l.Values(), want);
}

// Catches only kxerr::Fault; another exception type passes through to the test. The text "no
// fault" marks a normal return.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kxerr::Fault& f) {
    return std::string(f.error().Text());
  }
  return "no fault";
}

TEST(TypedListTest, ZeroListIsEmptyAndFirstPushMakesLonelyElement) {
  List<std::string> l;
  EXPECT_EQ(l.Len(), 0);
  // The ring does not exist before the first insertion, so Front and Back have to answer from the
  // length without touching the root.
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  EXPECT_TRUE(l.Values().empty());
  auto e = l.PushBack("a");
  EXPECT_EQ(e->Next(), nullptr);
  EXPECT_EQ(e->Prev(), nullptr);
  EXPECT_EQ(l.Front(), e);
  EXPECT_EQ(l.Back(), e);
}

TEST(TypedListTest, InsertionsAndMovesKeepTheRing) {
  List<std::string> l;
  auto b = l.PushBack("b");
  auto a = l.PushFront("a");
  auto d = l.PushBack("d");
  auto c = l.InsertBefore("c", d);
  l.InsertAfter("e", d);
  ExpectList(l, {"a", "b", "c", "d", "e"});

  l.MoveToBack(a);
  ExpectList(l, {"b", "c", "d", "e", "a"});
  l.MoveToFront(a);
  ExpectList(l, {"a", "b", "c", "d", "e"});
  l.MoveBefore(d, b);
  ExpectList(l, {"a", "d", "b", "c", "e"});
  l.MoveAfter(a, c);
  ExpectList(l, {"d", "b", "c", "a", "e"});
  // Already in place, or the element itself as mark: nothing moves.
  l.MoveBefore(b, c);
  // MoveBefore(b, c) above resolves to placing b after itself, which Move's n == at guard stops.
  // This call instead unlinks a and relinks it in the same spot.
  l.MoveAfter(a, c);
  l.MoveAfter(a, a);
  l.MoveBefore(a, a);
  l.MoveToFront(d);
  ExpectList(l, {"d", "b", "c", "a", "e"});
}

TEST(TypedListTest, ForeignOrRemovedElementsChangeNothing) {
  List<std::string> l, other;
  l.PushBack("a");
  auto b = l.PushBack("b");
  auto x = other.PushBack("x");

  // Membership is decided by the root pointer. Without that check the new node would be linked
  // into other's ring while l's length grew.
  EXPECT_EQ(l.InsertBefore("n", x), nullptr);
  EXPECT_EQ(l.InsertAfter("n", x), nullptr);
  // Remove hands back the value even for a foreign element, so the result does not tell whether
  // anything was unlinked.
  EXPECT_EQ(l.Remove(x), "x");
  l.MoveToFront(x);
  l.MoveBefore(b, x);
  l.MoveAfter(x, b);
  ExpectList(l, {"a", "b"});
  ExpectList(other, {"x"});

  EXPECT_EQ(l.Remove(b), "b");
  EXPECT_EQ(b->Next(), nullptr);
  EXPECT_EQ(b->Prev(), nullptr);
  EXPECT_EQ(l.Remove(b), "b");  // a second remove is harmless
  EXPECT_EQ(l.InsertAfter("n", b), nullptr);
  ExpectList(l, {"a"});
  // The caller's handle keeps the removed value readable and writable.
  b->Value = "changed";
  EXPECT_EQ(b->Value, "changed");
}

TEST(TypedListTest, PushListCopiesInOrderAndDoublesItself) {
  struct Case {
    const char* name;
    Strings start, other;
    bool self, front;
    Strings want;
  };
  // In "front self" the walk runs from the back: b is pushed first, giving b a b, then a, giving a
  // b a b. Walking from the front would reverse the copies.
  const Case cases[] = {
      {"back self", {"a", "b"}, {}, true, false, {"a", "b", "a", "b"}},
      {"front self", {"a", "b"}, {}, true, true, {"a", "b", "a", "b"}},
      {"front other", {"x"}, {"a", "b"}, false, true, {"a", "b", "x"}},
      {"back other", {"x"}, {"a", "b"}, false, false, {"x", "a", "b"}},
      {"empty other", {}, {}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List<std::string> l, other;
    for (const auto& v : c.start) l.PushBack(v);
    for (const auto& v : c.other) other.PushBack(v);
    const auto& src = c.self ? l : other;
    if (c.front) {
      l.PushFrontList(src);
    } else {
      l.PushBackList(src);
    }
    ExpectList(l, c.want);
    // The source list gives copies and must keep its own elements.
    if (!c.self) ExpectList(other, c.other);
  }
}

TEST(TypedListTest, InitAndMoveDetachOrCarryElements) {
  List<std::string> l;
  auto a = l.PushBack("a");
  l.PushBack("b");
  // The heap-allocated root moves along with the pointer, so a's root still matches and moved can
  // remove it.
  List<std::string> moved = std::move(l);
  ExpectList(moved, {"a", "b"});
  EXPECT_EQ(moved.Remove(a), "a");  // membership follows the move
  ExpectList(moved, {"b"});

  auto b = moved.Front();
  EXPECT_EQ(&moved.Init(), &moved);
  ExpectList(moved, {});
  EXPECT_EQ(b->Next(), nullptr);
  moved.MoveToFront(b);  // a detached element is not passed back in
  ExpectList(moved, {});
}

TEST(TypedListTest, WalksByCount) {
  List<std::string> l;
  auto a = l.PushBack("a");
  l.PushBack("b");
  auto c = l.PushBack("c");
  EXPECT_EQ(Index(l, 0), a);
  // With three elements, positions 0 and 1 are walked from the front; position 2 exceeds 3 / 2 and
  // is reached from the back in zero steps.
  EXPECT_EQ(Index(l, 1)->Value, "b");
  EXPECT_EQ(Index(l, 2), c);
  EXPECT_EQ(NextN(a, 0), a);
  EXPECT_EQ(NextN(c, -2), PrevN(c, 2));
  EXPECT_EQ(PrevN(a, -2), c);

  List<std::string> empty;
  struct Case {
    const char* name;
    std::function<void()> walk;
    std::string want;
  };
  // Index(l, 3) becomes PrevN(back, -1), which turns into one step forward, hence "forward 1". On
  // the empty list zero steps are asked from null, so the last element reads -1. From a, two of
  // five steps succeed, hence 2.
  const Case cases[] = {
      {"past the back", [&] { (void)Index(l, 3); },
       "index out of range: attempt to move forward 1 elements in list with last element 0"},
      {"before the front", [&] { (void)Index(l, -1); },
       "index out of range: attempt to move backward 1 elements in list with last element 0"},
      {"empty list", [&] { (void)Index(empty, 0); },
       "index out of range: attempt to move forward 0 elements in list with last element -1"},
      {"forward from the front", [&] { (void)NextN(a, 5); },
       "index out of range: attempt to move forward 5 elements in list with last element 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FaultText(c.walk), c.want);
  }
}

TEST(TypedListTest, NullArgumentsAreFaults) {
  List<std::string> l;
  auto a = l.PushBack("a");
  EXPECT_NE(FaultText([&] { l.Remove(nullptr); }), "no fault");
  EXPECT_NE(FaultText([&] { l.InsertAfter("x", nullptr); }), "no fault");
  EXPECT_NE(FaultText([&] { l.MoveBefore(a, nullptr); }), "no fault");
  // The null checks run before any link changes, so a fault leaves the list as it was.
  ExpectList(l, {"a"});
}

}  // namespace
}  // namespace orvane::typedlist

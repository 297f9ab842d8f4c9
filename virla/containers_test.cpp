/*
 * These tests pin down what scripts can observe of arrays and maps: which operations share storage
 * and which copy it, how indexes are converted, and what a walk sees when its container changes.
 * Most build small containers, act through one handle and then check the text form of another.
 * ShowResult turns an outcome into one string, so that value, type and error can be compared
 * together.
 */
#include "virla/containers.h"

#include <gtest/gtest.h>

#include "virla/errors.h"
#include "virla/testing.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

Ref<ImmutableArray> IA(std::vector<Obj> v) { return MakeRef<ImmutableArray>(std::move(v)); }
Ref<Map> M(ObjectMap::Entries e) { return MakeRef<Map>(std::move(e)); }

// The type name comes first because a mutable and an immutable array print the same text; only the
// prefix in "array:[1, 2]" tells them apart. A successful result must hold a non-null object.
std::string ShowResult(const ObjResult& r) {
  if (!r) return "err:" + std::string(r.error().Text());
  return (*r)->TypeName() + ":" + (*r)->String();
}

TEST(ContainersTest, ArrayAdditionAndItsIdentityCases) {
  Ref<Array> left = A({I(1), I(2)});
  EXPECT_EQ(*left->BinaryOp(Op::Add, A({})), Obj(left)) << "[1, 2] + [] is the left object";
  Obj joined = *A({I(1)})->BinaryOp(Op::Add, A({I(2)}));
  EXPECT_EQ(joined->String(), "[1, 2]");
  // Two immutable arrays join into a mutable one, while the mixed pairs below are refused in
  // either order.
  EXPECT_EQ(ShowResult(IA({I(1)})->BinaryOp(Op::Add, IA({I(2)}))), "array:[1, 2]");
  EXPECT_EQ(ShowResult(A({I(1)})->BinaryOp(Op::Add, IA({I(2)}))), "err:invalid operator");
  EXPECT_EQ(ShowResult(IA({I(1)})->BinaryOp(Op::Add, A({I(2)}))), "err:invalid operator");
  EXPECT_EQ(ShowResult(M({})->BinaryOp(Op::Add, M({}))), "err:invalid operator");
  // The joined list is its own.
  Ref<Array> a = A({I(1)});
  Obj sum = *a->BinaryOp(Op::Add, A({I(2)}));
  // An error converts to true when it is set, so ASSERT_FALSE on IndexSet means that the write
  // succeeded.
  ASSERT_FALSE(a->IndexSet(I(0), I(9)));
  EXPECT_EQ(sum->String(), "[1, 2]");
}

TEST(ContainersTest, ArrayIndexing) {
  Ref<Array> a = A({I(1), I(2)});
  struct Case {
    const char* name;
    Obj index;
    kxerr::Error want;
  };
  // The rows run in order against the same array. Each accepted index converts to 1 (1.7 is cut to
  // 1, true counts as 1), so slot 0 must still hold its first value at the end.
  const Case writes[] = {
      {"past the end", I(5), ErrIndexOutOfBounds},
      {"negative", I(-1), ErrIndexOutOfBounds},
      {"digit text", S("1"), {}},
      {"float cut", NewFloat(1.7), {}},
      {"char", NewChar(1), {}},
      {"true", TrueValue, {}},
      {"word", S("x"), ErrInvalidIndexType},
      {"undefined", UndefinedValue, ErrInvalidIndexType},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a->IndexSet(c.index, I(9)), c.want);
  }
  EXPECT_EQ(a->String(), "[1, 9]");
  EXPECT_EQ(*a->IndexGet(I(5)), UndefinedValue);
  // Reading is stricter than writing: the same digit text was accepted as a write index above.
  EXPECT_EQ(ShowResult(a->IndexGet(S("1"))), "err:invalid index type");
  EXPECT_EQ(IA({I(1)})->IndexSet(I(0), I(2)), ErrNotIndexAssignable);
}

TEST(ContainersTest, MapIndexingConvertsKeysToText) {
  Ref<Map> m = M({});
  // The int key is stored as the text "1", which is why the string lookup on the next line finds
  // it.
  ASSERT_FALSE(m->IndexSet(I(1), S("x")));
  EXPECT_EQ(ShowResult(m->IndexGet(S("1"))), "string:\"x\"");
  EXPECT_EQ(m->IndexSet(UndefinedValue, I(1)), ErrInvalidIndexType);
  EXPECT_EQ(ShowResult(m->IndexGet(UndefinedValue)), "err:invalid index type");
  EXPECT_EQ(*m->IndexGet(S("missing")), UndefinedValue);
  ASSERT_FALSE(m->IndexSet(TrueValue, I(2)));
  EXPECT_EQ(ShowResult(m->IndexGet(S("true"))), "int:2");
  EXPECT_EQ(m->Immutable()->IndexSet(S("a"), I(1)), ErrNotIndexAssignable);
}

TEST(ContainersTest, EqualityAcrossMutabilityAndDepth) {
  EXPECT_TRUE(A({I(1), A({I(2)})})->Equals(IA({I(1), IA({I(2)})})));
  EXPECT_TRUE(M({{"a", I(1)}})->Equals(MakeRef<ImmutableMap>(ObjectMap::Entries{{"a", I(1)}})));
  EXPECT_FALSE(M({{"a", I(1)}})->Equals(M({{"b", I(1)}})));
  // Elements are not converted between number kinds, so the int 1 and the float 1.0 differ.
  EXPECT_FALSE(A({I(1)})->Equals(A({NewFloat(1.0)})));
  EXPECT_FALSE(A({I(1)})->Equals(A({I(1), I(2)})));
  EXPECT_FALSE(A({})->Equals(M({})));
}

TEST(ContainersTest, TextForms) {
  EXPECT_EQ(A({I(1), S("a"), A({I(2)})})->String(), "[1, \"a\", [2]]");
  EXPECT_EQ(M({{"k", S("v")}})->String(), "{k: \"v\"}");
  EXPECT_EQ(A({})->String(), "[]");
  EXPECT_EQ(M({})->String(), "{}");
  EXPECT_EQ(IA({})->TypeName(), "immutable-array");
  EXPECT_EQ(M({})->Immutable()->TypeName(), "immutable-map");
}

TEST(ContainersTest, CopyOfImmutableIsMutableAndDeep) {
  Ref<Array> inner = A({I(1)});
  Ref<ImmutableArray> outer = IA({inner});
  Obj copy = outer->Copy();
  ASSERT_EQ(copy->TypeName(), "array");
  Obj copied_inner = *copy->IndexGet(I(0));
  // Writing to the copied inner array and then reading the original shows that the copy goes below
  // the top level.
  ASSERT_FALSE(copied_inner->IndexSet(I(0), I(5)));
  EXPECT_EQ(inner->String(), "[1]");
  Obj mcopy = MakeRef<ImmutableMap>(ObjectMap::Entries{{"a", inner}})->Copy();
  EXPECT_EQ(mcopy->TypeName(), "map");
  // The raw pointers are compared because the two inner arrays would print the same even if they
  // were one object.
  EXPECT_NE((*mcopy->IndexGet(S("a"))).get(), inner.get());
}

TEST(ContainersTest, ViewsAndImmutableFormsShareStorage) {
  Ref<Array> a = A({I(0), I(1), I(2), I(3)});
  Ref<Array> view = a->Slice(1, 3);
  EXPECT_EQ(view->String(), "[1, 2]");
  ASSERT_FALSE(view->IndexSet(I(0), S("v")));
  EXPECT_EQ(a->String(), "[0, \"v\", 2, 3]") << "a write through a view reaches the array";
  EXPECT_EQ(view->IndexSet(I(2), I(0)), ErrIndexOutOfBounds) << "a view keeps its length";
  Ref<ImmutableArray> frozen = a->Immutable();
  ASSERT_FALSE(a->IndexSet(I(3), S("w")));
  EXPECT_EQ(frozen->String(), "[0, \"v\", 2, \"w\"]");
  // Slot 1 of the view is slot 2 of the array, so offsets 1 and 1 add up and the write of 7 lands
  // on a's third element.
  Ref<Array> sub = view->Slice(1, 2);
  ASSERT_FALSE(sub->IndexSet(I(0), I(7)));
  EXPECT_EQ(a->String(), "[0, \"v\", 7, \"w\"]") << "a view of a view";

  Ref<Map> m = M({{"a", I(1)}});
  Ref<ImmutableMap> im = m->Immutable();
  // The key is added after the immutable form was made, so finding it there proves that the entry
  // table is shared.
  ASSERT_FALSE(m->IndexSet(S("b"), I(2)));
  EXPECT_EQ(*im->IndexGet(S("b")), *m->IndexGet(S("b")));
}

TEST(ContainersTest, SpliceGivesTheArrayAPrivateStore) {
  Ref<Array> a = A({I(1), I(2), I(3), I(4)});
  Ref<Array> view = a->Slice(0, 2);
  // The view and the immutable form are taken before the splice, so both keep the old store with
  // its four elements.
  Ref<ImmutableArray> frozen = a->Immutable();
  Obj items[] = {S("x")};
  Ref<Array> removed = a->Splice(1, 2, items);
  EXPECT_EQ(removed->String(), "[2, 3]");
  EXPECT_EQ(a->String(), "[1, \"x\", 4]");
  EXPECT_EQ(view->String(), "[1, 2]");
  EXPECT_EQ(frozen->String(), "[1, 2, 3, 4]");
  ASSERT_FALSE(a->IndexSet(I(0), I(0)));
  EXPECT_EQ(view->String(), "[1, 2]") << "the view no longer shares with the spliced array";
  // Splicing a view leaves the viewed array alone.
  Ref<Array> b = A({I(1), I(2), I(3)});
  Ref<Array> bv = b->Slice(1, 3);
  // The view covers [2, 3]. Removing its first element leaves [3] in a store of its own.
  bv->Splice(0, 1, {});
  EXPECT_EQ(bv->String(), "[3]");
  EXPECT_EQ(b->String(), "[1, 2, 3]");
}

TEST(ContainersTest, WalksSeeReplacedElementsButNotAddedOnes) {
  Ref<Array> a = A({I(1), I(2)});
  auto it = a->Iterate();
  ASSERT_TRUE(it->Next());
  // The element is replaced before the walk reaches it, so the iterator must read the store at
  // each step, not a copy taken at the start.
  ASSERT_FALSE(a->IndexSet(I(1), S("new")));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Value()->String(), "\"new\"");
  EXPECT_FALSE(it->Next());

  Ref<Map> m = M({{"a", I(1)}, {"b", I(2)}});
  auto mit = m->Iterate();
  // The key is added after the iterator has copied its two keys, so it must not be visited.
  ASSERT_FALSE(m->IndexSet(S("c"), I(3)));
  int visits = 0;
  while (mit->Next()) {
    visits++;
    // Hash order is unspecified, so "a" may come first or second. Erasing it before the value is
    // read gives undefined in both cases, and repeating the erase does nothing.
    m->Value().erase("a");
    if (mit->Key()->String() == "\"a\"") {
      EXPECT_EQ(mit->Value(), UndefinedValue);
    }
  }
  EXPECT_EQ(visits, 2) << "keys added during the walk are not visited";
  EXPECT_EQ(mit->TypeName(), "map-iterator");
}

}  // namespace
}  // namespace orvane::virla

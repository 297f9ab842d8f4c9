#include <gtest/gtest.h>

#include <thread>

#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/host.h"
#include "virla/object.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// Every test runs in a heap of its own, so what it records cannot mix with
// other tests' values.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Heap::Default().Collect();  // what earlier tests left to the default heap
    base_ = LiveObjects();
  }
  int64_t Live() const { return LiveObjects() - base_; }

  Heap heap_;
  Heap::Scope scope_{heap_};
  int64_t base_ = 0;
};

Ref<Array> SelfArray() {
  auto a = MakeRef<Array>(std::vector<Obj>{NewInt(1)});
  a->List()->items.push_back(a);
  return a;
}

TEST_F(ModelTest, AContainerHoldingItselfIsPrintedComparedCopiedAndConverted) {
  Ref<Array> a = SelfArray();
  EXPECT_EQ(a->String(), "[1, [...]]");
  auto m = MakeRef<Map>();
  ASSERT_FALSE(m->IndexSet(NewString("me"), m));
  EXPECT_EQ(m->String(), "{me: {...}}");
  auto e = MakeRef<Error>(MakeRef<Array>());
  As<Array>(e->Value())->List()->items.push_back(e);
  EXPECT_EQ(e->String(), "error: [error: ...]");

  Ref<Array> b = SelfArray();
  EXPECT_TRUE(a->Equals(b)) << "pairs already being compared count as equal";
  EXPECT_TRUE(a->Equals(a));
  auto c = MakeRef<Array>(std::vector<Obj>{NewInt(2)});
  c->List()->items.push_back(c);
  EXPECT_FALSE(a->Equals(c));

  Obj copy = a->Copy();
  ASSERT_NE(copy, Obj(a));
  EXPECT_EQ(*copy->IndexGet(NewInt(1)), copy) << "the copy holds itself, not the original";
  EXPECT_EQ(copy->String(), "[1, [...]]");

  HostValue hv = ToInterface(a);
  const auto& list = std::get<HostList>(hv);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(list[0]), 1);
  EXPECT_EQ(std::get<Obj>(list[1]), Obj(a)) << "the repeat is the object itself";
  EXPECT_EQ(CountObjects(a), 2);
  EXPECT_EQ(CountObjects(m), 1);
}

TEST_F(ModelTest, SharedElementsAreCopiedSeparately) {
  auto shared = MakeRef<Array>(std::vector<Obj>{NewInt(1)});
  auto outer = MakeRef<Array>(std::vector<Obj>{shared, shared});
  Obj copy = outer->Copy();
  EXPECT_NE(*copy->IndexGet(NewInt(0)), *copy->IndexGet(NewInt(1)));
}

TEST_F(ModelTest, AMillionDeepArrayIsPrintedComparedCopiedAndReleased) {
  constexpr int kDepth = 1000000;
  auto build = [] {
    Obj a = MakeRef<Array>();
    for (int i = 0; i < kDepth; i++) a = MakeRef<Array>(std::vector<Obj>{a});
    return a;
  };
  {
    Obj a = build();
    Obj b = build();
    const std::string text = a->String();
    EXPECT_EQ(text.size(), 2u * (kDepth + 1));
    EXPECT_EQ(text.substr(0, 3), "[[[");
    EXPECT_TRUE(a->Equals(b));
    Obj copy = a->Copy();
    EXPECT_TRUE(copy->Equals(a));
    EXPECT_EQ(CountObjects(a), kDepth + 1);
  }
  heap_.Collect();
  EXPECT_EQ(Live(), 0);
}

TEST_F(ModelTest, DeepHostValuesConvertAndFreeWithoutRecursion) {
  Obj a = MakeRef<Array>();
  for (int i = 0; i < 200000; i++) a = MakeRef<Array>(std::vector<Obj>{a});
  HostValue hv = ToInterface(a);
  const HostValue* cur = &hv;
  int depth = 0;
  while (const auto* list = std::get_if<HostList>(cur)) {
    if (list->empty()) break;
    cur = &(*list)[0];
    depth++;
  }
  EXPECT_EQ(depth, 200000);
}

TEST_F(ModelTest, CyclesBuiltManyTimesAreAllFreedWhenReleased) {
  for (int i = 0; i < 100000; i++) {
    // An array holding itself, a map holding an array that holds the map,
    // and a closure whose captured cell holds the closure.
    Ref<Array> a = SelfArray();
    auto m = MakeRef<Map>();
    auto inner = MakeRef<Array>(std::vector<Obj>{m});
    ASSERT_FALSE(m->IndexSet(NewString("x"), inner));
    auto fn = MakeRef<CompiledFunction>();
    auto cell = MakeRef<ObjectPtr>(NewInt(0));
    fn->Free.push_back(cell);
    *cell->Value() = fn;
    auto it = a->Iterate();  // an iterator keeps its array's store
  }
  heap_.Collect();
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(heap_.Roots(), 0u);
}

TEST_F(ModelTest, CollectionKeepsWhatIsStillHeld) {
  Ref<Array> kept = SelfArray();
  auto holder = MakeRef<Array>(std::vector<Obj>{kept});
  { Ref<Array> dropped = SelfArray(); }
  Obj tmp = holder;
  tmp = nullptr;  // records holder as a possible root while still held
  heap_.Collect();
  EXPECT_EQ(kept->String(), "[1, [...]]");
  EXPECT_EQ(holder->Len(), 1u);
  kept = nullptr;
  holder = nullptr;
  heap_.Collect();
  EXPECT_EQ(Live(), 0);
}

TEST_F(ModelTest, SharedObjectsAreLeftAloneByTheCollector) {
  Ref<Array> constant = SelfArray();
  MarkShared(constant);
  EXPECT_TRUE(constant->shared());
  EXPECT_TRUE(constant->List()->shared());
  heap_.Collect();
  Obj extra = constant;
  extra = nullptr;
  EXPECT_EQ(heap_.Roots(), 0u) << "shared objects are not recorded";
  heap_.Collect();
  EXPECT_EQ(constant->Len(), 2u);
  // The cycle lives as long as the shared graph: break it by hand.
  constant->List()->items.clear();
}

TEST_F(ModelTest, HandlesAreHeldAndReleasedFromSeveralThreadsAtOnce) {
  {
    Obj shared = MakeRef<Array>(std::vector<Obj>{NewInt(1), MakeRef<Map>()});
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([copy = shared]() mutable {
        for (int i = 0; i < 20000; i++) {
          Obj mine = copy;
          Obj elem = *mine->IndexGet(NewInt(1));
        }
        copy = nullptr;
      });
    }
    shared = nullptr;
  }
  Heap::Default().Collect();
  heap_.Collect();
  EXPECT_EQ(Live(), 0);
}

TEST_F(ModelTest, ObjectsMadeOnOneThreadAndFreedOnAnotherAreCounted) {
  std::vector<Obj> made;
  std::thread([&] {
    for (int i = 0; i < 1000; i++) made.push_back(i % 2 ? NewInt(i) : NewString("s"));
  }).join();
  EXPECT_EQ(Live(), 1000);
  // Freed on a thread that keeps the scalars' storage for reuse and ends.
  std::thread([&] {
    made.resize(500);
    Obj again = NewInt(7);
    EXPECT_EQ(Live(), 501);
  }).join();
  EXPECT_EQ(Live(), 500);
  made.clear();
  EXPECT_EQ(Live(), 0);
}

TEST_F(ModelTest, SingletonsAreImmortalAndCountNothing) {
  const uint32_t before = TrueValue->RefCount();
  { std::vector<Obj> many(1000, TrueValue); }
  EXPECT_EQ(TrueValue->RefCount(), before);
  EXPECT_EQ(Live(), 0);
}

TEST_F(ModelTest, ByteBudgetCountsWhatValuesHoldAndRefusesPastItsLimit) {
  // A text counts its object's block and its characters' block.
  const int64_t halfBytes = BlockBytes(sizeof(Str)) + BlockBytes(301);
  const int64_t wholeBytes = BlockBytes(sizeof(Str)) + BlockBytes(601);
  ByteBudget budget(halfBytes + wholeBytes + 500);
  ByteBudget::Scope scope(budget);
  const Obj half = NewString(std::string(300, 'a'));
  EXPECT_EQ(budget.Used(), halfBytes);
  {
    auto whole = half->BinaryOp(Op::Add, half);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(budget.Used(), halfBytes + wholeBytes);
    // Holding both, a third text of 601 bytes does not fit.
    auto more = half->BinaryOp(Op::Add, half);
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error(), ErrMemoryLimit);
  }
  // Freed bytes go back: the same concatenation fits again.
  EXPECT_EQ(budget.Used(), halfBytes);
  EXPECT_TRUE(half->BinaryOp(Op::Add, half).has_value());
  EXPECT_EQ(budget.Used(), halfBytes);
  EXPECT_EQ(budget.Peak(), halfBytes + wholeBytes);

  // A value made under one budget returns nothing to another; the one it
  // was made under keeps counting it (erring high, never low).
  Obj outlives = NewString(std::string(100, 'b'));
  {
    ByteBudget inner(1000);
    ByteBudget::Scope inner_scope(inner);
    outlives = nullptr;
    EXPECT_EQ(inner.Used(), 0);
  }
  EXPECT_EQ(budget.Used(), halfBytes + BlockBytes(sizeof(Str)) + BlockBytes(101));

  ByteBudget none(-1);
  EXPECT_FALSE(none.Check(int64_t{1} << 40));
  ByteBudget::Scope none_scope(none);
  EXPECT_EQ(ByteBudget::Current(), nullptr) << "an unlimited budget counts nothing";
}

// Statics are destroyed after the thread's own thread-local state: a value
// a static holds is released then, and must not reach that state.
TEST(ModelDeathTest, AStaticHoldingValuesIsReleasedAtExit) {
  EXPECT_EXIT(
      {
        static Obj held = [] {
          std::vector<Obj> inner;
          for (int i = 0; i < 100; ++i)
            inner.push_back(MakeRef<Array>(std::vector<Obj>{NewInt(i), NewString("x")}));
          return Obj(
              MakeRef<Array>(std::vector<Obj>{MakeRef<Array>(std::move(inner)), NewFloat(1.5)}));
        }();
        std::exit(held ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::virla

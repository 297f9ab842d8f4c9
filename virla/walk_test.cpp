#include "virla/walk.h"

#include <gtest/gtest.h>

#include "virla/containers.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// A host kind over a map store that equals only its own kind and copies as
// itself.
class Bag final : public MapStoreObject {
 public:
  explicit Bag(Ref<ObjectMap> store = MakeRef<ObjectMap>()) noexcept
      : MapStoreObject(std::move(store)) {}
  std::string TypeName() const override { return "bag"; }
  bool MayEqual(const Object& x) const override { return dynamic_cast<const Bag*>(&x) != nullptr; }
  std::pair<Obj, Ref<ObjectMap>> NewCopy() const override {
    auto store = MakeRef<ObjectMap>();
    return {MakeRef<Bag>(store), store};
  }
};

TEST(WalkTest, HostMapKindsHoldingThemselvesEndTheWalk) {
  auto bag = MakeRef<Bag>();
  bag->Value()["self"] = bag;
  EXPECT_EQ(bag->String(), "{self: {...}}");
  EXPECT_TRUE(bag->Equals(bag));
  Obj copy = bag->Copy();
  ASSERT_EQ(copy->TypeName(), "bag");
  auto* c = static_cast<Bag*>(copy.get());
  EXPECT_EQ(c->Value().at("self").get(), copy.get());
  EXPECT_NE(copy.get(), bag.get());

  // Inside a core map the host kind is still walked as a map.
  auto outer = MakeRef<Map>(ObjectMap::Entries{{"b", bag}});
  EXPECT_EQ(outer->String(), "{b: {self: {...}}}");
  c->Value().clear();
  bag->Value().clear();
}

TEST(WalkTest, HostMapKindsKeepTheirOwnEqualityRule) {
  auto entries = ObjectMap::Entries{{"k", NewInt(1)}};
  Obj bag = MakeRef<Bag>(MakeRef<ObjectMap>(entries));
  Obj same = MakeRef<Bag>(MakeRef<ObjectMap>(entries));
  Obj other = MakeRef<Bag>(MakeRef<ObjectMap>(ObjectMap::Entries{{"k", NewInt(2)}}));
  Obj map = MakeRef<Map>(entries);
  EXPECT_TRUE(bag->Equals(same));
  EXPECT_FALSE(bag->Equals(other));
  EXPECT_FALSE(bag->Equals(map));
  EXPECT_FALSE(map->Equals(bag));
  // Nested: a map holding a bag equals a map holding an equal bag only.
  Obj m1 = MakeRef<Map>(ObjectMap::Entries{{"x", bag}});
  Obj m2 = MakeRef<Map>(ObjectMap::Entries{{"x", same}});
  Obj m3 = MakeRef<Map>(ObjectMap::Entries{{"x", map}});
  EXPECT_TRUE(m1->Equals(m2));
  EXPECT_FALSE(m1->Equals(m3));
}

TEST(WalkTest, DeepHostMapNestingUsesNoCallStack) {
  Obj top = MakeRef<Bag>();
  for (int i = 0; i < 200000; ++i)
    top = MakeRef<Bag>(MakeRef<ObjectMap>(ObjectMap::Entries{{"n", top}}));
  EXPECT_EQ(top->String().size(), 1000002u);
  Obj copy = top->Copy();
  EXPECT_TRUE(top->Equals(copy));
  top = nullptr;
  copy = nullptr;
}

}  // namespace
}  // namespace orvane::virla

/*
 * Checks the list helpers on small literal lists, mostly as tables of input and expected result.
 * Where an operation gives up the order of the elements, the expected list either spells out the
 * exact new order or is compared sorted. Faults are checked too, for an index out of range and for
 * a destination that is too short.
 */
#include "util/kxslices/kxslices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::kxslices {
namespace {

using Strs = std::vector<std::string>;
using Ints = std::vector<int>;

TEST(DeleteTest, RemovalByPositionAndValue) {
  Strs l{"a", "b", "c"};
  Delete(l, 0);
  // The last element fills the hole, so "c" now comes before "b".
  EXPECT_EQ(l, (Strs{"c", "b"}));
  Delete(l, 1);
  EXPECT_EQ(l, (Strs{"c"}));
  EXPECT_THROW(Delete(l, 1), kxerr::Fault);

  struct Case {
    const char* name;
    Strs in;
    Strs want;  // sorted
  } all_cases[] = {
      {"two adjacent", {"A", "X", "X", "B"}, {"A", "B"}},
      {"none", {"A", "B"}, {"A", "B"}},
      {"only X", {"X", "X", "X"}, {}},
      {"X at the end moves into a hole", {"X", "A", "X"}, {"A"}},
  };
  // Taken by value because DeleteAllEqual edits the list in place.
  for (auto c : all_cases) {
    SCOPED_TRACE(c.name);
    DeleteAllEqual(c.in, "X");
    EXPECT_EQ(SortCopy(c.in), c.want);
  }

  Strs first{"X", "a", "X", "b"};
  DeleteFirstEqual(first, "X");
  // Only the X at position 0 goes. The last element "b" moves into its place, and the second X
  // stays.
  EXPECT_EQ(first, (Strs{"b", "a", "X"}));
  DeleteFirstEqual(first, "none");
  EXPECT_EQ(first, (Strs{"b", "a", "X"}));
}

TEST(SetOpsTest, TableOfCases) {
  struct Case {
    const char* name;
    Strs a, b;
    Strs diff, rdiff, inter;
  } cases[] = {
      {"overlap", {"a", "b", "c"}, {"b", "d"}, {"a", "c"}, {"d"}, {"b"}},
      {"duplicates kept", {"a", "a", "b"}, {"b"}, {"a", "a"}, {}, {"b"}},
      {"empty second", {"a", "b"}, {}, {"a", "b"}, {}, {}},
      {"empty first", {}, {"x"}, {}, {"x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Difference(c.a, c.b), c.diff);
    EXPECT_EQ(Intersection(c.a, c.b), c.inter);
    auto [l, r] = SymmetricDiff(c.a, c.b);
    EXPECT_EQ(l, c.diff);
    EXPECT_EQ(r, c.rdiff);
  }
  // With an empty input both come back as given, not as differences.
  auto [l, r] = SymmetricDiff(Strs{"a", "a"}, Strs{});
  EXPECT_EQ(l, (Strs{"a", "a"}));
  EXPECT_TRUE(r.empty());
}

TEST(SetOpsTest, UniqueInsertionAndUnion) {
  Ints l{1, 2};
  AddUnique(l, 2);
  AddUnique(l, 3);
  EXPECT_EQ(l, (Ints{1, 2, 3}));
  // A looser equality than ==, which makes 3 a duplicate of 1. In the union below 4 is appended, 6
  // and 8 then match that 4, and 3 matches the 1 from the first list.
  auto same_parity = [](int a, int b) { return a % 2 == b % 2; };
  Ints odd{1};
  AddUniqueFn(odd, 3, same_parity);
  EXPECT_EQ(odd, (Ints{1}));
  // Elements of b matched by earlier ones of b are skipped too.
  EXPECT_EQ(UnionFn(Ints{1}, Ints{4, 6, 3, 8}, same_parity), (Ints{1, 4}));
  EXPECT_EQ(UnionFn(Ints{1, 2}, Ints{2, 5, 5}, std::equal_to<int>()), (Ints{1, 2, 5}));
  EXPECT_EQ(Concat2(Ints{1}, Ints{2, 3}), (Ints{1, 2, 3}));
  EXPECT_EQ(Flatten(std::vector<Ints>{{1}, {}, {2, 3}}), (Ints{1, 2, 3}));
}

TEST(DeduplicateTest, KeepsFirstOfEachAndTheOrder) {
  Strs l{"b", "a", "B", "c", "A", "b"};
  // Compares first letters without regard to case, so "B" and "A" fall to the earlier "b" and "a",
  // whose spelling is kept.
  DeduplicateFunc(l, [](const std::string& x, const std::string& y) {
    return std::tolower(x[0]) == std::tolower(y[0]);
  });
  EXPECT_EQ(l, (Strs{"b", "a", "c"}));

  // A non-transitive eq is judged against dropped elements as well: 5 is
  // dropped as "near" 4, then 6 is near the dropped 5 and goes too.
  Ints n{4, 5, 6, 9};
  DeduplicateFunc(n, [](int x, int y) { return std::abs(x - y) == 1; });
  EXPECT_EQ(n, (Ints{4, 9}));
}

TEST(SmallOpsTest, TableOfCases) {
  Strs in{"b", "C", "a"};
  // Byte order puts the upper-case "C" before both lower-case letters.
  EXPECT_EQ(SortCopy(in), (Strs{"C", "a", "b"}));
  EXPECT_EQ(in, (Strs{"b", "C", "a"}));
  EXPECT_TRUE(SortCopy(Strs{}).empty());

  // When one list is a prefix of the other the result is the shorter length, so {1, 2} against {1,
  // 2, 3} gives 2 and an empty list against {1} gives 0. Only equal lists give -1.
  struct DiffCase {
    Ints a, b;
    ptrdiff_t want;
  } diffs[] = {
      {{1, 2}, {1, 2, 3}, 2}, {{1, 2}, {1, 2}, -1}, {{1, 3}, {1, 2, 3}, 1},
      {{}, {}, -1},           {{}, {1}, 0},
  };
  for (const auto& c : diffs) EXPECT_EQ(FindFirstDiff(c.a, c.b), c.want);
  // 1 and 3 are both odd and count as equal; 2 and 5 differ in parity, hence position 1.
  EXPECT_EQ(FindFirstDiffFn(Ints{1, 2}, Ints{3, 5}, [](int a, int b) { return a % 2 == b % 2; }),
            1);

  EXPECT_EQ(Last(Strs{"x", "y"}), "y");
  EXPECT_EQ(Last(Ints{}), 0);
  EXPECT_EQ(Trim(Ints{1, 2, 3}, 2), (Ints{1, 2}));
  EXPECT_EQ(Trim(Ints{1, 2}, 5), (Ints{1, 2}));
  EXPECT_EQ(Clone(Ints{4}), (Ints{4}));
}

TEST(BackCopyTest, MovesTowardTheEndSafely) {
  Ints dst{0, 0, 0, 0};
  // Four places less two elements gives an offset of 2, and the first two places keep their zeros.
  BackCopy(dst, Ints{1, 2});
  EXPECT_EQ(dst, (Ints{0, 0, 1, 2}));

  // Overlapping: shift the first three elements one place toward the end.
  Ints buf{1, 2, 3, 4};
  // Source and destination share places 1 and 2 of buf. Copying from the front would overwrite
  // each element before it is read and leave {1, 1, 1, 1}.
  BackCopy(std::span<int>(buf).subspan(1), std::span<const int>(buf.data(), 3));
  EXPECT_EQ(buf, (Ints{1, 1, 2, 3}));

  EXPECT_THAT(
      [&] {
        BackCopy(dst, Ints{1, 2, 3, 4, 5});
      },
      ::testing::ThrowsMessage<kxerr::Fault>("kxslices.BackCopy: dst slice is smaller than src"));
}

// Not convertible to a string view, so its text is taken from String().
struct Named {
  std::string n;
  std::string String() const { return "<" + n + ">"; }
};

TEST(TextsTest, ToStringsAndBuilder) {
  const std::vector<Named> l{{"a"}, {"b"}};
  EXPECT_EQ(ToStrings(l), (Strs{"<a>", "<b>"}));
  std::string b = "x=";
  // The text already in the builder stays, and the separator goes only between elements; an empty
  // list adds nothing.
  WriteToBuilderS(b, l, ", ");
  EXPECT_EQ(b, "x=<a>, <b>");
  WriteToBuilderS(b, std::vector<Named>{}, ", ");
  EXPECT_EQ(b, "x=<a>, <b>");
}

}  // namespace
}  // namespace orvane::kxslices

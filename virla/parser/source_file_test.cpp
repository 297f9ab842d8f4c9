/*
 * Tests the position arithmetic of file sets and files at its edges: first byte, end-of-file
 * position and one beyond. The sets are built with AddFile and AddLine first and only then
 * queried, the order that the concurrent test at the end relies on as well.
 */
#include "virla/parser/source_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::parser {
namespace {

// File a takes positions 1 to 11 and b takes 12 to 17, each including one end-of-file position.
// The next base is therefore 18, while Size() counts only the 10 + 5 bytes.
TEST(SourceFileSetTest, FilesFollowEachOtherWithoutGaps) {
  auto set = NewFileSet();
  EXPECT_EQ(set->Base, 1);
  SourceFile* a = set->AddFile("a", -1, 10);
  SourceFile* b = set->AddFile("b", -1, 5);
  EXPECT_EQ(a->Base, 1);
  EXPECT_EQ(b->Base, 12);
  EXPECT_EQ(set->Base, 18);
  EXPECT_EQ(set->Size(), 15);
  EXPECT_EQ(a->Set(), set.get());

  struct Case {
    Pos pos;
    const SourceFile* file;
  };
  // Both ends of each file, then positions that belong to none.
  const Case cases[] = {{kNoPos, nullptr}, {1, a},        {11, a},      {12, b},
                        {17, b},           {18, nullptr}, {-5, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    // Twice: once through the search, once through the last-file hint.
    EXPECT_EQ(set->File(c.pos), c.file);
    EXPECT_EQ(set->File(c.pos), c.file);
    if (c.file == nullptr) {
      const SourceFilePos p = set->Position(c.pos);
      EXPECT_FALSE(p.IsValid());
      EXPECT_EQ(p.Filename, "");
      EXPECT_EQ(p.String(), "-");
    }
  }
  EXPECT_EQ(set->Position(11).Filename, "a");
  EXPECT_EQ(set->Position(12).Filename, "b");
}

TEST(SourceFileTest, LinesAndColumns) {
  auto set = NewFileSet();
  const std::string src = "ab\ncd\n";
  SourceFile* f = set->AddFile("x", -1, static_cast<int>(src.size()));
  // A newline at i starts a line at i + 1. The last one, at 5, offers 6, which equals the size and
  // is ignored.
  for (int i = 0; i < static_cast<int>(src.size()); ++i) {
    if (src[i] == '\n') f->AddLine(i + 1);
  }
  // The final newline starts no line.
  EXPECT_EQ(f->Lines, (std::vector<int>{0, 3}));
  EXPECT_EQ(f->LineCount(), 2);
  EXPECT_EQ(f->Position(f->Base + 4).String(), "x:2:2");
  // The end-of-file position belongs to the last line: offset 6 less start 3, plus 1, is column 4.
  EXPECT_EQ(f->Position(f->Base + 6).String(), "x:2:4");
  EXPECT_EQ(f->Position(f->Base).String(), "x:1:1");
  EXPECT_EQ(set->Position(f->Base + 4).Offset, 4);
  EXPECT_EQ(f->LineStart(2), f->Base + 3);
  EXPECT_EQ(f->FileSetPos(6), f->Base + 6);
  EXPECT_EQ(f->Offset(f->Base + 5), 5);
  EXPECT_EQ(f->Position(kNoPos).String(), "-");

  // Recorded starts only grow.
  f->AddLine(2);
  // Equal to the last start, so a repeated offset adds no second entry.
  f->AddLine(3);
  EXPECT_EQ(f->Lines, (std::vector<int>{0, 3}));
}

TEST(SourceFilePosTest, TextForms) {
  struct Case {
    SourceFilePos pos;
    std::string text;
  };
  // The fields are name, offset, line and column; the offset never shows in the text.
  const Case cases[] = {
      {{"(main)", 0, 3, 15}, "(main):3:15"},
      {{"(main)", 0, 3, 0}, "(main):3"},
      {{"", 4, 2, 2}, "2:2"},
      {{"", 0, 2, 0}, "2"},
      {{"mod", 0, 0, 0}, "mod"},
      {{}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pos.String(), c.text);
}

TEST(SourceFileTest, MisuseIsAFault) {
  auto set = NewFileSet();
  // Covers positions 1 to 5 and moves the set's base to 6, so the explicit base 1 below would
  // overlap it.
  SourceFile* f = set->AddFile("x", -1, 4);
  // Returns the fault's message, or "no fault" so that a call that succeeds shows up as a plain
  // mismatch.
  auto fault_text = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const kxerr::Fault& fault) {
      return std::string(fault.error().Text());
    }
    return "no fault";
  };
  EXPECT_EQ(fault_text([&] { set->AddFile("y", 1, 1); }), "illegal base or size");
  EXPECT_EQ(fault_text([&] { set->AddFile("y", -1, -1); }), "illegal base or size");
  EXPECT_EQ(fault_text([&] { set->AddFile("y", -1, 0x7fffffff); }),
            "offset overflow (> 2G of source code in file set)");
  EXPECT_EQ(fault_text([&] { (void)f->LineStart(0); }),
            "illegal line number (line numbering starts at 1)");
  EXPECT_EQ(fault_text([&] { (void)f->LineStart(2); }), "illegal line number");
  EXPECT_EQ(fault_text([&] { (void)f->FileSetPos(5); }), "illegal file offset");
  EXPECT_EQ(fault_text([&] { (void)f->Offset(f->Base + 5); }), "illegal SourcePos value");
  EXPECT_EQ(fault_text([&] { (void)f->Position(f->Base + 5); }), "illegal SourcePos value");
}

TEST(SourceFileSetTest, ConcurrentLookupsAgree) {
  auto set = NewFileSet();
  std::vector<SourceFile*> files;
  for (int i = 0; i < 8; ++i) {
    SourceFile* f = set->AddFile("f" + std::to_string(i), -1, 100);
    // Starts at 0, 10 and so on up to 90 make ten lines per file.
    for (int off = 10; off < 100; off += 10) f->AddLine(off);
    files.push_back(f);
  }
  std::vector<std::jthread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; n < 20000; ++n) {
        // At the same n the four threads ask for different files, so they keep replacing each
        // other's last-file hint.
        const SourceFile* f = files[(n + t) % files.size()];
        // Runs through 0 to 100, where 100 is the end-of-file position.
        const int off = (n * 7) % 101;
        const SourceFilePos p = set->Position(f->Base + off);
        if (p.Filename != f->Name || p.Offset != off || p.Line != std::min(off / 10, 9) + 1)
          ++wrong;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvane::virla::parser

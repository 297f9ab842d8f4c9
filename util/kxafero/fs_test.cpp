#include "util/kxafero/fs.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "util/kxafero/kxafero.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::kxafero {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

// Every write operation of a view, by name, for tables of refusals.
struct WriteOp {
  const char* name;
  std::function<kxerr::Error(Fs&, const std::string&)> run;
};

const std::vector<WriteOp>& WriteOps() {
  static const std::vector<WriteOp> kOps = {
      {"create",
       [](Fs& f, const std::string& n) {
         auto r = f.Create(n);
         return r ? kxerr::Error() : r.error();
       }},
      {"append",
       [](Fs& f, const std::string& n) {
         auto r = f.OpenFile(n, O_WRONLY | O_APPEND, 0);
         return r ? kxerr::Error() : r.error();
       }},
      {"mkdir", [](Fs& f, const std::string& n) { return f.Mkdir(n, 0755); }},
      {"mkdirall", [](Fs& f, const std::string& n) { return f.MkdirAll(n + "/deeper", 0755); }},
      {"chmod", [](Fs& f, const std::string& n) { return f.Chmod(n, 0777); }},
      {"remove", [](Fs& f, const std::string& n) { return f.Remove(n); }},
      {"removeall", [](Fs& f, const std::string& n) { return f.RemoveAll(n); }},
      {"rename-from", [](Fs& f, const std::string& n) { return f.Rename(n, "renamed"); }},
      {"symlink", [](Fs& f, const std::string& n) { return f.Symlink("target", n); }},
      {"link-to", [](Fs& f, const std::string& n) { return Link(f, "inside", n); }},
      {"symlink-helper", [](Fs& f, const std::string& n) { return Symlink(f, "target", n); }},
  };
  return kOps;
}

// Lists a tree as "path:mode:content" lines, to compare before and after.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> out;
  (void)kxfs::WalkDir(root, [&](const std::string& prefix, const std::string& rel, const FileInfo* e,
                                const kxerr::Error&) -> kxerr::Error {
    std::string line = rel + ":" + std::to_string(e->mode);
    if (e->IsRegular()) line += ":" + ReadFile(prefix + rel);
    out.push_back(line);
    return {};
  });
  return out;
}

TEST(BasePathFsTest, NamesOutsideTheBaseAreRefused) {
  TempDir d;
  ASSERT_FALSE(kxfs::MkdirAll(d / "base", 0755));
  ASSERT_FALSE(kxfs::MkdirAll(d / "base2", 0755));
  WriteFile(d / "outside", "keep");
  WriteFile(d / "base2/x", "keep");
  WriteFile(d / "base/inside", "in");
  auto view = NewBasePathFs(NewOsFs(), d / "base");
  const auto before = Snapshot(d.Path());

  for (const std::string name : {"../outside", "a/../../outside", "..", "../base2/x", "../base2"}) {
    for (const auto& op : WriteOps()) {
      SCOPED_TRACE(name + " " + op.name);
      auto err = op.run(*view, name);
      EXPECT_TRUE(kxerr::Is(err, kxos::ErrNotExist)) << err.Text();
    }
    SCOPED_TRACE(name);
    EXPECT_TRUE(kxerr::Is(view->Stat(name).error(), kxos::ErrNotExist));
    EXPECT_TRUE(kxerr::Is(view->Open(name).error(), kxos::ErrNotExist));
    EXPECT_TRUE(kxerr::Is(view->ReadDir(name).error(), kxos::ErrNotExist));
  }
  EXPECT_EQ(Snapshot(d.Path()), before);
  EXPECT_EQ(view->Stat("../outside").error().Text(), "stat ../outside: file does not exist");

  // Absolute names are taken inside the base.
  auto f = view->Create("/abs");
  ASSERT_TRUE(f);
  EXPECT_TRUE(*kxfs::Exists(d / "base/abs"));
  EXPECT_EQ(*view->RealPath("/x/../y"), d / "base/y");
  EXPECT_EQ(*view->RealPath("."), d.Path() + "/base");
}

TEST(BasePathFsTest, NestedViewsGiveTheFullPath) {
  TempDir d;
  ASSERT_FALSE(kxfs::MkdirAll(d / "a/b/c", 0755));
  auto outer = NewBasePathFs(NewOsFs(), d / "a");
  auto inner = NewBasePathFs(outer, "b");
  EXPECT_EQ(*FullBaseFsPath(*inner, "c/f"), d / "a/b/c/f");
  // The inner view cannot climb into the outer one.
  EXPECT_TRUE(kxerr::Is(FullBaseFsPath(*inner, "../x").error(), kxos::ErrNotExist));
  ASSERT_FALSE(inner->MkdirAll("c/d", 0755));
  EXPECT_TRUE(*kxfs::DirExists(d / "a/b/c/d"));
}

TEST(ReadOnlyFsTest, RefusesEveryWriteAndReads) {
  TempDir d;
  WriteFile(d / "inside", "in");
  WriteFile(d / "file", "data");
  auto ro = NewBasePathFs(NewReadOnlyFs(NewOsFs()), d.Path());
  const auto before = Snapshot(d.Path());
  for (const auto& op : WriteOps()) {
    SCOPED_TRACE(op.name);
    auto err = op.run(*ro, "file");
    EXPECT_TRUE(kxerr::Is(err, kxos::ErrPermission)) << err.Text();
  }
  EXPECT_EQ(Snapshot(d.Path()), before);
  EXPECT_EQ(ro->Chmod("file", 0).Text(), "chmod " + d / "file" + ": operation not permitted");

  auto f = ro->Open("file");
  ASSERT_TRUE(f);
  EXPECT_EQ(ro->Stat("file")->size, 4);
  EXPECT_EQ(ro->ReadDir(".")->size(), 2u);
}

}  // namespace
}  // namespace orvane::kxafero

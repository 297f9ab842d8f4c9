/*
 * Exercises the base-path and read-only views on real temporary directories, with kxfs helpers
 * checking the result from outside the view. Refusals are driven by one table of write operations,
 * run against a name, and a snapshot of the tree before and after shows that nothing changed. The
 * BeneathTest cases run twice, once with the kernel resolving names and once with the
 * element-by-element walk. An Error is true when it holds a failure while a Result is true on
 * success, so EXPECT_FALSE around a write means it must succeed.
 */
#include "util/kxafero/fs.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "util/kxafero/kxafero.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxio/kxio.h"

namespace orvane::kxafero {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

// Every write operation of a view, by name, for tables of refusals.
struct WriteOp {
  const char* name;
  // The string is the name under test: the source for rename-from, but the new name for the link
  // and symlink rows.
  std::function<kxerr::Error(Fs&, const std::string&)> run;
};

// The row names are also matched as text by LinksOutOfTheBaseNameNothing to skip some rows, so
// renaming or adding one can change what that test covers.
const std::vector<WriteOp>& WriteOps() {
  static const std::vector<WriteOp> kOps = {
      {"create",
       [](Fs& f, const std::string& n) {
         auto r = f.Create(n);
         return r ? kxerr::Error() : r.error();
       }},
      {"append",
       [](Fs& f, const std::string& n) {
         // There is no O_CREAT here, so this row needs an existing file to get as far as writing;
         // the permission bits are then unused.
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
    // The mode is part of the line so that a chmod that slipped through shows up even when names
    // and contents are equal. For a link only its own name and mode are recorded, not its target.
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

  // "a/../../outside" cleans to "../outside" although no "a" exists. The base2 names catch a check
  // by bare text prefix, since the path of base2 also begins with the path of base.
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
  // This comparison has to come before the Create below, which does add a file to the tree.
  EXPECT_EQ(Snapshot(d.Path()), before);
  // The view's own refusal shows the name as the caller gave it, without the path of the base.
  EXPECT_EQ(view->Stat("../outside").error().Text(), "stat ../outside: file does not exist");

  // Absolute names are taken inside the base.
  auto f = view->Create("/abs");
  ASSERT_TRUE(f);
  EXPECT_TRUE(*kxfs::Exists(d / "base/abs"));
  // The name is cleaned to "/y" first and then placed below the base, so the ".." never reaches
  // the base itself.
  EXPECT_EQ(*view->RealPath("/x/../y"), d / "base/y");
  EXPECT_EQ(*view->RealPath("."), d.Path() + "/base");
}

// Links below the base that lead out of it, as a client or a command may
// place them: to a directory outside, as the item itself, and relative.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch applies to every view in the process, hence the reset in TearDown; otherwise
    // later tests would inherit the walk.
    SetBeneathWalkOnlyForTesting(GetParam());
    ASSERT_FALSE(kxfs::MkdirAll(d_ / "base/in", 0755));
    ASSERT_FALSE(kxfs::MkdirAll(d_ / "out/dir", 0755));
    WriteFile(d_ / "out/secret.txt", "secret");
    WriteFile(d_ / "out/dir/x", "secret");
    WriteFile(d_ / "base/in/item", "inside");
    ASSERT_FALSE(kxfs::Symlink(d_ / "out", d_ / "base/link"));
    ASSERT_FALSE(kxfs::Symlink(d_ / "out/secret.txt", d_ / "base/in/stored"));
    // A relative target counts from the directory holding the link: base/in, up two levels, then
    // out/secret.txt. The link "up" sits one level higher and so needs a single "..".
    ASSERT_FALSE(kxfs::Symlink("../../out/secret.txt", d_ / "base/in/relative"));
    ASSERT_FALSE(kxfs::Symlink("../out", d_ / "base/up"));
  }
  void TearDown() override { SetBeneathWalkOnlyForTesting(false); }

  TempDir d_;
};

TEST_P(BeneathTest, LinksOutOfTheBaseNameNothing) {
  for (auto view : {std::shared_ptr<Fs>(NewBasePathFs(NewOsFs(), d_ / "base", true)),
                    std::shared_ptr<Fs>(NewBasePathFs(NewReadOnlyFs(NewOsFs()), d_ / "base", true))}) {
    const auto before = Snapshot(d_.Path());
    for (const std::string name : {"link/secret.txt", "in/stored", "in/relative", "up/secret.txt", "link/dir",
                                   "link/dir/x", "link", "/link/secret.txt"}) {
      SCOPED_TRACE(view->Name() + " " + name);
      EXPECT_TRUE(kxerr::Is(view->Open(name).error(), kxos::ErrNotExist)) << name;
      EXPECT_TRUE(kxerr::Is(view->Stat(name).error(), kxos::ErrNotExist));
      EXPECT_TRUE(kxerr::Is(view->OsPath(name, false).error(), kxos::ErrNotExist));
      auto list = view->ReadDir(name);
      EXPECT_FALSE(list) << "listed " << (list ? list->size() : 0) << " entries";
      for (const auto& op : WriteOps()) {
        // op.name is a char pointer; a string_view on one side makes the comparison go by text and
        // not by address. The prefix covers both symlink and symlink-helper.
        if (std::string_view(op.name).starts_with("symlink") || op.name == std::string_view("remove") ||
            op.name == std::string_view("removeall") || op.name == std::string_view("rename-from"))
          continue;  // these act on the link itself, below
        SCOPED_TRACE(op.name);
        EXPECT_TRUE(op.run(*view, name)) << "a write through the link succeeded";
      }
    }
    EXPECT_EQ(Snapshot(d_.Path()), before) << "nothing outside (nor inside) changed";
  }
  auto view = NewBasePathFs(NewOsFs(), d_ / "base", true);
  // Through a link out of the base nothing is removed, renamed or made.
  EXPECT_FALSE(view->RemoveAll("link/dir")) << "names nothing, so nothing is left to remove";
  // RemoveAll counts a name that resolves to nothing as done, whereas Remove, Rename and Symlink
  // must report an error for it.
  EXPECT_TRUE(view->Remove("link/secret.txt"));
  EXPECT_TRUE(view->Rename("link/secret.txt", "taken"));
  EXPECT_TRUE(view->Symlink("x", "link/new"));
  EXPECT_EQ(ReadFile(d_ / "out/secret.txt"), "secret");
  EXPECT_EQ(ReadFile(d_ / "out/dir/x"), "secret");
  EXPECT_FALSE(*kxfs::Exists(d_ / "out/new"));
  // The links themselves are the view's to see and remove.
  auto st = view->Lstat("in/stored");
  // Lstat, Readlink and the removals leave the last element unfollowed, so a link lying in a real
  // directory of the base can be reached even though its target cannot.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->IsSymlink());
  EXPECT_EQ(*view->Readlink("in/relative"), "../../out/secret.txt");
  EXPECT_FALSE(view->Remove("in/stored"));
  EXPECT_FALSE(view->RemoveAll("link"));
  EXPECT_EQ(ReadFile(d_ / "out/secret.txt"), "secret");
  EXPECT_TRUE(*kxfs::DirExists(d_ / "out/dir"));
}

TEST_P(BeneathTest, EverythingBelowTheBaseStillWorks) {
  auto view = NewBasePathFs(NewOsFs(), d_ / "base", true);
  ASSERT_FALSE(view->MkdirAll("a/b/c", 0750));
  {
    // O_EXCL makes the first open succeed only because the file is new; the same call after the
    // block must fail with ErrExist.
    auto f = view->OpenFile("a/b/c/f", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_FALSE(kxio::WriteTo(**f, std::string_view("data")).err);
    ASSERT_FALSE((*f)->Close());
  }
  EXPECT_TRUE(kxerr::Is(view->OpenFile("a/b/c/f", O_WRONLY | O_CREAT | O_EXCL, 0600).error(), kxos::ErrExist));
  EXPECT_EQ(ReadFile(d_ / "base/a/b/c/f"), "data");
  EXPECT_EQ(view->Stat("/a/b/c/f")->size, 4);
  EXPECT_EQ(view->Stat("a/b/c/f")->name, "f");
  EXPECT_EQ(view->ReadDir("a/b/c")->size(), 1u);
  // Four entries: "a" made above, plus in, link and up from SetUp. Links that lead out are still
  // listed, as a listing does not follow them.
  EXPECT_EQ(view->ReadDir("")->size(), 4u);
  ASSERT_FALSE(view->Chmod("a/b/c/f", 0640));
  EXPECT_EQ(view->Stat("a/b/c/f")->Perm(), 0640u);
  ASSERT_FALSE(view->Rename("a/b/c/f", "a/g"));
  // The target "g" counts from the link's directory, so a/to-g leads to a/g and stays below the
  // base.
  ASSERT_FALSE(view->Symlink("g", "a/to-g"));
  EXPECT_EQ(*view->OsPath("a/g", true), d_ / "base/a/g");
  // A link that stays below the base is followed where the kernel resolves
  // beneath; the walk follows none.
  auto viaLink = view->Stat("a/to-g");
  if (GetParam()) {
    EXPECT_TRUE(kxerr::Is(viaLink.error(), kxos::ErrNotExist));
  } else {
    ASSERT_TRUE(viaLink) << viaLink.error().Text();
    // Size 4 is that of "data" in a/g, which shows the link was followed; the link itself would
    // give 1, the length of "g".
    EXPECT_EQ(viaLink->size, 4);
  }
  // Here the name lies inside the base and the system reports it missing, so the text carries the
  // full path, unlike the view's own refusal. The / binds tighter than the +, so the path is
  // joined first.
  EXPECT_EQ(view->Stat("missing/x").error().Text(), "stat " + d_ / "base/missing/x" + ": no such file or directory");
  ASSERT_FALSE(view->RemoveAll("a"));
  EXPECT_FALSE(*kxfs::Exists(d_ / "base/a"));
  EXPECT_FALSE(view->RemoveAll("a")) << "a missing name is removed already";
}

TEST_P(BeneathTest, AViewWithoutConfinedLinksFollowsThemAnywhere) {
  auto view = NewBasePathFs(NewOsFs(), d_ / "base");
  auto f = view->Open("link/secret.txt");
  ASSERT_TRUE(f) << f.error().Text();
  // Size 6 is the length of "secret", read through a link out of the base. The outcome is the same
  // under both parameters, as the walk concerns confined views.
  EXPECT_EQ(view->Stat("in/stored")->size, 6);
}

// The kernel reads a name only up to its first NUL: a name holding one
// must be refused, not taken for the file before the NUL, by every view
// and every operation.
TEST_P(BeneathTest, NamesHoldingANulAreRefused) {
  // Seven characters and the NUL make 8. The length must be given, or the string would end before
  // the NUL and name the existing in/item, for which the calls could succeed.
  const std::string name("in/item\0", 8);
  for (auto view : {std::shared_ptr<Fs>(NewBasePathFs(NewOsFs(), d_ / "base", true)),
                    std::shared_ptr<Fs>(NewBasePathFs(NewOsFs(), d_ / "base", false)),
                    std::shared_ptr<Fs>(NewBasePathFs(NewReadOnlyFs(NewOsFs()), d_ / "base", true)),
                    NewOsFs()}) {
    SCOPED_TRACE(view->Name());
    // The operating-system back end has no base, so it needs the full path; appending a
    // std::string keeps the NUL.
    const std::string n = view->Name() == "OsFs" ? (d_ / "base/") + name : name;
    const auto before = Snapshot(d_.Path());
    // ErrPermission counts too, because a read-only layer may refuse a write whatever the name.
    // ErrNotExist does not: the name must be rejected as invalid, not looked up.
    auto refused = [](const kxerr::Error& err) { return kxos::ErrnoOf(err) == EINVAL || kxerr::Is(err, kxos::ErrPermission); };
    auto none = [&](const auto& r) { return !r && refused(r.error()); };
    EXPECT_TRUE(none(view->Open(n))) << "the file before the NUL was opened";
    EXPECT_TRUE(none(view->OpenRegular(n)));
    EXPECT_TRUE(none(view->Stat(n)));
    EXPECT_TRUE(none(view->Lstat(n)));
    EXPECT_TRUE(none(view->ReadDir(std::string("in\0", 3))));
    EXPECT_TRUE(none(view->OsPath(n, false)));
    for (const auto& op : WriteOps()) {
      SCOPED_TRACE(op.name);
      EXPECT_TRUE(refused(op.run(*view, n)));
    }
    // Here the NUL is in the target text while the new name is valid, so the target needs a check
    // of its own.
    EXPECT_TRUE(refused(view->Symlink(std::string("x\0", 2), "in/newlink")));
    EXPECT_EQ(Snapshot(d_.Path()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(ResolveBeneath, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ComponentWalk" : "Kernel"; });

TEST(BasePathFsTest, NestedViewsGiveTheFullPath) {
  TempDir d;
  ASSERT_FALSE(kxfs::MkdirAll(d / "a/b/c", 0755));
  auto outer = NewBasePathFs(NewOsFs(), d / "a");
  // The inner base is a name in the outer view's terms: "c/f" becomes "b/c/f" there, and then
  // a/b/c/f below the temporary directory.
  auto inner = NewBasePathFs(outer, "b");
  EXPECT_EQ(*FullBaseFsPath(*inner, "c/f"), d / "a/b/c/f");
  // The inner view cannot climb into the outer one.
  EXPECT_TRUE(kxerr::Is(FullBaseFsPath(*inner, "../x").error(), kxos::ErrNotExist));
  ASSERT_FALSE(inner->MkdirAll("c/d", 0755));
  EXPECT_TRUE(*kxfs::DirExists(d / "a/b/c/d"));
}

TEST(ReadOnlyFsTest, RefusesEveryWriteAndReads) {
  TempDir d;
  // The link-to row takes "inside" as its source and the other rows aim at "file"; both exist, so
  // a refusal cannot be put down to a missing file.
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
  // The base view has already turned "file" into a full path when the read-only layer below
  // refuses it, so the message shows that path.
  EXPECT_EQ(ro->Chmod("file", 0).Text(), "chmod " + d / "file" + ": operation not permitted");

  auto f = ro->Open("file");
  ASSERT_TRUE(f);
  EXPECT_EQ(ro->Stat("file")->size, 4);
  EXPECT_EQ(ro->ReadDir(".")->size(), 2u);
}

}  // namespace
}  // namespace orvane::kxafero

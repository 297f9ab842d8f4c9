// The fill of a working directory on real files: rules of every type, zip
// archives with hostile entries, zip entries over placed blobs, and a
// directory in which a command planted links and special files. Stored
// blob files never change, and nothing outside the directory is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "controllers/datactl/storagectl/workdir_test_support.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/kxfs_testing.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::WriteFile;
using qxapi::ResourceID;
using Filled = kx::Result<FillResult>;

// Entry names reach the archive builder as given, so a case can ask for names such as "../../../y"
// or "/etc/x".
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  WriteFile(path, testing::ZipOf(entries), 0644);
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it leads to. The result
// holds the file type bits as well as the permissions, so callers mask it with 0777 or 07777, or
// test it with S_ISREG. A missing path gives 0, which fails those checks.
uint32_t lstatModeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

kinds::WorkdirFillRule Rule(std::string type, std::string path, uint32_t perms = 0644) {
  kinds::WorkdirFillRule r;
  r.Type = std::move(type);
  r.Path = std::move(path);
  r.Permissions = perms;
  return r;
}
kinds::WorkdirFillRule FileRule(std::string path, std::string blob) {
  auto r = Rule("file", std::move(path));
  r.BlobKey = std::move(blob);
  return r;
}
kinds::WorkdirFillRule Zip(std::string path, std::string blob, std::vector<kinds::ArchiveExtractRule> extract = {}) {
  // Permissions is 0 here, unlike the 0644 that the file and content builders default to.
  auto r = Rule("archive", std::move(path), 0);
  r.BlobKey = std::move(blob);
  r.ArchiveType = "zip";
  // Without extract rules the field stays as constructed, which is how most cases here unpack the
  // whole archive below the rule's path.
  if (!extract.empty()) r.ExtractRules = std::move(extract);
  return r;
}
kinds::WorkdirFillRule Content(std::string path, std::string text, uint32_t perms = 0644) {
  auto r = Rule("content", std::move(path), perms);
  r.Content = std::vector<uint8_t>(text.begin(), text.end());
  return r;
}

// A storage root with the stored files "archive/data" (a text) and
// "archive/arc.zip", the working directory "workdirs/0x1", and a directory
// "outside" beside the root that nothing may reach.
class Fill : public ::testing::Test {
 public:
  // An error object is true when it holds an error, so ASSERT_FALSE around these calls means that
  // the call succeeded. This runs before every test of the fixture, each with a new temporary
  // directory.
  void SetUp() override {
    ASSERT_FALSE(kxfs::MkdirAll(Root("archive"), 0755));
    ASSERT_FALSE(kxfs::MkdirAll(Root("workdirs/0x1"), 0700));
    ASSERT_FALSE(kxfs::MkdirAll(Outside(""), 0755));
    WriteFile(Root("archive/data"), "stored data", 0644);
    // The only entry of "outside". The table test relies on that when it expects exactly one name
    // there after each case.
    WriteFile(Outside("secret"), "do not touch", 0600);
    fs.RootPath = tmp / "root";
    fs.UseHardlinks.value = "auto";
  }

  std::string Root(const std::string& rel) const { return tmp / ("root/" + rel); }
  // An empty rel gives the working directory itself with a trailing slash, which the loops below
  // use to remove and recreate it.
  std::string WD(const std::string& rel) const { return Root("workdirs/0x1/" + rel); }
  std::string Outside(const std::string& rel) const { return tmp / ("outside/" + rel); }

  // Runs one fill with both blobs known to the request, whether or not a rule uses them: a rule's
  // BlobKey "data" or "arc" leads to a resource ID in the request and to a stored path and size in
  // the map. The environment points at the fixture's fs, so a hard-link setting changed between
  // runs counts from the next run on.
  Filled Run(std::vector<kinds::WorkdirFillRule> rules, std::string location = "workdirs/0x1") {
    kinds::WorkdirFillStorageV1 req;
    req.Workdir.Storage.Location = location;
    req.Rules.Rules = std::move(rules);
    req.Blobs = {{"data", ResourceID(0x10)}, {"arc", ResourceID(0x11)}};
    std::map<std::string, kinds::StorageBlobV1> blobs;
    blobs["data"].id = ResourceID(0x10);
    blobs["data"].path = "archive/data";
    blobs["data"].size_bytes = kxjson::BigUInt<uint64_t>(data_size);
    blobs["arc"].id = ResourceID(0x11);
    blobs["arc"].path = "archive/arc.zip";
    struct stat arc {};
    // The archive's real size is recorded unless a test sets arc_size, so ordinary cases pass the
    // size check. With no archive on the disk the size is 0, which does not matter to cases
    // without an archive rule.
    const uint64_t stored = ::stat(Root("archive/arc.zip").c_str(), &arc) == 0 ? static_cast<uint64_t>(arc.st_size) : 0;
    blobs["arc"].size_bytes = kxjson::BigUInt<uint64_t>(arc_size.value_or(stored));
    FillEnv env;
    env.fs = &fs;
    env.storage_id = "main";
    env.report_broken = [this](ResourceID id, const kxerr::Error& err) {
      broken.emplace_back(id, std::string(err.Text()));
    };
    return fillWorkdir(env, blobs, {{"v", {'v', '1'}}}, req);
  }

  kxfs::testing::TempDir tmp;
  cfg::FSStorageConfig fs;
  uint64_t data_size = 11;  // the blob's recorded size: that of "stored data"
  std::optional<uint64_t> arc_size;  // the archive's recorded size; none: its file's
  // Filled by the callback that Run hands to the fill, one pair of blob and error text per report.
  // It grows over several runs in one test, so a loop clears it before each round.
  std::vector<std::pair<ResourceID, std::string>> broken;
};

TEST_F(Fill, HostileDirectoriesAndArchives) {
  struct Case {
    std::string name;
    // An ASSERT that fails in here ends only this callback, not the test: the fill still runs
    // afterwards. It may be null when the case needs nothing planted.
    std::function<void(Fill&)> plant;  // what a command left, and the zip
    std::function<std::vector<kinds::WorkdirFillRule>()> rules;
    std::string err;  // a part of the fill error; "" for success
    // Called after failed fills too, so a case that expects an error must not dereference the
    // result it is given.
    std::function<void(Fill&, const Filled&)> check;
  };
  const std::string leadsOut = "path leads out of the working directory";
  const Case cases[] = {
      {"zip entries that climb land inside the rule's path",
       [](Fill& f) {
         // Each ".." stops at the rule's path instead of rising above it. "a/../../x" enters a,
         // returns to "dst", cannot go higher and ends as "dst/x"; "../../../y" ends as "dst/y" in
         // the same way.
         WriteZip(f.Root("archive/arc.zip"), {{"a/../../x", "1"}, {"../../../y", "2"}});
       },
       [] { return std::vector{Zip("dst", "arc")}; }, "",
       [](Fill& f, const Filled&) {
         EXPECT_EQ(ReadFile(f.WD("dst/x")), "1");
         EXPECT_EQ(ReadFile(f.WD("dst/y")), "2");
       }},
      {"an absolute zip entry fails the rule",
       [](Fill& f) {
         // A leading slash is not cut off the way climbing parts are: the rule fails, and the
         // error names the working directory first and the offending entry last.
         WriteZip(f.Root("archive/arc.zip"), {{"/etc/x", "1"}});
       },
       [] { return std::vector{Zip("dst", "arc")}; },
       "failed to fill working directory \"workdirs/0x1\": wrong zip archive contents: found "
       "absolute file name "
       "\"/etc/x\"",
       nullptr},
      {"a zip entry over a placed blob replaces it",
       [](Fill& f) {
         WriteZip(f.Root("archive/arc.zip"), {{"a.txt", "from zip"}});
       },
       [] {
         // The directory rule comes first because a file rule does not create the missing parents
         // of its target. The archive then unpacks over the file the blob was placed in.
         return std::vector{Rule("dir", "in", 0755), FileRule("in/a.txt", "data"),
                            Zip("in", "arc")};
       },
       "",
       [](Fill& f, const Filled& r) {
         EXPECT_EQ(ReadFile(f.WD("in/a.txt")), "from zip");
         // Both blobs are held, the "data" blob too, although its placed file has been replaced by
         // the entry from the archive.
         EXPECT_EQ(r->holds.size(), 2u);
       }},
      {"a zip entry over a placed blob replaces it, hard links off",
       [](Fill& f) {
         // Set here and not before the loop, because the loop puts the setting back to "auto"
         // ahead of each plant.
         f.fs.UseHardlinks.value = "never";
         WriteZip(f.Root("archive/arc.zip"), {{"a.txt", "from zip"}});
       },
       [] {
         return std::vector{Rule("dir", "in", 0755), FileRule("in/a.txt", "data"),
                            Zip("in", "arc")};
       },
       "",
       [](Fill& f, const Filled&) {
         // A link would fail this check. Had the entry been written through a link to the stored
         // file, the loop's closing checks on "archive/data" would fail as well.
         EXPECT_TRUE(S_ISREG(lstatModeOf(f.WD("in/a.txt"))));
         EXPECT_EQ(ReadFile(f.WD("in/a.txt")), "from zip");
       }},
      {"an existing file keeps its mode when an entry rewrites it",
       [](Fill& f) {
         WriteZip(f.Root("archive/arc.zip"), {{"a", "new"}});
         WriteFile(f.WD("a"), "old", 0600);
       },
       [] { return std::vector{Zip(".", "arc")}; }, "",
       [](Fill& f, const Filled&) {
         EXPECT_EQ(ReadFile(f.WD("a")), "new");
         // The mask 07777 covers the setuid, setgid and sticky bits too, so the mode must be
         // exactly the planted 0600.
         EXPECT_EQ(lstatModeOf(f.WD("a")) & 07777, 0600u);
       }},
      {"a planted directory link stops a zip entry",
       [](Fill& f) {
         WriteZip(f.Root("archive/arc.zip"), {{"out/evil", "x"}});
         // If the link were followed, "out/evil" would be created as "outside/evil" and the count
         // of entries there would be 2.
         ASSERT_EQ(::symlink(f.Outside("").c_str(), f.WD("out").c_str()), 0);
       },
       [] { return std::vector{Zip(".", "arc")}; }, leadsOut, nullptr},
      {"a planted directory link stops an extract rule's absolute destination",
       [](Fill& f) {
         WriteZip(f.Root("archive/arc.zip"), {{"tool", "x"}});
         ASSERT_EQ(::symlink(f.Outside("").c_str(), f.WD("bin").c_str()), 0);
       },
       [] {
         // A destination with a leading slash counts from the working directory and not from the
         // rule's path: "/bin/tool" of the rule "sub" means "bin/tool", which meets the planted
         // link. Below "sub" there would be no link to stop it.
         return std::vector{Zip("sub", "arc", {{.src_path = "tool", .dst_path = "/bin/tool"}})};
       },
       leadsOut, nullptr},
      {"a planted link to an outside file is not written or chmodded",
       [](Fill& f) { ASSERT_EQ(::symlink(f.Outside("secret").c_str(), f.WD("leak").c_str()), 0); },
       [] { return std::vector{Content("leak", "overwrite", 0777)}; }, leadsOut, nullptr},
      {"a planted link stops a file rule without calling the blob broken",
       [](Fill& f) { ASSERT_EQ(::symlink(f.Outside("").c_str(), f.WD("out").c_str()), 0); },
       [] { return std::vector{FileRule("out/blob", "data")}; }, leadsOut,
       [](Fill& f, const Filled&) { EXPECT_TRUE(f.broken.empty()); }},
      {"a planted link to an outside file at a file rule's target fails the rule",
       [](Fill& f) { ASSERT_EQ(::symlink(f.Outside("secret").c_str(), f.WD("b").c_str()), 0); },
       [] { return std::vector{FileRule("b", "data")}; }, leadsOut,
       [](Fill& f, const Filled&) { EXPECT_TRUE(f.broken.empty()); }},
      {"a planted link stops a dir rule",
       [](Fill& f) { ASSERT_EQ(::symlink(f.Outside("").c_str(), f.WD("out").c_str()), 0); },
       [] { return std::vector{Rule("dir", "out/new", 0755)}; }, leadsOut, nullptr},
      {"a planted FIFO at a content target only gets its mode",
       [](Fill& f) { ASSERT_EQ(::mkfifo(f.WD("pipe").c_str(), 0600), 0); },
       [] { return std::vector{Content("pipe", "never written", 0640)}; }, "",
       [](Fill& f, const Filled&) { EXPECT_EQ(lstatModeOf(f.WD("pipe")) & 0777, 0640u); }},
      {"a link that stays inside keeps working",
       [](Fill& f) {
         ASSERT_FALSE(kxfs::MkdirAll(f.WD("real"), 0755));
         // The target is relative and resolves against the directory that holds the link, so
         // "alias/c.txt" is written as "real/c.txt". Links are refused for where they lead, not
         // for being links.
         ASSERT_EQ(::symlink("real", f.WD("alias").c_str()), 0);
       },
       [] { return std::vector{Content("alias/c.txt", "c")}; }, "",
       [](Fill& f, const Filled&) { EXPECT_EQ(ReadFile(f.WD("real/c.txt")), "c"); }},
      {"a link to the stored file, as an earlier fill made it, becomes a copy",
       [](Fill& f) { ASSERT_EQ(::symlink(f.Root("archive/data").c_str(), f.WD("b").c_str()), 0); },
       [] { return std::vector{FileRule("b", "data")}; }, "",
       [](Fill& f, const Filled& r) {
         // This link also leads out of the working directory, yet the rule succeeds where a link
         // to "secret" fails: its target is the stored file of the rule's own blob. The link is
         // replaced, not written through.
         EXPECT_TRUE(S_ISREG(lstatModeOf(f.WD("b"))));
         EXPECT_EQ(ReadFile(f.WD("b")), "stored data");
         EXPECT_EQ(r->holds.count(holdFieldName(ResourceID(0x10))), 1u);
       }},
      {"a hard link to the stored file, as an earlier fill made it, becomes a copy",
       [](Fill& f) { ASSERT_EQ(::link(f.Root("archive/data").c_str(), f.WD("b").c_str()), 0); },
       [] { return std::vector{FileRule("b", "data")}; }, "",
       [](Fill& f, const Filled&) {
         struct stat placed {
         }, stored{};
         ASSERT_EQ(::stat(f.WD("b").c_str(), &placed), 0);
         ASSERT_EQ(::stat(f.Root("archive/data").c_str(), &stored), 0);
         EXPECT_NE(placed.st_ino, stored.st_ino);
         // Planting the hard link raised the count to 2. A count of 1 shows that the name in the
         // working directory no longer refers to the stored file's inode.
         EXPECT_EQ(stored.st_nlink, 1u);
         EXPECT_EQ(ReadFile(f.WD("b")), "stored data");
       }},
      {"a file a command left at a file rule's target stays",
       [](Fill& f) { WriteFile(f.WD("b"), "command output", 0600); },
       [] { return std::vector{FileRule("b", "data")}; }, "",
       [](Fill& f, const Filled&) { EXPECT_EQ(ReadFile(f.WD("b")), "command output"); }},
      {"rule paths that climb stay inside and are recorded cleaned", nullptr,
       [] {
         // The mode asks for setuid, and the file must come out as 0755 without it. The path
         // enters a, climbs past the top, stops there and ends as "x", which is also the form
         // recorded.
         auto r = Content("a/../../x", "x", 04755);
         // The key is what makes the rule's path appear in the result's Paths; rules without one
         // are left out of that list.
         r.PathKey = "k";
         return std::vector{r};
       },
       "",
       [](Fill& f, const Filled& r) {
         EXPECT_EQ(ReadFile(f.WD("x")), "x");
         EXPECT_EQ(lstatModeOf(f.WD("x")) & 07777, 0755u);
         ASSERT_EQ(r->workdir.Paths->size(), 1u);
         EXPECT_EQ((*r->workdir.Paths)[0].Path, "x");
       }},
      {"an extract rule that matches nothing fails",
       [](Fill& f) {
         WriteZip(f.Root("archive/arc.zip"), {{"docs/", ""}, {"docs/readme", "r"}});
       },
       [] {
         // The first extract rule matches and puts the contents of "docs/" straight into the
         // rule's path, so "docs/readme" becomes "d/readme". The second matches nothing and fails
         // the fill, but what the first one extracted stays: a failed fill is not rolled back.
         return std::vector{
             Zip("d", "arc", {{.src_path = "docs/", .dst_path = "."}, {.src_path = "nope", .dst_path = "n"}})};
       },
       "\"nope\" not found in archive",
       [](Fill& f, const Filled&) { EXPECT_EQ(ReadFile(f.WD("d/readme")), "r"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill& f = *this;
    // Removes what the previous case planted and placed. The stored files and the last archive
    // stay, so each case with an archive rule writes its own zip.
    ASSERT_FALSE(kxfs::RemoveAll(WD("")));
    ASSERT_FALSE(kxfs::MkdirAll(WD(""), 0700));
    broken.clear();
    // Must come before the plant, which may choose another setting for its own case.
    fs.UseHardlinks.value = "auto";
    if (c.plant) c.plant(f);
    Filled r = Run(c.rules());
    if (c.err.empty()) {
      // A failure here ends the whole test, so the remaining cases do not run. It also keeps the
      // check below from dereferencing a result that holds an error.
      ASSERT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
    }
    if (c.check) c.check(f, r);
    // These checks hold for every case, whether its fill succeeded or failed. The modes are
    // compared as well as the bytes, because a chmod through a link would change a file without
    // touching its contents.
    EXPECT_EQ(ReadFile(Root("archive/data")), "stored data");
    EXPECT_EQ(lstatModeOf(Root("archive/data")) & 0777, 0644u);
    EXPECT_EQ(ReadFile(Outside("secret")), "do not touch");
    EXPECT_EQ(lstatModeOf(Outside("secret")) & 0777, 0600u);
    auto listed = kxfs::ReadDir(Outside(""));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 1u) << "nothing new outside";
  }
}

// A blob's item is checked against the blob's recorded size before it is
// copied into the directory: one cut short, grown or gone fails the fill
// with an error that names the blob, and the blob is reported broken.
TEST_F(Fill, ABlobWhoseItemIsNotItsSizeIsDataLostAndReportedBroken) {
  const std::string lost = "blob \"" + ResourceID(0x10).String() + "\" of storage \"main\": its item \"archive/data\"";
  struct Case {
    std::string name;
    uint64_t recorded;
    bool remove;
    std::string err;
  };
  // The stored text has 11 bytes, so a recorded 20 stands for a file cut short and 5 for one that
  // has grown. The text for the missing file stops after "has ", which leaves open how the absence
  // is worded.
  const Case cases[] = {
      {"cut short", 20, false, lost + " should have 20 bytes, has 11 bytes"},
      {"grown", 5, false, lost + " should have 5 bytes, has 11 bytes"},
      {"gone", 11, true, lost + " should have 11 bytes, has "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(kxfs::RemoveAll(WD("")));
    ASSERT_FALSE(kxfs::MkdirAll(WD(""), 0700));
    broken.clear();
    data_size = c.recorded;
    if (c.remove) {
      ASSERT_FALSE(kxfs::Remove(Root("archive/data")));
    }
    Filled r = Run({FileRule("b", "data")});
    ASSERT_FALSE(r) << "a fill of a lost blob succeeded";
    EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].first, ResourceID(0x10));
    // The report must carry the same text as the fill error, with the blob, the item and both
    // sizes.
    EXPECT_NE(broken[0].second.find(c.err), std::string::npos) << broken[0].second;
    // If the lookup itself fails, value_or(true) counts the file as present, so the check fails
    // instead of passing without an answer.
    EXPECT_FALSE(kxfs::Exists(WD("b")).value_or(true)) << "nothing placed";
    // Puts the item back so that a case added after this one finds its 11 bytes again.
    if (c.remove) WriteFile(Root("archive/data"), "stored data", 0644);
  }
}

// A zip cut or grown at its end may still open and extract whole.
TEST_F(Fill, AnArchiveWhoseItemIsNotItsSizeIsDataLostAndReportedBroken) {
  WriteZip(Root("archive/arc.zip"), {{"a.txt", "from zip"}});
  struct stat st {};
  ASSERT_EQ(::stat(Root("archive/arc.zip").c_str(), &st), 0);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only the recorded size changes; the zip on the disk stays intact and readable. The fill
  // therefore has to fail on the size comparison, not on unpacking. The directory is not recreated
  // between the rounds, since neither may leave anything in it.
  for (uint64_t recorded : {size + 3, size - 3}) {
    SCOPED_TRACE(recorded);
    broken.clear();
    arc_size = recorded;
    Filled r = Run({Zip("dst", "arc")});
    ASSERT_FALSE(r) << "a fill of a lost archive succeeded";
    const std::string lost = fmt::format(
        "blob \"{}\" of storage \"main\": its item \"archive/arc.zip\" should have {} bytes, has {} bytes",
        ResourceID(0x11).String(), recorded, size);
    EXPECT_NE(r.error().Text().find(lost), std::string::npos) << r.error().Text();
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].first, ResourceID(0x11));
    EXPECT_FALSE(kxfs::Exists(WD("dst/a.txt")).value_or(true)) << "nothing extracted";
  }
}

TEST_F(Fill, FilesAndPathsComeOutSortedAndLocationErrorsNameIt) {
  auto a = Content("b.txt", "b");
  a.PathKey = "kb";
  auto b = Content("a.txt", "a");
  b.PathKey = "ka";
  // The rules come with "b.txt" before "a.txt", so the sorted result cannot just be the order of
  // the rules.
  Filled r = Run({a, b, Rule("dir", "sub", 0755), FileRule("sub/z", "data")});
  ASSERT_TRUE(r) << r.error().Text();
  // The directory "sub" is missing from the list: Files names the placed files and not the
  // directories that rules create.
  EXPECT_EQ(*r->workdir.Files, (std::vector<std::string>{"a.txt", "b.txt", "sub/z"}));
  ASSERT_EQ(r->workdir.Paths->size(), 2u);
  EXPECT_EQ((*r->workdir.Paths)[0].Key, "ka");

  // There are no rules at all, so the location is checked even when the fill has nothing to place.
  r = Run({}, "workdirs/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to fill working directory \"workdirs/nope\": working directory \"workdirs/nope\" does not exist");
  WriteFile(Root("workdirs/file"), "");
  r = Run({}, "workdirs/file");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("path \"workdirs/file\" cannot be used as working directory: not a directory"),
            std::string::npos);
}

TEST_F(Fill, APlacementThatCannotBeMadeReportsTheBlobBroken) {
  fs.UseHardlinks.value = "force";
  // The parent of the target is missing: the placement fails.
  Filled r = Run({FileRule("no/such/dir/f", "data")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("failed to put file \"archive/data\" into workdir \"workdirs/0x1\" with name "
                              "\"no/such/dir/f\""),
            std::string::npos)
      << r.error().Text();
  // The item has its recorded size here, so this report comes from the failed placement. A target
  // stopped by a planted link, in the table above, fails without such a report.
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].first, ResourceID(0x10));
  EXPECT_NE(broken[0].second.find("workdir \"workdirs/0x1\" fill: data in storage is broken"),
            std::string::npos);
}

// Commands run as root: no mode keeps them from a stored file that is
// placed as a link. Whatever the hard-link setting, a placed blob is a file
// of its own, which a command may chmod and write into while the stored
// file keeps its mode and bytes.
TEST_F(Fill, PlacedBlobsAreFilesOfTheirOwn) {
  for (const char* mode : {"auto", "force", "never"}) {
    SCOPED_TRACE(mode);
    // Needed for each mode: a file already at a file rule's target is kept as a command's output,
    // so the changed copy of the previous round would remain in place.
    ASSERT_FALSE(kxfs::RemoveAll(WD("")));
    ASSERT_FALSE(kxfs::MkdirAll(WD(""), 0700));
    fs.UseHardlinks.value = mode;
    auto rule = FileRule("placed", "data");
    // Differs from the stored file's 0644, so a mode set on a shared inode would show in the last
    // check of the round.
    rule.Permissions = 0666;
    Filled r = Run({rule});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(S_ISREG(lstatModeOf(WD("placed"))));
    EXPECT_EQ(lstatModeOf(WD("placed")) & 0777, 0666u);
    EXPECT_EQ(ReadFile(WD("placed")), "stored data");
    {
      // Opening for both reading and writing keeps the contents; for writing alone it would empty
      // the file first. The enclosing block closes the stream, so the bytes are in the file before
      // it is read back.
      std::fstream f(WD("placed"), std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(f.is_open());
      f << "CHANGED";
    }
    ASSERT_EQ(::chmod(WD("placed").c_str(), 0777), 0);
    // The 7 bytes of "CHANGED" cover "stored " with its space, and the last 4 bytes, "data",
    // remain.
    EXPECT_EQ(ReadFile(WD("placed")), "CHANGEDdata");
    EXPECT_EQ(ReadFile(Root("archive/data")), "stored data");
    EXPECT_EQ(lstatModeOf(Root("archive/data")) & 0777, 0644u);
  }
}

// A sparse blob of 256 MiB with a few blocks of data is placed with its
// holes: the placed file takes about the stored one's blocks on the disk,
// not its length, and reads the same.
TEST_F(Fill, APlacedSparseBlobKeepsItsHoles) {
  constexpr int64_t kLength = int64_t{256} << 20;
  // Two short pieces of data, one at the start and one at 128 MiB, so a copy has to keep the holes
  // both between the pieces and after the last one.
  kxfs::testing::WriteSparse(Root("archive/data"), kLength, {{0, "head"}, {kLength / 2, "middle"}});
  // The size check compares the file's length and not its blocks on the disk. With the fixture's
  // 11 bytes recorded, the fill would fail before placing anything.
  data_size = kLength;
  Filled r = Run({FileRule("sparse", "data")});
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(WD("sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLength);
  // The 64 KiB leave room for small differences in block allocation, while a copy with its holes
  // written out would exceed the limit by nearly 256 MiB.
  EXPECT_LE(kxfs::testing::DiskBytes(WD("sparse")), kxfs::testing::DiskBytes(Root("archive/data")) + (64 << 10))
      << "the fill wrote the holes out";
  const std::string placed = ReadFile(WD("sparse"));
  EXPECT_EQ(placed.substr(0, 4), "head");
  EXPECT_EQ(placed.substr(kLength / 2, 6), "middle");
}

// Units with a count of zero are left out: 3 MiB and 5 bytes read "3MiB5B" with no KiB part, and
// 2^40 + 2^21 reads "1TiB2MiB" with no GiB part. Zero itself still needs a unit and reads "0B".
TEST(SizeText, ReadsInUnitsOf1024LargestFirst) {
  const std::pair<int64_t, std::string> cases[] = {
      {kMaxContentSize, "3MiB"}, {kMaxContentSize + 5, "3MiB5B"}, {1025, "1KiB1B"}, {0, "0B"},
      {(int64_t{1} << 40) + (int64_t{2} << 20), "1TiB2MiB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(sizeText(n), want) << n;
}

}  // namespace
}  // namespace orvane::datactl::storagectl

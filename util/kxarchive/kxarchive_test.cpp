/*
 * Tests tar, gzipped tar and zip extraction against a real temporary directory. Tar streams are
 * assembled in memory block by block and fed through readers that cut them into small pieces; zip
 * files come from libarchive's writer. The tar fixture places the destination beside other content
 * and compares a listing of that content before and after a run, so a write that escapes shows up
 * even when the returned error looks right. Expected error texts are mostly matched as prefixes,
 * because their tails can hold temporary paths or library wording.
 */
#include "util/kxarchive/kxarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>

#include "util/kxfs/kxfs_testing.h"

namespace orvane::kxarchive {
namespace {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;
using kxfs::testing::WriteFile;

// A tar stream written block by block, so that tests can state any record
// kind and any name an attacker could.
class TarBuilder {
 public:
  // The header's name field holds 100 bytes. A longer name is sent ahead as the data of an 'L'
  // record, with a closing NUL, and the real header carries only the first 100 bytes. A name of
  // 120 bytes thus gives an 'L' record of size 121, padded to one block, before its own header.
  TarBuilder& Add(std::string name, char kind, uint32_t mode, std::string data = "", std::string link = "") {
    if (name.size() > 100) {
      Header("././@LongLink", 'L', 0644, name.size() + 1, "");
      Data(name + std::string(1, '\0'));
      name = name.substr(0, 100);
    }
    Header(name, kind, mode, data.size(), link);
    Data(data);
    return *this;
  }
  TarBuilder& File(std::string name, std::string data, uint32_t mode = 0644) {
    return Add(std::move(name), '0', mode, std::move(data));
  }
  TarBuilder& Dir(std::string name, uint32_t mode = 0755) { return Add(std::move(name), '5', mode); }
  TarBuilder& Symlink(std::string name, std::string target) { return Add(std::move(name), '2', 0777, "", target); }
  TarBuilder& Hardlink(std::string name, std::string target) { return Add(std::move(name), '1', 0644, "", target); }
  // A pax record that names the next entry.
  TarBuilder& PaxPath(const std::string& path) {
    std::string rec = " path=" + path + "\n";
    size_t len = rec.size();
    // A pax record starts with its own total length in decimal, and that number counts its own
    // digits. With a path of 114 bytes the rest is 121 bytes, three digits bring it to 124, and
    // the record begins "124 path=". The inner sum covers the case where the digits add a digit:
    // 98 gives 100, which has three digits, so the length becomes 101.
    len += std::to_string(len + std::to_string(len).size()).size();
    rec = std::to_string(len) + rec;
    Header("PaxHeaders/x", 'x', 0644, rec.size(), "");
    Data(rec);
    return *this;
  }
  // Two zero blocks end a tar archive. They are added to a copy, so more records can still be
  // appended to the builder afterwards.
  std::string Bytes() const { return out_ + std::string(1024, '\0'); }

 private:
  void Header(const std::string& name, char kind, uint32_t mode, size_t size, const std::string& link) {
    char h[512] = {};
    // A name of exactly 100 bytes fills the field without a terminator, which the format allows.
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Eleven octal digits and the NUL fill the 12-byte field exactly; the size counts the data
    // without its padding.
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = kind;
    std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field read as eight spaces, so this must follow every
    // other field. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits the
    // six digits written below.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out_.append(h, 512);
  }
  void Data(const std::string& d) {
    out_ += d;
    // Pads to a whole block: 5 bytes get 507 zeros, while 512 bytes or none get nothing, which is
    // what the outer remainder is for.
    out_.append((512 - d.size() % 512) % 512, '\0');
  }
  std::string out_;
};

// A link made while its path is still missing, then the two links that make
// it lead out of the destination: "y" -> "a/b/..", "a" -> ".", "b" -> ".".
TarBuilder EscapingChain() { return TarBuilder().Symlink("y", "a/b/..").Symlink("a", ".").Symlink("b", "."); }

// Hands out the bytes in small reads, the last one with the end of data, the
// way network streams do.
class ChunkReader : public kxio::Reader {
 public:
  // The default step is not a multiple of 512, so headers and data straddle reads.
  explicit ChunkReader(std::string bytes, size_t step = 700) : bytes_(std::move(bytes)), step_(step) {}
  kxio::IOResult Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), bytes_.size() - pos_, step_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    // The end of data arrives together with the last bytes, so a consumer that drops bytes on
    // ErrEOF would lose the tail. Reads after that return 0 and ErrEOF again.
    return {static_cast<int64_t>(n), pos_ == bytes_.size() ? kxio::ErrEOF : kxerr::Error()};
  }

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

class FailingReader : public kxio::Reader {
 public:
  explicit FailingReader(kxerr::Error err) : err_(std::move(err)) {}
  // No bytes come with the error, so the extractor reports it at once instead of holding it for
  // the next read.
  kxio::IOResult Read(std::span<char>) override { return {0, err_}; }

 private:
  kxerr::Error err_;
};

// Makes one complete gzip member; adding 16 to the window bits selects the gzip wrapper. The
// output is sized from deflateBound up front, so a single call with Z_FINISH can complete the
// stream.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Looks at the path itself and not at a link's target. The mask drops the file type but keeps the
// set-ID and sticky bits, which the tests compare.
uint32_t ModeOf(const std::string& p) { return kxfs::Lstat(p)->mode & 07777; }

// Everything under root as "path mode [content|target]" lines.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> out;
  (void)kxfs::WalkDir(root, [&](const std::string& prefix, const std::string& rel, const kxfs::FileInfo* e,
                                const kxerr::Error&) -> kxerr::Error {
    std::string line = rel + " " + std::to_string(e->mode);
    if (e->IsRegular()) line += " " + ReadFile(prefix + rel);
    if (e->IsSymlink()) line += " -> " + *kxfs::Readlink(prefix + rel);
    out.push_back(line);
    return {};
  });
  return out;
}

// The view is rooted at "root" and extraction goes to "dst" inside it, so a climb of one level is
// still within the view. Staying inside the view is therefore not enough to pass: "outside-file"
// and "dst2" have to stay as they were.
class TarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The destination sits in a directory whose other content must not change.
    ASSERT_FALSE(kxfs::MkdirAll(d_ / "root/dst", 0755));
    WriteFile(d_ / "root/outside-file", "precious");
    // This sibling shares the destination's name as a prefix, which would expose a containment
    // check that compares plain prefixes.
    ASSERT_FALSE(kxfs::MkdirAll(d_ / "root/dst2", 0755));
    fs_ = kxafero::NewBasePathFs(kxafero::NewOsFs(), d_ / "root");
  }
  kxerr::Error Extract(const std::string& bytes, ExtractTarOptions opts = {}) {
    ChunkReader r(bytes);
    return ExtractTar(r, *fs_, "dst", opts);
  }
  std::string Dst(std::string_view rel) const { return d_ / ("root/dst/" + std::string(rel)); }
  std::vector<std::string> Around() const {
    auto all = Snapshot(d_.Path());
    // The slash and the space end the name "dst", so lines for "root/dst2" stay in the list. The
    // destination's own line is dropped as well, since its mode may change.
    std::erase_if(all, [](const std::string& l) { return l.starts_with("root/dst/") || l.starts_with("root/dst "); });
    return all;
  }

  TempDir d_;
  std::shared_ptr<kxafero::BasePathFs> fs_;
};

TEST_F(TarTest, ExtractsKindsModesAndInTreeLinks) {
  // The chain returns a reference to a temporary; auto copies the builder before that temporary is
  // gone.
  auto tar = TarBuilder()
                 .Dir("./", 0750)
                 .Dir("ro/", 0555)
                 .File("ro/f", "content", 04755)
                 .Dir("shared/", 02775)
                 .Dir("tmp/", 01777)
                 .Dir("lib64/")
                 .Symlink("lib", "lib64")
                 .File("lib/x", "through the link")
                 .Dir("sub/")
                 .Symlink("sub/l", "../lib")
                 .Hardlink("sub/h", "ro/f")
                 .File(std::string(120, 'n'), "long name", 0600)
                 .PaxPath("pax/" + std::string(110, 'p'))
                 .File("short", "pax named", 0640);
  // The archive has no record for "pax/", and a file record does not create its parent directory.
  ASSERT_FALSE(kxfs::MkdirAll(Dst("pax"), 0755));
  auto err = Extract(tar.Bytes(), ExtractTarOptions{.PatchFileMode = 0020, .PatchDirMode = 0002});
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(ReadFile(Dst("ro/f")), "content");
  // Set-ID bits are dropped after patching; the sticky bit stays.
  EXPECT_EQ(ModeOf(Dst("ro/f")), 0775u);
  // Worked modes: 0555 with the patch 0002 gives 0557, and 02775 gives 02777, which loses its
  // set-group-ID bit and ends as 0777. "ro" has no write bit in its record, yet "ro/f" could be
  // made in it, because directories start as 0755 and get their recorded modes at the end.
  EXPECT_EQ(ModeOf(Dst("ro")), 0557u);
  EXPECT_EQ(ModeOf(Dst("shared")), 0777u);
  EXPECT_EQ(ModeOf(Dst("tmp")), 01777u);
  EXPECT_EQ(ModeOf(Dst("")), 0752u);
  EXPECT_EQ(ReadFile(Dst("lib64/x")), "through the link");
  EXPECT_EQ(*kxfs::Readlink(Dst("sub/l")), "../lib");
  // Equal inode numbers show a true hard link and not a copy of the content.
  EXPECT_EQ(kxfs::Lstat(Dst("sub/h"))->ino, kxfs::Lstat(Dst("ro/f"))->ino);
  EXPECT_EQ(ReadFile(Dst(std::string(120, 'n'))), "long name");
  EXPECT_EQ(ReadFile(Dst("pax/" + std::string(110, 'p'))), "pax named");
  // The pax path replaces the header's name, so nothing may appear under "short".
  EXPECT_FALSE(*kxfs::Exists(Dst("short")));
}

TEST_F(TarTest, HostileArchivesStayInsideTheDestination) {
  struct Case {
    std::string name;
    TarBuilder tar;
    std::string want;  // the start of the error text
  };
  // The refusals come from two stages. "sub/up" to "../.." joins to "..", so the text alone rules
  // it out. "a/b" to ".." joins to ".", which passes that check; only the walk through the
  // existing link "a" finds that it leaves, hence the extra "failed to create symlink" in the
  // expected text.
  const Case cases[] = {
      {"dot-dot file", TarBuilder().File("../escape", "x"),
       "failed to extract file \"../escape\" to \"dst\": can't create file: openfile ../escape: file does not exist"},
      {"inner dot-dot", TarBuilder().File("a/../../escape", "x"), "failed to extract file"},
      {"dot-dot dir", TarBuilder().Dir("../newdir/"), "failed to extract directory \"../newdir/\" to \"dst\""},
      {"hard link out", TarBuilder().Hardlink("h", "../../outside-file"),
       "failed to extract hardlink from \"h\" to \"../../outside-file\": failed to create hardlink from \"h\" to "
       "\"../../outside-file\" in \""},
      {"hard link named out", TarBuilder().File("f", "x").Hardlink("../h", "f"), "failed to extract hardlink"},
      {"absolute symlink", TarBuilder().Symlink("etc", "/etc"),
       "failed to extract symlink from \"etc\" to \"/etc\": file does not exist"},
      {"climbing symlink", TarBuilder().Dir("sub/").Symlink("sub/up", "../.."),
       "failed to extract symlink from \"sub/up\" to \"../..\": file does not exist"},
      {"symlink leaving through an earlier link", TarBuilder().Symlink("a", ".").Symlink("a/b", ".."),
       "failed to extract symlink from \"a/b\" to \"..\": failed to create symlink"},
      // "y" is made while "a" and "b" are missing; once they exist it leads out.
      {"file through link chain", EscapingChain().File("y/outside-file", "overwritten"),
       "failed to extract file \"y/outside-file\" to \"dst\": can't create file: openfile y/outside-file: file "
       "does not exist"},
      {"dir through link chain", EscapingChain().Dir("y/made/"), "failed to extract directory"},
      {"symlink through link chain", EscapingChain().Symlink("y/new", "x"), "failed to extract symlink"},
      {"hard link through link chain", EscapingChain().Hardlink("stolen", "y/outside-file"),
       "failed to extract hardlink"},
      {"write through escaping link", TarBuilder().Symlink("esc", "a/b/../outside-file").Symlink("a", ".").Symlink("b", ".").File(
                                          "esc", "overwritten"),
       "failed to extract file \"esc\" to \"dst\": can't create file"},
  };
  const auto before = Around();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Links left by one case would change how the next case's names resolve, so each starts from
    // an empty destination.
    ASSERT_FALSE(kxfs::RemoveAll(Dst("")));
    ASSERT_FALSE(kxfs::MkdirAll(Dst(""), 0755));
    // The added record would extract without trouble by itself; its absence below shows that the
    // first refusal ends the run.
    auto err = Extract(TarBuilder(c.tar).File("after", "never").Bytes());
    EXPECT_TRUE(kxerr::Is(err, kxos::ErrNotExist)) << err.Text();
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(Around(), before);
    EXPECT_FALSE(*kxfs::Exists(Dst("after")));
  }
  EXPECT_EQ(ReadFile(d_ / "root/outside-file"), "precious");
}

TEST_F(TarTest, LinksThatEndUpLeadingOutAreRemoved) {
  const auto before = Around();
  // No record goes through "y", so all of them succeed and only the link check after the last
  // record can object. By then "a/b" resolves to the destination itself and the ".." after it to
  // its parent.
  auto err = Extract(EscapingChain().File("kept", "k").Bytes());
  ASSERT_TRUE(kxerr::Is(err, kxos::ErrNotExist)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("archive extraction left a symlink that leads out of the destination: "))
      << err.Text();
  EXPECT_FALSE(*kxfs::Exists(Dst("y")));
  EXPECT_EQ(ReadFile(Dst("kept")), "k");
  EXPECT_EQ(Around(), before);
}

TEST_F(TarTest, LinksLeadingOutAreRemovedWhenExtractionFails) {
  const auto before = Around();
  auto err = Extract(EscapingChain().File("y/z", "out").Bytes());
  ASSERT_TRUE(kxerr::Is(err, kxos::ErrNotExist)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("failed to extract file \"y/z\"")) << err.Text();
  // The record's failure and the link check's finding are joined into one error, the record's
  // first; the check runs even when a record fails.
  EXPECT_NE(err.Text().find("archive extraction left a symlink that leads out of the destination: "),
            std::string::npos)
      << err.Text();
  EXPECT_FALSE(*kxfs::Exists(Dst("y")));
  EXPECT_EQ(Around(), before);
}

TEST_F(TarTest, RecordsBeforeARefusalStay) {
  // The recorded mode 0500 differs from the 0755 that directories are created with, so the final
  // check can tell whether the recorded modes were applied.
  auto err = Extract(TarBuilder().Dir("d/", 0500).File("d/kept", "k").File("../x", "").Bytes());
  ASSERT_TRUE(kxerr::Is(err, kxos::ErrNotExist));
  EXPECT_EQ(ReadFile(Dst("d/kept")), "k");
  // The refusal ends the run before directory modes are set.
  EXPECT_EQ(ModeOf(Dst("d")), 0755u);
}

TEST_F(TarTest, AbsoluteNamesAreTakenBelowTheDestination) {
  const auto before = Around();
  // Joining "/abs/f" to "." drops the leading slash and gives "abs/f", so such names are accepted
  // and not refused.
  ASSERT_FALSE(Extract(TarBuilder().Dir("/abs/").File("/abs/f", "in").Bytes()));
  EXPECT_EQ(ReadFile(Dst("abs/f")), "in");
  EXPECT_EQ(Around(), before);
}

TEST_F(TarTest, RefusesOtherKindsAndReportsFailures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"char device", TarBuilder().Add("dev", '3', 0600).Bytes(),
       "tar archive keeps the record not supported by software loader: 0x33"},
      {"fifo", TarBuilder().Add("fifo", '6', 0600).Bytes(),
       "tar archive keeps the record not supported by software loader: 0x36"},
      {"contiguous file", TarBuilder().Add("c", '7', 0600, "data").Bytes(),
       "tar archive keeps the record not supported by software loader: 0x37"},
      {"long-named contiguous file", TarBuilder().Add(std::string(150, 'c'), '7', 0600, "data").Bytes(),
       "tar archive keeps the record not supported by software loader: 0x37"},
      {"file before its directory", TarBuilder().File("later/f", "x").Dir("later/").Bytes(),
       "failed to extract file \"later/f\" to \"dst\": can't create file: openfile later/f: no such file or "
       "directory"},
      {"garbage", std::string(1024, 'g'), "failed to read tar archive data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice on the same destination. "later/f" fails both times only because the
    // first run stops before it reaches the record that would make "later".
    EXPECT_EQ(Extract(c.bytes).Text().substr(0, c.want.size()), c.want);
    // The kind is known however the stream is cut into reads.
    ChunkReader bytewise(c.bytes, 1);
    // With one-byte reads a header is spread over 512 chunks. The extractor finds the kind byte
    // 356 bytes before the end of what was consumed, so it must keep many past chunks, not just
    // the latest.
    EXPECT_EQ(ExtractTar(bytewise, *fs_, "dst", {}).Text().substr(0, c.want.size()), c.want);
  }
  // The data of an unsupported record must not be unpacked as a regular file, although libarchive
  // reports such a record as one.
  EXPECT_FALSE(*kxfs::Exists(Dst("c")));

  auto broken = kxerr::New("connection reset");
  FailingReader failing(broken);
  auto err = ExtractTar(failing, *fs_, "dst", {});
  // The caller's own error has to survive the trip through libarchive as an error value, not just
  // as text.
  EXPECT_TRUE(kxerr::Is(err, broken));
  EXPECT_EQ(err.Text(), "failed to read tar archive data: connection reset");
}

TEST_F(TarTest, GzipStreams) {
  auto tar = TarBuilder().Dir("new/").File("new/f", "zipped").Bytes();
  // Into a destination that does not exist yet: the directory record makes it.
  ChunkReader gz(Gzip(tar));
  ASSERT_FALSE(ExtractTarGz(gz, *fs_, "fresh", {}));
  EXPECT_EQ(ReadFile(d_ / "root/fresh/new/f"), "zipped");
  // Two members read as one stream.
  auto half = tar.size() / 1024 * 512;
  ChunkReader two(Gzip(tar.substr(0, half)) + Gzip(tar.substr(half)));
  ASSERT_FALSE(ExtractTarGz(two, *fs_, "dst2", {}));
  EXPECT_EQ(ReadFile(d_ / "root/dst2/new/f"), "zipped");

  ChunkReader plain("definitely not gzip");
  EXPECT_EQ(ExtractTarGz(plain, *fs_, "dst", {}).Text(), "failed to init gzip uncompressor: gzip: invalid header");
  kxio::StringReader empty("");
  auto err = ExtractTarGz(empty, *fs_, "dst", {});
  EXPECT_EQ(err.Text(), "failed to init gzip uncompressor: EOF");
  EXPECT_TRUE(kxerr::Is(err, kxio::ErrEOF));
  auto cut = Gzip(tar);
  // The gzip header survives the cut, so initialization succeeds and the loss appears only while
  // the tar is read. That is why the expected prefix differs from the two cases above.
  cut.resize(cut.size() / 2);
  ChunkReader cut_reader(cut);
  err = ExtractTarGz(cut_reader, *fs_, "dst", {});
  EXPECT_EQ(err.Text(), "failed to read tar archive data: unexpected EOF");
  EXPECT_TRUE(kxerr::Is(err, kxio::ErrUnexpectedEOF));
}

TEST(ReadOnlyTest, ExtractionIntoAReadOnlyViewWritesNothing) {
  TempDir d;
  auto ro = kxafero::NewBasePathFs(kxafero::NewReadOnlyFs(kxafero::NewOsFs()), d.Path());
  // An error from resolving the destination is held until a record needs it, so the archive must
  // contain at least one record for a refusal to show.
  ChunkReader r(TarBuilder().File("f", "x").Bytes());
  auto err = ExtractTar(r, *ro, ".", {});
  EXPECT_TRUE(kxerr::Is(err, kxos::ErrPermission)) << err.Text();
  EXPECT_FALSE(*kxfs::Exists(d / "f"));
}

// Writes a zip archive with libarchive's writer: (name, content) entries,
// names ending in "/" are directories.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // ASSERT macros return from the enclosing function, which is why this helper returns void; a
  // failure here does not end the calling test.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    // Differs from the file modes the test asks for, so a mode taken from the archive would be
    // noticed.
    archive_entry_set_perm(e, 0700);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory, which ZipReader needs to find the entries.
  archive_write_close(a);
  archive_write_free(a);
}

// Linux lists a process's open files as links under /proc/self/fd. The comparison is by text, so
// the path must be absolute and spelled as the kernel resolves it.
bool HasOpenDescriptor(const std::string& path) {
  DIR* d = ::opendir("/proc/self/fd");
  bool found = false;
  while (dirent* ent = ::readdir(d)) {
    auto target = kxfs::Readlink(std::string("/proc/self/fd/") + ent->d_name);
    if (target && *target == path) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(ZipTest, ExtractsEntriesWithTheCallersModes) {
  TempDir d;
  WriteZip(d / "a.zip", {{"dir/", ""}, {"dir/f.txt", std::string(5000, 'z')}, {"top", "t"}});
  auto zr = ZipReader::Open(d / "a.zip");
  ASSERT_TRUE(zr) << zr.error().Text();
  const auto& files = (*zr)->Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].Name(), "dir/f.txt");

  // With no umask the modes on disk are exactly those passed in, so they can be compared as equal.
  mode_t old = ::umask(0);
  ASSERT_FALSE(ExtractItemFromZip(files[0], d / "out/made", 0750, 0640));
  // "out" already exists from the call before; "x" and "y" are missing and are made with the
  // directory mode 0711.
  ASSERT_FALSE(ExtractItemFromZip(files[1], d / "out/x/y/f", 0711, 0604));
  ASSERT_FALSE(ExtractItemFromZip(files[2], d / "top", 0700, 0600));
  ::umask(old);
  EXPECT_TRUE(*kxfs::DirExists(d / "out/made"));
  EXPECT_EQ(ModeOf(d / "out/made"), 0750u);
  EXPECT_EQ(ReadFile(d / "out/x/y/f"), std::string(5000, 'z'));
  EXPECT_EQ(ModeOf(d / "out/x/y/f"), 0604u);
  EXPECT_EQ(ModeOf(d / "out/x/y"), 0711u);
  EXPECT_EQ(ReadFile(d / "top"), "t");
  EXPECT_FALSE(HasOpenDescriptor(d / "out/x/y/f"));

  WriteFile(d / "blocker", "");
  // A regular file stands where a parent directory is needed, so the entry cannot be created. The
  // 28 characters compared are the fixed prefix with the entry's name; the cause after them is
  // left open.
  auto err = ExtractItemFromZip(files[2], d / "blocker/top", 0700, 0600);
  EXPECT_EQ(err.Text().substr(0, 28), "failed to decompress \"top\": ");
  EXPECT_FALSE((*zr)->Close());

  WriteFile(d / "not.zip", std::string(100, 'q'));
  auto bad = ZipReader::Open(d / "not.zip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "zip: not a valid zip file");
  // A missing file keeps its own cause and is not reported as an invalid zip.
  EXPECT_TRUE(kxerr::Is(ZipReader::Open(d / "none.zip").error(), kxos::ErrNotExist));
}

}  // namespace
}  // namespace orvane::kxarchive

/*
 * Runs the database tool as a separate process and judges it by its exit status, its two output
 * streams and the files it leaves behind. Restores get their input from standard input, gzip files
 * built here or an HTTP endpoint, and the resulting directory is read back with testing::RawDump.
 * Backups are fetched from an in-process HTTP server with fixed answers or from a real server, and
 * the archive is unpacked with zlib and compared with what was sent. Tables of cases share a
 * server or a database where that is cheap, so the order of cases and their names matter in
 * places.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qx-db-cli/command/cmd_dump/server_testing.h"
#include "cmd/qx-db-cli/command/shared/test_support.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxos/kxos.h"

namespace orvane::qxdbcli::command::cmd_dump {
namespace {

using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::Server;
using testing::TempDir;

// cwd matters for a backup without --file, whose default name is relative to the working
// directory; an empty one is what the other calls pass.
RunResult Tool(const std::vector<std::string>& args, const std::string& in = "", const std::string& cwd = "") {
  RunOptions opts;
  opts.stdin_data = in;
  opts.cwd = cwd;
  return testing::RunTool(QX_DB_CLI, args, opts);
}

// Compresses in a single call, which works because the output buffer is sized for the worst case
// up front.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible result for this input, so one deflate with Z_FINISH
  // reaches the end of the stream and needs no loop.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; without the cut the archive would carry trailing zero
  // bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Unpacks one gzip stream, or returns a marker text when the stream is cut or damaged, so that a
// comparison with the expected dump fails and says why.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress, Z_STREAM_END after the trailer's checksum has
  // matched, and an error on damage. Cut input ends the loop too: a call that can make no progress
  // returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what this round left unused: with 96 of 4096 bytes left, 4000 are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

// Permission bits without the file type. The struct starts zeroed, so a path that does not exist
// gives 0 and fails a comparison with 0600 or 0700.
uint32_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A gzip stream with bytes of its compressed data changed: its checksum or
// its inflation fails.
std::string Damaged(std::string gz) {
  // Changes bytes 12, 19, 26 and so on. The header that Gzip writes is 10 bytes long and the
  // trailer is 8, so both stay intact and the damage is met while reading data, not when the
  // reader is created. The input must be longer than 10 bytes, because the size is unsigned.
  for (size_t i = 12; i < gz.size() - 10; i += 7) gz[i] = static_cast<char>(gz[i] ^ 0x5a);
  return gz;
}

// A dump of n records with values of size bytes that compress badly, the
// same for every run.
std::string BigDump(int n, size_t size) {
  // The fixed seed gives the same bytes on every run, and the standard defines the generator's
  // sequence, so sizes measured in one run hold for the next.
  std::mt19937 random(7);
  std::string dump, value(size, '\0');
  for (int i = 0; i < n; ++i) {
    for (char& c : value) c = static_cast<char>(random());
    // The number in the key keeps the records distinct; equal keys would overwrite each other and
    // the restored database would be smaller than intended. The order is k0, k1, k2 up to k10,
    // which is not the byte order of the keys.
    dump += shared::EncodeBase64("k" + std::to_string(i)) + "\t" + shared::EncodeBase64(value) + "\n";
  }
  return dump;
}

// A tmpfs of its own under the test's directory, unmounted when dropped.
// Mounting needs root, which tests have in CI.
class SmallDisk {
 public:
  // Does not fail when the mount is refused: the caller has to ask Mounted() and skip its test, or
  // it would fill the real disk instead.
  SmallDisk(const std::string& at, const std::string& size) : at_(at) {
    std::filesystem::create_directory(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    // errno has to be read directly after the failed mount, before another call can change it.
    if (!mounted_) error_ = kxos::ErrnoText(errno);
  }
  ~SmallDisk() {
    // A lazy unmount succeeds even while a file on the disk is still open. It has to come before
    // the temporary directory around it is removed, which holds when the disk is a local of a test
    // and the directory a member of its fixture.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  // Gives the disk its new size, as an operator frees space.
  bool Resize(const std::string& size) {
    // A remount changes the limit and keeps the files, so what the full disk left behind can still
    // be examined.
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

// Three records: the keys "a", "b" and "c" (values "1", empty, "3").
const std::string kDump = "YQ==\tMQ==\nYg==\t\nYw==\tMw==\n";

// Tools' summaries are the whole standard output.
class DumpTest : public ::testing::Test {
 protected:
  // A database in dir holding the three records of kDump.
  void MakeDB(const std::string& dir) {
    // The check covers the summary as well as the contents, so a test that starts from this
    // database knows its exact bytes. The keys of kDump are in ascending order, which lets the
    // dump read back equal the input text.
    auto r = Tool({"dump", "restore", "--db-dir", dir}, kDump);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "DB dump was restored. Records count: 3\n");
    ASSERT_EQ(testing::RawDump(dir), kDump);
  }

  // googletest builds a new fixture for each test, so the file names used in one test cannot
  // collide with those of another.
  TempDir dir_;
};

// Each input goes into a directory of its own that does not exist yet. Records are numbered from 0
// in the messages, so a bad second line is "record 1". In the failing cases good records may come
// first, and still no database may remain.
TEST_F(DumpTest, RestoreOfInputsIntoANewDirectory) {
  const std::string gz = dir_.Write("dump.gz", Gzip(kDump));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    std::string out;  // the whole standard output
    std::string err;  // the whole standard error
    std::string dump;  // of the directory afterwards; "-" for no database there
  } cases[] = {
      {"plain text on standard input", {}, kDump, "DB dump was restored. Records count: 3\n", "", kDump},
      {"a gzip file", {"--file", gz}, "", "DB dump was restored. Records count: 3\n", "", kDump},
      {"carriage returns and no last line feed", {}, "YQ==\tMQ==\r\nYg==\t\r\nYw==\tMw==",
       "DB dump was restored. Records count: 3\n", "", kDump},
      {"empty input makes an empty database", {}, "", "DB dump was restored. Records count: 0\n", "", ""},
      {"three columns", {}, "YQ==\tMQ==\nYg==\t\tMQ==\n", "", "Malformed record 1 in DB dump: not 2 columns\n", "-"},
      {"an empty line", {}, "YQ==\tMQ==\n\nYg==\t\n", "", "Malformed record 1 in DB dump: not 2 columns\n", "-"},
      {"a key that is not Base64", {}, "YQ==\tMQ==\nY*==\tMQ==\n", "",
       "Failed to parse key of record 1 of DB dump: illegal base64 data at input byte 1\n", "-"},
      {"a value that is not Base64", {}, "YQ==\tMQ\n", "",
       "Failed to parse value of record 0 of DB dump: illegal base64 data at input byte 0\n", "-"},
      {"gzip on standard input is not read as text", {}, Gzip(kDump), "", "", "-"},
      {"a damaged gzip stream", {"--file", dir_.Write("damaged.gz", Damaged(Gzip(kDump + kDump)))}, "", "",
       "Failed save DB dump record ", "-"},
      {"a file that is not gzip", {"--file", dir_.Write("plain", kDump)}, "", "",
       "Failed to read dump file:  failed to create gzip reader: gzip: invalid header\n", "-"},
      {"a missing file", {"--file", dir_.Sub("missing.gz")}, "", "",
       "Failed to read dump file:  failed to open dump file: open " + dir_.Sub("missing.gz") +
           ": no such file or directory\n",
       "-"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is only named here, not created: the restore has to make it, which is what
    // lets the checks below tell a failed restore from an empty database.
    const std::string db = dir_.Sub("new" + std::to_string(n++));
    std::vector<std::string> args = {"dump", "restore", "--db-dir", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tool(args, c.in);
    // A restore that fails also ends with status 0, so the status does not tell the cases apart;
    // the output, the error text and the directory do.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    // Two cases are matched by name because their exact error depends on where the damaged or
    // binary bytes first go wrong. Renaming them in the table sends them to the exact comparison
    // below.
    if (c.name == "a damaged gzip stream") {
      EXPECT_TRUE(r.err.starts_with("Failed save DB dump record ") && r.err.find(": gzip: ") != std::string::npos)
          << r.err;
    } else if (c.name.starts_with("gzip on standard input")) {
      EXPECT_TRUE(r.err.find(" in DB dump") != std::string::npos || r.err.find(" of DB dump") != std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    if (c.dump == "-") {
      EXPECT_FALSE(std::filesystem::exists(db)) << "a restore that fails leaves no database";
    } else {
      EXPECT_EQ(testing::RawDump(db), c.dump);
      EXPECT_EQ(Mode(db), 0700u);
    }
  }
  // Runs after the last case, so a leftover of any of them is found.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Sub(""))) {
    EXPECT_EQ(e.path().filename().string().find(".restore-"), std::string::npos)
        << "nothing of a restore is left beside its target: " << e.path();
  }
}

// The cases share one database and run in turn, so it must come out of each unchanged. In the
// malformed case two good records, 0 and 1, precede the broken record 2; neither may reach the
// database.
TEST_F(DumpTest, AFailedForcedRestoreKeepsTheOldDatabase) {
  const std::string db = dir_.Sub("db");
  MakeDB(db);
  // Expected to have no listener, so that the request fails at the connection.
  const int closed = testing::FreePort();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    std::string err;
  } cases[] = {
      {"without --force nothing is read", {}, "eA==\teQ==\n",
       "Target DB exists. Use --force to replace it or remove it manually before restoring the dump "},
      {"a missing file", {"--force", "--file", dir_.Sub("missing.gz")}, "",
       "Failed to read dump file:  failed to open dump file: open " + dir_.Sub("missing.gz") +
           ": no such file or directory\n"},
      {"an unreachable endpoint", {"--force", "--endpoint", "http://127.0.0.1:" + std::to_string(closed)}, "",
       "Failed to request DB dump from Orvane endpoint  "},
      {"a malformed last line", {"--force"}, "eA==\teQ==\neg==\tMQ==\nbroken", "Malformed record 2 in DB dump: not 2 columns\n"},
      {"a cut gzip file", {"--force", "--file", dir_.Write("cut.gz", Gzip(kDump + kDump).substr(0, 30))}, "",
       "Failed save DB dump record "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"dump", "restore", "--db-dir", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tool(args, c.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Compares only the beginning, because the rest of some messages comes from the network or
    // gzip layer.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(testing::RawDump(db), kDump);
  }

  // The one restore that succeeds comes last, since it replaces the records that the cases above
  // compare with.
  auto r = Tool({"dump", "restore", "--db-dir", db, "--force"}, "eA==\teQ==\n");
  EXPECT_EQ(r.out, "DB dump was restored. Records count: 1\n") << r.err;
  EXPECT_EQ(testing::RawDump(db), "eA==\teQ==\n") << "the old records are gone";

  // A directory that held nothing holds nothing after a failed restore.
  const std::string empty = dir_.Sub("empty");
  // The target exists but holds no database; --force is passed so that its existence alone cannot
  // be the reason for the failure.
  std::filesystem::create_directory(empty);
  r = Tool({"dump", "restore", "--db-dir", empty, "--force"}, "broken");
  EXPECT_EQ(r.err, "Malformed record 0 in DB dump: not 2 columns\n");
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

// A command line that is refused ends with status 1, while a restore that starts and then fails
// ends with 0, as the tests above expect.
TEST_F(DumpTest, RestoreRefusalsEndWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no --db-dir", {"dump", "restore"}, "--db-dir option is required when restoring DB dump into local storage\n"},
      {"no --db-dir, even with the variable", {"dump", "restore"}, "--db-dir option is required"},
      {"--endpoint with --file", {"dump", "restore", "--db-dir", dir_.Sub("x"), "--file", "f", "--endpoint", "e"},
       "--endpoint"},
      {"a positional argument", {"dump", "restore", "--db-dir", dir_.Sub("x"), "extra"}, "unknown command \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    // Selected by the end of the case's name. The variable names a directory, yet restore must
    // still demand the option, so that a target which may be replaced is always given explicitly.
    if (c.name.ends_with("variable")) opts.env["QX_DB_DIR"] = dir_.Sub("x");
    auto r = testing::RunTool(QX_DB_CLI, c.args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size()) == c.err || r.err.find(c.err) != std::string::npos, true) << r.err;
    // No case may create the target, including the one that gets it through the variable.
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("x")));
  }
}

// The path appended to the endpoint selects the answer, since the tool requests /db/state_raw
// below it. A request that fails ends with status 0 and no file; a body that arrives but stops
// early ends with status 1 and a file.
TEST_F(DumpTest, BackupOfWhatAServerAnswers) {
  // One good record, an empty line and an error text without a final line feed. The missing line
  // feed is what makes the backup report the dump as incomplete.
  const std::string cut = "YQ==\tMQ==\n\nError happened during the DB dump process: read failed";
  kxhttp::testing::LoopbackServer server([&](httplib::Server& s, const std::string&) {
    s.Get("/db/state_raw", [](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content(kDump, "text/plain");
    });
    s.Get("/cut/db/state_raw", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content(cut, "text/plain");
    });
    // The Location is a path from the root, so the redirect leads to the first handler and its
    // whole dump.
    s.Get("/moved/db/state_raw", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/db/state_raw");
    });
    s.Get("/missing/db/state_raw", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such page", "text/plain");
    });
    // The body is a good dump, but the tool accepts 202 alone, so the status decides.
    s.Get("/odd/db/state_raw", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(kDump, "text/plain");
    });
  });
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string err;
    std::string file;  // decompressed; "-" for no file
  } cases[] = {
      {"a whole dump", "", 0, "", kDump},
      {"the endpoint's path ends with a slash", "/", 0, "", kDump},
      {"a redirect is followed", "/moved", 0, "", kDump},
      {"a dump cut by the trailer is kept and refused", "/cut/", 1, "DB dump saved to ", cut},
      {"404 with its body", "/missing", 0,
       "Failed to request DB dump from Orvane endpoint:  unexpected HTTP response code: 404, expected 202: no such "
       "page\n",
       "-"},
      {"another success status", "/odd", 0,
       "Failed to request DB dump from Orvane endpoint:  unexpected HTTP response code: 200, expected 202\n", "-"},
  };
  // Numbers the files by position in the table: the cut dump is the fourth case and becomes b3.gz,
  // which the restore after the loop reads. Moving cases changes that name.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.Sub("b" + std::to_string(n++) + ".gz");
    auto r = Tool({"dump", "backup", "--endpoint", server.URL() + c.path, "--file", file});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    if (c.file == "-") {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    EXPECT_EQ(Gunzip(ReadFile(file)), c.file);
    EXPECT_EQ(Mode(file), 0600u);
    if (c.status == 0) {
      // The size counts bytes before compression: 10 + 6 + 10 = 26 for the three lines of kDump.
      EXPECT_EQ(r.out, "DB dump was saved to " + file + ". Size: " + std::to_string(c.file.size()) + " bytes\n");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("incomplete"), std::string::npos) << r.err;
    }
  }

  // A dump that the server cut is refused by restore, and nothing is written.
  auto r = Tool({"dump", "restore", "--db-dir", dir_.Sub("fromcut"), "--file", dir_.Sub("b3.gz")});
  // Record 0 is the good line; the empty line before the error text is record 1 and has no two
  // columns, so the restore stops there.
  EXPECT_EQ(r.err, "Malformed record 1 in DB dump: not 2 columns\n");
  EXPECT_EQ(testing::RawDump(dir_.Sub("fromcut")), "");

  // An existing file is replaced only with --force.
  const std::string existing = dir_.Write("existing.gz", "old");
  r = Tool({"dump", "backup", "--endpoint", server.URL(), "--file", existing});
  // The check for an existing file comes before the request, so the server is not asked for a dump
  // that could not be stored.
  EXPECT_EQ(r.err, "Target file exists. Use --force to replace it or remove it manually before saving the dump");
  EXPECT_EQ(ReadFile(existing), "old");
  r = Tool({"dump", "backup", "--endpoint", server.URL(), "--file", existing, "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Gunzip(ReadFile(existing)), kDump);

  // Without --file the name is the UTC time, in the working directory.
  const std::string cwd = dir_.Sub("cwd");
  std::filesystem::create_directory(cwd);
  r = Tool({"dump", "backup", "--endpoint", server.URL()}, "", cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cwd)) names.push_back(e.path().filename().string());
  // Exactly one entry also shows that the .partial file was renamed and not left beside the
  // result.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(qx-db-dump-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_UTC\.gz)")))
      << names[0];
  EXPECT_EQ(r.out, "DB dump was saved to " + names[0] + ". Size: " + std::to_string(kDump.size()) + " bytes\n");
}

// Takes a real dump through the whole circle: server to archive, archive to database, database
// back to text.
TEST_F(DumpTest, BackupOfARunningServerRestoresByteForByte) {
  Server server(dir_);
  ASSERT_TRUE(server.WaitReady()) << ReadFile(dir_.Sub("orvane.log"));

  const std::string file = dir_.Sub("backup.gz");
  auto r = Tool({"dump", "backup", "--endpoint", server.Endpoint(), "--file", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Mode(file), 0600u);
  const std::string dump = Gunzip(ReadFile(file));
  ASSERT_FALSE(dump.empty());
  // A final line feed marks a dump that was not cut short; without it the count of records below
  // would miss the last line.
  ASSERT_EQ(dump.back(), '\n');
  EXPECT_EQ(r.out, "DB dump was saved to " + file + ". Size: " + std::to_string(dump.size()) + " bytes\n");

  // A record is one line and Base64 text contains no line feed here, so the line feeds count the
  // records.
  const int64_t records = std::count(dump.begin(), dump.end(), '\n');
  r = Tool({"dump", "restore", "--db-dir", dir_.Sub("restored"), "--file", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DB dump was restored. Records count: " + std::to_string(records) + "\n");
  EXPECT_EQ(testing::RawDump(dir_.Sub("restored")), dump);

  // Straight from the server: the same records, the instance's own included.
  r = Tool({"dump", "restore", "--db-dir", dir_.Sub("direct"), "--endpoint", server.Endpoint() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string direct = testing::RawDump(dir_.Sub("direct"));
  // The server runs on between the two dumps and its records may change, so only the first line is
  // compared with the backup, and the expected count comes from the restored directory itself.
  EXPECT_EQ(direct.substr(0, direct.find('\n')), dump.substr(0, dump.find('\n')));
  EXPECT_EQ(r.out, "DB dump was restored. Records count: " +
                       std::to_string(std::count(direct.begin(), direct.end(), '\n')) + "\n");
}


// Restores larger than the disk: the commit is refused, and what was there
// before is there after, once space returns.
TEST_F(DumpTest, RestoreOntoAFullDiskLeavesTheTargetAsItWas) {
  // Declared in the test and so destroyed before the fixture's directory, which could not be
  // removed while the disk is mounted in it.
  SmallDisk disk(dir_.Sub("disk"), "2m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the full disk: " << disk.Error();
  const std::string db = dir_.Sub("disk/db");
  MakeDB(db);
  // The values alone decode to 3,000,000 bytes, more than the 2,097,152 of the disk, and being
  // random they cannot be compressed to fit.
  const std::string big = BigDump(3000, 1000);  // twice the disk
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> args;
  } cases[] = {
      // First: the beside directory it fills is removed again, so the disk
      // has the same room for the second.
      {"into a new directory", dir_.Sub("disk/new"), {}},
      {"over an existing database", db, {"--force"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"dump", "restore", "--db-dir", c.target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Tool(args, big);
    // The failure shows in the error text and the empty output; the status stays 0 as for other
    // failed restores.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Failed commit DB dump: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
  }
  // Opening a database may write files of its own, so the disk gets room before the old records
  // are read back.
  ASSERT_TRUE(disk.Resize("64m"));
  EXPECT_EQ(testing::RawDump(db), kDump);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Sub("disk"))) {
    names.push_back(e.path().filename().string());
  }
  // The list is exact, so it also catches a half-written directory under a temporary name.
  EXPECT_EQ(names, std::vector<std::string>{"db"}) << "no new database, no leftover of one";
}

// A file-size limit that the copy stays under and the gzip writer's final
// flush crosses: no success line, no file that looks like a backup, and the
// backup that --force would have replaced is kept.
TEST_F(DumpTest, BackupThatCannotBeWrittenWholeIsNeitherReportedNorLeft) {
  // The values make up 200,000 random bytes, so the archive is large enough to be written in
  // several pieces before the final flush.
  const std::string dump = BigDump(100, 2000);
  kxhttp::testing::LoopbackServer server([&](httplib::Server& s, const std::string&) {
    s.Get("/db/state_raw", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content(dump, "text/plain");
    });
  });
  const std::string whole = dir_.Sub("whole.gz");
  auto r = Tool({"dump", "backup", "--endpoint", server.URL(), "--file", whole});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out, "DB dump was saved to " + whole + ". Size: " + std::to_string(dump.size()) + " bytes\n");
  EXPECT_FALSE(std::filesystem::exists(whole + ".partial"));
  // A first backup without a limit measures the archive. The same dump compresses to the same size
  // again, so a limit of one byte less is crossed only at the very end.
  const auto size = std::filesystem::file_size(whole);

  const std::string kept = dir_.Write("kept.gz", "the last good backup");
  // One target does not exist and the other holds an earlier backup; --force is passed for both,
  // so the existence check stops neither.
  for (const std::string& file : {dir_.Sub("new.gz"), kept}) {
    SCOPED_TRACE(file);
    // The limit is inherited by the tool, SIGXFSZ ignored so that the write
    // fails rather than the process.
    auto cut = testing::RunTool("/bin/bash", {"-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(size - 1) +
                                                        " -- \"$@\"",
                                              "bash", QX_DB_CLI, "dump", "backup", "--force", "--endpoint",
                                              server.URL(), "--file", file});
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_EQ(cut.out, "") << "no success line for a file that is not whole";
    // The two spaces come from the message, which ends with one, and from the separator the tool
    // adds. The path is that of the partial file, which shows that the target itself was not being
    // written.
    EXPECT_EQ(cut.err, "failed to close gzip writer:  write " + file + ".partial: file too large\n");
    EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("new.gz")));
  // The old bytes survive because the rename onto the target comes after the close that failed
  // here.
  EXPECT_EQ(ReadFile(kept), "the last good backup");
}

}  // namespace
}  // namespace orvane::qxdbcli::command::cmd_dump

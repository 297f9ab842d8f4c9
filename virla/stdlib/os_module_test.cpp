/*
 * Runs short scripts through RunWithModules with the os module loaded and compares the text of
 * their "out" value, or their error, with an expected string. Each test gets its own temporary
 * directory and hands RunCases a table of scripts, which run in order. Every case is a separate
 * run, yet the files in that directory and the process environment carry over from one case to the
 * next, so cases often build on earlier ones and can't be reordered freely.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "virla/stdlib/members.h"
#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

// A fresh directory per test, removed afterwards; scripts see it as "dir".
class OsModuleTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's in place, so it needs a writable, zero-ended
  // buffer, which tmpl.data() gives. dir_ is set only after it succeeds; a failed setup leaves
  // dir_ empty.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "os_module_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path goes in front as a line of script, so a case can use dir without declaring it.
  std::string Run(const std::string& src) { return RunWithModules({"os"}, "dir := \"" + dir_ + "\"\n" + src); }
  // The temporary stream is closed at the end of the statement, so the data is on file before the
  // next script runs. A name such as "three/a" needs its directory to exist already.
  void Write(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  struct Case {
    std::string src;
    std::string want;  // the global "out", or the first line of the run's error
  };
  // A mismatch doesn't stop the loop, and the trace puts the failing script into the message.
  void RunCases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.src);
      EXPECT_EQ(Run(c.src), c.want);
    }
  }

  std::string dir_;
};

TEST_F(OsModuleTest, Constants) {
  // Adding or removing a module member changes this count, so it has to be updated along with the
  // module.
  EXPECT_EQ(osModule()->entries.size(), 72u);
  // The twelve mode bits halve from 2147483648 (bit 31) down to 1048576 (bit 20), clear of the
  // permission bits, 511. A char prints bare, as in /, while a string such as dev_null prints in
  // quotes.
  RunCases({
      {"out := [os.platform, os.arch, os.o_rdonly, os.o_wronly, os.o_rdwr, os.o_append, os.o_create, os.o_excl, "
       "os.o_sync, os.o_trunc]",
       R"(["linux", "amd64", 0, 1, 2, 1024, 64, 128, 1052672, 512])"},
      {"out := [os.mode_dir, os.mode_append, os.mode_exclusive, os.mode_temporary, os.mode_symlink, os.mode_device, "
       "os.mode_named_pipe, os.mode_socket, os.mode_setuid, os.mode_setgui, os.mode_char_device, os.mode_sticky]",
       "[2147483648, 1073741824, 536870912, 268435456, 134217728, 67108864, 33554432, 16777216, 8388608, 4194304, "
       "2097152, 1048576]"},
      {"out := [os.mode_type, os.mode_perm, os.path_separator, os.path_list_separator, os.dev_null, os.seek_set, "
       "os.seek_cur, os.seek_end, type_name(os.path_separator), os.path_separator == '/']",
       R"([2401763328, 511, /, :, "/dev/null", 0, 1, 2, "char", true])"},
  });
}

TEST_F(OsModuleTest, Environment) {
  ::setenv("OS_TEST_HOME", "/h", 1);
  ::setenv("OS_TEST_EMPTY", "", 1);
  ::unsetenv("OS_TEST_UNSET");
  // An unset variable gives false from lookup_env but "" from getenv; a set but empty one gives ""
  // from both. In expand_env a "$" with no name after it stays, "${}" vanishes, and an unclosed
  // "${b" loses just its "${".
  RunCases({
      {"out := [os.lookup_env(\"OS_TEST_UNSET\"), os.lookup_env(\"OS_TEST_EMPTY\"), os.getenv(\"OS_TEST_UNSET\"), "
       "os.getenv(\"OS_TEST_HOME\")]",
       R"([false, "", "", "/h"])"},
      {R"(out := [os.expand_env("$OS_TEST_HOME/x"), os.expand_env("${OS_TEST_HOME}x"), os.expand_env("a$"), )"
       R"(os.expand_env("a$ b"), os.expand_env("a${}b"), os.expand_env("a${b"), os.expand_env("<$OS_TEST_UNSET>")])",
       R"(["/h/x", "/hx", "a$", "a$ b", "ab", "ab", "<>"])"},
      {"out := os.lookup_env(undefined)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:lookup_env': expected "
       "string(compatible), found undefined"},
      {"out := [os.setenv(\"OS_TEST_SET\", \"v\"), os.getenv(\"OS_TEST_SET\"), os.unsetenv(\"OS_TEST_SET\"), "
       "os.lookup_env(\"OS_TEST_SET\"), os.setenv(\"A=B\", \"v\").value]",
       R"([true, "v", true, false, "setenv: invalid argument"])"},
      {"e := os.environ(); found := false; for x in e { if x == \"OS_TEST_HOME=/h\" { found = true } }; out := found",
       "true"},
      {"out := [os.getpid() > 0, os.getuid() >= 0, os.getpagesize() > 0, is_string(os.hostname()), "
       "is_array(os.getgroups()), len(os.args()) > 0]",
       "[true, true, true, true, true, true]"},
  });
  ::unsetenv("OS_TEST_HOME");
  ::unsetenv("OS_TEST_EMPTY");
  // temp_dir follows TMPDIR and falls back to /tmp.
  const char* saved = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", "", 1);
  // A TMPDIR that is set but empty counts as no TMPDIR.
  EXPECT_EQ(Run("out := os.temp_dir()"), R"("/tmp")");
  ::setenv("TMPDIR", "/var/x", 1);
  EXPECT_EQ(Run("out := os.temp_dir()"), R"("/var/x")");
  // An unset TMPDIR is unset again instead of being left empty. The checks above are EXPECT, not
  // ASSERT, so this runs even when they fail.
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(OsModuleTest, FilesAndDirectories) {
  Write("ten", "0123456789");
  // The cases share files: "ten" is chmodded to 0640, which is 6*64 + 4*8 = 416, then emptied by
  // create. "new" is made by the o_excl case, gets "abc" from the next one and is cut to 1 byte
  // near the end. The flags "2" show that a numeric string is accepted as an int.
  RunCases({
      {"out := string(os.read_file(dir + \"/ten\"))", R"("0123456789")"},
      {"r := os.read_file(\"/no/such\"); out := [is_error(r), r.value]",
       R"([true, "open /no/such: no such file or directory"])"},
      {"out := os.read_file(undefined)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:read_file': expected "
       "string(compatible), found undefined"},
      {"s := os.stat(dir + \"/\"); out := [s.directory, s.mode & os.mode_dir != 0, s.name == os.stat(dir).name, "
       "type_name(s.mtime), len(s)]",
       R"([true, true, true, "time", 5])"},
      {"os.chmod(dir + \"/ten\", 0640); s := os.stat(dir + \"/ten\"); out := [s.name, s.size, s.mode, s.directory]",
       R"(["ten", 10, 416, false])"},
      {"out := os.stat(dir + \"/none\").value", "\"stat " + dir_ + "/none: no such file or directory\""},
      {"f := os.create(dir + \"/ten\"); f.close(); out := os.stat(dir + \"/ten\").size", "0"},
      {"out := [is_error(os.open_file(dir + \"/ten\", os.o_wronly + os.o_create + os.o_excl, 0644)), "
       "is_error(os.open_file(dir + \"/new\", os.o_wronly + os.o_create + os.o_excl, 0644))]",
       "[true, false]"},
      {"f := os.open_file(dir + \"/new\", \"2\", 0); out := f.write_string(\"abc\")", "3"},
      {"out := os.open_file(dir + \"/new\", [], 0)",
       "Runtime Error: invalid type for argument 'second' in call to 'user-function:open_file': expected "
       "int(compatible), found array"},
      {"d := dir + \"/d\"; out := [os.mkdir(d, 0755), is_error(os.mkdir(d, 0755)), os.mkdir_all(d, 0755), "
       "os.mkdir_all(d + \"/a/b/\", 0755), os.stat(d + \"/a/b\").directory, os.remove_all(d), "
       "os.remove_all(dir + \"/missing\"), is_error(os.stat(d))]",
       "[true, true, true, true, true, true, true, true]"},
      {"out := [os.symlink(\"new\", dir + \"/ln\"), os.readlink(dir + \"/ln\"), os.rename(dir + \"/ln\", dir + "
       "\"/ln2\"), os.remove(dir + \"/ln2\"), is_error(os.remove(dir + \"/ln2\")), os.truncate(dir + \"/new\", 1), "
       "os.stat(dir + \"/new\").size]",
       R"([true, "new", true, true, true, true, 1])"},
      {"out := os.rename(dir + \"/x\", dir + \"/y\").value",
       "\"rename " + dir_ + "/x " + dir_ + "/y: no such file or directory\""},
  });
}

TEST_F(OsModuleTest, FileObjects) {
  Write("ten", "0123456789");
  std::filesystem::create_directory(dir_ + "/three");
  for (const char* n : {"a", "b", "c"}) Write(std::string("three/") + n, "");
  // Reading 10 bytes through a 4-byte buffer gives 4, 4 and 2. The last read overwrites just the
  // first two bytes of "4567", hence "8967", and the next one reports EOF. Reading into a string
  // leaves that string unchanged. The rename case moves "ten" to "eleven" for good, so later cases
  // open "eleven".
  RunCases({
      {"f := os.open(dir + \"/ten\"); b := bytes(4)\n"
       "out := [f.read(b), string(b), f.read(b), f.read(b), string(b), f.read(b).value, f.name() == dir + \"/ten\"]",
       R"([4, "0123", 4, 2, "8967", "EOF", true])"},
      {"f := os.open(dir + \"/ten\"); s := \"abcd\"; out := [f.read(s), s]", R"([4, "abcd"])"},
      {"f := os.open(dir + \"/ten\"); out := [f.seek(0, os.seek_end), f.seek(2, os.seek_set), f.stat().size]",
       "[10, 2, 10]"},
      {"f := os.open(dir + \"/three\"); n := f.readdirnames(0); out := len(n)", "3"},
      {"f := os.open(dir + \"/three\"); out := [len(f.readdirnames(2)), len(f.readdirnames(2)), "
       "f.readdirnames(2).value]",
       R"([2, 1, "EOF"])"},
      {"f := os.create(dir + \"/w\"); out := [f.write(bytes(\"xy\")), f.write_string(\"z\"), f.sync(), f.chmod(0600), "
       "f.close(), is_error(f.write_string(\"q\")), string(os.read_file(dir + \"/w\")), os.stat(dir + \"/w\").mode]",
       R"([2, 1, true, true, true, true, "xyz", 384])"},
      {"f := os.open(dir + \"/ten\"); f.close(); out := f.close().value",
       "\"close " + dir_ + "/ten: file already closed\""},
      {"f := os.open(dir + \"/ten\"); os.rename(dir + \"/ten\", dir + \"/eleven\"); out := is_error(f.stat())",
       "true"},
      {"f := os.open(dir + \"/eleven\"); out := f.seek(\"x\", 0)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:seek': expected "
       "int(compatible), found string"},
      {"f := os.open(dir + \"/eleven\"); f.name = 1", "Runtime Error: not index-assignable: immutable-map"},
  });
}

}  // namespace
}  // namespace orvane::virla::stdlib

/*
 * Tests the fmt module by running scripts with the process's standard output redirected to a
 * temporary file. Each case checks both the script's result and the exact bytes written, since the
 * printing functions return undefined and their effect shows only in the output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "virla/stdlib/members.h"
#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

// Runs src with fmt imported while standard output goes to a file; gives
// the run's result and what was written.
std::pair<std::string, std::string> RunCapturingStdout(const std::string& src) {
  // Process id and test name keep test processes running at once apart. Cases within one test
  // reuse the path, one after another.
  const auto path = std::filesystem::temp_directory_path() /
                    ("fmt_stdout_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Text still buffered in stdio would otherwise be flushed into the capture file.
  std::fflush(stdout);
  // The duplicate keeps the real standard output reachable, so that it can be put back after the
  // run.
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  // The module writes straight to the descriptor, past stdio's buffer, so nothing needs flushing
  // before the output is restored.
  std::string result = RunWithModules({"fmt"}, src);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(path, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  std::filesystem::remove(path);
  return {result, written.str()};
}

TEST(FmtModuleTest, Members) {
  EXPECT_EQ(fmtModule()->entries.size(), 4u);
  struct Case {
    std::string src;
    std::string want;     // the global "out", or the first line of the run's error
    std::string written;  // what the run wrote to standard output
  };
  // Operands are joined with no separator, and undefined prints as nothing. A format given alone
  // is passed through untouched, so "100%%" keeps both percent signs. With operands it is
  // interpreted: %05.1f turns 3.14159 into "003.1", padded with zeros to five characters. A format
  // that is not a String is refused, bytes included.
  const Case cases[] = {
      {R"(out := fmt.print("a", 1, "b"))", "<undefined>", "a1b"},
      {R"(out := fmt.println("a", 1, "b"))", "<undefined>", "a1b\n"},
      {"out := fmt.print(undefined)", "<undefined>", ""},
      {"fmt.print(); fmt.println(); out := 0", "0", "\n"},
      {R"(fmt.print([1, "x"], {}, 'c', 2.5, true, bytes("yz")); out := 0)", "0", R"([1, "x"]{}c2.5trueyz)"},
      {R"(out := fmt.printf("100%% %d"))", "<undefined>", "100%% %d"},
      {R"(out := fmt.printf("%d-%s|%q", 7, "a", "b"))", "<undefined>", "7-a|\"b\""},
      {R"(out := [fmt.sprintf("100%%"), fmt.sprintf("%05.1f %v", 3.14159, [1])])", R"(["100%%", "003.1 [1]"])", ""},
      {"out := fmt.printf()", "Runtime Error: wrong number of arguments in call to 'user-function:printf'", ""},
      {"out := fmt.sprintf()", "Runtime Error: wrong number of arguments in call to 'user-function:sprintf'", ""},
      {"out := fmt.printf(1)",
       "Runtime Error: invalid type for argument 'format' in call to 'user-function:printf': expected string, "
       "found int",
       ""},
      {R"(out := fmt.sprintf(bytes("%d"), 1))",
       "Runtime Error: invalid type for argument 'format' in call to 'user-function:sprintf': expected string, "
       "found bytes",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const auto [out, written] = RunCapturingStdout(c.src);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(written, c.written);
  }
}

}  // namespace
}  // namespace orvane::virla::stdlib

/*
 * Runs the htpasswd source against real files, with hashes produced by the htpasswd, openssl and
 * slappasswd commands, which must therefore be installed. Each test writes a file into its own
 * temporary directory, builds the source with NewHTPasswd and observes it through Match, the
 * captured log or the error text. SlowChecks is how the tests tell a remembered password from a
 * recomputed one, since Match returns the same answer for both.
 */
#include "platform/auth/htpasswd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/auth/test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::auth {
namespace {

using testing::Output;
using testing::TempDir;

// One htpasswd line made by Debian's htpasswd with the given options.
std::string HTPasswdLine(const std::string& options, const std::string& user, const std::string& password) {
  // The arguments are wrapped in single quotes, so neither the user nor the password may contain
  // one. Only the first line of the output is kept.
  std::string line = Output("htpasswd -n -b " + options + " '" + user + "' '" + password + "'");
  return line.substr(0, line.find('\n'));
}

TEST(HTPasswdTest, EntriesOfDebianToolsVerify) {
  TempDir dir;
  struct Case {
    std::string name, options, prefix;
  };
  // The position in this list makes the user name: case 0 is "u0" with password "pw-0". The two
  // cases with rounds take the optional "rounds=" branch of the shape check.
  const Case cases[] = {{"md5", "-m", "$apr1$"},        {"bcrypt", "-B -C 5", "$2y$"},
                        {"sha1", "-s", "{SHA}"},        {"plain", "-p", "pw-plain"},
                        {"sha256", "-2", "$5$"},        {"sha512", "-5", "$6$"},
                        {"sha256 rounds", "-2 -r 6000", "$5$rounds=6000$"},
                        {"sha512 rounds", "-5 -r 7000", "$6$rounds=7000$"}};
  std::string file;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Case 3 is plain text, so its expected prefix is the password itself and the password has to
    // be the same fixed text.
    std::string line = HTPasswdLine(cases[i].options, "u" + std::to_string(i),
                                    i == 3 ? "pw-plain" : "pw-" + std::to_string(i));
    // Stops the test if the tool wrote another form than the case names; the checks below could
    // otherwise pass without covering it.
    ASSERT_NE(line.find(":" + cases[i].prefix), std::string::npos) << cases[i].name << ": " << line;
    file += line + "\n";
  }
  std::string ssha = Output("slappasswd -h '{SSHA}' -s pw-ssha");
  ASSERT_TRUE(ssha.starts_with("{SSHA}")) << ssha;
  file += "\n  ussha:" + ssha;  // blank line, surrounding blanks and a final line end

  auto [logger, capture] = kxlog::NewCaptureLogger();
  auto h = NewHTPasswd("users", pkg::cfg::AuthHTPasswdConfig{dir.Write("users", file)}, logger);
  ASSERT_TRUE(h) << h.error().Text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string user = "u" + std::to_string(i);
    std::string password = i == 3 ? "pw-plain" : "pw-" + std::to_string(i);
    // The right password goes first, so for the slow forms the wrong ones are then tried while a
    // passed password is already remembered.
    EXPECT_TRUE((*h)->Match(user, password));
    EXPECT_FALSE((*h)->Match(user, password + "x"));
    EXPECT_FALSE((*h)->Match(user, ""));
  }
  // A plain text repeated or cut short is another text.
  for (const char* other : {"pw-plainpw-plain", "pw-plai", "pw-plainp", "Pw-plain"}) {
    // Each text probes another part of the comparison: a whole repetition and one extra "p" agree
    // at every position once the index wraps, "pw-plai" agrees as far as it goes, and "Pw-plain"
    // has the right length but one different character.
    EXPECT_FALSE((*h)->Match("u3", other)) << other;
  }
  EXPECT_TRUE((*h)->Match("ussha", "pw-ssha"));
  EXPECT_FALSE((*h)->Match("ussha", "pw-sshax"));
  EXPECT_FALSE((*h)->Match("nobody", "pw-0"));
  // All nine entries were usable, and the blank line gave no warning.
  EXPECT_EQ(capture->Size(), 0u);
  EXPECT_EQ((*h)->Type(), "basic");
  EXPECT_EQ((*h)->Name(), "users");
}

TEST(HTPasswdTest, UncheckableEntriesNeverMatchAndAreReportedWithoutThem) {
  TempDir dir;
  // "$1$" begins with a dollar but is not among the recognised prefixes, so the entry must become
  // unusable rather than plain text.
  std::string md5crypt = Output("openssl passwd -1 -salt abcdefgh secret-1");
  md5crypt = md5crypt.substr(0, md5crypt.find('\n'));
  ASSERT_TRUE(md5crypt.starts_with("$1$")) << md5crypt;
  std::string bcrypt = HTPasswdLine("-B -C 5", "b", "secret-2");
  // Drops the leading "b:" and the last 10 characters. A 60-character bcrypt hash becomes 50,
  // which leaves 46 after "$2y$" where 56 are required.
  std::string truncated = bcrypt.substr(2, bcrypt.size() - 12);
  std::string content = "md5:" + md5crypt + "\n" +     // line 1
                        "cut:" + truncated + "\n" +    // line 2
                        "brace:{X-PBKDF2}abc\n" +      // line 3
                        "no colon here\n" +            // line 4: skipped
                        "ssha:{SSHA}!!\n";              // line 5: not Base64
  auto [logger, capture] = kxlog::NewCaptureLogger();
  auto h = NewHTPasswd("users", pkg::cfg::AuthHTPasswdConfig{dir.Write("users", content)}, logger);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_FALSE((*h)->Match("md5", "secret-1"));
  // Sending the stored string itself must fail too; it would succeed if the entry had been taken
  // as plain text.
  EXPECT_FALSE((*h)->Match("md5", md5crypt));
  EXPECT_FALSE((*h)->Match("cut", "secret-2"));
  EXPECT_FALSE((*h)->Match("cut", truncated));
  EXPECT_FALSE((*h)->Match("brace", "{X-PBKDF2}abc"));
  EXPECT_FALSE((*h)->Match("ssha", "{SSHA}!!"));

  auto warnings = capture->Records();
  std::vector<std::string> lines;
  for (const auto& r : warnings) {
    EXPECT_EQ(r.level, kxlog::Level::kWarn);
    EXPECT_EQ(r.Text("file"), dir.File("users"));
    // A record without a line field yields an empty text, which then shows up in the comparison of
    // line numbers below.
    lines.push_back(r.Text("line").value_or(""));
    for (const auto& f : r.fields) {
      std::string v = kxlog::FieldJSON(f);
      EXPECT_EQ(v.find(md5crypt), std::string::npos);
      EXPECT_EQ(v.find("PBKDF2"), std::string::npos);
      EXPECT_EQ(v.find(truncated), std::string::npos);
    }
  }
  // A hash of a known form cut short matches nothing either, and says so.
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3", "5"}));
}

TEST(HTPasswdTest, ReopenSwapsTheWholeTableAndKeepsItOnFailure) {
  TempDir dir;
  // bob's entry is plain text, so the readers below can check it in a tight loop without paying
  // for bcrypt.
  std::string path = dir.Write("users", HTPasswdLine("-B -C 4", "alice", "old") + "\nbob:plain-old\n");
  auto h = NewHTPasswd("users", pkg::cfg::AuthHTPasswdConfig{path}, kxlog::Nop());
  ASSERT_TRUE(h) << h.error().Text();

  // Readers on other threads see the old table or the new one, never a
  // mix and never an empty one.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // The table only goes from old to new: once the first check fails
        // the new table is in force for the second.
        if (!(*h)->Match("bob", "plain-old") && !(*h)->Match("bob", "plain-new")) ++bad;
      }
    });
  }

  // Writing the file changes nothing for the readers yet: Match works on the table in memory, and
  // the new content counts from Reopen on.
  dir.Write("users", HTPasswdLine("-B -C 4", "alice", "new") + "\nbob:plain-new\n");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the reload
  // succeeded.
  ASSERT_FALSE((*h)->Reopen());
  EXPECT_TRUE((*h)->Match("alice", "new"));
  EXPECT_FALSE((*h)->Match("alice", "old"));
  EXPECT_TRUE((*h)->Match("bob", "plain-new"));

  std::filesystem::remove(path);
  kxerr::Error err = (*h)->Reopen();
  // Reopen returns the read error as it is; the "failed to initialize" prefix is added by
  // NewHTPasswd alone.
  EXPECT_EQ(err.Text(), "open " + path + ": no such file or directory");
  EXPECT_TRUE((*h)->Match("alice", "new"));
  EXPECT_TRUE((*h)->Match("bob", "plain-new"));

  stop = true;
  // Destroying a jthread joins it, so no reader can still raise bad when it is read on the next
  // line.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

TEST(HTPasswdTest, APasswordThatPassedIsCheckedAgainOnlyByItsDigestUntilTheFileChanges) {
  TempDir dir;
  const std::string path =
      dir.Write("users", HTPasswdLine("-m", "alice", "pw-a") + "\n" + HTPasswdLine("-B -C 4", "bob", "pw-b") + "\n");
  auto h = NewHTPasswd("users", pkg::cfg::AuthHTPasswdConfig{path}, kxlog::Nop());
  ASSERT_TRUE(h) << h.error().Text();
  // The expected count rises by one whenever the digest lookup misses, whether the password is
  // right or wrong. alice's first "pw-a" makes it 1 and the repeat leaves it; "pw-ax" makes it 2,
  // yet "pw-a" is still remembered afterwards. "pw-a" sent for bob is computed although it passed
  // for alice, because digests are kept by user.
  struct Step {
    std::string user, password;
    bool match;
    uint64_t slow_checks;  // after the step
  };
  // A wrong password is never remembered as good: neither after a good one
  // nor before it, nor another user's.
  const Step steps[] = {{"alice", "pw-a", true, 1},   {"alice", "pw-a", true, 1},   {"alice", "pw-ax", false, 2},
                        {"alice", "pw-a", true, 2},   {"alice", "pw-b", false, 3},  {"bob", "pw-a", false, 4},
                        {"bob", "pw-b", true, 5},     {"bob", "pw-b", true, 5},     {"alice", "", false, 6},
                        {"alice", "pw-a", true, 6}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.user + ":" + s.password);
    EXPECT_EQ((*h)->Match(s.user, s.password), s.match);
    EXPECT_EQ((*h)->SlowChecks(), s.slow_checks);
  }

  // A reloaded file forgets what passed before, also when it did not change.
  ASSERT_FALSE((*h)->Reopen());
  EXPECT_TRUE((*h)->Match("alice", "pw-a"));
  // The new table counts from zero, so 1 means that the password was computed again; a memory
  // carried over would have left 0.
  EXPECT_EQ((*h)->SlowChecks(), 1u);
  dir.Write("users", HTPasswdLine("-m", "alice", "pw-new") + "\n");
  ASSERT_FALSE((*h)->Reopen());
  EXPECT_FALSE((*h)->Match("alice", "pw-a"));
  // bob is no longer in the file, so the lookup fails before any hash is computed.
  EXPECT_FALSE((*h)->Match("bob", "pw-b"));
  EXPECT_TRUE((*h)->Match("alice", "pw-new"));
}

TEST(HTPasswdTest, RememberedPasswordsAreBounded) {
  TempDir dir;
  // One slow entry serves every user name: the bound is on names kept.
  const std::string line = HTPasswdLine("-m", "u", "pw");
  // Starts at the colon and keeps it, so a name placed in front makes a complete line.
  const std::string hash = line.substr(line.find(':'));
  // 1024 + 10 = 1034 users, so the first pass has to forget 10 of them.
  const size_t users = HTPasswd::Table::kMaxRemembered + 10;
  std::string file;
  for (size_t i = 0; i < users; ++i) file += "u" + std::to_string(i) + hash + "\n";
  auto h = NewHTPasswd("users", pkg::cfg::AuthHTPasswdConfig{dir.Write("users", file)}, kxlog::Nop());
  ASSERT_TRUE(h) << h.error().Text();
  for (size_t i = 0; i < users; ++i) ASSERT_TRUE((*h)->Match("u" + std::to_string(i), "pw"));
  ASSERT_EQ((*h)->SlowChecks(), users);
  // The most recent ones are still remembered; all of them are checked again
  // at most once more, and every one still passes.
  EXPECT_TRUE((*h)->Match("u" + std::to_string(users - 1), "pw"));
  EXPECT_EQ((*h)->SlowChecks(), users);
  for (size_t i = 0; i < users; ++i) ASSERT_TRUE((*h)->Match("u" + std::to_string(i), "pw"));
  // Computing a forgotten user again pushes out another, possibly one still to come in this loop,
  // so the exact count depends on the map's order. Each user is asked once, which adds at most
  // 1034 and gives the limit of 2068.
  EXPECT_LE((*h)->SlowChecks(), 2 * users);
  EXPECT_FALSE((*h)->Match("u0", "pw-wrong"));
}

TEST(HTPasswdTest, ConstructionErrors) {
  TempDir dir;
  auto none = NewHTPasswd("h", pkg::cfg::AuthHTPasswdConfig{""}, kxlog::Nop());
  ASSERT_FALSE(none);
  // Settings errors come back without the "failed to initialize" prefix, since NewHTPasswd returns
  // them before it creates the source.
  EXPECT_EQ(none.error().Text(), "'path' to htpasswd file is required for 'htpasswd' source");
  std::string missing = dir.File("missing");
  auto gone = NewHTPasswd("h", pkg::cfg::AuthHTPasswdConfig{missing}, kxlog::Nop());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "failed to read htpasswd file \"" + missing + "\": open " + missing + ": no such file or directory");
  // A directory passes the validation and fails only when Reopen reads it, so this error does
  // carry the driver's prefix.
  auto dirpath = NewHTPasswd("h", pkg::cfg::AuthHTPasswdConfig{dir.path()}, kxlog::Nop());
  ASSERT_FALSE(dirpath);
  EXPECT_TRUE(dirpath.error().Text().starts_with("failed to initialize 'htpasswd' driver: read " + dir.path()))
      << dirpath.error().Text();
}

}  // namespace
}  // namespace orvane::auth

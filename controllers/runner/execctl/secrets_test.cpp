/*
 * Checks how secrets are loaded, merged and replaced, using real files in a directory that belongs
 * to the running test. The fixture makes that directory, writes files into it and wraps a path or
 * a map as a source; the tests then call Reopen and compare what Map returns. The line format is
 * checked directly on strings, without files. Constructing Secrets loads nothing, so a test has to
 * call Reopen before it can expect values.
 */
#include "controllers/runner/execctl/secrets.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvane::runner::execctl {
namespace {

namespace fs = std::filesystem;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and other tests out of this
    // directory.
    dir_ = fs::temp_directory_path() /
           ("secrets-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = (dir_ / name).string();
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. Truncating lets a test write the same name again as an edit.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  // The map is absent here, not empty, so the path is the source.
  static cfg::Secret File(std::string path) { return cfg::Secret{std::nullopt, std::move(path)}; }
  static cfg::Secret Map(SecretsMap m) { return cfg::Secret{std::move(m), ""}; }

  fs::path dir_;
};

TEST_F(SecretsTest, EveryFileKindAndLaterSourcesOverwrite) {
  // Sources apply in order: A is "1" from the map, then "2" from s.json. The unquoted YAML 42
  // arrives as the text "42", whereas a number in JSON is refused.
  Secrets s({
      Map({{"A", "1"}, {"M", "map"}}),
      File(Write("s.json", R"({"J": "json", "A": "2"})")),
      File(Write("s.yaml", "Y: yaml\nN: 42\n")),
      File(Write("s.yml", "YML: short\n")),
      File(Write("s.list", "L=list\n")),
  });
  ASSERT_FALSE(s.Reopen());
  EXPECT_EQ(*s.Map(), (SecretsMap{{"A", "2"}, {"J", "json"}, {"L", "list"}, {"M", "map"}, {"N", "42"},
                                  {"Y", "yaml"}, {"YML", "short"}}));

  // The order of the sources decides: the map after the file wins.
  const std::string list = Write("a.list", "A=2\n");
  Secrets fileThenMap({File(list), Map({{"A", "1"}})});
  ASSERT_FALSE(fileThenMap.Reopen());
  EXPECT_EQ(fileThenMap.Map()->at("A"), "1");
  Secrets mapThenFile({Map({{"A", "1"}}), File(list)});
  ASSERT_FALSE(mapThenFile.Reopen());
  EXPECT_EQ(mapThenFile.Map()->at("A"), "2");

  // An empty map reads its file; the file is listed once for watching.
  Secrets both({cfg::Secret{SecretsMap{}, list}, File(list)});
  ASSERT_FALSE(both.Reopen());
  EXPECT_EQ(both.Map()->at("A"), "2");
  EXPECT_EQ(both.Files(), std::vector<std::string>{list});
}

TEST(ParseSimpleSecretsFileTest, LineFormat) {
  struct Case {
    std::string content;
    SecretsMap want;
    std::string err;
  };
  const Case cases[] = {
      {"  KEY = value  \n", {{"KEY ", " value"}}, ""},
      {"X=a=b\n", {{"X", "a=b"}}, ""},
      {"A=1\r\nB=\"q\" #c\r\n", {{"A", "1"}, {"B", "\"q\" #c"}}, ""},
      {"=anonymous", {{"", "anonymous"}}, ""},
      {"A=1\nA=2\n", {{"A", "2"}}, ""},
      {"A=1\n\n   \n#word\n", {{"A", "1"}}, "line 4: malformed secret record: no '=' found"},
      {"A=1\n" + std::string(65536, 'x') + "\n", {{"A", "1"}}, "line 1: kxio.Scan: token too long"},
      {"A=" + std::string(65000, 'x') + "\n", {{"A", std::string(65000, 'x')}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    SecretsMap got;
    kxerr::Error err = parseSimpleSecretsFile(c.content, got);
    EXPECT_EQ(std::string(err.Text()), c.err);
    // Compared after an error too: entries from lines before the bad one stay in the output map.
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SecretsTest, FailuresNameTheSourceAndKeepTheOldMap) {
  struct Case {
    std::string file, content, want;  // want: "" for no error
  };
  const Case cases[] = {
      {"s.txt", "A=1", "secret[1]: failed to read secrets file: 'secrets' file format \".txt\" is not supported. "
                       "Valid formats are: .json, .yaml, .list"},
      {"noext", "A=1", "secret[1]: failed to read secrets file: 'secrets' file format \"\" is not supported. "
                       "Valid formats are: .json, .yaml, .list"},
      {"empty.json", "", ""},
      {"empty.yaml", "", ""},
      {"number.json", R"({"A": 1})", "secret[1]: failed to read secrets file: secret \"A\": value is a JSON number, "
                                     "not a string"},
      {"bad.list", "A=1\nnope\n", "secret[1]: failed to read secrets file: line 2: malformed secret record: no '=' "
                                  "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The map source comes first and is good, so the failing file has index 1 in the error.
    Secrets s({Map({{"OLD", "kept"}}), File(Write(c.file, c.content))});
    kxerr::Error err = s.Reopen();
    EXPECT_EQ(std::string(err.Text()), c.want);
    // A failed load publishes nothing, not even the map source read before.
    EXPECT_EQ(s.Map()->size(), c.want.empty() ? 1u : 0u);
  }
  Secrets missing({File((dir_ / "gone.json").string())});
  EXPECT_EQ(std::string(missing.Reopen().Text()),
            "secret[0]: failed to read secrets file: open " + (dir_ / "gone.json").string() +
                ": no such file or directory");
}

TEST_F(SecretsTest, ReopenPicksUpAnEditAndABrokenFileKeepsThePreviousSecrets) {
  const std::string path = Write("s.yaml", "TOKEN: one\n");
  Secrets s({File(path)});
  ASSERT_FALSE(s.Reopen());
  // Shares ownership of this map, which therefore outlives its replacement below.
  auto held = s.Map();
  EXPECT_EQ(held->at("TOKEN"), "one");

  Write("s.yaml", "TOKEN: two\nOTHER: x\n");
  ASSERT_FALSE(s.Reopen());
  EXPECT_EQ(s.Map()->at("TOKEN"), "two");
  // A map handed out before stays as it was.
  EXPECT_EQ(held->at("TOKEN"), "one");
  EXPECT_EQ(held->size(), 1u);

  Write("s.yaml", "TOKEN: [unclosed\n");
  EXPECT_TRUE(s.Reopen());
  // Both keys of the second version remain, as the unclosed bracket made the whole load fail.
  EXPECT_EQ(*s.Map(), (SecretsMap{{"OTHER", "x"}, {"TOKEN", "two"}}));
}

}  // namespace
}  // namespace orvane::runner::execctl

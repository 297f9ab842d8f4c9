#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "cmd/qx-db-cli/command/shared/parse.h"
#include "cmd/qx-db-cli/command/shared/test_support.h"

namespace orvane::qxdbcli::command::shared {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(ParseUIntTest, HexadecimalOnlyAfterTheLowerCasePrefix) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t want;
    kxerr::Error err;
  } cases[] = {
      {"5", true, 5, {}},
      {"0", true, 0, {}},
      {"0x1F", true, 31, {}},
      {"0x1f", true, 31, {}},
      {"007", true, 7, {}},
      {"18446744073709551615", true, UINT64_MAX, {}},
      {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX, {}},
      {"0X1F", false, 0, ErrSyntax},
      {"0x", false, 0, ErrSyntax},
      {"", false, 0, ErrSyntax},
      {"-1", false, 0, ErrSyntax},
      {"+1", false, 0, ErrSyntax},
      {"12a", false, 0, ErrSyntax},
      {"18446744073709551616", false, 0, ErrRange},
      {"0x10000000000000000", false, 0, ErrRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseUInt(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(kxerr::Is(got.error(), c.err)) << got.error().Text();
    }
  }
}

TEST(ParseRIDTest, ReadsTheTextFormAndWrapsTheModelsError) {
  auto rid = ParseRID("RG:0x1F");
  ASSERT_TRUE(rid.has_value()) << rid.error().Text();
  EXPECT_TRUE(rid->IsRoot());
  EXPECT_FALSE(rid->IsLocal());
  EXPECT_EQ(rid->ID(), 31u);

  auto bad = ParseRID("RG:0");
  ASSERT_FALSE(bad.has_value());
  const std::string text(bad.error().Text());
  EXPECT_EQ(text.rfind("failed to parse resource ID: ", 0), 0u) << text;
  ASSERT_EQ(bad.error().Unwrap().size(), 1u);
  EXPECT_EQ(text, "failed to parse resource ID: " + std::string(model::ParseResourceID("RG:0").error().Text()));
}

TEST(JsonTest, StoredBytesIdentifiersAndTrees) {
  const std::string object = R"({"b":1,  "a":[true]})";
  EXPECT_EQ(Json(db::Bytes(object.begin(), object.end())), object);
  const std::string notJson = "\x01\x02{";
  EXPECT_EQ(Json(db::Bytes(notJson.begin(), notJson.end())), "\"AQJ7\"");
  EXPECT_EQ(Json(db::Bytes{}), "\"\"");
  EXPECT_EQ(Json(*model::ParseResourceID("RG:0x1F")), "\"" + model::ParseResourceID("RG:0x1F")->String() + "\"");
  kxjson::Json tree = kxjson::Json::object();
  tree["z"] = 1;
  tree["a"] = "x";
  EXPECT_EQ(Json(tree), R"({"z":1,"a":"x"})");
}

TEST(Base64Test, StandardWithPaddingBothWays) {
  struct Case {
    std::string plain;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.plain), c.text);
    std::string out = "left over";
    ASSERT_FALSE(DecodeBase64(c.text, out));
    EXPECT_EQ(out, c.plain);
  }

  struct Bad {
    std::string text;
    std::string err;
  } bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},        // padding missing
      {"Zm9vY", "illegal base64 data at input byte 4"},     // one byte of a quantum
      {"Zg=", "illegal base64 data at input byte 3"},       // one "=" of two
      {"Zg=x", "illegal base64 data at input byte 2"},      // the second "=" replaced
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},  // data after the padding
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm-v", "illegal base64 data at input byte 2"},      // the URL alphabet
      {"Zm9v\n", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    std::string out;
    kxerr::Error err = DecodeBase64(c.text, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.err);
  }
}

// DBDir ends the process on every refusal, so each refusal runs in a child.
class DBDirTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QX_DB_DIR"); }
  void TearDown() override { unsetenv("QX_DB_DIR"); }

  // The directory DBDir gives for the command line args (after the
  // program's name), run from the working directory cwd.
  static std::string Run(const std::vector<std::string>& args) {
    CLI::App root("test", "qx-db-cli");
    AddPersistentOptions(root);
    CLI::App* cmd = NewCommand(root, "resource", "r", {}, NoArgs(), [](CLI::App&, const Args&) {});
    std::vector<std::string> argv = args;
    std::reverse(argv.begin(), argv.end());
    root.parse(argv);
    return DBDir(*cmd);
  }
};

TEST_F(DBDirTest, ChoosesTheOptionTheVariableOrTheDefault) {
  TempDir dir;
  const std::string a = dir.Sub("a"), b = dir.Sub("b");
  fs::create_directory(a);
  fs::create_directory(b);
  EXPECT_EQ(Run({"resource", "--db-dir", a}), a);
  EXPECT_EQ(Run({"--db-dir", a, "resource"}), a);
  setenv("QX_DB_DIR", b.c_str(), 1);
  EXPECT_EQ(Run({"resource"}), b);
  EXPECT_EQ(Run({"resource", "--db-dir", a}), a);
  setenv("QX_DB_DIR", "", 1);
  const fs::path cwd = fs::current_path();
  fs::create_directory(dir.Sub("db"));
  fs::current_path(dir.Sub(""));
  EXPECT_EQ(Run({"resource"}), "./db");
  fs::current_path(cwd);
}

TEST_F(DBDirTest, RefusalsEndTheProcessWithStatusOne) {
  TempDir dir;
  const std::string file = dir.Sub("file");
  std::ofstream(file) << "x";
  setenv("QX_DB_DIR", dir.Sub("").c_str(), 1);
  EXPECT_EXIT(Run({"resource", "--db-dir", ""}), ::testing::ExitedWithCode(1),
              "^DB path \\(--db-dir option\\) cannot be empty\n$");
  EXPECT_EXIT(Run({"resource", "--db-dir", file}), ::testing::ExitedWithCode(1),
              "^DB path \"" + file + "\" does not exist\n$");
  EXPECT_EXIT(Run({"resource", "--db-dir", dir.Sub("missing")}), ::testing::ExitedWithCode(1), "does not exist");
  unsetenv("QX_DB_DIR");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.Sub(""));
  EXPECT_EXIT(Run({"resource"}), ::testing::ExitedWithCode(1), "^DB path \"./db\" does not exist\n$");
  fs::current_path(cwd);
}

TEST(DriverTest, ADirectoryWithoutADatabaseIsNotTurnedIntoOne) {
  TempDir dir;
  fs::create_directory(dir.Sub("empty"));
  auto driver = NewDriver(dir.Sub("empty"));
  ASSERT_FALSE(driver.has_value());
  EXPECT_EQ(std::string(driver.error().Text()).rfind("cannot open rocksdrv: ", 0), 0u) << driver.error().Text();
  // The engine may leave its lock and log files; no database is made.
  EXPECT_FALSE(fs::exists(dir.Sub("empty/CURRENT")));
  std::string left;
  for (const auto& e : fs::directory_iterator(dir.Sub("empty"))) left += e.path().filename().string() + " ";
  EXPECT_EQ(left.find("MANIFEST"), std::string::npos) << left;
}

TEST(DriverTest, RemoveAllDataEmptiesTheDatabase) {
  TempDir dir;
  auto driver = NewDriver(dir.Sub("db"), {db::rocksdrv::CreateIfMissing(true)});
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  ASSERT_FALSE(driver->RemoveAllData()) << "an empty database";
  {
    auto tx = driver->DB().NewTransaction(kxctx::Context::Background(), "fill", true);
    for (std::string k : {"a", "b", "c"}) {
      ASSERT_FALSE(tx->SetValue(db::Encoded(db::Bytes(k.begin(), k.end())), db::Encoded(db::Bytes{1, 2})));
    }
    ASSERT_FALSE(tx->Commit());
  }
  ASSERT_FALSE(driver->RemoveAllData());
  auto tx = driver->DB().NewTransaction(kxctx::Context::Background(), "check", false);
  auto it = tx->PrefixIterator(db::Empty());
  EXPECT_FALSE(it->Valid());
  it->Close();
  tx->Discard();
}

}  // namespace
}  // namespace orvane::qxdbcli::command::shared

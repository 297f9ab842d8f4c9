#include "util/kxyaml/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::kxyaml {
namespace {

TEST(LoadDocumentTest, OneDocumentWithinTheLimits) {
  struct Case {
    std::string text;
    std::string error;  // empty: it reads
    YAML::NodeType::value type = YAML::NodeType::Null;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"a: 1\n", "", YAML::NodeType::Map},
      {"a: 1\n---\n[1, 2]\n", "", YAML::NodeType::Map},
      {"- a\n- b\n", "", YAML::NodeType::Sequence},
      {"~\n", "", YAML::NodeType::Null},
      // The stream reader makes empty documents of these without end.
      {",", "yaml: the text does not read as YAML documents"},
      {",1", "yaml: the text does not read as YAML documents"},
      {" ,", "yaml: the text does not read as YAML documents"},
      {"- a\n,", "yaml: the text does not read as YAML documents"},
      {"a: 1\n---\n,", "yaml: the text does not read as YAML documents"},
      {"a: [", "yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {std::string(64, '[') + std::string(64, ']'), "", YAML::NodeType::Sequence},
      {std::string(65, '[') + std::string(65, ']'), "yaml: nested deeper than 64 levels"},
      {[] {
         std::string nested;
         for (int i = 0; i < 100000; ++i) nested += "- ";
         return nested + "a";
       }(),
       "yaml: nested deeper than 64 levels"},
      {std::string(100000, '{'), "yaml: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto doc = LoadDocument(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->Type(), c.type);
  }
}

TEST(LoadDocumentTest, SizeBoundAndTextsWithoutADocument) {
  auto big = LoadDocument("a: " + std::string(100, 'x'), {.max_bytes = 64});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "yaml: the text is larger than 64 bytes");
  auto none = LoadText("# nothing\n");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->IsNull());
  auto bad = LoadText(",");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace orvane::kxyaml

// For the tests of the section writers: whether a written tree holds every
// key of a given one with the same value, so that a round trip shows a
// setting the writer left out or wrote under another key than its reader's.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::ctlconfig::testing {

// Every key of want is in got with the same value; lists match element by
// element. Failures name the path of the first difference below each key.
inline void ExpectHolds(const YAML::Node& got, const YAML::Node& want,
                        const std::string& path = "") {
  if (want.IsMap()) {
    ASSERT_TRUE(got.IsMap()) << path << ": a mapping is expected, got " << YAML::Dump(got);
    for (const auto& kv : want) {
      const std::string key = kv.first.as<std::string>();
      const YAML::Node g = got[key];
      EXPECT_TRUE(g.IsDefined()) << path << "." << key << " is not written";
      if (g.IsDefined()) ExpectHolds(g, kv.second, path + "." + key);
    }
  } else if (want.IsSequence()) {
    ASSERT_TRUE(got.IsSequence()) << path << ": a list is expected, got " << YAML::Dump(got);
    ASSERT_EQ(got.size(), want.size()) << path;
    for (size_t i = 0; i < want.size(); ++i)
      ExpectHolds(got[i], want[i], path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(YAML::Dump(got), YAML::Dump(want)) << path;
  }
}

// A section read from text (parse: text to a result), written (encode:
// record to tree) and read again: the written tree holds every key of text
// and writes again to the same text; check, when given, compares the two
// records.
template <class Parse, class Encode, class Check = std::nullptr_t>
void ExpectWrittenReadsBack(std::string_view text, Parse parse, Encode encode,
                            Check check = nullptr) {
  auto read = parse(text);
  ASSERT_TRUE(read) << read.error().String();
  const std::string written = YAML::Dump(encode(*read));
  ExpectHolds(YAML::Load(written), YAML::Load(std::string(text)));
  auto back = parse(written);
  ASSERT_TRUE(back) << back.error().String() << "\n" << written;
  EXPECT_EQ(YAML::Dump(encode(*back)), written);
  if constexpr (!std::is_same_v<Check, std::nullptr_t>) check(*read, *back);
}

}  // namespace orvane::ctlconfig::testing

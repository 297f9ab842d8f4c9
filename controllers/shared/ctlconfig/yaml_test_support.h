// For the tests of the section writers: whether a written tree holds every
// key of a given one with the same value, so that a round trip shows a
// setting the writer left out or wrote under another key than its reader's.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace orvane::ctlconfig::testing {

// Every key of want is in got with the same value; lists match element by
// element. Failures name the path of the first difference below each key.
inline void ExpectHolds(const YAML::Node& got, const YAML::Node& want, const std::string& path = "") {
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
    for (size_t i = 0; i < want.size(); ++i) ExpectHolds(got[i], want[i], path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(YAML::Dump(got), YAML::Dump(want)) << path;
  }
}

}  // namespace orvane::ctlconfig::testing

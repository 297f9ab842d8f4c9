// The section's defaults, its problem texts and its overlay, read from the
// YAML the server's file holds.
#include "controllers/packagectl/cfg/config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "controllers/packagectl/cfg/config_codec.h"
#include "controllers/shared/ctlconfig/yaml_test_support.h"

namespace orvane::packagectl::cfg {
namespace {

PackageCfg parse(const std::string& yaml) {
  auto c = ParseConfig(yaml);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : PackageCfg{};
}

SoftwareEndpoint url(std::string u) { return {std::string(kEndpointURL), {}, {std::move(u)}}; }
SoftwareEndpoint local(std::string p) { return {std::string(kEndpointLocal), {std::move(p)}, {}}; }

TEST(SoftwareConfigDefaults, TheTwoDefaultRegistries) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<SoftwareRegistry> want;
  };
  const SoftwareEndpoint regular = url(std::string(kSoftwareRegistryURL));
  const SoftwareEndpoint ga = url(std::string(kSoftwareRegistryGAURL));
  const Case cases[] = {
      {"no registries",
       "packagesRoot: /p\n",
       {{"orvane-open", false, {regular}}, {"velmorin", false, {regular}}}},
      {"useGA picks the restricted-network address",
       "useGA: true\n",
       {{"orvane-open", false, {ga}}, {"velmorin", false, {ga}}}},
      {"a configured orvane-open is copied into velmorin",
       "registries: [{name: orvane-open, requireSignatures: true, endpoints: [{type: local, path: "
       "/srv/pkgs}]}]\n",
       {{"orvane-open", true, {local("/srv/pkgs")}}, {"velmorin", true, {local("/srv/pkgs")}}}},
      {"the last orvane-open is the one copied",
       "registries: [{name: orvane-open, endpoints: [{type: local, path: /a}]},"
       " {name: orvane-open, requireSignatures: true, endpoints: [{type: local, path: /b}]}]\n",
       {{"orvane-open", false, {local("/a")}},
        {"orvane-open", true, {local("/b")}},
        {"velmorin", true, {local("/b")}}}},
      {"a configured velmorin keeps its endpoints; orvane-open goes to the end",
       "registries: [{name: velmorin, endpoints: [{type: url, url: 'https://mirror.test/'}]}, "
       "{name: x}]\n",
       {{"velmorin", false, {url("https://mirror.test/")}},
        {"x", false, {}},
        {"orvane-open", false, {regular}}}},
      {"both configured: nothing appended",
       "registries: [{name: velmorin}, {name: orvane-open}]\n",
       {{"velmorin", false, {}}, {"orvane-open", false, {}}}},
  };
  for (const auto& c : cases) {
    PackageCfg got = parse(c.yaml);
    got.settings.LoadDefaults();
    EXPECT_EQ(got.settings.registries, c.want) << c.name;
  }
  LoadDefaults(nullptr);  // an absent record is no fault
}

TEST(SoftwareConfigValidate, EveryProblemInOrder) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"empty root and no registries", "{}",
       "'packagesRoot' parameter is required\npackageLoader controller is useless: registries list "
       "is empty"},
      {"valid",
       "packagesRoot: /p\nregistries: [{name: a, endpoints: [{type: url, url: 'https://h/x?t=1'},"
       " {type: local, path: /d}]}]",
       ""},
      {"duplicate names", "packagesRoot: /p\nregistries: [{name: a}, {name: b}, {name: a}]",
       "registry 2: name \"a\" is already used by registry 0"},
      {"type in upper case",
       "packagesRoot: /p\nregistries: [{name: a}, {name: b, endpoints: [{type: local, path: /d}, "
       "{type: URL, url: 'https://h/'}]}]",
       "registry 1: endpoint 1: unsupported endpoint type \"URL\""},
      {"empty type", "packagesRoot: /p\nregistries: [{name: a, endpoints: [{url: 'https://h/'}]}]",
       "registry 0: endpoint 0: unsupported endpoint type \"\""},
      {"registry prefix once, before the first line",
       "packagesRoot: /p\nregistries: [{endpoints: [{type: local, path: /d}, {type: url}]}]",
       "registry 0: 'name' is required\nendpoint 1: 'url' parameter is required for 'http' "
       "endpoint"},
      {"local without path",
       "packagesRoot: /p\nregistries: [{name: a, endpoints: [{type: local, url: 'https://h/'}]}]",
       "registry 0: endpoint 0: 'path' parameter is required for 'local' endpoint"},
      {"url without scheme",
       "packagesRoot: /p\nregistries: [{name: a, endpoints: [{type: url, url: 'h.test/x'}]}]",
       "registry 0: endpoint 0: 'url' has no scheme: h.test/x"},
      {"url that does not parse",
       "packagesRoot: /p\nregistries: [{name: a, endpoints: [{type: url, url: 'https://h/%zz'}]}]",
       "registry 0: endpoint 0: 'url' parameter is no a valid URL: parse \"https://h/%zz\": "
       "invalid URL escape "
       "\"%zz\""},
      {"a hostname that does not resolve is no problem here",
       "packagesRoot: /p\nregistries: [{name: a, endpoints: [{type: url, url: "
       "'https://no-such-host.invalid/'}]}]",
       ""},
  };
  for (const auto& c : cases) {
    PackageCfg got = parse(c.yaml);
    kxerr::Error err = got.settings.Validate();
    EXPECT_EQ(std::string(err.Text()), c.want) << c.name;
  }
  EXPECT_FALSE(Validate(nullptr));
}

TEST(SoftwareConfigPatch, RegistriesByNameAndTheRoot) {
  SoftwareConfig base{"/base", false, {{"x", false, {}}, {"y", false, {local("/base-y")}}}};
  SoftwareConfig patch{
      "", true, {{"y", true, {}}, {"z", false, {}}, {"z", false, {local("/dup")}}}};
  auto got = Patch(base, patch);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PackagesRoot, "/base") << "an empty root of the patch keeps the base's";
  std::vector<std::string> names;
  for (const auto& r : got->registries) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"y", "z", "z", "x"}))
      << "duplicates of the patch are kept";
  EXPECT_TRUE(got->registries[0].require_signatures) << "the patch's y wins";
  patch.PackagesRoot = "/patch";
  EXPECT_EQ(Patch(base, patch)->PackagesRoot, "/patch");
  EXPECT_EQ(Patch(std::nullopt, patch)->PackagesRoot, "/patch");
  EXPECT_EQ(Patch(base, std::nullopt)->PackagesRoot, "/base");
}

TEST(CommonPatch, SignatureKeysPresentEvenWhenEmpty) {
  PackageCfg base = parse(
      "common: {common: {orvaneAddr: 'core:1', timeouts: {request: 2s}}, signatureKey: [k1]}");
  PackageCfg empty = parse("common: {signatureKey: []}");
  PackageCfg none = parse("common: {common: {retry: {limit: 3}}}");
  EXPECT_EQ(base.common.shared.OrvaneAddr, "core:1");
  ASSERT_TRUE(base.common.shared.Timeouts);
  EXPECT_EQ(base.common.shared.Timeouts->Request, std::chrono::seconds(2));

  auto got = Patch(base.common, empty.common);
  ASSERT_TRUE(got && got->signature_key);
  EXPECT_TRUE(got->signature_key->empty()) << "an empty list replaces the base's";
  got = Patch(base.common, none.common);
  ASSERT_TRUE(got && got->signature_key);
  EXPECT_EQ(*got->signature_key, std::vector<std::string>{"k1"});
  EXPECT_EQ(got->shared.OrvaneAddr, "core:1");
  ASSERT_TRUE(got->shared.Retry);
  EXPECT_EQ(got->shared.Retry->Limit, 3);

  Common filled;
  filled.LoadDefaults();
  ASSERT_TRUE(filled.shared.Timeouts && filled.shared.Retry);
  EXPECT_EQ(filled.shared.Timeouts->Request, std::chrono::seconds(5));
  EXPECT_EQ(filled.shared.Retry->Limit, 10);
}

TEST(SectionReading, KeysAndReadingProblems) {
  std::optional<PackageCfg> out;
  ASSERT_FALSE(ReadSection("runner: {}\n", out));
  EXPECT_FALSE(out) << "no packageLoader key, no section";
  ASSERT_FALSE(ReadSection("packageLoader: {packagesRoot: /p, useGA: true}\n", out));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->settings.PackagesRoot, "/p");
  EXPECT_TRUE(out->settings.UseGA);

  auto bad = ParseConfig("common: {common: {timeouts: {request: 5}}}");
  ASSERT_FALSE(bad) << "a duration without its unit";
  EXPECT_NE(std::string(bad.error().Text()).find("missing unit"), std::string::npos)
      << bad.error().Text();
  EXPECT_FALSE(ParseConfig("[1, 2]")) << "the section must be a mapping";
}

// Every key the reader reads, none at its zero value; no signature keys
// and no credentials in the URLs, as they are written masked.
constexpr const char* kEverySetting = R"(
common:
  common:
    orvaneAddr: 127.0.0.1:6345
    timeouts: {init: 1m0s, stop: 30s, request: 5s}
    retry: {limit: 3, delay: 100ms, jitter: 0.25}
  signatureKey: []
packagesRoot: /srv/packages
useGA: true
registries:
  - name: own
    requireSignatures: true
    endpoints:
      - {type: url, url: "https://packages.example/", path: ""}
      - {type: local, url: "", path: /srv/own}
)";

// A setting the writer leaves out, or writes under another key than the
// reader's, is lost on the way back.
TEST(SectionWriterTest, WhatIsWrittenReadsBackToTheSameSettings) {
  auto sameRegistries = [](const PackageCfg& read, const PackageCfg& back) {
    EXPECT_EQ(back.settings.registries, read.settings.registries);
  };
  ctlconfig::testing::ExpectWrittenReadsBack(kEverySetting, &ParseConfig, &EncodeConfig,
                                             sameRegistries);
}

}  // namespace
}  // namespace orvane::packagectl::cfg

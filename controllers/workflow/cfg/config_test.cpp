#include "controllers/workflow/cfg/config.h"

#include <yaml-cpp/yaml.h>

#include <functional>

#include <gtest/gtest.h>

#include "controllers/shared/ctlconfig/common_codec.h"
#include "controllers/shared/ctlconfig/yaml_test_support.h"
#include "controllers/workflow/cfg/config_codec.h"

namespace orvane::workflow::cfg {
namespace {

using namespace std::chrono_literals;

TemplateEndpoint URLEndpoint(std::string url) {
  TemplateEndpoint e;
  e.Type = "url";
  e.URL = std::move(url);
  return e;
}
TemplateEndpoint LocalEndpoint(std::string path) {
  TemplateEndpoint e;
  e.Type = "local";
  e.LocalPath = std::move(path);
  return e;
}

std::vector<std::string> Names(const Service& s) {
  std::vector<std::string> out;
  for (const auto& r : s.TemplateRegistries) out.push_back(r.Name);
  return out;
}

Config Parse(std::string_view yaml) {
  auto c = ParseConfig(yaml);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : Config{};
}

TEST(WorkflowConfigTest, SectionsAfterDefaultsAndValidation) {
  const TemplateEndpoint defaultURL = URLEndpoint(std::string(kDefaultRegistryURL));
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(const Config&)> check;
    const char* problem;  // empty: valid
  };
  const Case cases[] = {
      {"empty section with runners", "runners: [local]",
       [&](const Config& c) {
         const Service& s = c.service;
         EXPECT_EQ(Names(s), (std::vector<std::string>{"orvane-open", "velmorin"}));
         EXPECT_EQ(s.TemplateRegistries[0].Endpoints, std::vector<TemplateEndpoint>{defaultURL});
         EXPECT_EQ(s.TemplateRegistries[1].Endpoints, std::vector<TemplateEndpoint>{defaultURL});
         EXPECT_EQ(s.WorkflowPackCacheTime, std::optional<Duration>(168h));
         EXPECT_EQ(s.CompiledTemplatesCacheSize, std::optional<int64_t>(2000));
         EXPECT_EQ(s.ScriptContextMetadataKey, "templates/script-context");
         EXPECT_EQ(s.MaxConcurrency, 1u);
         EXPECT_EQ(s.LogConflictStatistics, std::optional<bool>(false));
         EXPECT_EQ(s.EnableExpensiveAssertions, std::optional<bool>(false));
         EXPECT_EQ(s.Features.ToMap(), (std::map<std::string, bool>{{"pureFutureFields", true},
                                                                     {"commandExpressions", true},
                                                                     {"workdirLimits", true},
                                                                     {"fullFeaturedAPI", true},
                                                                     {"serviceFields", true}}));
         EXPECT_EQ(&s.Features.ToMap(), &s.Features.ToMap());
         EXPECT_EQ(c.common.Timeouts->Request, 5s);
         EXPECT_EQ(c.common.Retry->Limit, 10);
       },
       ""},
      {"general availability URL", "runners: [a]\nuseGA: true",
       [](const Config& c) {
         EXPECT_EQ(c.service.TemplateRegistries[0].Endpoints[0].URL, kDefaultRegistryGAURL);
         EXPECT_EQ(c.service.TemplateRegistries[1].Endpoints[0].URL, kDefaultRegistryGAURL);
       },
       ""},
      {"only orvane-open, local: velmorin copies it",
       "runners: [a]\nregistries:\n- name: orvane-open\n  endpoints:\n  - {type: local, path: /srv/t}",
       [](const Config& c) {
         EXPECT_EQ(Names(c.service), (std::vector<std::string>{"orvane-open", "velmorin"}));
         EXPECT_EQ(c.service.TemplateRegistries[1].Endpoints, std::vector<TemplateEndpoint>{LocalEndpoint("/srv/t")});
       },
       ""},
      {"last orvane-open wins",
       "runners: [a]\nregistries:\n- name: orvane-open\n  endpoints: [{type: local, path: /one}]\n"
       "- name: orvane-open\n  endpoints: [{type: local, path: /two}]",
       [](const Config& c) {
         EXPECT_EQ(Names(c.service), (std::vector<std::string>{"orvane-open", "orvane-open", "velmorin"}));
         EXPECT_EQ(c.service.TemplateRegistries[2].Endpoints[0].LocalPath, "/two");
       },
       ""},
      {"only velmorin keeps its own",
       "runners: [a]\nregistries:\n- name: velmorin\n  endpoints: [{type: url, url: 'http://mirror/x'}]",
       [&](const Config& c) {
         EXPECT_EQ(Names(c.service), (std::vector<std::string>{"velmorin", "orvane-open"}));
         EXPECT_EQ(c.service.TemplateRegistries[0].Endpoints[0].URL, "http://mirror/x");
         EXPECT_EQ(c.service.TemplateRegistries[1].Endpoints, std::vector<TemplateEndpoint>{defaultURL});
       },
       ""},
      {"zeros given", "runners: [a]\nmaxConcurrency: 0\ncompiledTemplatesCacheSize: 0\nworkflowPackCacheTime: 0s",
       [](const Config& c) {
         EXPECT_EQ(c.service.MaxConcurrency, 1u);
         EXPECT_EQ(c.service.CompiledTemplatesCacheSize, std::optional<int64_t>(0));
         EXPECT_EQ(c.service.WorkflowPackCacheTime, std::optional<Duration>(0s));
       },
       ""},
      {"flags off stay off", "runners: [a]\nfeatures: {workdirLimits: false}\nmaxConcurrency: 8",
       [](const Config& c) {
         EXPECT_FALSE(c.service.Features.ToMap().at("workdirLimits"));
         EXPECT_TRUE(c.service.Features.ToMap().at("serviceFields"));
         EXPECT_EQ(c.service.MaxConcurrency, 8u);
       },
       ""},
      {"no runners", "{}", nullptr, "'executors' list is required to run software"},
      {"runners error first", "compiledTemplatesCacheSize: -1", nullptr,
       "'executors' list is required to run software"},
      {"negative cache size", "runners: [a]\ncompiledTemplatesCacheSize: -1", nullptr,
       "'compiledTemplatesCacheSize' cannot be negative"},
      {"registry rules are not the section's",
       "runners: [a]\nregistries:\n- name: ''\n  endpoints: [{type: ftp}]", nullptr, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Parse(tc.yaml);
    c.LoadDefaults();
    const kxerr::Error err = c.Validate();
    EXPECT_EQ(err ? std::string(err.Text()) : "", tc.problem);
    if (tc.check) tc.check(c);
  }

  // Without defaults the registry list may be empty: that rule comes first.
  Service bare;
  EXPECT_EQ(bare.Validate().Text(), "'registries' list is required");
}

TEST(WorkflowConfigTest, RegistryAndEndpointRules) {
  TemplateRegistry r{"", {TemplateEndpoint{{}, {}, "ftp"}}};
  EXPECT_EQ(r.Validate().Text(), "'name' is required\nendpoint 0: unsupported endpoint type \"ftp\"");

  struct Case {
    TemplateEndpoint e;
    const char* problem;
  };
  const Case cases[] = {
      {URLEndpoint("https://h/p"), ""},
      {URLEndpoint(""), "'url' parameter is required for 'http' endpoint"},
      {URLEndpoint("h.example/p"), "'url' has no scheme: h.example/p"},
      {LocalEndpoint("/srv"), ""},
      {LocalEndpoint(""), "'path' parameter is required for 'local' endpoint"},
  };
  for (const Case& tc : cases) {
    const kxerr::Error err = tc.e.Validate();
    EXPECT_EQ(err ? std::string(err.Text()) : "", tc.problem) << tc.e.URL << tc.e.LocalPath;
  }
  const kxerr::Error bad = URLEndpoint("http://[::1").Validate();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(std::string(bad.Text()).starts_with("'url' parameter is no a valid URL: parse ")) << bad.Text();
}

TEST(WorkflowConfigTest, CommonPatchAndYAMLRoundTrip) {
  ctlconfig::Common base;
  base.OrvaneAddr = "core:6345";
  base.Timeouts = ctlconfig::TimeoutSettings{60s, 30s, 5s};
  base.Retry = ctlconfig::RetrySettings{10, 100ms, 0.25};

  ctlconfig::Common patch;
  patch.Timeouts = ctlconfig::TimeoutSettings{0s, 0s, 9s};
  patch.Retry = ctlconfig::RetrySettings{3, 0ms, 0};
  const auto out = ctlconfig::Patch(base, patch);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->OrvaneAddr, "core:6345");
  EXPECT_EQ(out->Timeouts->Init, 60s);
  EXPECT_EQ(out->Timeouts->Request, 9s);
  EXPECT_EQ(out->Retry->Limit, 3);
  EXPECT_EQ(out->Retry->Delay, 100ms);
  EXPECT_EQ(out->Retry->Jitter, 0.25);  // a zero jitter in the patch keeps the base's
  EXPECT_EQ(base.Timeouts->Request, 5s);  // the inputs are not changed
  EXPECT_EQ(ctlconfig::Patch(std::nullopt, patch)->Timeouts->Request, 9s);
  EXPECT_EQ(ctlconfig::Patch(base, std::nullopt)->OrvaneAddr, "core:6345");

  const std::string text = YAML::Dump(YAML::Node(base));
  const auto back = YAML::Load(text).as<ctlconfig::Common>();
  EXPECT_EQ(back.OrvaneAddr, base.OrvaneAddr);
  EXPECT_EQ(back.Timeouts->Init, 60s);
  EXPECT_EQ(back.Timeouts->Stop, 30s);
  EXPECT_EQ(back.Retry->Delay, 100ms);
  EXPECT_EQ(back.Retry->Jitter, 0.25);
  EXPECT_EQ(YAML::Dump(YAML::Node(ctlconfig::Common{})), "{}");
  EXPECT_FALSE(YAML::Load("{}").as<ctlconfig::Common>().Timeouts);

  // The section's own reading of "common" refuses a bare number.
  auto bad = ParseConfig("common:\n  timeouts: {request: 5}");
  EXPECT_FALSE(bad);
}

// Every key the reader reads, none at its zero value; no credentials in
// the URLs, as they are written masked.
constexpr const char* kEverySetting = R"(
common:
  orvaneAddr: 127.0.0.1:6345
  timeouts: {init: 1m0s, stop: 30s, request: 5s}
  retry: {limit: 3, delay: 100ms, jitter: 0.25}
useGA: true
registries:
  - name: own
    endpoints:
      - {type: url, path: "", url: "https://templates.example/"}
      - {type: local, path: /srv/templates, url: ""}
runners: [executor, batch]
workflowPackCacheTime: 1h0m0s
compiledTemplatesCacheSize: 17
scriptContextKVKey: own/context
maxConcurrency: 9
features:
  pureFutureFields: false
  commandExpressions: false
  workdirLimits: true
  fullFeaturedAPI: false
  serviceFields: true
logConflictStatistics: true
enableExpensiveAsserts: true
)";

// A setting the writer leaves out, or writes under another key than the
// reader's, is lost on the way back.
TEST(SectionWriterTest, WhatIsWrittenReadsBackToTheSameSettings) {
  ctlconfig::testing::ExpectWrittenReadsBack(kEverySetting, &ParseConfig, &EncodeConfig);
}

}  // namespace
}  // namespace orvane::workflow::cfg

#include "virla/stdlib/modules.h"

#include <gtest/gtest.h>

#include "virla/stdlib/testing.h"
#include "virla/stdlib/members.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

TEST(ModulesTest, RegistryHoldsTheModulesOwnMaps) {
  const auto& builtins = BuiltinModules();
  ASSERT_EQ(builtins.count("json"), 1u);
  EXPECT_EQ(builtins.at("json").get(), jsonModule().get()) << "the member map itself, not a copy";
  EXPECT_EQ(jsonModule()->entries.size(), 4u);
  for (const auto& [name, attrs] : builtins) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(attrs->shared()) << "runs on any thread hold the member maps";
  }
  EXPECT_EQ(SourceModules().count("json"), 0u);

  const std::pair<std::string, size_t> members[] = {{"json", 4}, {"base64", 8}, {"hex", 2}, {"math", 78}, {"fmt", 4}, {"rand", 9}, {"os", 72}, {"text", 47}, {"times", 69}};
  EXPECT_EQ(builtins.size(), 9u);
  for (const auto& [name, count] : members) {
    SCOPED_TRACE(name);
    ASSERT_EQ(builtins.count(name), 1u);
    EXPECT_EQ(builtins.at(name)->entries.size(), count);
  }
  ASSERT_EQ(SourceModules().size(), 1u);
  EXPECT_FALSE(SourceModules().at("enum").empty());
  EXPECT_EQ(builtins.count("enum"), 0u);
}

TEST(ModulesTest, GetModuleMapAddsByName) {
  auto modules = GetModuleMap({"json", "no-such-module"});
  EXPECT_EQ(modules->Len(), 1u);
  auto json = modules->GetBuiltinModule("json");
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->Attrs.get(), jsonModule().get());
  EXPECT_EQ(GetModuleMap({"x", "y"})->Len(), 0u);
  auto os = GetModuleMap({"os"})->GetBuiltinModule("os");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Attrs.get(), osModule().get());
  // The template runtime's names: the modules built so far, "enum" as source.
  auto templates = GetModuleMap({"json", "rand", "text", "base64", "fmt", "times", "enum", "math", "hex"});
  EXPECT_NE(templates->GetBuiltinModule("base64"), nullptr);
  EXPECT_NE(templates->GetBuiltinModule("hex"), nullptr);
  EXPECT_NE(templates->GetBuiltinModule("math"), nullptr);
  EXPECT_NE(templates->GetBuiltinModule("fmt"), nullptr);
  EXPECT_NE(templates->GetBuiltinModule("rand"), nullptr);
  EXPECT_NE(templates->GetSourceModule("enum"), nullptr);
  EXPECT_EQ(templates->Get("os"), nullptr);
  EXPECT_EQ(GetModuleMap({})->Len(), 0u);

  const BuiltinModuleMap builtins = {
      {"a", MakeRef<ObjectMap>(ObjectMap::Entries{{"n", NewInt(1)}})},
      {"both", MakeRef<ObjectMap>()},
  };
  const SourceModuleMap sources = {{"s", "export 1"}, {"both", "export 2"}, {"empty", ""}};
  auto m = GetModuleMapFrom(builtins, sources, {"a", "s", "both", "empty", "a", "x"});
  EXPECT_EQ(m->Len(), 3u);
  ASSERT_NE(m->GetBuiltinModule("a"), nullptr);
  EXPECT_EQ(m->GetBuiltinModule("a")->Attrs.get(), builtins.at("a").get());
  ASSERT_NE(m->GetSourceModule("s"), nullptr);
  EXPECT_EQ(*m->GetSourceModule("s")->Src, "export 1");
  EXPECT_EQ(m->GetBuiltinModule("both"), nullptr) << "the source module is added after the builtin one";
  ASSERT_NE(m->GetSourceModule("both"), nullptr);
  EXPECT_EQ(m->Get("empty"), nullptr) << "an empty source text is no module";
}

TEST(ModulesTest, ImportedModulesAreImmutableCopies) {
  struct Case {
    std::string src;
    std::string want;  // the global "out", or the first line of the run's error
  };
  const Case cases[] = {
      {"json := import(\"json\")\nout := json.__module_name__", R"("json")"},
      {"json := import(\"json\")\nout := [is_immutable_map(json), len(json)]", "[true, 5]"},
      {"json := import(\"json\")\njson.decode = 1", "Runtime Error: not index-assignable: immutable-map"},
      {"os := import(\"os\")", "Compile Error: module 'os' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunScript(c.src, std::shared_ptr<const ModuleGetter>(GetModuleMap({"json"}))), c.want);
  }
  EXPECT_EQ(jsonModule()->entries.size(), 4u) << "no script changes the registry's map";
}

}  // namespace
}  // namespace orvane::virla::stdlib

/*
 * Checks key lookups on a record assembled in memory, then the reading of reference maps stored
 * through a transaction. The server tests create the target resources first, point a map at them
 * and read it back in the same transaction, which is discarded at the end. Between them they cover
 * a full read, inputs in error, a value that does not decode and a type the reader does not know.
 */
#include "qxapi/kinds/runcmd_refs.h"

#include <gtest/gtest.h>

#include <string>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

TEST(RunCommandRefsTest, LookupsPreferStringsThenPackagesThenRunEnvironments) {
  // The two packages differ in how root is applied: the external path /opt/tool comes back as it
  // is, while pkgs/tool is placed below root and becomes /sw/pkgs/tool.
  InstalledPackageV1 external;
  external.id = ResourceID(3);
  external.meta.Path = "/opt/tool";
  external.meta.IsExternal = true;
  InstalledPackageV1 internal;
  internal.id = ResourceID(4);
  internal.meta.Path = "pkgs/tool";
  RunEnvV1 env(ResourceID(5), {}, {}, {.type = "venv", .root_path = "envs/e"}, {});
  const RunCommandRefsV1 refs = RunCommandRefsV1Builder(ResourceID(1))
                                    .String("both", ValueV1<std::string>(ResourceID(2), "text"))
                                    .Package("both", internal)
                                    .Package("ext", external)
                                    .Package("pkg", internal)
                                    .RunEnvironment("env", env)
                                    .Build();
  // The key "both" names a string and a package, so AnyValue gives "text" while PackagePath still
  // finds the package. A miss is expected as "/sw" with false, never as an empty text.
  struct Case {
    std::string key;
    std::pair<std::string, bool> any, pkg, run_env;
  } cases[] = {
      {"both", {"text", true}, {"/sw/pkgs/tool", true}, {"/sw", false}},
      {"ext", {"/opt/tool", true}, {"/opt/tool", true}, {"/sw", false}},
      {"pkg", {"/sw/pkgs/tool", true}, {"/sw/pkgs/tool", true}, {"/sw", false}},
      {"env", {"/sw/envs/e", true}, {"/sw", false}, {"/sw/envs/e", true}},
      {"none", {"/sw", false}, {"/sw", false}, {"/sw", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(refs.AnyValue("/sw", c.key), c.any);
    EXPECT_EQ(refs.PackagePath("/sw", c.key), c.pkg);
    EXPECT_EQ(refs.RunEnvPath("/sw", c.key), c.run_env);
  }
  // Keys appear in sorted order, whatever order the builder was given, and the empty executables
  // map is still printed.
  EXPECT_EQ(refs.Describe(),
            "{id:NG:0x1 stringRefs:map[both:{id:NG:0x2}] executableRefs:map[] "
            "packageRefs:map[both:{id:NG:0x4} ext:{id:NG:0x3} pkg:{id:NG:0x4}] runEnvironments:map[env:{id:NG:0x5}]}");
}

class RunCommandRefsServerTest : public testing::KindsFixture {
 protected:
  // The name "other" is the one CreateRunEnvV1 is given below; the two have to change together.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {RunEnvV1Schema("other"), *InstalledPackageV1Schema};
  }

  ResourceID Refs(qxapi::Tx& tx, const std::map<std::string, ResourceID>& values) {
    ResourceID id = tx.CreateStruct(RunCommandRefsV1Type, {});
    AddToMap(tx, id, values, false);
    auto p = tx.ToPersistentID(id);
    // EXPECT is used because ASSERT needs a function returning void; on failure the caller gets a
    // default id.
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p.value_or(ResourceID());
  }

  // json has to be encoded JSON, so a string reference is passed with its quotes, as in
  // R"("hello")".
  ResourceID JsonValue(qxapi::Tx& tx, const std::string& json) {
    return tx.CreateValue(JsonV1Type, {.Data = json, .ErrorIfExists = false});
  }
};

TEST_F(RunCommandRefsServerTest, ReadsEveryKindOfReference) {
  auto tx = NewTx();
  auto exe = CreateExecutableInfoV1(*tx, {"", "tool"}, {"/bin/tool", "main"});
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  InstalledPackageV1Meta meta;
  meta.Path = "/opt/pkg";
  meta.IsExternal = true;
  auto pkg = CreateInstalledPackageV1(*tx, {}, meta, "descriptor");
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Text();
  auto pm = JsonValue(*tx, "{}").Ref();
  auto env = CreateRunEnvV1(*tx, "other", {}, {.type = "venv", .root_path = "envs/e"}, {}, pm);
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  const ResourceID refsID =
      Refs(*tx, {{"s", JsonValue(*tx, R"("hello")")}, {"exe", exe->id}, {"pkg", pkg->id}, {"env", env->ID()}});
  // This input is created but never set, so it has neither an error nor a value. The read has to
  // pass over it, and its key must then be unknown to the lookups.
  tx->CreateField(refsID.FieldID("unset"), qxapi::FieldTypeInput);

  auto got = GetRunCommandRefsV1(*tx, refsID, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // A reference into got, which therefore must not be reassigned while refs is in use.
  const RunCommandRefsV1& refs = got->record;
  EXPECT_EQ(refs.ID(), refsID);
  EXPECT_EQ(refs.StringValue("s"), (std::pair<std::string, bool>{"hello", true}));
  EXPECT_EQ(refs.Executable("exe").first.Path(), "/bin/tool");
  EXPECT_EQ(refs.PackagePath("/sw", "pkg"), (std::pair<std::string, bool>{"/opt/pkg", true}));
  EXPECT_EQ(refs.RunEnvPath("/sw", "env"), (std::pair<std::string, bool>{"/sw/envs/e", true}));
  EXPECT_FALSE(refs.AnyValue("/sw", "unset").second);
  tx->Discard();
}

TEST_F(RunCommandRefsServerTest, FailuresOfTheRead) {
  auto tx = NewTx();
  // "fine" sorts after "bad1" and "bad2", so the reader meets it when errors are already recorded
  // and does not read it.
  const ResourceID broken = Refs(*tx, {{"fine", JsonValue(*tx, R"("x")")}});
  for (const char* name : {"bad1", "bad2"}) {
    tx->CreateField(broken.FieldID(name), qxapi::FieldTypeInput);
    ASSERT_FALSE(tx->SetFieldToErrorMessage(broken.FieldID(name), std::string(name) + " went wrong"));
  }
  // The type is one the reader takes for a string, but the content is an object, so the failure
  // comes from decoding and not from the choice by type.
  const ResourceID object = Refs(*tx, {{"obj", JsonValue(*tx, R"({"a":1})")}});
  const ResourceID unknown =
      Refs(*tx, {{"odd", tx->CreateValue({"test/odd", "1"}, {.Data = "1", .ErrorIfExists = false})}});

  auto got = GetRunCommandRefsV1(*tx, broken, std::nullopt);
  ASSERT_FALSE(got.has_value());
  kxerr::Error err = got.error();
  // The full text is compared, which fixes both the order of the two errors and the line break
  // between them.
  EXPECT_EQ(err.String(), "failed to get \"RunCommandRefs:1\" resource \"" + broken.String() +
                              "\": bad1 went wrong\nbad2 went wrong");

  got = GetRunCommandRefsV1(*tx, object, std::nullopt);
  ASSERT_FALSE(got.has_value());
  err = got.error();
  // Only the part that the references reader adds is matched; the rest comes from the value
  // reader.
  EXPECT_NE(err.String().find("failed to read value of string \"obj\" of refs map: "), std::string::npos)
      << err.Text();

  got = GetRunCommandRefsV1(*tx, unknown, std::nullopt);
  ASSERT_FALSE(got.has_value());
  err = got.error();
  // The permanent mark has to survive the outer wrapping with the resource's type and id.
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
  EXPECT_NE(err.String().find("unknown type in \"odd\" of refs map: '"), std::string::npos) << err.Text();
  EXPECT_NE(err.String().find("(test/odd:1)"), std::string::npos) << err.Text();
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds

#include "qxapi/kinds/runenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

std::vector<uint8_t> Key(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RunEnvTest, SignatureIsHmacOfDataThenMetadata) {
  const auto key = Key("key-1");
  Hash sig = SignRunEnvV1("{\"a\":1}", "{\"b\":2}", key);
  EXPECT_EQ(sig.Alg().String(), "sha256");
  ASSERT_EQ(sig.Value().size(), 64u);
  EXPECT_EQ(sig.Value().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the concatenation counts: the split between the two does not.
  EXPECT_EQ(SignRunEnvV1("{\"a\":1}{", "\"b\":2}", key), sig);
  EXPECT_TRUE(CheckRunEnvV1Signature("{\"a\":1}", "{\"b\":2}", key, sig));
  EXPECT_FALSE(CheckRunEnvV1Signature("{\"a\":1}", "{\"b\":3}", key, sig));
  EXPECT_FALSE(CheckRunEnvV1Signature("{\"a\":1}", "{\"b\":2}", Key("key-2"), sig));
  EXPECT_FALSE(CheckRunEnvV1Signature("{\"a\":1}", "{\"b\":2}", key, Hash(HashAlgorithm("sha256"), "abc")));
  EXPECT_FALSE(CheckRunEnvV1Signature("{\"a\":1}", "{\"b\":2}", key, Hash()));
  // The algorithm's text is not compared.
  EXPECT_TRUE(CheckRunEnvV1Signature("{\"a\":1}", "{\"b\":2}", key, Hash(HashAlgorithm("md5"), sig.Value())));
}

TEST(RunEnvTest, TypesAndPaths) {
  EXPECT_EQ(RunEnvV1Type("executor").String(), "RunEnv/executor:1");
  EXPECT_TRUE(IsRunEnvV1Type("RunEnv/other", "7"));
  EXPECT_TRUE(IsRunEnvV1Type("RunEnv/", "1"));
  EXPECT_FALSE(IsRunEnvV1Type("RunEnv", "1"));
  EXPECT_FALSE(IsRunEnvV1Type("RunEnvX/a", "1"));
  RunEnvV1 env(ResourceID(1), {}, {}, {.type = "venv", .root_path = "/envs/a"}, {});
  EXPECT_EQ(env.Path("/sw"), "/sw/envs/a");
  EXPECT_EQ(env.EnvType(), "venv");
  EXPECT_TRUE(RunEnvV1().IsEmpty());
  EXPECT_FALSE(env.IsEmpty());
}

class RunEnvServerTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {RunEnvV1Schema("executor"), RunEnvV1Schema("other"), SaveRunEnvV1Schema("executor"),
            *WorkdirV1Schema};
  }

  // A run environment of runner in tx, signed with key when it is not
  // empty; its persistent id. Unrooted resources do not outlive their
  // transaction, so each case reads in the one that made them.
  ResourceID Create(qxapi::Tx& tx, const std::string& runner, const std::vector<uint8_t>& key,
                    bool withMap = true) {
    std::optional<qxapi::Reference> pm;
    if (withMap) pm = tx.CreateValue({"test/packages", "1"}, {.Data = "{}", .ErrorIfExists = false}).Ref();
    auto env = CreateRunEnvV1(tx, runner, {.hash = Hash(HashAlgorithm("sha256"), "00ff")},
                              {.type = "venv", .root_path = "envs/a"}, key, pm);
    EXPECT_TRUE(env.has_value()) << env.error().Text();
    if (!env) return ResourceID();
    auto id = tx.ToPersistentID(env->ID());
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(ResourceID());
  }

  kx::Result<RunEnvV1> Read(qxapi::Tx& tx, ResourceID id, const std::string& runner,
                            const std::vector<std::vector<uint8_t>>& trusted) {
    auto got = GetRunEnvV1(tx, runner, id, std::nullopt, trusted);
    if (!got) return kx::Err(got.error());
    return std::move(got->record);
  }
};

TEST_F(RunEnvServerTest, TrustedKeysAdmitOnlySoundSignatures) {
  const auto key1 = Key("first-key"), key2 = Key("second-key");
  auto tx = NewTx();
  const ResourceID signed2 = Create(*tx, "executor", key2);
  const ResourceID unsigned_ = Create(*tx, "executor", {});
  const ResourceID tampered = Create(*tx, "executor", key2);
  {
    // One byte of the stored info changes after signing.
    auto info = tx->ResourceKeyValueGet(tampered, std::string(kRunEnvInfoKey));
    ASSERT_TRUE(info.has_value());
    std::string changed = *info;
    changed[changed.find("envs/a") + 5] = 'b';
    tx->ResourceKeyValueSet(tampered, std::string(kRunEnvInfoKey), changed);
  }
  struct Case {
    std::string name;
    ResourceID id;
    std::vector<std::vector<uint8_t>> trusted;
    std::string want_err;  // empty: admitted
  };
  const std::string wantType = "failed to get \"RunEnv/executor:1\" ";
  const std::vector<Case> cases = {
      {"signed with the second of two trusted keys", signed2, {key1, key2}, ""},
      {"signed, only another key trusted", signed2, {key1}, "resource signature is not valid"},
      {"signed, no keys given", signed2, {}, ""},
      {"unsigned, keys given", unsigned_, {key1, key2}, "RunEnv resource has no signature and is not trusted"},
      {"unsigned, no keys given", unsigned_, {}, ""},
      {"one byte of the info changed", tampered, {key1, key2}, "resource signature is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Read(*tx, c.id, "executor", c.trusted);
    if (c.want_err.empty()) {
      ASSERT_TRUE(env.has_value()) << env.error().Text();
      EXPECT_EQ(env->ID(), c.id);
      EXPECT_EQ(env->Meta().root_path, "envs/a");
      EXPECT_EQ(env->Data().hash.Value(), "00ff");
      EXPECT_FALSE(env->PackagesMap().IsEmpty());
      continue;
    }
    ASSERT_FALSE(env.has_value());
    const kxerr::Error& err = env.error();
    EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
    EXPECT_EQ(std::string(err.Text()).rfind(wantType, 0), 0u) << err.Text();
    EXPECT_NE(std::string(err.Text()).find(c.want_err), std::string::npos) << err.Text();
  }
  tx->Discard();
}

TEST_F(RunEnvServerTest, RunnerIdDecidesWhichTypesAreAdmitted) {
  auto tx = NewTx();
  const ResourceID other = Create(*tx, "other", {});
  const ResourceID notEnv = tx->ToPersistentID(tx->CreateStruct({"RunEnvironment", "1"}, {})).value_or(ResourceID());
  auto env = Read(*tx, other, "", {});
  ASSERT_TRUE(env.has_value()) << env.error().Text();
  EXPECT_EQ(env->EnvType(), "venv");

  env = Read(*tx, other, "executor", {});
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(kxerr::Is(env.error(), qxapi::ErrWrongResourceType));

  env = Read(*tx, notEnv, "", {});
  ASSERT_FALSE(env.has_value());
  const kxerr::Error& err = env.error();
  EXPECT_FALSE(kxerr::Is(err, qxapi::ErrPermanent));
  EXPECT_NE(std::string(err.Text()).find("(RunEnvironment:1) is not a run environment resource"), std::string::npos)
      << err.Text();
  tx->Discard();
}

TEST_F(RunEnvServerTest, PackagesMapIsRequired) {
  auto tx = NewTx();
  const ResourceID bare = Create(*tx, "executor", {}, false);
  auto env = Read(*tx, bare, "executor", {});
  ASSERT_FALSE(env.has_value());
  const kxerr::Error& err = env.error();
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrFieldIsEmpty)) << err.Text();
  EXPECT_NE(std::string(err.Text()).find("field \"packagesMap\" is empty"), std::string::npos) << err.Text();
  tx->Discard();
}

TEST_F(RunEnvServerTest, SaveRequestReadsItsThreeInputs) {
  auto tx = NewTx();
  auto wds = CreateStorageWorkdirV1(*tx, "local", "/wd");
  ASSERT_TRUE(wds.has_value()) << wds.error().Text();
  WorkdirV1Data wdData;
  wdData.Paths = std::vector<WorkdirFilePath>{{"venv", "env/dir"}};
  auto wd = CreateWorkdirV1(*tx, wdData, *wds, ResourceID(), ResourceID());
  ASSERT_TRUE(wd.has_value()) << wd.error().Text();
  const ResourceID settings =
      tx->CreateValue(JsonV1Type, {.Data = R"({"paths":["env/dir"],"type":"venv"})", .ErrorIfExists = false});
  const ResourceID pm = tx->CreateValue({"test/packages", "1"}, {.Data = "{}", .ErrorIfExists = false});

  auto request = [&](bool withSettings) {
    // Ephemeral, as the working directory it points to is.
    ResourceID id = tx->CreateEphemeral(SaveRunEnvV1Type("executor"), {});
    if (withSettings) tx->SetFieldToResource(id.FieldID("settings"), settings);
    tx->SetFieldToResource(id.FieldID("workdirIn"), wd->id);
    tx->SetFieldToResource(id.FieldID("packagesMap"), pm);
    return tx->ToPersistentID(id).value_or(ResourceID());
  };
  const ResourceID full = request(true);
  auto read = GetSaveRunEnvV1(*tx, "executor", full, std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const SaveRunEnvV1& got = read->record;
  EXPECT_EQ(got.ID(), full);
  EXPECT_EQ(got.settings.paths, std::vector<std::string>{"env/dir"});
  EXPECT_EQ(got.settings.type, "venv");
  EXPECT_EQ(got.wd.Path("venv").first, "env/dir");
  EXPECT_EQ(got.packages_map, tx->ToPersistentID(pm).value_or(ResourceID()));

  const ResourceID noSettings = request(false);
  auto none = GetSaveRunEnvV1(*tx, "executor", noSettings, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(std::string(none.error().Text()),
            "failed to get \"SaveRunEnv/executor:1\" \"" + noSettings.String() +
                "\": cannot read \"settings\" input: field \"settings\" is empty");
  auto other = GetSaveRunEnvV1(*tx, "other", full, std::nullopt);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(kxerr::Is(other.error(), qxapi::ErrWrongResourceType));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds

#include "qxapi/kinds/packages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

TEST(PackagesTest, PackageNamesSubstituteTheirOwnPlaceholders) {
  struct Case {
    std::string name;
    std::string binary_get;   // BinaryGet's package
    std::string package_get;  // PackageGet's package name
    std::string want_binary;
    std::string want_package;
  };
  const std::vector<Case> cases = {
      {"each kind its own form", "tool-${os}-${arch}", "tool-{os}-{arch}", "tool-macosx-x64",
       "tool-macosx-x64"},
      {"the other kind's form", "tool-{os}", "tool-${os}", "tool-{os}", "tool-$macosx"},
      {"no placeholders", "tool", "tool", "tool", "tool"},
      {"repeated", "${os}/${os}", "{arch}{arch}", "macosx/macosx", "x64x64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryGetV1 b;
    b.pkg = c.binary_get;
    PackageGetV1 p;
    p.package_name = c.package_get;
    EXPECT_EQ(b.Package("macosx", "x64"), c.want_binary);
    EXPECT_EQ(p.Package("macosx", "x64"), c.want_package);
    EXPECT_EQ(b.RawPackage(), c.binary_get);
  }
}

TEST(PackagesTest, PathsAndEmptiness) {
  InstalledPackageV1 owned;
  owned.meta.Path = "tool/1.0";
  EXPECT_EQ(owned.Path("/opt/packages"), "/opt/packages/tool/1.0");
  InstalledPackageV1 external = owned;
  external.meta.IsExternal = true;
  external.meta.Path = "/usr/local/tool";
  EXPECT_EQ(external.Path("/opt/packages"), "/usr/local/tool");
  PackageArchiveV1 archive;
  archive.meta.Path = "a.zip";
  EXPECT_EQ(archive.Path("/opt/packages/"), "/opt/packages/a.zip");

  struct Case {
    std::string name;
    InstalledPackageV1 pkg;
    bool empty;
  };
  InstalledPackageV1 withID, withHash, withOrigin, withDescriptor;
  withID.id = ResourceID(7);
  withHash.data.Hash = std::vector<uint8_t>{1};
  withOrigin.meta.Origin.URL = "https://registry.example/tool.zip";
  withDescriptor.package_desc = "name: tool";
  const std::vector<Case> cases = {
      {"zero", InstalledPackageV1{}, true}, {"an id", withID, false},
      {"a hash", withHash, false},          {"an origin", withOrigin, false},
      {"a path", owned, false},             {"only a descriptor", withDescriptor, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pkg.IsEmpty(), c.empty);
  }
}

TEST(PackagesTest, RecordsInTheirJSONForm) {
  PackageArchiveV1Meta meta;
  meta.Path = "p";
  meta.Origin = {"reg", "https://x", "tool"};
  meta.Signature = std::vector<uint8_t>{0x00, 0xff};
  EXPECT_EQ(marshalJSON(meta).value(),
            R"({"path":"p","isExternal":false,"origin":{"registry":"reg","url":"https://x",)"
            R"("packageName":"tool"},"signature":"AP8="})");
  EXPECT_EQ(marshalJSON(PackageArchiveV1Data{}).value(), R"({"Hash":null})");
  EXPECT_EQ(marshalJSON(ExecutableInfoV1Data{"", "tool"}).value(), R"({"packageName":"tool"})");
}

class PackagesServerTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*BinaryGetV1Schema, *PackageGetV1Schema, *PackageInstallV1Schema,
            *InstalledPackageV1Schema, *PackageUseV1Schema, *PackagePutAssetsToWDV1Schema,
            *WorkdirV1Schema};
  }

  // A "json/object" value holding one JSON string.
  ResourceID Text(qxapi::Tx& tx, const std::string& s) {
    return qxapi::CreateValue(tx, JsonV1Type, MarshalStringV1(s)).value();
  }
};

TEST_F(PackagesServerTest, ExecutablesAreAnyValueWhoseDataDecodes) {
  const int nothing = MessagesOf([](qxapi::Tx&) {});
  const int refused = MessagesOf([](qxapi::Tx& t) {
    auto none = CreateExecutableInfoV1(t, {"", "tool"}, {"", "main"});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "failed to create \"ExecutableInfo:1\": local executable path must not be empty");
  });
  EXPECT_EQ(refused, nothing);

  auto tx = NewTx();
  auto exe = CreateExecutableInfoV1(*tx, {"", "tool"}, {"/bin/tool", "main"});
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_EQ(exe->Path(), "/bin/tool");
  EXPECT_EQ(tx->GetValue(exe->ID()).value().Data().value_or(""), R"({"packageName":"tool"})");
  auto read = GetExecutableInfoV1(*tx, exe->ID(), std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const ExecutableInfoV1& got = read->record;
  EXPECT_EQ(got.Path(), "/bin/tool");
  EXPECT_EQ(got.OriginRegistry(), "main");
  EXPECT_EQ(got.PackageName(), "tool");

  const ResourceID foreign =
      tx->ToPersistentID(tx->CreateValue(JsonV1Type, {.Data = R"({"packageName":"x","path":"/x"})"}))
          .value();
  auto other = GetExecutableInfoV1(*tx, foreign, std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(other->record.Path(), "/x");
  tx->Discard();
}

TEST_F(PackagesServerTest, ArchivesKeepTheirDescriptorAsRawBytes) {
  auto tx = NewTx();
  PackageArchiveV1Meta meta;
  meta.Path = "tool.zip";
  meta.Origin = {"main", "https://r/tool.zip", "tool"};
  const PackageArchiveV1Data data{std::vector<uint8_t>{0xde, 0xad}};
  auto bare = CreatePackageArchiveV1(*tx, data, meta, "");
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  auto with = CreatePackageArchiveV1(*tx, {}, meta, "name: tool\n");
  ASSERT_TRUE(with.has_value()) << with.error().Text();
  EXPECT_EQ(tx->ResourceKeyValueGet(with->ID(), std::string(kPackageDescriptorKey)).value(),
            "name: tool\n");

  auto read = GetPackageArchiveV1(*tx, bare->ID(), std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const PackageArchiveV1& got = read->record;
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.meta, meta);
  EXPECT_EQ(got.Descriptor(), "");
  auto got2 = GetPackageArchiveV1(*tx, with->ID(), std::nullopt);
  ASSERT_TRUE(got2.has_value()) << got2.error().Text();
  EXPECT_EQ(got2->record.Descriptor(), "name: tool\n");

  // The view of another type: the type is not held against it, the
  // metadata decides.
  const ResourceID foreign = tx->ToPersistentID(tx->CreateValue(JsonV1Type, {.Data = "{}"})).value();
  auto fview = tx->GetValue(foreign).value();
  auto missing = GetPackageArchiveV1(*tx, foreign, fview);
  ASSERT_FALSE(missing.has_value());
  const kxerr::Error& merr = missing.error();
  EXPECT_TRUE(kxerr::Is(merr, qxapi::ErrMetadataDoesNotExist)) << merr.Text();
  EXPECT_TRUE(std::string(merr.Text()).starts_with("failed to get \"PackageArchive:1\": failed to read metadata: "))
      << merr.Text();
  tx->ResourceKeyValueSet(foreign, std::string(kPackageArchiveMetaKey), marshalJSON(meta).value());
  auto taken = GetPackageArchiveV1(*tx, foreign, fview);
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_FALSE(taken->record.data.Hash.has_value());
  EXPECT_EQ(taken->record.meta, meta);
  auto refused = GetPackageArchiveV1(*tx, foreign, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(kxerr::Is(refused.error(), qxapi::ErrWrongResourceType)) << refused.error().Text();
  tx->Discard();
}

TEST_F(PackagesServerTest, InstalledPackagesNeedADescriptor) {
  const int nothing = MessagesOf([](qxapi::Tx&) {});
  const int refused = MessagesOf([](qxapi::Tx& t) {
    auto none = CreateInstalledPackageV1(t, {}, {}, "");
    ASSERT_FALSE(none.has_value());
    const kxerr::Error& err = none.error();
    EXPECT_EQ(err.Text(), "failed to create \"PackageInstalled:1\": empty package descriptor");
    EXPECT_FALSE(kxerr::Is(err, qxapi::ErrPermanent));
  });
  EXPECT_EQ(refused, nothing);

  auto tx = NewTx();
  InstalledPackageV1Meta meta;
  meta.Path = "tool/1";
  const InstalledPackageV1Data data{std::vector<uint8_t>{1, 2, 3}};
  auto pkg = CreateInstalledPackageV1(*tx, data, meta, "descriptor bytes");
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Text();
  auto read = GetInstalledPackageV1(*tx, pkg->ID(), std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const InstalledPackageV1& got = read->record;
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(got.Meta(), meta);
  EXPECT_EQ(got.package_desc, "descriptor bytes");
  auto fields = tx->GetStruct(pkg->ID(), true);
  ASSERT_TRUE(fields.has_value()) << fields.error().Text();
  EXPECT_TRUE(fields->GetOneTimeWritable("archive").has_value()) << "the schema's field";

  // A "PackageInstalled" made without the descriptor key.
  const ResourceID bare = tx->ToPersistentID(tx->CreateStruct(InstalledPackageV1Type, {.Data = "{}"})).value();
  tx->ResourceKeyValueSet(bare, std::string(kPackageInstallationKey), marshalJSON(meta).value());
  auto no = GetInstalledPackageV1(*tx, bare, std::nullopt);
  ASSERT_FALSE(no.has_value());
  const kxerr::Error& nerr = no.error();
  EXPECT_TRUE(kxerr::Is(nerr, qxapi::ErrMetadataDoesNotExist)) << nerr.Text();
  EXPECT_TRUE(std::string(nerr.Text()).starts_with(
      "failed to get \"PackageInstalled:1\": failed to read package descriptor: "))
      << nerr.Text();
  tx->Discard();
}

TEST_F(PackagesServerTest, RequestsReadTheirInputs) {
  auto tx = NewTx();
  // PackageGet: the registry unset, the name set, a descriptor stored.
  const ResourceID get = tx->CreateStruct(PackageGetV1Type, {});
  tx->SetFieldToResource(get.FieldID("packageName"), Text(*tx, "tool-{os}"));
  tx->ResourceKeyValueSet(get, std::string(kPackageDescriptorKey), "d");
  // BinaryGet with both inputs, one of them in error.
  const ResourceID bin = tx->CreateStruct(BinaryGetV1Type, {});
  tx->SetFieldToResource(bin.FieldID("package"), Text(*tx, "tool-${arch}"));
  ASSERT_FALSE(tx->SetFieldToErrorMessage(bin.FieldID("registry"), "no registry"));
  // PackageInstall of an archive; PackageUse of settings in a value of any type.
  PackageArchiveV1Meta meta;
  meta.Path = "a.zip";
  auto archive = CreatePackageArchiveV1(*tx, {}, meta, "");
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  const ResourceID install = tx->CreateStruct(PackageInstallV1Type, {});
  tx->SetFieldToResource(install.FieldID("archive"), archive->ID());
  const ResourceID use = tx->CreateStruct(PackageUseV1Type, {});
  tx->SetFieldToResource(use.FieldID("settings"),
                         tx->CreateValue(JsonV1Type, {.Data = R"({"path":"/usr/tool","hash":"AQI="})"}));

  auto pget = GetPackageGetV1(*tx, tx->ToPersistentID(get).value(), std::nullopt);
  ASSERT_TRUE(pget.has_value()) << pget.error().Text();
  const PackageGetV1& p = pget->record;
  EXPECT_EQ(p.Registry(), "");
  EXPECT_EQ(p.Package("linux", "x64"), "tool-linux");
  EXPECT_EQ(p.Descriptor(), "d");

  const ResourceID binID = tx->ToPersistentID(bin).value();
  auto b = GetBinaryGetV1(*tx, binID, std::nullopt);
  ASSERT_FALSE(b.has_value()) << "an input in error fails the read";
  const kxerr::Error& berr = b.error();
  EXPECT_TRUE(kxerr::Is(berr, qxapi::ErrPermanent));
  EXPECT_TRUE(std::string(berr.Text()).starts_with(
      "failed to get \"BinaryGet:1\": field \"registry\" has error: "))
      << berr.Text();

  auto iget = GetPackageInstallV1(*tx, tx->ToPersistentID(install).value(), std::nullopt);
  ASSERT_TRUE(iget.has_value()) << iget.error().Text();
  const PackageInstallV1& i = iget->record;
  EXPECT_EQ(i.pkg.ID(), archive->ID());
  EXPECT_EQ(i.pkg.Path("/root"), "/root/a.zip");

  auto uget = GetPackageUseV1(*tx, tx->ToPersistentID(use).value(), std::nullopt);
  ASSERT_TRUE(uget.has_value()) << uget.error().Text();
  const PackageUseV1& u = uget->record;
  EXPECT_EQ(u.settings.Path, "/usr/tool");
  EXPECT_EQ(u.settings.Hash, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(u.SoftwareFieldID(), u.id.FieldID("package"));
  tx->Discard();
}

TEST_F(PackagesServerTest, PutAssetsReadsItsPackageAndWorkingDirectory) {
  auto tx = NewTx();
  auto wds = CreateStorageWorkdirV1(*tx, "fs1", "/wd");
  ASSERT_TRUE(wds.has_value()) << wds.error().Text();
  auto wd = CreateWorkdirV1(*tx, {}, *wds, ResourceID(), ResourceID());
  ASSERT_TRUE(wd.has_value()) << wd.error().Text();
  auto pkg = CreateInstalledPackageV1(*tx, {}, {"tool", false, {}}, "d");
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Text();
  const ResourceID put =
      tx->CreateEphemeral(PackagePutAssetsToWDV1Type, {.Data = R"({"paths":["bin/tool","lib"]})"});
  tx->SetFieldToResource(put.FieldID("package"), pkg->ID());
  const ResourceID noWorkdir = tx->CreateStruct(PackagePutAssetsToWDV1Type, {.Data = "{}"});
  tx->SetFieldToResource(noWorkdir.FieldID("package"), pkg->ID());
  tx->SetFieldToResource(put.FieldID("workdirIn"), wd->id);

  auto read = GetPackagePutAssetsToWDV1(*tx, tx->ToPersistentID(put).value(), std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const PackagePutAssetsToWDV1& got = read->record;
  EXPECT_EQ(got.Data().Paths, (std::vector<std::string>{"bin/tool", "lib"}));
  EXPECT_EQ(got.pkg.ID(), pkg->ID());
  EXPECT_EQ(got.wd.ID(), wd->id);
  EXPECT_EQ(got.wd.Storage.StorageID, "fs1");

  auto none = GetPackagePutAssetsToWDV1(*tx, tx->ToPersistentID(noWorkdir).value(), std::nullopt);
  ASSERT_FALSE(none.has_value()) << "a missing working directory fails the read after its package was read";
  EXPECT_EQ(none.error().Text(), "failed to get \"PackagePutAssetsToWD:1\": field \"workdirIn\" is empty");
  tx->Discard();
}

TEST_F(PackagesServerTest, SoftwareInfoWithAndWithoutABlob) {
  auto tx = NewTx();
  const ResourceID blob = Text(*tx, "blob");
  auto plain = CreateSoftwareInfoV1(*tx, "name: tool\nversion: 1\n", {"tool", "1"}, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  auto attached = CreateSoftwareInfoV1(*tx, "x: 1", {"x", "2"}, blob.Ref());
  ASSERT_TRUE(attached.has_value()) << attached.error().Text();
  EXPECT_TRUE(attached->HasAttachedBlob());

  struct Case {
    std::string name;
    ResourceID id;
    bool blob;
    std::string descriptor;
    PackageNameV1 pkg_name;
  };
  const std::vector<Case> cases = {
      {"without a blob", plain->ID(), false, "name: tool\nversion: 1\n", {"tool", "1"}},
      {"with a blob", attached->ID(), true, "x: 1", {"x", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = GetSoftwareInfoV1(*tx, c.id, std::nullopt);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    const SoftwareInfoV1& got = read->record;
    const std::optional<qxapi::StructuralResource>& view = read->view;
    EXPECT_EQ(got.HasAttachedBlob(), c.blob);
    EXPECT_EQ(got.Descriptor(), c.descriptor);
    EXPECT_EQ(got.PkgName(), c.pkg_name);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->InputsLocked());
  }
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds

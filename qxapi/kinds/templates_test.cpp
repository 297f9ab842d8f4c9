/*
 * Queues template, library, override and pack resources with the creators, then reads them back
 * with the matching readers and compares records, views and error texts. Each server test works in
 * a single transaction, so the readers see what was queued a few lines earlier, and ends by
 * discarding it. Where a creator would not produce the wanted shape, such as unknown inputs, a
 * cycle or missing metadata, the test queues the resource by hand. The validation test needs no
 * transaction.
 */
#include "qxapi/kinds/templates.h"

#include <gtest/gtest.h>

#include <string>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The messages come in the order name, version, code, joined by line breaks without a trailing
// one. In the second case "   " trims to nothing and "1" passes, so just the name and code lines
// appear.
TEST(TemplateKindsTest, ValidateListsEveryProblem) {
  struct Case {
    std::string name;
    VirlaTemplateV1Data data;
    std::string want;
  } cases[] = {
      {"sound", {"t", "1", Bytes("x")}, ""},
      {"blank name and no code", {"   ", "1", {}}, "empty template name\nempty template code"},
      {"all empty", {"", "\t", {}}, "empty template name\nempty template version\nempty template code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data.validate().String(), c.want);
  }
  // The bytes of "ab" are 0x61 0x62; two bytes make three Base64 characters and one pad, hence
  // "YWI=".
  EXPECT_EQ(marshalJSON(VirlaTemplateV1Data{"n", "1", Bytes("ab")}).value(),
            R"({"Name":"n","Version":"1","Code":"YWI="})");
}

class TemplateKindsServerTest : public testing::KindsFixture {
 protected:
  // VirlaTemplate is not in this list; the test that queues one by hand creates its input fields
  // itself.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*VirlaTemplateOverrideV1Schema, *VirlaTemplatePackGetV1Schema, *VirlaTemplatePackConvertV1Schema,
            *VirlaTemplateGetV1Schema};
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
  // conversion is recorded and gives an empty id, so the calling test carries on.
  ResourceID Persistent(qxapi::Tx& tx, ResourceID local) {
    auto id = tx.ToPersistentID(local);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(ResourceID());
  }

  // Makes a template record that holds nothing but an id. It lets a test pass the id of an
  // override where the creator wants a template, which is how chains of overrides are built.
  VirlaTemplateV1Ptr As(ResourceID id) {
    auto t = std::make_shared<VirlaTemplateV1>();
    t->id = id;
    return t;
  }
};

TEST_F(TemplateKindsServerTest, TemplatesReadBackByTheirKind) {
  auto tx = NewTx();
  auto made = CreateVirlaTemplateLibVirlaV1(*tx, {"lib", "1", Bytes("lib code")});
  ASSERT_TRUE(made) << made.error().Text();
  const VirlaLibV1Ptr lib = *made;
  const ResourceID soft = Persistent(*tx, tx->CreateValue({"SoftwareInfo", "1"}, {.Data = "{}"}));
  auto [sub, serr] = CreateVirlaTemplateV1(*tx, {"sub", "1", Bytes("sub code")}, {}, {}, {});
  ASSERT_FALSE(serr) << serr.Text();
  // One dependency of each sort, so that a reader that mixed up the three maps would be noticed.
  // The names go in without a prefix and must come back without one.
  auto [tpl, terr] = CreateVirlaTemplateV1(*tx, {"main", "2", Bytes("main code")}, {{"l", lib->id}},
                                           {{"sub", sub->id}}, {{"s", soft}});
  ASSERT_FALSE(terr) << terr.Text();
  // Inputs without a known prefix are ignored; one without a value yet
  // reads as 0.
  const ResourceID raw = tx->CreateStruct(VirlaTemplateV1Type, {.Data = R"({"Name":"raw","Version":"1","Code":"eA=="})"});
  // "library/x" begins with "lib" but not with "lib/", so it checks that the slash counts as part
  // of the prefix. Of the three names just "lib/x" is kept, under "x".
  for (const char* name : {"other", "lib/x", "library/x"}) tx->CreateField(raw.FieldID(name), qxapi::FieldTypeInput);
  const ResourceID praw = Persistent(*tx, raw);
  // The type supplies the name "my/template" and the version "3"; the data, once its JSON quotes
  // are decoded, supplies the code.
  const ResourceID oldStyle = Persistent(*tx, tx->CreateValue({"my/template", "3"}, {.Data = R"("old code")"}));
  const ResourceID notAString = Persistent(*tx, tx->CreateValue({"my/template", "4"}, {.Data = R"({"a":1})"}));

  auto read = GetVirlaTemplateV1(*tx, tpl->id, std::nullopt);
  ASSERT_TRUE(read) << read.error().Text();
  // Both names refer into read, which is assigned again below, so the checks on the main template
  // must stay ahead of that assignment.
  const auto& [got, view] = *read;
  EXPECT_EQ(got->data.name, "main");
  EXPECT_EQ(got->Libs(), (TemplateDeps{{"l", lib->id}}));
  EXPECT_EQ(got->Templates(), (TemplateDeps{{"sub", sub->id}}));
  EXPECT_EQ(got->Software(), (TemplateDeps{{"s", soft}}));
  EXPECT_FALSE(got->IsOldStyle());
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->InputsLocked);

  read = GetVirlaTemplateV1(*tx, praw, std::nullopt);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->record->Libs(), (TemplateDeps{{"x", ResourceID()}}));
  EXPECT_TRUE(read->record->Templates().empty());
  EXPECT_TRUE(read->record->Software().empty());

  read = GetVirlaTemplateV1(*tx, oldStyle, std::nullopt);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->record->IsOldStyle());
  EXPECT_EQ(read->record->data.name, "my/template");
  EXPECT_EQ(read->record->data.version, "3");
  EXPECT_EQ(read->record->data.code, Bytes("old code"));

  // An object where one JSON string is expected cannot be cured by reading again, so the error has
  // to be permanent.
  read = GetVirlaTemplateV1(*tx, notAString, std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_TRUE(kxerr::Is(read.error(), qxapi::ErrPermanent));

  read = GetVirlaTemplateV1(*tx, lib->id, std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().String(), "failed to read template from \"" + lib->id.String() +
                                       "\": broken resource structure: attempt to use library as independent template");

  auto readLib = GetTemplateLibVirlaV1(*tx, lib->id, std::nullopt);
  ASSERT_TRUE(readLib) << readLib.error().Text();
  EXPECT_EQ(readLib->record->data.code, Bytes("lib code"));
  // The old-style template has the type name "my/template", so the library reader must refuse it
  // by type before its data matters.
  readLib = GetTemplateLibVirlaV1(*tx, oldStyle, std::nullopt);
  ASSERT_FALSE(readLib);
  EXPECT_TRUE(kxerr::Is(readLib.error(), qxapi::ErrWrongResourceType));

  // An invalid template is still queued, with its inputs locked.
  auto [bad, berr] = CreateVirlaTemplateV1(*tx, {"bad", "1", {}}, {}, {}, {});
  // Name and version are sound here, which leaves the missing code as the sole message after the
  // prefix.
  EXPECT_EQ(berr.String(), "cannot create TemplateVirla resource: empty template code");
  ASSERT_NE(bad, nullptr);
  auto badView = tx->GetResource(bad->id, true);
  ASSERT_TRUE(badView.has_value()) << badView.error().Text();
  EXPECT_TRUE(badView->InputsLocked);
  tx->Discard();
}

TEST_F(TemplateKindsServerTest, OverridesAreFollowedAndTheirCyclesFail) {
  auto tx = NewTx();
  auto [tpl, terr] = CreateVirlaTemplateV1(*tx, {"main", "1", Bytes("code")}, {}, {}, {});
  ASSERT_FALSE(terr) << terr.Text();
  auto o1 = CreateVirlaTemplateOverrideV1(*tx, {"u1"}, tpl);
  ASSERT_TRUE(o1) << o1.error().Text();
  // The chain becomes o3 to o2 to o1 to tpl, three overrides deep, so following a single step
  // would not be enough.
  auto o2 = CreateVirlaTemplateOverrideV1(*tx, {"u2"}, As((*o1)->id));
  ASSERT_TRUE(o2) << o2.error().Text();
  auto o3 = CreateVirlaTemplateOverrideV1(*tx, {"u3"}, As((*o2)->id));
  ASSERT_TRUE(o3) << o3.error().Text();
  // Compares the pointers: the override shares the template record it was given and makes no copy.
  EXPECT_EQ((*o1)->tpl, tpl);

  auto read = GetVirlaTemplateV1(*tx, (*o3)->id, std::nullopt);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->record->id, tpl->id);
  ASSERT_TRUE(read->view.has_value());
  // The view must belong to the template at the end of the chain, not to the override whose id was
  // asked for.
  EXPECT_EQ(read->view->ID, tpl->id);

  // Two overrides that name each other.
  const ResourceID a = tx->CreateStruct(VirlaTemplateOverrideV1Type, {.Data = R"({"OverrideUUID":"a"})"});
  const ResourceID b = tx->CreateStruct(VirlaTemplateOverrideV1Type, {.Data = R"({"OverrideUUID":"b"})"});
  // Each override names the other, so both must be queued before either "tpl" can be set.
  tx->SetFieldToResource(a.FieldID("tpl"), b);
  tx->SetFieldToResource(b.FieldID("tpl"), a);
  const ResourceID pa = Persistent(*tx, a), pb = Persistent(*tx, b);
  read = GetVirlaTemplateV1(*tx, pa, std::nullopt);
  ASSERT_FALSE(read);
  const kxerr::Error& err = read.error();
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
  const std::string qa = "\"" + pa.String() + "\"", qb = "\"" + pb.String() + "\"";
  // The walk goes a, b, a: the second arrival at a is the third level. Each level adds its own
  // prefix, so three prefixes stand before the message that names a.
  EXPECT_EQ(err.String(), "failed to read template from " + qa + ": failed to read template from " + qb +
                              ": failed to read template from " + qa + ": template override " + qa +
                              " is met twice in its chain of overrides");

  // An override without the template it stands for stays queued.
  auto none = CreateVirlaTemplateOverrideV1(*tx, {"u"}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String(),
            "cannot create TemplateVirla resource: original template is empty (nothing to be overriden)");
  tx->Discard();
}

TEST_F(TemplateKindsServerTest, PacksAndTheirRequests) {
  auto tx = NewTx();
  // The empty registry is left out when the request is created, so it reads back as "" while its
  // input field exists without a value.
  auto get = CreateVirlaTemplatePackGetV1(*tx, "", "pack/uri");
  ASSERT_TRUE(get) << get.error().Text();
  auto readGet = GetVirlaTemplatePackGetV1(*tx, get->id, std::nullopt);
  ASSERT_TRUE(readGet) << readGet.error().Text();
  EXPECT_EQ(readGet->record.Registry(), "");
  EXPECT_EQ(readGet->record.TemplateURI(), "pack/uri");
  auto registry = readGet->view->GetInput("registry");
  ASSERT_TRUE(registry.has_value());
  EXPECT_FALSE((*registry)->IsSet());

  auto empty = CreateVirlaTemplatePackV1(*tx, "", {});
  ASSERT_FALSE(empty);
  // The type is printed as name and version with a colon between them.
  EXPECT_EQ(empty.error().String(), "failed to create \"VirlaTemplatePack:1\": pack data must not be empty");
  // The byte 0x8b is not valid UTF-8 in this place, so the comparison below shows that pack data
  // is kept as raw bytes.
  auto pack = CreateVirlaTemplatePackV1(*tx, "\x1f\x8b pack", {"reg", "uri"});
  ASSERT_TRUE(pack) << pack.error().Text();
  auto conv = CreateVirlaTemplatePackConvertV1(*tx, &*pack);
  ASSERT_TRUE(conv) << conv.error().Text();
  auto readConv = GetVirlaTemplatePackConvertV1(*tx, conv->id, std::nullopt);
  ASSERT_TRUE(readConv) << readConv.error().Text();
  // The convert request was the resource read, so the pack's data and metadata were reached
  // through its "templatePack" field.
  EXPECT_EQ(readConv->record.template_pack.Data(), "\x1f\x8b pack");
  EXPECT_EQ(readConv->record.template_pack.Meta().template_uri, "uri");

  // Queued without the metadata key, which the pack creator would have written; the reader must
  // still return the data, with an empty meta.
  const ResourceID bare = Persistent(*tx, tx->CreateValue(VirlaTemplatePackV1Type, {.Data = "other"}));
  auto bp = GetVirlaTemplatePackV1(*tx, bare, std::nullopt);
  ASSERT_TRUE(bp) << bp.error().Text();
  EXPECT_EQ(bp->record.Meta().registry, "");
  EXPECT_EQ(bp->record.Data(), "other");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds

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
  EXPECT_EQ(marshalJSON(VirlaTemplateV1Data{"n", "1", Bytes("ab")}).value(),
            R"({"Name":"n","Version":"1","Code":"YWI="})");
}

class TemplateKindsServerTest : public testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {*VirlaTemplateOverrideV1Schema, *VirlaTemplatePackGetV1Schema, *VirlaTemplatePackConvertV1Schema,
            *VirlaTemplateGetV1Schema};
  }

  ResourceID Persistent(qxapi::Tx& tx, ResourceID local) {
    auto id = tx.ToPersistentID(local);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(ResourceID());
  }

  VirlaTemplateV1Ptr As(ResourceID id) {
    auto t = std::make_shared<VirlaTemplateV1>();
    t->id = id;
    return t;
  }
};

TEST_F(TemplateKindsServerTest, TemplatesReadBackByTheirKind) {
  auto tx = NewTx();
  auto [lib, lerr] = CreateVirlaTemplateLibVirlaV1(*tx, {"lib", "1", Bytes("lib code")});
  ASSERT_FALSE(lerr) << lerr.Text();
  const ResourceID soft = Persistent(*tx, tx->CreateValue({"SoftwareInfo", "1"}, {.Data = "{}"}));
  auto [sub, serr] = CreateVirlaTemplateV1(*tx, {"sub", "1", Bytes("sub code")}, {}, {}, {});
  ASSERT_FALSE(serr) << serr.Text();
  auto [tpl, terr] = CreateVirlaTemplateV1(*tx, {"main", "2", Bytes("main code")}, {{"l", lib->id}},
                                           {{"sub", sub->id}}, {{"s", soft}});
  ASSERT_FALSE(terr) << terr.Text();
  // Inputs without a known prefix are ignored; one without a value yet
  // reads as 0.
  const ResourceID raw = tx->CreateStruct(VirlaTemplateV1Type, {.Data = R"({"Name":"raw","Version":"1","Code":"eA=="})"});
  for (const char* name : {"other", "lib/x", "library/x"}) tx->CreateField(raw.FieldID(name), qxapi::FieldTypeInput);
  const ResourceID praw = Persistent(*tx, raw);
  const ResourceID oldStyle = Persistent(*tx, tx->CreateValue({"my/template", "3"}, {.Data = R"("old code")"}));
  const ResourceID notAString = Persistent(*tx, tx->CreateValue({"my/template", "4"}, {.Data = R"({"a":1})"}));

  auto [got, view, err] = GetVirlaTemplateV1(*tx, tpl->id, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got->data.name, "main");
  EXPECT_EQ(got->Libs(), (TemplateDeps{{"l", lib->id}}));
  EXPECT_EQ(got->Templates(), (TemplateDeps{{"sub", sub->id}}));
  EXPECT_EQ(got->Software(), (TemplateDeps{{"s", soft}}));
  EXPECT_FALSE(got->IsOldStyle());
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->InputsLocked);

  std::tie(got, view, err) = GetVirlaTemplateV1(*tx, praw, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got->Libs(), (TemplateDeps{{"x", ResourceID()}}));
  EXPECT_TRUE(got->Templates().empty());
  EXPECT_TRUE(got->Software().empty());

  std::tie(got, view, err) = GetVirlaTemplateV1(*tx, oldStyle, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(got->IsOldStyle());
  EXPECT_EQ(got->data.name, "my/template");
  EXPECT_EQ(got->data.version, "3");
  EXPECT_EQ(got->data.code, Bytes("old code"));

  std::tie(got, view, err) = GetVirlaTemplateV1(*tx, notAString, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
  EXPECT_EQ(got, nullptr);

  std::tie(got, view, err) = GetVirlaTemplateV1(*tx, lib->id, std::nullopt);
  EXPECT_EQ(err.String(), "failed to read template from \"" + lib->id.String() +
                              "\": broken resource structure: attempt to use library as independent template");

  auto [readLib, lv, lrerr] = GetTemplateLibVirlaV1(*tx, lib->id, std::nullopt);
  ASSERT_FALSE(lrerr) << lrerr.Text();
  EXPECT_EQ(readLib->data.code, Bytes("lib code"));
  std::tie(readLib, lv, lrerr) = GetTemplateLibVirlaV1(*tx, oldStyle, std::nullopt);
  EXPECT_TRUE(kxerr::Is(lrerr, qxapi::ErrWrongResourceType));

  // An invalid template is still queued, with its inputs locked.
  auto [bad, berr] = CreateVirlaTemplateV1(*tx, {"bad", "1", {}}, {}, {}, {});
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
  auto [o1, e1] = CreateVirlaTemplateOverrideV1(*tx, {"u1"}, tpl);
  auto [o2, e2] = CreateVirlaTemplateOverrideV1(*tx, {"u2"}, As(o1->id));
  auto [o3, e3] = CreateVirlaTemplateOverrideV1(*tx, {"u3"}, As(o2->id));
  ASSERT_FALSE(e1 || e2 || e3);
  EXPECT_EQ(o1->tpl, tpl);

  auto [got, view, err] = GetVirlaTemplateV1(*tx, o3->id, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got->id, tpl->id);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->ID, tpl->id);

  // Two overrides that name each other.
  const ResourceID a = tx->CreateStruct(VirlaTemplateOverrideV1Type, {.Data = R"({"OverrideUUID":"a"})"});
  const ResourceID b = tx->CreateStruct(VirlaTemplateOverrideV1Type, {.Data = R"({"OverrideUUID":"b"})"});
  tx->SetFieldToResource(a.FieldID("tpl"), b);
  tx->SetFieldToResource(b.FieldID("tpl"), a);
  const ResourceID pa = Persistent(*tx, a), pb = Persistent(*tx, b);
  std::tie(got, view, err) = GetVirlaTemplateV1(*tx, pa, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));
  const std::string qa = "\"" + pa.String() + "\"", qb = "\"" + pb.String() + "\"";
  EXPECT_EQ(err.String(), "failed to read template from " + qa + ": failed to read template from " + qb +
                              ": failed to read template from " + qa + ": template override " + qa +
                              " is met twice in its chain of overrides");

  // An override without the template it stands for stays queued.
  auto [none, nerr] = CreateVirlaTemplateOverrideV1(*tx, {"u"}, nullptr);
  EXPECT_EQ(nerr.String(), "cannot create TemplateVirla resource: original template is empty (nothing to be overriden)");
  EXPECT_EQ(none, nullptr);
  tx->Discard();
}

TEST_F(TemplateKindsServerTest, PacksAndTheirRequests) {
  auto tx = NewTx();
  auto [get, gerr] = CreateVirlaTemplatePackGetV1(*tx, "", "pack/uri");
  ASSERT_FALSE(gerr) << gerr.Text();
  auto [readGet, gv, grerr] = GetVirlaTemplatePackGetV1(*tx, get.id, std::nullopt);
  ASSERT_FALSE(grerr) << grerr.Text();
  EXPECT_EQ(readGet.Registry(), "");
  EXPECT_EQ(readGet.TemplateURI(), "pack/uri");
  auto registry = gv->GetInput("registry");
  ASSERT_TRUE(registry.has_value());
  EXPECT_FALSE((*registry)->IsSet());

  auto [empty, eerr] = CreateVirlaTemplatePackV1(*tx, "", {});
  EXPECT_EQ(eerr.String(), "failed to create \"VirlaTemplatePack:1\": pack data must not be empty");
  auto [pack, perr] = CreateVirlaTemplatePackV1(*tx, "\x1f\x8b pack", {"reg", "uri"});
  ASSERT_FALSE(perr) << perr.Text();
  auto [conv, cerr] = CreateVirlaTemplatePackConvertV1(*tx, &pack);
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [readConv, cv, crerr] = GetVirlaTemplatePackConvertV1(*tx, conv.id, std::nullopt);
  ASSERT_FALSE(crerr) << crerr.Text();
  EXPECT_EQ(readConv.template_pack.Data(), "\x1f\x8b pack");
  EXPECT_EQ(readConv.template_pack.Meta().template_uri, "uri");

  const ResourceID bare = Persistent(*tx, tx->CreateValue(VirlaTemplatePackV1Type, {.Data = "other"}));
  auto [bp, bv, bperr] = GetVirlaTemplatePackV1(*tx, bare, std::nullopt);
  ASSERT_FALSE(bperr) << bperr.Text();
  EXPECT_EQ(bp.Meta().registry, "");
  EXPECT_EQ(bp.Data(), "other");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds

#include "qxapi/kinds/templates.h"

#include <set>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kind_reads.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/string_input.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {

qxapi::JsonFieldList<VirlaTemplateV1Data> JsonFields(const VirlaTemplateV1Data*) {
  using D = VirlaTemplateV1Data;
  return qxapi::JsonFieldsOf<D>(qxapi::JsonField(&D::name, "Name"), qxapi::JsonField(&D::version, "Version"),
                                qxapi::JsonField(&D::code, "Code"));
}

qxapi::JsonFieldList<VirlaTemplatePackV1Meta> JsonFields(const VirlaTemplatePackV1Meta*) {
  using M = VirlaTemplatePackV1Meta;
  return qxapi::JsonFieldsOf<M>(qxapi::JsonField(&M::registry, "Registry"),
                                qxapi::JsonField(&M::template_uri, "TemplateURI"));
}

qxapi::JsonFieldList<VirlaTemplateOverrideV1Data> JsonFields(const VirlaTemplateOverrideV1Data*) {
  return qxapi::JsonFieldsOf<VirlaTemplateOverrideV1Data>(
      qxapi::JsonField(&VirlaTemplateOverrideV1Data::override_uuid, "OverrideUUID"));
}

namespace {

using detail::quotedType;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The deps as inputs named prefix + "/" + name.
std::map<std::string, qxapi::ResourceID> prefixed(std::string_view prefix, const TemplateDeps& deps) {
  std::map<std::string, qxapi::ResourceID> out;
  for (const auto& [name, id] : deps) out[std::string(prefix) + "/" + name] = id;
  return out;
}

// The id, "registry" and "templateURI" of a fetch request of either kind.
template <class Rec>
kx::Result<RecordView<Rec, qxapi::StructuralResource>> getFetchRequest(
    qxapi::IResourceRead& tx, const qxapi::ResourceType& rType, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& info) {
  Rec out;
  auto r = loadResourceFields(tx, id, info);
  auto fail = [&](const kxerr::Error& e) { return kx::Err(kxerr::Wrapf(e, "failed to get {}", quotedType(rType))); };
  if (!r) return fail(r.error());
  out.id = r->ID();
  auto registry = readStringInput(tx, *r, "registry");
  if (!registry) return fail(registry.error());
  out.registry = std::move(*registry);
  auto uri = readStringInput(tx, *r, "templateURI");
  if (!uri) return fail(uri.error());
  out.template_uri = std::move(*uri);
  return RecordView<Rec, qxapi::StructuralResource>{std::move(out), std::move(*r)};
}

// A request of rType without data, mapped to its persistent id.
kx::Result<qxapi::ResourceID> createEmptyRequest(qxapi::ITx& tx, const qxapi::ResourceType& rType) {
  return tx.ToPersistentID(tx.CreateStruct(rType, {}));
}

// The dependencies of a structured template: its inputs named with a known
// prefix and a slash.
void fillDeps(const qxapi::ResourceInfo& r, VirlaTemplateV1& t) {
  for (const auto& [name, field] : r.Inputs) {
    size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    std::string_view prefix = std::string_view(name).substr(0, slash);
    TemplateDeps* deps = prefix == "lib" ? &t.libs : prefix == "tpl" ? &t.tpls : prefix == "soft" ? &t.soft : nullptr;
    if (deps == nullptr) continue;
    (*deps)[name.substr(slash + 1)] = field ? field->Value : qxapi::ResourceID();
  }
}

kx::Result<VirlaTemplateV1Ptr> structuredTemplate(const qxapi::ResourceInfo& r) {
  auto t = std::make_shared<VirlaTemplateV1>();
  if (auto err = unmarshalJSON(r.Data.value_or(""), t->data)) return kx::Err(kxerr::Wrap(err, "structured template"));
  fillDeps(r, *t);
  t->id = r.ID;
  t->cid = r.CanonicalID;
  t->is_old_style_template = false;
  if (auto err = t->data.validate()) return kx::Err(kxerr::Wrap(err, "structured template"));
  return VirlaTemplateV1Ptr(std::move(t));
}

kx::Result<VirlaTemplateV1Ptr> oldStyleTemplate(const qxapi::ResourceInfo& r) {
  auto code = UnmarshalStringV1(r.Data.value_or(""));
  if (!code)
    return kx::Err(kxerr::Wrap(qxapi::NewPermanentError(code.error()), "old-style template"));
  auto t = std::make_shared<VirlaTemplateV1>();
  t->id = r.ID;
  t->is_old_style_template = true;
  t->data = {r.Type.Name, r.Type.Version, std::vector<uint8_t>(code->begin(), code->end())};
  return VirlaTemplateV1Ptr(std::move(t));
}

}  // namespace

kxerr::Error VirlaTemplateV1Data::validate() const {
  std::vector<kxerr::Error> problems;
  if (trimSpace(name).empty()) problems.push_back(kxerr::New("empty template name"));
  if (trimSpace(version).empty()) problems.push_back(kxerr::New("empty template version"));
  if (code.empty()) problems.push_back(kxerr::New("empty template code"));
  return kxerr::JoinList(problems);
}

kx::Result<VirlaTemplatePackGetV1> CreateVirlaTemplatePackGetV1(qxapi::ITx& tx, const std::string& registry,
                                                                const std::string& templateURI) {
  VirlaTemplatePackGetV1 out;
  auto fail = [&](const kxerr::Error& e) {
    return kx::Err(kxerr::Wrapf(e, "failed to create {}", quotedType(VirlaTemplatePackGetV1Type)));
  };
  auto id = createEmptyRequest(tx, VirlaTemplatePackGetV1Type);
  if (!id) return fail(id.error());
  out.id = *id;
  for (const auto& [field, text] : {std::pair{"registry", &registry}, std::pair{"templateURI", &templateURI}}) {
    if (text->empty()) continue;
    auto v = qxapi::CreateValue(tx, JsonV1Type, MarshalStringV1(*text));
    if (!v) return fail(v.error());
    tx.SetFieldToResource(out.id.FieldID(field), *v);
  }
  out.registry = registry;
  out.template_uri = templateURI;
  return out;
}

kx::Result<VirlaTemplatePackV1> CreateVirlaTemplatePackV1(qxapi::ITx& tx, const std::string& pack,
                                                          const VirlaTemplatePackV1Meta& meta) {
  auto fail = [&](const kxerr::Error& e) {
    return kx::Err(kxerr::Wrapf(e, "failed to create {}", quotedType(VirlaTemplatePackV1Type)));
  };
  if (pack.empty()) return fail(kxerr::New("pack data must not be empty"));
  qxapi::ResourceID local = tx.CreateValue(VirlaTemplatePackV1Type, {.Data = pack, .ErrorIfExists = false});
  if (auto err = qxapi::SetMetadata(tx, local, std::string(kVirlaTemplatePackMetaKey), qxapi::DefaultMarshaler(meta))) {
    return fail(err);
  }
  auto id = tx.ToPersistentID(local);
  if (!id) return fail(id.error());
  return VirlaTemplatePackV1{*id, pack, meta};
}

kx::Result<VirlaTemplatePackConvertV1> CreateVirlaTemplatePackConvertV1(qxapi::ITx& tx,
                                                                        const VirlaTemplatePackV1* pack) {
  auto id = createEmptyRequest(tx, VirlaTemplatePackConvertV1Type);
  if (!id) {
    return kx::Err(kxerr::Wrapf(id.error(), "failed to create {}", quotedType(VirlaTemplatePackConvertV1Type)));
  }
  if (pack != nullptr) tx.SetFieldToResource(id->FieldID("templatePack"), pack->id);
  VirlaTemplatePackConvertV1 out;
  out.id = *id;
  return out;
}

Partial<VirlaTemplateV1Ptr> CreateVirlaTemplateV1(qxapi::ITx& tx, const VirlaTemplateV1Data& tplInfo,
                                                  const TemplateDeps& libs, const TemplateDeps& tpls,
                                                  const TemplateDeps& soft) {
  constexpr std::string_view kMessage = "cannot create TemplateVirla resource";
  auto local = qxapi::CreateStruct(tx, VirlaTemplateV1Type, defaultMarshaler(tplInfo));
  if (!local) return {nullptr, kxerr::Wrap(local.error(), kMessage)};
  AddToMap(tx, *local, prefixed("lib", libs), false);
  AddToMap(tx, *local, prefixed("soft", soft), false);
  AddToMap(tx, *local, prefixed("tpl", tpls), true);

  auto t = std::make_shared<VirlaTemplateV1>();
  t->data = tplInfo;
  t->libs = libs;
  t->tpls = tpls;
  t->soft = soft;
  auto id = tx.ToPersistentID(*local);
  t->id = id.value_or(*local);
  kxerr::Error err = kxerr::Join(id ? kxerr::Error() : id.error(), tplInfo.validate());
  return {t, kxerr::Wrap(err, kMessage)};
}

kx::Result<VirlaLibV1Ptr> CreateVirlaTemplateLibVirlaV1(qxapi::ITx& tx, const VirlaTemplateV1Data& libInfo) {
  auto fail = [](const kxerr::Error& e) {
    return kx::Err(kxerr::Wrapf(e, "failed to create {} resource", quotedType(VirlaLibV1Type)));
  };
  auto local = qxapi::CreateValue(tx, VirlaLibV1Type, defaultMarshaler(libInfo));
  if (!local) return fail(local.error());
  auto id = tx.ToPersistentID(*local);
  if (!id) return fail(id.error());
  auto lib = std::make_shared<VirlaLibV1>();
  lib->id = *id;
  lib->data = libInfo;
  return lib;
}

kx::Result<VirlaTemplateOverrideV1Ptr> CreateVirlaTemplateOverrideV1(
    qxapi::ITx& tx, const VirlaTemplateOverrideV1Data& overrideData, const VirlaTemplateV1Ptr& originalTpl) {
  constexpr std::string_view kMessage = "cannot create TemplateVirla resource";
  auto local = qxapi::CreateStruct(tx, VirlaTemplateOverrideV1Type, defaultMarshaler(overrideData));
  if (!local) return kx::Err(kxerr::Wrap(local.error(), kMessage));
  if (!originalTpl) {
    return kx::Err(kxerr::Wrap(kxerr::New("original template is empty (nothing to be overriden)"), kMessage));
  }
  tx.SetFieldToResource(local->FieldID("tpl"), originalTpl->id);
  auto id = tx.ToPersistentID(*local);
  if (!id) return kx::Err(kxerr::Wrap(id.error(), kMessage));
  auto o = std::make_shared<VirlaTemplateOverrideV1>();
  o->id = *id;
  o->tpl = originalTpl;
  o->data = overrideData;
  return o;
}

kx::Result<RecordView<VirlaTemplateGetV1, qxapi::StructuralResource>> GetVirlaTemplateGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info) {
  return getFetchRequest<VirlaTemplateGetV1>(tx, VirlaTemplateGetV1Type, id, info);
}

kx::Result<RecordView<VirlaTemplatePackGetV1, qxapi::StructuralResource>> GetVirlaTemplatePackGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info) {
  return getFetchRequest<VirlaTemplatePackGetV1>(tx, VirlaTemplatePackGetV1Type, id, info);
}

kx::Result<RecordView<VirlaTemplatePackV1, qxapi::ValueResource>> GetVirlaTemplatePackV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::ValueResource>& info) {
  std::optional<qxapi::ValueResource> v = info;
  if (!v) {
    auto got = tx.GetValue(id);
    if (!got) return kx::Err(got.error());
    v = std::move(*got);
  }
  auto meta = qxapi::GetMetadataOptional(tx, v->ID(), std::string(kVirlaTemplatePackMetaKey),
                                         qxapi::DefaultUnmarshaler<VirlaTemplatePackV1Meta>);
  if (!meta) return kx::Err(meta.error());
  // A pack without the key has an empty meta.
  VirlaTemplatePackV1 pack{v->ID(), v->Data().value_or(""),
                           meta->value_or(VirlaTemplatePackV1Meta{})};
  return RecordView<VirlaTemplatePackV1, qxapi::ValueResource>{std::move(pack), std::move(v)};
}

kx::Result<RecordView<VirlaTemplatePackConvertV1, qxapi::StructuralResource>> GetVirlaTemplatePackConvertV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info) {
  VirlaTemplatePackConvertV1 out;
  auto r = loadResourceFields(tx, id, info);
  auto fail = [&](const kxerr::Error& e) {
    return kx::Err(kxerr::Wrapf(e, "failed to get {}", quotedType(VirlaTemplatePackConvertV1Type)));
  };
  if (!r) return fail(r.error());
  out.id = r->ID();
  const qxapi::StructuralResource& view = *r;
  auto packID = getFieldValueOptional(tx, [&view](std::string_view n) { return view.GetInput(n); }, "templatePack");
  if (!packID) return fail(packID.error());
  if (!packID->IsEmpty()) {
    auto pack = GetVirlaTemplatePackV1(tx, *packID, std::nullopt);
    if (!pack) return fail(pack.error());
    out.template_pack = std::move(pack->record);  // the pack's view is not handed on
  }
  return RecordView<VirlaTemplatePackConvertV1, qxapi::StructuralResource>{std::move(out),
                                                                           std::move(*r)};
}

kx::Result<RecordView<VirlaLibV1Ptr, qxapi::ValueResource>> GetTemplateLibVirlaV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::ValueResource>& info) {
  std::optional<qxapi::ValueResource> v = info;
  auto fail = [&](const kxerr::Error& e) {
    return kx::Err(
        kxerr::Wrapf(e, "failed to get {} resource {}", quotedType(VirlaLibV1Type), kxfmt::Quote(id.String())));
  };
  if (!v) {
    auto got = tx.GetValue(id);
    if (!got) return fail(got.error());
    v = std::move(*got);
  }
  auto data = qxapi::CheckParse(tx, v->Info(), VirlaLibV1Type,
                                qxapi::DefaultUnmarshaler<VirlaTemplateV1Data>);
  if (!data) return fail(data.error());
  auto lib = std::make_shared<VirlaLibV1>();
  lib->id = id;
  lib->cid = v->CanonicalID();
  lib->data = std::move(*data);
  return RecordView<VirlaLibV1Ptr, qxapi::ValueResource>{std::move(lib), std::move(v)};
}

kx::Result<RecordView<VirlaTemplateV1Ptr, qxapi::ResourceInfo>> GetVirlaTemplateV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::ResourceInfo>& info) {
  // Overrides are followed in a loop: clients can make two overrides that
  // name each other, and a chain that meets an override twice never ends.
  std::vector<qxapi::ResourceID> asked;  // the id read at each level, outermost first
  std::set<uint64_t> overridesMet;
  std::optional<qxapi::ResourceInfo> view = info;
  VirlaTemplateV1Ptr tpl;
  kxerr::Error err;
  for (qxapi::ResourceID cur = id;;) {
    asked.push_back(cur);
    if (!view || !view->AllFieldsLoaded) {
      auto got = tx.GetResource(cur, true);
      if (!got) {
        err = got.error();
        break;
      }
      view = std::move(*got);
    }
    const qxapi::ResourceType& t = view->Type;
    if (t == VirlaTemplateOverrideV1Type) {
      if (!overridesMet.insert(cur.Uint64()).second) {
        err = qxapi::NewPermanentError(
            kxerr::Newf("template override {} is met twice in its chain of overrides", kxfmt::Quote(cur.String())));
        break;
      }
      const qxapi::StructuralResource r = view->AsStruct();
      auto next = getFieldValue(tx, [&r](std::string_view name) { return r.GetServiceField(name); }, "tpl");
      if (!next) {
        err = next.error();
        break;
      }
      cur = *next;
      view.reset();
      continue;
    }
    if (t == VirlaLibV1Type) {
      err = kxerr::New("broken resource structure: attempt to use library as independent template");
      break;
    }
    auto read = t == VirlaTemplateV1Type ? structuredTemplate(*view) : oldStyleTemplate(*view);
    if (read) {
      tpl = std::move(*read);
    } else {
      err = read.error();
    }
    break;
  }
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    err = kxerr::Wrapf(err, "failed to read template from {}", kxfmt::Quote(it->String()));
  }
  if (err) return kx::Err(err);
  return RecordView<VirlaTemplateV1Ptr, qxapi::ResourceInfo>{std::move(tpl), std::move(view)};
}

}  // namespace orvane::kinds

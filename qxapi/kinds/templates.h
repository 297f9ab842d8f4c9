// Template kinds: workflow templates written in Virla as they travel the
// resource graph. A template pack fetched from a registry, the requests that
// download a pack, unpack it and fetch one template, the unpacked template
// with its dependencies (libraries, software, sub-templates), a library,
// and a template placed under another identity (an override). The workflow
// template controller is the only user.
//
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state. Template, library and
// override records are shared (an override holds the very template record
// it stands for) and are not changed after they are handed out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The metadata key of a template pack.
inline constexpr std::string_view kVirlaTemplatePackMetaKey = "ctl/template/virla-template-pack-meta";

// The data of a template and of a library: {"Name", "Version", "Code"},
// the code as Base64.
struct VirlaTemplateV1Data {
  std::string name;
  std::string version;
  std::vector<uint8_t> code;

  // "empty template name", "empty template version" (both after trimming
  // white space) and "empty template code", one per line; none when sound.
  [[nodiscard]] kxerr::Error validate() const;
};
qxapi::JsonFieldList<VirlaTemplateV1Data> JsonFields(const VirlaTemplateV1Data*);

// The metadata of a pack: {"Registry", "TemplateURI"}.
struct VirlaTemplatePackV1Meta {
  std::string registry;
  std::string template_uri;
};
qxapi::JsonFieldList<VirlaTemplatePackV1Meta> JsonFields(const VirlaTemplatePackV1Meta*);

// The data of an override: {"OverrideUUID"}.
struct VirlaTemplateOverrideV1Data {
  std::string override_uuid;
};
qxapi::JsonFieldList<VirlaTemplateOverrideV1Data> JsonFields(const VirlaTemplateOverrideV1Data*);

// The dependencies of a template by name (without the "lib/", "tpl/" or
// "soft/" of their input's name).
using TemplateDeps = std::map<std::string, qxapi::ResourceID>;

struct VirlaTemplateGetV1 {
  qxapi::ResourceID id;
  std::string registry;
  std::string template_uri;

  const std::string& Registry() const { return registry; }
  const std::string& TemplateURI() const { return template_uri; }
  qxapi::FieldID TemplateFieldID() const { return id.FieldID("template"); }
};

struct VirlaTemplatePackGetV1 {
  qxapi::ResourceID id;
  std::string registry;
  std::string template_uri;

  qxapi::ResourceID ID() const { return id; }
  const std::string& Registry() const { return registry; }
  const std::string& TemplateURI() const { return template_uri; }
  qxapi::FieldID RegistryFieldID() const { return id.FieldID("registry"); }
  qxapi::FieldID TemplateURIFieldID() const { return id.FieldID("templateURI"); }
  qxapi::FieldID TemplatePackFieldID() const { return id.FieldID("templatePack"); }
};

struct VirlaTemplatePackV1 {
  qxapi::ResourceID id;
  std::string data;  // the pack bytes as stored
  VirlaTemplatePackV1Meta meta;

  qxapi::ResourceID ID() const { return id; }
  const std::string& Data() const { return data; }
  const VirlaTemplatePackV1Meta& Meta() const { return meta; }
};

struct VirlaTemplatePackConvertV1 {
  qxapi::ResourceID id;
  VirlaTemplatePackV1 template_pack;

  qxapi::ResourceID ID() const { return id; }
  qxapi::FieldID TemplatePackFieldID() const { return id.FieldID("templatePack"); }
  qxapi::FieldID TemplateFieldID() const { return id.FieldID("template"); }
};

struct VirlaTemplateV1 {
  qxapi::ResourceID id;
  qxapi::CanonicalID cid;  // zero when not set
  TemplateDeps libs;
  TemplateDeps tpls;
  TemplateDeps soft;
  bool is_old_style_template = false;
  VirlaTemplateV1Data data;

  qxapi::ResourceID ID() const { return id; }
  const VirlaTemplateV1Data& Data() const { return data; }
  bool IsOldStyle() const { return is_old_style_template; }
  const TemplateDeps& Libs() const { return libs; }
  const TemplateDeps& Templates() const { return tpls; }
  const TemplateDeps& Software() const { return soft; }
};
using VirlaTemplateV1Ptr = std::shared_ptr<const VirlaTemplateV1>;

struct VirlaLibV1 {
  qxapi::ResourceID id;
  qxapi::CanonicalID cid;
  VirlaTemplateV1Data data;

  qxapi::ResourceID ID() const { return id; }
};
using VirlaLibV1Ptr = std::shared_ptr<const VirlaLibV1>;

struct VirlaTemplateOverrideV1 {
  qxapi::ResourceID id;
  VirlaTemplateV1Ptr tpl;  // the template the override stands for
  VirlaTemplateOverrideV1Data data;

  qxapi::ResourceID ID() const { return id; }
};
using VirlaTemplateOverrideV1Ptr = std::shared_ptr<const VirlaTemplateOverrideV1>;

// Creators. Each returns the record or an error with its message in front;
// a creator that fails after it queued its resource leaves that resource
// and its fields in the transaction.

// "failed to create %q". Sets "registry" and "templateURI" to JSON string
// values when not empty; the inputs are not locked.
kx::Result<VirlaTemplatePackGetV1> CreateVirlaTemplatePackGetV1(qxapi::ITx& tx, const std::string& registry,
                                                                const std::string& templateURI);
// "failed to create %q". Empty pack bytes fail with "pack data must not be
// empty" before anything is queued.
kx::Result<VirlaTemplatePackV1> CreateVirlaTemplatePackV1(qxapi::ITx& tx, const std::string& pack,
                                                          const VirlaTemplatePackV1Meta& meta);
// "failed to create %q". The record holds only the id.
kx::Result<VirlaTemplatePackConvertV1> CreateVirlaTemplatePackConvertV1(qxapi::ITx& tx,
                                                                        const VirlaTemplatePackV1* pack);
// "cannot create TemplateVirla resource". One input per dependency, the
// inputs locked; the record comes back even when tplInfo is invalid,
// together with that error.
Partial<VirlaTemplateV1Ptr> CreateVirlaTemplateV1(qxapi::ITx& tx, const VirlaTemplateV1Data& tplInfo,
                                                  const TemplateDeps& libs, const TemplateDeps& tpls,
                                                  const TemplateDeps& soft);
// "failed to create %q resource". The library is not validated.
kx::Result<VirlaLibV1Ptr> CreateVirlaTemplateLibVirlaV1(qxapi::ITx& tx, const VirlaTemplateV1Data& libInfo);
// "cannot create TemplateVirla resource". Without originalTpl fails with
// "original template is empty (nothing to be overriden)", the override
// staying queued.
kx::Result<VirlaTemplateOverrideV1Ptr> CreateVirlaTemplateOverrideV1(
    qxapi::ITx& tx, const VirlaTemplateOverrideV1Data& overrideData, const VirlaTemplateV1Ptr& originalTpl);

// Readers. Each takes the resource as the caller already holds it, or none,
// and returns the record with the view it was read from.

// "failed to get %q"; the optional JSON string inputs.
kx::Result<RecordView<VirlaTemplateGetV1, qxapi::StructuralResource>> GetVirlaTemplateGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info);
kx::Result<RecordView<VirlaTemplatePackGetV1, qxapi::StructuralResource>> GetVirlaTemplatePackGetV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info);
// Failures come back unchanged; without the metadata key the record's meta
// is empty.
kx::Result<RecordView<VirlaTemplatePackV1, qxapi::ValueResource>> GetVirlaTemplatePackV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::ValueResource>& info);
// "failed to get %q"; the optional "templatePack".
kx::Result<RecordView<VirlaTemplatePackConvertV1, qxapi::StructuralResource>> GetVirlaTemplatePackConvertV1(
    qxapi::IResourceOps& tx, qxapi::ResourceID id, const std::optional<qxapi::StructuralResource>& info);
// "failed to get %q resource %q"; the type must be VirlaLib (permanent).
kx::Result<RecordView<VirlaLibV1Ptr, qxapi::ValueResource>> GetTemplateLibVirlaV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::ValueResource>& info);

// Reads a template by its type: an override is followed through "tpl" to
// the template it stands for, at any depth (a chain that meets an override
// twice fails permanently, naming it); a VirlaTemplate is a structured
// template; a library fails; any other type is an old-style template whose
// data is one JSON string. Every level puts "failed to read template from
// %q" in front of an error. Returns the template's record and view.
kx::Result<RecordView<VirlaTemplateV1Ptr, qxapi::ResourceInfo>> GetVirlaTemplateV1(
    qxapi::IResourceRead& tx, qxapi::ResourceID id, const std::optional<qxapi::ResourceInfo>& info);

}  // namespace orvane::kinds

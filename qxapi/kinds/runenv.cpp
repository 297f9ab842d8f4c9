#include "qxapi/kinds/runenv.h"

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/json_record.h"
#include "util/kxcrypto/kxcrypto.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"

namespace orvane::kinds {

qxapi::JsonFieldList<RunEnvV1Data> JsonFields(const RunEnvV1Data*) {
  return qxapi::JsonFieldsOf<RunEnvV1Data>(qxapi::JsonField(&RunEnvV1Data::hash, "hash"));
}

qxapi::JsonFieldList<RunEnvV1Metadata> JsonFields(const RunEnvV1Metadata*) {
  return qxapi::JsonFieldsOf<RunEnvV1Metadata>(qxapi::JsonField(&RunEnvV1Metadata::type, "type"),
                                               qxapi::JsonField(&RunEnvV1Metadata::root_path, "rootPath"));
}

qxapi::JsonFieldList<SaveRunEnvV1Settings> JsonFields(const SaveRunEnvV1Settings*) {
  return qxapi::JsonFieldsOf<SaveRunEnvV1Settings>(qxapi::JsonField(&SaveRunEnvV1Settings::paths, "paths"),
                                                   qxapi::JsonField(&SaveRunEnvV1Settings::type, "type"));
}

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string signedBytes(std::string_view data, std::string_view meta) {
  std::string out;
  out.reserve(data.size() + meta.size());
  out.append(data).append(meta);
  return out;
}

}  // namespace

std::string RunEnvV1::Path(std::string_view softwareRoot) const {
  return kxfs::Join(softwareRoot, meta_.root_path);
}

qxapi::ResourceType RunEnvV1Type(std::string_view runnerID) { return PerIDType(kRunEnvBase, runnerID, "1"); }

qxapi::ResourceSchema RunEnvV1Schema(std::string_view runnerID) {
  return qxapi::NewResourceSchema(RunEnvV1Type(runnerID), {{"packagesMap", qxapi::FieldTypeInput}});
}

bool IsRunEnvV1Type(std::string_view typeName, std::string_view version) {
  (void)version;  // every version of a run environment reads alike
  return typeName.starts_with(PerIDTypeName(kRunEnvBase, ""));
}

Hash SignRunEnvV1(std::string_view data, std::string_view meta, std::span<const uint8_t> key) {
  auto sig = kxcrypto::SignSimple(bytesOf(signedBytes(data, meta)), key);
  return NewHash(HashAlgorithm("sha256"), sig);
}

bool CheckRunEnvV1Signature(std::string_view data, std::string_view meta, std::span<const uint8_t> key,
                            const Hash& signature) {
  // A value that is no hexadecimal is simply not a valid signature.
  std::vector<uint8_t> want;
  const std::string& hex = signature.Value();
  if (hex.size() % 2 != 0) return false;
  want.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      int n = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (n < 0) return false;
      v = v * 16 + static_cast<unsigned>(n);
    }
    want.push_back(static_cast<uint8_t>(v));
  }
  return kxcrypto::VerifySimple(bytesOf(signedBytes(data, meta)), key, want);
}

kx::Result<RunEnvV1> CreateRunEnvV1(qxapi::ITx& tx, std::string_view runnerID, const RunEnvV1Data& data,
                                    const RunEnvV1Metadata& meta, std::span<const uint8_t> signatureKey,
                                    const std::optional<qxapi::Reference>& packagesMap) {
  const qxapi::ResourceType rType = RunEnvV1Type(runnerID);
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot create {} resource", kxfmt::Quote(rType.String())));
  };
  auto dataJSON = marshalJSON(data);
  if (!dataJSON) return fail(dataJSON.error());
  auto metaJSON = marshalJSON(meta);
  if (!metaJSON) return fail(metaJSON.error());

  qxapi::ResourceID id = tx.CreateStruct(rType, {.Data = *dataJSON});
  tx.ResourceKeyValueSet(id, std::string(kRunEnvInfoKey), *metaJSON);
  Hash signature;
  if (!signatureKey.empty()) {
    signature = SignRunEnvV1(*dataJSON, *metaJSON, signatureKey);
    if (auto err = qxapi::SetMetadata(tx, id, std::string(kRunEnvSignatureKey), qxapi::DefaultMarshaler(signature))) {
      return fail(kxerr::Wrapf(err, "failed to attach signature to {}", kxfmt::Quote(id.String())));
    }
  }
  qxapi::Reference pm;
  if (packagesMap) {
    tx.SetField(id.FieldID("packagesMap"), *packagesMap);
    pm = *packagesMap;
  }
  return RunEnvV1(id, pm, data, meta, std::move(signature));
}

kx::Result<RecordView<RunEnvV1, qxapi::StructuralResource>> GetRunEnvV1(
    qxapi::IResourceOps& tx, std::string_view runnerID, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& info, const std::vector<std::vector<uint8_t>>& trustedKeys) {
  RunEnvV1Data data;
  RunEnvV1Metadata meta;
  Hash signature;
  qxapi::Reference packagesMap;
  std::optional<qxapi::StructuralResource> r = info;
  auto result = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get {} {}", kxfmt::Quote(RunEnvV1Type(runnerID).String()),
                                kxfmt::Quote(id.String())));
  };

  auto full = loadResourceFields(tx, id, info);
  std::optional<qxapi::StructuralResource> loaded = full ? std::move(*full) : info;
  kxerr::Error lerr = full ? kxerr::Error() : full.error();
  r = std::move(loaded);
  if (lerr) return result(lerr);
  if (!runnerID.empty()) {
    if (auto err = qxapi::CheckType(r->ID(), r->Type(), RunEnvV1Type(runnerID))) return result(err);
  } else if (!IsRunEnvV1Type(r->Type().Name, r->Type().Version)) {
    return result(kxerr::Newf("{} is not a run environment resource", r->StringShort()));
  }

  auto infoBytes = tx.ResourceKeyValueGet(r->ID(), std::string(kRunEnvInfoKey));
  if (!infoBytes) return result(infoBytes.error());
  auto sig = qxapi::GetMetadataOptional(tx, r->ID(), std::string(kRunEnvSignatureKey),
                                        qxapi::DefaultUnmarshaler<Hash>);
  if (!sig)
    return result(kxerr::Wrap(sig.error(),
                              "failed to read RunEnv signature to check it is trusted resource"));
  const bool found = sig->has_value();
  signature = sig->value_or(Hash());

  const std::string dataBytes = r->Data().value_or("");
  if (!trustedKeys.empty()) {
    if (!found) {
      return result(qxapi::NewPermanentError(kxerr::New("RunEnv resource has no signature and is not trusted")));
    }
    bool trusted = false;
    for (const auto& key : trustedKeys) {
      if (CheckRunEnvV1Signature(dataBytes, *infoBytes, key, signature)) {
        trusted = true;
        break;
      }
    }
    if (!trusted) {
      return result(qxapi::NewPermanentError(kxerr::Newf("{} resource signature is not valid", r->StringShort())));
    }
  }

  if (auto err = unmarshalJSON(dataBytes, data)) return result(err);
  if (auto err = unmarshalJSON(*infoBytes, meta)) return result(err);
  const qxapi::StructuralResource& view = *r;
  auto pm = getFieldValue(tx, [&view](std::string_view name) { return view.GetInput(name); }, "packagesMap");
  if (!pm) return result(pm.error());
  packagesMap = pm->Ref();
  RunEnvV1 env(r->ID(), packagesMap, std::move(data), std::move(meta), std::move(signature));
  return RecordView<RunEnvV1, qxapi::StructuralResource>{std::move(env), std::move(r)};
}

qxapi::ResourceType SaveRunEnvV1Type(std::string_view runnerID) {
  return PerIDType(kSaveRunEnvBase, runnerID, "1");
}

qxapi::ResourceSchema SaveRunEnvV1Schema(std::string_view runnerID) {
  return qxapi::NewResourceSchema(SaveRunEnvV1Type(runnerID), {{"settings", qxapi::FieldTypeInput},
                                                               {"workdirIn", qxapi::FieldTypeInput},
                                                               {"packagesMap", qxapi::FieldTypeInput},
                                                               {"runEnv", qxapi::FieldTypeOutput},
                                                               {"workdirOut", qxapi::FieldTypeOutput}});
}

kx::Result<RecordView<SaveRunEnvV1, qxapi::StructuralResource>> GetSaveRunEnvV1(
    qxapi::IResourceOps& tx, std::string_view runnerID, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& info) {
  SaveRunEnvV1 out;
  const qxapi::ResourceType rType = SaveRunEnvV1Type(runnerID);
  auto full = loadResourceFields(tx, id, info);
  std::optional<qxapi::StructuralResource> loaded = full ? std::move(*full) : info;
  kxerr::Error lerr = full ? kxerr::Error() : full.error();
  std::optional<qxapi::StructuralResource> r = std::move(loaded);
  auto result = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get {} {}", kxfmt::Quote(rType.String()), kxfmt::Quote(id.String())));
  };
  if (lerr) return result(lerr);
  if (auto err = qxapi::CheckType(r->ID(), r->Type(), rType)) return result(err);
  out.id = r->ID();
  const qxapi::StructuralResource& view = *r;
  FieldGetter inputs = [&view](std::string_view name) { return view.GetInput(name); };

  auto settingsID = getFieldValue(tx, inputs, "settings");
  if (!settingsID) return result(kxerr::Wrapf(settingsID.error(), "cannot read {} input", kxfmt::Quote("settings")));
  auto settings =
      qxapi::GetParseData(tx, *settingsID, qxapi::DefaultUnmarshaler<SaveRunEnvV1Settings>);
  if (!settings)
    return result(kxerr::Wrapf(settings.error(), "cannot read {}", kxfmt::Quote("settings")));
  out.settings = std::move(settings->record);  // only the decoded settings are kept

  auto wdID = getFieldValue(tx, inputs, "workdirIn");
  if (!wdID) return result(kxerr::Wrap(wdID.error(), "cannot read workdir storage info"));
  auto wd = GetWorkdirV1(tx, *wdID);
  if (!wd) return result(wd.error());
  out.wd = std::move(wd->record);

  auto pm = getFieldValue(tx, inputs, "packagesMap");
  if (!pm) return result(pm.error());
  out.packages_map = *pm;
  return RecordView<SaveRunEnvV1, qxapi::StructuralResource>{std::move(out), std::move(r)};
}

}  // namespace orvane::kinds

// The records of both kinds (data and watch payloads), their reading from a
// transaction, and the reporting of errors to resources.
#include <utility>

#include "platform/core/inserver/getfield/controller.h"
#include "qxapi/qxapi/json_record.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::inserver::getfield {

// Translates the watchers' settings and filter payloads to and from JSON, assembles GetField and
// CreateMap from a transaction, and writes errors back to resources. The JsonFields overloads are
// what the encoding and decoding helpers rely on for the names of the members. Both getters start
// with readWatcher and then read the watch, result and subscription fields in that order. The
// error path runs from sendErrorMessage through sendError to ackAndCommit, which ends the
// transaction, so a caller must not go on using it. The remaining functions are checks on field
// types, names and changes, and DoneSignal is a one-way flag for threads to wait on.
inline qxapi::JsonFieldList<WatchFieldSettings> JsonFields(const WatchFieldSettings*) {
  return qxapi::JsonFieldsOf<WatchFieldSettings>(
      qxapi::JsonField(&WatchFieldSettings::field_name, "fieldName"),
      qxapi::JsonField(&WatchFieldSettings::field_type, "fieldType"));
}
inline qxapi::JsonFieldList<WatchPrefixSettings> JsonFields(const WatchPrefixSettings*) {
  return qxapi::JsonFieldsOf<WatchPrefixSettings>(
      qxapi::JsonField(&WatchPrefixSettings::prefix_name, "prefixName"),
      qxapi::JsonField(&WatchPrefixSettings::field_type, "fieldType"));
}
// The settings' own field list is reused here, so a field added to WatchFieldSettings also reaches
// the payload that travels with the filter.
inline qxapi::JsonFieldList<WatchFieldPayload> JsonFields(const WatchFieldPayload*) {
  return qxapi::JsonFieldsOf<WatchFieldPayload>(
      qxapi::JsonField(&WatchFieldPayload::get_field_id, "GetFieldID"),
      qxapi::JsonEmbed<WatchFieldPayload, WatchFieldSettings>());
}
inline qxapi::JsonFieldList<WatchPrefixPayload> JsonFields(const WatchPrefixPayload*) {
  return qxapi::JsonFieldsOf<WatchPrefixPayload>(
      qxapi::JsonField(&WatchPrefixPayload::create_map_id, "CreateMapID"),
      qxapi::JsonEmbed<WatchPrefixPayload, WatchPrefixSettings>());
}

namespace {

template <class T>
kx::Result<std::string> encode(const T& v) {
  std::string out;
  if (kxerr::Error err = qxapi::EncodeJsonValue(out, v)) return kx::Err(err);
  return out;
}

// A missing payload is not treated separately: it becomes empty bytes, and DecodeJson decides what
// an empty text means for T.
template <class T>
kx::Result<T> decodePayload(const std::optional<model::FilterPayload>& payload,
                            std::string_view key) {
  T v;
  db::Bytes b = payload ? payload->Get(key) : db::Bytes();
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (kxerr::Error err = qxapi::DecodeJson(text, v)) return kx::Err(err);
  return v;
}

// The view points into info's own data, so it is valid only as long as info holds that data.
// readWatcher therefore decodes it before moving info into its result.
std::string_view dataOf(const model::ResourceInfo& info) {
  const db::Bytes* d = info.Data();
  if (d == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(d->data()), d->size());
}

// Reads the resource's information and data; nullopt for a deleted one.
template <class Settings>
kx::Result<std::optional<std::pair<model::ResourceInfo, Settings>>> readWatcher(
    itx::Tx& tx, model::ResourceID id) {
  auto info = tx.GetResourceInfo(id, {});
  if (!info) {
    // An ID that no longer exists is reported just like a resource marked as deleted, so the
    // getters have one case to handle.
    if (kxerr::Is(info.error(), itx::ErrResourceNotExists)) return std::nullopt;
    return kx::Err(info.error());
  }
  if (info->IsDeleted()) return std::nullopt;
  Settings s;
  if (kxerr::Error err = qxapi::DecodeJson(dataOf(*info), s)) {
    return kx::Err(kxerr::Wrapf(err, "failed to parse data of {} ({})", kxfmt::Quote(id.String()),
                                info->Type().String()));
  }
  return std::make_pair(std::move(*info), std::move(s));
}

}  // namespace

kx::Result<std::string> encodeWatchFieldPayload(const WatchFieldPayload& p) { return encode(p); }
kx::Result<std::string> encodeWatchPrefixPayload(const WatchPrefixPayload& p) { return encode(p); }

kx::Result<WatchFieldPayload> getWatchFieldPayload(
    const std::optional<model::FilterPayload>& payload) {
  return decodePayload<WatchFieldPayload>(payload, kGetFieldPayloadKey);
}
kx::Result<WatchPrefixPayload> getWatchPrefixPayload(
    const std::optional<model::FilterPayload>& payload) {
  return decodePayload<WatchPrefixPayload>(payload, kCreateMapPayloadKey);
}

// Reading stops at the first field that does not exist, and the later ones stay unset. Without a
// result field, for example, the subscription is not even looked up and gf.subscription stays
// empty. Other read errors are returned, wrapped with the resource's context.
kx::Result<GetField> getGetField(itx::Tx& tx, model::ResourceID id) {
  constexpr std::string_view kWrap = "failed to read get-field resource";
  GetField gf;
  gf.id = id;
  auto w = readWatcher<WatchFieldSettings>(tx, id);
  if (!w) return kx::Err(kxerr::Wrap(w.error(), kWrap));
  if (!*w) {
    // Kind, settings and fields keep their defaults here, so is_deleted has to be checked before
    // they are used.
    gf.is_deleted = true;
    return gf;
  }
  const model::ResourceInfo& info = (*w)->first;
  gf.kind = info.Kind();
  gf.watch_settings = std::move((*w)->second);

  auto watch = tx.GetFieldInfo(id.Field(std::string(kResourceField)));
  if (!watch) {
    if (kxerr::Is(watch.error(), itx::ErrFieldNotExists)) return gf;
    return kx::Err(kxerr::Wrap(kxerr::Wrapf(watch.error(), "failed to read field of {} ({})",
                                            kxfmt::Quote(id.String()), info.Type().String()),
                               kWrap));
  }
  gf.watch = *watch;
  auto result = tx.GetFieldInfo(id.Field(std::string(kResultField)));
  if (!result) {
    if (kxerr::Is(result.error(), itx::ErrFieldNotExists)) return gf;
    return kx::Err(
        kxerr::Wrap(kxerr::Wrap(result.error(), "failed to read result field of getField"), kWrap));
  }
  gf.result = *result;
  auto sub = tx.GetFieldInfo(id.Field(std::string(kSubscriptionField)));
  if (!sub) {
    if (kxerr::Is(sub.error(), itx::ErrFieldNotExists)) return gf;
    return kx::Err(kxerr::Wrap(sub.error(), kWrap));
  }
  gf.subscription = *sub;
  return gf;
}

// Stricter than getGetField: the resource and result fields must exist, and their absence is an
// error. Only the subscription field may be missing, which is the state before the watcher has
// subscribed.
kx::Result<CreateMap> getCreateMap(itx::Tx& tx, model::ResourceID id) {
  constexpr std::string_view kWrap = "failed to read CreateMap resource";
  CreateMap cm;
  cm.id = id;
  auto w = readWatcher<WatchPrefixSettings>(tx, id);
  if (!w) return kx::Err(kxerr::Wrap(w.error(), kWrap));
  if (!*w) {
    cm.is_deleted = true;
    return cm;
  }
  const model::ResourceInfo& info = (*w)->first;
  cm.watch_settings = std::move((*w)->second);

  auto watch = tx.GetFieldInfo(id.Field(std::string(kResourceField)));
  if (!watch) {
    return kx::Err(kxerr::Wrap(kxerr::Wrapf(watch.error(), "failed to read field of {} ({})",
                                            kxfmt::Quote(id.String()), info.Type().String()),
                               kWrap));
  }
  cm.watch = *watch;
  auto result = tx.GetFieldInfo(id.Field(std::string(kResultField)));
  if (!result) {
    return kx::Err(kxerr::Wrap(
        kxerr::Wrap(result.error(), "failed to read 'result' field of CreateMap"), kWrap));
  }
  cm.result = *result;
  auto sub = tx.GetFieldInfo(id.Field(std::string(kSubscriptionField)));
  if (!sub) {
    if (kxerr::Is(sub.error(), itx::ErrFieldNotExists)) return cm;
    return kx::Err(kxerr::Wrap(
        kxerr::Wrap(sub.error(), "failed to read 'subscription' field of CreateMap"), kWrap));
  }
  cm.subscription = *sub;
  return cm;
}

// On success the transaction has been committed, with the notification acknowledged if there is
// one. On failure nothing has been committed and the caller still has to discard the transaction.
kxerr::Error sendErrorMessage(itx::Tx& tx, const kxlog::Logger& logger, model::ResourceID rid,
                              const std::string& message, const model::Notification* n) {
  auto errID = tx.CreateError(message);
  if (!errID) {
    logger.Error("failed to create error report for client", kxlog::Err(errID.error()));
    return errID.error();
  }
  return sendError(tx, logger, rid, *errID, n);
}

// The error on the resource, the errors on its outputs and the acknowledgement go into one commit.
// A notification is thus not used up unless its error has been recorded too.
kxerr::Error sendError(itx::Tx& tx, const kxlog::Logger& logger, model::ResourceID rid,
                       model::ResourceID errID, const model::Notification* n) {
  if (kxerr::Error err = setErrorToResource(tx, logger, rid, errID)) return err;
  if (kxerr::Error err = setErrorToOutputs(tx, logger, rid, errID)) return err;
  return ackAndCommit(tx, n);
}

// The first error wins: a resource that already has one keeps it, and the call still succeeds.
// Reporting again after a retry therefore does no harm.
kxerr::Error setErrorToResource(itx::Tx& tx, const kxlog::Logger&, model::ResourceID rid,
                                model::ResourceID errID) {
  auto has = tx.GetResourceErrorID(rid);
  if (!has) return has.error();
  if (has->IsSet()) return {};
  return tx.SetResourceError(rid, errID);
}

kxerr::Error setErrorToOutputs(itx::Tx& tx, const kxlog::Logger& logger, model::ResourceID rid,
                               model::ResourceID errID) {
  auto fields = tx.GetFields(rid);
  if (!fields) {
    logger.Error("failed to list resource's outputs to report error", kxlog::Err(fields.error()));
    return fields.error();
  }
  for (const model::FieldInfo& f : *fields) {
    // Outputs that already hold a value or an error are left alone, so results delivered earlier
    // survive and just the open ones receive the error.
    if (!f.FieldType().IsOutput() || f.HasValue() || f.HasError()) continue;
    if (kxerr::Error err = tx.AssignFieldError(f.ID(), errID)) {
      logger.Error("failed to report error to output", kxlog::String("fieldID", f.ID().String()),
                   kxlog::Err(err));
      return err;
    }
  }
  return {};
}

// Acknowledging inside the transaction ties it to the work: if the commit fails, the notification
// is not acknowledged either and can be read again. Null stands for work that no notification
// triggered, such as the migration's, and leaves a plain commit.
kxerr::Error ackAndCommit(itx::Tx& tx, const model::Notification* n) {
  if (n != nullptr) {
    if (kxerr::Error err = tx.AckNotification(n->ID())) return err;
  }
  return tx.Commit();
}

// False also covers the cases where nothing is known: no notification, no summary or no field
// changes in it. The changes are keyed by full field ID, so the name is first joined with the
// summary's resource ID.
bool isValueOfFieldChanged(std::string_view name, const model::Notification* n) {
  if (n == nullptr || !n->Summary() || !n->Summary()->FieldChanges) return false;
  const auto& changes = *n->Summary()->FieldChanges;
  auto it = changes.find(n->Summary()->ResourceID.Field(std::string(name)));
  return it != changes.end() && it->second.IsValueChanged();
}

// Tells whether a field of type t may still appear. With inputs locked and outputs open, an output
// gives true, while an input or service field gives false. Types outside these three give false
// whatever the locks.
bool canStillGetField(bool inputsLocked, bool outputsLocked, model::FieldType t) {
  return (!inputsLocked && (t == model::FieldTypeInput || t == model::FieldTypeService)) ||
         (!outputsLocked && t == model::FieldTypeOutput);
}

bool isWatchableType(model::FieldType t) {
  return t == model::FieldTypeInput || t == model::FieldTypeOutput || t == model::FieldTypeService;
}

// An empty result means that the name is acceptable, so callers test for emptiness. The length is
// counted in bytes, and a name of exactly kMaxFieldNameSize still passes.
std::string nameTooLongMessage(std::string_view kind, std::string_view name) {
  if (name.size() <= kMaxFieldNameSize) return {};
  // The name itself stays out of the text: it can be larger than an error
  // message may be.
  return fmt::format(
      "{} name of {} bytes is too long to be watched: a field name has at most {} bytes", kind,
      name.size(), kMaxFieldNameSize);
}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss it.
// Nothing resets it: a second Close changes nothing, and a later Wait returns at once.
void DoneSignal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return closed_; });
}

}  // namespace orvane::core::inserver::getfield

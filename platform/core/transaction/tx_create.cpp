// Creation of roots, structural, ephemeral, service and child resources, and
// the locks of a resource's inputs and outputs. Nothing here touches storage:
// a new resource lives as the new copy of a change in the working set until
// the commit writes it.
#include <chrono>
#include <string>

#include "platform/core/transaction/metrics.h"
#include "platform/core/transaction/tx.h"
#include "util/kxjson/canonical.h"
#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::core::transaction {

namespace {

// Bits 62 and 63 of a resource number are flags.
constexpr uint64_t kMaxResourceNumber = 4611686018427387903ULL;

// The view borrows the bytes, so it holds only while the buffer lives and is not changed.
std::string_view ToView(const db::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The three canonical-JSON counters of one status.
struct CanonicalJSONCounters {
  // References, so an increment lands in the registered counter and not in a copy.
  prometheus::Counter& total;
  prometheus::Counter& milliseconds;
  prometheus::Counter& bytes;
};

CanonicalJSONCounters CountersOf(const std::string& status) {
  return {MetricCanonicalJSONTotal().WithLabelValues({status}),
          MetricCanonicalJSONMillisecondsTotal().WithLabelValues({status}),
          MetricCanonicalJSONBytesTotal().WithLabelValues({status})};
}

// Looked up once per status, on its first count, so that a status nobody
// counted yet stays out of the metrics.
const CanonicalJSONCounters& CanonicalJSONCountersOf(bool failed, bool remarshaled) {
  if (failed) {
    // A function-local static is built when control first reaches it, and once even with several
    // threads, which gives each status its own late lookup.
    static const CanonicalJSONCounters kCounters = CountersOf("error");
    return kCounters;
  }
  if (remarshaled) {
    static const CanonicalJSONCounters kCounters = CountersOf("success");
    return kCounters;
  }
  static const CanonicalJSONCounters kCounters = CountersOf("unneeded");
  return kCounters;
}

}  // namespace

// Canonizes the data and records count, time and input size under one status. Absent data is
// measured as an empty view, so it adds to the total but 0 to the bytes. The result is either the
// caller's value untouched or a new buffer with the canonical form.
kx::Result<std::optional<db::Bytes>> Tx::canonizeIfJSONMetrics(
    const std::optional<db::Bytes>& data) {
  auto start = std::chrono::steady_clock::now();
  std::string_view in = data ? ToView(*data) : std::string_view();
  auto got = kxjson::CanonizeIfJSON(in);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The && keeps was_remarshaled from being read on a failed result, which holds no value.
  const CanonicalJSONCounters& counters = CanonicalJSONCountersOf(!got, got && got->was_remarshaled);
  counters.total.Increment();
  // Prometheus counters may only grow, so a negative reading is counted as 0.
  counters.milliseconds.Increment(ms < 0 ? 0 : ms);
  // Counts the size before canonization, on failures too.
  counters.bytes.Increment(static_cast<double>(in.size()));
  if (!got) return kx::Err(kxerr::Wrap(got.error(), "failed to canonize JSON with metrics"));
  // Handing back the original keeps absent data absent; a result built from the empty view would
  // be present but empty.
  if (!got->was_remarshaled) return data;
  return db::Bytes(got->data.begin(), got->data.end());
}

// Takes the next number, forms the id and puts the state into the working set under it. A number
// once taken is not given back here, so checks that can refuse a request belong before this call.
kx::Result<model::ResourceID> Tx::createResourceWithState(model::ResourceState state) {
  auto n = settings_.resourceIDs->Next(kxctx::Context::Background());
  if (!n) return kx::Err(n.error());
  // The limit itself passes: 4611686018427387903 has bits 0 to 61 set, while 4611686018427387904
  // would set bit 62 and read as a flag. Going past it is raised, not returned as an error.
  if (*n > kMaxResourceNumber) {
    kxerr::Raise(kxerr::Newf("id {} should be less than {}", *n, kMaxResourceNumber));
  }
  // The root flag follows from the kind in the state, which has to be read before the state is
  // moved away.
  model::ResourceID id = model::NewResourceId(state.Kind() == model::ResourceKindRoot, *n);
  setNewResourceState(id, std::move(state));
  return id;
}

// Shared by root, structural, ephemeral and service creation; the factory decides the kind. Checks
// on the arguments run before a number is taken, so oversized data or a bad type uses up no id.
// Reserved types are not looked for here: each public creator does that before calling.
kx::Result<model::ResourceID> Tx::createRegularResource(std::string_view kindName,
                                                        const model::ResourceType& type,
                                                        const std::optional<db::Bytes>& data,
                                                        StateFactory factory) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot create {:?} resource {:?}", kindName, type.String()));
  };
  if (kxerr::Error err = checkWritable(kindName)) return wrap(err);
  // The size is measured on the bytes as handed in, before canonization can change their length.
  if (data) {
    if (kxerr::Error err = assertResourceDataSize(*data)) return wrap(err);
  }
  if (kxerr::Error err = type.Validate()) return wrap(err);
  auto canonical = canonizeIfJSONMetrics(data);
  if (!canonical) return wrap(canonical.error());
  auto id = createResourceWithState(factory(type, std::move(*canonical), now()));
  if (!id) return wrap(id.error());
  // The schema code gets the transaction, the id and the type, so the resource must already be in
  // the working set for it to add fields.
  if (kxerr::Error err = fillBySchema(*id, type)) return wrap(err);
  if (logger_.Enabled(kxlog::Level::kDebug)) {
    logger_.Debug("new resource created", kxlog::String("resourceKind", std::string(kindName)),
                  kxlog::String("resourceType", type.String()),
                  kxlog::String("resourceID", id->String()));
  }
  return *id;
}

// Without configured schemas there is nothing to add and creation goes on. Otherwise Wrapf leaves
// an empty error empty, so success needs no test of its own.
kxerr::Error Tx::fillBySchema(model::ResourceID id, const model::ResourceType& type) {
  if (!settings_.resourceSchemas) return {};
  return kxerr::Wrapf(settings_.resourceSchemas->FillResourceBySchemaIfExists(*this, id, type),
                      "cannot create fields of resource {:?} by schema", id.String());
}

// A reserved type is refused first, so that error carries no "cannot create" prefix. A root takes
// no data, and nullopt leaves its state without any instead of with an empty value.
kx::Result<model::ResourceID> Tx::CreateRoot(const model::ResourceType& resourceType) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  return createRegularResource("Root", resourceType, std::nullopt, &model::NewRootResourceState);
}

kx::Result<model::ResourceID> Tx::CreateStructResource(
    const model::ResourceType& resourceType, const interfaces::itx::CreateStructResourceOptions& options) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  return createRegularResource("Structural", resourceType, options.Data,
                               &model::NewStructuralResourceState);
}

kx::Result<model::ResourceID> Tx::CreateEphemeralResource(
    const model::ResourceType& resourceType, const interfaces::itx::CreateEphemeralResourceOptions& options) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  return createRegularResource("Ephemeral", resourceType, options.Data,
                               &model::NewEphemeralResourceState);
}

// The service factory yields a state with inputs and outputs locked from the start, unlike the
// structural and ephemeral ones.
kx::Result<model::ResourceID> Tx::CreateServiceResource(
    const model::ResourceType& resourceType, const interfaces::itx::CreateServiceResourceOptions& options) {
  if (kxerr::Error err = refuseReservedType(resourceType)) return kx::Err(err);
  return createRegularResource("Service", resourceType, options.Data,
                               &model::NewServiceResourceState);
}

// Creates the child from inside the update of its parent field, so updateFieldValue does the
// read-only and field existence checks. The child takes no data and gets no fields from a schema.
kx::Result<model::ResourceID> Tx::CreateChildResource(const model::ResourceType& resourceType,
                                                      const model::FieldID& parentField) {
  auto wrap = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "cannot create child resource {:?} in field {:?}",
                                resourceType.String(), parentField.String()));
  };
  if (kxerr::Error err = refuseReservedType(resourceType)) return wrap(err);
  // Filled by the action, which can return only a bool; it is a valid id only when the update
  // reports no error.
  model::ResourceID child;
  kxerr::Error err = updateFieldValue(
      parentField, [&](model::FieldState& field, model::ResourceState&) -> kx::Result<bool> {
        // Both field checks come before the creation, so a refused field leaves no stray child in
        // the working set.
        if (field.FieldType() != model::FieldTypeOutput) return kx::Err(interfaces::itx::ErrFieldIsNotOutput);
        if (!field.IsEmpty()) return kx::Err(interfaces::itx::ErrFieldHasValue);
        auto id =
            createResourceWithState(model::NewChildResourceState(resourceType, now(), parentField));
        if (!id) return kx::Err(id.error());
        child = *id;
        field.AssignChildResourceRef(child);
        logger_.Debug("field assigned", kxlog::String("fieldID", parentField.String()),
                      kxlog::String("reference", field.Reference().String()),
                      kxlog::Bool("isChild", true));
        return true;
      });
  if (err) return wrap(err);
  logger_.Debug("new resource created",
                kxlog::String("resourceKind", model::ResourceKindStructural.String()),
                kxlog::String("resourceType", resourceType.String()),
                kxlog::String("resourceID", child.String()), kxlog::Bool("isChild", true),
                kxlog::String("parentFieldID", parentField.String()));
  return child;
}

// A second call succeeds as well. Once locked, createFieldWithCaller refuses new input and service
// fields, but asking again for one that exists still succeeds.
kxerr::Error Tx::LockInputs(model::ResourceID id) {
  // The inner lambda sends every early return through the one Wrapf below.
  auto lock = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("LockInputs")) return err;
    auto rc = getResourceStateChange(id);
    if (!rc) return rc.error();
    // A change entry can stand for a deleted or absent resource, so liveness is checked before the
    // new copy is modified.
    if (!(*rc)->IsNewLive()) return interfaces::itx::ErrResourceNotExists;
    (*rc)->MutableNew().LockInputs();
    logger_.Debug("resource inputs locked",
                  kxlog::String("resourceKind", (*rc)->ResourceKind().String()),
                  kxlog::String("resourceType", (*rc)->ResourceType().String()));
    return {};
  };
  return kxerr::Wrapf(lock(), "cannot lock resource {:?} inputs", id.String());
}

// Same steps as LockInputs, but this lock stops new output fields only.
kxerr::Error Tx::LockOutputs(model::ResourceID id) {
  auto lock = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("LockOutputs")) return err;
    auto rc = getResourceStateChange(id);
    if (!rc) return rc.error();
    if (!(*rc)->IsNewLive()) return interfaces::itx::ErrResourceNotExists;
    (*rc)->MutableNew().LockOutputs();
    logger_.Debug("resource outputs locked",
                  kxlog::String("resourceKind", (*rc)->ResourceKind().String()),
                  kxlog::String("resourceType", (*rc)->ResourceType().String()));
    return {};
  };
  return kxerr::Wrapf(lock(), "cannot lock resource {:?} outputs", id.String());
}

}  // namespace orvane::core::transaction

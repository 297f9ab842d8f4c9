#include "qxapi/kinds/state_checks.h"

#include <utility>

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/typed.h"

namespace orvane::kinds {
namespace {

using Resource = std::optional<qxapi::StructuralResource>;

// The fold shared by And and Or: every check runs (there is no early stop on
// the result, only on an error).
StateCheckFunc combine(std::vector<StateCheckFunc> checks, bool start, bool (*join)(bool, bool)) {
  return [checks = std::move(checks), start, join](StateCheckTx& tx, qxapi::ResourceID id,
                                                   const Resource& resource) -> StateCheckResult {
    if (checks.empty()) return {start, std::nullopt, {}};
    bool acc = start;
    Resource current = resource;
    for (const auto& check : checks) {
      StateCheckResult r = check(tx, id, current);
      if (r.err) return r;
      acc = join(acc, r.result);
      current = std::move(r.resource);
    }
    return {acc, std::move(current), {}};
  };
}

// The resource with its fields, or the check's result for a failed load.
std::pair<Resource, std::optional<StateCheckResult>> load(StateCheckTx& tx, qxapi::ResourceID id,
                                                          const Resource& resource, bool onError) {
  auto full = loadResourceFields(tx, id, resource);
  std::optional<qxapi::StructuralResource> loaded = full ? std::move(*full) : resource;
  kxerr::Error err = full ? kxerr::Error() : full.error();
  if (err) return {std::nullopt, StateCheckResult{onError, std::move(loaded), err}};
  return {std::move(loaded), std::nullopt};
}

// The outputs' condition of the three output checks; a resource without
// outputs meets it.
template <class Pred>
bool allOutputs(const qxapi::StructuralResource& r, Pred pred) {
  if (!r.AllFieldsLoaded() || !r.OutputsLocked()) return false;
  for (const auto& [name, field] : r.Outputs()) {
    (void)name;
    if (!pred(*field)) return false;
  }
  return true;
}

bool outputSet(const qxapi::FieldValue& f) { return f.IsSet(); }
bool outputAssigned(const qxapi::FieldValue& f) { return f.ValueStatus.IsAssigned() || f.IsSet(); }

}  // namespace

StateCheckResult CheckResourceState(StateCheckTx& tx, qxapi::ResourceID id, bool onNotExists,
                                    const std::vector<StateCheckFunc>& checks) {
  auto got = tx.GetStruct(id, true);
  if (!got) {
    if (kxerr::Is(got.error(), qxapi::ErrResourceDoesNotExist))
      return {onNotExists, std::nullopt, {}};
    return {false, std::nullopt, got.error()};
  }
  if (got->IsDeleted()) return {onNotExists, std::move(*got), {}};
  return And(checks)(tx, id, std::move(*got));
}

StateCheckFunc And(std::vector<StateCheckFunc> checks) {
  return combine(std::move(checks), true, [](bool a, bool b) { return a && b; });
}

StateCheckFunc Or(std::vector<StateCheckFunc> checks) {
  return combine(std::move(checks), false, [](bool a, bool b) { return a || b; });
}

StateCheckFunc Not(StateCheckFunc check) {
  return
      [check = std::move(check)](StateCheckTx& tx, qxapi::ResourceID id, const Resource& resource) {
        StateCheckResult r = check(tx, id, resource);
        r.result = !r.result;
        return r;
      };
}

StateCheckFunc FakeStateCheck(bool result) {
  return [result](StateCheckTx&, qxapi::ResourceID, const Resource& resource) {
    return StateCheckResult{result, resource, {}};
  };
}

StateCheckFunc ResourceHasErrors(bool returnError) {
  return [returnError](StateCheckTx& tx, qxapi::ResourceID id,
                       const Resource& resource) -> StateCheckResult {
    auto [r, failed] = load(tx, id, resource, true);
    if (failed) return *failed;
    if (!r->HasErrors()) return {false, std::move(r), {}};
    if (!returnError) return {true, std::move(r), {}};
    auto errID = r->GetErrorID();
    if (!errID) return {true, std::move(r), errID.error()};
    kxerr::Error stored = tx.GetError(*errID);
    return {true, std::move(r), qxapi::NewPermanentError(stored)};
  };
}

StateCheckFunc AssertResourceType(qxapi::ResourceType desiredType, bool panicOnError) {
  return [desiredType = std::move(desiredType), panicOnError](
             StateCheckTx& tx, qxapi::ResourceID id, const Resource& resource) -> StateCheckResult {
    Resource r = resource;
    if (!r) {
      auto [loaded, failed] = load(tx, id, resource, false);
      if (failed) return *failed;
      r = std::move(loaded);
    }
    kxerr::Error err = qxapi::CheckType(r->ID(), r->Type(), desiredType);
    if (!err) return {true, std::move(r), {}};
    err = kxerr::Mixin(err, ErrResourceStateAssertion);
    if (panicOnError) kxerr::Raise(err);
    return {false, std::move(r), err};
  };
}

StateCheckFunc FieldHasValue(std::string fieldName) {
  return [fieldName = std::move(fieldName)](StateCheckTx& tx, qxapi::ResourceID id,
                                            const Resource& resource) -> StateCheckResult {
    auto [r, failed] = load(tx, id, resource, false);
    if (failed) return *failed;
    const qxapi::StructuralResource& s = *r;
    auto set = isFieldSet([&s](std::string_view name) { return s.GetField(name); }, fieldName);
    if (!set) return {false, std::move(r), set.error()};
    return {*set, std::move(r), {}};
  };
}

StateCheckResult AllOutputsAssigned(StateCheckTx& tx, qxapi::ResourceID id,
                                    const Resource& resource) {
  auto [r, failed] = load(tx, id, resource, false);
  if (failed) return *failed;
  bool ok = allOutputs(*r, outputAssigned);
  return {ok, std::move(r), {}};
}

StateCheckResult AllOutputsSet(StateCheckTx& tx, qxapi::ResourceID id, const Resource& resource) {
  auto [r, failed] = load(tx, id, resource, false);
  if (failed) return *failed;
  bool ok = allOutputs(*r, outputSet);
  return {ok, std::move(r), {}};
}

StateCheckResult DoneWithErrors(StateCheckTx& tx, qxapi::ResourceID id, const Resource& resource) {
  auto [r, failed] = load(tx, id, resource, false);
  if (failed) return *failed;
  bool ok = r->HasErrors() && allOutputs(*r, outputSet);
  return {ok, std::move(r), {}};
}

StateCheckResult ResourceIsReady(StateCheckTx& tx, qxapi::ResourceID id, const Resource& resource) {
  auto [r, failed] = load(tx, id, resource, false);
  if (failed) return *failed;
  bool ok = r->ResourceReady();
  return {ok, std::move(r), {}};
}

}  // namespace orvane::kinds

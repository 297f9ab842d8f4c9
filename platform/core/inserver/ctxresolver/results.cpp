// Writing results into requests and closing them, and the transaction view
// through which every read and write of the resolver goes.
#include <fmt/format.h>

#include <set>

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "qxapi/kinds/catalogue.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/canonical.h"

namespace orvane::core::inserver::ctxresolver {
namespace {

namespace itx = interfaces::itx;

db::Bytes bytesOf(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

std::string quoteResourceID(model::ResourceID id) { return kxfmt::Quote(id.String()); }

// The text goes to kxlog::RawJSON, so it has to be valid JSON as it stands. No values give [], and
// two values give [{"blockId":"b1","name":"x"},{"blockId":"b1","name":"y"}].
std::string addressesOf(const std::vector<fullBContextValue>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(values[i].AddressJSON());
  }
  return out + "]";
}

// Points field at target. A target field that does not exist becomes an
// error on field; a field that holds a value already keeps it.
kxerr::Error assignOrError(itx::Tx& tx, const model::FieldID& field, const model::FieldID& target) {
  // The assignment is tried first and its error sorted afterwards, so the target field is not
  // looked up separately. Three outcomes end well here: the reference is made, the target is
  // missing and field takes an error, or field was filled before.
  kxerr::Error err = tx.AssignFieldFieldRef(field, target);
  if (kxerr::Is(err, itx::ErrFieldNotExists)) {
    auto errID = tx.CreateError(std::string(err.Text()));
    if (!errID) return errID.error();
    return tx.AssignFieldError(field, *errID);
  }
  // Treating a filled field as success lets the same write run again for a request that already
  // has its result.
  if (kxerr::Is(err, itx::ErrFieldHasValue)) return {};
  return err;
}

}  // namespace

kx::Result<std::vector<model::FieldInfo>> txWrapper::GetFields(model::ResourceID id) {
  return tx.GetFields(id);
}

kx::Result<model::ResourceInfo> txWrapper::GetResourceInfo(model::ResourceID id) {
  return tx.GetResourceInfo(id, itx::GetResourceInfoOptions{.ResolveDuplicates = false});
}

// Keeps two cases apart: a lookup that fails is passed on as it is, while a lookup that finds no
// resource becomes ErrBResolveDoesNotExists. Writers call it first, so a request that has gone is
// reported as such and not as a missing field.
kxerr::Error txWrapper::assertResolveExists(model::ResourceID id) {
  auto exists = tx.ResourceExists(id);
  if (!exists) return exists.error();
  if (!*exists) return ErrBResolveDoesNotExists;
  return {};
}

kxerr::Error txWrapper::setDataIfEmptySingle(model::ResourceID id, const model::FieldID& target) {
  auto run = [&]() -> kxerr::Error {
    if (auto err = assertResolveExists(id)) return err;
    // Going through assignOrError means that a missing target data field does not fail the call.
    // The request's own data field then carries the error, and setResultSingle goes on to spec and
    // address.
    return assignOrError(tx, id.Field("data"), target);
  };
  return kxerr::Wrap(run(), "cannot set data if empty of single resolver");
}

kxerr::Error txWrapper::setSpecIfEmptySingle(model::ResourceID id, const model::FieldID& target) {
  auto run = [&]() -> kxerr::Error {
    if (auto err = assertResolveExists(id)) return err;
    // Assigned directly and not through assignOrError: a missing target spec field is returned to
    // the caller as an error, unlike a missing data field, which is recorded on the request.
    kxerr::Error err = tx.AssignFieldFieldRef(id.Field("spec"), target);
    if (kxerr::Is(err, itx::ErrFieldHasValue)) return {};
    return err;
  };
  return kxerr::Wrap(run(), "cannot set spec if empty of single resolver");
}

// The address field serves as the mark that a single request has its result. setResultSingle
// writes it last, and checkAndLockOutputsOfResolve reads it through this method to decide whether
// anything is left to do.
kx::Result<model::FieldInfo> txWrapper::getAddressSingle(model::ResourceID id) {
  if (auto err = assertResolveExists(id))
    return kx::Err(kxerr::Wrap(err, "cannot get addr field of single"));
  auto f = tx.GetFieldInfo(id.Field("address"));
  if (!f) return kx::Err(kxerr::Wrap(f.error(), "cannot get addr field of single"));
  return f;
}

kxerr::Error txWrapper::setAddressIfEmptySingle(model::ResourceID id, const std::string& address) {
  auto run = [&]() -> kxerr::Error {
    const model::FieldID field = id.Field("address");
    auto f = tx.GetFieldInfo(field);
    if (!f) return f.error();
    // Tested before the value resource is made, so a repeated call creates nothing. The first
    // address stays: a later call with a different one returns success and changes nothing.
    if (f->HasValue()) return {};
    auto v = tx.GetOrCreateValueResource(toModel(kinds::JsonV1Type), bytesOf(address));
    if (!v) return v.error();
    return tx.AssignFieldResourceRef(field, *v);
  };
  return kxerr::Wrap(run(), "cannot set address if empty of single resolver");
}

// Finds the map that the request's field refers to, or makes an empty one and points the field at
// it. The name is "data" or "spec". Both the writing and the locking of a choice come through
// here, so whichever runs first creates the map and the other finds it.
kx::Result<model::ResourceID> txWrapper::getOrCreateMapChoice(const kinds::BResolveV1& request,
                                                              const std::string& name) {
  auto run = [&]() -> kx::Result<model::ResourceID> {
    const model::ResourceID id = toModel(request.ID);
    if (auto err = assertResolveExists(id)) return kx::Err(err);
    const model::FieldID field = id.Field(name);
    auto f = tx.GetFieldInfo(field);
    if (!f) return kx::Err(f.error());
    // An existing map is reused, so entries written by an earlier call stay in it and new ones
    // join them.
    if (f->HasValue()) return f->Value();
    auto m = tx.CreateStructResource(toModel(kinds::StdMapV1Type), {});
    if (!m) return m;
    // The map has to be attached in the same call that makes it. Otherwise the next call would
    // find the field empty and create a second map, and the entries would be split between the
    // two.
    if (auto err = tx.AssignFieldResourceRef(field, *m)) return kx::Err(err);
    return m;
  };
  auto r = run();
  if (!r) return kx::Err(kxerr::Wrap(r.error(), "cannot get or create map of choice resolve"));
  return r;
}

// Adds one input field per entry to the map, named by the address JSON, and points it at the
// target. A target that does not exist puts an error on that one entry through assignOrError, and
// the loop carries on with the rest.
kxerr::Error txWrapper::setValuesToMapChoice(const kinds::BResolveV1& request,
                                             const std::string& name,
                                             const std::map<std::string, model::FieldID>& entries) {
  auto m = getOrCreateMapChoice(request, name);
  if (!m) return m.error();
  for (const auto& [address, target] : entries) {
    const model::FieldID field = m->Field(address);
    kxerr::Error err = tx.CreateField(field, model::FieldTypeInput);
    // Either of these two errors is taken to mean that the map resource is gone. The remaining
    // entries are then dropped and the call reports success, as there is nothing left to write
    // into.
    if (kxerr::Is(err, itx::ErrResourceDoesNotExists) || kxerr::Is(err, itx::ErrResourceNotExists))
      return {};
    if (err) return err;
    if (auto aerr = assignOrError(tx, field, target)) return aerr;
  }
  return {};
}

kxerr::Error txWrapper::setDataChoice(const kinds::BResolveV1& request,
                                      const std::map<std::string, model::FieldID>& entries) {
  return kxerr::Wrap(setValuesToMapChoice(request, "data", entries),
                     "cannot set data of choice resolver");
}

kxerr::Error txWrapper::setSpecChoice(const kinds::BResolveV1& request,
                                      const std::map<std::string, model::FieldID>& entries) {
  return kxerr::Wrap(setValuesToMapChoice(request, "spec", entries),
                     "cannot set spec of choice resolver");
}

// Closes both maps of a choice against further entries. Maps that do not exist yet are created
// first, so a choice that matched nothing ends with two empty locked maps and not with unset
// fields.
kxerr::Error txWrapper::lockMapsChoice(const kinds::BResolveV1& request) {
  for (const char* name : {"data", "spec"}) {
    auto m = getOrCreateMapChoice(request, name);
    kxerr::Error err = m ? tx.LockInputs(*m) : m.error();
    // Dereferencing m is allowed here because an empty err implies that m held a map: a failed
    // lookup has put its error into err on the line above.
    if (!err) err = tx.LockOutputs(*m);
    if (err) return kxerr::Wrap(err, "cannot lock maps of choice resolve");
  }
  return {};
}

// Marks the request and its outputs with one shared error resource. The fields are a list the
// caller read just before, so this method does not read them again.
kxerr::Error txWrapper::createAndSetError(model::ResourceID id,
                                          const std::vector<model::FieldInfo>& fields,
                                          const std::string& message) {
  auto run = [&]() -> kxerr::Error {
    auto exists = tx.ResourceExists(id);
    if (!exists) return exists.error();
    // A request that has gone needs no error, so this is success. createAndSetNoResult differs and
    // reports the same situation as ErrBResolveDoesNotExists.
    if (!*exists) return {};
    auto errID = tx.CreateError(message);
    if (!errID) return errID.error();
    if (auto err = tx.SetResourceError(id, *errID)) return err;
    for (const model::FieldInfo& f : fields) {
      // Inputs are left alone, and an output that already has an error keeps it.
      if (f.FieldType() != model::FieldTypeOutput || f.HasError()) continue;
      if (auto err = tx.AssignFieldError(f.ID(), *errID)) return err;
    }
    // Locking comes after the assignments, so the set of outputs is closed once each has received
    // its error.
    return tx.LockOutputs(id);
  };
  return kxerr::Wrap(run(), "cannot create and set error");
}

// Gives the outputs without an error a reference to one value resource of type rType, then locks
// them. Its content is the text of ErrNoData, so a reader can tell a finished request with no
// match from one still waiting.
kxerr::Error txWrapper::createAndSetNoResult(model::ResourceID id,
                                             const std::vector<model::FieldInfo>& fields,
                                             const model::ResourceType& rType) {
  auto run = [&]() -> kxerr::Error {
    if (auto err = assertResolveExists(id)) return err;
    std::string data;
    // AppendString writes the text as a quoted JSON string, which keeps the stored bytes parseable
    // as JSON.
    kxjson::AppendString(data, ErrNoData.Text());
    auto v = tx.GetOrCreateValueResource(rType, bytesOf(data));
    if (!v) return v.error();
    for (const model::FieldInfo& f : fields) {
      if (f.FieldType() != model::FieldTypeOutput || f.HasError()) continue;
      if (auto err = tx.AssignFieldResourceRef(f.ID(), *v)) return err;
    }
    return tx.LockOutputs(id);
  };
  return kxerr::Wrap(run(), "cannot create and set no result");
}

// Entry point for writing found values into a request: it removes duplicates, then hands over by
// request type. The caller must pass at least one value, since an empty list trips the assertion.
// Requests without results are closed by checkAndLockOutputsOfResolve instead.
kxerr::Error Controller::setOutputsOfResolver(txWrapper& tx, const kxlog::Logger& logger,
                                              const kinds::BResolveV1& request,
                                              std::vector<fullBContextValue> values) {
  kxerr::Assert(!values.empty(), "empty list of results for resolver");
  // The same value reached along two paths counts once.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<fullBContextValue> unique;
  for (auto& v : values) {
    // The key is block ID plus base name, and the first value with a key wins. If b1/x arrives
    // twice, unique holds one entry and a single request takes it as its result; without this step
    // it would be counted as two results and end in an error.
    if (seen.emplace(v.blockID, v.value.BaseName).second) unique.push_back(std::move(v));
  }
  kxerr::Error err;
  if (request.Type == kinds::BResolveSingleV1Type) {
    err = setOutputsOfSingle(tx, logger, request, unique);
  } else if (request.Type == kinds::BResolveChoiceV1Type) {
    err = setOutputsOfChoice(tx, request, unique);
  } else {
    err = kxerr::Newf("unknown resolver {}", kxfmt::Quote(request.Type.String()));
  }
  logger.Info("set context resolver outputs", kxlog::String("resource_type", request.Type.String()),
              kxlog::String("query", request.Query->JSON()),
              kxlog::RawJSON("results", addressesOf(unique)),
              err ? kxlog::Err(err) : kxlog::Skip());
  return err;
}

// One value is written as the result, and any other count becomes an error on the request. Zero
// cannot arrive from setOutputsOfResolver, which asserts a non-empty list, so the message speaks
// of two or more.
kxerr::Error Controller::setOutputsOfSingle(txWrapper& tx, const kxlog::Logger& logger,
                                            const kinds::BResolveV1& request,
                                            const std::vector<fullBContextValue>& values) {
  const model::ResourceID id = toModel(request.ID);
  kxerr::Error err = values.size() == 1
                         ? setResultSingle(tx, request, values.front())
                         : setErrorSingle(tx, logger, id, "single resolve has 2 or more results");
  return kxerr::Wrapf(err, "cannot set outputs of single {}", quoteResourceID(id));
}

// The order matters: the address is written after data and spec, because a set address is later
// read as the sign that the request is done. A failure in either earlier step returns before that
// sign is given.
kxerr::Error Controller::setResultSingle(txWrapper& tx, const kinds::BResolveV1& request,
                                         const fullBContextValue& value) {
  const model::ResourceID id = toModel(request.ID);
  if (auto err = tx.setDataIfEmptySingle(id, toModel(value.value.DataFID))) return err;
  if (auto err = tx.setSpecIfEmptySingle(id, toModel(value.value.SpecFID))) return err;
  return tx.setAddressIfEmptySingle(id, value.AddressJSON());
}

// Collects the values under their address JSON before writing, so the data and spec maps get the
// same set of keys and an entry in one can be matched with its counterpart in the other.
kxerr::Error Controller::setOutputsOfChoice(txWrapper& tx, const kinds::BResolveV1& request,
                                            const std::vector<fullBContextValue>& values) {
  std::map<std::string, model::FieldID> data;
  std::map<std::string, model::FieldID> spec;
  for (const auto& v : values) {
    const std::string address = v.AddressJSON();
    data[address] = toModel(v.value.DataFID);
    spec[address] = toModel(v.value.SpecFID);
  }
  kxerr::Error err = tx.setDataChoice(request, data);
  if (!err) err = tx.setSpecChoice(request, spec);
  return kxerr::Wrap(err, "cannot set outputs of choice");
}

// Closes the requests that start at this one context, not those of contexts below it. A context
// without a set of requests is no error. The first request that fails stops the loop, and the ones
// after it are left for the caller's retry or failure handling.
kxerr::Error Controller::checkAndLockOutputsOfResolves(txWrapper& tx, const kxlog::Logger& logger,
                                                       model::ResourceID ctxID,
                                                       const ResolveResults& results) {
  auto set = ctx_to_resolves_.find(ctxID);
  if (set == ctx_to_resolves_.end()) return {};
  static const std::vector<fullBContextValue> kNone;
  // A copy: closing a request never changes the picture, but the set must
  // not be walked while anything could.
  const std::vector<model::ResourceID> ids(set->second.begin(), set->second.end());
  for (model::ResourceID r : ids) {
    // Results list the requests that matched something, so a missing key means no matches and is
    // passed on as an empty list.
    auto found = results.find(r);
    if (auto err = checkAndLockOutputsOfResolve(tx, logger, mustGetResolve(r),
                                                found == results.end() ? kNone : found->second)) {
      return kxerr::Wrap(err, "cannot check and lock outputs of resolves");
    }
  }
  return {};
}

// Decides the final state of one request once no more values can be expected. A single request
// without any match gets an error or a "no result" value, depending on SetErrorIfMissing; a choice
// gets its maps locked whatever it matched.
kxerr::Error Controller::checkAndLockOutputsOfResolve(
    txWrapper& tx, const kxlog::Logger& logger, const kinds::BResolveV1& request,
    const std::vector<fullBContextValue>& values) {
  const model::ResourceID id = toModel(request.ID);
  auto run = [&]() -> kxerr::Error {
    if (request.Type == kinds::BResolveSingleV1Type) {
      auto address = tx.getAddressSingle(id);
      if (!address) return address.error();
      // Nothing is closed if the address is set or matches were found. Both conditions are needed:
      // a request may have been filled earlier although this call brings no values for it.
      if (address->HasValue() || !values.empty()) return {};
      if (request.SetErrorIfMissing) {
        return setErrorSingle(tx, logger, id,
                              fmt::format("single resolve has 0 results, query {}",
                                          kxfmt::Quote(request.Query->JSON())));
      }
      return setNoResultSingle(tx, logger, id);
    }
    // The values play no part for a choice beyond the debug log below: entries are written by
    // setOutputsOfChoice, and this step just closes the maps.
    if (request.Type == kinds::BResolveChoiceV1Type) return tx.lockMapsChoice(request);
    return kxerr::Newf("unknown resolver type: {}", kxfmt::Quote(request.Type.String()));
  };
  kxerr::Error err = kxerr::Wrap(run(), "cannot check and lock outputs of resolve");
  // The level is tested first because addressesOf and the query's JSON would otherwise be built
  // for each request even with debug output off.
  if (logger.Enabled(kxlog::Level::kDebug)) {
    logger.Debug("locked context resolver results", kxlog::String("type", request.Type.String()),
                 kxlog::String("resource_id", id.String()),
                 kxlog::String("query", request.Query->JSON()),
                 kxlog::RawJSON("results", addressesOf(values)),
                 kxlog::Bool("setErrorIfMissing", request.SetErrorIfMissing),
                 err ? kxlog::Err(err) : kxlog::Skip(), kxlog::Bool("success", !err));
  }
  return err;
}

// Reads the request's fields and passes them to createAndSetError. The message is logged and also
// becomes the text of the error resource.
kxerr::Error Controller::setErrorSingle(txWrapper& tx, const kxlog::Logger& logger,
                                        model::ResourceID requestID, const std::string& message) {
  logger.Error("single resolve resolves in a error", kxlog::String("msg", message));
  auto run = [&]() -> kxerr::Error {
    auto info = tx.GetResourceInfo(requestID);
    if (!info) {
      // Translated so that callers see the same error for a vanished request here as from
      // assertResolveExists.
      if (kxerr::Is(info.error(), itx::ErrResourceNotExists)) return ErrBResolveDoesNotExists;
      return info.error();
    }
    auto fields = tx.GetFields(requestID);
    if (!fields) return fields.error();
    return tx.createAndSetError(requestID, *fields, message);
  };
  return kxerr::Wrap(run(), "cannot set error to single resolve");
}

// Ends a single request that matched nothing and did not ask for an error. The outputs get a value
// of the "no result" type, so whoever waits on them is released.
kxerr::Error Controller::setNoResultSingle(txWrapper& tx, const kxlog::Logger& logger,
                                           model::ResourceID requestID) {
  logger.Info("single resolve resolves in a no result");
  auto run = [&]() -> kxerr::Error {
    auto info = tx.GetResourceInfo(requestID);
    if (!info) {
      // A request that was removed needs no answer, so this is success, whereas setErrorSingle
      // returns ErrBResolveDoesNotExists in the same case.
      if (kxerr::Is(info.error(), itx::ErrResourceNotExists)) return {};
      return info.error();
    }
    auto fields = tx.GetFields(requestID);
    if (!fields) return fields.error();
    return tx.createAndSetNoResult(requestID, *fields,
                                   toModel(kinds::BResolveSingleNoResultV1Type));
  };
  return kxerr::Wrap(run(), "cannot set no result to single resolve");
}

}  // namespace orvane::core::inserver::ctxresolver

// The in-memory picture: reading contexts and requests, loading and linking
// chains, the walks, completeness, matching, removal and the assertions.
#include <fmt/format.h>

#include <algorithm>

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/json_record.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::inserver::ctxresolver {
namespace {

namespace itx = interfaces::itx;

// The view borrows the resource's bytes, so the resource information must outlive it; code that
// keeps the text copies it into a std::string. Null data reads as empty text.
std::string_view textOf(const db::Bytes* b) {
  if (b == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

std::string quoteID(model::ResourceID id) { return kxfmt::Quote(id.String()); }

bool isInputOrOutput(const model::FieldInfo& f) {
  return f.FieldType() == model::FieldTypeInput || f.FieldType() == model::FieldTypeOutput;
}

// The raw reading of a context resource.
struct parentInfo {
  model::FieldID field;
  model::ResourceID value;
};
// Holds what the fields of a context say before anything is decoded. getContextResources fills it
// from the transaction, and createContextResource turns it into the BContextV1 kept in memory.
struct contextRes {
  // Keyed by full field name, with an entry even for a parent field that has no value yet. The
  // number of entries is the total that set parents are later compared with.
  std::map<std::string, parentInfo> Parents;
  // Raw spec text by full field name. An empty string stands for a spec field without a value,
  // which still counts towards the total.
  std::map<std::string, std::string> Specs;
  model::ResourceType RType;
  // Still the raw JSON text at this stage; createContextResource decodes it.
  std::string BlockID;
  model::ResourceID ID;
  bool AreInputsLocked = false;
};

// Reads a context and refuses one that is gone or in error, giving each case its own error value
// so that callers can tell them apart.
kx::Result<model::ResourceInfo> getContextInfo(txWrapper& tx, model::ResourceID id) {
  auto info = tx.GetResourceInfo(id);
  if (!info) {
    if (kxerr::Is(info.error(), itx::ErrResourceNotExists)) {
      return kx::Err(ErrBContextDoesNotExists);
    }
    return kx::Err(info.error());
  }
  // The engine marks a resource in error by its error value; the flag of the
  // information is not always set with it.
  if (info->HasError()) return kx::Err(ErrResourceHasError);
  auto errID = tx.tx.GetResourceErrorID(id);
  if (!errID) return kx::Err(errID.error());
  if (errID->IsSet()) return kx::Err(ErrResourceHasError);
  return info;
}

// Sorts the context's input and output fields by name into parents, block ID and specs. Values
// that are already set are read through a further lookup, so the cost grows with the number of set
// spec fields.
kx::Result<contextRes> getContextResources(txWrapper& tx, model::ResourceID id) {
  auto fail = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrap(err, "cannot get context resources"));
  };
  auto info = getContextInfo(tx, id);
  if (!info) return fail(info.error());
  auto fields = tx.GetFields(id);
  if (!fields) return fail(fields.error());
  contextRes r;
  r.ID = id;
  r.RType = info->Type();
  r.AreInputsLocked = info->IsInputsLocked();
  for (const model::FieldInfo& f : *fields) {
    if (!isInputOrOutput(f)) continue;
    const std::string& name = f.ID().Name();
    if (name.starts_with(kinds::kBContextParentPrefix)) {
      // Stored without testing for a value: an unset parent must still be counted, or a context
      // waiting for its parent would look complete.
      r.Parents[name] = parentInfo{f.ID(), f.Value()};
    } else if (name == kinds::kBContextIDField) {
      if (!f.HasValue()) continue;
      auto v = tx.GetResourceInfo(f.Value());
      if (!v) return fail(v.error());
      r.BlockID = std::string(textOf(v->Data()));
    } else if (name.starts_with(kinds::kBContextValuesPrefix) &&
               name.ends_with(kinds::kBContextSpecSuffix)) {
      std::string data;
      if (f.HasValue()) {
        auto v = tx.GetResourceInfo(f.Value());
        if (!v) return fail(v.error());
        data = std::string(textOf(v->Data()));
      }
      r.Specs[name] = std::move(data);
    } else if (name.starts_with(kinds::kBContextValuesPrefix)) {
      // Value fields without the spec suffix are known but not needed here. Skipping them keeps
      // them out of the unknown-field error below.
      continue;
    } else {
      // An unexpected field fails the whole read and is not ignored, since the context would
      // otherwise be judged from a partial understanding of it.
      return fail(unreadable(kxerr::Newf("unknown field {}", kxfmt::Quote(f.ID().String()))));
    }
  }
  return r;
}

// Builds the decoded record. Totals are taken from the raw maps while the decoded maps receive set
// entries, so the gap between them shows what is missing: two parent fields with one set give
// NParentFieldsTotal 2 and one entry in NameToParentID.
kx::Result<kinds::BContextV1> createContextResource(const contextRes& r) {
  auto fail = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrap(err, "cannot create BContextV1"));
  };
  kinds::BContextV1 c;
  c.ID = toClient(r.ID);
  // The end of a chain has no parents or values to wait for. It is reported as locked whatever the
  // resource says, because completeness requires locked inputs and would otherwise depend on a
  // flag without meaning here.
  if (r.RType == toModel(kinds::BContextEndV1Type)) {
    c.IsLast = true;
    c.AreInputsLocked = true;
    return c;
  }
  c.NSpecFieldsTotal = static_cast<int64_t>(r.Specs.size());
  c.NParentFieldsTotal = static_cast<int64_t>(r.Parents.size());
  c.AreInputsLocked = r.AreInputsLocked;
  for (const auto& [name, p] : r.Parents) {
    if (p.value.IsSet())
      c.NameToParentID[qxapi::TrimPrefix(name, kinds::kBContextParentPrefix)] = toClient(p.value);
  }
  if (!r.BlockID.empty()) {
    std::string blockID;
    if (auto err = qxapi::NewPermanentError(qxapi::DecodeJson(r.BlockID, blockID))) {
      return fail(
          unreadable(kxerr::Wrapf(err, "cannot unmarshal block id {}", kxfmt::Quote(r.BlockID))));
    }
    c.BlockID = std::move(blockID);
  }
  for (const auto& [name, data] : r.Specs) {
    // A spec not yet set adds no value but has been counted in NSpecFieldsTotal above.
    if (data.empty()) continue;
    auto v = kinds::GetBlockContextValue(qxapi::FieldID{name, toClient(r.ID)}, data);
    if (!v) return fail(unreadable(v.error()));
    // Copied out before the move, as the key would otherwise be read from a value that has been
    // moved from.
    std::string base = v->BaseName;
    c.Values[base] = std::move(*v);
  }
  return c;
}

// Renders a context for debug logs and assertion messages. Doubled braces in the format string are
// printed as single ones.
std::string describeContext(const kinds::BContextV1& c) {
  std::string parents;
  for (const auto& [name, id] : c.NameToParentID) {
    if (!parents.empty()) parents.append(", ");
    parents.append(fmt::format("{}:0x{:x}", kxfmt::Quote(name), id.Uint64()));
  }
  std::string values;
  for (const auto& [name, v] : c.Values) {
    if (!values.empty()) values.append(", ");
    values.append(kxfmt::Quote(name)).append(":").append(kinds::DescribeBContextValue(v));
  }
  return fmt::format(
      "&kinds.BContextV1{{Values:map[string]kinds.BContextValue{{{}}}, "
      "NameToParentID:map[string]qxapi.ResourceID{{{}}}, BlockID:{}, ID:0x{:x}, IsLast:{}, "
      "AreInputsLocked:{}, NParentFieldsTotal:{}, NSpecFieldsTotal:{}}}",
      values, parents, kxfmt::Quote(c.BlockID), c.ID.Uint64(), c.IsLast, c.AreInputsLocked,
      c.NParentFieldsTotal, c.NSpecFieldsTotal);
}

std::string describeIDs(const std::vector<model::ResourceID>& ids) {
  std::string out = "[]model.ResourceID{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("0x{:x}", ids[i].Uint64()));
  }
  return out + "}";
}

template <class Map>
std::vector<model::ResourceID> keysOf(const Map& m) {
  std::vector<model::ResourceID> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

kx::Result<kinds::BContextV1> readBContext(const kxlog::Logger& logger, txWrapper& tx,
                                           model::ResourceID id) {
  auto r = getContextResources(tx, id);
  if (!r) return kx::Err(kxerr::Wrap(r.error(), "cannot read block context"));
  auto c = createContextResource(*r);
  if (!c) return kx::Err(kxerr::Wrap(c.error(), "cannot read block context"));
  if (logger.Enabled(kxlog::Level::kDebug)) {
    logger.Debug("read new bContext", kxlog::String("ctxResource", id.String()),
                 kxlog::String("bCtx", describeContext(*c)));
  }
  return c;
}

// Reads a request from its resource: the start context from its input field, the query and the
// missing-result flag from its data. Outputs are not looked at, so a request that already has
// results can be read too.
kx::Result<kinds::BResolveV1> readBResolve(txWrapper& tx, model::ResourceID id) {
  auto fail = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrap(err, "cannot read b resolve"));
  };
  auto info = tx.GetResourceInfo(id);
  if (!info) return fail(info.error());
  auto fields = tx.GetFields(id);
  if (!fields) return fail(fields.error());
  model::ResourceID start;
  bool anyInput = false;
  for (const model::FieldInfo& f : *fields) {
    if (f.FieldType() != model::FieldTypeInput) continue;
    anyInput = true;
    // The start context must be known before a request can be placed in the picture, so an input
    // without a value is an error and not a reason to wait.
    if (!f.HasValue()) {
      return fail(unreadable(kxerr::Newf("field {} doesn't have value", kxfmt::Quote(f.String()))));
    }
    if (f.ID().Name() != "ctx")
      return fail(unreadable(kxerr::Newf("unknown field {}", kxfmt::Quote(f.String()))));
    start = f.Value();
  }
  // Separate from the check above, which runs per input field and would pass a request that has no
  // inputs at all.
  if (!anyInput) return fail(unreadable(kxerr::New("start ctx is not set")));
  kinds::BRRequestV1 data;
  if (auto err = data.UnmarshalJSON(textOf(info->Data()))) return fail(unreadable(err));
  kinds::BResolveV1 r;
  r.Query = std::move(data.Query);
  r.SetErrorIfMissing = data.SetErrorIfMissing;
  r.Type = toClient(info->Type());
  r.ID = toClient(id);
  r.StartContextID = toClient(start);
  return r;
}

}  // namespace

// Writes the keys in a fixed order and escapes both texts, so equal pairs give equal strings. That
// matters because the result is also used as a field name in choice maps. Block b1 and name x give
// {"blockId":"b1","name":"x"}.
std::string bAddressJSON(std::string_view blockID, std::string_view name) {
  std::string out = "{\"blockId\":";
  kxjson::AppendString(out, blockID);
  out.append(",\"name\":");
  kxjson::AppendString(out, name);
  out.push_back('}');
  return out;
}

std::string fullBContextValue::AddressJSON() const { return bAddressJSON(blockID, value.BaseName); }

// Records what the loads inside it change, and takes it back unless Keep
// was called.
class Controller::LoadScope {
 public:
  // The outermost scope owns the record of changes. A nested one finds undo_ already set and
  // leaves it, so changes made inside it are recorded by the outer scope, which can still take
  // them back after the inner one has called Keep.
  explicit LoadScope(Controller& c) : c_(c), outer_(c.undo_) {
    if (outer_ == nullptr) c_.undo_ = &undo_;
  }
  ~LoadScope() {
    if (outer_ != nullptr) return;  // the outer scope decides
    c_.undo_ = nullptr;
    if (keep_) return;
    // An engaged old record is put back, while an empty one means that the context was not held
    // before, so it is removed. Example: reloading held A and reading new B, then failing,
    // restores A's former record and erases B.
    for (auto& [id, old] : undo_.contexts) {
      if (old) {
        c_.id_to_context_[id] = std::move(*old);
      } else {
        c_.id_to_context_.erase(id);
      }
    }
    // Only sets created within this scope are removed. Sets that existed before may hold requests
    // and children and must survive a failed load.
    for (model::ResourceID id : undo_.new_set_entries) {
      c_.ctx_to_resolves_.erase(id);
      c_.ctx_to_children_.erase(id);
    }
  }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

  void Keep() { keep_ = true; }

 private:
  Controller& c_;
  Undo* outer_;
  Undo undo_;
  bool keep_ = false;
};

// The place where a record enters memory, replacing one held before. It also makes the request and
// child sets, since the assertions demand that all three maps have the same keys.
void Controller::storeContext(kinds::BContextV1 c) {
  const model::ResourceID id = toModel(c.ID);
  auto it = id_to_context_.find(id);
  // Just the first change within a scope is recorded. A second store of the same context would
  // otherwise save the intermediate record, and undoing would not return to the state before the
  // scope.
  if (undo_ != nullptr && !undo_->contexts.contains(id)) {
    undo_->contexts[id] =
        it == id_to_context_.end() ? std::nullopt : std::optional<kinds::BContextV1>(it->second);
  }
  id_to_context_[id] = std::move(c);
  ensureSetEntries(id);
}

void Controller::ensureSetEntries(model::ResourceID id) {
  // Worked out before the two inserts, which would make the test false. Existing sets are not
  // recorded, so undoing leaves them in place.
  const bool isNew = !ctx_to_resolves_.contains(id) && !ctx_to_children_.contains(id);
  ctx_to_resolves_.try_emplace(id);
  ctx_to_children_.try_emplace(id);
  if (isNew && undo_ != nullptr) undo_->new_set_entries.push_back(id);
}

// Takes a request into the picture: read it, load the chain above its start, link that chain, and
// then register the request. Registration comes last, so a chain that fails to load leaves no
// request pointing at a context that is not in memory.
kx::Result<kinds::BResolveV1> Controller::readBResolveToState(const kxlog::Logger& logger,
                                                              txWrapper& tx, model::ResourceID id) {
  auto fail = [](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrap(err, "cannot read bResolve to controllers state"));
  };
  auto r = readBResolve(tx, id);
  if (!r) return fail(r.error());
  if (logger.Enabled(kxlog::Level::kDebug)) {
    logger.Debug(
        "read new BResolve",
        kxlog::String("resolve",
                      fmt::format("id={} type={} start={} query={}", id.String(), r->Type.String(),
                                  toModel(r->StartContextID).String(), r->Query->JSON())));
  }
  const model::ResourceID start = toModel(r->StartContextID);
  LoadScope scope(*this);
  if (auto err = ensureContextChainLoaded(logger, tx, start)) return fail(err);
  scope.Keep();
  // The chain was loaded just above; linking what is loaded cannot fail then.
  (void)ensureContextChainIsDoubleLinked(start);
  // Both maps are written together: id_to_resolve_ finds the request, and ctx_to_resolves_ finds
  // it from its start context. Writing one without the other breaks
  // assertResolveIDsAreEqualInMaps.
  id_to_resolve_[id] = *r;
  ctx_to_resolves_[start].insert(id);
  return r;
}

// Reads the context afresh even if it is held, and overwrites the held record. A failed read
// leaves memory as it was, because storing follows the error check.
kx::Result<kinds::BContextV1> Controller::reloadContext(const kxlog::Logger& logger, txWrapper& tx,
                                                        model::ResourceID id) {
  auto c = readBContext(logger, tx, id);
  if (!c) return kx::Err(kxerr::Wrapf(c.error(), "cannot reload context {}", quoteID(id)));
  storeContext(*c);
  return c;
}

// Reads the given context anew, then loads whatever its new parents need. Links to those parents
// and the completeness answers are not updated here; that is done by
// ensureContextChainIsDoubleLinked, which has to run afterwards.
kxerr::Error Controller::reloadContextChain(const kxlog::Logger& logger, txWrapper& tx,
                                            model::ResourceID id) {
  // A context left with a parent missing from memory would break every later
  // walk through it.
  LoadScope scope(*this);
  auto c = reloadContext(logger, tx, id);
  if (!c) return c.error();
  if (auto err = ensureContextChainLoaded(logger, tx, id)) return err;
  scope.Keep();
  return {};
}

kxerr::Error Controller::ensureContextChainLoaded(const kxlog::Logger& logger, txWrapper& tx,
                                                  model::ResourceID startID) {
  LoadScope scope(*this);
  // Every context in memory has its whole chain in memory and linked (a
  // load that fails is taken back), so the walk goes only where the start
  // has parents it is not yet linked to, and on through what it has to read:
  // a notification costs what it changes, not the length of the chain.
  // Depth first on a stack of our own: chains come from clients and may be
  // long. A context reached again on the path that leads to it is a cycle.
  struct Frame {
    model::ResourceID id;
    std::vector<model::ResourceID> parents;
    // Index of the next parent to follow. Keeping it in the frame lets the walk resume a context
    // after one of its parents is finished.
    size_t next = 0;
  };
  // The three containers tell a cycle from a shared ancestor. Contexts on path are still open, and
  // meeting one again is a cycle; contexts in done are finished, and meeting one again just means
  // that two branches join.
  std::vector<Frame> path;
  std::set<model::ResourceID> onPath;
  std::set<model::ResourceID> done;
  // A context held before this load that the new links reach closes a cycle
  // only when it lies below the start: read lazily, as a start that gained
  // no parent it was not linked to never needs it.
  std::optional<std::set<model::ResourceID>> below;
  // The path holds the contexts already entered, not the one that failed. With C open, its parent
  // B open and A failing, the prefix names C and then B, and the error itself follows.
  auto wrapPath = [&](const kxerr::Error& err) {
    // Each level names the context whose parent failed, outermost first; one
    // wrap for all of them keeps the text linear in the chain's length.
    std::string prefix;
    for (const Frame& f : path) {
      if (!prefix.empty()) prefix.append(": ");
      prefix.append("parent ").append(quoteID(f.id));
    }
    return prefix.empty() ? err : kxerr::Wrap(err, prefix);
  };
  auto cycle = [&](model::ResourceID id) {
    return wrapPath(kxerr::Mixin(kxerr::Newf("block context {} is its own ancestor", quoteID(id)),
                                 ErrBContextCycle));
  };
  // Opens a context: reads it if it is not in memory, lists the parents to follow and puts it on
  // the path. On a failed read nothing is pushed, so the path still describes how the walk got
  // there.
  auto enter = [&](model::ResourceID id, bool held) -> kxerr::Error {
    const kinds::BContextV1* c = getCtx(id).first;
    if (c == nullptr) {
      auto loaded = reloadContext(logger, tx, id);
      if (!loaded) return loaded.error();
      c = &mustGetCtx(id);
    }
    Frame f{id, {}, 0};
    if (!c->IsLast) {
      for (const auto& [name, parent] : c->NameToParentID) {
        const model::ResourceID p = toModel(parent);
        auto children = ctx_to_children_.find(p);
        // Applies to the start, which may have been held and linked before. A parent that already
        // lists it as a child was loaded with its chain earlier, so following it again would be
        // wasted work. Contexts read during the walk pass false and have all their parents
        // followed.
        if (held && children != ctx_to_children_.end() && children->second.contains(id)) continue;
        f.parents.push_back(p);
      }
    }
    onPath.insert(id);
    path.push_back(std::move(f));
    return {};
  };
  if (auto err = enter(startID, true)) return err;
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next == top.parents.size()) {
      onPath.erase(top.id);
      done.insert(top.id);
      path.pop_back();
      continue;
    }
    // Copied by value and the index advanced before anything is entered: enter pushes onto path,
    // which may move the frames and leave top dangling.
    const model::ResourceID parent = top.parents[top.next++];
    // The order of the tests matters. Contexts read during this walk are also in memory by now,
    // and they are caught here or in done, so what reaches the getCtx test below was held before
    // the walk began.
    if (onPath.contains(parent)) return cycle(parent);
    if (done.contains(parent)) continue;
    if (getCtx(parent).second) {
      // Held from before this load: its chain is in memory already.
      if (!below) {
        auto walked = getAllCtxDescendants(startID);
        below.emplace(walked.begin(), walked.end());
      }
      // Example: A has child B and B has child C, and A now names C as a parent. C is held and
      // lies below A, so following it upwards would lead back to A.
      if (below->contains(parent)) return cycle(parent);
      done.insert(parent);
      continue;
    }
    if (auto err = enter(parent, false)) return wrapPath(err);
  }
  scope.Keep();
  return {};
}

// The pointer refers to the record inside the map, so it goes stale once that context is erased.
// It is null exactly when the flag is false.
std::pair<const kinds::BContextV1*, bool> Controller::getCtx(model::ResourceID id) const {
  auto it = id_to_context_.find(id);
  if (it == id_to_context_.end()) return {nullptr, false};
  return {&it->second, true};
}

// For places where a missing context means that the picture is broken and not that something is
// yet to load. Such a miss ends in an assertion instead of an error.
const kinds::BContextV1& Controller::mustGetCtx(model::ResourceID id) const {
  auto [c, ok] = getCtx(id);
  // Tested outside the assertion so that the list of all held contexts is built only on failure.
  if (!ok)
    kxerr::Assertf(false, "there is no context for the rID {}, idToContext: {}", quoteID(id),
                   describeIDs(keysOf(id_to_context_)));
  return *c;
}

const kinds::BResolveV1& Controller::mustGetResolve(model::ResourceID id) const {
  auto it = id_to_resolve_.find(id);
  if (it == id_to_resolve_.end())
    kxerr::Assertf(false, "resolver is not in c.idToResolve: {}", quoteID(id));
  return it->second;
}

// Returns the context itself first, then everything above it, each once even if several paths lead
// there. The whole chain must be loaded, since mustGetCtx asserts on a gap. The explicit stack
// keeps long chains from using up the call stack.
std::vector<model::ResourceID> Controller::getAllCtxAscendants(model::ResourceID id) const {
  std::vector<model::ResourceID> out;
  std::set<model::ResourceID> seen;
  std::vector<model::ResourceID> stack{id};
  while (!stack.empty()) {
    const model::ResourceID cur = stack.back();
    stack.pop_back();
    if (!seen.insert(cur).second) continue;
    out.push_back(cur);
    const kinds::BContextV1& c = mustGetCtx(cur);
    // Reversed onto the stack, so that parents are visited by ascending name.
    for (auto it = c.NameToParentID.rbegin(); it != c.NameToParentID.rend(); ++it) {
      stack.push_back(toModel(it->second));
    }
  }
  return out;
}

// Mirror of the walk upwards, following child links instead of parents: the context itself comes
// first and each one below it appears once. Contexts that are loaded but not yet linked are not
// found.
std::vector<model::ResourceID> Controller::getAllCtxDescendants(model::ResourceID id) const {
  std::vector<model::ResourceID> out;
  std::set<model::ResourceID> seen;
  std::vector<model::ResourceID> stack{id};
  while (!stack.empty()) {
    const model::ResourceID cur = stack.back();
    stack.pop_back();
    if (!seen.insert(cur).second) continue;
    out.push_back(cur);
    // Only its check: every context reached here is loaded, or the state is broken.
    (void)mustGetCtx(cur);
    auto children = ctx_to_children_.find(cur);
    if (children == ctx_to_children_.end()) continue;
    for (auto it = children->second.rbegin(); it != children->second.rend(); ++it)
      stack.push_back(*it);
  }
  return out;
}

// Lists each parent link above and including the context once, and a context without parents as a
// pair with an unset parent. If D has parents B and C, which share parent A, the pairs are D-B,
// B-A, A-unset, D-C and C-A.
std::vector<ParentPair> Controller::getAllCtxParentPairs(model::ResourceID id) const {
  struct Frame {
    model::ResourceID id;
    std::vector<model::ResourceID> parents;
    size_t next = 0;
  };
  std::vector<ParentPair> out;
  std::set<model::ResourceID> seen;
  std::vector<Frame> stack;
  auto enter = [&](model::ResourceID cur) {
    seen.insert(cur);
    const kinds::BContextV1& c = mustGetCtx(cur);
    if (c.NameToParentID.empty()) {
      out.push_back({cur, model::ResourceID()});
      return;
    }
    Frame f{cur, {}, 0};
    // The parents are copied into the frame, so a shared ancestor is entered once while the link
    // to it is still reported from each child.
    for (const auto& [name, parent] : c.NameToParentID) f.parents.push_back(toModel(parent));
    stack.push_back(std::move(f));
  };
  enter(id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.parents.size()) {
      stack.pop_back();
      continue;
    }
    const model::ResourceID parent = top.parents[top.next++];
    out.push_back({top.id, parent});
    if (!seen.contains(parent)) enter(parent);  // may grow the stack: top is not used after
  }
  return out;
}

// Adds the child side of the parent links from the start upwards and returns whether any link was
// new. The chain must be loaded first. It also brings completeness up to date, so it is worth
// calling after a reload that added no link.
bool Controller::ensureContextChainIsDoubleLinked(model::ResourceID startID) {
  // A context that was linked before has its chain linked above it, so the
  // walk goes on only above contexts that gained a link here.
  bool added = false;
  std::vector<model::ResourceID> visited;
  std::set<model::ResourceID> seen;
  std::vector<model::ResourceID> stack{startID};
  while (!stack.empty()) {
    const model::ResourceID cur = stack.back();
    stack.pop_back();
    if (!seen.insert(cur).second) continue;
    visited.push_back(cur);
    const kinds::BContextV1& c = mustGetCtx(cur);
    bool linked = false;
    for (const auto& [name, parent] : c.NameToParentID) {
      // insert reports whether the child was new to the set, which is what decides if the walk
      // continues above this context.
      linked |= ctx_to_children_[toModel(parent)].insert(cur).second;
    }
    if (!linked) continue;
    added = true;
    for (const auto& [name, parent] : c.NameToParentID) stack.push_back(toModel(parent));
  }
  // The start is among the visited even when nothing was linked, so a change in its own record,
  // such as inputs that became locked, is taken into account. Parents come later in the list and
  // refreshCompleteness takes from the back, so they tend to be looked at before their children.
  refreshCompleteness(std::move(visited));
  return added;
}

void Controller::refreshCompleteness(std::vector<model::ResourceID> ids) {
  // A context's answer depends on its own record and its parents' answers;
  // one that changes sends its children to be looked at again.
  while (!ids.empty()) {
    const model::ResourceID id = ids.back();
    ids.pop_back();
    const kinds::BContextV1& c = mustGetCtx(id);
    // The context's own conditions: locked inputs, each parent field set, at least one parent
    // unless it is the end, and specs set. With two parent fields and one set, 1 differs from 2
    // and the answer is no. The parent requirement stops a context that has no parent field at all
    // from passing as finished.
    bool now = c.AreInputsLocked &&
               static_cast<int64_t>(c.NameToParentID.size()) == c.NParentFieldsTotal &&
               (c.IsLast || !c.NameToParentID.empty()) && c.AreAllSpecsSet();
    // Parents are judged by their kept answers, not by another walk up the chain. If a parent's
    // answer is still out of date, this context is looked at again when that answer changes.
    for (auto it = c.NameToParentID.begin(); now && it != c.NameToParentID.end(); ++it) {
      now = complete_.contains(toModel(it->second));
    }
    // An unchanged answer stops the spread here, so a change costs work only as far down as it
    // makes a difference.
    if (now == complete_.contains(id)) continue;
    if (now) {
      complete_.insert(id);
    } else {
      complete_.erase(id);
    }
    // Example: end A has child B, and B has child C. When A becomes complete, B is queued; if B
    // then turns complete, C is queued in turn.
    auto children = ctx_to_children_.find(id);
    if (children != ctx_to_children_.end())
      ids.insert(ids.end(), children->second.begin(), children->second.end());
  }
}

// Expects the pairs from getAllCtxParentPairs. It checks that inputs are locked and that the
// parent fields are all set; specs are left to the caller.
bool Controller::areAllParentsSet(const std::vector<ParentPair>& pairs) const {
  for (const ParentPair& p : pairs) {
    const kinds::BContextV1& c = mustGetCtx(p.context);
    if (!c.AreInputsLocked) return false;
    if (static_cast<int64_t>(c.NameToParentID.size()) != c.NParentFieldsTotal) return false;
    // An unset parent marks the top of a branch, which is acceptable only for a context that is
    // the end of a chain.
    if (!p.parent.IsSet() && !c.IsLast) return false;
  }
  return true;
}

// Answers by walking the whole chain, unlike isChainComplete, which the completeness assertion
// compares it with. The parents are checked before the specs, because a chain with an open parent
// may still gain contexts with specs of their own.
bool Controller::areAllSpecsOfParentsSet(model::ResourceID ctxID,
                                         model::ResourceID notCheck) const {
  const std::vector<ParentPair> pairs = getAllCtxParentPairs(ctxID);
  if (!areAllParentsSet(pairs)) return false;
  for (const ParentPair& p : pairs) {
    // Leaves one context's specs untested. Passing an unset ID excludes none, as the assertion
    // does.
    if (p.context == notCheck) continue;
    const kinds::BContextV1& c = mustGetCtx(p.context);
    if (!c.AreAllSpecsSet()) return false;
    if (!p.parent.IsSet() && !c.IsLast) return false;
  }
  return true;
}

std::vector<model::ResourceID> Controller::findAllChildrenContextsWithSpecsSet(
    model::ResourceID startCtxID) const {
  // Once the start's chain is complete, leaving its specs untested changes
  // no answer below it: a descendant's chain is complete as it is.
  std::vector<model::ResourceID> out;
  // If the start is incomplete, nothing below it can be complete either, so the walk is spared.
  // Otherwise the result includes the start itself.
  if (!isChainComplete(startCtxID)) return out;
  for (model::ResourceID d : getAllCtxDescendants(startCtxID)) {
    if (isChainComplete(d)) out.push_back(d);
  }
  return out;
}

// Looks upwards from a request: offers it the values of its start context and of those above, in
// walk order. The same block ID and name may turn up in more than one context;
// setOutputsOfResolver removes such repeats.
kx::Result<std::vector<fullBContextValue>> Controller::findResolvedValuesInParentContexts(
    const kinds::BResolveV1& request, const kxlog::Logger& /*logger*/) const {
  std::vector<fullBContextValue> out;
  for (model::ResourceID id : getAllCtxAscendants(toModel(request.StartContextID))) {
    const kinds::BContextV1& c = mustGetCtx(id);
    for (const auto& [name, v] : c.Values) {
      auto ok = request.Query->Accept(kinds::BFieldID{c.BlockID, v.BaseName}, *v.Spec);
      if (!ok)
        return kx::Err(kxerr::Wrap(ok.error(), "cannot find resolved values in parent contexts"));
      if (*ok) out.push_back(fullBContextValue{c.BlockID, v});
    }
  }
  return out;
}

// Looks from values to requests: matches the values at this context, and with traverseParents also
// those above it, against the requests at and below it. Requests without a match have no key in
// the result, which checkAndLockOutputsOfResolves reads as an empty list.
kx::Result<Controller::ResolveResults> Controller::findChildResolvesForParentContexts(
    model::ResourceID ctxID, bool traverseParents) const {
  ResolveResults out;
  // The requests below are gathered once, not once per value; with none the
  // values above need no walk at all.
  const auto requests = requestsAtAndBelow(ctxID);
  if (requests.empty()) return out;
  std::vector<model::ResourceID> walked =
      traverseParents ? getAllCtxAscendants(ctxID) : std::vector<model::ResourceID>{ctxID};
  // Without traverseParents the context's own values are the only ones offered, which suits a
  // caller that has dealt with the contexts above already.
  for (model::ResourceID id : walked) {
    const kinds::BContextV1& c = mustGetCtx(id);
    for (const auto& [name, v] : c.Values) {
      std::vector<model::ResourceID> found;
      if (auto err =
              acceptingRequests(requests, kinds::BFieldID{c.BlockID, v.BaseName}, *v.Spec, found)) {
        return kx::Err(kxerr::Wrap(err, "cannot find child resolves for parent contexts"));
      }
      for (model::ResourceID r : found) out[r].push_back(fullBContextValue{c.BlockID, v});
    }
  }
  return out;
}

// Takes the list by value, appends the requests that accept this one field and returns it. Entries
// the caller passed in stay at the front, and no duplicates are removed.
kx::Result<std::vector<model::ResourceID>> Controller::findChildResolvesForChange(
    model::ResourceID ctxID, const kinds::BFieldID& field, const kinds::BObjectSpec& spec,
    std::vector<model::ResourceID> results) const {
  if (auto err = acceptingRequests(requestsAtAndBelow(ctxID), field, spec, results))
    return kx::Err(err);
  return results;
}

// Pairs each request with its start context. The context is carried along so that
// acceptingRequests can name it when a query fails.
std::vector<std::pair<model::ResourceID, model::ResourceID>> Controller::requestsAtAndBelow(
    model::ResourceID ctxID) const {
  std::vector<std::pair<model::ResourceID, model::ResourceID>> out;
  for (model::ResourceID d : getAllCtxDescendants(ctxID)) {
    auto set = ctx_to_resolves_.find(d);
    if (set == ctx_to_resolves_.end()) continue;
    for (model::ResourceID r : set->second) out.emplace_back(d, r);
  }
  return out;
}

// Appends to results as it goes, so after an error the list may hold part of the matches and
// should not be used.
kxerr::Error Controller::acceptingRequests(
    const std::vector<std::pair<model::ResourceID, model::ResourceID>>& requests,
    const kinds::BFieldID& field, const kinds::BObjectSpec& spec,
    std::vector<model::ResourceID>& results) const {
  for (const auto& [ctx, r] : requests) {
    auto ok = mustGetResolve(r).Query->Accept(field, spec);
    if (!ok) {
      return kxerr::Wrapf(ok.error(), "cannot find next resolves for a change {}", quoteID(ctx));
    }
    if (*ok) results.push_back(r);
  }
  return {};
}

void Controller::deleteBContext(model::ResourceID id) {
  // A client deletes contexts and requests in any order, so a context can go
  // while contexts below it and requests started at them are still held.
  // Those chains can never be completed again: they leave the picture with
  // it, as a chain whose parent is missing is never loaded.
  std::vector<model::ResourceID> gone =
      id_to_context_.contains(id) ? getAllCtxDescendants(id) : std::vector<model::ResourceID>{id};
  // The list was complete before the first erase. Walking while erasing would not work, as
  // getAllCtxDescendants asserts that each context it reaches is still held. An ID that is not
  // held is still processed alone, which clears any sets left under it.
  for (model::ResourceID ctx : gone) {
    if (auto it = id_to_context_.find(ctx); it != id_to_context_.end()) {
      // Parents that stay must forget this child, or later walks down would reach a context that
      // is no longer there. A parent removed earlier in this loop has no child set any more, hence
      // the lookup.
      for (const auto& [name, parent] : it->second.NameToParentID) {
        auto children = ctx_to_children_.find(toModel(parent));
        if (children != ctx_to_children_.end()) children->second.erase(ctx);
      }
      id_to_context_.erase(it);
    }
    ctx_to_children_.erase(ctx);
    complete_.erase(ctx);
    if (auto it = ctx_to_resolves_.find(ctx); it != ctx_to_resolves_.end()) {
      // Requests go together with their start context, since mustGetResolve and the state
      // assertions expect the two request maps to agree.
      for (model::ResourceID r : it->second) id_to_resolve_.erase(r);
      ctx_to_resolves_.erase(it);
    }
  }
}

// Checks the rules that tie the maps together. Each run covers the entire picture and walks every
// chain, so it depends on a switch. It must be called between complete changes: in the middle of a
// load, contexts exist that are not linked yet.
void Controller::assertState() const {
  if (!enable_expensive_asserts_) return;
  assertCtxIDsAreEqualInMaps();
  assertResolveIDsAreEqualInMaps();
  assertParentChildLinksAreEstablished();
  assertResolveStartContextIsRight();
  assertCompletenessIsRight();
}

// Each held context needs a request set and a child set, even if empty, and no set may outlive its
// context. Whole key lists are compared, so the order in which the maps yield keys matters too.
void Controller::assertCtxIDsAreEqualInMaps() const {
  const auto ctxs = keysOf(id_to_context_);
  const auto resolves = keysOf(ctx_to_resolves_);
  const auto children = keysOf(ctx_to_children_);
  if (ctxs != resolves)
    kxerr::Assertf(false, "keys of idToContext and ctxToResolves is not equal: {} and {}",
                   describeIDs(ctxs), describeIDs(resolves));
  if (ctxs != children)
    kxerr::Assertf(false, "keys of idToContext and ctxToChildren is not equal: {} and {}",
                   describeIDs(ctxs), describeIDs(children));
}

// Compares the requests gathered from all contexts with the keys of id_to_resolve_. They are
// sorted because they arrive grouped by context.
void Controller::assertResolveIDsAreEqualInMaps() const {
  std::vector<model::ResourceID> members;
  for (const auto& [ctx, set] : ctx_to_resolves_)
    members.insert(members.end(), set.begin(), set.end());
  std::sort(members.begin(), members.end());
  const auto keys = keysOf(id_to_resolve_);
  // Sorting puts equal IDs side by side, so a request registered under two contexts shows up as
  // neighbours.
  if (std::adjacent_find(members.begin(), members.end()) != members.end())
    kxerr::Assertf(false, "subkeys of ctxToResolves are repeating: {}", describeIDs(members));
  if (keys != members)
    kxerr::Assertf(false,
                   "keys of idToResolve and subkeys of ctxToResolves is not equal: {} and {}",
                   describeIDs(keys), describeIDs(members));
}

// Checks links in both directions: a context must be listed as a child by each of its parents, and
// each listed child must name it as a parent. A parent or child that is not held fails the check
// as well.
void Controller::assertParentChildLinksAreEstablished() const {
  for (const auto& [id, c] : id_to_context_) {
    for (const auto& [name, parentID] : c.NameToParentID) {
      const model::ResourceID parent = toModel(parentID);
      auto [p, ok] = getCtx(parent);
      auto children = ctx_to_children_.find(parent);
      const bool linked = ok && children != ctx_to_children_.end() && children->second.contains(id);
      if (!linked)
        kxerr::Assertf(false, "idToContext[id].ParentID.ChildID != id: parent: {} id: {}, bCtx: {}",
                       ok ? describeContext(*p) : std::string("(*kinds.BContextV1)(nil)"),
                       quoteID(id), describeContext(c));
    }
    auto children = ctx_to_children_.find(id);
    if (children == ctx_to_children_.end()) continue;
    for (model::ResourceID child : children->second) {
      auto [ch, ok] = getCtx(child);
      // One match is enough, as a child may have several parents and just one of them needs to be
      // this context.
      bool names = false;
      if (ok) {
        for (const auto& [name, parentID] : ch->NameToParentID) names |= toModel(parentID) == id;
      }
      if (!names)
        kxerr::Assertf(false, "idToContext[id].ChildID.ParentID != id: child: {}, id: {}, bCtx: {}",
                       ok ? describeContext(*ch) : std::string("(*kinds.BContextV1)(nil)"),
                       quoteID(id), describeContext(c));
    }
  }
}

// A request must sit in the set of the very context it starts from; otherwise walks downwards
// would offer it values from the wrong chain.
void Controller::assertResolveStartContextIsRight() const {
  for (const auto& [ctx, set] : ctx_to_resolves_) {
    for (model::ResourceID r : set) {
      auto it = id_to_resolve_.find(r);
      const bool right = it != id_to_resolve_.end() && toModel(it->second.StartContextID) == ctx;
      if (!right)
        kxerr::Assertf(
            false, "ctxToResolveSet[startContextID] == idToResolve[id].StartContextID: {}, {}, {}",
            quoteID(ctx), describeIDs({set.begin(), set.end()}),
            describeIDs(keysOf(id_to_resolve_)));
    }
  }
}

// Recomputes each answer by a full walk and compares it with the kept one. A difference means that
// some change to a record or link was not followed by refreshCompleteness.
void Controller::assertCompletenessIsRight() const {
  for (const auto& [id, c] : id_to_context_) {
    const bool walked = areAllSpecsOfParentsSet(id, model::ResourceID());
    if (walked != isChainComplete(id))
      kxerr::Assertf(false, "kept completeness of {} is {}, its chain says {}: {}", quoteID(id),
                     isChainComplete(id), walked, describeContext(c));
  }
}

}  // namespace orvane::core::inserver::ctxresolver

// The graph walks. Each walk keeps its route from the root on an explicit
// stack of frames instead of the call stack, so that a chain of any depth
// neither overflows the stack nor, through a cycle, runs without end: a step
// onto a resource or field that is already on the route is left out and its
// referrer marked truncated.
#include <fmt/format.h>

#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/model/field_info.h"
#include "platform/model/tables.h"
#include "platform/modeldb/driver.h"
#include "platform/modeldb/publish.h"
#include "util/kxjson/json.h"

namespace orvane::modeldb {
namespace {

using model::FieldID;
using model::ResourceID;

constexpr std::string_view kBuildTree = "failed to build resource tree";

// What a walk hands down from node to node, copied into each frame. Only the counter behind
// records is shared by the copies, so the record limit covers the whole tree, while depth belongs
// to one branch: it rises by one from a resource to its fields and stays the same when a field's
// reference is followed.
struct WalkState {
  int depth = 0;
  int maxDepth = -1;
  std::shared_ptr<int> records;
  int maxRecords = -1;
  bool dumpStates = false;
  bool dumpInfo = false;
  bool loadFieldResources = false;
  int truncateData = -1;
};

// Standard Base64 with padding: three bytes become four characters, a rest of one byte gives two
// and "==", a rest of two gives three and "=". So "hi" becomes "aGk=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string JSONString(std::string_view s) {
  // Bytes that are not UTF-8, such as a character cut in half by truncateStr, are replaced; the
  // default handler would throw.
  return kxjson::Json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives the Data text of a node. Bytes that already are JSON go in unchanged when there is no
// limit; with a limit they become a JSON string even if nothing is cut, since a shortened text may
// no longer be valid JSON. Other bytes are written as Base64 in a string, and the limit counts
// Base64 characters: "hi" is "aGk=", and with limit 5 "aG...". Empty data is not JSON and gives an
// empty string.
std::string DataJSON(const db::Bytes& data, int truncateData) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (nlohmann::json::accept(text)) {
    if (truncateData < 0) return std::string(text);
    return JSONString(truncateStr(text, truncateData));
  }
  return JSONString(truncateStr(Base64(text), truncateData));
}

kx::Result<model::ResourceState> ReadState(db::LLTx& tx, ResourceID id) {
  model::ResourceState s;
  if (kxerr::Error err =
          tx.GetValue(model::ResourceStateKey(id), [&](db::ByteView b) { return s.UnmarshalBinary(b); })) {
    return kx::Err(err);
  }
  return s;
}

struct FieldEntry {
  FieldID id;
  model::FieldState state;
  kxerr::Error err;  // the key's error as it is, or the state's already wrapped
};

// The field states of one resource in stored key order, read at once so that
// no iterator stays open while deeper levels are walked.
kx::Result<std::vector<FieldEntry>> ReadFields(db::LLTx& tx, ResourceID id) {
  std::vector<FieldEntry> out;
  auto it = tx.PrefixIterator(model::FieldStateKeyPrefix(id));
  for (; it->Valid(); it->Next()) {
    FieldEntry e;
    model::FieldStateKey key;
    // A key that does not decode leaves id unset and its error goes out unwrapped; a bad value has
    // an id to name in the wrapped error.
    e.err = it->Key([&](db::ByteView b) { return key.UnmarshalBinary(b); });
    if (!e.err) {
      e.id = key.FieldId();
      if (kxerr::Error err = it->Value([&](db::ByteView b) { return e.state.UnmarshalBinary(b); })) {
        e.err = kxerr::Wrapf(err, "failed to parse {:?} field state", e.id.String());
      }
    }
    out.push_back(std::move(e));
    if (out.back().err) break;  // the walk fails there; nothing after it matters
  }
  // An entry's own error stays in the list, so the fields before it are still walked and a failure
  // below them is reported first; an iterator error fails the whole read.
  kxerr::Error err = it->Err();
  it->Close();
  if (err) return kx::Err(err);
  return out;
}

// The route from the root: how often each resource and field stands on it.
class Route {
 public:
  bool Has(ResourceID id) const { return resources_.count(id.Uint64()) > 0; }
  bool Has(const FieldID& id) const { return fields_.count(id.String()) > 0; }
  void Enter(ResourceID id) { ++resources_[id.Uint64()]; }
  void Leave(ResourceID id) {
    if (--resources_[id.Uint64()] == 0) resources_.erase(id.Uint64());
  }
  // A field can stand on the route twice: when a referenced field loads its owner's tree, that
  // tree lists the same field again. Counting keeps the outer entry alive when the inner one
  // leaves.
  void Enter(const FieldID& id) { ++fields_[id.String()]; }
  void Leave(const FieldID& id) {
    if (--fields_[id.String()] == 0) fields_.erase(id.String());
  }

 private:
  std::unordered_map<uint64_t, int> resources_;
  std::unordered_map<std::string, int> fields_;
};

// One tree dump over one transaction: dumpTree and dumpTreeField of the
// recursive description, as frames of an explicit stack.
class TreeWalk {
 public:
  TreeWalk(const Driver& driver, db::LLTx& tx, Tree& tree) : driver_(driver), tx_(tx), tree_(tree) {}

  // Walks the tree under root and returns its top node, which stays owned by the tree. Each turn
  // lets the topmost frame do one step: push a child, move on, or pop itself. On failure the stack
  // is unwound, but nodes built so far remain in the tree.
  kx::Result<TreeResource*> Run(ResourceID root, const WalkState& r) {
    TreeResource* out = nullptr;
    if (kxerr::Error err = PushResource(root, r, &out)) return kx::Err(Unwind(err));
    while (!stack_.empty()) {
      // A step may push or pop and so invalidate f; nothing may touch the frame after Step
      // returns.
      kxerr::Error err = std::visit([&](auto& f) { return Step(f); }, stack_.back());
      if (err) return kx::Err(Unwind(err));
    }
    return out;
  }

 private:
  struct ResourceFrame {
    ResourceID id;
    WalkState r;
    TreeResource* node;
    std::vector<FieldEntry> fields;
    size_t next = 0;
  };
  // A field on the route. phase is the next step to take: 0 loads the owner's tree, 1 checks the
  // limits and follows the resource target, 2 follows the field reference kept in ref, 3 the error
  // resource; after that the frame is popped.
  struct FieldFrame {
    FieldID id;
    model::FieldState state;
    WalkState r;
    bool load_parent_tree;
    TreeField* node;
    int phase = 0;
    model::Reference ref;
  };
  using Frame = std::variant<ResourceFrame, FieldFrame>;

  // Creates the node, links it into *slot and opens a frame for its fields. A failure here happens
  // before the frame is pushed, so this resource's own prefix is added by hand; Unwind adds those
  // of the resources above. slot points into a node, not into a frame, so it stays valid when the
  // stack grows.
  kxerr::Error PushResource(ResourceID id, const WalkState& r, TreeResource** slot) {
    auto state = ReadState(tx_, id);
    if (!state) return kxerr::Wrap(kxerr::Wrap(state.error(), "failed to get resource state"), kBuildTree);
    TreeResource* node = tree_.NewResource();
    *slot = node;
    node->ID = id.String();
    node->Type = state->Type().String();
    if (const db::Bytes* data = state->Data()) node->Data = DataJSON(*data, r.truncateData);
    if (r.dumpStates) {
      node->State = kxjson::Encode(detail::PublishResourceState(*state, r.truncateData >= 0));
    }
    if (r.dumpInfo) {
      node->Info = kxjson::Encode(detail::PublishResourceInfo(state->ToResourceInfo(id), r.truncateData >= 0));
    }
    auto fields = ReadFields(tx_, id);
    if (!fields) return kxerr::Wrap(fields.error(), kBuildTree);
    route_.Enter(id);
    stack_.emplace_back(ResourceFrame{id, r, node, std::move(*fields)});
    return {};
  }

  // Does not check the route: steps that follow a reference do so first, while a resource's own
  // fields are pushed unconditionally. Info needs the features of the owning resource, whose state
  // is read again for it; when ToFieldInfo gives nothing, Info stays unset.
  kxerr::Error PushField(const FieldID& id, model::FieldState state, const WalkState& r, bool loadParentTree,
                         TreeField** slot) {
    TreeField* node = tree_.NewField();
    *slot = node;
    node->ID = id.String();
    node->Type = state.FieldType().String();
    node->IsFinal = state.IsFinal();
    if (r.dumpStates) node->State = kxjson::Encode(detail::PublishFieldState(state));
    if (r.dumpInfo) {
      auto owner = ReadState(tx_, id.ResourceID());
      if (!owner) return owner.error();
      if (auto info = state.ToFieldInfo(id, owner->Features())) {
        node->Info = kxjson::Encode(detail::PublishFieldInfo(*info));
      }
    }
    route_.Enter(id);
    stack_.emplace_back(FieldFrame{id, std::move(state), r, loadParentTree, node});
    return {};
  }

  void Pop() {
    std::visit([&](auto& f) { route_.Leave(f.id); }, stack_.back());
    stack_.pop_back();
  }

  // Every resource level the failure passes adds the tree prefix once.
  kxerr::Error Unwind(kxerr::Error err) {
    // Field frames add nothing. If the state of a resource referenced from a field of the root
    // cannot be read, PushResource adds the prefix for it and this loop one more for the root.
    while (!stack_.empty()) {
      bool resource = std::holds_alternative<ResourceFrame>(stack_.back());
      Pop();
      if (resource) err = kxerr::Wrap(err, kBuildTree);
    }
    return err;
  }

  kxerr::Error Step(ResourceFrame& f) {
    if (f.next == f.fields.size()) {
      Pop();
      return {};
    }
    FieldEntry& e = f.fields[f.next++];
    // The frame of this resource is still on the stack, so Unwind adds its prefix; the error goes
    // out bare.
    if (e.err) return e.err;
    // Counts fields, not resources, and counts before the limit is checked: with maxRecords 2 the
    // third field met is listed but not followed.
    ++*f.r.records;
    WalkState child = f.r;
    ++child.depth;
    // The slot points into the Fields vector and is valid only until the next emplace_back;
    // PushField fills it at once, before another field can be added.
    f.node->Fields.emplace_back(e.id.Name(), nullptr);
    TreeField** slot = &f.node->Fields.back().second;
    // The frame may move when the stack grows: take what is needed first.
    FieldID id = e.id;
    return PushField(id, std::move(e.state), child, false, slot);
  }

  kxerr::Error Step(FieldFrame& f) {
    // phase moves on before the step runs, so when a pushed child is done this frame continues
    // with the next phase.
    switch (f.phase++) {
      case 0:
        if (f.load_parent_tree) {
          ResourceID owner = f.id.ResourceID();
          if (route_.Has(owner)) {
            f.node->TreeTruncated = true;
          } else {
            TreeResource** slot = &f.node->ParentResource;
            WalkState r = f.r;
            return PushResource(owner, r, slot);
          }
        }
        return {};
      case 1: {
        const WalkState& r = f.r;
        // The root is at depth 0 and its fields at 1, so maxDepth 1 follows the root's fields and
        // lists, but does not follow, the fields of the resources they lead to. Phase 0 runs
        // before this check.
        if ((r.maxDepth >= 0 && r.depth > r.maxDepth) || (r.maxRecords >= 0 && *r.records > r.maxRecords)) {
          auto [ref, active] = f.state.ReferenceActive();
          f.node->TreeTruncated = !ref.IsEmpty() || f.state.HasResolvedValue();
          Pop();
          return {};
        }
        // A field whose owner's tree was asked for stops here; its references belong to the place
        // where the owner's tree lists the field.
        if (f.load_parent_tree) {
          Pop();
          return {};
        }
        f.ref = f.state.ReferenceActive().first;
        ResourceID target;
        // A direct resource reference wins over a resolved value. A field that refers to another
        // field and is already resolved can get both ResourceRef, from the value, and FieldRef in
        // phase 2.
        if (f.ref.ResourceID().IsSet()) {
          target = f.ref.ResourceID();
        } else if (f.state.HasResolvedValue()) {
          target = f.state.ResolvedValue();
        }
        if (!target.IsSet()) return {};
        if (route_.Has(target)) {
          f.node->TreeTruncated = true;
          return {};
        }
        TreeResource** slot = &f.node->ResourceRef;
        WalkState rr = f.r;
        return PushResource(target, rr, slot);
      }
      case 2: {
        const FieldID& to = f.ref.FieldID();
        // An unset resource together with an empty name means that the reference names no field.
        if (!to.ResourceID().IsSet() && to.Name().empty()) return {};
        if (route_.Has(to)) {
          f.node->TreeTruncated = true;
          return {};
        }
        auto st = driver_.GetFieldState(kxctx::Context::Background(), to);
        if (!st) return kxerr::Wrap(st.error(), "failed to load referenced field state");
        TreeField** slot = &f.node->FieldRef;
        WalkState rr = f.r;
        FieldID id = to;
        // The referenced field keeps the depth of this one; with loadFieldResources its owner's
        // tree is hung under ParentResource.
        return PushField(id, std::move(*st), rr, rr.loadFieldResources, slot);
      }
      case 3: {
        // The error of a deleted field is not followed, even if one is recorded.
        if (f.state.IsDeleted() || !f.state.HasError() || !f.state.Error().IsSet()) return {};
        ResourceID err = f.state.Error();
        if (route_.Has(err)) {
          f.node->TreeTruncated = true;
          return {};
        }
        TreeResource** slot = &f.node->Error;
        WalkState rr = f.r;
        return PushResource(err, rr, slot);
      }
      default:
        Pop();
        return {};
    }
  }

  const Driver& driver_;
  db::LLTx& tx_;
  Tree& tree_;
  std::vector<Frame> stack_;
  Route route_;
};

// The referrers of target, read at once (see ReadFields).
kx::Result<std::vector<ResourceID>> Referrers(const Driver& d, const kxctx::Context& ctx, ResourceID target) {
  std::vector<ResourceID> out;
  kxerr::Error failed;
  d.ResourceReferences(ctx, target).Walk([&](const ResourceID& id, const kxerr::Error& err) {
    if (err) {
      // Returning false ends the walk at the first bad key; the referrers collected so far are
      // dropped for its error.
      failed = err;
      return false;
    }
    if (id.IsSet()) out.push_back(id);
    return true;
  });
  if (failed) return kx::Err(failed);
  return out;
}

// The referrer walk of the back tree and of the paths: depth first from
// target over every resource's referrers, in their stored order. expand
// gives the referrers to walk from a resource that joined the route,
// visit makes the node of one referrer (nullptr: the walk goes no further
// from it), and cycle marks a node whose referrer is already on the route.
// The first error of a hook ends the walk and is returned as it is.
template <class Node, class Expand, class Visit, class Cycle>
kxerr::Error WalkReferrers(ResourceID target, Node* top, Expand expand, Visit visit, Cycle cycle) {
  struct Frame {
    ResourceID id;
    int depth;
    Node* node;
    std::vector<ResourceID> referrers;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  Route route;
  // Reads the referrers before the resource joins the route, so a failed expand leaves stack and
  // route unchanged. The push can reallocate the stack: references to a frame are invalid after
  // it.
  auto push = [&](ResourceID id, int depth, Node* node) -> kxerr::Error {
    kx::Result<std::vector<ResourceID>> refs = expand(id, depth, node);
    if (!refs) return refs.error();
    route.Enter(id);
    stack.push_back(Frame{id, depth, node, std::move(*refs)});
    return {};
  };
  if (kxerr::Error err = push(target, 0, top)) return err;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.referrers.size()) {
      // Leaving the route here is what lets the same resource appear again on another branch; only
      // a repeat on one route counts as a cycle.
      route.Leave(f.id);
      stack.pop_back();
      continue;
    }
    ResourceID p = f.referrers[f.next++];
    // A resource that references itself is caught here too, since it entered the route before its
    // referrers are looked at.
    if (route.Has(p)) {
      cycle(*f.node);
      continue;
    }
    const int depth = f.depth + 1;
    kx::Result<Node*> node = visit(*f.node, p, depth);
    if (!node) return node.error();
    if (!*node) continue;
    if (kxerr::Error err = push(p, depth, *node)) return err;
  }
  return {};
}

}  // namespace

// Limit 5 leaves "ab" as it is and turns "abc" into "ab..."; limit 3 turns every non-empty text
// into "..."; limit 2 turns "abc" into "ab" without dots. With a limit of 0 or more the result is
// never longer than the limit.
std::string truncateStr(std::string_view s, int limit) {
  if (limit < 0) return std::string(s);
  size_t l = static_cast<size_t>(limit);
  if (limit <= 2) return std::string(s.substr(0, std::min(s.size(), l)));
  if (s.size() > l - 3) return std::string(s.substr(0, l - 3)) + "...";
  return std::string(s);
}

kx::Result<Tree> Driver::DumpTree(const kxctx::Context& ctx, ResourceID rID, int maxDepth, int maxResources,
                                  bool dumpStates, bool dumpInfo, int truncateData, bool loadFieldResources) const {
  auto tx = Begin(ctx, "DumpResourceTree(" + rID.String() + ")");
  Tree tree;
  WalkState r{0, maxDepth, std::make_shared<int>(0), maxResources, dumpStates, dumpInfo, loadFieldResources,
              truncateData};
  auto root = TreeWalk(*this, *tx, tree).Run(rID, r);
  // The nodes own their texts, so the transaction can go before the error is looked at, which
  // releases it on both paths.
  tx->Discard();
  if (!root) return kx::Err(root.error());
  tree.SetRoot(*root);
  return tree;
}

kx::Result<Tree> Driver::DumpBackTree(const kxctx::Context& ctx, ResourceID rID, int maxDepth, int maxResources,
                                      bool dumpStates, int truncateData) const {
  auto tx = Begin(ctx, "DumpResourceTree(" + rID.String() + ")");
  Tree tree;
  // One back-tree node: the resource's shallow tree.
  auto build = [&](ResourceID id) -> kx::Result<TreeResource*> {
    // Depth limit 1 and a new counter per node: maxResources bounds each shallow tree by itself,
    // not the whole dump.
    WalkState shallow{0, 1, std::make_shared<int>(0), maxResources, dumpStates, false, false, truncateData};
    auto node = TreeWalk(*this, *tx, tree).Run(id, shallow);
    if (!node) return kx::Err(kxerr::Wrap(kxerr::Wrap(node.error(), "failed to get resource tree"), kBuildTree));
    return *node;
  };
  // A failure below the root is wrapped once more for every resource on the
  // route to it.
  auto wrapRoute = [](kxerr::Error err, int depth) {
    for (int i = 0; i < depth; ++i) err = kxerr::Wrap(err, kBuildTree);
    return err;
  };
  auto root = build(rID);
  kxerr::Error failed = root ? kxerr::Error() : root.error();
  if (!failed) {
    failed = WalkReferrers<TreeResource>(
        rID, *root,
        [&](ResourceID id, int depth, TreeResource* node) -> kx::Result<std::vector<ResourceID>> {
          // With maxDepth 1 the direct referrers (depth 1) are expanded, and theirs (depth 2) are
          // added with their shallow trees but marked truncated, without looking whether they have
          // referrers.
          if (maxDepth >= 0 && depth > maxDepth) {
            node->TreeTruncated = true;
            return std::vector<ResourceID>{};
          }
          auto refs = Referrers(*this, kxctx::Context::Background(), id);
          if (!refs) return kx::Err(wrapRoute(kxerr::Wrap(refs.error(), kBuildTree), depth));
          return refs;
        },
        [&](TreeResource& from, ResourceID id, int depth) -> kx::Result<TreeResource*> {
          auto node = build(id);
          if (!node) return kx::Err(wrapRoute(node.error(), depth));
          // Nodes keep their addresses while the tree grows, so this pointer holds when the node's
          // own parents are added later.
          from.Parents.push_back(*node);
          return *node;
        },
        [](TreeResource& from) { from.TreeTruncated = true; });
  }
  tx->Discard();
  if (failed) return kx::Err(failed);
  tree.SetRoot(*root);
  return tree;
}

kx::Result<Paths> Driver::ResourcePaths(const kxctx::Context& ctx, ResourceID targetRID, int maxDepth) const {
  Paths paths;
  ResourcePathItem* top = paths.NewItem();
  top->ID = targetRID;
  auto walked = WalkReferrers<ResourcePathItem>(
      targetRID, top,
      [&](ResourceID id, int depth, ResourcePathItem*) -> kx::Result<std::vector<ResourceID>> {
        // Takes effect only for the target with maxDepth 0; at greater depths visit has already
        // stopped the walk by returning nullptr.
        if (maxDepth >= 0 && depth >= maxDepth) return std::vector<ResourceID>{};
        return Referrers(*this, ctx, id);
      },
      [&](ResourcePathItem& from, ResourceID id, int depth) -> kx::Result<ResourcePathItem*> {
        auto state = GetResourceState(ctx, id);
        if (!state) return kx::Err(state.error());
        ResourcePathItem* item = paths.NewItem();
        item->ID = id;
        item->Type = state->Type();
        from.Next.push_back(item);
        // Here the limit is the last level listed: maxDepth 1 lists the direct referrers and marks
        // each, while DumpBackTree with 1 goes one level further.
        if (maxDepth >= 0 && depth >= maxDepth) {
          item->PathTruncated = true;
          return static_cast<ResourcePathItem*>(nullptr);
        }
        return item;
      },
      [](ResourcePathItem& from) { from.PathTruncated = true; });
  if (walked) return kx::Err(walked);
  // The target's own state is read last, so an error met among its referrers is reported before a
  // missing target.
  auto state = GetResourceState(ctx, targetRID);
  if (!state) return kx::Err(state.error());
  top->Type = state->Type();
  top->PathTruncated = top->PathTruncated || maxDepth == 0;
  paths.AddTop(top);
  return paths;
}

Sequence<ResourceID> Driver::ResourceReferences(const kxctx::Context& ctx, ResourceID targetRID) const {
  auto tx = Begin(ctx, "ResourceReferences");
  // The prefix covers the counters of one target, so only its referrers are read, and only from
  // the keys; the counts are not looked at.
  auto it = tx->PrefixIterator(model::ResourceRefCounterByResourcePrefix(targetRID));
  return Sequence<ResourceID>(tx, std::move(it), [](db::PrefixIterator& it) {
    model::ResourceRefCounterByResource k;
    kxerr::Error err = it.Key([&](db::ByteView b) { return k.UnmarshalBinary(b); });
    return std::make_optional(std::make_pair(k.Source, err));
  });
}

Sequence<ResourceID> Driver::ResourceReferencesFullScan(ResourceID targetRID) const {
  auto tx = Begin(kxctx::Context::Background(), "ListFieldStates");
  auto it = tx->PrefixIterator(model::TableFieldState);
  return Sequence<ResourceID>(
      tx, std::move(it),
      [targetRID](db::PrefixIterator& it) -> std::optional<std::pair<ResourceID, kxerr::Error>> {
        model::FieldStateKey key;
        if (kxerr::Error err = it.Key([&](db::ByteView b) { return key.UnmarshalBinary(b); })) {
          return std::make_pair(ResourceID(), err);
        }
        model::FieldState state;
        if (kxerr::Error err = it.Value([&](db::ByteView b) { return state.UnmarshalBinary(b); })) {
          return std::make_pair(ResourceID(), err);
        }
        // Three ways to refer to the target: through one of its fields, directly, or as the
        // resolved value. A field that matches in several ways still gives one pair; two matching
        // fields of one resource give that resource twice.
        model::Reference ref = state.ReferenceActive().first;
        if (ref.FieldID().ResourceID() == targetRID || ref.ResourceID() == targetRID ||
            state.ResolvedValue() == targetRID) {
          return std::make_pair(key.FieldId().ResourceID(), kxerr::Error());
        }
        return std::nullopt;
      });
}

std::string Tree::JSON() const {
  // Work items: a text to append, or a node to open. A node's members are
  // pushed in reverse so that they come off the stack in order.
  struct Item {
    const TreeResource* resource = nullptr;
    const TreeField* field = nullptr;
    std::string text;
  };
  std::string out;
  std::vector<Item> work;
  // Without a root this is an empty text item, and the result is the empty string.
  work.push_back({root_, nullptr, {}});
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (const TreeResource* r = item.resource) {
      std::vector<Item> parts;
      parts.push_back({nullptr, nullptr, "{\"ID\":" + JSONString(r->ID) + ",\"Type\":" + JSONString(r->Type)});
      if (r->Data) parts.push_back({nullptr, nullptr, ",\"Data\":" + *r->Data});
      parts.push_back({nullptr, nullptr, ",\"Fields\":{"});
      std::vector<const std::pair<std::string, TreeField*>*> sorted;
      for (const auto& f : r->Fields) sorted.push_back(&f);
      // Names are compared by bytes, unlike the stored order: "a", "b", "aa" come out as "a",
      // "aa", "b".
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (size_t i = 0; i < sorted.size(); ++i) {
        parts.push_back({nullptr, nullptr, (i ? "," : "") + JSONString(sorted[i]->first) + ":"});
        parts.push_back({nullptr, sorted[i]->second, {}});
      }
      parts.push_back({nullptr, nullptr, "}"});
      if (r->State) parts.push_back({nullptr, nullptr, ",\"State\":" + *r->State});
      if (r->Info) parts.push_back({nullptr, nullptr, ",\"Info\":" + *r->Info});
      if (!r->Parents.empty()) {
        parts.push_back({nullptr, nullptr, ",\"Parents\":["});
        for (size_t i = 0; i < r->Parents.size(); ++i) {
          if (i) parts.push_back({nullptr, nullptr, ","});
          parts.push_back({r->Parents[i], nullptr, {}});
        }
        parts.push_back({nullptr, nullptr, "]"});
      }
      if (r->TreeTruncated) parts.push_back({nullptr, nullptr, ",\"TreeTruncated\":true"});
      parts.push_back({nullptr, nullptr, "}"});
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) work.push_back(std::move(*it));
    } else if (const TreeField* f = item.field) {
      std::vector<Item> parts;
      parts.push_back({nullptr, nullptr,
                       "{\"ID\":" + JSONString(f->ID) + ",\"Type\":" + JSONString(f->Type) +
                           ",\"IsFinal\":" + (f->IsFinal ? "true" : "false") +
                           (f->TreeTruncated ? ",\"TreeTruncated\":true" : "")});
      // Writes one member if its node is set and nothing otherwise; each call passes either a
      // resource or a field.
      auto ref = [&](const char* name, const TreeResource* res, const TreeField* fld) {
        if (!res && !fld) return;
        parts.push_back({nullptr, nullptr, std::string(",\"") + name + "\":"});
        parts.push_back({res, fld, {}});
      };
      ref("FieldRef", nullptr, f->FieldRef);
      ref("ResourceRef", f->ResourceRef, nullptr);
      ref("Error", f->Error, nullptr);
      ref("ParentResource", f->ParentResource, nullptr);
      if (f->State) parts.push_back({nullptr, nullptr, ",\"State\":" + *f->State});
      if (f->Info) parts.push_back({nullptr, nullptr, ",\"Info\":" + *f->Info});
      parts.push_back({nullptr, nullptr, "}"});
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) work.push_back(std::move(*it));
    } else {
      out += item.text;
    }
  }
  return out;
}

}  // namespace orvane::modeldb

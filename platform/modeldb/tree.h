// The results of the graph walks: the resource tree (and back tree) of
// TreeResource and TreeField nodes, and the path dump of ResourcePathItem
// nodes. Nodes live in an arena owned by the result and point at each other,
// so that building, freeing and writing a result of any depth (a chain of
// 100,000 resources) never recurses.
//
// Thread safety: a result is a plain value of one owner; const access from
// several threads is safe.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/ids.h"

namespace orvane::modeldb {

struct TreeField;

struct TreeResource {
  std::string ID;
  std::string Type;
  // JSON texts: Data by the data rule; State and Info when asked for.
  std::optional<std::string> Data;
  // In stored key order of the field states.
  std::vector<std::pair<std::string, TreeField*>> Fields;
  std::optional<std::string> State;
  std::optional<std::string> Info;
  // Back trees only.
  std::vector<TreeResource*> Parents;
  bool TreeTruncated = false;
};

struct TreeField {
  std::string ID;
  std::string Type;
  bool IsFinal = false;
  // Set when a limit stopped the walk here while the field points anywhere,
  // and when a reference was left out because it leads back onto the route
  // from the root.
  bool TreeTruncated = false;
  TreeField* FieldRef = nullptr;
  TreeResource* ResourceRef = nullptr;
  TreeResource* Error = nullptr;
  TreeResource* ParentResource = nullptr;
  std::optional<std::string> State;
  std::optional<std::string> Info;
};

// Tree owns every node of one tree dump. Moving keeps node addresses.
class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  const TreeResource& Root() const { return *root_; }
  TreeResource& Root() { return *root_; }

  // The tree as JSON: members in the order of the node types above, Fields
  // sorted by name, absent parts (and false TreeTruncated, empty Parents)
  // left out.
  std::string JSON() const;

  // For the walks.
  TreeResource* NewResource() { return &resources_.emplace_back(); }
  TreeField* NewField() { return &fields_.emplace_back(); }
  void SetRoot(TreeResource* r) { root_ = r; }

 private:
  std::deque<TreeResource> resources_;
  std::deque<TreeField> fields_;
  TreeResource* root_ = nullptr;
};

struct ResourcePathItem {
  model::ResourceID ID;
  model::ResourceType Type;
  // The resources that reference this one, in ascending ID order.
  std::vector<ResourcePathItem*> Next;
  // The walk stopped here: the depth limit, or a referrer that is already on
  // the path (left out).
  bool PathTruncated = false;
};

// Paths owns the items of one path dump; Items() holds the one top item.
class Paths {
 public:
  Paths() = default;
  Paths(Paths&&) = default;
  Paths& operator=(Paths&&) = default;

  const std::vector<ResourcePathItem*>& Items() const { return top_; }

  ResourcePathItem* NewItem() { return &items_.emplace_back(); }
  void AddTop(ResourcePathItem* item) { top_.push_back(item); }

 private:
  std::deque<ResourcePathItem> items_;
  std::vector<ResourcePathItem*> top_;
};

// The truncation rule: limit < 0 keeps s; 0 to 2 keeps the first limit
// bytes; otherwise a text longer than limit - 3 bytes becomes its first
// limit - 3 bytes and "...". Cuts fall on bytes, not characters.
std::string truncateStr(std::string_view s, int limit);

}  // namespace orvane::modeldb

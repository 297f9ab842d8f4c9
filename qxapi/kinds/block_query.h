// Resolve requests and the block-query language: the JSON data of a
// "BResolveSingle" or "BResolveChoice" request, the operand kinds a query is
// made of, and the rule by which each operand accepts or rejects one value
// of a block context (blocks.h). The context resolver reads requests, runs
// their queries and writes the results.
//
// Queries come from clients and may nest deeply: they are read from one
// parse of the data, and accepted, written back and destroyed without
// recursion.
//
// Thread safety: an operand tree is immutable once read; Accept may be
// called from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/kinds/blocks.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The address of one value as a query sees it.
struct BFieldID {
  std::string BlockID;  // the block identifier of the context holding the value
  std::string Name;     // the value's base name

  // BlockID, ":", Name.
  std::string String() const;
};

class BQueryOperand;
// An operand tree, shared read-only once read.
using BQueryOperandPtr = std::shared_ptr<const BQueryOperand>;
// A nested operand, owned by its composite.
using BQueryNestedPtr = std::unique_ptr<BQueryOperand>;

// The interface of every operand.
class BQueryOperand {
 public:
  // The shapes the tree walks tell apart.
  enum class Shape { kLeaf, kOr, kAnd, kNot };

  BQueryOperand() = default;
  BQueryOperand(const BQueryOperand&) = delete;
  BQueryOperand& operator=(const BQueryOperand&) = delete;
  virtual ~BQueryOperand() = default;

  // Whether the value with this address and object spec satisfies the
  // operand. A composite's failure is wrapped "accept 'or'", "accept 'and'"
  // or "accept 'not'" by each composite above the failing operand.
  virtual kx::Result<bool> Accept(const BFieldID& field, const BObjectSpec& spec) const;

  // The operand's own keys as a JSON object, nested operands included, no
  // "type" key.
  std::string JSON() const;

  virtual Shape shape() const { return Shape::kLeaf; }
  // The nested operands of a composite, in order; empty for a leaf.
  virtual const std::vector<BQueryNestedPtr>* nested() const { return nullptr; }
  // Moves the nested operands of a composite to out.
  virtual void releaseNested(std::vector<BQueryNestedPtr>& /*out*/) {}

 protected:
  // A leaf's own test; composites are evaluated by Accept.
  virtual kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const;
  // A leaf's JSON object.
  virtual void appendLeafKeys(std::string& /*out*/) const {}

 private:
  friend std::string operandJSON(const BQueryOperand& root);
};

// "Or", "And": the composites over a list; "operands" given as null is kept
// as null when written back.
class BQueryComposite : public BQueryOperand {
 public:
  ~BQueryComposite() override;
  const std::vector<BQueryNestedPtr>* nested() const override { return &Operands; }
  void releaseNested(std::vector<BQueryNestedPtr>& out) override;

  std::vector<BQueryNestedPtr> Operands;
  bool operands_null = false;
};

class BQueryOr final : public BQueryComposite {
 public:
  Shape shape() const override { return Shape::kOr; }
};

class BQueryAnd final : public BQueryComposite {
 public:
  Shape shape() const override { return Shape::kAnd; }
};

class BQueryNot final : public BQueryComposite {
 public:
  Shape shape() const override { return Shape::kNot; }
  // The one operand (the only element of Operands).
  const BQueryOperand& Operand() const { return *Operands.front(); }
};

class BQueryNameMatcher final : public BQueryOperand {
 public:
  std::string Name;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

class BQueryNamePattern final : public BQueryOperand {
 public:
  std::string Pattern;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

class BQueryDirect final : public BQueryOperand {
 public:
  std::string BlockID;
  std::string Name;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

class BQueryDomain final : public BQueryOperand {
 public:
  std::optional<std::map<std::string, std::string>> Domain;
  bool DomainExactMatch = false;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

class BQueryAnnotationMatcher final : public BQueryOperand {
 public:
  std::string Annotation;
  std::string Value;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

class BQueryAnnotationPattern final : public BQueryOperand {
 public:
  std::string Annotation;
  std::string Pattern;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

// One entry of "axesKeys". OccurrenceIndex is kept but takes no part in
// matching.
struct BQueryAxisKeyMatcher {
  std::optional<std::map<std::string, std::string>> Domain;
  std::string Name;
  uint64_t OccurrenceIndex = 0;
  bool DomainExactMatch = false;

  // Names equal byte for byte and the domains match by the "Domain" rule.
  bool Accept(const AxisSpec& axis) const;
};

class BQueryAxesKeys final : public BQueryOperand {
 public:
  std::optional<std::vector<BQueryAxisKeyMatcher>> AxesKeys;
  bool PartialMatch = false;

 protected:
  kx::Result<bool> acceptLeaf(const BFieldID& field, const BObjectSpec& spec) const override;
  void appendLeafKeys(std::string& out) const override;
};

// The "Domain" rule: without exact, every key of query present in actual
// with an equal value; with exact, also the same number of keys. Absent
// maps are empty.
bool DomainMatches(const std::optional<std::map<std::string, std::string>>& query,
                   const std::map<std::string, std::string>& actual, bool exact);

// Reads one operand object from its JSON text. The errors: "unmarshal data:
// %q" (the "type" key does not read), "unknown operand %q", and "unmarshal
// %q, '%T'" in front of a failure inside the operand, once per level of
// nesting down to it (the wraps are cut at 1 MiB of text).
kx::Result<BQueryOperandPtr> unmarshalOperand(std::string_view data);

// The JSON data of a request resource.
struct BRRequestV1 {
  BQueryOperandPtr Query;
  bool SetErrorIfMissing = false;

  // Every error is wrapped "cannot unmarshal block request".
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);
};

// A request as the context resolver holds it.
struct BResolveV1 {
  BQueryOperandPtr Query;
  qxapi::ResourceType Type;
  qxapi::ResourceID ID;
  qxapi::ResourceID StartContextID;
  bool SetErrorIfMissing = false;
};

}  // namespace orvane::kinds

/*
 * Turns JSON block queries into trees of operands and decides whether a block field with its spec
 * satisfies them. Text goes through TreeBuilder into a parsed value, from which readOperandTree
 * builds Or, And and Not nodes over leaf matchers; Accept walks the finished tree, and operandJSON
 * writes it as JSON. Queries can be very deep, so building, reading, matching, writing and freeing
 * keep their own stacks instead of recursing once per level. The parsed value must stay alive and
 * unchanged while readOperandTree runs, because its work lists point into it.
 */
#include "qxapi/kinds/block_query.h"

#include <re2/re2.h>

#include <unordered_map>
#include <utility>

#include "qxapi/kinds/helpers.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/json.h"

namespace orvane::kinds {

// The lists of keys below leave out "type": readOperandTree reads that through OperandHead first
// and uses it to choose which of these records to decode.
inline qxapi::JsonFieldList<BQueryNameMatcher> JsonFields(const BQueryNameMatcher*) {
  return qxapi::JsonFieldsOf<BQueryNameMatcher>(qxapi::JsonField(&BQueryNameMatcher::Name, "name"));
}
inline qxapi::JsonFieldList<BQueryNamePattern> JsonFields(const BQueryNamePattern*) {
  return qxapi::JsonFieldsOf<BQueryNamePattern>(
      qxapi::JsonField(&BQueryNamePattern::Pattern, "pattern"));
}
// Unlike the camel case keys of the other operands, these two are spelled with underscores.
inline qxapi::JsonFieldList<BQueryDirect> JsonFields(const BQueryDirect*) {
  return qxapi::JsonFieldsOf<BQueryDirect>(qxapi::JsonField(&BQueryDirect::BlockID, "block_id"),
                                           qxapi::JsonField(&BQueryDirect::Name, "output_name"));
}
inline qxapi::JsonFieldList<BQueryDomain> JsonFields(const BQueryDomain*) {
  return qxapi::JsonFieldsOf<BQueryDomain>(
      qxapi::JsonField(&BQueryDomain::Domain, "domain"),
      qxapi::JsonField(&BQueryDomain::DomainExactMatch, "domainExactMatch"));
}
inline qxapi::JsonFieldList<BQueryAnnotationMatcher> JsonFields(const BQueryAnnotationMatcher*) {
  return qxapi::JsonFieldsOf<BQueryAnnotationMatcher>(
      qxapi::JsonField(&BQueryAnnotationMatcher::Annotation, "annotation"),
      qxapi::JsonField(&BQueryAnnotationMatcher::Value, "value"));
}
inline qxapi::JsonFieldList<BQueryAnnotationPattern> JsonFields(const BQueryAnnotationPattern*) {
  return qxapi::JsonFieldsOf<BQueryAnnotationPattern>(
      qxapi::JsonField(&BQueryAnnotationPattern::Annotation, "annotation"),
      qxapi::JsonField(&BQueryAnnotationPattern::Pattern, "pattern"));
}
inline qxapi::JsonFieldList<BQueryAxisKeyMatcher> JsonFields(const BQueryAxisKeyMatcher*) {
  return qxapi::JsonFieldsOf<BQueryAxisKeyMatcher>(
      qxapi::JsonField(&BQueryAxisKeyMatcher::Domain, "domain"),
      qxapi::JsonField(&BQueryAxisKeyMatcher::Name, "name"),
      qxapi::JsonField(&BQueryAxisKeyMatcher::OccurrenceIndex, "occurrenceIndex"),
      qxapi::JsonField(&BQueryAxisKeyMatcher::DomainExactMatch, "domainExactMatch"));
}
inline qxapi::JsonFieldList<BQueryAxesKeys> JsonFields(const BQueryAxesKeys*) {
  return qxapi::JsonFieldsOf<BQueryAxesKeys>(
      qxapi::JsonField(&BQueryAxesKeys::AxesKeys, "axesKeys"),
      qxapi::JsonField(&BQueryAxesKeys::PartialMatch, "partialMatch,omitempty"));
}

namespace {

using kxjson::Json;

// The head of every operand object: the key that picks its kind.
struct OperandHead {
  std::string Type;
};
inline qxapi::JsonFieldList<OperandHead> JsonFields(const OperandHead*) {
  return qxapi::JsonFieldsOf<OperandHead>(qxapi::JsonField(&OperandHead::Type, "type"));
}

// The part of a request that decodes as a plain record. The query is not listed because its type
// depends on its content; BRRequestV1::UnmarshalJSON takes it from the parsed value itself.
struct RequestHead {
  bool SetErrorIfMissing = false;
};
inline qxapi::JsonFieldList<RequestHead> JsonFields(const RequestHead*) {
  return qxapi::JsonFieldsOf<RequestHead>(
      qxapi::JsonField(&RequestHead::SetErrorIfMissing, "setErrorIfMissing"));
}

// Longest text of the "unmarshal %q, '%T'" wraps of one failure: every level
// quotes its whole operand, so a deep query would otherwise make a message
// quadratic in its size.
constexpr size_t kMaxUnmarshalWrapText = 1 << 20;

// Callers take an empty error as success, so this depends on NewPermanentError leaving an empty
// error empty.
template <class T>
kxerr::Error decodeNode(const Json& node, T& v) {
  qxapi::detail::JsonDecoder d;
  qxapi::DecodeJsonValue(node, v, d);
  return qxapi::NewPermanentError(d.First());
}

// The canonical text of a parsed value, without recursion: stored JSON data
// is canonical, so this is the operand's text in the request's data.
std::string canonicalText(const Json& root) {
  // One array or object that is not finished yet, with the position of the child to write next.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& j) {
    if (j.is_array() || j.is_object()) {
      out.push_back(j.is_array() ? '[' : '{');
      // The stack keeps the address of the node, so open must only be given nodes of the tree
      // itself and not temporaries.
      stack.push_back({&j, j.cbegin()});
    } else {
      out.append(kxjson::Encode(j));  // a scalar: no nesting
    }
  };
  open(root);
  // For {"a":[1,2]} this writes the opening brace, the key and the opening bracket, then 1, a
  // comma and 2, and closes each level when its iterator reaches the end.
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Json& j = *f.node;
    if (f.it == j.cend()) {
      out.push_back(j.is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.it != j.cbegin()) out.push_back(',');
    // Advances the frame before the child is opened, so that the loop goes on with the next
    // sibling once the child is done.
    auto it = f.it++;
    if (j.is_object()) {
      kxjson::AppendString(out, it.key());
      out.push_back(':');
    }
    open(*it);  // may grow the stack: f is not used after this
  }
  return out;
}

// Builds the parsed value bottom-up. The library's own tree builder adds
// each member to its object in place, and an ordered object is a list whose
// growth copies the members already there: once per level of a deep query,
// whole subtrees. Here every object is made once its members are all known.
class TreeBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  // The methods up to parse_error are the callbacks of the JSON library's event parser. Returning
  // true tells it to go on; each finished value is passed to add.
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(size_t) {
    open_.push_back(Open{true, {}, {}, {}});
    return true;
  }
  // The key waits in the open object until its value is complete. A nested object has an entry of
  // its own on the stack, so its keys do not overwrite this one.
  bool key(string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  // The object is taken off the stack before add is called, so that the finished value lands in
  // the parent and not in itself.
  bool end_object() {
    Open o = std::move(open_.back());
    open_.pop_back();
    Json j = Json::object();
    auto& obj = j.get_ref<Json::object_t&>();
    // The index below holds views of the keys stored in obj. Without this reserve, growth would
    // move the strings and leave those views dangling.
    obj.reserve(o.members.size());
    // A repeated key keeps its first place and takes the later value, as
    // the library's own reader does. Wide objects find keys by an index.
    const bool wide = o.members.size() > kLinearKeys;
    std::unordered_map<std::string_view, size_t> index;
    for (auto& [k, v] : o.members) {
      size_t at = obj.size();
      if (wide) {
        if (auto it = index.find(k); it != index.end()) at = it->second;
      } else {
        for (size_t i = 0; i < obj.size(); ++i) {
          if ((obj.begin() + static_cast<std::ptrdiff_t>(i))->first == k) at = i;
        }
      }
      // Example: {"a":1,"b":2,"a":3} becomes a with 3, then b with 2, as the second a finds
      // position 0 and replaces only the value.
      if (at < obj.size()) {
        (obj.begin() + static_cast<std::ptrdiff_t>(at))->second = std::move(v);
        continue;
      }
      obj.emplace_back(std::move(k), std::move(v));
      // Reserved above: the key stays where it is.
      if (wide) index.emplace(obj.back().first, obj.size() - 1);
    }
    return add(std::move(j));
  }
  bool start_array(size_t) {
    open_.push_back(Open{false, {}, {}, {}});
    return true;
  }
  bool end_array() {
    Open o = std::move(open_.back());
    open_.pop_back();
    Json j = Json::array();
    j.get_ref<Json::array_t&>() = std::move(o.items);
    return add(std::move(j));
  }
  // Keeps the parser's message for Result; returning false ends the parse.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = kxerr::New(e.what());
    return false;
  }

  // Moves the value out, so it can be called only once for a parse.
  kx::Result<Json> Result() {
    if (error_) return kx::Err(error_);
    return std::move(root_);
  }

 private:
  // Objects of up to 16 members compare their keys one by one; from 17 on the hash index keeps the
  // work from growing with the square of the size.
  static constexpr size_t kLinearKeys = 16;
  // An array or object still being read. Arrays fill items; objects fill members and use key for
  // the name whose value is yet to come.
  struct Open {
    bool is_object;
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;
    std::string key;
  };
  // With nothing open the value is the outermost one and becomes the root; otherwise it goes to
  // the innermost open array or object.
  bool add(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_object) {
      open_.back().members.emplace_back(std::move(open_.back().key), std::move(v));
    } else {
      open_.back().items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Open> open_;
  Json root_;
  kxerr::Error error_;
};

kx::Result<Json> parseTree(std::string_view data) {
  TreeBuilder b;
  try {
    // The returned flag can be ignored: a syntax error has been recorded by parse_error and comes
    // out of Result. Exceptions of the library are turned into the same kind of error.
    Json::sax_parse(data, &b);
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::New(e.what()));
  }
  return b.Result();
}

// A null pointer means the key is absent. A key whose value is JSON null gives a valid pointer,
// and readOperandTree needs that difference for "operands".
const Json* findExact(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A key of a record: exact first, then without regard to ASCII case.
const Json* findFold(const Json& obj, std::string_view key) {
  // The exact key wins even when a variant such as "Query" stands before it; among variants the
  // first in document order is taken.
  if (const Json* j = findExact(obj, key)) return j;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (qxapi::detail::equalFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// The leaf is stored even when decoding failed. The caller must check the error, and then drops
// the whole tree.
template <class T>
kxerr::Error decodeLeaf(const Json& node, BQueryNestedPtr& out) {
  auto leaf = std::make_unique<T>();
  kxerr::Error err = decodeNode(node, *leaf);
  out = std::move(leaf);
  return err;
}

// One operand still to be read: its parsed object and where the result goes.
struct Pending {
  const Json* node;
  // Points into the Operands of a composite, or at the final result. It stays valid because
  // Operands is sized once before such pointers are taken.
  BQueryNestedPtr* slot;
  int parent;  // index in levels of the composite holding it; -1 at the top
};

// A level of nesting that a failure below it is reported through.
struct Level {
  const Json* node;
  const char* type_name;
  int parent;
};

kxerr::Error wrapLevels(const kxerr::Error& cause, const std::vector<Level>& levels,
                        int innermost) {
  // A failure at the top operand itself has no level around it and is returned unchanged.
  if (innermost < 0) return cause;
  std::vector<int> chain;
  // The parent links lead from the inside out, while the message reads from the outside in. For an
  // And inside an Or the chain is And, Or, and the text begins with the Or.
  for (int l = innermost; l >= 0; l = levels[l].parent) chain.push_back(l);
  std::string prefix;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!prefix.empty()) prefix.append(": ");
    prefix.append("unmarshal ")
        .append(kxfmt::Quote(canonicalText(*levels[*it].node)))
        .append(", '")
        .append(levels[*it].type_name)
        .append("'");
    // Cuts the wraps at 1048576 bytes, possibly in the middle of a quoted operand. The cause is
    // added after the cut, so it is not lost.
    if (prefix.size() > kMaxUnmarshalWrapText) {
      prefix.resize(kMaxUnmarshalWrapText);
      break;
    }
  }
  return kxerr::Wrap(qxapi::NewPermanentError(cause), prefix);
}

// Takes operands from a stack, decodes each by its type and puts it into the slot waiting for it.
// A composite adds one entry per child, so parents are built before their children and a failure
// returns a half-filled tree to its destructor.
kx::Result<BQueryNestedPtr> readOperandTree(const Json& root) {
  BQueryNestedPtr result;
  std::vector<Level> levels;
  std::vector<Pending> todo{{&root, &result, -1}};
  while (!todo.empty()) {
    // Copied and not referenced, because the entry is removed next and new ones are pushed below.
    Pending p = todo.back();
    todo.pop_back();
    const Json& node = *p.node;
    OperandHead head;
    // This operand has no level yet, so the failure is reported through its parent, with its own
    // text put in by this wrap.
    if (auto err = decodeNode(node, head)) {
      return kx::Err(
          wrapLevels(kxerr::Wrapf(err, "unmarshal data: {}", kxfmt::Quote(canonicalText(node))),
                     levels, p.parent));
    }
    const std::string& t = head.Type;
    const char* typeName = nullptr;
    kxerr::Error err;
    std::unique_ptr<BQueryComposite> composite;
    if (t == "Or") {
      // These names appear in error texts through wrapLevels and play no part in choosing the
      // operand.
      typeName = "*kinds.BQueryOr";
      composite = std::make_unique<BQueryOr>();
    } else if (t == "And") {
      typeName = "*kinds.BQueryAnd";
      composite = std::make_unique<BQueryAnd>();
    } else if (t == "Not") {
      typeName = "*kinds.BQueryNot";
      composite = std::make_unique<BQueryNot>();
    } else if (t == "Name") {
      typeName = "*kinds.BQueryNameMatcher";
      err = decodeLeaf<BQueryNameMatcher>(node, *p.slot);
    } else if (t == "NamePattern") {
      typeName = "*kinds.BQueryNamePattern";
      err = decodeLeaf<BQueryNamePattern>(node, *p.slot);
    } else if (t == "Direct") {
      typeName = "*kinds.BQueryDirect";
      err = decodeLeaf<BQueryDirect>(node, *p.slot);
    } else if (t == "Domain") {
      typeName = "*kinds.BQueryDomain";
      err = decodeLeaf<BQueryDomain>(node, *p.slot);
    } else if (t == "Annotation") {
      typeName = "*kinds.BQueryAnnotationMatcher";
      err = decodeLeaf<BQueryAnnotationMatcher>(node, *p.slot);
    } else if (t == "AnnotationPattern") {
      typeName = "*kinds.BQueryAnnotationPattern";
      err = decodeLeaf<BQueryAnnotationPattern>(node, *p.slot);
    } else if (t == "AxesKeys") {
      typeName = "*kinds.BQueryAxesKeys";
      err = decodeLeaf<BQueryAxesKeys>(node, *p.slot);
    } else {
      return kx::Err(wrapLevels(
          kxerr::Newf("unknown operand {}", kxfmt::Quote(canonicalText(node))), levels, p.parent));
    }
    // Added before the error check, so that a leaf that failed to decode is itself named in the
    // wraps.
    levels.push_back({&node, typeName, p.parent});
    const int self = static_cast<int>(levels.size()) - 1;
    if (err) return kx::Err(wrapLevels(err, levels, self));
    // A leaf is complete here: decodeLeaf has already put it into its slot.
    if (!composite) continue;

    // The type key read, so node is an object.
    const bool isNot = composite->shape() == BQueryOperand::Shape::kNot;
    // Not takes a single value under "operand", while And and Or take a list under "operands". The
    // keys must match exactly, including their case.
    const Json* entry = findExact(node, isNot ? "operand" : "operands");
    if (entry == nullptr) {
      return kx::Err(wrapLevels(kxerr::Newf("wrong operands: {}", kxfmt::Quote("")), levels, self));
    }
    std::vector<const Json*> elements;
    if (isNot) {
      elements.push_back(entry);
    } else if (entry->is_null()) {
      // Remembered apart from an empty list, because operandJSON writes null for the one and []
      // for the other.
      composite->operands_null = true;
    } else if (!entry->is_array()) {
      // A decoder is made just to word the type mismatch in the same way as the decoder's other
      // errors.
      qxapi::detail::JsonDecoder d;
      d.TypeError(qxapi::detail::jsonTypeName(*entry), "array");
      return kx::Err(
          wrapLevels(kxerr::Wrap(d.First(), "cannot unmarshal operands into array"), levels, self));
    } else {
      for (const Json& e : *entry) elements.push_back(&e);
    }
    // Must be sized before the loop below takes addresses of the elements. Moving the composite
    // into its slot afterwards does not move this buffer.
    composite->Operands.resize(elements.size());
    // Reversed, so that the elements are read in order, as the first failing
    // one in document order is the one reported.
    for (size_t i = elements.size(); i-- > 0;) {
      // With operands A and B, B is pushed first, so A and everything below it is read before B.
      todo.push_back({elements[i], &composite->Operands[i], self});
    }
    *p.slot = std::move(composite);
  }
  return result;
}

// Accept calls this only for operands that have a child on the stack, so the empty text for a leaf
// does not reach a message.
const char* acceptWrap(BQueryOperand::Shape s) {
  switch (s) {
    case BQueryOperand::Shape::kOr:
      return "accept 'or'";
    case BQueryOperand::Shape::kAnd:
      return "accept 'and'";
    case BQueryOperand::Shape::kNot:
      return "accept 'not'";
    case BQueryOperand::Shape::kLeaf:
      break;
  }
  return "";
}

bool contains(const std::map<std::string, std::string>& m, const std::string& key,
              std::string& out) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  out = it->second;
  return true;
}

// The pattern may match anywhere: "ab" accepts "xaby" unless it is anchored, and an empty pattern
// accepts every text. It is compiled anew on each call, and a bad pattern shows up here and not
// when the query is read.
kx::Result<bool> searchPattern(const std::string& pattern, const std::string& text,
                               const char* what) {
  RE2::Options opts;
  // The failure is returned to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) {
    return kx::Err(kxerr::Wrapf(kxerr::New(re.error()), "cannot compile block query {} pattern {}",
                                what, kxfmt::Quote(pattern)));
  }
  return RE2::PartialMatch(text, re);
}

// A missing annotation counts as an empty one. A matcher with the value "" therefore accepts specs
// that do not have the key at all.
std::string annotationOf(const BObjectSpec& spec, const std::string& key) {
  std::string v;
  contains(spec.Annotations, key, v);
  return v;
}

}  // namespace

std::string BFieldID::String() const { return BlockID + ":" + Name; }

// Accept asks this only of leaves, so composites can keep this default.
kx::Result<bool> BQueryOperand::acceptLeaf(const BFieldID&, const BObjectSpec&) const {
  return false;
}

// Evaluates the tree with a stack of operands. done holds the result of the child just finished
// and is empty whenever a new child is pushed, so a composite that finds it set knows it is being
// resumed.
kx::Result<bool> BQueryOperand::Accept(const BFieldID& field, const BObjectSpec& spec) const {
  struct Frame {
    const BQueryOperand* op;
    size_t next;
  };
  std::vector<Frame> stack{{this, 0}};
  std::optional<bool> done;  // the result of the operand just finished
  while (true) {
    const size_t top = stack.size() - 1;
    const BQueryOperand* op = stack[top].op;
    const Shape s = op->shape();
    if (s == Shape::kLeaf) {
      auto r = op->acceptLeaf(field, spec);
      if (!r) {
        std::string prefix;
        // Names the composites from the outermost to the one holding the leaf; the leaf itself
        // adds nothing. Operands skipped because the answer was known are not asked, so a bad
        // pattern in them goes unnoticed.
        for (size_t i = 0; i < top; ++i) {
          if (!prefix.empty()) prefix.append(": ");
          prefix.append(acceptWrap(stack[i].op->shape()));
        }
        if (prefix.empty()) return r;
        return kx::Err(kxerr::Wrap(r.error(), prefix));
      }
      done = *r;
    } else if (done) {
      const bool v = *done;
      if (s == Shape::kNot) {
        done = !v;
      } else if ((s == Shape::kOr) == v) {
        done = v;  // Or met a true, And a false: the answer is known
      } else {
        done.reset();
      }
    }
    if (!done && s != Shape::kLeaf) {
      const auto& kids = *op->nested();
      // Example: for And(Not(A), B) with A false, Not turns the result to true, And drops it and
      // pushes B, whose answer then decides.
      if (stack[top].next < kids.size()) {
        stack.push_back({kids[stack[top].next++].get(), 0});
        continue;
      }
      // This also settles composites without operands: an empty And accepts and an empty Or
      // refuses.
      done = s == Shape::kAnd;  // all asked: Or found none, And none failed
    }
    // The parent, if there is one, is now on top and picks up done in the next round.
    stack.pop_back();
    if (stack.empty()) return *done;
  }
}

// Writes the tree with a stack like canonicalText does. Leaves write themselves, Not becomes
// {"operand":X}, and And and Or both become {"operands":[X,Y]}.
std::string operandJSON(const BQueryOperand& root) {
  struct Frame {
    const BQueryOperand* op;
    size_t next;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const BQueryOperand& op) {
    if (op.shape() == BQueryOperand::Shape::kLeaf) {
      op.appendLeafKeys(out);
      return;
    }
    // Valid because every shape but the leaf is a composite here; the null flag exists only on
    // that class.
    const auto* c = static_cast<const BQueryComposite*>(&op);
    if (op.shape() == BQueryOperand::Shape::kNot) {
      out.append("{\"operand\":");
    } else if (c->operands_null) {
      // Complete as it stands, so no frame is pushed and no closing bracket follows.
      out.append("{\"operands\":null}");
      return;
    } else {
      out.append("{\"operands\":[");
    }
    stack.push_back({&op, 0});
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& kids = *f.op->nested();
    if (f.next == kids.size()) {
      out.append(f.op->shape() == BQueryOperand::Shape::kNot ? "}" : "]}");
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    // The index is advanced before open runs. open may grow the stack and leave f dangling, so f
    // must not be used after this call.
    open(*kids[f.next++]);
  }
  return out;
}

std::string BQueryOperand::JSON() const { return operandJSON(*this); }

BQueryComposite::~BQueryComposite() {
  // Freed from a list of our own: a deep tree must not recurse once per
  // level in its destructors.
  std::vector<BQueryNestedPtr> pending = std::move(Operands);
  while (!pending.empty()) {
    BQueryNestedPtr op = std::move(pending.back());
    pending.pop_back();
    // A tree whose reading failed half-way holds empty places.
    if (op) op->releaseNested(pending);
  }
}

// Hands the children over to the destructor's list. This operand is then destroyed with no
// Operands left, so its own destructor ends at once instead of going a level deeper.
void BQueryComposite::releaseNested(std::vector<BQueryNestedPtr>& out) {
  for (auto& op : Operands) out.push_back(std::move(op));
  Operands.clear();
}

// An unset query behaves like an empty one: it accepts every domain, or only the empty domain when
// exact is set. {a:1} accepts {a:1,b:2} unless exact.
bool DomainMatches(const std::optional<std::map<std::string, std::string>>& query,
                   const std::map<std::string, std::string>& actual, bool exact) {
  static const std::map<std::string, std::string> kEmpty;
  const auto& q = query ? *query : kEmpty;
  // Equal sizes, together with every query key being found with its value, mean that the two maps
  // are equal; no second pass over actual is needed.
  if (exact && q.size() != actual.size()) return false;
  for (const auto& [k, v] : q) {
    auto it = actual.find(k);
    if (it == actual.end() || it->second != v) return false;
  }
  return true;
}

kx::Result<bool> BQueryNameMatcher::acceptLeaf(const BFieldID&, const BObjectSpec& spec) const {
  return spec.Name == Name;
}
// Appends to what is already in out, as operandJSON collects the whole query in one string. The
// method cannot return an error, so a failed encoding is left to Must; the other leaves do the
// same.
void BQueryNameMatcher::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

kx::Result<bool> BQueryNamePattern::acceptLeaf(const BFieldID&, const BObjectSpec& spec) const {
  return searchPattern(Pattern, spec.Name, "name");
}
void BQueryNamePattern::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

// Looks only at the identity of the field, so the spec has no influence on this operand.
kx::Result<bool> BQueryDirect::acceptLeaf(const BFieldID& field, const BObjectSpec&) const {
  return field.BlockID == BlockID && field.Name == Name;
}
void BQueryDirect::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

kx::Result<bool> BQueryDomain::acceptLeaf(const BFieldID&, const BObjectSpec& spec) const {
  return DomainMatches(Domain, spec.Domain, DomainExactMatch);
}
void BQueryDomain::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

kx::Result<bool> BQueryAnnotationMatcher::acceptLeaf(const BFieldID&,
                                                     const BObjectSpec& spec) const {
  return annotationOf(spec, Annotation) == Value;
}
void BQueryAnnotationMatcher::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

kx::Result<bool> BQueryAnnotationPattern::acceptLeaf(const BFieldID&,
                                                     const BObjectSpec& spec) const {
  return searchPattern(Pattern, annotationOf(spec, Annotation), "annotation");
}
void BQueryAnnotationPattern::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

bool BQueryAxisKeyMatcher::Accept(const AxisSpec& axis) const {
  return axis.Name == Name && DomainMatches(Domain, axis.Domain, DomainExactMatch);
}

kx::Result<bool> BQueryAxesKeys::acceptLeaf(const BFieldID&, const BObjectSpec& spec) const {
  // Unset keys put no condition on the axes, and an empty list accepts everything as well, in both
  // modes below.
  if (!AxesKeys) return true;
  const auto& keys = *AxesKeys;
  const auto& axes = spec.AxesSpec;
  if (!PartialMatch) {
    // Without partial matching the keys are compared by position from the first axis on. Two keys
    // against three axes check axes 0 and 1, and the third may be anything.
    if (axes.size() < keys.size()) return false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].Accept(axes[i])) return false;
    }
    return true;
  }
  // With partial matching each key may find its axis at any position. Axes are not used up, so two
  // keys can be met by the same axis.
  for (const auto& key : keys) {
    bool found = false;
    for (const auto& axis : axes) {
      if (key.Accept(axis)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}
void BQueryAxesKeys::appendLeafKeys(std::string& out) const {
  kxerr::Must(qxapi::EncodeJsonValue(out, *this), "encode operand");
}

kx::Result<BQueryOperandPtr> unmarshalOperand(std::string_view data) {
  // Blank input is caught before the parser sees it, so that the error has this fixed wording.
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return kx::Err(
        kxerr::Wrapf(qxapi::NewPermanentError(kxerr::New("unexpected end of JSON input")),
                     "unmarshal data: {}", kxfmt::Quote(data)));
  }
  auto j = parseTree(data);
  if (!j) {
    return kx::Err(kxerr::Wrapf(qxapi::NewPermanentError(j.error()), "unmarshal data: {}",
                                kxfmt::Quote(data)));
  }
  // The parsed value has to live until this returns, since the reader works with pointers into it.
  auto tree = readOperandTree(*j);
  if (!tree) return kx::Err(tree.error());
  return BQueryOperandPtr(std::move(*tree));
}

// The members are assigned only after both parts have been read, so a failed call leaves the
// request as it was.
kxerr::Error BRRequestV1::UnmarshalJSON(std::string_view data) {
  auto fail = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "cannot unmarshal block request");
  };
  // Starts out as the error for blank input and is replaced only when there is something to parse.
  kx::Result<Json> j = kx::Err(kxerr::New("unexpected end of JSON input"));
  if (data.find_first_not_of(" \t\r\n") != std::string_view::npos) j = parseTree(data);
  if (!j) return fail(kxerr::Wrap(j.error(), "cannot unmarshal into anonymous struct"));
  RequestHead head;
  {
    qxapi::detail::JsonDecoder d;
    qxapi::DecodeJsonValue(*j, head, d);
    if (d.First()) return fail(kxerr::Wrap(d.First(), "cannot unmarshal into anonymous struct"));
  }
  // Accepts the key in any ASCII case, unlike the operand keys inside the query.
  const Json* query = j->is_object() ? findFold(*j, "query") : nullptr;
  // The error for a request without a query, prepared in advance: it stands unless the key was
  // found and its value is read instead.
  kx::Result<BQueryNestedPtr> tree =
      kx::Err(kxerr::Wrapf(qxapi::NewPermanentError(kxerr::New("unexpected end of JSON input")),
                           "unmarshal data: {}", kxfmt::Quote("")));
  if (query != nullptr) tree = readOperandTree(*query);
  if (!tree) return fail(tree.error());
  Query = BQueryOperandPtr(std::move(*tree));
  SetErrorIfMissing = head.SetErrorIfMissing;
  return {};
}

}  // namespace orvane::kinds

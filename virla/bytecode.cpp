#include "virla/bytecode.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "virla/host.h"
#include "virla/instructions.h"
#include "virla/module_map.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// The module name a builtin module's map carries; empty when it has none.
// A view of the map's own text.
std::string_view ModuleNameView(const ImmutableMap& m) {
  auto it = m.Value().find("__module_name__");
  if (it == m.Value().end()) return {};
  auto* s = As<Str>(it->second);
  return s ? std::string_view(s->Value()) : std::string_view();
}

// What makes two constants one when merged: their kind and a number (an
// integer's value, a float's bits, a character, a function's address) or a
// text (a string's, a module's name), both views of the constants, which
// live until the merge is done.
struct MergeKey {
  Kind kind;
  uint64_t number;
  std::string_view text;

  bool operator==(const MergeKey&) const = default;
  size_t Hash() const noexcept {
    const size_t h = text.empty() ? std::hash<uint64_t>()(number * 0x9E3779B97F4A7C15ULL)
                                  : std::hash<std::string_view>()(text);
    return h ^ (static_cast<size_t>(kind) * 0x9E3779B97F4A7C15ULL);
  }
};

void PutOperand(std::string& stream, int pos, int width, int64_t v) {
  for (int i = width - 1; i >= 0; --i) {
    stream[static_cast<size_t>(pos + i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Rewrites each index as the walk passes it: the walk has decoded the
// instruction by then and reads only the bytes after it. On an error the
// program is already past use, its constants merged.
kxerr::Error updateConstIndexes(std::string& stream, const std::vector<int>& new_index) {
  kxerr::Error err;
  iterateInstructions(stream, [&](int pos, Opcode op, std::span<const int64_t> operands) {
    if (op != parser::OpConstant && op != parser::OpClosure) return true;
    int64_t old = operands[0];
    if (old < 0 || old >= static_cast<int64_t>(new_index.size())) {
      err = kxerr::Newf("constant index not found: {}", old);
      return false;
    }
    PutOperand(stream, pos + 1, 2, new_index[static_cast<size_t>(old)]);
    return true;
  });
  return err;
}

}  // namespace

int64_t Bytecode::Size() const {
  return MainFunction->Size() + FileSet->Size() + static_cast<int64_t>(Constants.size());
}

Bytecode Bytecode::Clone() const { return Bytecode{FileSet, MainFunction, Constants}; }

void Bytecode::ReplaceBuiltinModule(const std::string& name, const Ref<ObjectMap>& attrs) {
  for (Obj& c : Constants) {
    auto* m = As<ImmutableMap>(c);
    if (m && ModuleNameView(*m) == name) c = BuiltinModule(attrs).AsImmutableMap(name);
  }
}

void Bytecode::ReplaceBuiltinModule(const std::string& name, const Ref<ImmutableMap>& module) {
  for (Obj& c : Constants) {
    auto* m = As<ImmutableMap>(c);
    if (m && ModuleNameView(*m) == name) c = module;
  }
}

kxerr::Error Bytecode::RemoveDuplicates() {
  const size_t count = Constants.size();
  std::vector<Obj> merged;
  merged.reserve(count);
  std::vector<int> new_index(count);
  // One open-addressed table of the merged constants' keys, made at once: a
  // map per kind made a heap node for every constant. Keys of different
  // kinds never match, as when each kind had its map.
  std::vector<MergeKey> keys;
  keys.reserve(count);
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<int> table(slots, -1);  // indexes into keys
  auto place = [&](const MergeKey& key, size_t i) {
    size_t slot = key.Hash() & (slots - 1);
    while (table[slot] >= 0) {
      if (keys[static_cast<size_t>(table[slot])] == key) {
        new_index[i] = table[slot];
        return;
      }
      slot = (slot + 1) & (slots - 1);
    }
    table[slot] = static_cast<int>(merged.size());
    new_index[i] = static_cast<int>(merged.size());
    keys.push_back(key);
    merged.push_back(Constants[i]);
  };
  for (size_t i = 0; i < count; ++i) {
    const Obj& c = Constants[i];
    switch (c->kind()) {
      case Kind::kCompiledFunction:
        place({Kind::kCompiledFunction, reinterpret_cast<uintptr_t>(c.get()), {}}, i);
        break;
      case Kind::kImmutableMap: {
        std::string_view name = ModuleNameView(*As<ImmutableMap>(c));
        if (name.empty()) {
          new_index[i] = static_cast<int>(merged.size());
          keys.push_back({Kind::kImmutableMap, 0, {}});  // matches no module: never in the table
          merged.push_back(c);
        } else {
          place({Kind::kImmutableMap, 0, name}, i);
        }
        break;
      }
      case Kind::kInt:
        place({Kind::kInt, static_cast<uint64_t>(As<Int>(c)->Value()), {}}, i);
        break;
      case Kind::kFloat: {
        // By bit pattern: every NaN payload stays apart.
        double d = As<Float>(c)->Value();
        uint64_t bits;
        static_assert(sizeof bits == sizeof d);
        std::memcpy(&bits, &d, sizeof bits);
        place({Kind::kFloat, bits, {}}, i);
        break;
      }
      case Kind::kChar:
        place({Kind::kChar, static_cast<uint64_t>(As<Char>(c)->Value()), {}}, i);
        break;
      case Kind::kString:
        place({Kind::kString, 0, std::string_view(As<Str>(c)->Value())}, i);
        break;
      default:
        return kxerr::Newf("unsupported top-level constant type: {}", c->TypeName());
    }
  }
  Constants = std::move(merged);
  if (auto err = updateConstIndexes(MainFunction->Instructions, new_index)) return err;
  DropVMCode(MainFunction->Code.exchange(nullptr));
  for (const Obj& c : Constants) {
    if (auto* fn = As<CompiledFunction>(c)) {
      if (auto err = updateConstIndexes(fn->Instructions, new_index)) return err;
      DropVMCode(fn->Code.exchange(nullptr));
    }
  }
  return {};
}

std::vector<std::string> Bytecode::FormatInstructions() const {
  return virla::FormatInstructions(MainFunction->Instructions, 0);
}

std::vector<std::string> Bytecode::FormatConstants() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < Constants.size(); ++i) {
    const Obj& c = Constants[i];
    const void* addr = c.get();
    if (auto* fn = As<CompiledFunction>(c)) {
      out.push_back(fmt::format("[{: 3d}] (Compiled Function|{})", static_cast<int64_t>(i), addr));
      for (const std::string& line : virla::FormatInstructions(fn->Instructions, 0)) {
        out.push_back("     " + line);
      }
    } else {
      out.push_back(fmt::format("[{: 3d}] {} ({}|{})", static_cast<int64_t>(i), c->String(),
                                c->TypeName(), addr));
    }
  }
  return out;
}

int64_t Bytecode::CountObjects() const {
  int64_t n = 0;
  for (const Obj& c : Constants) n += virla::CountObjects(c);
  return n;
}

}  // namespace orvane::virla

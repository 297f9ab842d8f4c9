#include "virla/bytecode.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "virla/host.h"
#include "virla/instructions.h"
#include "virla/module_map.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// The module name a builtin module's map carries; empty when it has none.
std::string ModuleNameOf(const ImmutableMap& m) {
  auto it = m.Value().find("__module_name__");
  if (it == m.Value().end()) return {};
  auto* s = As<Str>(it->second);
  return s ? s->Value() : std::string();
}

void PutOperand(std::string& stream, int pos, int width, int64_t v) {
  for (int i = width - 1; i >= 0; --i) {
    stream[static_cast<size_t>(pos + i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

kxerr::Error updateConstIndexes(std::string& stream, const std::vector<int>& new_index) {
  kxerr::Error err;
  std::vector<std::pair<int, int64_t>> rewrites;  // operand position, new index
  iterateInstructions(stream, [&](int pos, Opcode op, std::span<const int64_t> operands) {
    if (op != parser::OpConstant && op != parser::OpClosure) return true;
    int64_t old = operands[0];
    if (old < 0 || old >= static_cast<int64_t>(new_index.size())) {
      err = kxerr::Newf("constant index not found: {}", old);
      return false;
    }
    rewrites.emplace_back(pos + 1, new_index[static_cast<size_t>(old)]);
    return true;
  });
  if (err) return err;
  for (auto [pos, v] : rewrites) PutOperand(stream, pos, 2, v);
  return {};
}

}  // namespace

int64_t Bytecode::Size() const {
  return MainFunction->Size() + FileSet->Size() + static_cast<int64_t>(Constants.size());
}

Bytecode Bytecode::Clone() const { return Bytecode{FileSet, MainFunction, Constants}; }

void Bytecode::ReplaceBuiltinModule(const std::string& name, const Ref<ObjectMap>& attrs) {
  for (Obj& c : Constants) {
    auto* m = As<ImmutableMap>(c);
    if (m && ModuleNameOf(*m) == name) c = BuiltinModule(attrs).AsImmutableMap(name);
  }
}

void Bytecode::ReplaceBuiltinModule(const std::string& name, const Ref<ImmutableMap>& module) {
  for (Obj& c : Constants) {
    auto* m = As<ImmutableMap>(c);
    if (m && ModuleNameOf(*m) == name) c = module;
  }
}

kxerr::Error Bytecode::RemoveDuplicates() {
  std::vector<Obj> merged;
  merged.reserve(Constants.size());
  std::vector<int> new_index(Constants.size());
  std::unordered_map<const Object*, int> functions;
  std::unordered_map<std::string, int> modules;
  std::map<int64_t, int> ints;
  std::map<uint64_t, int> floats;  // by bit pattern: every NaN payload stays apart
  std::map<int32_t, int> chars;
  // Keyed by views of the constants, which live until the loop is done.
  std::unordered_map<std::string_view, int> strings;
  auto place = [&](auto& seen, const auto& key, size_t i) {
    auto [it, added] = seen.try_emplace(key, static_cast<int>(merged.size()));
    if (added) merged.push_back(Constants[i]);
    new_index[i] = it->second;
  };
  for (size_t i = 0; i < Constants.size(); ++i) {
    const Obj& c = Constants[i];
    switch (c->kind()) {
      case Kind::kCompiledFunction:
        place(functions, c.get(), i);
        break;
      case Kind::kImmutableMap: {
        std::string key = ModuleNameOf(*As<ImmutableMap>(c));
        if (key.empty()) {
          new_index[i] = static_cast<int>(merged.size());
          merged.push_back(c);
        } else {
          place(modules, key, i);
        }
        break;
      }
      case Kind::kInt:
        place(ints, As<Int>(c)->Value(), i);
        break;
      case Kind::kFloat: {
        double d = As<Float>(c)->Value();
        uint64_t bits;
        static_assert(sizeof bits == sizeof d);
        std::memcpy(&bits, &d, sizeof bits);
        place(floats, bits, i);
        break;
      }
      case Kind::kChar:
        place(chars, As<Char>(c)->Value(), i);
        break;
      case Kind::kString:
        place(strings, std::string_view(As<Str>(c)->Value()), i);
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

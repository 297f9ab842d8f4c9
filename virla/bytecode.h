// A compiled Virla program: its source files, the main function and the
// constant list that every compiled function of the program addresses. Made
// by the compiler; merged, sized, cloned and re-bound by its own operations
// before it is run. Running scripts only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/object.h"
#include "virla/parser/source_file.h"

namespace orvane::virla {

struct Bytecode {
  // The main script's file and every module file added while compiling.
  std::shared_ptr<parser::SourceFileSet> FileSet;
  // The main stream (ending with OpSuspend) and its source map; no
  // parameters, locals or free variables.
  Ref<CompiledFunction> MainFunction;
  // Addressed by OpConstant and OpClosure in every stream of the program.
  std::vector<Obj> Constants;

  // A weight for caches: the main function's Size, the bytes of the source
  // files and one per constant.
  int64_t Size() const;
  // A record sharing the file set and the main function, with a list of its
  // own holding the same constant values.
  virla::Bytecode Clone() const;
  // Puts the immutable map of a builtin module made from attrs in place of
  // every constant that is the module map named name; other records that
  // share the replaced map are not affected.
  void ReplaceBuiltinModule(const std::string& name, const Ref<ObjectMap>& attrs);
  // Puts module itself, an immutable module map the host made once, in place
  // of every constant that is the module map named name.
  void ReplaceBuiltinModule(const std::string& name, const Ref<ImmutableMap>& module);
  // Merges equal constants (functions by identity, module maps by their
  // name, scalars by value) and renumbers every reference in place.
  // REQUIRES: no clone exists yet (the streams are rewritten in place).
  [[nodiscard]] kxerr::Error RemoveDuplicates();
  // The objects of all constants, as CountObjects counts them.
  int64_t CountObjects() const;
  // Listings for people: the main stream, one line per instruction; each
  // constant with its index, text, type and an opaque address, a compiled
  // function followed by its instructions indented by five blanks.
  std::vector<std::string> FormatInstructions() const;
  std::vector<std::string> FormatConstants() const;
};

}  // namespace orvane::virla

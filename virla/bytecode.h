// A compiled Virla program: its source files, the main function and the
// constant list that every compiled function of the program addresses. Made
// by the compiler; merged, sized, cloned and re-bound by its own operations
// before it is run. Running scripts only read it.
#pragma once

#include <memory>
#include <vector>

#include "virla/callables.h"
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
};

}  // namespace orvane::virla

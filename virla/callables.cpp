#include "virla/callables.h"

#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/values.h"
#include "virla/walk.h"

namespace orvane::virla {

void ObjectPtr::VisitRefs(RefVisitor& v) {
  if (slot_) v.Visit(slot_);
}

CompiledFunction::~CompiledFunction() { DropVMCode(Code.load(std::memory_order_acquire)); }

Obj CompiledFunction::Copy() const {
  auto fn = MakeRef<CompiledFunction>();
  fn->Instructions = Instructions;
  if (VMCode* code = Code.load(std::memory_order_acquire)) {
    HoldVMCode(code);
    fn->Code.store(code, std::memory_order_release);
  }
  fn->NumLocals = NumLocals;
  fn->NumParameters = NumParameters;
  fn->VarArgs = VarArgs;
  fn->Free = Free;
  return fn;
}

void CompiledFunction::VisitRefs(RefVisitor& v) {
  for (auto& cell : Free) VisitRef(v, cell);
}

int64_t CompiledFunction::Size() const noexcept {
  return static_cast<int64_t>(SourceMap.size() + Instructions.size() + Free.size());
}

token::Pos CompiledFunction::SourcePos(int ip) const {
  for (; ip >= 0; ip--) {
    auto it = SourceMap.find(ip);
    if (it != SourceMap.end()) return it->second;
  }
  return token::kNoPos;
}

std::string Error::String() const { return DeepString(*this); }
Obj Error::Copy() const { return DeepCopy(*this); }

ObjResult Error::IndexGet(const Obj& index) const {
  const auto key = ToString(index);
  if (!key || *key != "value") return kx::Err(ErrInvalidIndexOnError);
  return value_ ? value_ : UndefinedValue;
}

void Error::VisitRefs(RefVisitor& v) {
  if (value_) v.Visit(value_);
}

}  // namespace orvane::virla

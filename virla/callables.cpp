/*
 * Implements script functions, the table that leads from an instruction back to its source
 * position, and the error value. A function and its copies share one block of VM code, and each
 * holds it until it is destroyed. The VisitRefs methods hand a visitor the references an object
 * holds, passing over empty ones in ObjectPtr and Error.
 */
#include "virla/callables.h"

#include <algorithm>
#include <iterator>

#include "util/kxerr/kxerr.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/values.h"
#include "virla/walk.h"

namespace orvane::virla {

void ObjectPtr::VisitRefs(RefVisitor& v) {
  if (slot_) v.Visit(slot_);
}

CompiledFunction::~CompiledFunction() { DropVMCode(Code.load(std::memory_order_acquire)); }

namespace {

// Compares the instruction only, so the 0 used as position in the searches below has no effect.
bool ByInstruction(const SourcePositions::value_type& a, const SourcePositions::value_type& b) {
  return a.first < b.first;
}

}  // namespace

SourcePositions::SourcePositions(std::initializer_list<value_type> entries) : entries_(entries) {
  // Both searches are binary and need this order, whatever order the entries were given in.
  std::sort(entries_.begin(), entries_.end(), ByInstruction);
}

SourcePositions::const_iterator SourcePositions::find(int ip) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), value_type{ip, 0}, ByInstruction);
  return it != entries_.end() && it->first == ip ? it : entries_.end();
}

token::Pos SourcePositions::at(int ip) const {
  auto it = find(ip);
  kxerr::Assertf(it != end(), "no source position at instruction {}", ip);
  return it->second;
}

// Steps back from the first entry past ip. With entries at 0 and 3, ip 2 gives the entry at 0 and
// ip 3 its own; an ip before the first entry gives kNoPos.
token::Pos SourcePositions::AtOrBefore(int ip) const noexcept {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), value_type{ip, 0}, ByInstruction);
  return it == entries_.begin() ? token::kNoPos : std::prev(it)->second;
}

Obj CompiledFunction::Copy() const {
  auto fn = MakeRef<CompiledFunction>();
  fn->Instructions = Instructions;
  if (VMCode* code = Code.load(std::memory_order_acquire)) {
    // The hold is taken before the pointer is stored, as the copy's destructor will drop one.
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

token::Pos CompiledFunction::SourcePos(int ip) const { return SourceMap.AtOrBefore(ip); }

std::string Error::String() const { return DeepString(*this); }
Obj Error::Copy() const { return DeepCopy(*this); }

ObjResult Error::IndexGet(const Obj& index) const {
  // "value" is the one key an error answers to; an error without a value gives undefined rather
  // than a null reference.
  const auto key = ToString(index);
  if (!key || *key != "value") return kx::Err(ErrInvalidIndexOnError);
  return value_ ? value_ : UndefinedValue;
}

void Error::VisitRefs(RefVisitor& v) {
  if (value_) v.Visit(value_);
}

}  // namespace orvane::virla

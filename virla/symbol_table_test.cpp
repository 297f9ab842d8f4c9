/*
 * Checks slot numbering, lookup depth and capture on chains built from NewSymbolTable with Fork.
 * Depths are compared as text through ShowResolved, where depth is the number of tables climbed.
 * Order matters within a test, since a define raises the counts that later ones start from and a
 * resolve can add captured symbols to the tables it passes.
 */
#include "virla/symbol_table.h"

#include <gtest/gtest.h>

namespace orvane::virla {
namespace {

std::string ShowResolved(const Resolved& r) {
  if (!r.found) return "not found";
  return std::string(r.symbol->Scope) + " " + std::to_string(r.symbol->Index) + " depth " +
         std::to_string(r.depth);
}

TEST(SymbolTableTest, GlobalsAreNumberedByTheRootAndNeverReused) {
  auto root = NewSymbolTable();
  EXPECT_EQ(root->Define("a")->Index, 0);
  EXPECT_EQ(root->Define("b")->Index, 1);
  auto block = root->Fork(true);
  auto c = block->Define("c");
  EXPECT_EQ(c->Scope, ScopeGlobal);
  EXPECT_EQ(c->Index, 2);
  EXPECT_EQ(ShowResolved(block->Resolve("c", false)), "GLOBAL 2 depth 0");
  // c left the block's own count at 0 and raised the root's from 2 to 3, so d gets 3 although c
  // itself cannot be seen from the root.
  EXPECT_EQ(root->Define("d")->Index, 3);
  EXPECT_EQ(root->MaxSymbols(), 4);
  EXPECT_EQ(root->NumGlobals(), 4);
  EXPECT_EQ(ShowResolved(root->Resolve("c", false)), "not found");
  EXPECT_EQ(block->Parent(true), nullptr) << "a block of the global level is at the global level";
}

TEST(SymbolTableTest, BlockLocalsStartAfterTheVisibleOnesAndAreReused) {
  auto root = NewSymbolTable();
  auto fn = root->Fork(false);
  EXPECT_EQ(fn->Define("p")->Index, 0);
  auto first = fn->Fork(true);
  auto x = first->Define("x");
  EXPECT_EQ(x->Scope, ScopeLocal);
  EXPECT_EQ(x->Index, 1);
  EXPECT_EQ(first->Fork(true)->Define("z")->Index, 2);
  // A sibling block adds only fn's count of 1, so y shares slot 1 with x.
  EXPECT_EQ(fn->Fork(true)->Define("y")->Index, 1);
  // z in slot 2 raised fn's maximum to 3, although fn itself defines only p.
  EXPECT_EQ(fn->MaxSymbols(), 3);
  EXPECT_EQ(first->Parent(true), root);
}

TEST(SymbolTableTest, BuiltinsAndGlobalsAreReachedFromAnyDepthWithoutCapture) {
  auto root = NewSymbolTable();
  root->Define("g");
  auto inner = root->Fork(false)->Fork(true)->Fork(false);
  inner->DefineBuiltin(0, "len");
  EXPECT_EQ(ShowResolved(inner->Resolve("len", false)), "BUILTIN 0 depth 3");
  EXPECT_EQ(ShowResolved(inner->Resolve("g", false)), "GLOBAL 0 depth 3");
  EXPECT_TRUE(inner->FreeSymbols().empty());
  EXPECT_EQ(inner->BuiltinSymbols().size(), 1u);
  EXPECT_EQ(ShowResolved(inner->Resolve("nowhere", false)), "not found");
  EXPECT_TRUE(inner->FreeSymbols().empty());
}

TEST(SymbolTableTest, CaptureIsRegisteredInEveryFunctionBetweenUseAndDefinition) {
  auto root = NewSymbolTable();
  auto f = root->Fork(false);
  auto a = f->Define("a");
  a->LocalAssigned = true;
  auto g = f->Fork(false);
  auto h = g->Fork(false);
  // The climb misses in h and g and finds a in f. On the way back g captures a first, then h
  // captures g's new free symbol.
  EXPECT_EQ(ShowResolved(h->Resolve("a", false)), "FREE 0 depth 2");
  ASSERT_EQ(g->FreeSymbols().size(), 1u);
  EXPECT_EQ(g->FreeSymbols()[0], a);
  ASSERT_EQ(h->FreeSymbols().size(), 1u);
  EXPECT_EQ(h->FreeSymbols()[0]->Scope, ScopeFree) << "H captures G's free symbol";
  // The first lookup stored the free symbol in h, so this one stops at depth 0 and captures
  // nothing more.
  EXPECT_EQ(ShowResolved(h->Resolve("a", false)), "FREE 0 depth 0");
  EXPECT_EQ(ShowResolved(g->Resolve("a", false)), "FREE 0 depth 0");
  EXPECT_EQ(h->FreeSymbols().size(), 1u);
  EXPECT_EQ(g->FreeSymbols().size(), 1u);

  // From a block inside a function, the function captures, not the block.
  auto k = f->Fork(false);
  auto block = k->Fork(true);
  EXPECT_EQ(ShowResolved(block->Resolve("a", false)), "FREE 0 depth 2");
  EXPECT_TRUE(block->FreeSymbols().empty());
  EXPECT_EQ(k->FreeSymbols().size(), 1u);
}

TEST(SymbolTableTest, AnUnassignedLocalIsSeenOnlyFromInnerFunctions) {
  auto root = NewSymbolTable();
  auto f = root->Fork(false);
  f->Define("x");
  // The lookup starts in f itself, so the unassigned x is skipped and the climb ends at the root.
  EXPECT_EQ(ShowResolved(f->Resolve("x", false)), "not found");
  EXPECT_EQ(ShowResolved(f->Fork(false)->Resolve("x", false)), "FREE 0 depth 1");
}

}  // namespace
}  // namespace orvane::virla

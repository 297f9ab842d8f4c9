/*
 * Checks the conversions between host values and script values, the object count, and the
 * behaviour of functions, errors, captured cells and the module map. Many checks are about
 * identity and not content: which results share storage with their source, which copies are the
 * same object, and which are new. Comparing two handles with EXPECT_EQ therefore asks whether they
 * are one object, while Equals and String look at the value.
 */
#include "virla/host.h"

#include <gtest/gtest.h>

#include "virla/errors.h"
#include "virla/module_map.h"
#include "virla/testing.h"

namespace orvane::virla {
namespace {

TEST(HostTest, FromInterfaceConvertsEachHostKind) {
  struct Case {
    const char* name;
    HostValue v;
    // The type name is part of the text because the printed value alone can hide a wrong kind: a
    // char and a string both hold letters, and 5 could come from several kinds.
    std::string want;  // type name and text, or the error
  };
  // Folds success and failure into one string, so a single comparison covers both. Errors get the
  // "err:" prefix and cannot be mistaken for a value's text.
  auto shown = [](const ObjResult& r) {
    if (!r) return "err:" + std::string(r.error().Text());
    return (*r)->TypeName() + ":" + (*r)->String();
  };
  const Case cases[] = {
      {"null", HostValue{}, "undefined:<undefined>"},
      {"text", std::string("a"), "string:\"a\""},
      {"int64", int64_t{5}, "int:5"},
      {"int", 6, "int:6"},
      {"char code", char32_t{'A'}, "char:A"},
      {"byte", uint8_t{65}, "char:A"},
      {"float", 1.5, "float:1.5"},
      {"bool", true, "bool:true"},
      {"list", HostList{int64_t{1}, std::string("b")}, "array:[1, \"b\"]"},
      {"map", HostMap{{"k", 2.5}}, "map:{k: 2.5}"},
      {"host error", HostError{"boom"}, "error:error: \"boom\""},
      {"int16", int16_t{1}, "err:cannot convert to object: int16"},
      {"float32", 1.0f, "err:cannot convert to object: float32"},
      {"list with a bad element", HostList{int64_t{1}, uint16_t{2}},
       "err:cannot convert to object: uint16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(FromInterface(c.v)), c.want);
  }
  // Kept out of the table because a function has no useful text to compare; calling it shows that
  // the host code is reached through the object.
  auto fn = FromInterface(NativeFunction([](std::span<const Obj>) -> ObjResult { return I(1); }));
  ASSERT_TRUE(fn);
  EXPECT_EQ((*fn)->TypeName(), "user-function:");
  EXPECT_EQ((*(*fn)->Call({}))->String(), "1");
}

TEST(HostTest, StorageIsSharedWhereThePartsSaySo) {
  auto bytes = std::make_shared<std::string>("ab");
  // The object takes the shared pointer, not the characters, so the write through bytes that
  // follows shows up in b.
  Obj b = *FromInterface(bytes);
  (*bytes)[0] = 'z';
  EXPECT_EQ(b->String(), "zb");
  // Compares pointers: converting back hands out the same buffer and makes no copy of "zb".
  EXPECT_EQ(std::get<SharedBytes>(ToInterface(b)), bytes);

  auto list = MakeRef<ObjectList>(std::vector<Obj>{I(1)});
  Obj a = *FromInterface(list);
  // a was built from this list before the change, and its text follows the list. The map below is
  // filled after its conversion for the same reason.
  list->items[0] = I(7);
  EXPECT_EQ(a->String(), "[7]");
  auto map = MakeRef<ObjectMap>();
  Obj m = *FromInterface(map);
  map->entries["x"] = I(1);
  EXPECT_EQ(m->String(), "{x: 1}");
}

TEST(HostTest, ToInterfaceGivesPlainValues) {
  // An immutable array converts to the same HostList as an ordinary one, so the host side cannot
  // tell them apart.
  auto m = MakeRef<Map>(ObjectMap::Entries{{"a", MakeRef<ImmutableArray>(std::vector<Obj>{I(1), NewChar('x')})}});
  HostValue hv = ToInterface(m);
  const auto& list = std::get<HostList>(std::get<HostMap>(hv).at("a"));
  EXPECT_EQ(std::get<int64_t>(list[0]), 1);
  EXPECT_EQ(std::get<char32_t>(list[1]), U'x');
  // The host message is the error's whole printed form, not its inner value, so converting an
  // error to the host and back does not restore the original.
  EXPECT_EQ(std::get<HostError>(ToInterface(MakeRef<Error>(S("x")))).message, "error: \"x\"");
  EXPECT_TRUE(ToInterface(UndefinedValue).IsNull());
  EXPECT_TRUE(ToInterface(nullptr).IsNull());
  EXPECT_EQ(std::get<bool>(ToInterface(TrueValue)), true);
  Obj fn = MakeRef<BuiltinFunction>("len", nullptr);
  // A function has no plain host form here, so the object itself comes back inside the host value.
  EXPECT_EQ(std::get<Obj>(ToInterface(fn)), fn);
}

TEST(HostTest, CountObjectsAddsElementsValuesAndErrorValues) {
  auto err = MakeRef<Error>(I(4));
  auto v = MakeRef<Array>(std::vector<Obj>{
      I(1), MakeRef<Array>(std::vector<Obj>{I(2), I(3)}),
      MakeRef<Map>(ObjectMap::Entries{{"e", err}})});
  // The outer array 1, the integer 1, the inner array with its two elements 3, the map 1, the
  // error 1 and its value 1 make 8. Map keys are not counted.
  EXPECT_EQ(CountObjects(v), 8);
  EXPECT_EQ(CountObjects(nullptr), 1);
  EXPECT_EQ(CountObjects(S(std::string(100, 'x'))), 1);
}

TEST(CallablesTest, FunctionsErrorsAndCells) {
  auto len = MakeRef<BuiltinFunction>("len", [](std::span<const Obj> args) -> ObjResult {
    return NewInt(static_cast<int64_t>(args.size()));
  });
  EXPECT_EQ(len->TypeName(), "builtin-function:len");
  // Copying a builtin function drops its name, while the user function below keeps it.
  EXPECT_EQ(len->Copy()->TypeName(), "builtin-function:");
  // Functions are not equal even to themselves, so Equals cannot stand in for an identity check.
  EXPECT_FALSE(len->Equals(len));
  Obj args[] = {I(1), I(2)};
  EXPECT_EQ((*len->Call(args))->String(), "2");
  EXPECT_EQ(len->String(), "<builtin-function>");

  auto user = MakeRef<UserFunction>("f", nullptr);
  EXPECT_EQ(user->Copy()->TypeName(), "user-function:f");

  auto e = MakeRef<Error>(S("x"));
  EXPECT_EQ(e->String(), "error: \"x\"");
  EXPECT_TRUE(e->IsFalsy());
  EXPECT_EQ(MakeRef<Error>()->String(), "error");
  EXPECT_EQ(*e->IndexGet(S("value")), e->Value());
  EXPECT_EQ(e->IndexGet(S("message")).error(), ErrInvalidIndexOnError);
  EXPECT_EQ(e->IndexGet(I(1)).error(), ErrInvalidIndexOnError);
  EXPECT_EQ(MakeRef<Error>()->Copy()->String(), "error");
  EXPECT_TRUE(e->Equals(e));
  // Errors compare by identity: the copy holds the same text and still differs.
  EXPECT_FALSE(e->Equals(e->Copy()));

  auto cell = MakeRef<ObjectPtr>(I(1));
  EXPECT_EQ(cell->TypeName(), "<free-var>");
  EXPECT_EQ(cell->String(), "free-var");
  EXPECT_FALSE(cell->IsFalsy());
  EXPECT_TRUE(MakeRef<ObjectPtr>()->IsFalsy());
  // Copying a cell gives back the cell, so closures that share a captured variable go on sharing
  // it after a copy.
  EXPECT_EQ(cell->Copy(), Obj(cell));
}

TEST(CallablesTest, CompiledFunctionCopySizeAndSourcePositions) {
  auto fn = MakeRef<CompiledFunction>();
  fn->Instructions = "\x01\x02\x03\x04\x05";
  fn->NumLocals = 2;
  fn->SourceMap = {{0, 10}, {3, 30}};
  fn->Free.push_back(MakeRef<ObjectPtr>(I(1)));
  // Two locals, five instruction bytes and one captured cell.
  EXPECT_EQ(fn->Size(), 2 + 5 + 1);
  EXPECT_EQ(fn->SourcePos(3), 30);
  // A position without an entry takes the nearest earlier one: 4 falls back to 3 and gives 30,
  // while 2 falls back to 0 and gives 10. Before the first entry there is no position.
  EXPECT_EQ(fn->SourcePos(4), 30);
  EXPECT_EQ(fn->SourcePos(2), 10);
  EXPECT_EQ(fn->SourcePos(-1), token::kNoPos);
  Obj copy = fn->Copy();
  auto* c = As<CompiledFunction>(copy);
  EXPECT_TRUE(c->SourceMap.empty());
  EXPECT_EQ(c->SourcePos(4), token::kNoPos);
  EXPECT_EQ(c->Free[0], fn->Free[0]) << "cells are shared";
  EXPECT_EQ(c->NumLocals, 2);
  EXPECT_FALSE(fn->Equals(fn));
}

TEST(ModuleMapTest, ImportsLookupsAndCopies) {
  // The stored "__module_name__" is deliberately an integer, so the test can see that Import
  // replaces it with the name it was given.
  auto attrs = MakeRef<ObjectMap>(ObjectMap::Entries{
      {"f", MakeRef<BuiltinFunction>("f", nullptr)}, {"__module_name__", I(1)}});
  auto mm = NewModuleMap();
  mm->AddBuiltinModule("os", attrs);
  mm->AddSourceModule("lib", std::make_shared<std::string>("x := 1"));
  EXPECT_EQ(mm->Len(), 2u);
  EXPECT_EQ(mm->GetSourceModule("os"), nullptr);
  EXPECT_EQ(mm->GetBuiltinModule("lib"), nullptr);
  EXPECT_NE(mm->Get("os"), nullptr);
  EXPECT_EQ(mm->Get("none"), nullptr);
  EXPECT_EQ(mm->GetBuiltinModule("os")->Attrs, attrs) << "the map itself, not a copy";

  auto first = std::get<Obj>(*mm->Get("os")->Import("os"));
  auto second = std::get<Obj>(*mm->Get("os")->Import("os"));
  EXPECT_NE(first, second);
  EXPECT_EQ(first->TypeName(), "immutable-map");
  EXPECT_EQ((*first->IndexGet(S("__module_name__")))->String(), "\"os\"");
  // Each import copies the module's values as well as the map around them, so two imports share no
  // function object.
  EXPECT_NE(*first->IndexGet(S("f")), *second->IndexGet(S("f")));
  EXPECT_EQ(*std::get<SharedBytes>(*mm->Get("lib")->Import("anything")), "x := 1");

  auto copy = mm->Copy();
  copy->Remove("os");
  // Removing an absent name does nothing.
  copy->Remove("missing");
  EXPECT_NE(mm->Get("os"), nullptr);
  EXPECT_EQ(copy->Len(), 1u);

  auto other = NewModuleMap();
  other->AddSourceModule("os", std::make_shared<std::string>("y"));
  mm->AddMap(*other);
  // AddMap replaces an entry of the same name even when the kind differs: "os" was a builtin
  // module and is now a source module.
  EXPECT_NE(mm->GetSourceModule("os"), nullptr);
  EXPECT_EQ(NewModuleMap()->Len(), 0u);
}

}  // namespace
}  // namespace orvane::virla

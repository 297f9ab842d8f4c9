/*
 * Builds a snapshot of one loop from the resource store and answers questions about what is left
 * to do for it. ReadForLoop delegates to readLoop, which decodes the settings, then the progress
 * record from the metadata, and then walks the loop's live fields, following the argument fields
 * into the resources they refer to. The predicates and RemainDynamicArgs compute purely from that
 * snapshot and touch no transaction. They compare the lock flags read from the arguments with the
 * progress in KVState, so their answers are as old as the read.
 */
#include "platform/core/inserver/forloop/view.h"

#include <fmt/format.h>

#include "platform/core/inserver/forloop/forloop.h"
#include "platform/db/codec.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::inserver::forloop {
namespace {

namespace itx = interfaces::itx;

// What the loop reads of each argument resource.
struct Args {
  model::ResourceInfo info;
  std::vector<model::FieldInfo> fields;
};

kx::Result<Args> readArgs(itx::Tx& tx, model::ResourceID id) {
  Args a;
  auto info = tx.GetResourceInfo(id, {.ResolveDuplicates = false});
  if (!info) return kx::Err(info.error());
  a.info = std::move(*info);
  auto fields = tx.GetFields(id);
  if (!fields) return kx::Err(fields.error());
  for (model::FieldInfo& f : *fields) {
    // Deleted fields are dropped here, so the name sets and the field walk in readLoop see live
    // fields only.
    if (!f.IsDeleted()) a.fields.push_back(std::move(f));
  }
  return a;
}

std::set<std::string> namesOf(const std::vector<model::FieldInfo>& fields) {
  std::set<std::string> names;
  for (const model::FieldInfo& f : fields) names.insert(f.ID().Name());
  return names;
}

// Where the loop keeps what it read of one argument resource.
struct ArgsInto {
  // References into the caller's ForLoop (or a local), so a value of this type must not outlive
  // the call it is built for.
  model::ResourceID& id;
  model::ResourceType& type;
  bool& inputs_locked;
  std::set<std::string>& field_names;
};

// Reads the argument resource id into out; its live fields.
kx::Result<std::vector<model::FieldInfo>> readArgsInto(itx::Tx& tx, model::ResourceID id,
                                                       ArgsInto out) {
  auto args = readArgs(tx, id);
  if (!args) return kx::Err(kxerr::Wrap(args.error(), "cannot read info and fields map"));
  // Written only after both reads succeeded: on an error the caller's members keep their former
  // values. The names are collected before the fields are moved out to the caller.
  out.id = id;
  out.type = args->info.Type();
  out.inputs_locked = args->info.IsInputsLocked();
  out.field_names = namesOf(args->fields);
  return std::move(args->fields);
}

// A loop without a progress record is no error: state is left as the caller passed it, which for
// readLoop is the default ForLoopKVState.
kxerr::Error readState(itx::Tx& tx, model::ResourceID id, ForLoopKVState& state) {
  auto md = tx.ResourceMetadata(id, {.ResolveDuplicates = false});
  if (!md) return md.error();
  db::Raw32 raw;
  auto found = (*md)->GetValueIfExists(db::String8(kStateKey),
                                       [&](db::ByteView b) { return raw.UnmarshalBinary(b); });
  if (!found) return found.error();
  if (!*found) return {};
  return DecodeState(
      std::string_view(reinterpret_cast<const char*>(raw.value.data()), raw.value.size()), state);
}

kx::Result<ForLoop> readLoop(itx::Tx& tx, model::ResourceID id) {
  ForLoop loop;
  loop.ID = id;
  auto self = readArgs(tx, id);
  if (!self) {
    if (kxerr::Is(self.error(), itx::ErrResourceNotExists)) return kx::Err(ErrForLoopDoesNotExists);
    return kx::Err(kxerr::Wrap(self.error(), "cannot read info and fields"));
  }
  // A deleted resource can still be readable, so it gets the same error as a missing one and
  // callers test for one case.
  if (self->info.IsDeleted()) return kx::Err(ErrForLoopDoesNotExists);
  const db::Bytes* data = self->info.Data();
  // A resource without data is decoded as empty text, so DecodeSettings alone decides whether that
  // is acceptable.
  const std::string_view text =
      data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
           : std::string_view();
  if (kxerr::Error err = DecodeSettings(text, loop.Settings)) {
    return kx::Err(kxerr::Wrapf(err, "cannot unmarshal settings '{}'", text));
  }
  if (kxerr::Error err = readState(tx, id, loop.KVState)) {
    return kx::Err(kxerr::Wrap(err, "cannot get state from metadata"));
  }
  bool haveStatic = false;
  bool haveDynamic = false;
  for (const model::FieldInfo& f : self->fields) {
    const std::string& name = f.ID().Name();
    // Checked before the names, so any output field with a value counts as an output map.
    // "outputs/sum" is stored under "sum"; a name without the prefix is kept whole.
    if (f.FieldType() == model::FieldTypeOutput && f.HasValue()) {
      std::string_view outName = name;
      if (outName.starts_with(kOutputPrefix)) outName.remove_prefix(kOutputPrefix.size());
      loop.OutputMaps[std::string(outName)] = f.Value();
    } else if (name == "subscription") {
      loop.SubscriptionFID = f.ID();
      loop.SubscriptionValue = model::SubscriptionID(f.Value().Uint64());
    } else if (name == "staticArgs") {
      // A field that exists but has no value yet gives the same error as an absent field, which is
      // caught after the walk.
      if (!f.HasValue()) return kx::Err(ErrNoStaticArgs);
      haveStatic = true;
      // ArgsInto needs somewhere to put the type, but the loop does not keep the type of its
      // static arguments.
      model::ResourceType staticType;
      auto fields = readArgsInto(tx, f.Value(),
                                 {loop.StaticArgsID, staticType, loop.AreStaticArgsInputsLocked,
                                  loop.StaticArgsFieldNames});
      if (!fields) return kx::Err(fields.error());
      for (const model::FieldInfo& sf : *fields) {
        // Without a match that has a value, NestedStaticArgsID stays unset, and
        // ShouldSubscribeToStaticArgsInputs relies on this to know that the nested resource is
        // still to come.
        if (loop.Settings.nested_field_name.empty() ||
            sf.ID().Name() != loop.Settings.nested_field_name || !sf.HasValue()) {
          continue;
        }
        auto nested = readArgsInto(tx, sf.Value(),
                                   {loop.NestedStaticArgsID, loop.NestedStaticArgsType,
                                    loop.AreNestedStaticArgsLocked, loop.NestedStaticArgs});
        if (!nested) return kx::Err(nested.error());
      }
    } else if (name == "dynamicArgs") {
      if (!f.HasValue()) return kx::Err(ErrNoMap);
      haveDynamic = true;
      auto fields = readArgsInto(tx, f.Value(),
                                 {loop.DynamicArgsID, loop.DynamicArgsType,
                                  loop.AreDynamicArgsInputsLocked, loop.DynamicArgs});
      if (!fields) return kx::Err(fields.error());
    } else {
      // The walk is strict: a new kind of field on the loop needs its own branch above, or every
      // read of such a loop fails.
      return kx::Err(kxerr::Newf("unknown field: {}", kxfmt::Quote(f.String())));
    }
  }
  if (!haveStatic) return kx::Err(ErrNoStaticArgs);
  if (!haveDynamic) return kx::Err(ErrNoMap);
  return loop;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool ForLoop::ShouldSubscribeToStaticArgs() const {
  return !AreStaticArgsInputsLocked && !KVState.static_args_inputs_locked_filter_exists;
}
// Excludes ShouldSubscribeToNestedArgs: this one needs NestedStaticArgsID unset, the other needs
// it set, so at most one of them holds for a given snapshot.
bool ForLoop::ShouldSubscribeToStaticArgsInputs() const {
  return Settings.mode == kModeNested && !NestedStaticArgsID.IsSet() &&
         !KVState.static_args_input_set_filter_exists;
}
bool ForLoop::ShouldSubscribeToNestedArgs() const {
  // Only a known resource can be watched: until the static arguments name
  // it, their own filter is what reports it.
  return Settings.mode == kModeNested && NestedStaticArgsID.IsSet() && !AreNestedStaticArgsLocked &&
         !KVState.nested_static_args_filter_exists;
}
bool ForLoop::ShouldSubscribeToDynamicArgs() const {
  return !AreDynamicArgsInputsLocked && !KVState.dynamic_args_filter_exists;
}

// With DynamicArgs {a, b, c} and b processed, the result is a, c. The order comes from iterating
// the sorted set, not from the order in which arguments were processed.
std::vector<std::string> ForLoop::RemainDynamicArgs() const {
  std::vector<std::string> out;
  for (const std::string& name : DynamicArgs) {
    if (!contains(KVState.processed_dynamic_args, name)) out.push_back(name);
  }
  return out;
}

// Prints the sizes of the dynamic and processed argument lists rather than their names, which
// keeps the record short for loops with many arguments.
std::string ForLoop::String() const {
  return fmt::format(
      "ForLoop{{ID:{} Mode:{} StaticArgsID:{} StaticArgsLocked:{} NestedStaticArgsID:{} "
      "NestedLocked:{} "
      "DynamicArgsID:{} DynamicArgs:{} DynamicArgsLocked:{} Processed:{} Subscription:{}}}",
      ID.String(), Settings.mode, StaticArgsID.String(), AreStaticArgsInputsLocked,
      NestedStaticArgsID.String(), AreNestedStaticArgsLocked, DynamicArgsID.String(),
      DynamicArgs.size(), AreDynamicArgsInputsLocked, KVState.processed_dynamic_args.size(),
      SubscriptionValue.String());
}

kx::Result<ForLoop> ReadForLoop(itx::Tx& tx, const kxlog::Logger& logger, model::ResourceID id) {
  auto loop = readLoop(tx, id);
  if (!loop) return kx::Err(kxerr::Wrap(loop.error(), "cannot read for loop"));
  logger.Info("ForLoop resource was read", kxlog::String("resource", loop->String()));
  return loop;
}

}  // namespace orvane::core::inserver::forloop

// The graph that a loop builds: output maps, bodies, the bodies' future
// outputs. Everything runs inside the loop handler's transaction.
#include <utility>

#include "platform/core/inserver/forloop/view.h"
#include "util/kxjson/canonical.h"

namespace orvane::core::inserver::forloop {
namespace {

namespace itx = interfaces::itx;

// The get-field resource through which a body's output reaches its map.
const model::ResourceType kGetFieldType("json/getField", "1");

// The inputs planned for one body: by name, what each refers to; the inputs
// of its nested map; the body input that receives that map.
// NOLINTBEGIN(readability-identifier-naming): the plan's names as they are known
struct BodyInputs {
  // Keyed by field name, so a name assigned twice keeps the later reference and createInputs makes
  // its fields in name order.
  std::map<std::string, model::Reference> Inputs;
  std::map<std::string, model::Reference> NestedInputs;
  // Stays empty in usual mode; makeBody builds a nested map only when it is set.
  std::string NestedName;
};
// NOLINTEND(readability-identifier-naming)

BodyInputs planInputs(const ForLoop& loop, const std::string& dynamicArg) {
  // References point at the fields of the argument resources, not at their values, so nothing is
  // read here. With static "ref" and dynamic field "item", argument "s1" gives a usual body ref
  // and item, item referring to field "s1" of the dynamic arguments. In nested mode item moves
  // into the nested map.
  BodyInputs p;
  const model::Reference dynamicRef = loop.DynamicArgsID.Field(dynamicArg).Reference();
  for (const std::string& name : loop.StaticArgsFieldNames) {
    p.Inputs[name] = loop.StaticArgsID.Field(name).Reference();
  }
  if (loop.Settings.mode == kModeUsual) {
    // Assigned after the static arguments, so the dynamic one wins if both use the same name.
    p.Inputs[loop.Settings.dynamic_arg_field_name] = dynamicRef;
    return p;
  }
  // The names are complete only once the nested arguments are locked; the controller makes no
  // nested body before that.
  for (const std::string& name : loop.NestedStaticArgs) {
    p.NestedInputs[name] = loop.NestedStaticArgsID.Field(name).Reference();
  }
  p.NestedInputs[loop.Settings.dynamic_arg_field_name] = dynamicRef;
  p.NestedName = loop.Settings.nested_field_name;
  return p;
}

// Stops at the first failure and leaves the fields made so far; the loop handler then discards its
// transaction.
kxerr::Error createInputs(itx::Tx& tx, model::ResourceID rid, const std::map<std::string, model::Reference>& inputs) {
  for (const auto& [name, ref] : inputs) {
    const model::FieldID fid = rid.Field(name);
    if (kxerr::Error err = tx.CreateField(fid, model::FieldTypeInput)) return err;
    if (kxerr::Error err = tx.AssignFieldRef(fid, ref)) return err;
  }
  return {};
}

kx::Result<model::ResourceID> createNestedMap(itx::Tx& tx, const ForLoop& loop, const BodyInputs& plan) {
  auto id = tx.CreateStructResource(loop.NestedStaticArgsType, {});
  if (!id) return kx::Err(id.error());
  if (kxerr::Error err = createInputs(tx, *id, plan.NestedInputs)) return kx::Err(err);
  // Both sides are locked at once because the map gets all its fields here, unlike an output map,
  // which grows with each body.
  if (kxerr::Error err = tx.LockInputs(*id)) return kx::Err(err);
  if (kxerr::Error err = tx.LockOutputs(*id)) return kx::Err(err);
  return *id;
}

// For output "x" the result is {"fieldName":"x","fieldType":"Output"}; AppendString supplies the
// quotes around the name.
db::Bytes watchSettings(const std::string& outputName) {
  std::string out = "{\"fieldName\":";
  kxjson::AppendString(out, outputName);
  out.append(",\"fieldType\":\"Output\"}");
  return db::Bytes(out.begin(), out.end());
}

kx::Result<Body> makeBody(itx::Tx& tx, const ForLoop& loop, const std::string& dynamicArg) {
  const ForLoopSettings& s = loop.Settings;
  const model::ResourceType bodyType(s.body_resource_type.name, s.body_resource_type.version);
  // Without body_data the optional stays empty, which differs from passing data of zero length.
  std::optional<db::Bytes> data;
  if (s.body_data) data = db::Bytes(s.body_data->begin(), s.body_data->end());
  auto id = s.body_ephemeral ? tx.CreateEphemeralResource(bodyType, {.Data = data})
                             : tx.CreateStructResource(bodyType, {.Data = data});
  if (!id) return kx::Err(id.error());
  Body body;
  body.ID = *id;

  BodyInputs plan = planInputs(loop, dynamicArg);
  if (!plan.NestedName.empty()) {
    auto nested = createNestedMap(tx, loop, plan);
    if (!nested) return kx::Err(kxerr::Wrap(nested.error(), "cannot create a map of resources"));
    // Must precede createInputs, which turns the finished plan into fields just before the body's
    // inputs are locked.
    plan.Inputs[plan.NestedName] = nested->Reference();
  }
  if (kxerr::Error err = createInputs(tx, body.ID, plan.Inputs)) return kx::Err(err);
  if (kxerr::Error err = tx.LockInputs(body.ID)) return kx::Err(err);

  for (const std::string& output : s.output_names.value_or(std::vector<std::string>{})) {
    auto future = tx.CreateEphemeralResource(kGetFieldType, {.Data = watchSettings(output)});
    if (!future) return kx::Err(future.error());
    if (kxerr::Error err = tx.AssignFieldResourceRef(future->Field("resource"), body.ID)) return kx::Err(err);
    // Only the field's identifier is kept; its value may come long after this transaction, once
    // the body has run.
    body.Outputs[output] = future->Field("result");
  }
  return body;
}

}  // namespace

// Runs before each batch of bodies, so maps found on the loop are reused and only absent ones are
// created.
kxerr::Error GetOrCreateOutputMaps(itx::Tx& tx, ForLoop& loop) {
  kxerr::Error err = [&]() -> kxerr::Error {
    std::map<std::string, model::ResourceID> maps;
    for (const std::string& name : loop.Settings.output_names.value_or(std::vector<std::string>{})) {
      if (auto it = loop.OutputMaps.find(name); it != loop.OutputMaps.end()) {
        maps[name] = it->second;
        continue;
      }
      auto id = tx.CreateStructResource(loop.DynamicArgsType, {});
      if (!id) return id.error();
      // Inputs stay open: PutBodyOutputs adds one per dynamic argument, and LockOutputMaps closes
      // them.
      if (kxerr::Error e = tx.LockOutputs(*id)) return e;
      const model::FieldID out = loop.ID.Field(std::string(kOutputPrefix) + name);
      if (kxerr::Error e = tx.CreateField(out, model::FieldTypeOutput)) return e;
      if (kxerr::Error e = tx.AssignFieldResourceRef(out, *id)) return e;
      maps[name] = *id;
    }
    // Follows the creation of every output field, since the lock ends the adding of outputs to the
    // loop.
    if (kxerr::Error e = tx.LockOutputs(loop.ID)) return e;
    // Reached only on success; an earlier return leaves the loop's maps as they were.
    loop.OutputMaps = std::move(maps);
    return {};
  }();
  return err ? kxerr::Wrap(err, "cannot get or create output maps") : kxerr::Error();
}

kx::Result<Body> MakeBody(itx::Tx& tx, const kxlog::Logger& logger, const ForLoop& loop,
                          const std::string& dynamicArg) {
  auto body = makeBody(tx, loop, dynamicArg);
  if (!body) return kx::Err(kxerr::Wrap(body.error(), "cannot create a body of the template"));
  logger.Debug("body created", kxlog::String("dynamicArg", dynamicArg), kxlog::String("bodyID", body->ID.String()));
  return body;
}

// With arguments "a" and "b" and output "x", map x ends up with inputs "a" and "b", each referring
// to the result field of its own body.
kxerr::Error PutBodyOutputs(itx::Tx& tx, const Body& body, const std::map<std::string, model::ResourceID>& outputMaps,
                            const std::string& dynamicArg) {
  for (const auto& [output, mapID] : outputMaps) {
    auto it = body.Outputs.find(output);
    if (it == body.Outputs.end()) continue;
    const model::FieldID fid = mapID.Field(dynamicArg);
    kxerr::Error err = tx.CreateField(fid, model::FieldTypeInput);
    if (!err) err = tx.AssignFieldFieldRef(fid, it->second);
    if (err) return kxerr::Wrap(err, "cannot set body outputs to output maps");
  }
  return {};
}

// Called once the dynamic arguments are locked and the remaining bodies are linked; with no
// arguments at all the maps are locked empty.
kxerr::Error LockOutputMaps(itx::Tx& tx, const std::map<std::string, model::ResourceID>& outputMaps) {
  for (const auto& [output, mapID] : outputMaps) {
    if (kxerr::Error err = tx.LockInputs(mapID)) return kxerr::Wrap(err, "cannot lock output maps");
  }
  return {};
}

}  // namespace orvane::core::inserver::forloop

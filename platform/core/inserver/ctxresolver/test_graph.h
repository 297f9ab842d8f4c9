// Test support: block contexts and resolve requests written straight into a
// real core through engine transactions, as a client's transaction would
// leave them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/ids.h"
#include "qxapi/kinds/catalogue.h"

namespace orvane::core::inserver::ctxresolver::testing {

struct ContextSpec {
  std::vector<std::pair<std::string, model::ResourceID>> parents;  // field name, parent (0: unset)
  std::vector<std::pair<std::string, std::string>> specs;  // base name, spec JSON ("": unset)
  std::string block_id;                                    // "" leaves "id" out
  bool lock = true;
};

class Graph {
 public:
  explicit Graph(interfaces::itx::Tx& tx) : tx_(tx) {}

  model::ResourceID End() {
    model::ResourceID id =
        Keep(Must(tx_.CreateStructResource(toModel(kinds::BContextEndV1Type), {})));
    MustOK(tx_.LockInputs(id));
    return id;
  }

  model::ResourceID Context(const ContextSpec& s) {
    model::ResourceID id = Keep(Must(tx_.CreateStructResource(toModel(kinds::BContextV1Type), {})));
    for (const auto& [name, parent] : s.parents) Input(id, name, parent);
    if (!s.block_id.empty()) Input(id, "id", Value(kinds::JsonV1Type, "\"" + s.block_id + "\""));
    for (const auto& [name, spec] : s.specs) AddValue(id, name, spec);
    if (s.lock) MustOK(tx_.LockInputs(id));
    return id;
  }

  // values/NAME.spec (unset for an empty spec) and values/NAME.data.
  void AddValue(model::ResourceID ctx, const std::string& name, const std::string& spec) {
    Input(ctx, "values/" + name + ".spec",
          spec.empty() ? model::ResourceID() : Value(kinds::BObjectSpecV1Type, spec));
    Input(ctx, "values/" + name + ".data", Value(kinds::JsonV1Type, "\"data of " + name + "\""));
  }

  // A request with its fields made here (no schema is registered without
  // the controller) or by the schema (withFields false).
  model::ResourceID Request(const qxapi::ResourceType& type, model::ResourceID start,
                            const std::string& data, bool withFields) {
    // Ephemeral, as clients make them: a deduplicated resource could not take
    // outputs before its whole chain is final.
    interfaces::itx::CreateEphemeralResourceOptions o;
    o.Data = db::Bytes(data.begin(), data.end());
    model::ResourceID id = Keep(Must(tx_.CreateEphemeralResource(toModel(type), o)));
    if (withFields) {
      MustOK(tx_.CreateField(id.Field("ctx"), model::FieldTypeInput));
      for (const char* out : {"data", "spec", "address"}) {
        if (type == kinds::BResolveChoiceV1Type && std::string(out) == "address") continue;
        MustOK(tx_.CreateField(id.Field(out), model::FieldTypeOutput));
      }
    }
    if (start.IsSet()) MustOK(tx_.AssignFieldResourceRef(id.Field("ctx"), start));
    MustOK(tx_.LockInputs(id));
    return id;
  }

  void Input(model::ResourceID id, const std::string& name, model::ResourceID value) {
    MustOK(tx_.CreateField(id.Field(name), model::FieldTypeInput));
    if (value.IsSet()) MustOK(tx_.AssignFieldResourceRef(id.Field(name), value));
  }

  model::ResourceID Value(const qxapi::ResourceType& type, const std::string& data) {
    return Must(tx_.GetOrCreateValueResource(toModel(type), db::Bytes(data.begin(), data.end())));
  }

  void SetError(model::ResourceID id) {
    MustOK(tx_.SetResourceError(id, Must(tx_.CreateError("broken on purpose"))));
  }

  // A root holds every resource made here, as a client's would: what
  // nothing refers to is collected.
  model::ResourceID Keep(model::ResourceID id) {
    if (!holder_.IsSet()) holder_ = Must(tx_.CreateRoot(model::ResourceType("test/holder", "1")));
    const model::FieldID f = holder_.Field("keep/" + id.String());
    MustOK(tx_.CreateField(f, model::FieldTypeDynamic));
    MustOK(tx_.AssignFieldResourceRef(f, id));
    return id;
  }

  template <class T>
  static T Must(kx::Result<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.has_value() ? *r : T();
  }
  static void MustOK(const kxerr::Error& err) { EXPECT_FALSE(err) << err.Text(); }

  interfaces::itx::Tx& tx() { return tx_; }
  // The root that holds what this graph made (unset before the first).
  model::ResourceID Holder() const { return holder_; }

 private:
  interfaces::itx::Tx& tx_;
  model::ResourceID holder_;
};

// A spec JSON with just a name.
inline std::string Spec(const std::string& name) { return "{\"name\":\"" + name + "\"}"; }

}  // namespace orvane::core::inserver::ctxresolver::testing

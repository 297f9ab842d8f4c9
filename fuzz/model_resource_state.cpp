// Resource state records and their keys, as stored.
#include "fuzz/record_fuzz.h"
#include "platform/model/resource_state.h"

namespace {

using Kinds = orvane::fuzz::Records<orvane::model::ResourceState, orvane::model::ResourceStateKey>;

}  // namespace

// Only the entry point comes from the macro, since the seeds below need hand-built states.
ORVANE_FUZZ_RECORDS_ENTRY(Kinds)

std::vector<std::string> OrvaneFuzzSeeds() {
  using namespace orvane;
  const model::ResourceType type("kind", "1");
  const db::Time now = db::Time::FromUnixMilli(1700000000000);
  // The three states carry selector 0 and the key selector 1, their types' positions in Kinds, so
  // Run returns each seed to its own check.
  return {Kinds::Seed(model::NewRootResourceState(type, db::Bytes{'{', '}'}, now)),
          Kinds::Seed(model::NewStructuralResourceState(type, std::nullopt, now)),
          Kinds::Seed(model::NewEphemeralResourceState(type, db::Bytes{1, 2, 3}, now)),
          Kinds::Seed(model::ResourceStateKey(model::ResourceID(7)))};
}

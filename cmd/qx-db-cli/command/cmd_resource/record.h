// The printed resource record that get, list and refs share, and the loading
// of a resource's fields it is made of. Internal to the resource commands.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cmd/qx-db-cli/command/shared/driver.h"
#include "platform/model/field_state.h"
#include "platform/model/ids.h"
#include "platform/model/resource_state.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/json.h"

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::command::cmd_resource {

// A resource's field states in stored key order.
using FieldStates = std::vector<std::pair<model::FieldID, model::FieldState>>;

// Every field state of rID; the first key or value that cannot be read ends
// it with that error.
kx::Result<FieldStates> listResourceFields(const shared::Driver& drv, model::ResourceID rID);

// The record before printing, object keys sorted as the printed line has
// them. Neither info nor state wanted means state. A refCount of 0 is left
// out.
kxjson::Json newCliResourceState(model::ResourceID rID, const FieldStates& fields, uint64_t refCount,
                                 bool showInfo, bool showState, const model::ResourceState& state);

// One record line on standard output.
void printResourceState(model::ResourceID rID, const FieldStates& fields, uint64_t refCount, bool showInfo,
                        bool showState, const model::ResourceState& state);

// The resource a command names: a non-empty name is looked up, else the
// first argument is parsed. Failures are reported; nothing then.
std::optional<model::ResourceID> chooseResource(const shared::Driver& drv, const std::string& name,
                                                const std::vector<std::string>& args);

// A resource's reference count; a resource nobody holds has no counter
// record, which counts as 0.
kx::Result<uint64_t> refCount(const shared::Driver& drv, model::ResourceID rID);

}  // namespace orvane::qxdbcli::command::cmd_resource

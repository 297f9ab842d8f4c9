// The controller's view of one loop, read afresh in every transaction, and
// the graph-building steps that work on it: the output maps, one body per
// dynamic argument with its future outputs, and the maps' final lock.
//
// Thread safety: a view belongs to the transaction it was read in; the
// functions run on that transaction's thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/core/inserver/forloop/settings.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::forloop {

// The prefix of the loop's output fields, one per output name.
inline constexpr std::string_view kOutputPrefix = "outputs/";
// The metadata key of the progress record (a String8; the value a Raw32).
inline constexpr std::string_view kStateKey = "ForLoop/State";

// The members keep the names the loop's view is known by.
// NOLINTBEGIN(readability-identifier-naming)
struct ForLoop {
  model::ResourceID ID;
  ForLoopSettings Settings;
  std::map<std::string, model::ResourceID> OutputMaps;  // by output name
  std::set<std::string> StaticArgsFieldNames;
  model::ResourceID StaticArgsID;
  bool AreStaticArgsInputsLocked = false;
  std::set<std::string> NestedStaticArgs;
  model::ResourceID NestedStaticArgsID;  // unset when there is none
  model::ResourceType NestedStaticArgsType;
  bool AreNestedStaticArgsLocked = false;
  std::set<std::string> DynamicArgs;
  model::ResourceID DynamicArgsID;
  model::ResourceType DynamicArgsType;
  bool AreDynamicArgsInputsLocked = false;
  ForLoopKVState KVState;
  model::FieldID SubscriptionFID;
  model::SubscriptionID SubscriptionValue;  // 0 when none
  bool SubscriptionJustCreated = false;

  bool IsSubscriptionExists() const { return SubscriptionValue.Uint64() != 0; }
  void SetSubscription(model::SubscriptionID sub) {
    SubscriptionValue = sub;
    SubscriptionJustCreated = true;
  }
  bool ShouldSubscribeToStaticArgs() const;
  bool ShouldSubscribeToStaticArgsInputs() const;
  bool ShouldSubscribeToNestedArgs() const;
  bool ShouldSubscribeToDynamicArgs() const;
  // The dynamic arguments without a body yet, in name order.
  std::vector<std::string> RemainDynamicArgs() const;
  // For log records.
  std::string String() const;
};
// NOLINTEND(readability-identifier-naming)

// Reads the loop id in tx. Errors wrapped "cannot read for loop";
// ErrForLoopDoesNotExists when it is gone, ErrNoStaticArgs and ErrNoMap for
// a loop without those arguments.
kx::Result<ForLoop> ReadForLoop(interfaces::itx::Tx& tx, const kxlog::Logger& logger, model::ResourceID id);

// One body: its resource and, by output name, the field that will hold that
// output of it.
struct Body {
  model::ResourceID ID;
  std::map<std::string, model::FieldID> Outputs;
};

// Afterwards loop.OutputMaps holds one map per output name and the loop's
// outputs are locked.
[[nodiscard]] kxerr::Error GetOrCreateOutputMaps(interfaces::itx::Tx& tx, ForLoop& loop);
kx::Result<Body> MakeBody(interfaces::itx::Tx& tx, const kxlog::Logger& logger, const ForLoop& loop,
                          const std::string& dynamicArg);
[[nodiscard]] kxerr::Error PutBodyOutputs(interfaces::itx::Tx& tx, const Body& body,
                                          const std::map<std::string, model::ResourceID>& outputMaps,
                                          const std::string& dynamicArg);
[[nodiscard]] kxerr::Error LockOutputMaps(interfaces::itx::Tx& tx,
                                          const std::map<std::string, model::ResourceID>& outputMaps);

}  // namespace orvane::core::inserver::forloop

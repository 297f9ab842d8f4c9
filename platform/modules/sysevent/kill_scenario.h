// The scenario of the kill test, shared by the test and its helper: one
// client commit with kStates state-change events, each of whose handlers
// fires two more events, so that a kill after a few handler commits leaves
// events carried out, events pending and events not yet fired.
#pragma once

#include <vector>

#include "platform/modules/sysevent/test_engine.h"

namespace orvane::modules::sysevent::testing {

inline constexpr int kStates = 8;
// Handler commits before the helper kills itself.
inline constexpr int kKillAfterCommits = 5;

inline std::vector<EventPtr> ScenarioClientEvents() {
  std::vector<EventPtr> out;
  for (int i = 1; i <= kStates; ++i) out.push_back(StateChanged(i));
  return out;
}

// Every event the scenario ever carries out.
inline std::vector<EventPtr> ScenarioAllEvents() {
  std::vector<EventPtr> out;
  for (int i = 1; i <= kStates; ++i) {
    out.push_back(StateChanged(i));
    out.push_back(SingleDuplicate(i));
    out.push_back(FieldChanged(i, "f"));
  }
  return out;
}

inline void ScriptScenario(Engine& e) {
  for (int i = 1; i <= kStates; ++i) e.Fires(StateChanged(i), {SingleDuplicate(i), FieldChanged(i, "f")});
}

}  // namespace orvane::modules::sysevent::testing

// Test-only: the scenario of the engine's kill test, shared by the test and
// its helper: one client commit of computations without inputs, half of them
// held from outside, so that their events run in chains of event
// transactions (the release of each self-hold, the deletion of those nobody
// else holds) that a kill interrupts half-way.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/core/wiring/engine_harness.h"
#include "platform/core/transaction/listeners.h"

namespace orvane::core::transaction::testing {

inline constexpr int kScenarioComputations = 8;
// Event commits before the helper kills itself.
inline constexpr int kKillAfterEventCommits = 10;
// Every run reads the same time, so that runs store the same graph.
inline constexpr std::chrono::milliseconds kScenarioTime{1800000000000};

inline HarnessOptions ScenarioOptions() {
  HarnessOptions o;
  o.clock = std::make_shared<ManualClock>(kScenarioTime);
  return o;
}

// The client commit; returns its number.
inline kx::Result<uint64_t> CommitScenario(EngineHarness& h) {
  auto tx = h.Open(true, "client");
  const model::ResourceType type{"test/computation", "1"};
  for (int i = 0; i < kScenarioComputations; ++i) {
    const std::string data = "{\"n\":" + std::to_string(i) + "}";
    auto id = tx->CreateStructResource(type, {db::Bytes(data.begin(), data.end())});
    if (!id) return kx::Err(id.error());
    if (kxerr::Error err = tx->LockInputs(*id)) return kx::Err(err);
    if (i % 2 == 0) {
      if (kxerr::Error err = addResourceHolder(*tx, *id, 1)) return kx::Err(err);
    }
  }
  if (kxerr::Error err = tx->Commit()) return kx::Err(err);
  return tx->ID();
}

}  // namespace orvane::core::transaction::testing

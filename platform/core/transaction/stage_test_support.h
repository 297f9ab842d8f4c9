// The commit stages' tests: the engine fixture with probes of single stored
// records, the events a commit stored, and commits of one step each.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/transaction/events/process.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/filters.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction::testing {

using model::ResourceID;

class StageTest : public EngineTest {
 protected:
  // Reads one record in a read-only storage transaction of its own.
  template <class F>
  auto Probe(F read) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = read(*t);
    t->Discard();
    return got;
  }
  uint64_t Count(const db::Key& key) {
    return Probe([&](db::LLTx& t) { return t.GetCounter(key).value_or(0); });
  }
  bool Stored(const db::Key& key) {
    return Probe([&](db::LLTx& t) { return t.KeyExists(key).value_or(false); });
  }
  model::ResourceState State(ResourceID id) {
    auto tx = Open(false);
    model::ResourceState s = (*tx->getResourceStateChange(id))->Old().Clone();
    tx->Discard();
    return s;
  }
  model::FieldState Field(const model::FieldID& fid) {
    auto tx = Open(false);
    model::FieldState s = (*tx->getFieldStateChange(fid))->Old().Clone();
    tx->Discard();
    return s;
  }
  // The events the transaction stored in its record, in index order.
  std::vector<std::shared_ptr<model::SystemEvent>> Fired(uint64_t txID) {
    model::TxInfo info;
    EXPECT_FALSE(Probe([&](db::LLTx& t) {
      return t.GetValue(model::TxInfoKey(txID),
                        [&](db::ByteView v) { return info.UnmarshalBinary(v); });
    }));
    std::vector<std::shared_ptr<model::SystemEvent>> out;
    if (info.Events) {
      for (const auto& e : *info.Events) out.push_back(e.Event);
    }
    return out;
  }
  static size_t CountOf(const std::vector<std::shared_ptr<model::SystemEvent>>& events,
                        model::EventType t) {
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e->Type() == t; });
  }
  // Runs body in a transaction of its own and commits it; the transaction's
  // number.
  template <class F>
  uint64_t Commit(F body) {
    auto tx = Open();
    body(*tx);
    uint64_t id = tx->ID();
    kxerr::Error err = tx->Commit();
    EXPECT_FALSE(err) << err.Text();
    return id;
  }
  // Carries out every event of kind t that the transaction stored, each in
  // a transaction of its own, as the event processor would; the executing
  // transactions' numbers.
  std::vector<uint64_t> RunEvents(uint64_t txID, model::EventType t) {
    std::vector<uint64_t> ran;
    for (const auto& e : Fired(txID)) {
      if (e->Type() != t) continue;
      ran.push_back(Commit([&](Tx& tx) {
        kxerr::Error err = events::executeSystemEvent(tx, model::SystemEventInfo{e, txID});
        ASSERT_FALSE(err) << err.Text();
      }));
    }
    return ran;
  }
  ResourceID Value(Tx& tx, char data) {
    interfaces::itx::CreateSingletonResourceOptions opts;
    opts.Data = db::Bytes{static_cast<uint8_t>(data)};
    return *tx.CreateValueResource(value_type_, opts);
  }

  const model::ResourceType calc_{"calc", "1"};
  const model::ResourceType value_type_{"value", "1"};
};

// The fixture of the deletion and write stages' tests: a resource type of
// their own and reads of what a commit stored.
class WriteTest : public EngineTest {
 protected:
  const model::ResourceType t_{"a", "1"};

  model::TxInfo Info(uint64_t txID) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "info", false);
    model::TxInfo info;
    EXPECT_FALSE(t->GetValue(model::TxInfoKey(txID), [&](db::ByteView v) { return info.UnmarshalBinary(v); }));
    t->Discard();
    return info;
  }
  // The kinds of the events of a transaction, with the resources they name.
  std::vector<std::pair<model::EventType, std::string>> Events(uint64_t txID) {
    std::vector<std::pair<model::EventType, std::string>> out;
    model::TxInfo info = Info(txID);
    if (!info.Events) return out;
    for (const auto& e : *info.Events) out.emplace_back(e.Event->Type(), e.Event->String());
    return out;
  }
  std::vector<ResourceID> Listed(Tx& tx) {
    std::vector<ResourceID> out;
    (*tx.ListResourcesByType(model::ResourceFilterOf(t_), {}))(
        [&](const model::ResourceInfo& info, const kxerr::Error& err) {
          EXPECT_FALSE(err) << err.Text();
          out.push_back(info.ID());
          return true;
        });
    return out;
  }
  // Keys outside the transaction records.
  std::vector<db::Bytes> GraphKeys() {
    std::vector<db::Bytes> keys = AllKeys();
    std::erase_if(keys, [](const db::Bytes& k) { return k.size() >= 2 && k[0] == 0xE1 && k[1] == 0x02; });
    return keys;
  }
};

}  // namespace orvane::core::transaction::testing

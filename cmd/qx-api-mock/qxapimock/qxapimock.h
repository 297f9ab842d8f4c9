// A stand-alone imitation of the client API for client tests that open
// transaction streams: it keeps no graph, checks the stream's request
// numbering, answers a fixed set of requests with empty answers of their
// kind and numbers transactions. Every unary call keeps the default answer.
//
// Thread safety: one server serves any number of streams at once; the
// transaction counter is shared by all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qxapi/qxapiproto/platform.h"

namespace orvane::qxapimock {

enum class transactionState { kOpen = 0, kCommitted = 1, kDiscarded = 2 };

class Transaction {
 public:
  Transaction(uint64_t id, float discardProbability) : id_(id), discard_probability_(discardProbability) {}
  uint64_t ID() const { return id_; }
  // Whether the transaction was committed: an open one is, unless the
  // discard probability turns the commit into a discard.
  bool Commit();
  // An open transaction becomes discarded; a settled one keeps its state.
  void Discard();
  transactionState State() const;

 private:
  const uint64_t id_;
  const float discard_probability_;
  mutable std::mutex mu_;
  transactionState state_ = transactionState::kOpen;  // guarded by mu_
};

class TransactionRegistry {
 public:
  // A new open transaction with the next number; numbers start at 0 and are
  // never reused within the registry.
  std::shared_ptr<Transaction> OpenTransaction(float discardProbability);

 private:
  std::mutex mu_;
  uint64_t next_ = 0;  // guarded by mu_
};

struct serverConfig {
  float txDiscardProbability = 0;
};

using Option = std::function<void(serverConfig&)>;

// The chance (0 to 1) that a commit is turned into a discard.
Option WithRandomTxDiscard(float probability);

std::unique_ptr<qxapiproto::UnimplementedPlatformServer> NewServer(const std::vector<Option>& options = {});

}  // namespace orvane::qxapimock

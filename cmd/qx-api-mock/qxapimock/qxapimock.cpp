#include "cmd/qx-api-mock/qxapimock/qxapimock.h"

#include <cctype>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "google/rpc/status.pb.h"

namespace orvane::qxapimock {
namespace {

namespace api = qxapiproto::api;
using ClientMessage = api::TxAPI::ClientMessage;
using ServerMessage = api::TxAPI::ServerMessage;

// A client that stops reading its answers holds the stream's reads once
// this many are waiting to be written.
constexpr size_t kAnswerQueueSize = 100;

// The kinds answered with an empty answer of the same kind.
bool AnsweredEmpty(ClientMessage::RequestCase c) {
  switch (c) {
    case ClientMessage::kFieldSet:
    case ClientMessage::kResourceCreateValue:
    case ClientMessage::kFieldCreate:
    case ClientMessage::kResourceExists:
    case ClientMessage::kNotificationAck:
    case ClientMessage::kResourceLockInputs:
    case ClientMessage::kFieldGet:
    case ClientMessage::kResourceRemove:
    case ClientMessage::kResourceCreateStruct:
    case ClientMessage::kResourceGet:
      return true;
    default:
      return false;
  }
}

// The variant's type name as clients of the original server see it in the
// error text: the wire name in mixed case behind a fixed prefix.
std::string VariantTypeName(const std::string& wireName) {
  std::string out = "*qxapiproto.TxAPI_ClientMessage_";
  bool upper = true;
  for (char ch : wireName) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

ServerMessage ErrorAnswer(uint32_t requestID, grpc::StatusCode code, std::string text) {
  ServerMessage m;
  m.set_request_id(requestID);
  m.mutable_error()->set_code(code);
  m.mutable_error()->set_message(std::move(text));
  return m;
}

class server;

// One transaction stream. Requests are handled in the read callback, one at
// a time; their answers wait in a queue and go out one write at a time, in
// order. The stream finishes only once the queue is empty.
class TxStream final : public qxapiproto::TxReactor {
 public:
  TxStream(TransactionRegistry& registry, const serverConfig& cfg) : registry_(registry), cfg_(cfg) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lk(mu_);
    reading_ = false;
    if (!ok) {
      ending_ = true;
    } else if (!ending_) {
      Handle(in_);
    }
    ReadNextLocked();
    WriteNextLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writing_ = false;
    queue_.pop_front();
    if (!ok) {
      // The client is gone: nothing more can reach it.
      queue_.clear();
      ending_ = true;
    }
    ReadNextLocked();
    WriteNextLocked();
  }

  void OnDone() override { delete this; }

 private:
  void Queue(ServerMessage m) { queue_.push_back(std::move(m)); }

  void Handle(const ClientMessage& req) {
    const uint32_t id = req.request_id();
    if (!tx_) {
      if (id != 0) {
        Queue(ErrorAnswer(id, grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("the first message in transaction stream expected to have "
                                      "request_id = 0, but '{}' received",
                                      id)));
        ending_ = true;
        return;
      }
      if (req.request_case() != ClientMessage::kTxOpen) {
        Queue(ErrorAnswer(id, grpc::StatusCode::INVALID_ARGUMENT,
                          "the first method call in transaction stream must be `tx_open`"));
        ending_ = true;
        return;
      }
      tx_ = registry_.OpenTransaction(cfg_.txDiscardProbability);
      ServerMessage m;
      m.set_request_id(0);
      m.mutable_tx_open()->mutable_tx()->set_id(tx_->ID());
      Queue(std::move(m));
      prev_ = 0;
      return;
    }
    if (id != prev_ + 1) {
      Queue(ErrorAnswer(id, grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format("previous message from client in tx '{}' had ID '{}'. Current "
                                    "message id should be +1 of previous, but value is '{}'",
                                    tx_->ID(), prev_, id)));
      ending_ = true;
      return;
    }
    prev_ = id;
    ServerMessage m;
    m.set_request_id(id);
    const auto kind = req.request_case();
    if (kind == ClientMessage::kTxCommit) {
      m.mutable_tx_commit()->set_success(tx_->Commit());
      Queue(std::move(m));
      ending_ = true;
      return;
    }
    if (kind == ClientMessage::kTxDiscard) {
      tx_->Discard();
      m.mutable_tx_discard();
      Queue(std::move(m));
      ending_ = true;
      return;
    }
    if (kind == ClientMessage::REQUEST_NOT_SET) {
      Queue(ErrorAnswer(id, grpc::StatusCode::INVALID_ARGUMENT, "the message carries no request"));
      return;
    }
    const auto* field = ClientMessage::descriptor()->FindFieldByNumber(kind);
    if (AnsweredEmpty(kind)) {
      // Every answered kind has an answer of the same wire name and number.
      const auto* answer = ServerMessage::descriptor()->FindFieldByNumber(kind);
      ServerMessage::GetReflection()->MutableMessage(&m, answer);
      Queue(std::move(m));
      return;
    }
    Queue(ErrorAnswer(id, grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method '{}' is not implemented on server side",
                                  VariantTypeName(field ? field->name() : std::string()))));
  }

  void ReadNextLocked() {
    if (reading_ || ending_ || queue_.size() >= kAnswerQueueSize) return;
    reading_ = true;
    StartRead(&in_);
  }

  void WriteNextLocked() {
    if (writing_ || finished_) return;
    if (!queue_.empty()) {
      writing_ = true;
      StartWrite(&queue_.front());
      return;
    }
    if (ending_) {
      finished_ = true;
      Finish(grpc::Status::OK);
    }
  }

  TransactionRegistry& registry_;
  const serverConfig& cfg_;
  ClientMessage in_;  // filled by the framework's read, between reads
  std::mutex mu_;
  std::shared_ptr<Transaction> tx_;  // guarded by mu_; none before tx_open
  uint32_t prev_ = 0;                // guarded by mu_
  std::deque<ServerMessage> queue_;  // guarded by mu_; the front is being written
  bool reading_ = true;              // guarded by mu_
  bool writing_ = false;             // guarded by mu_
  bool ending_ = false;              // guarded by mu_: nothing more is read
  bool finished_ = false;            // guarded by mu_
};

class server final : public qxapiproto::UnimplementedPlatformServer {
 public:
  explicit server(serverConfig cfg) : cfg_(cfg) {}
  qxapiproto::TxReactor* Tx(grpc::CallbackServerContext*) override { return new TxStream(registry_, cfg_); }

 private:
  const serverConfig cfg_;
  TransactionRegistry registry_;
};

}  // namespace

bool Transaction::Commit() {
  std::lock_guard lk(mu_);
  if (state_ != transactionState::kOpen) return false;
  thread_local std::mt19937 gen{std::random_device{}()};
  if (std::uniform_real_distribution<float>(0, 1)(gen) < discard_probability_) {
    state_ = transactionState::kDiscarded;
    return false;
  }
  state_ = transactionState::kCommitted;
  return true;
}

void Transaction::Discard() {
  std::lock_guard lk(mu_);
  if (state_ == transactionState::kOpen) state_ = transactionState::kDiscarded;
}

transactionState Transaction::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::shared_ptr<Transaction> TransactionRegistry::OpenTransaction(float discardProbability) {
  std::lock_guard lk(mu_);
  return std::make_shared<Transaction>(next_++, discardProbability);
}

Option WithRandomTxDiscard(float probability) {
  return [probability](serverConfig& c) { c.txDiscardProbability = probability; };
}

std::unique_ptr<qxapiproto::UnimplementedPlatformServer> NewServer(const std::vector<Option>& options) {
  serverConfig cfg;
  for (const auto& o : options) o(cfg);
  return std::make_unique<server>(cfg);
}

}  // namespace orvane::qxapimock

// Test and benchmark support: a Platform server whose Tx stream answers each
// request at once from a fixed script, following the stream's rules (answers
// in request order with the request's id, multi-message answers, NOT_FOUND
// fails only its request, any other error ends the stream with that status
// and nothing more is written). Ping answers core version "scripted".
//
// Script, by request kind:
//   tx_open                 -> tx {is_valid true, id 7}
//   tx_commit               -> success true
//   resource_create_root    -> resource_id = bit 63 | request_id
//   resource_get            -> resource 404: NOT_FOUND "resource does not exist"; else the resource
//   resource_exists         -> exists true
//   resource_list_by_type   -> one resource per unit of the type's version ("3": three), none for
//   "0" resource_create_child   -> UNAVAILABLE "child resources API is deprecated" anything else ->
//   UNIMPLEMENTED "method '<case>' is not implemented on platform side"
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "google/rpc/status.pb.h"
#include "qxapi/qxapiproto/platform.h"

namespace orvane::qxapiproto::testing {

using ClientMessage = api::TxAPI::ClientMessage;
using ServerMessage = api::TxAPI::ServerMessage;

inline ServerMessage ErrorAnswer(uint32_t id, grpc::StatusCode code, const std::string& text) {
  ServerMessage m;
  m.set_request_id(id);
  m.mutable_error()->set_code(code);
  m.mutable_error()->set_message(text);
  return m;
}

inline std::vector<ServerMessage> ScriptedAnswer(const ClientMessage& req) {
  const uint32_t id = req.request_id();
  ServerMessage m;
  m.set_request_id(id);
  switch (req.request_case()) {
    case ClientMessage::kTxOpen:
      m.mutable_tx_open()->mutable_tx()->set_is_valid(true);
      m.mutable_tx_open()->mutable_tx()->set_id(7);
      return {m};
    case ClientMessage::kTxCommit:
      m.mutable_tx_commit()->set_success(true);
      return {m};
    case ClientMessage::kResourceCreateRoot:
      m.mutable_resource_create_root()->set_resource_id(1ull << 63 | id);
      return {m};
    case ClientMessage::kResourceGet:
      if (req.resource_get().resource_id() == 404) {
        return {ErrorAnswer(id, grpc::StatusCode::NOT_FOUND, "resource does not exist")};
      }
      m.mutable_resource_get()->mutable_resource()->set_id(req.resource_get().resource_id());
      return {m};
    case ClientMessage::kResourceExists:
      m.mutable_resource_exists()->set_exists(true);
      return {m};
    case ClientMessage::kResourceListByType: {
      const auto& type = req.resource_list_by_type().resource_type();
      const int n = std::stoi(type.version().empty() ? "0" : type.version());
      if (n == 0) {
        auto* multi = m.mutable_multi_message();
        multi->set_id(1);
        multi->set_is_last(true);
        multi->set_is_empty(true);
        return {m};
      }
      std::vector<ServerMessage> out;
      for (int i = 1; i <= n; ++i) {
        ServerMessage item = m;
        item.mutable_multi_message()->set_id(i);
        item.mutable_multi_message()->set_is_last(i == n);
        auto* r = item.mutable_resource_list_by_type()->mutable_resource();
        r->set_id(static_cast<uint64_t>(i));
        *r->mutable_type() = type;
        out.push_back(std::move(item));
      }
      return out;
    }
    case ClientMessage::kResourceCreateChild:
      return {ErrorAnswer(id, grpc::StatusCode::UNAVAILABLE, "child resources API is deprecated")};
    default: {
      const auto* f = ClientMessage::descriptor()->FindFieldByNumber(req.request_case());
      return {ErrorAnswer(id, grpc::StatusCode::UNIMPLEMENTED,
                          "method '" + (f ? f->name() : std::string("<UnknownTxMethod>")) +
                              "' is not implemented on platform side")};
    }
  }
}

// What a script does with one request: the answers to write, and, when set,
// the status that ends the stream once they are out (nothing more is read).
struct ScriptStep {
  std::vector<ServerMessage> answers;
  std::optional<grpc::Status> end;
};
using Script = std::function<ScriptStep(const ClientMessage&)>;

inline ScriptStep DefaultScript(const ClientMessage& req) { return {ScriptedAnswer(req), std::nullopt}; }

// One stream: reads a request, queues its answers, reads the next; writes go
// out one at a time in queue order.
class ScriptedTx final : public TxReactor {
 public:
  explicit ScriptedTx(Script script = DefaultScript) : script_(std::move(script)) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    std::lock_guard lk(mu_);
    if (!ok) {
      // The client closed its side (or the call ended): finish once the
      // queued answers are out.
      if (!finish_) finish_ = grpc::Status::OK;
      WriteNextLocked();
      return;
    }
    ScriptStep step = script_(in_);
    if (step.end) finish_ = *step.end;
    for (auto& a : step.answers) {
      const int code = a.error().code();
      queue_.push_back(std::move(a));
      if (code != grpc::StatusCode::OK && code != grpc::StatusCode::NOT_FOUND) {
        finish_ =
            grpc::Status(static_cast<grpc::StatusCode>(code), queue_.back().error().message());
      }
    }
    // After a critical error nothing more is read or written.
    if (!finish_) StartRead(&in_);
    WriteNextLocked();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writing_ = false;
    queue_.pop_front();
    if (!ok) {
      queue_.clear();
      if (!finish_) finish_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
    }
    WriteNextLocked();
  }

  void OnDone() override { delete this; }

 private:
  void WriteNextLocked() {
    if (writing_ || finished_) return;
    if (!queue_.empty()) {
      writing_ = true;
      StartWrite(&queue_.front());
      return;
    }
    if (finish_) {
      finished_ = true;
      Finish(*finish_);
    }
  }

  Script script_;
  ClientMessage in_;  // written only by the framework's read, between reads
  std::mutex mu_;
  std::deque<ServerMessage> queue_;     // guarded by mu_; front is being written
  bool writing_ = false;                // guarded by mu_
  bool finished_ = false;               // guarded by mu_
  std::optional<grpc::Status> finish_;  // guarded by mu_
};

class ScriptedPlatform : public UnimplementedPlatformServer {
 public:
  explicit ScriptedPlatform(Script script = DefaultScript) : script_(std::move(script)) {}
  TxReactor* Tx(grpc::CallbackServerContext*) override { return new ScriptedTx(script_); }

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx,
                                 const api::MaintenanceAPI::Ping::Request*,
                                 api::MaintenanceAPI::Ping::Response* resp) override {
    resp->set_core_version("scripted");
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

 private:
  Script script_;
};

}  // namespace orvane::qxapiproto::testing

// Test support: one conversation on the transaction stream, as a client
// that writes every request while it reads every answer, and the requests
// that open, commit and create roots.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/server.h"

namespace orvane::core::apiserver::testing {

struct Talked {
  std::vector<ServerMessage> answers;
  grpc::Status status;
};

// The requests every conversation begins or ends with.
inline ClientMessage Open(const std::string& name, bool writable = true) {
  ClientMessage m;
  m.mutable_tx_open()->set_name(name);
  m.mutable_tx_open()->set_writable(writable ? api::TxAPI::Open::Request::WRITABLE
                                             : api::TxAPI::Open::Request::NOT_WRITABLE);
  return m;
}
inline ClientMessage Commit() {
  ClientMessage m;
  m.mutable_tx_commit();
  return m;
}
inline ClientMessage Root(uint64_t id, const std::string& type = "test/root") {
  ClientMessage m;
  m.mutable_resource_create_root()->set_id(id);
  m.mutable_resource_create_root()->mutable_type()->set_name(type);
  m.mutable_resource_create_root()->mutable_type()->set_version("1");
  return m;
}

// Sends every request (numbered 0, 1, ... unless number is false), ends the
// client's side and reads every answer meanwhile: the server stops reading
// while its answers wait unread.
inline Talked Talk(api::Platform::Stub& stub, std::vector<ClientMessage> reqs, bool number = true,
                   const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  grpc::ClientContext ctx;
  for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
  // A server that stops answering fails the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub.Tx(&ctx);
  std::jthread writer([&] {
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (number) reqs[i].set_request_id(static_cast<uint32_t>(i));
      if (!stream->Write(reqs[i])) break;
    }
    stream->WritesDone();
  });
  Talked out;
  ServerMessage m;
  while (stream->Read(&m)) out.answers.push_back(m);
  writer.join();
  out.status = stream->Finish();
  return out;
}

}  // namespace orvane::core::apiserver::testing

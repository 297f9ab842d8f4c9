/*
 * Turns the outcome of one request, a body or a status, into an iterator that yields a single
 * message. newTxError goes through newSingleMessageResponse, which turns a missing body with an OK
 * status into an Internal error before it builds the iterator. The request id and the error are
 * put on only when the message is read, by way of setError.
 */
#include "platform/core/apiserver/response.h"

#include <cctype>

#include <fmt/format.h>

namespace orvane::core::apiserver {

namespace {

// "resource_get_value_id" -> "ResourceGetValueId".
std::string mixedCase(std::string_view field) {
  std::string out;
  bool upper = true;
  for (char c : field) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast is needed because std::toupper is undefined for a negative char. As upper starts
    // out true, the first letter is raised too: "tx_open" gives "TxOpen".
    out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

class singleMessageResponse final : public responseIterator {
 public:
  singleMessageResponse(uint32_t requestID, std::unique_ptr<ServerMessage> resp, grpc::Status stat)
      : request_id_(requestID), resp_(std::move(resp)), stat_(std::move(stat)) {}
  void Close() override { done_ = true; }
  void Next() override { done_ = true; }
  bool Valid() override { return !done_; }
  ServerMessage Value() override { return made(resp_ ? *resp_ : ServerMessage()); }
  // The const pointer still lets its message be moved from, so a Value after this would copy a
  // moved-from body.
  ServerMessage Take() override { return made(resp_ ? std::move(*resp_) : ServerMessage()); }

 private:
  ServerMessage made(ServerMessage m) const {
    m.set_request_id(request_id_);
    setError(m, stat_);
    return m;
  }

  const uint32_t request_id_;
  const std::unique_ptr<ServerMessage> resp_;
  const grpc::Status stat_;
  bool done_ = false;
};

}  // namespace

std::string txMethodName(const ClientMessage& request) {
  if (request.request_case() == ClientMessage::REQUEST_NOT_SET) return "<UnknownTxMethod>";
  // The oneof case equals the number of the set field. The unset case is 0, which no field has, so
  // it has to return earlier.
  const auto* field = ClientMessage::descriptor()->FindFieldByNumber(request.request_case());
  return std::string(kTxMethodPrefix) + mixedCase(field->name());
}

void setError(ServerMessage& message, const grpc::Status& status) {
  // mutable_error creates the field, so returning first keeps has_error false for an OK status.
  if (status.ok()) return;
  auto* e = message.mutable_error();
  e->set_code(status.error_code());
  e->set_message(capAnswerText(status.error_message()));
}

std::unique_ptr<responseIterator> newSingleMessageResponse(const ClientMessage& request,
                                                           std::unique_ptr<ServerMessage> body, grpc::Status status) {
  if (!body && status.ok()) {
    status = grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("method '{}' handler failed to return any value to the caller",
                                      txMethodName(request)));
  }
  return std::make_unique<singleMessageResponse>(request.request_id(), std::move(body), std::move(status));
}

std::unique_ptr<responseIterator> newTxError(const ClientMessage& request, grpc::StatusCode code,
                                             std::string message) {
  return newSingleMessageResponse(request, nullptr, grpc::Status(code, std::move(message)));
}

}  // namespace orvane::core::apiserver

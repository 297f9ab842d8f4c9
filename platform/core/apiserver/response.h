// The answers of the transaction stream as the stream's worker consumes
// them: a response iterator yields the messages of one request, either one
// message or a numbered run of messages (one item each, the last marked)
// over an item iterator that a multi-message handler returns.
//
// Thread safety: an iterator is used by one thread at a time (the stream's
// worker).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "platform/core/apiserver/errors.h"
#include "qxapiproto/api.pb.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::apiserver {

namespace api = ::Velmorin::QX::API;
using ClientMessage = api::TxAPI::ClientMessage;
using ServerMessage = api::TxAPI::ServerMessage;

// What the worker walks: Valid, Value, Next until Valid is false; always
// Close at the end, also when it leaves early.
class responseIterator {
 public:
  virtual ~responseIterator() = default;
  virtual void Close() = 0;
  virtual void Next() = 0;
  virtual bool Valid() = 0;
  virtual ServerMessage Value() = 0;
  // Value handed over without its copy: a message may carry a whole
  // resource. REQUIRES: Valid(); after it, only Next or Close.
  virtual ServerMessage Take() = 0;
};

// The items of a multi-message answer. Value is the current item and its
// error; REQUIRES: Valid.
template <class T>
class iterator {
 public:
  virtual ~iterator() = default;
  virtual void Close() = 0;
  virtual void Next() = 0;
  virtual bool Valid() = 0;
  virtual std::pair<T, kxerr::Error> Value() = 0;
};

template <class T>
class emptyIterator final : public iterator<T> {
 public:
  void Close() override {}
  void Next() override {}
  bool Valid() override { return false; }
  std::pair<T, kxerr::Error> Value() override { return {T(), kxerr::Error()}; }
};

// The kind names' common part: the wire's request wrapper types are named so.
inline constexpr std::string_view kTxMethodPrefix = "*qxapiproto.TxAPI_ClientMessage_";

// "*qxapiproto.TxAPI_ClientMessage_" and the variant's field name in mixed
// case ("TxOpen", "ResourceGetValueId"); "<UnknownTxMethod>" for none.
std::string txMethodName(const ClientMessage& request);

// Fills message's error with status; an OK status leaves it unset.
void setError(ServerMessage& message, const grpc::Status& status);

// One message: request_id, body's response (none: unset) and the status
// (OK: unset). No body and an OK status make it Internal "method '%s'
// handler failed to return any value to the caller".
std::unique_ptr<responseIterator> newSingleMessageResponse(const ClientMessage& request,
                                                           std::unique_ptr<ServerMessage> body, grpc::Status status);
// A one-message answer with that status and no body.
std::unique_ptr<responseIterator> newTxError(const ClientMessage& request, grpc::StatusCode code,
                                             std::string message);

// Puts an item into its response variant of a message.
template <class T>
using ResponseSetter = T* (ServerMessage::*)();

template <class T>
class multiMessageResponse final : public responseIterator {
 public:
  multiMessageResponse(uint32_t requestID, std::unique_ptr<iterator<T>> it, grpc::Status stat,
                       ResponseSetter<T> setter)
      : request_id_(requestID), it_(std::move(it)), stat_(std::move(stat)), setter_(setter) {
    is_empty_ = !it_->Valid();
  }
  void Close() override { it_->Close(); }
  void Next() override {
    ++msg_id_;
    item_.reset();
    is_empty_ = false;
  }
  bool Valid() override { return is_empty_ || it_->Valid(); }
  ServerMessage Value() override { return current(); }
  ServerMessage Take() override { return std::move(current()); }

 private:
  // The item iterator is advanced before the message is handed out, so that
  // the message knows whether it is the last.
  ServerMessage& current() {
    if (item_) return *item_;
    auto m = std::make_unique<ServerMessage>();
    m->set_request_id(request_id_);
    auto* multi = m->mutable_multi_message();
    multi->set_id(msg_id_);
    if (is_empty_) {
      it_->Next();
      multi->set_is_last(true);
      multi->set_is_empty(true);
      setError(*m, stat_);
    } else {
      auto [body, err] = it_->Value();
      it_->Next();
      multi->set_is_last(!it_->Valid());
      // An item that is only an error has no response, like a failed request.
      if (!err || body.ByteSizeLong() != 0) *(m.get()->*setter_)() = std::move(body);
      if (err) setError(*m, stdErrCode(err));
    }
    item_ = std::move(m);
    return *item_;
  }

  const uint32_t request_id_;
  uint32_t msg_id_ = 1;
  std::unique_ptr<iterator<T>> it_;
  const grpc::Status stat_;
  std::unique_ptr<ServerMessage> item_;
  bool is_empty_ = false;
  const ResponseSetter<T> setter_;
};

// A numbered run over it (none: an empty iterator), its items placed by
// setter. A handler that failed gives a status and no iterator: its answer
// is the one empty message carrying the status.
template <class T>
std::unique_ptr<responseIterator> newMultiMessageResponse(const ClientMessage& request,
                                                          std::unique_ptr<iterator<T>> it, grpc::Status status,
                                                          ResponseSetter<T> setter) {
  if (!it) it = std::make_unique<emptyIterator<T>>();
  return std::make_unique<multiMessageResponse<T>>(request.request_id(), std::move(it), std::move(status), setter);
}

}  // namespace orvane::core::apiserver

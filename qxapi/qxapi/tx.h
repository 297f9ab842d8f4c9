// The client side of one transaction stream: requests are written at once,
// stamped with the next request number, and their result slots are completed
// strictly in request order by the stream's receive path, which runs on the
// gRPC client's callback threads (no thread of its own per transaction).
//
// Thread safety: a Tx is driven by one caller thread at a time. Result slots
// are filled by the receive path and read by the caller; their signals make
// that safe. A listing hands its elements over one at a time: the receive
// path reads nothing more of the stream until the reader took the element.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace Velmorin::QX::API {
class TxAPI_ClientMessage;
class TxAPI_ServerMessage;
}  // namespace Velmorin::QX::API

namespace orvane::qxapi {

using ClientMessage = ::Velmorin::QX::API::TxAPI_ClientMessage;
using ServerMessage = ::Velmorin::QX::API::TxAPI_ServerMessage;

class Qx;
struct NotificationFilter;
namespace detail {
class TxStream;
struct Conn;
}  // namespace detail

// The result slot of one request. set is called exactly once per single
// answer, and once per message of a multi-message answer: with the message
// and the error of its status (nil for OK), or with no message and the
// failure. A returned error that is not of the not-fatal class ends the
// transaction.
class settableFromResponse {
 public:
  virtual ~settableFromResponse() = default;
  [[nodiscard]] virtual kxerr::Error set(const ServerMessage* response, kxerr::Error err) = 0;
  // Asked after every set: true when the element just set waits for a reader;
  // resume is then called once the reader took it, and the receive path goes
  // on only after that. Single-answer slots never wait.
  virtual bool handOver(std::function<void()> resume) {
    (void)resume;
    return false;
  }
};

template <class T>
using parseResultFn = std::function<std::pair<T, kxerr::Error>(const ServerMessage*, kxerr::Error)>;

// A one-shot flag that readers wait for.
class oneShot {
 public:
  void raise() {
    {
      std::lock_guard lk(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

// asyncResult: the slot of a single answer; written once, read any number
// of times after ready.
template <class T>
class asyncResult final : public settableFromResponse {
 public:
  explicit asyncResult(parseResultFn<T> parse) : parse_(std::move(parse)) {}

  kxerr::Error set(const ServerMessage* response, kxerr::Error err) override {
    auto [v, e] = parse_(response, std::move(err));
    val_ = std::move(v);
    err_ = e;
    ready_.raise();
    return e;
  }
  // Blocks until the answer has been processed.
  std::pair<T, kxerr::Error> wait() {
    ready_.wait();
    return {val_, err_};
  }

 private:
  parseResultFn<T> parse_;
  oneShot ready_;
  T val_{};           // written once before ready_
  kxerr::Error err_;  // written once before ready_
};

// asyncValue: like asyncResult, but the parse error goes only to the receive
// path; readers see the value alone.
template <class T>
class asyncValue final : public settableFromResponse {
 public:
  explicit asyncValue(parseResultFn<T> parse) : parse_(std::move(parse)) {}
  kxerr::Error set(const ServerMessage* response, kxerr::Error err) override {
    auto [v, e] = parse_(response, std::move(err));
    val_ = std::move(v);
    ready_.raise();
    return e;
  }
  T wait() {
    ready_.wait();
    return val_;
  }

 private:
  parseResultFn<T> parse_;
  oneShot ready_;
  T val_{};
};

// valueIterator: the slot of a multi-message answer, read as a sequence. The
// hand-over has no buffer: the receive path waits for the reader to take each
// element, so a reader must finish or Close a sequence before it waits for any
// later answer of the same transaction.
template <class T>
class valueIterator final : public settableFromResponse {
 public:
  explicit valueIterator(parseResultFn<T> parse) : parse_(std::move(parse)) {}

  kxerr::Error set(const ServerMessage* response, kxerr::Error err) override;
  bool handOver(std::function<void()> resume) override {
    std::lock_guard lk(mu_);
    if (!offered_) return false;
    resume_ = std::move(resume);
    return true;
  }

  // Takes the next element when none is current (waiting for it); false once
  // the sequence has ended.
  bool Valid() {
    if (is_valid_) return true;
    std::function<void()> resume;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return offered_.has_value() || ended_; });
      if (!offered_) return false;
      current_ = std::move(*offered_);
      offered_.reset();
      is_valid_ = true;
      if (last_offered_) ended_ = true;
      resume = std::move(resume_);
    }
    if (resume) resume();
    return true;
  }
  const T& Value() const { return current_; }
  void Next() { is_valid_ = false; }
  // Drops the current element and every remaining one.
  void Close() {
    Next();
    while (Valid()) Next();
  }

 private:
  parseResultFn<T> parse_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> offered_;     // guarded by mu_: handed over, not yet taken
  bool last_offered_ = false;    // guarded by mu_
  bool ended_ = false;           // guarded by mu_
  std::function<void()> resume_;  // guarded by mu_
  // The reader's side.
  bool is_valid_ = false;
  T current_{};
};

bool isLastMessage(const ServerMessage* response);

template <class T>
kxerr::Error valueIterator<T>::set(const ServerMessage* response, kxerr::Error err) {
  auto [v, e] = parse_(response, std::move(err));
  {
    std::lock_guard lk(mu_);
    offered_ = std::move(v);
    last_offered_ = response == nullptr || isLastMessage(response);
  }
  cv_.notify_all();
  return e;
}

// noParsing hands the answer message itself over (a copy; none for a failed
// request) and passes the error through.
std::pair<std::shared_ptr<const ServerMessage>, kxerr::Error> noParsing(const ServerMessage* response,
                                                                       kxerr::Error err);

struct TxAttrs {
  bool EnableFormattedErrors = false;
};

// Tx is one transaction. Opened by Qx::NewTx; always ended by Commit or
// Discard (Discard after Commit does nothing). Not copyable.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Discards the transaction when the caller did not end it.
  ~Tx();

  const std::string& Name() const { return name_; }
  const kxctx::Context& Ctx() const { return ctx_; }
  // Waits for the answer to tx_open: the server's number, 0 for a read-only
  // transaction or a failed open. Never an error.
  std::pair<uint64_t, kxerr::Error> ID();
  const TxID& LocalID() const { return id_; }

  // nil, ErrCommitConflict when the server lost the commit, else the
  // transaction's first error. Returns once the stream has ended.
  [[nodiscard]] kxerr::Error Commit();
  // Sends tx_discard unless already committed or discarded, and waits until
  // the stream has ended.
  void Discard();

  // The one way every operation sends a request: stamps the next request
  // number, writes it, and queues its slot (none: any error answer fails
  // the transaction). REQUIRES: neither Commit nor Discard was called (a
  // fault "send was called after discard or commit").
  void sendWithSettable(ClientMessage request, std::shared_ptr<settableFromResponse> slot);

  // The local identifier of a resource a create request is about to
  // introduce; numbers run 1, 2, 3 ... within the transaction.
  ResourceID setAsyncRecord(bool isRoot, std::shared_ptr<asyncResult<ResourceID>> slot);
  // The slot of the create request that introduced local id; nullptr when
  // this transaction handed out no such identifier.
  std::shared_ptr<asyncResult<ResourceID>> localRecord(ResourceID id) const;

 private:
  friend class Qx;
  Tx(kxctx::Context ctx, std::string name, TxID id, kxlog::Logger logger);
  void waitClosed();
  // Starts the stream; false when the handle is closed.
  bool start(const std::shared_ptr<detail::Conn>& conn);
  // Sends tx_open as request 0.
  void open(bool writable, TxAttrs attrs);

  std::string name_;
  kxctx::Context ctx_;
  TxID id_;
  kxlog::Logger logger_;
  std::shared_ptr<asyncValue<uint64_t>> server_id_;
  std::shared_ptr<detail::TxStream> stream_;
  uint32_t req_id_ = 0;
  bool already_closed_ = false;
  uint64_t current_local_id_ = 0;
  std::unordered_map<ResourceID, std::shared_ptr<asyncResult<ResourceID>>> local_to_persistent_;
 public:
  // Subscriptions and notifications
  // Queued with a local id (numbered with the creates of resources): the
  // server's subscription and filter ids must not be 0.
  ResourceID CreateSubscription(bool blocking, bool gc);
  ResourceID CreateNotificationFilter(const NotificationFilter& filterSettings);
  // Queued; any error answer fails the transaction.
  void AttachFilter(ResourceID subscriptionID, const std::string& filterName, ResourceID filterID);
  void DetachFilter(ResourceID subscriptionID, const std::string& filterName);
  void AckNotification(uint64_t subscriptionID, uint64_t eventID);

  // Used by the notification loop
  kx::Result<bool> ResourceExists(ResourceID resourceID);
  void LockInputs(ResourceID resourceID);
  void LockOutputs(ResourceID resourceID);
  kx::Result<ResourceID> CreateError(const std::string& message);
  void SetResourceError(ResourceID resourceID, ResourceID errRID);
};

}  // namespace orvane::qxapi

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

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace Velmorin::QX::API {
class ResourceAPIFeature;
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

// Reads a single answer (no message for a failed request) together with the
// receive path's error into the slot's result; the result's error goes back
// to the receive path.
template <class T>
using parseResultFn = std::function<kx::Result<T>(const ServerMessage*, kxerr::Error)>;

// Reads one message of a multi-message answer (none for a failed request)
// into an element. The element reaches the reader even when the message
// failed, with what the message holds; the failure goes to the receive path
// unchanged.
template <class T>
using readElementFn = std::function<T(const ServerMessage*)>;

// A one-shot flag that readers wait for.
class OneShot {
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
    result_ = parse_(response, std::move(err));
    ready_.raise();
    return result_ ? kxerr::Error() : result_.error();
  }
  // Blocks until the answer has been processed; the value, or the error that
  // failed it.
  kx::Result<T> wait() {
    ready_.wait();
    return result_;
  }

 private:
  parseResultFn<T> parse_;
  OneShot ready_;
  kx::Result<T> result_;  // written once before ready_
};

// valueIterator: the slot of a multi-message answer, read as a sequence. The
// hand-over has no buffer: the receive path waits for the reader to take each
// element, so a reader must finish or Close a sequence before it waits for any
// later answer of the same transaction.
template <class T>
class valueIterator final : public settableFromResponse {
 public:
  explicit valueIterator(readElementFn<T> parse) : parse_(std::move(parse)) {}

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
  readElementFn<T> parse_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> offered_;      // guarded by mu_: handed over, not yet taken
  bool last_offered_ = false;     // guarded by mu_
  bool ended_ = false;            // guarded by mu_
  std::function<void()> resume_;  // guarded by mu_
  // The reader's side.
  bool is_valid_ = false;
  T current_{};
};

bool isLastMessage(const ServerMessage* response);

template <class T>
kxerr::Error valueIterator<T>::set(const ServerMessage* response, kxerr::Error err) {
  // A message carrying an error also ends its answer: nothing more of it is
  // read.
  const bool last = response == nullptr || isLastMessage(response) || static_cast<bool>(err);
  T v = parse_(response);
  {
    std::lock_guard lk(mu_);
    offered_ = std::move(v);
    last_offered_ = last;
  }
  cv_.notify_all();
  return err;
}

// noParsing hands the answer message itself over (a copy; none for a failed
// request).
std::shared_ptr<const ServerMessage> noParsing(const ServerMessage* response);

// The extent of a resource tree: its bytes and its number of resources.
struct TreeSize {
  uint64_t size = 0;
  uint64_t resource_count = 0;
};

// How a transaction is opened (Qx::NewTx). A default record is a read-only
// transaction with plain resource errors.
struct TxOptions {
  // Default empty, which the server refuses. Names the transaction in the
  // server's records and in this client's logger.
  std::string name;
  // Default false: read-only; the server gives it number 0 and refuses its
  // changes. True: writable.
  bool writable = false;
  // Default false. Error resources are read as the server's stacked error
  // traces instead of plain resource errors; the server keeps the chains of
  // the errors made in the transaction.
  bool formatted_errors = false;
};

// A single-pass sequence of metadata entries: calling it hands each (key,
// value) to yield, in order, until the entries end or yield returns false.
// A second pass yields nothing.
using KeyValueSeq = std::function<void(
    const std::function<bool(const std::string& key, const std::string& value)>& yield)>;

// Tx is one transaction. Opened by Qx::NewTx; always ended by Commit or
// Discard (Discard after Commit does nothing). Not copyable.
//
// Operations are queued or waiting. A queued one sends its request and
// returns at once (a create returns the new resource's local identifier);
// an error answer to it becomes the transaction's first error, which every
// later result and Commit return. A waiting one returns once its own answer
// has been processed, after every earlier one. Where a waiting read names a
// not-found error, a NOT_FOUND answer is returned matching it and the
// transaction goes on. A listing must be read to its end, stopped or (for
// metadata) paged on before any later answer of the transaction can arrive.
class Tx final : public ITx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Discards the transaction when the caller did not end it.
  ~Tx() override;

  const std::string& Name() const override { return name_; }
  const kxctx::Context& Ctx() const { return ctx_; }
  // Waits for the answer to tx_open: the server's number, 0 for a read-only
  // transaction; the open's error when the server refused it.
  kx::Result<uint64_t> ID() override;
  const TxID& LocalID() const { return id_; }

  // nil, ErrCommitConflict when the server lost the commit, else the
  // transaction's first error. Returns once the stream has ended.
  //
  // A transaction one of whose operations was refused is never committed.
  // The server keeps some refused operations' transactions open (one above
  // the core's staged limit gets RESOURCE_EXHAUSTED and stays open for a
  // discard), and a commit of it would store what was staged around the
  // refusal. So Commit first waits for the answers of every operation sent
  // before it; when one of them failed, the commit is not sent, the server
  // discards the transaction, and Commit returns that first error. Nothing of
  // the transaction is then stored, and writing it again stores it once. The
  // wait costs a commit one round trip when queued operations are still
  // unanswered.
  [[nodiscard]] kxerr::Error Commit() override;
  // Sends tx_discard unless already committed or discarded, and waits until
  // the stream has ended.
  void Discard() override;

  // Resources.
  ResourceID CreateRoot(const ResourceType& type) override;
  ResourceID CreateStruct(const ResourceType& type, const CreateStructOptions& opts) override;
  ResourceID CreateEphemeral(const ResourceType& type, const CreateEphemeralOptions& opts) override;
  ResourceID CreateChild(const std::string& typeName, const std::string& typeVersion,
                         const FieldID& parentField) override;
  ResourceID CreateValue(const ResourceType& type, const CreateValueOptions& opts) override;
  ResourceID CreateSingleton(const ResourceType& type, const CreateSingletonOptions& opts) override;
  kx::Result<ResourceID> CreateError(const std::string& message) override;
  kx::Result<ResourceInfo> GetResource(ResourceID resourceID, bool loadFields) override;
  kx::Result<StructuralResource> GetStruct(ResourceID resourceID, bool loadFields) override;
  kx::Result<ValueResource> GetValue(ResourceID resourceID) override;
  // Fails with "resource ID '0x%X' is not root resource ID", sending
  // nothing, unless bit 63 of resourceID is set.
  kx::Result<RootResource> GetRoot(ResourceID resourceID, bool loadFields) override;
  kx::Result<ResourceID> GetValueID(const ResourceType& type, const std::string& data) override;
  kx::Result<StructuralResource> GetSingleton(const ResourceType& type,
                                              const GetSingletonOptions& opts) override;
  // Every error answer, NOT_FOUND included, also fails the transaction.
  kx::Result<bool> ResourceExists(ResourceID resourceID) override;
  [[nodiscard]] kxerr::Error GetError(ResourceID errResourceID) override;
  kx::Result<ResourceID> ToPersistentID(ResourceID id) override;
  void LockInputs(ResourceID resourceID) override;
  void LockOutputs(ResourceID resourceID) override;
  void LockResource(ResourceID resourceID) override;
  void RemoveResource(ResourceID resourceID) override;
  void SetResourceError(ResourceID resourceID, ResourceID errRID) override;
  // CreateError, then SetResourceError; CreateError's failure (nothing sent).
  [[nodiscard]] kxerr::Error SetResourceErrorMessage(ResourceID resourceID, const std::string& msg);
  template <class... Args>
  [[nodiscard]] kxerr::Error SetResourceErrorMessagef(ResourceID resourceID,
                                                      fmt::format_string<Args...> format,
                                                      Args&&... args) {
    return SetResourceErrorMessage(resourceID, fmt::format(format, std::forward<Args>(args)...));
  }
  // Global resource names. A missing name fails ResourceNameGet matching
  // ErrResourceNameDoesNotExist; ResourceNameExists fails the transaction on
  // any error answer.
  kx::Result<bool> ResourceNameExists(const std::string& name);
  kx::Result<ResourceID> ResourceNameGet(const std::string& name);
  void ResourceNameSet(const std::string& name, ResourceID target);
  void ResourceNameDelete(const std::string& name);
  // The size and resource count of the tree below rid; an error matching
  // ErrResourceDoesNotExist for a missing resource.
  kx::Result<TreeSize> ResourceTreeSize(ResourceID rid);
  void CacheSetToField(const FieldID& fID, std::chrono::nanoseconds period) override;
  void CacheDeleteExpiredRecords() override;
  void ControllerFeatureSet(const std::vector<::Velmorin::QX::API::ResourceAPIFeature>& features);
  void ControllerFeatureClear(const std::string& controllerType);

  // Fields.
  void CreateField(const FieldID& fieldID, FieldType fieldType) override;
  kx::Result<Field> GetField(const FieldID& field) override;
  kx::Result<ResourceID> GetFieldValue(const FieldID& field) override;
  // No error for a field without error; "field %q: <error>" (permanent) for
  // one holding an error.
  [[nodiscard]] kxerr::Error GetFieldError(const FieldID& field);
  // Every error answer, NOT_FOUND included, also fails the transaction.
  kx::Result<bool> FieldExists(const FieldID& fieldID) override;
  void SetField(const FieldID& field, const Reference& val) override;
  void SetFieldToField(const FieldID& field, const FieldID& value) override;
  void SetFieldToResource(const FieldID& field, ResourceID value) override;
  void SetFieldToError(const FieldID& field, ResourceID errResourceID) override;
  [[nodiscard]] kxerr::Error SetFieldToErrorMessage(const FieldID& field,
                                                    const std::string& message) override;
  void ResetField(const FieldID& field) override;
  void RemoveField(const FieldID& fieldID) override;
  std::pair<FieldID, FieldID> CreateFutureFieldID(FieldType fieldType, const std::string& fieldName,
                                                  bool structural) override;
  FieldID GetFutureFieldByResource(ResourceID target, FieldType fType, const std::string& fName,
                                   bool structural) override;
  FieldID GetFutureFieldByField(const FieldID& target, FieldType fType, const std::string& fName,
                                bool structural) override;
  std::pair<FieldID, FieldID> ResolveFutureOutputsChain(
      bool structural, const std::vector<std::string>& fieldNames) override;
  std::pair<FieldID, FieldID> CreateDynamicMap(FieldType fieldType,
                                               const std::string& fieldPrefix) override;
  ResourceID SetDummy(const FieldID& field, const std::optional<Reference>& val) override;
  // A field reference naming an empty field fails with "dummy field %q:
  // field is empty" (matching ErrFieldIsEmpty); the transaction goes on.
  kx::Result<ResourceID> GetDummyValue(const std::optional<Reference>& ref) override;

  // Metadata.
  void ResourceKeyValueSet(ResourceID rID, const std::string& key,
                           const std::string& value) override;
  kx::Result<std::string> ResourceKeyValueGet(ResourceID rID, const std::string& key) override;
  kx::Result<std::optional<std::string>> ResourceKeyValueGetIfExists(
      ResourceID rID, const std::string& key) override;
  void ResourceKeyValueSetFlag(ResourceID rID, const std::string& key, bool value) override;
  kx::Result<bool> ResourceKeyValueGetFlag(ResourceID rID, const std::string& key) override;
  // False for a missing key; a missing resource fails matching
  // ErrResourceDoesNotExist and the transaction goes on.
  kx::Result<bool> ResourceKeyValueGetFlagIfExists(ResourceID rID, const std::string& key);
  void ResourceKeyValueDelete(ResourceID rID, const std::string& key);
  // One page of rID's metadata from the key startFrom on, at most limit
  // entries (0: all). next discards what the entries did not take and
  // returns the key where the following page starts, empty after the last
  // page (and on a second call).
  std::pair<KeyValueSeq, std::function<std::string()>> ResourceKeyValueList(
      ResourceID rID, const std::string& startFrom, int limit);
  void ControllerKeyValueSet(const std::string& controllerType, const std::string& key,
                             const std::string& value) override;
  kx::Result<std::string> ControllerKeyValueGet(const std::string& controllerType,
                                                const std::string& key) override;
  kx::Result<std::optional<std::string>> ControllerKeyValueGetIfExists(
      const std::string& controllerType, const std::string& key) override;

  // Listings: each message of the answer is converted as the caller takes it.
  ResourceInfoSeq ListResourcesByType(const ResourceType& type,
                                      const ListResourcesByTypeOptions& opts) override;
  // The resources below rID to maxDepth levels (0: rID alone), all marked
  // as read with their fields.
  ResourceInfoSeq ResourceTree(ResourceID rID, uint32_t maxDepth);

  // Subscriptions and notifications. Queued with a local id (numbered with
  // the creates of resources): the server's subscription and filter ids must
  // not be 0. The others are queued; any error answer fails the transaction.
  ResourceID CreateSubscription(SubscriptionOptions options) override;
  ResourceID CreateNotificationFilter(const NotificationFilter& filterSettings) override;
  void AttachFilter(ResourceID subscriptionID, const std::string& filterName,
                    ResourceID filterID) override;
  void DetachFilter(ResourceID subscriptionID, const std::string& filterName) override;
  void AckNotification(uint64_t subscriptionID, uint64_t eventID) override;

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
  void open(const TxOptions& options);

  std::string name_;
  kxctx::Context ctx_;
  TxID id_;
  kxlog::Logger logger_;
  std::shared_ptr<asyncResult<uint64_t>> server_id_;
  std::shared_ptr<detail::TxStream> stream_;
  uint32_t req_id_ = 0;
  bool already_closed_ = false;
  bool formatted_errors_ = false;  // error resources are read as error traces
  uint64_t current_local_id_ = 0;
  std::unordered_map<ResourceID, std::shared_ptr<asyncResult<ResourceID>>> local_to_persistent_;
};

}  // namespace orvane::qxapi

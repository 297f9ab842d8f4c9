// The streaming calls, the stream target lookup, the registry of running
// streams and the deletion of a stream resource.
#include "controllers/datactl/storagectl/streaming.h"

#include <fmt/format.h>
#include <pthread.h>
#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include "controllers/shared/ctlsdk/read_ahead.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/streams.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxgrpc/hosted.h"
#include "util/kxgrpc/status.h"
#include "util/kxio/lines.h"

namespace orvane::datactl::storagectl {
namespace {

using grpc::StatusCode;
using kxgrpc::Status;
using qxapi::logfield::Hex;

// A server stream that is over before its first answer.
grpc::ServerWriteReactor<spb::StreamingAPI::Response>* failedStream(const kxerr::Error& err) {
  // The stream is ended before it is returned, so the client receives the status and no message.
  // It is handed to gRPC as a raw pointer and is not freed here.
  auto* s = new ctlgrpc::streamingapi::ResponseStream();
  s->End(answerStatus(err));
  return s;
}

// Each line goes to the offset counter first and then to the output, so the
// offset a message reports includes the line it carries.
class TeeLines final : public kxio::Writer {
 public:
  // Keeps references, so both writers must outlive this object.
  TeeLines(kxio::Writer& counter, kxio::Writer& out) : counter_(counter), out_(out) {}
  kxio::IOResult Write(std::string_view p) override {
    auto r = counter_.Write(p);
    // If the counter fails, the line is not sent. If the output fails, the line has already been
    // counted.
    if (r.err) return r;
    return out_.Write(p);
  }

 private:
  kxio::Writer& counter_;
  kxio::Writer& out_;
};

// The client behind a line filter: every line the filter is given makes one
// message, an empty one for a line it dropped.
class OneMessagePerLine final : public kxio::Writer {
 public:
  // Setup takes two steps because the two objects need each other: the filter is built on Sink(),
  // and this writer then needs the filter. Write calls filter_ without a null check.
  explicit OneMessagePerLine(kxio::Writer& client) : client_(client) {}
  // What the filter writes to.
  kxio::Writer& Sink() { return sink_; }
  // REQUIRES: set before the first Write.
  void SetFilter(kxio::Writer* filter) { filter_ = filter; }
  kxio::IOResult Write(std::string_view line) override {
    // Cleared for each line, so that the flag tells about this line alone. With a filter for
    // "foo", the line "foo 1" sets it and goes through, while "bar" leaves it false and the client
    // gets an empty write.
    sink_.wrote = false;
    auto r = filter_->Write(line);
    if (r.err || sink_.wrote) return r;
    if (auto e = client_.Write({}); e.err) return {0, e.err};
    return r;
  }

 private:
  struct LineSink final : kxio::Writer {
    explicit LineSink(kxio::Writer* w) : to(w) {}
    kxio::Writer* to;
    bool wrote = false;
    kxio::IOResult Write(std::string_view p) override {
      // Set before forwarding, so a line whose write fails still counts as passed on and no empty
      // message follows it.
      wrote = true;
      return to->Write(p);
    }
  };
  // Must stay declared before sink_, whose initializer takes the address of the writer this
  // reference is bound to.
  kxio::Writer& client_;
  kxio::Writer* filter_ = nullptr;
  LineSink sink_{&client_};
};

}  // namespace

// Outside a hosted call there is no call context to follow, and the background context takes its
// place.
kxctx::Context hostedCallContext() {
  const kxgrpc::ServerCall* call = kxgrpc::HostedCall();
  return call != nullptr ? call->ctx : kxctx::Context::Background();
}

// Finishes the context's default reactor at once; the caller must return that reactor to gRPC.
grpc::ServerUnaryReactor* answerUnary(grpc::CallbackServerContext* ctx, const kxerr::Error& err) {
  auto* r = ctx->DefaultReactor();
  r->Finish(answerStatus(err));
  return r;
}

// Callers run this before they dereference the result of NewResourceID, which holds no value for a
// malformed ID.
kxerr::Error checkStreamResourceID(uint64_t id) {
  auto checked = qxapi::NewResourceID(id);
  if (checked) return {};
  return Status(StatusCode::INVALID_ARGUMENT,
                fmt::format("wrong resource ID: {}", checked.error().Text()));
}

// Turns an error into the status the client sees. No error is OK, an error carrying a status keeps
// its code, and anything else becomes UNKNOWN with its text.
grpc::Status answerStatus(const kxerr::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* st = kxgrpc::StatusOf(err)) {
    // A status wrapped in further messages keeps its code and answers the
    // whole text.
    if (st->Text() == err.Text()) return grpc::Status(st->Code(), st->Message());
    // For example, a NOT_FOUND status "no item" wrapped as "open: no item" is answered as
    // NOT_FOUND with the longer text.
    return grpc::Status(st->Code(), std::string(err.Text()));
  }
  return grpc::Status(StatusCode::UNKNOWN, std::string(err.Text()));
}

kx::Result<std::shared_ptr<const re2::RE2>> compileSearch(const std::string& pattern) {
  RE2::Options opts;
  // The pattern comes from the client, so a bad one is returned as an error instead of being
  // written to the log by RE2.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  // RE2 does not throw on a bad pattern; the object exists but must not be used for matching
  // unless ok() holds.
  if (!re->ok()) return kx::Err(kxerr::New(re->error()));
  return std::shared_ptr<const re2::RE2>(re);
}

// Follows the symbolic links of both the root and the item, compares the real paths, and returns
// the item's real path relative to the root. The caller opens that result instead of the name it
// passed in.
kx::Result<std::string> resolveInsideRoot(const std::string& root, const std::string& itemName,
                                          const std::string& ownWorkdir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The root is resolved as well, because it may itself be reached through a link; otherwise an
  // item below it would seem to lie elsewhere.
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec)
    return kx::Err(
        kxerr::Newf("failed to resolve storage root {}: {}", kxfmt::Quote(root), ec.message()));
  const fs::path real = fs::canonical(realRoot / itemName, ec);
  // A missing item is reported by its opening, as any missing item is.
  if (ec) return itemName;
  // A purely textual comparison is enough, as both paths are canonical and contain no links or dot
  // segments.
  const fs::path rel = real.lexically_relative(realRoot);
  const std::string relText = rel.generic_string();
  auto refuse = [&] {
    return kx::Err(kxgrpc::Status(
        StatusCode::PERMISSION_DENIED,
        fmt::format("path {} leads outside of its working directory", kxfmt::Quote(itemName))));
  };
  // With root /data, an item that resolves to /etc/x gives ../etc/x and is refused. The slash in
  // the prefix matters: a file named "..x" directly below the root is accepted.
  if (rel.empty() || relText == ".." || relText.starts_with("../")) return refuse();
  const std::string own = kxfs::CleanPathRooted(ownWorkdir);
  // Applies when both paths begin with workdirs/. The item must then be the own directory or lie
  // below it; the added slash keeps workdirs/ab from passing as part of workdirs/a.
  if (own.starts_with("workdirs/") && relText.starts_with("workdirs/") && relText != own &&
      !relText.starts_with(own + "/"))
    return refuse();
  return relText;
}

// ---- Stream objects

StreamObject::StreamObject(streamer& drv, ctlgrpc::streamingapi::Writer& client)
    : poll_(nullptr, kStreamPollInterval), drv_(drv), client_(client) {}

StreamObject::~StreamObject() = default;

// Opens the item and, if the target has a size check, lets that check judge the outcome. A missing
// item is also given to the check, which must answer a failed size with an error, because its
// result is returned as one. Other open errors pass through unchanged.
kx::Result<std::shared_ptr<StreamSource>> openStreamTarget(const kxctx::Context& ctx, streamer& drv,
                                                           const streamTarget& target, int64_t offset) {
  auto src = drv.OpenStream(ctx, target.itemName, offset);
  if (!target.checkSize) return src;
  if (!src) {
    if (!kxerr::Is(src.error(), ErrStreamTargetNotExists)) return src;
    return kx::Err(target.checkSize(kx::Err(src.error())));
  }
  if (kxerr::Error err = target.checkSize((*src)->Size())) return kx::Err(err);
  return src;
}

// Common start of both run methods. If Start fails, the stream never began and finish is not
// called; after Start each failure goes through finish, so that the end is recorded in state_.
kx::Result<std::shared_ptr<StreamSource>> StreamObject::open(const streamTarget& target, int64_t offset) {
  if (kxerr::Error err = state_.Start()) return kx::Err(err);
  auto src = openStreamTarget(state_.Ctx(), drv_, target, offset);
  // An error that already carries a gRPC status is meant for the client and keeps its text; others
  // are wrapped to name the step that failed.
  if (!src && kxgrpc::StatusOf(src.error()) != nullptr) return kx::Err(finish(src.error()));
  if (!src) return kx::Err(finish(kxerr::Wrap(src.error(), "failed to open stream data source")));
  // poll_ is constructed with a null reader, so nothing may read from it before this assignment.
  poll_.R = *src;
  std::shared_ptr<StreamSource> s = *src;
  // The lambda holds its own shared pointer, so the source stays alive for as long as the client
  // writer may ask for its size.
  client_.SetSizeFn([s] { return s->Size(); });
  // The client writer follows the stream's own context rather than the context of the call.
  client_.SetContext(state_.Ctx());
  return s;
}

// Records the result in state_ and hands it back unchanged, so a run method can end in one
// statement.
kxerr::Error StreamObject::finish(kxerr::Error err) {
  state_.Stopped(err);
  return err;
}

// Copies bytes from the polled source to the client until the source ends, the read limit is
// reached or the stream is stopped. A ReadLimit of 0 means no limit.
kxerr::Error StreamObject::RunBinary(const BinaryStreamOptions& o) {
  auto src = open(o.Target, o.InitialOffset);
  if (!src) return src.error();
  // Counting starts at the initial offset, so messages report positions in the item: from offset
  // 100, after 50 bytes read, the count is 150.
  kxio::IOCounter counter = kxio::CountReads(&poll_, 0, static_cast<uint64_t>(o.InitialOffset));
  // The lambda refers to a local counter, so the offset may be asked for only while this method
  // runs. RunText has the same rule.
  client_.SetOffsetFn([&counter] { return kx::Result<uint64_t>(counter.BytesRead()); });
  kxio::LimitedReader limited(&counter, o.ReadLimit);
  kxio::Reader& input = o.ReadLimit > 0 ? static_cast<kxio::Reader&>(limited) : counter;
  // A client's chunk size is not an allocation it may choose freely.
  int64_t chunk = std::min<int64_t>(o.ChunkSize, kMaxStreamChunk);
  // Zero stands for "no size given". The default is used, cut down to the read limit if that is
  // smaller: a limit of 10 bytes gives chunks of 10. Nothing has been read yet, so limited.N still
  // equals the whole limit.
  if (chunk == 0) {
    chunk = static_cast<int64_t>(ctlgrpc::streamingapi::Writer::kDefaultChunkSize);
    if (o.ReadLimit > 0 && limited.N < chunk) chunk = std::max<int64_t>(limited.N, 1);
  }
  // The client's answers are read into straight from the source.
  client_.SetChunkSize(static_cast<size_t>(chunk));
  kxerr::Error err = kxio::Copy(client_, input).err;
  return finish(err);
}

// Like RunBinary, but line by line and with an optional filter. Offsets are counted on the lines
// written rather than on the bytes read, so input that was read but not yet passed on is not
// reported.
kxerr::Error StreamObject::RunText(const TextStreamOptions& o) {
  auto src = open(o.Target, o.InitialOffset);
  if (!src) return src.error();
  kxio::LimitedLineReader limited = kxio::LimitLineReads(&poll_, o.ReadLimit);
  kxio::Reader& input = o.ReadLimit > 0 ? static_cast<kxio::Reader&>(limited) : poll_;
  // The bytes sent here are thrown away; the writer exists to give the counter something to wrap.
  kxio::DiscardWriter discard;
  kxio::IOCounter counter = kxio::CountWrites(&discard, 0, static_cast<uint64_t>(o.InitialOffset));
  client_.SetOffsetFn([&counter] { return kx::Result<uint64_t>(counter.BytesWritten()); });
  OneMessagePerLine filtered(client_);
  // Both filters are built but at most one is used. Without a search text or expression, out is
  // the client itself and the regexp filter, then holding a null pattern, is never called.
  auto bySubstring = kxio::SubstringWriteFilter(&filtered.Sink(), o.Search);
  auto byRegexp = kxio::RegexpWriteFilter(&filtered.Sink(), o.SearchRE);
  filtered.SetFilter(!o.Search.empty() ? static_cast<kxio::Writer*>(&bySubstring)
                                       : static_cast<kxio::Writer*>(&byRegexp));
  kxio::Writer& out =
      !o.Search.empty() || o.SearchRE ? static_cast<kxio::Writer&>(filtered) : client_;
  // The counter sees dropped lines too. From offset 100, with writes of 4 and 6 bytes of which the
  // filter drops the second, the client gets a message at 104 and an empty one at 110.
  TeeLines pair(counter, out);
  kxerr::Error err = kxio::CopyLinesLen(pair, input, kMaxStreamChunk).err;
  return finish(err);
}

// ---- The target and the registry

kx::Result<streamTarget> Controller::getStreamTarget(const kxctx::Context& ctx,
                                                     qxapi::ResourceID id) {
  // One time limit covers the whole lookup, including a second pass of the loop below.
  auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
  // Cancels the timeout context on every return path of this method.
  struct AtEnd {
    kxctx::CancelFunc& c;
    ~AtEnd() { c(); }
  } cancelAtEnd{cancel};
  kxlog::Logger log = logger_.With(kxlog::String("resource_id", id.String()));
  log.Debug("getting stream source info");
  // A blob's reads go out with the open and come back together. A guess:
  // a working-directory stream is looked up again in a transaction of its
  // own, so that its reads keep the request numbers their failures name.
  bool known = false;
  {
    // The lock is held for the lookup alone, not during the transaction that follows.
    std::lock_guard lk(known_wd_streams_mu_);
    known = known_wd_streams_.contains(id);
  }
  // At most two passes. The first assumes a blob unless the ID is known as a working-directory
  // stream; if that proves wrong, the ID is remembered and the second pass runs with the guess
  // off, which cannot reach the continue again.
  for (bool guessBlob = !known;; guessBlob = false) {
    std::optional<ctlsdk::ReadAhead> ahead;
    auto opened = ctlsdk::OpenReadTransactionWith(
        rctx, *qx_, "GetStreamInfo", ahead, [&](ctlsdk::ReadAhead& reads) {
          // Without the guess nothing is sent ahead, and the reads below go out as they are asked
          // for.
          if (!guessBlob) return;
          reads.SendGetResource(id, true);
          reads.SendResourceKeyValueGet(id, std::string(kinds::kStorageBlobInfoKey));
          reads.SendResourceKeyValueGetFlag(id, std::string(kinds::kStorageBlobUploadToPrimaryKey));
        });
    if (!opened) {
      const kxerr::Error err = opened.error();
      log.Error("failed to open transaction to get stream source info", kxlog::Err(err));
      return kx::Err(err);
    }
    auto [tx, txID] = std::move(*opened);
    const kxlog::Logger txLog = log.With(Hex("tx_id", txID));
    // Mixing in the sentinel lets callers still recognise the error with kxerr::Is, whatever the
    // message says.
    auto notInPlatform = [&](const kxerr::Error& cause) {
      return kxerr::Mixin(
          kxerr::Newf("stream resource {} does not exist in Platform", kxfmt::Quote(id.String())),
          cause, qxapi::ErrResourceDoesNotExist);
    };
    auto info = ahead->GetResource(id, true);
    if (!info) {
      if (kxerr::Is(info.error(), qxapi::ErrResourceDoesNotExist))
        return kx::Err(notInPlatform(info.error()));
      txLog.Error("failed to read stream resource", kxlog::Err(info.error()));
      return kx::Err(info.error());
    }
    // A resource marked deleted can still be read, but is answered like one that does not exist.
    if (info->IsDeleted()) return kx::Err(notInPlatform(qxapi::ErrResourceDoesNotExist));
    const auto& storage = cfg_.service.ID;
    if (info->Type.Name == types_.streamWDType.Name && info->Type.Version == "1") {
      if (guessBlob) {
        std::lock_guard lk(known_wd_streams_mu_);
        // The set is only a hint, so it is emptied when full instead of evicting single entries. A
        // forgotten ID costs one more wrong guess and a second pass.
        if (known_wd_streams_.size() >= kKnownWorkdirStreams) known_wd_streams_.clear();
        known_wd_streams_.insert(id);
        continue;
      }
      auto view = qxapi::NewStructuralResource(*info);
      if (!view) return kx::Err(view.error());
      auto read = kinds::GetStreamWorkdirV1(*tx, id, *view);
      if (!read) return kx::Err(read.error());
      const kinds::StreamWorkdirV1& swd = read->record;
      // Both the stream record and the working directory inside it must name this storage; a
      // mismatch cannot change later, hence the permanent error.
      if (swd.StorageID != storage || swd.Workdir.Storage.StorageID != storage) {
        return kx::Err(qxapi::NewPermanentError(kxerr::Newf(
            "stream {} is not from storage {}", info->StringShort(), kxfmt::Quote(storage))));
      }
      // The file path is the client's: it stays below its working directory.
      std::string file = kxfs::CleanPathRooted(swd.FilePath);
      while (file.starts_with('/')) file.erase(0, 1);
      std::string item = drv_->Join({swd.Workdir.Storage.Location, file});
      // Links are resolved for file-system storages; for other types the joined name is used as it
      // is.
      if (cfg::IsFS(cfg_.service.Type)) {
        auto resolved =
            resolveInsideRoot(cfg_.service.FS.Root(), item, swd.Workdir.Storage.Location);
        if (!resolved) return kx::Err(resolved.error());
        item = *resolved;
      }
      // Not final: the file may still grow, so reaching its end does not end the stream. There is
      // no expected size to check either.
      return streamTarget{item, false};
    }
    if (info->Type.Name == types_.blobRType.Name && info->Type.Version == "1") {
      auto view = qxapi::NewValueResource(*info);
      if (!view) return kx::Err(view.error());
      // Read through the read-ahead object, so the key values requested together with the open are
      // used here.
      auto blob = kinds::ReadStorageBlobV1(*ahead, *view);
      if (!blob) return kx::Err(blob.error());
      if (blob->StorageID != storage) {
        return kx::Err(qxapi::NewPermanentError(kxerr::Newf(
            "blob {} is not from storage {}", info->StringShort(), kxfmt::Quote(storage))));
      }
      const uint64_t want = blob->size_bytes.Value();
      // Final: the stream ends at the end of the data. The check runs later, when the item is
      // opened, so it captures the ID, path and expected size by value; the controller must
      // outlive it.
      return streamTarget{blob->path, true, [this, id, item = blob->path, want](const kx::Result<uint64_t>& have) {
                            return checkBlobItem(id, item, want, have);
                          }};
    }
    return kx::Err(kxerr::Newf("stream {} (resource type {}) is not supported by this controller",
                               kxfmt::Quote(id.String()), kxfmt::Quote(info->Type.String())));
  }
}

// One resource can have several streams at a time, so each ID maps to a list.
void Controller::registerStream(qxapi::ResourceID id,
                                const std::shared_ptr<service::StopWaiter>& stream) {
  auto m = active_streams_.GetLocked();
  (*m)[id].push_back(stream);
}

void Controller::unregisterStream(qxapi::ResourceID id,
                                  const std::shared_ptr<service::StopWaiter>& stream) {
  auto m = active_streams_.GetLocked();
  auto it = m->find(id);
  if (it == m->end()) return;
  // Compares pointers, so other streams of the same resource stay. The emptied entry is then
  // removed to keep the map from growing with finished IDs.
  std::erase(it->second, stream);
  if (it->second.empty()) m->erase(it);
}

// Stops every registered stream and waits until each has ended.
void Controller::stopStreams(const kxerr::Error& cause) {
  std::vector<std::shared_ptr<service::StopWaiter>> all;
  {
    auto m = active_streams_.GetLocked();
    // The pointers are copied so that stopping and waiting happen without the lock, which ending
    // streams need in order to unregister. The copies also keep the objects alive after that.
    for (const auto& [id, list] : *m) all.insert(all.end(), list.begin(), list.end());
  }
  // All are told to stop before the first wait, so the streams wind down side by side and not one
  // after another.
  for (const auto& s : all) s->Stop(cause);
  // Each ends within one poll interval of its source; its result was the
  // call's to report.
  for (const auto& s : all) (void)s->Wait(kxctx::Context::Background());
}

// Acknowledges the deletion first and ends the streams of that resource afterwards. If the
// transaction fails, the error is returned and the streams go on.
kxerr::Error Controller::handleStreamWDDeleted(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const qxapi::Notification& n) {
  logger.Info("working directory stream resource was deleted");
  {
    auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
    auto opened = qxapi::OpenTransaction(rctx, *qx_, "StreamDelete", true);
    if (!opened) {
      const kxerr::Error err = opened.error();
      cancel();
      logger.Error("failed to open transaction for stream deletion processing", kxlog::Err(err));
      return err;
    }
    auto [tx, txID] = std::move(*opened);
    kxerr::Error err = qxapi::AckAndCommit(*tx, &n);
    // Runs after a successful commit as well as after a failed one; the error is examined once the
    // transaction and its context are released.
    tx->Discard();
    cancel();
    if (err) return err;
  }
  std::vector<std::shared_ptr<service::StopWaiter>> list;
  {
    auto m = active_streams_.GetLocked();
    // A copy again, taken under the lock and used after it is released.
    if (auto it = m->find(n.ResourceID); it != m->end()) list = it->second;
  }
  if (list.empty()) {
    logger.Debug("no active streams for WD found");
    return {};
  }
  logger.Debug("closing active streams for WD",
               kxlog::Int("streamCount", static_cast<int64_t>(list.size())));
  const kxerr::Error cause = kxerr::Mixin(
      kxerr::Newf("stream resource {} was deleted", kxfmt::Quote(n.ResourceID.String())),
      qxapi::ErrResourceDoesNotExist);
  // Stops without waiting, unlike stopStreams, so the notification handler is not held up by a
  // slow stream. Each stream removes itself from the registry when its call ends.
  for (const auto& s : list) s->Stop(cause);
  return {};
}

// ---- The streaming calls

kx::Result<streamer*> svcStream::streamerOf() const {
  // The pointer is borrowed from the driver, which the controller owns; whether a driver can
  // stream is decided by this cast at run time.
  if (auto* s = dynamic_cast<streamer*>(c_.Driver().get())) return s;
  const auto& st = c_.Cfg().service;
  return kx::Err(
      Status(StatusCode::UNIMPLEMENTED,
             fmt::format("storage {} cannot stream data (driver {} does not support streaming)",
                         kxfmt::Quote(st.ID), kxfmt::Quote(cfg::String(st.Type)))));
}

// Changes err in place, and leaves it alone if it is empty or already has a status. Codes chosen
// earlier by waitResult therefore win.
void svcStream::convertStreamErrToGRPC(kxerr::Error& err, qxapi::ResourceID id) const {
  if (!err || kxgrpc::StatusOf(err) != nullptr) return;
  const bool missing =
      kxerr::Is(err, qxapi::ErrNotExist) || kxerr::Is(err, ErrStreamTargetNotExists);
  // A pipe, socket or device is no item a stream can have: the client named it.
  const StatusCode code = missing                                ? StatusCode::NOT_FOUND
                          : kxerr::Is(err, kxfs::ErrNotRegular) ? StatusCode::FAILED_PRECONDITION
                                                                 : StatusCode::INTERNAL;
  // The original error stays mixed in beneath the status, so it can still be matched with
  // kxerr::Is.
  err = kxerr::Mixin(
      Status(code,
             fmt::format("failed to stream {} from storage {}: {}", kxfmt::Quote(id.String()),
                         kxfmt::Quote(c_.Cfg().service.ID), err.Text())),
      err);
}

// Picks the code where it depends on how far the stream got. ErrNotExist before the start means
// the target was not found; after the start it means the target went away, and gives ABORTED.
// Other results, including success, are returned unchanged.
kxerr::Error svcStream::waitResult(kxerr::Error result, qxapi::ResourceID id,
                                   bool wasStarted) const {
  auto failed = [&](StatusCode code) {
    return kxerr::Mixin(Status(code, fmt::format("failed to stream {} from storage {}: {}",
                                                 kxfmt::Quote(id.String()),
                                                 kxfmt::Quote(c_.Cfg().service.ID), result.Text())),
                        result);
  };
  if (kxerr::Is(result, ErrStreamTargetNotExists)) return failed(StatusCode::NOT_FOUND);
  if (kxerr::Is(result, qxapi::ErrNotExist))
    return failed(wasStarted ? StatusCode::ABORTED : StatusCode::NOT_FOUND);
  return result;
}

// Shared path of both calls: registers the stream, looks up its target, runs it, and translates
// the result into a status error.
kxerr::Error svcStream::runStream(
    const kxctx::Context& ctx, qxapi::ResourceID id, ctlgrpc::streamingapi::ResponseSender& out,
    const std::function<kxerr::Error(StreamObject&, const streamTarget&)>& run) {
  // The cast is not checked here; streamBinary and streamText call streamerOf first and return if
  // it fails.
  auto* drv = dynamic_cast<streamer*>(c_.Driver().get());
  // Lives on this stack frame while the stream refers to it, so run must have finished with the
  // client before this method returns.
  ctlgrpc::streamingapi::Writer client(out);
  auto stream = std::make_shared<StreamObject>(*drv, client);
  // A stream ends with its call and with the controller: nothing keeps
  // following a file for a client that left.
  stream->BindTo(ctx);
  stream->BindTo(c_.BackgroundContext());
  // Registered before the lookup, so that a shutdown or a deletion arriving meanwhile already
  // finds the stream.
  c_.registerStream(id, stream);
  kxerr::Error err;
  auto target = c_.getStreamTarget(ctx, id);
  if (!target) {
    // run is not called on this path, so the stream is ended with the lookup error here;
    // stopStreams may already hold it and wait.
    stream->Stop(target.error());
    err = waitResult(target.error(), id, false);
  } else {
    kxerr::Error result = run(*stream, *target);
    err = waitResult(result, id, stream->WasStarted());
  }
  // Reached from both branches, as there is no return between the registration and this line.
  c_.unregisterStream(id, stream);
  convertStreamErrToGRPC(err, id);
  return err;
}

kxerr::Error svcStream::streamBinary(const kxctx::Context& ctx,
                                     const spb::StreamingAPI::StreamBinary& req,
                                     ctlgrpc::streamingapi::ResponseSender& out) {
  if (auto s = streamerOf(); !s) return s.error();
  if (kxerr::Error err = checkStreamResourceID(req.resource_id())) return err;
  const qxapi::ResourceID id = *qxapi::NewResourceID(req.resource_id());
  return runStream(ctx, id, out, [&](StreamObject& s, const streamTarget& t) {
    // A blob is complete, so its end is the end of the stream. For a working-directory file the
    // flag is unset and the stream keeps polling for more.
    if (t.isFinal) s.EndOnEOF();
    BinaryStreamOptions o;
    o.Target = t;
    o.InitialOffset = req.offset();
    o.ChunkSize = req.has_chunk_size() ? req.chunk_size() : 0;
    // An absent limit or chunk size becomes 0, which RunBinary takes as "no limit" and "default
    // size".
    o.ReadLimit = req.has_read_limit() ? req.read_limit() : 0;
    return s.RunBinary(o);
  });
}

// Checks the search options and the resource ID before anything is registered or looked up, so a
// bad request ends here.
kxerr::Error svcStream::streamText(const kxctx::Context& ctx,
                                   const spb::StreamingAPI::StreamText& req,
                                   ctlgrpc::streamingapi::ResponseSender& out) {
  if (auto s = streamerOf(); !s) return s.error();
  TextStreamOptions o;
  o.Search = req.search();
  // RunText can apply one filter, so setting both is refused. The error has no status of its own
  // and is answered as UNKNOWN.
  if (!req.search().empty() && !req.search_re().empty())
    return kxerr::New("search and search_re options must not be set simultaneously");
  if (!req.search_re().empty()) {
    auto re = compileSearch(req.search_re());
    if (!re) return kxerr::Wrap(re.error(), "failed to compile search regular expression pattern");
    o.SearchRE = *re;
  }
  if (kxerr::Error err = checkStreamResourceID(req.resource_id())) return err;
  const qxapi::ResourceID id = *qxapi::NewResourceID(req.resource_id());
  // The lambda completes the options built above through a reference; that works because runStream
  // calls it before it returns.
  return runStream(ctx, id, out, [&](StreamObject& s, const streamTarget& t) {
    if (t.isFinal) s.EndOnEOF();
    o.Target = t;
    o.InitialOffset = req.offset();
    o.ReadLimit = req.has_read_limit() ? req.read_limit() : 0;
    return s.RunText(o);
  });
}

namespace {

// The call on a thread of its own that the controller joins; the thread
// carries a name so that its end can be observed.
template <class Req, class Fn>
grpc::ServerWriteReactor<spb::StreamingAPI::Response>* startStream(Controller& c, const Req& req,
                                                                   Fn fn) {
  // The raw pointer is shared by gRPC and the thread. The request is captured by value, so the
  // thread works on its own copy.
  auto* stream = new ctlgrpc::streamingapi::ResponseStream();
  c.RunInBackground([stream, req, fn] {
    // Linux limits thread names to 15 characters; a longer one is rejected and the name would not
    // be set.
    pthread_setname_np(pthread_self(), "qx-stream");
    kxerr::Error err = fn(stream->Context(), req, *stream);
    // Must remain the last use of the stream on this thread, as gRPC may finish with it once it
    // has ended.
    stream->End(answerStatus(err));
  });
  return stream;
}

}  // namespace

grpc::ServerWriteReactor<spb::StreamingAPI::Response>* svcStream::StreamBinary(
    grpc::CallbackServerContext*, const spb::StreamingAPI::StreamBinary* req) {
  // Tested before a thread is started, so a storage that cannot stream is answered at once.
  if (auto s = streamerOf(); !s) return failedStream(s.error());
  return startStream(
      c_, *req,
      [this](const kxctx::Context& ctx, const spb::StreamingAPI::StreamBinary& r,
             ctlgrpc::streamingapi::ResponseSender& out) { return streamBinary(ctx, r, out); });
}

grpc::ServerWriteReactor<spb::StreamingAPI::Response>* svcStream::StreamText(
    grpc::CallbackServerContext*, const spb::StreamingAPI::StreamText* req) {
  if (auto s = streamerOf(); !s) return failedStream(s.error());
  return startStream(
      c_, *req,
      [this](const kxctx::Context& ctx, const spb::StreamingAPI::StreamText& r,
             ctlgrpc::streamingapi::ResponseSender& out) { return streamText(ctx, r, out); });
}

// The shared pointer is returned beside the registration, which holds just the raw pointer; the
// two must be kept together. The service in turn refers to this controller, which must outlive it.
ctlsdk::GRPCService Controller::SvcStream() {
  auto svc = std::make_shared<svcStream>(*this);
  return {ctlgrpc::streamingapi::pb::Streaming::service_full_name(), svc,
          ctlgrpc::streamingapi::WithStreamingServer(svc.get())};
}

}  // namespace orvane::datactl::storagectl

// The Streaming service of a storage: the bytes or lines of a blob or of a
// working-directory file, as a stream that follows a growing file or as one
// piece per call. Includes the generated service: only the controller's
// service wiring and its tests include it.
//
// Thread safety: each streaming call runs on one thread of its own (the
// controller's background threads), which finds the item, copies it and
// ends the call; Stop of a running stream may come from any thread. The
// unary calls run on the server's threads and share nothing but the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlgrpc/streamingapi/writer.h"
#include "util/kxio/kxio.h"
#include "util/service/state.h"

namespace re2 {
class RE2;
}

namespace orvane::datactl::storagectl {

namespace spb = ::Velmorin::Controller::Shared;

// The largest piece one message or answer carries, and the longest line.
inline constexpr int64_t kMaxStreamChunk = 3'993'600;
inline constexpr auto kStreamPollInterval = std::chrono::milliseconds(300);

// What a stream resource stands for: an item of the storage and whether it
// can still grow.
struct streamTarget {
  std::string itemName;
  bool isFinal = false;  // a blob; a working-directory file may still grow
  // A blob's check of its item's size or of why it has none
  // (Controller::checkBlobItem); null for a working-directory file.
  std::function<kxerr::Error(const kx::Result<uint64_t>& size)> checkSize;
};

// The target's item opened at offset. A blob's item is checked first: one
// cut short, grown or gone is an error (DATA_LOSS) that names the blob,
// never a short read with success.
kx::Result<std::shared_ptr<StreamSource>> openStreamTarget(const kxctx::Context& ctx, streamer& drv,
                                                           const streamTarget& target, int64_t offset);

struct BinaryStreamOptions {
  streamTarget Target;
  int64_t InitialOffset = 0;
  uint32_t ChunkSize = 0;  // 0: 32 KiB, or the remaining limit when smaller
  int64_t ReadLimit = 0;   // bytes; 0: none
};

struct TextStreamFiltration {
  std::string Search;
  std::shared_ptr<const re2::RE2> SearchRE;  // null: none
};

struct TextStreamOptions : TextStreamFiltration {
  streamTarget Target;
  int64_t InitialOffset = 0;
  int64_t ReadLimit = 0;  // lines; 0: none
};

// One running copy of an item to one client. Run copies on the caller's
// thread until the item ends (after EndOnEOF), the limit is reached, the
// source or the client fails, or Stop; Wait gives its result.
class StreamObject : public service::StopWaiter {
 public:
  StreamObject(streamer& drv, ctlgrpc::streamingapi::Writer& client);
  ~StreamObject() override;
  StreamObject(const StreamObject&) = delete;
  StreamObject& operator=(const StreamObject&) = delete;

  // The stream ends at the end of its source instead of waiting for more.
  void EndOnEOF() { poll_.PassEOF(); }
  // Cancels the copy with cause; a stream never run is stopped at once.
  void Stop(kxerr::Error cause) override { state_.Stop(std::move(cause)); }
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override { return state_.Wait(ctx); }
  // Stops the stream when ctx ends first (the call's end, the controller's).
  void BindTo(const kxctx::Context& ctx) { state_.BindTo(ctx); }
  bool WasStarted() const { return state_.WasStarted(); }

  // The copy; its result is also Wait's. Only the first call runs.
  kxerr::Error RunBinary(const BinaryStreamOptions& o);
  kxerr::Error RunText(const TextStreamOptions& o);

 private:
  // Starts the state and opens the source at offset: the source, or the
  // error the stream stopped with.
  kx::Result<std::shared_ptr<StreamSource>> open(const streamTarget& target, int64_t offset);
  kxerr::Error finish(kxerr::Error err);

  service::State state_;
  kxio::PollReader poll_;
  streamer& drv_;
  ctlgrpc::streamingapi::Writer& client_;
};

class svcStream final : public ctlgrpc::streamingapi::UnimplementedStreamingServer {
 public:
  explicit svcStream(Controller& c) : c_(c) {}

  grpc::ServerWriteReactor<spb::StreamingAPI::Response>* StreamBinary(
      grpc::CallbackServerContext* ctx, const spb::StreamingAPI::StreamBinary* req) override;
  grpc::ServerWriteReactor<spb::StreamingAPI::Response>* StreamText(
      grpc::CallbackServerContext* ctx, const spb::StreamingAPI::StreamText* req) override;
  grpc::ServerUnaryReactor* ReadBinary(grpc::CallbackServerContext* ctx, const spb::StreamingAPI::ReadBinary* req,
                                       spb::StreamingAPI::Response* resp) override;
  grpc::ServerUnaryReactor* ReadText(grpc::CallbackServerContext* ctx, const spb::StreamingAPI::ReadText* req,
                                     spb::StreamingAPI::Response* resp) override;
  grpc::ServerUnaryReactor* LastLines(grpc::CallbackServerContext* ctx, const spb::StreamingAPI::LastLines* req,
                                      spb::StreamingAPI::Response* resp) override;

  // The calls themselves, over a sender of answers (streams) or into resp:
  // nil, or the error to answer with.
  kxerr::Error streamBinary(const kxctx::Context& ctx, const spb::StreamingAPI::StreamBinary& req,
                            ctlgrpc::streamingapi::ResponseSender& out);
  kxerr::Error streamText(const kxctx::Context& ctx, const spb::StreamingAPI::StreamText& req,
                          ctlgrpc::streamingapi::ResponseSender& out);
  kxerr::Error readBinary(const kxctx::Context& ctx, const spb::StreamingAPI::ReadBinary& req,
                          spb::StreamingAPI::Response& resp);
  kxerr::Error readText(const kxctx::Context& ctx, const spb::StreamingAPI::ReadText& req,
                        spb::StreamingAPI::Response& resp);
  kxerr::Error lastLines(const kxctx::Context& ctx, const spb::StreamingAPI::LastLines& req,
                         spb::StreamingAPI::Response& resp);

  // Failures not yet a status become NotFound (not-exist) or Internal
  // "failed to stream %q from storage %q: %s".
  void convertStreamErrToGRPC(kxerr::Error& err, qxapi::ResourceID id) const;

 private:
  kx::Result<streamer*> streamerOf() const;
  // Registers, finds the target, runs the copy, unregisters; the result as
  // the call answers it.
  kxerr::Error runStream(
      const kxctx::Context& ctx, qxapi::ResourceID id, ctlgrpc::streamingapi::ResponseSender& out,
      const std::function<kxerr::Error(StreamObject&, const streamTarget&)>& run);
  kxerr::Error waitResult(kxerr::Error result, qxapi::ResourceID id, bool wasStarted) const;
  // The item opened at offset for one unary call, and its size.
  struct Opened {
    std::shared_ptr<StreamSource> src;
    uint64_t size = 0;
    streamTarget target;
  };
  kx::Result<Opened> openForRead(const kxctx::Context& ctx, streamer& drv, qxapi::ResourceID id,
                                 int64_t offset);

  Controller& c_;
};

// The answer of a call whose result is err: OK, the status err carries (the
// whole text as message when err wraps it in further messages), else
// Unknown with the text.
grpc::Status answerStatus(const kxerr::Error& err);

// The context of the call being served on this thread (its metadata, its
// end); the background context outside a call.
kxctx::Context hostedCallContext();
// Finishes a unary call with err's answer.
grpc::ServerUnaryReactor* answerUnary(grpc::CallbackServerContext* ctx, const kxerr::Error& err);

// InvalidArgument "wrong resource ID: %s" for an id of 0.
kxerr::Error checkStreamResourceID(uint64_t id);

// Compiles a search expression (RE2 syntax); the compiler's message as the
// error.
kx::Result<std::shared_ptr<const re2::RE2>> compileSearch(const std::string& pattern);

// itemName below root with its links resolved: the resolved name relative
// to root, unchanged when the item does not exist (yet). Refused when it
// lands outside root, or below "workdirs" outside ownWorkdir (a name
// relative to root; empty: any place below root).
kx::Result<std::string> resolveInsideRoot(const std::string& root, const std::string& itemName,
                                          const std::string& ownWorkdir);

}  // namespace orvane::datactl::storagectl

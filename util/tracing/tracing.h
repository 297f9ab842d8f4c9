// Tracing without export: spans carry a W3C trace context between calls and
// inside messages, and a readable span path ("grpc.Tx/engine.apply/...")
// travels in contexts and into log records as "spanPath". Recorded spans are
// discarded when they end.
//
// Thread safety: every function may be called from any thread. The
// process-wide provider and propagator are set by New at start-up, the last
// call winning. A SpanInfoWithCarrier is a plain value: one instance must not
// be filled by one thread while another reads it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::tracing {

// The identity of a span as it is propagated.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  // Both identifiers are non-zero.
  bool IsValid() const;
  bool IsSampled() const { return (flags & 1) != 0; }
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

using AttributeValue = std::variant<std::string, int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

// One span start option: attributes and, optionally, a kind.
struct SpanOption {
  std::vector<Attribute> attributes;
  bool has_kind = false;
  SpanKind kind = SpanKind::kInternal;
};
SpanOption WithAttributes(std::vector<Attribute> attributes);
SpanOption WithSpanKind(SpanKind kind);

// The span of the tracing interface.
class TraceSpan {
 public:
  virtual ~TraceSpan() = default;
  virtual SpanContext Context() const = 0;
  virtual bool IsRecording() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetAttribute(Attribute a) = 0;
  // Marks the call as failed, with a description.
  virtual void SetError(std::string_view description) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
};

// The tracer of the tracing interface.
class TraceTracer {
 public:
  virtual ~TraceTracer() = default;
  // Starts a span whose parent is the span of ctx (local or remote) and
  // returns a context holding the new span.
  virtual std::pair<kxctx::Context, std::shared_ptr<TraceSpan>> StartSpan(const kxctx::Context& ctx,
                                                                        std::string_view name,
                                                                        std::span<const SpanOption> options) = 0;
};

// A tracer that records nothing; spans started from it carry the parent's
// span context only.
std::shared_ptr<TraceTracer> NewNop();

// The span of ctx (a non-recording span when there is none), and a context
// holding a span or a remote span context.
std::shared_ptr<TraceSpan> SpanOf(const kxctx::Context& ctx);
kxctx::Context ContextWithSpan(const kxctx::Context& ctx, std::shared_ptr<TraceSpan> span);
kxctx::Context ContextWithRemoteSpanContext(const kxctx::Context& ctx, SpanContext sc);

// A text-map carrier that a propagator writes into and reads from.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const kxctx::Context& ctx, TextMapCarrier& carrier) const = 0;
  // A context whose remote span context is read from the carrier; ctx
  // itself when the carrier holds nothing valid.
  virtual kxctx::Context Extract(const kxctx::Context& ctx, const TextMapCarrier& carrier) const = 0;
};

// The W3C Trace Context propagator: "traceparent" and "tracestate".
std::shared_ptr<TextMapPropagator> NewTraceContextPropagator();
// The process-wide propagator; one that does nothing until New installs one.
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p);

// The resource describing this process to traces.
struct Resource {
  std::string schema_url;
  std::vector<Attribute> attributes;
};

// Owns the tracers of one set-up; spans end into a discarding exporter.
class TracerProvider {
 public:
  explicit TracerProvider(Resource resource);
  ~TracerProvider();
  const Resource& GetResource() const { return resource_; }
  std::shared_ptr<TraceTracer> GetTracer(std::string name);
  // Flushes what ended and stops recording. Fails with the context's error
  // when ctx ends first.
  kxerr::Error Shutdown(const kxctx::Context& ctx);
  bool IsShutdown() const;

  struct State;

 private:
  Resource resource_;
  std::shared_ptr<State> state_;
};

std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> tp);

// SpanInfo: the span path. JSON {"path": ...}.
struct SpanInfo {
  std::string Path;

  // "SpanInfo:Path=<path>"
  std::string String() const;
  std::string ToJSON() const;
  // Reads the JSON of a SpanInfo: an object whose "path" (any case) is a
  // text; other keys are skipped.
  static kx::Result<SpanInfo> FromJSON(std::string_view json);

  // A context holding the same path and a carrier filled from ctx.
  struct SpanInfoWithCarrier WithCarrier(const kxctx::Context& ctx) const;
};

// A span path with the propagated trace context, carried inside messages so
// that their receiver continues the sender's trace.
struct SpanInfoWithCarrier : SpanInfo, TextMapCarrier {
  std::unordered_map<std::string, std::string> Carrier;

  SpanInfoWithCarrier() = default;
  SpanInfoWithCarrier(const SpanInfoWithCarrier&) = default;
  SpanInfoWithCarrier& operator=(const SpanInfoWithCarrier&) = default;
  SpanInfoWithCarrier(SpanInfoWithCarrier&&) = default;
  SpanInfoWithCarrier& operator=(SpanInfoWithCarrier&&) = default;

  // "SpanInfoWithCarrier:S=<quoted SpanInfo text>,Car=map[k:v ...]"
  std::string String() const;
  // Replaces the carrier by what the process-wide propagator writes for ctx.
  void FillCarrier(const kxctx::Context& ctx);
  // ctx continued from the carrier's trace context, with this path and a
  // copy of this value stored.
  kxctx::Context UpdateCtx(const kxctx::Context& ctx) const;

  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;
};

SpanInfo NewSpanInfo(std::string path);
SpanInfoWithCarrier NewSpanInfoWithCarrier(std::string path, std::unordered_map<std::string, std::string> carrier);

// The value that UpdateCtx stored in ctx, or nullptr.
const SpanInfoWithCarrier* SpanInfoWithCarrierFromCtx(const kxctx::Context& ctx);

// A span with its path.
struct Span {
  std::shared_ptr<TraceSpan> inner;
  SpanInfo Info;

  // The log field "spanPath" with the path.
  kxlog::Field LogField() const;
  void End() const {
    if (inner) inner->End();
  }
};

// Starts a span named operation_name from ctx, and extends the context's
// path by the operation name (or the text attribute "short.name" when an
// option carries one).
std::pair<kxctx::Context, Span> Start(const kxctx::Context& ctx, TraceTracer& tracer, std::string_view operation_name,
                                      std::span<const SpanOption> options = {});
inline std::pair<kxctx::Context, Span> Start(const kxctx::Context& ctx, TraceTracer& tracer,
                                             std::string_view operation_name, std::initializer_list<SpanOption> options) {
  return Start(ctx, tracer, operation_name, std::span<const SpanOption>(options.begin(), options.size()));
}

// The span and path of ctx ("" when none).
Span SpanFromCtx(const kxctx::Context& ctx);
// ctx with the path replaced.
kxctx::Context WithSpanPath(const kxctx::Context& ctx, std::string path);
// parent + "/" + segment, without leading "/".
std::string JoinSpanPath(std::string_view parent, std::string_view segment);

// The tracer of one component: owns its provider.
class Tracer : public TraceTracer {
 public:
  // Builds the provider for service_name, installs it and the W3C
  // propagator process-wide. Fails wrapped "cannot init tracing".
  static kx::Result<std::shared_ptr<Tracer>> New(kxlog::Logger logger, std::string service_name,
                                                std::chrono::nanoseconds stop_timeout);

  std::pair<kxctx::Context, std::shared_ptr<TraceSpan>> StartSpan(const kxctx::Context& ctx, std::string_view name,
                                                                std::span<const SpanOption> options) override;
  // Shuts the provider down (within stop_timeout when above 0); a failure
  // is logged "cannot shutdown tracer". Never fails.
  void Close();
  const std::shared_ptr<TracerProvider>& Provider() const { return tp_; }

  Tracer(std::shared_ptr<TraceTracer> inner, kxlog::Logger logger, std::chrono::nanoseconds stop_timeout,
         std::shared_ptr<TracerProvider> tp)
      : inner_(std::move(inner)), logger_(std::move(logger)), stop_timeout_(stop_timeout), tp_(std::move(tp)) {}

 private:
  std::shared_ptr<TraceTracer> inner_;
  kxlog::Logger logger_;
  std::chrono::nanoseconds stop_timeout_;
  std::shared_ptr<TracerProvider> tp_;
};

// Close of an absent tracer does nothing.
inline void Close(const std::shared_ptr<Tracer>& t) {
  if (t) t->Close();
}

// The incoming side of a call: metadata values by key, in order.
using MetadataLookup = std::function<std::vector<std::string_view>(std::string_view key)>;

// A server call's tracing: the server span (continuing the caller's trace
// context from the metadata) and the context the handler gets, whose path
// is the caller's "x-kxspan" path (when exactly one valid value came) plus
// "grpc.<method>".
struct ServerCall {
  kxctx::Context ctx;
  Span span;
};
ServerCall StartServerCall(const kxctx::Context& ctx, const MetadataLookup& metadata, std::string_view full_method);
// "grpc." plus the method part of "/pkg.Service/Method".
std::string GrpcSegment(std::string_view full_method);

// The metadata key of the span path.
inline constexpr std::string_view kSpanMetadataKey = "x-kxspan";

}  // namespace orvane::tracing

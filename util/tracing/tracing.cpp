/*
 * Starts spans, passes their identity between processes as W3C trace context, and builds the
 * readable span path beside it. A context holds up to three separate entries: the span, the path
 * and the last carrier applied. Tracers read the parent from the span entry and return a context
 * with the new span; Start and StartServerCall then extend the path. The provider, propagator and
 * server-call tracer are process-wide and share one mutex, while a provider's shutdown flag lives
 * in a state object shared with its tracers and recording spans.
 */
#include "util/tracing/tracing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "util/kxfmt/kxfmt.h"

namespace orvane::tracing {
namespace {

// Private context keys: only this file can read or replace these entries.
const char kSpanKey = 0;
// The addresses of these constants are the keys, not their equal values, so each must remain a
// separate object.
const char kPathKey = 0;
const char kCarrierKey = 0;

constexpr std::string_view kSemconvSchema = "https://opentelemetry.io/schemas/1.26.0";

// Writes two lowercase digits per byte, high half first: 0x3a becomes "3a".
void AppendHex(std::string& s, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n * 2);
  AppendHex(s, p, n);
  return s;
}

// Accepts exactly 2n lowercase digits; uppercase is refused, as trace context requires. A bad
// digit can leave out partly written, so callers must drop it on false.
bool ParseHex(std::string_view s, uint8_t* out, size_t n) {
  if (s.size() != n * 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
std::array<uint8_t, N> RandomID() {
  // One generator per thread, so drawing identifiers takes no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<uint8_t, N> id{};
  // An all-zero identifier means "invalid" in trace context, so such a draw is repeated.
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = gen();
      // Each draw yields eight bytes, lowest first: a 16-byte trace id takes two draws, an 8-byte
      // span id one. The second bound keeps a size that is no multiple of eight inside the array.
      for (size_t k = 0; k < 8 && i + k < N; ++k) id[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  } while (AllZero(id));
  return id;
}

// Carries a span context without recording anything: the span of a context
// that has none, remote parents, and every span of the no-op tracer.
class NonRecordingSpan final : public TraceSpan {
 public:
  explicit NonRecordingSpan(SpanContext sc, std::string name = {}) : sc_(std::move(sc)), name_(std::move(name)) {}
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override { return false; }
  std::string Name() const override { return name_; }
  void SetAttribute(Attribute) override {}
  void SetError(std::string_view) override {}
  void End() override {}

 private:
  SpanContext sc_;
  std::string name_;
};

}  // namespace

// ---- span contexts and options ----

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id.data(), span_id.size()); }

SpanOption WithAttributes(std::vector<Attribute> attributes) {
  SpanOption o;
  o.attributes = std::move(attributes);
  return o;
}
SpanOption WithSpanKind(SpanKind kind) {
  SpanOption o;
  o.has_kind = true;
  o.kind = kind;
  return o;
}

namespace {

// The span context of ctx's span, read in place: a span is started from
// every transaction stage, and a copy of its parent's handle is a pair of
// atomic counts on a line other threads share.
SpanContext ParentOf(const kxctx::Context& ctx) {
  // A stored null handle counts as no span, which makes the next span a root.
  if (auto* s = ctx.ValueAs<std::shared_ptr<TraceSpan>>(&kSpanKey); s && *s) return (*s)->Context();
  return SpanContext{};
}

}  // namespace

std::shared_ptr<TraceSpan> SpanOf(const kxctx::Context& ctx) {
  if (auto* s = ctx.ValueAs<std::shared_ptr<TraceSpan>>(&kSpanKey)) return *s;
  // One shared instance serves every context without a span; it can be shared across threads
  // because none of its methods change it.
  static const auto kEmpty = std::make_shared<NonRecordingSpan>(SpanContext{});
  return kEmpty;
}

kxctx::Context ContextWithSpan(const kxctx::Context& ctx, std::shared_ptr<TraceSpan> span) {
  return kxctx::WithValue(ctx, &kSpanKey, std::move(span));
}

kxctx::Context ContextWithRemoteSpanContext(const kxctx::Context& ctx, SpanContext sc) {
  // Set here whatever the caller passed, so a context taken from a carrier can be told from a
  // local span's.
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<NonRecordingSpan>(std::move(sc)));
}

// ---- provider, tracers, spans ----

struct TracerProvider::State {
  std::atomic<bool> shutdown{false};
  std::atomic<uint64_t> ended{0};
};

namespace {

// A span of the SDK's tracer. Its exporter discards every span, so nothing
// would ever read what a span records: it keeps its context, its name and
// whether it has ended, and drops attributes and errors as they come,
// without building them into a record first.
class RecordingSpan final : public TraceSpan {
 public:
  RecordingSpan(std::shared_ptr<TracerProvider::State> provider, std::string name, SpanContext sc)
      : provider_(std::move(provider)), name_(std::move(name)), sc_(std::move(sc)) {}
  SpanContext Context() const override { return sc_; }
  bool IsRecording() const override { return !ended_.load(std::memory_order_acquire); }
  std::string Name() const override { return name_; }
  void SetAttribute(Attribute) override {}
  void SetError(std::string_view) override {}
  void End() override {
    // The exchange lets only the first End through, even when several threads race, so a span is
    // counted once.
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    provider_->ended.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<TracerProvider::State> provider_;
  const std::string name_;
  const SpanContext sc_;
  std::atomic<bool> ended_{false};
};

class SdkTracer final : public TraceTracer {
 public:
  SdkTracer(std::shared_ptr<TracerProvider::State> provider, std::string name)
      : provider_(std::move(provider)), name_(std::move(name)) {}

  // Continues the parent's trace when ctx has a valid span context, local or remote, and begins a
  // new trace otherwise. The span id is new either way. The options have no effect on the span,
  // since attributes and kind would not be kept.
  std::pair<kxctx::Context, std::shared_ptr<TraceSpan>> StartSpan(const kxctx::Context& ctx, std::string_view name,
                                                                std::span<const SpanOption>) override {
    SpanContext parent = ParentOf(ctx);
    SpanContext sc;
    if (parent.IsValid()) {
      sc.trace_id = parent.trace_id;
      sc.trace_state = parent.trace_state;
    } else {
      sc.trace_id = RandomID<16>();
    }
    sc.span_id = RandomID<8>();
    std::shared_ptr<TraceSpan> span;
    // After shutdown spans still get proper identifiers, so propagation goes on, but flags stay 0
    // and the receiver sees them as unsampled.
    if (provider_->shutdown.load()) {
      span = std::make_shared<NonRecordingSpan>(std::move(sc), std::string(name));
    } else {
      sc.flags = 1;  // every span is sampled
      span = std::make_shared<RecordingSpan>(provider_, std::string(name), std::move(sc));
    }
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::shared_ptr<TracerProvider::State> provider_;
  std::string name_;
};

class NopTracer final : public TraceTracer {
 public:
  std::pair<kxctx::Context, std::shared_ptr<TraceSpan>> StartSpan(const kxctx::Context& ctx, std::string_view name,
                                                                std::span<const SpanOption>) override {
    // The new span reuses the parent's context, span id included, so a caller's trace context
    // passes through this process unchanged. Without a parent the context is invalid and Inject
    // writes nothing.
    auto span = std::make_shared<NonRecordingSpan>(ParentOf(ctx), std::string(name));
    return {ContextWithSpan(ctx, span), span};
  }
};

class NopPropagator final : public TextMapPropagator {
 public:
  void Inject(const kxctx::Context&, TextMapCarrier&) const override {}
  kxctx::Context Extract(const kxctx::Context& ctx, const TextMapCarrier&) const override { return ctx; }
};

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const kxctx::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = ParentOf(ctx);
    // Leaves the carrier untouched; a carrier that is reused must be cleared first, as FillCarrier
    // does.
    if (!sc.IsValid()) return;
    if (!sc.trace_state.empty()) carrier.Set("tracestate", sc.trace_state);
    // Written in place: "00-" trace-id "-" span-id "-" flags.
    std::string tp;
    // 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, the full length of a version 00 header.
    tp.reserve(55);
    tp.append("00-");
    AppendHex(tp, sc.trace_id.data(), sc.trace_id.size());
    tp.push_back('-');
    AppendHex(tp, sc.span_id.data(), sc.span_id.size());
    tp.push_back('-');
    AppendHex(tp, &sc.flags, 1);
    carrier.Set("traceparent", tp);
  }

  kxctx::Context Extract(const kxctx::Context& ctx, const TextMapCarrier& carrier) const override {
    std::string tp = carrier.Get("traceparent");
    SpanContext sc;
    // Parse may have filled part of sc before failing, so sc is dropped and the caller's context,
    // with any span it has, stays in force. The tracestate is read only beside a valid
    // traceparent, as it means nothing alone.
    if (!Parse(tp, sc)) return ctx;
    sc.trace_state = carrier.Get("tracestate");
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

 private:
  static bool Parse(std::string_view tp, SpanContext& sc) {
    // version "-" trace-id "-" parent-id "-" flags; later versions may add
    // fields after a further "-".
    if (tp.size() < 55) return false;
    uint8_t version;
    // Version ff is forbidden by the standard.
    if (!ParseHex(tp.substr(0, 2), &version, 1) || version == 0xff) return false;
    // Version 00 allows nothing after the flags. A later version may be longer if a dash follows
    // at 55, so "01-...-01-extra" is read by its first four fields while "01-...-01x" is refused.
    if (version == 0 && tp.size() != 55) return false;
    if (version > 0 && tp.size() > 55 && tp[55] != '-') return false;
    if (tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return false;
    if (!ParseHex(tp.substr(3, 32), sc.trace_id.data(), 16)) return false;
    if (!ParseHex(tp.substr(36, 16), sc.span_id.data(), 8)) return false;
    if (!ParseHex(tp.substr(53, 2), &sc.flags, 1)) return false;
    // Well-formed digits are not enough: an all-zero trace id or span id is refused too.
    return sc.IsValid();
  }
};

std::mutex g_mu;
std::shared_ptr<TextMapPropagator> g_propagator;  // guarded by g_mu
std::shared_ptr<TracerProvider> g_provider;       // guarded by g_mu
// The tracer of the server calls: the provider's, made when it is set, or a
// no-op one.
std::shared_ptr<TraceTracer> g_grpc_tracer;       // guarded by g_mu

// Makes the tracer on first use and keeps it until SetTracerProvider clears it. GetTracer runs
// with g_mu held, so it must not take that mutex itself.
std::shared_ptr<TraceTracer> GrpcTracer() {
  std::lock_guard lock(g_mu);
  if (!g_grpc_tracer) g_grpc_tracer = g_provider ? g_provider->GetTracer("grpc") : NewNop();
  return g_grpc_tracer;
}

}  // namespace

TracerProvider::TracerProvider(Resource resource)
    : resource_(std::move(resource)), state_(std::make_shared<State>()) {}
TracerProvider::~TracerProvider() = default;

std::shared_ptr<TraceTracer> TracerProvider::GetTracer(std::string name) {
  return std::make_shared<SdkTracer>(state_, std::move(name));
}

kxerr::Error TracerProvider::Shutdown(const kxctx::Context& ctx) {
  // The exporter keeps nothing, so the flush is immediate; a context that
  // has already ended still reports its error, as a bounded flush would.
  state_->shutdown.store(true);
  if (ctx.Done()) return ctx.Err();
  return {};
}

bool TracerProvider::IsShutdown() const { return state_->shutdown.load(); }

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lock(g_mu);
  return g_provider;
}
void SetTracerProvider(std::shared_ptr<TracerProvider> tp) {
  std::lock_guard lock(g_mu);
  g_provider = std::move(tp);
  // Drops the cached tracer under the same lock, so the next server call takes one from the new
  // provider rather than the old. A null provider leads back to the no-op tracer.
  g_grpc_tracer = nullptr;
}

std::shared_ptr<TextMapPropagator> NewTraceContextPropagator() { return std::make_shared<TraceContextPropagator>(); }

std::shared_ptr<TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard lock(g_mu);
  // Also covers a null propagator set by SetTextMapPropagator, so callers can use the result
  // without a check.
  if (!g_propagator) g_propagator = std::make_shared<NopPropagator>();
  return g_propagator;
}
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p) {
  std::lock_guard lock(g_mu);
  g_propagator = std::move(p);
}

std::shared_ptr<TraceTracer> NewNop() { return std::make_shared<NopTracer>(); }

// ---- span info ----

std::string SpanInfo::String() const { return "SpanInfo:Path=" + Path; }

std::string SpanInfo::ToJSON() const { return nlohmann::json{{"path", Path}}.dump(); }

kx::Result<SpanInfo> SpanInfo::FromJSON(std::string_view json) {
  // With exceptions turned off, malformed text comes back as a discarded value, which is tested
  // next.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return kx::Err(kxerr::New("invalid span info JSON"));
  if (!j.is_object()) return kx::Err(kxerr::New("span info JSON is not an object"));
  SpanInfo info;
  // The keys come in sorted order, capitals before small letters, and a later match overwrites an
  // earlier one: {"path":"b","PATH":"a"} gives "b". A null value is skipped like a missing key, so
  // {} and {"path":null} both succeed with an empty path.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "path") continue;
    if (it->is_null()) continue;
    if (!it->is_string()) return kx::Err(kxerr::New("span info path is not a text"));
    info.Path = it->get<std::string>();
  }
  return info;
}

SpanInfoWithCarrier SpanInfo::WithCarrier(const kxctx::Context& ctx) const {
  SpanInfoWithCarrier s;
  s.Path = Path;
  s.FillCarrier(ctx);
  return s;
}

std::string SpanInfoWithCarrier::String() const {
  // The qualified call picks the base text; an unqualified String() would call this method again
  // without end.
  return "SpanInfoWithCarrier:S=" + kxfmt::Quote(SpanInfo::String()) + ",Car=" + kxfmt::FormatMap(Carrier);
}

void SpanInfoWithCarrier::FillCarrier(const kxctx::Context& ctx) {
  // Clearing first matters when ctx has no valid span: Inject then writes nothing, and an old
  // traceparent would otherwise remain and tie the message to the wrong trace.
  Carrier.clear();
  GetTextMapPropagator()->Inject(ctx, *this);
}

kxctx::Context SpanInfoWithCarrier::UpdateCtx(const kxctx::Context& ctx) const {
  // The path and the carrier copy are stored even when Extract finds no valid trace context, so
  // the receiver keeps the readable path in any case. The sender's path replaces the one ctx had.
  kxctx::Context out = GetTextMapPropagator()->Extract(ctx, *this);
  out = kxctx::WithValue(out, &kPathKey, SpanInfo{Path});
  return kxctx::WithValue(out, &kCarrierKey, *this);
}

std::string SpanInfoWithCarrier::Get(std::string_view key) const {
  auto it = Carrier.find(std::string(key));
  return it == Carrier.end() ? std::string() : it->second;
}
void SpanInfoWithCarrier::Set(std::string_view key, std::string_view value) {
  Carrier[std::string(key)] = std::string(value);
}
std::vector<std::string> SpanInfoWithCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(Carrier.size());
  for (const auto& [k, v] : Carrier) keys.push_back(k);
  return keys;
}

SpanInfo NewSpanInfo(std::string path) { return SpanInfo{std::move(path)}; }
SpanInfoWithCarrier NewSpanInfoWithCarrier(std::string path, std::unordered_map<std::string, std::string> carrier) {
  SpanInfoWithCarrier s;
  s.Path = std::move(path);
  s.Carrier = std::move(carrier);
  return s;
}

const SpanInfoWithCarrier* SpanInfoWithCarrierFromCtx(const kxctx::Context& ctx) {
  return ctx.ValueAs<SpanInfoWithCarrier>(&kCarrierKey);
}

// ---- spans and paths ----

kxlog::Field Span::LogField() const { return kxlog::String("spanPath", Info.Path); }

// Strips slashes only at the very front: "/a" and "b" give "a/b", an empty parent with "/b" gives
// "b", and "a/" with "b" keeps both slashes as "a//b".
std::string JoinSpanPath(std::string_view parent, std::string_view segment) {
  // Built once, without its leading slashes: every span started extends a
  // path.
  const size_t i = parent.find_first_not_of('/');
  if (i == std::string_view::npos) {
    // Nothing but slashes before the segment's: those lead too.
    const size_t j = segment.find_first_not_of('/');
    return j == std::string_view::npos ? std::string() : std::string(segment.substr(j));
  }
  std::string p;
  p.reserve(parent.size() - i + 1 + segment.size());
  p.append(parent.substr(i)).push_back('/');
  p.append(segment);
  return p;
}

kxctx::Context WithSpanPath(const kxctx::Context& ctx, std::string path) {
  return kxctx::WithValue(ctx, &kPathKey, SpanInfo{std::move(path)});
}

std::pair<kxctx::Context, Span> Start(const kxctx::Context& ctx, TraceTracer& tracer, std::string_view operation_name,
                                      std::span<const SpanOption> options) {
  auto [sctx, span] = tracer.StartSpan(ctx, operation_name, options);
  std::string_view segment = operation_name;
  bool found = false;
  for (const SpanOption& o : options) {
    for (const Attribute& a : o.attributes) {
      // The first text value named "short.name", in option order, replaces the path segment; one
      // of another type is passed over. The span itself keeps operation_name. With the path
      // "grpc.Tx", an operation "Apply" whose short name is "engine.apply" gives
      // "grpc.Tx/engine.apply".
      if (a.key != "short.name") continue;
      if (auto* s = std::get_if<std::string>(&a.value)) {
        segment = *s;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  const SpanInfo* parent = sctx.ValueAs<SpanInfo>(&kPathKey);
  std::string path = JoinSpanPath(parent ? parent->Path : std::string_view(), segment);
  // Copies the path, because the return below moves it into the context.
  Span out{span, SpanInfo{path}};
  return {WithSpanPath(sctx, std::move(path)), std::move(out)};
}

Span SpanFromCtx(const kxctx::Context& ctx) {
  const SpanInfo* info = ctx.ValueAs<SpanInfo>(&kPathKey);
  // Without a path entry the path is empty, and SpanOf supplies a span that ignores End, so the
  // result can be used directly.
  return Span{SpanOf(ctx), info ? *info : SpanInfo{}};
}

// ---- tracer ----

kx::Result<std::shared_ptr<Tracer>> Tracer::New(kxlog::Logger logger, std::string service_name,
                                              std::chrono::nanoseconds stop_timeout) {
  Resource res;
  res.schema_url = std::string(kSemconvSchema);
  res.attributes.push_back({"service.name", service_name});
  auto tp = std::make_shared<TracerProvider>(std::move(res));
  // Installs the provider process-wide, so server calls use it from now on, including those of
  // components that did not create it.
  SetTracerProvider(tp);
  SetTextMapPropagator(NewTraceContextPropagator());
  auto inner = tp->GetTracer(service_name);
  return std::make_shared<Tracer>(std::move(inner), std::move(logger), stop_timeout, std::move(tp));
}

std::pair<kxctx::Context, std::shared_ptr<TraceSpan>> Tracer::StartSpan(const kxctx::Context& ctx,
                                                                      std::string_view name,
                                                                      std::span<const SpanOption> options) {
  return inner_->StartSpan(ctx, name, options);
}

void Tracer::Close() {
  kxerr::Error err;
  // A zero or negative timeout means no deadline at all, not one that has already passed.
  if (stop_timeout_.count() > 0) {
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(),
                                            std::chrono::duration_cast<kxctx::Clock::duration>(stop_timeout_));
    err = tp_->Shutdown(ctx);
    cancel();
  } else {
    err = tp_->Shutdown(kxctx::Context::Background());
  }
  if (err) logger_.Error("cannot shutdown tracer", kxlog::Err(err));
}

// ---- server calls ----

std::string GrpcSegment(std::string_view full_method) {
  // Traced for "/qxapi.Api/Tx": the leading slash goes, the text up to the next slash goes, and
  // "Tx" gives "grpc.Tx". A name without a further slash is used whole, and an empty one gives
  // "grpc.".
  size_t i = full_method.find_first_not_of('/');
  std::string_view m = i == std::string_view::npos ? std::string_view() : full_method.substr(i);
  size_t slash = m.find('/');
  if (slash != std::string_view::npos) m = m.substr(slash + 1);
  return "grpc." + std::string(m);
}

namespace {

// A read-only view of a call's metadata for Extract: Set does nothing and Keys is empty, so it
// suits only propagators that read by Get. It keeps a reference to the lookup and must not outlive
// it. Of a repeated key the first value is taken.
class MetadataCarrier final : public TextMapCarrier {
 public:
  explicit MetadataCarrier(const MetadataLookup& md) : md_(md) {}
  std::string Get(std::string_view key) const override {
    auto v = md_(key);
    return v.empty() ? std::string() : std::string(v.front());
  }
  void Set(std::string_view, std::string_view) override {}
  std::vector<std::string> Keys() const override { return {}; }

 private:
  const MetadataLookup& md_;
};

}  // namespace

ServerCall StartServerCall(const kxctx::Context& ctx, const MetadataLookup& metadata, std::string_view full_method) {
  // The standard server instrumentation: one server span per call, whose
  // parent is the caller's trace context.
  kxctx::Context c = GetTextMapPropagator()->Extract(ctx, MetadataCarrier(metadata));
  std::shared_ptr<TraceTracer> tracer = GrpcTracer();
  size_t i = full_method.find_first_not_of('/');
  std::string_view span_name = i == std::string_view::npos ? std::string_view() : full_method.substr(i);
  // Made once: every call of every server starts a span with them.
  static const SpanOption kOptions[] = {WithSpanKind(SpanKind::kServer),
                                        WithAttributes({{"rpc.system", std::string("grpc")}})};
  auto [sctx, span] = tracer->StartSpan(c, span_name, kOptions);

  // The span path: the caller's when it sent exactly one readable value.
  auto values = metadata(kSpanMetadataKey);
  // With no value, several, or one that cannot be read, the path already in ctx, if there is one,
  // is extended instead. For "/qxapi.Api/Tx", the value {"path":"client/op"} leads to
  // "client/op/grpc.Tx". A bad value never fails the call.
  if (values.size() == 1) {
    if (auto info = SpanInfo::FromJSON(values[0])) sctx = WithSpanPath(sctx, info->Path);
  }
  const SpanInfo* parent = sctx.ValueAs<SpanInfo>(&kPathKey);
  std::string path = JoinSpanPath(parent ? parent->Path : std::string_view(), GrpcSegment(full_method));
  // The context and the returned span get the same path, so the handler's log records and the
  // spans it starts agree with it. The caller must end the span.
  ServerCall call{WithSpanPath(sctx, path), Span{span, SpanInfo{path}}};
  return call;
}

}  // namespace orvane::tracing

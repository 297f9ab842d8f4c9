/*
 * Checks how a span path grows with nested spans, reaches log records, and travels to a receiver
 * through a string carrier or call metadata. The tests start a span from a context, then compare
 * the returned span with what SpanFromCtx finds in the derived context. Tests about paths alone
 * need no recording tracer, while those about identifiers create a Tracer and close it before they
 * end. The server tests feed StartServerCall through Lookup, which stands in for request metadata.
 */
#include "util/tracing/tracing.h"

#include <gtest/gtest.h>

#include <map>

#include "util/kxlog/capture.h"

namespace orvane::tracing {
namespace {

using kxctx::Context;

TEST(SpanPathTest, StartExtendsThePathOfTheContext) {
  auto tracer = NewNop();
  struct Case {
    std::string name;
    std::string parent;  // "" = no path in the context
    std::string op;
    std::vector<SpanOption> opts;
    std::string want;
  };
  // Options are searched in order for a text-valued short.name, and the first one found replaces
  // the operation as the last path segment.
  const std::vector<Case> cases = {
      {"no parent path", "", "op", {}, "op"},
      {"nested", "a/b", "op", {}, "a/b/op"},
      {"short name", "a", "engine.applyTransaction",
       {WithAttributes({{"x", int64_t(1)}}), WithAttributes({{"short.name", std::string("apply")}})}, "a/apply"},
      {"first short name wins", "", "op",
       {WithAttributes({{"short.name", std::string("s1")}, {"short.name", std::string("s2")}})}, "s1"},
      {"non-text short name ignored", "", "op", {WithAttributes({{"short.name", int64_t(3)}})}, "op"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.parent.empty() ? Context::Background() : WithSpanPath(Context::Background(), c.parent);
    auto [sctx, span] = Start(ctx, *tracer, c.op, c.opts);
    EXPECT_EQ(span.Info.Path, c.want);
    EXPECT_EQ(SpanFromCtx(sctx).Info.Path, c.want);
    // The short name shortens the path only: "engine.applyTransaction" under parent "a" gives path
    // "a/apply", yet the inner span keeps the full operation name.
    EXPECT_EQ(span.inner->Name(), c.op);
    auto f = span.LogField();
    EXPECT_EQ(f.key, "spanPath");
    EXPECT_EQ(f.text, c.want);
  }
  // A context without a span still yields a usable Span: its path is empty and its inner pointer
  // can be dereferenced, but the identifiers behind it are not valid.
  EXPECT_EQ(SpanFromCtx(Context::Background()).Info.Path, "");
  EXPECT_FALSE(SpanFromCtx(Context::Background()).inner->Context().IsValid());
}

TEST(SpanPathTest, SpanPathReachesLogRecords) {
  auto tracer = NewNop();
  auto [log, capture] = kxlog::NewCaptureLogger();
  auto [ctx, span] = Start(WithSpanPath(Context::Background(), "grpc.Tx"), *tracer, "db.commit");
  // The field is taken from the span found in the context, as code that only receives ctx would do
  // it.
  log.With(SpanFromCtx(ctx).LogField()).Info("committed");
  // ASSERT ends the test here when nothing was captured, so that Records()[0] below never indexes
  // an empty list.
  ASSERT_EQ(capture->Size(), 1u);
  EXPECT_EQ(capture->Records()[0].Text("spanPath"), "grpc.Tx/db.commit");
}

TEST(CarrierTest, TraceContextRoundTrips) {
  auto t = Tracer::New(kxlog::Nop(), "svc", std::chrono::seconds(1));
  ASSERT_TRUE(t.has_value());
  auto [ctx, span] = Start(Context::Background(), **t, "send");
  ASSERT_TRUE(span.inner->IsRecording());
  SpanInfoWithCarrier sent = span.Info.WithCarrier(ctx);
  // Only traceparent is expected, because this trace has no state to send along.
  ASSERT_EQ(sent.Keys(), std::vector<std::string>{"traceparent"});
  const std::string tp = sent.Get("traceparent");
  // The W3C header is version, trace id, parent span id and flags; 01 marks the trace as sampled.
  EXPECT_EQ(tp, "00-" + span.inner->Context().TraceIDHex() + "-" +
                    span.inner->Context().SpanIDHex() + "-01");

  // The receiver starts from a context of its own.
  Context received = sent.UpdateCtx(Context::Background());
  // The path comes from the SpanInfo part and the trace identifiers from the carrier; UpdateCtx
  // has to restore both.
  EXPECT_EQ(SpanFromCtx(received).Info.Path, "send");
  ASSERT_NE(SpanInfoWithCarrierFromCtx(received), nullptr);
  EXPECT_EQ(SpanInfoWithCarrierFromCtx(received)->Get("traceparent"), tp);
  auto [rctx, rspan] = Start(received, **t, "receive");
  EXPECT_EQ(rspan.Info.Path, "send/receive");
  // The child stays in the sender's trace but gets a span id of its own.
  EXPECT_EQ(rspan.inner->Context().TraceIDHex(), span.inner->Context().TraceIDHex());
  EXPECT_NE(rspan.inner->Context().SpanIDHex(), span.inner->Context().SpanIDHex());

  // Refilling replaces the carrier; a context without a span writes nothing.
  sent.Set("other", "x");
  sent.FillCarrier(Context::Background());
  // The carrier held "traceparent" and "other" before the call, so an empty map proves that old
  // keys are dropped, not just that none was added.
  EXPECT_TRUE(sent.Carrier.empty());
  (*t)->Close();
}

TEST(CarrierTest, InvalidCarrierLeavesTheContext) {
  auto t = Tracer::New(kxlog::Nop(), "svc", std::chrono::nanoseconds(0));
  ASSERT_TRUE(t.has_value());
  // Among these, version ff is forbidden by the W3C format, and version 00 permits no field after
  // the flags.
  for (std::string tp : {"", "00-00000000000000000000000000000000-0000000000000001-01",
                         "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                         "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", "garbage"}) {
    SCOPED_TRACE(tp);
    auto s = NewSpanInfoWithCarrier("p", {{"traceparent", tp}});
    Context ctx = s.UpdateCtx(Context::Background());
    EXPECT_FALSE(SpanFromCtx(ctx).inner->Context().IsValid());
    // Path and trace context are handled apart: a rejected traceparent does not cost the receiver
    // the path.
    EXPECT_EQ(SpanFromCtx(ctx).Info.Path, "p");
  }
  auto s = NewSpanInfoWithCarrier(
      "p", {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}, {"tracestate", "k=v"}});
  auto sc = SpanFromCtx(s.UpdateCtx(Context::Background())).inner->Context();
  // The span context was read from a header, not created here, and remote records that.
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.TraceIDHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(sc.trace_state, "k=v");
  (*t)->Close();
}

TEST(CarrierTest, TextForms) {
  EXPECT_EQ(NewSpanInfo("a/b").String(), "SpanInfo:Path=a/b");
  // The keys go in as z, b and print as b, z, so the text form does not depend on insertion order.
  EXPECT_EQ(NewSpanInfoWithCarrier("a", {{"z", "1"}, {"b", "2"}}).String(),
            "SpanInfoWithCarrier:S=\"SpanInfo:Path=a\",Car=map[b:2 z:1]");
  EXPECT_EQ(NewSpanInfo("a\"b").ToJSON(), R"({"path":"a\"b"})");
}

// Both the closure and the views it returns refer to md, so the map must outlive every use of the
// lookup. A multimap lets a test supply one key several times.
MetadataLookup Lookup(const std::multimap<std::string, std::string>& md) {
  return [&md](std::string_view key) {
    std::vector<std::string_view> out;
    auto [lo, hi] = md.equal_range(std::string(key));
    for (auto it = lo; it != hi; ++it) out.emplace_back(it->second);
    return out;
  };
}

TEST(ServerCallTest, PathFromMetadata) {
  struct Case {
    std::string name;
    std::multimap<std::string, std::string> md;
    std::string want;
  };
  // The caller's path counts only when x-kxspan has exactly one value and that value is a JSON
  // object; otherwise the path starts afresh at "grpc.Tx".
  const std::vector<Case> cases = {
      {"caller path", {{"x-kxspan", R"({"path":"client/op"})"}}, "client/op/grpc.Tx"},
      {"key case ignored, other keys skipped", {{"x-kxspan", R"({"PATH":"c","x":1})"}}, "c/grpc.Tx"},
      {"no metadata", {}, "grpc.Tx"},
      {"two values ignored", {{"x-kxspan", R"({"path":"a"})"}, {"x-kxspan", R"({"path":"b"})"}}, "grpc.Tx"},
      {"not JSON ignored", {{"x-kxspan", "client/op"}}, "grpc.Tx"},
      {"not an object ignored", {{"x-kxspan", R"(["a"])"}}, "grpc.Tx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerCall call = StartServerCall(Context::Background(), Lookup(c.md), "/qxapi.Api/Tx");
    EXPECT_EQ(call.span.Info.Path, c.want);
    EXPECT_EQ(SpanFromCtx(call.ctx).Info.Path, c.want);
    call.span.End();
  }
}

TEST(ServerCallTest, ContinuesTheCallersTrace) {
  auto t = Tracer::New(kxlog::Nop(), "svc", std::chrono::seconds(1));
  ASSERT_TRUE(t.has_value());
  std::multimap<std::string, std::string> md = {
      {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
  // No tracer is passed in, yet the span must record, so the Tracer created above has to exist
  // before this call.
  ServerCall call = StartServerCall(Context::Background(), Lookup(md), "/svc/M");
  EXPECT_TRUE(call.span.inner->IsRecording());
  // The span name keeps the service and loses just the leading slash, unlike the path segment,
  // which keeps the method alone.
  EXPECT_EQ(call.span.inner->Name(), "svc/M");
  EXPECT_EQ(call.span.inner->Context().TraceIDHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(SpanOf(call.ctx), call.span.inner);
  call.span.End();
  EXPECT_FALSE(call.span.inner->IsRecording());
  (*t)->Close();
}

TEST(ServerCallTest, MethodSegment) {
  EXPECT_EQ(GrpcSegment("/pkg.Service/Method"), "grpc.Method");
  EXPECT_EQ(GrpcSegment("//pkg.Service/Method"), "grpc.Method");
  EXPECT_EQ(GrpcSegment("Method"), "grpc.Method");
  // Leading slashes go first, then everything up to the next slash: "a/b/c" leaves "b/c".
  EXPECT_EQ(GrpcSegment("/a/b/c"), "grpc.b/c");
}

TEST(TracerTest, CloseShutsDownAndAbsentTracerIsNoop) {
  // A null tracer is accepted, so owners that never made one can close unconditionally.
  Close(std::shared_ptr<Tracer>());
  auto t = Tracer::New(kxlog::Nop(), "svc", std::chrono::seconds(1));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Provider()->GetResource().attributes[0].key, "service.name");
  (*t)->Close();
  EXPECT_TRUE((*t)->Provider()->IsShutdown());
  // Spans started after the shutdown record nothing.
  auto [ctx, span] = Start(Context::Background(), **t, "late");
  EXPECT_FALSE(span.inner->IsRecording());
}

}  // namespace
}  // namespace orvane::tracing

/*
 * Checks how a transaction stores errors as resources and how it turns them back into text. An
 * error value holds the message, a trace links a resource or its errored fields to an error, and
 * traces can point at other traces, so reading one follows the chain down to the message. The
 * fixture's helpers build a resource with an input, set an error and return the resulting trace,
 * or read a resource's raw data. Tests that open a transaction finish by discarding it, so they
 * commit nothing.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/well_known_errors.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;

class ResourceErrorsTest : public testing::EngineTest {
 protected:
  // Appears in the expected texts and trace data as "json/object:1", name and version joined by a
  // colon.
  const model::ResourceType obj_{"json/object", "1"};

  // The input "in" gives a propagation trace an errored field to name. The field is left without a
  // value, since the traces are built directly from field IDs and error IDs.
  ResourceID WithInput(Tx& tx) {
    ResourceID r = *tx.CreateStructResource(obj_, {});
    EXPECT_FALSE(tx.CreateField(r.Field("in"), model::FieldTypeInput));
    return r;
  }
  // The trace a resource's error field points at after SetResourceError.
  ResourceID ErrorOf(Tx& tx, ResourceID r, ResourceID err) {
    // An Error converts to true when it holds a failure, so success is EXPECT_FALSE here, while a
    // Result such as the one read next is true on success.
    EXPECT_FALSE(tx.SetResourceError(r, err));
    auto trace = tx.GetResourceErrorID(r);
    EXPECT_TRUE(trace);
    // EXPECT_TRUE does not stop the test, so a failed read must yield the zero ID instead of
    // dereferencing an empty result.
    return trace ? *trace : ResourceID();
  }
  // Reads the pending state inside the transaction, so data is visible before any commit. The ID
  // must exist, because the lookup is dereferenced unchecked; absent data and zero-length data
  // both come back as "".
  static std::string Data(Tx& tx, ResourceID id) {
    const db::Bytes* d = (*tx.getResourceStateChange(id))->New().Data();
    return d ? std::string(d->begin(), d->end()) : "";
  }
};

TEST_F(ResourceErrorsTest, ErrorTextsOfTraceChains) {
  auto tx = Open();
  ResourceID boom = *tx->CreateError("boom");
  ResourceID typed = *CreateTypedError(*tx, ReferenceErrorType, "nope");

  // A direct trace adds no header of its own: the text read through it is the bare "boom".
  ResourceID direct = ErrorOf(*tx, *tx->CreateStructResource(obj_, {}), boom);
  ResourceID down = WithInput(*tx);
  // This builds the trace alone and does not put an error on the downstream resource. Its one
  // field stands for the input "in" and points at the upstream trace, which gives one header line
  // before "boom".
  ResourceID downTrace = *createErrorTrace(*tx, down, {{down.Field("in"), direct}});
  ResourceID typedTrace = ErrorOf(*tx, *tx->CreateStructResource(obj_, {}), typed);
  ResourceID typedDown = WithInput(*tx);
  ResourceID typedDownTrace =
      *createErrorTrace(*tx, typedDown, {{typedDown.Field("in"), typedTrace}});
  // Two levels of propagation.
  ResourceID far = WithInput(*tx);
  // Points at a trace that itself points at a trace, so the text has two headers, the outermost
  // resource first.
  ResourceID farTrace = *createErrorTrace(*tx, far, {{far.Field("in"), downTrace}});
  // Creating a trace with no errored fields succeeds; the complaint comes when it is read, and it
  // names the trace's own ID.
  ResourceID empty = *createErrorTrace(*tx, *tx->CreateStructResource(obj_, {}), {});

  const std::string in = fmt::format("[I] \"{}/in\": has input errors:\n", down.String());
  // For a typed error read through a propagation trace, the type shows up twice: once as a prefix
  // on its own line ahead of the headers, and again in the root message "ReferenceError: nope".
  // Reading the typed value itself gives it once.
  struct Case {
    const char* name;
    ResourceID read;
    std::string text;
  } cases[] = {
      {"error value", boom, "boom"},
      {"direct", direct, "boom"},
      {"downstream", downTrace, in + "boom"},
      {"two levels", farTrace,
       fmt::format("[I] \"{}/in\": has input errors:\n", far.String()) + in + "boom"},
      {"typed value", typed, "ReferenceError: nope"},
      {"typed downstream", typedDownTrace,
       fmt::format("ReferenceError: \n[I] \"{}/in\": has input errors:\nReferenceError: nope",
                   typedDown.String())},
      {"empty trace", empty,
       fmt::format("resource error trace is empty. Resource id is \"{}\"", empty.String())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tx->GetError(c.read).Text(), c.text);
  }
  // Callers can tell the two apart by class: a plain value reads as ResourceErrorValue, a trace as
  // StackedError.
  EXPECT_NE(kxerr::As<ResourceErrorValue>(tx->GetError(boom)), nullptr);
  EXPECT_NE(kxerr::As<StackedError>(tx->GetError(downTrace)), nullptr);
  tx->Discard();
}

// Needs no transaction: the entries are built by hand and passed straight to the text function.
TEST_F(ResourceErrorsTest, StackedTextSeparatorsAndCap) {
  // Makes one entry with a stack per path and a step per name. For example, the path {"", "f1",
  // "resourceError"} becomes one stack of three steps, all of type "t:1".
  auto entry = [](std::string message, std::vector<std::vector<std::string>> paths) {
    ResourceErrorWithStack e{ResourceID(1), "", std::move(message), {}};
    for (auto& names : paths) {
      std::vector<ErrorTraceStep> path;
      for (auto& n : names) path.push_back({n, "t:1", {}});
      e.Stacks.push_back(path);
    }
    return e;
  };
  // Twice the limit, so the cut is certain to happen whatever the limit's value.
  const std::string big(2 * MaxErrorMessageSize, 'x');
  struct Case {
    const char* name;
    std::string type;
    // Entries are joined by a newline, while paths of one entry are separated by a "---" line and
    // share a single message at the end. Empty names and names beginning with "resourceError",
    // "resourceErrorX" included, give no header. The cap applies to the body without the type
    // prefix, so "T: " comes on top of MaxErrorMessageSize characters. When one message exceeds
    // the cap, the shorter ones before and after it are dropped.
    std::vector<ResourceErrorWithStack> errs;
    std::string text;
  } cases[] = {
      {"two entries", "", {entry("a", {{""}}), entry("b", {{""}})}, "a\nb"},
      {"typed", "T", {entry("a", {{""}})}, "T: \na"},
      {"two paths, error fields left out", "",
       {entry("m", {{"", "f1", "resourceError"}, {"", "resourceErrorX", "f2"}})},
       "f1: has input errors:\n\n---\nf2: has input errors:\nm"},
      {"cap with type", "T", {entry(big, {{""}})}, "T: " + std::string(MaxErrorMessageSize, 'x')},
      {"cap keeps the longest", "",
       {entry("short", {{""}}), entry(big, {{""}}), entry("later", {{""}})},
       std::string(MaxErrorMessageSize, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StackedErrorText(c.type, c.errs), c.text);
  }
}

TEST_F(ResourceErrorsTest, TracesAndResourceErrors) {
  auto tx = Open();
  ResourceID boom = *tx->CreateError("boom");
  // Equal content gives the same resource, so creating an error twice does not add a second one.
  EXPECT_EQ(*tx->CreateError("boom"), boom);
  EXPECT_EQ(Data(*tx, boom), R"({"errorType":"","message":"boom"})");

  ResourceID r = *tx->CreateStructResource(obj_, {});
  // A resource without an error is a successful read of the zero ID, not a failure.
  EXPECT_EQ(*tx->GetResourceErrorID(r), ResourceID());
  ResourceID trace = ErrorOf(*tx, r, boom);
  EXPECT_EQ((*tx->getResourceStateChange(r))->New().Status(), model::resourceStatusError);
  // The trace remembers the type of the resource it was made for, which later supplies the "rt"
  // part of formatted stacks.
  EXPECT_EQ(Data(*tx, trace), R"({"original_resource_type":"json/object:1"})");
  const model::ResourceState& ts = (*tx->getResourceStateChange(trace))->New();
  EXPECT_EQ(ts.Kind(), model::ResourceKindEphemeral);
  EXPECT_TRUE(ts.LockedInputs() && ts.LockedOutputs());
  auto fields = tx->GetFields(trace);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].ID().Name(), "resourceError");
  // The link sits in the field's error slot, which is what the chain reader follows.
  EXPECT_EQ((*fields)[0].Error(), boom);

  // A second error keeps the first; the status is Error all the same.
  ASSERT_FALSE(tx->SetResourceError(r, *tx->CreateError("second")));
  EXPECT_EQ(*tx->GetResourceErrorID(r), trace);
  // A trace is linked as it is.
  ResourceID r2 = *tx->CreateStructResource(obj_, {});
  EXPECT_EQ(ErrorOf(*tx, r2, trace), trace);

  ResourceID notError = *tx->CreateStructResource(obj_, {});
  // r2 already has an error that a new one would not replace, yet the wrong type is still refused:
  // the check does not depend on whether the error would be used.
  EXPECT_EQ(tx->SetResourceError(r2, notError).Text(),
            fmt::format("resource \"{}\" is not valid orvane error resource: wrong resource type "
                        "\"json/object:1\"",
                        notError.String()));
  // Linking accepts a trace as well as an error value, so its refusal names both and has its own
  // prefix.
  auto linked = linkErrorToResource(*tx, r2, notError);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            fmt::format("failed to create error trace: resource \"{}\" is not valid error trace or "
                        "error resource: wrong resource type \"json/object:1\"",
                        notError.String()));

  // The propagation trace: one Input field per errored field, by type letter.
  ResourceID up = *tx->CreateStructResource(obj_, {});
  ASSERT_FALSE(tx->CreateField(up.Field("in"), model::FieldTypeInput));
  ASSERT_FALSE(tx->CreateField(up.Field("out"), model::FieldTypeOutput));
  // Mixes an error value and a trace as the causes; both are accepted and stored unchanged.
  auto prop = createErrorTrace(*tx, up, {{up.Field("in"), boom}, {up.Field("out"), trace}});
  ASSERT_TRUE(prop) << prop.error().Text();
  auto pf = tx->GetFields(*prop);
  ASSERT_TRUE(pf);
  std::vector<std::pair<std::string, ResourceID>> got;
  for (const auto& f : *pf) {
    // Trace fields are inputs even when they stand for an output; the source field's type survives
    // just as the letter in the name.
    EXPECT_EQ(f.FieldType(), model::FieldTypeInput);
    got.emplace_back(f.ID().Name(), f.Error());
  }
  // Sorting makes the comparison independent of the order in which fields are listed; "[I]" sorts
  // before "[O]".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ResourceID>>{
                     {fmt::format("[I] \"{}/in\"", up.String()), boom},
                     {fmt::format("[O] \"{}/out\"", up.String()), trace}}));
  // A field marked deleted lists its error as 0: refused before assignment.
  auto zero = createErrorTrace(*tx, up, {{up.Field("in"), ResourceID()}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(),
            fmt::format("failed to add error trace: errored field \"{}/in\" has no error resource",
                        up.String()));
  const std::string longName(65530, 'n');
  EXPECT_EQ(TraceFieldName(model::FieldTypeDynamic, up.Field("f")),
            fmt::format("[D] \"{}/f\"", up.String()));
  // Here the bare field name comes back, without letter, resource or quotes.
  EXPECT_EQ(TraceFieldName(model::FieldTypeUnknown, up.Field(longName)), longName);
  tx->Discard();
}

// A broken link inside a chain must not look like a plain "not exists", or a caller that treats
// that as a normal absence would lose the error.
TEST_F(ResourceErrorsTest, ChainThroughAMissingResourceIsNotNotFound) {
  auto tx = Open();
  ResourceID down = WithInput(*tx);
  // The trace is created although the ID it points at does not exist; the gap surfaces when the
  // chain is read.
  ResourceID t = *createErrorTrace(*tx, down, {{down.Field("in"), ResourceID(0x7777)}});
  kxerr::Error err = tx->GetError(t);
  EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrResourceDoesNotExists)) << err.Text();
  EXPECT_FALSE(kxerr::Is(err, interfaces::itx::ErrNotExists));
  kxerr::Error gone = tx->GetError(ResourceID(0x7778));
  EXPECT_EQ(gone.Text(), "failed to read error resource \"NG:0x7778\": resource does not exist");
  tx->Discard();
}

TEST_F(ResourceErrorsTest, TraceAsErrorValue) {
  // Runs the same conversion with formatted errors off and on, with a fresh factory for each pass.
  for (bool formatted : {false, true}) {
    SCOPED_TRACE(formatted);
    settings_.SetLogger(logger_);
    MakeFactory();
    auto tx = factory_->NewTx(kxctx::Context::Background(),
                              {.name = "t", .writable = true, .formatted_errors = formatted});
    ASSERT_TRUE(tx);
    ResourceID boom = *(*tx)->CreateError("boom");
    ResourceID r = *(*tx)->CreateStructResource(obj_, {});
    ResourceID trace = ErrorOf(**tx, r, boom);
    auto info = (*tx)->ConvertTraceToValueResourceState(trace);
    ASSERT_TRUE(info) << info.error().Text();
    // The converted state keeps the trace's ID but takes the type and data of an error value, so a
    // reader can decode it without following fields.
    EXPECT_EQ(info->ID(), trace);
    EXPECT_EQ(info->Type(), ResourceErrorType);
    // The data is the canonical form of the encoded error.
    const std::string want =
        formatted ? fmt::format(R"({{"errorType":"","errs":[{{"errorType":"","id":{},"message":"boom","stacks":[[{{"n":"","rt":"json/object:1"}}]]}}]}})",
                                boom.Uint64())
                  : R"({"errorType":"","message":"boom"})";
    // With formatting off, the data equals that of the root error. With it on, "errs" holds the
    // root's decimal ID and message plus its stack, here one step with an empty name and the type
    // of the failed resource.
    ASSERT_NE(info->Data(), nullptr);
    EXPECT_EQ(std::string(info->Data()->begin(), info->Data()->end()), want);
    // A plain error value is not a trace, so converting it fails and the text names the class that
    // was found.
    auto notTrace = (*tx)->ConvertTraceToValueResourceState(boom);
    ASSERT_FALSE(notTrace);
    EXPECT_EQ(notTrace.error().Text(),
              "cannot get resource error from traces: unexpected error type: "
              "transaction.ResourceErrorValue: boom");
    (*tx)->Discard();
  }
}

}  // namespace
}  // namespace orvane::core::transaction

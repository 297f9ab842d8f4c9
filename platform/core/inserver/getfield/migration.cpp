// The controller's one migration: every waiting getField and createMap
// without a watch subscription of its own is served once more, in batches,
// with a cursor stored after each batch so that an interrupted run resumes
// behind the last finished one.
#include <functional>

#include "platform/core/inserver/getfield/controller.h"
#include "platform/db/batch.h"
#include "platform/db/codec.h"
#include "platform/interfaces/ikv/ikv.h"
#include "platform/model/convert/convert.h"
#include "platform/model/filters.h"
#include "qxapi/qxapiproto/types.h"

namespace orvane::core::inserver::getfield {
namespace {

// Two passes share one loop in migration000: it reads the stored cursor, has a batch method serve
// the resources behind it, and then stores the new cursor in a write transaction of its own. The
// batch methods hand runBatch a resource type and a lambda; the lambda decides whether a resource
// is still waiting and, if so, calls the controller's processing with no notification. BatchResult
// carries back the last resource handed out, whether the listing was exhausted, and the error. An
// error ends the run, so a failed getField pass keeps the createMap pass from starting.
constexpr std::string_view kGetFieldCursorKey = "get-field/migration.000/next-batch";
constexpr std::string_view kCreateMapCursorKey = "create-map/migration.000/next-batch";
constexpr std::string_view kGetFieldTx = "getField.migration.000";
constexpr std::string_view kCreateMapTx = "createMap.migration.000";

db::String16 cursorKey(std::string_view key) { return db::String16(std::string(key)); }

}  // namespace

kxerr::Error Controller::migration000(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      const model::ControllerInfo&) {
  logger.Info("Updating subscriptions for json/getField resources");
  // Both passes read their cursor through this one transaction, so it has to stay open until the
  // second has finished. It is not writable and is never committed.
  auto rtx = platform_.NewTx(ctx, {.name = kGetFieldTx, .formatted_errors = true});
  if (!rtx) return rtx.error();
  DiscardOnExit guard{**rtx};
  auto md = (*rtx)->ControllerMetadata(Type());
  if (!md) return md.error();

  using batchFunc = BatchResult (Controller::*)(const kxctx::Context&, const kxlog::Logger&,
                                                model::ResourceID, int);
  auto pass = [&](std::string_view key, std::string_view txName, batchFunc batch) -> kxerr::Error {
    model::ResourceID cursor;
    auto found = (*md)->GetValueIfExists(cursorKey(key),
                                         [&](db::ByteView b) { return cursor.UnmarshalBinary(b); });
    if (!found) return found.error();
    // The cursor is captured by reference, so each call continues where the previous one ended
    // without reading the stored value again.
    db::BatchRunResult r =
        db::RunInBatches(ctx, {}, [&](const kxctx::Context& c, int size) -> db::BatchPass {
          const kxlog::Logger l = logger.With(kxlog::Int("batchSize", size));
          BatchResult b = (this->*batch)(c, l, cursor, size);
          // On an error the stored cursor stays as it was, and the next run lists this whole batch
          // again. The checks in the batch methods then pass over those that have gained a
          // subscription in the meantime.
          if (b.err) return {false, b.err};
          // A batch that handled nothing leaves the cursor where it was.
          if (b.last.IsSet()) cursor = b.last;
          // Opened after the batch has succeeded, so the stored cursor never runs ahead of the
          // resources served.
          auto wtx = platform_.NewTx(c, {.name = txName, .writable = true, .formatted_errors = true});
          if (!wtx) return {false, wtx.error()};
          DiscardOnExit wguard{**wtx};
          auto wmd = (*wtx)->ControllerMetadata(Type());
          if (!wmd) return {false, wmd.error()};
          // The cursor is stored as the ID's 64-bit number, the form that UnmarshalBinary above
          // has to read back.
          if (kxerr::Error err = (*wmd)->SetValue(cursorKey(key), db::UInt64(cursor.Uint64())))
            return {false, err};
          if (kxerr::Error err = (*wtx)->Commit()) return {false, err};
          return {b.done, {}};
        });
    return r.err;
  };
  if (kxerr::Error err =
          pass(kGetFieldCursorKey, kGetFieldTx, &Controller::migration000processGetFieldBatch)) {
    return err;
  }
  return pass(kCreateMapCursorKey, kCreateMapTx, &Controller::migration000processCreateMapBatch);
}

namespace {

// One batch over the resources of type behind after: serve is called for
// each of at most batchSize of them, in the listing's order, and says
// whether the batch goes on. last is the last resource handed to serve.
template <class Serve>
BatchResult runBatch(interfaces::iplatform::Platform& platform, const kxctx::Context& ctx,
                     std::string_view txName, const model::ResourceType& type,
                     model::ResourceID after, int batchSize, Serve&& serve) {
  BatchResult r;
  auto tx = platform.NewTx(ctx, {.name = txName, .formatted_errors = true});
  if (!tx) {
    r.err = tx.error();
    return r;
  }
  DiscardOnExit guard{**tx};
  itx::ListResourcesByTypeOptions opts;
  opts.After = after;
  auto seq = (*tx)->ListResourcesByType(model::ResourceFilterOf(type), opts);
  if (!seq) {
    r.err = seq.error();
    return r;
  }
  int count = 0;
  bool full = false;
  (*seq)([&](const model::ResourceInfo& info, const kxerr::Error& err) {
    if (err) {
      r.err = err;
      return false;
    }
    // The listing goes one resource past the batch to learn whether more follow. With batchSize 2
    // and A, B, C waiting, A and B are served, C raises count to 3 and sets full, and last stays
    // B; the next batch starts behind B. With just A and B, full stays false and no extra empty
    // batch is needed.
    if (++count > batchSize) {
      full = true;
      return false;
    }
    // Set before serving, so after a failure it names the resource that failed; migration000
    // ignores it in that case.
    r.last = info.ID();
    r.err = serve(**tx, info);
    return !r.err;
  });
  if (r.err) return r;
  r.err = (*tx)->Commit();
  r.done = !full && !r.err;
  return r;
}

}  // namespace

BatchResult Controller::migration000processGetFieldBatch(const kxctx::Context& ctx,
                                                         const kxlog::Logger& logger,
                                                         model::ResourceID after, int batchSize) {
  BatchResult r =
      runBatch(platform_, ctx, kGetFieldTx,
               model::convert::ResourceTypeToModel(&qxapiproto::GetFieldV1Type()), after, batchSize,
               [&](itx::Tx& tx, const model::ResourceInfo& info) -> kxerr::Error {
                 auto gf = getGetField(tx, info.ID());
                 if (!gf) return gf.error();
                 const bool ephemeral = gf->kind == model::ResourceKindEphemeral;
                 // An ephemeral getField can be served once its watch field has a value, any other
                 // kind once the resource itself is ready. The same distinction selects the
                 // handler below.
                 const bool ready = ephemeral ? gf->watch.HasValue() : info.IsResourceReady();
                 // An empty error means "go on", so a resource that is skipped still moves the
                 // cursor forward.
                 if (!ready || gf->result.IsSet() || gf->subscription.HasValue()) return {};
                 if (ephemeral) return processGetFieldResourceSet(ctx, logger, info.ID(), nullptr);
                 return processGetFieldReady(ctx, logger, info.ID(), nullptr);
               });
  if (r.err) logger.Error("failed to process get-field batch", kxlog::Err(r.err));
  return r;
}

BatchResult Controller::migration000processCreateMapBatch(const kxctx::Context& ctx,
                                                          const kxlog::Logger& logger,
                                                          model::ResourceID after, int batchSize) {
  return runBatch(platform_, ctx, kCreateMapTx,
                  model::convert::ResourceTypeToModel(&qxapiproto::CreateMapV1Type()), after,
                  batchSize, [&](itx::Tx& tx, const model::ResourceInfo& info) -> kxerr::Error {
                    auto cm = getCreateMap(tx, info.ID());
                    if (!cm) return cm.error();
                    // Unlike for getField, the result is not consulted. A createMap without its
                    // resource or result field does not get this far: getCreateMap reports it as
                    // an error, which stops the pass.
                    if (!cm->watch.HasValue() || cm->subscription.IsSet()) return {};
                    return processCreateMapResourceSet(ctx, logger, info.ID(), nullptr);
                  });
}

}  // namespace orvane::core::inserver::getfield

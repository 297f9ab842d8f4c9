// The routes of the storage-independent requests: each handler runs inside
// the change transaction of the framework, creates the per-storage request
// that a storage controller, a transfer controller or the importer serves,
// and links the request's outputs to that request's outputs.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "controllers/datactl/manager/controller_impl.h"
#include "controllers/datactl/manager/routing.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/streams.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/kinds/workdir_fill.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::manager {
namespace {

using ctlsdk::ProcessChangeResult;
using Route = ctlsdk::Dispatcher::ChangeRoute;

ProcessChangeResult done(kxerr::Error err = {}) { return {{}, std::move(err)}; }

kxerr::Error notConfigured(const std::string& storage, std::string_view what) {
  return qxapi::NewPermanentError(
      kxerr::Newf("storage {} is not configured in data controller. {}", kxfmt::Quote(storage), what));
}

// A "StorageBlobConvert" whose input follows ref; the reference to its
// output "blob".
kx::Result<qxapi::FieldID> convertStorageBlob(qxapi::Tx& tx, const qxapi::Reference& ref) {
  auto conv = kinds::CreateStorageBlobConvertV1(tx, kinds::StorageBlobV1{});
  if (!conv) return kx::Err(conv.error());
  tx.SetField(conv->id.FieldID("incarnation"), ref);
  return conv->id.FieldID("blob");
}

// convertStorageBlob for many references at once: the same requests sent in
// the same order, then each one's answer read, so that a save of many rules
// waits once for its conversions rather than once a rule. The result of the
// i-th is what convertStorageBlob would have given it: the first failure in
// the references' order comes with its index.
struct QueuedConversions {
  std::vector<qxapi::ResourceID> local;

  void Add(qxapi::Tx& tx, const qxapi::Reference& ref) {
    local.push_back(tx.CreateStruct(kinds::StorageBlobConvertV1Type, {}));
    tx.SetField(local.back().FieldID("incarnation"), ref);
  }
  // The "blob" outputs in order, or the first failure and its index.
  kx::Result<std::vector<qxapi::FieldID>> Resolve(qxapi::Tx& tx, size_t& failed) const {
    std::vector<qxapi::FieldID> out;
    out.reserve(local.size());
    for (failed = 0; failed < local.size(); ++failed) {
      auto id = tx.ToPersistentID(local[failed]);
      if (!id) return kx::Err(kxerr::Wrapf(id.error(), "failed to create StorageBlobConvert resource"));
      out.push_back(id->FieldID("blob"));
    }
    return out;
  }
};

Route readyRoute(qxapi::ResourceType desired, std::string txName, ctlsdk::Dispatcher::ChangeFn fn) {
  Route r;
  r.Options.DesiredType = std::move(desired);
  r.Options.TxName = std::move(txName);
  r.Options.AllowEvents.ResourceReady = true;
  r.fn = std::move(fn);
  return r;
}

std::string changeTx(const qxapi::ResourceType& t) { return t.Name + ":" + t.Version + ".Change"; }

}  // namespace

void Controller::addRoutes() {
  using R = const qxapi::StructuralResource&;
  using L = const kxlog::Logger&;
  using C = const kxctx::Context&;
  using E = const ctlsdk::HandlerEnv&;
  using N = const qxapi::Notification*;
  const Router& router = router_;
  const cfg::MainConfig& m = cfg_.service;

  for (const auto& t : materialize_types_) {
    Route r = readyRoute({}, "", [&router](E, C, L log, qxapi::Tx& tx, R res, N) {
      auto read = kinds::GetBlobMaterializeV1(tx, res.ID(), res);
      if (!read) {
        log.Error("failed to read BlobMaterialize resource", kxlog::Err(read.error()));
        return done(read.error());
      }
      const kinds::BlobMaterializeV1& req = read->record;
      auto held = kinds::FindStorageBlobV1(tx, req.StorageID, req.Blob);
      if (!held) {
        log.Error("failed to find Blob incarnation resource in target storage", kxlog::Err(held.error()));
        return done(held.error());
      }
      if (*held) return done(LinkOutput(tx, res, "incarnation", (*held)->ID().Ref()));
      Transfer t = router.TransferTo(tx, req.Blob, req.StorageID);
      if (t.err) {
        log.Error("failed to create BlobCopy for BlobMaterialize", kxlog::String("fromStorageID", t.source),
                  kxlog::String("toStorageID", req.StorageID), kxlog::Err(t.err));
        return done(t.err);
      }
      if (!t.copy) {
        return done(qxapi::NewPermanentError(
            kxerr::Newf("Blob {} data cannot be transferred into storage {}: no copy of it can be made",
                        kxfmt::Quote(req.Blob.ID().String()), kxfmt::Quote(req.StorageID))));
      }
      return done(LinkOutput(tx, res, "incarnation", t.copy->IncarnationFieldID().Ref()));
    });
    Routes().OnChange(t.Name + ":" + t.Version, std::move(r));
  }

  Routes().OnChange("storageSpaceRequest",
                       readyRoute(kinds::StorageSpaceRequestV1Type(""), "", [&m](E, C, L, qxapi::Tx& tx, R res, N) {
                         auto req = kinds::GetStorageSpaceRequestV1(tx, "", res.ID(), res);
                         if (!req) return done(req.error());
                         auto made = kinds::CreateStorageSpaceRequestV1(tx, m.WorkdirManager,
                                                                        res.FieldID("request").Ref());
                         if (!made) return done(made.error());
                         return done(LinkOutput(tx, res, "allocation", made->AllocationFieldID().Ref()));
                       }));
  Routes().OnChange("workdirCreate",
                       readyRoute({"WorkdirCreate", "1"}, "", [&m](E, C, L, qxapi::Tx& tx, R res, N) {
                         auto made = kinds::CreateWorkdirCreateStorageV1(tx, m.WorkdirManager);
                         if (!made) return done(made.error());
                         return done(LinkOutput(tx, res, "workdir", made->WorkdirFieldID().Ref()));
                       }));
  Routes().OnChange("workdirCreateV2",
                       readyRoute({"WorkdirCreate", "2"}, "", [&m](E, C, L, qxapi::Tx& tx, R res, N) {
                         auto made = kinds::CreateWorkdirCreateStorageV2(tx, m.WorkdirManager,
                                                                         res.FieldID("allocation").Ref());
                         if (!made) return done(made.error());
                         return done(LinkOutput(tx, res, "workdir", made->WorkdirFieldID().Ref()));
                       }));
  Routes().OnChange(
      "workdirFill", readyRoute({"WorkdirFill", "1"}, "", [&m](E, C, L, qxapi::Tx& tx, R res, N) {
        auto [read, err] = kinds::GetWorkdirFillV1(tx, res.ID(), res);
        if (err) return done(err);
        const kinds::WorkdirFillV1& fill = read.record;
        const std::string storage = fill.Workdir.Storage.StorageID;
        if (!m.HasStorage(storage)) return done(notConfigured(storage, "Workdir fill is not possible"));
        std::map<std::string, qxapi::Reference> refs;
        for (const auto& [name, blobID] : fill.Blobs) {
          auto blob = kinds::GetBlobV1(tx, blobID, std::nullopt);
          kx::Result<kinds::BlobMaterializeV1> mat =
              blob ? kinds::CreateBlobMaterializeV1(tx, storage, blob->record) : kx::Err(blob.error());
          if (!mat) {
            return done(kxerr::Wrapf(mat.error(), "failed to materialize blob {} ({}) to storage {}",
                                     kxfmt::Quote(name), blobID.String(), kxfmt::Quote(storage)));
          }
          refs[name] = mat->id.FieldID("incarnation").Ref();
        }
        const qxapi::ResourceID blobs = kinds::CreateMap(tx, kinds::BlobMapV1Type, refs, true);
        auto made = kinds::CreateWorkdirFillStorageV1(tx, storage, fill.Workdir, std::nullopt, fill.Data,
                                                      fill.Rules);
        if (!made) return done(made.error());
        tx.SetFieldToResource(made->BlobsFieldID(), blobs);
        return done(LinkOutput(tx, res, "workdirOut", made->WorkdirOutFieldID().Ref()));
      }));
  Routes().OnChange(
      "workdirSave", readyRoute({"WorkdirSave", "1"}, "WorkdirSave", [&m](E, C, L, qxapi::Tx& tx, R res, N) {
        auto [read, err] = kinds::GetWorkdirSaveV1(tx, res.ID(), res);
        if (err) return done(err);
        const kinds::WorkdirSaveV1& save = read.record;
        const std::string storage = save.Workdir.Storage.StorageID;
        if (!m.HasStorage(storage)) return done(notConfigured(storage, "Workdir fill is not possible"));
        auto made = kinds::CreateWorkdirSaveStorageV1(tx, storage, save.Workdir, save.Rules);
        if (!made) return done(made.error());
        for (const char* f : {"progress", "dataOut", "workdirOut"}) {
          if (auto lerr = LinkOutput(tx, res, f, made->id.FieldID(f).Ref())) return done(lerr);
        }
        const qxapi::ResourceID blobs =
            kinds::CreateMap(tx, kinds::BlobMapV1Type, std::map<std::string, qxapi::Reference>{}, false);
        if (auto lerr = LinkOutput(tx, res, "blobsOut", blobs.Ref())) return done(lerr);
        std::vector<const std::string*> keys;
        QueuedConversions conversions;
        for (const auto& rule : save.Rules.Rules) {
          if (rule.IsContent()) continue;
          const qxapi::FieldID future =
              tx.GetFutureFieldByField(made->BlobsOutFieldID(), qxapi::FieldTypeInput, rule.Key, true);
          conversions.Add(tx, future.Ref());
          keys.push_back(&rule.Key);
        }
        size_t failed = 0;
        auto converted = conversions.Resolve(tx, failed);
        if (!converted) {
          return done(kxerr::Wrapf(converted.error(), "failed to create blob conversion for rule {}",
                                   kxfmt::Quote(*keys[failed])));
        }
        std::map<std::string, qxapi::Reference> refs;
        for (size_t i = 0; i < keys.size(); ++i) refs[*keys[i]] = (*converted)[i].Ref();
        kinds::AddToMap(tx, blobs, refs, true);
        return done();
      }));

  Route convert;
  convert.fn = [&router](E, C, L log, qxapi::Tx& tx, R res, N) {
    auto req = kinds::GetStorageBlobConvertV1(tx, res.ID(), res);
    if (!req) {
      log.Error("failed to read StorageBlobConvert resource", kxlog::Err(req.error()));
      return done(req.error());
    }
    if (auto cerr = router.ConvertStorageBlob(tx, res, req->record.Incarnation)) {
      log.Error("failed to perform convert operation for StorageBlobConvert", kxlog::Err(cerr));
      return done(cerr);
    }
    return done();
  };
  Routes().OnChange("convertStorageBlob", std::move(convert));

  // The outputs of an import are assigned once and for all, so an error on
  // it does not keep it from being answered with the error of its storage.
  Route internal = readyRoute({"BlobImportInternal", "1"}, "BlobImportInternal",
                              [&m](E, C, L, qxapi::Tx& tx, R res, N) {
                                auto read = kinds::GetBlobImportInternalV1(tx, res.ID(), res);
                                if (!read) return done(read.error());
                                const kinds::BlobImportInternalV1& req = read->record;
                                if (!m.HasStorage(req.storage_id))
                                  return done(notConfigured(req.storage_id, "Import is not possible."));
                                kinds::BlobIndexV1Data data;
                                data.path = req.path;
                                data.data_version = req.data_version;
                                data.max_speed_bytes = req.max_speed_bytes;
                                auto index = kinds::CreateBlobIndexV1(tx, req.storage_id, data, {});
                                if (!index) return done(index.error());
                                auto blob = convertStorageBlob(tx, index->IncarnationFieldID().Ref());
                                if (!blob) return done(blob.error());
                                if (auto lerr = LinkOutput(tx, res, "handle", index->id.Ref())) return done(lerr);
                                return done(LinkOutput(tx, res, "blob", blob->Ref()));
                              });
  internal.Options.DontCheckErrors = true;
  Routes().OnChange("blobImportInternal", std::move(internal));

  Routes().OnChange(
      "blobImportExternal",
      readyRoute({"BlobImportExternal", "1"}, "BlobImportExternal.Ready", [&m](E, C, L, qxapi::Tx& tx, R res, N) {
        auto req = kinds::GetBlobImportExternalV1(tx, res.ID(), res);
        if (!req) return done(req.error());
        auto made = kinds::CreateBlobImportExternalStorageV1(tx, m.UploadManager, req->record);
        if (!made) return done(made.error());
        auto blob = convertStorageBlob(tx, made->id.FieldID("blob").Ref());
        if (!blob) return done(blob.error());
        if (auto lerr = LinkOutput(tx, res, "handle", made->id.FieldID("handle").Ref())) return done(lerr);
        return done(LinkOutput(tx, res, "blob", blob->Ref()));
      }));

  Routes().OnChange(
      "blobDownload", readyRoute({"BlobDownload", "2"}, "BlobDownload", [&router, &m](E, C, L log, qxapi::Tx& tx,
                                                                                     R res, N) {
        auto read = kinds::GetBlobDownloadV2(tx, res.ID(), res);
        if (!read) {
          log.Error("failed to read BlobDownload resource", kxlog::Err(read.error()));
          return done(read.error());
        }
        const kinds::BlobDownloadV2& req = read->record;
        const auto downloadable = m.Downloadable();
        if (downloadable.empty()) {
          constexpr std::string_view kNone = "no downloadable storages found. No way to make Blob downloadable";
          log.Error(kNone);
          return done(qxapi::NewPermanentError(kxerr::New(std::string(kNone))));
        }
        const kinds::BlobV1& blob = req.Blob;
        if (!blob.dummy_id.IsEmpty() && std::find(downloadable.begin(), downloadable.end(),
                                                  blob.IncarnationStorage) != downloadable.end())
          return done(LinkOutput(tx, res, "downloadable", IncarnationFieldRef(blob)));
        auto held = router.FindFirstIncarnation(tx, downloadable, blob);
        if (!held) {
          log.Error("failed to find any existing downloadable incarnation of Blob",
                    kxlog::String("blobID", blob.ID().String()), kxlog::Err(held.error()));
          return done(held.error());
        }
        if (*held) return done(LinkOutput(tx, res, "downloadable", (*held)->ID().Ref()));
        log.Debug("no existing downloadable blob found in platform, materialization is needed");
        if (m.DefaultDownloadable.empty()) {
          log.Error(
              "Blob has no data in any of downloadable storages and default downloadable storage is not "
              "configured in data controller");
          return done(qxapi::NewPermanentError(kxerr::New(
              "Blob data is not stored in any of downloadable storages. Also, default downloadable storage is "
              "not set in controllers.data config. Ask system administrator to update data controller "
              "configuration")));
        }
        Transfer t = router.TransferTo(tx, blob, m.DefaultDownloadable);
        if (t.err) {
          log.Error("failed to create BlobCopy for BlobDownload", kxlog::String("fromStorageID", t.source),
                    kxlog::String("toStorageID", m.DefaultDownloadable), kxlog::Err(t.err));
          return done(t.err);
        }
        if (!t.source.empty() && t.copy && !t.copy->ID().IsEmpty())
          return done(LinkOutput(tx, res, "downloadable", t.copy->IncarnationFieldID().Ref()));
        auto any = router.FindFirstIncarnation(tx, m.AllSources(), blob);
        if (any && !*any) {
          if (auto serr = tx.SetResourceErrorMessagef(blob.ID(), "all data sources are lost for blob {}",
                                                      kxfmt::Quote(blob.ID().String())))
            return done(serr);
        }
        log.Error("It is not possible to transfer data into any of downloadable storages.");
        return done(qxapi::NewPermanentError(
            kxerr::New("Blob data is not stored in any of downloadable storages. Also, it is not possible to "
                       "transfer existing data to primary storage.")));
      }));

  const qxapi::ResourceType upload{"BlobUpload", "1"};
  Routes().OnChange("blobUpload", readyRoute(upload, changeTx(upload), [&m](E, C, L, qxapi::Tx& tx, R res, N) {
                         auto req = kinds::GetBlobUploadV1(tx, res.ID(), res);
                         if (!req) return done(req.error());
                         auto made = kinds::CreateStorageBlobUploadV1(tx, m.UploadManager, req->record.Data);
                         if (!made) return done(made.error());
                         auto blob = convertStorageBlob(tx, made->id.FieldID("blob").Ref());
                         if (!blob) return done(blob.error());
                         if (auto lerr = LinkOutput(tx, res, "handle", made->id.Ref())) return done(lerr);
                         return done(LinkOutput(tx, res, "blob", blob->Ref()));
                       }));

  Route stream;
  stream.Options = streamOptions();
  stream.fn = [fn = streamFn()](E, C c, L l, qxapi::Tx& tx, R res, N n) {
    return fn(c, l, tx, res, n);
  };
  Routes().OnChange("manageStream", std::move(stream));

  const qxapi::ResourceType create{"CreateStream", "2"};
  Routes().OnChange("createStream", readyRoute(create, changeTx(create), [&m](E, C, L, qxapi::Tx& tx, R res, N) {
                         auto read = kinds::GetCreateStreamV2(tx, res.ID(), res);
                         if (!read) return done(read.error());
                         const kinds::CreateStreamV2& cs = read->record;
                         const std::string storage = cs.WD.Storage.StorageID;
                         if (!m.HasStorage(storage))
                           return done(notConfigured(storage, "Streaming from workdir is not possible."));
                         auto made = kinds::CreateStreamWorkdirV1(tx, storage, cs.WD, cs.FilePath);
                         if (!made) return done(made.error());
                         tx.SetFieldToResource(res.FieldID("stream"), made->id);
                         return done();
                       }));

  Route lost;
  lost.Options = lostBlobOptions();
  lost.fn = [this](E, C, L, qxapi::Tx& tx, R res, N) { return done(recoverLostBlob(tx, res)); };
  Routes().OnChange("blobDataLost", std::move(lost));
}

ctlsdk::ProcessChangeOptions Controller::streamOptions() {
  const qxapi::ResourceType manager{"StreamManager", "2"};
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = manager;
  o.TxName = changeTx(manager);
  o.AllowEvents.ResourceReady = o.AllowEvents.ResourceDuplicate = o.AllowEvents.ResourceError = true;
  o.DontCheckOutputs = true;
  return o;
}

ctlsdk::ProcessChangeFn Controller::streamFn() {
  return [](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource& res,
            const qxapi::Notification*) {
    auto sm = kinds::GetStreamManagerV2(tx, res.ID(), res);
    if (!sm) return done(sm.error());
    const qxapi::FieldID field = res.FieldID("stream");
    tx.ResetField(field);
    if (res.IsDuplicate()) {
      tx.SetFieldToField(field, res.OriginalResourceID().FieldID("downloadable"));
    } else {
      tx.SetFieldToResource(field, sm->record.dl_id);
    }
    return done();
  };
}

ctlsdk::ProcessChangeOptions Controller::lostBlobOptions() {
  const qxapi::ResourceType blob{"Blob", "1"};
  ctlsdk::ProcessChangeOptions o;
  o.DesiredType = blob;
  o.TxName = changeTx(blob);
  o.AllowEvents.FieldGotError = true;
  o.DontCheckErrors = o.DontCheckOutputs = true;
  return o;
}

kxerr::Error Controller::recoverLostBlob(qxapi::Tx& tx, const qxapi::StructuralResource& res) const {
  auto read = kinds::GetBlobV1(tx, res.ID(), res);
  if (!read) return read.error();
  const auto& [blob, info] = *read;
  if (!blob.incarnation_broken) return {};
  PrimaryTransfer t = router_.MaterializeToPrimary(tx, blob, true);
  if (!t.err) return {};
  kxerr::Error lost;
  const qxapi::StructuralResource& state = info ? *info : res;
  if (auto f = state.GetDynamicField("incarnation/" + blob.IncarnationStorage); f && (*f)->HasError())
    lost = tx.GetError((*f)->Error);
  return qxapi::NewPermanentError(kxerr::Join(t.err, lost));
}

}  // namespace orvane::datactl::manager

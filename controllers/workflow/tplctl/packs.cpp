#include "controllers/shared/ctlsdk/process.h"
#include "controllers/workflow/tplctl/operations.h"
#include "controllers/workflow/tplloader/pack.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/packages.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxio/stream.h"

namespace orvane::workflow::tplctl {

namespace {

ctlsdk::ProcessChangeOptions readyOnly(const qxapi::ResourceType& t) {
  ctlsdk::ProcessChangeOptions opts;
  opts.DesiredType = t;
  opts.AllowEvents.ResourceReady = true;
  return opts;
}

kinds::VirlaTemplateV1Data dataOf(const std::string& name, const std::string& version,
                                  const std::string& src) {
  return kinds::VirlaTemplateV1Data{name, version, std::vector<uint8_t>(src.begin(), src.end())};
}

// Creates the resources of one pack record and of its sub-templates; the
// template's name and the identifier to refer to it by.
kx::Result<std::pair<std::string, qxapi::ResourceID>> materializeTemplateTree(
    qxapi::ITx& tx, const tplloader::Template& t) {
  kinds::TemplateDeps libs, tpls, soft;
  for (const auto& [key, lib] : t.Libs) {
    auto created = kinds::CreateVirlaTemplateLibVirlaV1(tx, dataOf(lib.Name, lib.Version, lib.Src));
    if (!created) {
      return tl::unexpected(kxerr::Wrapf(created.error(),
                                         "failed to materialize library {} (version {})",
                                         kxfmt::Q{lib.Name}, kxfmt::Q{lib.Version}));
    }
    libs[(*created)->data.name] = (*created)->id;
  }
  for (const auto& [key, sub] : t.Templates) {
    auto made = materializeTemplateTree(tx, sub);
    if (!made) {
      return tl::unexpected(kxerr::Wrapf(made.error(),
                                         "failed to materialize sub-template {} (version {})",
                                         kxfmt::Q{sub.Name}, kxfmt::Q{sub.Version}));
    }
    tpls[made->first] = made->second;
  }
  for (const auto& [key, sw] : t.Software) {
    auto created = kinds::CreateSoftwareInfoV1(
        tx, sw.Src, kinds::PackageNameV1{sw.Name, sw.Version}, std::nullopt);
    if (!created) {
      return tl::unexpected(kxerr::Wrapf(created.error(), "failed to materialize software {} (version {})",
                                         kxfmt::Q{sw.Name}, kxfmt::Q{sw.Version}));
    }
    soft[created->pkg_name.Name] = created->id;
  }
  auto [tpl, err] =
      kinds::CreateVirlaTemplateV1(tx, dataOf(t.Name, t.Version, t.Src), libs, tpls, soft);
  if (err) return tl::unexpected(err);
  qxapi::ResourceID ref = tpl->id;
  if (t.hash_override && !t.hash_override->empty()) {
    auto over = kinds::CreateVirlaTemplateOverrideV1(
        tx, kinds::VirlaTemplateOverrideV1Data{*t.hash_override}, tpl);
    if (!over) return tl::unexpected(over.error());
    ref = (*over)->id;
  }
  return std::make_pair(t.Name, ref);
}

// What one fetch of a pack gave: its bytes, or the error to write onto the
// request.
struct FetchedPack {
  std::string bytes;
  kxerr::Error to_write;
};

FetchedPack fetchPack(const kxctx::Context& ctx, const tplloader::Registry& registry,
                      const std::string& templateURI, const kxlog::Logger& logger) {
  tplloader::localPack pack;
  if (auto err = registry.LoadTemplatePack(ctx, templateURI, pack)) {
    if (kxerr::Is(err, kxctx::Canceled) || kxerr::Is(err, kxctx::DeadlineExceeded)) {
      logger.Warn("template load was canceled", kxlog::NamedErr("cause", ctx.Cause()));
    } else {
      logger.Warn("failed to load template for VirlaTemplateGet request", kxlog::Err(err));
    }
    return {{}, ErrTemplateLoadFailed(err)};
  }
  FetchedPack out;
  std::string buf(64 * 1024, '\0');
  kxerr::Error readErr;
  while (static_cast<int64_t>(out.bytes.size()) <= kMaxTemplatePackSize) {
    const auto room = static_cast<size_t>(kMaxTemplatePackSize + 1) - out.bytes.size();
    auto got = pack.Data->Read(std::span<char>(buf.data(), std::min(buf.size(), room)));
    out.bytes.append(buf.data(), static_cast<size_t>(got.n));
    if (got.err) {
      if (!kxerr::Is(got.err, kxio::ErrEOF)) readErr = got.err;
      break;
    }
  }
  // The stream's close cannot change what was read.
  (void)pack.Data->Close();
  if (readErr) {
    logger.Error("failed to read template pack", kxlog::Err(readErr));
    return {{}, ErrTemplateLoadFailed(readErr)};
  }
  if (static_cast<int64_t>(out.bytes.size()) > kMaxTemplatePackSize) {
    logger.Error("template pack is too large, it is not possible to load it into Orvane");
    return {{}, ErrTemplateIsTooLarge};
  }
  if (static_cast<int64_t>(out.bytes.size()) > kMaxCoreResourceDataSize) {
    logger.Error("template pack is too large, it is not possible to load it into Orvane");
    return {{}, ErrTemplateIsTooLargeForCore(static_cast<int64_t>(out.bytes.size()))};
  }
  return out;
}

}  // namespace

kxerr::Error TemplateOperationsImpl::handleVirlaTemplateGetReady(TemplateController& c,
                                                                 const kxctx::Context& ctx,
                                                                 const kxlog::Logger& logger,
                                                                 const qxapi::Notification& n) {
  logger.Info("new template get request");
  return underRequestTimeout(c, ctx, [&](const kxctx::Context& lctx) {
    return ctlsdk::ProcessChange(
        lctx, c.Qx(), logger, n.ResourceID, &n, readyOnly(kinds::VirlaTemplateGetV1Type),
        [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx,
            const qxapi::StructuralResource& r, const qxapi::Notification*) {
          auto got = kinds::GetVirlaTemplateGetV1(tx, r.ID(), r);
          if (!got) return ctlsdk::ProcessChangeResult{{}, got.error()};
          const kinds::VirlaTemplateGetV1& req = got->record;
          auto convert = kinds::CreateVirlaTemplatePackConvertV1(tx, nullptr);
          if (!convert) return ctlsdk::ProcessChangeResult{{}, convert.error()};
          tx.SetFieldToField(req.TemplateFieldID(), convert->TemplateFieldID());
          auto get = kinds::CreateVirlaTemplatePackGetV1(tx, req.Registry(), req.TemplateURI());
          if (!get) return ctlsdk::ProcessChangeResult{{}, get.error()};
          tx.SetFieldToField(convert->TemplatePackFieldID(), get->TemplatePackFieldID());
          return ctlsdk::ProcessChangeResult{};
        });
  });
}

kxerr::Error TemplateOperationsImpl::handleVirlaTemplatePackGetReady(TemplateController& c,
                                                                     const kxctx::Context& ctx,
                                                                     const kxlog::Logger& logger,
                                                                     const qxapi::Notification& n) {
  logger.Info("new template pack get request");
  return underRequestTimeout(c, ctx, [&](const kxctx::Context& lctx) {
    return ctlsdk::ProcessChange(
        lctx, c.Qx(), logger, n.ResourceID, &n, readyOnly(kinds::VirlaTemplatePackGetV1Type),
        [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx,
            const qxapi::StructuralResource& r, const qxapi::Notification*) {
          auto got = kinds::GetVirlaTemplatePackGetV1(tx, r.ID(), r);
          if (!got) return ctlsdk::ProcessChangeResult{{}, got.error()};
          const kinds::VirlaTemplatePackGetV1& req = got->record;
          return ctlsdk::ProcessChangeResult{
              {}, loadTemplatePack(c, req.ID(), req.Registry(), req.TemplateURI())};
        });
  });
}

kxerr::Error TemplateOperationsImpl::handleVirlaTemplatePackGetDeleted(
    TemplateController& c, const kxctx::Context& ctx, const kxlog::Logger& logger,
    const qxapi::Notification& n) {
  logger.Info("template get request was canceled");
  return underRequestTimeout(c, ctx, [&](const kxctx::Context& lctx) {
    ctlsdk::ProcessDeletedOptions opts;
    opts.DesiredType = kinds::VirlaTemplatePackGetV1Type;
    opts.TxName = "CancelTemplateGetRequest";
    return ctlsdk::ProcessDeleted(
        lctx, c.Qx(), logger, n, opts,
        [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx&, const qxapi::ResourceInfo& r,
            const qxapi::Notification&) {
          if (auto [cancel, found] = c.ActiveGetters().Get(r.ID); found) {
            cancel(kxerr::Newf("resource {} was deleted", kxfmt::Q{r.ID.String()}));
          }
          return ctlsdk::ProcessChangeResult{};
        });
  });
}

kxerr::Error TemplateOperationsImpl::handleVirlaTemplatePackConvert(TemplateController& c,
                                                                    const kxctx::Context& ctx,
                                                                    const kxlog::Logger& logger,
                                                                    const qxapi::Notification& n) {
  logger.Info("new template pack convert request");
  return underRequestTimeout(c, ctx, [&](const kxctx::Context& lctx) {
    return ctlsdk::ProcessChange(
        lctx, c.Qx(), logger, n.ResourceID, &n, readyOnly(kinds::VirlaTemplatePackConvertV1Type),
        [&](const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx,
            const qxapi::StructuralResource& r, const qxapi::Notification*) {
          auto got = kinds::GetVirlaTemplatePackConvertV1(tx, r.ID(), r);
          if (!got) return ctlsdk::ProcessChangeResult{{}, got.error()};
          const kinds::VirlaTemplatePackConvertV1& req = got->record;
          const auto& pack = req.template_pack;
          return ctlsdk::ProcessChangeResult{
              {},
              unpackTemplate(c, tx, req.ID(), pack.ID(), pack.Data(), pack.Meta().registry,
                             pack.Meta().template_uri)};
        });
  });
}

kxerr::Error TemplateOperationsImpl::unpackTemplate(
    TemplateController& c, qxapi::ITx& tx, qxapi::ResourceID convertID, qxapi::ResourceID packID,
    const std::string& pack, const std::string& registry, const std::string& templateURI) {
  kxlog::Logger logger = c.Logger().With(
      kxlog::Stringer("templateConvertID", convertID), kxlog::Stringer("templatePackID", packID),
      kxlog::String("registry", registry), kxlog::String("templateURI", templateURI));
  kxio::StringReader in(pack);
  auto parsed = tplloader::ParsePackGz(in);
  if (!parsed) {
    logger.Error("failed to parse pack data into structures", kxlog::Err(parsed.error()));
    return ErrTemplateConvertFailed(parsed.error());
  }
  if (auto err = parsed->Validate()) {
    logger.Error("template pack data failed validation procedure", kxlog::Err(err));
    return ErrTemplateConvertFailed(err);
  }
  auto made = materializeTemplateTree(tx, *parsed);
  if (!made) {
    logger.Error("failed to materialize template into resources", kxlog::Err(made.error()));
    return ErrTemplateMaterializeFailed(made.error());
  }
  tx.SetFieldToResource(convertID.FieldID("template"), made->second);
  return {};
}

kxerr::Error TemplateOperationsImpl::loadTemplatePack(TemplateController& c,
                                                      qxapi::ResourceID requestID,
                                                      const std::string& registryName,
                                                      const std::string& templateURI) {
  kxlog::Logger logger = c.Logger().With(kxlog::Stringer("templateGetID", requestID),
                                         kxlog::String("registry", registryName),
                                         kxlog::String("templateURI", templateURI));
  auto [getterCtx, cancel] = kxctx::WithDelayCause(c.Ctx(), timeoutsOf(c.Cfg()).Stop);
  if (!c.Registry(registryName)) {
    logger.Warn("failed to load tenplate for VirlaTemplateGet request",
                kxlog::Err(kxerr::New("unknown registry name")));
    kxerr::Error err =
        c.sendError(getterCtx, "VirlaTemplateGetFailed", requestID,
                    kxerr::Newf("{} registry is not found in template controller configuration",
                                kxfmt::Q{registryName}));
    cancel(kxctx::Canceled);
    return err;
  }
  if (!c.ActiveGetters().SetNew(requestID, cancel)) {
    c.Logger().Warn("attempt to start getter for the same VirlaTemplateGet resource twice",
                    kxlog::Stringer("getTemaplteID", requestID));
    cancel(kxctx::Canceled);
    return {};
  }
  c.ActiveGettersWG().Add(1);
  startThread([this, &c, getterCtx = getterCtx, logger, requestID, registryName, templateURI] {
    getter(c, getterCtx, logger, requestID, registryName, templateURI);
  });
  return {};
}

void TemplateOperationsImpl::getter(TemplateController& c, kxctx::Context ctx, kxlog::Logger logger,
                                    qxapi::ResourceID requestID, std::string registryName,
                                    std::string templateURI) {
  // The pack is fetched once, outside the result's transaction: a pack that
  // takes longer than one request timeout to arrive must still arrive, and
  // a registry that never answers must not hold the getter for ever.
  FetchedPack fetched;
  {
    auto [fetchCtx, cancelFetch] = kxctx::WithTimeout(ctx, kTemplatePackFetchTimeout);
    fetched = fetchPack(fetchCtx, *c.Registry(registryName), templateURI, logger);
    cancelFetch();
  }
  qxapi::TryTxOpts opts;
  if (c.Cfg().common.Retry) opts.Retry = c.Cfg().common.Retry->QxRetryOpts();
  opts.AttemptTimeout = timeoutsOf(c.Cfg()).Request;
  const auto cacheTime = c.Cfg().service.WorkflowPackCacheTime;
  // A refused pack resource (the core stores less data in one resource than
  // a pack may hold) fails the attempt's whole transaction, the error
  // written in it included.
  kxerr::Error createFailed;
  kxerr::Error err = qxapi::TryTx(
      ctx, c.Qx(), opts, "VirlaTemplateGetResult",
      [&](qxapi::Tx& tx, uint64_t, int attempt) -> kxerr::Error {
        kxlog::Logger log = logger.With(kxlog::Int("attempt", attempt));
        auto exists = tx.ResourceExists(requestID);
        if (!exists) {
          log.Error("failed to check if VirlaTemplateGet still exists after getting a package",
                    kxlog::Err(exists.error()));
          return qxapi::SendError(tx, requestID, ErrTemplateLoadFailed(exists.error()));
        }
        if (!*exists) {
          log.Info("VirlaTemplateGet resource was removed before the package was loaded");
          return {};
        }
        if (fetched.to_write) return qxapi::SendError(tx, requestID, fetched.to_write);
        auto pack = kinds::CreateVirlaTemplatePackV1(
            tx, fetched.bytes, kinds::VirlaTemplatePackV1Meta{registryName, templateURI});
        if (!pack) {
          const kxerr::Error& packErr = pack.error();
          log.Error("failed to create VirlaTemplatePackV1 resource", kxlog::Err(packErr));
          createFailed = packErr;
          return qxapi::SendError(tx, requestID, ErrTemplateLoadFailed(packErr));
        }
        createFailed = {};
        const auto field = requestID.FieldID("templatePack");
        tx.SetFieldToResource(field, pack->ID());
        if (cacheTime && cacheTime->count() != 0) tx.CacheSetToField(field, *cacheTime);
        return {};
      });
  if (err && createFailed && !qxapi::IsRetryableError(err)) {
    err =
        c.sendError(ctx, "VirlaTemplateGetFailed", requestID, ErrTemplateLoadFailed(createFailed));
  }
  if (err) {
    if (kxerr::Is(err, kxctx::Canceled)) {
      logger.Warn("template load was canceled", kxlog::NamedErr("cause", ctx.Cause()));
    } else {
      logger.Error("failed to set VirlaTemplateGet result", kxlog::Err(err));
    }
  }
  if (auto [cancel, found] = c.ActiveGetters().Get(requestID); found) cancel(kxctx::Canceled);
  c.ActiveGetters().Del(requestID);
  c.ActiveGettersWG().Done();
}

}  // namespace orvane::workflow::tplctl

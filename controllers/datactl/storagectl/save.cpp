// Working directory save requests, handled whole in the notification's own
// transaction: the input working directory is locked for the request, every
// rule turns a file into a blob index request or a value, and a new working
// directory lists what the directory holds now.
//
// A save runs after a command, which may have left links and special files
// behind: a rule's path is resolved with its links first and must then lie
// in this working directory or in the storage's other places (the stored
// files that fills link to), never outside the storage or in another
// working directory; a "content" file is read only when it is a regular
// file, and never more than one byte past the limit.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "controllers/datactl/shared/names.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/maps.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/kinds/workdir_save.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxafero/kxafero.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfmt::Quote;
using qxapi::logfield::Hex;

// The maps a save fills.
struct SaveMaps {
  qxapi::ResourceID progress, blobs, values;
};

// Where a rule's path leads once its links are resolved.
struct ResolvedPath {
  std::string rel;       // relative to the storage root
  std::string abs;       // the operating-system path
  bool missing = false;  // nothing is there (yet)
};

std::string realPath(const std::string& p, int& err) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    err = errno;
    return "";
  }
  err = 0;
  return buf;
}

bool below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The rule's path inside the working directory, its links resolved. A path
// that then lies outside the storage root or in another working directory is
// refused; a missing one is resolved as far as its parent.
kx::Result<ResolvedPath> resolveSavePath(const cfg::FSStorageConfig& fs,
                                         const std::string& location, const std::string& rulePath) {
  const std::string joined = kxfs::Clean(location + "/" + kxfs::CleanPathRooted(rulePath));
  int err = 0;
  const std::string root = realPath(fs.AbsPath({}), err);
  if (err) return kx::Err(kxos::PathErrno("realpath", fs.AbsPath({}), err));
  const std::string own = realPath(fs.AbsPath({location}), err);
  if (err) return kx::Err(kxos::PathErrno("realpath", fs.AbsPath({location}), err));
  ResolvedPath out;
  const std::string abs = fs.AbsPath({joined});
  std::string real = realPath(abs, err);
  if (err == ENOENT) {
    struct stat st{};
    if (::lstat(abs.c_str(), &st) == 0) {
      // A link to nothing: where it points could be filled later by anyone.
      return kx::Err(kxerr::Newf("target {} is a link that leads nowhere", Quote(rulePath)));
    }
    const std::string parent = realPath(kxfs::Dir(abs), err);
    if (err == ENOENT) {
      out.missing = true;
      out.rel = joined;
      out.abs = abs;
      // Nothing below a missing directory can be read; the parent's own
      // links are checked when it exists.
      return out;
    }
    if (err) return kx::Err(kxos::PathErrno("realpath", kxfs::Dir(abs), err));
    real = parent + "/" + kxfs::Base(abs);
    out.missing = true;
  } else if (err) {
    return kx::Err(kxos::PathErrno("realpath", abs, err));
  }
  if (!below(real, root) || real == root)
    return kx::Err(kxerr::Newf("target {} leads outside of the storage", Quote(rulePath)));
  const std::string workdirs = root + "/" + std::string(kWorkdirsDir);
  if (below(real, workdirs) && !below(real, own))
    return kx::Err(kxerr::Newf("target {} leads into another working directory", Quote(rulePath)));
  out.abs = real;
  out.rel = real.substr(root.size() + 1);
  return out;
}

kxerr::Error notRegular(const std::string& rulePath) {
  return kxerr::Newf("target {} is not a regular file and cannot be saved", Quote(rulePath));
}

// Creates the input field key in mapID (it may exist from a rule of the
// same key in the other name space: blob and value maps are apart).
qxapi::FieldID mapField(qxapi::Tx& tx, qxapi::ResourceID mapID, const std::string& key) {
  qxapi::FieldID f = mapID.FieldID(key);
  tx.CreateField(f, qxapi::FieldTypeInput);
  return f;
}

}  // namespace

std::string sizeText(int64_t n) {
  static const char* units[] = {"E", "P", "T", "G", "M", "K"};
  std::string out;
  uint64_t v = static_cast<uint64_t>(n);
  for (int i = 0; i < 6; ++i) {
    const int shift = 10 * (6 - i);
    const uint64_t part = v >> shift;
    if (part == 0) continue;
    out += std::to_string(part) + units[i] + "iB";
    v -= part << shift;
  }
  if (v != 0 || out.empty()) out += std::to_string(v) + "B";
  return out;
}

kxerr::Error Controller::handleWorkdirSaveReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                qxapi::ResourceID id, const qxapi::Notification* n) {
  logger.Info("new workdir save request");
  // The request limit cuts a save that gets no answers for that long; one of
  // many files goes on getting them for longer.
  kxctx::IdleTimeout limit = kxctx::WithIdleTimeout(ctx, cfg_.common.Timeouts->Request);
  const kxctx::Context& rctx = limit.ctx;
  std::unique_ptr<qxapi::Tx> tx;
  kxlog::Logger log = logger;
  auto open = [&]() -> kxerr::Error {
    auto opened = qxapi::OpenTransaction(rctx, *qx_, "WorkdirSave", true);
    if (!opened) {
      const kxerr::Error err = opened.error();
      log.Error("failed to open transaction for workdir save request processing", kxlog::Err(err));
      return err;
    }
    auto [t, txID] = std::move(*opened);
    tx = std::move(t);
    log = logger.With(Hex("tx_id", txID));
    return {};
  };
  auto finish = [&](kxerr::Error e) {
    if (tx) tx->Discard();
    limit.cancel();
    return e;
  };
  // Whether the request needs no work; err on a failed check.
  auto doneCheck = [&]() -> kx::Result<kinds::StateCheckResult> {
    kinds::StateCheckResult done = kinds::CheckResourceState(
        *tx, id, true, {kinds::AssertResourceType(types_.wdSaveRType, true), kinds::IsWorkdirSaveStorageV1Done});
    if (done.err) {
      log.Error("failed to check if WorkdirSave needs handling", kxlog::Err(done.err));
      return kx::Err(done.err);
    }
    return done;
  };
  if (kxerr::Error err = open()) return finish(err);
  auto checked = doneCheck();
  if (!checked) return finish(checked.error());
  kinds::StateCheckResult done = std::move(*checked);
  if (done.result) {
    log.Info("WorkdirSave resource does not need handling from controller");
    return finish(qxapi::AckAndCommit(*tx, n));
  }
  auto [read, rerr] = kinds::GetWorkdirSaveStorageV1(*tx, id, done.resource);
  if (rerr) {
    if (kxerr::Is(rerr, qxapi::ErrPermanent)) return finish(reportWorkdirSaveFailed(*tx, log, id, done.resource, rerr, n));
    log.Error("failed to read workdir save local settings", kxlog::Err(rerr));
    return finish(rerr);
  }
  const kinds::WorkdirSaveStorageV1& request = read.record;
  auto needCommit = kinds::LockResource(*tx, request.Workdir.ID(), id);
  if (!needCommit) {
    kxerr::Error lerr = needCommit.error();
    if (kxerr::Is(lerr, qxapi::ErrPermanent)) return finish(reportWorkdirSaveFailed(*tx, log, id, done.resource, lerr, n));
    return finish(lerr);
  }
  if (*needCommit) {
    if (kxerr::Error cerr = tx->Commit())
      return finish(kxerr::Wrap(cerr, "failed to lock working directory resource before 'save' operation"));
    tx->Discard();
    tx.reset();
    if (kxerr::Error err = open()) return finish(err);
    auto again = doneCheck();
    if (!again) return finish(again.error());
    if (again->result) {
      log.Info("WorkdirSave resource does not need handling from controller");
      return finish(qxapi::AckAndCommit(*tx, n));
    }
    done = std::move(*again);
  }
  auto outWD = applyWorkdirSaveRules(*tx, request);
  if (!outWD) {
    if (workdirCacheOnFailure() > std::chrono::nanoseconds(0))
      tx->CacheSetToField(request.Workdir.StorageFieldID(), workdirCacheOnFailure());
    return finish(reportWorkdirSaveFailed(*tx, log, id, std::nullopt, outWD.error(), n));
  }
  if (!outWD->IsEmpty() && workdirCacheOnSuccess() > std::chrono::nanoseconds(0))
    tx->CacheSetToField(outWD->FieldID("storage"), workdirCacheOnSuccess());
  return finish(qxapi::AckAndCommit(*tx, n));
}

kx::Result<qxapi::ResourceID> Controller::applyWorkdirSaveRules(qxapi::Tx& tx,
                                                                const kinds::WorkdirSaveStorageV1& request) {
  const kinds::WorkdirV1& wd = request.Workdir;
  if (wd.ID().IsEmpty())
    return kx::Err(kxerr::New("data controller logic error in WorkdirSave: working directory resource ID is 0"));
  const std::string& location = wd.Storage.Location;
  auto st = cfg_.service.FS.FS()->Stat(location);
  if (!st) {
    if (kxerr::Is(st.error(), kxfs::ErrNotExist))
      return kx::Err(kxerr::Newf("working directory {} does not exist", Quote(location)));
    return kx::Err(st.error());
  }
  if (!st->IsDir()) return kx::Err(kxerr::Newf("working directory path {} is not a directory", Quote(location)));

  const std::map<std::string, qxapi::ResourceID> none;
  SaveMaps maps{kinds::CreateMap(tx, kinds::StdMapV1Type, none, false),
                kinds::CreateMap(tx, kinds::BlobMapV1Type, none, false),
                kinds::CreateMap(tx, kinds::BinaryMapV1Type, none, false)};
  for (const kinds::WorkdirSaveRule& rule : request.Rules.Rules) {
    kxerr::Error err;
    if (rule.Type == "file") {
      err = workdirSaveFile(tx, maps.blobs, maps.progress, rule, wd);
    } else if (rule.Type == "archive") {
      const qxapi::FieldID b = mapField(tx, maps.blobs, rule.Key), p = mapField(tx, maps.progress, rule.Key);
      err = qxapi::SetErrorToFields(tx, kxerr::New("archive workdir rules are not implemented yet"), {b, p});
    } else if (rule.Type == "content") {
      err = workdirSaveContent(tx, maps.values, rule, wd);
    } else {
      err = kxerr::Newf("unsupported workdir save rule type {}", Quote(rule.Type));
    }
    if (err) return kx::Err(err);
  }
  const std::pair<qxapi::FieldID, qxapi::ResourceID> outs[] = {
      {request.ProgressFieldID(), maps.progress},
      {request.BlobsOutFieldID(), maps.blobs},
      {request.DataOutFieldID(), maps.values}};
  for (const auto& [field, mapID] : outs) {
    tx.SetFieldToResource(field, mapID);
    tx.LockInputs(mapID);
  }
  auto out = createOutWorkdir(tx, wd);
  if (!out) {
    if (kxerr::Error err = qxapi::SetErrorToFields(tx, out.error(), {request.WDOutFieldID()})) return kx::Err(err);
    return qxapi::ResourceID{};
  }
  tx.SetFieldToResource(request.WDOutFieldID(), *out);
  return *out;
}

kxerr::Error Controller::workdirSaveFile(qxapi::Tx& tx, qxapi::ResourceID blobs, qxapi::ResourceID progress,
                                         const kinds::WorkdirSaveRule& rule, const kinds::WorkdirV1& wd) {
  const qxapi::FieldID b = mapField(tx, blobs, rule.Key), p = mapField(tx, progress, rule.Key);
  auto fail = [&](const kxerr::Error& err) { return qxapi::SetErrorToFields(tx, err, {b, p}); };
  auto path = resolveSavePath(cfg_.service.FS, wd.Storage.Location, rule.FilePath);
  if (!path) return fail(path.error());
  if (!path->missing) {
    struct stat st{};
    if (::lstat(path->abs.c_str(), &st) < 0) return fail(kxos::PathErrno("lstat", path->abs, errno));
    if (S_ISDIR(st.st_mode)) {
      return fail(kxerr::Newf("target {} is directory, use 'archive' rule or path globbing to save it",
                              Quote(rule.FilePath)));
    }
    if (!S_ISREG(st.st_mode)) return fail(notRegular(rule.FilePath));
  }
  kinds::BlobIndexV1Data d;
  d.path = path->rel;
  d.archive = true;
  d.max_speed_bytes = kxjson::BigUInt<uint64_t>(rule.FileMaxIndexSpeed);
  auto index = kinds::CreateBlobIndexV1(tx, cfg_.service.ID, d, wd.ID());
  if (!index) return fail(index.error());
  tx.SetFieldToResource(p, index->ID());
  tx.SetField(b, index->IncarnationFieldID().Ref());
  return {};
}

kxerr::Error Controller::workdirSaveContent(qxapi::Tx& tx, qxapi::ResourceID values, const kinds::WorkdirSaveRule& rule,
                                            const kinds::WorkdirV1& wd) {
  const qxapi::FieldID f = mapField(tx, values, rule.Key);
  auto fail = [&](const kxerr::Error& err) { return qxapi::SetErrorToFields(tx, err, {f}); };
  auto path = resolveSavePath(cfg_.service.FS, wd.Storage.Location, rule.ContentPath);
  if (!path) return fail(path.error());
  const std::string shown = cfg_.service.FS.AbsPath({wd.Storage.Location, kxfs::CleanPathRooted(rule.ContentPath)});
  auto missing = [&](const kxerr::Error& cause) {
    return fail(kxerr::Join(kxerr::Wrapf(shared::ErrItemNotFound, "failed to get {} size", Quote(shown)), cause));
  };
  if (path->missing) return missing(kxos::PathErrno("stat", shown, ENOENT));
  // Non-blocking and without following a last link: a FIFO or a link
  // swapped in since the resolution is never waited on or followed.
  int fd = ::open(path->abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return missing(kxos::PathErrno("open", shown, ENOENT));
    return fail(kxos::PathErrno("open", shown, errno));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st{};
  if (::fstat(fd, &st) < 0) return fail(kxos::PathErrno("stat", shown, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(notRegular(rule.ContentPath));
  auto tooLarge = [&](int64_t size) {
    return fail(kxerr::Newf("file {} is larger than {} and cannot be saved as value resource (actual size is {})",
                            Quote(rule.ContentPath), sizeText(kMaxContentSize), Quote(sizeText(size))));
  };
  if (st.st_size > kMaxContentSize) return tooLarge(st.st_size);
  std::string bytes;
  bytes.resize(static_cast<size_t>(kMaxContentSize) + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kxos::PathErrno("read", shown, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The file grew since its size was taken.
  if (got > static_cast<size_t>(kMaxContentSize)) return tooLarge(static_cast<int64_t>(got));
  bytes.resize(got);
  const qxapi::ResourceID value = tx.CreateValue(kinds::BinaryV1Type, {.Data = std::move(bytes)});
  tx.SetFieldToResource(f, value);
  return {};
}

kx::Result<qxapi::ResourceID> Controller::createOutWorkdir(qxapi::Tx& tx, const kinds::WorkdirV1& wd) {
  auto [files, err] = kxafero::ListFiles(*cfg_.service.FS.FS(), wd.Storage.Location);
  if (err) return kx::Err(err);
  std::sort(files.begin(), files.end());
  kinds::WorkdirV1Data data;
  data.Files = files;
  data.Paths = wd.Paths;
  auto out = kinds::CreateWorkdirV1(tx, data, wd.Storage, wd.HoldID(), wd.SystemHoldID());
  if (!out) return kx::Err(out.error());
  return out->ID();
}

kxerr::Error Controller::reportWorkdirSaveFailed(qxapi::Tx& tx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                                 const std::optional<qxapi::StructuralResource>& resource,
                                                 const kxerr::Error& saveErr, const qxapi::Notification* n) {
  return reportRequestFailed(tx, logger, id, resource, saveErr, n,
                             {"failed to save working directory files", "failed to report workdir save error to resource",
                              "failed to save working directory files"});
}

}  // namespace orvane::datactl::storagectl

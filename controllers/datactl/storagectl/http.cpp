// The HTTP endpoints of a file-system storage: downloads and the parts of
// client uploads at presigned addresses. Nothing touches the storage before
// the signature, the range and the upload have passed.
//
// These routes speak only what the storage's own clients send: a range
// "bytes=-5" is the first 5 bytes and "bytes=0-0" the whole item, answered
// 200 either way. They are not a general HTTP file server.
//
// Route of an upload's part (PUT) and of a download (GET), hop by hop:
//   serve    util/kxhttp/kxhttp.cpp      the server's event loop; the route
//                                        table of every controller's paths
//            controllers/shared/ctlsdk/group.cpp RegisterControllerHTTP: each
//                                        path under every method
//            controller.cpp              Controller::HTTPHandlers: the
//                                        download prefix (GET) and the upload
//                                        prefix (PUT, streamed) of this storage
//   PUT      http.cpp                    httpHandlers::Upload: signature,
//                                        item, range, the upload and its part
//            fs_upload.cpp               uploadStore::LoadUploadInfo, BeginPart;
//                                        drvFS::openUploadPart, then the body
//                                        written as it arrives; EndPart
//   GET      http.cpp                    httpHandlers::Download: signature,
//                                        range, newFileReader
// Where a client gets the part's address and how the upload ends: see the
// route in upload_service.h.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxgrpc/call.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxio/stream.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::storagectl {
namespace {

// What a refused part's body is read and dropped up to, so that a client
// still sending it gets the answer; past it the connection is closed.
constexpr uint64_t kRefusedBodyDrain = 32 << 20;

// The most of a part's body held in memory before it is written.
constexpr int64_t kPartWriteSize = 1 << 20;

constexpr std::string_view kInvalidRange =
    "Invalid range. Expected query parameter \"range=from-to\". For example range=123-456.)";

// The path as the client sent it, without the query.
std::string requestPath(const kxhttp::Request& req) {
  std::string p = req.target.empty() ? req.path : req.target;
  if (auto q = p.find('?'); q != std::string::npos) p.resize(q);
  return p;
}

// The path that names the item: the sent path decoded once, as the
// signature check decodes it, so that both judge the same name.
kx::Result<std::string> itemPath(const kxhttp::Request& req) {
  auto u = kxnet::kxurl::Parse(requestPath(req));
  if (!u) return kx::Err(u.error());
  return u->path;
}

std::string firstParam(const kxhttp::Request& req, const std::string& key) {
  return req.has_param(key) ? req.get_param_value(key) : "";
}

// The signature check both handlers start with; false when it answered.
bool checkSignature(const awsV4Signer* signer, const kxlog::Logger& logger,
                    std::string_view mismatchLog, const kxhttp::Request& req,
                    kxhttp::Response& res) {
  if (signer == nullptr) {
    // Before registration no address of this start exists yet.
    res.status = 403;
    res.set_content("invalid signature: signer is not ready", "text/plain");
    return false;
  }
  auto valid = signer->IsValid(req);
  if (!valid) {
    res.status = 403;
    res.set_content(fmt::format("invalid signature: {}", valid.error().Text()), "text/plain");
    logger.Error("failed to validate signature", kxlog::Err(valid.error()));
    return false;
  }
  if (!*valid) {
    res.status = 403;
    res.set_content("invalid signature: signature does not match", "text/plain");
    logger.Error(mismatchLog);
    return false;
  }
  return true;
}

// A plain-text answer sent whole: streamed, so that the HTTP server does
// not cut it to a "Range" the request carried.
void plainBody(kxhttp::Response& res, std::string text) {
  res.set_chunked_content_provider("text/plain",
                                   [text = std::move(text)](size_t, kxhttp::DataSink& sink) {
                                     if (!text.empty() && !sink.write(text.data(), text.size()))
                                       return false;
                                     sink.done();
                                     return true;
                                   });
}

// The two names of one item, as the part store keeps it and as an address
// path gives it (with its leading "/").
bool sameItem(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    return joinItemPath({std::string(s)});
  };
  return norm(a) == norm(b);
}

}  // namespace

std::string hostFromIncoming(const std::map<std::string, std::vector<std::string>>* md) {
  if (md == nullptr) return "";
  for (const char* key : {"host", "x-forwarded-host"}) {
    auto it = md->find(key);
    if (it != md->end() && !it->second.empty()) return it->second.front();
  }
  return "";
}

std::string hostFromMetadata(const kxctx::Context& ctx) {
  return hostFromIncoming(kxgrpc::IncomingMetadata(ctx));
}

kx::Result<std::pair<int64_t, int64_t>> rangeParts(std::string_view text) {
  if (text.size() >= 6 && text.starts_with("bytes=")) text.remove_prefix(6);
  std::vector<std::string> pieces;
  while (true) {
    const size_t dash = text.find('-');
    pieces.emplace_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (pieces.size() > 2) {
    std::string list;
    for (const auto& p : pieces) list += (list.empty() ? "" : " ") + kxfmt::Quote(p);
    return kx::Err(kxerr::Newf("unexpected number of parts in range [{}], expected 1 or 2, got {}",
                               list, pieces.size()));
  }
  auto number = [](const std::string& piece, std::string_view which) -> kx::Result<int64_t> {
    if (piece.empty()) return int64_t{0};
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) {
      const char* why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return kx::Err(kxerr::Wrapf(kxerr::Newf("parsing {}: {}", kxfmt::Quote(piece), why),
                                  "failed parsing {} part of range, expected number, got {}",
                                  kxfmt::Quote(which), kxfmt::Quote(piece)));
    }
    return v;
  };
  auto from = number(pieces[0], "from");
  if (!from) return kx::Err(from.error());
  int64_t to = 0;
  if (pieces.size() == 2) {
    auto t = number(pieces[1], "to");
    if (!t) return kx::Err(t.error());
    to = *t;
  }
  return std::pair<int64_t, int64_t>{*from, to};
}

void httpHandlers::handleHTTPError(const kxhttp::Request& req, kxhttp::Response& res,
                                   const kxerr::Error& err) {
  logger_.Error(requestPath(req) + ": got error", kxlog::Err(err));
  if (kxerr::Is(err, kxfs::ErrNotExist)) {
    res.status = 404;
    plainBody(res, "Not Found");
    return;
  }
  // A name the file system refuses (one holding a NUL) is the client's.
  res.status = kxos::ErrnoOf(err) == EINVAL ? 400 : 500;
  std::shared_ptr<drvFS> drv = Driver();
  plainBody(res, drv ? drv->ClientText(err) : std::string(err.Text()));
}

kx::Result<std::shared_ptr<kxio::Reader>> httpHandlers::newFileReader(const kxctx::Context& ctx,
                                                                      drvFS& drv,
                                                                      const kxhttp::Request& req) {
  int64_t from = 0, to = 0;
  if (req.has_header("Range")) {
    const std::string value = req.get_header_value("Range");
    auto parts = rangeParts(value);
    if (!parts)
      return kx::Err(
          kxerr::Wrapf(parts.error(), "failed parsing range header {}", kxfmt::Quote(value)));
    std::tie(from, to) = *parts;
  }
  auto path = itemPath(req);
  if (!path) return kx::Err(path.error());
  return drv.FileReader(ctx, *path, from, to);
}

void httpHandlers::Download(const kxhttp::Request& req, kxhttp::Response& res) {
  std::shared_ptr<drvFS> drv = Driver();
  auto signer = drv ? drv->URLSigner() : nullptr;
  if (!checkSignature(signer.get(), logger_, "failed to validate signature", req, res)) return;
  // The item stays open while the answer streams; the release ends it.
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  auto reader = newFileReader(ctx, *drv, req);
  if (!reader) {
    cancel();
    handleHTTPError(req, res, reader.error());
    return;
  }
  res.status = 200;
  auto buf = std::make_shared<std::vector<char>>(1 << 20);
  res.set_chunked_content_provider(
      "application/octet-stream",
      [r = *reader, buf, logger = logger_](size_t, kxhttp::DataSink& sink) {
        kxio::IOResult got = r->Read(std::span<char>(buf->data(), buf->size()));
        if (got.n > 0 && !sink.write(buf->data(), static_cast<size_t>(got.n))) {
          logger.Error("failed to copy file stream",
                       kxlog::Err(kxerr::New("client connection is gone")));
          return false;
        }
        if (got.err) {
          if (!kxerr::Is(got.err, kxio::ErrEOF)) {
            logger.Error("failed to copy file stream", kxlog::Err(got.err));
            return false;
          }
          sink.done();
        }
        return true;
      },
      [cancel = cancel](bool) { cancel(); });
}

void httpHandlers::Upload(const kxhttp::Request& req, kxhttp::Response& res,
                          const kxhttp::BodyReader& body) {
  // A refused part's body is dropped unread by the storage, but read first
  // (up to a bound) on every refusal, so that a client still sending it
  // gets the answer rather than a reset.
  auto drain = [&] {
    uint64_t seen = 0;
    if (!body([&](const char*, size_t n) { return (seen += n) <= kRefusedBodyDrain; }))
      res.set_header("Connection", "close");
  };
  std::shared_ptr<drvFS> drv = Driver();
  auto signer = drv ? drv->URLSigner() : nullptr;
  if (!checkSignature(signer.get(), logger_, "invalid signature", req, res)) {
    drain();
    return;
  }
  auto path = itemPath(req);
  if (!path) {
    drain();
    handleHTTPError(req, res, path.error());
    return;
  }
  const std::string itemName = drv->itemNameFromURL(*path, upload_prefix_);
  auto range = rangeParts(firstParam(req, "range"));
  if (!range) {
    drain();
    res.status = 400;
    res.set_content(std::string(kInvalidRange), "text/plain");
    return;
  }
  const auto [from, to] = *range;
  const std::string uploadID = firstParam(req, "upload-id");
  const std::string chunkID = firstParam(req, "chunk-id");
  const kxctx::Context ctx = kxctx::Context::Background();
  uploadStore& store = drv->Uploads();
  auto [info, found] = store.LoadUploadInfo(ctx, itemName, uploadID);
  // A signed address names one item; the upload it writes for must be that
  // item's own, or its part would be counted for another item's upload.
  if (!found || !sameItem(info.ItemName, itemName)) {
    drain();
    res.status = 404;
    return;
  }
  // The range is outside the signature: only the one handed out for the
  // named part passes, and nothing is written before it has.
  if (kxerr::Error err = store.BeginPart(uploadID, chunkID, from, to)) {
    drain();
    res.status = kxerr::Is(err, ErrUploadNotFound) ? 404 : 400;
    if (res.status == 400) res.set_content(std::string(err.Text()), "text/plain");
    return;
  }
  struct PartEnd {
    uploadStore& store;
    const std::string& id;
    ~PartEnd() { store.EndPart(id); }
  } ended{store, uploadID};
  const int64_t limit = to - from;
  auto tooLong = [&](uint64_t n) {
    res.status = 413;
    res.set_content(
        fmt::format("{}: {} bytes for a range of {} bytes", ErrPartTooLong.Text(), n, limit),
        "text/plain");
  };
  if (req.has_header("Content-Length")) {
    uint64_t declared = 0;
    const std::string text = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec == std::errc() && end == text.data() + text.size() &&
        declared > static_cast<uint64_t>(limit)) {
      drain();
      tooLong(declared);
      return;
    }
  }
  auto file = drv->openUploadPart(itemName, from);
  if (!file) {
    drain();
    handleHTTPError(req, res, file.error());
    return;
  }
  // A body of unknown length (chunked) is written only as far as its range
  // reaches; one that goes on past it is refused and not counted.
  // The HTTP server hands the body over in reads of a few KiB; they are
  // gathered and written in pieces of up to kPartWriteSize, since a write
  // per read cost a third of an upload's time beside the transfer.
  const size_t bufSize = static_cast<size_t>(std::min<int64_t>(limit, kPartWriteSize));
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  size_t buffered = 0;
  int64_t written = 0;
  uint64_t received = 0;
  kxerr::Error writeErr;
  auto flush = [&] {
    if (buffered == 0 || writeErr) return;
    kxio::IOResult w = (*file)->Write(std::string_view(buf.get(), buffered));
    written += w.n;
    if (w.err) writeErr = w.err;
    buffered = 0;
  };
  const bool whole = body([&](const char* data, size_t n) {
    received += n;
    const int64_t accepted = written + static_cast<int64_t>(buffered);
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit - accepted));
    for (size_t done = 0; done < take && !writeErr;) {
      const size_t k = std::min(take - done, bufSize - buffered);
      std::memcpy(buf.get() + buffered, data + done, k);
      buffered += k;
      done += k;
      if (buffered == bufSize) flush();
    }
    return !writeErr && take == n;
  });
  flush();
  if (kxerr::Error err = (*file)->Close(); err && !writeErr) writeErr = err;
  if (writeErr) {
    handleHTTPError(req, res, writeErr);
    return;
  }
  if (received > static_cast<uint64_t>(limit)) {
    res.set_header("Connection", "close");  // the body was left mid-way
    tooLong(received);
    return;
  }
  if (!whole) {
    // The client went away mid-part: nothing to answer, nothing to count.
    res.status = 400;
    return;
  }
  if (kxerr::Error err =
          store.AddDoneChunk(ctx, uploadID, chunkID, static_cast<uint64_t>(written))) {
    handleHTTPError(req, res, err);
    return;
  }
  res.status = 200;
}

}  // namespace orvane::datactl::storagectl

// The HTTP endpoints of a file-system storage: downloads and the parts of
// client uploads at presigned addresses. Nothing touches the storage before
// the signature, the range and the upload have passed.
//
// These routes speak only what the storage's own clients send: a range
// "bytes=-5" is the first 5 bytes and "bytes=0-0" the whole item, answered
// 200 either way. They are not a general HTTP file server.
#include <fmt/format.h>
#include <httplib.h>

#include <charconv>

#include "controllers/datactl/storagectl/controller.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxgrpc/call.h"
#include "util/kxio/stream.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr std::string_view kInvalidRange =
    "Invalid range. Expected query parameter \"range=from-to\". For example range=123-456.)";

// The path as the client sent it, without the query.
std::string requestPath(const httplib::Request& req) {
  std::string p = req.target.empty() ? req.path : req.target;
  if (auto q = p.find('?'); q != std::string::npos) p.resize(q);
  return p;
}

std::string firstParam(const httplib::Request& req, const std::string& key) {
  return req.has_param(key) ? req.get_param_value(key) : "";
}

// The signature check both handlers start with; false when it answered.
bool checkSignature(const awsV4Signer* signer, const kxlog::Logger& logger, std::string_view mismatchLog,
                    const httplib::Request& req, httplib::Response& res) {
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
void plainBody(httplib::Response& res, std::string text) {
  res.set_chunked_content_provider("text/plain", [text = std::move(text)](size_t, httplib::DataSink& sink) {
    if (!text.empty() && !sink.write(text.data(), text.size())) return false;
    sink.done();
    return true;
  });
}

// A reader of a request body that is already in memory.
class bodyReader final : public kxio::Reader {
 public:
  explicit bodyReader(std::string_view body) : rest_(body) {}
  kxio::IOResult Read(std::span<char> p) override {
    if (rest_.empty()) return {0, kxio::ErrEOF};
    const size_t n = std::min(p.size(), rest_.size());
    std::copy_n(rest_.data(), n, p.data());
    rest_.remove_prefix(n);
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::string_view rest_;
};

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

std::string hostFromMetadata(const kxctx::Context& ctx) { return hostFromIncoming(kxgrpc::IncomingMetadata(ctx)); }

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
    return kx::Err(kxerr::Newf("unexpected number of parts in range [{}], expected 1 or 2, got {}", list,
                               pieces.size()));
  }
  auto number = [](const std::string& piece, std::string_view which) -> kx::Result<int64_t> {
    if (piece.empty()) return int64_t{0};
    int64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return kx::Err(kxerr::Wrapf(kxerr::Newf("parsing {}: {}", kxfmt::Quote(piece), why),
                                  "failed parsing {} part of range, expected number, got {}", kxfmt::Quote(which),
                                  kxfmt::Quote(piece)));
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

void httpHandlers::handleHTTPError(const httplib::Request& req, httplib::Response& res, const kxerr::Error& err) {
  logger_.Error(requestPath(req) + ": got error", kxlog::Err(err));
  if (kxerr::Is(err, kxfs::ErrNotExist)) {
    res.status = 404;
    plainBody(res, "Not Found");
    return;
  }
  res.status = 500;
  plainBody(res, std::string(err.Text()));
}

kx::Result<std::shared_ptr<kxio::Reader>> httpHandlers::newFileReader(const kxctx::Context& ctx, drvFS& drv,
                                                                      const httplib::Request& req) {
  int64_t from = 0, to = 0;
  if (req.has_header("Range")) {
    const std::string value = req.get_header_value("Range");
    auto parts = rangeParts(value);
    if (!parts) return kx::Err(kxerr::Wrapf(parts.error(), "failed parsing range header {}", kxfmt::Quote(value)));
    std::tie(from, to) = *parts;
  }
  return drv.FileReader(ctx, requestPath(req), from, to);
}

void httpHandlers::Download(const httplib::Request& req, httplib::Response& res) {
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
      [r = *reader, buf, logger = logger_](size_t, httplib::DataSink& sink) {
        kxio::IOResult got = r->Read(std::span<char>(buf->data(), buf->size()));
        if (got.n > 0 && !sink.write(buf->data(), static_cast<size_t>(got.n))) {
          logger.Error("failed to copy file stream", kxlog::Err(kxerr::New("client connection is gone")));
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

void httpHandlers::Upload(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<drvFS> drv = Driver();
  auto signer = drv ? drv->URLSigner() : nullptr;
  if (!checkSignature(signer.get(), logger_, "invalid signature", req, res)) return;
  const std::string itemName = drv->itemNameFromURL(requestPath(req), upload_prefix_);
  auto range = rangeParts(firstParam(req, "range"));
  if (!range) {
    res.status = 400;
    res.set_content(std::string(kInvalidRange), "text/plain");
    return;
  }
  const auto [from, to] = *range;
  const std::string uploadID = firstParam(req, "upload-id");
  const kxctx::Context ctx = kxctx::Context::Background();
  auto [info, found] = drv->Uploads().LoadUploadInfo(ctx, itemName, uploadID);
  // A signed address names one item; the upload it writes for must be that
  // item's own, or its part would be counted for another item's upload.
  if (!found || !sameItem(info.ItemName, itemName)) {
    res.status = 404;
    return;
  }
  bodyReader body(req.body);
  auto written = drv->writeUploadPart(itemName, body, from, to);
  if (!written) {
    handleHTTPError(req, res, written.error());
    return;
  }
  if (kxerr::Error err = drv->Uploads().AddDoneChunk(ctx, uploadID, firstParam(req, "chunk-id"),
                                                     static_cast<uint64_t>(*written))) {
    handleHTTPError(req, res, err);
    return;
  }
  res.status = 200;
}

}  // namespace orvane::datactl::storagectl

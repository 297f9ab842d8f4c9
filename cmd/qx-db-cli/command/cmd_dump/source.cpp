#include "cmd/qx-db-cli/command/cmd_dump/source.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "util/kxarchive/gzip.h"
#include "util/kxctx/kxctx.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxio/os_file.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::qxdbcli::command::cmd_dump {
namespace {

constexpr int kDumpStatus = 202;  // the route answers Accepted: the dump is written as it is read
constexpr int kMaxRedirects = 10;

// base's path with "db/state_raw" joined to it: one slash between them
// whether base ends with one or not.
std::string DumpURL(kxnet::kxurl::URL base) {
  std::string path = base.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/db/state_raw";
  base.path = path;
  base.raw_path.clear();
  return base.String();
}

// The address a redirect leads to, from the Location of an answer to url.
std::string Resolve(const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme_end = url.find("://");
  const size_t host_end = url.find('/', scheme_end + 3);
  const std::string origin = host_end == std::string::npos ? url : url.substr(0, host_end);
  if (location.starts_with("/")) return origin + location;
  const size_t last = url.rfind('/');
  return (last == std::string::npos || last < scheme_end + 3 ? origin + "/" : url.substr(0, last + 1)) + location;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

kxio::IOResult ReadStream(kxcurl::Stream& stream, std::span<char> p) {
  auto n = stream.Read(p);
  if (!n) return {0, n.error()};
  if (*n == 0 && !p.empty()) return {0, kxio::ErrEOF};
  return {static_cast<int64_t>(*n), {}};
}

// The decompressed content of a file; the reader refers to the file, so
// both live here.
struct GzipFile : kxio::Reader {
  std::shared_ptr<kxio::OsFile> file;
  std::unique_ptr<kxarchive::GzipReader> gzip;
  kxio::IOResult Read(std::span<char> p) override { return gzip->Read(p); }
};

}  // namespace

struct DumpResponse::State {
  std::unique_ptr<kxcurl::Transport> transport;
  std::unique_ptr<kxcurl::Stream> stream;
};

DumpResponse::DumpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
DumpResponse::~DumpResponse() = default;
kxio::IOResult DumpResponse::Read(std::span<char> p) { return ReadStream(*state_->stream, p); }

kx::Result<std::unique_ptr<DumpResponse>> openDBDumpEndpoint(const std::string& endpoint) {
  auto base = kxnet::kxurl::ValidateNetworkURL(endpoint, {"https", "http", ""}, true);
  if (!base) return kx::Err(base.error());

  // The client of the standard library: proxies of the environment, no
  // time limit, redirects followed.
  kxcurl::Options options;
  options.proxy_from_environment = true;
  auto state = std::make_unique<DumpResponse::State>();
  state->transport = std::make_unique<kxcurl::Transport>(options);

  kxcurl::Request req;
  req.url = DumpURL(*base);
  for (int redirects = 0;; ++redirects) {
    auto stream = state->transport->Open(kxctx::Context::Background(), req);
    if (!stream) return kx::Err(stream.error());
    const int status = (*stream)->Status();
    if (IsRedirect(status)) {
      auto it = (*stream)->Headers().find("location");
      if (it != (*stream)->Headers().end() && !it->second.empty()) {
        if (redirects + 1 >= kMaxRedirects) return kx::Err(kxerr::New("stopped after 10 redirects"));
        req.url = Resolve(req.url, it->second);
        continue;
      }
    }
    if (status == kDumpStatus) {
      state->stream = std::move(*stream);
      return std::make_unique<DumpResponse>(std::move(state));
    }
    if (status >= 400) {
      std::string body;
      char buf[32 * 1024];
      for (;;) {
        kxio::IOResult r = ReadStream(**stream, buf);
        body.append(buf, static_cast<size_t>(r.n));
        if (r.err && kxerr::Is(r.err, kxio::ErrEOF)) break;
        if (r.err) {
          return kx::Err(kxerr::Join(
              kxerr::Newf("unexpected HTTP response code: {}, expected {}", status, kDumpStatus), r.err));
        }
      }
      return kx::Err(kxerr::Newf("unexpected HTTP response code: {}, expected {}: {}", status, kDumpStatus, body));
    }
    return kx::Err(kxerr::Newf("unexpected HTTP response code: {}, expected {}", status, kDumpStatus));
  }
}

kx::Result<DumpFile> openDBDumpFile(const std::string& path) {
  auto file = kxio::OsFile::Open(path, O_RDONLY, 0);
  if (!file) return kx::Err(kxerr::Wrap(file.error(), "failed to open dump file"));
  auto reader = std::make_shared<GzipFile>();
  reader->file = *file;
  reader->gzip = std::make_unique<kxarchive::GzipReader>(*reader->file);
  if (kxerr::Error err = reader->gzip->Init()) {
    (void)reader->file->Close();  // the gzip failure is the one reported
    return kx::Err(kxerr::Wrap(err, "failed to create gzip reader"));
  }
  DumpFile out;
  out.reader = reader;
  out.close = [reader] {
    // The decompressor holds nothing that a close could fail on.
    reader->gzip.reset();
    return reader->file->Close();
  };
  return out;
}

}  // namespace orvane::qxdbcli::command::cmd_dump

/*
 * Finds template packs by URI in a configured list of local directories and URL endpoints.
 * NewRegistry builds the endpoints once; a load then goes through the named registry to the list,
 * which asks them in their configured order. Each endpoint fills in the pack's location and, on
 * success, a reader that the caller owns and drains. The sentinel errPackageNotFound steers the
 * search: it sends the list on to the next endpoint, while another error ends the search.
 */
#include "controllers/workflow/tplloader/registry.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/kxcurl/kxcurl.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/path.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "util/kxos/kxos.h"

namespace orvane::workflow::tplloader {
namespace {

// ---- local endpoint

// An open file read to its end, closed once.
class FileData final : public kxio::ReadCloser {
 public:
  // Takes over the descriptor, which the destructor closes if Close has not been called.
  explicit FileData(int fd) : fd_(fd) {}
  ~FileData() override { (void)Close(); }  // Close never fails.
  // p must not be empty, since read returns 0 for it and that is taken for the end of the file. A
  // read interrupted by a signal is repeated.
  kxio::IOResult Read(std::span<char> p) override {
    if (fd_ < 0) return {0, kxerr::New("read of a closed pack file")};
    while (true) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {n, {}};
      if (n == 0) return {0, kxio::ErrEOF};
      if (errno != EINTR) return {0, kxerr::Wrap(kxos::LastError(), "read")};
    }
  }
  kxerr::Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the file as closed, so a second Close can't hit a descriptor number that has since
    // been reused.
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

class localEndpoint final : public Registry {
 public:
  explicit localEndpoint(cfg::TemplateEndpointFS settings) : settings_(std::move(settings)) {}

  // Looks the pack up beneath the configured directory, first by the text of the path and then
  // through the kernel. Location is set before the checks, so it is filled in on failure too.
  kxerr::Error LoadTemplatePack(const kxctx::Context&, std::string_view uri, localPack& out) const override {
    const std::string sanitized = kxfs::SanitizePath(uri);
    out.Location = kxfs::Join(settings_.LocalPath, sanitized);
    // Lexically inside the directory: a leading "/" stays in it, ".." above
    // it is missing.
    std::string rel = kxfs::Clean(sanitized);
    // The path has to be relative to the directory: openat ignores its directory argument for an
    // absolute path. A rel of "/packs/x.gz" becomes "packs/x.gz".
    if (rel.starts_with("/")) rel = kxfs::Clean(rel).substr(1);
    if (rel.empty()) rel = ".";
    // Compares with "../" and not just "..", so a file whose name merely starts with two dots is
    // still found.
    if (rel == ".." || rel.starts_with("../")) return errPackageNotFound;
    // Opened anew for each load, so a directory that has gone since start counts as a missing pack
    // and the search goes on.
    const int dir = ::open(settings_.LocalPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return errPackageNotFound;
      return openFailed(uri, sanitized, errno);
    }
    // The kernel keeps the lookup beneath the directory, through links too.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    // Refuses a lookup that leaves the directory by ".." or by a symbolic link, and reports it as
    // EXDEV.
    how.resolve = RESOLVE_BENEATH;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
    // A kernel without openat2 still has the lexical check above.
    if (fd < 0 && errno == ENOSYS) fd = ::openat(dir, rel.c_str(), O_RDONLY | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int openErr = errno;
    ::close(dir);
    if (fd < 0) {
      // EXDEV is treated like a missing file, so a path that leads outside gets the same answer as
      // one that does not exist.
      if (openErr == ENOENT || openErr == ENOTDIR || openErr == EXDEV) return errPackageNotFound;
      return openFailed(uri, sanitized, openErr);
    }
    out.Data = std::make_unique<FileData>(fd);
    return {};
  }

 private:
  // Takes the error number as an argument, because the calls made while building the message could
  // change errno.
  static kxerr::Error openFailed(std::string_view uri, const std::string& sanitized, int err) {
    return kxerr::Wrapf(kxerr::Wrap(kxos::ErrnoError(err), "open"), "failed to load template pack {} from file {}",
                        kxfmt::Quote(uri), kxfmt::Quote(sanitized));
  }

  cfg::TemplateEndpointFS settings_;
};

// Checks the directory while the registry is being built, so a wrong path shows then and not at
// the first load.
kx::Result<std::shared_ptr<Registry>> newLocalEndpoint(const cfg::TemplateEndpointFS& settings) {
  kxerr::Error err;
  auto isDir = kxfs::IsDir(settings.LocalPath);
  if (!isDir) {
    err = kxerr::Wrap(isDir.error(), "templates source check failed");
  } else if (!*isDir) {
    err = kxerr::Newf("packages source check failed: {} is not a directory", kxfmt::Quote(settings.LocalPath));
  }
  if (err) return kx::Err(kxerr::Wrap(err, "failed to initialize local registry endpoint"));
  return std::make_shared<localEndpoint>(settings);
}

// ---- URL endpoint

std::string StatusText(int code) {
  static const std::map<int, const char*> kReasons = {
      {400, "Bad Request"},      {401, "Unauthorized"},          {403, "Forbidden"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"},     {409, "Conflict"},
      {410, "Gone"},             {429, "Too Many Requests"},     {500, "Internal Server Error"},
      {501, "Not Implemented"},  {502, "Bad Gateway"},           {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code) : std::to_string(code) + " " + it->second;
}

// The response body handed to the caller as it arrives; it holds the
// context the stream reads under.
class BodyData final : public kxio::ReadCloser {
 public:
  explicit BodyData(const kxctx::Context& ctx) : ctx_(ctx) {}
  const kxctx::Context& Ctx() const { return ctx_; }
  void Attach(std::unique_ptr<kxcurl::Stream> s) { stream_ = std::move(s); }
  kxcurl::Stream* Stream() const { return stream_.get(); }

  kxio::IOResult Read(std::span<char> p) override {
    // Before Attach and after Close there is no stream, and a read then gives the end of data
    // rather than an error.
    if (!stream_) return {0, kxio::ErrEOF};
    auto n = stream_->Read(p);
    if (!n) return {0, n.error()};
    if (*n == 0) return {0, kxio::ErrEOF};
    return {int64_t(*n), {}};
  }
  kxerr::Error Close() override {
    stream_.reset();
    return {};
  }

 private:
  // Declared before stream_, so it is destroyed after it and the stream does not outlive its
  // context.
  kxctx::Context ctx_;
  std::unique_ptr<kxcurl::Stream> stream_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class urlEndpoint final : public Registry {
 public:
  explicit urlEndpoint(kxnet::kxurl::URL url) : url_(std::move(url)) {}

  // Joins the URI to the base path, follows redirects itself and hands over the body unread.
  // Location holds the first URL asked for, not the one a redirect led to.
  kxerr::Error LoadTemplatePack(const kxctx::Context& ctx, std::string_view uri, localPack& out) const override {
    const auto wrap = [&](const kxerr::Error& err) {
      return kxerr::Wrapf(err, "failed to load template pack {}", kxfmt::Quote(uri));
    };
    const std::string base = kxfs::Clean("/" + url_.path);
    // With a base of "/packs", "a/b.gz" gives "/packs/a/b.gz", while "../x" gives "/x" and is
    // refused below. The slash in that check keeps "/packs2" from passing as part of "/packs".
    const std::string path = kxfs::Clean(base + "/" + std::string(uri));
    kxnet::kxurl::URL target = url_;
    target.path = path;
    // Holds the raw form of the old path, which no longer matches the new one.
    target.raw_path.clear();
    out.Location = target.String();
    // A URI must not climb above the base path on the registry's host.
    if (base != "/" && path != base && !path.starts_with(base + "/")) return wrap(errPackageNotFound);

    // Created before the stream, so that the stream opens under the context copy kept here. That
    // copy lives on with the reader after this call returns.
    auto body = std::make_unique<BodyData>(ctx);
    kxcurl::Request req;
    req.url = out.Location;
    for (int redirects = 0;; ++redirects) {
      auto stream = transport_.Open(body->Ctx(), req);
      if (!stream) return wrap(kxerr::Wrap(stream.error(), "failed to get package"));
      const int status = (*stream)->Status();
      if (IsRedirect(status)) {
        auto loc = (*stream)->Headers().find("location");
        if (loc == (*stream)->Headers().end()) return wrap(kxerr::Wrap(kxerr::Newf("{} without a location", status), "failed to get package"));
        // The counter holds the redirects followed so far, so exactly kMaxRedirects are followed
        // and the next one fails.
        if (redirects + 1 > kMaxRedirects) {
          return wrap(kxerr::Wrap(kxerr::Newf("stopped after {} redirects", kMaxRedirects), "failed to get package"));
        }
        // A relative Location refers to the URL that sent it, which after the first hop is no
        // longer the original one.
        req.url = resolve(req.url, loc->second);
        continue;
      }
      body->Attach(std::move(*stream));
      break;
    }
    const int status = body->Stream()->Status();
    // Wrapped, but still recognised by kxerr::Is, so the list can try its next endpoint.
    if (status == 404) return wrap(errPackageNotFound);
    if (status < 400) {
      // Ownership moves to the caller, who reads the body as it arrives.
      out.Data = std::move(body);
      return {};
    }
    return wrap(failedStatus(status, *body));
  }

 private:
  // A Location value against the URL that gave it: absolute, host-relative
  // or relative to the current directory.
  static std::string resolve(const std::string& current, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    auto u = kxnet::kxurl::Parse(current);
    if (!u) return location;
    std::string path = location;
    std::string query;
    // Split off first, so that cleaning the path can't touch slashes or dots in the query.
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    // Keeps the current path up to its last slash: "/a/b.gz" with "c.gz" gives "/a/c.gz".
    if (!path.starts_with("/")) path = u->path.substr(0, u->path.rfind('/') + 1) + path;
    u->path = kxfs::Clean(path);
    u->raw_path.clear();
    // Replaces the query of the current URL, also with nothing when the Location has none.
    u->raw_query = query;
    return u->String();
  }

  // Builds the error from the status and the start of the body, reading no more than needed so
  // that a huge error page can't fill memory. A failure while reading is added to the report and
  // does not replace the status.
  static kxerr::Error failedStatus(int status, BodyData& body) {
    std::string text;
    kxerr::Error readErr;
    bool cut = false;
    char buf[8192];
    while (true) {
      auto r = body.Read(buf);
      if (r.n > 0) {
        // The text does not grow past the limit, so this subtraction can't wrap around.
        const size_t room = kMaxErrorBodyBytes - text.size();
        text.append(buf, std::min(room, size_t(r.n)));
        // Only a surplus counts as cut: a body of exactly the limit fills the room and is reported
        // whole.
        if (size_t(r.n) > room) {
          cut = true;
          break;
        }
      }
      if (r.err) {
        if (!kxerr::Is(r.err, kxio::ErrEOF)) readErr = r.err;
        break;
      }
    }
    // The status and the body read so far are the error reported.
    (void)body.Close();
    if (cut) text += fmt::format("... (cut at {} bytes)", kMaxErrorBodyBytes);
    std::vector<kxerr::Error> errs;
    errs.push_back(kxerr::New("failed to get package, server response status is " + StatusText(status)));
    if (readErr) errs.push_back(kxerr::Wrap(readErr, "failed to read response body"));
    errs.push_back(kxerr::New("response body: '" + text + "'"));
    return kxerr::JoinList(errs);
  }

  kxnet::kxurl::URL url_;
  // Mutable because LoadTemplatePack is const but opens its streams through it.
  mutable kxcurl::Transport transport_;
};

kx::Result<std::shared_ptr<Registry>> newURLEndpoint(const cfg::TemplateEndpointURL& settings) {
  // The host is not resolved here: a server without name resolution at
  // start must still start; a failed lookup shows at use.
  auto u = kxnet::kxurl::ValidateNetworkURL(settings.URL, {"https", "http", ""}, false);
  if (!u) {
    return kx::Err(kxerr::Wrap(kxerr::Wrap(u.error(), "template packs source URL is invalid"),
                               "failed to initialize URL registry endpoint"));
  }
  return std::make_shared<urlEndpoint>(std::move(*u));
}

// ---- lists

class endpointsList final : public Registry {
 public:
  explicit endpointsList(std::vector<std::shared_ptr<Registry>> endpoints) : endpoints_(std::move(endpoints)) {}

  // The order of the endpoints is their priority, and the first one that has the pack wins.
  kxerr::Error LoadTemplatePack(const kxctx::Context& ctx, std::string_view uri, localPack& out) const override {
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      // Clears what the endpoint before it left, so that the location and data come from the same
      // endpoint.
      out = localPack{};
      kxerr::Error err = endpoints_[i]->LoadTemplatePack(ctx, uri, out);
      if (!err) return {};
      if (kxerr::Is(err, errPackageNotFound)) continue;
      // An endpoint that fails stops the search, so its trouble is not hidden by a different pack
      // found further on.
      return kxerr::Wrapf(err, "registry item {}", i);
    }
    out.Data.reset();
    // Keeps errPackageNotFound as the cause, so that callers can still test for it after the
    // registry name is added.
    return kxerr::detail::MakeWrapped(fmt::format("{} pack not found in any of endpoints", kxfmt::Quote(uri)),
                              {errPackageNotFound});
  }

 private:
  std::vector<std::shared_ptr<Registry>> endpoints_;
};

class virlaTemplateRegistry final : public Registry {
 public:
  virlaTemplateRegistry(std::string name, endpointsList endpoints)
      : name_(std::move(name)), endpoints_(std::move(endpoints)) {}

  // Adds the registry's name to an error, which tells several registries apart in the message.
  kxerr::Error LoadTemplatePack(const kxctx::Context& ctx, std::string_view uri, localPack& out) const override {
    if (auto err = endpoints_.LoadTemplatePack(ctx, uri, out)) {
      return kxerr::Wrapf(err, "registry {}", kxfmt::Quote(name_));
    }
    return {};
  }

 private:
  std::string name_;
  endpointsList endpoints_;
};

}  // namespace

// Fails on the first endpoint that can't be built, but passes over one of unknown type with a
// warning.
kx::Result<std::shared_ptr<Registry>> NewRegistry(const cfg::TemplateRegistry& settings,
                                                  const kxlog::Logger& logger) {
  if (settings.Endpoints.empty()) return kx::Err(kxerr::New("registry is useless: empty list of endpoints"));
  std::vector<std::shared_ptr<Registry>> built;
  for (size_t i = 0; i < settings.Endpoints.size(); ++i) {
    const cfg::TemplateEndpoint& e = settings.Endpoints[i];
    if (e.Type == cfg::kEndpointTypeURL) {
      auto ep = newURLEndpoint(e);
      if (!ep) return kx::Err(kxerr::Wrapf(ep.error(), "URL endpoint {} ({})", i, e.URL));
      built.push_back(std::move(*ep));
    } else if (e.Type == cfg::kEndpointTypeLocal) {
      auto ep = newLocalEndpoint(e);
      if (!ep) return kx::Err(kxerr::Wrapf(ep.error(), "local endpoint {} ({})", i, e.LocalPath));
      built.push_back(std::move(*ep));
    } else {
      // A skipped endpoint takes no place in the list, and the number in "registry item" errors
      // counts built endpoints only. With an unknown type at 0 and a URL at 1, the URL endpoint is
      // item 0.
      logger.Warn("skipping template registry endpoint of unknown type", kxlog::String("registry", settings.Name),
                  kxlog::Int("endpoint", int64_t(i)), kxlog::String("type", e.Type));
    }
  }
  return std::make_shared<virlaTemplateRegistry>(settings.Name, endpointsList(std::move(built)));
}

}  // namespace orvane::workflow::tplloader

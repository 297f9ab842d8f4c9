/*
 * Fetches package archives from an HTTP(S) base URL or from a local directory, behind the one
 * packagesSource interface. With either source, BinaryGet unpacks an archive into a directory of
 * the packages storage and returns that location, while PackageGet stores the archive as it is and
 * returns its origin and SHA-256 sum. The URL source builds its address with joinPackageURL,
 * follows redirects itself and streams the body straight into the unpacker or the target file. The
 * local source tries to link the file into the storage before it copies it. The two factory
 * functions at the end check the settings before they build an endpoint.
 */
#include "controllers/packagectl/softctl/endpoints.h"

#include <fcntl.h>

#include "controllers/packagectl/softctl/io.h"
#include "qxapi/kinds/packages.h"
#include "util/kxcurl/kxcurl.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/kxio/kxio.h"
#include "util/kxos/kxos.h"

namespace orvane::packagectl::softctl {
namespace {

// Ten redirects are followed, so one package costs at most eleven requests; a redirect in the
// eleventh answer is an error.
constexpr int kMaxRedirects = 10;
// 1 MiB for each piece of a download.
constexpr int64_t kDownloadBuffer = 1 << 20;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a Location header points, seen from the URL that answered.
kx::Result<kxnet::kxurl::URL> resolveLocation(const kxnet::kxurl::URL& from, std::string_view loc) {
  auto parsed = kxnet::kxurl::Parse(loc);
  if (!parsed) return parsed;
  // A Location with a scheme is complete and is used as it stands. The others take what they lack
  // from the URL that answered.
  if (!parsed->scheme.empty()) return parsed;
  kxnet::kxurl::URL out = *parsed;
  out.scheme = from.scheme;
  // With a host of its own, as in "//other/x", the target takes over the scheme alone. The user
  // part of the answering URL is not carried to that host.
  if (!parsed->host.empty() || loc.starts_with("//")) return out;
  out.user = from.user;
  out.host = from.host;
  // Without a path the answering URL's path stays. Its query stays too, unless the Location brings
  // one: "?y=2" replaces it, and a bare "?" (force_query) empties it.
  if (parsed->path.empty()) {
    out.path = from.path;
    out.raw_path = from.raw_path;
    if (parsed->raw_query.empty() && !parsed->force_query) out.raw_query = from.raw_query;
  } else if (!parsed->path.starts_with("/")) {
    // A relative path replaces what follows the last slash: from "/a/b", "c" gives "/a/c" and
    // "../c" gives "/c". Clean strips a trailing slash, so it is noted first and put back after.
    const size_t slash = from.path.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : from.path.substr(0, slash + 1);
    const bool trailing = parsed->path.ends_with("/");
    out.path = kxfs::Clean(dir + parsed->path);
    if (trailing && !out.path.ends_with("/")) out.path += "/";
    // raw_path is the encoded form of a path, and the one copied from the Location no longer
    // matches the path just built.
    out.raw_path.clear();
  } else {
    // The slash that Clean strips is put back, except for a bare "/", which Clean leaves alone.
    out.path =
        kxfs::Clean(parsed->path) + (parsed->path.ends_with("/") && parsed->path != "/" ? "/" : "");
    out.raw_path.clear();
  }
  return out;
}

// Opens the parent directories of path in the storage view and path itself,
// created or truncated, for writing only.
kx::Result<kxfs::FilePtr> createTarget(kxafero::BasePathFs& storage, std::string_view path) {
  // The mode applies only when the file is created; a file already there is emptied and keeps its
  // mode.
  return storage.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

// Every suffix other than ".tar" is read as gzip, so callers must ask unpackable first. The result
// is wrapped without a test, which relies on Wrap leaving an empty error empty.
kxerr::Error extract(std::string_view suffix, kxio::Reader& src, kxafero::Fs& storage,
                     std::string_view location) {
  if (suffix == ".tar") {
    return kxerr::Wrap(kxarchive::ExtractTar(src, storage, location, patchDirPerms),
                       "failed to extract tar archive");
  }
  return kxerr::Wrap(kxarchive::ExtractTarGz(src, storage, location, patchDirPerms),
                     "failed to extract gzipped tar archive");
}

// An exact, case-sensitive match. This limits BinaryGet only: PackageGet stores an archive of any
// format, such as ".zip".
bool unpackable(std::string_view suffix) {
  return suffix == ".tar" || suffix == ".tgz" || suffix == ".tar.gz";
}

// The most bytes of an error answer's body that its error shows, as the
// importer shows them.
constexpr size_t kErrorMessageLimit = 262144;

class urlEndpoint final : public packagesSource {
 public:
  // Members are initialized in the order they are declared, not the order written here.
  // target_root_ must stay declared before target_fs_, because it reads storage before the move
  // empties it.
  urlEndpoint(std::shared_ptr<kxafero::BasePathFs> storage, kxnet::kxurl::URL url)
      : target_root_(storage->Base()),
        target_fs_(std::move(storage)),
        url_(std::move(url)),
        client_(clientOptions()) {}

  // The inner function lets each failure pass through one place that adds the package name. The
  // request goes out before the suffix is looked at, so an absent package is reported as such even
  // if its format is unsupported. The archive is unpacked as it arrives and is not itself stored.
  kx::Result<std::string> BinaryGet(const kxctx::Context& ctx, const kinds::BinaryGetV1& req,
                                    std::string_view pkgName) override {
    auto got = [&]() -> kx::Result<std::string> {
      auto body = get(ctx, pkgName);
      if (!body) return kx::Err(body.error());
      auto [location, suffix] = uniquePackageLocation(req.ID(), pkgName);
      if (!unpackable(suffix)) return kx::Err(kxerr::New(std::string(kUnsupportedBinaryFormat)));
      if (kxerr::Error err = target_fs_->MkdirAll(location, 0755)) {
        return kx::Err(
            kxerr::Wrap(err, "failed to create directory for package in target storage"));
      }
      BodyReader src(*body->stream);
      kxerr::Error err = extract(suffix, src, *target_fs_, location);
      body->stream.reset();  // closing an answer cannot fail here
      if (err) return kx::Err(err);
      return location;
    }();
    if (!got)
      return kx::Err(kxerr::Wrapf(got.error(), "failed to get package {}", kxfmt::Quote(pkgName)));
    return got;
  }

  kx::Result<PackageGetResult> PackageGet(const kxctx::Context& ctx, const kinds::PackageGetV1&,
                                          std::string_view pkgName,
                                          std::string_view saveTo) override {
    auto body = get(ctx, pkgName);
    if (!body) return kx::Err(body.error());
    // Made only after a successful answer, so an absent package leaves no directory behind.
    if (kxerr::Error err = target_fs_->MkdirAll(kxfs::Dir(saveTo), 0750)) {
      return kx::Err(kxerr::Wrap(err, "failed to create target package directory"));
    }
    auto file = createTarget(*target_fs_, saveTo);
    if (!file) return kx::Err(kxerr::Wrap(file.error(), "failed to create target package file"));
    BackgroundSha256Writer sum;
    // The sum is taken from the bytes on their way to the file, which spares a second read.
    TeeWriter out(**file, sum);
    BodyReader src(*body->stream);
    // The pieces as the transport hands them over, not cut into small writes.
    kxio::CopyResult copied = kxio::CopyBufferSize(out, src, kDownloadBuffer);
    // Closed before either result is judged, since a write error may show only at closing. If both
    // fail, the copy's error is the one reported.
    kxerr::Error closed = (*file)->Close();
    if (copied.err || closed) {
      return kx::Err(kxerr::Wrap(copied.err ? copied.err : closed,
                                 "failed to download package to packages storage"));
    }
    return PackageGetResult{body->origin, sum.Sum(), {}};
  }

 private:
  // The body is still unread here. The origin stays that of the first address, with its secrets
  // masked, even when redirects led elsewhere.
  struct Answer {
    std::unique_ptr<kxcurl::Stream> stream;
    std::string origin;  // shown form of the URL asked
  };

  static kxcurl::Options clientOptions() {
    kxcurl::Options o;
    o.proxy_from_environment = true;
    return o;
  }

  // A successful answer to the GET of name, redirects followed.
  kx::Result<Answer> get(const kxctx::Context& ctx, std::string_view name) {
    // A name that would leave the base path is answered as not found, without any request.
    auto target = joinPackageURL(url_, name);
    if (!target) return kx::Err(errPackageNotFound);
    const std::string origin = redactedURL(*target);
    kxnet::kxurl::URL at = *target;
    // Each round sends one request to at, which moves with every redirect while origin does not.
    for (int redirects = 0;; ++redirects) {
      kxcurl::Request req;
      req.url = at.String();
      auto stream = client_.Open(ctx, req);
      if (!stream) {
        // libcurl's texts may quote the address; they are not repeated.
        return kx::Err(kxerr::Wrap(stream.error(), "failed to get package"));
      }
      const int status = (*stream)->Status();
      if (isRedirect(status)) {
        auto it = (*stream)->Headers().find("location");
        // A redirect status without a Location leads nowhere, so it falls through and counts as an
        // answer, being below 400.
        if (it != (*stream)->Headers().end() && !it->second.empty()) {
          if (redirects >= kMaxRedirects) {
            return kx::Err(kxerr::Wrap(kxerr::Newf("stopped after {} redirects", kMaxRedirects),
                                       "failed to get package"));
          }
          // Resolved against the current address rather than the first, so a relative Location in
          // a second hop starts from where the first hop led.
          auto next = resolveLocation(at, it->second);
          if (!next) return kx::Err(kxerr::Wrap(next.error(), "failed to get package"));
          at = *next;
          continue;
        }
      }
      // Returned unwrapped and without the body, so that callers can recognize an absent package.
      if (status == 404) return kx::Err(errPackageNotFound);
      if (status < 400) return Answer{std::move(*stream), origin};
      // Only the head of an error answer goes into the message, so no more
      // of it is read.
      std::string body;
      // A failure to read the body is kept aside and joined to the HTTP status, so it does not
      // hide why the request failed.
      kxerr::Error read_err;
      char buf[16 * 1024];
      // The last read is shortened to what is left of the limit: 262144 bytes take sixteen full
      // reads of 16 KiB, and no more is asked for.
      while (body.size() < kErrorMessageLimit) {
        auto n = (*stream)->Read(std::span<char>(buf, std::min(sizeof buf, kErrorMessageLimit - body.size())));
        if (!n) {
          read_err = kxerr::Wrap(n.error(), "failed to read response body");
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
      return kx::Err(kxerr::Join(kxerr::Newf("failed to get package from {}, HTTP status: {}",
                                             kxfmt::Quote(origin), statusLine(status)),
                                 read_err, kxerr::New("response body: '" + body + "'")));
    }
  }

  const std::string target_root_;
  const std::shared_ptr<kxafero::BasePathFs> target_fs_;
  const kxnet::kxurl::URL url_;
  kxcurl::Transport client_;
};

class localEndpoint final : public packagesSource {
 public:
  // The declaration order matters here too: source_fs_ is built from settings_.Path, so settings_
  // must come before it, and target_root_ before target_fs_.
  localEndpoint(std::shared_ptr<kxafero::BasePathFs> storage, cfg::SoftwareEndpointFS settings)
      : target_root_(storage->Base()),
        target_fs_(std::move(storage)),
        settings_(std::move(settings)),
        source_fs_(kxafero::NewBasePathFs(kxafero::NewOsFs(), settings_.Path)) {}

  // A Stat failure other than absence is returned at once with the directory's name. Absence is
  // left to the inner function, so that it gets the same package name prefix as the other
  // failures.
  kx::Result<std::string> BinaryGet(const kxctx::Context& ctx, const kinds::BinaryGetV1& req,
                                    std::string_view pkgName) override {
    auto exists = source_fs_->Stat(pkgName);
    if (!exists && !kxerr::Is(exists.error(), kxos::ErrNotExist)) {
      return kx::Err(kxerr::Wrapf(exists.error(), "failed to check for package existence in {}",
                                  kxfmt::Quote(settings_.Path)));
    }
    auto got = [&]() -> kx::Result<std::string> {
      if (!exists) return kx::Err(errPackageNotFound);
      auto [location, suffix] = uniquePackageLocation(req.ID(), pkgName);
      if (!unpackable(suffix)) return kx::Err(kxerr::New(std::string(kUnsupportedBinaryFormat)));
      const bool tar = suffix == ".tar";
      auto file = source_fs_->Open(pkgName);
      if (!file) {
        return kx::Err(kxerr::Wrap(file.error(), tar ? "failed to open tar archive"
                                                     : "failed to open gzipped tar archive"));
      }
      // Ties the reads to ctx, so that cancelling the request ends a long unpacking. src also
      // closes the file.
      auto src = kxio::ContextReadSeekCloser(ctx, *file);
      if (kxerr::Error err = target_fs_->MkdirAll(location, 0750)) {
        (void)src->Close();  // the directory's failure is the one reported
        return kx::Err(
            kxerr::Wrap(err, "failed to create directory for package in target storage"));
      }
      kxerr::Error err = extract(suffix, *src, *target_fs_, location);
      // The file is closed whether or not the unpacking worked, and both errors are reported.
      if (kxerr::Error closed = src->Close(); err || closed)
        return kx::Err(kxerr::Join(err, closed));
      return location;
    }();
    if (!got)
      return kx::Err(kxerr::Wrapf(got.error(), "failed to get package {}", kxfmt::Quote(pkgName)));
    return got;
  }

  kx::Result<PackageGetResult> PackageGet(const kxctx::Context& ctx, const kinds::PackageGetV1&,
                                          std::string_view pkgName,
                                          std::string_view saveTo) override {
    auto got = copyPackage(ctx, pkgName, saveTo);
    // Gives a missing file the same errPackageNotFound that the URL endpoint returns, so callers
    // need not know which kind of endpoint they asked.
    if (!got && kxerr::Is(got.error(), kxos::ErrNotExist)) {
      return kx::Err(kxerr::Mixin(got.error(), errPackageNotFound));
    }
    return got;
  }

 private:
  kx::Result<PackageGetResult> copyPackage(const kxctx::Context& ctx, std::string_view pkgName,
                                           std::string_view saveTo) {
    // Needed before the link as well as before the copy, since both put a file into this
    // directory.
    if (kxerr::Error err = target_fs_->MkdirAll(kxfs::Dir(saveTo), 0750)) {
      return kx::Err(kxerr::Wrap(err, "failed to create target package directory"));
    }
    // Outside the directory reads as absent.
    auto source = source_fs_->RealPath(pkgName);
    if (!source) return kx::Err(source.error());
    auto dest = target_fs_->RealPath(saveTo);
    if (!dest) return kx::Err(dest.error());
    const std::string origin = "file://" + *source;

    // Lstat does not follow a symbolic link, so a link is not regular here and goes to the copy
    // below, which reads the file it points to.
    auto st = kxfs::Lstat(*source);
    if (st && st->IsRegular()) {
      // There are three outcomes: an error ends the request, true means that the file is in place,
      // and false means that no link was made and the copy has to do it.
      auto linked = kxfs::TryLink(*dest, *source);
      if (!linked)
        return kx::Err(kxerr::Wrap(linked.error(),
                                   "failed to link package from registry to packages storage"));
      if (*linked) {
        // No bytes passed through this process, so the sum has to be read from the linked file.
        auto sum = hashFile(*dest);
        if (!sum) return kx::Err(sum.error());
        return PackageGetResult{origin, *sum, {}};
      }
    }

    auto in = source_fs_->Open(pkgName);
    if (!in) return kx::Err(kxerr::Wrap(in.error(), "failed to open package source"));
    auto src = kxio::ContextReadSeekCloser(ctx, *in);
    auto out = createTarget(*target_fs_, saveTo);
    if (!out) {
      (void)src->Close();  // only read from
      return kx::Err(kxerr::Wrap(
          out.error(), "failed to open destination file for package in packages storage"));
    }
    Sha256Writer sum;
    TeeWriter tee(**out, sum);
    kxio::CopyResult copied = kxio::Copy(tee, *src);
    (void)src->Close();  // only read from
    // As with a download, the close is checked because it can be the first to report a failed
    // write.
    kxerr::Error closed = (*out)->Close();
    if (copied.err || closed) {
      return kx::Err(kxerr::Wrap(copied.err ? copied.err : closed,
                                 "failed to copy package from registry to packages storage"));
    }
    return PackageGetResult{origin, sum.Sum(), {}};
  }

  const std::string target_root_;
  const std::shared_ptr<kxafero::BasePathFs> target_fs_;
  const cfg::SoftwareEndpointFS settings_;
  const std::shared_ptr<kxafero::BasePathFs> source_fs_;
};

}  // namespace

std::optional<kxnet::kxurl::URL> joinPackageURL(const kxnet::kxurl::URL& base,
                                                std::string_view name) {
  // Both cleaned as rooted paths, so that ".." can never climb above "/"
  // and the containment test compares like with like.
  std::string root = kxfs::Clean("/" + base.path);
  // With the base path "/repo", the name "a/../b.tgz" gives "/repo/b.tgz", while "../x" gives "/x"
  // and is refused below.
  std::string joined = kxfs::Clean(root + "/" + std::string(name));
  // The character after the root must be a slash, because a common prefix is not enough:
  // "../repository/x" below "/repo" gives "/repository/x", which begins with "/repo" but lies
  // beside it. A root of "/" contains every path.
  const bool inside = root == "/" || joined == root ||
                      (joined.size() > root.size() && joined.compare(0, root.size(), root) == 0 &&
                       joined[root.size()] == '/');
  if (!inside) return std::nullopt;
  // Clean drops a trailing slash, which can matter to a server; it is restored unless the path is
  // already "/".
  if (name.ends_with("/") && !joined.ends_with("/")) joined += "/";
  kxnet::kxurl::URL out = base;
  out.path = joined;
  // The base's encoded path does not include the name, so it must not outlive the change of path.
  out.raw_path.clear();
  return out;
}

kx::Result<std::shared_ptr<packagesSource>> newURLEndpoint(
    std::shared_ptr<kxafero::BasePathFs> storage, const cfg::SoftwareEndpointURL& settings) {
  auto u = kxnet::kxurl::ValidateNetworkURL(settings.URL, {"https", "http", ""}, false);
  if (!u) {
    // The outer text comes first in the message, so it reads from the endpoint down to the check
    // that failed.
    return kx::Err(kxerr::Wrap(kxerr::Wrap(u.error(), "packages source URL check failed"),
                               "failed to initialize URL registry endpoint"));
  }
  return std::shared_ptr<packagesSource>(std::make_shared<urlEndpoint>(std::move(storage), *u));
}

kx::Result<std::shared_ptr<packagesSource>> newLocalEndpoint(
    std::shared_ptr<kxafero::BasePathFs> storage, const cfg::SoftwareEndpointFS& settings) {
  // A path that cannot be examined and one that is not a directory are told apart, but both errors
  // carry the same "packages source check failed" prefix.
  auto dir = kxfs::IsDir(settings.Path);
  kxerr::Error err;
  if (!dir) {
    err = kxerr::Wrap(dir.error(), "packages source check failed");
  } else if (!*dir) {
    err = kxerr::Newf("packages source check failed: {} is not a directory",
                      kxfmt::Quote(settings.Path));
  }
  if (err) return kx::Err(kxerr::Wrap(err, "failed to initialize local registry endpoint"));
  return std::shared_ptr<packagesSource>(
      std::make_shared<localEndpoint>(std::move(storage), settings));
}

}  // namespace orvane::packagectl::softctl

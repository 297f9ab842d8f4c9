/*
 * Asks a list of endpoints in order for a package and unpacks downloaded archives into the
 * packages storage. The factory checks the storage root, builds the endpoints over one shared file
 * system view and hands both to the registry. Gets run through one walk template that decides
 * which errors let the next endpoint try. Installing streams the archive through a digest into the
 * unpacker, then reads the remaining bytes for a second digest, and last picks up the package's
 * descriptor.
 */
#include "controllers/packagectl/softctl/registry.h"

#include <fcntl.h>

#include "controllers/packagectl/softctl/endpoints.h"
#include "controllers/packagectl/softctl/io.h"
#include "qxapi/kinds/packages.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/kxio/kxio.h"
#include "util/kxos/kxos.h"

namespace orvane::packagectl::softctl {
namespace {

constexpr std::string_view kDescriptorFile = "package.sw.json";

// Holds nothing but const members, so requests on several threads share it without a lock.
class packagesRegistry final : public registry {
 public:
  packagesRegistry(std::string name, std::string storageRoot,
                   std::shared_ptr<kxafero::BasePathFs> storage, bool requireSignatures,
                   endpointsList endpoints)
      : name_(std::move(name)),
        storage_root_(std::move(storageRoot)),
        storage_(std::move(storage)),
        require_signatures_(requireSignatures),
        endpoints_(std::move(endpoints)) {}

  kx::Result<std::string> BinaryGet(const kxctx::Context& ctx, const kinds::BinaryGetV1& req,
                                    std::string_view pkgName) override {
    auto got = walkBinaryGet(endpoints_, ctx, req, pkgName);
    // The walk names only the endpoint's index; the registry's name is added here. PackageGet
    // hands on the walk's error as it is.
    if (!got) return kx::Err(kxerr::Wrapf(got.error(), "registry {}", kxfmt::Quote(name_)));
    return got;
  }

  kx::Result<PackageGetResult> PackageGet(const kxctx::Context& ctx, const kinds::PackageGetV1& req,
                                          std::string_view pkgName,
                                          std::string_view saveTo) override {
    return walkPackageGet(endpoints_, ctx, req, pkgName, saveTo);
  }

  kx::Result<PackageInstallResult> PackageInstall(const kxctx::Context& ctx, std::string_view,
                                                  kxfs::FilePtr archive,
                                                  const std::optional<Signature>& signature,
                                                  std::string_view installTo) override {
    auto got = install(ctx, std::move(archive), signature, installTo);
    if (!got) return kx::Err(kxerr::Wrap(got.error(), "package installation failed"));
    return got;
  }

 private:
  // Refuses what it cannot unpack before it creates anything, then unpacks, digests and reads the
  // descriptor. Its errors get their common prefix in PackageInstall.
  kx::Result<PackageInstallResult> install(const kxctx::Context& ctx, kxfs::FilePtr archive,
                                           const std::optional<Signature>& signature,
                                           std::string_view installTo) {
    // The archive is ours from here on: closed on every way out.
    auto src = kxio::ContextReadSeekCloser(ctx, archive);
    // For the ways out before unpacking starts: closes the source, then gives the error back.
    // Later failures share the Close after the unpacking.
    auto refuse = [&](kxerr::Error err) -> kx::Result<PackageInstallResult> {
      (void)src->Close();  // only read from
      return kx::Err(std::move(err));
    };
    if (require_signatures_ && !signature)
      return refuse(kxerr::New("package is not signed (package signature not found)"));
    // Comes second, so that with require_signatures_ set a missing signature gets its own message.
    // A present one ends here whatever the setting, even when it holds no bytes.
    if (signature) return refuse(kxerr::New("not implemented"));

    // The format follows from the open file's name, not from the package name, which goes unused
    // here. Past the two refusals below, ext is ".tar", or ".tar.gz" or ".tgz" for the gzip
    // branch.
    const std::string_view ext = getExt(archive->Name());
    if (ext == ".zip")
      return refuse(
          kxerr::New("zip archive format is currently not supported by packageLoader controller"));
    if (ext.empty()) {
      return refuse(
          kxerr::Newf("package file format {} is not supported by packageLoader controller",
                      kxfmt::Quote(kxfs::Base(archive->Name()))));
    }
    if (kxerr::Error err = storage_->MkdirAll(installTo, 0750)) {
      return refuse(kxerr::Wrap(err, "failed to create install destination dir"));
    }
    Sha256Writer sum;
    // Every byte the unpacker pulls is digested on the way, still compressed for a gzipped
    // archive. The context's end also shows up here, as a read error from src.
    HashingReader hashed(*src, sum);
    kxerr::Error err =
        ext == ".tar"
            ? kxerr::Wrap(kxarchive::ExtractTar(hashed, *storage_, installTo, patchDirPerms),
                          "failed to extract tar archive")
            : kxerr::Wrap(kxarchive::ExtractTarGz(hashed, *storage_, installTo, patchDirPerms),
                          "failed to extract gzipped tar archive");
    PackageInstallResult out;
    if (!err) {
      // The rest of the file goes to a copy, so that Sum stays the digest of
      // what the unpacking read.
      auto whole = sum.Copy();
      char buf[64 * 1024];
      // Reads from src directly: going through hashed would feed sum as well and make both digests
      // the same.
      for (;;) {
        kxio::IOResult r = src->Read(buf);
        // A digest's writer takes every byte and fails on none.
        if (r.n > 0) (void)whole->Write(std::string_view(buf, static_cast<size_t>(r.n)));
        if (kxerr::Is(r.err, kxio::ErrEOF)) break;
        if (r.err) {
          err = kxerr::Wrap(r.err, "failed to read the rest of the archive");
          break;
        }
        // A read of nothing without an error counts as the end, so the loop cannot spin.
        if (r.n == 0) break;
      }
      out.file_sum = whole->Sum();
    }
    // Reached with and without an unpacking error, so the archive is closed on both ways; Join
    // keeps either failure or both.
    kxerr::Error closed = src->Close();
    if (err || closed) return kx::Err(kxerr::Join(err, closed));

    // Finalizing has to wait until here, because the copy above needed the digest still open.
    out.Sum = sum.Sum();
    auto desc = storage_->Open(kxfs::Join(installTo, kDescriptorFile));
    if (!desc) {
      // A package without a descriptor is installed all the same; Descriptor then stays unset,
      // which differs from an empty file's "".
      if (kxerr::Is(desc.error(), kxos::ErrNotExist)) return out;
      return kx::Err(kxerr::Wrapf(desc.error(), "failed to read {} of installed package",
                                  kxfmt::Quote(kDescriptorFile)));
    }
    std::string text;
    char buf[16 * 1024];
    for (;;) {
      kxio::IOResult r = (*desc)->Read(buf);
      // Appends before looking at r.err, so bytes that arrive together with the end are kept.
      text.append(buf, static_cast<size_t>(r.n));
      if (kxerr::Is(r.err, kxio::ErrEOF)) break;
      if (r.err) {
        (void)(*desc)->Close();  // only read from
        return kx::Err(kxerr::Wrapf(r.err, "failed to read {} file of installed package",
                                    kxfmt::Quote(kDescriptorFile)));
      }
      if (r.n == 0) break;
    }
    (void)(*desc)->Close();  // only read from
    out.Descriptor = std::move(text);
    return out;
  }

  const std::string name_;
  const std::string storage_root_;
  const std::shared_ptr<kxafero::BasePathFs> storage_;
  const bool require_signatures_;
  const endpointsList endpoints_;
};

// Calls ask on one endpoint after another and returns the first success. The index in the message
// counts from 0: if the first endpoint lacks the package and the second fails, the error starts
// with "endpoint 1" for a PackageGet. T has to be named by the caller, since it appears in no
// parameter.
template <class T, class F>
kx::Result<T> walk(const endpointsList& eps, std::string_view pkgName, std::string_view itemWord,
                   F&& ask) {
  for (size_t i = 0; i < eps.size(); ++i) {
    kx::Result<T> got = ask(*eps[i]);
    if (got) return got;
    // Going on after any other error would hide a broken endpoint behind a later one's answer.
    if (kxerr::Is(got.error(), errPackageNotFound)) continue;
    return kx::Err(kxerr::Wrapf(got.error(), "{} {}", itemWord, i));
  }
  // Also the result for an empty list. errPackageNotFound stays inside the error, so callers can
  // still test for it with kxerr::Is.
  return kx::Err(kxerr::WithMessagef(errPackageNotFound, "package {} not found in any of endpoints",
                                     kxfmt::Quote(pkgName)));
}

}  // namespace

std::string_view getExt(std::string_view name) {
  // No listed suffix ends with another, so today a name matches one at most. If ".gz" were added,
  // it would have to stand after ".tar.gz".
  for (std::string_view ext : kKnownExtensions) {
    if (name.ends_with(ext)) return ext;
  }
  return {};
}

std::pair<std::string, std::string> uniquePackageLocation(qxapi::ResourceID id,
                                                          std::string_view pkgName) {
  const std::string_view ext = getExt(pkgName);
  // For "tools/x.tgz" and id 0x2A the suffix takes 4 characters, which gives "tools/x.0x2A" and
  // ".tgz". Directories in the name stay, and a name without a known suffix is kept whole.
  std::string base(pkgName.substr(0, pkgName.size() - ext.size()));
  return {base + "." + id.PathString(), std::string(ext)};
}

kx::Result<std::string> walkBinaryGet(const endpointsList& eps, const kxctx::Context& ctx,
                                      const kinds::BinaryGetV1& req, std::string_view pkgName) {
  // The item word is the visible difference from walkPackageGet: errors here read "registry item
  // 0", there "endpoint 0".
  return walk<std::string>(eps, pkgName, "registry item",
                           [&](packagesSource& ep) { return ep.BinaryGet(ctx, req, pkgName); });
}

kx::Result<PackageGetResult> walkPackageGet(const endpointsList& eps, const kxctx::Context& ctx,
                                            const kinds::PackageGetV1& req,
                                            std::string_view pkgName, std::string_view saveTo) {
  return walk<PackageGetResult>(eps, pkgName, "endpoint", [&](packagesSource& ep) {
    return ep.PackageGet(ctx, req, pkgName, saveTo);
  });
}

// The path is used as given, not taken relative to a packages root.
kx::Result<Checksum> hashFile(std::string_view path) {
  auto f = kxfs::OpenFile(path, O_RDONLY, 0);
  if (!f) return kx::Err(f.error());
  Sha256Writer sum;
  // Copied through the digest as a stream, so the file is never held whole in memory. The error is
  // looked at only after the Close, which therefore happens either way.
  kxio::CopyResult copied = kxio::Copy(sum, **f);
  (void)(*f)->Close();  // only read from
  if (copied.err) return kx::Err(copied.err);
  return sum.Sum();
}

kx::Result<std::shared_ptr<registry>> newPackagesRegistry(const kxlog::Logger& logger,
                                                          std::string_view storageRoot,
                                                          const cfg::SoftwareRegistry& settings) {
  if (settings.Endpoints.empty())
    return kx::Err(kxerr::New("packages registry settings are useless: empty list of endpoints"));
  const std::string root(storageRoot);
  auto dir = kxfs::IsDir(root);
  // Only a missing root is created. Any other failure to look at it, or something there that is no
  // directory, ends the build.
  if (!dir && kxerr::Is(dir.error(), kxos::ErrNotExist)) {
    if (kxerr::Error err = kxfs::MkdirAll(root, 0750)) {
      return kx::Err(
          kxerr::Wrapf(err, "packages registry: failed to create directory {} for packages storage",
                       kxfmt::Quote(root)));
    }
    logger.Info(fmt::format("Directory {} was created for packages", kxfmt::Quote(root)),
                kxlog::LogToCLI);
  } else if (!dir) {
    return kx::Err(kxerr::Wrapf(dir.error(), "packages registry: packages storage root {}",
                                kxfmt::Quote(root)));
  } else if (!*dir) {
    return kx::Err(kxerr::Newf("packages registry: packages storage root {} is not a directory",
                               kxfmt::Quote(root)));
  }
  auto writable = kxfs::DirWritable(root);
  if (!writable)
    return kx::Err(
        kxerr::Wrap(writable.error(), "packages registry: packages storage is not writable"));
  if (!*writable)
    return kx::Err(
        kxerr::Newf("packages registry: directory {} is not writable", kxfmt::Quote(root)));

  // Shared by all endpoints and the registry, so that a path one stores to means the same place
  // when another opens it.
  auto storage = kxafero::NewBasePathFs(kxafero::NewOsFs(), root);
  endpointsList endpoints;
  for (size_t i = 0; i < settings.Endpoints.size(); ++i) {
    const cfg::SoftwareEndpoint& e = settings.Endpoints[i];
    if (e.Type == cfg::kEndpointURL) {
      auto ep = newURLEndpoint(storage, e.URL);
      // The configured URL may carry a token, so the message shows it redacted.
      if (!ep)
        return kx::Err(kxerr::Wrapf(ep.error(), "URL endpoint {} ({})", i, redactedURL(e.URL.URL)));
      endpoints.push_back(*ep);
    } else if (e.Type == cfg::kEndpointLocal) {
      auto ep = newLocalEndpoint(storage, e.FS);
      if (!ep) return kx::Err(kxerr::Wrapf(ep.error(), "local endpoint {} ({})", i, e.FS.Path));
      endpoints.push_back(*ep);
    }
    // Other types were refused by the settings' check already.
  }
  // storage may be moved only now, after each endpoint was built from it.
  return std::shared_ptr<registry>(std::make_shared<packagesRegistry>(
      settings.Name, root, std::move(storage), settings.require_signatures, std::move(endpoints)));
}

}  // namespace orvane::packagectl::softctl

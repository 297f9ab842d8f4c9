// The package work end to end: the controller runs on the real core
// in-process against a local HTTP registry and a local directory registry.
// Requests are made as a client makes them; the test then watches their
// outputs, their errors and the packages storage.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "controllers/packagectl/shared/platform.h"
#include "controllers/packagectl/softctl/controller_impl.h"
#include "controllers/packagectl/softctl/io.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/packages.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/loopback_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::packagectl::softctl {
namespace {

namespace fs = std::filesystem;
using kxfs::testing::TempDir;
using qxapi::ResourceID;

// Missing parent directories are made first, so a nested name such as sub/tool.tar needs no
// preparation. A file that exists is truncated and keeps its inode, so another hard link to it
// would show the new bytes too.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

using kxfs::testing::ReadFile;

// An archive of the files (name, content) made with the system's tar; z
// for gzip.
std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& files, bool z) {
  // The archive is written to a directory of its own, outside the tree being packed; otherwise tar
  // would meet its own output while walking the tree.
  TempDir src, out;
  std::string names;
  for (const auto& [name, content] : files) {
    writeFile(src.Path() + "/" + name, content);
    names += " '" + name + "'";
  }
  const std::string at = out.Path() + "/a";
  (void)names;
  // The whole tree, so that directories have entries of their own.
  const std::string cmd =
      std::string("tar -c") + (z ? "z" : "") + "f '" + at + "' -C '" + src.Path() + "' .";
  // A failing tar is recorded as a test failure with the full command, but the helper goes on and
  // returns whatever can be read.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(at);
}

// Hashes with the package code's own Sha256Writer, so the result is a Checksum that compares
// directly with the data.Hash of archives and installed packages.
Checksum sha256(const std::string& s) {
  Sha256Writer w;
  (void)w.Write(s);
  return w.Sum();
}

// A registry below /repo/: names it was given, and one name whose body
// stalls until released.
class RegistryServer {
 public:
  // Handlers that still wait on a stall are let go before the server stops.
  ~RegistryServer() { Release(); }
  // May be called while the server is already answering; the lock keeps the map consistent with
  // handler threads. A second Put under the same name replaces the body for later requests.
  void Put(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(body);
  }
  // Becomes true once a stalled response has sent its first bytes and is never reset, so it
  // reports that a stall has happened, not that one is still going on.
  bool Stalled() {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  // Final for this server: released_ is not set back. Afterwards stall.tgz is looked up in files_
  // like other names, so it is a 404 unless a body was Put under it.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Base() const { return http_.URL("/repo/"); }

 private:
  void Routes(httplib::Server& srv) {
    // The capture group is the path below /repo/, slashes included, and it is matched as a whole
    // against the names given to Put.
    srv.Get("/repo/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      bool stall = false;
      {
        // The lock covers just the decision. The stalled response takes the mutex again by itself,
        // and other requests must be able to pass in the meantime.
        std::lock_guard lock(mu_);
        stall = name == "stall.tgz" && !released_;
      }
      if (stall) {
        // A chunked body announces no length, so the client cannot tell from the headers that the
        // ten bytes it gets are not the whole. The provider runs after this handler has returned,
        // which is why it captures the server object and no locals.
        res.set_chunked_content_provider("application/gzip", [this](size_t, httplib::DataSink& sink) {
          // A gzip header and nothing more: an unpacking waits for the rest.
          static const char kGzipHeader[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03";
          (void)sink.write(kGzipHeader, 10);
          std::unique_lock lock(mu_);
          // Set after the write, so a test that sees Stalled() knows the first bytes were already
          // handed to the connection.
          stalled_ = true;
          // Waiting gives the mutex up, so Stalled, Put and Release still work during the stall.
          // The 20-second limit lets the handler thread end even if nobody calls Release.
          cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
          return false;  // the connection ends without the rest
        });
        return;
      }
      std::lock_guard lock(mu_);
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }

  // Guards files_, stalled_ and released_, which the test thread and the server's handler threads
  // share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  bool stalled_ = false, released_ = false;
  // Declared last on purpose of order: members are destroyed in reverse, so the server goes before
  // the mutex, the condition variable and the map its handlers use.
  kxhttp::testing::LoopbackServer http_{[this](httplib::Server& srv, const std::string&) { Routes(srv); }};
};

// The fixture joins one packages storage, one HTTP registry and one directory registry to the core
// and log capture of its base class. A test fills the registries, calls StartController, commits
// request resources and polls their fields. Starting is left to the test, so requests can also be
// staged before a start or across a restart.
class PackageWork : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    root_ = dir_.Path() + "/packages";
    local_ = dir_.Path() + "/local";
    fs::create_directories(local_);
  }
  Config MakeConfig() {
    Config c;
    c.common.LoadDefaults();
    // Retries come after 20 ms, a thousandth of WaitFor's default limit of 20 seconds, so a step
    // that is retried several times still fits into one wait.
    ctltesting::UseFastSettings(c.common.shared, {.retry_delay = std::chrono::milliseconds(20)});
    c.service.PackagesRoot = root_;
    // One registry of each kind: web is reached by URL, main is a directory. The tests use the
    // name nowhere for a registry that is absent from this list, so it must not be added here.
    c.service.registries = {
        {"web", false, {{"url", {}, {http_.Base()}}}},
        {"main", false, {{std::string(cfg::kEndpointLocal), {local_}, {}}}},
    };
    return c;
  }

  void StartController() {
    // Each start builds a new Controller over the same core and the same storage root. What
    // survives a restart is therefore what is in the core and on disk, not what an earlier
    // instance held in memory.
    impl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, MakeConfig());
    RunController(impl_);
  }

  // Writes in a transaction of its own, again after a conflict.
  void Write(const std::string& name, const std::function<kxerr::Error(qxapi::Tx&)>& fn) {
    // fn may run more than once, so closures passed here assign their captured ids and keep
    // counters local instead of accumulating over attempts.
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {.Retry = {.Limit = 5}},
                                    name, [&](qxapi::Tx& tx, uint64_t, int) { return fn(tx); });
    // The assertion leaves just this helper; the calling test goes on, with ids that may still be
    // empty.
    ASSERT_FALSE(err) << err.Text();
  }

  // A request of type with JSON-string inputs, kept alive by a root of its
  // own; its persistent id.
  ResourceID Request(const qxapi::ResourceType& type,
                     const std::vector<std::pair<std::string, std::string>>& inputs,
                     ResourceID archive = {}) {
    ResourceID made;
    Write("test.request", [&](qxapi::Tx& tx) -> kxerr::Error {
      // The request hangs on this root through the field keep, and nothing else made here holds
      // it. Remove deletes the root, and the request goes with it, which is how a client's
      // deletion is played out.
      ResourceID root = tx.CreateRoot({"test/packagectlRoot", "1"});
      ResourceID r = tx.CreateStruct(type, {});
      for (const auto& [field, text] : inputs) {
        // Inputs are stored as JSON strings, not raw text. A request whose input is a JSON object,
        // such as the PackageUse settings below, has to be built by hand.
        auto v = qxapi::CreateValue(tx, kinds::JsonV1Type, kinds::MarshalStringV1(text));
        if (!v) return v.error();
        tx.SetFieldToResource(r.FieldID(field), *v);
      }
      // Get passes no archive, so its request has no such field; Install passes one and no other
      // input.
      if (!archive.IsEmpty()) tx.SetFieldToResource(r.FieldID("archive"), archive);
      // Locking declares the set of inputs final, so it has to follow the last field set on the
      // request.
      tx.LockInputs(r);
      tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("keep"), r);
      // Ids made within a transaction are turned into persistent ones before it ends, because the
      // test's later transactions look the resources up by them.
      auto p = tx.ToPersistentID(r);
      if (!p) return p.error();
      auto pr = tx.ToPersistentID(root);
      if (!pr) return pr.error();
      made = *p;
      roots_[made] = *pr;
      return {};
    });
    return made;
  }
  ResourceID Get(const std::string& registry, const std::string& name) {
    return Request(kinds::PackageGetV1Type, {{"registry", registry}, {"packageName", name}});
  }
  ResourceID Install(ResourceID archive) { return Request(kinds::PackageInstallV1Type, {}, archive); }

  // Takes an id that Request returned, or one a test entered in roots_ itself; with another id,
  // at() throws. The deletion is just committed here: the controller reacts later, so callers must
  // wait for its effects.
  void Remove(ResourceID r) {
    Write("test.remove", [&](qxapi::Tx& tx) {
      tx.RemoveResource(roots_.at(r));
      return kxerr::Error{};
    });
  }

  // The value of r's field; empty while it has none.
  ResourceID Output(ResourceID r, const std::string& field) {
    // Opens a new transaction for each call, so a polling test sees what has been committed since
    // the last look. A failed transaction or lookup gives the same empty id as a field without a
    // value, and a poll simply tries again.
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    if (!tx) return {};
    auto f = (*tx)->GetField(r.FieldID(field));
    (*tx)->Discard();
    return f ? f->Value : ResourceID();
  }
  // The text of r's own error; empty when it has none.
  std::string ErrorOf(ResourceID r) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    if (!tx) return {};
    std::string out;
    // Unlike the readiness check in the restart test, this asks for the fields as well, since the
    // error is reached through one of them.
    auto info = (*tx)->GetResource(r, true);
    if (info) {
      auto it = info->Fields.find("resourceError");
      // The field may be present without an error set. The text is fetched before the Discard
      // because the lookup needs the open transaction.
      if (it != info->Fields.end() && it->second->HasError())
        out = (*tx)->GetError(it->second->Error).Text();
    }
    (*tx)->Discard();
    return out;
  }
  // Runs fn in a transaction that is discarded afterwards, so fn must return a value that stands
  // on its own and not something tied to the transaction.
  template <class T, class F>
  T Read(F&& fn) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    T out = fn(**tx);
    (*tx)->Discard();
    return out;
  }
  kinds::PackageArchiveV1 Archive(ResourceID id) {
    // A failed read is recorded and gives a default record, so the caller's comparisons go on
    // without dereferencing an absent result. The error text is evaluated only when the check
    // fails; on success there is no error to read.
    return Read<kinds::PackageArchiveV1>([&](qxapi::Tx& tx) {
      auto a = kinds::GetPackageArchiveV1(tx, id, std::nullopt);
      EXPECT_TRUE(a.has_value()) << a.error().Text();
      return a ? a->record : kinds::PackageArchiveV1{};
    });
  }
  kinds::InstalledPackageV1 Installed(ResourceID id) {
    return Read<kinds::InstalledPackageV1>([&](qxapi::Tx& tx) {
      auto p = kinds::GetInstalledPackageV1(tx, id, std::nullopt);
      EXPECT_TRUE(p.has_value()) << p.error().Text();
      return p ? p->record : kinds::InstalledPackageV1{};
    });
  }

  ::testing::AssertionResult WaitFor(const std::function<bool()>& cond,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    return kxtesting::WaitUntil("the action to get there", cond, limit);
  }
  // Counts over the whole test, restarts included, as nothing here clears the capture. The exact
  // numbers in the tests therefore include records of their earlier steps.
  size_t Records(const std::string& message) { return capture_.second->WithMessage(message).size(); }
  // Returns once the controller has handled everything committed before:
  // it handles its notifications in order, so when a marker request has its
  // answer, what came before it was handled, and what a test then finds
  // undone stays undone.
  void Barrier() {
    // An unknown registry gives an answer without a download, so the marker depends on neither
    // registry. The assertion ends just this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const ResourceID marker = Get("nowhere", "barrier.tgz");
    ASSERT_TRUE(WaitFor([&] { return !ErrorOf(marker).empty(); })) << "the marker was never handled";
  }

  // Holds both the storage and the local registry. Being the first member of this class, it is
  // destroyed after the HTTP server and after the fixture's reference to the controller.
  TempDir dir_;
  std::string root_, local_;
  RegistryServer http_;
  std::shared_ptr<Controller> impl_;
  // From a request to the root that keeps it alive; filled by Request, read by Remove.
  std::unordered_map<ResourceID, ResourceID> roots_;
};

// Follows a package through both steps: PackageGet yields an archive, PackageInstall turns that
// archive into a directory. The web case is gzipped and named with a platform placeholder, the
// main case is a plain tar in a subdirectory.
TEST_F(PackageWork, DownloadsAndInstallsFromBothRegistryKinds) {
  const std::string descriptor = R"({"name":"tool"})";
  const std::string tgz = makeArchive({{"bin/tool", "#!/bin/sh\n"}, {"package.sw.json", descriptor}}, true);
  const std::string tar = makeArchive({{"bin/tool", "plain"}, {"package.sw.json", descriptor}}, false);
  http_.Put("tool-" + shared::OSName() + ".tgz", tgz);
  writeFile(local_ + "/sub/tool.tar", tar);
  StartController();

  struct Case {
    const char* registry;
    const char* name;
    std::string pkg_name;  // after the platform substitution
    // Refers to one of the two archives above, which live until the end of the test.
    const std::string& bytes;
    const char* tool_text;
  };
  const Case cases[] = {
      {"web", "tool-{os}.tgz", "tool-" + shared::OSName() + ".tgz", tgz, "#!/bin/sh\n"},
      {"main", "sub/tool.tar", "sub/tool.tar", tar, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry);
    const ResourceID get = Get(c.registry, c.name);
    // Waiting for either outcome ends the wait as soon as the request fails, and the next line
    // then shows the error text instead of a timeout.
    ASSERT_TRUE(WaitFor([&] { return !Output(get, "archive").IsEmpty() || !ErrorOf(get).empty(); }));
    ASSERT_EQ(ErrorOf(get), "");
    const kinds::PackageArchiveV1 archive = Archive(Output(get, "archive"));
    // The location is computed from the registry, the substituted name and the request's own id.
    // With an OSName of linux, tool-{os}.tgz must be stored as tool-linux.tgz, not under the name
    // as requested.
    EXPECT_EQ(archive.meta.Path, ArchiveLocation(c.registry, c.pkg_name, "." + get.PathString()));
    EXPECT_FALSE(archive.meta.IsExternal);
    EXPECT_EQ(archive.meta.Origin.Registry, c.registry);
    EXPECT_EQ(archive.meta.Origin.PackageName, c.pkg_name);
    // The hash covers the archive's bytes as served, compression included, so it can be compared
    // with the very string given to the registry.
    EXPECT_EQ(archive.data.Hash, sha256(c.bytes));
    EXPECT_EQ(ReadFile(root_ + "/" + archive.meta.Path), c.bytes);
    EXPECT_EQ(archive.Descriptor(), "") << "the request had none";

    const ResourceID install = Install(archive.ID());
    // An installation failure is written to the archive, not to the install request, so the
    // archive is what must be watched for an error.
    ASSERT_TRUE(WaitFor([&] { return !Output(install, "package").IsEmpty() || !ErrorOf(archive.ID()).empty(); }));
    ASSERT_EQ(ErrorOf(archive.ID()), "");
    const kinds::InstalledPackageV1 pkg = Installed(Output(install, "package"));
    // The directory carries the install request's id, not the download's, so two installations of
    // one archive do not share a directory.
    EXPECT_EQ(pkg.meta.Path, installedLocation(c.registry, c.pkg_name, "." + install.PathString()));
    EXPECT_EQ(pkg.meta.Origin, archive.meta.Origin);
    EXPECT_EQ(pkg.data.Hash, sha256(c.bytes));
    // The request gave no descriptor, so this one can come just from package.sw.json inside the
    // archive.
    EXPECT_EQ(pkg.package_desc, descriptor);
    EXPECT_EQ(ReadFile(root_ + "/" + pkg.meta.Path + "/bin/tool"), c.tool_text);
    // The installed package reaches the archive the request named.
    EXPECT_EQ(Output(pkg.ID(), "archive"), archive.ID());
  }
}

TEST_F(PackageWork, InstallationFailuresReachTheArchive) {
  // The download accepts these bytes as they are; the format matters first at the installation.
  // That is why the loop below expects an archive even for this name.
  http_.Put("pkg.zip", "PK\x03\x04 not really");
  http_.Put("nodesc.tgz", makeArchive({{"bin/tool", "x"}}, true));
  StartController();
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"pkg.zip", "zip archive format is currently not supported by packageLoader controller"},
      {"nodesc.tgz", "failed to install package \"nodesc.tgz\": package archive has no "
                     "\"package.sw.json\" file inside and no package descriptor associated with "
                     "archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResourceID get = Get("web", c.name);
    ASSERT_TRUE(WaitFor([&] { return !Output(get, "archive").IsEmpty(); }));
    const ResourceID archive = Output(get, "archive");
    const ResourceID install = Install(archive);
    ASSERT_TRUE(WaitFor([&] { return !ErrorOf(archive).empty(); }));
    // Compares a part of the text, because the stored error may wrap the message in further
    // context. The install request's own error is printed too, to help when the text is missing.
    EXPECT_NE(ErrorOf(archive).find(c.want), std::string::npos) << ErrorOf(archive) << " / " << ErrorOf(install);
    EXPECT_TRUE(Output(install, "package").IsEmpty());
  }
  // An unknown registry is the request's own error.
  const ResourceID get = Get("nowhere", "tool.tgz");
  ASSERT_TRUE(WaitFor([&] { return !ErrorOf(get).empty(); }));
  EXPECT_EQ(ErrorOf(get), "registry \"nowhere\" is not found in packageLoader controller configuration");
}

TEST_F(PackageWork, AnArchiveChangedAfterItsDownloadIsRefused) {
  // The local registry links its own file into the storage, so a change of
  // the registry's file after the download changes the archive too. Bytes
  // after the end of the tar stream are not read by the unpacking.
  const std::string tar = makeArchive({{"package.sw.json", "{}"}}, false);
  writeFile(local_ + "/tool.tar", tar);
  StartController();
  const ResourceID get = Get("main", "tool.tar");
  ASSERT_TRUE(WaitFor([&] { return !Output(get, "archive").IsEmpty(); }));
  const kinds::PackageArchiveV1 archive = Archive(Output(get, "archive"));
  // Equal inodes mean that both paths name one file. With a copy, the append below would not reach
  // the storage and the refusal could not be tested, so the test is skipped.
  struct stat a {}, b {};
  ASSERT_EQ(::stat((local_ + "/tool.tar").c_str(), &a), 0);
  ASSERT_EQ(::stat((root_ + "/" + archive.meta.Path).c_str(), &b), 0);
  if (a.st_ino != b.st_ino) GTEST_SKIP() << "the storage got a copy, not a link";
  // Appending leaves the original tar stream whole, so unpacking alone would succeed. The 4096
  // extra bytes change just the hash, which makes the hash comparison the one thing that can
  // refuse the archive.
  std::ofstream(local_ + "/tool.tar", std::ios::binary | std::ios::app) << std::string(4096, 'x');

  const ResourceID install = Install(archive.ID());
  ASSERT_TRUE(WaitFor([&] { return !ErrorOf(archive.ID()).empty(); }));
  EXPECT_NE(ErrorOf(archive.ID()).find("does not match the hash recorded at its download"),
            std::string::npos)
      << ErrorOf(archive.ID());
  EXPECT_TRUE(Output(install, "package").IsEmpty());
  // A refused archive must leave no directory behind either, since it could be mistaken for an
  // installed package.
  EXPECT_FALSE(fs::exists(root_ + "/" + installedLocation("main", "tool.tar", "." + install.PathString())));
}

TEST_F(PackageWork, AHostileArchiveStaysInsideItsDirectory) {
  // Names that climb out, an absolute name, a link out and a set-user-ID
  // file.
  TempDir made;
  // Written entry by entry with Python's tarfile, because makeArchive packs real files and cannot
  // produce names such as ../../climbed.
  const std::string at = made.Path() + "/evil.tar";
  const std::string script =
      "import tarfile, io\n"
      "t = tarfile.open('" + at + "', 'w')\n"
      "def add(name, data=b'x', mode=0o644, kind=tarfile.REGTYPE, link=''):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
      "    i.mode = mode; i.type = kind; i.linkname = link\n"
      "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
      "add('package.sw.json', b'{}')\n"
      "add('suid', mode=0o4755)\n"
      "add('../../climbed')\n"
      "add('/abs-escape')\n"
      "add('out', kind=tarfile.SYMTYPE, link='" + dir_.Path() + "')\n"
      "add('out/through-link')\n"
      "t.close()\n";
  // The script is passed within double quotes, so the Python code must keep to single quotes.
  // Without python3 on the PATH the test stops here.
  ASSERT_EQ(std::system(("python3 -c \"" + script + "\"").c_str()), 0);
  writeFile(local_ + "/evil.tar", ReadFile(at));
  StartController();
  const ResourceID get = Get("main", "evil.tar");
  ASSERT_TRUE(WaitFor([&] { return !Output(get, "archive").IsEmpty(); }));
  const ResourceID archive = Output(get, "archive");
  const ResourceID install = Install(archive);
  // Either outcome is accepted, an installation or a refusal. What counts is where files end up,
  // so the checks below hold in both cases.
  ASSERT_TRUE(WaitFor([&] { return !Output(install, "package").IsEmpty() || !ErrorOf(archive).empty(); }));
  // This is where out/through-link would land if the unpacking followed the link named out, which
  // points at the test's directory.
  EXPECT_FALSE(fs::exists(dir_.Path() + "/through-link"));
  // Where two steps up lead depends on how deep the installation directory lies, so the climbing
  // name is looked for at three levels: the test's directory, the storage root and installed.
  EXPECT_FALSE(fs::exists(dir_.Path() + "/climbed"));
  EXPECT_FALSE(fs::exists(root_ + "/climbed"));
  EXPECT_FALSE(fs::exists(root_ + "/installed/climbed"));
  EXPECT_FALSE(fs::exists("/abs-escape"));
  const std::string suid = root_ + "/" + installedLocation("main", "evil.tar", "." + install.PathString()) + "/suid";
  struct stat st {};
  // The file is absent if the archive was refused. If it was unpacked, its recorded mode 4755 must
  // have lost the set-user-ID bit; 0755 would pass.
  if (::stat(suid.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  }
}

TEST(PackageRemoval, OnlyPathsStrictlyInsideTheRootGo) {
  struct Case {
    const char* meta;
    const char* want;  // "" when nothing may be removed
  };
  // Paths are judged after normalising. installed/.. becomes the root itself and is refused, as
  // are the empty path and the dot. ../packages-other/x becomes /srv/packages-other/x, which
  // begins with the text /srv/packages but is not inside it, so a bare prefix comparison would not
  // do.
  const Case cases[] = {
      {"installed/main/tool.0x2A", "/srv/packages/installed/main/tool.0x2A"},
      {"archives/main/../main/a.tgz", "/srv/packages/archives/main/a.tgz"},
      {"", ""},
      {".", ""},
      {"installed/..", ""},
      {"../other", ""},
      {"installed/../../other", ""},
      {"/", ""},
      {"../packages-other/x", ""},
  };
  // A relative root is compared as it is written.
  EXPECT_EQ(removableLocation("pkgs", "installed/a"), "pkgs/installed/a");
  // The leading ./ is dropped and the result stays relative. In the next check
  // pkgs/installed/../.. reduces to the current directory, which is above the root, so nothing may
  // be removed.
  EXPECT_EQ(removableLocation("./pkgs", "installed/a"), "pkgs/installed/a");
  EXPECT_EQ(removableLocation("pkgs", "installed/../.."), "");
  for (const auto& c : cases) {
    EXPECT_EQ(removableLocation("/srv/packages", c.meta), c.want) << c.meta;
    // A trailing slash on the root must change neither the decision nor the returned path.
    EXPECT_EQ(removableLocation("/srv/packages/", c.meta), c.want) << c.meta << " (root with a slash)";
  }
}

TEST_F(PackageWork, DeletedResourcesTakeTheirFilesButNeverExternalOnes) {
  const std::string external = dir_.Path() + "/external";
  writeFile(external + "/bin/tool", "x");
  writeFile(dir_.Path() + "/outside/keep", "k");
  StartController();

  // Software already on the machine: recorded as it is, never touched.
  ResourceID use;
  // Built by hand because settings is a JSON object, while Request writes its inputs as JSON
  // strings. Entering the root in roots_ makes Remove work for this request as well.
  Write("test.use", [&](qxapi::Tx& tx) -> kxerr::Error {
    ResourceID root = tx.CreateRoot({"test/packagectlRoot", "1"});
    ResourceID r = tx.CreateStruct(kinds::PackageUseV1Type, {});
    const std::string settings = R"({"path":")" + external + R"(","descriptor":"e30=","origin":{"registry":"sys"}})";
    tx.SetFieldToResource(r.FieldID("settings"), tx.CreateValue(kinds::JsonV1Type, {.Data = settings}));
    tx.LockInputs(r);
    tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(root.FieldID("keep"), r);
    use = tx.ToPersistentID(r).value();
    roots_[use] = tx.ToPersistentID(root).value();
    return {};
  });
  ASSERT_TRUE(WaitFor([&] { return !Output(use, "package").IsEmpty(); }));
  const kinds::InstalledPackageV1 ext = Installed(Output(use, "package"));
  EXPECT_TRUE(ext.meta.IsExternal);
  EXPECT_EQ(ext.meta.Path, external);

  // Installed packages as the controller records them, kept by a root of
  // the test's own so that deleting it deletes them: the metadata paths
  // decide. (Value results, archives and executables, outlive their
  // holders in the core, so only the path table covers them here.)
  struct Made {
    const char* what;
    std::string path;  // metadata path
    bool external;
    std::string file;  // what exists before the deletion
    bool goes;
  };
  // One path may go and four must stay: an external one, one beside the root, and two that resolve
  // to the root itself. For the last two, the file stays directly under the root would vanish if
  // the root were removed.
  const std::vector<Made> made = {
      {"installed", "installed/main/tool.0x1", false, root_ + "/installed/main/tool.0x1/bin/later", true},
      {"installed", external, true, external + "/bin/tool", false},
      {"installed", "../outside", false, dir_.Path() + "/outside/keep", false},
      {"installed", "installed/..", false, root_ + "/stays", false},
      {"installed", "", false, root_ + "/stays", false},
  };
  // Written before the resources exist, so a file missing later was removed by the controller and
  // was not merely never there.
  for (const auto& m : made) writeFile(m.file, "f");
  ResourceID holder;
  Write("test.results", [&](qxapi::Tx& tx) -> kxerr::Error {
    ResourceID root = tx.CreateRoot({"test/packagectlRoot", "1"});
    // Counts within the closure, so a repeated transaction starts again with keep0.
    int i = 0;
    for (const auto& m : made) {
      ResourceID target;
      if (std::string(m.what) == "installed") {
        kinds::InstalledPackageV1Meta meta;
        meta.Path = m.path;
        meta.IsExternal = m.external;
        auto p = kinds::CreateInstalledPackageV1(tx, {}, meta, "{}");
        if (!p) return p.error();
        tx.LockInputs(p->id);
        tx.LockOutputs(p->id);
        target = p->id;
      } else if (std::string(m.what) == "archive") {
        kinds::PackageArchiveV1Meta meta;
        meta.Path = m.path;
        meta.IsExternal = m.external;
        auto a = kinds::CreatePackageArchiveV1(tx, {}, meta, "");
        if (!a) return a.error();
        target = a->id;
      } else {
        auto e = kinds::CreateExecutableInfoV1(tx, {"", "tool"}, {m.path.empty() ? "x/../.." : m.path, "main"});
        if (!e) return e.error();
        target = e->id;
      }
      const std::string field = "keep" + std::to_string(i++);
      tx.CreateField(root.FieldID(field), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID(field), target);
    }
    holder = tx.ToPersistentID(root).value();
    return {};
  });
  // Deleting the one holder lets the five packages of the table go together; the PackageUse result
  // follows through its own root.
  Write("test.remove", [&](qxapi::Tx& tx) {
    tx.RemoveResource(holder);
    return kxerr::Error{};
  });
  Remove(use);
  // The files that must go are awaited first. Whether the others stay can be judged just after the
  // controller has handled the deletions, which the record counts and the barrier below establish.
  for (const auto& m : made) {
    if (m.goes) {
      EXPECT_TRUE(WaitFor([&] { return !fs::exists(m.file); })) << m.what << " " << m.path;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return Records("skipping external software removal") == 2; }))
      << "the PackageUse's and the test's";
  // Five packages from the table and one from the PackageUse. The record is counted for external
  // and refused paths too, so it shows that a deletion was handled, not that files were removed.
  ASSERT_TRUE(WaitFor([&] { return Records("removing installed package (not necessary any more)") == 6; }));
  ASSERT_NO_FATAL_FAILURE(Barrier());
  for (const auto& m : made) {
    if (!m.goes) {
      EXPECT_TRUE(fs::exists(m.file)) << m.what << " " << m.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(root_)) << "the root itself stays";
}

TEST_F(PackageWork, ADeletionCancelsUnfinishedWorkAndLeavesCommittedFiles) {
  StartController();
  // During the download: cancelled, nothing written, the partial file gone.
  const ResourceID stalled = Get("web", "stall.tgz");
  // The unfinished download is written at its final location, which can be computed from the
  // request's id before there is any result.
  const std::string partial = root_ + "/" + ArchiveLocation("web", "stall.tgz", "." + stalled.PathString());
  // Both conditions together place the deletion in the middle of the download: bytes were sent and
  // the file has been created.
  ASSERT_TRUE(WaitFor([&] { return http_.Stalled() && fs::exists(partial); }));
  Remove(stalled);
  ASSERT_TRUE(WaitFor([&] { return Records("package get was canceled") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(partial); }));
  const auto canceled = capture_.second->WithMessage("package get was canceled");
  // The cause has to name the deletion, since a download can also be cut short by a controller
  // stop.
  EXPECT_NE(canceled[0].Text("cause").value_or("").find("was deleted"), std::string::npos);
  // A cancellation must not be reported as a failed download as well.
  EXPECT_EQ(Records("failed to get package for PackageGet request"), 0u);
  // Lets the waiting handler end now instead of after its 20 seconds.
  http_.Release();

  // After the result: the archive file stays with its resource.
  writeFile(local_ + "/tool.tar", makeArchive({{"package.sw.json", "{}"}}, false));
  const ResourceID done = Get("main", "tool.tar");
  ASSERT_TRUE(WaitFor([&] { return !Output(done, "archive").IsEmpty(); }));
  Remove(done);
  // One record for the stalled request and one for the finished one. This message also comes for a
  // request whose work was already done, unlike the one counted above, which stands for work cut
  // short.
  ASSERT_TRUE(WaitFor([&] { return Records("package get request was canceled") == 2; }));
  for (const auto& r : capture_.second->WithMessage("cancelling PackageGet request")) {
    // The stalled request has a record under the same message, so records are matched by id. A
    // record without a cause counts as an empty text and passes.
    if (r.Text("packageGetID") == done.String()) {
      EXPECT_EQ(r.Text("cause").value_or("").find("was deleted"), std::string::npos)
          << "a committed download is not cancelled";
    }
  }
}

TEST_F(PackageWork, DeletionsDuringAnInstallationAndAOneStepRequest) {
  StartController();
  // An installation that reads from a pipe the test holds open: it stalls
  // until the test writes again.
  const std::string fifo = dir_.Path() + "/stall.tgz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for writing blocks until somebody opens it for reading, so this needs a thread
  // of its own: the reader is the installation requested further down.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);  // opens once the installation does
    const std::string tgz = makeArchive({{"package.sw.json", "{}"}}, true);
    // Ten bytes are the gzip header, as in the stalled HTTP response. The flush pushes them into
    // the pipe, and the installation then waits for the rest.
    out << tgz.substr(0, 10) << std::flush;
    // The rest is sent after the cancellation was logged, which frees the installation's blocked
    // read so that it can notice the cancellation. If the wait runs out, the rest is written
    // anyway and the thread ends.
    WaitFor([&] { return Records("cancelling package install request") > 0; });
    out << tgz.substr(10) << std::flush;
  });
  ResourceID archive;
  Write("test.archive", [&](qxapi::Tx& tx) -> kxerr::Error {
    kinds::PackageArchiveV1Meta meta;
    // Marked external, the archive is read at this absolute path instead of below the packages
    // root, which is what lets a pipe stand in for a stored file.
    meta.Path = fifo;
    meta.IsExternal = true;
    // The registry and the name given here are what the installed location below is computed from.
    meta.Origin = {"main", "", "stall.tgz"};
    auto a = kinds::CreatePackageArchiveV1(tx, {}, meta, "");
    if (!a) return a.error();
    ResourceID root = tx.CreateRoot({"test/packagectlRoot", "1"});
    tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
    // The archive has a root of its own, apart from the install request's, so it outlives the
    // deletion and its error can still be read.
    tx.SetFieldToResource(root.FieldID("keep"), a->id);
    archive = tx.ToPersistentID(a->id).value();
    return {};
  });
  const ResourceID install = Install(archive);
  const std::string dir = root_ + "/" + installedLocation("main", "stall.tgz", "." + install.PathString());
  // The directory appears when the unpacking has begun, so the deletion meets a running
  // installation and not a queued one.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir); }));
  Remove(install);
  // The writer ends once it has seen the cancellation logged and has sent the rest of the archive.
  writer.join();
  ASSERT_TRUE(WaitFor([&] { return Records("package install was canceled") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir); })) << "the partly unpacked directory goes";
  EXPECT_EQ(ErrorOf(archive), "") << "a cancellation writes no error";
  EXPECT_TRUE(fs::exists(fifo)) << "an external archive is only read";

  // A one-step request whose download stalls.
  const ResourceID bin = Request(kinds::BinaryGetV1Type, {{"registry", "web"}, {"package", "stall.tgz"}});
  // A one-step request unpacks straight into a directory derived from its own id, with no stored
  // archive in between; the first part of the pair is that directory relative to the root.
  const std::string binDir = root_ + "/" + uniquePackageLocation(bin, "stall.tgz").first;
  ASSERT_TRUE(WaitFor([&] { return http_.Stalled() && fs::exists(binDir); }));
  Remove(bin);
  ASSERT_TRUE(WaitFor([&] { return Records("package get was canceled") == 1; }))
      << [&] {
           // Evaluated only if the wait fails; it gathers the errors of failed one-step downloads
           // to show what happened instead of a cancellation.
           std::string all;
           for (const auto& r : capture_.second->WithMessage("failed to get package for BinaryGet request"))
             all += r.Text("error").value_or("") + "\n";
           return all;
         }();
  const auto canceled = capture_.second->WithMessage("package get was canceled");
  EXPECT_NE(canceled[0].Text("cause").value_or("").find("BinaryGet resource"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(binDir); }));
  // The same server now answers stall.tgz with a 404, so the remaining steps use the local
  // registry.
  http_.Release();

  // Deleted right after their results: nothing is cancelled, the files stay
  // with the resources that record them.
  writeFile(local_ + "/tool.tgz", makeArchive({{"package.sw.json", "{}"}}, true));
  const ResourceID get = Get("main", "tool.tgz");
  ASSERT_TRUE(WaitFor([&] { return !Output(get, "archive").IsEmpty(); }));
  const ResourceID done = Install(Output(get, "archive"));
  const ResourceID oneStep = Request(kinds::BinaryGetV1Type, {{"registry", "main"}, {"package", "tool.tgz"}});
  // Both results must be committed before the deletions, otherwise these would cancel running work
  // and the counts below would rise.
  ASSERT_TRUE(WaitFor([&] { return !Output(done, "package").IsEmpty() && !Output(oneStep, "executable").IsEmpty(); }));
  const std::string installedDir = root_ + "/" + Installed(Output(done, "package")).meta.Path;
  const std::string oneStepDir = root_ + "/" + uniquePackageLocation(oneStep, "tool.tgz").first;
  Remove(done);
  Remove(oneStep);
  // The interrupted installation from the first part and the finished one deleted just now.
  ASSERT_TRUE(WaitFor([&] { return Records("package install request was canceled") == 2; }));
  // Fits two one-step requests, each announced when made and again when deleted. The comparison is
  // at least, so additional notifications do no harm.
  ASSERT_TRUE(WaitFor([&] { return Records("new binary get request") >= 4; }));
  ASSERT_NO_FATAL_FAILURE(Barrier());
  // Still the single records from the first two parts: deleting finished requests added none. The
  // barrier makes this final, as the deletions have been handled by then.
  EXPECT_EQ(Records("package install was canceled"), 1u);
  EXPECT_EQ(Records("package get was canceled"), 1u);
  EXPECT_TRUE(fs::exists(installedDir + "/package.sw.json"));
  EXPECT_TRUE(fs::exists(oneStepDir + "/package.sw.json"));
}

TEST_F(PackageWork, OneStepDownloadAndItsExecutable) {
  writeFile(local_ + "/tool-" + shared::OSName() + ".tgz",
            makeArchive({{"bin/tool", "one-step"}}, true));
  StartController();
  // Here the placeholder is written with a dollar sign, unlike in the PackageGet test. The archive
  // has no package.sw.json, which a one-step download does not need.
  const ResourceID bin = Request(kinds::BinaryGetV1Type, {{"registry", "main"}, {"package", "tool-${os}.tgz"}});
  ASSERT_TRUE(WaitFor([&] { return !Output(bin, "executable").IsEmpty() || !ErrorOf(bin).empty(); }));
  ASSERT_EQ(ErrorOf(bin), "");
  const ResourceID exeID = Output(bin, "executable");
  auto exe = Read<kinds::ExecutableInfoV1>([&](qxapi::Tx& tx) {
    auto e = kinds::GetExecutableInfoV1(tx, exeID, std::nullopt);
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e ? e->record : kinds::ExecutableInfoV1{};
  });
  // The request gave no path within the package, so the record has an empty one; where the files
  // are is told by meta.Path, relative to the storage root.
  EXPECT_EQ(exe.data.Path, "");
  EXPECT_EQ(exe.data.PackageName, "tool-" + shared::OSName() + ".tgz");
  EXPECT_EQ(exe.meta.OriginRegistry, "main");
  EXPECT_EQ(ReadFile(root_ + "/" + exe.meta.Path + "/bin/tool"), "one-step");

  // A registry failure names the package and the registry.
  const ResourceID missing = Request(kinds::BinaryGetV1Type, {{"registry", "main"}, {"package", "none.tgz"}});
  ASSERT_TRUE(WaitFor([&] { return !ErrorOf(missing).empty(); }));
  // Just the beginning is fixed, because the rest of the text comes from the registry.
  EXPECT_TRUE(ErrorOf(missing).starts_with("failed to get package \"none.tgz\" from registry \"main\": "))
      << ErrorOf(missing);

  // Deleting the request after its result keeps the directory: it belongs
  // to the executable now.
  Remove(bin);
  // Two requests made and one deleted account for three, so at this point the deletion has reached
  // the controller.
  ASSERT_TRUE(WaitFor([&] { return Records("new binary get request") >= 3; }));
  ASSERT_NO_FATAL_FAILURE(Barrier());
  EXPECT_TRUE(fs::exists(root_ + "/" + exe.meta.Path + "/bin/tool"));
}

TEST_F(PackageWork, ARestartResumesInterruptedDownloads) {
  writeFile(local_ + "/tool.tar", makeArchive({{"package.sw.json", "{}"}}, false));
  // Requests made while no controller runs: at its start, only the restore
  // pass can take them up. A first start registers the kinds' schemas.
  StartController();
  StopController();
  const ResourceID get = Get("main", "tool.tar");
  const ResourceID gone = Get("nowhere", "tool.tar");
  // Waits until the core itself reports the request ready, while no controller runs. The next
  // start then meets it as existing work.
  ASSERT_TRUE(WaitFor([&] {
    return Read<bool>([&](qxapi::Tx& tx) {
      auto info = tx.GetResource(get, false);
      return info && info->ResourceReady;
    });
  }));
  StartController();
  ASSERT_TRUE(WaitFor([&] { return !Output(get, "archive").IsEmpty(); }));
  EXPECT_EQ(Archive(Output(get, "archive")).meta.Path, ArchiveLocation("main", "tool.tar", "." + get.PathString()));
  ASSERT_TRUE(WaitFor([&] { return !ErrorOf(gone).empty(); }));
  EXPECT_EQ(ErrorOf(gone), "registry \"nowhere\" is not found in packageLoader controller configuration");
  size_t runs = 0;
  // Each run of the request leaves such a record when it ends, so a second run, started by the
  // notification still queued from its creation, would make the count 2.
  for (const auto& r : capture_.second->WithMessage("cancelling PackageGet request"))
    runs += r.Text("packageGetID") == get.String();
  EXPECT_EQ(runs, 1u) << "the queued notification of a restored request starts nothing again";
  StopController();

  // A download a stop cut short is taken up by the next start.
  const std::string body = makeArchive({{"package.sw.json", "{}"}}, true);
  // The body is not served yet: until Release the server checks for the stalling name before it
  // looks into its files. Afterwards the same name delivers this archive.
  http_.Put("stall.tgz", body);
  StartController();
  const ResourceID stalled = Get("web", "stall.tgz");
  ASSERT_TRUE(WaitFor([&] { return http_.Stalled(); }));
  StopController();
  // The stop must leave the request without a result or an error, because an answered request
  // would not be taken up again.
  EXPECT_TRUE(Output(stalled, "archive").IsEmpty());
  EXPECT_EQ(ErrorOf(stalled), "") << "a stop writes no error";
  // Released before the start, so the new download gets the whole body and does not stall again.
  http_.Release();
  StartController();
  ASSERT_TRUE(WaitFor([&] { return !Output(stalled, "archive").IsEmpty() || !ErrorOf(stalled).empty(); }));
  EXPECT_EQ(ErrorOf(stalled), "");
  const kinds::PackageArchiveV1 resumed = Archive(Output(stalled, "archive"));
  // The hash of the complete body shows that the few bytes left by the interrupted download did
  // not end up in the new file.
  EXPECT_EQ(resumed.data.Hash, sha256(body));
  EXPECT_EQ(ReadFile(root_ + "/" + resumed.meta.Path), body) << "the same location, written anew";
}

}  // namespace
}  // namespace orvane::packagectl::softctl

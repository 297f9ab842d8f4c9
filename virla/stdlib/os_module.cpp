// The os module: the environment, identity, files and directories of the
// server process. Failures of the system come back to scripts as Error
// values in the form "<op> <path>: <reason>".
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/kxos/kxos.h"
#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/members.h"
#include "virla/stdlib/os_objects.h"
#include "virla/time_value.h"
#include "virla/values.h"

extern char** environ;

namespace orvane::virla::stdlib {
namespace {

using Args = std::span<const Obj>;

constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeSocket = 1u << 24;
constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeCharDevice = 1u << 21;
constexpr uint32_t kModeSticky = 1u << 20;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
#error "no arch name for this processor"
#endif

kxerr::Error PathFailure(const char* op, Text path) { return kxos::PathErrno(op, path, errno); }

kxerr::Error PathResult(int rc, const char* op, Text path) {
  return rc == 0 ? kxerr::Error() : PathFailure(op, path);
}

kxerr::Error LinkResult(int rc, const char* op, Text old_path, Text new_path) {
  return rc == 0 ? kxerr::Error() : kxos::LinkError(op, old_path, new_path, kxos::LastError());
}

kxerr::Error Remove(Text path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR on every system, which shows that unlink's
  // error is the real one.
  const int err = errno == ENOTDIR ? unlink_err : errno;
  return kxos::PathErrno("remove", path, err);
}

kxerr::Error MkdirAll(Text path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kxos::PathErrno("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t parent_end = end;
  while (parent_end > 0 && path[parent_end - 1] != '/') --parent_end;
  while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end > 0) {
    if (auto err = MkdirAll(path.substr(0, parent_end), mode)) return err;
  }
  if (::mkdir(path.c_str(), FromPortableMode(mode)) == 0) return {};
  const int err = errno;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return kxos::PathErrno("mkdir", path, err);
}

kxerr::Error RemoveAll(Text path) {
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return kxos::PathErrno("unlinkat", path, ec.value());
  return {};
}

kx::Result<std::string> Getwd() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return kx::Err(kxerr::New("getwd: " + kxos::ErrnoText(errno)));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

kx::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return kx::Err(kxerr::New("hostname: " + kxos::ErrnoText(errno)));
  return std::string(buf);
}

kx::Result<std::string> Readlink(Text path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return kx::Err(PathFailure("readlink", path));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

kx::Result<Ints> Getgroups() {
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return kx::Err(kxerr::New("getgroups: " + kxos::ErrnoText(errno)));
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  if (got < 0) return kx::Err(kxerr::New("getgroups: " + kxos::ErrnoText(errno)));
  return Ints(groups.begin(), groups.begin() + got);
}

kxerr::Error Setenv(Text key, Text value) {
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return kxerr::New("setenv: invalid argument");
  }
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) return kxerr::New("setenv: " + kxos::ErrnoText(errno));
  return {};
}

kxerr::Error Unsetenv(Text key) {
  if (key.find('=') != std::string::npos) return kxerr::New("unsetenv: invalid argument");
  if (!key.empty()) ::unsetenv(key.c_str());
  return {};
}

Strings Environ() {
  Strings out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace

kx::Result<std::string> LookPath(const std::string& file) {
  const auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (file.find('/') != std::string::npos) {
    if (executable(file)) return file;
    struct stat st {};
    const int err = ::stat(file.c_str(), &st) != 0 ? errno : EACCES;
    return kx::Err(kxerr::New("exec: \"" + file + "\": " + kxos::ErrnoText(err)));
  }
  const char* path_var = std::getenv("PATH");
  std::string path = path_var != nullptr ? path_var : "";
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (!file.empty() && executable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return kx::Err(kxerr::New("exec: \"" + file + "\": executable file not found in $PATH"));
}

namespace {

// One-argument members whose argument is a text by ToString.
std::optional<std::string> TextArg(Args args, size_t i, kxerr::Error& err, const char* name) {
  auto text = ToString(args[i]);
  if (!text) err = ErrInvalidArgumentType::Make(name, "string(compatible)", args[i]->TypeName());
  return text;
}

ObjResult StringResult(std::string s) {
  if (static_cast<int64_t>(s.size()) > MaxStringLen) return kx::Err(ErrStringLimit);
  return NewString(std::move(s));
}

ObjResult OsArgs(Args args) {
  if (!args.empty()) return kx::Err(ErrWrongNumArguments);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<Obj> items;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(NewString(text.substr(start, end - start)));
    start = end + 1;
  }
  return Obj(MakeRef<Array>(std::move(items)));
}

ObjResult LookupEnv(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto name = TextArg(args, 0, err, "first");
  if (!name) return kx::Err(err);
  const char* value = std::getenv(name->c_str());
  if (value == nullptr) return FalseValue;
  return StringResult(value);
}

bool IsSpecialName(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return (c >= '0' && c <= '9');
  }
}

bool IsShellNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" at s[0..]: the name and the bytes it takes, or a
// name taken as empty over w bytes.
std::pair<std::string, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialName(s[1]) && s[2] == '}') return {std::string(s.substr(1, 1)), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') return {std::string(s.substr(1, i - 1)), i + 1};
    }
    return {"", 1};  // "${" without a closing brace
  }
  if (IsSpecialName(s[0])) return {std::string(s.substr(0, 1)), 1};
  size_t i = 0;
  while (i < s.size() && IsShellNameChar(s[i])) ++i;
  return {std::string(s.substr(0, i)), i};
}

ObjResult ExpandEnv(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto text = TextArg(args, 0, err, "first");
  if (!text) return kx::Err(err);
  const std::string_view s = *text;
  std::string out;
  int64_t substituted = 0;
  bool over = false;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    auto [name, w] = ShellName(s.substr(j + 1));
    if (name.empty() && w > 0) {
      // "${}" and an unclosed "${" go; a "$" before anything else stays.
      out.append(s.substr(i, j - i));
      i = j + 1 + w;
      j += w;
      continue;
    }
    if (name.empty()) continue;
    out.append(s.substr(i, j - i));
    if (!over) {
      const char* value = std::getenv(name.c_str());
      const std::string_view v = value != nullptr ? value : "";
      substituted += static_cast<int64_t>(v.size());
      if (substituted > MaxStringLen) {
        over = true;
      } else {
        out.append(v);
      }
    }
    j += w;
    i = j + 1;
  }
  if (over) return kx::Err(ErrStringLimit);
  out.append(s.substr(std::min(i, s.size())));
  return StringResult(std::move(out));
}

ObjResult Stat(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto path = TextArg(args, 0, err, "first");
  if (!path) return kx::Err(err);
  return StatResult(*path);
}

ObjResult ReadFile(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto path = TextArg(args, 0, err, "first");
  if (!path) return kx::Err(err);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wrapError(PathFailure("open", *path));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return wrapError(kxos::PathErrno("read", *path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (static_cast<int64_t>(data.size()) > MaxBytesLen) return kx::Err(ErrBytesLimit);
  return NewBytes(std::move(data));
}

ObjResult OpenFile(const std::string& path, int flags, uint32_t perm) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, FromPortableMode(perm));
  if (fd < 0) return wrapError(PathFailure("open", path));
  return makeOSFile(fd, path);
}

ObjResult Create(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto path = TextArg(args, 0, err, "first");
  if (!path) return kx::Err(err);
  return OpenFile(*path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

ObjResult Open(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto path = TextArg(args, 0, err, "first");
  if (!path) return kx::Err(err);
  return OpenFile(*path, O_RDONLY, 0);
}

ObjResult OpenFileMember(Args args) {
  if (args.size() != 3) return kx::Err(ErrWrongNumArguments);
  kxerr::Error err;
  auto path = TextArg(args, 0, err, "first");
  if (!path) return kx::Err(err);
  auto flags = ToInt(args[1]);
  if (!flags) return kx::Err(ErrInvalidArgumentType::Make("second", "int(compatible)", args[1]->TypeName()));
  auto perm = ToInt(args[2]);
  if (!perm) return kx::Err(ErrInvalidArgumentType::Make("third", "int(compatible)", args[2]->TypeName()));
  return OpenFile(*path, static_cast<int>(*flags), static_cast<uint32_t>(*perm));
}

Obj M(const char* name, NativeFunction fn) { return NewMember(name, std::move(fn)); }

}  // namespace

uint32_t ToPortableMode(mode_t mode) {
  uint32_t m = mode & 0777;
  switch (mode & S_IFMT) {
    case S_IFBLK: m |= kModeDevice; break;
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFDIR: m |= kModeDir; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;
  }
  if ((mode & S_ISUID) != 0) m |= kModeSetuid;
  if ((mode & S_ISGID) != 0) m |= kModeSetgid;
  if ((mode & S_ISVTX) != 0) m |= kModeSticky;
  return m;
}

mode_t FromPortableMode(uint32_t mode) {
  mode_t m = mode & 0777;
  if ((mode & kModeSetuid) != 0) m |= S_ISUID;
  if ((mode & kModeSetgid) != 0) m |= S_ISGID;
  if ((mode & kModeSticky) != 0) m |= S_ISVTX;
  return m;
}

Obj StatResult(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return wrapError(PathFailure("stat", path));
  // The last element, trailing slashes ignored.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = path.rfind('/', end - 1);
  std::string name = end == 1 && path[0] == '/' ? "/" : path.substr(start == std::string::npos ? 0 : start + 1,
                                                                     end - (start == std::string::npos ? 0 : start + 1));
  return Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
      {"name", NewString(std::move(name))},
      {"mtime", NewTime(TimeUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)))},
      {"size", NewInt(st.st_size)},
      {"mode", NewInt(ToPortableMode(st.st_mode))},
      {"directory", BoolValue(S_ISDIR(st.st_mode))},
  }));
}

const Ref<ObjectMap>& osModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"platform", NewString("linux")},
      {"arch", NewString(kArch)},
      {"o_rdonly", NewInt(O_RDONLY)},
      {"o_wronly", NewInt(O_WRONLY)},
      {"o_rdwr", NewInt(O_RDWR)},
      {"o_append", NewInt(O_APPEND)},
      {"o_create", NewInt(O_CREAT)},
      {"o_excl", NewInt(O_EXCL)},
      {"o_sync", NewInt(O_SYNC)},
      {"o_trunc", NewInt(O_TRUNC)},
      {"mode_dir", NewInt(kModeDir)},
      {"mode_append", NewInt(1u << 30)},
      {"mode_exclusive", NewInt(1u << 29)},
      {"mode_temporary", NewInt(1u << 28)},
      {"mode_symlink", NewInt(kModeSymlink)},
      {"mode_device", NewInt(kModeDevice)},
      {"mode_named_pipe", NewInt(kModeNamedPipe)},
      {"mode_socket", NewInt(kModeSocket)},
      {"mode_setuid", NewInt(kModeSetuid)},
      {"mode_setgui", NewInt(kModeSetgid)},
      {"mode_char_device", NewInt(kModeCharDevice)},
      {"mode_sticky", NewInt(kModeSticky)},
      {"mode_type", NewInt(2401763328)},
      {"mode_perm", NewInt(0777)},
      {"path_separator", NewChar('/')},
      {"path_list_separator", NewChar(':')},
      {"dev_null", NewString("/dev/null")},
      {"seek_set", NewInt(SEEK_SET)},
      {"seek_cur", NewInt(SEEK_CUR)},
      {"seek_end", NewInt(SEEK_END)},

      {"args", M("args", OsArgs)},
      {"chdir", M("chdir", FuncASRE([](Text p) { return PathResult(::chdir(p.c_str()), "chdir", p); }))},
      {"chmod", M("chmod", osFuncASFmRE([](Text p, uint32_t mode) {
                    return PathResult(::chmod(p.c_str(), FromPortableMode(mode)), "chmod", p);
                  }))},
      {"chown", M("chown", FuncASIIRE([](Text p, int64_t uid, int64_t gid) {
                    return PathResult(::chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), "chown", p);
                  }))},
      {"clearenv", M("clearenv", FuncAR([] { ::clearenv(); }))},
      {"environ", M("environ", FuncARSs(Environ))},
      {"exit", M("exit", FuncAIR([](int64_t code) {
                   std::fflush(nullptr);
                   ::_exit(static_cast<int>(code));
                 }))},
      {"expand_env", M("expand_env", ExpandEnv)},
      {"getegid", M("getegid", FuncARI([] { return static_cast<int64_t>(::getegid()); }))},
      {"getenv", M("getenv", FuncASRS([](Text key) {
                     const char* v = std::getenv(key.c_str());
                     return std::string(v != nullptr ? v : "");
                   }))},
      {"geteuid", M("geteuid", FuncARI([] { return static_cast<int64_t>(::geteuid()); }))},
      {"getgid", M("getgid", FuncARI([] { return static_cast<int64_t>(::getgid()); }))},
      {"getgroups", M("getgroups", FuncARIsE(Getgroups))},
      {"getpagesize", M("getpagesize", FuncARI([] { return static_cast<int64_t>(::getpagesize()); }))},
      {"getpid", M("getpid", FuncARI([] { return static_cast<int64_t>(::getpid()); }))},
      {"getppid", M("getppid", FuncARI([] { return static_cast<int64_t>(::getppid()); }))},
      {"getuid", M("getuid", FuncARI([] { return static_cast<int64_t>(::getuid()); }))},
      {"getwd", M("getwd", FuncARSE(Getwd))},
      {"hostname", M("hostname", FuncARSE(Hostname))},
      {"lchown", M("lchown", FuncASIIRE([](Text p, int64_t uid, int64_t gid) {
                     return PathResult(::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), "lchown",
                                       p);
                   }))},
      {"link", M("link", FuncASSRE([](Text o, Text n) { return LinkResult(::link(o.c_str(), n.c_str()), "link", o, n); }))},
      {"lookup_env", M("lookup_env", LookupEnv)},
      {"mkdir", M("mkdir", osFuncASFmRE([](Text p, uint32_t mode) {
                    return PathResult(::mkdir(p.c_str(), FromPortableMode(mode)), "mkdir", p);
                  }))},
      {"mkdir_all", M("mkdir_all", osFuncASFmRE(MkdirAll))},
      {"readlink", M("readlink", FuncASRSE(Readlink))},
      {"remove", M("remove", FuncASRE(Remove))},
      {"remove_all", M("remove_all", FuncASRE(RemoveAll))},
      {"rename", M("rename", FuncASSRE([](Text o, Text n) {
                     return LinkResult(::rename(o.c_str(), n.c_str()), "rename", o, n);
                   }))},
      {"setenv", M("setenv", FuncASSRE(Setenv))},
      {"symlink", M("symlink", FuncASSRE([](Text o, Text n) {
                      return LinkResult(::symlink(o.c_str(), n.c_str()), "symlink", o, n);
                    }))},
      {"temp_dir", M("temp_dir", FuncARS(TempDir))},
      {"truncate", M("truncate", FuncASI64RE([](Text p, int64_t size) {
                       return PathResult(::truncate(p.c_str(), static_cast<off_t>(size)), "truncate", p);
                     }))},
      {"unsetenv", M("unsetenv", FuncASRE(Unsetenv))},
      {"create", M("create", Create)},
      {"open", M("open", Open)},
      {"open_file", M("open_file", OpenFileMember)},
      {"find_process", M("find_process", osFindProcess)},
      {"start_process", M("start_process", osStartProcess)},
      {"exec_look_path", M("exec_look_path", FuncASRSE(LookPath))},
      {"exec", M("exec", osExec)},
      {"stat", M("stat", Stat)},
      {"read_file", M("read_file", ReadFile)},
  }));
  return members;
}

}  // namespace orvane::virla::stdlib

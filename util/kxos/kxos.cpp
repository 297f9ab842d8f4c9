/*
 * Turns errno values and getaddrinfo codes into error nodes whose text is built once, at
 * construction. An errno takes its text from a fixed table first and from strerror_r otherwise;
 * the path and link builders put a prefix before it and keep the cause for matching. A zero code
 * or an empty cause comes out as no error. LastError and the EAI_SYSTEM case read the thread's
 * errno, so they must run before another call can change it.
 */
#include "util/kxos/kxos.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <memory>
#include <unistd.h>

namespace orvane::kxos {
namespace {

// The texts of the errnos that the system's messages show; they keep the
// lower-case forms that its callers and logs already expect.
const char* KnownText(int v) {
  // On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals EOPNOTSUPP, so a second case for either
  // alias would not compile.
  switch (v) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case ESRCH: return "no such process";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case E2BIG: return "argument list too long";
    case ENOEXEC: return "exec format error";
    case EBADF: return "bad file descriptor";
    case ECHILD: return "no child processes";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case EBUSY: return "device or resource busy";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ETXTBSY: return "text file busy";
    case EFBIG: return "file too large";
    case ENOSPC: return "no space left on device";
    case ESPIPE: return "illegal seek";
    case EROFS: return "read-only file system";
    case EMLINK: return "too many links";
    case EPIPE: return "broken pipe";
    case ERANGE: return "numerical result out of range";
    case ENAMETOOLONG: return "file name too long";
    case ENOSYS: return "function not implemented";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    case EOPNOTSUPP: return "operation not supported";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETUNREACH: return "network is unreachable";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOTCONN: return "transport endpoint is not connected";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTUNREACH: return "no route to host";
    case EDQUOT: return "disk quota exceeded";
    // Null sends MakeText on to strerror_r.
    default: return nullptr;
  }
}

std::string LowerFirst(std::string text) {
  // The range test is plain ASCII and so independent of the locale; the rest of the text keeps its
  // case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string MakeText(int v) {
  if (const char* t = KnownText(v)) return t;
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* s = strerror_r(v, buf, sizeof buf);
  // Copied while buf is still in scope, since s may point into it. A null or empty text falls back
  // to the number, as in "errno 9999".
  std::string text = s ? s : "";
  if (text.empty()) return "errno " + std::to_string(v);
  return LowerFirst(std::move(text));
}

}  // namespace

// Text() hands out a view of text_, which stays valid as long as the node lives.
ErrnoNode::ErrnoNode(int value) : value_(value), text_(MakeText(value)) {}

// Between two errno nodes the values alone decide: EEXIST does not match ENOTEMPTY, though both
// match ErrExist. The switch is reached only for targets that are not errno nodes.
bool ErrnoNode::Matches(const kxerr::Error& target) const noexcept {
  if (auto* other = dynamic_cast<const ErrnoNode*>(target.Node())) return other->value_ == value_;
  switch (value_) {
    case ENOENT: return target == ErrNotExist;
    case EEXIST:
    case ENOTEMPTY: return target == ErrExist;
    case EACCES:
    case EPERM: return target == ErrPermission;
    case ENOSYS:
    case EOPNOTSUPP: return target == ErrUnsupported;
    default: return false;
  }
}

kxerr::Error ErrnoError(int errno_value) {
  if (errno_value == 0) return {};
  return kxerr::Error(std::make_shared<ErrnoNode>(errno_value));
}

kxerr::Error LastError() { return ErrnoError(errno); }

std::string ErrnoText(int errno_value) { return MakeText(errno_value); }

// ErrnoError makes no node for 0, so 0 is free to mean that the tree holds no errno.
int ErrnoOf(const kxerr::Error& err) noexcept {
  const auto* n = kxerr::As<ErrnoNode>(err);
  return n ? n->Value() : 0;
}

std::string ResolverText(int gai_code) {
  const char* s = gai_strerror(gai_code);
  std::string text = s ? s : "";
  if (text.empty()) return "resolver error " + std::to_string(gai_code);
  return LowerFirst(std::move(text));
}

kxerr::Error ResolverError(std::string_view host, int gai_code) {
  if (gai_code == 0) return {};
  // With errno at 0 there is no system cause to wrap, so the resolver's own text for EAI_SYSTEM is
  // used below.
  if (gai_code == EAI_SYSTEM && errno != 0) return kxerr::Wrapf(LastError(), "lookup {}", host);
  return kxerr::Newf("lookup {}: {}", host, ResolverText(gai_code));
}

PathErrorNode::PathErrorNode(std::string op, std::string path, kxerr::Error cause)
    : op_(std::move(op)), path_(std::move(path)), cause_{std::move(cause)} {
  // Reads cause_[0], not the parameter cause, which the initializer list has already moved from.
  text_ = op_ + " " + path_ + ": " + std::string(cause_[0].Text());
}

kxerr::Error PathError(std::string_view op, std::string_view path, const kxerr::Error& cause) {
  // An empty cause gives an empty error, so PathErrno with errno 0 also reports success.
  if (!cause) return {};
  return kxerr::Error(std::make_shared<PathErrorNode>(std::string(op), std::string(path), cause));
}

kxerr::Error PathErrno(std::string_view op, std::string_view path, int errno_value) {
  return PathError(op, path, ErrnoError(errno_value));
}

LinkErrorNode::LinkErrorNode(std::string op, std::string old_path, std::string new_path,
                             kxerr::Error cause)
    : op_(std::move(op)), old_(std::move(old_path)), new_(std::move(new_path)), cause_{std::move(cause)} {
  text_ = op_ + " " + old_ + " " + new_ + ": " + std::string(cause_[0].Text());
}

kxerr::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                       const kxerr::Error& cause) {
  if (!cause) return {};
  return kxerr::Error(std::make_shared<LinkErrorNode>(std::string(op), std::string(old_path),
                                                      std::string(new_path), cause));
}

// Each round writes from the first byte not yet taken: if 65536 of 1048576 bytes went out, the
// next call offers the remaining 983040. On failure, written still counts the bytes taken before
// it. Empty data makes no system call, so even a bad fd gives no error.
WriteResult WriteAll(int fd, std::string_view data) {
  WriteResult r;
  while (r.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + r.written, data.size() - r.written);
    // An interrupted write that returns -1 took nothing, so the same range is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // EAGAIN from a non-blocking descriptor also ends here; there is no waiting for room.
      r.err = ErrnoError(errno);
      break;
    }
    // Without this stop, a write that takes nothing would repeat forever.
    if (n == 0) {
      r.err = kxerr::New("short write");
      break;
    }
    r.written += static_cast<size_t>(n);
  }
  return r;
}

}  // namespace orvane::kxos

// Operating-system failures as system errors: the one place where errno values
// become texts ("no such file or directory", "permission denied", ...) and where
// they meet the well-known file-system errors that callers test with kxerr::Is.
// Every function is pure; the returned errors are immutable and shareable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxos {

// Well-known file-system errors. An errno error matches them through kxerr::Is:
// ENOENT is ErrNotExist; EEXIST and ENOTEMPTY are ErrExist; EACCES and EPERM
// are ErrPermission; ENOSYS, ENOTSUP and EOPNOTSUPP are ErrUnsupported.
inline const kxerr::Error ErrInvalid = kxerr::New("invalid argument");
inline const kxerr::Error ErrPermission = kxerr::New("permission denied");
inline const kxerr::Error ErrExist = kxerr::New("file already exists");
inline const kxerr::Error ErrNotExist = kxerr::New("file does not exist");
inline const kxerr::Error ErrClosed = kxerr::New("file already closed");
inline const kxerr::Error ErrUnsupported = kxerr::New("unsupported operation");

// ErrnoNode is the error of one errno value; found with kxerr::As.
class ErrnoNode final : public kxerr::ErrorNode {
 public:
  explicit ErrnoNode(int value);
  int Value() const noexcept { return value_; }
  std::string_view Text() const noexcept override { return text_; }
  bool Matches(const kxerr::Error& target) const noexcept override;

 private:
  int value_;
  std::string text_;
};

// ErrnoError is the error of errno_value ("no such file or directory" for
// ENOENT); no error for 0. Two errors of the same errno match each other.
kxerr::Error ErrnoError(int errno_value);
// LastError is ErrnoError(errno).
kxerr::Error LastError();
// ErrnoText is the text of errno_value as ErrnoError gives it.
std::string ErrnoText(int errno_value);
// ErrnoOf is the first errno value in err's tree, or 0.
int ErrnoOf(const kxerr::Error& err) noexcept;
// ResolverText is the text of a failed getaddrinfo's code, in the same
// lower-case form as the errno texts ("name or service not known").
std::string ResolverText(int gai_code);
// ResolverError is a failed getaddrinfo of host: "lookup <host>: <text>",
// the one form every dialer and listener reports. For EAI_SYSTEM it wraps
// ErrnoError(errno), so the cause stays matchable. No error for 0.
kxerr::Error ResolverError(std::string_view host, int gai_code);

// PathErrorNode is a failed operation on one path: "<op> <path>: <cause>".
class PathErrorNode final : public kxerr::ErrorNode {
 public:
  PathErrorNode(std::string op, std::string path, kxerr::Error cause);
  const std::string& Op() const noexcept { return op_; }
  const std::string& Path() const noexcept { return path_; }
  const kxerr::Error& Cause() const noexcept { return cause_[0]; }
  std::string_view Text() const noexcept override { return text_; }
  std::span<const kxerr::Error> Unwrap() const noexcept override { return cause_; }

 private:
  std::string op_, path_, text_;
  kxerr::Error cause_[1];
};

// PathError: "open /x: no such file or directory", wrapping cause. No error for
// an empty cause.
kxerr::Error PathError(std::string_view op, std::string_view path, const kxerr::Error& cause);
// PathErrno is PathError with ErrnoError(errno_value).
kxerr::Error PathErrno(std::string_view op, std::string_view path, int errno_value);

// LinkErrorNode is a failed link-like call on two paths:
// "<op> <old> <new>: <cause>".
class LinkErrorNode final : public kxerr::ErrorNode {
 public:
  LinkErrorNode(std::string op, std::string old_path, std::string new_path, kxerr::Error cause);
  const std::string& Op() const noexcept { return op_; }
  const std::string& Old() const noexcept { return old_; }
  const std::string& New() const noexcept { return new_; }
  const kxerr::Error& Cause() const noexcept { return cause_[0]; }
  std::string_view Text() const noexcept override { return text_; }
  std::span<const kxerr::Error> Unwrap() const noexcept override { return cause_; }

 private:
  std::string op_, old_, new_, text_;
  kxerr::Error cause_[1];
};

kxerr::Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                       const kxerr::Error& cause);

// WriteResult is what WriteAll did: the bytes that reached the descriptor,
// and why it stopped short (no error when all of the data was written).
struct WriteResult {
  size_t written = 0;
  kxerr::Error err;
};

// WriteAll writes all of data to fd, going on after partial and interrupted
// writes. err is ErrnoError of the write that failed, or "short write" for
// one that took no byte; callers add the operation and path they report.
[[nodiscard]] WriteResult WriteAll(int fd, std::string_view data);

}  // namespace orvane::kxos

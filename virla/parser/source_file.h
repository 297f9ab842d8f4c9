// Source files and file sets of Virla: one position space over the main
// script and every module imported from source, with per-file line tables
// that turn a position into a file name, line and column for messages.
//
// Thread safety: a set is filled (AddFile, AddLine) by one compilation at a
// time; afterwards any number of threads may look positions up at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "virla/token/pos.h"

namespace orvane::virla::parser {

using Pos = token::Pos;
inline constexpr Pos kNoPos = token::kNoPos;

class SourceFileSet;

// SourceFilePos is a position as a reader sees it. Line 0 means invalid.
struct SourceFilePos {
  std::string Filename;
  int Offset = 0;  // bytes from the start of the file
  int Line = 0;    // from 1
  int Column = 0;  // from 1, in bytes

  bool IsValid() const noexcept { return Line > 0; }
  // "name:line:column", "line:column", "name:line" (column 0), or for an
  // invalid position the name or "-".
  std::string String() const;
};

// SourceFile covers the positions Base to Base + Size inclusive; the last one
// is its end-of-file position.
class SourceFile {
 public:
  SourceFile(SourceFileSet* set, std::string name, Pos base, int size)
      : Name(std::move(name)), Base(base), Size(size), Lines{0}, set_(set) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  SourceFileSet* Set() const noexcept { return set_; }
  int LineCount() const noexcept { return static_cast<int>(Lines.size()); }

  // Records a line start; ignored unless offset is above the last recorded
  // start and below Size (a final newline starts no line).
  void AddLine(int offset);

  // REQUIRES (else a kxerr::Fault): 1 <= line <= LineCount().
  Pos LineStart(int line) const;
  // REQUIRES (else a kxerr::Fault): offset <= Size.
  Pos FileSetPos(int offset) const;
  // REQUIRES (else a kxerr::Fault): Base <= pos <= Base + Size.
  int Offset(Pos pos) const;
  // The zero SourceFilePos for kNoPos.
  // REQUIRES (else a kxerr::Fault): pos is kNoPos or Base <= pos <= Base + Size.
  SourceFilePos Position(Pos pos) const;

  bool Covers(Pos pos) const noexcept { return Base <= pos && pos <= Base + Size; }

  std::string Name;        // "(main)" or the module path; set by the callers
  Pos Base;                // position of the first byte
  int Size;                // length in bytes
  std::vector<int> Lines;  // ascending offsets of line starts, from 0

 private:
  SourceFileSet* set_;
};

// SourceFileSet owns its files; files are never removed, so the pointers it
// hands out live as long as the set. A set made by NewFileSet can be shared
// from any of its files (the compiler hands it on to the bytecode that way).
class SourceFileSet : public std::enable_shared_from_this<SourceFileSet> {
 public:
  SourceFileSet() = default;
  SourceFileSet(const SourceFileSet&) = delete;
  SourceFileSet& operator=(const SourceFileSet&) = delete;

  // Adds a file at base (negative: the set's current Base). Faults on a base
  // below Base, a negative size, or positions past the integer range.
  SourceFile* AddFile(std::string name, Pos base, int size);

  // Sum of the files' sizes (the separating positions not counted).
  int Size() const noexcept;
  // The file covering pos; nullptr for kNoPos or a position in no file.
  SourceFile* File(Pos pos) const;
  // The zero SourceFilePos for kNoPos or a position in no file.
  SourceFilePos Position(Pos pos) const;

  Pos Base = 1;                                    // the base the next added file receives
  std::vector<std::unique_ptr<SourceFile>> Files;  // in ascending order of base

  // The file of the latest lookup: consulted first by the next one. Only a
  // hint, so concurrent readers may race on it freely; results never depend
  // on it.
  SourceFile* LastFile() const noexcept { return last_file_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<SourceFile*> last_file_{nullptr};
};

// NewFileSet: an empty set with Base 1, shared by everything compiled from it.
std::shared_ptr<SourceFileSet> NewFileSet();

}  // namespace orvane::virla::parser

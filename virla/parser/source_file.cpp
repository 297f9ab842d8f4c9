/*
 * Translates between positions in the set's shared number space and offsets, lines and columns in
 * one file. A lookup in the set first finds the file, by the last-file hint or a binary search
 * over the bases, then the file searches its line starts. Both searches depend on ascending order,
 * which AddFile and AddLine keep by what they refuse.
 */
#include "virla/parser/source_file.h"

#include <algorithm>
#include <limits>

#include "util/kxerr/kxerr.h"

namespace orvane::virla::parser {
namespace {

[[noreturn]] void Fatal(std::string_view message) {
  kxerr::Raise(kxerr::New(std::string(message)));
}

}  // namespace

std::string SourceFilePos::String() const {
  if (!IsValid()) return Filename.empty() ? std::string("-") : Filename;
  std::string s = Filename;
  if (!s.empty()) s += ':';
  s += std::to_string(Line);
  if (Column != 0) s += ':' + std::to_string(Column);
  return s;
}

// The constructor puts 0 into Lines, so back() has an element. Refusing equal or lower offsets
// keeps the starts strictly ascending for the search in Position.
void SourceFile::AddLine(int offset) {
  if (offset > Lines.back() && offset < Size) Lines.push_back(offset);
}

Pos SourceFile::LineStart(int line) const {
  if (line < 1) Fatal("illegal line number (line numbering starts at 1)");
  if (line > LineCount()) Fatal("illegal line number");
  return Base + Lines[line - 1];
}

Pos SourceFile::FileSetPos(int offset) const {
  if (offset > Size) Fatal("illegal file offset");
  return Base + offset;
}

int SourceFile::Offset(Pos pos) const {
  if (!Covers(pos)) Fatal("illegal SourcePos value");
  return pos - Base;
}

SourceFilePos SourceFile::Position(Pos pos) const {
  if (pos == kNoPos) return {};
  const int offset = Offset(pos);
  // Number of line starts at or before offset.
  const auto i = std::upper_bound(Lines.begin(), Lines.end(), offset) - Lines.begin();
  SourceFilePos p{Name, offset, 0, 0};
  if (i > 0) {
    p.Line = static_cast<int>(i);
    p.Column = offset - Lines[i - 1] + 1;
  }
  return p;
}

SourceFile* SourceFileSet::AddFile(std::string name, Pos base, int size) {
  if (base < 0) base = Base;
  if (base < Base || size < 0) Fatal("illegal base or size");
  // Summed as long long, since the sum could overflow an int before the comparison.
  if (static_cast<long long>(base) + size + 1 > std::numeric_limits<Pos>::max()) {
    Fatal("offset overflow (> 2G of source code in file set)");
  }
  Files.push_back(std::make_unique<SourceFile>(this, std::move(name), base, size));
  // base + size is the file's end-of-file position, so the next file begins one above it: base 1
  // and size 10 lead to 12.
  Base = base + size + 1;
  SourceFile* f = Files.back().get();
  last_file_.store(f, std::memory_order_relaxed);
  return f;
}

int SourceFileSet::Size() const noexcept {
  int n = 0;
  for (const auto& f : Files) n += f->Size;
  return n;
}

SourceFile* SourceFileSet::File(Pos pos) const {
  if (pos == kNoPos) return nullptr;
  if (SourceFile* last = LastFile(); last != nullptr && last->Covers(pos)) return last;
  auto it =
      std::upper_bound(Files.begin(), Files.end(), pos,
                       [](Pos p, const std::unique_ptr<SourceFile>& f) { return p < f->Base; });
  if (it == Files.begin()) return nullptr;
  SourceFile* f = std::prev(it)->get();
  // The search only proves that f begins at or before pos; pos may still lie past its end, after
  // the last file or in a gap left by a higher explicit base.
  if (pos > f->Base + f->Size) return nullptr;
  last_file_.store(f, std::memory_order_relaxed);
  return f;
}

// Unlike SourceFile::Position, this raises no fault for a position outside the files, because File
// filters it out first.
SourceFilePos SourceFileSet::Position(Pos pos) const {
  const SourceFile* f = File(pos);
  return f == nullptr ? SourceFilePos{} : f->Position(pos);
}

std::shared_ptr<SourceFileSet> NewFileSet() { return std::make_shared<SourceFileSet>(); }

}  // namespace orvane::virla::parser

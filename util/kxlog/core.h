// Cores decide whether a record is written and write it: an encoder over a
// sink, a tee of several cores, and the wrappers that filter records and hide
// marker fields. Start-up code builds a core and gives it to a Logger.
//
// Thread safety: every core made here is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/kxlog/encoder.h"
#include "util/kxlog/kxlog.h"
#include "util/kxlog/sink.h"

namespace orvane::kxlog {

class CheckedEntry;

// A core decides whether a record is written and writes it.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  // A derived core with context fields added.
  virtual std::shared_ptr<Core> With(std::span<const Field> fields) const = 0;
  // Registers the core (or a wrapper of it) on ce when it will write entry.
  virtual void Check(const Entry& entry, CheckedEntry& ce);
  virtual kxerr::Error Write(const Entry& entry, std::span<const Field> fields) = 0;
  // Writes entry as the core With(every group of context, in order) would
  // write it, for a logger that keeps its context fields until a record
  // needs them: a core that can do so without deriving one spares the
  // derivation. The default derives the core and writes through it.
  virtual kxerr::Error WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields);
  virtual kxerr::Error Sync() = 0;
};

// The cores that will write one record.
class CheckedEntry {
 public:
  void AddCore(Core* c);
  size_t Size() const { return n_ + more_.size(); }
  Core* At(size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr size_t kInline = 4;
  Core* inline_[kInline] = {};
  size_t n_ = 0;
  std::vector<Core*> more_;
};

// Writes records at or above level with enc to sink.
std::shared_ptr<Core> NewCore(std::unique_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> sink, Level level);
// A core with a dynamic enabling test.
std::shared_ptr<Core> NewCoreFunc(std::unique_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> sink,
                                  std::function<bool(Level)> enabled);
// Writes every record to each core that takes it, in order.
std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores);
// A core that writes nothing.
std::shared_ptr<Core> NewNopCore();

using FilterFn = std::function<bool(const Entry&, std::span<const Field>)>;
// Writes a record only when pred accepts it (with the call's fields).
std::shared_ptr<Core> Filtered(std::shared_ptr<Core> core, FilterFn pred);
// Removes from each record the last of its final fields.size() fields that
// matches one of fields by key and value type.
std::shared_ptr<Core> HideFields(std::shared_ptr<Core> core, std::vector<Field> fields);

}  // namespace orvane::kxlog

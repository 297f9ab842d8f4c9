// Cores, sinks and the logger front end.
#include "util/kxlog/core.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/kxos/kxos.h"

namespace orvane::kxlog {

// ---- sinks ----

namespace {

class FdSink final : public WriteSyncer {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  kxerr::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return kxos::WriteAll(fd_, data).err;
  }
  kxerr::Error Sync() override {
    std::lock_guard lock(mu_);
    // Terminals and pipes cannot be synced; that is no failure of the log.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
      return kxos::LastError();
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

class DiscardSink final : public WriteSyncer {
 public:
  kxerr::Error Write(std::string_view) override { return {}; }
};

class LockedSink final : public WriteSyncer {
 public:
  explicit LockedSink(std::shared_ptr<WriteSyncer> w) : w_(std::move(w)) {}
  kxerr::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return w_->Write(data);
  }
  kxerr::Error Sync() override {
    std::lock_guard lock(mu_);
    return w_->Sync();
  }

 private:
  std::mutex mu_;  // serialises every call on w_
  std::shared_ptr<WriteSyncer> w_;
};

class MultiSink final : public WriteSyncer {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<WriteSyncer>> ws) : ws_(std::move(ws)) {}
  kxerr::Error Write(std::string_view data) override {
    std::vector<kxerr::Error> errs;
    for (auto& w : ws_) {
      if (auto e = w->Write(data)) errs.push_back(e);
    }
    return kxerr::JoinList(errs);
  }
  kxerr::Error Sync() override {
    std::vector<kxerr::Error> errs;
    for (auto& w : ws_) {
      if (auto e = w->Sync()) errs.push_back(e);
    }
    return kxerr::JoinList(errs);
  }

 private:
  std::vector<std::shared_ptr<WriteSyncer>> ws_;
};

class FuncSink final : public WriteSyncer {
 public:
  explicit FuncSink(std::function<kxerr::Error(std::string_view)> fn) : fn_(std::move(fn)) {}
  kxerr::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return fn_(data);
  }

 private:
  std::mutex mu_;
  std::function<kxerr::Error(std::string_view)> fn_;
};

class LossReportingSink final : public WriteSyncer {
 public:
  LossReportingSink(std::shared_ptr<WriteSyncer> w, std::shared_ptr<WriteSyncer> report)
      : w_(std::move(w)), report_(std::move(report)) {}
  kxerr::Error Write(std::string_view data) override {
    kxerr::Error err = w_->Write(data);
    std::string line;
    uint64_t turn = 0;
    {
      std::lock_guard lock(mu_);
      if (err) {
        if (lost_++ == 0) {
          first_ = err;
          line = "write error: ";
          line.append(err.Text()).push_back('\n');
          line.append(data);
        }
      } else if (lost_ > 0) {
        line = "log: " + std::to_string(lost_) + " records lost: ";
        line.append(first_.Text()).push_back('\n');
        lost_ = 0;
        first_ = {};
      }
      if (!line.empty()) turn = next_report_++;
    }
    if (line.empty()) return {};
    // The report is written outside the lock: the standard error may block,
    // and records of other threads go on meanwhile. The reports still go out
    // in the order they were made, or a refusal could read as reported twice
    // before the count of what it lost.
    std::unique_lock report_lock(report_mu_);
    report_turn_.wait(report_lock, [&] { return written_reports_ == turn; });
    (void)report_->Write(line);  // nowhere left to report its own failure
    ++written_reports_;
    report_turn_.notify_all();
    return {};
  }
  kxerr::Error Sync() override { return w_->Sync(); }

 private:
  const std::shared_ptr<WriteSyncer> w_;
  const std::shared_ptr<WriteSyncer> report_;
  std::mutex mu_;
  uint64_t lost_ = 0;    // guarded by mu_: records refused since the last one written
  kxerr::Error first_;   // guarded by mu_: why the first of them was refused
  uint64_t next_report_ = 0;  // guarded by mu_: the number the next report takes
  std::mutex report_mu_;
  std::condition_variable report_turn_;
  uint64_t written_reports_ = 0;  // guarded by report_mu_
};

}  // namespace

std::shared_ptr<WriteSyncer> ReportLosses(std::shared_ptr<WriteSyncer> w, std::shared_ptr<WriteSyncer> report) {
  return std::make_shared<LossReportingSink>(std::move(w), std::move(report));
}

std::shared_ptr<WriteSyncer> Stderr() {
  static const auto kS = std::make_shared<FdSink>(STDERR_FILENO);
  return kS;
}
std::shared_ptr<WriteSyncer> Stdout() {
  static const auto kS = std::make_shared<FdSink>(STDOUT_FILENO);
  return kS;
}
std::shared_ptr<WriteSyncer> Discard() {
  static const auto kS = std::make_shared<DiscardSink>();
  return kS;
}
std::shared_ptr<WriteSyncer> Lock(std::shared_ptr<WriteSyncer> w) {
  return std::make_shared<LockedSink>(std::move(w));
}
std::shared_ptr<WriteSyncer> MultiWriteSyncer(std::vector<std::shared_ptr<WriteSyncer>> ws) {
  if (ws.empty()) return Discard();
  if (ws.size() == 1) return ws[0];
  return std::make_shared<MultiSink>(std::move(ws));
}
std::shared_ptr<WriteSyncer> FuncWriteSyncer(std::function<kxerr::Error(std::string_view)> fn) {
  return std::make_shared<FuncSink>(std::move(fn));
}

kxerr::Error BufferSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}
std::string BufferSink::Text() const {
  std::lock_guard lock(mu_);
  return data_;
}
std::vector<std::string> BufferSink::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data_.size()) {
    size_t nl = data_.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(data_.substr(start));
      break;
    }
    out.push_back(data_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}
void BufferSink::Reset() {
  std::lock_guard lock(mu_);
  data_.clear();
}

// ---- cores ----

void Core::Check(const Entry& entry, CheckedEntry& ce) {
  if (Enabled(entry.level)) ce.AddCore(this);
}

kxerr::Error Core::WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields) {
  std::shared_ptr<Core> derived;
  for (std::span<const Field> group : context) {
    derived = (derived ? derived.get() : this)->With(group);
  }
  return derived ? derived->Write(entry, fields) : Write(entry, fields);
}

void Encoder::EncodeEntryContext(const Entry& entry, FieldGroups context, std::span<const Field> fields,
                                 std::string& out) const {
  std::unique_ptr<Encoder> c = Clone();
  for (std::span<const Field> group : context) {
    for (const Field& f : group) f.AddTo(*c);
  }
  c->EncodeEntry(entry, fields, out);
}

void CheckedEntry::AddCore(Core* c) {
  if (n_ < kInline) {
    inline_[n_++] = c;
  } else {
    more_.push_back(c);
  }
}

namespace {

class IOCore final : public Core {
 public:
  IOCore(std::unique_ptr<const Encoder> enc, std::shared_ptr<WriteSyncer> sink, Level level,
         std::function<bool(Level)> enabled)
      : enc_(std::move(enc)), sink_(std::move(sink)), level_(level), enabled_(std::move(enabled)) {}

  bool Enabled(Level l) const override { return enabled_ ? enabled_(l) : l >= level_; }

  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    auto clone = enc_->Clone();
    for (const Field& f : fields) f.AddTo(*clone);
    return std::make_shared<IOCore>(std::move(clone), sink_, level_, enabled_);
  }

  kxerr::Error Write(const Entry& entry, std::span<const Field> fields) override {
    return write(entry, [&](std::string& buf) { enc_->EncodeEntry(entry, fields, buf); });
  }
  kxerr::Error WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields) override {
    return write(entry, [&](std::string& buf) { enc_->EncodeEntryContext(entry, context, fields, buf); });
  }

  kxerr::Error Sync() override { return sink_->Sync(); }

 private:
  template <class Encode>
  kxerr::Error write(const Entry& entry, const Encode& encode) {
    // One buffer per thread keeps rendering free of allocations; a record
    // rendered while another is being rendered on the same thread (a field
    // whose marshaller logs) gets a buffer of its own.
    thread_local std::string tls_buf;
    thread_local bool busy = false;
    std::string local;
    std::string& buf = busy ? local : tls_buf;
    bool owner = !busy;
    busy = true;
    buf.clear();
    encode(buf);
    kxerr::Error err = sink_->Write(buf);
    if (owner) {
      busy = false;
      if (tls_buf.capacity() > 64 * 1024) std::string().swap(tls_buf);
    }
    if (entry.level > Level::kError) {
      // Records that may end the process are pushed out at once.
      if (auto e = sink_->Sync()) err = kxerr::Join(err, e);
    }
    return err;
  }

  // A core of its own: a derived core (With, such as a stage's logger) is
  // made for a record, so that it takes no second allocation to share it.
  std::unique_ptr<const Encoder> enc_;
  std::shared_ptr<WriteSyncer> sink_;
  Level level_;
  std::function<bool(Level)> enabled_;
};

class TeeCore final : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  bool Enabled(Level l) const override {
    for (auto& c : cores_) {
      if (c->Enabled(l)) return true;
    }
    return false;
  }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    std::vector<std::shared_ptr<Core>> out;
    out.reserve(cores_.size());
    for (auto& c : cores_) out.push_back(c->With(fields));
    return std::make_shared<TeeCore>(std::move(out));
  }
  void Check(const Entry& entry, CheckedEntry& ce) override {
    for (auto& c : cores_) c->Check(entry, ce);
  }
  kxerr::Error Write(const Entry& entry, std::span<const Field> fields) override {
    std::vector<kxerr::Error> errs;
    for (auto& c : cores_) {
      if (auto e = c->Write(entry, fields)) errs.push_back(e);
    }
    return kxerr::JoinList(errs);
  }
  kxerr::Error WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields) override {
    std::vector<kxerr::Error> errs;
    for (auto& c : cores_) {
      if (auto e = c->WriteContext(entry, context, fields)) errs.push_back(e);
    }
    return kxerr::JoinList(errs);
  }
  kxerr::Error Sync() override {
    std::vector<kxerr::Error> errs;
    for (auto& c : cores_) {
      if (auto e = c->Sync()) errs.push_back(e);
    }
    return kxerr::JoinList(errs);
  }

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

class NopCore final : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  std::shared_ptr<Core> With(std::span<const Field>) const override {
    return std::make_shared<NopCore>();
  }
  void Check(const Entry&, CheckedEntry&) override {}
  kxerr::Error Write(const Entry&, std::span<const Field>) override { return {}; }
  kxerr::Error WriteContext(const Entry&, FieldGroups, std::span<const Field>) override { return {}; }
  kxerr::Error Sync() override { return {}; }
};

class FieldFilterCore final : public Core {
 public:
  FieldFilterCore(std::shared_ptr<Core> core, FilterFn pred)
      : core_(std::move(core)), should_write_(std::move(pred)) {}
  bool Enabled(Level l) const override { return core_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    return std::make_shared<FieldFilterCore>(core_->With(fields), should_write_);
  }
  // Registers itself rather than the wrapped core, so that every write
  // passes through the predicate.
  void Check(const Entry& entry, CheckedEntry& ce) override {
    if (core_->Enabled(entry.level)) ce.AddCore(this);
  }
  kxerr::Error Write(const Entry& entry, std::span<const Field> fields) override {
    if (!should_write_(entry, fields)) return {};
    return core_->Write(entry, fields);
  }
  // The predicate sees the call's fields, as it does on a derived core:
  // context fields live in the core there.
  kxerr::Error WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields) override {
    if (!should_write_(entry, fields)) return {};
    return core_->WriteContext(entry, context, fields);
  }
  kxerr::Error Sync() override { return core_->Sync(); }

 private:
  std::shared_ptr<Core> core_;
  FilterFn should_write_;
};

class HideFieldCore final : public Core {
 public:
  HideFieldCore(std::shared_ptr<Core> core, std::vector<Field> to_hide)
      : core_(std::move(core)), to_hide_(std::move(to_hide)) {}
  bool Enabled(Level l) const override { return core_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    return std::make_shared<HideFieldCore>(core_->With(fields), to_hide_);
  }
  void Check(const Entry& entry, CheckedEntry& ce) override { core_->Check(entry, ce); }
  kxerr::Error Write(const Entry& entry, std::span<const Field> fields) override {
    return hide(fields, [&](std::span<const Field> shown) { return core_->Write(entry, shown); });
  }
  // Only the call's fields are looked at, as on a derived core.
  kxerr::Error WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields) override {
    return hide(fields, [&](std::span<const Field> shown) { return core_->WriteContext(entry, context, shown); });
  }
  kxerr::Error Sync() override { return core_->Sync(); }

 private:
  template <class WriteFn>
  kxerr::Error hide(std::span<const Field> fields, const WriteFn& write) const {
    const size_t n = fields.size();
    const size_t h = to_hide_.size();
    const size_t lowest = n > h ? n - h : 0;
    for (size_t pos = n; pos-- > lowest;) {
      bool match = false;
      for (const Field& hide : to_hide_) {
        if (fields[pos].SameKind(hide)) {
          match = true;
          break;
        }
      }
      if (!match) continue;
      if (pos == n - 1) return write(fields.first(n - 1));
      std::vector<Field> copy(fields.begin(), fields.end());
      copy[pos] = copy[n - 1];
      return write(std::span<const Field>(copy).first(n - 1));
    }
    return write(fields);
  }

  std::shared_ptr<Core> core_;
  std::vector<Field> to_hide_;
};

}  // namespace

std::shared_ptr<Core> NewCore(std::unique_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> sink,
                              Level level) {
  return std::make_shared<IOCore>(std::move(enc), std::move(sink), level, nullptr);
}
std::shared_ptr<Core> NewCoreFunc(std::unique_ptr<Encoder> enc, std::shared_ptr<WriteSyncer> sink,
                                  std::function<bool(Level)> enabled) {
  return std::make_shared<IOCore>(std::move(enc), std::move(sink), Level::kDebug,
                                  std::move(enabled));
}
std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores) {
  if (cores.empty()) return NewNopCore();
  if (cores.size() == 1) return cores[0];
  return std::make_shared<TeeCore>(std::move(cores));
}
std::shared_ptr<Core> NewNopCore() { return std::make_shared<NopCore>(); }
std::shared_ptr<Core> Filtered(std::shared_ptr<Core> core, FilterFn pred) {
  return std::make_shared<FieldFilterCore>(std::move(core), std::move(pred));
}
std::shared_ptr<Core> HideFields(std::shared_ptr<Core> core, std::vector<Field> fields) {
  return std::make_shared<HideFieldCore>(std::move(core), std::move(fields));
}

// ---- logger ----

namespace {

// A field whose text is the same whenever it is encoded: its value is held
// in the field itself. A marshaller or a reflected value may read state that
// changes, so a child with one is derived at once.
bool HeldByValue(const Field& f) {
  return f.type != FieldType::kReflected && f.type != FieldType::kArray &&
         f.type != FieldType::kObject;
}

}  // namespace

struct Logger::State {
  // The core of the nearest ancestor that is not deferred while deferred is
  // set: a derived core writes at the levels its parent writes at, so that
  // whether a record would be written is known without deriving.
  std::shared_ptr<Core> core;
  std::string name;
  LoggerOptions options;
  // Lives in the block of this state, or in the one deferred_owner keeps.
  Deferred* deferred = nullptr;
  std::shared_ptr<const void> deferred_owner;

  const std::shared_ptr<Core>& Writer() const;
  // The state of s for a child that shares its deferred core.
  static State CopyOf(const std::shared_ptr<const State>& s) {
    State out = *s;
    if (out.deferred && !out.deferred_owner) out.deferred_owner = s;
    return out;
  }
};

// A deferred child: its state and the core derived from its parent's by the
// first caller that needs it, in one allocation. The parent is the deferred
// core of a deferred parent, so that a chain of children derives in the
// order they were made, or else the parent's own core.
struct Logger::Deferred {
  // Its core is the one derived from when there is no parent.
  State state;
  Deferred* parent = nullptr;
  std::shared_ptr<const void> parent_owner;  // keeps parent alive
  // A child adds one or two fields as a rule: those are kept in place.
  std::array<Field, 2> few;
  std::vector<Field> many;
  size_t count = 0;
  std::once_flag once;
  std::shared_ptr<Core> core;
  // Set once core is derived. The fields and the parents are kept after it:
  // a record written meanwhile on another thread reads them (Context).
  std::atomic<bool> derived{false};
  // Every field encodes alike whenever it is encoded. A field that reads
  // other state is encoded once, into the derived core, so that every
  // record shows what it read then.
  bool by_value = false;

  std::span<const Field> Fields() const {
    return count <= few.size() ? std::span<const Field>(few).first(count) : std::span<const Field>(many);
  }

  void Keep(std::span<const Field> fields) {
    by_value = std::all_of(fields.begin(), fields.end(), HeldByValue);
    count = fields.size();
    if (count <= few.size()) {
      std::copy(fields.begin(), fields.end(), few.begin());
    } else {
      many.assign(fields.begin(), fields.end());
    }
  }

  const std::shared_ptr<Core>& Get() {
    std::call_once(once, [&] {
      const std::shared_ptr<Core>& from = parent ? parent->Get() : state.core;
      core = from->With(Fields());
      derived.store(true, std::memory_order_release);
    });
    return core;
  }

  // What a record needs to be written without deriving: the nearest core
  // already made (a derived ancestor's, or the base) and the fields of the
  // children below it, oldest first, into groups. False when the chain is
  // deeper than groups holds or a field must be encoded once.
  bool Context(std::span<std::span<const Field>> groups, size_t* n, Core** from) const {
    size_t depth = 0;
    const Deferred* d = this;
    for (; d && !d->derived.load(std::memory_order_acquire); d = d->parent) {
      if (depth == groups.size() || !d->by_value) return false;
      groups[depth++] = d->Fields();
    }
    if (d) {
      *from = d->core.get();
    } else {
      const Deferred* root = this;
      while (root->parent) root = root->parent;
      *from = root->state.core.get();
    }
    std::reverse(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(depth));
    *n = depth;
    return true;
  }
};

const std::shared_ptr<Core>& Logger::State::Writer() const {
  return deferred ? deferred->Get() : core;
}

namespace {

std::string CaptureStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // The first frames are the logger's own.
  for (int i = 3; i < n; ++i) {
    std::string_view sym = symbols ? symbols[i] : "?";
    std::string line(sym);
    // "binary(mangled+0x12) [0x...]": show the demangled name when there is one.
    size_t open = sym.find('('), plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(sym.substr(open + 1, plus - open - 1));
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        line = std::string(dem) + "\n\t" + std::string(sym);
      }
      std::free(dem);
    }
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  std::free(symbols);
  return out;
}

}  // namespace

Logger::Logger() : s_(std::make_shared<const State>(State{NewNopCore(), "", {}})) {}

Logger::Logger(std::shared_ptr<Core> core, LoggerOptions options)
    : s_(std::make_shared<const State>(
          State{core ? std::move(core) : NewNopCore(), "", std::move(options)})) {}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  State s = State::CopyOf(s_);
  if (s.name.empty()) {
    s.name = std::string(name);
  } else {
    s.name.append(".").append(name);
  }
  return Logger(std::make_shared<const State>(std::move(s)));
}

Logger Logger::With(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  // Deriving a core copies its encoder, which a child that writes no record
  // never uses; fields held by value encode alike when the first record does.
  if (std::all_of(fields.begin(), fields.end(), HeldByValue)) return WithDeferred(fields);
  State s = *s_;
  s.core = s_->Writer()->With(fields);
  s.deferred = nullptr;
  s.deferred_owner = nullptr;
  return Logger(std::make_shared<const State>(std::move(s)));
}

Logger Logger::WithDeferred(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  auto d = std::make_shared<Deferred>();
  d->state = *s_;
  if (s_->deferred) {
    d->parent = s_->deferred;
    d->parent_owner = s_->deferred_owner ? s_->deferred_owner : s_;
  }
  d->Keep(fields);
  d->state.deferred = d.get();
  d->state.deferred_owner = nullptr;
  const State* state = &d->state;
  return Logger(std::shared_ptr<const State>(std::move(d), state));
}

Logger Logger::WithOptions(LoggerOptions options) const {
  State s = State::CopyOf(s_);
  s.options = std::move(options);
  return Logger(std::make_shared<const State>(std::move(s)));
}

bool Logger::Enabled(Level l) const { return s_->core->Enabled(l); }
const std::string& Logger::Name() const { return s_->name; }
const std::shared_ptr<Core>& Logger::GetCore() const { return s_->Writer(); }

void Logger::Log(Level l, std::string_view message, std::span<const Field> fields) const {
  Entry e;
  e.level = l;
  e.time = std::chrono::system_clock::now();
  e.logger_name = s_->name;
  e.message = message;
  CheckedEntry ce;
  // A child whose core is not derived yet writes through the core it would
  // be derived from, handing its context fields along: a logger made for
  // one transaction or one call writes a record or two, and deriving its
  // core for them would cost more than the records.
  std::array<std::span<const Field>, 8> groups;
  size_t depth = 0;
  Core* core = nullptr;
  if (!s_->deferred || !s_->deferred->Context(groups, &depth, &core)) {
    core = s_->Writer().get();
    depth = 0;
  }
  const FieldGroups context(groups.data(), depth);
  core->Check(e, ce);
  std::string stack;
  if (ce.Size() > 0 && l >= s_->options.stacktrace_level) {
    stack = CaptureStack();
    e.stack = stack;
  }
  for (size_t i = 0; i < ce.Size(); ++i) {
    if (auto err = depth > 0 ? ce.At(i)->WriteContext(e, context, fields) : ce.At(i)->Write(e, fields)) {
      // The log itself failed: the standard error is the only place left.
      std::string line = "write error: ";
      line.append(err.Text()).push_back('\n');
      (void)Stderr()->Write(line);  // nothing further can be done with a failure here
    }
  }
  if (l == Level::kPanic || (l == Level::kDPanic && s_->options.development)) {
    kxerr::Raise(kxerr::New(std::string(message)));
  }
  if (l == Level::kFatal) {
    (void)core->Sync();  // best effort before the process ends
    if (s_->options.on_fatal) {
      s_->options.on_fatal(message);
    } else {
      std::_Exit(1);
    }
  }
}

kxerr::Error Logger::Sync() const { return s_->Writer()->Sync(); }

void Logger::Unreachable() { std::abort(); }

namespace {

// Keeps the records of its core at or above a level.
class LevelCore final : public Core {
 public:
  LevelCore(std::shared_ptr<Core> inner, Level level) : inner_(std::move(inner)), level_(level) {}
  bool Enabled(Level l) const override { return l >= level_ && inner_->Enabled(l); }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    return std::make_shared<LevelCore>(inner_->With(fields), level_);
  }
  void Check(const Entry& entry, CheckedEntry& ce) override {
    if (entry.level >= level_) inner_->Check(entry, ce);
  }
  kxerr::Error Write(const Entry& entry, std::span<const Field> fields) override {
    return inner_->Write(entry, fields);
  }
  kxerr::Error WriteContext(const Entry& entry, FieldGroups context, std::span<const Field> fields) override {
    return inner_->WriteContext(entry, context, fields);
  }
  kxerr::Error Sync() override { return inner_->Sync(); }

 private:
  const std::shared_ptr<Core> inner_;
  const Level level_;
};

}  // namespace

Logger Logger::IncreaseLevel(Level level) const {
  int lowest = static_cast<int>(Level::kDebug);
  while (lowest <= static_cast<int>(Level::kFatal) && !Enabled(static_cast<Level>(lowest)))
    ++lowest;
  // A logger that writes nothing stays so at any level.
  if (lowest > static_cast<int>(Level::kFatal)) return *this;
  if (static_cast<int>(level) < lowest) {
    std::fprintf(stderr,
                 "failed to IncreaseLevel: level \"%s\" is below the logger's level \"%s\"\n",
                 LevelText(level).c_str(), LevelText(static_cast<Level>(lowest)).c_str());
    return *this;
  }
  State s = *s_;
  s.core = std::make_shared<LevelCore>(s_->Writer(), level);
  s.deferred = nullptr;
  s.deferred_owner = nullptr;
  return Logger(std::make_shared<const State>(std::move(s)));
}

Logger Nop() { return Logger(); }

}  // namespace orvane::kxlog

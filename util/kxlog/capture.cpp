/*
 * Copies log records into a shared Capture that tests can query or wait on. CaptureCore joins its
 * context with the fields of the call and passes the record to Capture::Add, which appends it
 * under mu_ and wakes any WaitFor. Cores made by With share the same Capture, so records of
 * derived loggers land in one list.
 */
#include "util/kxlog/capture.h"

#include <utility>

namespace orvane::kxlog {

// The pointer leads into fields, so it holds only while this record lives and its fields are not
// changed.
const Field* CapturedRecord::Find(std::string_view key) const {
  // Runs from the end so that a field of the call wins over a context field with the same key.
  for (size_t i = fields.size(); i-- > 0;) {
    if (fields[i].key == key && fields[i].type != FieldType::kSkip) return &fields[i];
  }
  return nullptr;
}

std::optional<std::string> CapturedRecord::Text(std::string_view key) const {
  const Field* f = Find(key);
  if (!f) return std::nullopt;
  switch (f->type) {
    case FieldType::kString:
    case FieldType::kByteString:
      return f->text;
    case FieldType::kError:
      return std::string(f->err.Text());
    default:
      return FieldJSON(*f);
  }
}

std::string FieldJSON(const Field& f) {
  EncoderConfig cfg;
  cfg.duration_encoder = SecondsDurationEncoder;
  cfg.time_encoder = EpochSecondsTimeEncoder;
  auto enc = NewJSONEncoder(cfg);
  Field copy = f;
  // A fixed key gives the output a known prefix to cut off, whatever the field's own key contains.
  copy.key.assign(1, 'k');
  std::string out;
  Entry e;
  enc->EncodeEntry(e, std::span<const Field>(&copy, 1), out);
  // out is {"k":<value>}\n
  const std::string_view prefix = "{\"k\":";
  if (out.size() < prefix.size() + 2 || out.compare(0, prefix.size(), prefix) != 0) return "";
  // The 2 stands for the closing brace and the newline: for true, out has 11 characters, and 11 -
  // 5 - 2 leaves 4.
  return out.substr(prefix.size(), out.size() - prefix.size() - 2);
}

std::vector<CapturedRecord> Capture::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<CapturedRecord> Capture::WithMessage(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedRecord> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

size_t Capture::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::vector<CapturedRecord> Capture::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(records_, {});
}

bool Capture::WaitFor(const std::function<bool(const CapturedRecord&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Stored records are tested before any waiting, and all over again after a wake-up, so pred may
  // see a record more than once. It runs with mu_ held and must not call this Capture's methods,
  // which would lock it again.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (pred(r)) return true;
    }
    return false;
  });
}

void Capture::Add(CapturedRecord r) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  cv_.notify_all();
}

namespace {

class CaptureCore final : public Core {
 public:
  CaptureCore(std::shared_ptr<Capture> capture, Level level, std::vector<Field> context)
      : capture_(std::move(capture)), level_(level), context_(std::move(context)) {}
  bool Enabled(Level l) const override { return l >= level_; }
  std::shared_ptr<Core> With(std::span<const Field> fields) const override {
    // Extends a copy, so this core and others derived from it keep their own context.
    std::vector<Field> ctx = context_;
    ctx.insert(ctx.end(), fields.begin(), fields.end());
    return std::make_shared<CaptureCore>(capture_, level_, std::move(ctx));
  }
  kxerr::Error Write(const Entry& entry, std::span<const Field> fields) override {
    CapturedRecord r;
    r.level = entry.level;
    r.logger = std::string(entry.logger_name);
    r.message = std::string(entry.message);
    r.stack = std::string(entry.stack);
    r.fields = context_;
    r.fields.insert(r.fields.end(), fields.begin(), fields.end());
    capture_->Add(std::move(r));
    return {};
  }
  kxerr::Error Sync() override { return {}; }

 private:
  std::shared_ptr<Capture> capture_;
  Level level_;
  std::vector<Field> context_;
};

}  // namespace

std::shared_ptr<Core> NewCaptureCore(std::shared_ptr<Capture> capture, Level level) {
  return std::make_shared<CaptureCore>(std::move(capture), level, std::vector<Field>{});
}

std::pair<Logger, std::shared_ptr<Capture>> NewCaptureLogger(Level level) {
  auto capture = std::make_shared<Capture>();
  LoggerOptions opts;
  opts.on_fatal = [](std::string_view message) { kxerr::Raise(kxerr::New(std::string(message))); };
  // The core and the caller share ownership of capture, so the records outlive the logger.
  return {Logger(NewCaptureCore(capture, level), std::move(opts)), capture};
}

}  // namespace orvane::kxlog

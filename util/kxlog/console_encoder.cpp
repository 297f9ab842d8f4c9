// The operator's console form: a head line (time, level, message), then one
// line per field behind a margin that is only known once the head is written,
// which is why every field gets a line buffer of its own. The margin is
// counted in bytes, colour codes included, because operators' scripts rely on
// the exact layout.
#include <utility>

#include "util/kxlog/keyed_encoder.h"
#include "util/kxlog/text_forms.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::kxlog {
namespace {

class ConsoleEncoder final : public detail::KeyedEncoder {
 public:
  explicit ConsoleEncoder(std::shared_ptr<const EncoderConfig> cfg) : cfg_(std::move(cfg)) {}

  // A copy with the same configuration, nesting and indent, but no lines.
  std::unique_ptr<ConsoleEncoder> CloneEmpty() const {
    auto c = std::make_unique<ConsoleEncoder>(cfg_);
    c->open_namespaces_ = open_namespaces_;
    c->indent_ = indent_;
    return c;
  }

  std::unique_ptr<Encoder> Clone() const override {
    auto c = CloneEmpty();
    c->field_bufs_ = field_bufs_;
    return c;
  }

  void EncodeEntry(const Entry& e, std::span<const Field> fields, std::string& out) const override {
    const EncoderConfig& c = *cfg_;
    const size_t start = out.size();
    {
      auto first = CloneEmpty();
      first->field_bufs_.emplace_back();
      std::string& line = first->field_bufs_.back();
      if (!c.time_key.empty() && c.time_encoder && e.time.time_since_epoch().count() != 0) {
        c.time_encoder(e.time, *first);
      }
      if (!c.level_key.empty() && c.level_encoder) {
        AddSeparatorIfNecessary(line);
        c.level_encoder(e.level, *first);
      }
      if (!e.logger_name.empty() && !c.name_key.empty() && c.name_encoder) {
        AddSeparatorIfNecessary(line);
        c.name_encoder(e.logger_name, *first);
      }
      if (e.has_caller) {
        if (!c.caller_key.empty() && c.caller_encoder) {
          AddSeparatorIfNecessary(line);
          c.caller_encoder(e.caller, *first);
        }
        if (!c.function_key.empty()) {
          AddSeparatorIfNecessary(line);
          first->AppendString(e.function);
        }
      }
      out.append(line);
    }
    size_t shift;
    if (!c.message_key.empty()) {
      if (out.size() > start) out.append(c.console_separator);
      shift = out.size() - start;
      out.append(kxstrings::Indent2(e.message, std::string(shift, ' ')));
    } else {
      shift = out.size() - start;
    }
    const size_t margin = shift + 2;
    for (const std::string& line : field_bufs_) {
      out.append(c.line_ending);
      out.append(margin, ' ');
      out.append(line);
    }
    if (!fields.empty()) {
      auto extra = CloneEmpty();
      for (const Field& f : fields) f.AddTo(*extra);
      for (const std::string& line : extra->field_bufs_) {
        out.append(c.line_ending);
        out.append(margin, ' ');
        out.append(line);
      }
    }
    // The stack trace is never shown on the console, whatever the keys say.
    out.append(c.line_ending);
  }

  // ObjectEncoder: every add starts a line of its own.
  void AddBinary(std::string_view key, std::string_view v) override {
    std::string b64;
    detail::AppendBase64(b64, v);
    AddString(key, b64);
  }
  void OpenNamespace(std::string_view key) override {
    AddKey(key);
    indent_.append("  ");
    ++open_namespaces_;
  }

  // ArrayEncoder: elements go to the current line.
  void AppendBool(bool v) override {
    std::string& line = Current();
    AddElementSeparator(line);
    line.append(v ? "true" : "false");
  }
  void AppendInt64(int64_t v) override {
    std::string& line = Current();
    AddElementSeparator(line);
    detail::AppendInt(line, v);
  }
  void AppendUint64(uint64_t v) override {
    std::string& line = Current();
    AddElementSeparator(line);
    detail::AppendUint(line, v);
  }
  void AppendString(std::string_view v) override {
    std::string& line = Current();
    AddElementSeparator(line);
    line.append(v);
  }
  void AppendDuration(std::chrono::nanoseconds v) override {
    size_t cur = Current().size();
    if (cfg_->duration_encoder) cfg_->duration_encoder(v, *this);
    if (Current().size() == cur) AppendInt64(v.count());
  }
  void AppendTime(std::chrono::system_clock::time_point v) override {
    size_t cur = Current().size();
    if (cfg_->time_encoder) cfg_->time_encoder(v, *this);
    if (Current().size() == cur) {
      AppendInt64(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
    }
  }
  void AppendTimeLayout(std::chrono::system_clock::time_point v, std::string_view layout) override {
    std::string& line = Current();
    AddElementSeparator(line);
    detail::AppendLocalTime(line, std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count(),
                            std::string(layout).c_str());
  }
  kxerr::Error AppendArray(const ArrayMarshaler& v) override {
    // Elements that are objects open further lines; the closing bracket still
    // belongs to the line the array started on.
    size_t at = CurrentIndex();
    field_bufs_[at].push_back('[');
    auto err = v.MarshalLogArray(*this);
    field_bufs_[at].push_back(']');
    return err;
  }
  kxerr::Error AppendObject(const ObjectMarshaler& v) override {
    int saved = open_namespaces_;
    open_namespaces_ = 0;
    indent_.append("  ");
    open_namespaces_ = 1;
    auto err = v.MarshalLogObject(*this);
    for (int i = 0; i < open_namespaces_ && indent_.size() >= 2; ++i) indent_.resize(indent_.size() - 2);
    open_namespaces_ = saved;
    return err;
  }

 private:
  std::string& Current() {
    kxerr::Assert(!field_bufs_.empty(), "kxlog: console encoder append without a field line");
    return field_bufs_.back();
  }
  size_t CurrentIndex() {
    Current();
    return field_bufs_.size() - 1;
  }
  void AddKey(std::string_view key) override {
    std::string& line = field_bufs_.emplace_back();
    line.reserve(indent_.size() + key.size() + 16);
    line.append(indent_);
    line.append(key);
    line.append(": ");
  }
  std::string& ValueText() override { return Current(); }
  std::string& NextElementText() override {
    std::string& line = Current();
    AddElementSeparator(line);
    return line;
  }
  void AddElementSeparator(std::string& line) const {
    if (line.empty()) return;
    const std::string& sep = cfg_->console_separator;
    if (line.size() >= sep.size() && line.compare(line.size() - sep.size(), sep.size(), sep) == 0) return;
    switch (line.back()) {
      case ' ':
      case ',':
      case '[':
      case '{':
        return;
      default:
        line.append(", ");
    }
  }
  void AddSeparatorIfNecessary(std::string& line) const {
    if (!line.empty()) line.append(cfg_->console_separator);
  }

  std::shared_ptr<const EncoderConfig> cfg_;
  std::vector<std::string> field_bufs_;  // one per field line; the last is current
  std::string indent_;                   // blanks before every key
  int open_namespaces_ = 0;              // nesting levels opened at this object level
};

}  // namespace

std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig config) {
  if (config.line_ending.empty()) config.line_ending = "\n";
  if (config.console_separator.empty()) config.console_separator = "\t";
  return std::make_unique<ConsoleEncoder>(std::make_shared<const EncoderConfig>(std::move(config)));
}

}  // namespace orvane::kxlog

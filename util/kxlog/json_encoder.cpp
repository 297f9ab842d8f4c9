// The JSON line form of the service log files. The key order and the number
// forms are read by operators' tools: they must not drift.
#include <cmath>
#include <utility>

#include "util/kxlog/keyed_encoder.h"
#include "util/kxlog/text_forms.h"

namespace orvane::kxlog {
namespace {

class JSONEncoder final : public detail::KeyedEncoder {
 public:
  JSONEncoder(std::shared_ptr<const EncoderConfig> cfg, std::string* out) : cfg_(std::move(cfg)), buf_(out) {}

  std::unique_ptr<Encoder> Clone() const override {
    auto c = std::make_unique<JSONEncoder>(cfg_, nullptr);
    c->own_ = own_;
    c->buf_ = &c->own_;
    c->open_namespaces_ = open_namespaces_;
    return c;
  }

  void EncodeEntry(const Entry& e, std::span<const Field> fields, std::string& out) const override {
    const EncoderConfig& c = *cfg_;
    JSONEncoder final(cfg_, &out);
    final.open_namespaces_ = open_namespaces_;
    out.push_back('{');
    if (!c.level_key.empty() && c.level_encoder) {
      final.AddKey(c.level_key);
      size_t cur = out.size();
      c.level_encoder(e.level, final);
      if (cur == out.size()) final.AppendString(LevelText(e.level));
    }
    if (!c.time_key.empty() && e.time.time_since_epoch().count() != 0) final.AddTime(c.time_key, e.time);
    if (!e.logger_name.empty() && !c.name_key.empty()) {
      final.AddKey(c.name_key);
      size_t cur = out.size();
      if (c.name_encoder) c.name_encoder(e.logger_name, final);
      if (cur == out.size()) final.AppendString(e.logger_name);
    }
    if (e.has_caller) {
      if (!c.caller_key.empty() && c.caller_encoder) {
        final.AddKey(c.caller_key);
        size_t cur = out.size();
        c.caller_encoder(e.caller, final);
        if (cur == out.size()) final.AppendString(e.caller);
      }
      if (!c.function_key.empty()) {
        final.AddKey(c.function_key);
        final.AppendString(e.function);
      }
    }
    if (!c.message_key.empty()) {
      final.AddKey(c.message_key);
      final.AppendString(e.message);
    }
    if (!own_.empty()) {
      final.AddElementSeparator();
      out.append(own_);
    }
    for (const Field& f : fields) f.AddTo(final);
    out.append(static_cast<size_t>(final.open_namespaces_), '}');
    if (!e.stack.empty() && !c.stacktrace_key.empty()) final.AddString(c.stacktrace_key, e.stack);
    out.push_back('}');
    if (c.line_ending.empty()) {
      out.push_back('\n');
    } else {
      out.append(c.line_ending);
    }
  }

  // ObjectEncoder
  void AddBinary(std::string_view key, std::string_view v) override {
    AddKey(key);
    buf_->push_back('"');
    detail::AppendBase64(*buf_, v);
    buf_->push_back('"');
  }
  void OpenNamespace(std::string_view key) override {
    AddKey(key);
    buf_->push_back('{');
    ++open_namespaces_;
  }

  // ArrayEncoder
  void AppendBool(bool v) override {
    AddElementSeparator();
    buf_->append(v ? "true" : "false");
  }
  void AppendInt64(int64_t v) override {
    AddElementSeparator();
    detail::AppendInt(*buf_, v);
  }
  void AppendUint64(uint64_t v) override {
    AddElementSeparator();
    detail::AppendUint(*buf_, v);
  }
  void AppendString(std::string_view v) override {
    AddElementSeparator();
    detail::AppendJSONQuoted(*buf_, v, "\"");
  }
  void AppendDuration(std::chrono::nanoseconds v) override {
    size_t cur = buf_->size();
    if (cfg_->duration_encoder) cfg_->duration_encoder(v, *this);
    if (cur == buf_->size()) AppendInt64(v.count());
  }
  void AppendTime(std::chrono::system_clock::time_point v) override {
    size_t cur = buf_->size();
    if (cfg_->time_encoder) cfg_->time_encoder(v, *this);
    if (cur == buf_->size()) {
      AppendInt64(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
    }
  }
  void AppendTimeLayout(std::chrono::system_clock::time_point v, std::string_view layout) override {
    std::string s;
    detail::AppendLocalTime(s, std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count(),
                            std::string(layout).c_str());
    AppendString(s);
  }
  kxerr::Error AppendArray(const ArrayMarshaler& v) override {
    AddElementSeparator();
    buf_->push_back('[');
    auto err = v.MarshalLogArray(*this);
    buf_->push_back(']');
    return err;
  }
  kxerr::Error AppendObject(const ObjectMarshaler& v) override {
    // Namespaces opened inside the object close with it.
    int saved = open_namespaces_;
    open_namespaces_ = 0;
    AddElementSeparator();
    buf_->push_back('{');
    auto err = v.MarshalLogObject(*this);
    buf_->append(static_cast<size_t>(open_namespaces_), '}');
    buf_->push_back('}');
    open_namespaces_ = saved;
    return err;
  }

 private:
  void AddKey(std::string_view key) override {
    AddElementSeparator();
    detail::AppendJSONQuoted(*buf_, key, "\":");
  }
  std::string& ValueText() override { return *buf_; }
  std::string& NextElementText() override {
    AddElementSeparator();
    return *buf_;
  }
  void AddElementSeparator() {
    if (buf_->empty()) return;
    switch (buf_->back()) {
      case '{':
      case '[':
      case ':':
      case ',':
      case ' ':
        return;
      default:
        buf_->push_back(',');
    }
  }

  std::shared_ptr<const EncoderConfig> cfg_;
  std::string* buf_;  // where this encoder writes: own_, or a record's output
  std::string own_;   // the encoded context fields
  int open_namespaces_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config) {
  auto enc = std::make_unique<JSONEncoder>(std::make_shared<const EncoderConfig>(std::move(config)), nullptr);
  return enc->Clone();
}

}  // namespace orvane::kxlog

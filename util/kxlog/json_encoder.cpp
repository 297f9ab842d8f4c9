// The JSON line form of the service log files. The key order and the number
// forms are read by operators' tools: they must not drift.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "util/kxlog/flat_layout.h"
#include "util/kxlog/keyed_encoder.h"
#include "util/kxlog/text_forms.h"

namespace orvane::kxlog {
namespace {

// Text appended to a record's output through a buffer of its own: a flat
// object is some hundred pieces of a few bytes, which an append each would
// make cost more than their bytes.
class StagedText {
 public:
  // The most that Room gives at once.
  static constexpr size_t kRoom = 512;

  explicit StagedText(std::string& out) : out_(out) {}
  ~StagedText() { Flush(); }
  StagedText(const StagedText&) = delete;
  StagedText& operator=(const StagedText&) = delete;

  // Room for n <= kRoom bytes at the end; Used(k) after writing k of them.
  char* Room(size_t n) {
    if (kRoom - n_ < n) Flush();
    return buf_ + n_;
  }
  void Used(size_t k) { n_ += k; }
  void Put(char c) {
    *Room(1) = c;
    ++n_;
  }
  void Put(std::string_view s) {
    if (s.size() > kRoom) {
      Flush().append(s);
      return;
    }
    std::memcpy(Room(s.size()), s.data(), s.size());
    n_ += s.size();
  }
  // A comma unless the text so far ends where the JSON encoder adds none.
  void Separator() {
    if (n_ > 0) {
      if (!detail::JSONSeparated(buf_[n_ - 1])) Put(',');
      return;
    }
    if (!out_.empty() && !detail::JSONSeparated(out_.back())) Put(',');
  }
  // The output with everything staged so far, for a writer that appends to
  // it itself.
  std::string& Flush() {
    out_.append(buf_, n_);
    n_ = 0;
    return out_;
  }

 private:
  std::string& out_;
  char buf_[kRoom];
  size_t n_ = 0;
};

// The configuration with what every record's head writes alike, found once
// for the encoder and its clones: the quoted keys, and whether the level, time
// and name are written by the standard encoders, whose texts are then
// written without a call through them.
struct JSONConfig : EncoderConfig {
  explicit JSONConfig(EncoderConfig config) : EncoderConfig(std::move(config)) {
    auto quotedKey = [](const std::string& key) {
      std::string out;
      detail::AppendJSONQuoted(out, key, "\":");
      return out;
    };
    quoted_level_key = quotedKey(level_key);
    quoted_time_key = quotedKey(time_key);
    quoted_name_key = quotedKey(name_key);
    quoted_message_key = quotedKey(message_key);
    using LevelFn = void (*)(Level, ArrayEncoder&);
    const LevelFn* level = level_encoder.target<LevelFn>();
    if (level && *level == &LowercaseLevelEncoder) {
      for (size_t i = 0; i < quoted_levels.size(); ++i) {
        detail::AppendJSONQuoted(quoted_levels[i],
                                 LevelText(static_cast<Level>(static_cast<int>(i) - 1)), "\"");
      }
    }
    using TimeFn = void (*)(std::chrono::system_clock::time_point, ArrayEncoder&);
    const TimeFn* time = time_encoder.target<TimeFn>();
    epoch_seconds = time && *time == &EpochSecondsTimeEncoder;
    using NameFn = void (*)(std::string_view, ArrayEncoder&);
    const NameFn* name = name_encoder.target<NameFn>();
    full_names = name && *name == &FullNameEncoder;
  }

  // The quoted level texts from debug to fatal, when the level encoder is
  // LowercaseLevelEncoder; empty otherwise.
  std::array<std::string, 7> quoted_levels;
  std::string quoted_level_key, quoted_time_key, quoted_name_key, quoted_message_key;
  bool epoch_seconds = false;  // the time encoder is EpochSecondsTimeEncoder
  bool full_names = false;     // the name encoder is FullNameEncoder
};

class JSONEncoder final : public detail::KeyedEncoder {
 public:
  JSONEncoder(std::shared_ptr<const JSONConfig> cfg, std::string* out)
      : cfg_(std::move(cfg)), buf_(out) {}

  std::unique_ptr<Encoder> Clone() const override {
    auto c = std::make_unique<JSONEncoder>(cfg_, nullptr);
    // A clone is made to take context fields (a core's With): room for a
    // few, so that the first does not move the copy at once.
    c->own_.reserve(own_.size() + 64);
    c->own_ = own_;
    c->buf_ = &c->own_;
    c->open_namespaces_ = open_namespaces_;
    return c;
  }

  void EncodeEntry(const Entry& e, std::span<const Field> fields, std::string& out) const override {
    encode(e, {}, fields, out);
  }
  // Context fields written where a clone would have them, after its own:
  // the same bytes without the clone.
  void EncodeEntryContext(const Entry& e, FieldGroups context, std::span<const Field> fields,
                          std::string& out) const override {
    encode(e, context, fields, out);
  }

 private:
  void encode(const Entry& e, FieldGroups context, std::span<const Field> fields, std::string& out) const {
    const JSONConfig& c = *cfg_;
    JSONEncoder final(cfg_, &out);
    final.open_namespaces_ = open_namespaces_;
    out.push_back('{');
    if (!c.level_key.empty() && c.level_encoder) {
      final.AddElementSeparator();
      out.append(c.quoted_level_key);
      const auto level = static_cast<size_t>(static_cast<int>(e.level) + 1);
      if (level < c.quoted_levels.size() && !c.quoted_levels[level].empty()) {
        out.append(c.quoted_levels[level]);
      } else {
        size_t cur = out.size();
        c.level_encoder(e.level, final);
        if (cur == out.size()) final.AppendString(LevelText(e.level));
      }
    }
    if (!c.time_key.empty() && e.time.time_since_epoch().count() != 0) {
      if (c.epoch_seconds) {
        final.AddElementSeparator();
        out.append(c.quoted_time_key);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
        final.AppendFloat64(static_cast<double>(ns) / 1e9);
      } else {
        final.AddTime(c.time_key, e.time);
      }
    }
    if (!e.logger_name.empty() && !c.name_key.empty()) {
      final.AddElementSeparator();
      out.append(c.quoted_name_key);
      size_t cur = out.size();
      if (c.name_encoder && !c.full_names) c.name_encoder(e.logger_name, final);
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
      final.AddElementSeparator();
      out.append(c.quoted_message_key);
      final.AppendString(e.message);
    }
    if (!own_.empty()) {
      final.AddElementSeparator();
      out.append(own_);
    }
    for (std::span<const Field> group : context) {
      for (const Field& f : group) f.AddTo(final);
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

 public:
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
      AppendInt64(
          std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
    }
  }
  void AppendTimeLayout(std::chrono::system_clock::time_point v, std::string_view layout) override {
    std::string s;
    detail::AppendLocalTime(
        s, std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count(),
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
    // A flat object, such as a commit's report, is written straight from
    // its bytes; it never fails.
    if (typeid(v) == typeid(FlatObject)) {
      StagedText t(*buf_);
      appendFlatObject(t, static_cast<const FlatObject&>(v), 0,
                       detail::FlatView::Size(static_cast<const FlatObject&>(v)));
      return {};
    }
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

  // The part [at, end) of a flat object as an object, to the bytes that its
  // fields added one by one give (AppendObject); what is not plain text (a
  // text that needs escapes, a kept field, an inline object, a duration) is
  // written through the add operations.
  void appendFlatObject(StagedText& t, const FlatObject& o, size_t at, size_t end) {
    const int saved = open_namespaces_;
    open_namespaces_ = 0;
    t.Separator();
    t.Put('{');
    appendFlatFields(t, o, at, end);
    for (int i = 0; i < open_namespaces_; ++i) t.Put('}');
    t.Put('}');
    open_namespaces_ = saved;
  }

  void appendFlatFields(StagedText& t, const FlatObject& o, size_t at, size_t end) {
    using namespace detail;
    FlatReader r(FlatView::Bytes(o), at);
    while (r.At() < end) {
      const char kind = r.Kind();
      const std::string_view key = r.Text();
      switch (kind) {
        case kFlatBool:
          putKey(t, key);
          t.Put(r.Kind() != 0 ? std::string_view("true") : std::string_view("false"));
          break;
        case kFlatUint64: {
          putKey(t, key);
          char* p = t.Room(20);
          t.Used(static_cast<size_t>(std::to_chars(p, p + 20, r.Long()).ptr - p));
          break;
        }
        case kFlatString:
          putKey(t, key);
          putQuoted(t, r.Text());
          break;
        case kFlatBinary:
          putKey(t, key);
          t.Put('"');
          AppendBase64(t.Flush(), r.Text());
          t.Put('"');
          break;
        case kFlatDuration:
          t.Flush();
          AddDuration(key, std::chrono::nanoseconds(static_cast<int64_t>(r.Long())));
          break;
        case kFlatJSON: {
          // As a reflected value: without its trailing line feed.
          std::string_view json = r.Text();
          putKey(t, key);
          if (!json.empty() && json.back() == '\n') json.remove_suffix(1);
          t.Put(json);
          break;
        }
        case kFlatField:
          t.Flush();
          FlatView::FieldAt(o, r.Word()).AddTo(*this);
          break;
        case kFlatInline:
          t.Flush();
          // An inline object's failure leaves what it wrote, as in a section.
          (void)FlatView::InlineAt(o, r.Word()).MarshalLogObject(*this);
          break;
        case kFlatObject:
        case kFlatArray: {
          const size_t next = r.Word();
          putKey(t, key);
          if (kind == kFlatObject) {
            appendFlatObject(t, o, r.At(), next - 1);
          } else {
            t.Separator();
            t.Put('[');
            appendFlatElements(t, o, r.At(), next - 1);
            t.Put(']');
          }
          r.Skip(next);
          break;
        }
        default:
          break;
      }
    }
  }

  void appendFlatElements(StagedText& t, const FlatObject& o, size_t at, size_t end) {
    using namespace detail;
    FlatReader r(FlatView::Bytes(o), at);
    while (r.At() < end) {
      if (r.Kind() == kFlatElementString) {
        t.Separator();
        putQuoted(t, r.Text());
        continue;
      }
      const size_t next = r.Word();
      appendFlatObject(t, o, r.At(), next - 1);
      r.Skip(next);
    }
  }

  // The separator and "key": (AddKey).
  static void putKey(StagedText& t, std::string_view key) {
    t.Separator();
    if (key.size() <= StagedText::kRoom - 3 && detail::IsPlainJSON(key)) {
      char* p = t.Room(key.size() + 3);
      p[0] = '"';
      std::memcpy(p + 1, key.data(), key.size());
      p[key.size() + 1] = '"';
      p[key.size() + 2] = ':';
      t.Used(key.size() + 3);
      return;
    }
    detail::AppendJSONQuoted(t.Flush(), key, "\":");
  }

  // A text as AppendString writes it after its separator.
  static void putQuoted(StagedText& t, std::string_view s) {
    if (s.size() <= StagedText::kRoom - 2 && detail::IsPlainJSON(s)) {
      char* p = t.Room(s.size() + 2);
      p[0] = '"';
      std::memcpy(p + 1, s.data(), s.size());
      p[s.size() + 1] = '"';
      t.Used(s.size() + 2);
      return;
    }
    detail::AppendJSONQuoted(t.Flush(), s, "\"");
  }
  std::string& NextElementText() override {
    AddElementSeparator();
    return *buf_;
  }
  void AddElementSeparator() {
    if (!buf_->empty() && !detail::JSONSeparated(buf_->back())) buf_->push_back(',');
  }

  std::shared_ptr<const JSONConfig> cfg_;
  std::string* buf_;  // where this encoder writes: own_, or a record's output
  std::string own_;   // the encoded context fields
  int open_namespaces_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig config) {
  auto enc =
      std::make_unique<JSONEncoder>(std::make_shared<const JSONConfig>(std::move(config)), nullptr);
  return enc->Clone();
}

}  // namespace orvane::kxlog

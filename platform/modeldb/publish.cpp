/*
 * Turns stored and derived records into JSON objects for the tree dumps. Each record hands its
 * fields to a visitor through VisitFields, and the visitor writes every value into the object that
 * is currently open, nesting objects between Begin and End. The exported functions then adjust the
 * finished object where data is dropped or the kind is added.
 */
#include "platform/modeldb/publish.h"

#include <time.h>

#include <fmt/format.h>

#include <chrono>

#include "platform/model/field_info.h"

namespace orvane::modeldb::detail {
namespace {

using kxjson::Json;

// RFC 3339 in the local zone, with only the fraction digits needed; the
// unset time is the first instant of year 1 in UTC.
std::string TimeText(const db::Time& t) {
  if (t.IsUnset()) return "0001-01-01T00:00:00Z";
  auto ns = t.point().time_since_epoch().count();
  // Division truncates toward zero, so a time before 1970 can leave a negative fraction: -1 ns
  // gives 0 s and -1, which the correction turns into -1 s and 999999999.
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine digits with leading zeros keep the place value: 5000000 ns becomes "005000000" and,
    // without its trailing zeros, ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first, since the remainder of a negative offset would be negative too:
  // -12600 s becomes "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Absent and empty bytes stay distinguishable: null for absent, [] for empty, text otherwise.
Json BytesJSON(const std::optional<db::Bytes>& b) {
  if (!b) return nullptr;
  if (b->empty()) return Json::array();
  return std::string(b->begin(), b->end());
}

Json FieldIDJSON(const model::FieldID& f) {
  Json j = Json::object();
  j["name"] = f.Name();
  j["rID"] = f.ResourceID().String();
  return j;
}

// Turns the visited fields of a record into members of a JSON object.
class Visitor {
 public:
  // The bottom object is the result and is never popped; stack_ holds one entry more than names_,
  // so Begin and End must come in pairs.
  Visitor() { stack_.push_back(Json::object()); }

  void Begin(const char* name) {
    names_.push_back(name);
    stack_.push_back(Json::object());
  }
  void End() {
    Json inner = std::move(stack_.back());
    stack_.pop_back();
    stack_.back()[names_.back()] = std::move(inner);
    names_.pop_back();
  }
  template <class T>
  void operator()(const char* name, const T& v) {
    stack_.back()[name] = Value(v);
  }
  // Moves the result out, so it is called once, after the last End.
  Json Take() { return std::move(stack_.front()); }

 private:
  static Json Value(bool v) { return v; }
  template <class T>
    requires std::is_integral_v<T>
  static Json Value(T v) {
    return v;
  }
  static Json Value(const db::Time& t) { return TimeText(t); }
  static Json Value(const std::chrono::nanoseconds& d) { return d.count(); }
  static Json Value(const std::optional<db::Bytes>& b) { return BytesJSON(b); }
  static Json Value(const model::ResourceID& id) { return id.String(); }
  static Json Value(const model::CanonicalID& id) { return id.String(); }
  static Json Value(const model::TopologicalID& id) { return id.String(); }
  static Json Value(const model::AlternativeID& id) { return id.String(); }
  static Json Value(const model::FieldID& f) { return FieldIDJSON(f); }
  static Json Value(const model::Reference& r) {
    Json j = Json::object();
    j["field"] = FieldIDJSON(r.FieldID());
    j["resource"] = r.ResourceID().String();
    return j;
  }
  static Json Value(const model::ResourceType& t) {
    Json j = Json::object();
    j["name"] = t.Name();
    j["version"] = t.Version();
    return j;
  }
  static Json Value(const model::FieldType& t) { return t.String(); }
  static Json Value(const model::ResourceCoreFeatures& f) { return f.Bits(); }
  template <class T>
    requires requires(const T& t) { t.Value(); }
  // Catches the remaining types that have a Value() method; a field type with neither this nor an
  // overload above fails to compile.
  static Json Value(const T& e) {
    return e.Value();
  }

  std::vector<Json> stack_;
  std::vector<const char*> names_;
};

template <class R>
Json Publish(const R& record) {
  Visitor v;
  record.VisitFields(v);
  return v.Take();
}

}  // namespace

Json PublishResourceState(const model::ResourceState& s, bool dropData) {
  Json j = Publish(s);
  // Removes only the top-level member, and does nothing when the record has none.
  if (dropData) j.erase("data");
  j["resourceStateBody"]["kind"] = s.Kind().String();
  return j;
}

Json PublishResourceInfo(const model::ResourceInfo& info, bool dropData) {
  Json j = Publish(info);
  if (dropData) j.erase("data");
  return j;
}

Json PublishFieldState(const model::FieldState& s) { return Publish(s); }

Json PublishFieldInfo(const model::FieldInfo& info) { return Publish(info); }

}  // namespace orvane::modeldb::detail

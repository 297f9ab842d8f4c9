/*
 * Builds, prints and parses the client's identifiers, and converts some of them to and from wire
 * records and raw bytes. Bad data from outside, such as a zero identifier or a lease of the wrong
 * length, comes back as an error, while misuse by the calling code raises a fault. Most of the
 * types are plain values without shared state. The exception is TxID, whose copies share a slot
 * that SetGlobal fills once and String waits for.
 */
#include "qxapi/qxapi/ids.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/base_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::qxapi {

kx::Result<ResourceID> NewResourceID(uint64_t number) {
  if (number == 0)
    return kx::Err(kxerr::Newf("resource ID '0x{:X}' can't be equal to zero", number));
  return ResourceID(number);
}

namespace {

// A number above the mask would reach into bits 62 and 63 and change the marks that the callers
// add with OR.
void checkLocalNumber(uint64_t n) {
  if (n > resourceIDIDMask)
    kxerr::Raise(kxerr::Newf("id {} should be less than {}", n, resourceIDIDMask));
  if (n == 0) kxerr::Raise(kxerr::New("id should be more than 0"));
}

}  // namespace

ResourceID newLocalID(uint64_t n) {
  checkLocalNumber(n);
  // For n = 3 the value is 0x4000000000000003 and prints as NL:0x3; newLocalRootID also sets bit
  // 63, giving 0xC000000000000003 and RL:0x3.
  return ResourceID(n | resourceIDLocalMask);
}

ResourceID newLocalRootID(uint64_t n) {
  checkLocalNumber(n);
  return ResourceID(n | resourceIDLocalMask | resourceIDRootMask);
}

FieldID ResourceID::FieldID(std::string name) const {
  if (IsEmpty()) kxerr::Raise(kxerr::New("attempt to create field ID from empty resource ID"));
  return {std::move(name), *this};
}

FieldID ResourceID::FieldIDWithPrefix(std::string_view prefix, std::string_view name) const {
  return NewFieldID(*this, fmt::format("{}/{}", prefix, name));
}

std::string ResourceID::String() const {
  if (IsEmpty()) return "NotSet";
  return fmt::format("{}{}:0x{:X}", IsRoot() ? 'R' : 'N', IsLocal() ? 'L' : 'G', ID());
}

// The marks are dropped, so NL:0x3 and RL:0x3 both give 0x3. The empty identifier gives 0x0, not
// NotSet.
std::string ResourceID::PathString() const { return fmt::format("0x{:X}", ID()); }

FieldID NewFieldID(ResourceID resource, std::string name) {
  kxerr::Assertf(!resource.IsEmpty(), "Resource ID can't be zero, name: {}", kxfmt::Q{name});
  return {std::move(name), resource};
}

std::string FieldID::String() const { return Resource.String() + "/" + Name; }

FieldID FieldID::AddPrefix(std::string_view prefix) const {
  return {fmt::format("{}/{}", prefix, Name), Resource};
}

// The size test comes first so that the index after the prefix is in range. With prefix "a", "a/b"
// matches, but "ab/c" and "a" do not. A "*" is literal here, unlike in TrimPrefix.
bool FieldID::HasPrefix(std::string_view prefix) const {
  return Name.size() > prefix.size() && Name.compare(0, prefix.size(), prefix) == 0 &&
         Name[prefix.size()] == '/';
}

FieldID FieldID::TrimPrefix(std::string_view prefix) const {
  return {qxapi::TrimPrefix(Name, prefix), Resource};
}

namespace {

// name without "prefix/" at its start; nullopt when it does not begin so.
std::optional<std::string_view> cutPrefix(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix ||
      name[prefix.size()] != '/') {
    return std::nullopt;
  }
  // The name is longer than the prefix, so this start is at most the name's end: "a/" without "a"
  // gives an empty rest. The view points into name and must not outlive it.
  return name.substr(prefix.size() + 1);
}

}  // namespace

std::string TrimPrefix(std::string_view name, std::string_view prefix) {
  if (prefix == "*") {
    size_t slash = name.find('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }
  return std::string(cutPrefix(name, prefix).value_or(name));
}

std::string TrimPrefixAndSuffix(std::string_view name, std::string_view prefix,
                                std::string_view suffix) {
  // The suffix is tested on what the prefix cut leaves, so the two can never overlap: "in/x.json"
  // with "in" and ".json" gives "x".
  std::string_view rest = cutPrefix(name, prefix).value_or(name);
  if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  return std::string(rest);
}

std::string FieldType::String() const { return std::string(qxapiproto::FieldTypeName(v_)); }

std::string FieldType::MarshalJSON() const {
  return nlohmann::json(kxstrings::CapFirst(String())).dump();
}

kxerr::Error FieldType::UnmarshalJSON(std::string_view data) {
  std::string name;
  try {
    auto j = nlohmann::json::parse(data);
    // A JSON null reads as the empty name, which no wire type has.
    if (!j.is_null()) name = j.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return kxerr::New(e.what());
  }
  // The upper-case copy is only for the lookup, so the error shows the name as it was written.
  // "One_time_writable" from MarshalJSON becomes "ONE_TIME_WRITABLE" and reads back as 4.
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto number = qxapiproto::FieldTypeNumber(upper);
  if (!number) return kxerr::Newf("unknown field type {}", name);
  v_ = *number;
  return {};
}

// The optional separates "not filled yet" from a filled 0, which String prints as 0x0.
struct TxID::Global {
  std::mutex mu;
  std::condition_variable filled;
  std::optional<uint64_t> id;  // guarded by mu
};

// Each construction makes a new slot. Two TxIDs built separately from one local number compare
// equal, but filling one does not wake a String waiting on the other; only copies share.
TxID::TxID(uint64_t local) : local_(local), global_(std::make_shared<Global>()) {}

void TxID::SetGlobal(uint64_t global) const {
  {
    std::lock_guard lock(global_->mu);
    kxerr::Assertf(!global_->id, "server number of transaction {} is set twice", local_);
    global_->id = global;
  }
  // Notifies after the lock is released, so that woken waiters can take the mutex at once.
  global_->filled.notify_all();
}

bool TxID::IsEqual(const TxID& other) const {
  kxerr::Assert(local_ != 0 && other.local_ != 0, "attempt to compare empty transaction IDs");
  // Compares only the local numbers, so it never waits for the server's number.
  return local_ == other.local_;
}

std::string TxID::String() const {
  std::unique_lock lock(global_->mu);
  // The predicate returns at once when the slot is already filled and guards against spurious
  // wakeups. There is no timeout, so every transaction whose text is asked for needs its SetGlobal
  // call, even after a failed open.
  global_->filled.wait(lock, [&] { return global_->id.has_value(); });
  return fmt::format("0x{:X}", *global_->id);
}

kx::Result<LeaseID> NewLeaseID(std::string_view bytes) {
  LeaseID id;
  // The length must be checked before the copy, which writes bytes.size() bytes into the fixed
  // 16-byte array.
  if (bytes.size() != id.b_.size()) return kx::Err(kxerr::New("lease ID must be 16 bytes long"));
  std::memcpy(id.b_.data(), bytes.data(), bytes.size());
  return id;
}

std::string CanonicalID::ToBinary() const {
  // "None" becomes an empty string rather than 16 zero bytes, which NewCanonicalID reads back as
  // "none".
  if (!h_.IsSet()) return {};
  const auto& raw = h_.Array();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

kx::Result<CanonicalID> NewCanonicalID(std::string_view bytes) {
  auto h = kxhash::NewHash128ValueFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!h) return kx::Err(kxerr::Wrap(h.error(), "convert to CanonicalID"));
  return CanonicalID(*h);
}

::Velmorin::QX::Base::ResourceType ResourceType::ToProto() const {
  ::Velmorin::QX::Base::ResourceType t;
  t.set_name(Name);
  t.set_version(Version);
  return t;
}

ResourceType ResourceTypeFromAPI(const ::Velmorin::QX::Base::ResourceType* t) {
  if (t == nullptr) return {};
  return {t->name(), t->version()};
}

std::string ResourceKind::String() const {
  switch (v_) {
    case 0:
      return "Invalid";
    case 1:
      return "Structural";
    case 2:
      return "Value";
    default:
      return fmt::format("ResourceKind({})", v_);
  }
}

std::string ResourceFilter::String() const {
  if (!id_.IsEmpty()) return id_.String();
  return type_.String();
}

ResourceFilter NewResourceTypeFilter(std::string name, std::string version) {
  ResourceFilter f;
  f.type_ = {std::move(name), std::move(version)};
  return f;
}

ResourceFilter NewResourceIDFilter(ResourceID id) {
  ResourceFilter f;
  // An identifier of 0 yields a filter equal to the empty one, and its String falls back to the
  // empty type, ":".
  f.id_ = id;
  return f;
}

}  // namespace orvane::qxapi

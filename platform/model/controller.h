// The vocabulary of controllers: a controller is known by its type, the
// identifier of its resource and the subscription through which it receives
// notifications; it may publish aliases, each mapped to a URL. The controller
// URL registry stores the aliases of a type (table 0x7401) and the URL of an
// alias (table 0x7501).
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/codec.h"
#include "platform/db/list_codec.h"
#include "platform/db/table_key.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/stored.h"
#include "platform/model/tables.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::model {

// ControllerID is the identifier of the controller's resource.
class ControllerID {
 public:
  constexpr ControllerID() = default;
  constexpr explicit ControllerID(uint64_t v) : v_(v) {}
  constexpr uint64_t Uint64() const { return v_; }
  constexpr class ResourceID ResourceID() const { return ::orvane::model::ResourceID(v_); }

  size_t Size() const { return 8; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  // "0x" and upper-case hexadecimal digits.
  std::string String() const;

  friend constexpr auto operator<=>(ControllerID, ControllerID) = default;

 private:
  uint64_t v_ = 0;
};

// ControllerType is a controller's type name, stored as a String16.
class ControllerType {
 public:
  ControllerType() = default;
  ControllerType(std::string t) : t_(std::move(t)) {}  // NOLINT: a type is its text

  // "sys/controller/" and the type: the name of the controller's resource.
  class ResourceName ResourceName() const { return ::orvane::model::ResourceName("sys/controller/" + t_); }
  // Empty: "controller type can't be empty"; a resource name of 65536 bytes
  // or more: db::ErrStringTooLong (so a type has at most 65520 bytes).
  [[nodiscard]] kxerr::Error Validate() const;

  size_t Size() const { return db::String16(t_).Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  const std::string& String() const { return t_; }

  friend auto operator<=>(const ControllerType&, const ControllerType&) = default;

 private:
  std::string t_;
};

// ControllerInfo is what the core knows of a registered controller.
struct ControllerInfo {
  ControllerType Type;
  ControllerID ID;
  class SubscriptionID SubscriptionID;

  // Checks the type only.
  [[nodiscard]] kxerr::Error Validate() const;
  // "Controller(Type:t,ID:0x1F,Subscription:NG:0x2)".
  std::string String() const;
};

// ControllerAlias is one alias of a controller, stored as a String16.
class ControllerAlias {
 public:
  ControllerAlias() = default;
  ControllerAlias(std::string a) : a_(std::move(a)) {}  // NOLINT: an alias is its text

  size_t Size() const { return db::String16(a_).Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  const std::string& String() const { return a_; }

  friend auto operator<=>(const ControllerAlias&, const ControllerAlias&) = default;

 private:
  std::string a_;
};

// ControllerURL is the URL behind an alias, stored as a String16.
class ControllerURL {
 public:
  ControllerURL() = default;
  ControllerURL(std::string u) : u_(std::move(u)) {}  // NOLINT: a URL is its text

  // The URL parsed as a URL reference, or the parser's error.
  kx::Result<kxnet::kxurl::URL> ToStandardLibURL() const { return kxnet::kxurl::Parse(u_); }

  size_t Size() const { return db::String16(u_).Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);
  const std::string& String() const { return u_; }

  friend auto operator<=>(const ControllerURL&, const ControllerURL&) = default;

 private:
  std::string u_;
};

// ControllerToAliases: table 0x7401, a controller type to its aliases.
class ControllerToAliases {
 public:
  ControllerToAliases() = default;
  ControllerToAliases(class ControllerType type, std::vector<ControllerAlias> aliases)
      : type_(std::move(type)), aliases_(std::move(aliases)) {}

  const class ControllerType& ControllerType() const { return type_; }
  const std::vector<ControllerAlias>& Aliases() const { return aliases_; }

  db::TableKey<class ControllerType> Key() const { return db::TableKey(TableControllerTypeToAliases, type_); }
  // Refers to the aliases: the record must outlive the value while it is
  // written.
  db::Slice16<ControllerAlias> Value() const { return db::Slice16<ControllerAlias>(aliases_); }
  // The first decoding error (of the count or of an alias) is returned.
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data);
  // "ControllerToAliases|controller=t|aliases=" and the aliases run together.
  std::string String() const;

 private:
  class ControllerType type_;
  std::vector<ControllerAlias> aliases_;
};

// ControllerAliasToURL: table 0x7501, an alias to its URL.
class ControllerAliasToURL {
 public:
  ControllerAliasToURL() = default;
  ControllerAliasToURL(class ControllerAlias alias, ControllerURL url)
      : alias_(std::move(alias)), url_(std::move(url)) {}

  const class ControllerAlias& ControllerAlias() const { return alias_; }
  const ControllerURL& URL() const { return url_; }

  db::TableKey<class ControllerAlias> Key() const { return db::TableKey(TableControllerAliasToURL, alias_); }
  StoredValue<ControllerURL> Value() const { return StoredValue(url_); }
  [[nodiscard]] kxerr::Error UnmarshalValue(db::ByteView data) { return url_.UnmarshalBinary(data); }
  std::string String() const { return "ControllerAliasToURL|alias=" + alias_.String() + "|url=" + url_.String(); }

 private:
  class ControllerAlias alias_;
  ControllerURL url_;
};

}  // namespace orvane::model

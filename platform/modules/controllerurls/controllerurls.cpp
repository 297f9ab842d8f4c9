/*
 * Keeps two kinds of record in step inside the caller's transaction: one list of aliases per
 * controller type, and one URL per alias. A write first removes whatever the type's stored list
 * names and then adds the new set, so the list has to name exactly the alias records the type
 * owns; removal finds them through it alone. Lookups by alias go straight to the URL record and,
 * for parsable URLs that are not gRPC, build a resource address from it.
 */
#include "platform/modules/controllerurls/controllerurls.h"

#include <string>
#include <vector>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::modules::controllerurls {

using model::ControllerAlias;
using model::ControllerAliasToURL;
using model::ControllerToAliases;
using model::ControllerType;
using model::ControllerURL;

kxerr::Error Registry::WriteAliasesAndURLs(db::LLTx& tx, const ControllerType& controllerType,
                                           const AliasURLs& urls) const {
  // The removal must come first: both kinds of record are added as new keys, so an alias the type
  // already holds, or its old list, would otherwise make the add fail.
  if (auto err = RemoveAliasesAndURLs(tx, controllerType)) {
    return kxerr::Wrapf(err, "cannot remove old aliases of controller {}", kxfmt::Q{controllerType.String()});
  }
  if (auto err = addNewAliasesAndURLs(tx, controllerType, urls)) {
    return kxerr::Wrapf(err, "cannot add new aliases and urls for controller {}", kxfmt::Q{controllerType.String()});
  }
  return {};
}

kxerr::Error Registry::addNewAliasesAndURLs(db::LLTx& tx, const ControllerType& controllerType,
                                            const AliasURLs& urls) const {
  std::vector<ControllerAlias> aliases;
  aliases.reserve(urls.size());
  for (const auto& [alias, url] : urls) {
    aliases.push_back(alias);
    ControllerAliasToURL rec(alias, url);
    auto value = rec.Value();
    // A new-key write: an alias held by any other controller is refused here.
    if (auto err = tx.SetNewValue(rec.Key(), value)) {
      return kxerr::Wrapf(err, "cannot set alias to url {}", kxfmt::Q{rec.String()});
    }
  }
  // The type record is written even without aliases, so that the type is
  // known to have published (an empty set).
  ControllerToAliases rec(controllerType, std::move(aliases));
  auto value = rec.Value();
  if (auto err = tx.SetNewValue(rec.Key(), value)) {
    return kxerr::Wrapf(err, "cannot set controller to new aliases {}", kxfmt::Q{rec.String()});
  }
  return {};
}

kxerr::Error Registry::RemoveAliasesAndURLs(db::LLTx& tx, const ControllerType& controllerType) const {
  // Starts with an empty alias list, which the read fills in; the list stays in memory after its
  // record is deleted, and the loop below walks it.
  ControllerToAliases rec(controllerType, {});
  auto found = tx.GetValueIfExists(rec.Key(), [&](db::ByteView data) { return rec.UnmarshalValue(data); });
  if (!found) {
    return kxerr::Wrapf(found.error(), "cannot get controller {} to aliases record", kxfmt::Q{controllerType.String()});
  }
  if (!*found) return {};
  // The message's spelling is part of what operators grep for.
  if (auto err = tx.Delete(rec.Key())) {
    return kxerr::Wrapf(err, "cannot delet controller {} to aliases", kxfmt::Q{controllerType.String()});
  }
  for (const auto& alias : rec.Aliases()) {
    ControllerAliasToURL a(alias, {});
    if (auto err = tx.Delete(a.Key())) {
      return kxerr::Wrapf(err, "cannot delete alias {} to url", kxfmt::Q{alias.String()});
    }
  }
  return {};
}

kx::Result<ControllerURL> Registry::GetURL(db::LLTx& tx, const kxlog::Logger& logger, const ControllerAlias& alias,
                                           model::ResourceID rid) const {
  ControllerAliasToURL rec(alias, {});
  if (auto err = tx.GetValue(rec.Key(), [&](db::ByteView data) { return rec.UnmarshalValue(data); })) {
    return kx::Err(kxerr::Wrapf(err, "cannot get url by alias {}", kxfmt::Q{alias.String()}));
  }
  const ControllerURL& stored = rec.URL();
  auto parsed = stored.ToStandardLibURL();
  if (!parsed) {
    logger.Warn("failed to parse url, return just raw URL", kxlog::String("URL", stored.String()),
                kxlog::Err(parsed.error()));
    return stored;
  }
  if (parsed->scheme == "grpc") {
    logger.Debug("controller uses gRPC URL. Returning URL to client 'as-is'", kxlog::String("URL", stored.String()));
    return stored;
  }
  // Rooted before cleaning, so ".." never climbs above the root and an empty
  // stored path still gives "/resources/<n>".
  kxnet::kxurl::URL u = std::move(*parsed);
  // For a stored path "/a/../b/" and resource 7 the joined text is "//a/../b//resources/7", which
  // cleans to "/b/resources/7". Query and fragment are not part of the path and keep their place
  // after it.
  u.path = kxfs::Clean("/" + u.path + "/resources/" + std::to_string(rid.Uint64()));
  // raw_path still describes the path before the change, so it is emptied to keep it from
  // contradicting the new one.
  u.raw_path.clear();
  return ControllerURL(u.String());
}

}  // namespace orvane::modules::controllerurls

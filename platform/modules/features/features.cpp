/*
 * Stages feature registrations and deletions in memory per transaction and brings storage and the
 * route table to the same state when that transaction commits. Staging only fills maps; Flush
 * takes the route table's write lock and writes the records and each owner's key list, then
 * OnCommit applies the same maps to the routes and unlocks. If the commit fails, the routes stay
 * untouched and OnDiscard or the destructor unlocks. A feature is keyed by resource type and name,
 * and a stored one may be changed or deleted only by the controller recorded as its owner.
 */
#include "platform/modules/features/features.h"

#include <algorithm>

#include "platform/db/list_codec.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/proxy.h"

namespace orvane::modules::features {

using model::ControllerType;
using model::ResourceAPIFeatureKey;
using model::ResourceAPIFeatureValue;
using model::ResourceType;

namespace {

db::Encoded keysListKey() {
  return db::Encoded(db::ByteView(reinterpret_cast<const uint8_t*>(kFeatureKeysListKey.data()),
                                  kFeatureKeysListKey.size()));
}

// Removes the element at i by moving the last one into its place: the list
// is a set and its order carries no meaning.
template <class T>
void swapRemove(std::vector<T>& v, size_t i) {
  // The check avoids moving the last element onto itself when it is the one to remove.
  if (i + 1 != v.size()) v[i] = std::move(v.back());
  v.pop_back();
}

}  // namespace

size_t featureKeysList::Size() const { return db::Slice16<ResourceAPIFeatureKey>(keys).Size(); }

db::MarshalResult featureKeysList::MarshalTo(db::MutableBytes buf) const {
  return db::Slice16<ResourceAPIFeatureKey>(keys).MarshalTo(buf);
}

kxerr::Error featureKeysList::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  auto read = db::UnmarshalSlice16<ResourceAPIFeatureKey>(dec, model::UnmarshalResourceAPIFeatureKey);
  if (dec.Error()) return dec.Error();
  keys = std::move(read);
  return {};
}

std::shared_ptr<class Features> Module::Features(Transaction& tx) const { return newFeatures(tx, proxy_); }

std::shared_ptr<Features> newFeatures(Transaction& tx, std::shared_ptr<kxgrpc::Proxy> proxy) {
  auto f = std::make_shared<Features>(tx, std::move(proxy));
  // The storage transaction calls Flush, OnCommit and OnDiscard through this hook; without it
  // staged changes would reach neither storage nor the routes.
  tx.LLTx().AddHook(f);
  return f;
}

// A last resort for a transaction that ends without either hook call; does nothing when the lock
// was already given back.
Features::~Features() { release(); }

void Features::Register(const ControllerType& c, const ResourceType& rt, const std::string& name,
                        const std::string& endpoint) {
  Key k(rt, name);
  feat_updates_.insert_or_assign(k, Staged{endpoint, c});
  feat_deletes_.erase(k);
  auto& keys = ctl_feats_[c];
  if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
}

void Features::RegisterBatch(const std::vector<model::ResourceAPIFeature>& features) {
  for (const auto& f : features) Register(f.Controller, f.ResourceType, f.Name, f.Endpoint);
}

void Features::Deregister(const ControllerType& c, const ResourceType& rt, const std::string& name) {
  Key k(rt, name);
  if (auto it = feat_updates_.find(k); it != feat_updates_.end()) {
    // The owner staged with the registration is used here, not c, since another controller may ask
    // for the deletion.
    auto& keys = ctl_feats_[it->second.owner];
    if (auto pos = std::find(keys.begin(), keys.end(), k); pos != keys.end()) swapRemove(keys, pos - keys.begin());
    feat_updates_.erase(it);
  }
  // The deletion is staged even when a registration was just cancelled: the feature may also be
  // stored. If it is not, Flush fails with ErrResourceAPIFeatureNotExists.
  feat_deletes_.insert_or_assign(std::move(k), c);
}

// With mustExist a missing list is an error; without it the result is an empty list, as for a
// controller that has registered nothing yet.
kx::Result<featureKeysList> Features::readKeys(interfaces::ikv::Storage& md, bool mustExist) {
  featureKeysList list;
  auto fill = [&](db::ByteView v) { return list.UnmarshalBinary(v); };
  if (mustExist) {
    if (auto err = md.GetValue(keysListKey(), fill)) return kx::Err(err);
    return list;
  }
  auto found = md.GetValueIfExists(keysListKey(), fill);
  if (!found) return kx::Err(found.error());
  return list;
}

kxerr::Error Features::DeregisterAll(const ControllerType& c) {
  auto md = tx_->ControllerMetadata(c);
  if (!md) return md.error();
  auto list = readKeys(**md, false);
  if (!list) return list.error();
  for (const auto& k : list->keys) feat_deletes_.insert_or_assign(Key(k.Type, k.Name), c);
  return {};
}

kx::Result<std::string> Features::GetEndpoint(const ResourceType& rt, const std::string& name) {
  auto wrap = [&](kxerr::Error err) {
    return kx::Err(kxerr::Wrapf(err, "failed to get resource API feature {} for resource {}", kxfmt::Q{name},
                                kxfmt::Q{rt.String()}));
  };
  Key k(rt, name);
  if (feat_deletes_.contains(k)) return wrap(ErrResourceAPIFeatureNotExists);
  if (auto it = feat_updates_.find(k); it != feat_updates_.end()) return it->second.endpoint;
  ResourceAPIFeatureValue v;
  auto found = tx_->LLTx().GetValueIfExists(ResourceAPIFeatureKey(rt, name),
                                            [&](db::ByteView data) { return v.UnmarshalBinary(data); });
  if (!found) return wrap(found.error());
  if (!*found) return wrap(ErrResourceAPIFeatureNotExists);
  return v.Endpoint;
}

kxerr::Error Features::Flush() {
  // With nothing staged the lock is not taken and a null proxy_ is accepted; OnCommit then has no
  // route to touch either.
  if (feat_deletes_.empty() && feat_updates_.empty()) return {};
  if (!proxy_) return ErrNoRouteTable;
  // Held across the database commit and released in OnCommit or OnDiscard:
  // routed calls wait, and so do other feature-changing commits.
  proxy_->Lock();
  // Set at once, since an error below returns with the lock still held and release relies on this
  // flag to free it.
  locked_ = true;
  // Deletions go before updates because DeregisterAll leaves staged registrations in place: a key
  // in both maps is first removed and then written again, so it ends up registered.
  for (const auto& [k, c] : feat_deletes_) {
    if (auto err = deleteFeature(k, c)) return err;
  }
  for (const auto& [c, keys] : ctl_feats_) {
    if (auto err = updateControllerFeatures(c, keys)) return err;
  }
  return {};
}

kxerr::Error Features::deleteFeature(const Key& k, const ControllerType& c) {
  auto wrap = [&](kxerr::Error err) {
    return kxerr::Wrapf(err, "failed to deregister feature {} of resource {}", kxfmt::Q{k.second},
                        kxfmt::Q{k.first.String()});
  };
  ResourceAPIFeatureKey key(k.first, k.second);
  db::LLTx& llTx = tx_->LLTx();
  ResourceAPIFeatureValue stored;
  auto found = llTx.GetValueIfExists(key, [&](db::ByteView data) { return stored.UnmarshalBinary(data); });
  if (!found) return wrap(found.error());
  if (!*found) return wrap(ErrResourceAPIFeatureNotExists);
  if (stored.Controller != c) return wrap(kxerr::Newf("controller {} does not own the feature", kxfmt::Q{c.String()}));
  auto md = tx_->ControllerMetadata(c);
  if (!md) return wrap(md.error());
  // The record exists, so its owner must have a key list; a missing one is an error here.
  auto list = readKeys(**md, true);
  if (!list) return wrap(list.error());
  auto& keys = list->keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].Type == k.first && keys[i].Name == k.second) {
      swapRemove(keys, i);
      break;
    }
  }
  if (auto err = (*md)->SetValue(keysListKey(), *list)) return wrap(err);
  if (auto err = llTx.Delete(key)) return wrap(err);
  return {};
}

kxerr::Error Features::updateControllerFeatures(const ControllerType& c, const std::vector<Key>& keys) {
  auto wrap = [&](kxerr::Error err) {
    // The message's spelling is what operators know.
    return kxerr::Wrapf(err, "failed to update features of controler {}", kxfmt::Q{c.String()});
  };
  db::LLTx& llTx = tx_->LLTx();
  for (const auto& [k, v] : feat_updates_) {
    ResourceAPIFeatureKey key(k.first, k.second);
    ResourceAPIFeatureValue stored;
    auto found = llTx.GetValueIfExists(key, [&](db::ByteView data) { return stored.UnmarshalBinary(data); });
    if (!found) return wrap(found.error());
    // A record of the same owner is overwritten, which is how an endpoint changes; only a
    // different owner is refused.
    if (*found && stored.Controller != v.owner) {
      return wrap(kxerr::Wrapf(ErrResourceAPIFeatureExists, "feature {} of resource {} is already handled by controller {}",
                               kxfmt::Q{k.second}, kxfmt::Q{k.first.String()}, kxfmt::Q{stored.Controller.String()}));
    }
    if (auto err = llTx.SetValue(key, ResourceAPIFeatureValue(v.endpoint, v.owner))) return wrap(err);
  }
  auto md = tx_->ControllerMetadata(c);
  if (!md) return wrap(md.error());
  auto list = readKeys(**md, false);
  if (!list) return wrap(list.error());
  for (const auto& k : keys) {
    bool listed = std::any_of(list->keys.begin(), list->keys.end(),
                              [&](const ResourceAPIFeatureKey& l) { return l.Type == k.first && l.Name == k.second; });
    if (!listed) list->keys.emplace_back(k.first, k.second);
  }
  if (auto err = (*md)->SetValue(keysListKey(), *list)) return wrap(err);
  return {};
}

void Features::OnCommit() {
  // The same order as in Flush, so a key in both maps ends up routed. The write lock from Flush is
  // still held until both loops are done.
  for (const auto& [k, c] : feat_deletes_) {
    // A route that was never set up is no failure of the commit.
    (void)proxy_->UnsafeDeregister(k.second, k.first.String());
  }
  for (const auto& [k, v] : feat_updates_) {
    proxy_->UnsafeRegister(k.second, k.first.String(), kxgrpc::Endpoint{v.endpoint, {kxgrpc::Insecure()}});
  }
  release();
}

void Features::release() {
  if (!locked_) return;
  // Cleared before unlocking so that a later call, such as the destructor's after OnCommit, does
  // not unlock a second time.
  locked_ = false;
  proxy_->Unlock();
}

}  // namespace orvane::modules::features

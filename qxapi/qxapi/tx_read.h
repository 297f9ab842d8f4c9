// IResourceRead is the narrow view of a client transaction through which
// resource views and the typed helpers read resources; the client
// transaction implements it. Also the option records its calls take.
//
// Thread safety: a transaction belongs to the thread that opened it; the
// option records are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi {

struct GetSingletonOptions {
  std::string Data;
  bool LoadFields = false;
};

struct ListResourcesByTypeOptions {
  uint32_t Limit = 0;  // 0: no limit
  ResourceID After;    // list only resources after this one; 0: from the start
  bool LoadFields = false;
  bool ResolveDuplicates = false;
};

// A single-pass sequence: calling it hands each item to yield, in order,
// until the items end or yield returns false. A second pass yields nothing.
using ResourceInfoSeq =
    std::function<void(const std::function<bool(kx::Result<ResourceInfo>)>& yield)>;

class IResourceRead {
 public:
  virtual ~IResourceRead() = default;

  // The error held by the error resource errResourceID.
  [[nodiscard]] virtual kxerr::Error GetError(ResourceID errResourceID) = 0;
  virtual kx::Result<ResourceInfo> GetResource(ResourceID resourceID, bool loadFields) = 0;
  virtual kx::Result<RootResource> GetRoot(ResourceID resourceID, bool loadFields) = 0;
  virtual kx::Result<StructuralResource> GetSingleton(const ResourceType& type,
                                                      const GetSingletonOptions& opts) = 0;
  virtual kx::Result<StructuralResource> GetStruct(ResourceID resourceID, bool loadFields) = 0;
  virtual kx::Result<ValueResource> GetValue(ResourceID resourceID) = 0;
  virtual kx::Result<ResourceID> GetValueID(const ResourceType& type, const std::string& data) = 0;
  virtual ResourceInfoSeq ListResourcesByType(const ResourceType& type,
                                              const ListResourcesByTypeOptions& opts) = 0;
  virtual kx::Result<bool> ResourceExists(ResourceID resourceID) = 0;
};

}  // namespace orvane::qxapi

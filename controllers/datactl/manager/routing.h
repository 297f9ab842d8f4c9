// How the main manager gets a blob's data into a storage: by copy requests
// along the configured transfers, directly or through one intermediate
// storage, and how a storage's copy becomes the storage-independent blob.
// Nothing here moves data; it only creates requests and links fields in the
// caller's transaction, which keeps them only when it commits.
//
// Thread safety: a Router holds only the read-only configuration; each call
// uses the transaction it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "controllers/datactl/cfg/storage.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::manager {

// A copy arranged for a blob: the last request of its chain (none when the
// data needs no copy or no route exists) and the storage it copies from (for
// a two-step chain, the intermediate one).
struct Transfer {
  std::optional<kinds::BlobCopyV1> copy;
  std::string source;
  kxerr::Error err;
};

struct PrimaryTransfer : Transfer {
  kinds::BlobV1 blob;  // read again after its incarnation moved
};

// The reference through which a blob's current copy is reached: the field
// "value" of the dummy behind its incarnation field. REQUIRES: dummy_id set.
qxapi::Reference IncarnationFieldRef(const kinds::BlobV1& blob);

class Router {
 public:
  explicit Router(const cfg::MainConfig& m) : m_(m) {}

  Transfer TransferTo(qxapi::Tx& tx, const kinds::BlobV1& blob, const std::string& target) const;
  PrimaryTransfer MaterializeToPrimary(qxapi::Tx& tx, const kinds::BlobV1& blob, bool recovery) const;
  // The conversion of a storage blob into its Blob, the request's output
  // "blob" linked to it.
  [[nodiscard]] kxerr::Error ConvertStorageBlob(qxapi::Tx& tx, const qxapi::StructuralResource& request,
                                                const kinds::StorageBlobV1& incarnation) const;

  // The first copy of data among storages, in their order; none when no
  // storage holds one.
  kx::Result<std::optional<kinds::StorageBlobV1>> FindFirstIncarnation(
      qxapi::Tx& tx, const std::vector<std::string>& storages, const kinds::BlobV1Data& data) const;

  const cfg::MainConfig& Config() const { return m_; }

 private:
  kx::Result<std::vector<kinds::StorageBlobV1>> findAll(qxapi::Tx& tx, const std::vector<std::string>& storages,
                                                        const kinds::BlobV1Data& data) const;
  Transfer fromFirstFound(qxapi::Tx& tx, const kinds::BlobV1Data& data, const std::vector<std::string>& candidates,
                          const std::string& target) const;
  Transfer transitive(qxapi::Tx& tx, const kinds::StorageBlobV1& source, const std::vector<std::string>& targetSources,
                      const std::string& target) const;

  const cfg::MainConfig& m_;
};

// Makes ref the blob's incarnation in storage unless it already lies there.
void AttachIncarnation(qxapi::Tx& tx, const kinds::BlobV1& blob, const std::string& storage,
                       const qxapi::Reference& ref);

// Sets the request's output to ref unless it already holds a value (assigned
// or resolved). A request without that output fails permanently.
[[nodiscard]] kxerr::Error LinkOutput(qxapi::Tx& tx, const qxapi::StructuralResource& request,
                                      const std::string& output, const qxapi::Reference& ref);

}  // namespace orvane::datactl::manager

#include "controllers/datactl/shared/blob_item.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::datactl::shared {

kxerr::Error CheckBlobItem(const kxlog::Logger& logger, std::string_view storage, qxapi::ResourceID blob,
                           const std::string& item, uint64_t want, const kx::Result<uint64_t>& have) {
  if (have && *have == want) return {};
  const std::string why = have ? fmt::format("{} bytes", *have) : std::string(have.error().Text());
  const std::string text =
      fmt::format("blob {} of storage {}: its item {} should have {} bytes, has {}", kxfmt::Quote(blob.String()),
                  kxfmt::Quote(storage), kxfmt::Quote(item), want, why);
  logger.Error("blob data lost", kxlog::String("blob", blob.String()), kxlog::String("item", item),
               kxlog::Uint64("sizeBytes", want), kxlog::String("found", why));
  return kxgrpc::Status(grpc::StatusCode::DATA_LOSS, text);
}

}  // namespace orvane::datactl::shared

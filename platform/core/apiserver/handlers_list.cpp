// The list-by-type request.
#include "platform/core/apiserver/handlers.h"
#include "platform/core/apiserver/walks.h"

namespace orvane::core::apiserver {

// Nothing is checked here: the listing's own failures are its only item.
MultiAnswer<api::ResourceAPI::List::ByType::Response> handleResourceListByType(
    syncTx& tx, const api::ResourceAPI::List::ByType::Request& req) {
  ListByTypeOptions options;
  options.Limit = req.limit();
  options.After = model::ResourceID(req.after());
  options.ResolveDuplicates = req.resolve_duplicates();
  options.LoadFields = req.load_fields();
  return {newResourceListByTypeIter(tx, req.resource_type(), options), grpc::Status::OK};
}

}  // namespace orvane::core::apiserver

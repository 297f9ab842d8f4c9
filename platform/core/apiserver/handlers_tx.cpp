// Commit and discard of the stream's transaction.
#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/handlers.h"
#include "platform/core/apiserver/metrics.h"
#include "platform/db/storage.h"

namespace orvane::core::apiserver {

using TAPI = api::TxAPI;

// A conflict is an ordinary answer: the client decides whether to retry, in
// a new stream.
Answer<TAPI::Commit::Response> handleTxCommit(syncTx& tx, const TAPI::Commit::Request&) {
  kxerr::Error err = tx.t->Commit();
  TAPI::Commit::Response resp;
  if (!err) {
    countUserTx("true");
    resp.set_success(true);
    if (tx.hold_after_commit && tx.staging.Held() >= kHeldAfterCommitBytes)
      tx.hold_after_commit(tx.t->ID(), std::move(tx.staging));
    return {std::move(resp), grpc::Status::OK};
  }
  if (kxerr::Is(err, interfaces::itx::ErrConflict)) {
    countUserTx("conflict");
    resp.set_success(false);
    return {std::move(resp), grpc::Status::OK};
  }
  countUserTx("error");
  if (auto refused = diskRefusalStatus(err)) return {std::nullopt, std::move(*refused)};
  return {std::nullopt, grpc::Status(grpc::StatusCode::INTERNAL, std::string(err.Text()))};
}

Answer<TAPI::Discard::Response> handleTxDiscard(syncTx& tx, const TAPI::Discard::Request&) {
  countUserTx("discarded");
  tx.t->Discard();
  return {TAPI::Discard::Response(), grpc::Status::OK};
}

}  // namespace orvane::core::apiserver

// The metrics of the transaction stream, registered once per process in the
// default registry: transactions counted by outcome, and call durations.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace orvane::core::apiserver {

// qxapi_number_user_tx_total{success=outcome}; outcome is one of "true",
// "conflict", "error", "discarded", "client_gone".
void countUserTx(const std::string& outcome);
// qxapi_user_tx_seconds.
void observeUserTxSeconds(double seconds);

}  // namespace orvane::core::apiserver

// The dispatch of the transaction stream's requests after the opening one:
// each kind goes to its handler on the stream's transaction handle, and the
// result becomes the response iterator that the stream's worker sends.
//
// Thread safety: called on the stream's worker, one request at a time.
#pragma once

#include <memory>

#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/sync_tx.h"

namespace orvane::core::apiserver {

struct Dispatched {
  std::unique_ptr<responseIterator> answer;
  // True after tx_commit and tx_discard, whatever their outcome.
  bool closed = false;
};

// The answers that keep the stream's transaction: OK, NotFound, and
// ResourceExhausted for a request refused by a staging limit, which staged
// nothing, so that the client can still discard.
bool keepsTransaction(int code);

// Before a request that stages a change runs, its encoded size and
// kChangeRecordBytes for what the change costs the server besides its bytes
// are charged to the transaction's staging account; above a limit the
// request is answered ResourceExhausted with the limit's text and does not
// run. The fixed part is what an operation holds at its most: the engine's
// record of the change while staged, its share of the commit's batch and
// the events that the commit leaves, carried out after it. Measured for one
// transaction of 64,000 value creations of a few bytes each that committed,
// the server's peak stood 6.7 KB an operation above its start, the commit's
// batch and its events' work included (staging alone: 1.2 KB); so tiny
// operations are bounded by the limits as large ones are.
inline constexpr uint64_t kChangeRecordBytes = 8192;

// resource_create_child answers Unavailable "child resources API is
// deprecated"; tx_open (only request 0 opens a transaction), notification_get
// (long polls are unary calls) and a message without a request answer
// Unimplemented "method '%s' is not implemented on platform side" with the
// kind name. The dispatcher does not test whether the transaction is
// writable: the engine refuses what a read-only one may not do.
Dispatched processTxRequest(syncTx& tx, const ClientMessage& request);

}  // namespace orvane::core::apiserver

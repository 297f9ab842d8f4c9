// The options of the API server, apart from the server itself so that code
// that only passes them on (the Core service's callers) does not include the
// wire's headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/kxctx/kxctx.h"

namespace grpc {
class CallbackServerContext;
}
namespace orvane::auth {
class AuthMethod;
}

namespace orvane::core::apiserver {

class StagedBytes;

// The context that the call pipeline left for a call (the authenticated
// user travels in it).
using CallContextFunc = std::function<kxctx::Context(grpc::CallbackServerContext*)>;

// The settings of one API server, fixed when it is built. A default record
// is a server with unbuffered answer queues, whose Ping reports empty texts
// and fails on its empty compression, with no authentication source, no
// staging limit and the clients' long polls.
struct Options {
  // Default 0. Capacity of each stream's answer queue: an answer is queued
  // while fewer than this wait, and otherwise the stream reads no further
  // request; 0 takes an answer only when the sender is free and none waits.
  // REQUIRES: >= 0 (a negative size is a programming error and raises a
  // fault when the server is built).
  int tx_msg_buffer_size = 0;
  // Default empty. Reported by Ping as the core's version number.
  std::string core_version_number;
  // Default empty. Reported by Ping as the core's full version.
  std::string core_full_version;
  // Default empty. Reported by Ping as the server's information.
  std::string server_info;
  // Default empty. The compression Ping reports; Ping accepts only "gzip"
  // and "none" and fails with "unexpected grpc compression %q" on any other
  // text, the empty one included.
  std::string compression;
  // Default empty. Reported by Ping as the database's instance.
  std::string instance_id;
  // Default none: nothing is limited. The account that the transactions of
  // this server's streams stage on, with its limits; servers given the same
  // one share its limit for all.
  std::shared_ptr<StagedBytes> staged_bytes;
  // Default empty: AuthMethods lists none and GetJWTToken answers
  // Unimplemented. The server's authentication sources in order, as
  // AuthMethods lists them; the last JWT source among them issues tokens.
  std::vector<std::shared_ptr<auth::AuthMethod>> auth_methods;
  // Default none: a call served through a pipeline sees the context its
  // interceptors left, and any other an empty one (GetJWTToken then finds no
  // user). Otherwise the context that the lease calls, ListResourceTypes and
  // GetJWTToken run with.
  CallContextFunc call_context;
  // Default false: long polls are the clients'. True: the long polls of this
  // server are the server's own, as those of the in-process server through
  // which the controllers of the process read their notifications, so that
  // a client's poll never evicts them.
  bool server_owned_polls = false;
};

}  // namespace orvane::core::apiserver

// The options of the API server, apart from the server itself so that code
// that only passes them on (the Core service's callers) does not include the
// wire's headers.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvane::core::apiserver {

class Server;
class StagedBytes;

using ServerOption = std::function<void(Server&)>;

// Capacity of each stream's answer queue. REQUIRES: size >= 0 (a negative
// size is a programming error and raises a fault).
ServerOption WithTxMsgBufferSize(int size);
ServerOption WithCoreVersionNumber(std::string v);
ServerOption WithCoreFullVersion(std::string v);
ServerOption WithServerInfo(std::string v);
// Ping accepts only "gzip" and "none".
ServerOption WithCompression(std::string v);
ServerOption WithInstanceID(std::string v);
// The account that the transactions of this server's streams stage on, with
// its limits; servers given the same one share its limit for all. Without
// one nothing is limited.
ServerOption WithStagedBytes(std::shared_ptr<StagedBytes> staged);

}  // namespace orvane::core::apiserver

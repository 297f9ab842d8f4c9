// Where a dump comes from: the raw dump route of a running server, or a
// backup file. Internal to the dump commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/kxerr/kxerr.h"
#include "util/kxio/kxio.h"

namespace orvane::qxdbcli::command::cmd_dump {

// The body of the server's answer, read as it arrives. Destroying it drops
// the connection.
class DumpResponse : public kxio::Reader {
 public:
  struct State;
  explicit DumpResponse(std::unique_ptr<State> state);
  ~DumpResponse() override;
  kxio::IOResult Read(std::span<char> p) override;

 private:
  std::unique_ptr<State> state_;
};

// openDBDumpEndpoint asks the server at endpoint (https, http or no scheme,
// whose host must resolve) for its raw dump, following redirects, with no
// time limit. Only status 202 gives the body. Errors: the endpoint's check,
// the transport's failure, "unexpected HTTP response code: %d, expected %d"
// (with ": " and the body after a status of 400 or above).
kx::Result<std::unique_ptr<DumpResponse>> openDBDumpEndpoint(const std::string& endpoint);

// A backup file opened for reading: its decompressed content, and the close
// that releases the decompressor and then the file, joining their errors.
struct DumpFile {
  std::shared_ptr<kxio::Reader> reader;
  std::function<kxerr::Error()> close;
};
// Errors: "failed to open dump file: %w", "failed to create gzip reader: %w".
kx::Result<DumpFile> openDBDumpFile(const std::string& path);

}  // namespace orvane::qxdbcli::command::cmd_dump

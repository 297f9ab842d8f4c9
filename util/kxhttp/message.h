// The request a route's handler is given and the answer it fills in, and the
// parsers of what a request's head carries (percent-encoding, queries, byte
// ranges). The server builds a Request from the head it read and sends the
// Response the handler left; handlers and their tests build both directly.
//
// Every parser here is one pass over its input, with no recursion and no
// regular expression: they run on what any peer sends, before any route or
// credential. Thread safety: values; one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::kxhttp {

// Header names compare without case, as HTTP has them.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

// Where an answer's body goes, piece by piece: write answers false once the
// peer is gone (the provider should then answer false too); done marks the
// end of a body of unknown length.
struct DataSink {
  std::function<bool(const char* data, size_t n)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};
// Writes the body from offset on: up to length bytes for a body of known
// length, or the next piece of one of unknown length. False ends the answer
// cut short.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
using ContentProviderWithoutLength = std::function<bool(size_t offset, DataSink& sink)>;
// Called once the answer has ended, with whether its body went out whole.
using ContentProviderResourceReleaser = std::function<void(bool success)>;

struct Request {
  std::string method;   // "GET", "PUT", ...
  std::string target;   // as sent: the path with its query, still encoded
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;
  // The query's parameters, decoded; for a plain route also those of a
  // form-encoded body.
  Params params;
  // For a plain route, the whole body; a streaming route reads it itself.
  std::string body;
  // The route pattern's match: the path, then each of its groups.
  std::vector<std::string> matches;
  std::string remote_addr, local_addr;
  int remote_port = -1, local_port = -1;

  bool has_header(std::string_view key) const;
  // The id-th value of the header key; empty when there is none.
  std::string get_header_value(std::string_view key, size_t id = 0) const;
  void set_header(std::string_view key, std::string_view value);
  bool has_param(std::string_view key) const;
  std::string get_param_value(std::string_view key, size_t id = 0) const;
};

// What a handler answers. A status it leaves at -1 is the server's to choose:
// 200, or 206 with one range of the body that the request asked for. A
// status it sets is sent as set, with the whole body.
struct Response {
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // The releaser of a content provider runs here, with content_provider_success_.
  ~Response();

  int status = -1;
  std::string reason;  // empty: the status's own phrase
  Headers headers;
  std::string body;

  bool has_header(std::string_view key) const;
  std::string get_header_value(std::string_view key, size_t id = 0) const;
  // Replaces every value the header had.
  void set_header(std::string_view key, std::string_view value);
  void set_content(std::string content, std::string_view content_type);
  // A body of length bytes, written by provider as the peer takes it.
  void set_content_provider(size_t length, std::string_view content_type, ContentProvider provider,
                            ContentProviderResourceReleaser releaser = nullptr);
  // A body of unknown length, sent chunked (HTTP/1.0: to the close).
  void set_chunked_content_provider(std::string_view content_type,
                                    ContentProviderWithoutLength provider,
                                    ContentProviderResourceReleaser releaser = nullptr);

  // The provider as the server calls it; empty for a plain body.
  ContentProvider content_provider_;
  size_t content_length_ = 0;
  bool is_chunked_content_provider_ = false;
  bool content_provider_success_ = false;
  ContentProviderResourceReleaser content_provider_resource_releaser_;
};

// Percent-decoding: "%41" is "A"; a "%" not followed by two hex digits stays
// as it is; with plusAsSpace (a query or a form), "+" is a space.
std::string DecodeURL(std::string_view s, bool plusAsSpace);

// The "k=v&k2=v2" of a query or a form-encoded body, each name and value
// decoded; a pair without a name is dropped, one without "=" has an empty
// value.
void ParseQuery(std::string_view query, Params& params);

// One range of a "Range: bytes=..." header: first-last, first- (to the end)
// or -suffix (the last suffix bytes). Numbers past 2^64-1 are taken as
// 2^64-1, which only an end can be and still be satisfied.
struct ByteRange {
  std::optional<uint64_t> first;  // empty: a suffix range of `last` bytes
  std::optional<uint64_t> last;   // empty: to the end
};

// The most ranges one header is read for; a header with more is ignored, as
// is one that does not parse: the answer is then the whole body.
inline constexpr size_t kMaxRanges = 8;

// The ranges of a Range header's value; nullopt when the value is not a
// byte-range set this server reads (the header is then ignored).
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view value);

// Where r lies in a body of size bytes, as offset and length; nullopt when
// no byte of it is in the body.
std::optional<std::pair<size_t, size_t>> RangeWithin(const ByteRange& r, size_t size);

}  // namespace orvane::kxhttp

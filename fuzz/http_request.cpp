// The HTTP server's request path, as any peer reaches it before a route or
// a credential: the request target (percent-decoding, the query), the
// headers, Range, Content-Range and the chunked framing of a body, against
// a real server on the loopback with plain, streamed, sized and streaming
// routes. The parsers are also fed directly. A finding is a crash, a server
// that stops answering, or an answer that breaks the range rule.
//
// Input: a selector byte, then
//   0: bytes sent as they are on a fresh connection, its sending side then
//      closed, the answer read to the close;
//   1: a Range value, parsed and placed in a body of the next byte's size;
//   2: a query and a path, decoded;
//   default: a request built from parts: the route, the path's tail, a Range,
//      a Content-Range, and a body sent chunked in pieces of the input.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxhttp/kxhttp_testing.h"

namespace {

using namespace orvane;

const std::string& Body() {
  static const std::string kBody = [] {
    std::string b(1000, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  return kBody;
}

// One server for the process, on a free loopback port.
class Server {
 public:
  Server() {
    auto plain = [](const kxhttp::Request& req, kxhttp::Response& res) {
      res.set_content(Body(), "text/plain");
      (void)req;
    };
    auto echo = [](const kxhttp::Request& req, kxhttp::Response& res) {
      res.status = 200;
      res.set_content(req.matches.at(1) + "?" + std::to_string(req.params.size()), "text/plain");
    };
    auto sized = [](const kxhttp::Request&, kxhttp::Response& res) {
      res.set_content_provider(Body().size(), "text/plain",
                               [](size_t offset, size_t length, kxhttp::DataSink& sink) {
                                 return sink.write(Body().data() + offset, std::min<size_t>(length, 333));
                               });
    };
    auto chunked = [](const kxhttp::Request&, kxhttp::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, kxhttp::DataSink& sink) {
        if (offset < Body().size() && !sink.write(Body().data() + offset, 250)) return false;
        if (offset + 250 >= Body().size()) sink.done();
        return true;
      });
    };
    auto upload = [](const kxhttp::Request&, kxhttp::Response& res, const kxhttp::BodyReader& body) {
      size_t n = 0;
      const bool whole = body([&](const char*, size_t k) { return (n += k) <= (1u << 20); });
      res.status = whole ? 200 : 413;
      res.set_content(std::to_string(n), "text/plain");
    };
    kxhttp::HTTPServer cfg{"127.0.0.1:0",
                           {{"GET", "/plain", plain},
                            {"GET", "/files/(.*)", echo},
                            {"POST", "/files/(.*)", echo},
                            {"GET", "/sized", sized},
                            {"GET", "/chunked", chunked},
                            {"PUT", "/up/(.*)", nullptr, upload},
                            {"POST", "/up/(.*)", nullptr, upload}},
                           {}};
    cfg.request_head_timeout = std::chrono::seconds(2);
    srv_ = kxhttp::NewServer("fuzz", kxlog::Nop(), std::move(cfg), std::chrono::seconds(1));
    FUZZ_CHECK(!srv_->Start());
    const std::string addr = srv_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  int Port() const { return port_; }

 private:
  std::shared_ptr<kxhttp::Server> srv_;
  int port_ = 0;
};

Server& TheServer() {
  static Server* s = new Server();  // lives to the process's end, never stopped
  return *s;
}

// Sends request, closes the sending side, and reads the answer to the close.
std::string Exchange(std::string_view request) {
  const int fd = kxhttp::testing::Dial(TheServer().Port());
  FUZZ_CHECK(fd >= 0);
  (void)kxhttp::testing::SendAll(fd, request);  // the server may refuse before the end
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  const bool closed = kxhttp::testing::WaitClosed(fd, std::chrono::seconds(20), &answer);
  ::close(fd);
  FUZZ_CHECK(closed);
  return answer;
}

void CheckAlive() {
  const std::string answer =
      Exchange("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 "));
}

std::string HeaderOf(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  const size_t end = head.find("\r\n", at + key.size());
  return std::string(head.substr(at + key.size(), end - at - key.size()));
}

// An answer of the range rule: a 206 carries exactly the bytes its
// Content-Range names, from the one body every range route serves.
void CheckRanged(std::string answer, bool headOnly) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (answer.starts_with(kContinue)) answer.erase(0, kContinue.size());
  if (answer.empty()) return;
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  const size_t head = answer.find("\r\n\r\n");
  FUZZ_CHECK(head != std::string::npos);
  const std::string_view h(answer.data(), head + 2);
  const std::string_view body = std::string_view(answer).substr(head + 4);
  const int status = std::stoi(answer.substr(9, 3));
  const std::string range = HeaderOf(h, "Content-Range");
  // No route here refuses a range: what cannot be served as one is the
  // whole body.
  FUZZ_CHECK(status != 416);
  if (status != 206) {
    FUZZ_CHECK(range.empty());
    return;
  }
  size_t first = 0, last = 0, size = 0;
  FUZZ_CHECK(std::sscanf(range.c_str(), "bytes %zu-%zu/%zu", &first, &last, &size) == 3);
  FUZZ_CHECK(size == Body().size() && first <= last && last < size);
  // A chunked transfer is not used for a range of a known body.
  FUZZ_CHECK(HeaderOf(h, "Transfer-Encoding").empty());
  FUZZ_CHECK(HeaderOf(h, "Content-Length") == std::to_string(last - first + 1));
  if (headOnly) return;
  FUZZ_CHECK(body == std::string_view(Body()).substr(first, last - first + 1));
}

void Parsers(orvane::fuzz::Input& in, uint8_t kind) {
  if (kind == 1) {
    const size_t size = in.Byte() * 8u;
    const std::string value(in.Rest());
    if (auto ranges = kxhttp::ParseRanges(value)) {
      FUZZ_CHECK(!ranges->empty() && ranges->size() <= kxhttp::kMaxRanges);
      for (const auto& r : *ranges) {
        FUZZ_CHECK(r.first || r.last);
        if (auto at = kxhttp::RangeWithin(r, size))
          FUZZ_CHECK(at->second > 0 && at->first + at->second <= size);
      }
    }
    return;
  }
  const std::string query(in.Part());
  kxhttp::Params params;
  kxhttp::ParseQuery(query, params);
  for (const auto& [k, v] : params) FUZZ_CHECK(!k.empty());
  const std::string path(in.Rest());
  FUZZ_CHECK(kxhttp::DecodeURL(path, false).size() <= path.size());
}

std::string Built(orvane::fuzz::Input& in) {
  static constexpr const char* kRoutes[] = {"GET /plain", "GET /sized", "GET /chunked", "HEAD /sized",
                                            "GET /files/", "POST /files/", "PUT /up/", "GET /nowhere/"};
  const uint8_t choice = in.Byte();
  std::string req = kRoutes[choice % 8];
  req += in.Part();
  req += " HTTP/1.1\r\nHost: x\r\n";
  if (const std::string_view r = in.Part(); !r.empty()) req += "Range: " + std::string(r) + "\r\n";
  if (const std::string_view r = in.Part(); !r.empty())
    req += "Content-Range: " + std::string(r) + "\r\n";
  if ((choice & 0x08) != 0) req += "Expect: 100-continue\r\n";
  req += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // The body's pieces, each framed as its own chunk; a piece whose length
  // byte is 0 ends the body, what is left then goes as sent.
  for (;;) {
    const uint8_t n = in.Byte();
    if (n == 0) break;
    const std::string_view piece = in.Take(n);
    char size[8];
    auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    req.append(size, end);
    req += (n & 1) ? ";ext=1\r\n" : "\r\n";
    req += piece;
    req += "\r\n";
    if (piece.size() < n) break;
  }
  req += "0\r\n";
  req += in.Rest();
  req += "\r\n";
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::Input in(data, size);
  const uint8_t kind = in.Byte();
  switch (kind % 4) {
    case 0:
      (void)Exchange(in.Rest());
      CheckAlive();
      break;
    case 1:
    case 2:
      Parsers(in, kind % 4);
      break;
    default: {
      const std::string req = Built(in);
      CheckRanged(Exchange(req), req.starts_with("HEAD"));
      CheckAlive();
      break;
    }
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  auto built = [](uint8_t route, std::string_view tail, std::string_view range,
                  std::string_view contentRange, std::string_view body) {
    std::string s(1, static_cast<char>(route));
    s.push_back(static_cast<char>(tail.size()));
    s += tail;
    s.push_back(static_cast<char>(range.size()));
    s += range;
    s.push_back(static_cast<char>(contentRange.size()));
    s += contentRange;
    s.push_back(static_cast<char>(body.size()));
    s += body;
    s.push_back('\0');
    return Tagged(3, s);
  };
  std::string longRange = "bytes=0-1";
  while (longRange.size() < 32000) longRange += ",0-1";
  return {
      // Past findings, too large to keep as files: a path of 45,000
      // characters matched against a route's pattern, a Range of 32 KB, a
      // megabyte of path and of header.
      Tagged(0, "GET /files/" + std::string(45000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"),
      Tagged(0, "GET /plain HTTP/1.1\r\nHost: x\r\nRange: " + longRange + "\r\n\r\n"),
      Tagged(0, "GET /files/" + std::string(1 << 20, 'b') + " HTTP/1.1\r\n\r\n"),
      Tagged(0, "GET /plain HTTP/1.1\r\nX: " + std::string(1 << 20, 'c') + "\r\n\r\n"),
      // Chunk lines and a trailer that do not end before the buffer does.
      Tagged(0, "PUT /up/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(200000, 'x')),
      Tagged(0, "PUT /up/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(200000, '0') + "3\r\nabc\r\n0\r\n\r\n"),
      Tagged(0, "PUT /up/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: " +
                    std::string(200000, 'y')),
      Tagged(1, std::string(1, '\x7d') + longRange),
      Tagged(2, std::string(1, '\x0b') + "a=1&b=%zz+c/p%00a%2"),
      built(0, "", "bytes=10-19", "", ""),
      built(1, "", "bytes=990-", "", ""),
      built(1, "", "bytes=-5", "", ""),
      built(2, "", "bytes=-5", "", ""),
      built(0, "", "bytes=0-18446744073709551615", "", ""),
      built(0, "", "bytes=0-1,5-6", "", ""),
      built(3, "", "bytes=1-2", "", ""),
      built(4, "a%20b?x=1&y", "bytes=0-0", "", ""),
      built(6, "part", "", "bytes 0-2/3", "abc"),
      built(14, "part", "", "bytes */3", "abc"),
  };
}

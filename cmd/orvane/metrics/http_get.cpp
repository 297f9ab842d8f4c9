/*
 * Sends one GET and parses the answer in order: status line, headers, then a body that is chunked,
 * of a known length, or open until the peer closes. ConnReader holds the read position that these
 * steps share, so each must consume exactly its own part. Errors up to the end of the headers fail
 * the call; later ones go to body_err, next to the part of the body that arrived.
 */
#include "cmd/orvane/metrics/http_get.h"

#include <charconv>

#include <fmt/format.h>

#include "util/kxnet/kxnet.h"

namespace orvane::server::metrics {

namespace {

const kxerr::Error ErrMalformed = kxerr::New("malformed HTTP response");

// buf_ keeps all bytes received so far and pos_ marks the first one not yet handed out.
class ConnReader {
 public:
  explicit ConnReader(kxnet::Conn& c) : c_(c) {}

  // More bytes into buf_; false at the end of the stream or on error.
  bool Fill() {
    char tmp[16384];
    auto r = c_.Read(std::span<char>(tmp, sizeof tmp));
    if (!r) {
      err_ = r.error();
      return false;
    }
    if (*r == 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, *r);
    return true;
  }
  // A line without its CRLF.
  kx::Result<std::string> Line() {
    for (;;) {
      // The search starts at pos_ again after each Fill, so a CR and LF that arrive in separate
      // reads are still found.
      if (auto p = buf_.find("\r\n", pos_); p != std::string::npos) {
        std::string line = buf_.substr(pos_, p - pos_);
        pos_ = p + 2;
        return line;
      }
      if (!Fill()) return tl::unexpected(err_ ? err_ : kxerr::Wrap(ErrMalformed, "unexpected EOF"));
    }
  }
  // Exactly n bytes (or what came before an error) appended to out.
  kxerr::Error Bytes(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) {
        out.append(buf_, pos_);
        pos_ = buf_.size();
        return err_ ? err_ : kxerr::New("unexpected EOF");
      }
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return {};
  }
  kxerr::Error Rest(std::string& out) {
    while (Fill()) {
    }
    out.append(buf_, pos_);
    pos_ = buf_.size();
    return err_;
  }

 private:
  kxnet::Conn& c_;
  std::string buf_;
  size_t pos_ = 0;
  kxerr::Error err_;
  bool eof_ = false;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

kx::Result<HTTPResponse> httpGet(const kxctx::Context& ctx, kxnet::Dialer& dialer,
                                 const std::string& host, const std::string& path) {
  auto conn = dialer.Dial();
  if (!conn) return tl::unexpected(conn.error());
  kxnet::Conn& c = **conn;
  // Declared after conn and so destroyed before it, while the connection that the callback refers
  // to still exists.
  auto closeOnEnd =
      ctx.OnDone([&c] { (void)c.Close(); });  // wakes a hanging read; the close error is moot
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: orvane-metrics-dumper\r\nAccept-Encoding: "
      "identity\r\n"
      "Connection: close\r\n\r\n",
      path, host);
  // A write may take only part of the request; the loop sends what is left.
  for (std::string_view rest = request; !rest.empty();) {
    auto w = c.Write(rest);
    if (!w) return tl::unexpected(w.error());
    rest.remove_prefix(*w);
  }
  ConnReader r(c);
  auto status = r.Line();
  if (!status) return tl::unexpected(status.error());
  HTTPResponse res;
  {
    const auto sp = status->find(' ');
    if (!status->starts_with("HTTP/") || sp == std::string::npos)
      return tl::unexpected(ErrMalformed);
    // From "HTTP/1.1 503 Service Unavailable" this keeps "503 Service Unavailable"; from_chars
    // then stops at the blank with status 503.
    res.status_text = status->substr(sp + 1);
    auto [end, ec] = std::from_chars(res.status_text.data(),
                                     res.status_text.data() + res.status_text.size(), res.status);
    if (ec != std::errc()) return tl::unexpected(ErrMalformed);
  }
  std::optional<size_t> length;
  bool chunked = false;
  for (;;) {
    auto line = r.Line();
    if (!line) return tl::unexpected(line.error());
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Lower(line->substr(0, colon));
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "content-length") {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc()) return tl::unexpected(ErrMalformed);
      length = n;
    } else if (key == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  // Chunked framing goes before a Content-Length; with neither, the end of the connection ends the
  // body, which the request's "Connection: close" asks for.
  if (chunked) {
    for (;;) {
      auto size = r.Line();
      if (!size) {
        res.body_err = size.error();
        break;
      }
      size_t n = 0;
      // Sizes are hexadecimal, and parsing stops at the first other character: "1a;x=1" gives 26.
      auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), n, 16);
      if (ec != std::errc()) {
        res.body_err = ErrMalformed;
        break;
      }
      // The zero chunk ends the body; trailer lines after it stay unread, as the connection is
      // closed next.
      if (n == 0) break;
      if (kxerr::Error err = r.Bytes(n, res.body)) {
        res.body_err = err;
        break;
      }
      // Chunk data is followed by its own CRLF, so the next line must be empty; text there means
      // that size and data disagree.
      if (auto crlf = r.Line(); !crlf || !crlf->empty()) {
        res.body_err = crlf ? ErrMalformed : crlf.error();
        break;
      }
    }
  } else if (length) {
    res.body_err = r.Bytes(*length, res.body);
  } else {
    res.body_err = r.Rest(res.body);
  }
  (void)c.Close();  // the answer is read; nothing is lost on this close
  return res;
}

}  // namespace orvane::server::metrics

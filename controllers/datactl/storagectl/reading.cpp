// The unary calls of the Streaming service: one piece of an item per call,
// bytes from an offset, whole lines from an offset, or the last lines before
// an offset read backwards.
#include <fmt/format.h>
#include <re2/re2.h>

#include "controllers/datactl/storagectl/streaming.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"
#include "util/kxio/backscan.h"
#include "util/kxio/lines.h"

namespace orvane::datactl::storagectl {
namespace {

using grpc::StatusCode;
using kxgrpc::Status;

// 512 KiB, used in two ways: the piece readBinary reads when the request names no size, and the
// room readText sets aside at first. It is no upper bound; that is kMaxStreamChunk.
constexpr int64_t kDefaultReadChunk = 524'288;

// The call's wrapping, keeping the inner code.
kxerr::Error wrapCall(const kxerr::Error& err, std::string_view what, uint64_t id) {
  // Success passes through as success, so callers can wrap the result of a whole call without
  // looking at it first.
  if (!err) return {};
  return kxerr::Wrapf(err, "{} {}", what, kxfmt::Quote(qxapi::ResourceID(id).String()));
}

// Drops empty writes, so that a filter's empty hand-over of a dropped line
// takes no ring slot.
class noEmptyWriter final : public kxio::Writer {
 public:
  explicit noEmptyWriter(kxio::Writer& w) : w_(w) {}
  kxio::IOResult Write(std::string_view p) override {
    // Reports zero bytes and no error, which is the full result of an empty write, so the filter
    // in front carries on.
    if (p.empty()) return {};
    return w_.Write(p);
  }

 private:
  // Held by reference: the wrapped writer must outlive this one.
  kxio::Writer& w_;
};

// The lines that reached it, in the order they came (last line of the item
// first), kept end to end in one buffer: a thousand lines cost a few
// allocations rather than one each. It holds no more than the lines it was
// given.
class LineCollector final : public kxio::Writer {
 public:
  // Each Write must be exactly one line, since each adds one entry to ends_. Writing "c" and then
  // "b\n" gives bytes_ "cb\n" and ends_ {1, 3}. An empty write would count as a line too, which is
  // why noEmptyWriter stands in front.
  kxio::IOResult Write(std::string_view p) override {
    bytes_.append(p);
    ends_.push_back(bytes_.size());
    return {static_cast<int64_t>(p.size()), {}};
  }
  size_t Count() const { return ends_.size(); }
  int64_t Total() const { return static_cast<int64_t>(bytes_.size()); }
  // Needs at least one line, because pop_back on an empty vector is undefined. The end is popped
  // first, so that back() is then the end of the line before: {1, 3} becomes {1} and "cb\n"
  // becomes "c".
  void DropLast() {
    ends_.pop_back();
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
  }
  // In the item's order.
  std::string Joined() const {
    std::string out;
    out.reserve(bytes_.size());
    // i runs from the count down to 1, so the unsigned index never passes below zero. Line i
    // starts where the one before it ends, or at 0 for the first. With "cb\n" and {1, 3} it takes
    // bytes 1 to 3, then 0 to 1, which gives "b\nc".
    for (size_t i = ends_.size(); i > 0; --i) {
      const size_t from = i > 1 ? ends_[i - 2] : 0;
      out.append(bytes_, from, ends_[i - 1] - from);
    }
    return out;
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;  // where each line ends in bytes_
};

}  // namespace

// The shared opening step of the three calls. The result carries the source, its size as it was at
// opening, and the target, whose isFinal tells the line readers whether an unended last line may
// be handed out.
kx::Result<svcStream::Opened> svcStream::openForRead(const kxctx::Context& ctx, streamer& drv,
                                                     qxapi::ResourceID id, int64_t offset) {
  auto target = c_.getStreamTarget(ctx, id);
  if (!target) return kx::Err(target.error());
  auto src = openStreamTarget(ctx, drv, *target, offset);
  if (!src) return kx::Err(src.error());
  auto size = (*src)->Size();
  if (!size) return kx::Err(kxerr::Wrap(size.error(), "failed to get stream source size"));
  return Opened{*src, *size, *target};
}

kxerr::Error svcStream::readBinary(const kxctx::Context& ctx,
                                   const spb::StreamingAPI::ReadBinary& req,
                                   spb::StreamingAPI::Response& resp) {
  // Two lambdas, one inside the other. Errors from the inner one, where a checked id is at hand,
  // go through convertStreamErrToGRPC; the earlier checks return past it. wrapCall then sees every
  // outcome, whichever way it came. The other two calls are built alike.
  auto run = [&]() -> kxerr::Error {
    auto drv = streamerOf();
    if (!drv) return drv.error();
    if (kxerr::Error err = checkStreamResourceID(req.resource_id())) return err;
    const qxapi::ResourceID id(req.resource_id());
    kxerr::Error err = [&]() -> kxerr::Error {
      auto o = openForRead(ctx, **drv, id, req.offset());
      if (!o) return o.error();
      // A missing size and an explicit zero both mean the default.
      int64_t chunk =
          req.has_chunk_size() && req.chunk_size() != 0 ? req.chunk_size() : kDefaultReadChunk;
      // The buffer is allocated in full before anything is read, so the cap must come first: a
      // client asking for 4000000000 bytes would otherwise cost that much memory for a five-byte
      // item.
      chunk = std::min(chunk, kMaxStreamChunk);
      std::string buf(static_cast<size_t>(chunk), '\0');
      auto r = o->src->Read(std::span<char>(buf.data(), buf.size()));
      // The end of the item is no failure. A read that gets nothing there answers with empty data
      // and a new_offset equal to the requested one.
      if (r.err && !kxerr::Is(r.err, kxio::ErrEOF)) return r.err;
      // Cuts off the zero bytes that the read did not fill. With offset 2 and chunk_size 2 on
      // "a\nb\nc" the data is "b\n" and new_offset is 2 + 2 = 4.
      buf.resize(static_cast<size_t>(std::max<int64_t>(r.n, 0)));
      resp.set_data(std::move(buf));
      resp.set_size(o->size);
      resp.set_new_offset(static_cast<uint64_t>(req.offset() + r.n));
      return {};
    }();
    convertStreamErrToGRPC(err, id);
    return err;
  };
  return wrapCall(run(), "failed to read binary data from stream", req.resource_id());
}

kxerr::Error svcStream::readText(const kxctx::Context& ctx, const spb::StreamingAPI::ReadText& req,
                                 spb::StreamingAPI::Response& resp) {
  auto run = [&]() -> kxerr::Error {
    auto drv = streamerOf();
    if (!drv) return drv.error();
    if (!req.search().empty() && !req.search_re().empty())
      return Status(StatusCode::INVALID_ARGUMENT,
                    "search and search_re options must not be set simultaneously");
    // Stays null without an expression, and the choice of output below tests just that. The
    // pattern is compiled before the item is opened, so a bad one costs no file access.
    std::shared_ptr<const re2::RE2> re;
    if (!req.search_re().empty()) {
      auto compiled = compileSearch(req.search_re());
      if (!compiled)
        return Status(StatusCode::INVALID_ARGUMENT,
                      fmt::format("failed to compile search regular expression pattern: {}",
                                  compiled.error().Text()));
      re = *compiled;
    }
    if (kxerr::Error err = checkStreamResourceID(req.resource_id())) return err;
    const qxapi::ResourceID id(req.resource_id());
    kxerr::Error err = [&]() -> kxerr::Error {
      auto o = openForRead(ctx, **drv, id, req.offset());
      if (!o) return o.error();
      // The hard limit on the answer's data. Grow only sets aside the usual size, so a small
      // answer does not cost the maximum.
      kxio::LimitedBuffer buf = kxio::LimitBuffer({}, kMaxStreamChunk);
      buf.Grow(kDefaultReadChunk);
      // Built in any case but used only with a positive read_limit; otherwise lines are read from
      // the source itself, and the end of the item or the full buffer ends the copy.
      kxio::LimitedLineReader limited = kxio::LimitLineReads(o->src.get(), req.read_limit());
      kxio::Reader& input = req.read_limit() > 0 ? static_cast<kxio::Reader&>(limited) : *o->src;
      auto bySubstring = kxio::SubstringWriteFilter(&buf, req.search());
      auto byRegexp = kxio::RegexpWriteFilter(&buf, re);
      kxio::Writer& out = !req.search().empty() ? static_cast<kxio::Writer&>(bySubstring)
                          : re                  ? static_cast<kxio::Writer&>(byRegexp)
                                                : static_cast<kxio::Writer&>(buf);
      // A line counts once the output took it: the offset stops before the
      // first line that no longer fits.
      struct OutputThenCount final : kxio::Writer {
        kxio::Writer& out;
        uint64_t offset;
        OutputThenCount(kxio::Writer& o, uint64_t from) : out(o), offset(from) {}
        kxio::IOResult Write(std::string_view p) override {
          auto r = out.Write(p);
          if (r.err) return r;
          // Counts the line as read, not what the filter let through. Searching "a\nb\nc" for "b"
          // gives the data "b\n" but offset 5, so the next call does not scan the dropped lines
          // again.
          offset += p.size();
          return {static_cast<int64_t>(p.size()), {}};
        }
      } pair(out, static_cast<uint64_t>(std::max<int64_t>(req.offset(), 0)));
      // A final item gives its last line even without a newline. In a growing one that line may
      // still change, so only full lines are copied: "x\ny\nhalf" stops at offset 4 of 8.
      kxerr::Error cerr = o->target.isFinal
                              ? kxio::CopyLinesLen(pair, input, kMaxStreamChunk).err
                              : kxio::CopyFullLinesLen(pair, input, kMaxStreamChunk).err;
      // A full buffer is a normal end: the lines that fitted are the answer, and new_offset tells
      // the client where to go on.
      if (cerr && !kxerr::Is(cerr, kxio::ErrSmallBuffer)) return cerr;
      resp.set_data(buf.String());
      resp.set_size(o->size);
      resp.set_new_offset(pair.offset);
      return {};
    }();
    convertStreamErrToGRPC(err, id);
    return err;
  };
  return wrapCall(run(), "failed to read textual data from stream", req.resource_id());
}

kxerr::Error svcStream::lastLines(const kxctx::Context& ctx,
                                  const spb::StreamingAPI::LastLines& req,
                                  spb::StreamingAPI::Response& resp) {
  auto run = [&]() -> kxerr::Error {
    auto drv = streamerOf();
    if (!drv) return drv.error();
    if (!req.search().empty() && !req.search_re().empty())
      return kxerr::New("search and search_re options must not be set simultaneously");
    std::shared_ptr<const re2::RE2> re;
    if (!req.search_re().empty()) {
      auto compiled = compileSearch(req.search_re());
      if (!compiled)
        return kxerr::Wrap(compiled.error(), "failed to compile search regular expression pattern");
      re = *compiled;
    }
    // The count sizes what is kept: a negative one has no meaning.
    if (req.has_line_count() && req.line_count() < 0)
      return Status(StatusCode::INVALID_ARGUMENT,
                    fmt::format("line_count must not be negative: {}", req.line_count()));
    if (kxerr::Error err = checkStreamResourceID(req.resource_id())) return err;
    const qxapi::ResourceID id(req.resource_id());
    kxerr::Error err = [&]() -> kxerr::Error {
      // Opened at 0 because the scanner reads by position, from the chosen start downwards.
      auto o = openForRead(ctx, **drv, id, 0);
      if (!o) return o.error();
      const int64_t size = static_cast<int64_t>(o->size);
      // The offset counts only from 1 to size - 1. Absent, zero, negative, equal to the size or
      // beyond it, the scan starts at the end of the item.
      const int64_t start =
          req.has_offset() && req.offset() > 0 && req.offset() < size ? req.offset() : size;
      const int64_t n = req.has_line_count() ? req.line_count() : 1;
      resp.set_size(o->size);
      if (n == 0) {
        resp.set_new_offset(o->size);
        return {};
      }
      auto scanner = kxio::NewBackScanner(kxio::AsReaderAt(o->src), start);
      scanner->Split(kxio::BackScanLinesCR);
      LineCollector ring;
      // Lines go through the filter, if there is one, then through noEmpty and into ring. Without
      // noEmpty a dropped line would count as found.
      noEmptyWriter noEmpty(ring);
      auto bySubstring = kxio::SubstringWriteFilter(&noEmpty, req.search());
      auto byRegexp = kxio::RegexpWriteFilter(&noEmpty, re);
      kxio::Writer& out = !req.search().empty() ? static_cast<kxio::Writer&>(bySubstring)
                          : re                  ? static_cast<kxio::Writer&>(byRegexp)
                                                : static_cast<kxio::Writer&>(noEmpty);
      int64_t linesFound = 0;
      int64_t lastLinePos = 0;
      // Only the first line scanned can be unended, as each earlier one is closed by its newline.
      // In "x\ny\nhalf" the scan meets "half" first and passes over it without counting it, so
      // asking for 5 lines gives two.
      bool skipIncomplete = !o->target.isFinal;
      while (linesFound < n && scanner->Scan()) {
        std::string_view line = scanner->Bytes();
        if (skipIncomplete) {
          skipIncomplete = false;
          if (line.empty() || line.back() != '\n') continue;
        }
        const size_t before = ring.Count();
        if (auto w = out.Write(line); w.err) return w.err;
        // An unchanged count means the filter dropped the line. It does not use up the requested
        // number, so a rare match can take the scan back to the start of the item.
        if (ring.Count() == before) continue;
        // Checked after the line went in, so the line that passed the limit is taken out again.
        // lastLinePos still belongs to the line before it, and a client that sends it as the next
        // offset continues without a gap.
        if (ring.Total() > kMaxStreamChunk) {
          ring.DropLast();
          break;
        }
        ++linesFound;
        // Where the line starts. For two lines of "a\nb\nc" it is 4 after "c" and 2 after "b\n",
        // so the call answers 2.
        lastLinePos = scanner->Pos();
      }
      // Scan returns false both at the start of the item and on a failure; only this tells them
      // apart.
      if (kxerr::Error serr = scanner->Err()) return serr;
      resp.set_data(ring.Joined());
      resp.set_new_offset(static_cast<uint64_t>(lastLinePos));
      return {};
    }();
    convertStreamErrToGRPC(err, id);
    return err;
  };
  return wrapCall(run(), "failed to read text from stream", req.resource_id());
}

grpc::ServerUnaryReactor* svcStream::ReadBinary(grpc::CallbackServerContext* ctx,
                                                const spb::StreamingAPI::ReadBinary* req,
                                                spb::StreamingAPI::Response* resp) {
  // The read runs to its end in the handler itself, as an argument of answerUnary, so the response
  // is filled before the call is answered. The two handlers below do the same.
  return answerUnary(ctx, readBinary(hostedCallContext(), *req, *resp));
}
grpc::ServerUnaryReactor* svcStream::ReadText(grpc::CallbackServerContext* ctx,
                                              const spb::StreamingAPI::ReadText* req,
                                              spb::StreamingAPI::Response* resp) {
  return answerUnary(ctx, readText(hostedCallContext(), *req, *resp));
}
grpc::ServerUnaryReactor* svcStream::LastLines(grpc::CallbackServerContext* ctx,
                                               const spb::StreamingAPI::LastLines* req,
                                               spb::StreamingAPI::Response* resp) {
  return answerUnary(ctx, lastLines(hostedCallContext(), *req, *resp));
}

}  // namespace orvane::datactl::storagectl

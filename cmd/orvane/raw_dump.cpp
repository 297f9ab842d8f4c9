#include "cmd/orvane/raw_dump.h"

#include "platform/modeldb/driver.h"

namespace orvane::server {

std::string EncodeBase64(const db::Bytes& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

kxerr::Error WriteRawDump(const kxctx::Context& ctx, const modeldb::Driver& driver,
                          const std::function<void(std::string_view)>& write) {
  auto it = driver.RawDumpIterator(ctx, EncodeBase64);
  kxerr::Error failed;
  std::string line;
  for (; it->Valid(); it->Next()) {
    // The process is stopping: the dump ends as a failed one rather than
    // holding the database open past the server's grace period.
    if (ctx.Done()) {
      failed = ctx.Err();
      break;
    }
    auto key = it->Key();
    if (!key) {
      failed = key.error();
      break;
    }
    auto value = it->Value();
    if (!value) {
      failed = value.error();
      break;
    }
    // One write per record: a reader never sees half a line of a record
    // that was read in full.
    line.clear();
    line.reserve(key->size() + value->size() + 2);
    line.append(*key).append(1, '\t').append(*value).append(1, '\n');
    write(line);
  }
  if (!failed) failed = it->Err();
  it->Close();
  if (failed) {
    std::string trailer(kRawDumpErrorTrailer);
    trailer.append(failed.Text());
    write(trailer);
  }
  return failed;
}

}  // namespace orvane::server

// The upload state that the storage controller reads back from the core when
// it restarts (and on every upload call): the stored JSON record. What reads
// writes a record that reads back equal, and its part count covers its size
// with parts of its part size, however large the size.
#include "controllers/datactl/storagectl/upload_state.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane::datactl::storagectl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = uploadStateMetadata::UnmarshalJSON(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) return 0;
  auto again = uploadStateMetadata::UnmarshalJSON(meta->MarshalJSON());
  FUZZ_CHECK(again.has_value() && *again == *meta);
  for (uint64_t chunk : {meta->ChunkSize, uploadPartSize(0, meta->Size)}) {
    if (chunk == 0) continue;
    uploadState s;
    s.Meta = *meta;
    s.Meta.ChunkSize = chunk;
    const unsigned __int128 count = s.ChunksCount();
    FUZZ_CHECK(count * chunk >= meta->Size);
    FUZZ_CHECK(count == 0 || (count - 1) * chunk < meta->Size);
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  uploadStateMetadata m{"dir/item", "u-1", 52428800, 5242880, true, false, false};
  return {m.MarshalJSON(), R"({"Size":0})", R"({"ItemName":"x","ChunkSize":1})"};
}

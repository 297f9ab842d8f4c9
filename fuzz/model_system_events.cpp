// The stored system events of the engine's queue.
#include "fuzz/record_fuzz.h"
#include "platform/model/system_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  model::SystemEventInfo info;
  // A truthy result is an error, so refused input stops here.
  if (info.UnmarshalBinary(db::ByteView(data, size))) return 0;
  FUZZ_CHECK(info.Event != nullptr);
  model::SystemEventInfo again;
  FUZZ_CHECK(fuzz::CheckRecordInto(fuzz::View(fuzz::Encode(info)), again));
  (void)info.MarshalJSON();
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using namespace orvane;
  std::vector<std::string> out;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256. Values
  // for which NewSystemEventOfType returns null get no seed.
  for (int kind = 0; kind < 256; ++kind) {
    auto event = model::NewSystemEventOfType(model::EventType(static_cast<uint8_t>(kind)));
    if (!event) continue;
    model::SystemEventInfo info;
    info.Event = std::move(event);
    info.CreatedBy = 42;
    out.push_back(fuzz::Encode(info));
  }
  return out;
}

// The frozen decoders of the records of schema 0, as the migration reads
// them from an old database.
#include "fuzz/record_fuzz.h"
#include "platform/migrations/schema0/events.h"
#include "platform/migrations/schema0/filter.h"
#include "platform/migrations/schema0/keys.h"
#include "platform/migrations/schema0/kinds.h"
#include "platform/migrations/schema0/notification.h"
#include "platform/migrations/schema0/txinfo.h"

namespace {

using namespace orvane;
namespace s0 = migrations::schema0;
using Records = fuzz::Records<s0::FieldInfo, s0::FieldChange, s0::ResourceChangeSummary, s0::Notification,
                              fuzz::HashOrdered<s0::TxInfoT<2>>, fuzz::HashOrdered<s0::TxInfoT<4>>, s0::TxInfoKey,
                              s0::ResourceStateKey, s0::FieldStateKey, s0::ResourceRefCounter, s0::ResourceKind,
                              s0::FieldType, s0::ResourceCoreFeatures, s0::ResourceFilter>;

// The schema's own contract: an unknown event kind, alone or inside a
// transaction's events, stops the migration, which only ever reads the
// server's own database. Every other stop is a finding.
template <class F>
void AllowingUnknownEventKinds(F&& decode) {
  try {
    decode();
  } catch (const kxerr::Fault& f) {
    if (!std::string_view(f.what()).starts_with("unknown event type: ")) throw;
  }
}

void CheckEvent(db::ByteView data) {
  s0::SystemEventInfo info;
  bool decoded = false;
  AllowingUnknownEventKinds([&] { decoded = !info.UnmarshalBinary(data); });
  if (!decoded) return;
  s0::SystemEventInfo again;
  FUZZ_CHECK(fuzz::CheckRecordInto(fuzz::View(fuzz::Encode(info)), again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0xff) {
    CheckEvent(db::ByteView(data + 1, size - 1));
  } else {
    AllowingUnknownEventKinds([&] { Records::Run(data, size); });
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() { return Records::DefaultSeeds(); }

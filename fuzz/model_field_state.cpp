// Field state records and their keys, as stored.
#include "fuzz/record_fuzz.h"
#include "platform/model/field_state.h"

namespace {

using Kinds = orvane::fuzz::Records<orvane::model::FieldState, orvane::model::FieldStateKey>;

}  // namespace

ORVANE_FUZZ_RECORDS_ENTRY(Kinds)

std::vector<std::string> OrvaneFuzzSeeds() {
  using namespace orvane;
  // A fixed time keeps the seeds the same from run to run; the driver names seed files by a hash
  // of their bytes.
  const db::Time now = db::Time::FromUnixMilli(1700000000000);
  std::vector<std::string> out;
  for (uint8_t t = 0; t < 8; ++t) {
    // A type whose empty state does not encode gives no seed and is passed over.
    if (auto enc = fuzz::TryEncode(model::NewEmptyFieldState(model::FieldType(t), now))) {
      out.push_back(fuzz::Tagged(0, *enc));
    }
  }
  out.push_back(Kinds::Seed(model::FieldStateKey()));
  return out;
}

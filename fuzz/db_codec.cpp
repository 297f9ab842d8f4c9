// The storage layer's field codecs over stored bytes.
#include "fuzz/record_fuzz.h"

namespace {

using namespace orvane;
using Codecs = fuzz::Records<db::UInt8, db::UInt16, db::UInt32, db::UInt64, db::Int32, db::Int64, db::String8,
                             db::String16, db::String32, db::Raw16, db::Raw32, db::Encoded, db::Empty, db::Time,
                             db::DurationMs>;

}  // namespace

ORVANE_FUZZ_RECORDS_ENTRY(Codecs)

std::vector<std::string> OrvaneFuzzSeeds() {
  auto seeds = Codecs::DefaultSeeds();
  // The eight bytes all differ, so a byte lost or put in another place changes the value.
  seeds.push_back(Codecs::Seed(db::UInt64(0x0102030405060708)));
  // A negative number, so the sign has to survive the reading and writing.
  seeds.push_back(Codecs::Seed(db::Int64(-3)));
  seeds.push_back(Codecs::Seed(db::String8(std::string("name"))));
  // 300 is more than the 255 one byte can count, so this length needs a second byte.
  seeds.push_back(Codecs::Seed(db::String16(std::string(300, 'x'))));
  seeds.push_back(Codecs::Seed(db::Raw32(db::Bytes{1, 2, 3})));
  seeds.push_back(Codecs::Seed(db::Time::FromUnixMilli(1700000000000)));
  seeds.push_back(Codecs::Seed(db::DurationMs(90000)));
  return seeds;
}

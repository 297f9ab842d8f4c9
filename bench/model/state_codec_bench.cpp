// Encoding and decoding of the two records the engine writes most, a
// resource state with 1 KiB of data (Arg 0) and a field state (Arg 1),
// beside copying the same encoded bytes out and back with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/model/field_state.h"
#include "platform/model/resource_state.h"

namespace orvane::model {
namespace {

// Both sides work on the same two samples: RoundTrip encodes and decodes the object itself in each
// iteration, while the floor encodes it once before the loop and then only copies those bytes out
// and back. Bytes processed count the encoded size once per iteration on both sides, though it is
// moved twice, so the rates compare directly.
ResourceState SampleResourceState() {
  ResourceState s =
      NewStructuralResourceState(ResourceType("bench_type", "1"), db::Bytes(1024, 0x5A),
                                 db::Time::FromUnixMilli(1700000000000));
  for (int i = 0; i < 3; ++i) {
    (void)s.IncrementNumberOfInputFields();
    (void)s.IncrementNumberOfInputFieldsAssigned();
    (void)s.IncrementNumberOfOutputFields();
  }
  s.LockInputs();
  return s;
}

FieldState SampleFieldState() {
  FieldState s = NewEmptyFieldState(FieldTypeOutput, db::Time::FromUnixMilli(1700000000000));
  TopologicalID::Array t{};
  // One byte is set so that the identifier is not all zeros.
  t[15] = 1;
  s.SetTopologicalID(TopologicalID(t)).SetResolvedValue(ResourceID(42)).SetIsFinal(true);
  s.AssignFieldRef(FieldID("input_field", ResourceID(7)));
  return s;
}

template <class S>
void RoundTrip(benchmark::State& state, const S& s) {
  // Sized once, outside the timed loop. Decoding reads the whole buffer, so Size() has to equal
  // the encoded length exactly.
  std::vector<uint8_t> buf(s.Size());
  // The same object is decoded into each time, which keeps its construction out of the timing.
  S out;
  for (auto _ : state) {
    db::MarshalResult r = s.MarshalTo(buf);
    benchmark::DoNotOptimize(r.n);
    kxerr::Error err = out.UnmarshalBinary(buf);
    benchmark::DoNotOptimize(err);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_StateCodec_Ours(benchmark::State& state) {
  if (state.range(0) == 0) {
    RoundTrip(state, SampleResourceState());
  } else {
    RoundTrip(state, SampleFieldState());
  }
}

void BM_StateCodec_Floor(benchmark::State& state) {
  // The conditional picks the sample as the other side does, and MustV unwraps the encoded bytes.
  std::vector<uint8_t> src = state.range(0) == 0
                                 ? kxerr::MustV(db::MarshalField(SampleResourceState()))
                                 : kxerr::MustV(db::MarshalField(SampleFieldState()));
  std::vector<uint8_t> buf(src.size());
  std::vector<uint8_t> back(src.size());
  for (auto _ : state) {
    std::memcpy(buf.data(), src.data(), src.size());
    // Makes the compiler treat buf as read and changed here, so it cannot drop the first copy or
    // fill back straight from src.
    benchmark::ClobberMemory();
    std::memcpy(back.data(), buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

BENCHMARK(BM_StateCodec_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_StateCodec_Floor)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvane::model

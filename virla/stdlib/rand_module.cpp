// The rand module: draws from one process-wide generator seeded at random,
// and rand objects over private generators seeded by the script. Every draw
// is computed here from a raw stream of 64-bit words, never by a library
// distribution, so that a seed gives the same results whatever library the
// server was built with; the seeded stream is the 64-bit Mersenne Twister,
// whose output the language standard fixes.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/kxrand/kxrand.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/members.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

using Args = std::span<const Obj>;

const kxerr::Error kErrIntn = kxerr::New("invalid argument to intn");
const kxerr::Error kErrPerm = kxerr::New("invalid argument to perm");
// perm builds all of its elements at once while the allocation limit counts
// the result as one value: a bound keeps one call from taking the server's
// memory.
constexpr int64_t kMaxPerm = int64_t{1} << 24;
const kxerr::Error kErrPermTooLarge = kxerr::New("invalid argument to perm: more than 16777216 elements");

// The process-wide generator: words from a locked source of util/kxrand,
// safe for any number of threads.
class SharedSource {
 public:
  SharedSource() : src_(RandomSeed()) {}
  uint64_t Next() {
    // Two 63-bit draws make one word: all of the first and one bit of the
    // second.
    const auto high = static_cast<uint64_t>(src_.Int63());
    const auto low = static_cast<uint64_t>(src_.Int63());
    return high << 1 | (low & 1);
  }
  // No carried-over bytes: each fill starts on a new word.
  void Fill(std::string& b);

 private:
  static int64_t RandomSeed() {
    std::random_device rd;
    return static_cast<int64_t>(static_cast<uint64_t>(rd()) << 32 | rd());
  }
  kxrand::LockedSource src_;
};

// A rand object's generator: fixed by its seed alone; not locked, since it
// belongs to the run that made it.
class SeededSource {
 public:
  explicit SeededSource(int64_t seed) { Seed(seed); }
  uint64_t Next() { return gen_(); }
  void Seed(int64_t seed) {
    gen_.seed(static_cast<uint64_t>(seed));
    left_ = 0;
  }
  // Carries the unused bytes of its last word over to the next fill.
  void Fill(std::string& b) {
    for (char& c : b) {
      if (left_ == 0) {
        word_ = Next();
        left_ = 8;
      }
      c = static_cast<char>(word_ & 0xff);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::mt19937_64 gen_;
  uint64_t word_ = 0;
  int left_ = 0;
};

void SharedSource::Fill(std::string& b) {
  uint64_t word = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 8 == 0) word = Next();
    b[i] = static_cast<char>(word & 0xff);
    word >>= 8;
  }
}

template <class Source>
int64_t Int63(Source& s) {
  return static_cast<int64_t>(s.Next() >> 1);
}

// 53 random bits over [0, 1): every result is a multiple of 2^-53 below 1.
template <class Source>
double Float64(Source& s) {
  return static_cast<double>(s.Next() >> 11) * 0x1p-53;
}

// Uniform over [0, n) by a multiply and a rejection of the biased low part.
// REQUIRES: n > 0.
template <class Source>
int64_t Intn(Source& s, int64_t n) {
  const auto bound = static_cast<uint64_t>(n);
  auto m = static_cast<unsigned __int128>(s.Next()) * bound;
  auto low = static_cast<uint64_t>(m);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(s.Next()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(m >> 64);
}

// Rate 1 by inversion: 1 - u lies in (0, 1], so the logarithm is finite.
template <class Source>
double ExpFloat64(Source& s) {
  return -std::log(1.0 - Float64(s));
}

// The polar method; the second value of each accepted pair is not kept, so
// a draw depends on nothing but the stream.
template <class Source>
double NormFloat64(Source& s) {
  for (;;) {
    const double u = 2.0 * Float64(s) - 1.0;
    const double v = 2.0 * Float64(s) - 1.0;
    const double r = u * u + v * v;
    if (r > 0 && r < 1) return u * std::sqrt(-2.0 * std::log(r) / r);
  }
}

// Fisher-Yates over 0 … n-1. REQUIRES: 0 <= n <= kMaxPerm.
template <class Source>
Ints Perm(Source& s, int64_t n) {
  Ints out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = i;
  for (int64_t i = n - 1; i > 0; --i) std::swap(out[static_cast<size_t>(i)], out[static_cast<size_t>(Intn(s, i + 1))]);
  return out;
}

// fn behind a check of its one integer argument: a value that converts but
// is refused stops the run with refuse's error; counts and conversions stay
// the adapter's.
NativeFunction Checked(NativeFunction fn, kxerr::Error (*refuse)(int64_t)) {
  return [fn = std::move(fn), refuse](Args args) -> ObjResult {
    if (args.size() == 1) {
      if (auto n = ToInt64(args[0])) {
        if (auto err = refuse(*n)) return kx::Err(err);
      }
    }
    return fn(args);
  };
}

kxerr::Error RefuseIntn(int64_t n) { return n <= 0 ? kErrIntn : kxerr::Error(); }

kxerr::Error RefusePerm(int64_t n) {
  if (n < 0) return kErrPerm;
  if (n > kMaxPerm) return kErrPermTooLarge;
  // The drawn numbers, then the array of them.
  return CheckBytes(n * (static_cast<int64_t>(sizeof(int64_t)) + kElementBytes));
}

template <class Source>
ObjectMap::Entries DrawMembers(const std::shared_ptr<Source>& src) {
  // Each member holds the generator, so a copy of a member (or of a rand
  // object) draws from the same one.
  return {
      {"int", NewMember("int", FuncARI64([src] { return Int63(*src); }))},
      {"float", NewMember("float", FuncARF([src] { return Float64(*src); }))},
      {"intn", NewMember("intn", Checked(FuncAI64RI64([src](int64_t n) { return Intn(*src, n); }), RefuseIntn))},
      {"exp_float", NewMember("exp_float", FuncARF([src] { return ExpFloat64(*src); }))},
      {"norm_float", NewMember("norm_float", FuncARF([src] { return NormFloat64(*src); }))},
      {"perm", NewMember("perm", Checked(FuncAIRIs([src](int64_t n) { return Perm(*src, n); }), RefusePerm))},
      {"read", NewMember("read", [src](Args args) -> ObjResult {
         if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
         if (As<Bytes>(args[0]) == nullptr) {
           return kx::Err(ErrInvalidArgumentType::Make("first", "bytes", args[0]->TypeName()));
         }
         const SharedBytes b = *ToByteSlice(args[0]);
         src->Fill(*b);
         return NewInt(static_cast<int64_t>(b->size()));
       })},
  };
}

ObjResult NewRandObject(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  const auto seed = ToInt64(args[0]);
  if (!seed) return kx::Err(ErrInvalidArgumentType::Make("first", "int(compatible)", args[0]->TypeName()));
  auto src = std::make_shared<SeededSource>(*seed);
  auto members = DrawMembers(src);
  members.emplace("seed", NewMember("seed", FuncAI64R([src](int64_t seed) { src->Seed(seed); })));
  return Obj(MakeRef<ImmutableMap>(std::move(members)));
}

}  // namespace

const Ref<ObjectMap>& randModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>([] {
    auto entries = DrawMembers(std::make_shared<SharedSource>());
    // Scripts cannot re-seed the shared generator.
    entries.emplace("seed", NewMember("seed", FuncAI64R([](int64_t) {})));
    entries.emplace("rand", NewMember("rand", NewRandObject));
    return MakeRef<ObjectMap>(std::move(entries));
  }());
  return members;
}

}  // namespace orvane::virla::stdlib

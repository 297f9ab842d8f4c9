// Table keys, lists and maps of the storage layer over stored bytes: what
// decodes encodes to the bytes it was read from (these encodings have one
// form), and a list or map decoded again is the same.
#include <map>

#include "fuzz/record_fuzz.h"
#include "platform/db/list_codec.h"
#include "platform/db/table_key.h"

namespace {

using namespace orvane;

void CheckTableKey(fuzz::Input& in) {
  db::Table want;
  want.value = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
  const std::string_view bytes = in.Rest();
  db::String16 name;
  db::UInt32 n;
  // The callback gets the key's bytes and reads the name, then the number. The error is looked at
  // once, after both reads, and becomes the result of the whole call.
  kxerr::Error err = db::UnmarshalTableKey(fuzz::View(bytes), want, [&](db::ByteView key) -> kxerr::Error {
    db::FieldEncoder dec(key);
    dec.UnmarshalField(name);
    dec.UnmarshalField(n);
    return dec.Error();
  });
  if (err) return;
  // Pair puts the two decoded fields back together as one key. It only points at name and n, so it
  // must not outlive them, and MarshalTo has to write them in the order the callback above read
  // them.
  struct Pair final : db::Key {
    const db::String16* name;
    const db::UInt32* n;
    db::MarshalResult MarshalTo(db::MutableBytes buf) const override {
      db::FieldEncoder enc(buf);
      enc.MarshalField(*name);
      enc.MarshalField(*n);
      return {enc.Size(), enc.Error()};
    }
    // The sum covers the same fields MarshalTo writes: a field added to one must be added to the
    // other.
    size_t Size() const override { return name->Size() + n->Size(); }
    std::string String() const override { return name->String(); }
  };
  Pair key;
  key.name = &name;
  key.n = &n;
  const std::string enc = fuzz::Encode(db::TableKey(want, db::KeyRef(key)));
  // Bytes after the key are allowed, so only the front of the input is compared. If the encoding
  // is longer than the input, substr gives the shorter text and the check fails.
  FUZZ_CHECK(bytes.substr(0, enc.size()) == enc);
  FUZZ_CHECK(!db::TableKey(want, db::KeyRef(key)).String().empty());
}

// The flag picks the 32 or the 16 form for reading and writing alike, since bytes read in one form
// can be compared only with the same form written again.
void CheckLists(fuzz::Input& in, bool wide) {
  const std::string_view bytes = in.Rest();
  db::FieldEncoder dec(fuzz::View(bytes));
  // An item is returned even when its read failed; the failure shows in dec.Error(), tested after
  // the whole list is read.
  auto item = [](db::FieldEncoder& d) {
    db::String8 s;
    d.UnmarshalField(s);
    return s;
  };
  std::vector<db::String8> items = wide ? db::UnmarshalSlice32<db::String8>(dec, item)
                                        : db::UnmarshalSlice16<db::String8>(dec, item);
  if (dec.Error()) return;
  const std::string enc = wide ? fuzz::Encode(db::Slice32<db::String8>(items))
                               : fuzz::Encode(db::Slice16<db::String8>(items));
  FUZZ_CHECK(bytes.substr(0, enc.size()) == enc);
}

using Map = std::map<std::string, uint64_t>;

// Both readings in CheckMap go through here, so they are made alike. The map comes back whatever
// happened, and the caller must look at dec.Error() before using it.
Map ReadMap(db::FieldEncoder& dec) {
  return db::UnmarshalMap32<std::string, uint64_t, Map>(
      dec,
      [](db::FieldEncoder& d) {
        db::String8 k;
        d.UnmarshalField(k);
        return k.value;
      },
      [](db::FieldEncoder& d) {
        db::UInt64 v;
        d.UnmarshalField(v);
        return v.value;
      });
}

// Unlike the lists, this compares maps and not bytes: std::map keeps its keys sorted, so entries
// stored as b, a would be written as a, b.
void CheckMap(fuzz::Input& in) {
  const std::string_view bytes = in.Rest();
  db::FieldEncoder dec(fuzz::View(bytes));
  const Map m = ReadMap(dec);
  if (dec.Error()) return;
  std::vector<std::pair<db::String8, db::UInt64>> entries;
  // Each key was read from a String8, so its length fits one again.
  for (const auto& [k, v] : m) entries.emplace_back(db::String8(k), db::UInt64(v));
  const std::string enc = fuzz::Encode(db::Map32<db::String8, db::UInt64, decltype(entries)>(entries));
  db::FieldEncoder again(fuzz::View(enc));
  const Map back = ReadMap(again);
  FUZZ_CHECK(!again.Error());
  FUZZ_CHECK(back == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // The first byte chooses the check by its remainder, so 5 runs the same one as 1.
  switch (in.Byte() % 4) {
    case 0: CheckTableKey(in); break;
    case 1: CheckLists(in, false); break;
    case 2: CheckLists(in, true); break;
    default: CheckMap(in); break;
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using fuzz::Encode;
  using fuzz::Tagged;
  std::vector<db::String8> items = {db::String8(std::string("a")), db::String8(std::string("bc"))};
  std::vector<std::pair<db::String8, db::UInt64>> entries = {{db::String8(std::string("k")), db::UInt64(9)}};
  // The tags follow the cases of the switch above. In the first seed the two bytes after the tag
  // are the wanted table, 0x4101; the encoded key that follows starts from that same table, and
  // the number 5 completes it.
  return {
      Tagged(0, std::string("\x41\x01", 2) + Encode(db::TableKey(db::Table(0x4101), db::String16(std::string("n")))) +
                    Encode(db::UInt32(5))),
      Tagged(1, Encode(db::Slice16<db::String8>(items))),
      Tagged(2, Encode(db::Slice32<db::String8>(items))),
      Tagged(3, Encode(db::Map32<db::String8, db::UInt64, decltype(entries)>(entries))),
  };
}

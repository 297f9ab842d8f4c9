/*
 * Checks the listener keys byte by byte, then their behaviour in a real store. Expected keys are
 * assembled from hand-written pieces, independent of the encoder under test. The later tests cover
 * empty targets, keys of another table and short buffers, and finally write several listeners and
 * read them back through a prefix scan, which relies on the key order the first test fixes.
 */
#include "platform/model/listeners.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::ExpectFault;

// Most significant byte first, so that byte order equals numeric order: 0x0102 gives six zero
// bytes, then 01 02. The counter must be signed for the loop to end after i = 0.
Bytes Be64(uint64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The other 15 bytes are zero; a nonzero last byte makes IDs that differ from the empty one.
CanonicalID ListenerCID(uint8_t last) {
  CanonicalID::Array a{};
  a[15] = last;
  return CanonicalID(a);
}

TEST(ListenerTest, KeysPrefixesAndTexts) {
  ResourceListener rl(FieldID("in", ResourceID(7)), ResourceID(9));
  // Target 9 comes before listener 7 although the constructor takes the listener first. The name
  // follows as a two-byte length and its characters.
  EXPECT_EQ(Encode(rl), Cat({{0x02, 0x01}, Be64(9), Be64(7), {0x00, 0x02, 'i', 'n'}}));
  EXPECT_EQ(rl.Prefix(), Cat({{0x02, 0x01}, Be64(9)}));
  EXPECT_EQ(rl.String(), "ResourceListener|NG:0x9 is observed by NG:0x7/in");

  OriginalListener ol(ResourceID(4), ResourceID(3));
  EXPECT_EQ(Encode(ol), Cat({{0x06, 0x01}, Be64(3), Be64(4)}));
  EXPECT_EQ(ol.String(), "OriginalListener|NG:0x3 is observed by NG:0x4");
  EXPECT_EQ(OriginalListenersPrefix(ResourceID(3)), Cat({{0x06, 0x01}, Be64(3)}));

  FieldListener fl(FieldID("l", ResourceID(2)), FieldID("tt", ResourceID(1)));
  EXPECT_EQ(Encode(fl), Cat({{0x12, 0x01}, Be64(1), {0, 2, 't', 't'}, Be64(2), {0, 1, 'l'}}));
  // 22 is 2 for the table plus 10 for each field (8 of ID, 2 of name length); the names "tt" and
  // "l" add 2 and 1.
  EXPECT_EQ(fl.Size(), 22u + 2 + 1);
  EXPECT_EQ(FieldListenersPrefix(FieldID("tt", ResourceID(1))),
            Cat({{0x12, 0x01}, Be64(1), {0, 2, 't', 't'}}));
  EXPECT_EQ(fl.String(), "FieldListener|NG:0x1/tt is observed by NG:0x2/l");

  FieldCIDListener cl(FieldID("o", ResourceID(2)), ListenerCID(0x0A));
  Bytes cid(16);
  cid[15] = 0x0A;
  EXPECT_EQ(Encode(cl), Cat({{0x13, 0x01}, cid, Be64(2), {0, 1, 'o'}}));
  EXPECT_EQ(CIDListenersPrefix(ListenerCID(0x0A)).size(), 18u);
  EXPECT_EQ(cl.String(),
            "FieldCIDListener|" + ListenerCID(0x0A).String() + " is observed by NG:0x2/o");
  EXPECT_EQ(ResourceListenersPrefix(ResourceID(9)), rl.Prefix());
}

TEST(ListenerTest, EmptyTargetsAndDecoding) {
  ExpectFault([] { (void)FieldCIDListener(FieldID("o", ResourceID(2)), CanonicalID()).Prefix(); },
              "attempt to encode listener prefix for empty target CID");
  // Encoding the full key with an empty CID is allowed, unlike asking for its prefix: 18 + 8 + 2 +
  // 1 = 29 bytes.
  EXPECT_EQ(Encode(FieldCIDListener(FieldID("o", ResourceID(2)), CanonicalID())).size(), 29u);
  ExpectFault([] { (void)FieldListener(FieldID("l", ResourceID(2)), FieldID()).Prefix(); },
              "attempt to encode listener prefix for empty target field");
  ExpectFault([] { (void)ResourceListener(FieldID("l", ResourceID(2)), ResourceID()).Prefix(); },
              "attempt to encode listener prefix for empty target resource ID");
  ExpectFault([] { (void)OriginalListener(ResourceID(2), ResourceID()).Prefix(); },
              "attempt to encode listener prefix for empty target resource ID");

  FieldListener fl(FieldID("l", ResourceID(2)), FieldID("tt", ResourceID(1)));
  // A key from another table must be refused by its table number, not misread as a resource ID and
  // a field. The number prints without leading zeros, so 0x0201 appears as 0x201.
  ResourceListener asResource;
  EXPECT_EQ(asResource.UnmarshalBinary(Encode(fl)).Text(),
            "can't deserialize 'ResourceListener' type: wrong table '0x1201', expected '0x201'");
  FieldListener back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(fl)));
  EXPECT_EQ(back.ListenerField(), fl.ListenerField());
  EXPECT_EQ(back.TargetField(), fl.TargetField());
  // The lost byte is the listener's one-letter name, so its length still promises 1 with nothing
  // left to read. The cause must stay matchable under the added context.
  Bytes cut = Encode(fl);
  cut.pop_back();
  EXPECT_TRUE(kxerr::Is(back.UnmarshalBinary(cut), db::ErrSmallBuffer));
  Bytes small(fl.Size() - 1);
  EXPECT_EQ(fl.MarshalTo(small).err.Text(),
            "can't serialize 'FieldListener' type: a buffer is too small");
}

using ListenerStoreTest = db::rocksdrv::testing::DBTest;

TEST_F(ListenerStoreTest, PrefixScanListsListenersInKeyOrder) {
  FieldID target("t", ResourceID(1));
  // Deliberately out of key order, so the scan result cannot simply echo the order of insertion.
  const FieldID listeners[] = {FieldID("bb", ResourceID(3)), FieldID("z", ResourceID(3)),
                               FieldID("a", ResourceID(2))};
  {
    auto tx = Tx();
    for (const FieldID& l : listeners)
      ASSERT_FALSE(tx->SetNewValue(FieldListener(l, target), nullptr));
    // The duplicate is noticed inside the same transaction, before any commit, and does not stop
    // the later writes or the commit.
    ASSERT_TRUE(
        kxerr::Is(tx->SetNewValue(FieldListener(listeners[0], target), nullptr), db::ErrKeyExists));
    // Target "u" differs from "t" in the last byte of the prefix alone; this key must stay out of
    // the scan.
    ASSERT_FALSE(
        tx->SetNewValue(FieldListener(listeners[0], FieldID("u", ResourceID(1))), nullptr));
    ASSERT_FALSE(tx->Commit());
  }
  auto tx = Tx(false);
  auto it = tx->PrefixIterator(db::Encoded(FieldListenersPrefix(target)));
  std::vector<std::string> got;
  for (; it->Valid(); it->Next()) {
    FieldListener l;
    ASSERT_FALSE(l.UnmarshalBinary(it->KeyCopy()));
    EXPECT_TRUE(it->ValueCopy().empty());
    got.push_back(l.ListenerField().String());
  }
  // The loop could also end early on a failure, so the error is checked before the list is
  // trusted.
  ASSERT_FALSE(it->Err());
  it->Close();
  // The resource ID decides first, so 2 precedes 3. Within resource 3 the name length is compared
  // before the text, which puts "z" (00 01) ahead of "bb" (00 02), against alphabetical order.
  EXPECT_EQ(got, (std::vector<std::string>{"NG:0x2/a", "NG:0x3/z", "NG:0x3/bb"}));
}

}  // namespace
}  // namespace orvane::model

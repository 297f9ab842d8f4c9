#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/transaction/stage_test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/filters.h"
#include "platform/model/system_events.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;
using model::ResourceName;

using WriteTest = testing::WriteTest;

TEST_F(WriteTest, CommitStoresStatesTypeIndexAndNamesAndMarksUnheldResources) {
  auto tx = Open();
  ResourceID root = *tx->CreateRoot(t_);
  ResourceID loose = *tx->CreateStructResource(t_, {});
  ASSERT_FALSE(tx->CreateField(root.Field("d"), model::FieldTypeDynamic));
  ASSERT_FALSE(tx->CreateField(loose.Field("in"), model::FieldTypeInput));
  ASSERT_FALSE(tx->ResourceNameSet(root, ResourceName("n")));
  uint64_t txID = tx->ID();
  ASSERT_FALSE(tx->Commit());

  auto ro = Open(false);
  auto info = ro->GetResourceInfo(root, {});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->DeletedTime().IsUnset());
  EXPECT_EQ(*ro->ResourceNameGet(ResourceName("n")), root);
  auto fields = ro->GetFields(root);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].ID(), root.Field("d"));
  // Nothing held the structural resource: it is stored marked deleted, with
  // no type index record, and events finish it later. Its field is written.
  auto looseInfo = ro->GetResourceInfo(loose, {});
  ASSERT_TRUE(looseInfo);
  EXPECT_FALSE(looseInfo->DeletedTime().IsUnset());
  EXPECT_EQ(Listed(*ro), std::vector<ResourceID>{root});
  EXPECT_TRUE(*ro->FieldExists(loose.Field("in")));
  ro->Discard();
  auto events = Events(txID);
  // Every new resource and every new field also announces its state change.
  std::erase_if(events, [](const auto& e) {
    return e.first == model::EventResourceStateChanged || e.first == model::EventFieldStateChanged;
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, model::EventClearNotResolvedFields);
  EXPECT_EQ(events[1].first, model::EventDeleteResource);
  EXPECT_NE(events[1].second.find(loose.String()), std::string::npos);

  // A transaction that only reads writes nothing but its record.
  auto keys = GraphKeys();
  auto reader = Open();
  ASSERT_TRUE(reader->GetResourceInfo(root, {}));
  ASSERT_TRUE(reader->GetFields(root));
  ASSERT_FALSE(reader->Commit());
  EXPECT_EQ(GraphKeys(), keys);
}

}  // namespace
}  // namespace orvane::core::transaction

/*
 * Checks both kinds of answer by draining them and comparing each message with a table or with
 * fixed values. ListIterator feeds the multi-message answers and reports through two references
 * how often it was advanced and whether it was closed. Walk drains an answer and closes it, while
 * the pull test steps by hand to see when the item iterator moves.
 */
#include "platform/core/apiserver/response.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/interfaces/itx/itx.h"

namespace orvane::core::apiserver {
namespace {

using Item = api::FieldAPI::List::Response;

// Items from a list; counts how far the answer has pulled.
class ListIterator final : public iterator<Item> {
 public:
  // The counters belong to the test and are held by reference, so they must outlive the iterator
  // and the answer that owns it.
  ListIterator(std::vector<std::pair<std::string, kxerr::Error>> items, int& pulled, bool& closed)
      : items_(std::move(items)), pulled_(pulled), closed_(closed) {}
  void Close() override { closed_ = true; }
  void Next() override {
    // Advancing past the end is harmless: pos_ only grows and Valid compares it with the size. An
    // empty answer does this too, as it calls Next on its items once.
    ++pos_;
    ++pulled_;
  }
  bool Valid() override { return pos_ < items_.size(); }
  std::pair<Item, kxerr::Error> Value() override {
    Item i;
    // Indexes without a check, so it relies on Valid having been true. The body is filled even
    // when the item has an error, which is why such an item still carries a response.
    i.mutable_field()->mutable_id()->set_field_name(items_[pos_].first);
    return {i, items_[pos_].second};
  }

 private:
  std::vector<std::pair<std::string, kxerr::Error>> items_;
  size_t pos_ = 0;
  int& pulled_;
  bool& closed_;
};

std::unique_ptr<iterator<Item>> Items(std::vector<std::pair<std::string, kxerr::Error>> items, int& pulled,
                                      bool& closed) {
  return std::make_unique<ListIterator>(std::move(items), pulled, closed);
}

ClientMessage Request(uint32_t id) {
  ClientMessage m;
  m.set_request_id(id);
  // Selects the request variant; the multi-message answer itself reads only the request id.
  m.mutable_field_list();
  return m;
}

// Every message of an answer, walked as the stream's worker does.
std::vector<ServerMessage> Walk(responseIterator& it) {
  std::vector<ServerMessage> out;
  for (; it.Valid(); it.Next()) {
    out.push_back(it.Value());
    // A second Value has to return the message already built. If it pulled again, the id would
    // stay the same but an item would be skipped.
    EXPECT_EQ(it.Value().SerializeAsString(), out.back().SerializeAsString()) << "Value must not advance";
  }
  it.Close();
  return out;
}

TEST(MultiMessageResponseTest, NumbersItsMessagesAndMarksTheLast) {
  // Wrapping keeps ErrNotExists recognisable, so this error is expected as code 5, while the plain
  // one below falls to 13.
  const kxerr::Error missing = kxerr::Wrap(interfaces::itx::ErrNotExists, "field \"NG:0x1/b\"");
  const kxerr::Error broken = kxerr::New("disk on fire");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, kxerr::Error>> items;
    grpc::Status status;  // the handler's, with no items
    // Per message: field name ("" for no response), is_last, is_empty, error code.
    std::vector<std::tuple<std::string, bool, bool, int>> want;
  };
  // An answer without items still yields one message, with id 1 and both flags set, whether the
  // handler succeeded or failed. An item's own error leaves is_empty false and keeps its field
  // name, since its body is not empty.
  const std::vector<Case> cases = {
      {"empty", {}, grpc::Status::OK, {{"", true, true, 0}}},
      {"one item", {{"a", {}}}, grpc::Status::OK, {{"a", true, false, 0}}},
      {"three items", {{"a", {}}, {"b", {}}, {"c", {}}}, grpc::Status::OK,
       {{"a", false, false, 0}, {"b", false, false, 0}, {"c", true, false, 0}}},
      {"failure before the first item", {}, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "field ID is required"),
       {{"", true, true, 3}}},
      {"an item not found", {{"a", {}}, {"b", missing}}, grpc::Status::OK, {{"a", false, false, 0}, {"b", true, false, 5}}},
      {"an item failing", {{"a", broken}}, grpc::Status::OK, {{"a", true, false, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pulled = 0;
    bool closed = false;
    std::unique_ptr<iterator<Item>> items;
    // A failed status leaves items null, so newMultiMessageResponse puts an empty iterator in its
    // place and the status travels in the one empty message.
    if (c.status.ok()) items = Items(c.items, pulled, closed);
    auto answer = newMultiMessageResponse(Request(7), std::move(items), c.status, &ServerMessage::mutable_field_list);
    const auto got = Walk(*answer);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& [field, last, empty, code] = c.want[i];
      EXPECT_EQ(got[i].request_id(), 7u);
      // Ids start at 1, so three items are numbered 1, 2, 3.
      EXPECT_EQ(got[i].multi_message().id(), i + 1);
      EXPECT_EQ(got[i].multi_message().is_last(), last);
      EXPECT_EQ(got[i].multi_message().is_empty(), empty);
      EXPECT_EQ(got[i].has_field_list(), !field.empty());
      if (!field.empty()) {
        EXPECT_EQ(got[i].field_list().field().id().field_name(), field);
      }
      EXPECT_EQ(got[i].has_error(), code != 0);
      EXPECT_EQ(got[i].error().code(), code);
    }
    // With a failed status no ListIterator was made, so nothing could set closed.
    if (c.status.ok()) {
      EXPECT_TRUE(closed) << "closing the answer closes its items";
    }
  }
  // Runs a single item through an answer and returns the error text its message carries. The
  // wrapping context is expected in front of the text of the wrapped error.
  const auto errorText = [&](const kxerr::Error& e) {
    int pulled = 0;
    bool closed = false;
    auto answer = newMultiMessageResponse(Request(1), Items({{"x", e}}, pulled, closed), grpc::Status::OK,
                                          &ServerMessage::mutable_field_list);
    return answer->Value().error().message();
  };
  EXPECT_EQ(errorText(missing), "field \"NG:0x1/b\": a key is not found");
  EXPECT_EQ(errorText(broken), "disk on fire");
}

TEST(MultiMessageResponseTest, AMessageIsHandedOutOnlyOnceTheNextItemIsKnown) {
  int pulled = 0;
  bool closed = false;
  auto answer = newMultiMessageResponse(Request(1), Items({{"a", {}}, {"b", {}}}, pulled, closed), grpc::Status::OK,
                                        &ServerMessage::mutable_field_list);
  // Building the answer only asks the items whether they are valid; it does not advance them.
  EXPECT_EQ(pulled, 0);
  ASSERT_TRUE(answer->Valid());
  EXPECT_FALSE(answer->Value().multi_message().is_last());
  // Value read "a" and then moved to "b" to learn that "a" is not the last, hence one pull after
  // one message.
  EXPECT_EQ(pulled, 1);
  // Next on the answer drops the built message and raises the id; the items were already advanced
  // by Value.
  answer->Next();
  EXPECT_TRUE(answer->Value().multi_message().is_last());
  // The second pull steps beyond "b", and finding nothing there is what marks "b" as the last.
  EXPECT_EQ(pulled, 2);
  answer->Next();
  EXPECT_FALSE(answer->Valid());
  answer->Close();
}

TEST(SingleMessageResponseTest, CarriesBodyOrStatusAndNeverNeither) {
  ClientMessage req;
  req.set_request_id(3);
  // The variant chosen here supplies the ResourceGet ending of the method name in the error text
  // expected below.
  req.mutable_resource_get();

  auto body = std::make_unique<ServerMessage>();
  body->mutable_resource_exists()->set_exists(true);
  auto ok = newSingleMessageResponse(req, std::move(body), grpc::Status::OK);
  auto got = Walk(*ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_id(), 3u);
  EXPECT_TRUE(got[0].resource_exists().exists());
  EXPECT_FALSE(got[0].has_error());
  EXPECT_FALSE(got[0].has_multi_message());

  // The temporary answer lives until the end of the full expression, so Walk can use it by
  // reference, and the messages it returns are copies.
  got = Walk(*newTxError(req, grpc::StatusCode::NOT_FOUND, "gone"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].response_case(), ServerMessage::RESPONSE_NOT_SET);
  EXPECT_EQ(got[0].error().code(), 5);
  EXPECT_EQ(got[0].error().message(), "gone");

  // No body together with an OK status is the combination that gets replaced, here by code 13 with
  // a text naming the method.
  got = Walk(*newSingleMessageResponse(req, nullptr, grpc::Status::OK));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error().code(), 13);
  EXPECT_EQ(got[0].error().message(),
            "method '*qxapiproto.TxAPI_ClientMessage_ResourceGet' handler failed to return any value to the caller");

  auto closedEarly = newTxError(req, grpc::StatusCode::INTERNAL, "x");
  // Closing before the message was read ends the answer as Next would, so a caller that leaves
  // early finds nothing more to read.
  closedEarly->Close();
  EXPECT_FALSE(closedEarly->Valid());
}

}  // namespace
}  // namespace orvane::core::apiserver

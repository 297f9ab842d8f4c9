// The Streaming service of a file-system storage against the real core, over
// a real gRPC server and client: streams of blobs and of growing
// working-directory files, the pieces read by the unary calls, the paths a
// client may name, and that nothing of a stream (thread, open file) is left
// once its call is over.
#include "controllers/datactl/storagectl/streaming.h"

#include <gtest/gtest.h>

#include "controllers/datactl/storagectl/services_test_support.h"

namespace orvane::datactl::storagectl {
namespace {

using namespace std::chrono_literals;
using qxapi::ResourceID;
using testing::answer;
using testing::eventually;
using testing::openFilesBelow;
using testing::streamThreads;
using Resp = spb::StreamingAPI::Response;
namespace fs = std::filesystem;

// Exercises the streaming calls of one storage in two ways: the stream calls go through a
// generated client over the fixture's channel, while the derived Reading fixture invokes the unary
// methods on the service object itself. Both turn an answer into plain text,
// "data|size|new_offset" or a status with its message, so a case is a comparison of strings. A
// test first creates its item with Blob, Write or StreamWD and then calls. Checks on threads, open
// files and registered streams are retried where a stream was involved, because a client can have
// its status before the server side has finished ending the call.
class Streaming : public testing::ServiceFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp returns only from that function. The wrapper makes
    // this one return as well, before it uses a channel that may not be there.
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
    stub_ = spb::Streaming::NewStub(channel_);
    svc_ = Service<svcStream>(ctlgrpc::streamingapi::pb::Streaming::service_full_name());
    ASSERT_NE(svc_, nullptr);
  }

  struct Streamed {
    std::vector<std::string> msgs;  // "data|size|new_offset"
    std::string status;
  };
  // Both stream calls share this loop through a pointer to the stub's method; Req is deduced from
  // the request and from the method, so a mismatched pair does not compile.
  template <class Req>
  Streamed Stream(const Req& req,
                  std::unique_ptr<grpc::ClientReader<Resp>> (spb::Streaming::Stub::*call)(
                      grpc::ClientContext*, const Req&)) {
    grpc::ClientContext ctx;
    // A stream that follows a growing file has no end of its own. The deadline turns a stream that
    // should have ended into a failed status instead of a test that hangs.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = ((*stub_).*call)(&ctx, req);
    Streamed out;
    Resp r;
    // Read returns false at a normal end and on an error alike; only Finish tells which. Messages
    // that came before an error stay in msgs, so a case can also check that there were none.
    while (reader->Read(&r))
      out.msgs.push_back(r.data() + "|" + std::to_string(r.size()) + "|" +
                         std::to_string(r.new_offset()));
    out.status = answer(reader->Finish());
    return out;
  }
  // An absent optional leaves the field of the request unset, which is how the cases reach the
  // service's defaults.
  Streamed Binary(ResourceID id, int64_t offset, std::optional<uint32_t> chunk,
                  std::optional<int64_t> limit) {
    spb::StreamingAPI::StreamBinary q;
    q.set_resource_id(id.Uint64());
    q.set_offset(offset);
    if (chunk) q.set_chunk_size(*chunk);
    if (limit) q.set_read_limit(*limit);
    return Stream(q, &spb::Streaming::Stub::StreamBinary);
  }
  Streamed Text(ResourceID id,
                const std::function<void(spb::StreamingAPI::StreamText&)>& fill = {}) {
    spb::StreamingAPI::StreamText q;
    q.set_resource_id(id.Uint64());
    // The ID is set first, so a fill adds to a complete request. An empty function is skipped
    // because calling one throws.
    if (fill) fill(q);
    return Stream(q, &spb::Streaming::Stub::StreamText);
  }
  std::string Active(ResourceID id) {
    auto [list, found] = ctl_->activeStreams().Get(id);
    // "none" means that the registry has no entry for the ID, which differs from "0", an entry
    // with an empty list. Tests that expect "none" therefore check that the entry itself went away
    // with its last stream.
    return found ? std::to_string(list.size()) : "none";
  }

  svcStream* svc_ = nullptr;
  std::unique_ptr<spb::Streaming::Stub> stub_;
};

TEST_F(Streaming, BinaryStreamsOfABlob) {
  std::string data(100'000, '\0');
  // The data holds letters only, so the first '|' of a message marks the end of its data, and a
  // piece taken one byte off would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const ResourceID blob = Blob("archive/b1", data);

  // The chunk size is an upper bound. The loop asks only that no piece exceeds 40,000 bytes and
  // that the pieces add up to 100,000, not that they come as 40,000, 40,000 and 20,000.
  auto whole = Binary(blob, 0, 40'000, std::nullopt);
  ASSERT_EQ(whole.status, "OK");
  size_t total = 0;
  for (const auto& m : whole.msgs) {
    const size_t len = m.find('|');
    EXPECT_LE(len, 40'000u);
    total += len;
  }
  EXPECT_EQ(total, 100'000u);
  ASSERT_FALSE(whole.msgs.empty());
  EXPECT_TRUE(whole.msgs.back().ends_with("|100000|100000")) << whole.msgs.back().substr(0, 20);

  // The limit ends the stream in the middle of the blob: 90,000 + 5,000 gives the new offset
  // 95,000, while the size stays that of the whole item. The 5,000 bytes fit in one default chunk,
  // hence the single message.
  auto part = Binary(blob, 90'000, std::nullopt, 5'000);
  ASSERT_EQ(part.status, "OK");
  ASSERT_EQ(part.msgs.size(), 1u);
  EXPECT_EQ(part.msgs[0], data.substr(90'000, 5'000) + "|100000|95000");

  // A chunk size far beyond any message is not a buffer of that size.
  auto huge = Binary(blob, 99'990, 4'000'000'000u, std::nullopt);
  EXPECT_EQ(huge.status, "OK");
  EXPECT_EQ(huge.msgs, std::vector<std::string>{data.substr(99'990) + "|100000|100000"});
  EXPECT_TRUE(eventually([&] { return streamThreads() == 0 && openFilesBelow(root_) == 0; }));
}

TEST_F(Streaming, TextStreamsOfABlobAndTheirFailures) {
  const ResourceID blob = Blob("archive/t1", "a\nb\nc");
  struct Case {
    std::string name;
    std::function<void(spb::StreamingAPI::StreamText&)> fill;
    std::vector<std::string> msgs;
    std::string status;
  };
  // The blob has 5 bytes and its lines end at offsets 2, 4 and 5. A filtered line still yields a
  // message with empty data, so the client's offset moves on: a search for "b" gives "|5|2", then
  // "b\n|5|4", then "|5|5". The two bad requests answer Unknown because their errors carry no gRPC
  // status of their own.
  const std::vector<Case> cases = {
      {"every line, the last without newline", {}, {"a\n|5|2", "b\n|5|4", "c|5|5"}, "OK"},
      {"a dropped line still sends a message",
       [](auto& q) { q.set_search("b"); },
       {"|5|2", "b\n|5|4", "|5|5"},
       "OK"},
      {"by expression",
       [](auto& q) { q.set_search_re("^[ac]"); },
       {"a\n|5|2", "|5|4", "c|5|5"},
       "OK"},
      {"read limit in lines", [](auto& q) { q.set_read_limit(2); }, {"a\n|5|2", "b\n|5|4"}, "OK"},
      {"from an offset", [](auto& q) { q.set_offset(2); }, {"b\n|5|4", "c|5|5"}, "OK"},
      {"both filters",
       [](auto& q) { q.set_search("a"), q.set_search_re("b"); },
       {},
       "Unknown search and search_re options must not be set simultaneously"},
      {"a bad expression",
       [](auto& q) { q.set_search_re("("); },
       {},
       "Unknown failed to compile search regular expression pattern: missing ): ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Text(blob, c.fill);
    EXPECT_EQ(got.msgs, c.msgs);
    EXPECT_EQ(got.status, c.status);
  }
  // This ID is not zero, so it passes the ID check and fails at the lookup, and that error is
  // wrapped with the resource and the storage. The zero ID further down is refused earlier and its
  // text has no such wrapping.
  const ResourceID missing(ResourceID(blob.Uint64() + 1000000));
  auto gone = Binary(missing, 0, std::nullopt, std::nullopt);
  EXPECT_TRUE(gone.msgs.empty());
  const std::string q = "\"" + missing.String() + "\"";
  EXPECT_EQ(gone.status, "NotFound failed to stream " + q +
                             " from storage \"main\": stream resource " + q +
                             " does not exist in Platform");
  EXPECT_EQ(Binary(ResourceID(), 0, std::nullopt, std::nullopt).status,
            "InvalidArgument wrong resource ID: resource ID '0x0' can't be equal to zero");
}

TEST_F(Streaming, AGrowingFileHoldsItsUnfinishedLineAndEndsWithItsCall) {
  Write("workdirs/w1/log.txt", "x\ny");
  const ResourceID id = StreamWD("workdirs/w1", "log.txt");
  // The baseline is taken before the stream starts, so the later counts show exactly what the
  // stream itself adds and gives back.
  const int files = openFilesBelow(root_);
  grpc::ClientContext ctx;
  spb::StreamingAPI::StreamText q;
  q.set_resource_id(id.Uint64());
  auto reader = stub_->StreamText(&ctx, q);
  Resp r;
  // Only "x\n" can arrive here. The "y" after it has no newline yet and the file may still grow,
  // so the stream holds it back and reports offset 2, the end of the last whole line.
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.data(), "x\n");
  EXPECT_EQ(r.new_offset(), 2u);
  // The appended "z\n" completes the held "y". The line "yz\n" is 3 bytes long and starts at
  // offset 2, so the new offset is 5.
  Write("workdirs/w1/log.txt", "z\n", true);
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.data(), "yz\n");
  EXPECT_EQ(r.new_offset(), 5u);
  EXPECT_EQ(streamThreads(), 1);
  EXPECT_EQ(openFilesBelow(root_), files + 1);
  // The client leaves: the stream stops following the file at once.
  ctx.TryCancel();
  // Messages already on their way may still be delivered after the cancel, so they are read off
  // before Finish. The status is dropped: the test is about what the server releases.
  while (reader->Read(&r)) {
  }
  (void)reader->Finish();
  EXPECT_TRUE(eventually([&] { return streamThreads() == 0 && openFilesBelow(root_) == files; }))
      << streamThreads() << " threads, " << openFilesBelow(root_) << " files";
  EXPECT_TRUE(eventually([&] { return Active(id) == "none"; }));
}

TEST_F(Streaming, ADeletedStreamEndsEveryClientWithAborted) {
  Write("workdirs/w2/out", "one\n");
  const ResourceID id = StreamWD("workdirs/w2", "out");
  std::vector<std::thread> clients;
  // The vector has its full size before the threads start, and each thread writes only its own
  // element, so no lock is needed. The elements are read after the joins.
  std::vector<std::string> got(2);
  // The index is captured by value, since the loop variable changes while the threads run.
  for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { got[i] = Text(id).status; });
  // Both streams have opened the file and sent its line.
  ASSERT_TRUE(eventually([&] { return openFilesBelow(root_) == 2; }));
  ASSERT_EQ(Active(id), "2");
  // The deletion's notification, through the controller's dispatcher; one
  // that also says "ready" is a deletion all the same.
  qxapi::Notification n;
  n.ResourceType = ctl_->Types().streamWDType;
  n.ResourceID = id;
  n.ResourceReady = n.ResourceDeleted = true;
  const auto began = std::chrono::steady_clock::now();
  kxerr::Error err = ctl_->Handlers().ProcessNotificationFn(kxctx::Context::Background(), n);
  EXPECT_FALSE(err) << err.Text();
  for (auto& t : clients) t.join();
  // Two seconds is far below the 30 second deadline of the clients, so a pass shows that the
  // notification ended the streams and not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  for (const auto& s : got) {
    EXPECT_TRUE(
        s.starts_with("Aborted failed to stream \"" + id.String() + "\" from storage \"main\": "))
        << s;
    EXPECT_NE(s.find("was deleted"), std::string::npos) << s;
  }
  EXPECT_EQ(Active(id), "none");
  EXPECT_TRUE(eventually([&] { return streamThreads() == 0; }));
  // Another event of a stream resource is the loop's to retry.
  n.ResourceReady = n.ResourceDeleted = false;
  n.ResourceCreated = true;
  err = ctl_->Handlers().ProcessNotificationFn(kxctx::Context::Background(), n);
  EXPECT_EQ(err.Text(), "unexpected resource event: " + n.String());
}

TEST_F(Streaming, AStoppingControllerEndsItsStreams) {
  // The file is empty, so the stream has nothing to send and the client sees no message. The
  // registry is what shows that the stream is running.
  Write("workdirs/w3/out", "");
  const ResourceID id = StreamWD("workdirs/w3", "out");
  std::string status;
  std::thread client([&] { status = Text(id).status; });
  ASSERT_TRUE(eventually([&] { return Active(id) == "1"; }));
  ASSERT_FALSE(ctl_->Start());
  ctl_->Stop({});
  EXPECT_FALSE(ctl_->Wait(kxctx::Context::Background()));
  client.join();
  // The cause of a stop is neither a gRPC status nor a not-exist error, so the conversion of
  // stream errors makes it Internal.
  EXPECT_TRUE(status.starts_with("Internal failed to stream")) << status;
  EXPECT_TRUE(eventually([&] { return streamThreads() == 0; }));
}

TEST_F(Streaming, ClientPathsStayInsideTheirWorkingDirectory) {
  Write("workdirs/w4/own.txt", "mine\n");
  Write("workdirs/w5/secret", "theirs\n");
  Write("archive/aa/item", "archived\n");
  // The four links cover the ways out of w4: into another working directory, out of the storage,
  // into the storage's archive, and back to w4 itself. A relative target is resolved from the
  // directory that holds the link, so "../../archive" leads from workdirs/w4 to the archive below
  // the root.
  fs::create_symlink(root_ + "/workdirs/w5/secret", root_ + "/workdirs/w4/to-other");
  fs::create_symlink("/etc/hostname", root_ + "/workdirs/w4/to-host");
  fs::create_symlink("../../archive", root_ + "/workdirs/w4/to-archive");
  fs::create_symlink("own.txt", root_ + "/workdirs/w4/to-own");
  struct Case {
    std::string file, status;
    std::vector<std::string> msgs;
  };
  const std::string refused = "PermissionDenied path ";
  // A leading slash is taken relative to the working directory, so "/own.txt" and "own.txt" are
  // the same file. The status is compared as a prefix, since the refusals and NotFound go on with
  // text that depends on the path.
  const std::vector<Case> cases = {
      {"own.txt", "OK", {"mine\n|5|5"}},
      {"../w5/secret", "NotFound", {}},           // stays below w4, where nothing is
      {"../../archive/aa/item", "NotFound", {}},  // likewise
      {"/own.txt", "OK", {"mine\n|5|5"}},
      {"to-own", "OK", {"mine\n|5|5"}},
      {"to-other", refused, {}},
      {"to-host", refused, {}},
      {"to-archive/aa/item", "OK", {"archived\n|9|9"}},  // inside the storage, in no other workdir
  };
  // A working directory of another storage is not this storage's to stream.
  const ResourceID foreign = Make([&](qxapi::Tx& tx) {
    // The path is that of the real w4, and own.txt exists there on disk. Only the storage name
    // "other" differs from "main", so a failure cannot come from a missing file.
    auto place = kinds::CreateStorageWorkdirV1(tx, "other", "workdirs/w4");
    auto wd = kinds::CreateWorkdirV1(tx, {}, *place, ResourceID(), ResourceID());
    auto s = kinds::CreateStreamWorkdirV1(tx, "main", *wd, "own.txt");
    // ASSERT_TRUE cannot be used here because it returns without a value and this lambda must
    // return one. The line below therefore falls back to a zero ID rather than dereference a
    // failed result.
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return std::vector<ResourceID>{s ? s->id : ResourceID()};
  })[0];
  EXPECT_TRUE(Text(foreign).status.starts_with("Internal failed to stream"))
      << Text(foreign).status;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ResourceID id = StreamWD("workdirs/w4", c.file);
    // Without the limit, the cases that succeed would follow their file until the deadline; one
    // line is enough to end them with OK.
    auto got = Text(id, [](auto& q) { q.set_read_limit(1); });
    EXPECT_TRUE(got.status.starts_with(c.status)) << got.status;
    EXPECT_EQ(got.msgs, c.msgs);
  }
}

// ---- The unary calls

class Reading : public Streaming {
 protected:
  // The error goes through answerStatus, the conversion to a gRPC status, so the texts have the
  // same form as those of the stream tests although no network is involved.
  std::string Call(const std::function<kxerr::Error(spb::StreamingAPI::Response&)>& fn) {
    spb::StreamingAPI::Response r;
    grpc::Status st = answerStatus(fn(r));
    if (!st.ok()) return answer(st);
    return r.data() + "|" + std::to_string(r.size()) + "|" + std::to_string(r.new_offset());
  }
  std::string ReadBinary(ResourceID id, int64_t offset, std::optional<uint32_t> chunk) {
    return Call([&](auto& r) {
      spb::StreamingAPI::ReadBinary q;
      q.set_resource_id(id.Uint64());
      q.set_offset(offset);
      if (chunk) q.set_chunk_size(*chunk);
      return svc_->readBinary(kxctx::Context::Background(), q, r);
    });
  }
  std::string ReadText(ResourceID id,
                       const std::function<void(spb::StreamingAPI::ReadText&)>& fill = {}) {
    return Call([&](auto& r) {
      spb::StreamingAPI::ReadText q;
      q.set_resource_id(id.Uint64());
      if (fill) fill(q);
      return svc_->readText(kxctx::Context::Background(), q, r);
    });
  }
  std::string LastLines(ResourceID id,
                        const std::function<void(spb::StreamingAPI::LastLines&)>& fill = {}) {
    return Call([&](auto& r) {
      spb::StreamingAPI::LastLines q;
      q.set_resource_id(id.Uint64());
      if (fill) fill(q);
      return svc_->lastLines(kxctx::Context::Background(), q, r);
    });
  }
};

TEST_F(Reading, PiecesOfBlobsAndWorkingDirectoryFiles) {
  const ResourceID empty = Blob("archive/e", "");
  const ResourceID abc = Blob("archive/abc", "a\nb\nc");
  // Its 6 bytes hold lines that start at 0, 2 and 4. LastLines answers with the offset where its
  // earliest line starts, which a client can pass back to page upwards: two lines give "b\nc\n"
  // and offset 2, and the same call with offset 2 gives "a\n" and offset 0.
  const ResourceID abcn = Blob("archive/abcn", "a\nb\nc\n");
  // The same 8 bytes serve as a blob and as a growing file. In the blob, "part" is the last line
  // and starts at 4; in the file it may still be continued, so it is passed over and the answer is
  // "b\n" with offset 2.
  const ResourceID part = Blob("archive/part", "a\nb\npart");
  Write("workdirs/r1/abc", "a\nb\nc");
  Write("workdirs/r1/part", "a\nb\npart");
  const ResourceID wdAbc = StreamWD("workdirs/r1", "abc");
  const ResourceID wdPart = StreamWD("workdirs/r1", "part");
  const std::string q = "\"" + abc.String() + "\"";
  struct Case {
    std::string name, got, want;
  };
  // The calls run while this list is built, in the order written, so the repeated read of the
  // growing file really comes second. The loop below only compares the results. A search without a
  // match reads back to the start and so answers offset 0, while a count of zero reads nothing and
  // stays at the end, 6.
  const std::vector<Case> cases = {
      {"binary of an empty blob", ReadBinary(empty, 0, std::nullopt), "|0|0"},
      {"binary from an offset", ReadBinary(abc, 2, 2), "b\n|5|4"},
      {"binary past the end", ReadBinary(abc, 9, std::nullopt), "|5|9"},
      {"text of a blob", ReadText(abc), "a\nb\nc|5|5"},
      {"text of a growing file", ReadText(wdAbc), "a\nb\n|5|4"},
      {"again, its lookup knowing it for no blob", ReadText(wdAbc), "a\nb\n|5|4"},
      {"text with a line limit",
       ReadText(abc, [](auto& r) { r.set_read_limit(1), r.set_offset(2); }), "b\n|5|4"},
      {"text filtered", ReadText(abc, [](auto& r) { r.set_search("c"); }), "c|5|5"},
      {"text, both filters",
       ReadText(abc, [](auto& r) { r.set_search("a"), r.set_search_re("b"); }),
       "InvalidArgument failed to read textual data from stream " + q +
           ": rpc error: code = InvalidArgument desc = search and search_re options must not be "
           "set simultaneously"},
      {"last two lines", LastLines(abcn, [](auto& r) { r.set_line_count(2); }), "b\nc\n|6|2"},
      {"last lines before an offset",
       LastLines(abcn, [](auto& r) { r.set_line_count(2), r.set_offset(2); }), "a\n|6|0"},
      {"the last line by default", LastLines(abcn), "c\n|6|4"},
      {"an unfinished line is not counted", LastLines(wdPart), "b\n|8|2"},
      {"a blob's last line counts", LastLines(part), "part|8|4"},
      {"no lines", LastLines(abcn, [](auto& r) { r.set_line_count(0); }), "|6|6"},
      {"none match", LastLines(abcn, [](auto& r) { r.set_search("x"), r.set_line_count(5); }),
       "|6|0"},
      {"filtered", LastLines(abcn, [](auto& r) { r.set_search("a"), r.set_line_count(5); }),
       "a\n|6|0"},
      {"a negative count", LastLines(abcn, [](auto& r) { r.set_line_count(-1); }),
       "InvalidArgument failed to read text from stream \"" + abcn.String() +
           "\": rpc error: code = InvalidArgument desc = line_count must not be negative: -1"},
      {"last lines, both filters",
       LastLines(abc, [](auto& r) { r.set_search("a"), r.set_search_re("b"); }),
       "Unknown failed to read text from stream " + q +
           ": search and search_re options must not be set simultaneously"},
      {"zero id", ReadBinary(ResourceID(), 0, std::nullopt),
       "InvalidArgument failed to read binary data from stream \"" + ResourceID().String() +
           "\": rpc error: code = InvalidArgument desc = "
           "wrong resource ID: resource ID '0x0' can't be equal to zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Each of the five calls checks a blob's item against the blob's recorded
// size: an item cut short (as by a crash), grown or gone is the blob's data
// lost, named, never a short answer with success.
TEST_F(Reading, ABlobWhoseItemIsNotItsSizeIsDataLostInEveryCall) {
  // Blob records a size of 6 bytes, and the Write after it replaces the item on disk behind the
  // record's back, leaving 2. The other two items are spoiled in the same way.
  const ResourceID cut = Blob("archive/cut", "abcdef");
  Write("archive/cut", "ab");
  const ResourceID grown = Blob("archive/grown", "ab");
  Write("archive/grown", "abcd");
  const ResourceID gone = Blob("archive/gone", "ab");
  ASSERT_TRUE(fs::remove(root_ + "/archive/gone"));
  struct Item {
    std::string name;
    ResourceID id;
    std::string lost;
  };
  auto lost = [](ResourceID id, const std::string& rest) {
    return "blob \"" + id.String() + "\" of storage \"main\": its item " + rest;
  };
  const std::vector<Item> items = {
      {"cut short", cut, lost(cut, "\"archive/cut\" should have 6 bytes, has 2 bytes")},
      {"grown", grown, lost(grown, "\"archive/grown\" should have 2 bytes, has 4 bytes")},
      {"gone", gone, lost(gone, "\"archive/gone\" should have 2 bytes, has ")},
  };
  struct Call {
    std::string name;
    std::function<std::string(ResourceID)> run;
  };
  // A stream that sent data before it failed gets a prefix here and then fails the check for
  // "DataLoss". The size must thus be checked before the first message.
  auto streamed = [](const Streamed& s) { return s.msgs.empty() ? s.status : "messages before " + s.status; };
  const std::vector<Call> calls = {
      {"StreamBinary", [&](ResourceID id) { return streamed(Binary(id, 0, std::nullopt, std::nullopt)); }},
      {"StreamText", [&](ResourceID id) { return streamed(Text(id)); }},
      {"ReadBinary", [&](ResourceID id) { return ReadBinary(id, 0, std::nullopt); }},
      {"ReadText", [&](ResourceID id) { return ReadText(id); }},
      {"LastLines", [&](ResourceID id) { return LastLines(id); }},
  };
  for (const auto& call : calls) {
    for (const auto& item : items) {
      SCOPED_TRACE(call.name + ", an item " + item.name);
      const std::string got = call.run(item.id);
      EXPECT_TRUE(got.starts_with("DataLoss ")) << got;
      EXPECT_NE(got.find(item.lost), std::string::npos) << got;
    }
  }
  EXPECT_TRUE(eventually([&] { return streamThreads() == 0 && openFilesBelow(root_) == 0; }));
}

// Every call looks its resource up anew: it serves the blob's metadata as
// last committed, and a blob that is gone is not served at all.
TEST_F(Reading, EachCallServesTheBlobAsLastCommitted) {
  Write("archive/first", "1\n");
  Write("archive/second", "22\n");
  auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "blob", true);
  ASSERT_TRUE(opened) << opened.error().Text();
  qxapi::Tx& tx = *opened->tx;
  auto b = kinds::CreateStorageBlobV1(tx, "main", false, {"Content/SHA256", kxjson::Hex("abcd")},
                                      {"archive/first", kxjson::BigUInt<uint64_t>(2), ""});
  ASSERT_TRUE(b) << b.error().Text();
  // The blob needs a holder to stay alive. This root resource refers to it through a field, and
  // removing the root later is what lets the blob go.
  const ResourceID root = tx.CreateRoot({"test/holder", "1"});
  tx.CreateField(root.FieldID("r"), qxapi::FieldTypeDynamic);
  tx.SetFieldToResource(root.FieldID("r"), b->id);
  ASSERT_FALSE(srv_.Finish(*qx_, tx).first);
  // Inside the transaction the resources have local IDs. The persistent ones, which the service
  // looks up, are asked for once Finish has succeeded.
  const ResourceID blob = tx.ToPersistentID(b->id).value_or(ResourceID());
  const ResourceID holder = tx.ToPersistentID(root).value_or(ResourceID());
  auto change = [&](const std::function<void(qxapi::Tx&)>& fn) {
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "change",
                                    [&](qxapi::Tx& t, uint64_t, int) {
                                      fn(t);
                                      return kxerr::Error();
                                    });
    ASSERT_FALSE(err) << err.Text();
  };
  EXPECT_EQ(LastLines(blob), "1\n|2|0");
  change([&](qxapi::Tx& t) {
    // Path and size change in one write. The new path with the old size of 2 would be a mismatch
    // with the 3 bytes of the second file, and the call would report lost data.
    t.ResourceKeyValueSet(blob, std::string(kinds::kStorageBlobInfoKey),
                          R"({"path":"archive/second","sizeBytes":"3","extension":""})");
  });
  EXPECT_EQ(LastLines(blob), "22\n|3|0");
  // The core deletes the blob once nothing holds it, and removes it once
  // its deletion was heard. Either way the call finds no blob, in two texts:
  // a blob still marked deleted is named by this storage.
  change([&](qxapi::Tx& t) { t.RemoveResource(holder); });
  const std::string q = "\"" + blob.String() + "\"";
  const std::string gone = "NotFound failed to read text from stream " + q;
  const std::string notInPlatform = "stream resource " + q + " does not exist in Platform";
  ASSERT_TRUE(eventually([&] {
    // Each attempt opens a new transaction to see the current state. A blob marked deleted and a
    // blob already removed both end the wait; another error counts as not yet.
    auto t = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    if (!t) return false;
    auto info = t->tx->GetResource(blob, false);
    t->tx->Discard();
    return info ? info->IsDeleted() : kxerr::Is(info.error(), qxapi::ErrResourceDoesNotExist);
  }));
  // The answer is taken once and compared with both texts, because the blob may pass from marked
  // to removed between two calls.
  const std::string got = LastLines(blob);
  EXPECT_TRUE(got == gone + ": " + notInPlatform ||
              got == gone + ": rpc error: code = NotFound desc = failed to stream " + q +
                         " from storage \"main\": " + notInPlatform)
      << got;
}

TEST_F(Reading, AnswersStayWithinTheirLimits) {
  std::string big(5'000'000, 'x');
  const ResourceID bin = Blob("archive/big", big);
  std::string got = ReadBinary(bin, 0, 10'000'000);
  // The request asks for 10,000,000 bytes and the answer stops at 3,993,600. Cutting the text at
  // exactly that position leaves only the size and offset if the data has the right length.
  EXPECT_EQ(got.substr(3'993'600), "|5000000|3993600");
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += std::string(1999, 'l') + "\n";
  const ResourceID text = Blob("archive/lines", lines);
  got = ReadText(text);
  // Lines are never split to fill an answer: 3,993,600 / 2,000 is 1,996.8, so 1,996 whole lines
  // fit and the offset is 3,992,000.
  EXPECT_EQ(got.substr(got.find('|')), "|6000000|3992000");
  // A count far beyond what an answer holds reserves nothing for it.
  const ResourceID few = Blob("archive/few", "1\n2\n");
  EXPECT_EQ(LastLines(few, [](auto& r) { r.set_line_count(2'000'000'000); }), "1\n2\n|4|0");
  // 1,996 lines of 2,000 bytes fill the answer; the next one does not fit.
  got = LastLines(text, [](auto& r) { r.set_line_count(3000); });
  EXPECT_EQ(got.substr(got.find('|')), "|6000000|" + std::to_string(6'000'000 - 1996 * 2000));
  // No open file is left by any of them.
  EXPECT_EQ(openFilesBelow(root_), 0);
}

}  // namespace
}  // namespace orvane::datactl::storagectl

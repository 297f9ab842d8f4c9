// The HTTP endpoints of a file-system storage served on a real HTTP server
// with the routes the controllers' proxy makes: presigned addresses checked
// against tampering, expiry and a restart, an address of an independent
// signer accepted, and the download and part-upload answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "controllers/shared/ctlsdk/group.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxhttp/kxhttp_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl {
namespace {

// The address with query parameter key set to value, or dropped when value
// is absent.
std::string withParam(const std::string& url, const std::string& key,
                      std::optional<std::string> value) {
  std::regex re("([?&])" + key + "=[^&]*(&?)");
  std::smatch m;
  std::string out = url;
  if (std::regex_search(out, m, re)) {
    std::string repl =
        value ? m[1].str() + key + "=" + *value + m[2].str() : (m[2].length() ? m[1].str() : "");
    out = m.prefix().str() + repl + m.suffix().str();
  } else if (value) {
    out += (out.find('?') == std::string::npos ? "?" : "&") + key + "=" + *value;
  }
  return out;
}

std::string paramOf(const std::string& url, const std::string& key) {
  std::regex re("[?&]" + key + "=([^&]*)");
  std::smatch m;
  return std::regex_search(url, m, re) ? m[1].str() : "";
}

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kxfs::testing::WriteFile(path, content);
}

// The path and query of an absolute address.
std::string target(const std::string& url) { return url.substr(url.find('/', url.find("//") + 2)); }

class FSEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.common.LoadDefaults();
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = dir_.Path();
    c.service.FS.ExternalURL = "http://files.example";
    c.service.FS.AllowRemoteAccess = true;
    c.service.LoadDefaults();
    cfg::MainConfig main;
    main.Storages["main"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = "main";
    c.wait_main_config = [main](const kxctx::Context&) {
      return kx::Result<cfg::MainConfig>(main);
    };
    ctl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, nullptr}, c);
    ASSERT_FALSE(ctl_->BeforeRegister(kxctx::Context::Background()));
    ASSERT_FALSE(ctl_->AfterRegister(kxctx::Context::Background()));
    drv_ = ctl_->HTTP().Driver();
    ASSERT_NE(drv_, nullptr);
    std::vector<kxhttp::Route> mux;
    ctlsdk::RegisterControllerHTTP(kxlog::Nop(), mux, {ctl_->HTTPHandlers()});
    server_ = std::make_unique<kxhttp::Server>(
        "http", kxlog::Nop(), kxhttp::HTTPServer{"127.0.0.1:0", mux, {}}, std::chrono::seconds(1));
    ASSERT_FALSE(server_->Start());
    endpoint_ = "http://" + server_->Addr();
    client_ = std::make_unique<httplib::Client>(endpoint_);
  }
  void TearDown() override {
    if (server_) {
      server_->Stop({});
      EXPECT_FALSE(server_->Wait(kxctx::Context::Background()));
    }
  }

  std::string DownloadURL(const std::string& item) {
    auto u = drv_->DownloadURL(kxctx::Context::Background(), item, {false, endpoint_});
    EXPECT_TRUE(u) << u.error().String();
    return u ? u->URL : "";
  }
  std::string PartURL(const UploadInfo& up, uint64_t part, uint64_t start, uint64_t end) {
    auto u = drv_->ChunkUploadURL(kxctx::Context::Background(), {false, endpoint_}, up, part, start,
                                  end);
    EXPECT_TRUE(u) << u.error().String();
    return u ? u->URL : "";
  }
  UploadInfo NewUpload(const std::string& item, uint64_t size) {
    auto up = drv_->InitUpload(kxctx::Context::Background(), item, "", size);
    EXPECT_TRUE(up) << up.error().String();
    return up ? *up : UploadInfo{};
  }
  UploadInfo Stored(const UploadInfo& up) {
    return drv_->Uploads()
        .LoadUploadInfo(kxctx::Context::Background(), up.ItemName, up.UploadID)
        .first;
  }

  kxfs::testing::TempDir dir_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  std::shared_ptr<Controller> ctl_;
  std::shared_ptr<drvFS> drv_;
  std::unique_ptr<kxhttp::Server> server_;
  std::string endpoint_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FSEndpoints, DownloadAddressesResistTampering) {
  writeFile(dir_ / "d/f.txt", "0123456789abcdefghijklmnopqrstuvwxyz");
  const std::string url = DownloadURL("d/f.txt");
  ASSERT_FALSE(url.empty());
  const std::string sig = paramOf(url, "X-Amz-Signature");
  std::string flipped = sig;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  auto expired = drv_->URLSigner()->Sign(endpoint_ + "/api/storage/main/download/d/f.txt", {},
                                         std::chrono::system_clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(expired);
  const std::string date = paramOf(url, "X-Amz-Date");
  std::string laterDate = date;
  laterDate[laterDate.size() - 2] = laterDate[laterDate.size() - 2] == '0' ? '1' : '0';

  struct Case {
    std::string name;
    std::string target;
    std::string host;  // empty: the server's own address
    int status;
    std::string body;  // the body's start
  };
  const std::string mismatch = "invalid signature: signature does not match";
  const Case cases[] = {
      {"as signed", target(url), "", 200, "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"another path", std::regex_replace(target(url), std::regex("f\\.txt"), "g.txt"), "", 403,
       mismatch},
      {"another host", target(url), "localhost:" + endpoint_.substr(endpoint_.rfind(':') + 1), 403,
       mismatch},
      {"another date", target(withParam(url, "X-Amz-Date", laterDate)), "", 403, mismatch},
      {"another expiry", target(withParam(url, "X-Amz-Expires", "7200")), "", 403, mismatch},
      {"another signature", target(withParam(url, "X-Amz-Signature", flipped)), "", 403, mismatch},
      {"no expiry", target(withParam(url, "X-Amz-Expires", std::nullopt)), "", 403,
       "invalid signature: failed to parse X-Amz-Expires query parameter: "},
      {"unreadable date", target(withParam(url, "X-Amz-Date", "yesterday")), "", 403,
       "invalid signature: failed to parse X-Amz-Date header or query parameter: "},
      {"no signature", target(withParam(url, "X-Amz-Signature", std::nullopt)), "", 403,
       "invalid signature: failed to get signed request signature: "},
      {"expired", target(expired->URL), "", 403, "invalid signature: presign URL was expired"},
      {"missing item", target(DownloadURL("d/none.txt")), "", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (!c.host.empty()) h.emplace("Host", c.host);
    auto r = client_->Get(c.target, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
  }
  EXPECT_EQ(capture_.second->WithMessage("failed to validate signature").size(), 9u);

  // The router hands every method to the path; the signature covers GET
  // for both kinds of address, so only the handler's method check refuses.
  EXPECT_EQ(client_->Put(target(url), "x", "text/plain")->status, 405);

  // A new start makes a new secret: what was signed before no longer holds.
  drv_->initURLSigner();
  auto r = client_->Get(target(url));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, mismatch);
  EXPECT_EQ(client_->Get(target(DownloadURL("d/f.txt")))->status, 200);
}

TEST_F(FSEndpoints, AnIndependentSignersAddressIsAccepted) {
  writeFile(dir_ / "d/f.txt", "payload");
  const std::string secret = "3b241101-e2bb-4255-8caf-4136c566a962";
  drv_->initURLSigner(secret);
  writeFile(dir_ / "sign.py", R"(
import sys
from botocore.auth import SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
req = AWSRequest(method='GET', url=sys.argv[2])
SigV4QueryAuth(Credentials('', sys.argv[1]), 'fs', 'qx', expires=600).add_auth(req)
print(req.prepare().url)
)");
  auto sign = [&](const std::string& path) {
    std::string out = datactl::shared::s3c::testing::Shell(
        "/usr/bin/python3 " + (dir_ / "sign.py") + " " + secret + " " + endpoint_ + path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_NE(out.find("X-Amz-Signature="), std::string::npos) << out;
    return out;
  };
  auto r = client_->Get(target(sign("/api/storage/main/download/d/f.txt")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "payload");

  // A part address is a signed GET too, its part named outside the
  // signature; the part is one the upload service handed out.
  UploadInfo up = NewUpload("d/up.bin", 4);
  PartURL(up, 1, 0, 4);
  std::string part = sign("/api/storage/main/upload/d/up.bin");
  part = withParam(withParam(withParam(part, "range", "bytes=0-4"), "chunk-id", "1"), "upload-id",
                   up.UploadID);
  auto p = client_->Put(target(part), "DATA", "application/octet-stream");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200) << p->body;
  EXPECT_EQ(kxfs::testing::ReadFile(dir_ / "d/up.bin"), "DATA");
}

// A name may hold a NUL (a gRPC string may): the file system reads a name
// only up to it, and must not serve the item before it under the longer
// name. It is the client's error, 400.
TEST_F(FSEndpoints, ANameHoldingANulServesNoOtherItem) {
  writeFile(dir_ / "d/b.bin", "the bytes of d/b.bin");
  const std::string url = DownloadURL(std::string("d/b.bin\0", 8));
  ASSERT_NE(url.find("%00"), std::string::npos) << url;
  auto r = client_->Get(target(url));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_EQ(r->body.find("the bytes"), std::string::npos) << r->body;
}

TEST_F(FSEndpoints, DownloadRanges) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += static_cast<char>('A' + i % 26);
  writeFile(dir_ / "r.bin", content);
  const std::string url = target(DownloadURL("r.bin"));
  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=10-20", 200, content.substr(10, 10)},
      {"bytes=10-", 200, content.substr(10)},
      {"bytes=-5", 200, content.substr(0, 5)},
      {"bytes=0-0", 200, content},
      // The route reads every Range itself, one the HTTP server would
      // ignore included: what it cannot use is its error, 500.
      {"bytes=20-10", 500, "to-from is negative: 10-20"},
      {"bytes=1-2-3", 500,
       "failed parsing range header \"bytes=1-2-3\": unexpected number of parts in range [\"1\" \"2\" "
       "\"3\"], expected 1 or 2, got 3"},
      {"bytes=a-4", 500,
       "failed parsing range header \"bytes=a-4\": failed parsing \"from\" part of range, expected number, "
       "got \"a\": parsing \"a\": invalid syntax"},
      {"bytes=0-5,6-7", 500,
       "failed parsing range header \"bytes=0-5,6-7\": unexpected number of parts in range [\"0\" "
       "\"5,6\" \"7\"], "
       "expected 1 or 2, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = client_->Get(url, {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_EQ(capture_.second->WithMessage("/api/storage/main/download/r.bin: got error").size(), 4u);
}

TEST_F(FSEndpoints, PartUploads) {
  UploadInfo up = NewUpload("up/file.bin", 20);
  ASSERT_FALSE(up.UploadID.empty());
  const std::string part1 = target(PartURL(up, 1, 0, 10));
  const std::string part2 = target(PartURL(up, 2, 10, 20));
  auto put = [&](const std::string& t, const std::string& body) {
    auto r = client_->Put(t, body, "application/octet-stream");
    EXPECT_TRUE(r);
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  auto file = [&] { return kxfs::testing::ReadFile(dir_ / "up/file.bin"); };
  const std::string zeros(20, '\0');

  // Refused before anything is written or counted: the range, part and
  // upload are outside the signature, so each must be the part's own.
  const std::string usage =
      "Invalid range. Expected query parameter \"range=from-to\". For example range=123-456.)";
  UploadInfo other = NewUpload("other/item.bin", 8);
  struct Refusal {
    const char* name;
    std::string target, body;
    int status;
    std::string text;  // a part of the answer
  };
  const Refusal refusals[] = {
      {"a body longer than the range", part1, "0123456789X", 413,
       "part body is longer than its range"},
      {"another part's range", withParam(part2, "range", "bytes=0-10"), "0123456789", 400,
       "is not part 2"},
      {"a range moved inside the part", withParam(part2, "range", "bytes=12-"), "xy", 400,
       "is not part 2"},
      {"no range", withParam(part1, "range", std::nullopt), "WHOLE", 400, "is not part 1"},
      {"a range far outside the upload", withParam(part1, "range", "bytes=8589934592-8589934596"),
       "12345", 400, "is not part 1"},
      {"an end below the start", withParam(withParam(part2, "range", "bytes=8-4"), "chunk-id", "3"),
       "zzzz", 400, "no address was handed out for part 3"},
      {"a chunk id that is no part number", withParam(part2, "chunk-id", "x"), "zz", 400,
       "chunk id \"x\" is not a part number"},
      {"an unusable range", withParam(part2, "range", "1-2-3"), "zzzz", 400, usage},
      {"an unknown upload", withParam(part2, "upload-id", "no-such-upload"), "zzzz", 404, ""},
      // Another item's upload: this address writes only into its own item.
      {"another item's upload", withParam(part2, "upload-id", other.UploadID), "zzzz", 404, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto [status, text] = put(r.target, r.body);
    EXPECT_EQ(status, r.status);
    EXPECT_NE(text.find(r.text), std::string::npos) << text;
    EXPECT_EQ(file(), zeros);
    EXPECT_TRUE(Stored(up).DoneChunks.empty());
    EXPECT_TRUE(Stored(other).DoneChunks.empty());
  }
  EXPECT_TRUE(
      capture_.second->WithMessage("/api/storage/main/upload/up/file.bin: got error").empty());

  EXPECT_EQ(put(part1, "0123456789"), std::make_pair(200, std::string()));
  EXPECT_EQ(file(), "0123456789" + zeros.substr(10));
  ASSERT_EQ(Stored(up).DoneChunks.size(), 1u);
  EXPECT_EQ(Stored(up).DoneChunks[0].Size, 10u);

  // The same part again is written again, but the first record stays.
  EXPECT_EQ(put(part1, "abcde").first, 200);
  EXPECT_EQ(file(), "abcde56789" + zeros.substr(10));
  ASSERT_EQ(Stored(up).DoneChunks.size(), 1u);
  EXPECT_EQ(Stored(up).DoneChunks[0].Size, 10u);
  EXPECT_EQ(put(part2, "ABCDEFGHIJ").first, 200);
  EXPECT_EQ(Stored(up).DoneSize(), 20u);

  // A tampered part address is refused before anything is written.
  EXPECT_EQ(put(std::regex_replace(part2, std::regex("file\\.bin"), "other.bin"), "zzzz").first,
            403);
  EXPECT_EQ(capture_.second->WithMessage("invalid signature").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "up/other.bin"));
  auto get = client_->Get(part2);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // A finalised upload takes no more parts.
  ASSERT_FALSE(drv_->FinalizeUpload(kxctx::Context::Background(), Stored(up), nullptr));
  EXPECT_EQ(put(part1, "0123456789").first, 404);
  EXPECT_EQ(file(), "abcde56789ABCDEFGHIJ");
}

// Parts larger than what the handler holds before it writes, their ranges
// not on a multiple of it: every byte lands at its offset, whether the body
// has a length or comes chunked, and a chunked body that runs past its
// range is cut at the range's end and not counted.
TEST_F(FSEndpoints, LargePartsLandWhole) {
  constexpr uint64_t kPartSize = (3 << 20) + 5;
  UploadInfo up = NewUpload("big/file.bin", 2 * kPartSize);
  const std::string part1 = target(PartURL(up, 1, 0, kPartSize));
  const std::string part2 = target(PartURL(up, 2, kPartSize, 2 * kPartSize));
  auto pattern = [](uint64_t n, unsigned seed) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    return s;
  };
  const std::string first = pattern(kPartSize, 1), second = pattern(kPartSize, 2);
  // Sent chunked in pieces of 64 KiB.
  auto putChunked = [&](const std::string& t, const std::string& body) {
    auto r = client_->Put(
        t,
        [&body](size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            const size_t n = std::min<size_t>(64 << 10, body.size() - offset);
            return sink.write(body.data() + offset, n);
          }
          sink.done();
          return true;
        },
        "application/octet-stream");
    return r ? r->status : 0;
  };
  // The first byte that differs, not megabytes of both.
  auto fileIs = [&](const std::string& want) -> ::testing::AssertionResult {
    const std::string got = kxfs::testing::ReadFile(dir_ / "big/file.bin");
    if (got == want) return ::testing::AssertionSuccess();
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return ::testing::AssertionFailure()
           << "the file has " << got.size() << " bytes, " << want.size()
           << " wanted; the first difference at " << (at.first - got.begin());
  };

  auto r = client_->Put(part2, second, "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(fileIs(std::string(kPartSize, '\0') + second));

  // Only a little past the range, so that the whole body is sent before the
  // answer comes: the server answers at the range's end and a client still
  // writing megabytes then would meet a closed connection, not the status.
  EXPECT_EQ(putChunked(part1, first + pattern(1 << 10, 3)), 413);
  EXPECT_TRUE(fileIs(first + second)) << "the range's bytes are written, no byte past it";
  ASSERT_EQ(Stored(up).DoneChunks.size(), 1u) << "an over-long part is not counted";

  const std::string again = pattern(kPartSize, 4);
  EXPECT_EQ(putChunked(part1, again), 200);
  EXPECT_TRUE(fileIs(again + second));
  EXPECT_EQ(Stored(up).DoneSize(), 2 * kPartSize);
}

TEST(HostFromMetadata, HostThenForwardedHost) {
  using md = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(hostFromIncoming(nullptr), "");
  EXPECT_EQ(hostFromMetadata(kxctx::Context::Background()), "") << "outside a call";
  const md both{{"host", {"a:1", "b:2"}}, {"x-forwarded-host", {"c:3"}}};
  EXPECT_EQ(hostFromIncoming(&both), "a:1");
  const md emptyHost{{"host", {}}, {"x-forwarded-host", {"c:3", "d:4"}}};
  EXPECT_EQ(hostFromIncoming(&emptyHost), "c:3");
  const md neither{{"authority", {"e:5"}}};
  EXPECT_EQ(hostFromIncoming(&neither), "");
}

TEST(RangeParts, Texts) {
  struct Case {
    std::string text;
    int64_t from, to;
    std::string err;
  };
  const Case cases[] = {
      {"", 0, 0, ""},
      {"bytes=0-5242880", 0, 5242880, ""},
      {"7", 7, 0, ""},
      {"bytes=", 0, 0, ""},
      {"-9", 0, 9, ""},
      {"1-x", 0, 0,
       "failed parsing \"to\" part of range, expected number, got \"x\": parsing \"x\": invalid "
       "syntax"},
      {"99999999999999999999", 0, 0,
       "failed parsing \"from\" part of range, expected number, got \"99999999999999999999\": "
       "parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = rangeParts(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(*got, std::make_pair(c.from, c.to));
  }
}

// A part refused at its signature is read before the answer, as every other
// refusal's: a client that sends the whole body before it reads (as most do)
// gets the 403, not a reset in the middle of its send.
TEST_F(FSEndpoints, RefusedPartBodyIsReadBeforeTheAnswer) {
  UploadInfo up = NewUpload("up/big.bin", 5 << 20);
  const std::string url = target(PartURL(up, 1, 0, 5 << 20));
  std::string sig = paramOf(url, "X-Amz-Signature");
  sig.back() = sig.back() == '0' ? '1' : '0';
  const std::string forged = withParam(url, "X-Amz-Signature", sig);
  const int fd =
      kxhttp::testing::Dial(std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  const std::string body(5 << 20, 'p');
  EXPECT_TRUE(kxhttp::testing::SendAll(
      fd, "PUT " + forged + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
      << "the server stopped reading the body";
  std::string answer;
  EXPECT_TRUE(kxhttp::testing::WaitClosed(fd, std::chrono::seconds(20), &answer));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ninvalid signature: signature does not match")) << answer;
}

// Peers that hold a connection and go slowly, a request head a line at a
// time or a large download read a little at a time, hold no thread the
// server needs for others: another client's small download is answered
// while every one of them still holds its connection.
TEST_F(FSEndpoints, SlowPeersDoNotHoldUpAnotherClientsDownload) {
  const std::string smallBody(1024, 's');
  writeFile(dir_ / "small.txt", smallBody);
  {
    std::ofstream big(dir_ / "big.bin", std::ios::binary);
    const std::string mib(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) big << mib;
  }
  const std::string small = target(DownloadURL("small.txt")), big = target(DownloadURL("big.bin"));
  const int port = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
  struct Attack {
    std::string name;
    int connections;
    bool heads;  // a head a line at a time; else a download read slowly
  };
  for (const Attack& a :
       {Attack{"slow request heads", 20, true}, Attack{"slow downloads", 30, false}}) {
    SCOPED_TRACE(a.name);
    std::vector<int> fds;
    for (int i = 0; i < a.connections; ++i) {
      const int fd = kxhttp::testing::Dial(port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(
          kxhttp::testing::SendAll(fd, a.heads ? "GET " + small + " HTTP/1.1\r\nHost: x\r\n"
                                               : "GET " + big + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // The attackers' own pace: a header line, or up to 256 KiB read, per peer
    // every quarter second; each is quick enough for any read or write
    // timeout, and a download of 64 MiB at that pace takes a minute.
    std::atomic<bool> stop{false};
    std::vector<size_t> got(fds.size());
    std::atomic<int> started{0};
    std::jthread pace([&] {
      while (!stop) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (a.heads) {
            (void)kxhttp::testing::SendAll(fds[i], "X-Slow: 1\r\n");
            continue;
          }
          for (size_t tick = 0; tick < (256 << 10);) {
            const ssize_t n = kxhttp::testing::ReadAvailable(fds[i]);
            if (n <= 0) break;
            if (got[i] == 0) ++started;
            got[i] += static_cast<size_t>(n);
            tick += static_cast<size_t>(n);
          }
        }
        // The attackers' pace, not a wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    // Every slow download is under way at once before the good client asks.
    if (!a.heads) {
      EXPECT_TRUE(kxtesting::WaitUntil(
          "every slow download to be served at once", [&] { return started >= a.connections; },
          std::chrono::seconds(20)));
      EXPECT_EQ(started, a.connections) << "slow downloads not all served at once";
    }
    httplib::Client good(endpoint_);
    good.set_connection_timeout(std::chrono::seconds(5));
    good.set_read_timeout(std::chrono::seconds(5));
    auto r = good.Get(small);
    ASSERT_TRUE(r) << "the good client's download did not complete within 5 s";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, smallBody);
    for (int fd : fds)
      EXPECT_GE(kxhttp::testing::ReadAvailable(fd), 0) << "an attacker was let go before";
    stop = true;
    pace.join();
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
}  // namespace orvane::datactl::storagectl

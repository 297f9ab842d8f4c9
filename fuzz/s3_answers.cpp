// Answers of an S3 service to the storage's S3 client, from a peer on the
// loopback: the first byte picks the operation, the rest is the whole HTTP
// answer (status line, headers, body) to every request the operation makes.
// Whatever the answer, the operation ends with a result or an error, and a
// listing of parts never asks for more pages than it was given parts of.
#include <memory>

#include "controllers/datactl/shared/s3c/client.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_peer.h"

namespace {

using namespace orvane;
using namespace orvane::datactl;

// Ties a loopback peer to a client whose endpoint is that peer's address, so the client's requests
// are met by whatever was last passed to the peer's Answer.
struct Setup {
  fuzz::LoopbackPeer peer;
  std::shared_ptr<datactl::shared::s3c::Client> client;

  Setup() {
    datactl::shared::s3c::Settings s;
    s.S3.Service.Endpoint = peer.Base();
    s.S3.Service.BucketName = "bkt";
    s.S3.Service.Region = "us-east-1";
    s.S3.Service.Key = "static:AKID";
    s.S3.Service.Secret = "static:secret";
    // The listing seeds name their keys under this prefix: case 3 asks for "d/", and its seed
    // answers with "p/d/a".
    s.S3.KeyPrefix = "p/";
    s.S3.LoadDefaults();
    // Run puts this limit around each operation through UnderDefaultTimeout, so an answer that
    // keeps the client waiting does not stall the fuzzing run.
    s.DefaultTimeout = std::chrono::seconds(5);
    auto c = datactl::shared::s3c::Client::New("fuzz", std::move(s));
    // The settings are fixed, so a failure here comes from the setup and not from the input.
    FUZZ_CHECK(c.has_value());
    client = *c;
  }
};

// Built on the first input and then reused, so the client and its peer carry over between inputs
// and only the answer changes.
Setup& Shared() {
  static Setup* setup = new Setup();  // lives to the process's end, its peer thread too
  return *setup;
}

// Makes one client call with fixed arguments, which leaves the answer as the only thing that
// varies. Results are dropped because success and error are both fine outcomes. A selector of 17,
// for example, gives 17 % 11 = 6 and lists all parts.
void RunOne(const kxctx::Context& ctx, uint8_t op, datactl::shared::s3c::Client& c) {
  switch (op % 11) {
    case 0:
      (void)c.HeadObject(ctx, "k");
      break;
    case 1:
      (void)c.GetObject(ctx, {.key = "k", .range = "bytes=0-9"});
      break;
    case 2:
      (void)c.PutObject(ctx, {.key = "k", .body = "body"});
      break;
    case 3:
      (void)c.ListObjectsV2(ctx, {.prefix = "d/"});
      break;
    case 4:
      (void)c.ListMultipartUploads(ctx, {});
      break;
    case 5:
      (void)c.ListParts(ctx, {.key = "k", .upload_id = "u"});
      break;
    case 6: {
      // The peer repeats one answer for every page, so an answer that always claims to be
      // truncated, as the seed for this case does, tests that the paging ends.
      datactl::shared::s3c::ListPartsInput in{.key = "k", .upload_id = "u"};
      auto [parts, err] = c.ListAllParts(ctx, in);
      (void)err;
      break;
    }
    case 7:
      (void)c.CreateMultipartUpload(ctx, "k");
      break;
    case 8:
      (void)c.UploadPart(ctx, "k", "u", 1, "part");
      break;
    case 9:
      (void)c.CompleteMultipartUpload(ctx, "k", "u", {{1, "\"e\"", ""}});
      break;
    // Remainder 10 reads an object as a stream. It is opened with the background context, not with
    // ctx.
    default: {
      auto r = c.OpenObject(kxctx::Context::Background(), "k");
      if (!r) break;
      char buf[256];
      // Takes at most 64 reads of 256 bytes, 16384 in all, so a long body is left unfinished. An
      // error or an empty read ends the loop sooner.
      for (int i = 0; i < 64; ++i) {
        kxio::IOResult got = (*r)->Read(buf);
        if (got.err || got.n == 0) break;
      }
      break;
    }
  }
}

// Under the client's own limit, as a caller without a context runs.
void Run(uint8_t op, datactl::shared::s3c::Client& c) {
  c.UnderDefaultTimeout([&](const kxctx::Context& ctx) { RunOne(ctx, op, c); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte. A single byte is enough to run, with an empty answer.
  if (size == 0) return 0;
  Setup& s = Shared();
  // The answer has to be set before Run sends its requests, or the shared peer would still hold
  // the one from the previous input.
  s.peer.Answer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  Run(data[0], *s.client);
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  // The headers are pasted directly before Content-Length, so each header line passed in must end
  // with its own CRLF. The length is taken from the body: "abcd" gives 4.
  auto ok = [](std::string_view headers, std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string xml = "Content-Type: application/xml\r\n";
  // Selectors 0 to 10 each get a success answer first. Two error statuses and a chunked body that
  // breaks off inside its XML follow.
  return {
      Tagged(
          0,
          ok("ETag: \"e\"\r\nLast-Modified: Thu, 17 Dec 2026 10:20:30 GMT\r\nx-amz-meta-a: b\r\n",
             "")),
      Tagged(1,
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\nContent-Length: "
             "10\r\n\r\n0123456789"),
      Tagged(2, ok("ETag: \"e\"\r\nx-amz-checksum-sha256: AAAA\r\n", "")),
      Tagged(3,
             ok(xml,
                "<ListBucketResult><Contents><Key>p/d/a</Key><Size>3</Size><ETag>\"e\"</ETag>"
                "<LastModified>2026-12-17T10:20:30.000Z</LastModified></Contents><CommonPrefixes>"
                "<Prefix>p/d/x/</Prefix></CommonPrefixes><IsTruncated>false</IsTruncated>"
                "</ListBucketResult>")),
      Tagged(4,
             ok(xml,
                "<ListMultipartUploadsResult><Upload><Key>p/k</Key><UploadId>u</UploadId></Upload>"
                "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>")),
      Tagged(5,
             ok(xml,
                "<ListPartsResult><Key>p/k</Key><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag>"
                "<Size>5</Size></Part><IsTruncated>false</IsTruncated></ListPartsResult>")),
      Tagged(6,
             ok(xml,
                "<ListPartsResult><Key>p/k</Key><Part><PartNumber>1</PartNumber><ETag>\"e\"</ETag>"
                "<Size>5</Size></Part><IsTruncated>true</IsTruncated>"
                "<NextPartNumberMarker>1</NextPartNumberMarker></ListPartsResult>")),
      Tagged(7, ok(xml,
                   "<InitiateMultipartUploadResult><Key>p/k</Key><UploadId>u</UploadId>"
                   "</InitiateMultipartUploadResult>")),
      Tagged(8, ok("ETag: \"e\"\r\n", "")),
      Tagged(9, ok(xml,
                   "<CompleteMultipartUploadResult><Key>p/k</Key><ETag>\"e\"</ETag>"
                   "</CompleteMultipartUploadResult>")),
      Tagged(10, ok("", "abcd")),
      Tagged(0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
      Tagged(1,
             "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: 71\r\n\r\n"
             "<Error><Code>AccessDenied</Code><Message>no</Message></Error>          "),
      Tagged(3, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<List\r\n0\r\n\r\n"),
  };
}

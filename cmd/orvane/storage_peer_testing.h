// What the tests share that are a storage client of the server program,
// with Debian's Python gRPC as the client: the schema of the upload and
// download services with the client API's, the client's transactions
// (the module storage_support of its scripts), and the token a started
// server reports. Test binaries only; define ORVANE_SOURCE_DIR and what
// python_peer.h needs.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "qxapi/qxapiproto/python_peer.h"

namespace orvane::server::testing {

// connect(addr, token, name): the channel, the API's stub and the
// authorization of a client named name, and its transactions: tx(build,
// writable) runs one (a commit lost to another transaction is written
// again) and asserts that no answer is an error; wait_field(rid, field,
// limit) waits for a field that a controller sets, its value, and raises
// the error it holds instead. LOCAL and ROOT mark a transaction's local
// ids; kept(rid, n) are the operations of the n-th root that keeps rid;
// new_upload(ch, auth, tx, wait_field, n, size, local_path) makes the n-th
// BlobUpload of one part, so kept, and starts it once its handle is set:
// its id, the upload service's stub and metadata, and its part's URL.
inline constexpr const char* kStorageSupport = R"PY(
import base64, json, time
import grpc
from qxapiproto import api_pb2, api_pb2_grpc, base_types_pb2
from peer_support import committed, tx_requests

LOCAL, ROOT = 1 << 62, 1 << 63
MiB = 1 << 20

def connect(addr, token, who):
    ch = grpc.insecure_channel(addr)
    grpc.channel_ready_future(ch).result(timeout=30)
    stub = api_pb2_grpc.PlatformStub(ch)
    auth = ("authorization", "Basic " + base64.b64encode(("default:" + token).encode()).decode())

    def tx(build, writable=True):
        def once():
            requests = tx_requests(api_pb2, who, build, writable)
            return list(stub.Tx(requests, metadata=[auth], timeout=30))[1:]
        answers = committed(once) if writable else once()
        for a in answers:
            assert not a.error.code, a
        if writable:
            assert answers[-1].tx_commit.success, answers[-1]
        return answers

    def wait_field(rid, name, limit=60):
        end = time.time() + limit
        while time.time() < end:
            def get(m):
                m.field_get.field.resource_id, m.field_get.field.field_name = rid, name
            try:
                f = tx([get], writable=False)[0].field_get.field
            except AssertionError:
                f = None  # made by a controller a moment later
            if f is not None and (f.value or f.error):
                if f.error:
                    def err(m): m.resource_get.resource_id = f.error
                    raise AssertionError("field %s of %d holds an error: %s" % (
                        name, rid,
                        tx([err], writable=False)[0].resource_get.resource.data.decode(errors="replace")[:2000]))
                return f.value
            time.sleep(0.05)
        raise SystemExit("field %s of %d never set" % (name, rid))

    return ch, stub, auth, tx, wait_field

def kept(rid, n):
    """A root of the client's own holds rid, or the commit collects it."""
    root = ROOT | LOCAL | (1000 + n)
    def make(m):
        m.resource_create_root.id = root
        m.resource_create_root.type.name, m.resource_create_root.type.version = "test/storagePeer", "1"
    def field(m):
        m.field_create.type = base_types_pb2.DYNAMIC
        m.field_create.id.resource_id, m.field_create.id.field_name = root, "keep"
    def link(m):
        m.field_set.field.resource_id, m.field_set.field.field_name = root, "keep"
        m.field_set.value.resource_id = rid
    return [make, field, link]

def new_upload(ch, auth, tx, wait_field, n, size, local_path):
    from qxapi.uploadapi import protocol_pb2 as up, protocol_pb2_grpc as up_grpc
    def make(m):
        m.resource_create_struct.id = LOCAL | 1
        m.resource_create_struct.type.name, m.resource_create_struct.type.version = "BlobUpload", "1"
        m.resource_create_struct.data = json.dumps(
            {"sizeBytes": str(size), "localPath": local_path, "modificationTime": str(int(time.time()))}).encode()
    rid = wait_field(tx([make] + kept(LOCAL | 1, n))[0].resource_create_struct.resource_id, "handle")
    md = [auth, ("resourcetype", "BlobUpload/primary:1")]
    u = up_grpc.UploadStub(ch)
    assert u.Init(up.uploadapi.Init.Request(resource_id=rid), metadata=md, timeout=30).parts_count == 1
    p = u.GetPartURL(up.uploadapi.GetPartURL.Request(resource_id=rid, part_number=1, is_internal_use=True),
                     metadata=md, timeout=30)
    return rid, u, md, p
)PY";

// The storage's client services as a desktop client reaches them: the
// upload and download services' own schema with the client API's, and
// storage_support. REQUIRES: ASSERT_NO_FATAL_FAILURE around it.
inline void StoragePeer(qxapiproto::testing::PythonPeer& peer) {
  const std::string grpc = std::string(ORVANE_SOURCE_DIR) + "/controllers/shared/ctlgrpc";
  const std::string api = std::string(ORVANE_SOURCE_DIR) + "/qxapi/qxapiproto/proto";
  std::vector<std::string> files = {grpc + "/uploadapi/protocol.proto", grpc + "/downloadapi/protocol.proto",
                                    grpc + "/proto/google/api/annotations.proto",
                                    grpc + "/proto/google/api/http.proto"};
  for (const char* f : {"google/rpc/status.proto", "qxapiproto/base_types.proto", "qxapiproto/resource_types.proto",
                        "qxapiproto/api_types.proto", "qxapiproto/import.proto", "qxapiproto/api.proto"})
    files.push_back(api + "/" + f);
  ASSERT_NO_FATAL_FAILURE(peer.Setup(true, {api, grpc + "/proto", "qxapi=" + grpc}, files));
  peer.Write("storage_support.py", kStorageSupport);
}

// The token in a started server's report; empty where it has none.
inline std::string Token(const std::string& report) {
  std::smatch m;
  const std::string pattern = R"(\?token=([^\n]*)\n)";
  if (!std::regex_search(report, m, std::regex(pattern))) return {};
  return m[1];
}

}  // namespace orvane::server::testing

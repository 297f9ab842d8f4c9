// Test support of the importer: an upload service of the test's own, the
// storage's side of an upload, that records every call with the resource
// type it was addressed to.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/shared/ctlgrpc/uploadapi/upload.h"

namespace orvane::datactl::importer::testing {

namespace pb = ::Velmorin::Controller::Shared;

// The storage's side of an upload: parts of partSize bytes, handed out at
// the test's part server.
class TestUpload final : public ctlgrpc::uploadapi::UnimplementedUploadServer {
 public:
  // partSize must not be zero, since Init divides by it.
  TestUpload(uint64_t size, uint64_t partSize) : size_(size), part_(partSize) {}

  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* ctx,
                                 const pb::uploadapi::Init::Request*,
                                 pb::uploadapi::Init::Response* resp) override {
    record(ctx, "Init");
    // Rounds up so that a short last part counts: (12 + 5 - 1) / 5 = 3.
    resp->set_parts_count((size_ + part_ - 1) / part_);
    return finish(ctx);
  }
  grpc::ServerUnaryReactor* GetPartURL(grpc::CallbackServerContext* ctx,
                                       const pb::uploadapi::GetPartURL::Request* req,
                                       pb::uploadapi::GetPartURL::Response* resp) override {
    record(ctx, "GetPartURL " + std::to_string(req->part_number()) + " after " +
                    std::to_string(req->uploaded_part_size()) +
                    (req->is_internal_use() ? " internal" : ""));
    // Part numbers start at 1. For size 12 and parts of 5, part 3 starts at 10 and its end is cut
    // from 15 to 12; the end is exclusive.
    const uint64_t start = (req->part_number() - 1) * part_;
    resp->set_upload_url(parts_base + "/part/" + std::to_string(req->part_number()));
    resp->set_method("PUT");
    resp->set_chunk_start(start);
    resp->set_chunk_end(std::min(size_, start + part_));
    auto* h = resp->add_headers();
    h->set_name("x-part-token");
    h->set_value("p" + std::to_string(req->part_number()));
    return finish(ctx);
  }
  grpc::ServerUnaryReactor* Finalize(grpc::CallbackServerContext* ctx,
                                     const pb::uploadapi::Finalize::Request*,
                                     pb::uploadapi::Finalize::Response*) override {
    record(ctx, "Finalize");
    return finish(ctx);
  }

  std::vector<std::string> Calls() {
    // Returns a copy, so a test can poll while gRPC threads go on recording.
    std::lock_guard lk(mu_);
    return calls_;
  }

  // Must be set before the first GetPartURL, and without a trailing slash, since "/part/" is
  // appended to it.
  std::string parts_base;

 private:
  void record(grpc::CallbackServerContext* ctx, std::string call) {
    std::string type;
    // gRPC hands metadata values over as pointer and length with no terminating zero, hence the
    // copy by size. A call without the key is recorded with an empty type.
    if (auto it = ctx->client_metadata().find("resourcetype"); it != ctx->client_metadata().end())
      type.assign(it->second.data(), it->second.size());
    std::lock_guard lk(mu_);
    calls_.push_back(type + " " + call);
  }
  // Each call is recorded before it is finished here, so a client that has its answer can rely on
  // the record. The context owns the default reactor; nobody deletes it.
  static grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* ctx) {
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }

  const uint64_t size_, part_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace orvane::datactl::importer::testing

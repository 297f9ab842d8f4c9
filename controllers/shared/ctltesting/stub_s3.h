// An in-memory bucket "bkt" behind an HTTP server on 127.0.0.1, path-style,
// for what a real S3 store does not show or do on demand: the requests a
// client makes (part uploads in flight, Range headers, head requests),
// parts answered with a chosen failure or never answered, an object that
// shrinks between its head request and its read, a stored SHA-256 or a
// chosen ETag on a head request, and any key answered by the test's own
// handler. It checks no signatures, but it does check a put's SHA-256
// checksum. The tests of the S3 client, the storage and the transfer
// controllers and the transfer benchmarks use it; everything else talks to
// a real S3 service.
//
// Thread safety: every method may be called from any thread; the knobs are
// guarded by one mutex, and a handler is called with it held.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/kxhttp/loopback_testing.h"

namespace orvane::ctltesting {

class StubS3 {
 public:
  // What a part upload gets: 0 stores it; a status answers with code.
  struct PartAnswer {
    int status = 0;
    std::string code;
    bool hang = false;  // takes the body and never answers
  };
  // What a head or get request of an object shows besides its data; an
  // empty field shows what the bucket shows by itself.
  struct ObjectMeta {
    std::string etag;           // in place of the bucket's own
    std::string sha256;         // as "x-amz-checksum-sha256", base64
    std::string last_modified;  // as "Last-Modified", in HTTP date form
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
    std::map<int, std::string> etags;  // of the stored parts, made once
  };

  ~StubS3() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  std::string Endpoint() const { return http_.URL(); }

  void SetObject(const std::string& key, std::string data, ObjectMeta meta = {}) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(data);
    meta_[key] = std::move(meta);
  }
  // Every request of key ("" for the bucket itself) is answered by handler
  // in place of the bucket.
  void Answer(const std::string& key, Handler handler) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(handler);
  }
  std::optional<std::string> Object(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // A new unfinished upload of key holding these parts.
  std::string AddUpload(const std::string& key, std::map<int, std::string> parts) {
    std::lock_guard lock(mu_);
    std::string id = "up-" + std::to_string(++next_id_);
    Upload& u = uploads_[id];
    u.key = key;
    for (const auto& [n, data] : parts) u.etags[n] = etagOf(data);
    u.parts = std::move(parts);
    return id;
  }
  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    std::vector<Upload> out;
    for (const auto& [id, u] : uploads_) out.push_back(u);
    return out;
  }
  // Asked for each part upload with its number and its attempt (from 1).
  void OnPart(std::function<PartAnswer(int part, int attempt)> f) {
    std::lock_guard lock(mu_);
    on_part_ = std::move(f);
  }
  // How long a part upload is held before it is stored (benchmarks: 0).
  void SetPartPause(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    part_pause_ = d;
  }
  // Benchmarks: bodies are taken and dropped, so that the bucket's own
  // memory work does not weigh on either side of a comparison.
  void DropBodies() {
    std::lock_guard lock(mu_);
    drop_bodies_ = true;
  }
  // Asked before each head request is answered, with its count (from 1).
  void OnHead(std::function<void(int count, std::map<std::string, std::string>& objects)> f) {
    std::lock_guard lock(mu_);
    on_head_ = std::move(f);
  }
  // Part numbers in the order their uploads were stored.
  std::vector<int> PartsSent() {
    std::lock_guard lock(mu_);
    return parts_sent_;
  }
  // The Range headers of the object reads so far ("" for a whole read).
  std::vector<std::string> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  int Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // The SHA-256 checksum the last put carried (checked against its body).
  std::string LastPutChecksum() {
    std::lock_guard lock(mu_);
    return last_put_checksum_;
  }
  int Aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }
  int Hanging() {
    std::lock_guard lock(mu_);
    return hanging_;
  }
  // The part numbers of the last completion, in its order.
  std::vector<int> Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }

 private:
  void Routes(httplib::Server& server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server.Get("/bkt", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (answered("", req, res)) return;
      std::string prefix = req.get_param_value("prefix");
      std::string xml = "<ListMultipartUploadsResult>";
      for (const auto& [id, u] : uploads_) {
        if (u.key.starts_with(prefix)) xml += "<Upload><Key>" + u.key + "</Key><UploadId>" + id + "</UploadId></Upload>";
      }
      res.set_content(xml + "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>", "application/xml");
    });
    server.Get("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    server.Post("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    server.Put("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) { put(req, res); });
    server.Delete("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string key = req.matches[1];
      if (answered(key, req, res)) return;
      if (req.has_param("uploadId")) {
        if (uploads_.erase(req.get_param_value("uploadId")) == 0) return error(res, 404, "NoSuchUpload");
        ++aborts_;
      } else {
        objects_.erase(key);
        meta_.erase(key);
      }
      res.status = 204;
    });
  }

  static void error(httplib::Response& res, int status, const std::string& code) {
    res.status = status;
    res.set_content("<Error><Code>" + code + "</Code><Message>" + code + "</Message></Error>", "application/xml");
  }
  static std::string sha256Base64(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    std::string out(64, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, sizeof d);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  static std::string etagOf(const std::string& data) {
    return "\"" + std::to_string(std::hash<std::string>{}(data)) + "\"";
  }

  // Whether a handler of the test's took the request.
  bool answered(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    auto a = answers_.find(key);
    if (a == answers_.end()) return false;
    a->second(req, res);
    return true;
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::string key = req.matches[1];
    if (answered(key, req, res)) return;
    if (req.has_param("uploadId")) {
      auto u = uploads_.find(req.get_param_value("uploadId"));
      if (u == uploads_.end()) return error(res, 404, "NoSuchUpload");
      std::string xml = "<ListPartsResult><Key>" + key + "</Key>";
      for (const auto& [n, data] : u->second.parts) {
        xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + u->second.etags[n] + "</ETag><Size>" +
               std::to_string(data.size()) + "</Size></Part>";
      }
      res.set_content(xml + "<IsTruncated>false</IsTruncated></ListPartsResult>", "application/xml");
      return;
    }
    if (req.method == "HEAD" && on_head_) on_head_(++heads_, objects_);
    auto o = objects_.find(key);
    if (o == objects_.end()) {
      res.status = 404;
      if (req.method != "HEAD") res.set_content("<Error><Code>NoSuchKey</Code><Message>no key</Message></Error>", "application/xml");
      return;
    }
    const ObjectMeta& meta = meta_[key];
    res.set_header("ETag", meta.etag.empty() ? etagOf(o->second) : meta.etag);
    if (!meta.sha256.empty()) res.set_header("x-amz-checksum-sha256", meta.sha256);
    if (!meta.last_modified.empty()) res.set_header("Last-Modified", meta.last_modified);
    const std::string& data = o->second;
    if (req.method != "HEAD") ranges_.push_back(req.get_header_value("Range"));
    if (req.has_header("Range")) {
      std::string r = req.get_header_value("Range");  // "bytes=a-" or "bytes=a-b"
      if (std::stoull(r.substr(6, r.find('-') - 6)) >= data.size()) return error(res, 416, "InvalidRange");
    }
    // The server library answers the Range header itself (206 with its
    // Content-Range), from the whole object.
    res.set_content(data, "application/octet-stream");
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::string key = req.matches[1];
    if (answered(key, req, res)) return;
    if (req.has_param("uploads")) {
      std::string id = "up-" + std::to_string(++next_id_);
      uploads_[id].key = key;
      res.set_content("<InitiateMultipartUploadResult><Key>" + key + "</Key><UploadId>" + id +
                          "</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
      return;
    }
    auto u = uploads_.find(req.get_param_value("uploadId"));
    if (u == uploads_.end()) return error(res, 404, "NoSuchUpload");
    // The completion lists <PartNumber>n</PartNumber> with its ETag.
    std::string data;
    size_t total = 0;
    for (const auto& [n, d] : u->second.parts) total += d.size();
    data.reserve(total);
    completed_.clear();
    size_t at = 0;
    while ((at = req.body.find("<PartNumber>", at)) != std::string::npos) {
      at += 12;
      int n = std::stoi(req.body.substr(at));
      size_t e = req.body.find("<ETag>", at);
      size_t ee = req.body.find("</ETag>", e);
      std::string etag = req.body.substr(e + 6, ee - e - 6);
      auto p = u->second.parts.find(n);
      auto unq = [](std::string s) {
        std::erase(s, '"');
        size_t amp;
        while ((amp = s.find("&#34;")) != std::string::npos) s.erase(amp, 5);
        while ((amp = s.find("&quot;")) != std::string::npos) s.erase(amp, 6);
        return s;
      };
      if (p == u->second.parts.end() || unq(etag) != unq(u->second.etags[n])) return error(res, 400, "InvalidPart");
      completed_.push_back(n);
      data += p->second;
    }
    objects_[key] = std::move(data);
    meta_.erase(key);
    uploads_.erase(u);
    res.set_content("<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>",
                    "application/xml");
  }

  void put(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    std::string key = req.matches[1];
    if (answered(key, req, res)) return;
    if (!req.has_param("uploadId")) {
      std::string sum = req.get_header_value("x-amz-checksum-sha256");
      if (!sum.empty() && sum != sha256Base64(req.body)) return error(res, 400, "BadDigest");
      ++puts_;
      last_put_checksum_ = sum;
      objects_[key] = drop_bodies_ ? std::string() : req.body;
      meta_.erase(key);
      res.set_header("ETag", etagOf(objects_[key]));
      return;
    }
    auto u = uploads_.find(req.get_param_value("uploadId"));
    if (u == uploads_.end()) return error(res, 404, "NoSuchUpload");
    int n = std::stoi(req.get_param_value("partNumber"));
    int attempt = ++attempts_[n];
    PartAnswer a = on_part_ ? on_part_(n, attempt) : PartAnswer{};
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    if (a.hang) {
      ++hanging_;
      cv_.wait(lock, [&] { return closing_; });
      --in_flight_;
      return;
    }
    // Parts that go at once overlap here for a moment, so the count shows
    // the concurrency.
    auto pause = part_pause_;
    lock.unlock();
    std::this_thread::sleep_for(pause);
    lock.lock();
    --in_flight_;
    if (a.status) return error(res, a.status, a.code);
    u = uploads_.find(req.get_param_value("uploadId"));
    if (u == uploads_.end()) return error(res, 404, "NoSuchUpload");
    u->second.parts[n] = drop_bodies_ ? std::string() : req.body;
    u->second.etags[n] = drop_bodies_ ? "\"part-" + std::to_string(n) + "\"" : etagOf(req.body);
    parts_sent_.push_back(n);
    res.set_header("ETag", u->second.etags[n]);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;                              // guarded by mu_
  std::map<std::string, std::string> objects_;        // guarded by mu_
  std::map<std::string, ObjectMeta> meta_;            // guarded by mu_
  std::map<std::string, Handler> answers_;            // guarded by mu_
  std::vector<std::string> ranges_;                   // guarded by mu_
  std::map<std::string, Upload> uploads_;             // by id; guarded by mu_
  std::map<int, int> attempts_;                       // guarded by mu_
  std::function<PartAnswer(int, int)> on_part_;       // guarded by mu_
  std::function<void(int, std::map<std::string, std::string>&)> on_head_;  // guarded by mu_
  std::vector<int> parts_sent_, completed_;           // guarded by mu_
  std::string last_put_checksum_;                     // guarded by mu_
  std::chrono::milliseconds part_pause_{30};          // guarded by mu_
  bool drop_bodies_ = false;                          // guarded by mu_
  int next_id_ = 0, heads_ = 0, puts_ = 0, aborts_ = 0, in_flight_ = 0, max_in_flight_ = 0, hanging_ = 0;
  // Last: stopped, with its handlers ended, before the state they use goes.
  kxhttp::testing::LoopbackServer http_{[this](httplib::Server& server, const std::string&) { Routes(server); }};
};

}  // namespace orvane::ctltesting

// A small in-memory bucket "bkt" behind an HTTP server on 127.0.0.1, for
// what the S3 service of the tests cannot be made to answer: a stored
// SHA-256 on a head request. It checks no signatures. Test binaries only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::datactl::storagectl::testing {

// Answers a small part of the S3 protocol from two maps, one of finished objects by key and one of
// open multipart uploads by ID. A POST opens an upload, PUTs fill its numbered parts, and a second
// POST joins them into an object and removes the upload; GETs list or read what is there. Handlers
// run on the server's threads, so they and the methods for tests take the same mutex. The
// constructor returns once the server runs, so the endpoint can be used at once.
class StubBucket {
 public:
  // Serves for whole objects and for single parts. The etag includes its quotes, and an empty
  // sha256 means that no checksum header is sent.
  struct Object {
    std::string data, etag, sha256;
  };
  StubBucket() {
    server_.Get("/bkt", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string prefix = req.get_param_value("prefix");
      std::string xml = "<ListMultipartUploadsResult>";
      for (const auto& [id, u] : uploads_) {
        // A request without a prefix parameter yields an empty string here, which matches every
        // upload.
        if (u.key.starts_with(prefix))
          xml += "<Upload><Key>" + u.key + "</Key><UploadId>" + id + "</UploadId></Upload>";
      }
      res.set_content(xml + "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>", "application/xml");
    });
    server_.Get("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string key = req.matches[1];
      if (req.has_param("uploadId")) {
        auto u = uploads_.find(req.get_param_value("uploadId"));
        if (u == uploads_.end()) return noSuchUpload(res);
        std::string xml = "<ListPartsResult><Key>" + key + "</Key>";
        for (const auto& [n, p] : u->second.parts) {
          xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + p.etag +
                 "</ETag><Size>" + std::to_string(p.data.size()) + "</Size></Part>";
        }
        res.set_content(xml + "<IsTruncated>false</IsTruncated></ListPartsResult>", "application/xml");
        return;
      }
      auto o = objects_.find(key);
      if (o == objects_.end()) {
        res.status = 404;
        // The library passes HEAD requests to the GET handlers, so both methods arrive here; a
        // HEAD answer carries no body.
        if (req.method != "HEAD")
          res.set_content("<Error><Code>NoSuchKey</Code><Message>no key</Message></Error>", "application/xml");
        return;
      }
      res.set_header("ETag", o->second.etag);
      if (!o->second.sha256.empty()) res.set_header("x-amz-checksum-sha256", o->second.sha256);
      res.set_header("Last-Modified", "Thu, 17 Dec 2026 10:20:30 GMT");
      res.set_content(o->second.data, "application/octet-stream");
    });
    server_.Post("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string key = req.matches[1];
      if (req.has_param("uploads")) {
        std::string id = "up-" + std::to_string(++next_id_);
        uploads_[id].key = key;
        res.set_content("<InitiateMultipartUploadResult><Key>" + key + "</Key><UploadId>" + id +
                            "</UploadId></InitiateMultipartUploadResult>",
                        "application/xml");
        return;
      }
      auto u = uploads_.find(req.get_param_value("uploadId"));
      if (u == uploads_.end()) return noSuchUpload(res);
      std::string data;
      // The map is ordered by part number, so the parts join in that order however they arrived.
      // The list of parts in the request body is not consulted.
      for (const auto& [n, p] : u->second.parts) data += p.data;
      objects_[key] = {data, "\"done\"", ""};
      // Erased only after its parts were copied, as this ends the life of u. A repeated completion
      // then gets NoSuchUpload and is not counted.
      uploads_.erase(u);
      ++completions_;
      res.set_content("<CompleteMultipartUploadResult><ETag>\"done\"</ETag></CompleteMultipartUploadResult>",
                      "application/xml");
    });
    server_.Put("/bkt/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto u = uploads_.find(req.get_param_value("uploadId"));
      if (u == uploads_.end()) return noSuchUpload(res);
      int n = std::stoi(req.get_param_value("partNumber"));
      std::string etag = "\"etag-" + std::to_string(n) + "\"";
      u->second.parts[n] = {req.body, etag, ""};
      res.set_header("ETag", etag);
    });
    // Binding comes before the thread starts, so the port is known to Endpoint without any
    // synchronisation.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // A stop that comes before the listening starts is lost, and the
    // destructor would wait for the listener for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping makes the listener return. The thread is the last member and so is destroyed first,
  // joining while the server, the mutex and the maps still exist.
  ~StubBucket() { server_.stop(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetObject(const std::string& key, Object o) {
    std::lock_guard lock(mu_);
    objects_[key] = std::move(o);
  }
  // Later requests that name this upload are answered with NoSuchUpload, as if it had been aborted
  // elsewhere.
  void DropUpload(const std::string& id) {
    std::lock_guard lock(mu_);
    uploads_.erase(id);
  }
  int Completions() {
    std::lock_guard lock(mu_);
    return completions_;
  }

 private:
  struct Upload {
    std::string key;
    std::map<int, Object> parts;
  };
  static void noSuchUpload(httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error><Code>NoSuchUpload</Code><Message>no upload</Message></Error>", "application/xml");
  }

  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Object> objects_;  // guarded by mu_
  std::map<std::string, Upload> uploads_;  // by id; guarded by mu_
  int next_id_ = 0;                        // guarded by mu_
  int completions_ = 0;                    // guarded by mu_
  std::jthread thread_;
};

}  // namespace orvane::datactl::storagectl::testing

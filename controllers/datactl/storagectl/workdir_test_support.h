// Test support of the working-directory cases: the hash and zip forms of
// stored files, and a client's look at the graph (commit, read, wait for a
// field) through the fixture's core client.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/datactl/shared/core_test_support.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl::testing {

inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A zip of entries by name; a name ending in "/" is a directory.
inline std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A field's value, or its error's text.
struct Seen {
  qxapi::ResourceID value;
  std::string error;
};

// A fixture whose client is qx_, set by the derived fixture once its core
// runs.
class GraphTest : public ctltesting::ControllerFixture {
 protected:
  // fn in a transaction that TryTx commits, again after a conflict, as a
  // client does; what it returns is held by a root of the test's own and
  // given back by persistent ids.
  std::vector<qxapi::ResourceID> Make(const std::function<std::vector<qxapi::ResourceID>(qxapi::Tx&)>& fn) {
    std::vector<qxapi::ResourceID> out;
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "test.make",
                                    [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                                      std::vector<qxapi::ResourceID> local = fn(tx);
                                      const qxapi::ResourceID root = tx.CreateRoot({"test/workdirRoot", "1"});
                                      out.clear();
                                      for (size_t i = 0; i < local.size(); ++i) {
                                        const auto f = root.FieldID("k" + std::to_string(i));
                                        tx.CreateField(f, qxapi::FieldTypeDynamic);
                                        tx.SetFieldToResource(f, local[i]);
                                        out.push_back(tx.ToPersistentID(local[i]).value_or(qxapi::ResourceID()));
                                      }
                                      return {};
                                    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  template <class T>
  T Read(const std::function<T(qxapi::Tx&)>& fn) {
    return shared::testing::ReadOnce<T>(*qx_, fn);
  }
  Seen Field(const qxapi::FieldID& f) {
    return Read<Seen>([&](qxapi::Tx& tx) {
      Seen s;
      auto got = tx.GetField(f);
      if (!got) return s;
      s.value = got->Value;
      if (got->HasError()) s.error = std::string(tx.GetError(got->Error).Text());
      return s;
    });
  }
  Seen WaitField(const qxapi::FieldID& f) {
    Seen s;
    EXPECT_TRUE(kxtesting::WaitUntil(
        "a value in " + f.String(),
        [&] {
          s = Field(f);
          return !s.value.IsEmpty() || !s.error.empty();
        },
        std::chrono::seconds(20)));
    return s;
  }
  // The inputs of a map by name.
  std::map<std::string, Seen> MapOf(qxapi::ResourceID m) {
    return Read<std::map<std::string, Seen>>([&](qxapi::Tx& tx) {
      std::map<std::string, Seen> out;
      auto r = tx.GetResource(m, true);
      EXPECT_TRUE(r.has_value());
      if (!r) return out;
      for (const auto& [name, f] : r->Inputs) {
        Seen s;
        s.value = f->Value;
        if (f->HasError()) s.error = std::string(tx.GetError(f->Error).Text());
        out[name] = s;
      }
      return out;
    });
  }

};

}  // namespace orvane::datactl::storagectl::testing

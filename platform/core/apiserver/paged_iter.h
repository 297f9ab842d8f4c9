// The page of a list answer (the fields of a resource, the entries of a
// key-value store): at most a limit of entries from a starting point, one
// answer each, the last answer that the limit allows naming in `next` the
// entry a client continues from. The entries are read lazily, one cursor step
// per answer.
//
// Thread safety: used by the stream's worker only, like the cursor below it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/apiserver/response.h"

namespace orvane::core::apiserver {

// What a page reads of its store.
template <class T>
class PageCursor {
 public:
  virtual ~PageCursor() = default;
  virtual bool Valid() = 0;
  // The answer of the current entry, or the error that takes its place.
  virtual kx::Result<T> Read() = 0;
  // The name of the current entry, as a client passes it to continue.
  virtual kx::Result<std::string> Key() = 0;
  virtual void Next() = 0;
  virtual void Close() = 0;
};

template <class T>
class PagedIterator final : public iterator<T> {
 public:
  // limit 0: no limit. nextKeyContext wraps a failure to read the name put
  // into `next`; the answer still goes out, with that error.
  PagedIterator(std::unique_ptr<PageCursor<T>> items, uint32_t limit, std::string_view nextKeyContext)
      : items_(std::move(items)), limit_(limit), next_key_context_(nextKeyContext) {}

  bool Valid() override { return items_->Valid() && (limit_ == 0 || count_ < limit_); }

  std::pair<T, kxerr::Error> Value() override {
    if (prepared_) return *prepared_;
    auto body = items_->Read();
    // Past a failing entry too: a walk that stayed on it would answer it
    // forever once the client's stream goes on after the error.
    items_->Next();
    if (!body) {
      prepared_.emplace(T(), body.error());
      return *prepared_;
    }
    kxerr::Error err;
    if (limit_ != 0 && count_ + 1 >= limit_ && items_->Valid()) {
      auto key = items_->Key();
      if (key) {
        body->set_next(*key);
      } else {
        err = kxerr::Wrap(key.error(), next_key_context_);
      }
    }
    prepared_.emplace(std::move(*body), err);
    return *prepared_;
  }

  void Next() override {
    ++count_;
    prepared_.reset();
  }

  void Close() override { items_->Close(); }

 private:
  std::unique_ptr<PageCursor<T>> items_;
  const uint32_t limit_;
  uint32_t count_ = 0;
  const std::string_view next_key_context_;
  // The answer of the current position, kept until Next.
  std::optional<std::pair<T, kxerr::Error>> prepared_;
};

}  // namespace orvane::core::apiserver

// What the rule checks of the working directory fill and save requests
// share: the problems they find, collected in order and reported as one
// error with a line per problem.
//
// Thread safety: a plain value.
#pragma once

#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kinds::detail {

class Problems {
 public:
  // Keeps err when it is one; no error adds nothing.
  void Add(kxerr::Error err) {
    if (err) errs_.push_back(std::move(err));
  }
  // No error when nothing was added; else the problems joined by line feeds.
  kxerr::Error Joined() const { return kxerr::JoinList(errs_); }

 private:
  std::vector<kxerr::Error> errs_;
};

}  // namespace orvane::kinds::detail

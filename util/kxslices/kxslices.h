// Small generic list operations used across the server: removal by value,
// unique insertion, set differences, deduplication and sorted copies. Lists
// are std::vector; "in place" operations change the caller's vector.
//
// Thread safety: none of these synchronise; a list is used by one thread at a
// time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxslices {

// Removes the element at i by moving the last element into its place: the
// order of the others is not kept. REQUIRES: i < list.size().
template <class T>
void Delete(std::vector<T>& list, size_t i) {
  kxerr::Assertf(i < list.size(), "kxslices.Delete: index {} out of range [0:{})", i, list.size());
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

// Delete at the first position holding value; nothing when there is none.
template <class T>
void DeleteFirstEqual(std::vector<T>& list, const std::type_identity_t<T>& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) Delete(list, static_cast<size_t>(it - list.begin()));
}

// Removes every element equal to value; the order of the rest is not kept.
template <class T>
void DeleteAllEqual(std::vector<T>& list, const std::type_identity_t<T>& value) {
  for (size_t i = 0; i < list.size();) {
    if (list[i] == value) {
      Delete(list, i);  // the moved-in last element is examined next
    } else {
      ++i;
    }
  }
}

// Appends value unless eq(element, value) holds for an element present.
template <class T, class Eq>
void AddUniqueFn(std::vector<T>& list, const std::type_identity_t<T>& value, Eq&& eq) {
  for (const T& e : list) {
    if (eq(e, value)) return;
  }
  list.push_back(value);
}

// Appends value unless an equal element is present.
template <class T>
void AddUnique(std::vector<T>& list, const std::type_identity_t<T>& value) {
  AddUniqueFn(list, value, [](const T& a, const T& b) { return a == b; });
}

// A copy of a, then each element of b added with AddUniqueFn (so elements of b
// already in the result, earlier ones of b included, are skipped).
template <class T, class Eq>
std::vector<T> UnionFn(const std::vector<T>& a, const std::vector<T>& b, Eq&& eq) {
  std::vector<T> out = a;
  for (const T& v : b) AddUniqueFn(out, v, eq);
  return out;
}

// a's elements, then b's, in a list allocated once.
template <class T>
std::vector<T> Concat2(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

template <class T>
std::vector<T> Clone(const std::vector<T>& list) {
  return list;
}

// The elements of a equal to no element of b, in a's order, duplicates kept.
template <class T>
std::vector<T> Difference(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  for (const T& v : a) {
    if (std::find(b.begin(), b.end(), v) == b.end()) out.push_back(v);
  }
  return out;
}

// {Difference(a, b), Difference(b, a)}; both inputs unchanged when either is
// empty.
template <class T>
std::pair<std::vector<T>, std::vector<T>> SymmetricDiff(const std::vector<T>& a,
                                                        const std::vector<T>& b) {
  if (a.empty() || b.empty()) return {a, b};
  return {Difference(a, b), Difference(b, a)};
}

// The elements of a equal to some element of b, in a's order.
template <class T>
std::vector<T> Intersection(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  for (const T& v : a) {
    if (std::find(b.begin(), b.end(), v) != b.end()) out.push_back(v);
  }
  return out;
}

// Keeps an element only when eq reports it equal to no earlier element; the
// kept ones stay in order.
template <class T, class Eq>
void DeduplicateFunc(std::vector<T>& list, Eq&& eq) {
  // Judged against the original order, dropped elements included, before
  // anything moves: eq need not be transitive.
  std::vector<bool> keep(list.size(), true);
  for (size_t i = 1; i < list.size(); ++i) {
    for (size_t j = 0; j < i && keep[i]; ++j) keep[i] = !eq(list[j], list[i]);
  }
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

// A copy sorted ascending (texts by bytes); the input is unchanged.
template <class T>
std::vector<T> SortCopy(const std::vector<T>& list) {
  std::vector<T> out = list;
  std::sort(out.begin(), out.end());
  return out;
}

// All inner lists' elements in order, allocated once.
template <class T>
std::vector<T> Flatten(const std::vector<std::vector<T>>& lists) {
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  std::vector<T> out;
  out.reserve(total);
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The first position below the shorter length where the elements differ;
// when none does, -1 for equal lengths, else the shorter length.
template <class T, class Eq>
ptrdiff_t FindFirstDiffFn(std::span<const T> a, std::span<const T> b, Eq&& eq) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (!eq(a[i], b[i])) return static_cast<ptrdiff_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<ptrdiff_t>(n);
}
template <class T>
ptrdiff_t FindFirstDiff(const std::vector<T>& a, const std::vector<T>& b) {
  return FindFirstDiffFn(std::span<const T>(a), std::span<const T>(b),
                         [](const T& x, const T& y) { return x == y; });
}
template <class T, class Eq>
ptrdiff_t FindFirstDiffFn(const std::vector<T>& a, const std::vector<T>& b, Eq&& eq) {
  return FindFirstDiffFn(std::span<const T>(a), std::span<const T>(b), std::forward<Eq>(eq));
}

// The last element, or T{} for an empty list.
template <class T>
T Last(const std::vector<T>& list) {
  return list.empty() ? T{} : list.back();
}

// The first max elements, or the whole list when it is not longer.
template <class T>
std::vector<T> Trim(const std::vector<T>& list, size_t max) {
  if (list.size() <= max) return list;
  return std::vector<T>(list.begin(), list.begin() + static_cast<ptrdiff_t>(max));
}

// Copies src into the last src.size() positions of dst, from the last
// element to the first, so that an overlapping move toward the end is safe.
// REQUIRES: dst.size() >= src.size() (a fault otherwise).
template <class T>
void BackCopy(std::span<T> dst, std::span<const T> src) {
  if (dst.size() < src.size()) {
    kxerr::Raise(kxerr::New("kxslices.BackCopy: dst slice is smaller than src"));
  }
  const size_t off = dst.size() - src.size();
  for (size_t i = src.size(); i-- > 0;) dst[off + i] = src[i];
}
template <class T>
void BackCopy(std::vector<T>& dst, const std::vector<T>& src) {
  BackCopy(std::span<T>(dst), std::span<const T>(src));
}

namespace detail {
template <class T>
std::string TextOf(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return v.String();
  }
}
}  // namespace detail

// The text form (String()) of every element, in order.
template <class T>
std::vector<std::string> ToStrings(const std::vector<T>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const T& v : list) out.push_back(detail::TextOf(v));
  return out;
}

// Appends the elements' texts to builder, separated by sep.
template <class T>
void WriteToBuilderS(std::string& builder, const std::vector<T>& list, std::string_view sep) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) builder.append(sep);
    builder.append(detail::TextOf(list[i]));
  }
}

}  // namespace orvane::kxslices

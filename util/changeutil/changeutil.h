// Diff: a human-readable report of how a value changed, written into the
// debug records of changed resource and field states. People read it; no
// program parses it.
//
// Values are compared by content. A record of the system takes part by
// describing its fields, private ones included, with a friend function found
// by argument-dependent lookup:
//
//   friend auto DiffFields(const State& s) {
//     return std::tuple{changeutil::Field("phase", s.phase_), changeutil::Field("count",
//     s.count_)};
//   }
//
// Pointers, optionals and smart pointers are compared through what they point
// to, maps by key and other ranges by position; anything else is a leaf that
// fmt can print, compared with == when it has one and by its text otherwise.
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/kxfmt/kxfmt.h"

namespace orvane::changeutil {

// One described field of a record: its name and a reference to its value.
template <class T>
struct Field {
  Field(std::string_view n, const T& v) : name(n), value(v) {}
  std::string_view name;
  const T& value;
};

namespace detail {

template <class T>
concept HasFields = requires(const T& v) {
  DiffFields(v);
};

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<const T>;

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Indirect = std::is_pointer_v<T> || IsOptional<T>::value || requires(const T& p) {
  typename T::element_type;
  {static_cast<bool>(p)};
  *p;
};

template <class T>
concept SequenceLike = std::ranges::range<const T> && !StringLike<T> && !MapLike<T>;

template <class T>
concept Formattable = fmt::is_formattable<T>::value;

template <class T>
std::string Render(const T& v);

template <class Tuple, class F>
void ForEachField(const Tuple& fields, F&& f) {
  std::apply([&](const auto&... field) { (f(field.name, field.value), ...); }, fields);
}

template <class T>
std::string Render(const T& v) {
  if constexpr (StringLike<T>) {
    return kxfmt::Quote(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (HasFields<T>) {
    std::string out = "{";
    bool first = true;
    ForEachField(DiffFields(v), [&](std::string_view name, const auto& value) {
      if (!first) out += ", ";
      first = false;
      out.append(name).append(": ").append(Render(value));
    });
    return out + "}";
  } else if constexpr (Indirect<T>) {
    if (!v) return "<nil>";
    return Render(*v);
  } else if constexpr (MapLike<T>) {
    // Sorted by the keys' text so that the report does not depend on the
    // hash order.
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, val] : v) items.emplace_back(Render(k), Render(val));
    std::sort(items.begin(), items.end());
    std::string out = "map[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ' ';
      out.append(items[i].first).append(":").append(items[i].second);
    }
    return out + "]";
  } else if constexpr (SequenceLike<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += Render(e);
    }
    return out + "]";
  } else if constexpr (Formattable<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_enum_v<T>) {
    return fmt::format("{}", static_cast<std::underlying_type_t<T>>(v));
  } else {
    static_assert(Formattable<T>, "Diff needs DiffFields, a container or an fmt formatter");
  }
}

struct Report {
  std::vector<std::string> lines;

  void Changed(const std::string& path, const std::string& oldText, const std::string& newText) {
    Removed(path, oldText);
    Added(path, newText);
  }
  void Removed(const std::string& path, const std::string& text) { Line('-', path, text); }
  void Added(const std::string& path, const std::string& text) { Line('+', path, text); }
  void Line(char sign, const std::string& path, const std::string& text) {
    std::string line(1, sign);
    if (!path.empty()) line.append(path).append(": ");
    lines.push_back(line + text);
  }
};

template <class T>
void Compare(const T& a, const T& b, const std::string& path, Report& out) {
  if constexpr (HasFields<T>) {
    auto fa = DiffFields(a);
    auto fb = DiffFields(b);
    [&]<size_t... I>(std::index_sequence<I...>) {
      (Compare(std::get<I>(fa).value, std::get<I>(fb).value,
               path + "." + std::string(std::get<I>(fa).name), out),
       ...);
    }
    (std::make_index_sequence<std::tuple_size_v<decltype(fa)>>{});
  } else if constexpr (StringLike<T>) {
    if (std::string_view(a) != std::string_view(b)) out.Changed(path, Render(a), Render(b));
  } else if constexpr (Indirect<T>) {
    if (!a && !b) return;
    if (!a || !b) {
      out.Changed(path, Render(a), Render(b));
      return;
    }
    Compare(*a, *b, path, out);
  } else if constexpr (MapLike<T>) {
    // Keys in the order of their text, for a stable report.
    std::map<std::string, std::pair<const typename T::mapped_type*, const typename T::mapped_type*>>
        keys;
    for (const auto& [k, v] : a) keys[Render(k)].first = &v;
    for (const auto& [k, v] : b) keys[Render(k)].second = &v;
    for (const auto& [key, pair] : keys) {
      const std::string sub = path + "[" + key + "]";
      if (!pair.second) {
        out.Removed(sub, Render(*pair.first));
      } else if (!pair.first) {
        out.Added(sub, Render(*pair.second));
      } else {
        Compare(*pair.first, *pair.second, sub, out);
      }
    }
  } else if constexpr (SequenceLike<T>) {
    auto ia = std::ranges::begin(a);
    auto ib = std::ranges::begin(b);
    size_t i = 0;
    for (; ia != std::ranges::end(a) && ib != std::ranges::end(b); ++ia, ++ib, ++i) {
      Compare(*ia, *ib, path + "[" + std::to_string(i) + "]", out);
    }
    for (; ia != std::ranges::end(a); ++ia, ++i) {
      out.Removed(path + "[" + std::to_string(i) + "]", Render(*ia));
    }
    for (; ib != std::ranges::end(b); ++ib, ++i) {
      out.Added(path + "[" + std::to_string(i) + "]", Render(*ib));
    }
  } else if constexpr (std::equality_comparable<T>) {
    if (!(a == b)) out.Changed(path, Render(a), Render(b));
  } else {
    std::string ta = Render(a), tb = Render(b);
    if (ta != tb) out.Changed(path, ta, tb);
  }
}

}  // namespace detail

// Diff returns one line per difference, "-<path>: <old>" then "+<path>: <new>"
// (a path like ".state.items[2]" or "[\"key\"]"; none for the value itself),
// an element or entry present on one side only giving only its own line.
// Empty text when the values are equal.
template <class T>
std::string Diff(const T& oldV, const T& newV) {
  detail::Report report;
  detail::Compare(oldV, newV, "", report);
  std::string out;
  for (size_t i = 0; i < report.lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += report.lines[i];
  }
  return out;
}

}  // namespace orvane::changeutil

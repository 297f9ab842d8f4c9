/*
 * Turns JSON trees into text and text into trees. Encode walks the tree with a loop and an
 * explicit stack, and leaves strings and floating-point numbers to AppendString and AppendNumber,
 * so records share the canonical spelling but keep their member order. ParseJson is the way in: it
 * turns the library's exceptions into error results.
 */
#include "util/kxjson/json.h"

#include <vector>

namespace orvane::kxjson {
namespace {

// Containers being written wait on a heap stack, each at the member it
// writes next: documents decoded from callers nest as deep as those are.
void EncodeTo(std::string& out, const Json& root) {
  struct Open {
    const Json* node;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  // Scalars are finished here; a container gets only its opening bracket and a place on the stack,
  // and the loop below writes its members and closing bracket.
  auto begin = [&](const Json& j) {
    switch (j.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(j.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(j.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        AppendNumber(out, j.get<double>());
        return;
      case Json::value_t::string:
        AppendString(out, j.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        out.push_back('[');
        open.push_back({&j, j.cbegin()});
        return;
      case Json::value_t::object:
        out.push_back('{');
        open.push_back({&j, j.cbegin()});
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        out += "null";
        return;
    }
  };
  begin(root);
  while (!open.empty()) {
    Open& o = open.back();
    const bool object = o.node->is_object();
    if (o.next == o.node->cend()) {
      out.push_back(object ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (o.next != o.node->cbegin()) out.push_back(',');
    // The iterator moves on before the member is written, so that once a nested container is
    // closed, this one resumes at the following member.
    const Json::const_iterator member = o.next++;
    if (object) {
      AppendString(out, member.key());
      out.push_back(':');
    }
    begin(*member);  // may grow open: o is not used after
  }
}

}  // namespace

std::string Encode(const Json& j) {
  std::string out;
  EncodeTo(out, j);
  return out;
}

kx::Result<Json> ParseJson(std::string_view data) {
  try {
    return Json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::New(e.what()));
  }
}

}  // namespace orvane::kxjson

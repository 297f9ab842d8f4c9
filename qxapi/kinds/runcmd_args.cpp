#include "qxapi/kinds/runcmd_args.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include <re2/re2.h>

#include "qxapi/qxapi/errors.h"
#include "util/kxfs/path.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::kinds {
namespace {

// What rendering shows in place of a value that may hold a secret.
constexpr std::string_view kHidden = "***";

const RE2& variablePattern() {
  static const RE2 kRe("({[a-zA-Z][.0-9a-zA-Z_-]*})");
  return kRe;
}
const RE2& expressionPattern() {
  static const RE2 kRe("({.*?[^\\\\]})");
  return kRe;
}

// Every non-overlapping match of re in s, left to right.
std::vector<std::string> findAll(std::string_view s, const RE2& re) {
  std::vector<std::string> out;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&input, re, &m)) out.emplace_back(m.data(), m.size());
  return out;
}

// The distinct texts of list in order of first appearance.
std::vector<std::string> distinct(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& s : list) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::string substPairs(std::string_view input, const std::vector<std::string>& pairs) {
  std::vector<std::string_view> views(pairs.begin(), pairs.end());
  return kxstrings::SubstPairs(input, std::span<const std::string_view>(views)).first;
}

}  // namespace

kx::Result<std::string> argType::MarshalJSON() const {
  std::string out;
  kxjson::AppendString(out, t_);
  return out;
}

kxerr::Error argType::UnmarshalJSON(std::string_view data) {
  std::string s;
  if (auto err = qxapi::DecodeJson(data, s)) return err;
  for (std::string_view known :
       {kArgString, kArgStringRef, kArgVariableRef, kArgWorkdirPath, kArgExecutableRef, kArgExpressionRef}) {
    if (s == known) {
      t_ = std::move(s);
      return {};
    }
  }
  return kxerr::Newf("argument type {} is not supported by controller", kxfmt::Quote(s));
}

qxapi::JsonFieldList<RunCommandArgV1> JsonFields(const RunCommandArgV1*) {
  return qxapi::JsonFieldsOf<RunCommandArgV1>(qxapi::JsonField(&RunCommandArgV1::type, "type"),
                                              qxapi::JsonField(&RunCommandArgV1::value, "value"),
                                              qxapi::JsonField(&RunCommandArgV1::exec_path, "execPath,omitempty"));
}

void to_json(kxjson::Json& j, const RunCommandArgV1& a) {
  std::string out;
  if (auto err = qxapi::EncodeJsonValue(out, a)) throw kxjson::TextError(err);
  auto parsed = kxjson::ParseJson(out);
  if (!parsed) throw kxjson::TextError(parsed.error());
  j = std::move(*parsed);
}

void from_json(const kxjson::Json& j, RunCommandArgV1& a) {
  if (auto err = qxapi::DecodeJson(kxjson::Encode(j), a)) throw kxjson::TextError(err);
}

qxapi::JsonFieldList<RunCommandOptionsV1> JsonFields(const RunCommandOptionsV1*) {
  using O = RunCommandOptionsV1;
  return qxapi::JsonFieldsOf<O>(
      qxapi::JsonField(&O::queue_name, "queueName"), qxapi::JsonField(&O::error_lines, "errorLines"),
      qxapi::JsonField(&O::skip_exit_code_check, "skipExitCodeCheck"),
      qxapi::JsonField(&O::allow_exit_codes, "allowExitCodes,omitempty"), qxapi::JsonField(&O::env, "env,omitempty"),
      qxapi::JsonField(&O::paths, "additionalPaths,omitempty"),
      qxapi::JsonField(&O::substitutions, "substitutions,omitempty"),
      qxapi::JsonField(&O::redirect_stdout, "redirectStdout"), qxapi::JsonField(&O::redirect_stderr, "redirectStderr"));
}

kxerr::Error RunCommandOptionsV1::validate() const {
  static const RE2 kBraced("^{[a-zA-Z][.0-9a-zA-Z_-]*}$");
  static const RE2 kBare("^[a-zA-Z][.0-9a-zA-Z_-]*$");
  std::vector<kxerr::Error> problems;
  for (const auto& [name, key] : substitutions) {
    if (!RE2::FullMatch(name, kBraced) && !RE2::FullMatch(name, kBare)) {
      problems.push_back(kxerr::Newf(
          "variable {} in 'RunCommandOptionsV1.substitutions' has incorrect name. The variable name must match {}",
          kxfmt::Quote(name), kxfmt::Quote(kBraced.pattern())));
    }
    if (key.empty()) {
      problems.push_back(
          kxerr::Newf("variable {} in 'RunCommandOptionsV1.substitutions' refers to empty key", kxfmt::Quote(name)));
    }
  }
  return kxerr::JoinList(problems);
}

kx::Result<std::string> String(const kxjson::Json& v) {
  if (v.is_number_float()) return fmt::format("{:.6f}", v.get<double>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  return kx::Err(kxerr::Wrapf(kxerr::New("unknown value"), "cannot convert value '{}' to string", kHidden));
}

kxjson::Json FromString(std::string_view s) {
  const std::string text(s);
  const bool blankFirst = !text.empty() && std::isspace(static_cast<unsigned char>(text.front()));
  if (!text.empty() && !blankFirst) {
    errno = 0;
    char* end = nullptr;
    long long i = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end == text.c_str() + text.size()) return static_cast<int64_t>(i);
    // Hexadecimal floats need their binary exponent, as in the texts of
    // the language the templates are written in.
    const bool hex = text.find_first_of("xX") != std::string::npos;
    if (!hex || text.find_first_of("pP") != std::string::npos) {
      end = nullptr;
      double f = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size()) return f;
    }
  }
  static const std::set<std::string_view> kTrue = {"t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(s)) return true;
  if (kFalse.contains(s)) return false;
  return text;
}

kx::Result<std::string> substVariables(
    std::string_view value, const std::function<kx::Result<std::string>(const std::string& match)>& resolve) {
  std::vector<std::string> pairs;
  for (const std::string& match : distinct(findAll(value, variablePattern()))) {
    auto v = resolve(match);
    if (!v) return kx::Err(v.error());
    pairs.push_back(match);
    pairs.push_back(std::move(*v));
  }
  pairs.emplace_back("\\}");
  pairs.emplace_back("}");
  return substPairs(value, pairs);
}

kx::Result<std::string> substExpressions(std::string_view value, const kxexpr::Variables& vars) {
  static const std::vector<std::string> kUnescape = {"\\{", "{", "\\}", "}"};
  std::vector<std::string> pairs;
  for (const std::string& match : distinct(findAll(value, expressionPattern()))) {
    std::string unescaped = substPairs(match, kUnescape);
    std::string expr = unescaped.substr(1, unescaped.size() - 2);
    auto wrapEval = [&](const kxerr::Error& err) {
      return kxerr::Wrapf(err, "cannot evaluate expr expression: {}", kxfmt::Quote(expr));
    };
    auto program = kxexpr::Compile(expr);
    if (!program) return kx::Err(wrapEval(program.error()));
    auto result = kxexpr::Evaluate(*program, vars);
    if (!result) return kx::Err(wrapEval(result.error()));
    auto text = String(*result);
    if (!text) {
      return kx::Err(kxerr::Wrapf(text.error(), "expression {} evaluated to non-string result '{}' with type {}",
                                  kxfmt::Quote(expr), kHidden, kxexpr::Kind(*result)));
    }
    pairs.push_back(match);
    pairs.push_back(std::move(*text));
  }
  return substPairs(substPairs(value, pairs), kUnescape);
}

namespace {

// The text a substitution rule's reference key stands for: a reference of
// the refs map, else a named path of the working directory.
std::pair<std::string, bool> anyRefValue(std::string_view root, const std::optional<std::vector<WorkdirFilePath>>& paths,
                                         const RunCommandRefsV1& refs, const std::string& key) {
  if (auto v = refs.AnyValue(root, key); v.second) return v;
  auto [p, found] = SelectWorkdirFilePath(paths, key);
  return {p.Path, found};
}

kxerr::Error refValueNotFound(const std::string& variable, const std::string& key, const RunCommandRefsV1& refs) {
  return kxerr::Newf("value for variable {} not found in RunCommand 'refs' map (ref key {}) for refs: {}",
                     kxfmt::Quote(variable), kxfmt::Quote(key), refs.Describe());
}

}  // namespace

kx::Result<std::string> RunCommandArgV1::Render(std::string_view root,
                                                const std::optional<std::vector<WorkdirFilePath>>& paths,
                                                const RunCommandRefsV1& refs,
                                                const std::map<std::string, std::string>& substitutions,
                                                const Secrets* secrets, const EnvMap* env,
                                                const ComputeLimitsInfo* limits) const {
  if (type == kArgString) return value;
  if (type == kArgStringRef) {
    auto [text, found] = refs.StringValue(value);
    if (!found) {
      return kx::Err(
          kxerr::Newf("string with key {} not found in refs map of RunCommand resource", kxfmt::Quote(value)));
    }
    return text;
  }
  if (type == kArgVariableRef) {
    constexpr std::string_view kSecretPrefix = "{secrets.";
    return substVariables(value, [&](const std::string& match) -> kx::Result<std::string> {
      if (match.starts_with(kSecretPrefix)) {
        std::string name = match.substr(kSecretPrefix.size(), match.size() - kSecretPrefix.size() - 1);
        auto it = secrets ? secrets->find(name) : Secrets::const_iterator();
        if (!secrets || it == secrets->end()) {
          return kx::Err(kxerr::Newf("secret {} is not found", kxfmt::Quote(name)));
        }
        return it->second;
      }
      auto rule = substitutions.find(match);
      if (rule == substitutions.end()) {
        return kx::Err(kxerr::Newf("variable {} is not defined in 'RunCommandOptionsV1.substitutions'",
                                   kxfmt::Quote(match)));
      }
      auto [text, found] = anyRefValue(root, paths, refs, rule->second);
      if (!found) return kx::Err(refValueNotFound(match, rule->second, refs));
      return text;
    });
  }
  if (type == kArgWorkdirPath) {
    auto [p, found] = SelectWorkdirFilePath(paths, value);
    if (!found) {
      return kx::Err(kxerr::Newf("path with key {} not found in paths map of working directory", kxfmt::Quote(value)));
    }
    return p.Path;
  }
  if (type == kArgExecutableRef) {
    if (auto [dir, found] = refs.PackagePath(root, value); found) {
      return exec_path.empty() ? dir : kxfs::Join(dir, exec_path);
    }
    if (auto [exe, found] = refs.Executable(value); found) return kxfs::Join(kxfs::Join(root, exe.Path()), exec_path);
    return kx::Err(kxerr::Newf("executable {} not found in refs map of RunCommand resource", kxfmt::Quote(value)));
  }
  if (type == kArgExpressionRef) {
    kxexpr::Variables vars;
    kxjson::Json secretsMap = kxjson::Json::object();
    if (secrets) {
      for (const auto& [k, v] : *secrets) secretsMap[k] = v;
    }
    vars["secrets"] = std::move(secretsMap);
    vars["system"] = ToMap(limits).value_or(kxjson::Json::object());
    kxjson::Json envMap = kxjson::Json::object();
    if (env) {
      for (const auto& [k, v] : *env) envMap[k] = FromString(v);
    }
    vars["env"] = std::move(envMap);
    for (const auto& [name, key] : substitutions) {
      auto [text, found] = anyRefValue(root, paths, refs, key);
      if (!found) return kx::Err(refValueNotFound(name, key, refs));
      if (name == "env" || name == "secrets" || name == "system") {
        return kx::Err(kxerr::Newf(
            "'env', 'secrets' and 'system' substitution rules are reserved for system needs because they provide "
            "access to appropriate groups of values. Rename {} key in substitution rule",
            kxfmt::Quote(name)));
      }
      vars[name] = std::move(text);
    }
    return substExpressions(value, vars);
  }
  return kx::Err(kxerr::Newf("unknown argument type {}", kxfmt::Quote(type.String())));
}

}  // namespace orvane::kinds

// The typed arguments of a run command (its command, arguments, environment
// values and extra search-path entries), the options record with its
// substitution rules, and the rendering of an argument into its final text.
// The command runner renders every run command before it starts it; the
// workflow templates create the argument and options resources.
//
// Rendering puts secret values only into the texts it returns: no error
// text of this file holds a secret or an environment value.
// Thread safety: everything is a function of its arguments, which are only
// read, so one record may be rendered from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/runcmd_refs.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/json_record.h"
#include "util/kxerr/kxerr.h"
#include "util/kxexpr/kxexpr.h"
#include "util/kxjson/json.h"

namespace orvane::kinds {

// The kind of an argument. Read from JSON only as one of the six texts
// below ("argument type %q is not supported by controller" for another
// text); written as its text.
class argType {
 public:
  argType() = default;
  explicit argType(std::string t) : t_(std::move(t)) {}
  const std::string& String() const { return t_; }
  friend bool operator==(const argType& a, std::string_view b) { return a.t_ == b; }
  friend bool operator==(const argType&, const argType&) = default;

  kx::Result<std::string> MarshalJSON() const;
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);

 private:
  std::string t_;
};

inline constexpr std::string_view kArgString = "string";
inline constexpr std::string_view kArgStringRef = "stringRef";
inline constexpr std::string_view kArgVariableRef = "variableRef";
inline constexpr std::string_view kArgWorkdirPath = "workdirPath";
inline constexpr std::string_view kArgExecutableRef = "executableRef";
inline constexpr std::string_view kArgExpressionRef = "expressionRef";

// Secrets by name, and an environment by variable name.
using Secrets = std::map<std::string, std::string>;
using EnvMap = std::map<std::string, std::string>;

// One argument: {"type", "value", "execPath" (left out when empty)}.
struct RunCommandArgV1 {
  argType type;
  std::string value;
  std::string exec_path;  // for executableRef: the path inside the executable or package

  // The argument's final text. root is the runner's directory of installed
  // software ("/" in a dry run); paths, refs and substitutions come from the
  // run command; secrets, env and limits may be absent (null). Secrets
  // reach only "{secrets.NAME}" variables and the expressions' "secrets".
  kx::Result<std::string> Render(std::string_view root, const std::optional<std::vector<WorkdirFilePath>>& paths,
                                 const RunCommandRefsV1& refs, const std::map<std::string, std::string>& substitutions,
                                 const Secrets* secrets, const EnvMap* env, const ComputeLimitsInfo* limits) const;
};

qxapi::JsonFieldList<RunCommandArgV1> JsonFields(const RunCommandArgV1*);
// The JSON library's form, which StringOr of an argument goes through.
void to_json(kxjson::Json& j, const RunCommandArgV1& a);
void from_json(const kxjson::Json& j, RunCommandArgV1& a);

// The data of a "run-command/options" value.
struct RunCommandOptionsV1 {
  std::string queue_name;                     // "queueName"; empty: the runner's default queue
  int64_t error_lines = 0;                    // "errorLines": last log lines put into a failure
  bool skip_exit_code_check = false;          // "skipExitCodeCheck"
  std::vector<int64_t> allow_exit_codes;      // "allowExitCodes", left out when empty
  std::map<std::string, kxjson::StringOr<RunCommandArgV1>> env;  // "env": a literal or an argument
  std::vector<RunCommandArgV1> paths;         // "additionalPaths": put in front of the search path
  std::map<std::string, std::string> substitutions;  // "substitutions": rule name to reference key
  std::string redirect_stdout;                // "redirectStdout"
  std::string redirect_stderr;                // "redirectStderr"

  // Every problem of the substitution rules, one per line; none when sound.
  [[nodiscard]] kxerr::Error validate() const;
};

qxapi::JsonFieldList<RunCommandOptionsV1> JsonFields(const RunCommandOptionsV1*);

// The text of an expression's result: a float with six decimals, an
// integer in decimal, a text unchanged, a boolean as "true"/"false";
// anything else fails with "cannot convert value '***' to string: unknown
// value" (the value itself is not shown: it may hold a secret).
kx::Result<std::string> String(const kxjson::Json& v);

// An environment value as expressions see it: a 64-bit integer, else a
// float, else a boolean (t, T, TRUE, true, True and the f forms), else the
// text.
kxjson::Json FromString(std::string_view s);

// Variable substitution of a "variableRef" template: every distinct
// {name} resolved once through resolve, in order of first appearance (the
// first failure is returned), then one pass replacing them and every \} by }.
kx::Result<std::string> substVariables(
    std::string_view value, const std::function<kx::Result<std::string>(const std::string& match)>& resolve);

// Expression rendering of an "expressionRef" template over vars.
kx::Result<std::string> substExpressions(std::string_view value, const kxexpr::Variables& vars);

}  // namespace orvane::kinds

/*
 * Checks lines of JSON against the events schema by running a Python script that uses the
 * jsonschema module. schema_violations finds an interpreter, hands it the script and the schema's
 * path, feeds the lines through standard input and reduces the outcome to one string. Empty means
 * that every line is valid; anything else is text for the test to show, be it violations, a
 * missing tool, a timeout or an unexpected exit.
 */
#include "json_schema_check.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "program_run.hpp"

namespace dovetel::test {

namespace {

// Exits 0 when every line is valid, 1 with the violations, 3 when the
// jsonschema module is missing. A line that breaks a oneOf is told by the
// errors of the one branch its "event" names, not by the whole object.
constexpr std::string_view kCheckScript = R"py(
import json
import sys

try:
    import jsonschema
except ImportError as error:
    print("python3 has no jsonschema module (package python3-jsonschema): %s" % error)
    sys.exit(3)

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
try:
    jsonschema.Draft202012Validator.check_schema(schema)
except jsonschema.exceptions.SchemaError as error:
    print("the schema itself: %s" % error.message)
    sys.exit(1)
validator = jsonschema.Draft202012Validator(schema)


def messages(error, instance):
    if error.validator == "oneOf" and isinstance(instance, dict):
        event = instance.get("event")
        for index, branch in enumerate(error.validator_value):
            if isinstance(event, str) and branch.get("$ref", "").endswith("/" + event):
                return [m for e in error.context if e.relative_schema_path[0] == index
                        for m in messages(e, instance)]
        return ["matches none of the kinds of event"]
    where = "/".join(str(p) for p in error.absolute_path)
    return [(where + ": " if where else "") + error.message]


lines = sys.stdin.buffer.read().split(b"\n")
if lines and lines[-1] == b"":
    lines.pop()
found = []
for number, raw in enumerate(lines, 1):
    try:
        instance = json.loads(raw.decode("utf-8"))
    except ValueError as error:
        found.append("line %d: not JSON in UTF-8: %s" % (number, error))
        continue
    for error in sorted(validator.iter_errors(instance), key=lambda e: str(list(e.path))):
        for message in messages(error, instance):
            found.append("line %d: %s" % (number, message))
sys.stdout.buffer.write("".join(m + "\n" for m in found).encode("utf-8"))
sys.exit(1 if found else 0)
)py";

// python3 on the test's PATH; empty when there is none.
std::string find_python() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    // Without a colon find returns npos, and substr then takes all that is left.
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry stands for the current directory, so "/bin::/usr/bin" tries ./python3 second.
    const std::string candidate = std::string(dir.empty() ? "." : dir) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string schema_violations(const std::string& json_lines) {
  const std::string python = find_python();
  if (python.empty()) {
    return "python3 is missing (package python3): the events cannot be checked against their "
           "schema";
  }
  ProgramOptions options;
  options.program = python;
  // With -c, sys.argv[0] is "-c" itself, so the script finds the schema's path in sys.argv[1].
  options.args = {"-c", std::string(kCheckScript), DOVETEL_EVENTS_SCHEMA};
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"},
                         {"PYTHONDONTWRITEBYTECODE", "1"}};
  if (const char* path = std::getenv("PATH")) options.environment["PATH"] = path;
  // Python looks under HOME for modules installed for the user alone, and jsonschema may be one of
  // them.
  if (const char* home = std::getenv("HOME")) options.environment["HOME"] = home;
  options.input = json_lines;
  ProgramRun check(std::move(options));
  const ProgramResult result = check.finish(30000);
  if (result.timed_out) return "the schema check did not end within 30 s";
  if (result.status == 0 && result.out.empty()) return "";
  // Python also exits with 1 on an uncaught exception, but then the traceback goes to standard
  // error. Asking for output on standard out keeps such a crash from passing as a list of
  // violations; it falls through to the last return, which adds the error text.
  if ((result.status == 1 || result.status == 3) && !result.out.empty()) return result.out;
  return "the schema check with " + python + " ended with status " +
         std::to_string(result.status) + ": " + result.out + result.err;
}

}  // namespace dovetel::test

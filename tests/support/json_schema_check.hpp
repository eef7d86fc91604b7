// Checks lines of the program's JSON events against their schema,
// front/dovetel-events.schema.json, with Python's jsonschema module in a
// child process.
#pragma once

#include <string>

namespace dovetel::test {

// Validates every line of `json_lines` (JSON Lines: one object a line; an
// empty last line is no line) against the events' schema, after checking
// the schema itself against draft 2020-12. Returns one line per violation,
// "line N: message", or "" when every line is valid. When python3 or its
// jsonschema module is missing, or the check cannot run, a text that says
// so: never "".
std::string schema_violations(const std::string& json_lines);

}  // namespace dovetel::test

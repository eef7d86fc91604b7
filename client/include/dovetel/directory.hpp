// The directory: the own details a session publishes, and the names of the
// country codes that extended details carry.
#pragma once

#include <cstdint>

namespace dovetel {

struct OwnInfo {
  const char* nick = "";
  const char* first_name = "";
  const char* last_name = "";
  const char* email = "";
  std::int8_t auth_flag = 0;
};

struct CountryEntry {
  const char* name;
  std::uint16_t code;
};

// The country of a code: the first row that has it, "Not entered" for
// 65535, "N/A" for any other code.
const char* country_name(int code);

}  // namespace dovetel

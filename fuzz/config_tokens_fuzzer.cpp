// The configuration file's tokens on any bytes, read through a memory
// stream as the program reads ~/.dovetelrc. Whatever is accepted leaves
// settings the program can use: a password of at most 11 characters that
// ends in its zero byte, a port from 1 to 65535, a quiet period from 0 to
// 120 seconds, a run's time-out above 0 and at most a day. The same bytes
// also go to the parsers of the -w, --timeout and -s option values.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fuzz_input.hpp"
#include "settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dovetel::fuzz::fail;
  static char empty = 0;
  std::FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r")
                           : fmemopen(&empty, 1, "r");
  if (in == nullptr) fail("fmemopen");
  if (size == 0) std::fgetc(in);
  dovetel::front::SenderSettings settings;
  const auto refused = dovetel::front::apply_config_tokens(in, settings);
  std::fclose(in);
  if (refused && refused->empty()) fail("a refusal without a reason");
  if (settings.password.back() != '\0') fail("the password lost its zero byte");
  if (std::strlen(settings.password.data()) > dovetel::front::kMaxPassword) {
    fail("a password longer than the buffer allows");
  }
  if (settings.server_port < 1 || settings.server_port > 65535) fail("a port outside 1..65535");
  if (settings.quiet_period &&
      (settings.quiet_period->count() < 0 || *settings.quiet_period > dovetel::front::kMaxQuietPeriod)) {
    fail("a quiet period outside 0..120 s");
  }
  if (settings.timeout && (settings.timeout->count() <= 0 ||
                           *settings.timeout > dovetel::front::kMaxRunTimeout)) {
    fail("a run's time-out outside (0, 86400] s");
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto period = dovetel::front::parse_quiet_period(text)) {
    if (period->count() < 0 || *period > dovetel::front::kMaxQuietPeriod) {
      fail("-w accepted a quiet period outside 0..120 s");
    }
  }
  if (const auto timeout = dovetel::front::parse_run_timeout(text)) {
    if (timeout->count() <= 0 || *timeout > dovetel::front::kMaxRunTimeout) {
      fail("--timeout accepted a time-out outside (0, 86400] s");
    }
    if (dovetel::front::parse_run_timeout(dovetel::front::seconds_text(*timeout)) != timeout) {
      fail("a time-out that does not read back as it is shown");
    }
  }
  if (const auto address = dovetel::front::parse_server_address(text)) {
    if (address->host.empty()) fail("-s accepted an empty host");
    if (address->port && (*address->port < 1 || *address->port > 65535)) {
      fail("-s accepted a port outside 1..65535");
    }
  }
  return 0;
}

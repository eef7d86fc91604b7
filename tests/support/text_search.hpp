// Searching what the programs printed and what the server sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovetel::test {

// How many times needle occurs in text, not overlapping.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The text of a stored message packet (command 220): from its 20th byte to
// its zero byte or its end.
inline std::string stored_text(const std::vector<std::uint8_t>& packet) {
  std::string text;
  for (std::size_t i = 20; i < packet.size() && packet[i] != 0; ++i) {
    text.push_back(static_cast<char>(packet[i]));
  }
  return text;
}

}  // namespace dovetel::test

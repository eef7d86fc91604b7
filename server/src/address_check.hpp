// Address validation for logins while the password checks are busy, in the
// manner of QUIC's Retry: a login from an address that has not shown that
// it receives what the server sends is answered with a small packet of a
// command clients do not know, which they acknowledge and otherwise
// ignore. Its number is a keyed hash of the address and the time, so the
// server keeps nothing per challenge; an acknowledgement naming it marks
// the address as checked for a while, and the login that waited is acted
// on then. A forger sending logins from addresses it does not own never
// sees the number, so its logins never reach the password checks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "endpoint.hpp"
#include "outgoing.hpp"

namespace dovetel::server {

class AddressCheck {
 public:
  // The command of the challenge packet: not one a client handles.
  static constexpr std::uint16_t kCommand = 600;  // 0x0258
  // A challenge's number changes every kEpoch; an answer to the current or
  // the previous one counts.
  static constexpr auto kEpoch = std::chrono::seconds(10);
  // How long an answered address counts as checked.
  static constexpr auto kCheckedFor = std::chrono::minutes(2);
  // Checked addresses remembered; past this the expired ones go, and if
  // none has expired, all of them (their clients are asked again).
  static constexpr std::size_t kMaxChecked = 16384;
  // Logins kept while their address is asked, one per address; past this
  // the oldest goes (its client sends its login again).
  static constexpr std::size_t kHeldLogins = 1024;

  AddressCheck();

  // The challenge number for this address now.
  std::uint16_t challenge(const Endpoint& from, Clock::time_point now) const;
  // Whether an acknowledgement of number from this address answers a
  // challenge; if so the address counts as checked from now on.
  bool answered(const Endpoint& from, std::uint16_t number, Clock::time_point now);
  bool checked(const Endpoint& from, Clock::time_point now) const;

  // Keeps a login datagram until its address answers (replacing an earlier
  // one from the same address), and hands it back, once, when it does.
  void hold(const Endpoint& from, const std::uint8_t* data, std::size_t size);
  // The login held for this address (empty when none); taken out.
  std::vector<std::uint8_t> take_held(const Endpoint& from);

 private:
  std::uint16_t number(const Endpoint& from, std::int64_t epoch) const;

  std::array<unsigned char, 16> key_{};
  Clock::time_point start_;
  // Both by the exact address and port: a check proves that this one
  // receives, and a held login is that one client's.
  std::unordered_map<Endpoint, Clock::time_point, EndpointHash> checked_;  // until
  std::unordered_map<Endpoint, std::vector<std::uint8_t>, EndpointHash> held_;
  std::deque<Endpoint> held_order_;  // the addresses of held_, oldest first
};

}  // namespace dovetel::server

// The figures of dovetel-server-load. Each runs against a server of its own,
// started for it on a fresh state directory, and prints its lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dovetel::bench {

struct LoadSettings {
  std::string server;                    // the dovetel-server binary
  std::vector<std::string> server_args;  // given to every server started
  std::string work_dir;                  // each server's state directory and log go here
  std::string password;                  // every account's; never printed
  std::string wrong_password;

  // a, f: sessions logging in (MD5-crypt accounts), logins unanswered at a
  // time, and accounts with the server's own hash logging in separately.
  std::size_t sessions = 10000;
  std::size_t login_window = 32;
  std::size_t yescrypt_logins = 8;
  // b, c: sender/recipient pairs, messages unacknowledged per sender,
  // messages relayed online and stored, the length of their texts, and how
  // many times relay and floor are measured in turn (the median of the
  // rounds' ratios counts).
  std::size_t pairs = 2;
  std::size_t window = 32;
  std::size_t messages = 20000;
  std::size_t stored = 10000;
  std::size_t text_length = 100;
  std::size_t rounds = 7;
  // d: clients, packets each sends per second, wrong-password logins per
  // second, and the length of each phase (without, then with the attack).
  std::size_t latency_clients = 20;
  double latency_rate = 10;
  double attack_rate = 50;
  double phase_seconds = 5;
  // e: messages stored for each account whose login is forged.
  std::size_t backlog = 1000;
  // g: accounts with the server's own hash that log in again and again, and
  // how many times each does so without the login cache and with it.
  std::size_t cost_accounts = 4;
  std::size_t cold_logins = 20;
  std::size_t cached_logins = 500;
  // h: real logins in a row while wrong-password logins for random UINs
  // come blind, flood_rate a second from flood_sockets addresses, the first
  // after flood_warmup seconds of the flood alone; then all that again
  // while busy_processes processes spin on the processors (0: not again).
  std::size_t flood_logins = 8;
  double flood_rate = 300;
  std::size_t flood_sockets = 256;
  double flood_warmup = 2;
  std::size_t busy_processes = 2;
};

// A new, empty state directory named name under settings.work_dir.
std::string fresh_state_dir(const LoadSettings& settings, const char* name);

// a and f: logins per second, and the server's resident memory before the
// logins and with every session logged in; then logins per second for
// accounts with the server's own password hash.
void measure_logins_and_memory(const LoadSettings& settings);
// b: messages relayed online per second, against a bare forwarding loop.
void measure_relay(const LoadSettings& settings);
// c: messages stored for offline users per second.
void measure_stored(const LoadSettings& settings);
// d: acknowledgement latency of busy clients, without and with a stream of
// wrong-password logins.
void measure_latency(const LoadSettings& settings);
// e: bytes the server sends to unauthenticated and forged senders against
// the bytes they send.
void measure_amplification(const LoadSettings& settings);
// g: what a login costs the server with and without the login cache, the
// same accounts logging in again and again.
void measure_login_cost(const LoadSettings& settings);
// h: how long real logins wait while a flood of forged wrong-password
// logins keeps the password checks busy, on a quiet and on a busy machine.
void measure_logins_under_flood(const LoadSettings& settings);

}  // namespace dovetel::bench

// What a session knows of the client sequence numbers it has acted on, so
// that a copy of a packet is acknowledged again and not acted on twice, and
// nothing a forger sends can make a real packet pass for a copy.
//
// The packets carry no secret: anyone who knows a client's address, port and
// UIN can send packets under its numbers, and the numbers are easy to guess.
// So a packet is taken for a copy only when its number was acted on and its
// bytes are those of a packet acted on under that number (a keyed
// fingerprint of the whole datagram; a client sends a copy byte for byte).
// A packet under a number already used but with other bytes is acted on as
// new. For each number the fingerprints of the first two different packets
// acted on are kept, so that a forged packet sent before the real one or
// after it does not make the real one's copy be acted on again; it takes two
// forgeries under that very number ahead of the real packet, and a lost
// acknowledgement, to make a copy be acted on twice (a duplicate, never a
// loss).
//
// Besides those exact records (the last few hundred numbers), one bit per
// number behind the highest tells which were acted on at all. A number whose
// exact record is gone, but which was acted on or is too old to tell, is
// neither acted on nor acknowledged: the client sends it again and in the
// end reports it not confirmed, which is true of what it knows. A number far
// ahead of the highest is not one a client sends; it is dropped, so that
// one datagram cannot move the record on.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace dovetel::server {

// A keyed 32-bit fingerprint of a datagram: SipHash-2-4 under a random key
// of this process, so that nobody can make two datagrams share one on
// purpose.
class PacketFingerprint {
 public:
  PacketFingerprint() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    crypto_shorthash_keygen(key_.data());
  }
  std::uint32_t operator()(const std::uint8_t* data, std::size_t size) const {
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, data, size, key_.data());
    std::uint32_t print = 0;
    std::memcpy(&print, out, sizeof print);
    return print;
  }

 private:
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key_{};
};

class SequenceRecord {
 public:
  // Numbers behind the highest whose bit is kept.
  static constexpr unsigned kWindow = 2048;
  // A number further ahead of the highest than this is not plausible: a
  // client has at most a few dozen packets unacknowledged, and the server
  // would have to miss a thousand of them in a row.
  static constexpr unsigned kMaxAhead = 1024;
  // Exact records: a session starts with room for kFirstRecords numbers and
  // grows once to kMaxRecords after as many packets, so that a quiet session
  // stays small.
  static constexpr unsigned kFirstRecords = 32;
  static constexpr unsigned kMaxRecords = 256;
  static_assert(kMaxAhead + kMaxRecords <= kWindow);

  enum class Verdict {
    fresh,       // act on it
    copy,        // acted on before: acknowledge it again, nothing else
    unknown,     // its record is gone: neither act on it nor acknowledge it
    implausible  // far ahead of every number seen: drop it
  };

  Verdict classify(std::uint16_t n, std::uint32_t print) const {
    if (!started_) return Verdict::fresh;
    const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(n - highest_));
    if (ahead > 0) return ahead > static_cast<int>(kMaxAhead) ? Verdict::implausible : Verdict::fresh;
    if (const Record* r = record_of(n)) {
      return r->first == print || r->last == print ? Verdict::copy : Verdict::fresh;
    }
    const int behind = -static_cast<int>(ahead);
    if (behind < static_cast<int>(kWindow) && !bit(n)) return Verdict::fresh;
    return Verdict::unknown;
  }

  // The session's first number, the login's: later numbers are measured
  // from it. (A copy of the login is recognised by the login itself.)
  void start_at(std::uint16_t n) {
    started_ = true;
    highest_ = n;
    set(n);
  }

  // n was acted on (or will be, with its acknowledgement waiting).
  void mark(std::uint16_t n, std::uint32_t print) {
    if (records_.empty()) records_.resize(kFirstRecords);
    if (!started_) {
      started_ = true;
      highest_ = n;
      set(n);
      record(n, print);
      return;
    }
    const auto ahead = static_cast<std::int16_t>(static_cast<std::uint16_t>(n - highest_));
    if (ahead > 0) {
      // The window moves on: the numbers it passes over are not acted on.
      if (static_cast<unsigned>(ahead) >= kWindow) {
        bits_.fill(0);
      } else {
        for (std::uint16_t k = 1; k <= static_cast<std::uint16_t>(ahead); ++k) {
          clear(static_cast<std::uint16_t>(highest_ + k));
        }
      }
      highest_ = n;
    }
    if (-static_cast<int>(ahead) < static_cast<int>(kWindow)) set(n);
    record(n, print);
  }

  // Takes back a mark, so that n counts as new again: for a packet whose
  // effect was undone.
  void forget(std::uint16_t n) {
    if (!started_) return;
    const auto behind = -static_cast<int>(
        static_cast<std::int16_t>(static_cast<std::uint16_t>(n - highest_)));
    if (behind >= 0 && behind < static_cast<int>(kWindow)) clear(n);
    if (Record* r = record_of(n)) r->used = false;
  }

 private:
  struct Record {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint16_t number = 0;
    bool used = false;
  };

  const Record* record_of(std::uint16_t n) const {
    if (records_.empty()) return nullptr;
    const Record& r = records_[n % records_.size()];
    return r.used && r.number == n ? &r : nullptr;
  }
  Record* record_of(std::uint16_t n) {
    return const_cast<Record*>(static_cast<const SequenceRecord*>(this)->record_of(n));
  }

  void record(std::uint16_t n, std::uint32_t print) {
    if (++marked_ == kFirstRecords && records_.size() < kMaxRecords) grow();
    Record& r = records_[n % records_.size()];
    if (r.used && r.number == n) {
      // Another packet under a number already used: the first two different
      // ones are kept.
      if (r.last == r.first) r.last = print;
      return;
    }
    // A slot keeps the newer of two numbers: a forged number ahead of the
    // real ones is not pushed out by them before the real one under it
    // comes (and is then told apart by its bytes).
    if (r.used && static_cast<std::int16_t>(static_cast<std::uint16_t>(n - r.number)) < 0) return;
    r = Record{print, print, n, true};
  }

  void grow() {
    std::vector<Record> larger(kMaxRecords);
    for (const Record& r : records_) {
      if (r.used) larger[r.number % kMaxRecords] = r;  // distinct before, distinct now
    }
    records_.swap(larger);
  }

  bool bit(std::uint16_t n) const { return (bits_[(n % kWindow) / 8] >> (n % 8)) & 1u; }
  void set(std::uint16_t n) { bits_[(n % kWindow) / 8] |= static_cast<std::uint8_t>(1u << (n % 8)); }
  void clear(std::uint16_t n) {
    bits_[(n % kWindow) / 8] &= static_cast<std::uint8_t>(~(1u << (n % 8)));
  }

  std::array<std::uint8_t, kWindow / 8> bits_{};
  std::vector<Record> records_;  // by number % size
  std::uint32_t marked_ = 0;
  std::uint16_t highest_ = 0;
  bool started_ = false;
};

}  // namespace dovetel::server

// What a session does over time: packets awaiting acknowledgement sent again
// and given up, the round trip measured, keep-alives sent.
#pragma once

#include <cstdint>

#include "dovetel/wire.hpp"
#include "session_state.hpp"

namespace dovetel::detail {

// The session's clock.
Clock::time_point now(const SessionState& s);

// Whether acknowledged sending tracks packets of this command: everything
// the server acknowledges, except keep-alives (the next one follows anyway)
// and the logout (after it the server knows the client no more).
bool is_tracked(std::uint16_t command);

// Puts a packet that has just gone out (or failed to) into the in-flight
// table, due again after the current time-out.
void track(SessionState& s, const PacketWriter& packet, std::uint16_t command,
           std::uint16_t sequence, Operation operation, std::uint64_t tag);
// The same for a registration request: sent again at a fixed interval, and
// settled by its answer, not by an acknowledgement.
void track_registration(SessionState& s, const PacketWriter& packet, std::uint16_t sequence,
                        std::uint64_t tag);

// The server acknowledged client packet `sequence`: when it was in flight,
// it leaves the table, its round trip is measured and on_acked is called.
void note_acknowledgement(SessionState& s, std::uint16_t sequence);
// The answer to a registration arrived: the UIN becomes the own one, and
// on_registered and on_acked report it.
void note_registered(SessionState& s, Uin uin);

// Sends again what is due, gives up what was sent max_attempts times, and
// sends the keep-alive when it is due.
void run_timers(SessionState& s);

// When run_timers has something to do next; Clock::time_point::max() when
// nothing is pending.
Clock::time_point next_deadline(const SessionState& s);

// A login reply arrived: keep-alives start from now.
void start_keep_alive(SessionState& s);

}  // namespace dovetel::detail

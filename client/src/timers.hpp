// What a session does over time: packets awaiting acknowledgement sent again
// and given up, the round trip measured, keep-alives sent.
#pragma once

#include <cstdint>

#include "dovetel/client.hpp"
#include "dovetel/wire.hpp"

namespace dovetel::detail {

// The session's clock.
Clock::time_point now(const ClientSession& s);

// Whether acknowledged sending tracks packets of this command: everything
// the server acknowledges, except keep-alives (the next one follows anyway)
// and the logout (after it the server knows the client no more).
bool is_tracked(std::uint16_t command);

// Puts a packet that has just gone out (or failed to) into the in-flight
// table, due again after the current time-out.
void track(ClientSession& s, const PacketWriter& packet, std::uint16_t command,
           std::uint16_t sequence);

// The server acknowledged client packet `sequence`: when it was in flight,
// it leaves the table, its round trip is measured and on_acked is called.
void note_acknowledgement(ClientSession& s, std::uint16_t sequence);

// Sends again what is due, gives up what was sent max_attempts times, and
// sends the keep-alive when it is due.
void run_timers(ClientSession& s);

// When run_timers has something to do next; Clock::time_point::max() when
// nothing is pending.
Clock::time_point next_deadline(const ClientSession& s);

// A login reply arrived: keep-alives start from now.
void start_keep_alive(ClientSession& s);

}  // namespace dovetel::detail

// Messages that arrive for the own user while the program runs: each is
// printed at every log level (unless -q), and appended to the inbox file
// when one is set, on disk before the server may delete it. A message that
// could not be saved, or one that under -q without an inbox nobody would
// see, is declined: the server is not told it arrived, so it stays there.
#pragma once

#include <string>

#include "dovetel/events.hpp"

namespace dovetel::front {

struct Run;

// Installs the typed message hooks of the run's session, and keeps stored
// messages on the server when nothing would show or save them.
void install_arrival_hooks(Run& run);

// Whether --from lets the sender's messages be shown: every sender's
// without it.
bool sender_shown(const Run& run, Uin from);

// What names an arriving message: "Message from 1001, 2026-12-16 13:22",
// with " (stored)" for one the server stored.
std::string arrival_head(const char* kind, Uin from, const MessageTime& time, bool stored);

// The line printed for an arriving message: kind, sender, date and time,
// and the text, its carriage return and line feed pairs (a "$" in a message
// file) shown as plain line breaks.
std::string arrival_line(const char* kind, Uin from, const MessageTime& time, bool stored,
                         const std::string& text);

}  // namespace dovetel::front

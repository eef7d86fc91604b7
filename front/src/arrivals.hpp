// Messages that arrive for the own user while the program runs: each is
// printed at every log level (unless -q), and appended to the inbox file
// when one is set, on disk before the server may delete it. When they are
// neither printed nor saved, the server keeps its stored messages.
#pragma once

#include <string>

#include "dovetel/events.hpp"

namespace dovetel::front {

struct Run;

// Installs the typed message hooks of the run's session, and keeps stored
// messages on the server when nothing would show or save them.
void install_arrival_hooks(Run& run);

// The line printed for an arriving message: kind, sender, date and time,
// and the text, its carriage return and line feed pairs (a "$" in a message
// file) shown as plain line breaks.
std::string arrival_line(const char* kind, Uin from, const MessageTime& time, bool stored,
                         const std::string& text);

}  // namespace dovetel::front

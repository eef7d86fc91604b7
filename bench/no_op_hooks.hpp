// Every hook of the session installed, each doing nothing the compiler
// could leave out, so that a benchmark pays for calling them.
#pragma once

#include <benchmark/benchmark.h>

#include "dovetel/client.hpp"

namespace dovetel::bench {

// Works on the global session and overwrites whatever hooks it had. A benchmark that needs a hook
// of its own sets it afterwards, as BM_ReceivePath_Library does with on_disconnected.
inline void install_no_op_hooks() {
  EventHooks& h = session.hooks;
  // DoNotOptimize makes the compiler produce the pointer but does not read the characters, so the
  // hook costs the same for a short text as for a long one. The hooks below treat their strings
  // the same way.
  h.on_log = [](std::time_t, std::uint8_t, const char* text) { benchmark::DoNotOptimize(text); };
  h.on_logged_in = [] {};
  h.on_disconnected = [] {};
  h.on_server_ack = [](std::uint32_t s) { benchmark::DoNotOptimize(s); };
  h.on_search_done = [] {};
  h.on_user_online = [](Uin u, StatusCode, std::uint32_t, std::uint32_t, std::uint32_t) {
    benchmark::DoNotOptimize(u);
  };
  h.on_user_offline = [](Uin u) { benchmark::DoNotOptimize(u); };
  h.on_user_status = [](Uin u, StatusCode) { benchmark::DoNotOptimize(u); };
  h.on_info_reply = [](Uin, const char* nick, const char*, const char*, const char*, std::int8_t) {
    benchmark::DoNotOptimize(nick);
  };
  // Copies the handler assigned just above, so it must stay after that assignment; placed earlier,
  // it would copy whatever on_info_reply held before.
  h.on_user_found = h.on_info_reply;
  h.on_ext_info_reply = [](Uin, const char* t1, std::uint16_t, std::int8_t, const char*,
                           std::uint16_t, std::int8_t, const char*, const char*,
                           const char*) { benchmark::DoNotOptimize(t1); };
  // One argument is enough to give the body something to keep; the others are left unnamed because
  // nothing uses them.
  h.on_message = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                    const char* text) { benchmark::DoNotOptimize(text); };
  h.on_url_message = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                        const char* url, const char*) { benchmark::DoNotOptimize(url); };
  h.on_auth_request = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         const char* nick, const char*, const char*, const char*,
                         const char*) { benchmark::DoNotOptimize(nick); };
  h.on_added = [](Uin, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint16_t,
                  const char* nick, const char*, const char*,
                  const char*) { benchmark::DoNotOptimize(nick); };
}

}  // namespace dovetel::bench

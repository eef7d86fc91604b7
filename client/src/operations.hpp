// Every operation of the library in the form that takes the state of the
// session it acts on. dovetel::Session calls them with its own state; the
// global API calls them with the default session's.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "dovetel/directory.hpp"
#include "session_state.hpp"
#include "packet.hpp"

namespace dovetel::detail {

// Session commands (commands.cpp).
Sent login(SessionState& s, StatusCode initial_status, std::uint64_t tag = 0);
Sent acknowledge(SessionState& s, std::uint16_t server_sequence);
Sent send_keep_alive(SessionState& s);
Sent confirm_old_messages(SessionState& s);
Sent send_login_followup(SessionState& s);
Sent send_contact_list(SessionState& s);
Sent send_visible_list(SessionState& s);
Sent set_status(SessionState& s, StatusCode status);
Sent send_uin_command(SessionState& s, Uin uin);
Sent logout(SessionState& s);

// Messages (messages.cpp).
// The texts are cut or refused as s.long_text says; a text message goes
// out s.unacknowledged_message_copies times without acknowledged sending.
Sent send_message(SessionState& s, Uin recipient, const char* text, std::uint64_t tag = 0);
Sent send_url(SessionState& s, Uin recipient, const char* url, const char* description,
              std::uint64_t tag = 0);
Sent grant_authorization(SessionState& s, Uin uin, std::uint64_t tag = 0);

// Directory (directory.cpp). For the two information requests `sequence`
// holds the request number after the header's; Sent::error names the
// header's number's fate all the same.
Sent request_info(SessionState& s, Uin uin, std::uint16_t& request, std::uint64_t tag = 0);
Sent request_ext_info(SessionState& s, Uin uin, std::uint16_t& request, std::uint64_t tag = 0);
Sent search_by_uin(SessionState& s, Uin uin, std::uint64_t tag = 0);
Sent search_by_names(SessionState& s, const char* email, const char* nick,
                     const char* first_name, const char* last_name, std::uint64_t tag = 0);
Sent update_own_info(SessionState& s, const OwnInfo& info, std::uint64_t tag = 0);

// Registration (registration.cpp). The request goes out four times, 2.5 s
// apart, whatever acknowledged sending is set to.
Sent send_registration(SessionState& s, const char* password, std::uint64_t tag = 0);
// The request sent once and forgotten, as the global API sends it.
Sent send_registration_request(SessionState& s, const char* password);
// The wait for the new UIN after connecting; the caller has connected. Runs
// the session (the real clock) until the answer or the give-up: only the
// answer is handled meanwhile, and a failed read is no answer. The new UIN,
// or why not: no_password or too_long for a request refused before anything
// went out, no_reply otherwise.
std::error_code register_on_connection(SessionState& s);

// Receiving (dispatch.cpp).
// One datagram, waiting for it; a read that fails, or a call with no open
// connection whose end was not reported yet, is a lost connection.
void process_incoming(SessionState& s);
void poll_incoming(SessionState& s);
// Every datagram waiting, at most `limit`, without waiting.
void process_waiting(SessionState& s, int limit);
bool is_seen(const SessionState& s, std::uint16_t sequence);
void mark_seen(SessionState& s, std::uint16_t sequence);
// Forgets a number, so that its next packet is handled as new.
void unmark_seen(SessionState& s, std::uint16_t sequence);

// Cyrillic conversion (cyrillic.cpp).
void russian_convert(SessionState& s, const char* mode, char* text);

// Contacts (contacts.cpp).
ContactEntry* find_contact(SessionState& s, Uin uin);
void set_contact_visible(SessionState& s, Uin uin);

}  // namespace dovetel::detail

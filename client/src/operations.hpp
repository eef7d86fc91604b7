// Every operation of the library in the form that takes the session it acts
// on. The global API calls them with `session`, a Session object with its
// own record.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "dovetel/client.hpp"
#include "packet.hpp"

namespace dovetel::detail {

// Session commands (commands.cpp).
Sent login(ClientSession& s, StatusCode initial_status);
Sent acknowledge(ClientSession& s, std::uint16_t server_sequence);
Sent send_keep_alive(ClientSession& s);
Sent confirm_old_messages(ClientSession& s);
Sent send_login_followup(ClientSession& s);
Sent send_contact_list(ClientSession& s);
Sent send_visible_list(ClientSession& s);
Sent set_status(ClientSession& s, StatusCode status);
Sent send_uin_command(ClientSession& s, Uin uin);
Sent logout(ClientSession& s);

// How a message text that does not fit its packet is treated.
enum class LongText { cut, refuse };

// Messages (messages.cpp).
Sent send_message(ClientSession& s, Uin recipient, const char* text, LongText long_text);
Sent send_url(ClientSession& s, Uin recipient, const char* url, const char* description,
              LongText long_text);
Sent grant_authorization(ClientSession& s, Uin uin);

// Directory (directory.cpp). For the two information requests `sequence`
// holds the request number after the header's; Sent::error names the
// header's number's fate all the same.
Sent request_info(ClientSession& s, Uin uin, std::uint16_t& request);
Sent request_ext_info(ClientSession& s, Uin uin, std::uint16_t& request);
Sent search_by_uin(ClientSession& s, Uin uin);
Sent search_by_names(ClientSession& s, const char* email, const char* nick,
                     const char* first_name, const char* last_name);
Sent update_own_info(ClientSession& s, const OwnInfo& info);

// Registration (registration.cpp).
Sent send_registration(ClientSession& s, const char* password);
// The wait for the new UIN after connecting; the caller has connected.
// When it fails, *why (if given) says why: no_password or too_long for a
// request refused before anything went out, no_reply otherwise.
RegistrationResult register_on_connection(ClientSession& s, std::error_code* why = nullptr);

// Receiving (dispatch.cpp).
// One datagram, waiting for it; a read that fails, or a call with no open
// socket whose end was not reported yet, is a lost connection.
void process_incoming(ClientSession& s);
void poll_incoming(ClientSession& s);
// Every datagram waiting, at most `limit`, without waiting.
void process_waiting(ClientSession& s, int limit);
bool is_seen(const ClientSession& s, std::uint16_t sequence);
void mark_seen(ClientSession& s, std::uint16_t sequence);
// Forgets a number, so that its next packet is handled as new.
void unmark_seen(ClientSession& s, std::uint16_t sequence);

// Cyrillic conversion (cyrillic.cpp).
void russian_convert(ClientSession& s, const char* mode, char* text);

// Contacts (session.cpp).
ContactEntry* find_contact(ClientSession& s, Uin uin);
void set_contact_visible(ClientSession& s, Uin uin);

}  // namespace dovetel::detail

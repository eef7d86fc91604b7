// One run of the program: settings, message file, login, the messages with
// a drain of the server's traffic after each, a last drain, logout.
#pragma once

namespace dovetel::front {

// Set by the on_logged_in handler once the server has accepted the login.
extern int logged_in;

// Installs the program's four hook handlers into the library.
void install_hooks();
// Waits until the login is confirmed; after 5 seconds spent waiting
// without that, ends the program.
void wait_for_login();
// Sends every entry of the message list, draining after each one.
void send_messages();
// Handles the server's datagrams until it has been silent for 5 seconds.
void getResponses();

// The whole run; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace dovetel::front

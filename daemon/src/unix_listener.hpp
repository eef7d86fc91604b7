// doveteld's UNIX socket: where scripts of the same user connect.
//
// The socket is $XDG_RUNTIME_DIR/dovetel/socket unless the daemon is given
// another path (--socket PATH). Its directory is the daemon's guard: it is
// made 0700 when missing, and refused when it is a symbolic link, not a
// directory, another user's, or open to the group or to others. Once
// checked it is used only through its descriptor (the socket is bound,
// probed and removed through /proc/self/fd/N/NAME), so that it cannot be
// swapped for another between the check and the use.
//
// The socket file is made 0600: bind makes it with the mode the umask
// leaves, so the umask is 0177 around the bind. (fchmod on the socket's
// descriptor would not do: on Linux it changes the socket, not the file
// bind makes; and a chmod after bind leaves a moment with the wider mode.)
// The umask is the process's, so the listener is opened before the daemon
// starts any thread; the private directory keeps everyone else out even
// so.
//
// One daemon per socket: a lock on NAME.lock in the same directory is held
// for the listener's life, so that two daemons started together cannot
// both take the path; and a socket file left at the path is replaced only
// when it is a socket of the user's and nothing answers a connect to it.
// Otherwise the listener is refused: "already running". The lock file
// stays when the listener goes (removing it would race with a daemon
// starting).
//
// Connections are accepted without waiting, at most kMaxAcceptsPerCall per
// on_readable. A peer of another user (SO_PEERCRED; the directory already
// keeps them out) is closed at once. A connection beyond the client bound
// gets one too_many_clients error line, written best-effort, and is closed.
// When the process is out of descriptors, the waiting connection is taken
// with a descriptor kept in reserve for it, and refused so, rather than
// left to wake the poll loop over and over.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace dovetel::daemon {

// Clients served at once, by default.
inline constexpr std::size_t kMaxClients = 64;
// Connections accepted per on_readable: a flood of them cannot hold up
// the clients already served.
inline constexpr std::size_t kMaxAcceptsPerCall = 16;
// Connections the kernel keeps waiting for accept: a burst of scripts
// started together waits there rather than being refused.
inline constexpr int kListenBacklog = 64;
// A socket's path: sockaddr_un holds 108 bytes, its terminating zero one
// of them.
inline constexpr std::size_t kMaxSocketPath = 107;

// Why the listener cannot be opened, or no path found, in words for the
// user.
class ListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $XDG_RUNTIME_DIR/dovetel/socket, from the variable's value (null when it
// is not set). Throws ListenerError when it is unset, empty or not an
// absolute path: there is then no default, and the socket is named with
// --socket.
std::string default_socket_path(const char* runtime_dir);

// What one on_readable did.
struct AcceptCounts {
  std::size_t accepted = 0;
  std::size_t refused_full = 0;   // beyond the client bound, or out of descriptors
  std::size_t refused_user = 0;   // another user's, or whose user could not be told
};

class UnixListener {
 public:
  // Opens the socket at `path` (its directory made or checked, a stale
  // socket replaced). Throws ListenerError with the reason when it cannot;
  // std::invalid_argument for a max_clients of 0.
  explicit UnixListener(std::string path, std::size_t max_clients = kMaxClients);
  // Removes the socket file (if it is still the one this listener made),
  // then gives up the lock.
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& path() const { return path_; }
  std::size_t max_clients() const { return max_clients_; }
  // The descriptor to poll for reading.
  int fd() const { return fd_; }

  // Accepts the connections waiting. `open_clients` is how many the daemon
  // serves now; the connections accepted in this call count on top of it.
  // Each one taken is handed to on_client: a descriptor of the owner's,
  // non-blocking and close-on-exec.
  AcceptCounts on_readable(std::size_t open_clients, const std::function<void(int fd)>& on_client);

 private:
  // A path inside the directory, through its descriptor.
  std::string in_directory(const std::string& name) const;
  void take_socket_path();
  void refuse_full(int client);

  std::string path_;
  std::string name_;  // the socket's name in its directory
  std::size_t max_clients_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  int fd_ = -1;
  int spare_fd_ = -1;  // kept for refusing a connection when no other is left
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::string too_many_line_;  // the error line, with its line feed
};

}  // namespace dovetel::daemon

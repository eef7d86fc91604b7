/*
 * Takes a Unix socket path for one daemon and accepts clients of the same user on it. The
 * constructor does the whole setup through take_socket_path, in an order that matters: directory,
 * lock, whatever is left at the path, then bind and listen. Once the directory is open, names are
 * resolved through dir_fd_, so replacing the directory at its path does not redirect them.
 * on_readable then accepts in bounded rounds, handing a client to the callback or refusing it. The
 * destructor removes the socket file if it is still the same one, then gives up the lock.
 */
#include "unix_listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "rpc_request.hpp"

namespace dovetel::daemon {

// One byte is kept for the terminating zero that unix_address leaves after the longest path.
static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

namespace {

std::string errno_text(int error) { return std::strerror(error); }

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The reset to -1 makes a second close of the same field do nothing; otherwise it could close a
  // number the system has since given to another file.
  fd = -1;
}

// A socket address for `path`; its length was checked before.
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether something answers a connect at `path` (through the directory's
// descriptor). A full backlog is an answer too: a daemon is there.
enum class Probe { answers, nothing, unknown };
Probe probe(const std::string& path, int& error) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = errno;
    return Probe::unknown;
  }
  const sockaddr_un address = unix_address(path);
  const int rc = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  error = rc == 0 ? 0 : errno;
  ::close(s);
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return Probe::answers;
  // Refused means a socket file on which nobody listens, the one result that lets take_socket_path
  // remove it. Other errors prove nothing either way and stay unknown.
  if (error == ECONNREFUSED) return Probe::nothing;
  return Probe::unknown;
}

}  // namespace

std::string default_socket_path(const char* runtime_dir) {
  if (runtime_dir == nullptr || *runtime_dir == '\0') {
    throw ListenerError(
        "XDG_RUNTIME_DIR is not set, so the socket has no default place: name it with "
        "--socket PATH");
  }
  std::string dir(runtime_dir);
  if (dir.front() != '/') {
    throw ListenerError("XDG_RUNTIME_DIR (" + dir +
                        ") is not an absolute path: name the socket with --socket PATH");
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return (dir == "/" ? std::string() : dir) + "/dovetel/socket";
}

UnixListener::UnixListener(std::string path, std::size_t max_clients)
    : path_(std::move(path)), max_clients_(max_clients) {
  if (max_clients_ == 0) throw std::invalid_argument("a listener serves at least one client");
  too_many_line_ = error_line(RpcError::too_many_clients,
                              "too many clients: doveteld serves at most " +
                                  std::to_string(max_clients_) + " at once") +
                   "\n";
  // The destructor does not run for an object whose constructor throws, so what was opened so far
  // is closed here.
  try {
    take_socket_path();
  } catch (...) {
    close_fd(spare_fd_);
    close_fd(fd_);
    close_fd(lock_fd_);
    close_fd(dir_fd_);
    throw;
  }
}

UnixListener::~UnixListener() {
  // While the socket is open its file's inode cannot be reused, so the same
  // device and inode mean the same file; fd_ is closed only after.
  struct stat st {};
  if (fd_ >= 0 && fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    unlinkat(dir_fd_, name_.c_str(), 0);
  }
  close_fd(spare_fd_);
  close_fd(fd_);
  close_fd(lock_fd_);  // the lock goes last: the path is free by then
  close_fd(dir_fd_);
}

// On Linux bind and connect take no directory descriptor, so the path goes through /proc instead:
// with dir_fd_ 5, the name socket gives /proc/self/fd/5/socket, which leads to the opened
// directory even if it has been renamed.
std::string UnixListener::in_directory(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + name;
}

void UnixListener::take_socket_path() {
  // --- The path ---------------------------------------------------------------
  if (path_.empty()) throw ListenerError("the socket's path is empty");
  if (path_.size() > kMaxSocketPath) {
    throw ListenerError("the socket's path " + path_ + " is longer than " +
                        std::to_string(kMaxSocketPath) + " bytes");
  }
  const std::size_t slash = path_.rfind('/');
  // The path sock gives ".", /sock gives "/", and /run/a/sock gives /run/a.
  const std::string dir =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    throw ListenerError("the socket's path " + path_ + " names no file");
  }

  // --- Its directory --------------------------------------------------------
  bool made = false;
  if (mkdir(dir.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    throw ListenerError("cannot make the socket's directory " + dir + ": " + errno_text(errno));
  }
  dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd_ < 0) {
    const int error = errno;
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw ListenerError("the socket's directory " + dir +
                          " is a symbolic link; it must be a directory of its own");
    }
    if (error == ENOTDIR) throw ListenerError("the socket's directory " + dir + " is not a directory");
    throw ListenerError("cannot open the socket's directory " + dir + ": " + errno_text(error));
  }
  // Made now: 0700 whatever the umask took from it.
  if (made && fchmod(dir_fd_, 0700) != 0) {
    throw ListenerError("cannot set the mode of " + dir + ": " + errno_text(errno));
  }
  struct stat st {};
  if (fstat(dir_fd_, &st) != 0) {
    throw ListenerError("cannot look at " + dir + ": " + errno_text(errno));
  }
  if (st.st_uid != geteuid()) {
    throw ListenerError("the socket's directory " + dir + " belongs to uid " +
                        std::to_string(st.st_uid) + ", not to you (uid " +
                        std::to_string(geteuid()) + ")");
  }
  if ((st.st_mode & 077) != 0) {
    throw ListenerError("the socket's directory " + dir + " is open to others (mode " +
                        mode_text(st.st_mode) + "); it must be 0700");
  }
  const std::string socket_path = in_directory(name_);
  // The /proc prefix can be longer than the directory it stands for, so a name that passed the
  // first limit may still not fit.
  if (socket_path.size() > kMaxSocketPath) {
    throw ListenerError("the socket's name " + name_ + " is too long");
  }
  struct stat through_proc {};
  if (stat(in_directory(".").c_str(), &through_proc) != 0 || through_proc.st_ino != st.st_ino ||
      through_proc.st_dev != st.st_dev) {
    throw ListenerError("doveteld reaches the socket's directory through /proc/self/fd, "
                        "and /proc is not there");
  }

  // --- One daemon at a time ---------------------------------------------------
  const std::string lock_name = name_ + ".lock";
  // The lock comes before the look at the old socket: without it two starting daemons could both
  // find that stale, and the second could remove the socket the first had just bound. The kernel
  // drops the lock when the process ends, so a leftover lock file blocks nobody. The destructor
  // leaves the file, since removing it could let two daemons lock different files under one name.
  lock_fd_ = openat(dir_fd_, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    throw ListenerError("cannot open " + dir + "/" + lock_name + ": " + errno_text(errno));
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw ListenerError("already running: another doveteld holds " + dir + "/" + lock_name);
    }
    throw ListenerError("cannot lock " + dir + "/" + lock_name + ": " + errno_text(errno));
  }

  // --- What is at the path already ------------------------------------------
  struct stat old {};
  if (fstatat(dir_fd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(old.st_mode)) {
      throw ListenerError(path_ + " exists and is not a socket; it is left alone");
    }
    if (old.st_uid != geteuid()) {
      throw ListenerError(path_ + " is a socket of uid " + std::to_string(old.st_uid) +
                          ", not yours; it is left alone");
    }
    int error = 0;
    switch (probe(socket_path, error)) {
      case Probe::answers:
        throw ListenerError("already running: something answers at " + path_);
      case Probe::unknown:
        throw ListenerError("cannot tell whether " + path_ + " is in use: " + errno_text(error));
      case Probe::nothing:
        if (unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
          throw ListenerError("cannot remove the stale socket " + path_ + ": " +
                              errno_text(errno));
        }
        break;
    }
  } else if (errno != ENOENT) {
    throw ListenerError("cannot look at " + path_ + ": " + errno_text(errno));
  }

  // --- The socket ---------------------------------------------------------------
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw ListenerError("cannot make a socket: " + errno_text(errno));
  const sockaddr_un address = unix_address(socket_path);
  // bind creates the file with 0777 less the umask, so 0177 gives 0600 from the first moment. The
  // umask belongs to the whole process, threads included, so it is put back before anything can
  // throw.
  const mode_t umask_before = umask(0177);
  const int bound = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(umask_before);
  if (bound != 0) {
    if (bind_error == EADDRINUSE) throw ListenerError("already running: " + path_ + " is taken");
    throw ListenerError("cannot bind " + path_ + ": " + errno_text(bind_error));
  }
  struct stat made_st {};
  // fstat on fd_ would describe the socket object and not the file bind made, so the file is
  // looked up by name. The destructor compares these two numbers.
  if (fstatat(dir_fd_, name_.c_str(), &made_st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw ListenerError("cannot look at " + path_ + ": " + errno_text(errno));
  }
  socket_dev_ = made_st.st_dev;
  socket_ino_ = made_st.st_ino;
  if (listen(fd_, kListenBacklog) != 0) {
    const int error = errno;
    // The constructor is about to throw and its cleanup only closes descriptors, so the file is
    // removed here.
    unlinkat(dir_fd_, name_.c_str(), 0);
    throw ListenerError("cannot listen on " + path_ + ": " + errno_text(error));
  }
  // Held for on_readable to give up when descriptors run out. A failed open leaves -1, and
  // on_readable then does without the reserve.
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

AcceptCounts UnixListener::on_readable(std::size_t open_clients,
                                       const std::function<void(int fd)>& on_client) {
  AcceptCounts counts;
  // Refusals and failed tries count too, so a long queue cannot hold the caller here; the rest
  // wait in the backlog for the next call.
  for (std::size_t tries = 0; tries < kMaxAcceptsPerCall; ++tries) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // Left in the queue, the connection would keep fd_ readable and wake the poll again at once.
      if ((error == EMFILE || error == ENFILE) && spare_fd_ >= 0) {
        // Out of descriptors: the reserve takes the connection, to refuse it.
        close_fd(spare_fd_);
        const int refused = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (refused >= 0) {
          refuse_full(refused);
          ++counts.refused_full;
        }
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (refused >= 0) continue;
      }
      break;  // EAGAIN: none waiting; anything else: the next poll tries again
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    // Root gets past the file modes, but its uid differs here unless the daemon runs as root too,
    // so it is turned away.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != geteuid()) {
      ::close(client);
      ++counts.refused_user;
      continue;
    }
    // open_clients must not include those accepted in this call: with a limit of 8 and 7 open, the
    // first passes (7 + 0) and the second is refused (7 + 1).
    if (open_clients + counts.accepted >= max_clients_) {
      refuse_full(client);
      ++counts.refused_full;
      continue;
    }
    ++counts.accepted;
    // From here the descriptor is the callback's to close; this function does not touch it again.
    on_client(client);
  }
  return counts;
}

// Takes over client and closes it whether or not the line went out. MSG_NOSIGNAL keeps a peer that
// has already gone from raising SIGPIPE.
void UnixListener::refuse_full(int client) {
  // A fresh socket's buffer takes the line whole; if not, it is not waited for.
  (void)!send(client, too_many_line_.data(), too_many_line_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(client);
}

}  // namespace dovetel::daemon

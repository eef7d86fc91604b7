// doveteld's UNIX socket: its private directory and file, what it does with
// what it finds at its path, its client bound and its peers' user; and a
// real client (Python) talking to a connection through it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_connection.hpp"
#include "rpc_request.hpp"
#include "support/manual_clock.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "unix_listener.hpp"

namespace dovetel::daemon {
namespace {

// Uid and gid that play the other user. Giving files to it or switching to it takes root, so the
// tests that use it skip themselves otherwise. The expected reasons spell the number out, as in
// "belongs to uid 65534", so both must change together.
constexpr uid_t kNobody = 65534;

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array (107 bytes on Linux), so the zero from the
  // initialisation stays as the terminator. A longer path is cut without a word, so the paths
  // tests use must fit.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// A client connected to `path`; -1 when nothing answers.
int connect_to(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  // For a UNIX stream socket, connect succeeds as soon as the connection is in the listener's
  // queue; nobody has to accept it yet. That lets a test connect first and call on_readable
  // afterwards in the same thread.
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  const timeval limit{5, 0};  // a fault must not hang the test
  // Once the limit has passed, recv returns -1, which read_to_end takes for the end of the data.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

// A socket bound at `path`, listening or not; the caller closes it.
int bind_at(const std::string& path, bool listening) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
  // the descriptor. A failed bind is reported and the test goes on with an unbound socket.
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << path << ": " << std::strerror(errno);
  // bind alone creates the file, but connections are refused until listen. Closing the descriptor
  // later does not remove the file, which is how the cases below leave a stale socket behind.
  if (listening) {
    EXPECT_EQ(listen(s, 4), 0);
  }
  return s;
}

// Everything the peer sends until it closes.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  // The loop ends on 0, when the peer has closed, and on -1, an error or the timeout. In each case
  // the bytes received so far are returned.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link counts as present even if it points
  // nowhere. Every failure gives nullopt, not just a missing file.
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The reason the listener is refused; empty when it opens.
std::string refusal(const std::string& path, std::size_t max_clients = kMaxClients) {
  try {
    // The listener is a local, so one that opens is destroyed again before the function returns
    // the empty string, and its socket file goes with it. Exceptions other than ListenerError pass
    // through and fail the test.
    UnixListener listener(path, max_clients);
  } catch (const ListenerError& e) {
    return e.what();
  }
  return "";
}

bool running_as_root() { return geteuid() == 0; }

// googletest builds a new fixture object for each test, so each has a TempDir of its own. The
// socket lies one level further down, in a "dovetel" directory that is absent at first: the
// listener makes it, unless the test puts something there beforehand.
class UnixListenerTest : public ::testing::Test {
 protected:
  std::string dir() const { return temp_.file("dovetel"); }
  std::string path() const { return temp_.file("dovetel/socket"); }
  void make_dir(mode_t mode) {
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    // The umask can take bits away from the mode given to mkdir but not from chmod's, so this
    // second call sets exactly the mode asked for. A failed ASSERT here leaves make_dir only, not
    // the test that called it.
    ASSERT_EQ(chmod(dir().c_str(), mode), 0);
  }

  test::TempDir temp_{"dovetel-listener"};
};

TEST_F(UnixListenerTest, MakesAPrivateDirectoryAndSocketWhateverTheUmask) {
  const mode_t umask_before = umask(0);  // without its own care, both would be open to all
  // The optional lets the test destroy the listener at a chosen point and then look at what is
  // left on disk. The umask belongs to the whole process, so it is put back as soon as the
  // listener is open.
  std::optional<UnixListener> listener;
  listener.emplace(path());
  umask(umask_before);

  const auto dir_st = stat_of(dir());
  ASSERT_TRUE(dir_st);
  EXPECT_TRUE(S_ISDIR(dir_st->st_mode));
  // 07777 also covers the set-id and sticky bits, so the mode must be 0700 exactly.
  EXPECT_EQ(dir_st->st_mode & 07777, 0700u);
  const auto socket_st = stat_of(path());
  ASSERT_TRUE(socket_st);
  EXPECT_TRUE(S_ISSOCK(socket_st->st_mode));
  EXPECT_EQ(socket_st->st_mode & 07777, 0600u);

  const int client = connect_to(path());
  ASSERT_GE(client, 0);
  std::vector<int> taken;
  // The first argument is the number of clients the owner already has. The handler gets each
  // accepted descriptor and must close it, which this test does itself further down.
  const AcceptCounts counts = listener->on_readable(0, [&](int fd) { taken.push_back(fd); });
  EXPECT_EQ(counts.accepted, 1u);
  ASSERT_EQ(taken.size(), 1u);
  // On Linux an accepted socket does not inherit the non-blocking flag of the listening one, so it
  // has to be set for each connection. Close-on-exec is a descriptor flag, hence the separate
  // F_GETFD.
  EXPECT_TRUE(fcntl(taken[0], F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(taken[0], F_GETFD) & FD_CLOEXEC);
  ::close(taken[0]);
  ::close(client);

  listener.reset();
  EXPECT_FALSE(stat_of(path())) << "the socket file goes with the listener";
  EXPECT_TRUE(stat_of(dir())) << "the directory stays";
}

struct DirectoryCase {
  const char* name;
  std::function<void(const std::string& dir)> make;
  const char* reason;
  bool needs_root;
  // googletest finds this by argument lookup and prints the case's name in place of the raw bytes
  // of the struct.
  friend void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedDirectory : public UnixListenerTest,
                         public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(RefusedDirectory, IsNotUsed) {
  const DirectoryCase& c = GetParam();
  if (c.needs_root && !running_as_root()) GTEST_SKIP() << "needs root to give a file away";
  c.make(dir());
  // The reason need only occur somewhere in the message. The refusal streamed after it is
  // evaluated only when the expectation fails, and then it tries to open the listener once more.
  EXPECT_NE(refusal(path()).find(c.reason), std::string::npos) << refusal(path());
  // For the symbolic link case this path leads through the link, so it also shows that nothing was
  // made in the real directory.
  EXPECT_FALSE(stat_of(path())) << "nothing made in it";
}

// The last lambda makes each case's name part of the test's name, so the names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDirectory,
    ::testing::Values(
        DirectoryCase{"OpenToTheGroup",
                      [](const std::string& d) {
                        mkdir(d.c_str(), 0700);
                        chmod(d.c_str(), 0750);
                      },
                      "open to others (mode 0750)", false},
        DirectoryCase{"OpenToOthers",
                      [](const std::string& d) {
                        mkdir(d.c_str(), 0700);
                        // Others get search permission only and cannot list the directory, yet
                        // that single bit is enough for a refusal.
                        chmod(d.c_str(), 0701);
                      },
                      "open to others (mode 0701)", false},
        DirectoryCase{"AnotherUsers",
                      [](const std::string& d) {
                        mkdir(d.c_str(), 0700);
                        // The mode stays 0700, so the owner is the only thing wrong with this
                        // directory.
                        EXPECT_EQ(chown(d.c_str(), kNobody, kNobody), 0);
                      },
                      "belongs to uid 65534", true},
        DirectoryCase{"ASymbolicLink",
                      [](const std::string& d) {
                        // The target is a private directory of the test's own user, so it is the
                        // link itself that is refused.
                        mkdir((d + "-real").c_str(), 0700);
                        EXPECT_EQ(symlink((d + "-real").c_str(), d.c_str()), 0);
                      },
                      "symbolic link", false},
        DirectoryCase{"NotADirectory",
                      [](const std::string& d) { std::ofstream(d) << "a file"; },
                      "not a directory", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixListenerTest, AMissingParentIsNotMade) {
  // The listener makes the socket's own directory but none above it: here "no" and "such" are
  // missing, so making "dovetel" fails.
  const std::string deep = temp_.file("no/such/dovetel/socket");
  EXPECT_NE(refusal(deep).find("cannot make the socket's directory"), std::string::npos)
      << refusal(deep);
}

struct RuntimeDirCase {
  const char* name;
  const char* value;
  // For a refused case a fragment of the message, otherwise the complete path expected.
  const char* path_or_reason;
  bool refused;
};

TEST(DefaultSocketPath, ComesFromXdgRuntimeDirOrNowhere) {
  const RuntimeDirCase cases[] = {
      {"Unset", nullptr, "XDG_RUNTIME_DIR is not set", true},
      {"Empty", "", "XDG_RUNTIME_DIR is not set", true},
      {"Relative", "run/user/1000", "not an absolute path", true},
      {"Set", "/run/user/1000", "/run/user/1000/dovetel/socket", false},
      {"TrailingSlash", "/run/user/1000//", "/run/user/1000/dovetel/socket", false},
  };
  for (const RuntimeDirCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      try {
        // The value is passed in as an argument, with null for an unset variable, so the test need
        // not touch the process's environment.
        default_socket_path(c.value);
        ADD_FAILURE() << "no refusal";
      } catch (const ListenerError& e) {
        EXPECT_NE(std::string(e.what()).find(c.path_or_reason), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("--socket"), std::string::npos) << "says what to do";
      }
    } else {
      // The whole path is compared: of the two slashes at the end of "/run/user/1000//", just one
      // remains before "dovetel".
      EXPECT_EQ(default_socket_path(c.value), c.path_or_reason);
    }
  }
}

// --- What is at the path already ------------------------------------------------

struct ExistingCase {
  const char* name;
  // Puts something at the path; returns a descriptor to keep open meanwhile
  // (-1: none).
  std::function<int(const std::string& path)> make;
  const char* reason;  // empty: the listener opens and replaces it
  bool needs_root;
  friend void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }
};

class AtThePath : public UnixListenerTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(AtThePath, IsReplacedOnlyWhenStale) {
  const ExistingCase& c = GetParam();
  if (c.needs_root && !running_as_root()) GTEST_SKIP() << "needs root to give a file away";
  // A private directory made beforehand passes the directory checks, so the outcome depends only
  // on what lies at the path.
  make_dir(0700);
  // The descriptor must stay open until the listener has been tried. Closed earlier, the live
  // socket would turn into a stale one and be replaced.
  const int kept = c.make(path());
  const auto before = stat_of(path());
  ASSERT_TRUE(before);
  if (std::string(c.reason).empty()) {
    UnixListener listener(path());
    // (The old file's inode number may well be the new one's: the test is
    // that the listener answers at the path.)
    const int client = connect_to(path());
    EXPECT_GE(client, 0);
    EXPECT_EQ(listener.on_readable(0, [](int fd) { ::close(fd); }).accepted, 1u);
    ::close(client);
  } else {
    EXPECT_NE(refusal(path()).find(c.reason), std::string::npos) << refusal(path());
    const auto after = stat_of(path());
    ASSERT_TRUE(after) << "left alone";
    EXPECT_EQ(after->st_ino, before->st_ino) << "left alone";
  }
  if (kept >= 0) ::close(kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtThePath,
    ::testing::Values(
        ExistingCase{"AStaleSocket",
                     [](const std::string& p) {
                       ::close(bind_at(p, true));
                       // The file outlives the descriptor and nobody listens behind it any more,
                       // so there is nothing to keep open.
                       return -1;
                     },
                     "", false},
        ExistingCase{"ASocketNeverListenedOn",
                     [](const std::string& p) {
                       ::close(bind_at(p, false));
                       return -1;
                     },
                     "", false},
        ExistingCase{"ALiveSocket", [](const std::string& p) { return bind_at(p, true); },
                     "already running", false},
        ExistingCase{"AFile",
                     [](const std::string& p) {
                       std::ofstream(p) << "not a socket";
                       return -1;
                     },
                     "not a socket", false},
        ExistingCase{"AnotherUsersSocket",
                     [](const std::string& p) {
                       ::close(bind_at(p, true));
                       // This socket is stale as well, and still it is refused: a socket of
                       // another user is left alone even when nobody answers on it.
                       EXPECT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
                       return -1;
                     },
                     "socket of uid 65534", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixListenerTest, ASecondListenerOnThePathIsRefused) {
  UnixListener first(path());
  EXPECT_NE(refusal(path()).find("already running"), std::string::npos) << refusal(path());
  EXPECT_TRUE(stat_of(path())) << "the first one's socket stays";
  const int client = connect_to(path());
  EXPECT_GE(client, 0);
  // Exactly one is counted, so the refused attempts above have left nothing behind that the first
  // listener takes for a client.
  EXPECT_EQ(first.on_readable(0, [](int fd) { ::close(fd); }).accepted, 1u);
  ::close(client);
}

TEST_F(UnixListenerTest, RemovesItsOwnSocketFileAndNoOther) {
  std::optional<UnixListener> listener;
  listener.emplace(path());
  // Someone removed it and put another socket there.
  ASSERT_EQ(unlink(path().c_str()), 0);
  const int other = bind_at(path(), true);
  const auto others = stat_of(path());
  // The path is still the listener's, but the file there is not. Removal by name alone would take
  // away the other socket.
  listener.reset();
  const auto after = stat_of(path());
  ASSERT_TRUE(after) << "the other socket was removed";
  EXPECT_EQ(after->st_ino, others->st_ino);
  ::close(other);
}

// --- Clients --------------------------------------------------------------------

TEST_F(UnixListenerTest, AClientBeyondTheBoundIsToldAndClosed) {
  UnixListener listener(path(), 2);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(path()));
  std::vector<int> taken;
  const auto take = [&](int fd) { taken.push_back(fd); };
  AcceptCounts counts = listener.on_readable(0, take);
  EXPECT_EQ(counts.accepted, 2u);
  EXPECT_EQ(counts.refused_full, 1u);
  EXPECT_EQ(taken.size(), 2u);

  // Connections are taken in the order they came, so with a bound of 2 the third is the one turned
  // away. It gets one line of JSON and then the end of the stream.
  const std::string told = read_to_end(clients[2]);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), '\n');
  const nlohmann::json answer = nlohmann::json::parse(told);
  EXPECT_EQ(answer.at("error").at("code"), static_cast<int>(RpcError::too_many_clients));
  EXPECT_NE(answer.at("error").at("message").get<std::string>().find("too many clients"),
            std::string::npos);
  // No request was read from this client, so there is no id to repeat; JSON-RPC uses null for
  // that.
  EXPECT_EQ(answer.at("id"), nullptr);

  // The owner's count is what bounds: with one gone, one more is taken.
  clients.push_back(connect_to(path()));
  // Both taken descriptors are still open here and stay open for the next call. Only the number
  // passed in differs: 2 reaches the bound and refuses, 1 leaves room for one.
  EXPECT_EQ(listener.on_readable(2, take).refused_full, 1u);
  clients.push_back(connect_to(path()));
  EXPECT_EQ(listener.on_readable(1, take).accepted, 1u);
  EXPECT_EQ(taken.size(), 3u);
  for (int fd : taken) ::close(fd);
  for (int fd : clients) ::close(fd);
}

TEST_F(UnixListenerTest, TakesAtMostItsShareOfConnectionsPerCall) {
  UnixListener listener(path());
  std::vector<int> clients;
  // All of these wait in the queue before the first call, so the listener's backlog must hold
  // them, or a connect here would block. The default client bound must allow this many too, or the
  // second call would refuse some.
  for (std::size_t i = 0; i < kMaxAcceptsPerCall + 3; ++i) clients.push_back(connect_to(path()));
  std::vector<int> taken;
  const auto take = [&](int fd) { taken.push_back(fd); };
  EXPECT_EQ(listener.on_readable(0, take).accepted, kMaxAcceptsPerCall);
  // The three left over were neither dropped nor refused by the first call; they waited in the
  // queue for this one.
  EXPECT_EQ(listener.on_readable(taken.size(), take).accepted, 3u);
  for (int fd : taken) ::close(fd);
  for (int fd : clients) ::close(fd);
}

// A process of another user is refused even when the directory lets it
// reach the socket. As root, the test opens the way for uid 65534 and
// connects from a child running as that user.
TEST_F(UnixListenerTest, APeerOfAnotherUserIsClosed) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run a process as another user";
  UnixListener listener(path());
  // This comes after the listener has opened, because it refuses a directory with such a mode. The
  // other user needs search permission on both directories and write permission on the socket to
  // connect.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path().c_str(), 0666), 0);
  const std::string socket_path = path();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. Status
    // 2 means the switch failed, 1 that the connect did.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(socket_path);
    // With _exit the child never returns into the test, where its copy of the listener would be
    // destroyed, and it does not flush output buffers copied from the parent.
    _exit(connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  // After this wait the connection is already in the queue. It stays there although the child has
  // gone, and the kernel keeps the user id recorded when it connected.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not connect";

  int handed = 0;
  const AcceptCounts counts = listener.on_readable(0, [&](int fd) {
    ++handed;
    ::close(fd);
  });
  EXPECT_EQ(counts.refused_user, 1u);
  EXPECT_EQ(counts.accepted, 0u);
  EXPECT_EQ(handed, 0);

  // With the same opened modes, a client of the test's own user is still taken, so the peer's user
  // is what decides.
  const int own = connect_to(path());
  EXPECT_EQ(listener.on_readable(0, [](int fd) { ::close(fd); }).accepted, 1u);
  ::close(own);
}

// --- A real client ----------------------------------------------------------------

// Two requests in one write, the third cut over two writes, then the end of
// its input; it prints each answer as it comes, then whether the daemon
// closed after the last.
const char* const kPythonClient = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
answers = s.makefile("rb")
def answer():
    sys.stdout.write(answers.readline().decode())
    sys.stdout.flush()
s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"status"}\n{"jsonrpc":"2.0","id":"two","method":"accounts"}\n{"jsonrpc":"2.0",')
answer()
answer()
s.sendall(b'"id":3,"method":"subscribe"}\n')
answer()
s.shutdown(socket.SHUT_WR)
sys.stdout.write("end\n" if answers.readline() == b"" else "more\n")
)";

TEST_F(UnixListenerTest, ARealClientGetsItsAnswersAndTheEnd) {
  UnixListener listener(path());
  test::ManualClock clock;
  std::unique_ptr<ClientConnection> connection;
  std::vector<CloseReason> closings;
  const auto answer = [&](std::string_view line) {
    // One line can hold several requests. std::get throws if an entry is an error instead of a
    // request, which fails the test. The id is read unchecked because each request of the Python
    // client has one.
    for (const ParsedRequest& parsed : parse_line(line).requests) {
      const Request& request = std::get<Request>(parsed);
      connection->send_line(nlohmann::json{{"jsonrpc", "2.0"},
                                           {"id", *request.id},
                                           {"result", method_name(request.method)}}
                                .dump());
    }
  };

  test::ProgramOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", kPythonClient, path()};
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  test::ProgramRun python(options);

  // The daemon's loop, for one client; it waits for the child at most 20 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both conditions are needed: the client prints its last line only after it has seen the
  // connection close, so the loop goes on until it has exited as well.
  while ((closings.empty() || python.running()) && std::chrono::steady_clock::now() < give_up) {
    // Built anew on each turn, because what the connection wants changes. Entry 0 is the listener,
    // entry 1 the connection while it is open.
    std::vector<pollfd> fds{{listener.fd(), POLLIN, 0}};
    if (connection && !connection->closed()) {
      const short events = static_cast<short>((connection->wants_read() ? POLLIN : 0) |
                                              (connection->wants_write() ? POLLOUT : 0));
      fds.push_back({connection->read_fd(), events, 0});
    }
    // The short timeout brings the loop back to check the child and the deadline even when no
    // descriptor has anything to report.
    poll(fds.data(), fds.size(), 50);
    if (fds[0].revents & POLLIN) {
      listener.on_readable(connection ? 1 : 0, [&](int fd) {
        // One socket serves as both input and output, which is why a single poll entry can ask for
        // both directions.
        connection = std::make_unique<ClientConnection>(fd, fd, clock.source());
        connection->set_line_handler(answer);
        connection->set_closed_handler(
            [&](CloseReason reason, std::string_view) { closings.push_back(reason); });
      });
    }
    // The size is tested and not the connection: one accepted on this very turn has no entry yet
    // and is polled from the next turn on.
    if (fds.size() > 1) {
      const short got = fds[1].revents;
      // A hang-up or an error goes to both handlers, even if neither direction was asked for.
      // on_writable can therefore run on a connection that on_readable has just closed.
      if (got & (POLLIN | POLLHUP | POLLERR)) connection->on_readable();
      if (got & (POLLOUT | POLLHUP | POLLERR)) connection->on_writable();
    }
  }
  const test::ProgramResult result = python.finish(10000);
  EXPECT_EQ(result.status, 0) << result.err;
  // nlohmann::json writes object keys in sorted order, so "id" comes before "jsonrpc" although the
  // handler names it second.
  EXPECT_EQ(test::lines_of(result.out),
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":"status"})",
                                      R"({"id":"two","jsonrpc":"2.0","result":"accounts"})",
                                      R"({"id":3,"jsonrpc":"2.0","result":"subscribe"})",
                                      "end"}));
  // The comparison also requires that the closed handler ran exactly once.
  EXPECT_EQ(closings, std::vector<CloseReason>{CloseReason::end_of_input});
}

}  // namespace
}  // namespace dovetel::daemon

// One client of doveteld: a stream of request lines in, a stream of answer
// and notification lines out. Over a UNIX socket connection (one descriptor
// both ways) or over standard input and output (--stdio: two).
//
// Nothing here waits. The daemon's poll loop asks which descriptors the
// connection wants read (wants_read) or written (wants_write) and when it
// next has something to do on its own (next_deadline), and calls
// on_readable, on_writable and on_timer when that comes.
//
// Input: each line up to its line feed is one request, given to the line
// handler. A line is at most kMaxRequestSize bytes (its line feed not
// counted); a longer one is answered with the too-large error (id null),
// its bytes dropped up to the next line feed, and the lines after it are
// served. Blank lines (nothing but spaces, tabs and carriage returns) are
// skipped. At the end of input a last line without its line feed is still a
// request. At most Limits::max_read_per_call bytes are read per
// on_readable, so that one busy client cannot starve the others.
//
// Output: one queue of lines, answers and notifications alike, in the order
// they were sent, of at most Limits::max_queued_bytes. Answers are paced by
// the client itself: while Limits::pause_reading_bytes or more wait to be
// written, no further request is read (its lines stay in the socket, and
// the client's writes block), so a client that sends requests and reads
// no answers is held back, not cut off. Notifications are not paced: a
// subscriber that does not read them fills the queue, and the line that
// would overflow it closes the connection as too slow. The lines not yet
// begun are dropped; the one being written is finished and a final
// client_too_slow error line follows it, both written once, best-effort,
// without waiting (a reader that reads nothing sees none of it).
//
// Closing: the connection closes at the end of input once its output is
// written and nothing is held open (hold); when its output has waited
// Limits::slow_client_timeout without a byte written; when half a line has
// waited Limits::idle_line_timeout without a byte more; when the queue
// would overflow; and on a read or write error. It closes its descriptors
// at once and tells the owner through the closed handler, once, from
// on_readable, on_writable or on_timer, never from send_line or close():
// a close that send_line causes is told by the next on_timer call, and
// next_deadline() is then already due. The owner's own close() is not
// told back.
//
// The handlers may call send_line, hold, release and close, but must not
// destroy the connection: the owner removes it after the call in progress
// returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovetel/acknowledged.hpp"

namespace dovetel::daemon {

// Output kept for one client, answers and notifications together: 1 MiB,
// thousands of notifications. With kMaxClients clients at most 64 MiB.
inline constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// Requests are not read while this much output waits to be written.
inline constexpr std::size_t kPauseReadingBytes = 64 * 1024;
// Bytes read from one client per on_readable.
inline constexpr std::size_t kMaxReadPerCall = 64 * 1024;
// Output waiting this long without a byte written closes the connection.
inline constexpr std::chrono::seconds kSlowClientTimeout{30};
// Half a line waiting this long without a byte more closes the connection.
inline constexpr std::chrono::seconds kIdleLineTimeout{60};
// What the output buffer keeps of its memory once it has emptied; a burst
// beyond it is given back.
inline constexpr std::size_t kKeptOutputCapacity = 64 * 1024;

struct ClientLimits {
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  std::size_t pause_reading_bytes = kPauseReadingBytes;
  std::size_t max_read_per_call = kMaxReadPerCall;
  Clock::duration slow_client_timeout = kSlowClientTimeout;
  Clock::duration idle_line_timeout = kIdleLineTimeout;
};

enum class CloseReason {
  end_of_input,     // the client ended its input and everything owed was written
  output_overflow,  // too slow: the output queue would have overflowed
  slow_reader,      // too slow: output waited slow_client_timeout, nothing written
  idle_line,        // half a line, then nothing for idle_line_timeout
  connection_lost,  // a read or write failed
};

// "end of input", "too slow", ...: the reason in words, for a log.
const char* close_reason_name(CloseReason reason);

class ClientConnection {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  // The reason, and a sentence about it for a log.
  using ClosedHandler = std::function<void(CloseReason reason, std::string_view text)>;

  // Takes both descriptors (the same one for a socket) and closes them
  // when it closes; makes them non-blocking. Writes to a socket never
  // raise SIGPIPE; writes to a pipe (--stdio) do unless the daemon ignores
  // it, which it must. A limit of 0, a pause above the queue's bound, or a
  // descriptor that is not open, is the caller's error:
  // std::invalid_argument, and the descriptors stay the caller's.
  ClientConnection(int read_fd, int write_fd, TimeSource clock, ClientLimits limits = {});
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  void set_line_handler(LineHandler handler) { on_line_ = std::move(handler); }
  void set_closed_handler(ClosedHandler handler) { on_closed_ = std::move(handler); }

  // --- For the poll loop -------------------------------------------------------
  // -1 once closed.
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  bool wants_read() const;
  bool wants_write() const;
  // When on_timer has something to do; none while nothing is timed. Now,
  // when a close waits to be told.
  std::optional<Clock::time_point> next_deadline() const;
  // Call on POLLIN, POLLHUP or POLLERR of read_fd(). Poll read_fd() only
  // while wants_read() (a pipe's hang-up is reported even when not asked
  // for, and would wake the loop for nothing while reading is paused).
  void on_readable();
  // Call on POLLOUT, POLLHUP or POLLERR of write_fd().
  void on_writable();
  void on_timer(Clock::time_point now);

  // --- For the owner --------------------------------------------------------
  // Queues one line (without its line feed, which is added; a line feed in
  // it is the caller's error: std::invalid_argument). False when it is not
  // queued: the connection was closed, or is closed now because the queue
  // would overflow (a line longer than the whole bound always would).
  // Nothing is written here: on_writable writes, as many lines at a time
  // as the descriptor takes.
  bool send_line(std::string_view line);
  // Writes what waits, then the line, at once: true when the descriptor
  // took all of it, or took part and the rest is queued. False, with
  // nothing queued, when output still waits before it or the descriptor
  // took none of it (full, or failed: on_writable tells).
  // A line that keeps a message goes this way, so that what the client is
  // said to have is in its descriptor, not in a queue it may never read.
  bool hand_over(std::string_view line);
  // Keeps the connection open past the end of input, for an answer still
  // owed (a send waiting for the server); each hold is ended by a release.
  void hold() { ++holds_; }
  void release();
  // Closes now, dropping what is queued; the closed handler is not called.
  void close();

  bool closed() const { return closed_; }
  std::size_t queued_bytes() const { return out_.size() - out_sent_; }
  // Memory held for input and output: at most kMaxRequestSize + 1 and
  // max_queued_bytes plus a final notice line, whatever the client does.
  std::size_t input_capacity() const { return in_.capacity(); }
  std::size_t output_capacity() const { return out_.capacity(); }

 private:
  Clock::time_point now() const;
  bool paused() const { return queued_bytes() >= limits_.pause_reading_bytes; }
  // Hands over the complete lines buffered, while reading is not paused;
  // at the end of input, the last line too; then closes if all is done.
  void take_lines();
  void deliver(std::string_view line);
  bool queue(std::string_view line);
  void overflow();
  // Writes what is queued until the descriptor takes no more; 0, or the
  // error that stopped it.
  int flush();
  void finish_if_done();
  void shut(CloseReason reason, std::string text);
  void tell_closed();
  void close_descriptors();

  int read_fd_ = -1;
  int write_fd_ = -1;
  bool write_is_socket_ = false;
  TimeSource clock_;
  ClientLimits limits_;
  LineHandler on_line_;
  ClosedHandler on_closed_;

  // Input: bytes [in_begin_, in_end_) not yet handed over; those before
  // in_scanned_ hold no line feed. kMaxRequestSize + 1 bytes, made once.
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_scanned_ = 0;
  std::size_t in_end_ = 0;
  bool dropping_ = false;  // the rest of a line too large, up to its line feed
  bool input_ended_ = false;
  Clock::time_point last_input_{};  // the last byte read, or reading resumed

  // Output: bytes [out_sent_, out_.size()) wait to be written. A vector,
  // whose reserve takes exactly what is asked, so that the bound holds for
  // the memory too.
  std::vector<char> out_;
  std::size_t out_sent_ = 0;
  bool out_mid_line_ = false;  // out_sent_ is inside a line, not at its start
  Clock::time_point last_output_{};  // the last byte written, or output began waiting

  int holds_ = 0;
  bool closed_ = false;
  // A close not told yet.
  std::optional<CloseReason> untold_;
  std::string untold_text_;
};

}  // namespace dovetel::daemon

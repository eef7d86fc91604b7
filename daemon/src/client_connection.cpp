/*
 * Moves bytes between a client's descriptors and two buffers, and decides when the connection
 * ends. on_readable fills in_, from which take_lines cuts requests for the line handler; send_line
 * and hand_over append to out_ through queue, and flush writes it. The two sides meet in paused():
 * too much waiting output stops both reading and the handing over of buffered lines until
 * on_writable drains it. Closing takes two steps: shut closes the descriptors and records the
 * reason, and tell_closed later passes it to the owner from one of the poll loop's calls.
 */
#include "client_connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "rpc_request.hpp"

namespace dovetel::daemon {

namespace {

// The answer to a line too large: the same for every one, made once.
const std::string& too_large_answer() {
  static const std::string line = [] {
    const RequestError error = request_too_large();
    return error_line(error.code, error.message);
  }();
  return line;
}

// An empty line counts as blank too, since the search finds nothing in it.
bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void set_non_blocking(int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::invalid_argument(std::string("a client's descriptor: ") + std::strerror(errno));
  }
}

std::string whole_seconds(Clock::duration d) {
  // The cast cuts off fractions: 1500 ms reads "1 s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

const char* close_reason_name(CloseReason reason) {
  switch (reason) {
    case CloseReason::end_of_input:
      return "end of input";
    case CloseReason::output_overflow:
      return "too slow: output queue full";
    case CloseReason::slow_reader:
      return "too slow: output not read";
    case CloseReason::idle_line:
      return "half a line left waiting";
    case CloseReason::connection_lost:
      return "connection lost";
  }
  return "closed";
}

ClientConnection::ClientConnection(int read_fd, int write_fd, TimeSource clock,
                                   ClientLimits limits)
    : clock_(std::move(clock)), limits_(limits) {
  if (limits_.max_queued_bytes == 0 || limits_.pause_reading_bytes == 0 ||
      limits_.max_read_per_call == 0 || limits_.pause_reading_bytes > limits_.max_queued_bytes ||
      limits_.slow_client_timeout <= Clock::duration::zero() ||
      limits_.idle_line_timeout <= Clock::duration::zero()) {
    throw std::invalid_argument("a client's limits must be above 0, its pause within its queue");
  }
  if (read_fd < 0 || write_fd < 0) throw std::invalid_argument("a client's descriptor is not open");
  set_non_blocking(read_fd);
  if (write_fd != read_fd) set_non_blocking(write_fd);
  struct stat st {};
  // If fstat fails, the descriptor is treated as no socket and flush uses plain write, which works
  // on either kind.
  write_is_socket_ = fstat(write_fd, &st) == 0 && S_ISSOCK(st.st_mode);
  // The members are set only after the checks that throw, so a refused descriptor has not been
  // taken over.
  read_fd_ = read_fd;
  write_fd_ = write_fd;
  // The extra byte holds the line feed of a line of the largest size; without it such a line could
  // not be told from one too large.
  in_.resize(kMaxRequestSize + 1);
  last_input_ = last_output_ = now();
}

ClientConnection::~ClientConnection() { close_descriptors(); }

Clock::time_point ClientConnection::now() const { return clock_ ? clock_() : Clock::now(); }

bool ClientConnection::wants_read() const { return !closed_ && !input_ended_ && !paused(); }

bool ClientConnection::wants_write() const { return !closed_ && queued_bytes() > 0; }

std::optional<Clock::time_point> ClientConnection::next_deadline() const {
  // Must come before the closed_ test: shut sets both, and the owner would otherwise not be woken
  // to hear of the close.
  if (untold_) return now();  // due already
  if (closed_) return std::nullopt;
  std::optional<Clock::time_point> next;
  if (queued_bytes() > 0) next = last_output_ + limits_.slow_client_timeout;
  // The idle limit runs only while reading is wanted, so a client held back by paused() is not
  // blamed for its silence. With the default limits, output waiting since second 0 and half a line
  // since second 10 give 30 and 70, and 30 is returned.
  if (wants_read() && (in_end_ > in_begin_ || dropping_)) {
    const Clock::time_point idle = last_input_ + limits_.idle_line_timeout;
    if (!next || idle < *next) next = idle;
  }
  return next;
}

void ClientConnection::on_readable() {
  std::size_t budget = limits_.max_read_per_call;
  // wants_read() is asked again on each round because the lines just handed over may have closed
  // the connection or queued enough output to pause it.
  while (budget > 0 && wants_read()) {
    // A partial line is at most kMaxRequestSize bytes (take_lines drops a
    // longer one), so there is always room for one more.
    const std::size_t want = std::min(in_.size() - in_end_, budget);
    const ssize_t n = ::read(read_fd_, in_.data() + in_end_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        shut(CloseReason::connection_lost, std::string("reading: ") + std::strerror(errno));
      }
      break;
    }
    if (n == 0) {
      // Set before take_lines, which hands over a last line without a line feed only once the
      // input has ended.
      input_ended_ = true;
      take_lines();
      break;
    }
    in_end_ += static_cast<std::size_t>(n);
    budget -= static_cast<std::size_t>(n);
    last_input_ = now();
    take_lines();
    // A short read means the descriptor is drained for now; stopping here saves a further read
    // that would most likely give EAGAIN.
    if (static_cast<std::size_t>(n) < want) break;  // nothing more for now
  }
  tell_closed();
}

void ClientConnection::on_writable() {
  if (!closed_) {
    // Taken before flush, which may bring the queue below the pause mark; only that change makes
    // buffered lines due again.
    const bool was_paused = paused();
    if (const int error = flush(); error != 0) {
      shut(CloseReason::connection_lost, std::string("writing: ") + std::strerror(error));
    } else if (was_paused && !paused()) {
      // Reading resumes: the lines read before the pause come first, and
      // the client's silence while it was held is not its own.
      last_input_ = now();
      take_lines();
    } else {
      // The flush may have written the last output owed after the end of input. The branch above
      // needs no such call, since take_lines ends with it.
      finish_if_done();
    }
  }
  tell_closed();
}

void ClientConnection::on_timer(Clock::time_point now) {
  if (!closed_) {
    if (queued_bytes() > 0 && now - last_output_ >= limits_.slow_client_timeout) {
      shut(CloseReason::slow_reader, "too slow: " + std::to_string(queued_bytes()) +
                                         " bytes of output waited " +
                                         whole_seconds(limits_.slow_client_timeout) +
                                         " and none was read");
    } else if (wants_read() && (in_end_ > in_begin_ || dropping_) &&
               now - last_input_ >= limits_.idle_line_timeout) {
      shut(CloseReason::idle_line, "half a line, then nothing for " +
                                       whole_seconds(limits_.idle_line_timeout));
    }
  }
  // Also tells of a close that began outside the poll calls, such as an overflow in send_line.
  tell_closed();
}

bool ClientConnection::send_line(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    throw std::invalid_argument("a line to send holds a line feed");
  }
  if (closed_) return false;
  return queue(line);
}

// Queues the line only when nothing waits before it, then tries to write it at once. The size of
// the remaining queue shows how far that got.
bool ClientConnection::hand_over(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    throw std::invalid_argument("a line to send holds a line feed");
  }
  if (closed_) return false;
  // What waits goes first, as far as the descriptor takes it now. Errors
  // are left to on_writable, which the poll's POLLERR brings.
  if (queued_bytes() != 0) (void)flush();
  if (queued_bytes() != 0 || !queue(line)) return false;
  (void)flush();
  // The queue was empty before this line, so a remainder of its full length plus line feed means
  // nothing went out: for "abc" that is 4 bytes. With fewer left, the client already has the start
  // of the line, and the rest must stay queued.
  if (queued_bytes() == line.size() + 1) {
    // Not a byte taken: the line goes back.
    out_.clear();
    out_sent_ = 0;
    out_mid_line_ = false;
    return false;
  }
  return true;
}

void ClientConnection::release() {
  // A release without a matching hold is ignored, so the count cannot go below zero.
  if (holds_ > 0) --holds_;
  finish_if_done();
}

void ClientConnection::close() {
  if (!closed_) {
    closed_ = true;
    close_descriptors();
  }
  // Outside the test so that the owner's close also cancels a notice still pending from an earlier
  // shut.
  untold_.reset();
}

void ClientConnection::take_lines() {
  // Both conditions are checked before each line, as the handler may close the connection or fill
  // the output while it runs.
  while (!closed_ && !paused()) {
    char* const base = in_.data();
    // The search starts at in_scanned_, so a line arriving in pieces is not searched from its
    // start each time: after 10 bytes without a line feed, 5 more cost a search of 5.
    const void* found = in_end_ > in_scanned_
                            ? std::memchr(base + in_scanned_, '\n', in_end_ - in_scanned_)
                            : nullptr;
    if (found == nullptr) {
      in_scanned_ = in_end_;
      if (dropping_) {
        in_begin_ = in_scanned_ = in_end_ = 0;
      } else if (in_end_ - in_begin_ > kMaxRequestSize) {
        // The buffer is full and holds no line feed: the line is too large.
        // It is answered now and the rest of it dropped as it comes.
        in_begin_ = in_scanned_ = in_end_ = 0;
        dropping_ = true;
        queue(too_large_answer());
      } else if (input_ended_ && in_end_ > in_begin_) {
        const std::string_view last(base + in_begin_, in_end_ - in_begin_);
        in_begin_ = in_scanned_ = in_end_;
        deliver(last);
      }
      break;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    const std::string_view line(base + in_begin_, at - in_begin_);
    // The positions move past the line before it is handed over. In "ab\ncd" the feed is at 2, the
    // line is bytes 0 to 1 and in_begin_ becomes 3; the bytes themselves stay put until the loop
    // ends, so the view holds during the handler.
    in_begin_ = in_scanned_ = at + 1;
    if (dropping_) {
      dropping_ = false;  // the end of the line too large
    } else {
      deliver(line);
    }
  }
  if (in_begin_ > 0) {
    // What is left is one partial line (or, while paused, lines waiting):
    // moved once to the front, not on every read.
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_scanned_ -= in_begin_;
    in_begin_ = 0;
  }
  finish_if_done();
}

void ClientConnection::deliver(std::string_view line) {
  if (blank_line(line) || !on_line_) return;
  on_line_(line);
}

bool ClientConnection::queue(std::string_view line) {
  const std::size_t need = line.size() + 1;
  // Subtracting keeps the test from wrapping for a huge line. With a bound of 100 and 95 queued, a
  // line of 4 bytes fits with its line feed and one of 5 overflows.
  if (need > limits_.max_queued_bytes - queued_bytes()) {
    overflow();
    return false;
  }
  if (queued_bytes() == 0) last_output_ = now();  // output begins to wait
  // Written bytes are removed only when the buffer would otherwise have to grow, which avoids
  // moving the rest for each line.
  if (out_.size() + need > out_.capacity() && out_sent_ > 0) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
    out_sent_ = 0;
  }
  if (out_.size() + need > out_.capacity()) {
    // Growth doubles but stops at the bound: capacity 100 holding 90 with 20 more needed asks for
    // 200. The cap is still large enough, because the written part is gone by now and the test
    // above admitted the line.
    out_.reserve(std::min(std::max(out_.capacity() * 2, out_.size() + need),
                          limits_.max_queued_bytes));
  }
  out_.insert(out_.end(), line.begin(), line.end());
  out_.push_back('\n');
  return true;
}

void ClientConnection::overflow() {
  // The line being written is finished, so that the client reads whole
  // lines up to the notice; the lines not begun are dropped.
  std::size_t keep_end = out_sent_;
  if (out_mid_line_) {
    keep_end = static_cast<std::size_t>(
                   std::find(out_.begin() + static_cast<std::ptrdiff_t>(out_sent_), out_.end(),
                             '\n') -
                   out_.begin()) +
               1;
  }
  // The tail goes first, because removing the front would shift the position keep_end refers to.
  out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(keep_end), out_.end());
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
  out_sent_ = 0;
  std::string text = "too slow: more than " + std::to_string(limits_.max_queued_bytes) +
                     " bytes of output waiting";
  const std::string notice = error_line(RpcError::client_too_slow, text);
  out_.reserve(out_.size() + notice.size() + 1);
  out_.insert(out_.end(), notice.begin(), notice.end());
  out_.push_back('\n');
  // Once, without waiting: what the socket has room for now.
  (void)flush();
  shut(CloseReason::output_overflow, std::move(text));
}

int ClientConnection::flush() {
  while (out_sent_ < out_.size()) {
    const char* from = out_.data() + out_sent_;
    const std::size_t size = out_.size() - out_sent_;
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a signal; send works
    // only on sockets, so other descriptors take write.
    const ssize_t n = write_is_socket_ ? ::send(write_fd_, from, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                       : ::write(write_fd_, from, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return errno;
    }
    if (n == 0) break;
    out_sent_ += static_cast<std::size_t>(n);
    // Tells overflow whether a started line must be completed. Of "ab\ncd\n", 3 bytes written end
    // at a line's end, 4 end inside the second line.
    out_mid_line_ = out_[out_sent_ - 1] != '\n';
    last_output_ = now();
  }
  if (out_sent_ == out_.size()) {
    out_sent_ = 0;
    out_mid_line_ = false;
    if (out_.capacity() > kKeptOutputCapacity) {
      // clear() would keep the memory; swapping with an empty vector gives a large burst's buffer
      // back.
      std::vector<char>().swap(out_);
    } else {
      out_.clear();
    }
  }
  return 0;
}

void ClientConnection::finish_if_done() {
  // Input must be over and fully handed on, output written and no hold left. Each event that can
  // meet the last of these conditions calls this again.
  if (!closed_ && input_ended_ && in_begin_ == in_end_ && queued_bytes() == 0 && holds_ == 0) {
    shut(CloseReason::end_of_input, "the client ended its input; everything owed to it was written");
  }
}

void ClientConnection::shut(CloseReason reason, std::string text) {
  // The first reason stands; a later failure does not replace it.
  if (closed_) return;
  closed_ = true;
  close_descriptors();
  std::vector<char>().swap(out_);
  out_sent_ = 0;
  // Only recorded here, since shut can run inside send_line, where the owner's handler must not be
  // called.
  untold_ = reason;
  untold_text_ = std::move(text);
}

void ClientConnection::tell_closed() {
  if (!untold_) return;
  const CloseReason reason = *untold_;
  // Cleared before the handler runs, so that a call back into the connection cannot report the
  // same close twice.
  untold_.reset();
  const std::string text = std::move(untold_text_);
  untold_text_.clear();
  if (on_closed_) on_closed_(reason, text);
}

void ClientConnection::close_descriptors() {
  if (read_fd_ >= 0) ::close(read_fd_);
  // A socket has one descriptor for both ways and must be closed once; a second close could hit a
  // number already reused. Setting both to -1 lets the destructor call this again without effect.
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

}  // namespace dovetel::daemon

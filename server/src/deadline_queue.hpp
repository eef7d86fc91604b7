// When each session next needs the loop: a min-heap of deadlines, so that
// the loop sleeps until the earliest one instead of waking on a fixed tick
// to scan every session. Entries are never removed early: a session keeps
// the time of its one live entry (Peer::wake_at), and an entry whose
// session has ended, or whose time is no longer the session's, is skipped
// when it comes up. Stale entries are dropped in one sweep once they
// outnumber the live ones several times.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "endpoint.hpp"
#include "outgoing.hpp"

namespace dovetel::server {

class DeadlineQueue {
 public:
  struct Entry {
    Clock::time_point at;
    Endpoint address;      // of the session
    std::uint32_t serial;  // Peer::serial: which session at that address
  };

  void push(const Entry& e) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  Clock::time_point earliest() const { return heap_.front().at; }
  const Entry& top() const { return heap_.front(); }
  // Takes the earliest entry out.
  Entry pop() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const Entry e = heap_.back();
    heap_.pop_back();
    return e;
  }
  // Keeps only the entries live(entry) holds for.
  template <typename Live>
  void sweep(Live&& live) {
    heap_.erase(std::remove_if(heap_.begin(), heap_.end(),
                               [&](const Entry& e) { return !live(e); }),
                heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
  }

 private:
  static bool later(const Entry& a, const Entry& b) { return a.at > b.at; }
  std::vector<Entry> heap_;
};

}  // namespace dovetel::server

// Building each client packet. The session has no open socket, so every
// packet is laid out whole and then refused at the send: what is measured
// is the building alone.
#include <benchmark/benchmark.h>

#include <string>

#include "allocation_counter.hpp"
#include "dovetel/client.hpp"

namespace dovetel::bench {
namespace {

void prepare_session() {
  disconnect_server();
  init_session(123456, "benchpw");
  session.log_level = 0;
  clear_contacts();
  for (Uin uin = 1001; uin <= 1010; ++uin) {
    add_contact(uin);
    if (uin % 2 == 0) set_contact_visible(uin);
  }
}

template <typename Build>
void run(benchmark::State& state, Build build) {
  prepare_session();
  const std::uint64_t before = allocations();
  for (auto _ : state) benchmark::DoNotOptimize(build());
  report_allocations(state, before);
}

const std::string kText(100, 'x');

void BM_BuildLogin(benchmark::State& state) {
  run(state, [] { return login(kStatusOnline); });
}
void BM_BuildMessage(benchmark::State& state) {
  run(state, [] { return send_message(1002, kText.c_str()); });
}
void BM_BuildUrlMessage(benchmark::State& state) {
  run(state, [] { return send_url(1002, "http://example.org/page", kText.c_str()); });
}
void BM_BuildAcknowledgement(benchmark::State& state) {
  run(state, [] { return acknowledge(4711); });
}
void BM_BuildContactList(benchmark::State& state) {
  run(state, [] { return send_contact_list(); });
}
void BM_BuildVisibleList(benchmark::State& state) {
  run(state, [] { return send_visible_list(); });
}

BENCHMARK(BM_BuildLogin);
BENCHMARK(BM_BuildMessage);
BENCHMARK(BM_BuildUrlMessage);
BENCHMARK(BM_BuildAcknowledgement);
BENCHMARK(BM_BuildContactList);
BENCHMARK(BM_BuildVisibleList);

}  // namespace
}  // namespace dovetel::bench

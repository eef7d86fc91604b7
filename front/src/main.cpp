// dovetel: sends the messages of a message file to users of the ICQ
// service and reports how the server answered.
#include <csignal>
#include <cstdio>
#include <new>

#include "console.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  // A write past the process's file size limit then fails with EFBIG, which
  // the inbox rolls back, instead of killing the program in the middle of
  // an entry.
  std::signal(SIGXFSZ, SIG_IGN);
  // Progress shows line by line even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    dovetel::front::run(argc, argv);
  } catch (const std::bad_alloc&) {
    dovetel::front::console_error("out of memory... you lack ram, buy more");
    dovetel::front::end_program(dovetel::front::kExitFailure);
  }
}

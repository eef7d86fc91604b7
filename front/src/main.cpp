// dovetel: sends the messages of a message file to users of the ICQ
// service and reports how the server answered.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "console.hpp"
#include "run.hpp"
#include "run_environment.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
  using namespace dovetel::front;
  // A write past the process's file size limit then fails with EFBIG, which
  // the inbox rolls back, instead of killing the program in the middle of
  // an entry.
  std::signal(SIGXFSZ, SIG_IGN);
  // Progress shows line by line even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Console console(stdout, stderr);
  int status = kExitFailure;
  try {
    const LoadedSettings loaded = load_settings(argc, argv, home_directory(), console);
    status = loaded.status;
    if (loaded.settings) {
      dovetel::Session session;
      SystemEnvironment environment;
      status = run(*loaded.settings, session, console, environment);
    }
  } catch (const std::bad_alloc&) {
    console.error("out of memory... you lack ram, buy more");
    status = kExitFailure;
  }
  std::fflush(nullptr);
  return status == kExitFailure ? 255 : status;
}

/*
 * Lets tests check sent messages by querying the scripted server after a run.
 */
#include "program_fixture.hpp"

#include "dovetel/protocol.hpp"

namespace dovetel::test {

std::vector<Bytes> ProgramTest::messages() const {
  return server.with_command(client_cmd::send_message);
}

}  // namespace dovetel::test

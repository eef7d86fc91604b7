// Cyrillic between two users of the real server: what a UTF-8 user sends
// is stored in Windows-1251 and reaches a UTF-8 user as the same text, and
// a KOI8-R user as KOI8-R.
#include "end_to_end_fixture.hpp"

namespace dovetel::test {
namespace {

// "Привет, мир" in UTF-8 and in KOI8-R. The number sign "№" follows it in
// the tests; KOI8-R conversion leaves its Windows-1251 byte as it came.
const std::string kHelloUtf8 =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
const std::string kHelloKoi = "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2";

TEST_F(EndToEnd, AUtf8UserIsReadRightInEachCharset) {
  start();
  const std::string a = std::to_string(alice.uin);
  const std::string b = std::to_string(bob.uin);
  const std::string file = alice.messages(b + "\n" + kHelloUtf8 + "$\xE2\x84\x96 1\n" + b + "\n" +
                                          kHelloUtf8 + "\n");
  const ProgramResult sent = alice.send({"-c", "-w", "0", "--charset", "utf-8", "-f", file});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;

  // bob reads the first in UTF-8 and keeps the rest on the server, then
  // reads what is left in KOI8-R.
  const std::string inbox = bob.home.path() + "/inbox";
  const ProgramResult utf8 =
      bob.send({"-c", "-w", "0", "--charset", "utf-8", "--inbox", inbox, "-f", bob.messages("")});
  EXPECT_EQ(utf8.status, 0) << utf8.err;
  EXPECT_NE(utf8.out.find(" (stored): " + kHelloUtf8 + "\n\xE2\x84\x96 1\n"), std::string::npos)
      << utf8.out;
  EXPECT_NE(utf8.out.find(" (stored): " + kHelloUtf8 + "\n"), std::string::npos) << utf8.out;
  EXPECT_EQ(read_file(inbox), a + "\n" + kHelloUtf8 + "$\xE2\x84\x96 1\n" + a + "\n" +
                                  kHelloUtf8 + "\n");

  // The same text again, for a KOI8-R reader: the letters in KOI8-R, the
  // number sign as its Windows-1251 byte.
  ASSERT_EQ(alice.send({"-c", "-w", "0", "--charset", "utf-8", "-f", file}).status, 0);
  const ProgramResult koi = bob.send({"-c", "-w", "0", "-f", bob.messages("")});
  EXPECT_EQ(koi.status, 0) << koi.err;
  EXPECT_NE(koi.out.find(" (stored): " + kHelloKoi + "\n\xB9 1\n"), std::string::npos) << koi.out;
}

}  // namespace
}  // namespace dovetel::test

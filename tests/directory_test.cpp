// Directory requests, byte for byte as the server receives them, the limit
// a relay puts on their texts, and the country names.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <climits>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dovetel/client.hpp"
#include "support/loopback_socket.hpp"
#include "support/server_packet.hpp"
#include "support/session_fixture.hpp"

namespace dovetel::test {
namespace {

// own UIN 123456789 is 15 cd 5b 07 on the wire.
constexpr Uin kDirectoryOwnUin = 123456789;

// The fixed own UIN and a counter at 7 give each request a known header, so whole datagrams can be
// compared: the header carries 7 and the request number is 8.
class Directory : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    init_session(kDirectoryOwnUin, "abc");
    session.sequence = 7;
    capture_logs(4);
  }
};

struct RequestCase {
  const char* name;
  std::uint16_t sequence_before;
  std::function<ssize_t()> send;
  const char* datagram;
  // request_info and request_ext_info return the request number, the others the number of bytes
  // sent. For the same 16-byte datagram that makes 8 from the first two and 16 from search_by_uin.
  ssize_t result;
  std::uint16_t sequence_after;
};

// Each datagram has a 10-byte header (02 00, command, sequence, own UIN), the request number in
// two bytes, then the data, all little-endian: 0x11223344 goes out as 44 33 22 11. A text is
// preceded by its length including the closing zero, so "kay" is 04 00 6b 61 79 00.
// search_by_names takes the e-mail first, but on the wire it comes last.
TEST_F(Directory, EachRequestByteForByte) {
  const RequestCase cases[] = {
      {"basic details: header, request number, UIN; returns the request number", 7,
       [] { return ssize_t{request_info(0x11223344)}; },
       "02 00 60 04 07 00 15 cd 5b 07  08 00  44 33 22 11", 8, 9},
      {"extended details", 7, [] { return ssize_t{request_ext_info(0x11223344)}; },
       "02 00 6a 04 07 00 15 cd 5b 07  08 00  44 33 22 11", 8, 9},
      {"search by UIN returns the send result", 7, [] { return search_by_uin(0x11223344); },
       "02 00 1a 04 07 00 15 cd 5b 07  08 00  44 33 22 11", 16, 9},
      {"header at 65535: the request number wraps to 0", 65535,
       [] { return ssize_t{request_info(0x11223344)}; },
       "02 00 60 04 ff ff 15 cd 5b 07  00 00  44 33 22 11", 0, 1},
      {"request number 65535: the counter wraps to 0", 65534,
       [] { return search_by_uin(0x11223344); },
       "02 00 1a 04 fe ff 15 cd 5b 07  ff ff  44 33 22 11", 16, 0},
      {"search by names, four empty texts", 7, [] { return search_by_names("", "", "", ""); },
       "02 00 24 04 07 00 15 cd 5b 07  08 00  01 00 00  01 00 00  01 00 00  01 00 00", 24, 9},
      {"search by names: null texts are empty", 7,
       [] { return search_by_names(nullptr, nullptr, nullptr, nullptr); },
       "02 00 24 04 07 00 15 cd 5b 07  08 00  01 00 00  01 00 00  01 00 00  01 00 00", 24, 9},
      {"search by names: the nick first, the e-mail last", 7,
       [] { return search_by_names("e@x", "kay", "", ""); },
       "02 00 24 04 07 00 15 cd 5b 07  08 00  04 00 6b 61 79 00  01 00 00  01 00 00"
       "  04 00 65 40 78 00",
       30, 9},
      {"search by names: nick, first name, last name, e-mail", 7,
       [] { return search_by_names("e", "n", "f", "l"); },
       "02 00 24 04 07 00 15 cd 5b 07  08 00  02 00 6e 00  02 00 66 00  02 00 6c 00  02 00 65 00",
       28, 9},
      {"search by names: bytes from 0x80 go out unchanged", 7,
       [] { return search_by_names("\xE0", "\xC1\xE1", "", "\xFF"); },
       "02 00 24 04 07 00 15 cd 5b 07  08 00  03 00 c1 e1 00  01 00 00  02 00 ff 00  02 00 e0 00",
       28, 9},
      {"own details: the four texts, then the authorization flag", 7,
       [] {
         // Each text takes two bytes of length, one character and a zero, so the total is 12 + 4 *
         // 4 + 1 = 29 bytes, the last being the flag.
         return update_own_info(
             {.nick = "n", .first_name = "f", .last_name = "l", .email = "e", .auth_flag = 1});
       },
       "02 00 0a 05 07 00 15 cd 5b 07  08 00  02 00 6e 00  02 00 66 00  02 00 6c 00  02 00 65 00"
       "  01",
       29, 9},
      {"own details left at their defaults", 7, [] { return update_own_info({}); },
       "02 00 0a 05 07 00 15 cd 5b 07  08 00  01 00 00  01 00 00  01 00 00  01 00 00  00", 25, 9},
      {"own details: null texts are empty, high bytes unchanged, flag -1 is ff", 7,
       [] {
         // A null text is sent like an empty one, 01 00 00. The flag is cut to one byte, so -1
         // becomes ff.
         return update_own_info({.nick = nullptr,
                                 .first_name = "\xC1",
                                 .last_name = nullptr,
                                 .email = nullptr,
                                 .auth_flag = -1});
       },
       "02 00 0a 05 07 00 15 cd 5b 07  08 00  01 00 00  02 00 c1 00  01 00 00  01 00 00  ff", 26,
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the previous one has moved the counter on by two.
    session.sequence = c.sequence_before;
    logs.clear();
    const ssize_t result = c.send();
    // The vector has one element, so a second datagram or none at all fails as well.
    EXPECT_EQ(peer.queued(), std::vector<Bytes>{hex(c.datagram)});
    EXPECT_EQ(result, c.result);
    // The counter has 16 bits and wraps. Starting at 65535, the header carries ff ff, the request
    // number is 0 and the counter is left at 1.
    EXPECT_EQ(session.sequence, c.sequence_after);
    EXPECT_TRUE(logs.empty());
  }
}

TEST_F(Directory, EachRequestTakesTwoNumbersInARow) {
  // Chosen so that the wrap falls inside the second request: the first takes 65533 and 65534, the
  // second 65535 and 0.
  session.sequence = 65533;
  const std::uint16_t first = request_info(1);
  const std::uint16_t second = request_info(2);
  EXPECT_EQ(first, 65534);
  // The subtraction is done in int and gives 0 - 65534; the cast brings it back to 16 bits, where
  // it is 2.
  EXPECT_EQ(static_cast<std::uint16_t>(second - first), 2);
  search_by_names("", "", "", "");
  // The search in between returned no number but used up 1 and 2, so this request has 3 in its
  // header and returns 4.
  EXPECT_EQ(request_ext_info(3), 4);

  // Header sequence and request number of each datagram.
  std::vector<std::pair<int, int>> numbers;
  for (const Bytes& d : peer.queued()) {
    // The next line reads up to byte 11, so a shorter datagram must stop the test first.
    ASSERT_GE(d.size(), 12u);
    numbers.emplace_back(d[4] | d[5] << 8, d[10] | d[11] << 8);
  }
  EXPECT_EQ(numbers,
            (std::vector<std::pair<int, int>>{{65533, 65534}, {65535, 0}, {1, 2}, {3, 4}}));
}

TEST_F(Directory, NothingIsWrittenToASocketTheLibraryDoesNotOwn) {
  disconnect_server();
  // A socket of the test's own, connected to the peer, under the session's
  // socket number.
  LoopbackSocket foreign;
  ASSERT_NO_THROW(foreign.connect_to(peer.port()));
  // The descriptor is open and connected to the right peer, so a write to it would arrive. Having
  // its number in the session must not be enough for the library to use it.
  session.udp_socket = foreign.fd();

  // The two detail requests return their request number even though nothing goes out, while the
  // other three report -1.
  EXPECT_EQ(request_info(1), 8);
  EXPECT_EQ(request_ext_info(1), 10);
  EXPECT_EQ(search_by_uin(1), -1);
  EXPECT_EQ(search_by_names("e", "n", "f", "l"), -1);
  EXPECT_EQ(update_own_info({}), -1);
  // Five requests took two numbers each although none was sent: 7 + 10 = 17.
  EXPECT_EQ(session.sequence, 17);
  EXPECT_TRUE(peer.queued().empty());

  // The socket itself does reach the peer.
  ASSERT_EQ(send(foreign.fd(), "x", 1, 0), 1);
  EXPECT_TRUE(peer.receive());
}

// A names request as it should arrive: header with sequence 7, request
// number 8, the four texts and, for the own details, the flag.
Bytes names_packet(std::uint16_t command, const std::string& nick, const std::string& first,
                   const std::string& last, const std::string& email, int flag = -1) {
  Fields f;
  // The order of the calls is the order on the wire. Command 1060 is 0x0424 and goes out as 24 04,
  // 1290 is 0x050a and goes out as 0a 05.
  f.le16(2).le16(command).le16(7).le32(kDirectoryOwnUin).le16(8).text(nick).text(first).text(last).text(email);
  // A negative flag means that no flag byte is added, as in a search. A packet with the flag byte
  // ff therefore cannot be built with this helper.
  if (flag >= 0) f.u8(static_cast<std::uint8_t>(flag));
  return f;
}

struct BoundCase {
  const char* name;
  std::function<ssize_t()> send;
  Bytes datagram;       // empty: refused
  const char* refusal;  // the level-2 line when refused
};

TEST_F(Directory, TextsMustFitADatagramARelayCarries) {
  static const auto s = [](std::size_t n, char c) { return std::string(n, c); };
  // These are static so that the lambdas below can use them without a capture, and so that the
  // c_str pointers stay valid when the cases run.
  static const std::string a300 = s(300, 'a'), b300 = s(300, 'b'), c200 = s(200, 'c'),
                           d190 = s(190, 'd'), d189 = s(189, 'd'), e989 = s(989, 'e'),
                           e990 = s(990, 'e'), e991 = s(991, 'e'), big = s(70000, 'x');
  // A search takes 12 bytes of header and request number and 3 for each of four texts, 24 in all,
  // which leaves 990 characters of the 1014 bytes. Own details have the flag byte too, which
  // leaves 989. The 70000 characters would wrap a 16-bit length to 4465, so the expected 70024
  // shows that the size is worked out before any narrowing.
  const BoundCase cases[] = {
      {"search: 990 characters in the e-mail make 1014 bytes",
       [] { return search_by_names(e990.c_str(), "", "", ""); },
       names_packet(1060, "", "", "", e990), nullptr},
      {"search: 990 characters over the four texts",
       [] { return search_by_names(d190.c_str(), a300.c_str(), b300.c_str(), c200.c_str()); },
       names_packet(1060, a300, b300, c200, d190), nullptr},
      {"search: 991 characters in the e-mail",
       [] { return search_by_names(e991.c_str(), "", "", ""); },
       {},
       "Search refused: the texts make a datagram of 1015 bytes, at most 1014 fit\n"},
      {"search: 991 characters in the nick",
       [] { return search_by_names("", e991.c_str(), nullptr, nullptr); },
       {},
       "Search refused: the texts make a datagram of 1015 bytes, at most 1014 fit\n"},
      {"search: a text longer than a 16-bit count",
       [] { return search_by_names("", "", big.c_str(), ""); },
       {},
       "Search refused: the texts make a datagram of 70024 bytes, at most 1014 fit\n"},
      {"own details: 989 characters make 1014 bytes",
       [] { return update_own_info({.last_name = e989.c_str(), .auth_flag = 1}); },
       names_packet(1290, "", "", e989, "", 1), nullptr},
      {"own details: 989 characters over the four texts",
       [] {
         // 300 + 300 + 200 + 189 is 989, so the sum over the four texts counts and not the length
         // of any one of them.
         return update_own_info({.nick = a300.c_str(),
                                 .first_name = b300.c_str(),
                                 .last_name = c200.c_str(),
                                 .email = d189.c_str()});
       },
       names_packet(1290, a300, b300, c200, d189, 0), nullptr},
      {"own details: 990 characters in the e-mail",
       [] { return update_own_info({.email = e990.c_str()}); },
       {},
       "Own details refused: the texts make a datagram of 1015 bytes, at most 1014 fit\n"},
      {"own details: 990 characters over the four texts",
       [] {
         // One character more than the case that fits: 990 + 25 = 1015.
         return update_own_info({.nick = a300.c_str(),
                                 .first_name = b300.c_str(),
                                 .last_name = c200.c_str(),
                                 .email = d190.c_str()});
       },
       {},
       "Own details refused: the texts make a datagram of 1015 bytes, at most 1014 fit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.sequence = 7;
    logs.clear();
    const ssize_t result = c.send();
    const auto sent = peer.queued();
    if (!c.datagram.empty()) {
      // This checks the expected packet itself: it must be exactly at the limit, or the case would
      // not test the boundary.
      ASSERT_EQ(c.datagram.size(), kMaxProxiedPacket);
      EXPECT_EQ(sent, std::vector<Bytes>{c.datagram});
      EXPECT_EQ(result, static_cast<ssize_t>(kMaxProxiedPacket));
      EXPECT_EQ(session.sequence, 9);
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(sent.empty());
      // A refusal takes no numbers, unlike a request that fails for want of a socket, so the next
      // request goes on from 7.
      EXPECT_EQ(session.sequence, 7);
      // Exactly one line, at level 2; a second message would fail the comparison.
      EXPECT_EQ(logs, (std::vector<LogLine>{{2, c.refusal}}));
    }
  }
}

struct CountryCase {
  int code;
  const char* name;
};

TEST(CountryName, NamesTheFirstRowWithTheCode) {
  // The codes past 16 bits are picked so that cutting them would hit a row: 65536 + 1 would become
  // 1 (USA), -65536 + 7 would become 7 (Russia), 65535 + 33 would become 32 (Belgium), and -1
  // would become 65535. The spellings are compared as they stand.
  const CountryCase cases[] = {
      {0, "N/A"},
      {1, "USA"},
      {7, "Russia"},
      {263, "Zimbabwe"},
      {506, "Costa Rice"},
      {966, "Saudia Arabia"},
      // Codes listed more than once.
      {33, "France"},
      {39, "Italy"},
      {41, "Liechtenstein"},
      {42, "Czech Republic"},
      {670, "Saipan"},
      // No row.
      {65535, "Not entered"},
      {2, "N/A"},
      {-1, "N/A"},
      {65536, "N/A"},
      {65535 + 33, "N/A"},
      {65536 + 1, "N/A"},
      {-65536 + 7, "N/A"},
      {INT_MIN, "N/A"},
      {INT_MAX, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(country_name(c.code), c.name);
  }
}

// The rows as the directory defines them, in order.
const CountryCase kRows[] = {
    {0, "N/A"},
    {1, "USA"},
    {7, "Russia"},
    {61, "Australia"},
    {45, "Denmark"},
    {46, "Sweden"},
    {47, "Norway"},
    {107, "Canada"},
    {55, "Brazil"},
    {44, "UK"},
    {358, "Finland"},
    {354, "Iceland"},
    {213, "Algeria"},
    {684, "American Samoa"},
    {54, "Argentina"},
    {297, "Aruba"},
    {43, "Austria"},
    {973, "Bahrain"},
    {880, "Bangladesh"},
    {32, "Belgium"},
    {501, "Belize"},
    {591, "Bolivia"},
    {237, "Cameroon"},
    {56, "Chile"},
    {86, "China"},
    {57, "Columbia"},
    {506, "Costa Rice"},
    {357, "Cyprus"},
    {42, "Czech Republic"},
    {593, "Ecuador"},
    {20, "Egypt"},
    {503, "El Salvador"},
    {251, "Ethiopia"},
    {679, "Fiji"},
    {33, "France"},
    {596, "French Antilles"},
    {689, "French Polynesia"},
    {241, "Gabon"},
    {49, "German"},
    {233, "Ghana"},
    {30, "Greece"},
    {590, "Guadeloupe"},
    {671, "Guam"},
    {53, "Guantanomo Bay"},
    {502, "Guatemala"},
    {592, "Guyana"},
    {509, "Haiti"},
    {504, "Honduras"},
    {852, "Hong Kong"},
    {36, "Hungary"},
    {91, "India"},
    {62, "Indonesia"},
    {98, "Iran"},
    {964, "Iraq"},
    {353, "Ireland"},
    {972, "Israel"},
    {39, "Italy"},
    {225, "Ivory Coast"},
    {81, "Japan"},
    {962, "Jordan"},
    {254, "Kenya"},
    {82, "South Korea"},
    {965, "Kuwait"},
    {231, "Liberia"},
    {218, "Libya"},
    {41, "Liechtenstein"},
    {352, "Luxembourg"},
    {265, "Malawi"},
    {60, "Malaysia"},
    {223, "Mali"},
    {356, "Malta"},
    {52, "Mexico"},
    {33, "Monaco"},
    {212, "Morocco"},
    {264, "Namibia"},
    {977, "Nepal"},
    {31, "Netherlands"},
    {599, "Netherlands Antilles"},
    {687, "New Caledonia"},
    {64, "New Zealand"},
    {505, "Nicaragua"},
    {234, "Nigeria"},
    {968, "Oman"},
    {92, "Pakistan"},
    {507, "Panama"},
    {675, "Papua New Guinea"},
    {595, "Paraguay"},
    {51, "Peru"},
    {63, "Philippines"},
    {48, "Poland"},
    {351, "Portugal"},
    {974, "Qatar"},
    {40, "Romania"},
    {670, "Saipan"},
    {39, "San Marino"},
    {966, "Saudia Arabia"},
    {670, "Saipan"},
    {221, "Senegal"},
    {65, "Singapore"},
    {42, "Slovakia"},
    {27, "South Africa"},
    {34, "Spain"},
    {94, "Sri Lanka"},
    {597, "Suriname"},
    {41, "Switzerland"},
    {886, "Taiwan"},
    {255, "Tanzania"},
    {66, "Thailand"},
    {216, "Tunisia"},
    {90, "Turkey"},
    {380, "Ukraine"},
    {971, "United Arab Emirates"},
    {598, "Uruguay"},
    {39, "Vatican City"},
    {58, "Venezuela"},
    {84, "Vietnam"},
    {967, "Yemen"},
    {38, "Yugoslavia"},
    {243, "Zaire"},
    {263, "Zimbabwe"},
    {65535, "Not entered"},
};
// The count includes rows that no lookup reaches, such as Monaco, which comes after France with
// the same code 33. It catches a row lost or added by accident in this list.
static_assert(std::size(kRows) == 121);

// Every row is reached by its code unless an earlier row has the same code;
// every other code, inside 16 bits or not, is "N/A".
TEST(CountryName, EveryCodeAroundTheSixteenBitRange) {
  std::map<int, std::string> first_row;
  // try_emplace keeps the entry that is already there, so 39 stays Italy when San Marino and
  // Vatican City follow. The order of kRows therefore matters.
  for (const auto& row : kRows) first_row.try_emplace(row.code, row.name);
  std::string mismatches;
  int count = 0;
  // The range reaches beyond 16 bits on both sides and past 131072 at the top, so a lookup that
  // cut its argument would find the low codes again and be caught.
  for (int code = -70000; code <= 140000; ++code) {
    const auto it = first_row.find(code);
    // Code 0 has a row of its own that also says "N/A", so its answer looks the same as that for a
    // missing code.
    const std::string expected = it != first_row.end() ? it->second : "N/A";
    const std::string got = country_name(code);
    // Each mismatch is counted, because count++ runs whenever the names differ, but only the first
    // ten are written out. A wrong table would otherwise fill the output with up to 210001 lines.
    if (got != expected && count++ < 10) {
      mismatches += std::to_string(code) + ": \"" + got + "\", not \"" + expected + "\"\n";
    }
  }
  // A single expectation after the loop gives one failure that carries the collected examples.
  EXPECT_EQ(count, 0) << mismatches;
}

}  // namespace
}  // namespace dovetel::test

// The real program's charsets against a scripted server: what a UTF-8 or
// KOI8-R message file puts on the wire, entries refused before any
// traffic, charset=locale, and received texts shown and saved in the
// charset.
#include <optional>
#include <string_view>

#include "confirmed_fixture.hpp"
#include "dovetel/protocol.hpp"
#include "dovetel/text_encoding.hpp"
#include "support/server_packet.hpp"

namespace dovetel::test {
namespace {

// "Привет, мир" in UTF-8, in Windows-1251 and in KOI8-R.
const std::string kHelloUtf8 =
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
const std::string kHelloWin = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0";
const std::string kHelloKoi = "\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2";

class CharsetTest : public ProgramAgainst<ScriptedServer> {
 protected:
  // Runs with `environment` added to the usual one (which has LC_ALL=C).
  ProgramResult run_in(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> variables{{"LC_ALL", "C"}};
    for (const auto& [name, value] : environment) variables[name] = value;
    const ScopedEnvironment scoped(variables);
    return run(args);
  }

  // The texts of the message packets the program sent, one per packet
  // number (a plain message goes out in six copies).
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> texts;
    std::optional<std::uint16_t> last;
    for (const Bytes& d : server.with_command(client_cmd::send_message)) {
      if (last && *last == sequence_of(d)) continue;
      last = sequence_of(d);
      // The text follows the header, recipient, type and length; it ends
      // in a zero byte.
      texts.emplace_back(d.begin() + kMessageHeaderSize, d.end() - 1);
    }
    return texts;
  }
};

struct SendCase {
  const char* name;
  std::string config;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
  std::string file_text;
  std::vector<std::string> wire;
  friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
};

class CharsetSendTest : public CharsetTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(CharsetSendTest, PutsTheExactWindows1251BytesOnTheWire) {
  const SendCase& c = GetParam();
  configure(c.config);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-w", "0.2", "-f", message_file(c.file_text)});
  const ProgramResult result = run_in(args, c.environment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(sent_texts(), c.wire);
}

// A UTF-8 file sent in KOI8-R goes out scrambled: each byte of a letter
// is taken for a KOI8-R letter of its own.
std::string scrambled(const std::string& utf8) {
  std::string wire(utf8.size(), '\0');
  encode_text(TextEncoding::koi8_r, utf8, wire.data(), wire.size());
  return wire;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CharsetSendTest,
    ::testing::Values(
        SendCase{"Utf8FromTheFile", "charset=utf-8\n", {}, {},
                 "1001\n" + kHelloUtf8 + "$\xE2\x80\x94 \xE2\x84\x96" "5\n",
                 {kHelloWin + "\r\n\x97 \xB9" "5"}},
        SendCase{"Utf8FromTheCommandLineOverTheFile", "charset=koi8-r\n", {"--charset", "UTF-8"},
                 {}, "1001\n" + kHelloUtf8 + "\n1002\nplain\n", {kHelloWin, "plain"}},
        SendCase{"Utf8InConfirmedMode", "charset=utf-8\n", {"-c"}, {},
                 "1001\n" + kHelloUtf8 + "\n", {kHelloWin}},
        SendCase{"Utf8UrlAndDescriptionBothConverted", "charset=utf-8\n",
                 {"-u", "http://example.org/\xD1\x8F"}, {}, "1001\n" + kHelloUtf8 + "\n",
                 {kHelloWin + "\xFE" "http://example.org/\xFF"}},
        SendCase{"Koi8rIsTheDefault", "", {}, {}, "1001\n" + kHelloKoi + "\n", {kHelloWin}},
        SendCase{"Koi8rLeavesTheDescriptionAsItIs", "", {"-u", "http://x/\xC1"}, {},
                 "1001\n" + kHelloKoi + "\n", {kHelloKoi + "\xFE" "http://x/\xE0"}},
        SendCase{"NoneSendsBytesAsTheyAre", "charset=none\n", {}, {}, "1001\n" + kHelloKoi + "\n",
                 {kHelloKoi}},
        SendCase{"LocaleUtf8", "charset=locale\n", {}, {{"LC_ALL", "C.UTF-8"}},
                 "1001\n" + kHelloUtf8 + "\n", {kHelloWin}},
        SendCase{"LocaleCIsKoi8r", "charset=locale\n", {}, {{"LC_ALL", "C"}},
                 "1001\n" + kHelloUtf8 + "\n", {scrambled(kHelloUtf8)}},
        SendCase{"LocaleFromLangWhenLcAllIsUnset", "", {"--charset", "locale"},
                 {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, "1001\n" + kHelloUtf8 + "\n",
                 {kHelloWin}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CharsetTest, EntriesThatCannotGoAreRefusedBeforeAnyTrafficEachNamed) {
  configure("charset=utf-8\n");
  const std::string path = message_file("1001\n" + kHelloUtf8 +
                                        "\n"
                                        "1002\nhi$\xE2\x98\x83 snow\n"  // U+2603 after a "$"
                                        "1003\nok\n"
                                        "1004\nKOI8-R \xF0\xD2\xC9\n");  // not UTF-8
  const ProgramResult result = run({"-f", path});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err, "dovetel: " + path +
                            ", line 4, column 4: U+2603 (\xE2\x98\x83) has no Windows-1251 form; "
                            "nothing is sent\n"
                            "dovetel: " + path +
                            ", line 8, column 8: byte 0xF0 is not UTF-8; nothing is sent\n");
  EXPECT_TRUE(server.received.empty());
}

TEST_F(CharsetTest, AUrlThatCannotGoIsRefusedBeforeAnyTraffic) {
  configure("charset=utf-8\nurl=http://example.org/\xF0\x9F\x98\x80\n");
  const ProgramResult result = run({"-f", message_file("1001\nhi\n")});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.err,
            "dovetel: The URL, column 20: U+1F600 (\xF0\x9F\x98\x80) has no Windows-1251 form; "
            "nothing is sent\n");
  EXPECT_TRUE(server.received.empty());
  // Without URL messages the URL is not sent, so it does not matter.
  const ProgramResult plain = run({"-n", "-w", "0.2", "-f", message_file("1001\nhi\n")});
  EXPECT_EQ(plain.status, 0) << plain.err;
}

TEST_F(CharsetTest, LengthsCountCharactersOnTheWireNotUtf8Bytes) {
  configure("charset=utf-8\n");
  std::string t600;
  for (int i = 0; i < 600; ++i) t600 += "\xD0\xAF";  // "Я", two bytes in UTF-8, one on the wire
  std::string t511;
  for (int i = 0; i < 511; ++i) t511 += "\xD0\xAF";
  for (const char* mode : {"-n", "-c"}) {
    SCOPED_TRACE(mode);
    server.received.clear();
    const ProgramResult result =
        run({mode, "-w", "0.2", "-f", message_file("1001\n" + t511 + "\n1002\n" + t600 + "\n")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err,
              "dovetel: The message to 1002 on line 4 has 600 characters; only the first 511 are "
              "sent\n");
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{std::string(511, '\xDF'),
                                                      std::string(511, '\xDF')}));
  }
}

// A UTF-8 message file read as KOI8-R, the default, on a system whose
// locale is UTF-8: one warning naming charset=utf-8, and the run goes on as
// it did. None when a charset was chosen, the locale is not UTF-8, or the
// file holds nothing but ASCII or is not UTF-8 at all.
TEST_F(CharsetTest, AUtf8FileReadAsKoi8rDrawsOneWarningOnAUtf8System) {
  const std::string warning =
      "dovetel: The message file looks like UTF-8, as the locale is, but is read as KOI8-R: set "
      "charset=utf-8 in ~/.dovetelrc (or use --charset utf-8), or the messages go out garbled\n";
  struct Case {
    const char* name;
    std::string config;
    const char* locale;
    std::string text;
    bool warned;
  };
  const Case cases[] = {
      {"UTF-8 file, UTF-8 locale", "", "C.UTF-8", kHelloUtf8, true},
      {"KOI8-R chosen", "charset=koi8-r\n", "C.UTF-8", kHelloUtf8, false},
      {"C locale", "", "C", kHelloUtf8, false},
      {"ASCII only", "", "C.UTF-8", "hello", false},
      {"a KOI8-R file", "", "C.UTF-8", kHelloKoi, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.received.clear();
    configure(c.config);
    const ProgramResult result =
        run_in({"-w", "0.2", "-f", message_file("1001\n" + c.text + "\n1002\n" + c.text + "\n")},
               {{"LC_ALL", c.locale}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.warned ? warning : "");
    // The run goes on as it would without the warning.
    EXPECT_EQ(sent_texts().size(), 2u);
  }
}

// The arrival lines and the inbox in each charset; "$" in the inbox and a
// plain line break on the console for the sender's CR LF.
TEST_F(CharsetTest, ReceivedTextsAreShownAndSavedInTheCharset) {
  struct Case {
    const char* charset;
    std::string shown;
  };
  const Case cases[] = {
      {"utf-8", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n\xD0\xBC\xD0\xB8\xD1\x80"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4\n\xCD\xC9\xD2"},
      {"none", "\xCF\xF0\xE8\xE2\xE5\xF2\n\xEC\xE8\xF0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    configure(std::string("charset=") + c.charset + "\n");
    const std::string inbox = home.path() + "/inbox-" + c.charset;
    server.script = [](const Bytes& datagram, ScriptedServer& s) {
      if (command_of(datagram) == client_cmd::contact_list) {
        s.send(server_cmd::x1);
        s.send(server_cmd::stored_message,
               stored_message(1001, "\xCF\xF0\xE8\xE2\xE5\xF2\r\n\xEC\xE8\xF0"));
        s.send(server_cmd::x2);
      }
    };
    const ProgramResult result =
        run({"-l", "0", "-w", "0.2", "--inbox", inbox, "-f", message_file("")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\nMessage from 1001, 2026-12-16 13:22 (stored): " + c.shown + "\n"),
              std::string::npos)
        << result.out;
    std::string saved = c.shown;
    saved.replace(saved.find('\n'), 1, "$");
    EXPECT_EQ(file_text(inbox), "1001\n" + saved + "\n");
  }
}

}  // namespace
}  // namespace dovetel::test

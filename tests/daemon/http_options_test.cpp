// What --http and --http-token-file take: the address to listen on, and the
// token from a file of the user's that nobody else may read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <variant>

#include "http_address.hpp"
#include "support/temp_dir.hpp"
#include "token_file.hpp"

namespace dovetel::daemon {
namespace {

TEST(HttpAddressTest, ReadsEachFormIntoTheSocketAddress) {
  struct Case {
    const char* text;
    int family;
    const char* host;
    unsigned port;
    const char* shown;
  };
  const Case cases[] = {
      {"8080", AF_INET, "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"0", AF_INET, "127.0.0.1", 0, "127.0.0.1:0"},
      {"0.0.0.0:65535", AF_INET, "0.0.0.0", 65535, "0.0.0.0:65535"},
      {"192.168.1.7:80", AF_INET, "192.168.1.7", 80, "192.168.1.7:80"},
      {"[::1]:8080", AF_INET6, "::1", 8080, "[::1]:8080"},
      {"[fe80::1:2]:1", AF_INET6, "fe80::1:2", 1, "[fe80::1:2]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parse_http_address(c.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->address.ss_family, c.family);
    EXPECT_EQ(address->text, c.shown);
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    // The family decides which structure the stored bytes are read as. The length must be that
    // structure's own size, because socket calls take the address and its length together.
    if (c.family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&address->address);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
      EXPECT_EQ(address->length, sizeof(sockaddr_in));
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&address->address);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
      EXPECT_EQ(address->length, sizeof(sockaddr_in6));
    }
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // Binding to port 0 lets the system choose a port, so the text to show needs the real one put
  // in. with_port keeps the host, and the brackets of an IPv6 one: "[::1]:0" with 4711 becomes
  // "[::1]:4711".
  EXPECT_EQ(with_port(*parse_http_address("[::1]:0"), 4711), "[::1]:4711");
  EXPECT_EQ(with_port(*parse_http_address("0"), 4711), "127.0.0.1:4711");
}

TEST(HttpAddressTest, RefusesAnythingElse) {
  // 65536 is one more than a port can hold. "::1:8080" has no brackets, and without them it reads
  // as an IPv6 address with no port. Host names are refused, and spaces around the number are not
  // trimmed.
  for (const char* text : {"", ":", "65536", "-1", "+80", "80a", "099999", "localhost:80",
                           "127.0.0.1:", ":80", "::1:8080", "[::1]", "[::1]8080", "[::1:8080",
                           "[127.0.0.1]:80", "1.2.3:80", "[]:80", " 80", "80 "}) {
    EXPECT_FALSE(parse_http_address(text).has_value()) << text;
  }
}

class TokenFileTest : public ::testing::Test {
 protected:
  // The old file is unlinked first, because one left with mode 0400 could not be opened for
  // writing by an ordinary user. The temporary stream closes at the end of its statement, so the
  // text is on file before chmod. chmod then sets the exact mode, whatever the umask took away at
  // creation.
  std::string file(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir.file("token");
    unlink(path.c_str());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // An accepted token gives an empty string, so a search for a refusal's words in it fails the
  // test instead of throwing.
  static std::string refusal(const std::variant<std::string, TokenRefused>& read) {
    const auto* refused = std::get_if<TokenRefused>(&read);
    return refused != nullptr ? refused->why : "";
  }

  test::TempDir dir{"doveteld-token"};
};

TEST_F(TokenFileTest, TakesTheFirstLineOfAPrivateFile) {
  const std::string token = "0123456789abcdefGHIJ+/=";
  for (const std::string& text : {token, token + "\n", token + "\r\n", token + "\nsecond line\n"}) {
    SCOPED_TRACE(text);
    const auto read = read_token_file(file(text));
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << refusal(read);
    EXPECT_EQ(std::get<std::string>(read), token);
  }
  const auto read_only = read_token_file(file(token, 0400));
  EXPECT_TRUE(std::holds_alternative<std::string>(read_only)) << refusal(read_only);
  // The bound counts the token without its line end: a token of exactly kMaxTokenSize characters
  // followed by a newline is still taken.
  const std::string longest(kMaxTokenSize, 'x');
  const auto at_bound = read_token_file(file(longest + "\n"));
  EXPECT_TRUE(std::holds_alternative<std::string>(at_bound)) << refusal(at_bound);
}

TEST_F(TokenFileTest, RefusesATokenThatGuardsLittleOrAFileOthersMayRead) {
  struct Case {
    std::string text;
    mode_t mode;
    const char* says;
  };
  const std::string good = "0123456789abcdef";
  // The two modes set one foreign read bit apiece, group and then others. "0123456789abcde\n" has
  // 15 characters before its newline, one too few, and a leading newline makes the first line
  // empty although a good token follows.
  const Case cases[] = {
      {good, 0640, "may be read by others"},
      {good, 0604, "may be read by others"},
      {"", 0600, "shorter than 16"},
      {"0123456789abcde\n", 0600, "shorter than 16"},
      {"\n" + good, 0600, "shorter than 16"},
      {"0123456789 abcdef", 0600, "printable ASCII"},
      {"0123456789abcdef\x01", 0600, "printable ASCII"},
      {"0123456789abcdef\xc3\xa9", 0600, "printable ASCII"},
      {std::string(kMaxTokenSize + 1, 'x'), 0600, "longer than 4096"},
      {std::string(kMaxTokenSize + 1, 'x') + "\n", 0600, "longer than 4096"},
      {std::string(kMaxTokenSize + 10, 'x') + "\n", 0600, "longer than 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string why = refusal(read_token_file(file(c.text, c.mode)));
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // The refusal never shows the token.
    if (c.text.size() >= 8) {
      // Eight characters of the token are enough to count as shown. Shorter texts are skipped,
      // since an empty string is found in any message.
      EXPECT_EQ(why.find(c.text.substr(0, 8)), std::string::npos) << why;
    }
  }
  EXPECT_NE(refusal(read_token_file(dir.file("missing"))).find("Cannot open"), std::string::npos);
  EXPECT_NE(refusal(read_token_file(dir.path())).find("not a regular file"), std::string::npos);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Refused at once, not waited on for a writer.
  EXPECT_NE(refusal(read_token_file(fifo)).find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace dovetel::daemon

// Settings of the program: the private .dovetelrc, the command line that
// overrides it, and the usage text for everything missing or refused.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dovetel/protocol.hpp"
#include "program_fixture.hpp"

namespace dovetel::test {
namespace {

using SettingsTest = ProgramTest;

// Asking for help counts as a failed run: -h ends with kFailure, although the usage text goes to
// standard output and standard error stays empty.
TEST_F(SettingsTest, HelpPrintsTheUsageTextAndFails) {
  const std::string path = configure();
  const ProgramResult result = run({"-h"});
  EXPECT_EQ(result.status, kFailure);
  // The comparison is exact, so it also fixes the order: the config file is loaded and announced
  // before the command line is acted on.
  EXPECT_EQ(result.out, "Loading config from " + path + "\n" + usage());
  EXPECT_EQ(result.err, "");
}

// Each of these ends in the usage text with its info line, before any
// datagram. "FILE" in an argument stands for an existing message file,
// "PWFILE" in an argument or the configuration for a private password file
// holding a password too long.
struct RefusedCase {
  // Becomes the suffix of the test's name through the lambda that ends the suite, so it must be
  // unique in the suite and hold only letters, digits or underscores.
  const char* name;
  std::string config;  // the whole .dovetelrc, after the server's address
  // A placeholder is replaced only where it is the whole argument: "--password-file=PWFILE" in one
  // piece would reach the program as it stands.
  std::vector<std::string> args;
  // The exact info line handed to usage(). A key in the file and its option share the wording of a
  // missing companion: from=1001 in the file also yields "--from needs --listen".
  std::string info;
  // Does two jobs: it is searched for on standard error, and when it is not empty the case runs as
  // a real process instead of inside the test.
  std::string getopt_says;  // a fragment of getopt's own diagnostic, if any
  // GoogleTest finds this by argument-dependent lookup and prints the name alone for a failing
  // case, instead of the bytes of the whole object.
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedSettingsTest : public ProgramTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

// Fills the placeholders of one case, writes the config file, runs the program and compares the
// whole of standard output. An extra line, a second info line or a different order therefore fails
// the case too.
TEST_P(RefusedSettingsTest, ShowsTheUsageTextAndFails) {
  const RefusedCase& c = GetParam();
  // getopt prints its own diagnostic on the process's standard error: the
  // real program shows it.
  const bool process = !c.getopt_says.empty();
  // A separate process can only reach the server over a real socket. This comes before
  // config_lines() is called below, so the file is written for a server that is already listening.
  if (process) server.listen_on_loopback();
  // "twelve-chars" has 12 characters, one more than the 11 allowed. The file is written for each
  // case, also for those that never name it.
  const std::string password_file = home.write_file("pw", "twelve-chars\n");
  // With bits for group or others the password file would meet its own refusal about access
  // rights, and the cases about the length would see the wrong info line.
  chmod(password_file.c_str(), 0600);
  std::string config = c.config;
  // Replaces the first occurrence only; 6 is the length of the placeholder. In "uid=4711
  // password_file=PWFILE" it is found at position 23 and the path takes its place, leaving the
  // line feed after it.
  if (const std::size_t at = config.find("PWFILE"); at != std::string::npos) {
    config.replace(at, 6, password_file);
  }
  // The server's lines come first and the case's own text after them. As the last of two equal
  // keys wins, a case may override what the server's lines set.
  const std::string path = home.write_config(server.config_lines() + config);
  const std::string file = message_file("1001\nhello\n");
  std::vector<std::string> args = c.args;
  // The loop works on a copy, because the parameter is const and shared by the whole suite.
  for (auto& a : args) {
    if (a == "FILE") a = file;
    if (a == "PWFILE") a = password_file;
  }
  const ProgramResult result = process ? run_process(args) : run(args);
  EXPECT_EQ(result.status, kFailure);
  // The loading line is expected in each case, so these refusals all come after the config file
  // itself was accepted and opened.
  EXPECT_EQ(result.out, "Loading config from " + path + "\n" + usage(c.info));
  if (c.getopt_says.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    // Only a fragment is searched for, because getopt puts the program's name in front of its
    // message. The text is streamed so that a failure shows what did arrive.
    EXPECT_NE(result.err.find(c.getopt_says), std::string::npos) << result.err;
  }
  // No password ever shows, not even a refused one.
  for (const char* secret : {"s3cret", "twelve-chars"}) {
    // A refused number is quoted back, as in "Invalid number for -i: 99999999999", but a refused
    // password is described only by the rule it broke. Both streams are searched, since either
    // could carry it.
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
  }
  EXPECT_TRUE(server.received.empty());
}

// Several values would look valid if they were cut to their type's width: 4294967297 is 2^32 + 1
// and would become UIN 1, and 70000 would become port 4464. They must be refused, not wrapped.
// "-i-5" is one argument so that -5 is the value of -i; the uid=4711 in that case's file does not
// step in for it. 1000001 lies one past the bound of --retry-connect. An empty value counts as
// missing for password and messages, but as an invalid value for JSON and password_file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettingsTest,
    ::testing::Values(
        RefusedCase{"NoUin",
                    "password=s3cret\n",
                    {"-f", "FILE"},
                    "no UIN supplied via the -i parameter",
                    ""},
        RefusedCase{"ZeroUin",
                    "password=s3cret\n",
                    {"-i", "0", "-f", "FILE"},
                    "no UIN supplied via the -i parameter",
                    ""},
        RefusedCase{"NegativeUin",
                    "uid=4711 password=s3cret\n",
                    {"-i-5", "-f", "FILE"},
                    "no UIN supplied via the -i parameter",
                    ""},
        RefusedCase{"UinBeyond32Bits",
                    "password=s3cret\n",
                    {"-i", "99999999999", "-f", "FILE"},
                    "Invalid number for -i: 99999999999",
                    ""},
        RefusedCase{"FileUinBeyond32Bits",
                    "uid=4294967297 password=s3cret\n",
                    {"-f", "FILE"},
                    "Invalid number for uid: 4294967297",
                    ""},
        RefusedCase{"NoPassword", "uid=4711\n", {"-f", "FILE"}, "no password supplied", ""},
        RefusedCase{
            "EmptyPassword", "uid=4711 password=\n", {"-f", "FILE"}, "no password supplied", ""},
        RefusedCase{"PasswordTooLong",
                    "uid=4711\n",
                    {"-p", "twelve-chars", "-f", "FILE"},
                    "The password must not be longer than 11 characters",
                    ""},
        RefusedCase{"FilePasswordTooLong",
                    "uid=4711 password=twelve-chars\n",
                    {"-f", "FILE"},
                    "The password must not be longer than 11 characters",
                    ""},
        RefusedCase{
            "NoMessageFile", "uid=4711 password=s3cret\n", {}, "no message file supplied", ""},
        RefusedCase{"EmptyMessageFile",
                    "uid=4711 password=s3cret messages=\n",
                    {},
                    "no message file supplied",
                    ""},
        // Reading stops at the first argument that is not an option, so -q
        // is not applied and the file name is no -f.
        RefusedCase{"NonOptionEndsTheOptions",
                    "uid=4711 password=s3cret\n",
                    {"FILE", "-q"},
                    "no message file supplied",
                    ""},
        RefusedCase{"PortBeyond16Bits",
                    "uid=4711 password=s3cret icqport=70000\n",
                    {"-f", "FILE"},
                    "Invalid number for icqport: 70000",
                    ""},
        RefusedCase{"PortZero",
                    "uid=4711 password=s3cret icqport=0\n",
                    {"-f", "FILE"},
                    "Invalid number for icqport: 0",
                    ""},
        RefusedCase{"LogLevelBeyond32Bits",
                    "uid=4711 password=s3cret\n",
                    {"-l", "99999999999", "-f", "FILE"},
                    "Invalid number for -l: 99999999999",
                    ""},
        RefusedCase{"UnknownOption",
                    "uid=4711 password=s3cret\n",
                    {"-x", "-f", "FILE"},
                    "Wrong parameters",
                    "invalid option -- 'x'"},
        RefusedCase{"MissingValue",
                    "uid=4711 password=s3cret\n",
                    {"-f", "FILE", "-i"},
                    "Wrong parameters",
                    "option requires an argument -- 'i'"},
        // Staying online: what each option needs, checked after the
        // settings that every run needs.
        RefusedCase{"ListenStillNeedsTheUin",
                    "password=s3cret\n",
                    {"--listen"},
                    "no UIN supplied via the -i parameter",
                    ""},
        RefusedCase{
            "FollowStillNeedsThePassword", "uid=4711\n", {"--follow"}, "no password supplied", ""},
        RefusedCase{"FromWithoutListen",
                    "uid=4711 password=s3cret\n",
                    {"--from", "1001", "-f", "FILE"},
                    "--from needs --listen",
                    ""},
        RefusedCase{"FileFromWithoutListen",
                    "uid=4711 password=s3cret from=1001 listen=no\n",
                    {"-f", "FILE"},
                    "--from needs --listen",
                    ""},
        RefusedCase{"FollowWithoutMessageFile",
                    "uid=4711 password=s3cret\n",
                    {"--follow"},
                    "--follow needs a message file: -f FILE, or -f - for standard input",
                    ""},
        RefusedCase{"FileFollowWithAnEmptyMessagesKey",
                    "uid=4711 password=s3cret follow=yes messages=\n",
                    {"--listen"},
                    "--follow needs a message file: -f FILE, or -f - for standard input",
                    ""},
        RefusedCase{"ToWithoutFollow",
                    "uid=4711 password=s3cret\n",
                    {"-t", "100001", "-f", "FILE"},
                    "--to needs --follow",
                    ""},
        RefusedCase{"ToWithListenAlone",
                    "uid=4711 password=s3cret\n",
                    {"--listen", "--to", "100001"},
                    "--to needs --follow",
                    ""},
        RefusedCase{"FileToWithoutFollow",
                    "uid=4711 password=s3cret to=100001\n",
                    {"-f", "FILE"},
                    "--to needs --follow",
                    ""},
        RefusedCase{"RetryConnectWithoutStayingOnline",
                    "uid=4711 password=s3cret\n",
                    {"--retry-connect", "3", "-f", "FILE"},
                    "--retry-connect needs --listen or --follow",
                    ""},
        RefusedCase{"FileRetryConnectWithoutStayingOnline",
                    "uid=4711 password=s3cret retry_connect=0\n",
                    {"-f", "FILE"},
                    "--retry-connect needs --listen or --follow",
                    ""},
        RefusedCase{"KeepAliveWithoutStayingOnline",
                    "uid=4711 password=s3cret\n",
                    {"--keep-alive", "30", "-f", "FILE"},
                    "--keep-alive needs --listen or --follow",
                    ""},
        RefusedCase{"FileKeepAliveWithoutStayingOnline",
                    "uid=4711 password=s3cret keep_alive=30\n",
                    {"-f", "FILE"},
                    "--keep-alive needs --listen or --follow",
                    ""},
        // Only --follow stands in for confirmed mode.
        RefusedCase{"UnconfirmedWithListenAlone",
                    "uid=4711 password=s3cret\n",
                    {"--listen", "--unconfirmed", "left"},
                    "--unconfirmed needs confirmed mode (-c, or confirm=yes in ~/.dovetelrc)",
                    ""},
        // Values refused.
        RefusedCase{"FromWithAnEmptyUin",
                    "uid=4711 password=s3cret\n",
                    {"--listen", "--from", "1001,,1002"},
                    "Invalid value for --from: 1001,,1002 (UINs from 1 to 2147483647, separated "
                    "by commas, without blanks)",
                    ""},
        RefusedCase{"ToZero",
                    "uid=4711 password=s3cret\n",
                    {"--follow", "-t", "0", "-f", "FILE"},
                    "Invalid value for -t: 0 (a UIN from 1 to 2147483647)",
                    ""},
        RefusedCase{"RetryConnectBeyondItsBound",
                    "uid=4711 password=s3cret\n",
                    {"--listen", "--retry-connect", "1000001"},
                    "Invalid value for --retry-connect: 1000001 (attempts from 0 to 1000000)",
                    ""},
        RefusedCase{"KeepAliveBelowASecond",
                    "uid=4711 password=s3cret\n",
                    {"--listen", "--keep-alive", "0.5"},
                    "Invalid keep-alive for --keep-alive: 0.5 (seconds from 1 to 300, at most "
                    "three decimals)",
                    ""},
        RefusedCase{"FileListenMaybe",
                    "uid=4711 password=s3cret listen=maybe\n",
                    {"-f", "FILE"},
                    "Invalid value for listen: maybe (yes or no)",
                    ""},
        RefusedCase{"FileJsonEmpty",
                    "uid=4711 password=s3cret JSON=\n",
                    {"-f", "FILE"},
                    "Invalid value for JSON:  (yes or no)",
                    ""},
        RefusedCase{"ConfigWithoutAName",
                    "uid=4711 password=s3cret\n",
                    {"--config", "", "-f", "FILE"},
                    "--config needs a file name",
                    ""},
        RefusedCase{"PasswordFileWithoutAName",
                    "uid=4711 password=s3cret\n",
                    {"--password-file", "", "-f", "FILE"},
                    "--password-file needs a file name",
                    ""},
        RefusedCase{"FilePasswordFileWithoutAName",
                    "uid=4711 password_file=\n",
                    {"-f", "FILE"},
                    "Invalid value for password_file: a file name is needed",
                    ""},
        RefusedCase{"PasswordFileTooLong",
                    "uid=4711 password=s3cret\n",
                    {"--password-file", "PWFILE", "-f", "FILE"},
                    "The password must not be longer than 11 characters",
                    ""},
        RefusedCase{"FilePasswordFileTooLong",
                    "uid=4711 password_file=PWFILE\n",
                    {"-f", "FILE"},
                    "The password must not be longer than 11 characters",
                    ""},
        RefusedCase{"ListenWithAValue",
                    "uid=4711 password=s3cret\n",
                    {"--listen=yes"},
                    "Wrong parameters",
                    "option '--listen' doesn't allow an argument"},
        RefusedCase{"FromWithoutItsValue",
                    "uid=4711 password=s3cret\n",
                    {"--listen", "--from"},
                    "Wrong parameters",
                    "option '--from' requires an argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// -q silences the usage text, but not getopt's own diagnostic nor what came
// before the command line was read.
TEST_F(SettingsTest, QuietSilencesTheUsageTextButNotGetopt) {
  // Needed before configure(), as in the process cases above, so that the file is written for a
  // server already on its socket.
  server.listen_on_loopback();
  const std::string path = configure();
  // The order of the two options matters: -q has been read by the time getopt meets -x. The same
  // -x without -q, in the case UnknownOption, prints the full usage text.
  const ProgramResult result = run_process({"-q", "-x"});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.out, "Loading config from " + path + "\n");
  EXPECT_NE(result.err.find("invalid option -- 'x'"), std::string::npos) << result.err;
  // Being quiet must not mean that the info line moves to standard error instead.
  EXPECT_EQ(result.err.find("dovetel: Info"), std::string::npos);
}

// Only the owner's read, write and execute bits may be set, on a regular
// file; the refusal holds even when the command line has every setting.
class ConfigModeTest : public ProgramTest, public ::testing::WithParamInterface<unsigned> {};

// The command line brings UIN, password and message file, so nothing is missing and the mode alone
// can cause the refusal.
TEST_P(ConfigModeTest, RefusesAFileOthersMayUse) {
  const std::string path = configure();
  // chmod sets exactly these bits whatever the umask is, which a mode given when creating the file
  // would not. It has to follow configure(), which writes the file.
  chmod(path.c_str(), GetParam());
  const ProgramResult result =
      run({"-i", "4711", "-p", "s3cret", "-f", message_file("1001\nhello\n")});
  EXPECT_EQ(result.status, kFailure);
  // There is no loading line here, unlike in the refusals above: the file is turned down before it
  // is announced.
  EXPECT_EQ(result.out, usage("The config file must have the access rights 700."));
  EXPECT_TRUE(server.received.empty());
}

// The first five add a read or execute bit for group or others. The last three leave the owner's
// 0600 alone and add set-user-ID, set-group-ID or the sticky bit, so a check that masks with 077
// only would let them pass.
INSTANTIATE_TEST_SUITE_P(Modes, ConfigModeTest,
                         ::testing::Values(0644u, 0640u, 0604u, 0610u, 0601u, 04600u, 02600u,
                                           01600u));

// These runs pass the checks and go on to log in, so the base is BriefDrainTest, as for
// LoginSettingsTest, and not the plain ProgramTest of the refusals.
class AcceptedModeTest : public BriefDrainTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(AcceptedModeTest, UsesAFileOnlyItsOwnerMayUse) {
  // The message file is named in the config and is empty: the run needs no argument at all and has
  // nothing to send after its login.
  const std::string path = configure("messages=" + message_file(""));
  chmod(path.c_str(), GetParam());
  const ProgramResult result = run({});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // Status 0 alone would not show that the file was used; the one login shows that its settings
  // reached the server.
  EXPECT_EQ(server.with_command(client_cmd::login).size(), 1u);
}

// The refusal speaks of 700, but fewer rights are accepted as well: 0400 shows that the owner
// needs no write permission, 0600 that no execute bit is required.
INSTANTIATE_TEST_SUITE_P(Modes, AcceptedModeTest, ::testing::Values(0600u, 0400u, 0700u));

// configure() is not called, because the directory has to take the very name the config file would
// have.
TEST_F(SettingsTest, RefusesAConfigFileThatIsNoRegularFile) {
  std::filesystem::create_directory(home.path() + "/.dovetelrc");
  // 0700 is a mode the program accepts, which leaves the type as the only ground for refusal. The
  // info line is nevertheless the one about access rights.
  chmod((home.path() + "/.dovetelrc").c_str(), 0700);
  const ProgramResult result = run({"-h"});
  EXPECT_EQ(result.status, kFailure);
  EXPECT_EQ(result.out, usage("The config file must have the access rights 700."));
}

// Root could open the file whoever owns it, so this refusal must come from comparing the owner and
// not from a failed open.
TEST_F(SettingsTest, RefusesAConfigFileOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const std::string path = configure();
  // Asserted because the rest would test nothing if the file still belonged to the user running
  // the test, who is root at this point.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const ProgramResult result = run({"-f", message_file("1001\nhello\n")});
  EXPECT_EQ(result.status, kFailure);
  // Ownership has a text of its own that names the path, and again no loading line precedes it.
  EXPECT_EQ(result.out, usage("The file " + path + " is not owned by you - sorry."));
  EXPECT_TRUE(server.received.empty());
}

// Which UIN and password log in, from the file and the command line.
struct LoginCase {
  // Used as the test's name, under the same limits as the name of a RefusedCase.
  const char* name;
  std::string config;  // after the server's address
  std::vector<std::string> args;
  // What the login must carry, whichever of the file and the command line it came from.
  std::uint32_t uin;
  std::string password;
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class LoginSettingsTest : public BriefDrainTest, public ::testing::WithParamInterface<LoginCase> {};

// Starts the program with one mix of file and arguments and reads the outcome from the login
// packet the server received, not from the program's own output.
TEST_P(LoginSettingsTest, LogsInWithTheSettingsThatWin) {
  const LoginCase& c = GetParam();
  // Written directly and not through configure(), so the UIN and password come from the case
  // alone.
  home.write_config(server.config_lines() + c.config);
  std::vector<std::string> args = c.args;
  // The file option goes last, which works because the cases hold options with their values and
  // nothing else: a bare argument before it would end the reading of options and lose the -f. The
  // file is empty, so the run logs in and sends no message.
  args.insert(args.end(), {"-f", message_file("")});
  const ProgramResult result = run(args);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto logins = server.with_command(client_cmd::login);
  // Has to be an assertion: the lines below read logins[0], which does not exist if no login
  // arrived.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(uin_of(logins[0]), c.uin);
  // EXPECT_TRUE on a comparison, not EXPECT_EQ, which would print both passwords when they differ.
  EXPECT_TRUE(password_of(logins[0]) == c.password) << "the login carries another password";
}

// Each case with a losing value gives it a number of its own, so a failure tells which token was
// taken: 99 would mean that "uid = 99" was joined, 98 that "uidx" passed for "uid", 97 that "u"
// did. The blanks split "uid = 99" into three tokens, none of them key=value. "elevenchars" has
// exactly the 11 characters allowed, the counterpart of "twelve-chars" above. The long token is
// 2510 characters and ends in "uid=99"; reading it in pieces could log in as 99.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginSettingsTest,
    ::testing::Values(
        LoginCase{"KeysInAnyCase", "UID=4711 PassWord=s3cret\n", {}, 4711, "s3cret"},
        LoginCase{"CommandLineWins",
                  "uid=1234 password=wrong\n",
                  {"-i", "4711", "-p", "s3cret"},
                  4711,
                  "s3cret"},
        LoginCase{
            "LastTokenWins", "uid=1 uid=4711 password=x password=s3cret\n", {}, 4711, "s3cret"},
        LoginCase{
            "ElevenCharacterPassword", "uid=4711 password=elevenchars\n", {}, 4711, "elevenchars"},
        // Not "key=value": ignored, including a setting with blanks around
        // its "=" and keys that only start like a known one.
        LoginCase{"OtherTokensIgnored",
                  "uid=4711 password=s3cret bare uid = 99 uidx=98 u=97 =96 password\n",
                  {},
                  4711,
                  "s3cret"},
        // A token longer than any fixed buffer stays one token: its tail is
        // not read as a setting of its own.
        LoginCase{"LongTokenStaysWhole",
                  "uid=4711 password=s3cret url=" + std::string(2500, 'a') + "uid=99\n",
                  {},
                  4711,
                  "s3cret"}),
    [](const auto& info) { return std::string(info.param.name); });

// --config and --password-file, read before anything is sent: their files
// refused, or missing.
TEST_F(SettingsTest, NamedFilesThatCannotBeOpenedFailNamingThem) {
  // A usable ~/.dovetelrc is in place for both runs, so the first one shows that a missing
  // --config file is an error and not a reason to fall back to it.
  const std::string path = configure();
  const std::string missing = home.path() + "/no-such-file";
  const std::string messages = message_file("1001\nhello\n");

  const ProgramResult no_config = run({"--config", missing, "-f", messages});
  EXPECT_EQ(no_config.status, kFailure);
  // Not a usage error: standard output stays empty, without even the loading line, and the reason
  // goes to standard error.
  EXPECT_EQ(no_config.out, "");
  // The brackets hold the errno value and its text; 2 is ENOENT.
  EXPECT_EQ(no_config.err,
            "dovetel: Cannot open config file " + missing + " [2:No such file or directory]\n");

  // Here the default config loads first, hence its line on standard output. The password file is
  // opened after that, and its failure ends the run even though the config was usable.
  const ProgramResult no_password = run({"--password-file", missing, "-f", messages});
  EXPECT_EQ(no_password.status, kFailure);
  EXPECT_EQ(no_password.out, "Loading config from " + path + "\n");
  EXPECT_EQ(no_password.err,
            "dovetel: Cannot open password file " + missing + " [2:No such file or directory]\n");
  // One check for both runs, since the server collects what either would have sent.
  EXPECT_TRUE(server.received.empty());
}

TEST_F(SettingsTest, NamedFilesOthersMayUseAreRefused) {
  const std::string path = configure();
  const std::string messages = message_file("1001\nhello\n");
  const std::string other = home.write_file("other.rc", "uid=4711 password=s3cret\n");
  // The content is complete and the default config is usable, so only the group's read bit stands
  // between this file and a login.
  chmod(other.c_str(), 0640);
  const ProgramResult config = run({"--config", other, "-f", messages});
  EXPECT_EQ(config.status, kFailure);
  // The refusal of a config file does not name it, even when --config did; the one of a password
  // file below does.
  EXPECT_EQ(config.out, usage("The config file must have the access rights 700."));

  const std::string password = home.write_file("pw", "filepw\n");
  chmod(password.c_str(), 0604);
  // Without --config this run reads the default file, so the loading line comes before the
  // refusal, in contrast to the run above.
  const ProgramResult password_file = run({"--password-file", password, "-f", messages});
  EXPECT_EQ(password_file.status, kFailure);
  EXPECT_EQ(password_file.out,
            "Loading config from " + path + "\n" +
                usage("The password file " + password + " must have the access rights 700."));
  EXPECT_EQ(password_file.out.find("filepw"), std::string::npos);
  EXPECT_TRUE(server.received.empty());
}

// The login carries the settings of the file --config names, not those of
// ~/.dovetelrc, and the password of the password file.
TEST_F(SettingsTest, LogsInWithTheNamedFiles) {
  // Set by hand, and before the run, because this fixture is the plain ProgramTest while the other
  // tests that log in derive from BriefDrainTest.
  quiet_period = kShortQuietPeriod;
  // Three sources hold three different passwords, "wrong" here, "wrong2" in the --config file and
  // "filepw" in the password file, so the login tells which one won. A UIN of 1234 would mean that
  // this file was read.
  home.write_config(server.config_lines() + "uid=1234 password=wrong\n");
  // Ends in CR LF, and the login must carry "filepw" alone: the carriage return belongs to the
  // line end, not to the password.
  const std::string password = home.write_file("pw", "filepw\r\n");
  chmod(password.c_str(), 0600);
  // The server's lines are repeated because this file replaces the default one instead of adding
  // to it.
  const std::string other =
      home.write_file("other.rc", server.config_lines() + "uid=4711 password=wrong2\n");
  chmod(other.c_str(), 0600);
  const ProgramResult result =
      run({"--config", other, "--password-file", password, "-f", message_file("")});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // Only the start is compared, since a run that logs in goes on to print more.
  EXPECT_TRUE(result.out.starts_with("Loading config from " + other + "\n")) << result.out;
  EXPECT_EQ(result.out.find("filepw"), std::string::npos);
  const auto logins = server.with_command(client_cmd::login);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(uin_of(logins[0]), 4711u);
  EXPECT_TRUE(password_of(logins[0]) == "filepw") << "the login carries another password";
}

// A missing default config is no error, unlike a missing --config file: the run carries on with
// the command line. The message file is missing on purpose, so the run ends after its settings
// were accepted and its failure comes from that file.
TEST_F(SettingsTest, WithoutAConfigFileTheCommandLineAloneIsUsed) {
  const std::string missing = home.path() + "/no-such-file";
  const ProgramResult result = run({"-i", "4711", "-p", "s3cret", "-f", missing});
  EXPECT_EQ(result.status, kFailure);
  // The order of the lines shows the path taken: the config is not found, the command line is
  // tried, and only then is the message file opened.
  EXPECT_EQ(result.err, "dovetel: No config file " + home.path() +
                            "/.dovetelrc\n"
                            "dovetel: Try to find UID/password at command line\n"
                            "dovetel: Cannot open file " +
                            missing + " [2:No such file or directory]\n\n");
  EXPECT_EQ(result.out, kBanner);
}

// The expected path is the one configure() returned for the same directory. Gluing "/.dovetelrc"
// to a HOME that ends in a slash would print a double slash and fail the comparison.
TEST_F(SettingsTest, AHomeEndingInASlashGetsNoSecondSlash) {
  const std::string path = configure();
  ProgramOptions options;
  options.args = {"-h"};
  // HOME belongs to a process's environment, so it is given to a real process instead of being
  // changed in the test's own.
  options.environment = environment_with_home(home.path() + "/");
  const ProgramResult result = run_process(std::move(options));
  EXPECT_EQ(result.out, "Loading config from " + path + "\n" + usage());
}

// Without HOME, or with an empty one, the home directory comes from the
// password database: never "/.dovetelrc" at the root.
class NoHomeTest : public ProgramTest, public ::testing::WithParamInterface<bool> {};

// Works out the path from the password database as the program should, then expects the program to
// name that path as missing.
TEST_P(NoHomeTest, LooksInThePasswordDatabasesHome) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid may return static storage that a later call overwrites.
  std::string expected = entry->pw_dir;
  // Adds a slash only where none is there: "/root" becomes "/root/.dovetelrc".
  if (expected.empty() || expected.back() != '/') expected += '/';
  expected += ".dovetelrc";
  // This is the real home of whoever runs the tests, which the test must not alter. A config file
  // there would be loaded, and the line expected below would never come.
  if (std::filesystem::exists(expected)) GTEST_SKIP() << expected << " exists on this machine";

  ProgramOptions options;
  options.args = {"-h"};
  options.environment = environment_with_home("");
  // The parameter is true for an empty HOME, set just above, and false for none at all; the names
  // at the end of the suite follow the same meaning.
  if (!GetParam()) options.environment.erase("HOME");
  const ProgramResult result = run_process(std::move(options));
  EXPECT_EQ(result.status, kFailure);
  // Only the first line is fixed, as the program goes on to say that it tries the command line.
  EXPECT_TRUE(result.err.starts_with("dovetel: No config file " + expected + "\n")) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Home, NoHomeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Empty" : "Unset"; });

}  // namespace
}  // namespace dovetel::test

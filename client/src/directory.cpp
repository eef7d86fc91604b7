// Directory: requests for a user's basic and extended details, the two
// searches, the update of the own details, and the country names.
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

#include "session_state.hpp"
#include "dovetel/packet_layouts.hpp"
#include "log.hpp"
#include "operations.hpp"
#include "packet.hpp"
#include "session_texts.hpp"

namespace dovetel {

namespace {

// Country codes as the directory reports them. The closing row stands for
// "no country given"; a code listed twice is named by its first row.
constexpr CountryEntry kCountries[] = {
    {"N/A", 0},
    {"USA", 1},
    {"Russia", 7},
    {"Australia", 61},
    {"Denmark", 45},
    {"Sweden", 46},
    {"Norway", 47},
    {"Canada", 107},
    {"Brazil", 55},
    {"UK", 44},
    {"Finland", 358},
    {"Iceland", 354},
    {"Algeria", 213},
    {"American Samoa", 684},
    {"Argentina", 54},
    {"Aruba", 297},
    {"Austria", 43},
    {"Bahrain", 973},
    {"Bangladesh", 880},
    {"Belgium", 32},
    {"Belize", 501},
    {"Bolivia", 591},
    {"Cameroon", 237},
    {"Chile", 56},
    {"China", 86},
    {"Columbia", 57},
    {"Costa Rice", 506},
    {"Cyprus", 357},
    {"Czech Republic", 42},
    {"Ecuador", 593},
    {"Egypt", 20},
    {"El Salvador", 503},
    {"Ethiopia", 251},
    {"Fiji", 679},
    {"France", 33},
    {"French Antilles", 596},
    {"French Polynesia", 689},
    {"Gabon", 241},
    {"German", 49},
    {"Ghana", 233},
    {"Greece", 30},
    {"Guadeloupe", 590},
    {"Guam", 671},
    {"Guantanomo Bay", 53},
    {"Guatemala", 502},
    {"Guyana", 592},
    {"Haiti", 509},
    {"Honduras", 504},
    {"Hong Kong", 852},
    {"Hungary", 36},
    {"India", 91},
    {"Indonesia", 62},
    {"Iran", 98},
    {"Iraq", 964},
    {"Ireland", 353},
    {"Israel", 972},
    {"Italy", 39},
    {"Ivory Coast", 225},
    {"Japan", 81},
    {"Jordan", 962},
    {"Kenya", 254},
    {"South Korea", 82},
    {"Kuwait", 965},
    {"Liberia", 231},
    {"Libya", 218},
    {"Liechtenstein", 41},
    {"Luxembourg", 352},
    {"Malawi", 265},
    {"Malaysia", 60},
    {"Mali", 223},
    {"Malta", 356},
    {"Mexico", 52},
    {"Monaco", 33},
    {"Morocco", 212},
    {"Namibia", 264},
    {"Nepal", 977},
    {"Netherlands", 31},
    {"Netherlands Antilles", 599},
    {"New Caledonia", 687},
    {"New Zealand", 64},
    {"Nicaragua", 505},
    {"Nigeria", 234},
    {"Oman", 968},
    {"Pakistan", 92},
    {"Panama", 507},
    {"Papua New Guinea", 675},
    {"Paraguay", 595},
    {"Peru", 51},
    {"Philippines", 63},
    {"Poland", 48},
    {"Portugal", 351},
    {"Qatar", 974},
    {"Romania", 40},
    {"Saipan", 670},
    {"San Marino", 39},
    {"Saudia Arabia", 966},
    {"Saipan", 670},
    {"Senegal", 221},
    {"Singapore", 65},
    {"Slovakia", 42},
    {"South Africa", 27},
    {"Spain", 34},
    {"Sri Lanka", 94},
    {"Suriname", 597},
    {"Switzerland", 41},
    {"Taiwan", 886},
    {"Tanzania", 255},
    {"Thailand", 66},
    {"Tunisia", 216},
    {"Turkey", 90},
    {"Ukraine", 380},
    {"United Arab Emirates", 971},
    {"Uruguay", 598},
    {"Vatican City", 39},
    {"Venezuela", 58},
    {"Vietnam", 84},
    {"Yemen", 967},
    {"Yugoslavia", 38},
    {"Zaire", 243},
    {"Zimbabwe", 263},
    {"Not entered", 65535},
};

constexpr std::size_t kCountryRows = std::size(kCountries);
static_assert(kCountryRows == 121, "the country table has 121 rows");
static_assert(std::string_view(kCountries[kCountryRows - 1].name) == "Not entered" &&
                  kCountries[kCountryRows - 1].code == 65535,
              "the country table ends with the \"Not entered\" row");

// A missing text is an empty one.
std::string_view text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The four name texts as they go on the wire. They go as the application
// wrote them, but a UTF-8 session's texts are converted, into `buffer`.
struct WireNames {
  std::array<char, kMaxProxiedPacket> buffer;
  layout::NameTexts texts;
  WireText refused;  // why a text could not be converted
};

bool wire_names(const detail::SessionState& s, const char* nick, const char* first_name,
                const char* last_name, const char* email, WireNames& into) {
  into.texts = {text_or_empty(nick), text_or_empty(first_name), text_or_empty(last_name),
                text_or_empty(email)};
  if (detail::session_encoding(s) != TextEncoding::utf8) return true;
  std::size_t used = 0;
  for (std::string_view* text : {&into.texts.nick, &into.texts.first_name, &into.texts.last_name,
                                 &into.texts.email}) {
    char* out = into.buffer.data() + used;
    into.refused = encode_text(TextEncoding::utf8, *text, out, into.buffer.size() - used);
    if (!into.refused) return false;
    *text = std::string_view(out, into.refused.length);
    used += into.refused.length;
  }
  return true;
}

}  // namespace

namespace detail {

namespace {

// Writes the header and takes the request number that goes after it: two
// numbers in a row from the counter. Returns the header's number.
std::uint16_t write_request_header(SessionState& s, PacketWriter& out, std::uint16_t command,
                                   std::uint16_t& request) {
  const std::uint16_t sequence = take_sequence(s);
  write_header(s, out, command, sequence);
  request = take_sequence(s);
  return sequence;
}

// A request about one UIN.
Sent send_uin_request(SessionState& s, std::uint16_t command, Uin uin, std::uint16_t& request,
                      const char* what, Operation operation, std::uint64_t tag) {
  if (!room_in_flight(s, command, what)) return refused(errc::in_flight_full);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  const std::uint16_t sequence = write_request_header(s, out, command, request);
  layout::write_uin_request(out, {request, uin});
  return send_command(s, out, command, sequence, operation, tag);
}

// A request of texts: its body of body_size bytes written by write_body once
// it has its request number. Every datagram must also fit a SOCKS5 relay,
// so one longer than kMaxProxiedPacket is refused whole, before a sequence
// number is taken, rather than cut or sent only on direct connections.
template <typename WriteBody>
Sent send_texts_request(SessionState& s, std::uint16_t command, std::size_t body_size,
                        const char* what, Operation operation, std::uint64_t tag,
                        WriteBody write_body) {
  const std::size_t size = kClientHeaderSize + body_size;
  if (size > kMaxProxiedPacket) {
    log_format(s, 2, kLogLineSize,
               "%s refused: the texts make a datagram of %zu bytes, at most %zu fit\n", what, size,
               kMaxProxiedPacket);
    return refused(errc::too_long);
  }
  if (!room_in_flight(s, command, what)) return refused(errc::in_flight_full);
  std::uint8_t buf[kCommandBufferSize];
  PacketWriter out(buf, sizeof buf);
  std::uint16_t request = 0;
  const std::uint16_t sequence = write_request_header(s, out, command, request);
  write_body(out, request);
  return send_command(s, out, command, sequence, operation, tag);
}

}  // namespace

Sent request_info(SessionState& s, Uin uin, std::uint16_t& request, std::uint64_t tag) {
  return send_uin_request(s, client_cmd::info_request, uin, request, "Information request",
                          Operation::info_request, tag);
}

Sent request_ext_info(SessionState& s, Uin uin, std::uint16_t& request, std::uint64_t tag) {
  return send_uin_request(s, client_cmd::ext_info_request, uin, request,
                          "Extended information request", Operation::ext_info_request, tag);
}

Sent search_by_uin(SessionState& s, Uin uin, std::uint64_t tag) {
  std::uint16_t request = 0;
  return send_uin_request(s, client_cmd::search_uin, uin, request, "Search", Operation::search,
                          tag);
}

Sent search_by_names(SessionState& s, const char* email, const char* nick, const char* first_name,
                     const char* last_name, std::uint64_t tag) {
  // The e-mail comes first among the arguments but last on the wire.
  WireNames names;
  if (!wire_names(s, nick, first_name, last_name, email, names)) {
    return refuse_text(s, "Search", names.refused);
  }
  layout::NameSearch search{0, names.texts};
  return send_texts_request(s, client_cmd::search_user, layout::name_search_size(search), "Search",
                            Operation::search, tag, [&search](PacketWriter& out, std::uint16_t request) {
                              search.request = request;
                              layout::write_name_search(out, search);
                            });
}

Sent update_own_info(SessionState& s, const OwnInfo& info, std::uint64_t tag) {
  WireNames names;
  if (!wire_names(s, info.nick, info.first_name, info.last_name, info.email, names)) {
    return refuse_text(s, "Own details", names.refused);
  }
  layout::OwnDetails details{0, names.texts, static_cast<std::int8_t>(info.auth_flag)};
  return send_texts_request(s, client_cmd::update_info, layout::own_details_size(details),
                            "Own details", Operation::own_details, tag, [&details](PacketWriter& out, std::uint16_t request) {
                              details.request = request;
                              layout::write_own_details(out, details);
                            });
}

}  // namespace detail

const char* country_name(int code) {
  // The whole int is compared: a code outside 0..65535 matches no row.
  for (std::size_t i = 0; i + 1 < kCountryRows; ++i) {
    if (kCountries[i].code == code) return kCountries[i].name;
  }
  return code == kCountries[kCountryRows - 1].code ? kCountries[kCountryRows - 1].name : "N/A";
}

}  // namespace dovetel

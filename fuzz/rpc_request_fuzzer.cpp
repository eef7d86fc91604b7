// doveteld's request parser on any bytes, as a line from a client. Nothing
// it accepts breaks a method's rules: a send has a UIN from 1 to
// 2147483647 and either a text or a URL, a description only with a URL.
// Every refusal that is answered becomes a response that serialises, and
// names an id of the kinds the protocol allows. The same bytes as the
// value of --http: an address taken is shown in a form that reads back as
// the same address.
#include <cstring>
#include <string_view>
#include <variant>

#include "fuzz_input.hpp"
#include "http_address.hpp"
#include "rpc_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dovetel::fuzz::fail;
  using namespace dovetel::daemon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto address = parse_http_address(text)) {
    const auto again = parse_http_address(address->text);
    if (!again || again->length != address->length ||
        std::memcmp(&again->address, &address->address, address->length) != 0) {
      fail("an --http address shown in a form that reads back otherwise");
    }
  }
  const ParsedLine line = parse_line(text);
  if (line.requests.empty()) fail("a line that gives nothing at all");
  if (!line.batch && line.requests.size() != 1) fail("one request read as many");
  for (const ParsedRequest& parsed : line.requests) {
    if (const auto* request = std::get_if<Request>(&parsed)) {
      if (request->id && !request->id->is_string() && !request->id->is_number_integer() &&
          !request->id->is_null()) {
        fail("an id of a kind the protocol does not allow");
      }
      if (const auto* send = std::get_if<SendParams>(&request->params)) {
        if (send->to < 1 || send->to > kMaxUin) fail("a send to a UIN out of range");
        if (send->text.has_value() == send->url.has_value()) fail("a send of neither or both");
        if (send->text && send->description) fail("a description with a text message");
      }
      continue;
    }
    const RequestError& error = std::get<RequestError>(parsed);
    if (error.message.empty()) fail("a refusal without a reason");
    if (const auto answer = error_response(error)) {
      // Whatever the request held, the answer is valid UTF-8 JSON.
      (void)answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
  }
  return 0;
}

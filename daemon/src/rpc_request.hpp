// doveteld's requests: JSON-RPC 2.0, one request or a batch of them on a
// line (or in an HTTP body). A line is parsed by nlohmann/json and checked
// against the protocol and against each method's parameters; what passes
// becomes a typed Request, what does not an error object with the
// protocol's code, ready to be answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovetel::daemon {

// The longest request (a line, or an HTTP body) read at all.
inline constexpr std::size_t kMaxRequestSize = 64 * 1024;
// Arrays and objects nested deeper than this are refused before they are
// built.
inline constexpr int kMaxRequestDepth = 32;
// A UIN to send to: 1 to 2147483647.
inline constexpr std::int64_t kMaxUin = 2147483647;

// Every error code the daemon answers with: the protocol's own, then the
// daemon's, from -32001 down in the range the protocol leaves to an
// implementation (-32000 to -32099); a code, once given out, keeps its
// meaning.
enum class RpcError : int {
  parse_error = -32700,
  invalid_request = -32600,
  method_not_found = -32601,
  invalid_params = -32602,
  // The daemon serves as many clients as it is set to (kMaxClients by
  // default); one more is told so and closed.
  too_many_clients = -32001,
  // A client that left more output unread than the daemon keeps for it is
  // told so (if its socket still takes the line) and closed.
  client_too_slow = -32002,
  // A request names an account the daemon does not keep.
  unknown_account = -32003,
  // The server never confirmed the message; data holds its sends.
  not_confirmed = -32004,
  // The daemon stopped before the message had its outcome, or refuses a
  // send while it stops.
  shutting_down = -32005,
  // The text cannot go on the wire: a character the code page lacks, or
  // longer than one message carries.
  not_sendable = -32006,
  // An HTTP request without the bearer token, or with another.
  unauthorized = -32007,
};

enum class Method { send, subscribe, unsubscribe, status, accounts };

// send: a text message ("text"), or a URL message ("url" and an optional
// "description"), to "to"; on the account named (the first by default),
// with the caller's tag, which comes back with the outcome.
struct SendParams {
  std::uint32_t to = 0;
  std::optional<std::string> text;
  std::optional<std::string> url;
  std::optional<std::string> description;
  std::optional<std::string> account;
  std::optional<std::uint64_t> tag;
};

// subscribe, unsubscribe, status: every account, or the one named.
struct AccountParams {
  std::optional<std::string> account;
};

// accounts: nothing.
struct NoParams {};

struct Request {
  // The request's id (a string, an integer or null); none for a
  // notification, which gets no answer.
  std::optional<nlohmann::json> id;
  Method method = Method::status;
  std::variant<SendParams, AccountParams, NoParams> params;
};

// A request that cannot be carried out, as its error object will say.
struct RequestError {
  RpcError code = RpcError::invalid_request;
  std::string message;
  // The request's id when it could be read (null otherwise); none for a
  // notification whose parameters were wrong, which gets no answer.
  std::optional<nlohmann::json> id = nlohmann::json(nullptr);
};

using ParsedRequest = std::variant<Request, RequestError>;

// What one line holds: one request, or a batch (a JSON array) of them, each
// parsed on its own. A line that is no JSON at all, an empty batch, or one
// too large or too deeply nested, is one RequestError.
struct ParsedLine {
  bool batch = false;
  std::vector<ParsedRequest> requests;
};
ParsedLine parse_line(std::string_view line);

// The response that carries the error, or nothing when it is to go
// unanswered.
std::optional<nlohmann::json> error_response(const RequestError& error);

// A request longer than kMaxRequestSize: it is not read, so its id is not
// known (null). parse_line answers one so, and so does a connection that
// meets a line longer than that.
RequestError request_too_large();

// An error answer with a null id, as one line without its line feed: what
// the daemon says about a client's connection rather than about one of its
// requests.
std::string error_line(RpcError code, const std::string& message);

const char* method_name(Method method);

}  // namespace dovetel::daemon

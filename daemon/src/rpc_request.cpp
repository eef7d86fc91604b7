/*
 * Turns one line of text into typed requests or ready-made errors. parse_line refuses as a whole
 * what is too large, not JSON, too deep or an empty batch; otherwise it hands the single value, or
 * each array element, to parse_request. That checks the envelope first (id, version, method, stray
 * members) and then the parameters of the method found. The id decides about the answer:
 * error_response drops an error whose id is empty, while one with a null id still becomes a
 * response.
 */
#include "rpc_request.hpp"

#include <utility>

namespace dovetel::daemon {

namespace {

using nlohmann::json;

// Leaving out the id gives a null one, so the error is answered; passing an empty optional marks
// it as unanswered.
RequestError error(RpcError code, std::string message, std::optional<json> id = json(nullptr)) {
  return RequestError{code, std::move(message), std::move(id)};
}

struct MethodName {
  const char* name;
  Method method;
};
// Read in both directions, by find_method and method_name, so a new Method needs a row here:
// without it the name is refused as unknown and method_name gives an empty string.
constexpr MethodName kMethods[] = {
    {"send", Method::send},       {"subscribe", Method::subscribe},
    {"unsubscribe", Method::unsubscribe}, {"status", Method::status},
    {"accounts", Method::accounts},
};

std::optional<Method> find_method(const std::string& name) {
  for (const MethodName& m : kMethods) {
    if (name == m.name) return m.method;
  }
  return std::nullopt;
}

// A member that must be a string, when it is there.
bool take_string(const json& params, const char* name, std::optional<std::string>& into,
                 std::string& why) {
  // An absent member is a success that leaves into untouched; a null one is present and not a
  // string, so it is refused.
  const auto found = params.find(name);
  if (found == params.end()) return true;
  if (!found->is_string()) {
    why = std::string("\"") + name + "\" must be a string";
    return false;
  }
  into = found->get<std::string>();
  return true;
}

// Every member is one of `known`.
bool only_known(const json& params, std::initializer_list<const char*> known, std::string& why) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool listed = false;
    for (const char* name : known) listed = listed || it.key() == name;
    if (!listed) {
      why = "unknown parameter \"" + it.key() + "\"";
      return false;
    }
  }
  return true;
}

std::variant<SendParams, std::string> send_params(const json& params) {
  std::string why;
  if (!only_known(params, {"to", "text", "url", "description", "account", "tag"}, why)) {
    return why;
  }
  SendParams send;
  const auto to = params.find("to");
  // The order matters: get runs only once the value is known to be an integer, so 5.0 and "5" stop
  // before it. An unsigned value beyond the int64 range wraps to a negative one
  // (18446744073709551615 becomes -1) and fails the lower bound. What passes fits a uint32.
  if (to == params.end() || !to->is_number_integer() || to->get<std::int64_t>() < 1 ||
      to->get<std::int64_t>() > kMaxUin) {
    return std::string("\"to\" must be a UIN from 1 to 2147483647");
  }
  send.to = static_cast<std::uint32_t>(to->get<std::int64_t>());
  if (!take_string(params, "text", send.text, why) || !take_string(params, "url", send.url, why) ||
      !take_string(params, "description", send.description, why) ||
      !take_string(params, "account", send.account, why)) {
    return why;
  }
  // Equal means both or neither: text with url gives true == true, a lone description gives false
  // == false, and both are refused.
  if (send.text.has_value() == send.url.has_value()) {
    return std::string("a message needs \"text\", or \"url\" (with an optional \"description\")");
  }
  if (send.text && send.description) {
    return std::string("\"description\" goes with \"url\", not with \"text\"");
  }
  if (const auto tag = params.find("tag"); tag != params.end()) {
    // The parser stores an integer without a minus sign as unsigned, so -1 and 1.5 fail here, and
    // so does a number past 64 bits, which it reads as a float.
    if (!tag->is_number_unsigned()) return std::string("\"tag\" must be a whole number from 0");
    send.tag = tag->get<std::uint64_t>();
  }
  return send;
}

std::variant<AccountParams, std::string> account_params(const json& params) {
  std::string why;
  AccountParams account;
  if (!only_known(params, {"account"}, why) ||
      !take_string(params, "account", account.account, why)) {
    return why;
  }
  return account;
}

// One request of the line (the whole line, or one element of a batch).
ParsedRequest parse_request(const json& request) {
  if (!request.is_object()) return error(RpcError::invalid_request, "a request is an object");
  // The id first, so that the errors after it can name it.
  std::optional<json> id;
  if (const auto found = request.find("id"); found != request.end()) {
    // A null id is kept as a value inside the optional, which sets it apart from a missing one:
    // "id": null is answered, no id makes a notification. An id of another kind cannot be echoed,
    // so its error carries null.
    if (!found->is_string() && !found->is_number_integer() && !found->is_null()) {
      return error(RpcError::invalid_request, "\"id\" must be a string, an integer or null");
    }
    id = *found;
  }
  const json null_id(nullptr);
  const auto version = request.find("jsonrpc");
  // This compares JSON values, so the number 2.0 does not pass for the string. Until the envelope
  // is checked a missing id becomes null, so a malformed request is answered even without one.
  if (version == request.end() || *version != "2.0") {
    return error(RpcError::invalid_request, "\"jsonrpc\" must be \"2.0\"", id.value_or(null_id));
  }
  const auto name = request.find("method");
  if (name == request.end() || !name->is_string()) {
    return error(RpcError::invalid_request, "\"method\" must be a string", id.value_or(null_id));
  }
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (it.key() != "jsonrpc" && it.key() != "method" && it.key() != "params" && it.key() != "id") {
      return error(RpcError::invalid_request, "unknown member \"" + it.key() + "\"",
                   id.value_or(null_id));
    }
  }
  // From here the request is well formed: a notification's errors go
  // unanswered.
  const auto method = find_method(name->get<std::string>());
  if (!method) {
    return error(RpcError::method_not_found, "no method \"" + name->get<std::string>() + "\"", id);
  }
  const json empty = json::object();
  const auto found_params = request.find("params");
  // Both arms are const lvalues, so params refers to one of them without a copy; empty is a named
  // local because it must outlive that use.
  const json& params = found_params == request.end() ? empty : *found_params;
  if (!params.is_object()) {
    return error(RpcError::invalid_params, "\"params\" must be an object of named parameters", id);
  }
  Request parsed;
  parsed.id = id;
  parsed.method = *method;
  switch (*method) {
    case Method::send: {
      auto send = send_params(params);
      if (auto* why = std::get_if<std::string>(&send)) {
        return error(RpcError::invalid_params, *why, id);
      }
      parsed.params = std::get<SendParams>(std::move(send));
      break;
    }
    case Method::subscribe:
    case Method::unsubscribe:
    case Method::status: {
      auto account = account_params(params);
      if (auto* why = std::get_if<std::string>(&account)) {
        return error(RpcError::invalid_params, *why, id);
      }
      parsed.params = std::get<AccountParams>(std::move(account));
      break;
    }
    case Method::accounts:
      if (!params.empty()) return error(RpcError::invalid_params, "accounts takes no parameters", id);
      parsed.params = NoParams{};
      break;
  }
  return parsed;
}

}  // namespace

ParsedLine parse_line(std::string_view line) {
  ParsedLine out;
  if (line.size() > kMaxRequestSize) {
    out.requests.push_back(request_too_large());
    return out;
  }
  // Values nested too deeply are discarded as the parser meets them, so
  // none is ever built.
  bool too_deep = false;
  const json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t,
                                                          json&) {
    if (depth <= kMaxRequestDepth) return true;
    too_deep = true;
    return false;
  };
  const json parsed = json::parse(line, depth_check, /*allow_exceptions=*/false);
  // Dropping an inner value can leave an outer one that looks complete, so is_discarded alone
  // would miss excess depth and the flag is tested on its own below. When both hold, the depth
  // error is the one reported.
  if (parsed.is_discarded() && !too_deep) {
    out.requests.push_back(error(RpcError::parse_error, "the request is not JSON"));
    return out;
  }
  if (too_deep) {
    out.requests.push_back(error(RpcError::invalid_request,
                                 "a request is nested at most " +
                                     std::to_string(kMaxRequestDepth) + " deep"));
    return out;
  }
  if (!parsed.is_array()) {
    out.requests.push_back(parse_request(parsed));
    return out;
  }
  if (parsed.empty()) {
    out.requests.push_back(error(RpcError::invalid_request, "a batch holds at least one request"));
    return out;
  }
  // Set for a batch of one too, so that [x] can be told from x; the refusals above leave it false.
  out.batch = true;
  out.requests.reserve(parsed.size());
  // A bad element becomes an error in its own place and does not stop the rest. A nested array is
  // refused there, not being an object.
  for (const json& request : parsed) out.requests.push_back(parse_request(request));
  return out;
}

std::optional<nlohmann::json> error_response(const RequestError& error) {
  if (!error.id) return std::nullopt;
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"error", {{"code", static_cast<int>(error.code)}, {"message", error.message}}},
                        {"id", *error.id}};
}

RequestError request_too_large() {
  return error(RpcError::invalid_request,
               "request too large: a request is at most " + std::to_string(kMaxRequestSize) +
                   " bytes");
}

std::string error_line(RpcError code, const std::string& message) {
  // The null id is a value, so error_response has something to return. Without an indent the text
  // stays on one line, line feeds in the message being escaped; replace substitutes U+FFFD for
  // invalid UTF-8, where dump would otherwise throw.
  return error_response(RequestError{code, message, json(nullptr)})
      ->dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* method_name(Method method) {
  for (const MethodName& m : kMethods) {
    if (m.method == method) return m.name;
  }
  return "";
}

}  // namespace dovetel::daemon

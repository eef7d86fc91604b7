// doveteld's requests: what a line of JSON-RPC 2.0 becomes, request by
// request, and the error objects of what cannot be carried out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc_request.hpp"

namespace dovetel::daemon {
namespace {

using nlohmann::json;

// Both lookups throw when the element is missing or was refused, which fails the calling test. The
// reference points into the parsed line, so the line must be kept in a variable for as long as the
// request is used.
const Request& request_of(const ParsedLine& line, std::size_t i = 0) {
  return std::get<Request>(line.requests.at(i));
}

TEST(RpcRequest, ASendBecomesItsTypedParameters) {
  const ParsedLine text = parse_line(
      R"({"jsonrpc":"2.0","id":7,"method":"send","params":{"to":100001,"text":"hi","tag":42}})");
  // A single object is still held as a list of one request; the batch flag is what tells it from
  // an array with one element.
  ASSERT_FALSE(text.batch);
  ASSERT_EQ(text.requests.size(), 1u);
  const Request& r = request_of(text);
  EXPECT_EQ(r.method, Method::send);
  EXPECT_EQ(r.id, json(7));
  const auto& send = std::get<SendParams>(r.params);
  EXPECT_EQ(send.to, 100001u);
  EXPECT_EQ(send.text, "hi");
  // Optional parameters that were not given stay empty, so a caller can tell an absent url or
  // account from an empty string.
  EXPECT_EQ(send.url, std::nullopt);
  EXPECT_EQ(send.tag, 42u);
  EXPECT_EQ(send.account, std::nullopt);

  // 2147483647 is the largest recipient taken; the refused cases below try 2147483648, one more.
  const ParsedLine url = parse_line(
      R"({"jsonrpc":"2.0","id":"u","method":"send","params":{"to":2147483647,"url":"http://example.org/","description":"a page","account":"alice"}})");
  const auto& link = std::get<SendParams>(request_of(url).params);
  EXPECT_EQ(request_of(url).id, json("u"));
  EXPECT_EQ(link.to, 2147483647u);
  EXPECT_EQ(link.url, "http://example.org/");
  EXPECT_EQ(link.description, "a page");
  EXPECT_EQ(link.account, "alice");
}

// The batch holds the three forms that mean no parameters to speak of: params left out, params as
// an empty object, and a notification without them. It also sets an id of null beside an id left
// out.
TEST(RpcRequest, TheOtherMethodsAndANotification) {
  const ParsedLine batch = parse_line(
      R"([{"jsonrpc":"2.0","id":1,"method":"subscribe"},
          {"jsonrpc":"2.0","id":null,"method":"unsubscribe","params":{"account":"bob"}},
          {"jsonrpc":"2.0","id":"s","method":"status","params":{}},
          {"jsonrpc":"2.0","method":"accounts"}])");
  ASSERT_TRUE(batch.batch);
  ASSERT_EQ(batch.requests.size(), 4u);
  EXPECT_EQ(request_of(batch, 0).method, Method::subscribe);
  EXPECT_EQ(std::get<AccountParams>(request_of(batch, 0).params).account, std::nullopt);
  EXPECT_EQ(request_of(batch, 1).method, Method::unsubscribe);
  // A null id is still an id: the optional holds a JSON null here, while the last element, which
  // has no id at all, leaves it empty.
  EXPECT_EQ(request_of(batch, 1).id, json(nullptr));
  EXPECT_EQ(std::get<AccountParams>(request_of(batch, 1).params).account, "bob");
  EXPECT_EQ(request_of(batch, 2).method, Method::status);
  EXPECT_EQ(request_of(batch, 3).method, Method::accounts);
  EXPECT_EQ(request_of(batch, 3).id, std::nullopt) << "no id: a notification";
}

// One refused line with what must come of it. message_part is a fragment looked for in the
// message, so the rest of the wording may change freely. PrintTo makes the test framework print
// the case's name instead of the raw bytes of the structure.
struct RefusedCase {
  const char* name;
  std::string line;
  RpcError code;
  std::string message_part;
  json id;  // the id the answer names; a discarded value: no answer at all
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

// The fault is checked twice: first as the parsed RequestError, then as the object error_response
// builds from it. Lines refused as a whole must also yield one element, so that the caller has
// something to answer.
TEST_P(RefusedRequest, GetsTheErrorObjectItsFaultCalls) {
  const RefusedCase& c = GetParam();
  const ParsedLine line = parse_line(c.line);
  ASSERT_EQ(line.requests.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<RequestError>(line.requests[0]));
  const RequestError& e = std::get<RequestError>(line.requests[0]);
  EXPECT_EQ(e.code, c.code);
  EXPECT_NE(e.message.find(c.message_part), std::string::npos) << e.message;
  const auto answer = error_response(e);
  // The discarded value is tested before the answer is used, because for a notification there is
  // no answer to compare.
  if (c.id.is_discarded()) {
    EXPECT_EQ(answer, std::nullopt) << "a notification gets no answer";
    return;
  }
  ASSERT_TRUE(answer.has_value());
  // The whole object is compared, so an extra member such as "data" would fail too. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*answer, (json{{"jsonrpc", "2.0"},
                           {"error", {{"code", static_cast<int>(c.code)}, {"message", e.message}}},
                           {"id", c.id}}));
}

// Null cannot stand for "no answer", since it is the id answered when the request's own could not
// be read; the discarded value is distinct from it.
const json kNoAnswer = json(json::value_t::discarded);
// Left open after "params": a row appends the parameters object and one more brace to close the
// request.
const std::string kSendTo = R"({"jsonrpc":"2.0","id":3,"method":"send","params":)";

// The id shows how far reading got: "NotJson" and the fractional id 1.5 are answered with null,
// while "WrongVersion" keeps its id 1. "TooLarge" is all spaces and would otherwise be a parse
// error, so its code shows that size is judged apart from syntax. "UnknownParameter" lacks "text"
// as well, yet the message must name "txt". The names become parts of test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequest,
    ::testing::Values(
        RefusedCase{"NotJson", "{\"jsonrpc\":", RpcError::parse_error, "not JSON", nullptr},
        RefusedCase{"InvalidUtf8", "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}",
                    RpcError::parse_error, "not JSON", nullptr},
        RefusedCase{"TooLarge", std::string(kMaxRequestSize + 1, ' '), RpcError::invalid_request,
                    "at most 65536 bytes", nullptr},
        RefusedCase{"TooDeep", std::string(40, '[') + std::string(40, ']'),
                    RpcError::invalid_request, "nested at most 32", nullptr},
        RefusedCase{"EmptyBatch", "[]", RpcError::invalid_request, "at least one", nullptr},
        RefusedCase{"NotAnObject", "42", RpcError::invalid_request, "an object", nullptr},
        RefusedCase{"WrongVersion", R"({"jsonrpc":"1.0","id":1,"method":"status"})",
                    RpcError::invalid_request, "\"2.0\"", 1},
        RefusedCase{"NoMethod", R"({"jsonrpc":"2.0","id":"x"})", RpcError::invalid_request,
                    "\"method\"", "x"},
        RefusedCase{"FractionalId", R"({"jsonrpc":"2.0","id":1.5,"method":"status"})",
                    RpcError::invalid_request, "\"id\"", nullptr},
        RefusedCase{"UnknownMember", R"({"jsonrpc":"2.0","id":2,"method":"status","x":1})",
                    RpcError::invalid_request, "\"x\"", 2},
        RefusedCase{"UnknownMethod", R"({"jsonrpc":"2.0","id":2,"method":"sned"})",
                    RpcError::method_not_found, "\"sned\"", 2},
        RefusedCase{"UnknownMethodNotification", R"({"jsonrpc":"2.0","method":"sned"})",
                    RpcError::method_not_found, "\"sned\"", kNoAnswer},
        RefusedCase{"PositionalParams", R"({"jsonrpc":"2.0","id":2,"method":"status","params":[1]})",
                    RpcError::invalid_params, "named", 2},
        RefusedCase{"NoRecipient", kSendTo + R"({"text":"hi"}})", RpcError::invalid_params,
                    "\"to\"", 3},
        RefusedCase{"RecipientZero", kSendTo + R"({"to":0,"text":"hi"}})",
                    RpcError::invalid_params, "\"to\"", 3},
        RefusedCase{"RecipientBeyond31Bits", kSendTo + R"({"to":2147483648,"text":"hi"}})",
                    RpcError::invalid_params, "\"to\"", 3},
        RefusedCase{"RecipientAsText", kSendTo + R"({"to":"100001","text":"hi"}})",
                    RpcError::invalid_params, "\"to\"", 3},
        RefusedCase{"NeitherTextNorUrl", kSendTo + R"({"to":100001}})", RpcError::invalid_params,
                    "needs \"text\"", 3},
        RefusedCase{"BothTextAndUrl", kSendTo + R"({"to":100001,"text":"a","url":"b"}})",
                    RpcError::invalid_params, "needs \"text\"", 3},
        RefusedCase{"DescriptionWithText",
                    kSendTo + R"({"to":100001,"text":"a","description":"b"}})",
                    RpcError::invalid_params, "\"description\"", 3},
        RefusedCase{"TextNotAString", kSendTo + R"({"to":100001,"text":5}})",
                    RpcError::invalid_params, "\"text\" must be a string", 3},
        RefusedCase{"NegativeTag", kSendTo + R"({"to":100001,"text":"a","tag":-1}})",
                    RpcError::invalid_params, "\"tag\"", 3},
        RefusedCase{"UnknownParameter", kSendTo + R"({"to":100001,"txt":"a"}})",
                    RpcError::invalid_params, "\"txt\"", 3},
        RefusedCase{"AccountsWithParameters",
                    R"({"jsonrpc":"2.0","id":4,"method":"accounts","params":{"a":1}})",
                    RpcError::invalid_params, "no parameters", 4},
        RefusedCase{"BadParamsOfANotification",
                    R"({"jsonrpc":"2.0","method":"send","params":{"to":0,"text":"a"}})",
                    RpcError::invalid_params, "\"to\"", kNoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

// Each element of a batch stands alone: the good ones pass, the bad ones
// get their own error objects.
TEST(RpcRequest, ABatchIsParsedElementByElement) {
  // The refused 7 must not stop the parsing: the element after it still gets its own error and
  // keeps its id 2. Results stand in the order of the array, which is why they can be checked by
  // index.
  const ParsedLine line = parse_line(
      R"([{"jsonrpc":"2.0","id":1,"method":"status"}, 7,
          {"jsonrpc":"2.0","id":2,"method":"sned"}])");
  ASSERT_TRUE(line.batch);
  ASSERT_EQ(line.requests.size(), 3u);
  EXPECT_EQ(request_of(line, 0).method, Method::status);
  EXPECT_EQ(std::get<RequestError>(line.requests[1]).code, RpcError::invalid_request);
  EXPECT_EQ(std::get<RequestError>(line.requests[2]).code, RpcError::method_not_found);
  EXPECT_EQ(std::get<RequestError>(line.requests[2]).id, json(2));
}

// Nesting up to the bound is fine; each method's name reads back.
TEST(RpcRequest, NestingUpToTheBoundAndMethodNames) {
  // The request object and its params object are two levels already, so two fewer brackets reach
  // the bound exactly: with a bound of 32, 30 arrays inside 2 objects.
  std::string nested = std::string(kMaxRequestDepth - 2, '[') + "1" +
                       std::string(kMaxRequestDepth - 2, ']');
  const ParsedLine line = parse_line(R"({"jsonrpc":"2.0","id":1,"method":"status","params":{"account":)" +
                                     nested + "}}");
  ASSERT_EQ(line.requests.size(), 1u);
  // Nesting beyond the bound is refused as invalid_request, so invalid_params proves that the
  // depth was accepted and that the array in place of an account name was the fault.
  EXPECT_EQ(std::get<RequestError>(line.requests[0]).code, RpcError::invalid_params)
      << "parsed whole, refused only for its parameter's type";
  for (const Method m : {Method::send, Method::subscribe, Method::unsubscribe, Method::status,
                         Method::accounts}) {
    const ParsedLine named = parse_line(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") +
                                        method_name(m) + R"("})");
    const auto& parsed = named.requests.at(0);
    // A send without parameters has no recipient and is refused, but as invalid_params and not
    // method_not_found, which shows that its name was recognised. The other four methods accept a
    // request without params.
    if (m == Method::send) {
      EXPECT_EQ(std::get<RequestError>(parsed).code, RpcError::invalid_params);
    } else {
      EXPECT_EQ(std::get<Request>(parsed).method, m);
    }
  }
}

}  // namespace
}  // namespace dovetel::daemon

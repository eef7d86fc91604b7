/*
 * Turns client lines into JSON-RPC answers, and turns what the accounts' links and sessions report
 * into events for subscribers. on_line() parses a line and handle() answers at once, except for an
 * accepted send, which is stored in its account's table under a numeric id while the link is given
 * only that id. The outcome comes back through on_outcome(), or through finish() when the daemon
 * stops first, and both end in answer(), which drops the entry and replies. Clients are held as
 * bare pointers in subscriptions, sends and batches, so forget() must run before a client is
 * destroyed.
 */
#include "daemon.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "charset.hpp"
#include "dovetel/protocol.hpp"
#include "json_events.hpp"
#include "message_file.hpp"
#include "message_file_writer.hpp"

namespace dovetel::daemon {

namespace {

using nlohmann::json;

json result_response(const json& id, json result) {
  // nlohmann::json makes a braced list an object when each element is a two-item list that starts
  // with a string, as here.
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, RpcError code, const std::string& message,
                    json data = nullptr) {
  json error = {{"code", static_cast<int>(code)}, {"message", message}};
  // A null `data` is left out of the error object altogether, so callers with nothing to add omit
  // the argument.
  if (!data.is_null()) error["data"] = std::move(data);
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

std::string notification(const std::string& method, const json& params) {
  // An indent of -1 keeps the JSON on a single line, as deliver() expects; the replace handler
  // substitutes U+FFFD for invalid UTF-8, where the default handler would throw.
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string line_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* state_name(front::OnlineLink::State state) {
  switch (state) {
    case front::OnlineLink::State::down:
      return "down";
    case front::OnlineLink::State::connecting:
      return "connecting";
    case front::OnlineLink::State::logging_in:
      return "logging_in";
    case front::OnlineLink::State::online:
      return "online";
    case front::OnlineLink::State::ended:
      return "ended";
  }
  // Reached only for a value outside the enumerators; without a default case, compilers can warn
  // when a new state is not handled.
  return "down";
}

// Constructing a std::string from a null pointer is undefined, so null becomes an empty string.
std::string safe(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// The answers of one batch: sent together, as one array, once the last of
// them is known.
struct Batch {
  // Set to null by forget(): the batch then still counts down but delivers nothing.
  Client* client = nullptr;
  json responses = json::array();
  // Queued sends whose answers are not yet in `responses`.
  int pending = 0;

  void add(json response) { responses.push_back(std::move(response)); }
  // Called at the end of on_line() and after each late answer. With one status and two sends,
  // pending is 2 when on_line() ends, so nothing goes out; the second outcome brings it to 0 and
  // delivers all three. Answers stand in the order they became known, so clients match them by id.
  // A batch of notifications alone leaves `responses` empty and sends nothing.
  void complete() {
    if (client != nullptr && pending == 0 && !responses.empty()) client->deliver(line_of(responses));
  }
};

// One account online: its session, its link, and the sends it holds.
class Daemon::Online final : public front::OnlineLink::Listener {
 public:
  // link_ takes references to session_ and to this object, and its settings come from account_, so
  // both members must stay declared before it.
  Online(Daemon& daemon, Account account)
      : daemon_(daemon),
        account_(std::move(account)),
        link_(session_, daemon.environment_, link_settings(account_.settings), *this) {}
  // The hooks capture `this`; clearing them keeps the session from calling into members that are
  // already destroyed while it is torn down.
  ~Online() override { session_.hooks() = SessionHooks{}; }

  struct Send {
    Client* client = nullptr;  // none: nobody waits for the answer
    // None for a notification: the message is sent and subscribers hear the outcome, but no
    // response is made.
    std::optional<json> id;
    std::shared_ptr<Batch> batch;
    SendParams params;
  };

  const Account& account() const { return account_; }
  Session& session() { return session_; }
  front::OnlineLink& link() { return link_; }
  std::unordered_map<std::uint64_t, Send>& sends() { return sends_; }

  // Everything the session needs is set before link_.start(), the hooks included, so that nothing
  // can arrive while there is no hook to keep or decline it.
  void start() {
    session_.set_clock(daemon_.clock_);
    session_.set_text_encoding(TextEncoding::utf8);
    session_.set_log_level(0);
    session_.set_credentials(static_cast<Uin>(account_.settings.own_uin),
                             account_.settings.password.data());
    install_arrival_hooks();
    link_.start();
  }

  std::uint64_t queue(Send send) {
    const std::uint64_t id = next_id_++;
    // The entry must exist before the link learns the id, because the link's send() callback looks
    // it up with at(), which throws for an unknown id.
    sends_.emplace(id, std::move(send));
    link_.queue(id);
    return id;
  }

  // Answers the send `id`: the response to its client (alone or in its
  // batch), and the outcome to the subscribers.
  void answer(std::uint64_t id, json response, json outcome) {
    const auto it = sends_.find(id);
    if (it == sends_.end()) return;
    // The entry is moved out and erased before anything is delivered, so a second answer for the
    // same id finds nothing and returns. References into sends_ for this id are dead from here on.
    Send send = std::move(it->second);
    sends_.erase(it);
    if (send.id) {
      // Callers build the response with a null id; the request's own id is filled in here.
      response["id"] = *send.id;
      if (send.batch) {
        send.batch->add(std::move(response));
        --send.batch->pending;
        send.batch->complete();
      } else if (send.client != nullptr) {
        send.client->deliver(line_of(response));
      }
      // Balances the hold() made in Daemon::send(). It comes after the delivery, and is skipped
      // when forget() has cleared the pointer.
      if (send.client != nullptr) send.client->release();
    }
    daemon_.notify(account_.name, "outcome", outcome);
  }

 private:
  // Static because the constructor calls it in its initializer list, before the object is
  // complete. Fields not set here keep the defaults of LinkSettings.
  static front::LinkSettings link_settings(const front::SenderSettings& settings) {
    front::LinkSettings link;
    link.host = settings.server_host;
    link.port = settings.server_port;
    link.keep_alive = settings.keep_alive_or_default();
    return link;
  }

  json outcome_fields(const Send& send, const char* outcome, int attempts) const {
    json fields = {{"event", "message"},
                   {"account", account_.name},
                   {"outcome", outcome},
                   {"to", send.params.to},
                   {"attempts", attempts}};
    if (send.params.tag) fields["tag"] = *send.params.tag;
    return fields;
  }

  // --- What the link tells ---------------------------------------------------
  bool send(std::uint64_t id, std::uint64_t tag) override {
    const SendParams& p = sends_.at(id).params;
    if (p.url) {
      return static_cast<bool>(session_.send_url(p.to, p.url->c_str(),
                                                 p.description.value_or("").c_str(), tag));
    }
    return static_cast<bool>(session_.send_message(p.to, p.text.value_or("").c_str(), tag));
  }

  // Builds both the sender's response and the subscribers' event before calling answer(), since
  // `send` refers to the table entry that answer() erases.
  void on_outcome(std::uint64_t id, bool confirmed, int attempts,
                  Clock::duration since_first_send) override {
    const auto it = sends_.find(id);
    if (it == sends_.end()) return;
    const Send& send = it->second;
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_first_send).count();
    if (confirmed) {
      json result = {{"account", account_.name},
                     {"to", send.params.to},
                     {"status", "confirmed"},
                     {"attempts", attempts},
                     {"elapsed_ms", elapsed}};
      if (send.params.tag) result["tag"] = *send.params.tag;
      json outcome = outcome_fields(send, "confirmed", attempts);
      outcome["elapsed_ms"] = elapsed;
      answer(id, result_response(nullptr, std::move(result)), std::move(outcome));
    } else {
      json data = {{"account", account_.name}, {"to", send.params.to}, {"attempts", attempts}};
      if (send.params.tag) data["tag"] = *send.params.tag;
      json outcome = outcome_fields(send, "not_confirmed", attempts);
      outcome["reason"] = "no confirmation from the server";
      answer(id,
             error_response(nullptr, RpcError::not_confirmed, "not confirmed by the server",
                            std::move(data)),
             std::move(outcome));
    }
  }

  void on_connection(std::string_view state, const std::string& reason, int attempt,
                     std::optional<Clock::duration> wait) override {
    std::optional<long long> delay_ms;
    // Stays empty when the link reports no wait, which keeps "no delay given" distinct from a
    // delay of 0.
    if (wait) delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count();
    const std::string server =
        front::server_text(account_.settings.server_host, account_.settings.server_port);
    // The shared formatter returns text, so it is parsed back into an object to add the account
    // name.
    json event = json::parse(front::connection_json(
        front::ConnectionEvent{state, server, reason, attempt, delay_ms}));
    event["account"] = account_.name;
    daemon_.log_.error("account %s: %s%s%s", account_.name.c_str(), std::string(state).c_str(),
                       reason.empty() ? "" : ": ", reason.c_str());
    daemon_.notify(account_.name, "connection", event);
  }

  void on_login_refused() override {
    daemon_.log_.error("account %s: the server %s refused the login", account_.name.c_str(),
                       front::server_text(account_.settings.server_host,
                                          account_.settings.server_port)
                           .c_str());
  }

  void on_gave_up(const std::string& why, int attempts) override {
    daemon_.log_.error("account %s: gave up after %d attempts: %s", account_.name.c_str(),
                       attempts, why.c_str());
  }

  // --- What arrives ----------------------------------------------------------
  // Kept when saved to the inbox or handed to a subscriber; declined
  // otherwise, so that it waits on the server.
  bool arrived(std::string_view kind, Uin from, const MessageTime& time, bool stored,
               const std::string& text, std::optional<std::string_view> url,
               const std::string& inbox_text) {
    bool saved = false;
    if (account_.settings.inbox_file) {
      const std::string& path = *account_.settings.inbox_file;
      // The append comes first because the event below reports in `saved` whether it worked. A
      // nonzero result is an errno value; it is logged, and a subscriber may still take the
      // message.
      if (const int error = front::append_synced(path, front::format_entry(from, inbox_text))) {
        daemon_.log_.error("account %s: cannot save to the inbox %s [%d:%s]; the message from %u "
                           "stays on the server unless a subscriber takes it",
                           account_.name.c_str(), path.c_str(), error, std::strerror(error),
                           static_cast<unsigned>(from));
      } else {
        saved = true;
      }
    }
    json event = json::parse(front::arrival_json(
        front::ArrivalEvent{kind, from, time, stored, saved, text, url}, TextEncoding::utf8));
    event["account"] = account_.name;
    // Called before the || below rather than inside it, so that subscribers get the event even
    // when the inbox already has the message.
    const bool handed = daemon_.notify(account_.name, "arrival", event);
    return saved || handed;
  }

  // Each hook reduces its event to one text for arrived() and declines the event when that returns
  // false. The strings are local copies that outlive the call, which matters for the URL, passed
  // on as a view.
  void install_arrival_hooks() {
    SessionHooks& hooks = session_.hooks();
    hooks.on_message = [this](const MessageEvent& m) {
      const std::string text = safe(m.text);
      if (!arrived("message", m.from, m.time, m.stored, text, std::nullopt, text)) m.decline();
    };
    hooks.on_url_message = [this](const UrlMessageEvent& m) {
      const std::string description = safe(m.description);
      const std::string url = safe(m.url);
      if (!arrived("url_message", m.from, m.time, m.stored, description, url,
                   description + "\n" + url)) {
        m.decline();
      }
    };
    hooks.on_auth_request = [this](const AuthRequestEvent& m) {
      const std::string reason = safe(m.reason);
      if (!arrived("authorization_request", m.from, m.time, m.stored, reason, std::nullopt,
                   reason)) {
        m.decline();
      }
    };
    hooks.on_added = [this](const AddedEvent& m) {
      // Missing fields leave their punctuation behind: with all four null the notice starts with "
      // ( , ) added you".
      const std::string notice = safe(m.nick) + " (" + safe(m.first_name) + " " +
                                 safe(m.last_name) + ", " + safe(m.email) +
                                 ") added you to their contact list";
      if (!arrived("added", m.from, m.time, m.stored, notice, std::nullopt, notice)) m.decline();
    };
  }

  Daemon& daemon_;
  Account account_;
  Session session_;
  front::OnlineLink link_;
  std::unordered_map<std::uint64_t, Send> sends_;
  // Ids are unique within one account only; two accounts can both hold a send 1, so an id is
  // looked up only in its own account's table.
  std::uint64_t next_id_ = 1;
};

Daemon::Daemon(std::vector<Account> accounts, front::LinkEnvironment& environment,
               front::Console& log)
    : environment_(environment), log_(log), clock_(environment.clock()) {
  for (Account& account : accounts) {
    // Each Online is allocated on its own because its link and hooks keep its address, which must
    // not change as the vector grows. The order of `accounts` is kept, and the first one serves
    // sends that name no account.
    online_.push_back(std::make_unique<Online>(*this, std::move(account)));
  }
}

// Defined here, where Online is a complete type, as destroying the unique_ptrs requires.
Daemon::~Daemon() = default;

void Daemon::start() {
  for (auto& online : online_) online->start();
}

std::size_t Daemon::session_count() const { return online_.size(); }

Session& Daemon::session(std::size_t index) { return online_.at(index)->session(); }

void Daemon::after_turn() {
  for (auto& online : online_) online->link().after_turn();
}

Clock::time_point Daemon::next_wakeup() const {
  // With no accounts and no stop under way this stays at max(), meaning no timed wakeup is needed.
  Clock::time_point next = Clock::time_point::max();
  for (const auto& online : online_) next = std::min(next, online->link().next_wakeup());
  // Wakes the loop at the bound even if no link has a timer, so that shutdown_complete() is asked
  // again in time.
  if (shutting_down_) next = std::min(next, shutdown_by_);
  return next;
}

void Daemon::on_line(Client& client, std::string_view line) {
  const ParsedLine parsed = parse_line(line);
  std::shared_ptr<Batch> batch;
  if (parsed.batch) {
    batch = std::make_shared<Batch>();
    batch->client = &client;
  }
  // Each item of a batch stands alone: one that failed to parse adds its own error and the rest
  // are still handled.
  for (const ParsedRequest& item : parsed.requests) {
    std::optional<json> response;
    if (const auto* refused = std::get_if<RequestError>(&item)) {
      response = daemon::error_response(*refused);
    } else {
      response = handle(client, std::get<Request>(item), batch);
    }
    // Empty means either a notification or a send whose answer comes later through
    // Online::answer().
    if (!response) continue;
    if (batch) {
      batch->add(std::move(*response));
    } else {
      client.deliver(line_of(*response));
    }
  }
  if (batch) batch->complete();
}

// The variant in `params` must match `method`, since std::get throws on a mismatch.
std::optional<json> Daemon::handle(Client& client, const Request& request,
                                   const std::shared_ptr<Batch>& batch) {
  const json id = request.id.value_or(nullptr);
  std::optional<json> response;
  switch (request.method) {
    case Method::send:
      response = send(client, request, std::get<SendParams>(request.params), batch);
      break;
    case Method::subscribe:
    case Method::unsubscribe: {
      const auto& params = std::get<AccountParams>(request.params);
      // Checked before the account name, so a client that cannot receive events gets this error
      // even for an unknown account.
      if (!client.takes_notifications()) {
        response = error_response(id, RpcError::method_not_found,
                                  std::string(method_name(request.method)) +
                                      " is not served here: GET /api/v1/events streams the "
                                      "notifications");
      } else if (params.account && find(*params.account) == nullptr) {
        response = error_response(id, RpcError::unknown_account,
                                  "no account " + *params.account);
      } else {
        subscribe(client, params, request.method == Method::subscribe);
        // Also the answer when an unsubscribe matched nothing.
        response = result_response(id, true);
      }
      break;
    }
    case Method::status: {
      const auto& params = std::get<AccountParams>(request.params);
      if (params.account && find(*params.account) == nullptr) {
        response = error_response(id, RpcError::unknown_account, "no account " + *params.account);
      } else {
        response = result_response(id, status(params.account));
      }
      break;
    }
    case Method::accounts: {
      json list = json::array();
      for (const auto& online : online_) list.push_back(account_json(online->account()));
      response = result_response(id, std::move(list));
      break;
    }
  }
  // A notification gets no answer, whatever came of it.
  if (!request.id) return std::nullopt;
  return response;
}

// Refusals return before hold() and the batch count are touched, so an error response leaves
// nothing to undo. An empty result means the message is queued.
std::optional<json> Daemon::send(Client& client, const Request& request, const SendParams& params,
                                 const std::shared_ptr<Batch>& batch) {
  const json id = request.id.value_or(nullptr);
  if (shutting_down_) {
    return error_response(id, RpcError::shutting_down, "the daemon is stopping");
  }
  // Without a name the first account is used; with no accounts at all, the error below ends in an
  // empty name.
  Online* online = params.account ? find(*params.account)
                                  : (online_.empty() ? nullptr : online_.front().get());
  if (online == nullptr) {
    return error_response(id, RpcError::unknown_account,
                          "no account " + params.account.value_or(""));
  }
  // What goes on the wire, as the program checks a message file's texts.
  const std::string& text = params.url ? *params.url : params.text.value_or("");
  std::optional<std::string> why = front::unsendable(TextEncoding::utf8, text);
  // The first reason found wins: the description is checked only when the URL passed.
  if (!why && params.url && params.description) {
    why = front::unsendable(TextEncoding::utf8, *params.description);
  }
  std::size_t length = front::wire_length(TextEncoding::utf8, text);
  if (params.url && params.description && !why) {
    // URL and description share one limit: 100 and 50 wire bytes count as 150 against
    // kMaxUrlTexts. A length equal to the limit is accepted.
    length += front::wire_length(TextEncoding::utf8, *params.description);
  }
  const std::size_t most = params.url ? kMaxUrlTexts : kMaxMessageText;
  if (!why && length > most) {
    why = "it takes " + std::to_string(length) + " bytes on the wire; one message carries " +
          std::to_string(most);
  }
  if (why) return error_response(id, RpcError::not_sendable, "the text cannot be sent: " + *why);

  Online::Send send;
  send.client = request.id ? &client : nullptr;
  if (send.client != nullptr) client.hold();
  send.id = request.id;
  send.params = params;
  if (request.id && batch) {
    send.batch = batch;
    // Counted before on_line() calls complete(), which would otherwise deliver the array without
    // this answer.
    ++batch->pending;
  }
  online->queue(std::move(send));
  return std::nullopt;
}

Daemon::Online* Daemon::find(const std::string& name) const {
  for (const auto& online : online_) {
    if (online->account().name == name) return online.get();
  }
  return nullptr;
}

json Daemon::status(const std::optional<std::string>& account) const {
  json list = json::array();
  for (const auto& online : online_) {
    // An unknown name would give an empty list; handle() rejects such names beforehand.
    if (account && online->account().name != *account) continue;
    front::OnlineLink& link = online->link();
    list.push_back({{"account", online->account().name},
                    {"state", state_name(link.state())},
                    {"in_flight", link.in_flight()},
                    {"waiting", link.waiting()},
                    {"reconnects", link.reconnects()}});
  }
  return {{"accounts", std::move(list)}, {"stopping", shutting_down_}};
}

void Daemon::subscribe(Client& client, const AccountParams& params, bool on) {
  // Removing the same client and account pair first keeps repeated subscriptions from piling up.
  // The match is exact: unsubscribing without an account ends the all-accounts subscription but
  // leaves one made for a named account.
  std::erase_if(subscriptions_, [&](const Subscription& s) {
    return s.client == &client && s.account == params.account;
  });
  if (on) subscriptions_.push_back(Subscription{&client, params.account});
}

// The loop walks subscriptions_ while calling clients, so deliver() and hand_over() must not lead
// back into subscribe() or forget().
bool Daemon::notify(const std::string& account, const std::string& method, const json& params) {
  const std::string line = notification(method, params);
  bool handed = false;
  std::vector<Client*> told;
  for (const Subscription& s : subscriptions_) {
    if (s.account && *s.account != account) continue;
    // One line to a client, however many of its subscriptions match.
    if (std::find(told.begin(), told.end(), s.client) != told.end()) continue;
    told.push_back(s.client);
    // |= evaluates its right side every time, so each matching client is told even after one has
    // taken the line.
    handed |= method == "arrival" ? s.client->hand_over(line) : s.client->deliver(line);
  }
  return handed;
}

// Sends stay queued with their pointers cleared, so answer() later reports the outcome to
// subscribers without touching the departed client. A batch still waiting is reachable through its
// pending sends.
void Daemon::forget(Client& client) {
  std::erase_if(subscriptions_, [&](const Subscription& s) { return s.client == &client; });
  for (auto& online : online_) {
    for (auto& [id, send] : online->sends()) {
      if (send.client == &client) send.client = nullptr;
      if (send.batch && send.batch->client == &client) send.batch->client = nullptr;
    }
  }
}

void Daemon::begin_shutdown() {
  // A repeated call must not push the deadline further out.
  if (shutting_down_) return;
  shutting_down_ = true;
  shutdown_by_ = clock_() + kShutdownBound;
  for (auto& online : online_) online->link().stop_sending();
}

// Messages in flight on a link that is not online do not hold up the stop, and neither do those
// merely waiting; finish() answers them. With no accounts the stop is complete at once.
bool Daemon::shutdown_complete() const {
  if (!shutting_down_) return false;
  if (clock_() >= shutdown_by_) return true;
  return std::all_of(online_.begin(), online_.end(), [](const auto& online) {
    return online->link().in_flight() == 0 || !online->link().online();
  });
}

void Daemon::finish() {
  for (auto& online : online_) {
    online->link().close();
    for (const front::OnlineLink::Held& held : online->link().held()) {
      const auto it = online->sends().find(held.id);
      // Skips ids that have already been answered.
      if (it == online->sends().end()) continue;
      json data = {{"account", online->account().name},
                   {"to", it->second.params.to},
                   {"attempts", held.attempts}};
      json outcome = {{"event", "message"},
                      {"account", online->account().name},
                      {"outcome", held.attempts > 0 ? "not_confirmed" : "not_sent"},
                      {"to", it->second.params.to},
                      {"reason", "the daemon stopped first"}};
      if (held.attempts > 0) outcome["attempts"] = held.attempts;
      // Erases the entry behind `it`, which is why data and outcome are filled in first.
      online->answer(held.id,
                     error_response(nullptr, RpcError::shutting_down,
                                    "the daemon stopped before the outcome", std::move(data)),
                     std::move(outcome));
    }
  }
}

}  // namespace dovetel::daemon

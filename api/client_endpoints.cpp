// The clients list and the disconnect action: JSON from the broker's snapshot, and the checks
// before the broker is asked to close a connection.
#include "api/client_endpoints.h"

#include <algorithm>

#include "access/login_session_table.h"
#include "api/broker_calls.h"
#include "users/audit_log.h"
#include "web/json_text.h"
#include "web/form_vars.h"
#include "web/json_text.h"

namespace veltrane {

namespace {

// Turns a broker counter into the signed type that JsonText::integer takes.
std::int64_t count(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// own is true only when the connection carries a login session and it is the asker's, so a token
// caller, passing asker 0, never sees own. connected_since goes from milliseconds to seconds, e.g.
// 1500 becomes 1.5.
void write_client(JsonText& json, const BrokerClientView& c, std::uint64_t asker) {
  json.begin_object()
      .string("id", c.client_id)
      .string("address", c.address)
      .string("user", c.user_name)
      .string("transport", c.transport)
      .integer("protocol_level", c.protocol_level)
      .integer("keep_alive", c.keep_alive_seconds)
      .boolean("clean_session", c.clean_session)
      .number("connected_since", static_cast<double>(c.connected_since_ms) / 1000.0)
      .integer("subscriptions", count(c.subscriptions))
      .integer("queued", count(c.queued_messages))
      .integer("queued_bytes", count(c.queued_bytes))
      .integer("dropped", count(c.dropped_messages))
      .integer("messages_in", count(c.messages_in))
      .integer("messages_out", count(c.messages_out))
      .boolean("own", c.login_session != 0 && c.login_session == asker);
  // The filters key is left out entirely when the view has none, rather than written as an empty
  // array.
  if (!c.filters.empty()) {
    json.begin_array("filters");
    for (const std::string& filter : c.filters) json.string(filter);
    json.end_array();
  }
  json.end_object();
}

}  // namespace

// Writes the "broker" object with nested persistence and per_second objects; without a broker the
// default snapshot gives running false and the default totals.
void write_broker_totals(JsonText& json, bool running, const BrokerTotals& t) {
  json.begin_object("broker")
      .boolean("running", running)
      .number("uptime", t.uptime_seconds)
      .integer("clients", count(t.clients_connected))
      .integer("sessions", count(t.sessions))
      .integer("subscriptions", count(t.subscriptions))
      .integer("retained", count(t.retained_messages))
      .integer("messages_in", count(t.messages_received))
      .integer("messages_out", count(t.messages_sent))
      .integer("messages_dropped", count(t.messages_dropped))
      .integer("bytes_in", count(t.bytes_received))
      .integer("bytes_out", count(t.bytes_sent))
      .integer("connections_refused", count(t.connections_refused))
      .begin_object("persistence")
      .boolean("on", t.persistence)
      .integer("bytes", count(t.persistence_bytes))
      .integer("compactions", count(t.persistence_compactions))
      .number("last_compaction", t.persistence_last_compaction)
      .number("last_compaction_seconds", t.persistence_last_compaction_seconds)
      .integer("write_failures", count(t.persistence_write_failures))
      .end_object()
      .begin_object("per_second")
      .number("messages_in", t.messages_received_per_second)
      .number("messages_out", t.messages_sent_per_second)
      .number("messages_dropped", t.messages_dropped_per_second)
      .number("bytes_in", t.bytes_received_per_second)
      .number("bytes_out", t.bytes_sent_per_second)
      .end_object()
      .end_object();
}

// Until this is called broker_ stays null: the list then shows the empty snapshot and a
// single-client lookup answers 404. hub_user_name is how the hub's publisher is recognised in
// every check below.
void ClientEndpoints::attach(MqttBroker& broker, std::string hub_user_name) {
  broker_ = &broker;
  hub_user_name_ = std::move(hub_user_name);
}

void ClientEndpoints::list(ApiReply reply, const HttpRequest& request, const CallerLogin& caller) {
  // Only administrators see the hub's own publisher and its client id.
  const bool show_hub = caller.administrator;
  const std::uint64_t asker = caller.session != nullptr ? caller.session->id : 0;
  char id[kMaxClientIdLength + 1];
  const int length = get_http_var(request.query_string, "id", id);
  // -1 means no id was given and selects the full list; 0 (an empty id) or anything below -1 (an
  // id that did not fit the buffer) is refused.
  if (length == 0 || length < -1) {
    return reply.send_message(400, "client id missing or malformed");
  }
  if (length > 0) {
    // One client with its filters.
    if (broker_ == nullptr) return reply.send_message(404, "no such client");
    // The lookup runs on the broker thread and its answer is posted back, so hub_user_name_ is
    // read and the reply written on the web thread.
    broker_->client(
        std::string(id, static_cast<std::size_t>(length)),
        back_on_web_thread<std::optional<BrokerClientView>>(
            std::move(reply),
            [this, show_hub, asker](ApiReply answer, std::optional<BrokerClientView> client) {
              // Non-administrators get the same 404 for the hub's publisher as for a missing
              // client, so they cannot tell that its id exists.
              if (!client || (!show_hub && client->user_name == hub_user_name_)) {
                return answer.send_message(404, "no such client");
              }
              JsonText json;
              json.begin_object().begin_array("clients");
              write_client(json, *client, asker);
              json.end_array().end_object();
              answer.send(api_reply(kHeaderBlock200, json.text()));
            }));
    return;
  }
  // With no id, one snapshot supplies both the broker totals and the client list, so the two
  // describe the same moment.
  with_broker_snapshot(broker_, std::move(reply),
                       [this, show_hub, asker](ApiReply answer, BrokerSnapshot snapshot) {
                         JsonText json;
                         json.begin_object();
                         write_broker_totals(json, snapshot.running, snapshot.totals);
                         json.begin_array("clients");
                         for (const BrokerClientView& client : snapshot.clients) {
                           // Administrators see every client; others miss each one signed in with
                           // the hub's user name.
                           if (show_hub || client.user_name != hub_user_name_)
                             write_client(json, client, asker);
                         }
                         json.end_array().end_object();
                         answer.send(api_reply(kHeaderBlock200, json.text()));
                       });
}

void ClientEndpoints::disconnect(ApiReply reply, const HttpRequest& request,
                                 const CallerLogin& caller) {
  char id[kMaxClientIdLength + 1];
  const int length = get_http_var(request.body, "id", id);
  // Here an id is required: absent (-1), empty (0) and too long all give 400.
  if (length < 1) return reply.send_message(400, "client id missing or malformed");
  const std::string client_id(id, static_cast<std::size_t>(length));
  // First a look at who it is: the hub's publisher is known by its reserved user name (its
  // client id may be one the broker assigned).
  const std::uint64_t asker = caller.session != nullptr ? caller.session->id : 0;
  // With broker_ null the empty snapshot has no clients, so the reply is 404 and disconnect_client
  // below is never reached.
  with_broker_snapshot(
      broker_, std::move(reply),
      [this, client_id, asker, actor = caller.who.actor(), address = request.remote_address](
          ApiReply answer, BrokerSnapshot snapshot) {
        const auto it =
            std::find_if(snapshot.clients.begin(), snapshot.clients.end(),
                         [&](const BrokerClientView& c) { return c.client_id == client_id; });
        if (it == snapshot.clients.end()) return answer.send_message(404, "no such client");
        if (it->user_name == hub_user_name_) {
          return answer.send_message(
              403, "that is the hub's own publisher connection; it cannot be disconnected");
        }
        // A session caller may not cut its own console; a token caller has asker 0 and a
        // connection without a session has 0, so neither can match here.
        if (it->login_session != 0 && it->login_session == asker) {
          return answer.send_message(
              403, "that is your own console's connection; it cannot be disconnected");
        }
        // The client may leave between the snapshot and this call; closed is then false and the
        // reply 404. Only requests that pass the checks above reach the audit log, with either
        // result.
        broker_->disconnect_client(
            client_id,
            back_on_web_thread<bool>(std::move(answer),
                                     [this, client_id, actor, address](ApiReply done, bool closed) {
                                       // actor and address were copied into the lambdas because
                                       // this runs later, after disconnect itself has returned.
                                       audit_.record(actor, address, "client_disconnect", client_id,
                                                     closed ? "ok" : "no such client");
                                       if (!closed) return done.send_message(404, "no such client");
                                       done.send_message(200, "ok");
                                     }));
      });
}

}  // namespace veltrane

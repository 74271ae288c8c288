// The API's calls into the broker: each runs on the broker thread and its answer comes back to
// the web thread through the reply's executor, so the web thread never waits for the broker and
// the endpoints touch their own state only on the web thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "broker/broker_view.h"
#include "broker/mqtt_broker.h"
#include "web/api_reply.h"

namespace veltrane {

// A copyable one-shot callback for the broker thread that posts then(reply, result) to the web
// thread. The reply is held until then runs; if the web loop is gone the reply just closes.
template <typename Result, typename Then>
std::function<void(Result)> back_on_web_thread(ApiReply reply, Then then) {
  auto web = reply.web_executor();
  auto held = std::make_shared<std::pair<ApiReply, Then>>(std::move(reply), std::move(then));
  return [web, held](Result result) {
    boost::asio::post(web, [held, result = std::move(result)]() mutable {
      held->second(std::move(held->first), std::move(result));
    });
  };
}

// then(reply, snapshot) on the web thread; an empty snapshot (running false) without a broker.
template <typename Then>
void with_broker_snapshot(MqttBroker* broker, ApiReply reply, Then then) {
  if (broker == nullptr) return then(std::move(reply), BrokerSnapshot{});
  broker->snapshot(back_on_web_thread<BrokerSnapshot>(std::move(reply), std::move(then)));
}

}  // namespace veltrane

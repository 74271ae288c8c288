// EventHandoff: carries stream events from the thread that accepts them (the web thread) to one
// publishing thread that hands them to the MQTT library in batches.
//
// The library's own threads hold its lock while they send, receive and report deliveries; a
// web thread that called the library itself would wait for that lock on every event, and woke
// the library's sending thread once per event. Through the handoff it only appends to a vector,
// and the library sees whole batches from one thread, in the order the events were accepted.
//
// Bounded: when the publishing thread has fallen a full capacity behind, the oldest waiting
// event is dropped, as the library drops its oldest buffered message.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "publisher/mqtt_outbox.h"

namespace veltrane {

class EventHandoff {
 public:
  using Batch = std::deque<MqttOutbox::Event>;
  // Called on the publishing thread with each batch, oldest event first.
  using Sink = std::function<void(Batch& batch)>;

  EventHandoff(std::size_t capacity, Sink sink);
  ~EventHandoff();
  EventHandoff(const EventHandoff&) = delete;
  EventHandoff& operator=(const EventHandoff&) = delete;

  // Starts the publishing thread; events pushed before are kept for it.
  void start();
  struct PushResult {
    bool accepted = false;          // false while stopped: the event was not taken
    bool overflow_started = false;  // the first drop since the queue was last below half full
  };
  PushResult push(std::string_view topic, std::string_view payload);
  // Hands what is still waiting to the sink, then ends the publishing thread. Later pushes are
  // refused until the next start.
  void stop();
  // Events dropped because the publishing thread fell a full capacity behind.
  std::size_t dropped();
  // Events waiting for the publishing thread.
  std::size_t waiting();

 private:
  void run();

  const std::size_t capacity_;
  Sink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Batch waiting_;
  std::size_t dropped_ = 0;
  bool overflowing_ = false;
  bool accepting_ = false;
  bool stop_requested_ = false;
  bool thread_sleeping_ = false;
  std::thread thread_;
};

}  // namespace veltrane

// The build's choice of MQTT client for the publisher: the library's where it is built, the own
// client always.
#include "publisher/publisher_link.h"
#include "publisher/asio_link.h"

#if VELTRANE_HAVE_PAHO
#include "publisher/paho_link.h"
#endif

namespace veltrane {

bool mqtt_client_available(MqttClientKind kind) {
  return kind == MqttClientKind::kOwn || VELTRANE_HAVE_PAHO;
}

MqttClientKind default_mqtt_client() {
  return VELTRANE_OWN_MQTT_CLIENT ? MqttClientKind::kOwn : MqttClientKind::kLibrary;
}

std::unique_ptr<PublisherLink> make_publisher_link(MqttClientKind kind,
                                                   boost::asio::io_context& loop) {
  if (kind == MqttClientKind::kOwn) return std::make_unique<AsioLink>(loop);
#if VELTRANE_HAVE_PAHO
  return std::make_unique<PahoLink>();
#else
  return nullptr;
#endif
}

}  // namespace veltrane

/* Repair for Debian's static MQTT client archives (libpaho-mqtt-dev 1.3.12-1, amd64), linked in
 * by scripts/third-party when the library cannot be rebuilt from source.
 *
 * When the write of a QoS 1 or 2 PUBLISH fails, the client's command loop frees the command's
 * topic and payload although the message it has just stored for resending points at the same
 * two blocks; the stored message is later freed (clean session) or resent (persistent session)
 * from freed memory. scripts/third-party renames the command loop's call of the publish start
 * to veltrane_start_publish_repaired, which calls the real one and, on exactly that failure,
 * gives the stored message its own copies, so each block has one owner again.
 *
 * The two structures below mirror the stored message of that one build (checked by its
 * archive's SHA-256 before this is linked in): the message holds its publication 0x28 bytes in,
 * the publication starts with the topic (a C string; its length field is not always set), the
 * payload and its length. */
#include <stddef.h>
#include <string.h>

#include <MQTTAsync.h>

typedef struct {
  char* topic;
  int topiclen;
  char* payload;
  int payloadlen;
  int refcount;
  unsigned char mask[4];
} StoredPublication;

typedef struct {
  int qos;
  int retain;
  int msgid;
  int mqtt_version;
  MQTTProperties properties;
  StoredPublication* publish;
} StoredMessage;

_Static_assert(offsetof(StoredMessage, publish) == 0x28, "stored message layout of 1.3.12");
_Static_assert(offsetof(StoredPublication, payload) == 0x10, "publication layout of 1.3.12");
_Static_assert(offsetof(StoredPublication, refcount) == 0x1c, "publication layout of 1.3.12");

/* The command loop frees the command's buffers after these two results of the publish start. */
enum { kSocketError = -1, kPersistenceError = MQTTASYNC_PERSISTENCE_ERROR };

int MQTTProtocol_startPublish(void* client, void* publish, int qos, int retained,
                              StoredMessage** stored);

/* A copy from the library's own allocator, so that its tracked free releases it. */
static char* library_copy(const char* data, int length) {
  if (data == NULL || length < 0) return NULL;
  char* copy = MQTTAsync_malloc((size_t)length + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, data, (size_t)length);
  copy[length] = '\0';
  return copy;
}

int veltrane_start_publish_repaired(void* client, void* publish, int qos, int retained,
                                    StoredMessage** stored) {
  const int rc = MQTTProtocol_startPublish(client, publish, qos, retained, stored);
  if (qos <= 0 || (rc != kSocketError && rc != kPersistenceError)) return rc;
  if (stored == NULL || *stored == NULL || (*stored)->publish == NULL) return rc;
  StoredPublication* publication = (*stored)->publish;
  if (publication->refcount != 1) return rc; /* shared: not the one this command created */
  /* Without memory for a copy the stored message gives the blocks up: never resent, never freed
   * twice. */
  const char* topic = publication->topic;
  publication->topic = topic == NULL ? NULL : library_copy(topic, (int)strlen(topic));
  publication->payload = library_copy(publication->payload, publication->payloadlen);
  if (publication->topic == NULL || (publication->payload == NULL && publication->payloadlen > 0)) {
    MQTTAsync_free(publication->topic);
    MQTTAsync_free(publication->payload);
    publication->topic = NULL;
    publication->payload = NULL;
    publication->payloadlen = 0;
  }
  return rc;
}

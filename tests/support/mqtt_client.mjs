// mqtt.js clients for the MQTT over WebSocket tests: a connect that resolves once CONNACK accepted
// the client and rejects with the refusal otherwise, a subscribe that resolves with the SUBACK,
// and the list of messages a client receives. Every client connectMqtt makes is remembered, and
// endClients() ends them all (for a test file's after hook).
import mqtt from 'mqtt';

const opened = [];

export function connectMqtt(url, options = {}, timeoutMs = 15_000) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(url, {
      protocolVersion: 4,
      reconnectPeriod: 0,
      connectTimeout: timeoutMs,
      ...options,
    });
    opened.push(client);
    client.once('connect', () => resolve(client));
    client.once('error', (error) => {
      client.end(true);
      reject(error);
    });
    client.once('close', () => reject(new Error('closed before CONNACK')));
  });
}

export function endClients() {
  for (const client of opened.splice(0)) client.end(true);
}

export function subscribe(client, filter) {
  return new Promise((resolve, reject) => {
    client.subscribe(filter, { qos: 1 }, (error, granted) => {
      if (error) return reject(error);
      resolve(granted);
    });
  });
}

// Collects every message the client receives, with its topic.
export function collect(client) {
  const received = [];
  client.on('message', (topic, payload) => received.push({ topic, payload: payload.toString() }));
  return received;
}

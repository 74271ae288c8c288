// A browser-like MQTT-over-WebSocket client for the benchmarks (mqtt.js in node, as a page would
// use it), against this system's /mqtt on 127.0.0.1. Every run is bounded in count and time.
//
//   node bench/ws_client.mjs latency <http-port> [events/s=100] [seconds=10] [user password]
//       posts play events at that rate (new connection each, as media servers do), each named by
//       its sequence number, and measures the time from the POST to the WebSocket message
//       carrying it; prints "sent N received M p50 X p99 Y" (milliseconds)
//   node bench/ws_client.mjs subscribe <http-port> <seconds> [user password]
//       stays subscribed to rtmp/# for that long (or until SIGTERM), prints "ready" once
//       subscribed and "received N" at the end
import { request } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

import mqtt from 'mqtt';

const [mode, port, ...rest] = process.argv.slice(2);

function connect(user, password) {
  return new Promise((resolve, reject) => {
    const client = mqtt.connect(`ws://127.0.0.1:${port}/mqtt`, {
      protocolVersion: 4,
      reconnectPeriod: 0,
      connectTimeout: 10_000,
      ...(user ? { username: user, password } : {}),
    });
    client.once('connect', () => {
      client.subscribe('rtmp/#', { qos: 0 }, (error) => (error ? reject(error) : resolve(client)));
    });
    client.once('error', reject);
  });
}

function post(name) {
  return new Promise((resolve) => {
    const body = `call=play&tcurl=rtmp://127.0.0.1/live&name=${name}&clientid=1`;
    const req = request({
      host: '127.0.0.1', port, path: '/api/rtmp/play', method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', 'content-length': body.length, connection: 'close' },
    }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', resolve);
    req.end(body);
  });
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function latency(rate = 100, seconds = 10, user, password) {
  const client = await connect(user, password);
  const sentAt = new Map();
  const latencies = [];
  client.on('message', (topic) => {
    const match = /^rtmp\/play\/lat-(\d+)$/.exec(topic);
    if (!match) return;
    const start = sentAt.get(Number(match[1]));
    if (start !== undefined) latencies.push(performance.now() - start);
  });
  const total = Math.round(rate * seconds);
  const begin = performance.now();
  const posts = [];
  for (let i = 0; i < total; ++i) {
    const due = begin + (i * 1000) / rate;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    sentAt.set(i, performance.now());
    posts.push(post(`lat-${i}`));
  }
  await Promise.all(posts);
  const deadline = performance.now() + 5000;
  while (latencies.length < total && performance.now() < deadline) await sleep(20);
  client.end(true);
  latencies.sort((a, b) => a - b);
  console.log(`sent ${total} received ${latencies.length} p50 ${percentile(latencies, 50).toFixed(2)} ` +
    `p99 ${percentile(latencies, 99).toFixed(2)}`);
}

async function subscribe(seconds, user, password) {
  const client = await connect(user, password);
  let received = 0;
  client.on('message', () => ++received);
  console.log('ready');
  await Promise.race([
    sleep(seconds * 1000),
    new Promise((resolve) => process.once('SIGTERM', resolve)),
  ]);
  client.end(true);
  console.log(`received ${received}`);
}

if (mode === 'latency') {
  await latency(Number(rest[0] ?? 100), Number(rest[1] ?? 10), rest[2], rest[3]);
} else if (mode === 'subscribe' && rest.length >= 1) {
  await subscribe(Number(rest[0]), rest[1], rest[2]);
} else {
  console.error('usage: ws_client.mjs latency <http-port> [events/s] [seconds] [user password] | ' +
    'subscribe <http-port> <seconds> [user password]');
  process.exit(2);
}
process.exit(0);

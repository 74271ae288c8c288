// MQTT over WebSocket over HTTPS (wss:// at /mqtt on the HTTPS listener), driven by mqtt.js in node
// against the running executable with a test CA: the -u login subscribes, gets a stream event
// posted to the plain HTTP port, publishes and hears itself; the broker names the real client
// (address 127.0.0.2, transport wss), and the per-address cap counts that address, not the web
// thread's loopback relay; a client that trusts another CA refuses the server; missing or wrong
// credentials are refused; a login cookie admits a subscribe-only client; a client that stalls
// after the TLS handshake, or after the upgrade, is closed by the usual deadlines; a client that
// goes away leaves the clients list, and disconnecting one from the hub closes its socket.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { connect as tlsConnect } from 'node:tls';
import { after, before, test } from 'node:test';

import { collect, connectMqtt, endClients, subscribe } from '../support/mqtt_client.mjs';
import { startServer, waitUntil } from '../support/server.mjs';

const kAdminPassword = 'wss-admin';
const kUser = 'alice';
const kPassword = 'wonderland';
const kTimeoutMs = 15_000;
// The web server's stall limit (30 s) and the broker's CONNECT wait (10 s), with room under load.
const kDeadlineMs = 60_000;

let server;
let wssUrl;
let ca;

before(async () => {
  server = await startServer({
    adminPassword: kAdminPassword, withBroker: true, tls: true, args: ['-u', kUser, kPassword],
  });
  wssUrl = `wss://127.0.0.1:${server.httpsPort}/mqtt`;
  ca = readFileSync(server.certFile('ca.pem'));
});

after(async () => {
  endClients();
  const problems = (await server?.stop()) ?? [];
  assert.deepEqual(problems, [], `server output:\n${server?.output()}`);
});

// Connects from localAddress (all of 127/8 is loopback), trusting the test CA.
function connect(options = {}, { url = wssUrl, localAddress = '127.0.0.2' } = {}) {
  return connectMqtt(url, {
    ca,
    ...options,
    wsOptions: { localAddress, ...(options.wsOptions ?? {}) },
  }, kTimeoutMs);
}

async function brokerClients(cookie) {
  const response = await fetch(`${server.url}api/clients`, { headers: { Cookie: cookie } });
  assert.equal(response.status, 200);
  return (await response.json()).clients;
}

// A raw TLS connection that trusts the test CA; resolves once the handshake is done.
function tlsSocket() {
  return new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: '127.0.0.1', port: server.httpsPort, ca, servername: 'localhost' });
    socket.once('secureConnect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Resolves to the milliseconds until the server closed the socket (or rejects after limitMs).
function closedWithin(socket, limitMs) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`still open after ${limitMs} ms`));
    }, limitMs);
    socket.on('data', () => {});
    socket.once('error', () => {});
    socket.once('close', () => {
      clearTimeout(timer);
      resolve(Date.now() - started);
    });
  });
}

test('the -u login over wss subscribes, gets a posted event, and publishes to itself', async () => {
  const client = await connect({ username: kUser, password: kPassword, clientId: 'wss-one' });
  const received = collect(client);
  await subscribe(client, 'rtmp/#');
  await subscribe(client, 'chat/#');
  await server.postPlay('wss-cam1');
  await waitUntil(() => received.some((m) => m.topic === 'rtmp/play/wss-cam1'), kTimeoutMs,
    'the event over wss');
  assert.match(received.find((m) => m.topic === 'rtmp/play/wss-cam1').payload, /wss-cam1/);

  // A TCP client on the same broker hears it too, and the wss client hears its own message.
  const tcp = await connect({ username: kUser, password: kPassword },
    { url: `mqtt://127.0.0.1:${server.mqttPort}` });
  const heard = collect(tcp);
  await subscribe(tcp, 'chat/#');
  await client.publishAsync('chat/wss', 'hello over wss', { qos: 1 });
  await waitUntil(() => received.some((m) => m.payload === 'hello over wss'), kTimeoutMs, 'the echo');
  await waitUntil(() => heard.some((m) => m.payload === 'hello over wss'), kTimeoutMs, 'the TCP copy');

  // A message larger than one relay buffer goes through whole.
  const big = 'x'.repeat(200_000);
  await client.publishAsync('chat/big', big, { qos: 1 });
  await waitUntil(() => received.some((m) => m.topic === 'chat/big'), kTimeoutMs, 'the large message');
  assert.equal(received.find((m) => m.topic === 'chat/big').payload, big);

  // The broker knows the real client: its own address, transport wss.
  const listed = (await brokerClients(await server.adminCookie())).find((c) => c.id === 'wss-one');
  assert.ok(listed, 'the client is listed');
  assert.equal(listed.transport, 'wss');
  assert.match(listed.address, /^127\.0\.0\.2:\d+$/);
  client.end(true);
  tcp.end(true);
});

test('a client that trusts another CA refuses the server, which goes on serving', async () => {
  await assert.rejects(
    connect({ username: kUser, password: kPassword, ca: readFileSync(server.certFile('wrong-ca.pem')) }),
    (error) => {
      assert.match(`${error.code} ${error.message}`, /certificate|CERT/i);
      return true;
    });
  const client = await connect({ username: kUser, password: kPassword });
  assert.ok(client.connected);
  client.end(true);
});

test('an upgrade without cookie and then wrong or missing credentials is refused', async () => {
  for (const options of [{ username: kUser, password: 'wrong' }, {}]) {
    await assert.rejects(connect(options), (error) => {
      assert.match(String(error.message), /Bad username or password|Not authorized/i);
      return true;
    });
  }
});

test('a login cookie over HTTPS admits a subscribe-only client without credentials', async () => {
  const pwd = createHash('md5').update(kAdminPassword).digest('hex');
  const login = await new Promise((resolve, reject) => {
    // The login over HTTPS (its cookie is Secure), with the test CA.
    const socket = tlsConnect({ host: '127.0.0.1', port: server.httpsPort, ca, servername: 'localhost' }, () => {
      const body = `user=admin&pwd=${pwd}`;
      socket.end(`POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:${server.httpsPort}\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\n` +
        `Connection: close\r\n\r\n${body}`);
    });
    let text = '';
    socket.on('data', (chunk) => (text += chunk));
    socket.once('end', () => resolve(text));
    socket.once('error', reject);
  });
  assert.match(login, /^HTTP\/1\.1 200/);
  assert.match(login, /Set-Cookie: tkz=[0-9a-f]+;[^\r]*Secure/i);
  const cookie = login.match(/tkz=[0-9a-f]+/)[0];

  const browserLike = await connect({
    wsOptions: { headers: { Cookie: cookie, Origin: server.httpsUrl.replace(/\/$/, '') } },
  });
  const received = collect(browserLike);
  await subscribe(browserLike, 'rtmp/#');
  await browserLike.publishAsync('rtmp/play/forged', 'forged', { qos: 1 });
  await server.postPlay('wss-cam2');
  await waitUntil(() => received.some((m) => m.topic === 'rtmp/play/wss-cam2'), kTimeoutMs,
    'the event for the cookie client');
  assert.deepEqual(received.filter((m) => m.payload === 'forged'), []);
  browserLike.end(true);
});

test('a client that stalls after the handshake or after the upgrade is closed by the deadlines', async () => {
  // Nothing after the TLS handshake: the web server's stall limit.
  const silent = await tlsSocket();
  const silentClosed = closedWithin(silent, kDeadlineMs);
  // An upgrade, then no CONNECT: the broker's CONNECT wait; the relay then ends the TLS side.
  const upgraded = await tlsSocket();
  const upgradedClosed = closedWithin(upgraded, kDeadlineMs);
  let answer = '';
  upgraded.on('data', (chunk) => (answer += chunk));
  upgraded.write(`GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1:${server.httpsPort}\r\nConnection: Upgrade\r\n` +
    'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Protocol: mqtt\r\n\r\n');
  const [silentMs, upgradedMs] = await Promise.all([silentClosed, upgradedClosed]);
  assert.match(answer, /^HTTP\/1\.1 101/);
  // A live client was served meanwhile.
  const client = await connect({ username: kUser, password: kPassword });
  client.end(true);
  // Diagnostics only: the limits are 30 s and 10 s.
  console.log(`closed: silent after ${silentMs} ms, upgraded after ${upgradedMs} ms`);
});

test('a client that leaves is gone from the list; disconnecting one from the hub closes its socket', async () => {
  const cookie = await server.adminCookie();
  const leaving = await connect({ username: kUser, password: kPassword, clientId: 'wss-leaving' });
  const kept = await connect({ username: kUser, password: kPassword, clientId: 'wss-kept' });
  const listed = async (id) => (await brokerClients(cookie)).some((c) => c.id === id);
  assert.ok(await listed('wss-leaving'));
  assert.ok(await listed('wss-kept'));

  // The client closes its socket without DISCONNECT: the broker's connection ends.
  leaving.end(true);
  await waitUntil(async () => !(await listed('wss-leaving')), kTimeoutMs, 'the closed client to go');

  // The hub disconnects the other: the client sees its connection close.
  const closed = new Promise((resolve) => kept.once('close', resolve));
  const response = await fetch(`${server.url}api/client_disconnect`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', Cookie: cookie },
    body: 'id=wss-kept',
  });
  assert.equal(response.status, 200);
  await closed;
  await waitUntil(async () => !(await listed('wss-kept')), kTimeoutMs, 'the disconnected client to go');
});

test('the per-address cap counts the real client address, not the relay', async () => {
  const capped = await startServer({
    adminPassword: kAdminPassword, withBroker: true, tls: true, args: ['-u', kUser, kPassword],
    settings: { VELTRANE_MQTT_MAX_CONNECTIONS_PER_ADDRESS: '2' },
  });
  try {
    const url = `wss://127.0.0.1:${capped.httpsPort}/mqtt`;
    const cappedCa = readFileSync(capped.certFile('ca.pem'));
    const login = { username: kUser, password: kPassword, ca: cappedCa };
    await connect(login, { url, localAddress: '127.0.0.2' });
    await connect(login, { url, localAddress: '127.0.0.2' });
    // A third from that address: CONNACK 3 (server unavailable) after the reserve's wait.
    await assert.rejects(connect(login, { url, localAddress: '127.0.0.2' }), (error) => {
      assert.match(String(error.message), /Server unavailable/i);
      return true;
    });
    // Another address still gets in.
    const other = await connect(login, { url, localAddress: '127.0.0.3' });
    assert.ok(other.connected);
    assert.match(capped.output(), /MQTT connection from 127\.0\.0\.2 refused/);
  } finally {
    endClients();
    const problems = await capped.stop();
    assert.deepEqual(problems, [], `server output:\n${capped.output()}`);
  }
});

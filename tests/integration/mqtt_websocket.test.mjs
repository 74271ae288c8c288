// MQTT over WebSocket at /mqtt, driven by a real MQTT-over-WebSocket client (mqtt.js in node)
// against the running executable started with -u: the -u login works as over TCP, a wrong one is
// refused; a signed-in browser's cookie admits a client without MQTT credentials that may
// subscribe but whose publishes go nowhere; a cookie from another site's page, a missing or wrong
// subprotocol and an oversize message are refused, and the broker goes on serving everyone else.
// A browser's client may not take a client id another login holds, ends with its login session,
// and keeps to a keep-alive bound; a text message ends its connection.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { after, before, test } from 'node:test';

import WebSocket from 'ws';

import { collect, connectMqtt, endClients, subscribe } from '../support/mqtt_client.mjs';
import { startServer, waitUntil } from '../support/server.mjs';

const kAdminPassword = 'ws-admin';
const kUser = 'alice';
const kPassword = 'wonderland';
const kTimeoutMs = 15_000;

let server;
let wsUrl;

before(async () => {
  server = await startServer({ adminPassword: kAdminPassword, withBroker: true, args: ['-u', kUser, kPassword] });
  wsUrl = `ws://127.0.0.1:${server.httpPort}/mqtt`;
});

after(async () => {
  endClients();
  const problems = (await server?.stop()) ?? [];
  assert.deepEqual(problems, [], `server output:\n${server?.output()}`);
});

function connect(url, options = {}) {
  return connectMqtt(url, options, kTimeoutMs);
}

// A raw upgrade request: resolves to the HTTP status of the answer (101 when upgraded).
function upgradeStatus(headers) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1',
      port: server.httpPort,
      path: '/mqtt',
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
        ...headers,
      },
    });
    req.once('upgrade', (response, socket) => {
      socket.destroy();
      resolve(response.statusCode);
    });
    req.once('response', (response) => {
      response.resume();
      resolve(response.statusCode);
    });
    req.once('error', reject);
    req.end();
  });
}

test('the -u login over WebSocket subscribes, gets a posted event, and reaches TCP clients', async () => {
  const client = await connect(wsUrl, { username: kUser, password: kPassword });
  const received = collect(client);
  await subscribe(client, 'rtmp/#');
  await server.postPlay('ws-cam1');
  await waitUntil(() => received.some((m) => m.topic === 'rtmp/play/ws-cam1'), kTimeoutMs,
    'the event over WebSocket');
  assert.match(received.find((m) => m.topic === 'rtmp/play/ws-cam1').payload, /ws-cam1/);

  // The same broker: a TCP client hears what the WebSocket client publishes.
  const tcp = await connect(`mqtt://127.0.0.1:${server.mqttPort}`, { username: kUser, password: kPassword });
  const heard = collect(tcp);
  await subscribe(tcp, 'chat/#');
  await client.publishAsync('chat/ws', 'hello over ws', { qos: 1 });
  await waitUntil(() => heard.some((m) => m.payload === 'hello over ws'), kTimeoutMs, 'the TCP copy');
});

// A write is one WebSocket frame gathered from the queued pieces: shared QoS 0 packets, packets
// written per subscriber (QoS 1), payloads referenced from their message, all mixed in one burst.
test('a burst of mixed messages arrives whole and in order over WebSocket', async () => {
  const client = await connect(wsUrl, { username: kUser, password: kPassword });
  const got = [];
  client.on('message', (topic, payload) => got.push(payload));
  await subscribe(client, 'burst/#');
  const tcp = await connect(`mqtt://127.0.0.1:${server.mqttPort}`, { username: kUser, password: kPassword });
  const sizes = [10, 5000, 100, 20_000, 0, 3000];  // under the QoS 0 bound even if none is read
  const sent = [];
  for (let i = 0; i < 120; ++i) {
    const payload = Buffer.alloc(sizes[i % sizes.length], 97 + (i % 26));
    if (payload.length >= 4) payload.writeUInt32BE(i, 0);
    sent.push(payload);
    tcp.publish('burst/t', payload, { qos: i % 3 === 0 ? 1 : 0 });
  }
  await waitUntil(() => got.length >= sent.length, kTimeoutMs, 'the whole burst over WebSocket');
  assert.equal(got.length, sent.length);
  for (let i = 0; i < sent.length; ++i) assert.ok(got[i].equals(sent[i]), `message ${i}`);
});

test('wrong or missing MQTT credentials are refused as over TCP', async () => {
  for (const options of [{ username: kUser, password: 'wrong' }, {}]) {
    await assert.rejects(connect(wsUrl, options), (error) => {
      // CONNACK 4 (bad user name or password) or 5 (not authorised), as mqtt.js names them.
      assert.match(String(error.message), /Bad username or password|Not authorized/i);
      return true;
    });
  }
});

test('a signed-in browser subscribes without credentials, but its publishes go nowhere', async () => {
  const cookie = await server.adminCookie();
  const browserLike = await connect(wsUrl, {
    wsOptions: { headers: { Cookie: cookie, Origin: server.url.replace(/\/$/, '') } },
  });
  const received = collect(browserLike);
  await subscribe(browserLike, 'rtmp/#');

  const watcher = await connect(wsUrl, { username: kUser, password: kPassword });
  const seen = collect(watcher);
  await subscribe(watcher, '#');

  // Acknowledged (QoS 1 completes), never forwarded: the marker after it arrives, it does not.
  await browserLike.publishAsync('rtmp/play/forged', 'forged', { qos: 1 });
  await browserLike.publishAsync('chat/browser', 'forged too', { qos: 1 });
  await watcher.publishAsync('chat/marker', 'marker', { qos: 1 });
  await waitUntil(() => seen.some((m) => m.topic === 'chat/marker'), kTimeoutMs, 'the marker');
  assert.deepEqual(seen.filter((m) => m.payload.startsWith('forged')), []);

  await server.postPlay('ws-cam2');
  await waitUntil(() => received.some((m) => m.topic === 'rtmp/play/ws-cam2'), kTimeoutMs,
    'the event for the cookie client');
  assert.ok(browserLike.connected, 'the cookie client stays connected');
});

test('a login cookie sent from another site is refused; without a cookie it is an ordinary client', async () => {
  const cookie = await server.adminCookie();
  const foreign = { Origin: 'http://evil.example' };
  assert.equal(await upgradeStatus({ ...foreign, Cookie: cookie, 'Sec-WebSocket-Protocol': 'mqtt' }), 403);
  await assert.rejects(connect(wsUrl, { wsOptions: { headers: { ...foreign, Cookie: cookie } } }));
  // No cookie: the page must log in with MQTT credentials like any client.
  const client = await connect(wsUrl, { username: kUser, password: kPassword, wsOptions: { headers: foreign } });
  assert.ok(client.connected);
});

test('an upgrade without the mqtt subprotocol is refused before it is upgraded', async () => {
  const cases = [
    ['no subprotocol', {}, 400],
    ['another subprotocol', { 'Sec-WebSocket-Protocol': 'mqttv3.1' }, 400],
    ['a near miss', { 'Sec-WebSocket-Protocol': 'MQTT' }, 400],
    ['mqtt among others', { 'Sec-WebSocket-Protocol': 'chat, mqtt' }, 101],
  ];
  for (const [name, headers, expected] of cases) {
    assert.equal(await upgradeStatus(headers), expected, name);
  }
});

test('a message over the packet limit closes that client only', async () => {
  const big = await connect(wsUrl, { username: kUser, password: kPassword });
  const closed = new Promise((resolve) => big.once('close', resolve));
  big.publish('chat/big', Buffer.alloc(1024 * 1024 + 64, 0x61), { qos: 0 });
  await closed;

  const other = await connect(wsUrl, { username: kUser, password: kPassword });
  const received = collect(other);
  await subscribe(other, 'rtmp/#');
  await server.postPlay('ws-cam3');
  await waitUntil(() => received.some((m) => m.topic === 'rtmp/play/ws-cam3'), kTimeoutMs,
    'the broker to go on serving');
});

// A form POST to the API as a browser of this site would send it; resolves to the status.
async function post(path, body, cookie) {
  const response = await fetch(`${server.url}api/${path}`, {
    method: 'POST',
    headers: {
      'content-type': 'application/x-www-form-urlencoded',
      Origin: server.url.replace(/\/$/, ''),
      ...(cookie ? { Cookie: cookie } : {}),
    },
    body,
  });
  await response.text();
  return response.status;
}

// Signs in user and resolves to the session cookie ("tkz=…").
async function cookieOf(user, pwd) {
  const response = await fetch(`${server.url}api/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: `user=${user}&pwd=${pwd}`,
  });
  assert.equal(response.status, 200, `login of ${user}`);
  return response.headers.get('set-cookie').match(/tkz=[0-9a-f]+/)[0];
}

// A client admitted by the login session of cookie alone (no MQTT credentials).
function cookieClient(cookie, options = {}) {
  return connect(wsUrl, {
    wsOptions: { headers: { Cookie: cookie, Origin: server.url.replace(/\/$/, '') } },
    ...options,
  });
}

test('a signed-in browser may not take a client id that another login holds', async () => {
  const admin = await server.adminCookie();
  assert.equal(await post('user_save', 'user=mallory&pwd=mallory-pass', admin), 200);
  const mallory = await cookieOf('mallory', 'mallory-pass');

  const victim = await connect(wsUrl, { username: kUser, password: kPassword, clientId: 'victim-1', clean: false });
  await subscribe(victim, 'rtmp/#');
  victim.end(true);
  const victimLive = await connect(wsUrl, { username: kUser, password: kPassword, clientId: 'victim-2' });
  const mine = await cookieClient(admin, { clientId: 'admin-page' });
  const refused = /Identifier rejected/i;
  for (const clientId of ['victim-1', 'victim-2', 'admin-page']) {
    // Held by an MQTT login (absent or connected), or by another user's browser.
    await assert.rejects(cookieClient(mallory, { clientId }), refused, clientId);
  }
  assert.ok(victimLive.connected && mine.connected, 'the holders stay connected');
  // The same user's browser takes its own id over (a reload of the page).
  const reloaded = await cookieClient(admin, { clientId: 'admin-page' });
  await waitUntil(() => !mine.connected, kTimeoutMs, 'the older page to be closed');
  assert.ok(reloaded.connected);
  assert.match(server.output(), /signed in as mallory\) asked for the client id victim-1, which another login holds: refused/);
});

test('a browser-admitted client ends with its login session and has a keep-alive bound', async () => {
  const admin = await server.adminCookie();
  // How each login session ends: logout, a password reset, the user deleted.
  const endings = [
    ['logout', (cookie) => post('logout', '', cookie)],
    ['password reset', () => post('user_save', 'user=carol&pwd=other-pass', admin)],
    ['user deleted', () => post('user_delete', 'user=carol', admin)],
  ];
  for (const [how, end] of endings) {
    assert.equal(await post('user_save', 'user=carol&pwd=carol-pass', admin), 200);
    const cookie = await cookieOf('carol', 'carol-pass');
    const page = await cookieClient(cookie, { clientId: `carol-${how.replace(' ', '-')}`, keepalive: 0 });
    await subscribe(page, '#');
    // With credentials of its own a client is no longer the login's alone: it stays.
    const withLogin = await cookieClient(cookie, { username: kUser, password: kPassword });
    const closed = new Promise((done) => page.once('close', done));
    assert.equal(await end(cookie), 200, how);
    await closed;
    assert.ok(withLogin.connected, `${how}: the client with its own MQTT login stays`);
    withLogin.end(true);
  }
  // Keep-alive 0 (never) is held to the bound, as the Clients page shows.
  const page = await cookieClient(admin, { clientId: 'admin-keepalive', keepalive: 0 });
  const response = await fetch(`${server.url}api/clients`, { headers: { Cookie: admin } });
  const { clients } = await response.json();
  assert.equal(clients.find((c) => c.id === 'admin-keepalive').keep_alive, 120);
  page.end(true);
});

test('a WebSocket text message closes that connection (MQTT travels in binary messages)', async () => {
  const socket = new WebSocket(wsUrl, 'mqtt');
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const closed = new Promise((resolve) => socket.once('close', resolve));
  socket.send('hello');
  await closed;

  const other = await connect(wsUrl, { username: kUser, password: kPassword });
  assert.ok(other.connected, 'the broker goes on serving');
});

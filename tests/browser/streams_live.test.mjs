// The Streams page in headless Chromium updates through MQTT over WebSocket: once signed in it
// connects to /mqtt with its login cookie alone, stops polling, and redraws when a stream event
// arrives as a WebSocket frame. Without its MQTT library it falls back to polling. The time from
// the POST to the new row is printed as a diagnostic; speed is measured in bench/mqtt_websocket.
// Loaded over HTTPS (the test CA's certificate, accepted by the browser) the page does the same
// over wss://.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchBrowser, signIn } from './browser.mjs';
import { startServer, waitUntil } from '../support/server.mjs';

const kAdminPassword = 'live-admin';
const kTimeoutMs = 30_000;

let server;
let browser;

before(async () => {
  // With -u: the page gets in with its cookie, not with the MQTT login.
  server = await startServer({
    adminPassword: kAdminPassword, withBroker: true, tls: true, args: ['-u', 'bob', 'builder'],
  });
  browser = await launchBrowser({ ignoreHTTPSErrors: true });
});

after(async () => {
  await browser?.close();
  const problems = (await server?.stop()) ?? [];
  assert.deepEqual(problems, [], `server output:\n${server?.output()}`);
});

// A signed-in page on the Streams view that records its registry requests and WebSocket frames
// (and the URL of each WebSocket it opens).
async function streamsPage(t, url = server.url) {
  await browser.context.clearCookies();
  const page = await browser.context.newPage();
  page.setDefaultTimeout(kTimeoutMs);
  const log = { streamRequests: [], frames: [], sockets: [] };
  const scriptErrors = [];
  page.on('pageerror', (error) => scriptErrors.push(error.message));
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/streams') log.streamRequests.push(Date.now());
  });
  page.on('websocket', (ws) => {
    log.sockets.push(ws.url());
    ws.on('framereceived', ({ payload }) => log.frames.push({ at: Date.now(), text: payload.toString('latin1') }));
  });
  t.after(async () => {
    await page.close();
    assert.deepEqual(scriptErrors, [], 'script errors on the page');
  });
  await page.goto(url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  await page.click('#sections a[data-section=streams]');
  await page.locator('#streams-view').waitFor();
  return { page, log };
}

test('a stream event reaches the Streams page as a WebSocket frame, with polling off', async (t) => {
  const { page, log } = await streamsPage(t);
  await page.locator('#streams-view[data-updates=live]').waitFor();

  // Live: no registry request for a while (polling would ask every half second).
  await sleep(1000);
  const before = log.streamRequests.length;
  await sleep(2000);
  assert.equal(log.streamRequests.length, before, 'the page polled while its WebSocket was up');

  const posted = Date.now();
  await server.postPlay('live-cam');
  const row = page.locator('#streams-body tr[data-stream="live-cam"]');
  await row.waitFor();
  const shown = Date.now();
  t.diagnostic(`POST to new row: ${shown - posted} ms`);

  const frame = log.frames.find((f) => f.text.includes('rtmp/play/live-cam'));
  assert.ok(frame, 'the event arrived as a WebSocket frame');
  const fetched = log.streamRequests.filter((at) => at >= frame.at);
  assert.ok(fetched.length >= 1, 'the frame made the page read the registry');
  assert.equal(log.streamRequests.filter((at) => at >= posted && at < frame.at).length, 0,
    'no registry request between the POST and the frame');
  assert.equal((await row.locator('.col-viewers').textContent()).trim(), '1');
});

test('without its MQTT library the page falls back to polling and still updates', async (t) => {
  await browser.context.route('**/vendor/mqtt.esm.js', (route) => route.abort());
  t.after(() => browser.context.unroute('**/vendor/mqtt.esm.js'));
  const { page, log } = await streamsPage(t);
  await page.locator('#streams-view[data-updates=polling]').waitFor();
  await server.postPlay('polled-cam');
  await page.locator('#streams-body tr[data-stream="polled-cam"]').waitFor();
  assert.equal(log.frames.length, 0, 'no WebSocket was opened');
  await waitUntil(() => log.streamRequests.length >= 3, kTimeoutMs, 'the page to keep polling');
});

test('loaded over HTTPS the page updates live over wss', async (t) => {
  const { page, log } = await streamsPage(t, server.httpsUrl);
  await page.locator('#streams-view[data-updates=live]').waitFor();
  assert.deepEqual(log.sockets, [`wss://127.0.0.1:${server.httpsPort}/mqtt`]);
  await server.postPlay('secure-cam');
  await page.locator('#streams-body tr[data-stream="secure-cam"]').waitFor();
  assert.ok(log.frames.some((f) => f.text.includes('rtmp/play/secure-cam')),
    'the event arrived as a WebSocket frame');
});

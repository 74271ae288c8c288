// The Overview's history charts and the alerts, in headless Chromium against the running
// executable sampling once a second: the charts fill and follow stream events live, the range
// picker asks for coarser steps; a declared media server whose statistics page stops answering
// raises an alert that shows on every page, is published on $SYS/veltrane/alerts/<rule> (a real
// MQTT client receives it) and POSTed to a webhook receiver on loopback (which refuses the first
// try, so the retry is seen too), and resolves once the page answers again. A screenshot of the
// Overview at 1280 px goes to VELTRANE_SCREENSHOT_DIR when set.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';

import { launchBrowser, signIn } from './browser.mjs';
import { collect, connectMqtt, endClients, subscribe } from '../support/mqtt_client.mjs';
import { onFreePorts, PortTaken, startServer, waitUntil } from '../support/server.mjs';

const kAdminPassword = 'history-admin';
const kMetricsToken = 'history-metrics-token';
const kTimeoutMs = 30_000;
const kStats = '<?xml version="1.0" encoding="utf-8" ?><rtmp><nginx_version>1.22.1</nginx_version>' +
  '<uptime>9</uptime><server><application><name>live</name><live></live></application></server></rtmp>';

// An HTTP server on a free loopback port (taken ports are tried again); handler(req, body, res).
function listen(handler) {
  return onFreePorts(1, async ([port]) => {
    const server = createServer((req, res) => {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => handler(req, body, res));
    });
    await new Promise((resolve, reject) => {
      server.once('error', (error) => reject(error.code === 'EADDRINUSE' ? new PortTaken(error.message) : error));
      server.listen(port, '127.0.0.1', resolve);
    });
    return { server, port };
  });
}

const stats = { up: true, polls: 0 };
const hooks = []; // the webhook's POSTs: { body, status }
let refuseNextHook = true;
let statsServer;
let hookServer;
let hub;
let browser;
let alertMessages;

before(async () => {
  statsServer = await listen((req, body, res) => {
    stats.polls += 1;
    if (!stats.up) {
      res.writeHead(503).end('down');
      return;
    }
    res.writeHead(200, { 'content-type': 'text/xml' }).end(kStats);
  });
  hookServer = await listen((req, body, res) => {
    // The first delivery is refused: the hub must try again.
    const status = refuseNextHook ? 500 : 200;
    refuseNextHook = false;
    hooks.push({ method: req.method, type: req.headers['content-type'], body, status });
    res.writeHead(status).end();
  });
  hub = await startServer({
    adminPassword: kAdminPassword,
    withBroker: true,
    settings: {
      VELTRANE_HISTORY_INTERVAL_SECONDS: '1',
      VELTRANE_MEDIA_SERVERS:
        `name=stub rtmp=127.0.0.1:1935 stats=http://127.0.0.1:${statsServer.port}/stat`,
      VELTRANE_MEDIA_POLL_SECONDS: '1',
      VELTRANE_ALERT_WEBHOOK_URL: `http://127.0.0.1:${hookServer.port}/hook`,
      VELTRANE_ALERT_WEBHOOK_TIMEOUT_MS: '2000',
      // The machine's own disk is not this test's business.
      VELTRANE_ALERT_DISK_FREE_MB: '0',
      VELTRANE_METRICS_TOKEN: kMetricsToken,
    },
  });
  browser = await launchBrowser();
  const watcher = await connectMqtt(`mqtt://127.0.0.1:${hub.mqttPort}`, { clientId: 'alert-watcher' });
  alertMessages = collect(watcher);
  await subscribe(watcher, '$SYS/veltrane/alerts/#');
});

after(async () => {
  endClients();
  await browser?.close();
  statsServer?.server.close();
  hookServer?.server.close();
  const problems = (await hub?.stop()) ?? [];
  assert.deepEqual(problems, [], `server output:\n${hub?.output()}`);
});

async function overview(t, viewport = { width: 1280, height: 900 }) {
  const page = await browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  await page.goto(hub.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  return page;
}

// The value of one sample line of /metrics.
async function metric(line) {
  const response = await fetch(`${hub.url}metrics`, { headers: { authorization: `Bearer ${kMetricsToken}` } });
  assert.equal(response.status, 200);
  const found = (await response.text()).split('\n').find((l) => l.startsWith(`${line} `));
  return found === undefined ? undefined : Number(found.slice(line.length + 1));
}

// The chart's newest sampled values, in the order of its series.
async function latest(page, chart) {
  const text = await page.getAttribute(`#chart-${chart}`, 'data-latest');
  return text ? text.split(',').map(Number) : [];
}

test('the charts fill with samples and follow stream events live', async (t) => {
  const page = await overview(t);
  await page.locator('#chart-streams canvas').waitFor();
  assert.equal(await page.locator('#history-charts figure.chart').count(), 6);
  await waitUntil(async () => Number(await page.getAttribute('#chart-events', 'data-points')) >= 1,
    kTimeoutMs, 'a sample on the page');

  // Plays arrive: the play rate on the page rises above 0 (play is the second series).
  const poster = setInterval(() => hub.postPlay(`cam${Math.floor(Math.random() * 3)}`).catch(() => {}), 100);
  t.after(() => clearInterval(poster));
  await waitUntil(async () => ((await latest(page, 'events'))[1] ?? 0) > 0, kTimeoutMs,
    'a play rate above 0 on the chart');
  clearInterval(poster);
  // The broker delivered the events to nobody but counted them in: messages in above 0.
  await waitUntil(async () => ((await latest(page, 'messages'))[0] ?? 0) > 0, kTimeoutMs,
    'broker messages in on the chart');
  // And back to 0 once they stop.
  await waitUntil(async () => (await latest(page, 'events'))[1] === 0, kTimeoutMs,
    'the play rate back at 0');

  const step = () => page.getAttribute('#history-charts', 'data-step');
  // One sample a second, 1 h in at most 360 points: one point per 10 s.
  assert.equal(await step(), '10');
  await page.click('#history-range button[data-range="6h"]');
  await waitUntil(async () => (await step()) === '60', kTimeoutMs, 'the 6 h range');
  assert.equal(await page.getAttribute('#history-range button[data-range="6h"]', 'aria-pressed'), 'true');
  await page.click('#history-range button[data-range="1h"]');
  await waitUntil(async () => (await step()) === '10', kTimeoutMs, 'the 1 h range');
  // Any other range is refused with its reason: another word, an empty or overlong one, a bad
  // escape.
  const refused = await page.evaluate(async () => Promise.all(
    ['7d', '', '1h'.repeat(2000), '%zz', '1h%00'].map(async (range) => {
      const response = await fetch(`api/history?range=${range}`);
      return { status: response.status, body: await response.json() };
    })));
  for (const answer of refused) {
    assert.deepEqual(answer, { status: 400, body: { message: 'range must be 1h, 6h or 24h' } });
  }

  // No chart is wider than the page, at 1280 and at 375 px.
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 900 });
    await waitUntil(() => page.evaluate(() => [...document.querySelectorAll('#history-charts .chart')]
      .every((c) => c.getBoundingClientRect().right <= window.innerWidth + 0.5)), kTimeoutMs,
    `the charts within ${width} px`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      `no sideways scrolling at ${width} px`);
    if (process.env.VELTRANE_SCREENSHOT_DIR) {
      await page.screenshot({ path: `${process.env.VELTRANE_SCREENSHOT_DIR}/overview-history-${width}.png`, fullPage: true });
    }
  }
});

test('an unreachable media server raises an alert everywhere, on MQTT and the webhook, and it resolves', async (t) => {
  const page = await overview(t);
  // Let some history build for the screenshot.
  await waitUntil(async () => Number(await page.getAttribute('#chart-streams', 'data-points')) >= 2,
    kTimeoutMs, 'a few samples');
  stats.up = false;
  const banner = page.locator('#alert-banner li[data-rule="media_server_unreachable"]');
  await banner.waitFor({ timeout: kTimeoutMs });
  assert.match(await banner.textContent(), /Firing.*Media server 127\.0\.0\.1:1935 is unreachable/);
  // On every page: the banner stays on the Streams page.
  await page.click('#sections a[data-section=streams]');
  await page.locator('#streams-view').waitFor();
  assert.equal(await page.locator('#alert-banner').isVisible(), true);
  await page.click('#sections a[data-section=overview]');
  await page.locator('#alerts-list li[data-state="firing"]').waitFor();
  if (process.env.VELTRANE_SCREENSHOT_DIR) {
    await page.screenshot({ path: `${process.env.VELTRANE_SCREENSHOT_DIR}/overview-history.png`, fullPage: true });
  }

  const firing = (m) => m.topic === '$SYS/veltrane/alerts/media_server_unreachable' &&
    JSON.parse(m.payload).state === 'firing';
  await waitUntil(() => alertMessages.some(firing), kTimeoutMs, 'the firing alert on MQTT');
  // The webhook refused the first POST; the same change came again.
  await waitUntil(() => hooks.length >= 2, kTimeoutMs, 'the webhook retried');
  assert.equal(hooks[0].status, 500);
  assert.equal(hooks[0].method, 'POST');
  assert.equal(hooks[0].type, 'application/json');
  assert.equal(hooks[1].body, hooks[0].body);
  const change = JSON.parse(hooks[1].body);
  assert.equal(change.rule, 'media_server_unreachable');
  assert.equal(change.subject, '127.0.0.1:1935');
  assert.equal(change.state, 'firing');
  assert.ok(change.started > 0 && change.resolved === 0);
  assert.deepEqual(JSON.parse(alertMessages.find(firing).payload), change);
  assert.equal(await metric('veltrane_alerts_firing{rule="media_server_unreachable"}'), 1);

  stats.up = true;
  await page.locator('#alert-banner').waitFor({ state: 'hidden', timeout: kTimeoutMs });
  await page.locator('#alerts-list li[data-state="resolved"][data-rule="media_server_unreachable"]').waitFor();
  const resolved = (m) => m.topic === '$SYS/veltrane/alerts/media_server_unreachable' &&
    JSON.parse(m.payload).state === 'resolved';
  await waitUntil(() => alertMessages.some(resolved), kTimeoutMs, 'the resolved alert on MQTT');
  await waitUntil(() => hooks.some((h) => h.status === 200 && JSON.parse(h.body).state === 'resolved'),
    kTimeoutMs, 'the resolved alert on the webhook');
  assert.equal(await metric('veltrane_alerts_firing{rule="media_server_unreachable"}'), 0);
  assert.equal(await metric('veltrane_alerts_fired_total{rule="media_server_unreachable"}'), 1);
  await waitUntil(async () => (await metric('veltrane_alert_webhook_delivered_total')) === 2,
    kTimeoutMs, 'both changes delivered to the webhook');
  assert.equal(await metric('veltrane_alert_webhook_failed_total'), 0);
  const end = JSON.parse(alertMessages.find(resolved).payload);
  assert.equal(end.id, change.id);
  assert.ok(end.resolved >= end.started);

  // The API's own list: the resolved alert first in the history, nothing firing.
  const reply = await page.evaluate(async () => (await fetch('api/alerts')).json());
  assert.equal(reply.firing.length, 0);
  assert.equal(reply.history[0].id, change.id);
});

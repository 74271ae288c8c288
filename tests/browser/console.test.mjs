// The operations console in headless Chromium against the running executable and a real media
// server: nginx with its RTMP module posts its callbacks to the hub while ffmpeg publishes two
// streams and two players watch one of them. The Streams page must show both streams (each by
// its media server's host:port), the viewer count, a stream's detail, and their end without a
// reload; the Overview, Media servers (one card per host:port) and Events pages show the same. Screenshots go to VELTRANE_SCREENSHOT_DIR when it is set.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { signIn } from './browser.mjs';
import { useHubWithMediaServer } from './fixture.mjs';
import { waitUntil } from '../support/server.mjs';

// Not the build's default, which would have to be changed at the first sign-in.
const kAdminPassword = 'console-admin';

const kTimeoutMs = 30_000;

const hub = useHubWithMediaServer({ adminPassword: kAdminPassword });
const snap = (page, name) => hub.snap(page, name);

async function signedIn(t, viewport = { width: 1024, height: 720 }) {
  const page = await hub.browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  await page.goto(hub.server.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  return page;
}

const cell = (page, stream, column) =>
  page.locator(`#streams-body tr[data-stream="${stream}"] .col-${column}`).textContent();

async function expectCell(page, stream, column, expected) {
  let last;
  try {
    await waitUntil(async () => {
      last = (await page.locator(`#streams-body tr[data-stream="${stream}"]`).count())
        ? (await cell(page, stream, column)).trim() : '(no row)';
      return last === expected;
    }, kTimeoutMs, `${stream} ${column} = ${expected}`);
  } catch {
    assert.equal(last, expected, `${column} of ${stream}`);
  }
}

test('the Overview is the landing page and names the unauthenticated broker', async (t) => {
  const page = await signedIn(t);
  assert.equal(await page.locator('#sections a[aria-current=page]').textContent(), 'Overview');
  await page.locator('#overview-warnings li[data-code=broker_unauthenticated]').waitFor();
  await page.getByText('Connected', { exact: true }).waitFor();
  await snap(page, 'console-overview');
});

test('two published streams, two players and their ends appear on the Streams page live', async (t) => {
  const page = await signedIn(t);
  await page.click('#sections a[data-section=streams]');
  await page.locator('#streams-view').waitFor();

  const a = hub.media.publish('cam-a', 14);
  const b = hub.media.publish('cam-b', 14);
  await expectCell(page, 'cam-a', 'state', 'Live');
  await expectCell(page, 'cam-b', 'state', 'Live');
  assert.match(await cell(page, 'cam-a', 'server'), /^127\.0\.0\.1:\d+$/);
  // The hub that heard it: this one, by its default id (host name, HTTP port, MQTT port).
  assert.match(await cell(page, 'cam-a', 'hub'), /^[A-Za-z0-9_-]+-\d+-\d+$/);

  const players = [hub.media.play('cam-a', 5), hub.media.play('cam-a', 5)];
  await expectCell(page, 'cam-a', 'viewers', '2');
  await expectCell(page, 'cam-b', 'viewers', '0');
  await snap(page, 'console-streams');
  // The stream's detail: where it is on air, by the media server's host:port.
  await page.click('#streams-body tr[data-stream="cam-a"] .stream-open');
  await page.locator('#stream-dialog[open]').waitFor();
  assert.match(await page.locator('#stream-dialog-places').textContent(), /^127\.0\.0\.1:\d+ · since/);
  await snap(page, 'console-stream-detail');
  await page.click('#stream-dialog button[type=submit]');
  for (const p of players) assert.equal(await p.exit, 0, p.output());
  await expectCell(page, 'cam-a', 'viewers', '0');

  assert.equal(await a.exit, 0, a.output());
  assert.equal(await b.exit, 0, b.output());
  await expectCell(page, 'cam-a', 'state', 'Ended');
  await expectCell(page, 'cam-b', 'state', 'Ended');
  assert.equal(page.url(), new URL('#streams', hub.server.url).href, 'no reload, no navigation');
  await snap(page, 'console-streams-ended');

  // The same streams by media server, and the events that told it.
  await page.click('#sections a[data-section=servers]');
  await page.locator(`#servers-list section[data-server="127.0.0.1:${hub.media.port}"]`).waitFor();
  assert.match(await page.locator('#servers-list section').first().textContent(), /cam-a.*cam-b|cam-b.*cam-a/s);
  await snap(page, 'console-servers');
  await page.click('#sections a[data-section=events]');
  await page.locator('#events-body tr[data-kind=publish_done]').first().waitFor();
  await page.selectOption('#events-kind', 'play');
  await waitUntil(async () => (await page.locator('#events-body tr').count()) === 2, kTimeoutMs, 'two play events');
  await page.fill('#events-text', 'cam-b');
  await page.locator('#events-body td.empty').waitFor();
  await snap(page, 'console-events');
});

test('the console fits a phone and is reachable by keyboard', async (t) => {
  const page = await signedIn(t, { width: 375, height: 740 });
  await page.goto(new URL('#streams', hub.server.url).href);
  await page.locator('#streams-body tr[data-stream="cam-a"]').waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'no sideways scrolling at 375 px');
  await snap(page, 'console-streams-narrow');
  // Tab from the top reaches the section links in order.
  await page.goto(new URL('#overview', hub.server.url).href);
  await page.locator('#overview-view').waitFor();
  const reached = [];
  // From the Overview's title, past its range picker, round to the top.
  for (let i = 0; i < 12 && reached.length < 5; i += 1) {
    await page.keyboard.press('Tab');
    const text = await page.evaluate(() => document.activeElement?.closest('#sections') ? document.activeElement.textContent : '');
    if (text) reached.push(text);
  }
  assert.deepEqual(reached, ['Overview', 'Streams', 'Media servers', 'Events', 'Users']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await page.locator('#events-view').waitFor();
});

// The Clients page in headless Chromium against the running executable: a real mosquitto_sub
// connects, the page lists it beside the hub's own publisher (which has no Disconnect button),
// an administrator disconnects it from the page after confirming and the page shows it gone; the
// phone layout and keyboard use. Screenshots go to VELTRANE_SCREENSHOT_DIR when set.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';

import { signIn } from './browser.mjs';
import { useHubWithMediaServer } from './fixture.mjs';

const kAdminPassword = 'clients-admin';
const kTimeoutMs = 30_000;

// The test's MQTT clients connect at once, so the broker must run before it starts.
const hub = useHubWithMediaServer({ adminPassword: kAdminPassword, media: false, withBroker: true });
const snap = (page, name) => hub.snap(page, name);

// A mosquitto_sub with this client id, ended when test t ends; exit resolves when it ends.
function subscriber(t, id) {
  const child = spawn('/usr/bin/mosquitto_sub',
    ['-h', '127.0.0.1', '-p', String(hub.server.mqttPort), '-i', id, '-t', 'rtmp/#', '-k', '20'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  const exit = new Promise((done) => child.once('exit', (code, signal) => done(code ?? signal)));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exit;
  });
  return { child, exit };
}

// A signed-in administrator on the Clients page.
async function clientsPage(t, viewport) {
  const page = await hub.browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  await page.goto(hub.server.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  await page.click('#sections a[data-section=clients]');
  await page.locator('#clients-view').waitFor();
  return page;
}

const clientRow = (page, id) => page.locator(`#clients-body tr[data-client="${id}"]`);

test('a real client shows up on the page and is disconnected from it', async (t) => {
  subscriber(t, 'page-watcher');
  const page = await clientsPage(t);
  await clientRow(page, 'page-watcher').waitFor({ timeout: kTimeoutMs });
  const text = (await clientRow(page, 'page-watcher').textContent()).replace(/\s+/g, ' ');
  assert.match(text, /page-watcher.*127\.0\.0\.1:\d+.*MQTT 3\.1\.1 · tcp.*20 s.*1/);
  assert.match(await page.locator('#clients-count').textContent(), /^2 clients connected$/);
  assert.match(await page.locator('#clients-totals').textContent(), /Messages in \d+, out \d+, dropped \d+/);

  // The hub's own publisher is listed, without a Disconnect button.
  const hub = page.locator('#clients-body tr', { has: page.locator('.badge', { hasText: 'hub' }) });
  assert.equal(await hub.count(), 1);
  assert.equal(await hub.locator('button[data-action=disconnect]').count(), 0);
  await snap(page, 'clients');

  await clientRow(page, 'page-watcher').locator('button[data-action=disconnect]').click();
  await page.click('#client-disconnect-dialog button[type=submit]');
  await clientRow(page, 'page-watcher').waitFor({ state: 'detached', timeout: kTimeoutMs });
  assert.equal(await page.locator('#clients-status').textContent(), 'Client page-watcher disconnected.');
  assert.equal(await page.locator('#clients-error').isHidden(), true);
  assert.match(await page.locator('#clients-count').textContent(), /^1 client connected$/);
  await snap(page, 'clients-disconnected');
});

test('the Clients page fits a phone and works from the keyboard', async (t) => {
  subscriber(t, 'phone-watcher');
  const page = await clientsPage(t, { width: 375, height: 740 });
  await clientRow(page, 'phone-watcher').waitFor({ timeout: kTimeoutMs });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'no sideways scrolling at 375 px');
  await snap(page, 'clients-narrow');

  await clientRow(page, 'phone-watcher').locator('button[data-action=disconnect]').focus();
  await page.keyboard.press('Enter');
  // The confirmation opens on Cancel; the next button disconnects.
  await page.locator('#client-disconnect-dialog[open]').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await clientRow(page, 'phone-watcher').waitFor({ state: 'detached', timeout: kTimeoutMs });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'clients-title',
    'focus lands on the page title once the row is gone');
});

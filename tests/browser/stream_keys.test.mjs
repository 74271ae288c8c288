// The Stream keys page in headless Chromium against the running executable with stream
// admission on and a real media server: an administrator makes a key in the page, ffmpeg
// publishes through nginx with its RTMP module with that key and the page shows the stream
// admitted; the key is disabled in the page, the next publish is refused and the page shows the
// refusal and its reason. Also: changing and deleting a key, an API refusal in the page's message
// area, keyboard use and the phone layout. Screenshots go to VELTRANE_SCREENSHOT_DIR when set.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { signIn } from './browser.mjs';
import { useHubWithMediaServer } from './fixture.mjs';
import { waitUntil } from '../support/server.mjs';

const kAdminPassword = 'keys-admin';
const kTimeoutMs = 30_000;

const hub = useHubWithMediaServer({ adminPassword: kAdminPassword, settings: { VELTRANE_STREAM_ADMISSION: 'on', VELTRANE_STREAM_EVENTS_ALLOW: '127.0.0.0/8' } });
const snap = (page, name) => hub.snap(page, name);

// A signed-in administrator on the Stream keys page.
async function keysPage(t, viewport = { width: 1024, height: 720 }) {
  const page = await hub.browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  await page.goto(hub.server.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  await page.click('#sections a[data-section=keys]');
  await page.locator('#keys-view').waitFor();
  await page.locator('#keys-body tr').first().waitFor();
  return page;
}

// Makes a key in the page; its text as the page showed it.
async function makeKey(page, { label, names, max }) {
  await page.click('#add-key');
  await page.fill('#key-label', label);
  await page.fill('#key-names', names);
  if (max) await page.fill('#key-max', String(max));
  await page.click('#key-submit');
  await page.locator('#key-reveal').waitFor();
  return page.inputValue('#key-text');
}

const keyRow = (page, label) => page.locator('#keys-body tr', { has: page.locator('.col-name', { hasText: label }) });

// The decision row of a publish of this stream, once the page shows it.
async function decision(page, stream) {
  const row = page.locator(`#decisions-body tr[data-call=publish][data-stream="${stream}"]`);
  await row.first().waitFor({ timeout: kTimeoutMs });
  return {
    allowed: await row.first().getAttribute('data-allowed'),
    text: (await row.first().textContent()).replace(/\s+/g, ' '),
  };
}

test('a key made in the page lets ffmpeg on air; disabled, the next publish is refused', async (t) => {
  const page = await keysPage(t);
  assert.equal(await page.locator('#keys-admission').isHidden(), true, 'admission is on');
  assert.equal(await page.locator('#keys-body td.empty').textContent(), 'There are no stream keys yet. Make one with “New key”.');

  const key = await makeKey(page, { label: 'studio A', names: 'cam-*' });
  assert.match(key, /^sk_[0-9a-f]{48}$/);
  assert.match(await page.locator('#key-reveal').textContent(), /not shown again/);
  // A screen reader lands on the new key's copy button.
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'key-copy');
  await page.keyboard.press('Enter');
  await waitUntil(async () => (await page.locator('#key-copied').textContent()) !== '', kTimeoutMs, 'the copy result');
  const row = keyRow(page, 'studio A');
  assert.match((await row.textContent()).replace(/\s+/g, ' '), /cam-\*.*1.*Never.*Enabled/);
  await snap(page, 'stream-keys-new');
  await page.click('#key-reveal-done');
  assert.equal(await page.locator('#key-reveal').isHidden(), true);
  assert.equal(await page.inputValue('#key-text'), '', 'the key is forgotten once the panel closes');
  assert.ok(!(await page.content()).includes(key.slice(3)), 'the key is nowhere on the page any more');

  // Admitted: ffmpeg publishes its whole run and the page shows the decision.
  const admitted = hub.media.publish(`cam-1?key=${key}`, 3);
  const allowed = await decision(page, 'cam-1');
  assert.equal(allowed.allowed, 'true', allowed.text);
  assert.match(allowed.text, /Allowed publish.*allowed.*cam-1.*127\.0\.0\.1:\d+.*studio A/);
  assert.equal(await admitted.exit, 0, admitted.output());

  // Disabled in the page: the next publish is refused, and the page says why.
  await row.locator('[data-action=toggle]').click();
  await waitUntil(async () => (await row.locator('.badge').textContent()) === 'Disabled', kTimeoutMs, 'the key disabled');
  assert.equal(await page.locator('#keys-status').textContent(), 'Key “studio A” disabled.');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'toggle', 'focus stays on the button');
  assert.equal(await row.locator('[data-action=toggle]').textContent(), 'Enable');
  const refused = hub.media.publish(`cam-2?key=${key}`, 3);
  const denied = await decision(page, 'cam-2');
  assert.equal(denied.allowed, 'false', denied.text);
  assert.match(denied.text, /Refused publish.*key disabled.*cam-2/);
  assert.notEqual(await refused.exit, 0, 'ffmpeg reports the refusal');
  await snap(page, 'stream-keys-refused');
});

test('a key is changed and deleted in the page; an API refusal shows in the message area', async (t) => {
  const page = await keysPage(t);
  await makeKey(page, { label: 'edge B', names: 'b1', max: 2 });
  await page.click('#key-reveal-done');
  const row = keyRow(page, 'edge B');
  await row.locator('[data-action=edit]').click();
  assert.equal(await page.inputValue('#key-names'), 'b1');
  assert.equal(await page.inputValue('#key-max'), '2');
  // Checked in the page before anything is sent.
  await page.fill('#key-names', ' , ');
  await page.click('#key-submit');
  assert.equal(await page.locator('#key-error').textContent(), 'Enter at least one stream name.');
  await page.fill('#key-names', 'b1, b2, live-*');
  await page.fill('#key-max', '5');
  await page.fill('#key-expires', '2099-12-31T23:59');
  await snap(page, 'stream-keys-change');
  await page.click('#key-submit');
  await page.locator('#key-dialog').waitFor({ state: 'hidden' });
  await waitUntil(async () => /b1, b2, live-\*.*5.*2099-12-31 23:59/.test((await row.textContent()).replace(/\s+/g, ' ')),
    kTimeoutMs, 'the changed key in the list');

  // Deleted elsewhere: the stale row's action is refused, in words, and the list reloads.
  const id = await row.getAttribute('data-key-id');
  await page.evaluate(async (keyId) => {
    await fetch('api/stream_key_delete', { method: 'POST', body: new URLSearchParams({ id: keyId }) });
  }, id);
  await row.locator('[data-action=toggle]').click();
  await page.locator('#keys-error').waitFor();
  assert.equal(await page.locator('#keys-error').textContent(), 'That key no longer exists. The list has been reloaded.');
  await waitUntil(async () => (await row.count()) === 0, kTimeoutMs, 'the deleted key gone from the list');

  // Deleted in the page, after a confirmation that Cancel leaves alone.
  await makeKey(page, { label: 'short-lived', names: 'x' });
  await page.click('#key-reveal-done');
  const doomed = keyRow(page, 'short-lived');
  await doomed.locator('[data-action=delete]').click();
  assert.equal(await page.locator('#key-delete-label').textContent(), 'short-lived');
  await page.click('#key-delete-dialog [data-close]');
  assert.equal(await doomed.count(), 1);
  await doomed.locator('[data-action=delete]').click();
  await page.click('#key-delete-dialog button[type=submit]');
  await waitUntil(async () => (await doomed.count()) === 0, kTimeoutMs, 'the key deleted');
  assert.equal(await page.locator('#keys-status').textContent(), 'Key “short-lived” deleted.');
});

test('the Stream keys page fits a phone and works from the keyboard', async (t) => {
  const page = await keysPage(t, { width: 375, height: 740 });
  await page.locator('#decisions-body tr[data-allowed]').first().waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'no sideways scrolling at 375 px');
  await snap(page, 'stream-keys-narrow');

  // Keyboard only: the New key button opens the dialog, typed fields make the key, Escape
  // would have cancelled.
  await page.focus('#add-key');
  await page.keyboard.press('Enter');
  await page.locator('#key-dialog').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'key-label');
  await page.keyboard.press('Escape');
  await page.locator('#key-dialog').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-key', 'focus back on the opener');
  await page.keyboard.press('Enter');
  await page.keyboard.type('phone');
  await page.keyboard.press('Tab');
  await page.keyboard.type('p1');
  await page.keyboard.press('Enter');
  await page.locator('#key-reveal').waitFor();
  assert.match(await page.inputValue('#key-text'), /^sk_[0-9a-f]{48}$/);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'no sideways scrolling with the new key shown');
  await snap(page, 'stream-keys-new-narrow');
});

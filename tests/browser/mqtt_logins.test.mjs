// The MQTT logins page in headless Chromium against the running executable: an administrator
// makes a login in the page (the page says anonymous clients get in until then), takes its
// secret from the panel, and a real mosquitto_sub logs in with it and receives a stream event
// within its rights, while a client without a login is now refused; the login is changed, given
// a new secret (the old one stops working) and deleted in the page; the phone layout and keyboard
// use. Screenshots go to VELTRANE_SCREENSHOT_DIR when set.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';

import { signIn } from './browser.mjs';
import { useHubWithMediaServer } from './fixture.mjs';
import { waitUntil } from '../support/server.mjs';

const kAdminPassword = 'mqtt-admin';
const kTimeoutMs = 30_000;

const hub = useHubWithMediaServer({ adminPassword: kAdminPassword, media: false, withBroker: true });
const snap = (page, name) => hub.snap(page, name);

// Runs mosquitto_sub to the end (at most kTimeoutMs): { code, output }.
function subscribe(args) {
  const child = spawn('/usr/bin/mosquitto_sub',
    ['-h', '127.0.0.1', '-p', String(hub.server.mqttPort), '-W', '30', ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  return new Promise((done) => child.once('exit', (code) => done({ code, output })));
}

async function mqttPage(t, viewport) {
  const page = await hub.browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  await page.goto(hub.server.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  await page.click('#sections a[data-section=mqtt]');
  await page.locator('#mqtt-view').waitFor();
  return page;
}

const row = (page, name) => page.locator(`#mqtt-body tr[data-login="${name}"]`);
const snapshots = () => hub.server.output().split('MQTT logins: ').length - 1;

// Makes a login in the page's dialog; its secret as the panel showed it.
async function makeLogin(page, { name, kind, publish, subscribe: filters }) {
  await page.click('#add-mqtt-login');
  await page.fill('#mqtt-name', name);
  await page.selectOption('#mqtt-kind', kind);
  await page.fill('#mqtt-publish', publish);
  await page.fill('#mqtt-subscribe', filters);
  await page.click('#mqtt-submit');
  await page.locator('#mqtt-reveal').waitFor();
  return page.inputValue('#mqtt-secret');
}

test('a login made in the page lets a real client in within its rights, and no one else', async (t) => {
  const page = await mqttPage(t);
  assert.match(await page.locator('#mqtt-anonymous').textContent(), /every MQTT client is accepted/);
  const secret = await makeLogin(page, { name: 'node1', kind: 'node', publish: '', subscribe: 'rtmp/#' });
  assert.match(secret, /^mq_[0-9a-f]{48}$/);
  await snap(page, 'mqtt-logins-secret');
  await page.click('#mqtt-reveal-done');
  assert.equal(await page.locator('#mqtt-reveal').isHidden(), true);
  assert.equal(await page.inputValue('#mqtt-secret'), '', 'the secret is forgotten');
  assert.equal(await page.locator('#mqtt-anonymous').isHidden(), true);
  assert.match((await row(page, 'node1').textContent()).replace(/\s+/g, ' '), /node1.*Cluster node.*nothing.*rtmp\/#/);
  await waitUntil(() => snapshots() >= 1, kTimeoutMs, 'the broker took the login');

  // Within its rights: the stream events.
  const allowed = subscribe(['-u', 'node1', '-P', secret, '-t', 'rtmp/#', '-C', '1', '-v']);
  // Posted again until the subscriber has its message: its SUBSCRIBE may come after the first.
  let got = null;
  const deadline = Date.now() + kTimeoutMs;
  while (!got && Date.now() < deadline) {
    await hub.server.postPlay('page-cam');
    got = await Promise.race([allowed, new Promise((done) => setTimeout(() => done(null), 300))]);
  }
  assert.ok(got, 'the subscriber got a play event');
  assert.equal(got.code, 0, got.output);
  assert.match(got.output, /^rtmp\/play\/page-cam /);
  // Outside its rights, and without a login: refused.
  const refused = await subscribe(['-u', 'node1', '-P', secret, '-t', 'secret/#', '-C', '1', '-W', '3']);
  assert.match(refused.output, /denied/, refused.output);
  const anonymous = await subscribe(['-t', 'rtmp/#', '-C', '1']);
  assert.notEqual(anonymous.code, 0);
  assert.match(anonymous.output, /not authori[sz]ed|Connection Refused|bad user name or password/i);
});

test('a login is changed, given a new secret and deleted in the page', async (t) => {
  const page = await mqttPage(t);
  const first = await makeLogin(page, { name: 'cam7', kind: 'media_server', publish: 'media/%u/#', subscribe: 'control/%u/#' });
  await page.click('#mqtt-reveal-done');
  await row(page, 'cam7').locator('button[data-action=edit]').click();
  assert.equal(await page.locator('#mqtt-name-field').isHidden(), true, 'the name stays');
  assert.equal(await page.inputValue('#mqtt-publish'), 'media/%u/#');
  await page.fill('#mqtt-subscribe', 'control/%u/#\nbad/#/pattern');
  await page.click('#mqtt-submit');
  assert.match(await page.locator('#mqtt-dialog-error').textContent(), /not a topic filter/);
  await page.fill('#mqtt-subscribe', 'control/%u/#\nrtmp/#');
  await page.click('#mqtt-submit');
  await page.locator('#mqtt-dialog').waitFor({ state: 'hidden' });
  assert.match(await page.locator('#mqtt-status').textContent(), /changed/);
  assert.match(await row(page, 'cam7').textContent(), /rtmp\/#/);

  const before = snapshots();
  page.once('dialog', (dialog) => dialog.accept());
  await row(page, 'cam7').locator('button[data-action=secret]').click();
  await page.locator('#mqtt-reveal').waitFor();
  const second = await page.inputValue('#mqtt-secret');
  assert.notEqual(second, first);
  await waitUntil(() => snapshots() > before, kTimeoutMs, 'the broker took the new secret');
  const old = await subscribe(['-u', 'cam7', '-P', first, '-t', 'rtmp/#', '-C', '1', '-W', '3']);
  assert.notEqual(old.code, 0, 'the old secret stopped working');
  await page.click('#mqtt-reveal-done');

  await row(page, 'cam7').locator('button[data-action=delete]').click();
  await page.click('#mqtt-delete-form button[type=submit]');
  await row(page, 'cam7').waitFor({ state: 'detached' });
  assert.match(await page.locator('#mqtt-status').textContent(), /deleted/);
});

test('the MQTT logins page fits a phone and works from the keyboard', async (t) => {
  const page = await mqttPage(t, { width: 375, height: 740 });
  await page.locator('#add-mqtt-login').focus();
  await page.keyboard.press('Enter');
  await page.locator('#mqtt-dialog').waitFor();
  await page.keyboard.type('phone1');
  await page.click('#mqtt-submit');
  await page.locator('#mqtt-reveal').waitFor();
  await row(page, 'phone1').waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'no sideways scrolling at 375 px');
  await snap(page, 'mqtt-logins-narrow');
});

// The account screens in headless Chromium against the running executable, as a new operator
// meets them: the first sign-in with the default password (no menu, the name kept over a reload,
// the length rule, a message once done), an administrator's own password from the user list (with
// the current one), roles and last sign-ins in the list, what each role's menu offers, API tokens
// made, used and revoked, and the audit log with its filter and export. Effects are checked
// through the API too.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { signIn } from './browser.mjs';
import { useHubWithMediaServer } from './fixture.mjs';
import { waitUntil } from '../support/server.mjs';

const kTimeoutMs = 15_000;
const kAdminPassword = 'accounts-admin-1';
const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex');

// The build's default administrator password ("admin"): the first test replaces it.
const hub = useHubWithMediaServer({ media: false });

async function openApp(t, hash = '') {
  const page = await hub.browser.tab(t, { timeoutMs: kTimeoutMs });
  await page.goto(new URL(hash, hub.server.url).href);
  await page.locator('#login-view').waitFor();
  return page;
}

async function expectText(page, selector, expected) {
  let last;
  try {
    await waitUntil(async () => {
      last = (await page.locator(selector).first().textContent())?.trim();
      return last === expected;
    }, kTimeoutMs, selector);
  } catch {
    assert.equal(last, expected, selector);
  }
}

// The API as a separate client: { status, body } of each call.
async function apiSession(user, password) {
  const reply = await fetch(new URL('api/login', hub.server.url), {
    method: 'POST', body: new URLSearchParams({ user, pwd: md5(password) }),
  });
  await reply.arrayBuffer();
  if (!reply.ok) return null;
  const cookie = reply.headers.get('set-cookie').split(';')[0];
  return (path, form) => callApi(path, form, { cookie });
}
async function callApi(path, form, headers = {}) {
  const response = await fetch(new URL(path, hub.server.url), {
    method: form ? 'POST' : 'GET', headers, body: form ? new URLSearchParams(form) : undefined,
  });
  const text = await response.text();
  let body = text;
  try { body = JSON.parse(text); } catch { /* JSON lines or plain text */ }
  return { status: response.status, body };
}
const canSignIn = async (user, password) => (await apiSession(user, password)) !== null;

async function changeOwn(page, current, fresh) {
  await page.fill('#self-current', current);
  await page.fill('#self-new', fresh);
  await page.fill('#self-confirm', fresh);
  await page.click('#self-form button[type=submit]');
}

test('the first sign-in: no menu, the name stays over a reload, at least 8 characters, then a message', async (t) => {
  const page = await openApp(t);
  await signIn(page, 'admin', 'admin');
  await page.locator('#self-view').waitFor();
  await expectText(page, '#self-title', 'Choose a new password');
  await expectText(page, '#account-name', 'admin');
  assert.ok(await page.locator('#sections').isHidden(), 'no menu whose pages would only refuse');
  assert.ok(await page.locator('#tokens-card').isHidden());
  await page.reload();
  await page.locator('#self-view').waitFor();
  await expectText(page, '#account-name', 'admin');
  assert.ok(await page.locator('#sections').isHidden());

  await changeOwn(page, 'admin', 'x');
  await expectText(page, '#self-error', 'Use at least 8 characters.');
  assert.ok(await canSignIn('admin', 'admin'), 'nothing was sent');
  await changeOwn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  await expectText(page, '#account-notice', 'Your password has been changed. You can now use every page.');
  assert.ok(await page.locator('#sections').isVisible());
  await hub.snap(page, 'accounts-first-change-done');
  // The notice belongs to that moment: the next section drops it.
  await page.click('#sections a[data-section="events"]');
  await page.locator('#events-view').waitFor();
  assert.ok(await page.locator('#account-notice').isHidden());
  assert.ok(await canSignIn('admin', kAdminPassword));
});

test('an administrator changes their own password from the list, with the current one', async (t) => {
  const page = await openApp(t, '#users');
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#users-view').waitFor();
  await page.getByRole('button', { name: 'Set password for admin' }).click();
  assert.ok(await page.locator('#password-current-field').isVisible(), 'the current-password field is there');
  await page.fill('#password-new', 'short');
  await page.fill('#password-confirm', 'short');
  await page.click('#password-form button[type=submit]');
  await expectText(page, '#password-error', 'Use at least 8 characters.');
  await page.fill('#password-new', 'accounts-admin-2');
  await page.fill('#password-confirm', 'accounts-admin-2');
  await page.click('#password-form button[type=submit]');
  await expectText(page, '#password-error', 'Enter your current password.');
  await page.fill('#password-current', kAdminPassword);
  await page.click('#password-form button[type=submit]');
  await expectText(page, '#users-status', 'Password of “admin” changed.');
  assert.ok(await canSignIn('admin', 'accounts-admin-2'));
  // Back to the password the other tests use, through the own page.
  await page.click('#sections a[data-section="self"]');
  await page.locator('#self-view').waitFor();
  await changeOwn(page, 'accounts-admin-2', kAdminPassword);
  await expectText(page, '#self-status', 'Your password has been changed.');
  assert.ok(await canSignIn('admin', kAdminPassword));
});

test('roles are given in the list, shown with last sign-ins, and decide the menu', async (t) => {
  const page = await openApp(t, '#users');
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#users-view').waitFor();
  // The built-in administrator's role is fixed; it has signed in.
  assert.equal(await page.getByRole('combobox', { name: 'Role of admin' }).count(), 0);
  assert.notEqual((await page.locator('tr[data-user="admin"] .col-last').textContent()).trim(), 'never');

  await page.click('#add-user');
  await page.fill('#add-name', 'opal');
  await page.fill('#add-password', 'opal-pass-1');
  await page.fill('#add-confirm', 'opal-pass-1');
  await page.selectOption('#add-role', 'operator');
  await page.click('#add-form button[type=submit]');
  await expectText(page, '#users-status', 'User “opal” added.');
  const opalRole = page.getByRole('combobox', { name: 'Role of opal' });
  assert.equal(await opalRole.inputValue(), 'operator');
  await expectText(page, 'tr[data-user="opal"] .col-last', 'never');
  await hub.snap(page, 'accounts-users');

  // An operator's menu: stream keys, but no users and no audit log (one tab at a time: the tabs
  // share their cookies).
  await page.click('#logout');
  await signIn(page, 'opal', 'opal-pass-1');
  await page.locator('#self-view').waitFor();  // #users is for administrators
  await expectText(page, '#account-role', 'Operator');
  await expectText(page, '#account-name', 'opal');
  assert.ok(await page.locator('#nav-keys').isVisible());
  assert.ok(await page.locator('#nav-users').isHidden());
  assert.ok(await page.locator('#nav-audit').isHidden());
  await page.goto(new URL('#audit', hub.server.url).href);
  await page.locator('#overview-view').waitFor();
  await page.click('#logout');

  // Made a viewer from the list: the server takes it at once.
  await signIn(page, 'admin', kAdminPassword);
  await page.goto(new URL('#users', hub.server.url).href);
  await page.locator('#users-view').waitFor();
  await page.getByRole('combobox', { name: 'Role of opal' }).selectOption('viewer');
  await expectText(page, '#users-status', '“opal” is now viewer.');
  assert.notEqual((await page.locator('tr[data-user="opal"] .col-last').textContent()).trim(), 'never');
  const admin = await apiSession('admin', kAdminPassword);
  const rows = (await admin('api/user_search?detail=1&user=opal')).body.data;
  assert.equal(rows[0].role, 'viewer');
  await page.click('#logout');
  await signIn(page, 'opal', 'opal-pass-1');
  await page.locator('#self-view').waitFor();
  await expectText(page, '#account-role', 'Viewer');
  assert.ok(await page.locator('#nav-keys').isHidden());
  // The own page names the sign-in before this one.
  assert.equal(await page.locator('#self-name').textContent(), 'opal');
  assert.match(await page.locator('#self-last').textContent(), /your sign-in before this one was at \d{4}-/);
});

test('a token is made once to copy, works as a Bearer token, and stops when revoked', async (t) => {
  const page = await openApp(t, '#self');
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#self-view').waitFor();
  assert.deepEqual(await page.locator('#token-role option').allTextContents(), ['Viewer', 'Operator', 'Administrator']);
  await page.fill('#token-label', 'monitoring');
  await page.selectOption('#token-role', 'viewer');
  await page.click('#token-form button[type=submit]');
  await page.locator('#token-reveal').waitFor();
  const token = await page.inputValue('#token-text');
  assert.match(token, /^vt_[0-9a-f]{64}$/);
  await expectText(page, '#tokens-status', 'Token “monitoring” made.');
  await hub.snap(page, 'accounts-token');

  const bearer = { authorization: `Bearer ${token}` };
  const me = await callApi('api/whoami', undefined, bearer);
  assert.equal(me.status, 200);
  assert.equal(me.body.role, 'viewer');
  assert.equal((await callApi('api/user_search', undefined, bearer)).status, 403);
  await page.click('#token-reveal-done');
  assert.equal(await page.inputValue('#token-text'), '', 'the text is gone from the page');

  await page.reload();
  await page.locator('#self-view').waitFor();
  const row = page.locator('#tokens-body tr', { hasText: 'monitoring' });
  await row.waitFor();
  assert.match(await row.textContent(), /from 127\.0\.0\.1/);
  assert.doesNotMatch(await page.content(), new RegExp(token));
  await page.getByRole('button', { name: 'Revoke monitoring of admin' }).click();
  await expectText(page, '#tokens-status', 'Token “monitoring” revoked: it no longer works.');
  assert.equal((await callApi('api/whoami', undefined, bearer)).status, 401);
});

test('the audit log lists what happened, filters it and exports it as JSON lines', async (t) => {
  const page = await openApp(t, '#audit');
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#audit-view').waitFor();
  await page.locator('#audit-body tr').first().waitFor();
  await page.fill('#audit-text', 'opal');
  await waitUntil(async () => {
    const texts = await page.locator('#audit-body tr').allTextContents();
    return texts.length > 0 && texts.every((text) => text.includes('opal'));
  }, kTimeoutMs, 'rows about opal only');
  await page.selectOption('#audit-action', 'role_change');
  await expectText(page, '#audit-body tr td:nth-child(5)', 'opal: operator -> viewer');
  await hub.snap(page, 'accounts-audit');

  const admin = await apiSession('admin', kAdminPassword);
  const exported = await admin('api/audit_export');
  assert.equal(exported.status, 200);
  const lines = exported.body.trim().split('\n').map((line) => JSON.parse(line));
  for (const action of ['sign_in', 'password_change', 'user_create', 'role_change', 'token_create', 'token_revoke']) {
    assert.ok(lines.some((entry) => entry.action === action), action);
  }
  assert.ok(lines.every((entry) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(entry.time)));
  // The page's export link is the same route.
  assert.equal(await page.getAttribute('#audit-export', 'href'), 'api/audit_export');
});

// The browser front end in headless Chromium against the running executable: signing in (and
// what the login request carries), the administrator's user management, the ordinary user's
// restricted view, and the return to the login page when the session ends. Effects are checked
// through the API as well, not only on the page. Screenshots of the main views go to
// VELTRANE_SCREENSHOT_DIR when it is set.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, signIn } from './browser.mjs';
import { startServer, waitUntil } from '../support/server.mjs';

const kTimeoutMs = 15_000;
const kDesktop = { width: 1024, height: 720 };
const kPhone = { width: 375, height: 740 };
const screenshotDir = process.env.VELTRANE_SCREENSHOT_DIR;

// The administrator starts with the build's default password, "admin"; the first test replaces
// it through the mandatory screen, and the others sign in with the new one.
const kAdminPassword = 'admin-chosen';

const md5 = (text) => createHash('md5').update(text, 'utf8').digest('hex');

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  if (screenshotDir) await mkdir(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  const problems = (await server?.stop()) ?? [];
  assert.deepEqual(problems, [], `server output:\n${server?.output()}`);
});

// ---- helpers -------------------------------------------------------------------------------

// A fresh tab on the login page, with no cookie from earlier tests. Script errors fail the test.
async function openApp(t, viewport = kDesktop) {
  const page = await browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  // Straight to the account pages: the user list, or one's own password for an ordinary user.
  await page.goto(new URL('#users', server.url).href);
  await page.locator('#login-view').waitFor();
  return page;
}

async function snap(page, name, { fullPage = false } = {}) {
  if (screenshotDir) await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage });
}

// Polls until read() gives the expected value; fails with the last value seen.
async function expectEventually(read, expected, what) {
  let last;
  try {
    await waitUntil(async () => {
      last = await read();
      return JSON.stringify(last) === JSON.stringify(expected);
    }, kTimeoutMs, what);
  } catch {
    assert.deepEqual(last, expected, what);
  }
}

const textOf = (page, selector) => () => page.locator(selector).textContent().then((text) => text.trim());
const expectText = (page, selector, expected) =>
  expectEventually(textOf(page, selector), expected, `text of ${selector}`);
const listedNames = (page) => page.locator('#users-body .user-name').allTextContents();
// Visible controls that a screen reader could not name: no label, no aria-label, no text.
const unlabelledControls = (page) => page.evaluate(() => [...document.querySelectorAll('input, select, button')]
  .filter((control) => control.checkVisibility())
  .filter((control) => !control.getAttribute('aria-label') && !control.labels?.length &&
    !(control.tagName === 'BUTTON' && control.textContent.trim()))
  .map((control) => control.id || control.outerHTML));
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '');
const noHorizontalScroll = (page) =>
  page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

// The API as a separate client with its own session, to set up users and to check effects.
async function apiSession(user, password) {
  const reply = await fetch(new URL('api/login', server.url), {
    method: 'POST',
    body: new URLSearchParams({ user, pwd: md5(password) }),
  });
  await reply.arrayBuffer();
  if (!reply.ok) return null;
  const cookie = reply.headers.get('set-cookie').split(';')[0];
  const call = async (path, init = {}) => {
    const response = await fetch(new URL(path, server.url), { ...init, headers: { cookie } });
    return { status: response.status, body: await response.json() };
  };
  return {
    save: (name, pwd) => call('api/user_save', { method: 'POST', body: new URLSearchParams({ user: name, pwd: md5(pwd) }) }),
    search: (query) => call(`api/user_search?${new URLSearchParams(query)}`),
  };
}
const canSignIn = async (user, password) => (await apiSession(user, password)) !== null;

// ---- tests ---------------------------------------------------------------------------------

test('a wrong password is refused in words; the login request carries only the digest', async (t) => {
  const page = await openApp(t);
  await snap(page, 'login');
  assert.deepEqual(await unlabelledControls(page), []);
  await expectText(page, '#api-version', '1.0.0');

  const loginRequest = page.waitForRequest((request) => request.url().endsWith('/api/login'));
  await signIn(page, 'admin', 'not the password');
  const request = await loginRequest;
  assert.equal(request.method(), 'POST');
  assert.match(request.headers()['content-type'], /^application\/x-www-form-urlencoded/);
  assert.equal(request.postData(), `user=admin&pwd=${md5('not the password')}`);

  await expectText(page, '#login-error', 'Wrong user name or password.');
  assert.ok(await page.locator('#users-view').isHidden());
  assert.ok(await page.locator('#self-view').isHidden());
  assert.equal(await page.inputValue('#login-password'), '', 'the typed password is cleared');
  await snap(page, 'login-error');
});

test('the default password opens a mandatory "choose a new password" screen', async (t) => {
  const page = await openApp(t);
  await signIn(page, 'admin', 'admin');
  await page.locator('#self-view').waitFor();
  await expectText(page, '#self-title', 'Choose a new password');
  await expectText(page, '#self-required',
    'This account still has the default password, which everyone can look up. Choose a new one to continue. '
    + 'For safety this first change is taken only on a page opened by an address of this machine '
    + '(such as http://127.0.0.1:<port>/ on the machine itself) or by a host name the operator listed in the setting http_host_names.');
  for (const hidden of ['#users-view', '#add-user', '#login-view']) {
    assert.ok(await page.locator(hidden).isHidden(), `${hidden} is hidden`);
  }
  assert.deepEqual(await unlabelledControls(page), []);
  await snap(page, 'choose-password');
  // The server holds the line too: the default login can do nothing else.
  const restricted = await apiSession('admin', 'admin');
  const refused = await restricted.search({ limit: '0' });
  assert.equal(refused.status, 403);
  assert.equal(refused.body.message, 'password change required');
  assert.equal((await restricted.save('mallory', 'x')).status, 403);

  // A reload comes back to the same screen.
  await page.reload();
  await page.locator('#self-view').waitFor();
  await expectText(page, '#self-title', 'Choose a new password');

  const change = async (current, fresh) => {
    await page.fill('#self-current', current);
    await page.fill('#self-new', fresh);
    await page.fill('#self-confirm', fresh);
    await page.click('#self-form button[type=submit]');
  };
  // The default password is too short to be chosen again (the server refuses it as well).
  await change('admin', 'admin');
  await expectText(page, '#self-error', 'Use at least 8 characters.');
  await change('wrong', kAdminPassword);
  await expectText(page, '#self-error', 'Your current password is not correct.');
  await change('admin', kAdminPassword);
  // With the new password the session has its full rights and the user list opens.
  await page.locator('#users-view').waitFor();
  await expectText(page, '#account-role', 'Administrator');
  assert.ok(!(await canSignIn('admin', 'admin')), 'the default password is gone');
  assert.ok(await canSignIn('admin', kAdminPassword));
  assert.ok(!(await canSignIn('mallory', 'x')), 'nothing was created meanwhile');
});

test('an administrator adds, filters, pages, sets a password and deletes users', async (t) => {
  const page = await openApp(t);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#users-view').waitFor();
  await expectText(page, '#account-role', 'Administrator');
  await expectText(page, '#users-count', '1 user in total');
  assert.deepEqual(await listedNames(page), ['admin']);
  // The administrator can be given a password but not deleted.
  assert.ok(await page.getByRole('checkbox', { name: 'Select admin' }).isDisabled());
  assert.equal(await page.getByRole('button', { name: 'Delete admin' }).count(), 0);
  assert.deepEqual(await unlabelledControls(page), []);

  // By keyboard: the dialog takes focus, Escape closes it and focus goes back to its button.
  await page.focus('#add-user');
  await page.keyboard.press('Enter');
  await page.locator('#add-dialog').waitFor();
  assert.equal(await focusedId(page), 'add-name');
  assert.deepEqual(await unlabelledControls(page), []);
  await page.keyboard.press('Escape');
  await page.locator('#add-dialog').waitFor({ state: 'hidden' });
  assert.equal(await focusedId(page), 'add-user');

  // Add users through the dialog; a name written as markup must come out as text.
  const addUser = async (name, password, confirmation = password) => {
    await page.click('#add-user');
    await page.fill('#add-name', name);
    await page.fill('#add-password', password);
    await page.fill('#add-confirm', confirmation);
  };
  const submitAdd = () => page.click('#add-form button[type=submit]');
  await addUser('carol', 'carol-pass-1');
  await snap(page, 'add-user');
  await submitAdd();
  await expectText(page, '#users-status', 'User “carol” added.');
  // The dialog closes once the list has been reloaded, a moment after the status line.
  await page.locator('#add-dialog').waitFor({ state: 'hidden' });
  await addUser('<img src=x>', 'markup-pass');
  await submitAdd();
  await expectText(page, '#users-status', 'User “<img src=x>” added.');
  await expectEventually(() => listedNames(page).then((names) => names.sort()), ['<img src=x>', 'admin', 'carol'], 'names');
  assert.equal(await page.locator('#users-body img').count(), 0, 'a user name was rendered as markup');
  assert.ok(await canSignIn('carol', 'carol-pass-1'), 'the added user can sign in with the typed password');

  // Refusals inside the dialog: an existing name (saving it would replace its password) and
  // two different passwords. Nothing is sent for either.
  for (const [name, password, confirmation, message] of [
    ['carol', 'other-pass', 'other-pass', 'A user named “carol” already exists. Use “Set password” to change the password.'],
    ['dave', 'one-pass-1', 'two-pass-2', 'The two passwords do not match.'],
    ['a,b', 'pw', 'pw', 'A user name cannot contain a comma.'],
    ['twenty-bytes-long-xx', 'pw', 'pw', 'A user name has at most 19 bytes.'],
  ]) {
    await addUser(name, password, confirmation);
    await submitAdd();
    await expectText(page, '#add-error', message);
    await page.click('#add-form [data-close]');
  }
  assert.ok(await canSignIn('carol', 'carol-pass-1'), 'the refused add left carol\'s password alone');

  // Paging over users made through the API: 11 users, 5 a page.
  const admin = await apiSession('admin', kAdminPassword);
  const cams = Array.from({ length: 8 }, (_, i) => `cam-0${i + 1}`);
  for (const name of cams) assert.equal((await admin.save(name, 'cam-pass')).status, 200);
  assert.ok(await page.locator('#users-status').isVisible(), 'the last addition was announced');
  await page.selectOption('#page-size', '5');
  await expectText(page, '#users-count', '11 users in total');
  assert.ok(await page.locator('#users-status').isHidden(), 'an old message stays after paging');
  await expectText(page, '#page-of', 'Page 1 of 3');
  assert.ok(await page.locator('#page-prev').isDisabled());
  const seen = [...(await listedNames(page))];
  assert.equal(seen.length, 5);
  await snap(page, 'users', { fullPage: true });
  for (const [pageText, rows] of [['Page 2 of 3', 5], ['Page 3 of 3', 1]]) {
    await page.click('#page-next');
    await expectText(page, '#page-of', pageText);
    const names = await listedNames(page);
    assert.equal(names.length, rows, pageText);
    seen.push(...names);
  }
  assert.ok(await page.locator('#page-next').isDisabled());
  assert.deepEqual(seen.sort(), ['<img src=x>', 'admin', 'carol', ...cams].sort(), 'every user once over the pages');

  // Filter: part of the name, any letter case, back to page 1; the last action's message goes.
  await page.fill('#filter-name', 'CAM-0');
  await page.press('#filter-name', 'Enter');
  await expectText(page, '#users-count', '8 users match “CAM-0”');
  await expectText(page, '#page-of', 'Page 1 of 2');
  assert.ok(await page.locator('#users-status').isHidden(), 'an old message stays after filtering');
  assert.ok((await listedNames(page)).every((name) => name.startsWith('cam-0')));
  await page.fill('#filter-name', 'nobody');
  await page.press('#filter-name', 'Enter');
  await expectText(page, '#users-body .empty', 'No user name contains “nobody”.');
  await expectText(page, '#users-count', '0 users match “nobody”');
  assert.ok(await page.locator('#page-prev').isDisabled() && await page.locator('#page-next').isDisabled());
  await page.fill('#filter-name', 'caro');
  await page.press('#filter-name', 'Enter');
  await expectText(page, '#users-count', '1 user matches “caro”');

  // Set carol's password; the old one stops working.
  await page.fill('#filter-name', 'carol');
  await page.press('#filter-name', 'Enter');
  await expectEventually(() => listedNames(page), ['carol'], 'filtered names');
  await page.getByRole('button', { name: 'Set password for carol' }).click();
  await expectText(page, '#password-user', 'carol');
  await page.fill('#password-new', 'carol-pass-2');
  await page.fill('#password-confirm', 'carol-pass-2');
  await page.click('#password-form button[type=submit]');
  await expectText(page, '#users-status', 'Password of “carol” changed.');
  assert.ok(await canSignIn('carol', 'carol-pass-2'));
  assert.ok(!(await canSignIn('carol', 'carol-pass-1')));

  // Delete one user from its row, then several by selection.
  await page.fill('#filter-name', '');
  await page.press('#filter-name', 'Enter');
  await page.selectOption('#page-size', '50');
  await expectText(page, '#users-count', '11 users in total');
  await page.getByRole('button', { name: 'Delete <img src=x>' }).click();
  await expectEventually(() => page.locator('#delete-names li').allTextContents(), ['<img src=x>'], 'names to delete');
  await page.click('#delete-form button[type=submit]');
  await expectText(page, '#users-status', 'User “<img src=x>” deleted.');
  await expectText(page, '#users-count', '10 users in total');

  for (const name of ['cam-01', 'cam-02', 'cam-03']) {
    await page.getByRole('checkbox', { name: `Select ${name}` }).check();
  }
  await expectText(page, '#delete-selected', 'Delete selected (3)');
  await page.click('#delete-selected');
  await expectEventually(() => page.locator('#delete-names li').allTextContents(), ['cam-01', 'cam-02', 'cam-03'], 'names to delete');
  await snap(page, 'delete-dialog');
  await page.click('#delete-form button[type=submit]');
  await expectText(page, '#users-status', '3 users deleted.');
  await expectText(page, '#users-count', '7 users in total');
  const left = await admin.search({ limit: '0' });
  assert.deepEqual(left.body.data.map((row) => row.user).sort(),
    ['admin', 'cam-04', 'cam-05', 'cam-06', 'cam-07', 'cam-08', 'carol']);

  // The same view on a phone-sized screen.
  await page.setViewportSize(kPhone);
  assert.ok(await noHorizontalScroll(page), 'the user list fits 375 px');
  await snap(page, 'users-narrow', { fullPage: true });

  await page.click('#logout');
  await expectText(page, '#login-notice', 'You have been logged out.');
  await page.reload();
  await page.locator('#login-view').waitFor();
  assert.ok(await page.locator('#users-view').isHidden(), 'after logout a reload shows the login page');
});

test('an ordinary user gets "change my password" and no user administration', async (t) => {
  const admin = await apiSession('admin', kAdminPassword);
  assert.equal((await admin.save('olga', 'olga-pass-1')).status, 200);

  const page = await openApp(t);
  await signIn(page, 'olga', 'olga-pass-1');
  await page.locator('#self-view').waitFor();
  await expectText(page, '#account-role', 'Viewer');
  await expectText(page, '#self-name', 'olga');
  for (const hidden of ['#users-view', '#add-user', '#users-body', '#login-view']) {
    assert.ok(await page.locator(hidden).isHidden(), `${hidden} is hidden`);
  }
  await snap(page, 'own-password');
  assert.deepEqual(await unlabelledControls(page), []);

  const change = async (current, fresh) => {
    await page.fill('#self-current', current);
    await page.fill('#self-new', fresh);
    await page.fill('#self-confirm', fresh);
    await page.click('#self-form button[type=submit]');
  };
  await change('wrong', 'olga-pass-2');
  await expectText(page, '#self-error', 'Your current password is not correct.');
  assert.ok(await canSignIn('olga', 'olga-pass-1'), 'nothing changed');
  await change('olga-pass-1', 'olga-pass-2');
  await expectText(page, '#self-status', 'Your password has been changed.');
  assert.ok(await canSignIn('olga', 'olga-pass-2'));
  assert.ok(!(await canSignIn('olga', 'olga-pass-1')));

  // A reload keeps the session and the restricted view.
  await page.reload();
  await page.locator('#self-view').waitFor();
  await page.setViewportSize(kPhone);
  assert.ok(await noHorizontalScroll(page), 'the password form fits 375 px');
  await snap(page, 'own-password-narrow');
  await page.click('#logout');
  await page.locator('#login-view').waitFor();
});

test('a request whose session has ended returns to the login page', async (t) => {
  const page = await openApp(t);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#users-view').waitFor();
  await expectText(page, '#page-of', 'Page 1 of 1');
  // End the session behind the page's back (the cookie is not readable, but fetch sends it).
  await page.evaluate(() => fetch('api/logout', { method: 'POST' }).then((reply) => reply.text()));
  await page.fill('#filter-name', 'cam');
  await page.press('#filter-name', 'Enter');
  await expectText(page, '#login-notice', 'Your session has ended. Please sign in again.');
  assert.ok(await page.locator('#users-view').isHidden());
  assert.ok(await page.locator('#account').isHidden());
  await snap(page, 'session-ended');
});

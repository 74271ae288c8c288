// The console's pages in headless Chromium against the running executable (stream admission on)
// and a real media server (nginx with its RTMP module, ffmpeg publishing and playing): the layout
// at 1280 and 375 px measured in the page (nothing wider than the viewport, no word, time or
// address broken across lines, the phone's section menu showing where one is and that more is
// there); every figure greyed and marked stale while the hub hangs or is stopped, and fresh again
// once it answers; header counts from the rows they head; filters that match only what is shown;
// a key's every state, its expiry checked, validation errors that go once the field is fixed, and
// a new key's publish address that ffmpeg publishes with; the Clients page's confirmation,
// own-console mark, rates, subscriptions and search; the Events page's dates, pages and export;
// the live count in the tab's title. Screenshots of every section at both widths go to
// VELTRANE_SCREENSHOT_DIR when it is set.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { signIn } from './browser.mjs';
import { useHubWithMediaServer } from './fixture.mjs';
import { startServer, waitUntil } from '../support/server.mjs';

const kAdminPassword = 'pages-admin';
const kTimeoutMs = 30_000;
const kWide = { width: 1280, height: 800 };
const kPhone = { width: 375, height: 740 };

const kAdmission = { VELTRANE_STREAM_ADMISSION: 'on', VELTRANE_STREAM_EVENTS_ALLOW: '127.0.0.0/8' };
const hub = useHubWithMediaServer({ adminPassword: kAdminPassword, withBroker: true, settings: kAdmission });
const snap = (page, name) => hub.snap(page, name);

// A key for every name, made once through the API, for the streams the tests publish.
let anyKey = '';
async function allKey() {
  if (anyKey) return anyKey;
  const response = await fetch(`${hub.server.url}api/stream_key_create`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: await hub.server.adminCookie() },
    body: 'label=everything&names=*',
  });
  assert.equal(response.status, 200);
  anyKey = (await response.json()).key;
  return anyKey;
}
const publish = async (name, seconds) => hub.media.publish(`${name}?key=${await allKey()}`, seconds);

async function signedIn(t, viewport = kWide, section = 'overview') {
  const page = await hub.browser.tab(t, { viewport, timeoutMs: kTimeoutMs });
  await page.goto(hub.server.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  if (section !== 'overview') await goTo(page, section);
  return page;
}

async function goTo(page, section) {
  await page.evaluate((name) => { location.hash = name; }, section);
  await page.locator(`#${section}-view:not([hidden])`).waitFor();
}

async function until(condition, what) {
  await waitUntil(condition, kTimeoutMs, what);
}

// Everything the page shows that breaks the layout rules, measured in the page: the page or an
// element wider than the viewport (the section menu's links scroll inside it and are not
// counted, the menu itself is; nor is what is clipped away for screen readers), and each word (a run without blanks: a name, a time, an address)
// that is split across two lines.
function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const describe = (node) => `${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ''}` +
      `${node.className && typeof node.className === 'string' ? `.${node.className.trim().split(/\s+/).join('.')}` : ''}`;
    if (document.documentElement.scrollWidth > width) {
      problems.push(`the page is ${document.documentElement.scrollWidth} px wide in ${width}`);
    }
    // Hidden from sight but not from screen readers (a clip to nothing): not laid out for the eye.
    const clipped = (node) => {
      for (let n = node; n; n = n.parentElement) if (getComputedStyle(n).clipPath !== 'none') return true;
      return false;
    };
    for (const node of document.querySelectorAll('body *')) {
      if (node.closest('.sections, .visually-hidden, .skip-link, dialog:not([open])') || clipped(node)) continue;
      const r = node.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > width + 0.5 || r.left < -0.5) {
        problems.push(`${describe(node)} spans ${Math.round(r.left)}..${Math.round(r.right)} in ${width}`);
      }
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    while (walker.nextNode()) {
      const text = walker.currentNode;
      const host = text.parentElement;
      if (!host || host.closest('textarea, script, style, .visually-hidden, dialog:not([open])') || clipped(host)) continue;
      for (const match of text.data.matchAll(/\S+/g)) {
        range.setStart(text, match.index);
        range.setEnd(text, match.index + match[0].length);
        const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0)
          .map((rect) => Math.round(rect.top)));
        if (lines.size > 1) problems.push(`"${match[0]}" is broken across lines in ${describe(host)}`);
      }
    }
    return problems;
  });
}

test('every section uses the width and breaks no word, at 1280 and at 375 px', async (t) => {
  // Something on every page: two streams on air, one watched, a client of the broker, a key.
  const streams = [await publish('cam-layout-a', 20), await publish('cam-layout-b', 20)];
  const watcher = spawn('/usr/bin/mosquitto_sub',
    ['-h', '127.0.0.1', '-p', String(hub.server.mqttPort), '-i', 'layout-watcher', '-t', 'rtmp/#'],
    { stdio: 'ignore' });
  // A name longer than any column: it ends in an ellipsis, never broken, never wider.
  const longName = `layout-watcher-${'0123456789'.repeat(6)}`;
  const long = spawn('/usr/bin/mosquitto_sub',
    ['-h', '127.0.0.1', '-p', String(hub.server.mqttPort), '-i', longName, '-t', 'rtmp/#'],
    { stdio: 'ignore' });
  t.after(() => {
    watcher.kill('SIGTERM');
    long.kill('SIGTERM');
    for (const s of streams) s.child.kill('SIGKILL');
  });
  await allKey();
  const page = await signedIn(t, kWide, 'streams');
  await page.locator('#streams-body tr[data-stream="cam-layout-a"][data-state=live]').waitFor();
  await page.locator('#streams-body tr[data-stream="cam-layout-b"][data-state=live]').waitFor();
  hub.media.play('cam-layout-a', 15);
  await until(async () => (await page.locator('#streams-body tr[data-stream="cam-layout-a"] .col-viewers').textContent()) === '1',
    'a viewer of cam-layout-a');

  const sections = ['overview', 'streams', 'servers', 'events', 'users', 'keys', 'clients'];
  for (const [viewport, label] of [[kWide, '1280'], [kPhone, '375']]) {
    await page.setViewportSize(viewport);
    for (const section of sections) {
      await goTo(page, section);
      // The page's first load is in; what it draws is what is measured.
      await until(async () => (await page.locator(`#${section}-view [aria-busy=true]`).count()) === 0 &&
        (await page.locator(`#${section}-view td.empty`, { hasText: /^Loading/ }).count()) === 0, `${section} loaded`);
      if (section === 'clients') {
        await page.locator('#clients-body tr[data-client="layout-watcher"]').waitFor();
        await page.locator(`#clients-body tr[data-client="${longName}"]`).waitFor();
        assert.equal(await page.getAttribute(`#clients-body tr[data-client="${longName}"] .stream-open`, 'title'), longName);
      }
      if (section === 'events') await page.locator('#events-body tr[data-kind]').first().waitFor();
      if (section === 'servers') await page.locator('#servers-list section.server').first().waitFor();
      await snap(page, `pages-${section}-${label}`);
      assert.deepEqual(await layoutProblems(page), [], `${section} at ${label} px`);
      // The current section's link is in sight in the menu.
      const inSight = await page.evaluate(() => {
        const nav = document.getElementById('sections').getBoundingClientRect();
        const link = document.querySelector('#sections a[aria-current=page]').getBoundingClientRect();
        return link.left >= nav.left - 0.5 && link.right <= nav.right + 0.5;
      });
      assert.ok(inSight, `the ${section} link is in sight at ${label} px`);
    }
  }
  // On a phone the menu marks the side where more sections are: right on the first, left on the last.
  await goTo(page, 'overview');
  await until(async () => page.locator('.sections-more--right').isVisible(), 'the mark of more sections to the right');
  assert.equal(await page.locator('.sections-more--left').isVisible(), false);
  await goTo(page, 'self');
  await until(async () => page.locator('.sections-more--left').isVisible(), 'the mark of more sections to the left');
  assert.equal(await page.locator('.sections-more--right').isVisible(), false);
  // An event is one compact row on a phone.
  await goTo(page, 'events');
  const rowHeight = await page.locator('#events-body tr[data-kind]').first().evaluate((row) => row.getBoundingClientRect().height);
  assert.ok(rowHeight < 90, `an event row is ${rowHeight} px tall at 375 px`);
  // At 1280 px the content takes the screen's width, not a narrow column.
  await page.setViewportSize(kWide);
  await goTo(page, 'streams');
  const mainWidth = await page.evaluate(() => document.querySelector('#streams-view').getBoundingClientRect().width);
  assert.ok(mainWidth > 1150, `the Streams page is ${mainWidth} px wide at 1280`);
});

test('header counts come from their rows, and searches match only what the rows show', async (t) => {
  const page = await signedIn(t, kWide, 'streams');
  const stream = await publish('cam-count', 14);
  t.after(() => stream.child.kill('SIGKILL'));
  await page.locator('#streams-body tr[data-stream="cam-count"][data-state=live]').waitFor();
  hub.media.play('cam-count', 10);
  hub.media.play('cam-count', 10);
  await until(async () => (await page.locator('#streams-body tr[data-stream="cam-count"] .col-viewers').textContent()) === '2',
    'two viewers of cam-count');

  // The header says what its rows add up to, filtered or not.
  const tally = () => page.evaluate(() => {
    const rows = [...document.querySelectorAll('#streams-body tr[data-stream]')];
    return {
      rows: rows.length,
      live: rows.filter((row) => row.dataset.state === 'live').length,
      viewers: rows.reduce((n, row) => n + Number(row.querySelector('.col-viewers').textContent), 0),
      header: document.getElementById('streams-count').textContent,
    };
  });
  for (const search of ['', 'cam-count', '127.0.0.1']) {
    await page.fill('#streams-text', search);
    const seen = await tally();
    assert.match(seen.header, new RegExp(`^(${seen.rows} of )?\\d+ streams?: ${seen.live} live, ${seen.viewers} viewers?$`), search);
  }
  await page.fill('#streams-text', 'cam-count');
  assert.equal((await tally()).rows, 1);
  // "live" is the application, in no cell of the row: it finds nothing.
  await page.fill('#streams-text', 'live');
  await page.locator('#streams-body td.empty', { hasText: 'No stream matches the search.' }).waitFor();

  // The same on the Events page: the application and the tcurl's path are not shown.
  await goTo(page, 'events');
  await page.locator('#events-body tr[data-kind=publish]').first().waitFor();
  await page.fill('#events-text', 'live');
  await page.locator('#events-body td.empty', { hasText: 'No event matches the filter.' }).waitFor();
  await page.fill('#events-text', 'cam-count');
  await until(async () => (await page.locator('#events-body tr[data-kind]').count()) >= 3, 'the publish and plays of cam-count');
  for (const text of await page.locator('#events-body tr[data-kind]').allTextContents()) {
    assert.match(text, /cam-count/);
  }
});

test('a key shows every reason it admits nobody; its expiry and fields are checked as one types', async (t) => {
  const cookie = await hub.server.adminCookie();
  const post = (path, body) => fetch(`${hub.server.url}${path}`, {
    method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded', cookie }, body,
  });
  // A key that expires in two seconds, disabled: both reasons show.
  const soon = Math.floor(Date.now() / 1000) + 2;
  const made = await (await post('api/stream_key_create', `label=both-reasons&names=x&expires_at=${soon}`)).json();
  assert.equal((await post('api/stream_key_update', `id=${made.data.id}&enabled=0`)).status, 200);
  await until(async () => Date.now() / 1000 > soon + 1, 'the expiry');
  const page = await signedIn(t, kWide, 'keys');
  const row = page.locator('#keys-body tr', { has: page.locator('.col-name', { hasText: 'both-reasons' }) });
  await row.waitFor();
  assert.equal(await row.locator('.col-state').getAttribute('data-states'), 'Disabled Expired');
  assert.deepEqual(await row.locator('.col-state .badge').allTextContents(), ['Disabled', 'Expired']);

  // A new key: an empty name is named, and the message goes once a name is typed.
  await page.click('#add-key');
  await page.click('#key-submit');
  await page.locator('#key-error', { hasText: 'Enter at least one stream name.' }).waitFor();
  assert.equal(await page.getAttribute('#key-names', 'aria-invalid'), 'true');
  await page.locator('#key-names').pressSequentially('cam-url');
  await page.locator('#key-error').waitFor({ state: 'hidden' });
  assert.equal(await page.getAttribute('#key-names', 'aria-invalid'), null);
  // An expiry in the past is refused with a message, here and by the server.
  await page.fill('#key-expires', '2020-01-01T10:00');
  await page.click('#key-submit');
  await page.locator('#key-error', { hasText: 'The expiry lies in the past' }).waitFor();
  const refused = await post('api/stream_key_create', 'names=late&expires_at=1577872800');
  assert.equal(refused.status, 400);
  assert.equal((await refused.json()).message, 'expires_at lies in the past');
  await page.fill('#key-expires', '');
  await page.locator('#key-error').waitFor({ state: 'hidden' });
  await page.click('#key-submit');

  // The publish address, ready to copy: the media server the hub knows, its application, the
  // name and the key; ffmpeg publishes with it and the stream goes live.
  await page.locator('#key-reveal').waitFor();
  const key = await page.inputValue('#key-text');
  const address = `rtmp://127.0.0.1:${hub.media.port}/live/cam-url?key=${key}`;
  await until(async () => (await page.inputValue('#publish-url-text')) === address, `the address ${address}`);
  await snap(page, 'pages-key-publish-url');
  const encoder = spawn('/usr/bin/ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-t', '6', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-f', 'flv', await page.inputValue('#publish-url-text')], { stdio: 'ignore' });
  t.after(() => encoder.kill('SIGKILL'));
  await page.locator('#decisions-body tr[data-call=publish][data-stream="cam-url"][data-allowed=true]').waitFor();
  await page.click('#key-reveal-done');

  // The expired key's label may change while its expiry stays as it was.
  await row.locator('button[data-action=edit]').click();
  await page.fill('#key-label', 'both-reasons still');
  await page.click('#key-submit');
  await page.locator('#keys-status', { hasText: 'changed' }).waitFor();
});

test('the sign-in form clears its complaint once the field is filled', async (t) => {
  const page = await hub.browser.tab(t, { viewport: kPhone, timeoutMs: kTimeoutMs });
  await page.goto(hub.server.url);
  await page.click('#login-form button[type=submit]');
  await page.locator('#login-error', { hasText: 'Enter your user name.' }).waitFor();
  await page.locator('#login-user').pressSequentially('ad');
  await page.locator('#login-error').waitFor({ state: 'hidden' });
  await page.click('#login-form button[type=submit]');
  await page.locator('#login-error', { hasText: 'Enter your password.' }).waitFor();
  await page.locator('#login-user').pressSequentially('min');
  assert.equal(await page.locator('#login-error').isVisible(), true, 'another field: the complaint stays');
  await page.locator('#login-password').pressSequentially('x');
  await page.locator('#login-error').waitFor({ state: 'hidden' });
  assert.equal(await page.title(), 'VeltraneCluster');
});

test('the Clients page asks before a disconnect, keeps the console its own, shows rates and subscriptions', async (t) => {
  const watcher = spawn('/usr/bin/mosquitto_sub',
    ['-h', '127.0.0.1', '-p', String(hub.server.mqttPort), '-i', 'rate-watcher', '-t', 'rtmp/#', '-t', 'cams/+/state'],
    { stdio: 'ignore' });
  t.after(() => watcher.kill('SIGTERM'));
  // The Streams page holds this console's live connection; a second tab of the same login
  // shows the clients.
  const streams = await signedIn(t, kWide, 'streams');
  await until(async () => (await streams.locator('#streams-view').getAttribute('data-updates')) === 'live', 'live updates');
  const page = await hub.browser.context.newPage();
  page.setDefaultTimeout(kTimeoutMs);
  t.after(() => page.close());
  await page.setViewportSize(kWide);
  await page.goto(new URL('#clients', hub.server.url).href);
  await page.locator('#clients-body tr[data-client="rate-watcher"]').waitFor();

  const own = page.locator('#clients-body tr[data-own=true]');
  await own.first().waitFor();
  assert.equal(await own.first().locator('.badge--own').textContent(), 'your console');
  assert.equal(await own.first().locator('button[data-action=disconnect]').count(), 0);
  const ownId = await own.first().getAttribute('data-client');
  const refusal = await page.evaluate(async (id) => {
    const r = await fetch('api/client_disconnect', { method: 'POST', body: new URLSearchParams({ id }) });
    return [r.status, (await r.json()).message];
  }, ownId);
  assert.deepEqual(refusal, [403, "that is your own console's connection; it cannot be disconnected"]);

  // Rates: events go out to the watcher while the page reads twice.
  const row = page.locator('#clients-body tr[data-client="rate-watcher"]');
  let busy = true;
  const posting = (async () => {
    for (let i = 0; i < 200 && busy; i += 1) {
      await hub.server.postPlay(`cam-rate-${i % 4}`);
      await new Promise((done) => setTimeout(done, 50));
    }
  })();
  await until(async () => /^\d+(\.\d)? \/ (0\.[1-9]|[1-9])/.test(await row.locator('.col-rates').textContent()),
    'a rate of messages out to the watcher');
  busy = false;
  await posting;

  // Its subscriptions, from its name.
  await row.locator('.stream-open').click();
  await page.locator('#client-dialog[open]').waitFor();
  assert.deepEqual(await page.locator('#client-dialog-filters li').allTextContents(), ['cams/+/state', 'rtmp/#']);
  await snap(page, 'pages-client-subscriptions');
  await page.click('#client-dialog button[type=submit]');

  // Search: by what the rows show.
  await page.fill('#clients-text', 'rate-watch');
  await until(async () => (await page.locator('#clients-body tr[data-client]').count()) === 1, 'one client found');
  assert.match(await page.locator('#clients-count').textContent(), /^1 of \d+ clients connected$/);
  await page.fill('#clients-text', '');

  // Disconnect asks first; Cancel keeps the client.
  await row.locator('button[data-action=disconnect]').click();
  await page.locator('#client-disconnect-dialog[open]').waitFor();
  assert.equal(await page.locator('#client-disconnect-id').textContent(), 'rate-watcher');
  await page.click('#client-disconnect-dialog [data-close]');
  await page.waitForTimeout(2500);
  assert.equal(await row.count(), 1, 'still connected after Cancel');
  await row.locator('button[data-action=disconnect]').click();
  await page.click('#client-disconnect-dialog button[type=submit]');
  await row.waitFor({ state: 'detached' });
  assert.equal(await page.locator('#clients-status').textContent(), 'Client rate-watcher disconnected.');
});

test('events show their date, come in pages that hold still, and export what the filter shows', async (t) => {
  for (let i = 0; i < 130; i += 1) await hub.server.postPlay(`cam-page-${i % 3}`);
  const page = await signedIn(t, kWide, 'events');
  await until(async () => /Page 1 of ([3-9]|\d{2,})$/.test(await page.locator('#events-page-of').textContent()), 'three pages or more');
  const today = new Date();
  const day = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  assert.match(await page.locator('#events-body tr[data-kind] .col-time').first().textContent(),
    new RegExp(`^${day} \\d\\d:\\d\\d:\\d\\d$`));
  assert.equal(await page.locator('#events-body tr[data-kind]').count(), 50);
  assert.equal(await page.locator('#events-newer').isDisabled(), true);

  // An older page stays where it is while new events come in.
  await page.click('#events-older');
  assert.match(await page.locator('#events-page-of').textContent(), /^Page 2 of/);
  const first = await page.locator('#events-body tr[data-kind]').first().getAttribute('data-seq');
  for (let i = 0; i < 5; i += 1) await hub.server.postPlay('cam-page-new');
  await page.waitForTimeout(4500);
  assert.equal(await page.locator('#events-body tr[data-kind]').first().getAttribute('data-seq'), first);
  await page.click('#events-newer');
  await page.locator('#events-body tr[data-kind] .col-name', { hasText: 'cam-page-new' }).first().waitFor();

  // Export: every event the filter shows, on every page, and nothing else.
  await page.fill('#events-text', 'cam-page-1');
  await page.selectOption('#events-kind', 'play');
  const shown = Number((await page.locator('#events-count').textContent()).match(/^(\d+) of/)[1]);
  assert.ok(shown > 40, `${shown} events of cam-page-1`);
  const exported = async (button) => {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    return readFile(await file.path(), 'utf8');
  };
  const csv = (await exported('#events-export-csv')).trimEnd().split('\r\n');
  assert.equal(csv[0], 'time,kind,refused,stream,client,media server');
  assert.equal(csv.length, shown + 1);
  for (const line of csv.slice(1)) assert.match(line, /^\d{4}-\d\d-\d\dT[\d:.]+Z,play,,cam-page-1,/);
  const lines = (await exported('#events-export-jsonl')).trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(lines.length, shown);
  assert.ok(lines.every((e) => e.name === 'cam-page-1' && e.kind === 'play' && Number.isInteger(e.seq)));
  assert.ok(lines[0].seq > lines[lines.length - 1].seq, 'newest first, as shown');

  // The tab's title carries the live count and the section.
  await until(async () => /^\d+ live · Events · VeltraneCluster$/.test(await page.title()), 'the title');
});

test('every figure is greyed and marked stale while the hub hangs or is stopped', async (t) => {
  const own = await startServer({ adminPassword: kAdminPassword, withBroker: true });
  let stopped = false;
  t.after(async () => {
    if (!stopped) {
      own.signal('SIGCONT');
      await own.stop();
    }
  });
  const page = await hub.browser.tab(t, { viewport: kWide, timeoutMs: 60_000 });
  await own.postPlay('cam-stale');
  await page.goto(own.url);
  await signIn(page, 'admin', kAdminPassword);
  await page.locator('#overview-view').waitFor();
  await page.getByText('Connected', { exact: true }).waitFor();
  const greyed = () => page.evaluate(() => {
    const tile = document.querySelector('#overview-tiles .tile');
    return tile && Number(getComputedStyle(tile).opacity) < 1 &&
      getComputedStyle(document.querySelector('#overview-title'), '::after').content.includes('Stale');
  });
  assert.equal(await greyed(), false);

  // A hub that hangs: its port still takes the connection, nothing answers.
  own.signal('SIGSTOP');
  await waitUntil(async () => (await page.getAttribute('body', 'data-hub')) === 'unreachable', 40_000, 'the stale state');
  assert.equal(await greyed(), true);
  assert.match(await page.locator('#hub-stale').textContent(), /^The hub cannot be reached\. Every figure on this page is stale: it shows the hub as it was at \d\d:\d\d:\d\d/);
  assert.match(await page.title(), /^Stale · /);
  assert.equal(await page.locator('#overview-error').isHidden(), true, 'said once, in the banner');
  await snap(page, 'pages-stale-overview-1280');
  own.signal('SIGCONT');
  await waitUntil(async () => (await page.getAttribute('body', 'data-hub')) === 'reachable', 40_000, 'the hub back');
  assert.equal(await page.locator('#hub-stale').isHidden(), true);
  assert.equal(await greyed(), false);

  // Stopped: the Streams page keeps its rows, greyed, until the hub is back.
  await goTo(page, 'streams');
  await page.locator('#streams-body tr[data-stream="cam-stale"]').waitFor();
  stopped = true;
  assert.deepEqual(await own.stop(), [], own.output());
  await waitUntil(async () => (await page.getAttribute('body', 'data-hub')) === 'unreachable', 40_000, 'the stale state');
  assert.equal(await page.locator('#streams-body tr[data-stream="cam-stale"]').count(), 1);
  assert.ok(await page.evaluate(() => Number(getComputedStyle(document.querySelector('#streams-view .table-wrap')).opacity) < 1));
  await page.setViewportSize(kPhone);
  await snap(page, 'pages-stale-streams-375');
});

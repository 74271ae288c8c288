// The administrator's Stream keys page: the keys publishers put in their address (list, make,
// enable or disable, change, delete) and the recent admission decisions, which reload every few
// seconds while the page is shown. A key's state names every reason that applies (disabled,
// expired). A new key's text is shown once, in a panel with a copy button and the publish address
// ready to copy (rtmp://<media server>/<application>/<name>?key=..., from the media servers and
// applications the hub knows), and forgotten when the panel is closed or the page is left.
import * as api from './api.js';
import { byId, el, say, utf8Length } from './dom.js';
import { formDialog, removalDialog } from './dialogs.js';
import { clockTime, dateTime, plural } from './console_format.js';
import { createPoller } from './poller.js';
import { copyField, secretPanel } from './secret_panel.js';

const kRefreshMs = 2000;
const kDecisionLimit = 100;
const kMaxNamesBytes = 500;
const kMaxLabelBytes = 100;

const quoted = (text) => `“${text}”`;
const keyName = (key) => key.label || `#${key.id}`;
const nowSeconds = () => Math.floor(Date.now() / 1000);

// The value of an <input type=datetime-local> for a time in seconds, and back ('' is never: 0).
const localInputValue = (seconds) => (seconds ? dateTime(seconds).replace(' ', 'T') : '');
const secondsOfInput = (value) => (value ? Math.floor(new Date(value).getTime() / 1000) : 0);

// Every reason that keeps the key from admitting anyone, or that it is enabled.
function keyStates(key) {
  const reasons = [];
  if (!key.enabled) reasons.push({ text: 'Disabled', badge: 'badge' });
  if (key.expires_at && key.expires_at <= nowSeconds()) reasons.push({ text: 'Expired', badge: 'badge badge--refused' });
  return reasons.length ? reasons : [{ text: 'Enabled', badge: 'badge badge--live' }];
}

// Whether the key's names (comma-separated; "studio-*" a prefix, "*" every name) admit name.
function admits(names, name) {
  return names.split(',').map((n) => n.trim()).filter(Boolean).some((n) =>
    (n.endsWith('*') ? name.startsWith(n.slice(0, -1)) : name === n));
}

// The name to offer in a new key's publish address: its first exact name, else the start of its
// first pattern.
function firstName(names) {
  const list = names.split(',').map((n) => n.trim()).filter(Boolean);
  const exact = list.find((n) => !n.endsWith('*'));
  return exact ?? (list[0] ? list[0].slice(0, -1) : '');
}

function decisionBadge(decision) {
  if (decision.status === 302) return { text: 'Redirected', badge: 'badge badge--waiting' };
  return decision.allowed
    ? { text: 'Allowed', badge: 'badge badge--live' }
    : { text: 'Refused', badge: 'badge badge--refused' };
}

// What is wrong with the dialog's fields, in words; '' when they may be sent. expiryChanged: the
// expiry is new or was changed (an expired key may keep its expiry while other fields change).
function keyFieldsProblem({ label, names, maxPublishers, expiresAt }, expiryChanged) {
  if (!names.trim() || names.split(',').every((name) => !name.trim())) {
    return { message: 'Enter at least one stream name.', field: 'key-names' };
  }
  if (utf8Length(names) > kMaxNamesBytes) return { message: `The stream names hold at most ${kMaxNamesBytes} bytes.`, field: 'key-names' };
  if (/[\u0000-\u001f\u007f]/.test(names)) return { message: 'Stream names cannot contain control characters.', field: 'key-names' };
  if (utf8Length(label) > kMaxLabelBytes) return { message: `A label holds at most ${kMaxLabelBytes} bytes.`, field: 'key-label' };
  if (/[\u0000-\u001f\u007f]/.test(label)) return { message: 'A label cannot contain control characters.', field: 'key-label' };
  if (!Number.isInteger(maxPublishers) || maxPublishers < 1 || maxPublishers > 100) {
    return { message: 'Publishers of one name at once: a whole number from 1 to 100.', field: 'key-max' };
  }
  if (Number.isNaN(expiresAt) || expiresAt < 0) return { message: 'Enter a valid expiry, or leave it empty.', field: 'key-expires' };
  if (expiryChanged && expiresAt && expiresAt <= nowSeconds()) {
    return { message: 'The expiry lies in the past: the key would never work.', field: 'key-expires' };
  }
  return '';
}

export function createStreamKeysView({ onSessionEnded }) {
  const title = byId('keys-title');
  const body = byId('keys-body');
  const tableWrap = byId('keys-table-wrap');
  const status = byId('keys-status');
  const error = byId('keys-error');
  const admissionNotice = byId('keys-admission');
  const decisionsBody = byId('decisions-body');
  const decisionsCount = byId('decisions-count');
  const decisionsError = byId('decisions-error');

  let keys = [];
  let loadSerial = 0;

  // A lost session goes back to the login page (''), anything else is said in words.
  function failureText(failure) {
    if (api.isSessionGone(failure)) {
      decisionsPoller.stop();
      onSessionEnded();
      return '';
    }
    return api.errorText(failure);
  }

  async function loadKeys() {
    const serial = ++loadSerial;
    tableWrap.setAttribute('aria-busy', 'true');
    if (keys.length === 0) {
      body.replaceChildren(el('tr', {}, el('td', { colspan: 7, class: 'empty', text: 'Loading keys…' })));
    }
    try {
      const reply = await api.streamKeys();
      if (serial !== loadSerial) return;
      keys = Array.isArray(reply.data) ? reply.data : [];
      say(error, '');
    } catch (failure) {
      if (serial === loadSerial) say(error, failureText(failure));
    } finally {
      if (serial === loadSerial) {
        tableWrap.removeAttribute('aria-busy');
        renderKeys();
      }
    }
  }

  function renderKeys() {
    body.replaceChildren(...(keys.length
      ? keys.map(renderKey)
      : [el('tr', {}, el('td', { colspan: 7, class: 'empty', text: 'There are no stream keys yet. Make one with “New key”.' }))]));
  }

  function renderKey(key) {
    const states = keyStates(key);
    const name = keyName(key);
    return el('tr', { 'data-key-id': key.id },
      el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: name })),
      el('td', { 'data-label': 'Streams' }, el('code', { class: 'key-names', text: key.names })),
      el('td', { 'data-label': 'Publishers at once', text: String(key.max_publishers) }),
      el('td', { 'data-label': 'Expires', class: 'nowrap', text: dateTime(key.expires_at, 'Never') }),
      el('td', { 'data-label': 'State', class: 'col-state', 'data-states': states.map((st) => st.text).join(' ') },
        ...states.flatMap((st, i) => [i ? ' ' : '', el('span', { class: st.badge, text: st.text })])),
      el('td', { 'data-label': 'Created', class: 'nowrap', text: dateTime(key.created_at) }),
      el('td', { class: 'col-actions' },
        el('button', {
          type: 'button', class: 'button button--small', 'data-action': 'toggle',
          'aria-label': `${key.enabled ? 'Disable' : 'Enable'} ${name}`,
          onclick: () => setEnabled(key, !key.enabled),
        }, key.enabled ? 'Disable' : 'Enable'),
        key.enabled ? el('button', {
          type: 'button', class: 'button button--small button--danger-quiet', 'data-action': 'cut',
          'aria-label': `Disable ${name} and cut its streams`,
          onclick: () => cutKey(key),
        }, 'Disable and cut') : '',
        el('button', {
          type: 'button', class: 'button button--small', 'data-action': 'edit', 'aria-label': `Change ${name}`,
          onclick: () => openKeyDialog(key),
        }, 'Change'),
        el('button', {
          type: 'button', class: 'button button--small button--danger-quiet', 'data-action': 'delete',
          'aria-label': `Delete ${name}`,
          onclick: () => openDeleteDialog(key),
        }, 'Delete')));
  }

  // After the rows are drawn anew, focus goes back to the same button of the same key.
  function refocus(id, action) {
    const button = body.querySelector(`tr[data-key-id="${id}"] [data-action="${action}"]`);
    (button ?? title).focus();
  }

  // A key deleted meanwhile (in another tab): the list is reloaded, as the message says.
  const staleKey = (failure) => failure instanceof api.ApiError && failure.serverMessage === 'no such key';

  async function setEnabled(key, enabled) {
    say(status, '');
    let problem = '';
    try {
      await api.updateStreamKey(key.id, { enabled });
      say(status, `Key ${quoted(keyName(key))} ${enabled ? 'enabled' : 'disabled'}.`);
    } catch (failure) {
      problem = failureText(failure);
      if (!problem) return;
    }
    await loadKeys();
    if (problem) say(error, problem);
    refocus(key.id, 'toggle');
  }

  // Disables the key and drops every publisher that went on air with it, after a confirmation.
  async function cutKey(key) {
    if (!window.confirm(`Disable ${quoted(keyName(key))} and cut every stream published with it?`)) return;
    say(status, '');
    let problem = '';
    try {
      await api.cutStreamKey(key.id);
      say(status, `Key ${quoted(keyName(key))} disabled and its streams cut.`);
    } catch (failure) {
      problem = failureText(failure);
      if (!problem) return;
    }
    await loadKeys();
    if (problem) say(error, problem);
    refocus(key.id, 'toggle');
  }

  const decisionsPoller = createPoller({
    async load() {
      const reply = await api.streamDecisions(kDecisionLimit);
      const decisions = Array.isArray(reply.data) ? reply.data : [];
      say(decisionsError, '');
      say(admissionNotice, reply.admission === false
        ? 'Stream admission is off: every stream goes live without a key. Set stream_admission = on in veltrane.conf to check keys.'
        : '');
      renderDecisions(decisions);
    },
    intervalMs: kRefreshMs,
    onSessionEnded,
    onFailure: (text) => say(decisionsError, text),
  });

  function renderDecisions(decisions) {
    const labels = new Map(keys.map((key) => [key.id, keyName(key)]));
    decisionsBody.replaceChildren(...(decisions.length
      ? decisions.map((d) => {
        const badge = decisionBadge(d);
        const key = d.key_id ? labels.get(d.key_id) ?? `#${d.key_id} (deleted)` : '';
        return el('tr', { 'data-call': d.call, 'data-allowed': String(d.allowed), 'data-stream': d.name },
          el('td', { 'data-label': 'Time', text: clockTime(d.at) }),
          el('td', { class: 'col-decision' },
            el('span', { class: badge.badge, text: badge.text }), ` ${d.call}`),
          el('td', { class: 'col-reason', 'data-label': 'Reason', text: d.status === 302 ? `${d.reason} → ${d.location}` : d.reason }),
          el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: d.name, title: d.name })),
          el('td', { 'data-label': 'Media server', text: d.server }),
          el('td', { 'data-label': 'Key', text: key || '—' }));
      })
      : [el('tr', {}, el('td', { colspan: 6, class: 'empty', text: 'No decisions yet.' }))]));
    decisionsCount.textContent = decisions.length ? `The last ${plural(decisions.length, 'decision')}` : '';
  }

  // The panel with a new key's text and its publish address; closing it forgets both.
  const keyText = byId('key-text');
  const publishServer = byId('publish-server');
  const publishApp = byId('publish-app');
  const publishName = byId('publish-name');
  const publishText = byId('publish-url-text');
  const publishHint = byId('publish-url-hint');
  let revealedNames = '';
  let appsByServer = new Map();

  function drawPublishUrl() {
    const server = publishServer.value || '<media server>';
    const name = publishName.value.trim();
    publishText.value = keyText.value
      ? `rtmp://${server}/${encodeURIComponent(publishApp.value.trim())}/${encodeURIComponent(name)}?key=${encodeURIComponent(keyText.value)}`
      : '';
    const problems = [];
    if (!publishServer.value) problems.push('The hub knows no media server yet: put its host:port in place of <media server>.');
    if (!name) problems.push('Enter the stream name the encoder publishes.');
    else if (!admits(revealedNames, name)) problems.push(`This key does not admit ${quoted(name)}.`);
    publishHint.textContent = problems.join(' ') ||
      'What an encoder is given: the media server, the application and the stream name, with this key.';
    byId('publish-url-copied').textContent = '';
  }
  publishServer.addEventListener('change', () => {
    const apps = appsByServer.get(publishServer.value);
    if (apps && apps.length) publishApp.value = apps[0];
    drawPublishUrl();
  });
  publishApp.addEventListener('input', drawPublishUrl);
  publishName.addEventListener('input', drawPublishUrl);

  // The media servers the hub knows, each with the applications its streams were seen on.
  async function loadPublishServers() {
    let servers = [];
    appsByServer = new Map();
    try {
      const [fleet, streams] = await Promise.all([api.mediaServers(), api.streams()]);
      servers = (fleet.servers || []).map((server) => server.id).filter(Boolean);
      for (const s of streams.streams || []) {
        for (const p of s.places || []) {
          if (!p.server || !p.app) continue;
          const apps = appsByServer.get(p.server) || [];
          if (!apps.includes(p.app)) apps.push(p.app);
          appsByServer.set(p.server, apps);
        }
      }
    } catch {
      // Without them the address names its media server as a placeholder.
    }
    if (!keyText.value) return;
    const chosen = publishServer.value;
    publishServer.replaceChildren(...servers.map((id) => el('option', { value: id, text: id })));
    publishServer.disabled = servers.length === 0;
    if (servers.includes(chosen)) publishServer.value = chosen;
    const apps = appsByServer.get(publishServer.value);
    if (apps && apps.length) publishApp.value = apps[0];
    drawPublishUrl();
  }

  const reveal = secretPanel(
    { panel: 'key-reveal', text: 'key-text', copied: 'key-copied', copy: 'key-copy', done: 'key-reveal-done', label: 'key-reveal-label' },
    {
      what: 'key',
      onDone: () => title.focus(),
      onForget: () => {
        publishText.value = '';
        byId('publish-url-copied').textContent = '';
      },
    });
  function showKey(label, text, names) {
    reveal.show(label, text);
    revealedNames = names;
    publishServer.replaceChildren();
    publishApp.value = 'live';
    publishName.value = firstName(names);
    drawPublishUrl();
    loadPublishServers();
  }
  const forgetKey = () => reveal.forget();
  byId('publish-url-copy').addEventListener('click', () =>
    copyField(publishText, byId('publish-url-copy'), byId('publish-url-copied'), 'address'));
  publishText.addEventListener('focus', () => publishText.select());

  // New key and change of a key share one dialog; editing holds the key being changed.
  let editing = null;
  let editingExpires = '';  // the expiry field's value when the dialog opened
  let madeKey = false;
  const keyDialogNode = byId('key-dialog');
  const dialogFields = () => ({
    label: byId('key-label').value.trim(),
    names: byId('key-names').value.trim(),
    maxPublishers: Number(byId('key-max').value),
    expiresAt: secondsOfInput(byId('key-expires').value),
  });
  const expiryChanged = () => editing === null || byId('key-expires').value !== editingExpires;
  const dialogProblem = () => {
    const problem = keyFieldsProblem(dialogFields(), expiryChanged());
    return problem ? { message: problem.message, field: byId(problem.field) } : '';
  };
  const keyDialog = formDialog(keyDialogNode, {
    fallbackFocus: () => title,
    check: dialogProblem,
    onSubmit: async () => {
      const fields = dialogFields();
      const problem = dialogProblem();
      if (problem) return problem;
      try {
        if (editing) {
          // An expiry left as it was is not sent: the server refuses one in the past.
          if (!expiryChanged()) delete fields.expiresAt;
          await api.updateStreamKey(editing.id, fields);
          say(status, `Key ${quoted(fields.label || keyName(editing))} changed.`);
        } else {
          const reply = await api.createStreamKey(fields);
          say(status, '');
          showKey(fields.label || fields.names, reply.key, fields.names);
          madeKey = true;
        }
      } catch (failure) {
        if (staleKey(failure)) await loadKeys();
        return failureText(failure);
      }
      say(error, '');
      await loadKeys();
      return '';
    },
  });
  // Registered after the dialog's own handler, which gives focus back to the opener: a new key
  // takes it instead, so that a screen reader lands on the key and its copy button.
  keyDialogNode.addEventListener('close', () => {
    if (madeKey) reveal.focusCopy();
    madeKey = false;
  });
  function openKeyDialog(key = null) {
    editing = key;
    byId('key-dialog-title').textContent = key ? `Change ${quoted(keyName(key))}` : 'New stream key';
    byId('key-submit').textContent = key ? 'Save changes' : 'Make key';
    byId('key-label').value = key ? key.label : '';
    byId('key-names').value = key ? key.names : '';
    byId('key-max').value = String(key ? key.max_publishers : 1);
    byId('key-expires').value = key ? localInputValue(key.expires_at) : '';
    editingExpires = byId('key-expires').value;
    keyDialog.open();
  }
  byId('add-key').addEventListener('click', () => {
    say(status, '');
    openKeyDialog();
  });

  const deleteDialog = removalDialog(byId('key-delete-dialog'), {
    fallbackFocus: () => title,
    nameNode: byId('key-delete-label'),
    nameOf: keyName,
    remove: (key) => api.deleteStreamKey(key.id),
    stale: staleKey,
    reload: loadKeys,
    failureText,
    onRemoved: (key) => {
      say(error, '');
      say(status, `Key ${quoted(keyName(key))} deleted.`);
    },
  });
  function openDeleteDialog(key) {
    say(status, '');
    deleteDialog.open(key);
  }

  return {
    async show() {
      say(status, '');
      decisionsPoller.start(false);
      await loadKeys();
      await decisionsPoller.refresh();
    },
    hide() {
      decisionsPoller.stop();
      forgetKey();
    },
    closeDialogs() {
      keyDialog.close();
      deleteDialog.close();
    },
  };
}

// The administrator's MQTT logins page: the user names and secrets media servers, cluster nodes
// and people connect to the broker with, and the topics each may publish on and subscribe to
// (list, make, change, give a new secret, delete). A secret is shown once, in a panel with a copy
// button, and forgotten when the panel is closed or the page is left.
import * as api from './api.js';
import { byId, el, say, utf8Length } from './dom.js';
import { formDialog, removalDialog } from './dialogs.js';
import { dateTimeText } from './console_format.js';
import { secretPanel } from './secret_panel.js';

const kMaxPatterns = 32;
const kMaxPatternBytes = 512;
const kMaxLabelBytes = 100;
const kKinds = { media_server: 'Media server', node: 'Cluster node', person: 'Person' };
// What each kind usually needs, filled in for a new login of that kind.
const kSuggested = {
  media_server: { publish: 'media/%u/#', subscribe: 'control/%u/#' },
  node: { publish: 'nodes/%u/#', subscribe: 'rtmp/#' },
  person: { publish: '', subscribe: 'rtmp/#\n$SYS/broker/#' },
};

const quoted = (text) => `“${text}”`;
const lines = (text) => text.split('\n').map((line) => line.trim()).filter(Boolean);

// What is wrong with one list of patterns, in words; '' when it may be sent.
function patternsProblem(text, what) {
  const patterns = lines(text);
  if (patterns.length > kMaxPatterns) return `${what}: at most ${kMaxPatterns} patterns.`;
  for (const pattern of patterns) {
    if (utf8Length(pattern) > kMaxPatternBytes) return `${what}: a pattern holds at most ${kMaxPatternBytes} bytes.`;
    const levels = pattern.replaceAll('%u', 'u').replaceAll('%c', 'c').split('/');
    const badLevel = levels.some((level, i) => (/[+#]/.test(level) && level.length !== 1) || (level === '#' && i !== levels.length - 1));
    if (badLevel || /%(?![uc])/.test(pattern) || /[\u0000-\u001f\u007f]/.test(pattern)) {
      return `${what}: ${quoted(pattern)} is not a topic filter (+ and # stand alone in a level, # only last; % only in %u and %c).`;
    }
  }
  return '';
}

function loginFieldsProblem({ name, label, publish, subscribe }, editing) {
  if (!editing && !/^[A-Za-z0-9._@-]{1,64}$/.test(name)) {
    return { message: 'A name is 1 to 64 letters, digits, “.”, “_”, “-” or “@”.', field: 'mqtt-name' };
  }
  if (utf8Length(label) > kMaxLabelBytes || /[\u0000-\u001f\u007f]/.test(label)) {
    return { message: `A label holds at most ${kMaxLabelBytes} bytes, without control characters.`, field: 'mqtt-label' };
  }
  const publishProblem = patternsProblem(publish, 'May publish on');
  if (publishProblem) return { message: publishProblem, field: 'mqtt-publish' };
  const subscribeProblem = patternsProblem(subscribe, 'May subscribe to');
  if (subscribeProblem) return { message: subscribeProblem, field: 'mqtt-subscribe' };
  return '';
}

export function createMqttLoginsView({ onSessionEnded }) {
  const title = byId('mqtt-title');
  const body = byId('mqtt-body');
  const tableWrap = byId('mqtt-table-wrap');
  const status = byId('mqtt-status');
  const error = byId('mqtt-error');
  const anonymous = byId('mqtt-anonymous');

  let logins = [];
  let loadSerial = 0;

  function failureText(failure) {
    if (api.isSessionGone(failure)) {
      onSessionEnded();
      return '';
    }
    return api.errorText(failure);
  }
  const staleLogin = (failure) => failure instanceof api.ApiError && failure.serverMessage === 'no such login';

  async function load() {
    const serial = ++loadSerial;
    tableWrap.setAttribute('aria-busy', 'true');
    try {
      const reply = await api.mqttLogins();
      if (serial !== loadSerial) return;
      logins = Array.isArray(reply.data) ? reply.data : [];
      say(error, '');
    } catch (failure) {
      if (serial === loadSerial) say(error, failureText(failure));
    } finally {
      if (serial === loadSerial) {
        tableWrap.removeAttribute('aria-busy');
        render();
      }
    }
  }

  const patternList = (patterns) => (patterns.length
    ? el('ul', { class: 'pattern-list' }, ...patterns.map((p) => el('li', {}, el('code', { text: p }))))
    : el('span', { class: 'muted', text: 'nothing' }));

  function render() {
    say(anonymous, logins.length ? '' : 'No MQTT login is set up: unless the hub was started with -u, every MQTT client is accepted without a login. Once there is one, only logins get in.');
    body.replaceChildren(...(logins.length
      ? logins.map((login) => el('tr', { 'data-login': login.name },
        el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: login.name }),
          login.label ? el('span', { class: 'hint', text: ` ${login.label}` }) : ''),
        el('td', { 'data-label': 'Kind', text: kKinds[login.kind] ?? login.kind }),
        el('td', { 'data-label': 'May publish on' }, patternList(login.publish)),
        el('td', { 'data-label': 'May subscribe to' }, patternList(login.subscribe)),
        el('td', { 'data-label': 'Created', text: dateTimeText(login.created_at) }),
        el('td', { class: 'col-actions' },
          el('button', { type: 'button', class: 'button button--small', 'data-action': 'edit',
            'aria-label': `Change ${login.name}`, onclick: () => openDialog(login) }, 'Change'),
          el('button', { type: 'button', class: 'button button--small', 'data-action': 'secret',
            'aria-label': `New secret for ${login.name}`, onclick: () => renewSecret(login) }, 'New secret'),
          el('button', { type: 'button', class: 'button button--small button--danger-quiet', 'data-action': 'delete',
            'aria-label': `Delete ${login.name}`, onclick: () => openDeleteDialog(login) }, 'Delete'))))
      : [el('tr', {}, el('td', { colspan: 6, class: 'empty', text: 'There are no MQTT logins yet. Make one with “New login”.' }))]));
  }

  const reveal = secretPanel(
    { panel: 'mqtt-reveal', text: 'mqtt-secret', copied: 'mqtt-copied', copy: 'mqtt-copy', done: 'mqtt-reveal-done', label: 'mqtt-reveal-name' },
    { onDone: () => title.focus() });

  async function renewSecret(login) {
    if (!window.confirm(`Give ${quoted(login.name)} a new secret? Its clients are disconnected and the old secret stops working.`)) return;
    say(status, '');
    try {
      const reply = await api.newMqttSecret(login.id);
      reveal.show(login.name, reply.secret);
      reveal.focusCopy();
    } catch (failure) {
      const problem = failureText(failure);
      if (problem) say(error, problem);
      if (staleLogin(failure)) await load();
    }
  }

  let editing = null;
  let made = false;
  const dialogNode = byId('mqtt-dialog');
  const dialog = formDialog(dialogNode, {
    fallbackFocus: () => title,
    onSubmit: async () => {
      const fields = {
        name: byId('mqtt-name').value.trim(),
        kind: byId('mqtt-kind').value,
        label: byId('mqtt-label').value.trim(),
        publish: lines(byId('mqtt-publish').value).join('\n'),
        subscribe: lines(byId('mqtt-subscribe').value).join('\n'),
      };
      const problem = loginFieldsProblem(fields, editing !== null);
      if (problem) return { message: problem.message, field: byId(problem.field) };
      try {
        if (editing) {
          await api.updateMqttLogin(editing.id, fields);
          say(status, `Login ${quoted(editing.name)} changed; its clients were disconnected to log in again under the new rights.`);
        } else {
          const reply = await api.createMqttLogin(fields);
          say(status, '');
          reveal.show(fields.name, reply.secret);
          made = true;
        }
      } catch (failure) {
        if (staleLogin(failure)) await load();
        return failureText(failure);
      }
      say(error, '');
      await load();
      return '';
    },
  });
  dialogNode.addEventListener('close', () => {
    if (made) reveal.focusCopy();
    made = false;
  });
  function fillSuggested() {
    if (editing) return;
    const suggested = kSuggested[byId('mqtt-kind').value];
    byId('mqtt-publish').value = suggested.publish;
    byId('mqtt-subscribe').value = suggested.subscribe;
  }
  byId('mqtt-kind').addEventListener('change', fillSuggested);
  function openDialog(login = null) {
    editing = login;
    byId('mqtt-dialog-title').textContent = login ? `Change ${quoted(login.name)}` : 'New MQTT login';
    byId('mqtt-submit').textContent = login ? 'Save changes' : 'Make login';
    byId('mqtt-name-field').hidden = Boolean(login);
    dialog.open();
    byId('mqtt-name').value = login ? login.name : '';
    byId('mqtt-kind').value = login ? login.kind : 'media_server';
    byId('mqtt-label').value = login ? login.label : '';
    if (login) {
      byId('mqtt-publish').value = login.publish.join('\n');
      byId('mqtt-subscribe').value = login.subscribe.join('\n');
    } else {
      fillSuggested();
    }
  }
  byId('add-mqtt-login').addEventListener('click', () => {
    say(status, '');
    openDialog();
  });

  const deleteDialog = removalDialog(byId('mqtt-delete-dialog'), {
    fallbackFocus: () => title,
    nameNode: byId('mqtt-delete-name'),
    nameOf: (login) => login.name,
    remove: (login) => api.deleteMqttLogin(login.id),
    stale: staleLogin,
    reload: load,
    failureText,
    onRemoved: (login) => {
      say(error, '');
      say(status, `Login ${quoted(login.name)} deleted.`);
    },
  });
  function openDeleteDialog(login) {
    say(status, '');
    deleteDialog.open(login);
  }

  return {
    async show() {
      say(status, '');
      await load();
    },
    hide() {
      reveal.forget();
    },
    closeDialogs() {
      dialog.close();
      deleteDialog.close();
    },
  };
}

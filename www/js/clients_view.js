// The Clients page: the MQTT clients connected to the hub's broker with the broker's totals,
// reloaded every few seconds while shown; administrators may disconnect a client (the hub's own
// publisher excepted: the server refuses it and the page offers no button for it).
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { clockTime, duration, plural } from './console_format.js';

const kRefreshMs = 2000;
const kHubUser = '$hub';

export function createClientsView({ onSessionEnded }) {
  const body = byId('clients-body');
  const count = byId('clients-count');
  const totals = byId('clients-totals');
  const error = byId('clients-error');
  const status = byId('clients-status');
  let timer = 0;
  let isAdmin = false;
  let loadSerial = 0;

  function ended(failure) {
    if (failure instanceof api.ApiError && failure.status === 401) {
      clearInterval(timer);
      onSessionEnded();
      return true;
    }
    return false;
  }

  function totalsText(broker) {
    if (!broker || !broker.running) return 'The broker is not running.';
    return `Messages in ${broker.messages_in}, out ${broker.messages_out}, dropped ` +
      `${broker.messages_dropped} · retained ${broker.retained} · up ${duration(broker.uptime)}`;
  }

  function row(client) {
    const own = client.user === kHubUser;
    const since = clockTime(client.connected_since);
    return el('tr', { 'data-client': client.id },
      el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: client.id || '(none)' }),
        own ? el('span', { class: 'badge', text: 'hub' }) : ''),
      el('td', { 'data-label': 'Address', class: 'nowrap', text: client.address }),
      el('td', { 'data-label': 'User', text: client.user }),
      el('td', { 'data-label': 'Protocol',
        text: `${client.protocol_level === 3 ? 'MQTT 3.1' : 'MQTT 3.1.1'} · ${client.transport} · ` +
          `keep-alive ${client.keep_alive} s${client.clean_session ? '' : ' · persistent'}` }),
      el('td', { 'data-label': 'Since', class: 'nowrap', text: since }),
      el('td', { 'data-label': 'Filters', text: String(client.subscriptions) }),
      el('td', { 'data-label': 'Queued / dropped', text: `${client.queued} / ${client.dropped}` }),
      el('td', { class: 'col-actions' }, isAdmin && !own
        ? el('button', {
          type: 'button', class: 'button button--small button--danger-quiet',
          'data-action': 'disconnect', 'aria-label': `Disconnect ${client.id}`,
          onclick: (event) => disconnect(client.id, event.currentTarget),
        }, 'Disconnect')
        : ''));
  }

  async function load() {
    const serial = ++loadSerial;
    try {
      const reply = await api.clients();
      if (serial !== loadSerial) return;
      const clients = Array.isArray(reply.clients) ? reply.clients : [];
      say(error, '');
      totals.textContent = totalsText(reply.broker);
      count.textContent = `${plural(clients.length, 'client')} connected`;
      body.replaceChildren(...(clients.length
        ? clients.map(row)
        : [el('tr', {}, el('td', { colspan: 8, class: 'empty', text: 'No MQTT client is connected.' }))]));
    } catch (failure) {
      if (ended(failure)) return;
      if (serial === loadSerial) say(error, api.errorText(failure));
    }
  }

  async function disconnect(id, button) {
    button.disabled = true;
    say(status, '');
    try {
      await api.disconnectClient(id);
      say(status, `Client ${id} disconnected.`);
      say(error, '');
    } catch (failure) {
      if (ended(failure)) return;
      say(error, api.errorText(failure));
    }
    await load();
    byId('clients-title').focus();
  }

  return {
    async show(admin) {
      isAdmin = admin;
      say(status, '');
      clearInterval(timer);
      timer = setInterval(load, kRefreshMs);
      await load();
    },
    hide() {
      clearInterval(timer);
    },
  };
}

// The Clients page: the MQTT clients connected to the hub's broker with the broker's totals and
// rates, reloaded every few seconds while shown, searchable by what the rows show; each client's
// messages per second (from its own counts between two loads) and, on its name, its
// subscriptions. Administrators may disconnect a client after a confirmation, except the hub's own
// publisher and the connections of their own console (this login's live updates), which the
// server refuses too and the page marks instead.
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { formDialog } from './dialogs.js';
import { clockTime, duration, matchesShown, plural } from './console_format.js';
import { createPoller } from './poller.js';

const kRefreshMs = 2000;
const kHubUser = '$hub';

// "1.5" messages per second, "0" for none, "12" from ten on.
function perSecond(value) {
  if (!(value > 0)) return '0';
  return value >= 10 ? value.toFixed(0) : value.toFixed(1);
}

export function createClientsView({ onSessionEnded }) {
  const title = byId('clients-title');
  const body = byId('clients-body');
  const count = byId('clients-count');
  const totals = byId('clients-totals');
  const error = byId('clients-error');
  const status = byId('clients-status');
  const search = byId('clients-text');
  const detail = byId('client-dialog');
  let isAdmin = false;
  let loadSerial = 0;
  let clients = [];
  // Each client's counts at the last load, by id, for its rates.
  let last = new Map();
  let rates = new Map();

  function ended(failure) {
    if (api.isSessionGone(failure)) {
      poller.stop();
      onSessionEnded();
      return true;
    }
    return false;
  }

  function totalsText(broker) {
    if (!broker || !broker.running) return 'The broker is not running.';
    const rate = broker.per_second || {};
    return `Messages in ${broker.messages_in}, out ${broker.messages_out}, dropped ` +
      `${broker.messages_dropped} · per second in ${perSecond(rate.messages_in)}, out ` +
      `${perSecond(rate.messages_out)} · retained ${broker.retained} · up ${duration(broker.uptime)}`;
  }

  // What a row shows, cell by cell: the search looks at these texts and nothing else.
  function cells(client) {
    const rate = rates.get(client.id);
    return {
      id: client.id || '(none)',
      address: client.address,
      user: client.user,
      // No line break inside "MQTT 3.1.1" or "keep-alive 60 s".
      protocol: `${client.protocol_level === 3 ? 'MQTT\u00a03.1' : 'MQTT\u00a03.1.1'} · ${client.transport} · ` +
        `keep\u2011alive\u00a0${client.keep_alive}\u00a0s${client.clean_session ? '' : ' · persistent'}`,
      since: clockTime(client.connected_since),
      filters: String(client.subscriptions),
      rates: rate ? `${perSecond(rate.in)} / ${perSecond(rate.out)}` : '…',
      queued: `${client.queued} / ${client.dropped}`,
    };
  }
  const searched = (c) => [c.id, c.address, c.user];

  function row(client) {
    const hub = client.user === kHubUser;
    const own = Boolean(client.own);
    const c = cells(client);
    const open = el('button', {
      type: 'button', class: 'stream-open user-name', text: c.id, title: c.id,
      'aria-label': `Subscriptions of ${c.id}`,
      onclick: (event) => openDetail(client.id, event.currentTarget),
    });
    return el('tr', { 'data-client': client.id, 'data-own': own ? 'true' : null },
      el('td', { class: 'col-name' }, open,
        hub ? el('span', { class: 'badge', text: 'hub' }) : '',
        own ? el('span', { class: 'badge badge--own', text: 'your console' }) : ''),
      el('td', { 'data-label': 'Address', class: 'nowrap', text: c.address }),
      el('td', { 'data-label': 'User', class: 'col-user', text: c.user }),
      el('td', { 'data-label': 'Protocol', text: c.protocol }),
      el('td', { 'data-label': 'Since', class: 'nowrap', text: c.since }),
      el('td', { 'data-label': 'Filters', class: 'col-filters', text: c.filters }),
      el('td', { 'data-label': 'Messages/s in / out', class: 'nowrap col-rates', text: c.rates }),
      el('td', { 'data-label': 'Queued / dropped', class: 'nowrap', text: c.queued }),
      el('td', { class: 'col-actions' }, isAdmin && !hub && !own
        ? el('button', {
          type: 'button', class: 'button button--small button--danger-quiet',
          'data-action': 'disconnect', 'aria-label': `Disconnect ${client.id}`,
          onclick: () => askDisconnect(client.id),
        }, 'Disconnect')
        : ''));
  }

  let drawn = '';  // what the table shows now, so an unchanged load leaves it (and its focus) be

  function render() {
    const list = clients.filter((client) => matchesShown(searched(cells(client)), search.value));
    const text = JSON.stringify([isAdmin, list.map((client) => [client.id, client.own, cells(client)])]);
    if (text === drawn) return;
    drawn = text;
    count.textContent = list.length === clients.length
      ? `${plural(clients.length, 'client')} connected`
      : `${list.length} of ${plural(clients.length, 'client')} connected`;
    body.replaceChildren(...(list.length
      ? list.map(row)
      : [el('tr', {}, el('td', {
        colspan: 9, class: 'empty',
        text: clients.length ? 'No client matches the search.' : 'No MQTT client is connected.' }))]));
  }

  function takeRates(list, at) {
    const next = new Map();
    const nextRates = new Map();
    for (const client of list) {
      const now = { in: client.messages_in || 0, out: client.messages_out || 0, at };
      const before = last.get(client.id);
      // The same connection (the counts only grow on one); a new one starts without a rate.
      if (before && now.in >= before.in && now.out >= before.out && at > before.at) {
        const seconds = (at - before.at) / 1000;
        nextRates.set(client.id, { in: (now.in - before.in) / seconds, out: (now.out - before.out) / seconds });
      }
      next.set(client.id, now);
    }
    last = next;
    rates = nextRates;
  }

  // A load that a newer one overtook is dropped, its failure too.
  async function load() {
    const serial = ++loadSerial;
    let reply;
    try {
      reply = await api.clients();
    } catch (failure) {
      if (serial === loadSerial || api.isSessionGone(failure)) throw failure;
      return;
    }
    if (serial !== loadSerial) return;
    clients = Array.isArray(reply.clients) ? reply.clients : [];
    takeRates(clients, performance.now());
    say(error, '');
    totals.textContent = totalsText(reply.broker);
    render();
  }
  const poller = createPoller({
    load, intervalMs: kRefreshMs, onSessionEnded, onFailure: (text) => say(error, text),
  });

  // One client's subscriptions, asked for when opened.
  async function openDetail(id, opener) {
    const errorNode = byId('client-dialog-error');
    byId('client-dialog-title').textContent = id || '(none)';
    say(errorNode, '');
    try {
      const reply = await api.client(id);
      const client = (reply.clients || [])[0];
      if (!client) throw new api.ApiError(404, 'no such client');
      const filters = Array.isArray(client.filters) ? client.filters : [];
      byId('client-dialog-summary').textContent = [
        client.address, client.user ? `user ${client.user}` : 'no user name',
        `connected since ${clockTime(client.connected_since)}`,
        `${client.messages_in} messages in, ${client.messages_out} out`].join(' · ');
      const more = client.subscriptions > filters.length
        ? [el('li', { class: 'hint', text: `and ${client.subscriptions - filters.length} more` })] : [];
      byId('client-dialog-filters').replaceChildren(...(filters.length
        ? filters.map((filter) => el('li', { text: filter }))
        : [el('li', { class: 'hint', text: 'No subscriptions.' })]), ...more);
      detail.dataset.client = id;
      if (!detail.open) detail.showModal();
      detail.addEventListener('close', () => opener?.isConnected && opener.focus(), { once: true });
    } catch (failure) {
      if (ended(failure)) return;
      say(error, api.errorText(failure));
    }
  }

  let disconnecting = '';
  const disconnectDialog = formDialog(byId('client-disconnect-dialog'), {
    fallbackFocus: () => title,
    onSubmit: async () => {
      say(status, '');
      try {
        await api.disconnectClient(disconnecting);
      } catch (failure) {
        if (ended(failure)) return '';
        return api.errorText(failure);
      }
      say(status, `Client ${disconnecting} disconnected.`);
      say(error, '');
      await poller.refresh();
      return '';
    },
  });
  function askDisconnect(id) {
    disconnecting = id;
    byId('client-disconnect-id').textContent = id;
    disconnectDialog.open();
  }

  byId('clients-filter').addEventListener('submit', (event) => event.preventDefault());
  search.addEventListener('input', render);

  return {
    async show(admin) {
      isAdmin = admin;
      say(status, '');
      poller.stop();
      last = new Map();
      rates = new Map();
      drawn = '';
      await poller.start();
    },
    hide() {
      poller.stop();
      disconnectDialog.close();
      if (detail.open) detail.close();
    },
  };
}

// The Events page: the last stream events the hub received (refused publishes included), newest
// first, each client qualified by its media server (host:port), filtered as one types by stream,
// client or media server and by kind. Reloads every few seconds while shown.
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { clockTime, plural } from './console_format.js';

const kRefreshMs = 2000;
const kLimit = 500;

export function createEventsView({ onSessionEnded }) {
  const body = byId('events-body');
  const count = byId('events-count');
  const error = byId('events-error');
  const text = byId('events-text');
  const kind = byId('events-kind');
  let timer = 0;
  let all = [];

  function render() {
    const needle = text.value.trim().toLowerCase();
    const chosen = all.filter((e) => (!kind.value || e.kind === kind.value) &&
      (!needle || [e.name, e.client, e.media_server, e.server, e.addr, e.tcurl, e.refused]
        .some((f) => (f || '').toLowerCase().includes(needle))));
    body.replaceChildren(...(chosen.length
      ? chosen.slice().reverse().map((e) => el('tr', { 'data-kind': e.kind },
        el('td', { 'data-label': 'Time', text: clockTime(e.time) }),
        el('td', {}, el('span', { class: `badge badge--${e.kind}`, text: e.kind }),
          e.refused ? el('span', { class: 'badge badge--refused', text: `refused: ${e.refused}` }) : ''),
        el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: e.name })),
        el('td', { 'data-label': 'Client', text: e.addr ? `${e.client || e.clientid} (${e.addr})` : e.client || e.clientid }),
        el('td', { 'data-label': 'Server', text: e.media_server || e.server })))
      : [el('tr', {}, el('td', { colspan: 5, class: 'empty', text: all.length ? 'No event matches the filter.' : 'No stream events yet.' }))]));
    count.textContent = chosen.length === all.length
      ? `The last ${plural(all.length, 'event')}`
      : `${chosen.length} of the last ${plural(all.length, 'event')}`;
  }

  async function load() {
    try {
      const reply = await api.events(kLimit);
      all = Array.isArray(reply.events) ? reply.events : [];
      say(error, '');
      render();
    } catch (failure) {
      if (failure instanceof api.ApiError && failure.status === 401) {
        clearInterval(timer);
        return onSessionEnded();
      }
      say(error, api.errorText(failure));
    }
  }

  byId('events-filter').addEventListener('submit', (event) => event.preventDefault());
  text.addEventListener('input', render);
  kind.addEventListener('change', render);

  return {
    async show() {
      clearInterval(timer);
      timer = setInterval(load, kRefreshMs);
      await load();
    },
    hide() {
      clearInterval(timer);
    },
  };
}

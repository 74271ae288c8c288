// The Events page: the stream events the hub keeps (refused publishes included), newest first,
// each with its date and time and its client qualified by its media server (host:port), filtered
// as one types by what the Stream, Client and Media server cells show and by kind, in pages, and
// exported (CSV, or JSON lines of the events as the API gave them) as the filter shows them, all
// pages. The first load takes the whole log; every few seconds after that only what is new
// (?after=), while the page is shown. An older page stays where it is while new events arrive.
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { dateTime, matchesShown, plural } from './console_format.js';
import { createPoller } from './poller.js';

const kRefreshMs = 2000;
// The most the hub keeps (stream_event_log_capacity's bound); it answers with at most its own.
const kMaxEvents = 100000;

// What an event's row shows, cell by cell.
function eventCells(e) {
  const client = e.client || e.clientid || '';
  return {
    time: dateTime(e.time, '', true),
    kind: e.kind,
    refused: e.refused ? `refused: ${e.refused}` : '',
    name: e.name,
    client: e.addr ? `${client} (${e.addr})` : client,
    server: e.media_server || e.server || '',
  };
}

// A CSV field: quoted when it holds a comma, a quote or a line break; a leading =, +, - or @ is
// put behind a quote mark so a spreadsheet takes it as text, never as a formula.
function csvField(text) {
  let value = String(text ?? '');
  if (/^[=+\-@\t\r]/.test(value)) value = `'${value}`;
  return /[",\r\n]/.test(value) ? `"${value.replaceAll('"', '""')}"` : value;
}

function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = el('a', { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function createEventsView({ onSessionEnded }) {
  const body = byId('events-body');
  const count = byId('events-count');
  const error = byId('events-error');
  const text = byId('events-text');
  const kind = byId('events-kind');
  const pageSize = byId('events-page-size');
  const newer = byId('events-newer');
  const older = byId('events-older');
  const pageOf = byId('events-page-of');
  let all = [];        // oldest first, as the hub keeps them
  let lastSeq = 0;     // the newest event held
  let capacity = 0;    // how many the hub keeps
  let start = 0;       // the first row shown, counted from the newest: 0 on the first page
  let anchor = 0;      // on an older page: the seq of its first row, which keeps it in place

  // The events the filter shows, newest first.
  function chosen() {
    return all.filter((e) => {
      if (kind.value && e.kind !== kind.value) return false;
      const c = eventCells(e);
      return matchesShown([c.name, c.client, c.server], text.value);
    }).reverse();
  }

  function render() {
    const list = chosen();
    const size = Number(pageSize.value) || 50;
    if (start > 0 && anchor) {
      // Keep the rows in place while newer events come in above them.
      const at = list.findIndex((e) => e.seq <= anchor);
      if (at >= 0) start = at;
    }
    start = Math.max(0, Math.min(start, list.length - 1));
    const shown = list.slice(start, start + size);
    anchor = start > 0 && shown.length ? shown[0].seq : 0;
    const page = Math.floor(start / size) + 1;
    const pages = Math.max(1, page - 1 + Math.ceil((list.length - start) / size));
    body.replaceChildren(...(shown.length
      ? shown.map((e) => {
        const c = eventCells(e);
        return el('tr', { 'data-kind': e.kind, 'data-seq': e.seq },
          el('td', { class: 'col-time nowrap', text: c.time }),
          el('td', { class: 'col-kind' }, el('span', { class: `badge badge--${e.kind}`, text: c.kind }),
            c.refused ? el('span', { class: 'badge badge--refused', text: c.refused }) : ''),
          el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: c.name, title: c.name })),
          el('td', { class: 'col-client', 'data-label': 'Client', text: c.client }),
          el('td', { class: 'col-server', 'data-label': 'Server', text: c.server }));
      })
      : [el('tr', {}, el('td', { colspan: 5, class: 'empty', text: all.length ? 'No event matches the filter.' : 'No stream events yet.' }))]));
    const which = list.length === all.length
      ? `The last ${plural(all.length, 'event')}`
      : `${list.length} of the last ${plural(all.length, 'event')}`;
    count.textContent = list.length > size ? `${which}; ${start + 1}–${start + shown.length} shown` : which;
    pageOf.textContent = `Page ${page} of ${pages}`;
    newer.disabled = start <= 0;
    older.disabled = start + size >= list.length;
  }

  async function load() {
    const reply = await api.events(kMaxEvents, lastSeq);
    const fresh = Array.isArray(reply.events) ? reply.events : [];
    capacity = Number(reply.capacity) || 0;
    if (lastSeq === 0) {
      all = fresh;
    } else if (fresh.length && fresh[0].seq <= lastSeq) {
      // Numbered from 1 again: the hub started anew.
      all = fresh;
    } else {
      all = all.concat(fresh);
    }
    // The hub keeps its last `capacity` events; so does the page.
    if (capacity && all.length > capacity) all = all.slice(all.length - capacity);
    if (all.length) lastSeq = all[all.length - 1].seq;
    say(error, '');
    render();
  }
  const poller = createPoller({
    load, intervalMs: kRefreshMs, onSessionEnded, onFailure: (text) => say(error, text),
  });

  function exportAs(format) {
    const list = chosen();
    const stamp = new Date().toISOString().slice(0, 19).replaceAll(':', '-');
    if (format === 'csv') {
      const header = ['time', 'kind', 'refused', 'stream', 'client', 'media server'];
      const rows = list.map((e) => {
        const c = eventCells(e);
        return [new Date(e.time * 1000).toISOString(), e.kind, e.refused || '', c.name, c.client, c.server];
      });
      download(`events-${stamp}.csv`, 'text/csv',
        [header, ...rows].map((fields) => fields.map(csvField).join(',')).join('\r\n') + '\r\n');
    } else {
      download(`events-${stamp}.jsonl`, 'application/jsonl',
        list.map((e) => JSON.stringify(e)).join('\n') + (list.length ? '\n' : ''));
    }
  }

  const fromFirstPage = () => {
    start = 0;
    anchor = 0;
    render();
  };
  byId('events-filter').addEventListener('submit', (event) => event.preventDefault());
  text.addEventListener('input', fromFirstPage);
  kind.addEventListener('change', fromFirstPage);
  pageSize.addEventListener('change', fromFirstPage);
  newer.addEventListener('click', () => {
    // Back by a page; within a page of the newest, to the newest.
    const size = Number(pageSize.value) || 50;
    start = start - size < size ? 0 : start - size;
    anchor = 0;
    render();
    if (newer.disabled) older.focus();
  });
  older.addEventListener('click', () => {
    start += Number(pageSize.value) || 50;
    anchor = 0;
    render();
    if (older.disabled) newer.focus();
  });
  byId('events-export-csv').addEventListener('click', () => exportAs('csv'));
  byId('events-export-jsonl').addEventListener('click', () => exportAs('jsonl'));

  return {
    show: () => poller.start(),
    hide: () => poller.stop(),
  };
}

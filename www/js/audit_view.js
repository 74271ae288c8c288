// The administrator's Audit log page: the newest entries first (time in UTC, actor, address,
// action, object, result), filtered as one types and by action, older entries page by page, and
// the export of the whole log as JSON lines (a link to api/audit_export).
import * as api from './api.js';
import { byId, el, say } from './dom.js';

const kPage = 100;
const kFilterDelayMs = 300;

export function createAuditView({ onSessionEnded }) {
  const filterForm = byId('audit-filter');
  const text = byId('audit-text');
  const action = byId('audit-action');
  const error = byId('audit-error');
  const count = byId('audit-count');
  const body = byId('audit-body');
  const older = byId('audit-older');
  let rows = [];
  let serial = 0;
  let timer = 0;

  function row(entry) {
    return el('tr', {},
      el('td', { text: entry.time.replace('T', ' ').replace('Z', '') }),
      el('td', { text: entry.actor }),
      el('td', { text: entry.address }),
      el('td', { text: entry.action }),
      el('td', { class: 'col-object', text: entry.object }),
      el('td', { text: entry.result }));
  }

  // more: append the next older page instead of starting again.
  async function load({ more = false } = {}) {
    const mine = ++serial;
    const before = more && rows.length ? rows[rows.length - 1].id : 0;
    try {
      const reply = await api.auditLog({ text: text.value, action: action.value, before, limit: kPage });
      if (mine !== serial) return;
      const page = Array.isArray(reply.data) ? reply.data : [];
      rows = more ? rows.concat(page) : page;
      body.replaceChildren(...(rows.length ? rows.map(row)
        : [el('tr', {}, el('td', { colspan: 6, class: 'empty', text: 'No entry matches.' }))]));
      count.textContent = `${rows.length} shown of ${reply.count} kept (at most ${reply.capacity})`;
      older.hidden = page.length < kPage;
      say(error, '');
    } catch (failure) {
      if (api.isSessionGone(failure)) return onSessionEnded();
      if (mine === serial) say(error, api.errorText(failure));
    }
  }

  filterForm.addEventListener('submit', (event) => {
    event.preventDefault();
    load();
  });
  text.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(load, kFilterDelayMs);
  });
  action.addEventListener('change', () => load());
  older.addEventListener('click', () => load({ more: true }));

  return {
    show() {
      rows = [];
      return load();
    },
    hide() {
      clearTimeout(timer);
    },
  };
}

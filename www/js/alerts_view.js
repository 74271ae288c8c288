// The alerts (api/alerts): the banner of the firing ones above every page while someone is
// signed in, and the Overview's list of firing and past alerts. Reloads every few seconds while
// running; a failed load leaves the last picture in place.
import * as api from './api.js';
import { byId, el } from './dom.js';
import { createPoller } from './poller.js';

const kRefreshMs = 5000;

// "2026-12-17 22:40:11" in the browser's time zone: alerts outlive a day.
function dateTime(seconds) {
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function createAlertsView({ onSessionEnded }) {
  const banner = byId('alert-banner');
  const bannerList = byId('alert-banner-list');
  const list = byId('alerts-list');
  const empty = byId('alerts-empty');
  let running = false;

  function item(alert, { withEnd }) {
    const when = withEnd && alert.state === 'resolved'
      ? `${dateTime(alert.started)} – ${dateTime(alert.resolved)}`
      : `since ${dateTime(alert.started)}`;
    return el('li', { class: `alert alert--${alert.state}`, 'data-rule': alert.rule, 'data-state': alert.state },
      el('span', { class: 'badge alert-state', text: alert.state === 'firing' ? 'Firing' : 'Resolved' }),
      el('span', { class: 'alert-message', text: alert.message }),
      el('span', { class: 'alert-time', text: when }));
  }

  function render(reply) {
    const firing = Array.isArray(reply.firing) ? reply.firing : [];
    const past = Array.isArray(reply.history) ? reply.history : [];
    bannerList.replaceChildren(...firing.map((a) => item(a, { withEnd: false })));
    banner.hidden = firing.length === 0;
    list.replaceChildren(...firing.map((a) => item(a, { withEnd: true })),
      ...past.map((a) => item(a, { withEnd: true })));
    empty.hidden = firing.length + past.length > 0;
  }

  // Other failures leave the alerts as they were.
  const poller = createPoller({
    async load() {
      const reply = await api.alerts();
      if (running) render(reply);
    },
    intervalMs: kRefreshMs,
    onSessionEnded,
  });

  return {
    start() {
      running = true;
      return poller.start();
    },
    // Reload now, as when the Overview opens.
    refresh: () => poller.refresh(),
    stop() {
      running = false;
      poller.stop();
      banner.hidden = true;
    },
  };
}

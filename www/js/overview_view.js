// The Overview page: the hub's health at a glance (publisher, event spool, the broker's
// persistence, the shared store, streams, media servers up and unreachable, admission refusals, events, ports,
// uptime), its warnings, the history's charts and the alerts' list. Reloads every few seconds
// while shown.
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { duration, plural } from './console_format.js';
import { createHistoryCharts } from './history_charts.js';
import { createPoller } from './poller.js';

const kRefreshMs = 3000;

export function createOverviewView({ onSessionEnded, alerts }) {
  const charts = createHistoryCharts({ onSessionEnded });
  const tiles = byId('overview-tiles');
  const warnings = byId('overview-warnings');
  const error = byId('overview-error');

  function tile(label, value, detail = '', tone = '') {
    return el('div', { class: `tile ${tone}` },
      el('p', { class: 'tile-label', text: label }),
      el('p', { class: 'tile-value', text: value }),
      detail ? el('p', { class: 'tile-detail', text: detail }) : '');
  }

  // The broker's log on disk beside the spool: its size and its last compaction.
  function persistenceTile(p) {
    const last = p.last_compaction > 0
      ? `last compacted ${duration(Date.now() / 1000 - p.last_compaction)} ago in ${p.last_compaction_seconds.toFixed(2)} s`
      : 'not compacted since start';
    return tile('Broker persistence', `${Math.ceil(p.bytes / 1024)} KiB on disk`,
      `${last}, ${plural(p.compactions, 'compaction')}` +
        (p.write_failures > 0 ? `, ${p.write_failures} failed writes` : ''),
      p.write_failures > 0 ? 'tile--bad' : '');
  }

  // The shared store's pool, with shared_store set: connections up, latency, failures.
  function storeTile(st) {
    const up = st.connected > 0;
    return tile('Shared store', up ? `${st.connected} of ${st.connections} connected` : 'Unreachable',
      `p50 ${st.latency_p50_ms} ms, p99 ${st.latency_p99_ms} ms, ${st.errors} errors, ` +
        `${st.timeouts} timed out, ${plural(st.reconnects, 'reconnect')}` +
        (st.last_error ? `; last: ${st.last_error}` : ''),
      up ? 'tile--ok' : 'tile--bad');
  }

  function render(o) {
    const pub = o.publisher || {};
    const connected = pub.state === 'connected';
    const ev = o.events || {};
    const totalEvents = Object.values(ev).reduce((a, b) => a + b, 0);
    tiles.replaceChildren(
      tile('Event publisher', connected ? 'Connected' : 'Reconnecting',
        `${pub.queued} queued, ${pub.outbox} awaiting acknowledgement, ${plural(pub.reconnects, 'reconnect')}` +
          (pub.set_aside > 0 ? `, ${pub.set_aside} refused by the broker and set aside` : ''),
        connected ? 'tile--ok' : 'tile--bad'),
      pub.spooled ? tile('Event spool', plural(pub.spool_events, 'event'),
        `${Math.ceil(pub.spool_bytes / 1024)} KiB on disk, ${pub.spool_dropped} dropped, ${pub.spool_replayed} sent again after a restart`,
        pub.spool_dropped > 0 ? 'tile--bad' : '') : '',
      o.broker?.persistence?.on ? persistenceTile(o.broker.persistence) : '',
      o.store ? storeTile(o.store) : '',
      tile('Live streams', String(o.streams.live),
        `${plural(o.streams.viewers, 'viewer')}, ${o.streams.known} known, ${o.streams.seen} seen`),
      tile('Media servers', `${o.media_servers?.up ?? 0} up`,
        `${o.media_servers?.unreachable ?? 0} unreachable, ${o.media_servers?.known ?? 0} known`,
        o.media_servers?.unreachable ? 'tile--bad' : ''),
      tile('Admission refusals', String(o.admission_refusals ?? 0), 'among the recent events'),
      tile('Stream events', String(totalEvents),
        `publish ${ev.publish}, play ${ev.play}, publish_done ${ev.publish_done}, play_done ${ev.play_done}, done ${ev.done}`),
      tile('Ports', `HTTP ${o.ports.http}`, `MQTT ${o.ports.mqtt}`),
      tile('Up for', duration(o.uptime), `Version ${o.version}`));
    const list = Array.isArray(o.warnings) ? o.warnings : [];
    warnings.replaceChildren(...list.map((w) => el('li', { class: 'warning', 'data-code': w.code, text: w.text })));
    warnings.hidden = list.length === 0;
  }

  const poller = createPoller({
    async load() {
      render(await api.overview());
      say(error, '');
    },
    intervalMs: kRefreshMs,
    onSessionEnded,
    onFailure: (text) => say(error, text),
  });

  return {
    async show() {
      alerts?.refresh();
      await Promise.all([poller.start(), charts.show()]);
    },
    hide() {
      poller.stop();
      charts.hide();
    },
  };
}

// The Streams and Media servers pages: the stream registry as a live table, and the same streams
// grouped by the media server that reported them. While either page is shown it listens to the
// hub's own broker over MQTT over WebSocket (/mqtt, signed in by the login cookie, subscribed to
// rtmp/#) and reads the registry again at each stream event; while that connection is down it asks
// for the registry every kRefreshMs instead. Either way a publish, a play or an end shows within a
// second.
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { clockTime, plural, serverText } from './console_format.js';

const kRefreshMs = 500;
// Between attempts to (re)connect the live updates; polling covers the gap.
const kReconnectMs = 5000;

const stateText = { live: 'Live', waiting: 'Waiting for publisher', ended: 'Ended' };

export function createStreamsView({ onSessionEnded }) {
  const streamsBody = byId('streams-body');
  const streamsCount = byId('streams-count');
  const streamsError = byId('streams-error');
  const serversList = byId('servers-list');
  const serversError = byId('servers-error');
  const view = byId('streams-view');
  let timer = 0;
  let shown = '';
  let lastText = '';
  let live = null;        // the MQTT client while a page is shown
  let loading = null;     // the registry request in flight
  let loadAgain = false;  // an event arrived while it was in flight

  function poll(on) {
    clearInterval(timer);
    timer = on ? setInterval(load, kRefreshMs) : 0;
    view.dataset.updates = on ? 'polling' : 'live';
  }

  // One registry request at a time; events that arrive meanwhile cause one more.
  function refresh() {
    if (loading) {
      loadAgain = true;
      return;
    }
    loading = load().finally(() => {
      loading = null;
      if (loadAgain) {
        loadAgain = false;
        refresh();
      }
    });
  }

  async function startLive() {
    let mqtt;
    try {
      mqtt = await import('../vendor/mqtt.esm.js');
    } catch {
      return;  // the library is missing: polling stays on
    }
    if (!shown || live) return;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const client = mqtt.connect(`${scheme}//${location.host}/mqtt`, {
      protocolVersion: 4,
      reconnectPeriod: kReconnectMs,
      connectTimeout: kReconnectMs,
    });
    live = client;
    client.on('connect', () => {
      client.subscribe('rtmp/#', { qos: 0 }, (error) => {
        if (error || live !== client) return;
        poll(false);
        refresh();  // whatever happened while the subscription was not yet there
      });
    });
    client.on('message', () => refresh());
    client.on('close', () => {
      if (live === client && !timer) poll(true);
    });
  }

  function stopLive() {
    if (live) live.end(true);
    live = null;
  }

  function streamRow(s) {
    return el('tr', { 'data-stream': s.name, 'data-state': s.state },
      el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: s.name })),
      el('td', { class: 'col-state' },
        el('span', { class: `badge badge--${s.state}`, text: stateText[s.state] || s.state })),
      el('td', { class: 'col-viewers', 'data-label': 'Viewers', text: String(s.viewers) }),
      el('td', { class: 'col-server', 'data-label': 'Server', text: serverText(s.server) }),
      el('td', { class: 'col-since', 'data-label': 'Since',
        text: clockTime(s.state === 'ended' ? s.ended : s.started || s.last_event) }));
  }

  function renderStreams(reply) {
    const list = reply.streams;
    streamsBody.replaceChildren(...(list.length
      ? list.map(streamRow)
      : [el('tr', {}, el('td', { colspan: 5, class: 'empty', text: 'No media server has reported a stream yet.' }))]));
    const viewers = list.reduce((n, s) => n + (s.state === 'live' ? s.viewers : 0), 0);
    streamsCount.textContent = `${plural(reply.live, 'live stream')}, ${plural(viewers, 'viewer')}`;
  }

  function renderServers(reply) {
    const groups = new Map();
    for (const s of reply.streams) {
      const address = s.server && s.server.address ? s.server.address : '';
      if (!address) continue;  // only players so far: no media server is known
      if (!groups.has(address)) groups.set(address, []);
      groups.get(address).push(s);
    }
    if (groups.size === 0) {
      serversList.replaceChildren(el('p', { class: 'empty card', text: 'No media server has reported a publisher yet.' }));
      return;
    }
    serversList.replaceChildren(...[...groups.entries()].sort().map(([address, list]) => {
      const live = list.filter((s) => s.state === 'live');
      const viewers = live.reduce((n, s) => n + s.viewers, 0);
      const hosts = [...new Set(list.map((s) => `${s.server.host}/${s.server.app}`))].join(', ');
      return el('section', { class: 'card server', 'data-server': address },
        el('h2', { text: address }),
        el('p', { class: 'hint', text: `${plural(live.length, 'live stream')}, ${plural(viewers, 'viewer')} · ${hosts}` }),
        el('ul', { class: 'server-streams' }, ...list.map((s) => el('li', {},
          el('span', { class: 'user-name', text: s.name }), ' ',
          el('span', { class: `badge badge--${s.state}`, text: stateText[s.state] || s.state }), ' ',
          el('span', { class: 'hint', text: plural(s.viewers, 'viewer') })))));
    }));
  }

  async function load() {
    const errorNode = shown === 'servers' ? serversError : streamsError;
    try {
      const reply = await api.streams();
      say(errorNode, '');
      // Redraw only when something changed, so the page stays still for screen readers.
      const text = JSON.stringify(reply.streams.map((s) => [s.name, s.state, s.viewers, s.server, s.started, s.ended]));
      if (text === lastText) return;
      lastText = text;
      if (shown === 'servers') renderServers(reply);
      else renderStreams(reply);
    } catch (failure) {
      if (failure instanceof api.ApiError && failure.status === 401) {
        clearInterval(timer);
        stopLive();
        return onSessionEnded();
      }
      say(errorNode, api.errorText(failure));
    }
  }

  return {
    // which: 'streams' or 'servers'
    async show(which) {
      clearInterval(timer);
      shown = which;
      lastText = '';
      if (which === 'streams' && !streamsBody.children.length) {
        streamsBody.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'empty', text: 'Loading streams…' })));
      }
      poll(!(live && live.connected));
      if (!live) startLive();
      await load();
    },
    hide() {
      clearInterval(timer);
      timer = 0;
      stopLive();
      shown = '';
    },
  };
}

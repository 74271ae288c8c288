// The Streams and Media servers pages: the stream registry as a live table (one row per stream
// with its media servers and their roles, searchable and sortable in a stable order; a stream's
// detail with its viewers, last events and admission decisions, and for administrators the
// actions that drop a publisher or a viewer), and one card per media server (host:port) with its
// state, last callback and poll, streams, viewers and bandwidth. While either page is shown it listens to the
// hub's own broker over MQTT over WebSocket (/mqtt, signed in by the login cookie, subscribed to
// rtmp/#) and reads the registry again at each stream event; while that connection is down it asks
// for the registry every kRefreshMs instead. Either way a publish, a play or an end shows within a
// second.
import * as api from './api.js';
import { byId, el, say } from './dom.js';
import { clockTime, duration, matchesShown, plural, rate } from './console_format.js';
import { createPoller } from './poller.js';

const kRefreshMs = 500;
// Between attempts to (re)connect the live updates; polling covers the gap.
const kReconnectMs = 5000;

const stateText = { live: 'Live', waiting: 'Waiting for publisher', ended: 'Ended', stale: 'Stale' };
const stateOrder = { live: 0, stale: 1, waiting: 2, ended: 3 };

// "127.0.0.1:1935" for an origin, "127.0.0.1:1937 (relay from 127.0.0.1:1935)", "(stale)" after.
function placeText(p) {
  const role = p.role === 'relay' ? ` (relay from ${p.relay_from})` : '';
  return `${p.server}${role}${p.stale ? ' (stale)' : ''}`;
}

// The first origin on air, else the first place on air.
function mainPlace(s) {
  const onAir = (s.places || []).filter((p) => p.on_air);
  return onAir.find((p) => p.role === 'origin' && !p.stale) || onAir[0] || null;
}

// The hub that heard an entry: its own "hub", else this hub (whose own entries carry none).
let ownHub = '';
const hubOf = (entry) => entry.hub || ownHub;

// What a stream's row shows, cell by cell: the row draws these texts, the search looks at them
// and the header counts the rows that carry them, so none of the three can tell another story.
function streamCells(s) {
  const main = mainPlace(s);
  const onAir = (s.places || []).filter((p) => p.on_air);
  return {
    name: s.name,
    state: stateText[s.state] || s.state,
    viewers: String(s.viewers),
    servers: onAir.length ? onAir.map(placeText).join(', ') : (s.server && s.server.host) || '',
    hub: hubOf(s),
    started: clockTime(s.started),
    ended: s.state === 'ended' ? clockTime(s.ended) : '',
    uptime: s.state === 'live' && s.started ? duration(Date.now() / 1000 - s.started) : '',
    bitrate: main && main.bw_in ? rate(main.bw_in) : '',
    media: main && main.video
      ? `${main.video} ${main.width}×${main.height} ${main.frame_rate} fps${main.audio ? `, ${main.audio}` : ''}`
      : '',
    publisher: s.publisher_addr || '',
  };
}

export function createStreamsView({ onSessionEnded, isAdmin = () => false, onLiveCount = () => {} }) {
  const streamsBody = byId('streams-body');
  const streamsCount = byId('streams-count');
  const streamsError = byId('streams-error');
  const serversList = byId('servers-list');
  const serversError = byId('servers-error');
  const serversCount = byId('servers-count');
  const search = byId('streams-text');
  const sortBy = byId('streams-sort');
  const dialog = byId('stream-dialog');
  let latest = null;  // the last registry reply, for redraws after a search or sort
  const view = byId('streams-view');
  let shown = '';
  let lastText = '';
  let live = null;        // the MQTT client while a page is shown
  let loading = null;     // the registry request in flight
  let loadAgain = false;  // an event arrived while it was in flight

  function poll(on) {
    if (on) poller.start(false);
    else poller.stop();
    view.dataset.updates = on ? 'polling' : 'live';
  }

  // One registry request at a time; events that arrive meanwhile cause one more.
  function refresh() {
    if (loading) {
      loadAgain = true;
      return;
    }
    loading = poller.refresh().finally(() => {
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
    // A hub that went away is told by the page's stale state; the client tries again on its own.
    client.on('error', () => {});
    client.on('close', () => {
      if (live === client && !poller.polling) poll(true);
    });
  }

  function stopLive() {
    if (live) live.end(true);
    live = null;
  }

  function streamRow(s) {
    const c = streamCells(s);
    const open = el('button', { type: 'button', class: 'stream-open user-name', text: c.name, title: c.name });
    open.addEventListener('click', () => openDetail(s.name));
    return el('tr', { 'data-stream': s.name, 'data-state': s.state },
      el('td', { class: 'col-name' }, open),
      el('td', { class: 'col-state' }, el('span', { class: `badge badge--${s.state}`, text: c.state })),
      el('td', { class: 'col-viewers', 'data-label': 'Viewers', text: c.viewers }),
      el('td', { class: 'col-server', 'data-label': 'Media servers', text: c.servers }),
      el('td', { class: 'col-hub nowrap', 'data-label': 'Hub', text: c.hub }),
      el('td', { class: 'col-started nowrap', 'data-label': 'Started', text: c.started }),
      el('td', { class: 'col-ended nowrap', 'data-label': 'Ended', text: c.ended }),
      el('td', { class: 'col-uptime nowrap', 'data-label': 'Uptime', text: c.uptime }),
      el('td', { class: 'col-bitrate nowrap', 'data-label': 'Bitrate', text: c.bitrate }),
      el('td', { class: 'col-media', 'data-label': 'Media', text: c.media }),
      el('td', { class: 'col-publisher nowrap', 'data-label': 'Publisher', text: c.publisher }));
  }

  // Stable order: the chosen key, then the name.
  function sorted(list) {
    const key = sortBy.value;
    const compare = {
      name: () => 0,
      state: (a, b) => (stateOrder[a.state] ?? 9) - (stateOrder[b.state] ?? 9),
      viewers: (a, b) => b.viewers - a.viewers,
      started: (a, b) => (b.started || 0) - (a.started || 0),
    }[key] || (() => 0);
    return list.slice().sort((a, b) => compare(a, b) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  }

  // The search looks at the name, media servers and publisher cells, as the label says.
  function renderStreams(reply) {
    const all = reply.streams;
    const list = sorted(all.filter((s) => {
      const c = streamCells(s);
      return matchesShown([c.name, c.servers, c.publisher], search.value);
    }));
    streamsBody.replaceChildren(...(list.length
      ? list.map(streamRow)
      : [el('tr', {}, el('td', { colspan: 11, class: 'empty',
        text: all.length ? 'No stream matches the search.' : 'No media server has reported a stream yet.' }))]));
    // Counted over the rows shown: the live ones among them and their Viewers column's sum.
    const live = list.filter((s) => s.state === 'live').length;
    const viewers = list.reduce((n, s) => n + (Number(s.viewers) || 0), 0);
    const streams = list.length === all.length
      ? plural(all.length, 'stream') : `${list.length} of ${plural(all.length, 'stream')}`;
    streamsCount.textContent = `${streams}: ${live} live, ${plural(viewers, 'viewer')}`;
    streamsCount.dataset.live = String(live);
    streamsCount.dataset.viewers = String(viewers);
  }

  function renderServers(reply, streams) {
    const list = reply.servers || [];
    // Counted over the cards shown, by the state each card shows.
    const up = list.filter((server) => server.state === 'up').length;
    const unreachable = list.filter((server) => server.state === 'unreachable').length;
    serversCount.textContent = `${plural(list.length, 'server')}: ${up} up, ${unreachable} unreachable`;
    if (list.length === 0) {
      serversList.replaceChildren(el('p', { class: 'empty card', text: 'No media server is declared or has reported yet.' }));
      return;
    }
    serversList.replaceChildren(...list.map((server) => {
      const here = [];
      for (const s of streams) {
        if (hubOf(s) !== hubOf(server)) continue;
        const place = (s.places || []).find((p) => p.server === server.id);
        // An ended stream keeps the server it was last on air on.
        if (place) here.push([s, place]);
        else if (s.server && s.server.host === server.id) here.push([s, { role: 'origin', viewers: 0 }]);
      }
      here.sort(([a], [b]) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      const seen = Math.max(server.last_callback || 0, server.last_poll || 0);
      return el('section', { class: 'card server', 'data-server': server.id, 'data-state': server.state },
        el('h2', { text: [server.name, server.id, server.hub && `hub ${server.hub}`].filter(Boolean).join(' · ') }),
        el('p', {},
          el('span', { class: `badge badge--${server.state}`, text: server.state }), ' ',
          el('span', { class: 'hint', text: [
            `${plural(server.streams, 'stream')}, ${plural(server.relays, 'relay')}, ${plural(server.viewers, 'viewer')}`,
            `in ${rate(server.bw_in)}, out ${rate(server.bw_out)}`,
            seen ? `last seen ${clockTime(seen)}` : 'not seen yet',
            server.poll_error ? server.poll_error : ''].filter(Boolean).join(' · ') })),
        el('ul', { class: 'server-streams' }, ...here.map(([s, p]) => el('li', {},
          el('span', { class: 'user-name', text: s.name }), ' ',
          el('span', { class: `badge badge--${p.role}`, text: p.role === 'relay' ? `relay from ${p.relay_from}` : p.on_air || s.state === 'ended' ? 'origin' : 'players' }), ' ',
          el('span', { class: `badge badge--${p.stale ? 'stale' : s.state}`, text: p.stale ? 'Stale' : stateText[s.state] || s.state }), ' ',
          el('span', { class: 'hint', text: plural(p.viewers, 'viewer') })))));
    }));
  }

  // The detail of one stream, with the administrator's drop actions.
  async function openDetail(name) {
    const title = byId('stream-dialog-title');
    const errorNode = byId('stream-dialog-error');
    title.textContent = name;
    say(errorNode, '');
    try {
      const detail = await api.stream(name);
      const record = (latest?.streams || []).find((s) => s.name === name) || { places: [] };
      byId('stream-dialog-state').textContent = stateText[detail.state] || detail.state;
      const action = (text, question, run) => {
        const button = el('button', { type: 'button', class: 'button button--danger', text });
        button.addEventListener('click', async () => {
          if (!window.confirm(question)) return;
          try {
            await run();
            await openDetail(name);
          } catch (failure) {
            say(errorNode, api.errorText(failure));
          }
        });
        return isAdmin() ? [' ', button] : [];
      };
      byId('stream-dialog-places').replaceChildren(...record.places.filter((p) => p.on_air).map((p) =>
        el('li', {}, `${placeText(p)} · since ${clockTime(p.started)} · ${plural(p.viewers, 'viewer')}`,
          ...(p.role === 'origin' ? action('Drop publisher', `Drop the publisher of ${name} on ${p.server}?`,
            () => api.dropPublisher(name, p.server)) : []))));
      byId('stream-dialog-viewers').replaceChildren(...detail.viewers.map((v) =>
        el('li', {}, `${v.addr} on ${v.server} (client ${v.clientid}) since ${clockTime(v.since)}`,
          ...action('Drop', `Drop viewer ${v.clientid} of ${name} on ${v.server}?`,
            () => api.dropViewer(name, v.server, v.clientid)))));
      byId('stream-dialog-events').replaceChildren(...detail.events.map((e) =>
        el('li', { text: `${clockTime(e.time)} ${e.call || e.kind} ${e.server}#${e.clientid}${e.refused ? ` refused: ${e.refused}` : ''}` })));
      byId('stream-dialog-decisions').replaceChildren(...detail.decisions.map((d) =>
        el('li', { text: `${clockTime(d.at)} ${d.call} on ${d.server}: ${d.status} ${d.reason}` })));
      if (!dialog.open) dialog.showModal();
    } catch (failure) {
      say(shown === 'servers' ? serversError : streamsError, api.errorText(failure));
    }
  }

  function redraw() {
    if (latest && shown === 'streams') renderStreams(latest);
  }
  byId('streams-filter').addEventListener('submit', (event) => event.preventDefault());
  search.addEventListener('input', redraw);
  sortBy.addEventListener('change', redraw);

  async function load() {
    const [reply, servers, hubs] = await Promise.all([
      api.streams(), shown === 'servers' ? api.mediaServers() : Promise.resolve(null),
      ownHub ? Promise.resolve(null) : api.hubs().catch(() => null)]);
    if (hubs && hubs.hub) ownHub = hubs.hub;
    say(shown === 'servers' ? serversError : streamsError, '');
    latest = reply;
    const live = reply.streams.filter((s) => s.state === 'live').length;
    onLiveCount(live);
    // Redraw only when something changed, so the page stays still for screen readers.
    const text = JSON.stringify([servers, reply.streams.map((s) => [s.name, s.state, s.viewers, s.places, s.started, s.ended])]);
    if (text === lastText) return;
    lastText = text;
    if (shown === 'servers') renderServers(servers || {}, reply.streams);
    else renderStreams(reply);
  }
  const poller = createPoller({
    load,
    intervalMs: kRefreshMs,
    onSessionEnded: () => {
      stopLive();
      onSessionEnded();
    },
    onFailure: (text) => say(shown === 'servers' ? serversError : streamsError, text),
  });

  return {
    // which: 'streams' or 'servers'
    async show(which) {
      poller.stop();
      shown = which;
      lastText = '';
      if (which === 'streams' && !streamsBody.children.length) {
        streamsBody.replaceChildren(el('tr', {}, el('td', { colspan: 11, class: 'empty', text: 'Loading streams…' })));
      }
      poll(!(live && live.connected));
      if (!live) startLive();
      await poller.refresh();
    },
    hide() {
      poller.stop();
      stopLive();
      shown = '';
    },
  };
}

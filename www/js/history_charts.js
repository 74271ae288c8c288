// The Overview's charts of the hub's history (api/history): live streams and viewers, stream
// events, admission decisions, broker messages and bytes, the publisher's backlog and drops,
// drawn with the vendored uPlot and reloaded at the history's own interval while shown. A range
// picker chooses the last 1 h, 6 h or 24 h. Each chart's element carries data-points (the points
// with a sample) and data-latest (the newest sampled values), so the page's state can be read.
import uPlot from '../vendor/uPlot.esm.js';
import * as api from './api.js';
import { byId, el, say } from './dom.js';

const kRanges = ['1h', '6h', '24h'];
const kPalette = ['#1d4ed8', '#b45309', '#166534', '#7c3aed', '#b91c1c', '#0f766e'];

// Each chart: a title, the unit on its axis, and its series (key in the reply, label).
const kCharts = [
  { id: 'streams', title: 'Live streams and viewers', unit: '', series: [
    ['streams_live', 'Live streams'], ['viewers', 'Viewers']] },
  { id: 'events', title: 'Stream events per second', unit: '/s', series: [
    ['events_publish', 'publish'], ['events_play', 'play'], ['events_publish_done', 'publish_done'],
    ['events_play_done', 'play_done'], ['events_done', 'done'], ['events_other', 'other']] },
  { id: 'admission', title: 'Admission decisions per second', unit: '/s', series: [
    ['admission_allowed', 'allowed'], ['admission_redirected', 'redirected'],
    ['admission_refused', 'refused']] },
  { id: 'messages', title: 'Broker messages per second', unit: '/s', series: [
    ['mqtt_messages_in', 'in'], ['mqtt_messages_out', 'out'], ['mqtt_dropped', 'dropped']] },
  { id: 'bytes', title: 'Broker bytes per second', unit: 'B/s', series: [
    ['mqtt_bytes_in', 'in'], ['mqtt_bytes_out', 'out']] },
  { id: 'publisher', title: 'Event publisher', unit: '', series: [
    ['publisher_backlog', 'backlog (events)'], ['publisher_dropped', 'dropped per second']] },
];

function compact(value) {
  if (value == null) return '–';
  const abs = Math.abs(value);
  if (abs >= 1e9) return `${(value / 1e9).toFixed(1)}G`;
  if (abs >= 1e6) return `${(value / 1e6).toFixed(1)}M`;
  if (abs >= 1e3) return `${(value / 1e3).toFixed(1)}k`;
  return Number.isInteger(value) ? String(value) : value.toFixed(2);
}

export function createHistoryCharts({ onSessionEnded }) {
  const holder = byId('history-charts');
  const error = byId('history-error');
  const picker = byId('history-range');
  let range = '1h';
  let timer = 0;
  let shown = false;
  const plots = new Map(); // chart id -> { plot, box }

  for (const button of picker.querySelectorAll('button[data-range]')) {
    button.addEventListener('click', () => choose(button.dataset.range));
  }

  function choose(wanted) {
    if (!kRanges.includes(wanted)) return;
    range = wanted;
    for (const button of picker.querySelectorAll('button[data-range]')) {
      button.setAttribute('aria-pressed', String(button.dataset.range === range));
    }
    load();
  }

  function width(box) {
    return Math.max(240, Math.floor(box.clientWidth || holder.clientWidth || 320));
  }

  function build(chart, data) {
    const box = el('figure', { class: 'chart', id: `chart-${chart.id}`, 'data-chart': chart.id },
      el('figcaption', { class: 'chart-title', text: chart.title }));
    holder.append(box);
    const options = {
      width: width(box),
      height: 180,
      cursor: { drag: { x: false, y: false } },
      legend: { live: true },
      scales: { x: { time: true } },
      axes: [
        { stroke: '#4b5563', grid: { stroke: '#e5e7eb' } },
        { stroke: '#4b5563', grid: { stroke: '#e5e7eb' }, size: 72,
          values: (u, ticks) => ticks.map((v) => compact(v) + (chart.unit ? ` ${chart.unit}` : '')) },
      ],
      series: [
        { label: 'Time' },
        ...chart.series.map(([, label], i) => ({
          label,
          stroke: kPalette[i % kPalette.length],
          width: 2,
          spanGaps: false,
          value: (u, v) => compact(v),
        })),
      ],
    };
    const plot = new uPlot(options, data, box);
    plots.set(chart.id, { plot, box });
  }

  function render(reply) {
    const times = Array.isArray(reply.times) ? reply.times : [];
    const series = reply.series || {};
    for (const chart of kCharts) {
      const data = [times, ...chart.series.map(([key]) => (Array.isArray(series[key]) ? series[key] : []))];
      const existing = plots.get(chart.id);
      if (existing) existing.plot.setData(data);
      else build(chart, data);
      const { box } = plots.get(chart.id);
      let points = 0;
      let latest = null;
      for (let i = times.length - 1; i >= 0; --i) {
        if (data[1][i] == null) continue;
        points += 1;
        if (latest === null) latest = data.slice(1).map((s) => s[i]);
      }
      box.dataset.points = String(points);
      box.dataset.latest = latest ? latest.join(',') : '';
    }
    holder.dataset.range = range;
    holder.dataset.step = String(reply.step ?? '');
  }

  async function load() {
    const wanted = range;
    try {
      const reply = await api.history(wanted);
      if (!shown || wanted !== range) return;
      render(reply);
      say(error, '');
      // Reload at the pace new samples arrive (the history's interval), at most once a second.
      clearTimeout(timer);
      timer = setTimeout(load, Math.max(1, Number(reply.interval) || 10) * 1000);
    } catch (failure) {
      if (api.isSessionGone(failure)) return onSessionEnded();
      say(error, `History: ${api.errorText(failure)}`);
      clearTimeout(timer);
      if (shown) timer = setTimeout(load, 10_000);
    }
  }

  function resize() {
    for (const { plot, box } of plots.values()) plot.setSize({ width: width(box), height: 180 });
  }
  window.addEventListener('resize', () => {
    if (shown) resize();
  });

  return {
    async show() {
      shown = true;
      clearTimeout(timer);
      await load();
      resize();
    },
    hide() {
      shown = false;
      clearTimeout(timer);
    },
  };
}

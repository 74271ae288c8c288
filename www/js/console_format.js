// Shared wording of the console views: times, durations and counts as an operator reads them.

export const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// "12:04:31" for a time in seconds since the epoch; empty for 0.
export function clockTime(seconds) {
  if (!seconds) return '';
  return new Date(seconds * 1000).toLocaleTimeString([], { hour12: false });
}

// "2026-12-31 23:59" in local time, or with withSeconds "2026-12-31 23:59:08"; for 0, the given
// text.
export function dateTime(seconds, none = '', withSeconds = false) {
  if (!seconds) return none;
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  const minutes = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  return withSeconds ? `${minutes}:${two(d.getSeconds())}` : minutes;
}

// Whether a row matches a search: some text it shows (texts, as the cells show them) holds every
// word of the search, letter case aside. A row is found by what it shows, never by a field it
// does not.
export function matchesShown(texts, search) {
  const words = search.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return true;
  const shown = texts.map((text) => String(text ?? '').toLowerCase());
  return words.every((word) => shown.some((text) => text.includes(word)));
}

// "3 min 20 s", "2 h 5 min", "4 d 1 h" for a span in seconds.
export function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

// "1.2 Mbit/s" for bits per second.
export function rate(bits) {
  const b = Number(bits) || 0;
  if (b >= 1e6) return `${(b / 1e6).toFixed(1)} Mbit/s`;
  if (b >= 1e3) return `${(b / 1e3).toFixed(0)} kbit/s`;
  return `${b} bit/s`;
}

// "2026-12-31 23:59" in local time; for 0, the given text.
export function dateTimeText(seconds, none = '') {
  if (!seconds) return none;
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

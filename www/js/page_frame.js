// What surrounds every view, on the page's one thread: the stale state (while the hub cannot be
// reached, every figure is greyed and marked stale, with the time of the hub's last answer), the
// browser tab's title with the live stream count and the section, and the section menu, which on
// a phone scrolls sideways: it keeps the current section in sight and marks the side where more
// sections are.
import * as api from './api.js';
import { byId } from './dom.js';
import { clockTime } from './console_format.js';
import { createPoller } from './poller.js';

// How often the title's live count is read when no view has told it meanwhile; the same look
// notices a hub that went away on a page that polls nothing of its own.
const kLivePollMs = 5000;
const kProduct = 'VeltraneCluster';

export function createPageFrame({ onSessionEnded }) {
  const banner = byId('hub-stale');
  const nav = byId('sections');
  let section = '';
  let live = null;  // the live stream count last read, or null before the first
  let toldAt = 0;

  function drawTitle() {
    if (!section) {
      document.title = kProduct;
      return;
    }
    const parts = [];
    if (!api.hubReachable()) parts.push('Stale');
    if (live !== null) parts.push(`${live} live`);
    parts.push(section, kProduct);
    document.title = parts.join(' · ');
  }

  function drawReach(reachable) {
    document.body.dataset.hub = reachable ? 'reachable' : 'unreachable';
    if (reachable) {
      banner.hidden = true;
      banner.textContent = '';
    } else {
      const last = api.lastAnswerAt();
      banner.textContent = last
        ? `The hub cannot be reached. Every figure on this page is stale: it shows the hub as it was at ${clockTime(last / 1000)}, its last answer.`
        : 'The hub cannot be reached. Nothing on this page is current.';
      banner.hidden = false;
    }
    drawTitle();
  }
  api.onReachabilityChange(drawReach);

  // Other failures leave the count as it was.
  const livePoller = createPoller({
    async load() {
      if (Date.now() - toldAt < kLivePollMs - 100) return;
      const reply = await api.liveCount();
      if (typeof reply.live === 'number') live = reply.live;
      drawTitle();
    },
    intervalMs: kLivePollMs,
    onSessionEnded,
  });

  // The section menu: which sides have more links out of sight.
  function drawMore() {
    const left = nav.scrollLeft > 1;
    const right = nav.scrollLeft + nav.clientWidth < nav.scrollWidth - 1;
    nav.dataset.more = left && right ? 'both' : left ? 'left' : right ? 'right' : '';
  }
  nav.addEventListener('scroll', drawMore, { passive: true });
  window.addEventListener('resize', drawMore);

  return {
    // name: the section's title, or '' on the login page.
    showSection(name, link) {
      section = name;
      drawTitle();
      // The current section's link in the middle of the menu (the ends stay at the ends), moved
      // sideways only, so the page itself does not scroll.
      if (link) nav.scrollLeft = link.offsetLeft - nav.offsetLeft - (nav.clientWidth - link.offsetWidth) / 2;
      drawMore();
    },
    // A view that read the live count tells it here, so the title follows at once.
    setLive(count) {
      live = count;
      toldAt = Date.now();
      drawTitle();
    },
    start() {
      toldAt = 0;
      livePoller.start();
    },
    stop() {
      livePoller.stop();
      live = null;
      section = '';
      drawTitle();
    },
  };
}

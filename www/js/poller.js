// A view's refresh loop, on the page's one thread: load() at once and every intervalMs while the
// view is shown. A failure of load() that is the end of the login session (401) stops the loop
// and calls onSessionEnded; any other goes to onFailure with its text, or '' while the hub cannot
// be reached (the page's banner says so, once for every view).
import * as api from './api.js';

export function createPoller({ load, intervalMs, onSessionEnded, onFailure = () => {} }) {
  let timer = 0;

  async function run() {
    try {
      await load();
    } catch (failure) {
      if (api.isSessionGone(failure)) {
        stop();
        onSessionEnded();
        return;
      }
      onFailure(api.isUnreachable(failure) ? '' : api.errorText(failure));
    }
  }

  function stop() {
    clearInterval(timer);
    timer = 0;
  }

  return {
    // Starts (or restarts) the loop with a load at once (unless loadNow is false); resolves once
    // that load has ended.
    start(loadNow = true) {
      stop();
      timer = setInterval(run, intervalMs);
      return loadNow ? run() : Promise.resolve();
    },
    stop,
    // One load now, outside the interval (after an action, or for a view that polls no more).
    refresh: run,
    get polling() {
      return timer !== 0;
    },
  };
}

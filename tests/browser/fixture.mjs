// The set-up the console's browser tests share: the real executable, headless Chromium and a
// real RTMP media server posting its callbacks to it, started before the file's tests and
// stopped after them (the server must end cleanly), and screenshots into VELTRANE_SCREENSHOT_DIR
// when it is set.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startMediaServer } from './media_chain.mjs';
import { startServer } from '../support/server.mjs';

const screenshotDir = process.env.VELTRANE_SCREENSHOT_DIR;

// Options as startServer's, and media: false for no media server. The returned object's server,
// browser and media are set once the file's tests run.
export function useHubWithMediaServer(options) {
  const fixture = {
    server: null,
    browser: null,
    media: null,
    async snap(page, name) {
      if (screenshotDir) await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
    },
  };
  before(async () => {
    fixture.server = await startServer(options);
    fixture.browser = await launchBrowser();
    if (options?.media !== false) fixture.media = await startMediaServer(fixture.server.url);
    if (screenshotDir) await mkdir(screenshotDir, { recursive: true });
  });
  after(async () => {
    await fixture.media?.stop();
    await fixture.browser?.close();
    const problems = (await fixture.server?.stop()) ?? [];
    assert.deepEqual(problems, [], `server output:\n${fixture.server?.output()}`);
  });
  return fixture;
}

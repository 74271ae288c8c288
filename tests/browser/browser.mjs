// Headless Chromium from Debian, driven by playwright-core (whose own browser download cannot work
// here), with a new empty profile folder for every run; and what every browser test does with it:
// a fresh tab per test, signing in.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const kChromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// ignoreHTTPSErrors: accept the test CA's server certificates (the HTTPS listener's tests).
export async function launchBrowser({ ignoreHTTPSErrors = false } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'veltrane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VELTRANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    ignoreHTTPSErrors,
    args: kChromiumArgs,
    viewport: { width: 1024, height: 720 },
  });
  return {
    context,
    // A new tab without the cookies of earlier tests, closed when test t ends; a script error
    // or a refusal by the page's Content-Security-Policy fails t.
    async tab(t, { viewport = { width: 1024, height: 720 }, timeoutMs = 30_000 } = {}) {
      await context.clearCookies();
      const page = await context.newPage();
      page.setDefaultTimeout(timeoutMs);
      await page.setViewportSize(viewport);
      const scriptErrors = [];
      page.on('pageerror', (error) => scriptErrors.push(error.message));
      // Whatever the page's policy refuses (a worker, a script) is a fault of the page too.
      page.on('console', (message) => {
        if (message.type() === 'error' && message.text().includes('Content Security Policy')) {
          scriptErrors.push(message.text());
        }
      });
      t.after(async () => {
        await page.close();
        assert.deepEqual(scriptErrors, [], 'script errors on the page');
      });
      return page;
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Fills in and sends the login form of a page showing it.
export async function signIn(page, user, password) {
  await page.fill('#login-user', user);
  await page.fill('#login-password', password);
  await page.click('#login-form button[type=submit]');
}

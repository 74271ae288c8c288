// Headless Chromium from Debian, driven by playwright-core (whose own browser download cannot work
// here), with a new empty profile folder for every run.
import { chromium } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const kChromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'veltrane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.VELTRANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: kChromiumArgs,
    viewport: { width: 1024, height: 720 },
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens url in page, signs in as the administrator with password and waits for the Overview,
// the page a signed-in user lands on.
export async function signInAsAdmin(page, url, password) {
  await page.goto(url);
  await page.fill('#login-user', 'admin');
  await page.fill('#login-password', password);
  await page.click('#login-form button[type=submit]');
  await page.locator('#overview-view').waitFor();
}

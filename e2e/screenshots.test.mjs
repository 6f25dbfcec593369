// Screenshots of the dashboard with the stand-in's demo data, one per theme, for a human to look at
// (e2e/artifacts/, not committed). The checks only make sure the picture shows a working page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, launchBrowser, saveScreenshot, startTestStack, waitFor } from './support.mjs';

let stack;
let browser;

before(async () => {
  stack = await startTestStack('screenshots', { demo: true });
  await stack.standin.reset({ demo: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

for (const theme of ['dark', 'light']) {
  test(`DashboardWithDemoData${theme === 'dark' ? 'Dark' : 'Light'}`, async () => {
    const context = await browser.newContext({ colorScheme: theme, viewport: { width: 1366, height: 860 } });
    try {
      const page = await context.newPage();
      await page.goto(stack.url);
      await page.locator('#sessions-list .session-item.active').waitFor();
      await page.locator('#activity-list .activity-item').first().waitFor();
      await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'));
      await waitFor(() => page.evaluate(() => document.fonts.check('16px bootstrap-icons')), { message: 'icon font' });
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), theme);
      await saveScreenshot(page, `dashboard-${theme}.png`);

      await page.click('#status-dot');
      await page.locator('.popover .popover-body').waitFor();
      await waitFor(() => page.evaluate(() => getComputedStyle(document.querySelector('.popover')).opacity === '1'));
      await saveScreenshot(page, `status-popover-${theme}.png`);
      await page.click('#stat-sessions');

      await page.getByRole('tab', { name: 'API Docs' }).click();
      await page.locator('#apiDocsAccordion .accordion-button').first().click();
      await page.locator('#apiGroup0.show').waitFor();
      await saveScreenshot(page, `api-docs-${theme}.png`);

      await page.getByRole('tab', { name: 'Integration Guide' }).click();
      await page.locator('#tab-guide.active.show').waitFor();
      await saveScreenshot(page, `guide-${theme}.png`);

      // the live view showing a frame (the worker's canvas in this browser)
      await page.getByRole('tab', { name: 'Sessions' }).click();
      await page.click('#live-toggle');
      await waitFor(() => page.evaluate(() => Number(document.getElementById('live-frame')?.dataset.frameSeq) > 1), { message: 'frames shown' });
      await page.locator('#live-view').screenshot({ path: path.join(artifactsDir, `live-view-${theme}.png`) });
      await page.click('#live-toggle');
    } finally {
      await context.close();
    }
  });
}

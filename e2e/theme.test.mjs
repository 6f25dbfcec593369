// Colour theme: the early script, the stored choice and its toggle, and theme messages from an
// embedding frame (acted on only when the parent posts them).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, startTestStack, waitFor, waitForText } from './support.mjs';

let stack;
let browser;

before(async () => {
  stack = await startTestStack('theme');
  await stack.standin.setState({ sessions: [{ browser_id: 'alpha', pages: [] }], activity: [] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function withContext(options, body) {
  const context = await browser.newContext(options);
  try {
    return await body(context);
  } finally {
    await context.close();
  }
}

const themeOf = (target) => target.evaluate(() => document.documentElement.getAttribute('data-bs-theme'));
const glyphOf = (target) => target.locator('#themeToggle i').getAttribute('class');
const customProperty = (target, name) =>
  target.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);

// Ends once the dashboard script's start-up is done (its first refresh has rendered).
const dashboardStarted = (target) => waitForText(target, '#selected-session-display', '(alpha)');

describe('TopLevelTheme', () => {
  const rows = [
    { name: 'PrefersLight', colorScheme: 'light', want: 'light' },
    { name: 'PrefersDark', colorScheme: 'dark', want: 'dark' },
    { name: 'NoMediaQueries', colorScheme: 'light', init: () => { window.matchMedia = undefined; }, want: 'dark' },
    {
      name: 'MediaQueryThrows',
      colorScheme: 'light',
      init: () => { window.matchMedia = () => { throw new Error('not here'); }; },
      want: 'dark',
    },
  ];
  for (const row of rows) {
    test(`EarlyScriptPicksTheTheme${row.name}`, () =>
      withContext({ colorScheme: row.colorScheme }, async (context) => {
        if (row.init) await context.addInitScript(row.init);
        const page = await context.newPage();
        await page.goto(stack.url);
        await dashboardStarted(page);
        assert.equal(await themeOf(page), row.want);
        assert.equal(await glyphOf(page), row.want === 'dark' ? 'bi bi-sun-fill' : 'bi bi-moon-fill');
        assert.equal(await page.locator('#themeToggle').isVisible(), true);
      }));
  }

  test('StoredThemeIsAppliedAndFollowsTheToggle', () =>
    withContext({ colorScheme: 'dark' }, async (context) => {
      const page = await context.newPage();
      await page.goto(stack.url);
      await page.evaluate(() => localStorage.setItem('vorn_browser_theme', 'light'));
      await page.reload();
      await dashboardStarted(page);
      assert.equal(await themeOf(page), 'light');
      assert.equal(await glyphOf(page), 'bi bi-moon-fill');

      const stored = () => page.evaluate(() => localStorage.getItem('vorn_browser_theme'));
      await page.click('#themeToggle');
      assert.deepEqual([await themeOf(page), await stored(), await glyphOf(page)], ['dark', 'dark', 'bi bi-sun-fill']);
      await page.click('#themeToggle');
      assert.deepEqual([await themeOf(page), await stored(), await glyphOf(page)], ['light', 'light', 'bi bi-moon-fill']);

      await page.reload();
      await dashboardStarted(page);
      assert.equal(await themeOf(page), 'light');
    }));

  test('UnknownStoredThemeIsAppliedUnchangedAndToggledToDark', () =>
    withContext({ colorScheme: 'light' }, async (context) => {
      const page = await context.newPage();
      await page.goto(stack.url);
      await page.evaluate(() => localStorage.setItem('vorn_browser_theme', 'sepia'));
      await page.reload();
      await dashboardStarted(page);
      assert.equal(await themeOf(page), 'sepia');
      assert.equal(await glyphOf(page), 'bi bi-moon-fill');
      await page.click('#themeToggle');
      assert.equal(await themeOf(page), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn_browser_theme')), 'dark');
    }));

  test('TopLevelPagePostsNoReadyMessageAndIgnoresItsOwnThemeMessages', () =>
    withContext({ colorScheme: 'dark' }, async (context) => {
      await context.addInitScript(() => {
        window.__messages = [];
        window.addEventListener('message', (e) => window.__messages.push(e.data));
      });
      const page = await context.newPage();
      await page.goto(stack.url);
      await dashboardStarted(page);
      await page.evaluate(() => {
        window.postMessage({ type: 'vorn:theme', mode: 'light', vars: { '--own': '1' } }, '*');
        window.postMessage({ type: 'marker' }, '*');
      });
      await waitFor(() => page.evaluate(() => window.__messages.some((m) => m && m.type === 'marker')));
      const types = await page.evaluate(() => window.__messages.map((m) => m && m.type));
      assert.deepEqual(types, ['vorn:theme', 'marker'], 'no vorn:theme-ready at top level');
      assert.equal(await themeOf(page), 'dark');
      assert.equal(await customProperty(page, '--own'), '');
    }));
});

describe('FramedTheme', () => {
  // The host page is about:blank, so the dashboard frame is cross-origin to it, as on the platform.
  async function openHost(context, { blockDashboardScript = false } = {}) {
    const page = await context.newPage();
    if (blockDashboardScript) await page.route('**/js/dashboard.js', (route) => route.abort());
    await page.setContent(`
      <script>
        window.received = [];
        window.addEventListener('message', (e) => window.received.push(e.data && e.data.type));
      </script>
      <iframe id="dash" src="${stack.url}" style="width: 1200px; height: 700px"></iframe>
      <iframe id="other" srcdoc="<p>another frame</p>"></iframe>`);
    const frame = await (await page.$('#dash')).contentFrame();
    await frame.waitForLoadState('load');
    const post = (message) =>
      page.evaluate((m) => document.getElementById('dash').contentWindow.postMessage(m, '*'), message);
    // A message from the parent that only sets a marker property: once it has been applied, every
    // message posted before it has been handled too.
    let markers = 0;
    const settle = async () => {
      markers += 1;
      const value = String(markers);
      await post({ type: 'vorn:theme', vars: { '--marker': value } });
      await waitFor(async () => (await customProperty(frame, '--marker')) === value, { message: 'marker' });
    };
    return { page, frame, post, settle };
  }

  test('FrameGetsNoButtonAndTheReadyMessageTwice', () =>
    withContext({ colorScheme: 'dark' }, async (context) => {
      // a stored choice is for top-level use only
      const top = await context.newPage();
      await top.goto(stack.url);
      await top.evaluate(() => localStorage.setItem('vorn_browser_theme', 'light'));
      await top.close();

      const { page, frame, settle } = await openHost(context);
      await dashboardStarted(frame);
      await waitFor(() => page.evaluate(() => window.received.length >= 2), { message: 'two ready messages' });
      assert.deepEqual(await page.evaluate(() => window.received), ['vorn:theme-ready', 'vorn:theme-ready']);
      assert.equal(await frame.locator('#themeToggle').isVisible(), false);
      assert.match(await frame.locator('#themeToggle').getAttribute('class'), /\bd-none\b/);
      assert.equal(await themeOf(frame), 'dark');
    }));

  test('ParentThemeMessagesSetModeAndDashedVariablesOnly', () =>
    withContext({ colorScheme: 'dark' }, async (context) => {
      const { frame, post, settle } = await openHost(context);
      await dashboardStarted(frame);

      await post({ type: 'vorn:theme', mode: 'light', vars: { '--vorn-accent': '#ff0000', color: 'red' } });
      await settle();
      assert.equal(await themeOf(frame), 'light');
      assert.equal(await customProperty(frame, '--vorn-accent'), '#ff0000');
      assert.equal(await frame.evaluate(() => document.documentElement.style.color), '');
      assert.equal(await glyphOf(frame), 'bi bi-moon-fill');

      // any non-empty mode text is taken by the dashboard script
      await post({ type: 'vorn:theme', mode: 'sepia' });
      await settle();
      assert.equal(await themeOf(frame), 'sepia');

      await post({ type: 'vorn:theme', mode: 'dark' });
      await settle();
      assert.equal(await themeOf(frame), 'dark');
      assert.equal(await glyphOf(frame), 'bi bi-sun-fill');
    }));

  test('MessagesNotFromTheParentOrNotThemeMessagesChangeNothing', () =>
    withContext({ colorScheme: 'dark' }, async (context) => {
      const { page, frame, post, settle } = await openHost(context);
      await dashboardStarted(frame);
      const forged = { type: 'vorn:theme', mode: 'light', vars: { '--forged': '1' } };

      await page.evaluate((m) => {
        const other = document.getElementById('other').contentWindow;
        other.eval(`parent.frames[0].postMessage(${JSON.stringify(m)}, '*')`);
      }, forged);
      await frame.evaluate((m) => window.postMessage(m, '*'), forged);
      await post(null);
      await post({ type: 'vorn:other', mode: 'light', vars: { '--forged': '1' } });
      await settle();

      assert.equal(await themeOf(frame), 'dark');
      assert.equal(await customProperty(frame, '--forged'), '');
    }));

  test('ThemeSyncReceiverOnItsOwnTakesOnlyDarkOrLight', () =>
    withContext({ colorScheme: 'dark' }, async (context) => {
      const { page, frame, post, settle } = await openHost(context, { blockDashboardScript: true });
      await settle();
      await waitFor(() => page.evaluate(() => window.received.length >= 1), { message: 'a ready message' });
      // the receiver's ready message only: the dashboard script did not load
      assert.deepEqual(await page.evaluate(() => window.received), ['vorn:theme-ready']);

      await post({ type: 'vorn:theme', mode: 'sepia', vars: { '--a': '1', plain: '2' } });
      await settle();
      assert.equal(await themeOf(frame), 'dark');
      assert.equal(await customProperty(frame, '--a'), '1');
      assert.equal(await customProperty(frame, 'plain'), '');

      await post({ type: 'vorn:theme', mode: 'light' });
      await settle();
      assert.equal(await themeOf(frame), 'light');
    }));
});

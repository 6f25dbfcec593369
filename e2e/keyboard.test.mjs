// The dashboard by keyboard: where the focus is after each action, the connection-status popover, the skip
// link, the toggles' states, and what comes into view when the action leads there.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { actAndWaitForCall, artifactsDir, browserSuite, countAnswers, countFetches, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }, { page_id: 'p-2' }] },
  { browser_id: 'beta', pages: [{ page_id: 'q-1' }] },
];
const LONG_ARGS = 'url=https://example.com/a/rather/long/path/that/goes/on?with=query&and=more&still=more';
const ACTIVITY = [{ browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: 'navigate', args_summary: LONG_ARGS }];

const suite = browserSuite('keyboard', {
  contextOptions: { viewport: { width: 1280, height: 860 } },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY }),
});

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body ? 'body' : a.id || a.className;
});

async function openPage(hash = '', { before = async () => {} } = {}) {
  const page = await suite.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await before(page);
  await page.goto(suite.stack.url + hash);
  await page.locator('#sessions-list .session-item.active').waitFor();
  await page.locator('#activity-list .activity-item').first().waitFor();
  await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'), { message: 'connected' });
  return page;
}

async function showTool(page, name) {
  await page.evaluate((n) => (window.location.hash = '#tab=tools&tool=' + n), name);
  await page.locator(`#tool-form .tool-form-name:text-is("${name}")`).waitFor();
}

/** Presses `key` and waits for the newest history entry to be a new one (the call ended). */
async function pressAndWaitForCall(page, key) {
  await actAndWaitForCall(page, () => page.keyboard.press(key));
}

const confirmShown = (page) =>
  waitFor(() => page.evaluate(() => document.activeElement.id === 'tool-confirm-cancel'), { message: 'the confirmation' });
// the dialog is hidden, then its backdrop fades, and only then does it hand the focus back
const confirmHidden = (page) => page.locator('#tool-confirm').waitFor({ state: 'hidden' });
const focusReturns = (page, id) => waitFor(async () => (await focused(page)) === id, { message: 'the focus back on ' + id });

describe('Focus', () => {
  test('SkipLinkLeadsToTheTabsAndRefreshKeepsItsFocus', async () => {
    const answers = { count: null };
    const page = await openPage('', { before: async (p) => (answers.count = await countAnswers(p)) });
    const hash = await page.evaluate(() => window.location.hash);
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'skip-link visually-hidden-focusable');
    assert.equal(await page.locator('.skip-link').isVisible(), true);
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'main-content');
    assert.equal(await page.evaluate(() => window.location.hash), hash); // the view state's hash is untouched
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab');

    // the refresh button is disabled while a refresh runs, which drops its focus: it comes back
    await page.focus('#refreshBtn');
    for (const trigger of ['Enter', 'timer']) {
      const before = await answers.count('browser_get_activity');
      if (trigger === 'Enter') await page.keyboard.press('Enter');
      await waitFor(async () => (await answers.count('browser_get_activity')) > before, { timeout: 8000, message: 'a refresh by ' + trigger });
      await waitFor(() => page.isEnabled('#refreshBtn'), { message: 'the button enabled again' });
      assert.equal(await focused(page), 'refreshBtn', trigger);
    }
    assert.deepEqual(page.errors, []);
  });

  test('RunRunAgainAndTheDestructiveConfirmationKeepTheFocus', async () => {
    const page = await openPage();
    await showTool(page, 'content_kinds');
    await page.focus('#tool-run');
    await pressAndWaitForCall(page, 'Enter');
    assert.equal(await focused(page), 'tool-run');
    // Run again: its result is replaced, and the focus goes to the new one's Run again
    await page.focus('#tool-run-again');
    await pressAndWaitForCall(page, 'Enter');
    assert.equal(await focused(page), 'tool-run-again');

    // the confirmation gives the focus back to whatever opened it: Escape, the close button, and Run
    await showTool(page, 'browser_close');
    await page.fill('#tool-form [name="browser_id"]', 'beta');
    await page.focus('#tool-run');
    await page.keyboard.press('Enter');
    await confirmShown(page);
    await page.keyboard.press('Escape');
    await confirmHidden(page);
    await focusReturns(page, 'tool-run');

    await page.keyboard.press('Enter');
    await confirmShown(page);
    await page.keyboard.press('Tab'); // Cancel, then Run
    assert.equal(await focused(page), 'tool-confirm-run');
    await pressAndWaitForCall(page, 'Enter');
    await confirmHidden(page);
    await focusReturns(page, 'tool-run');

    // Run again of a destructive call asks again; Escape returns to it
    await page.focus('#tool-run-again');
    await page.keyboard.press('Enter');
    await confirmShown(page);
    await page.keyboard.press('Escape');
    await confirmHidden(page);
    await focusReturns(page, 'tool-run-again');
    assert.deepEqual(page.errors, []);
  });

  test('RetryHandsItsFocusOnWhenItGoes', async () => {
    const mcp = suite.stack.standin;
    await mcp.mcp({ fail: 'html' });
    const page = await openPage();
    // in the Actions menu: Retry becomes "Loading…" and then the tools; the focus stays in the menu
    await page.focus('#session-actions');
    await page.keyboard.press('Enter');
    const retry = page.locator('#session-actions-menu .session-actions-retry');
    await retry.waitFor();
    await mcp.mcp({ fail: null });
    await retry.focus();
    await page.keyboard.press('Enter');
    await page.locator('#session-actions-menu .session-action').first().waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement.matches('#session-actions-menu .dropdown-item')), { message: 'the focus in the menu' });
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), 'session-actions');

    // in the Tools tab: Retry hides once the list comes, and Refresh takes its focus
    await mcp.mcp({ fail: 'html' });
    const tools = await suite.context.newPage();
    await tools.goto(suite.stack.url + '#tab=tools');
    await tools.locator('#tools-retry').waitFor();
    await mcp.mcp({ fail: null });
    await tools.focus('#tools-retry');
    await tools.keyboard.press('Enter');
    await tools.locator('#tools-list .tool-item').first().waitFor();
    await waitFor(async () => (await focused(tools)) === 'tools-refresh', { message: 'the focus on Refresh' });
    assert.deepEqual(page.errors, []);
  });

  test('TheActionsForSelectedDialogKeepsTheFocusAndGivesItBack', async () => {
    const page = await openPage();
    await page.click('#sessions-select-all');
    await waitFor(() => page.isEnabled('#sessions-bulk-actions'), { message: 'bulk actions enabled' });
    const open = async (tool) => {
      await page.focus('#sessions-bulk-actions');
      await page.keyboard.press('Enter');
      const item = page.locator(`#sessions-bulk-actions-menu .bulk-action[data-tool-name="${tool}"]`);
      await item.waitFor();
      await item.focus();
      await page.keyboard.press('Enter');
      await page.locator('#bulk-dialog').waitFor({ state: 'visible' });
      await waitFor(() => page.evaluate(() => document.getElementById('bulk-dialog').contains(document.activeElement)), { message: 'the focus in the dialog' });
    };
    // Escape: back to the menu's button
    await open('page_navigate');
    await page.keyboard.press('Escape');
    await page.locator('#bulk-dialog').waitFor({ state: 'hidden' });
    await focusReturns(page, 'sessions-bulk-actions');

    // a destructive tool: Run, the question, Run there; the calls run with the focus on Cancel or Close
    await open('browser_close');
    await page.focus('#bulk-run');
    await page.keyboard.press('Enter');
    await page.locator('#bulk-confirm').waitFor({ state: 'visible' });
    await page.focus('#bulk-confirm-run');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.textContent('#bulk-summary')).startsWith('Done'), { message: 'every call ended' });
    await focusReturns(page, 'bulk-close');
    await page.keyboard.press('Enter');
    await page.locator('#bulk-dialog').waitFor({ state: 'hidden' });
    // the closed sessions took the selection with them: the button is off, so the filter box takes the focus
    await waitFor(async () => ['sessions-bulk-actions', 'session-search'].includes(await focused(page)), { message: 'the focus back in the card' });
    assert.deepEqual(page.errors, []);
  });

  test('EscapeClosesTheHelpAndArgumentsOpenInPlace', async () => {
    const page = await openPage();
    await page.focus('#keyboard-help-toggle');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#keyboard-help').isVisible(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#keyboard-help').isVisible(), false);
    assert.equal(await page.getAttribute('#keyboard-help-toggle', 'aria-expanded'), 'false');
    assert.equal(await focused(page), 'keyboard-help-toggle');

    const args = page.locator('#activity-list .activity-args');
    assert.equal(await args.textContent(), LONG_ARGS.slice(0, 50) + '...');
    await args.focus();
    for (const [key, expanded, text] of [['Enter', 'true', LONG_ARGS], [' ', 'false', LONG_ARGS.slice(0, 50) + '...']]) {
      await page.keyboard.press(key);
      assert.equal(await args.getAttribute('aria-expanded'), expanded, key);
      assert.equal(await args.textContent(), text, key);
    }
    await args.click(); // a tap
    assert.equal(await args.textContent(), LONG_ARGS);
    // the whole text stays readable on a narrow screen: it wraps instead of being cut
    await page.setViewportSize({ width: 390, height: 844 });
    assert.equal(await args.evaluate((e) => e.scrollWidth <= e.clientWidth), true);
    assert.deepEqual(page.errors, []);
  });
});

describe('StatusPopover', () => {
  test('ANamedButtonOpensItRecheckIsReachableAndEscapeCloses', async () => {
    let healthCount;
    const page = await openPage('', { before: async (p) => (healthCount = await countFetches(p)) });
    const dot = page.getByRole('button', { name: 'Connection status' });
    assert.equal(await dot.count(), 1);
    assert.equal(await dot.getAttribute('aria-expanded'), 'false');
    await dot.focus();
    await page.keyboard.press('Enter');
    await page.locator('.popover .status-popover-recheck').waitFor();
    assert.equal(await dot.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.getByRole('dialog', { name: 'Connection status' }).count(), 1);

    // the next Tab stop is "Recheck now"; it checks at once, closes the popover and the focus is the dot's
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'status-popover-recheck');
    const before = await healthCount('/health');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await healthCount('/health')) > before, { message: 'a check' });
    await page.locator('.popover').waitFor({ state: 'detached' });
    assert.equal(await focused(page), 'status-dot');
    assert.equal(await dot.getAttribute('aria-expanded'), 'false');

    // Space opens it too; Escape closes it from the dot and from inside
    for (const from of ['dot', 'inside']) {
      await page.keyboard.press(' ');
      await page.locator('.popover .status-popover-recheck').waitFor();
      if (from === 'inside') await page.keyboard.press('Tab');
      await page.keyboard.press('Escape');
      await page.locator('.popover').waitFor({ state: 'detached' });
      assert.equal(await focused(page), 'status-dot', from);
    }
    assert.deepEqual(page.errors, []);
  });
});

describe('States', () => {
  test('TogglesSayWhetherTheyArePressed', async () => {
    const page = await openPage();
    const theme = page.locator('#themeToggle');
    assert.equal(await theme.getAttribute('aria-label'), 'Dark theme');
    const dark = await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme') === 'dark');
    assert.equal(await theme.getAttribute('aria-pressed'), String(dark));
    await theme.click();
    assert.equal(await theme.getAttribute('aria-pressed'), String(!dark));

    await page.click('#sessions-view-wall');
    assert.deepEqual(
      [await page.getAttribute('#sessions-view-list', 'aria-pressed'), await page.getAttribute('#sessions-view-wall', 'aria-pressed')],
      ['false', 'true'],
    );
    assert.equal(await page.getByRole('group', { name: 'Browser sessions, as thumbnails' }).count(), 1);
  });

  test('AnEmptyListIsNoListbox', async () => {
    await suite.stack.standin.setState({ sessions: [], activity: [] });
    const page = await suite.context.newPage();
    await page.goto(suite.stack.url);
    await waitForText(page, '#sessions-list .empty-state p', 'No active sessions');
    await waitFor(async () => (await page.getAttribute('#sessions-list', 'role')) === null, { message: 'no role' });
    await suite.stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY });
    await page.click('#refreshBtn');
    await page.locator('#sessions-list .session-item').first().waitFor();
    await waitFor(async () => (await page.getAttribute('#sessions-list', 'role')) === 'listbox', { message: 'the listbox' });
    assert.equal(await page.getByRole('listbox', { name: 'Browser sessions' }).count(), 1);
  });
});

describe('IntoView', () => {
  const liveViewInView = (page) =>
    waitFor(() => page.evaluate(() => {
      const rect = document.getElementById('live-view').getBoundingClientRect();
      return rect.top >= 0 && rect.top < window.innerHeight && rect.bottom <= window.innerHeight + 1;
    }), { message: 'the live view in view' });

  test('StartAndALiveLinkBringTheLiveViewIntoView', async () => {
    const page = await openPage();
    assert.equal(await page.evaluate(() => document.getElementById('live-view').getBoundingClientRect().bottom > window.innerHeight), true);
    await page.focus('#live-toggle');
    await page.keyboard.press('Enter');
    await liveViewInView(page);
    assert.equal(await focused(page), 'live-toggle');

    const linked = await suite.context.newPage();
    await linked.goto(suite.stack.url + '#session=alpha&page=p-1&live=1');
    await liveViewInView(linked);
  });

  // The icon font may come after the first listing (it does on a loaded machine); it must not move the
  // cards either. Its glyphs' line boxes may differ by a pixel from the fallback's: that much is allowed.
  test('TheFirstListingAndALateIconFontMoveNothingOnScreen', async () => {
    // lists short, and long enough to reach their full heights
    const full = {
      sessions: [...SESSIONS, ...Array.from({ length: 8 }, (_, i) => ({ browser_id: 'more-' + i, pages: [{ page_id: 'm-' + i }] }))],
      activity: Array.from({ length: 40 }, (_, i) => ({ ...ACTIVITY[0], timestamp: ACTIVITY[0].timestamp + i * 1000 })),
    };
    const short = { sessions: SESSIONS, activity: ACTIVITY };
    const viewports = [{ width: 1280, height: 860 }, { width: 1024, height: 768 }, { width: 900, height: 768 }, { width: 390, height: 844 }];
    for (const [viewport, listed] of viewports.flatMap((viewport) => [[viewport, short], [viewport, full]])) {
      await suite.stack.standin.setState(listed);
      const page = await openPage('', {
        before: async (p) => {
          await p.setViewportSize(viewport);
          await p.route('**/fonts/**', async (route) => {
            await new Promise((resolve) => setTimeout(resolve, 500));
            await route.continue();
          });
          await p.addInitScript(() => {
            window.__moved = [];
            new PerformanceObserver((list) => {
              for (const entry of list.getEntries()) {
                for (const source of entry.sources) {
                  if (Math.abs(source.previousRect.y - source.currentRect.y) > 1) {
                    window.__moved.push((source.node?.id || source.node?.className || '?') + ' ' + source.previousRect.y + ' -> ' + source.currentRect.y);
                  }
                }
              }
            }).observe({ type: 'layout-shift', buffered: true });
          });
        },
      });
      await waitFor(() => page.evaluate(() => document.fonts.status === 'loaded' && document.fonts.check('16px bootstrap-icons')), { message: 'the icon font' });
      // the font's layout is done once two frames have been drawn with it
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.deepEqual(await page.evaluate(() => window.__moved), [], viewport.width + ' px, ' + listed.sessions.length + ' sessions');
    }
  });

  test('APickedToolsFormComesIntoViewOnANarrowScreen', async () => {
    const page = await openPage();
    await page.setViewportSize({ width: 390, height: 844 });
    // the tabs and the sessions come before the statistics
    const top = (selector) => page.locator(selector).evaluate((e) => e.getBoundingClientRect().top);
    assert.ok((await top('[role="tablist"]')) < (await top('#stat-sessions')));
    assert.ok((await top('#sessions-list')) < (await top('#stat-sessions')));
    await page.evaluate(() => (window.location.hash = '#tab=tools'));
    const item = page.locator('#tools-list .tool-item[data-tool-name="form_kinds"]');
    await item.click();
    await waitFor(() => page.evaluate(() => {
      const rect = document.getElementById('tool-form').getBoundingClientRect();
      return rect.top >= 0 && rect.top < window.innerHeight;
    }), { message: 'the form in view' });
  });
});

// Pictures of the focus ring for a human to look at (e2e/artifacts/): the selected session, a tab, a button.
describe('FocusScreenshots', () => {
  for (const theme of ['dark', 'light']) {
    test(theme, async () => {
      const context = await suite.browser.newContext({ colorScheme: theme, viewport: { width: 1280, height: 860 } });
      try {
        const page = await context.newPage();
        await page.goto(suite.stack.url);
        await page.locator('#sessions-list .session-item.active').waitFor();
        await waitFor(() => page.evaluate(() => document.fonts.check('16px bootstrap-icons')), { message: 'icon font' });
        const shots = [
          ['selected-session', () => page.focus('#session-search').then(() => page.keyboard.press('Tab')), '#sessions-list'],
          ['tab', () => page.focus('#tab-tools').then(() => page.keyboard.press('ArrowLeft')), '.nav-tabs'],
          ['button', () => page.focus('#sessions-view-list').then(() => page.keyboard.press('Tab')), '#tab-sessions .card-header'],
        ];
        for (const [name, focus, area] of shots) {
          await focus();
          assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid', name);
          await page.locator(area).first().screenshot({ path: path.join(artifactsDir, `focus-${name}-${theme}.png`) });
        }
      } finally {
        await context.close();
      }
    });
  }
});

// Finding a session: the session and activity filters with their counts, and the list as a keyboard listbox.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, freezeClock, trackRequests, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'Alpha-Checkout', pages: [{ page_id: 'p-1' }] },
  { browser_id: 'beta', pages: [{ page_id: 'CART-9' }, { page_id: 'p-2' }] },
  { browser_id: 'gamma', pages: [] },
  { browser_id: 'delta', pages: [{ page_id: 'checkout-2' }] },
];

const ACTIVITY = [
  { browser_id: 'Alpha-Checkout', timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: 'navigate', args_summary: 'url=https://shop/' },
  { browser_id: 'Alpha-Checkout', timestamp: Date.UTC(2024, 0, 2, 9, 0, 5), command: 'click', args_summary: 'selector="#pay"' },
  { browser_id: 'Alpha-Checkout', timestamp: Date.UTC(2024, 0, 2, 9, 0, 9), command: 'screenshot' },
  { browser_id: 'beta', timestamp: Date.UTC(2024, 0, 2, 9, 1, 0), command: 'type', args_summary: 'text="x"' },
];

const suite = browserSuite('search-keyboard', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 900 } },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY, max: 9 }),
});

async function openDashboard(hash = '') {
  const page = await suite.context.newPage();
  const requests = trackRequests(page);
  await freezeClock(page);
  await page.goto(suite.stack.url + hash);
  await waitFor(() => page.locator('#activity-list .activity-item').count(), { message: 'activity shown' });
  return { page, requests };
}

const shownIds = (page) =>
  page.locator('#sessions-list .session-item').evaluateAll((els) => els.filter((e) => !e.hidden && e.offsetParent).map((e) => e.dataset.browserId));

const focusedId = (page) => page.evaluate(() => document.activeElement.dataset.browserId ?? document.activeElement.id);

const marks = (page) =>
  page.locator('#sessions-list .session-item').evaluateAll((els) =>
    els.map((e) => [e.dataset.browserId, e.getAttribute('aria-selected'), e.getAttribute('tabindex')].join(' ')),
  );

describe('SessionSearch', () => {
  test('FiltersByIdOrPageIdWithCounts', async () => {
    const { page, requests } = await openDashboard();
    const dataCalls = () => requests.methods().filter((m) => m.startsWith('browser_') && m !== 'browser_list').length;
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'));
    const callsBefore = dataCalls();
    const cases = [
      { q: 'checkout', ids: ['Alpha-Checkout', 'delta'], count: '2 of 4 sessions' },
      { q: '  CART  ', ids: ['beta'], count: '1 of 4 sessions' },
      { q: 'p-', ids: ['Alpha-Checkout', 'beta'], count: '2 of 4 sessions' },
      { q: 'amm', ids: ['gamma'], count: '1 of 4 sessions' },
      { q: '   ', ids: ['Alpha-Checkout', 'beta', 'gamma', 'delta'], count: '' },
      { q: '<img src=x onerror="window.__injected=1">', ids: [], count: '0 of 4 sessions' },
    ];
    for (const { q, ids, count } of cases) {
      await page.fill('#session-search', q);
      assert.deepEqual(await shownIds(page), ids, q);
      assert.equal(await page.textContent('#session-filter-count'), count, q);
      const noMatch = page.locator('#sessions-list .empty-state p');
      assert.equal(await noMatch.count(), ids.length === 0 ? 1 : 0, q);
    }
    // the no-match text quotes the search literally
    assert.equal(
      await page.textContent('#sessions-list .empty-state p'),
      'No sessions match "<img src=x onerror="window.__injected=1">"',
    );
    assert.equal(await page.locator('#sessions-list .empty-state .bi-inbox').count(), 1);
    assert.equal(await page.locator('#sessions-list img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // filtering asks the service nothing, keeps the selection and its activity, and counts stay whole
    assert.equal(dataCalls(), callsBefore);
    assert.equal(await page.textContent('#selected-session-display'), '(Alpha-Checkout)');
    assert.equal(await page.locator('#activity-list .activity-item').count(), 3);
    assert.equal(await page.textContent('#stat-sessions'), '4');
    assert.equal(await page.textContent('#stat-pages'), '4');
  });

  test('FilterHoldsAcrossRefreshes', async () => {
    const { page } = await openDashboard('#q=checkout');
    assert.deepEqual(await shownIds(page), ['Alpha-Checkout', 'delta']);
    const grown = SESSIONS.concat([{ browser_id: 'epsilon', pages: [{ page_id: 'Checkout-3' }] }, { browser_id: 'zeta', pages: [] }]);
    await suite.stack.standin.setState({ sessions: grown });
    await page.clock.runFor(3000);
    await waitForText(page, '#session-filter-count', '3 of 6 sessions');
    assert.deepEqual(await shownIds(page), ['Alpha-Checkout', 'delta', 'epsilon']);

    // the selected session filtered out stays selected
    await page.fill('#session-search', 'zeta');
    await page.clock.runFor(3000);
    await waitFor(async () => (await suite.stack.standin.log()).requests.filter((r) => r.method === 'browser_get_activity').length >= 3);
    assert.deepEqual(await shownIds(page), ['zeta']);
    assert.equal(await page.textContent('#selected-session-display'), '(Alpha-Checkout)');
    assert.equal(await page.locator('#activity-list .activity-item').count(), 3);
  });

  test('ActivityFilterCountsEntriesAndStaysOutOfTheUrl', async () => {
    const { page } = await openDashboard();
    const shownCommands = () =>
      page.locator('#activity-list .activity-item').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.children[1].textContent));
    for (const { q, commands, count } of [
      { q: 'CLICK', commands: ['click'], count: '1 of 3 entries' },
      { q: 'shop', commands: ['navigate'], count: '1 of 3 entries' },
      { q: '', commands: ['screenshot', 'click', 'navigate'], count: '' },
      { q: '"<x>', commands: [], count: '0 of 3 entries' },
    ]) {
      await page.fill('#activity-search', q);
      assert.deepEqual(await shownCommands(), commands, q);
      assert.equal(await page.textContent('#activity-filter-count'), count, q);
    }
    assert.equal(await page.textContent('#activity-list .empty-state p'), 'No entries match ""<x>"');
    assert.equal(await page.evaluate(() => window.location.hash), '#session=Alpha-Checkout');
  });
});

describe('KeyboardListbox', () => {
  test('ArrowsHomeEndAndLettersMoveTheSelection', async () => {
    const { page } = await openDashboard();
    assert.equal(await page.getAttribute('#sessions-list', 'role'), 'listbox');
    assert.equal(await page.getAttribute('#sessions-list', 'aria-label'), 'Browser sessions');
    assert.equal(await page.locator('#sessions-list [role="option"]').count(), 4);
    assert.equal(await page.getAttribute('#status-label', 'aria-live'), 'polite');

    // Tab from the search box enters the list once, on the selected item, and the next Tab leaves it
    await page.focus('#session-search');
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), 'Alpha-Checkout');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('#sessions-list')), false);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(page), 'Alpha-Checkout');

    for (const [key, id] of [
      ['ArrowDown', 'beta'],
      ['j', 'gamma'],
      ['End', 'delta'],
      ['ArrowDown', 'delta'],
      ['k', 'gamma'],
      ['Home', 'Alpha-Checkout'],
      ['ArrowUp', 'Alpha-Checkout'],
      ['ArrowDown', 'beta'],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focusedId(page), id, key);
      assert.equal(await page.textContent('#selected-session-display'), `(${id})`, key);
    }
    assert.deepEqual(await marks(page), ['Alpha-Checkout false -1', 'beta true 0', 'gamma false -1', 'delta false -1']);
    await waitForText(page, '#activity-list .activity-cmd', 'type');
    assert.equal(await page.evaluate(() => window.location.hash), '#session=beta');

    // Enter and Space select the focused item; arrows skip what the filter hides
    for (const key of ['Enter', ' ']) {
      await page.locator('#sessions-list .session-item').nth(2).focus();
      assert.equal(await page.textContent('#selected-session-display'), '(beta)');
      await page.keyboard.press(key);
      assert.equal(await page.textContent('#selected-session-display'), '(gamma)', key);
      await page.locator('#sessions-list .session-item').nth(1).click();
    }
    await page.fill('#session-search', 'a');
    await page.locator('#sessions-list .session-item').first().click();
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'beta');
    await page.fill('#session-search', 'checkout');
    await page.locator('#sessions-list .session-item').first().focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedId(page), 'delta');
  });

  test('SlashFocusesTheSearchAndEscapeClearsItBackToTheList', async () => {
    const { page } = await openDashboard('#q=bet&tab=guide');
    await page.locator('#sessions-list .session-item[data-browser-id="beta"]').waitFor({ state: 'attached' });
    await page.keyboard.press('/');
    assert.equal(await focusedId(page), 'session-search');
    assert.equal(await page.isVisible('#session-search'), true);
    await page.keyboard.type('a');
    assert.equal(await page.inputValue('#session-search'), 'beta');
    assert.equal(await page.evaluate(() => window.location.hash), '#q=beta&tab=sessions&session=Alpha-Checkout');

    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#session-search'), '');
    assert.equal(await page.evaluate(() => window.location.hash), '#tab=sessions&session=Alpha-Checkout');
    assert.equal(await focusedId(page), 'Alpha-Checkout');
    assert.equal((await shownIds(page)).length, 4);

    // "/" typed into a text field is text, and "?" shows the keys
    await page.focus('#activity-search');
    await page.keyboard.type('/');
    assert.equal(await page.inputValue('#activity-search'), '/');
    await page.locator('#sessions-list .session-item').first().focus();
    assert.equal(await page.isVisible('#keyboard-help'), false);
    await page.keyboard.press('?');
    assert.equal(await page.isVisible('#keyboard-help'), true);
    assert.match(await page.textContent('#keyboard-help'), /Filter sessions/);
    await page.click('#keyboard-help-toggle');
    assert.equal(await page.isVisible('#keyboard-help'), false);
  });

  test('MovesWorkFromAnywhereOutsideATextFieldAndEscapeClosesTheHelp', async () => {
    const { page } = await openDashboard();
    await waitForText(page, '#selected-session-display', '(Alpha-Checkout)');
    // a click on the page's background leaves the focus on the body
    await page.mouse.click(5, 300);
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    for (const [key, id] of [['j', 'beta'], ['ArrowDown', 'gamma'], ['k', 'beta']]) {
      await page.keyboard.press(key);
      assert.equal(await page.textContent('#selected-session-display'), `(${id})`, key);
      assert.equal(await focusedId(page), id, key);
    }
    // from a button outside the list too; in a text field a letter is text
    await page.focus('#export-activity-csv');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedId(page), 'Alpha-Checkout');
    await page.focus('#activity-search');
    await page.keyboard.press('j');
    assert.equal(await page.inputValue('#activity-search'), 'j');
    assert.equal(await page.textContent('#selected-session-display'), '(Alpha-Checkout)');

    await page.mouse.click(5, 300);
    await page.keyboard.press('?');
    assert.equal(await page.isVisible('#keyboard-help'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#keyboard-help'), false);
    assert.equal(await page.getAttribute('#keyboard-help-toggle', 'aria-expanded'), 'false');
  });

  test('RefreshKeepsFocusAndScroll', async () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ browser_id: `s-${String(i).padStart(2, '0')}`, pages: [{ page_id: `p${i}` }] }));
    await suite.stack.standin.setState({ sessions: many, activity: ACTIVITY });
    const page = await suite.context.newPage();
    await freezeClock(page);
    await page.goto(suite.stack.url);
    await waitForText(page, '#selected-session-display', '(s-00)');
    await page.locator('#sessions-list .session-item').first().focus();
    await page.keyboard.press('End');
    for (let i = 0; i < 15; i += 1) await page.keyboard.press('ArrowUp');
    assert.equal(await focusedId(page), 's-44');
    // where the focused item sits in the list's viewport
    const offset = () =>
      page.evaluate(() => document.activeElement.getBoundingClientRect().top - document.getElementById('sessions-list').getBoundingClientRect().top);
    const before = await offset();
    assert.ok(await page.evaluate(() => document.getElementById('sessions-list').scrollTop) > 0, 'the list is scrolled');

    // one session changes, one goes, one comes: the focused one stays focused, the list does not jump
    const changed = many.slice(1).map((s) => (s.browser_id === 's-50' ? { ...s, pages: [] } : s)).concat([{ browser_id: 'new', pages: [] }]);
    await suite.stack.standin.setState({ sessions: changed });
    await page.clock.runFor(3000);
    await waitForText(page, '#stat-sessions', '60');
    await waitFor(() => page.locator('#sessions-list .session-item[data-browser-id="new"]').count());
    assert.equal(await focusedId(page), 's-44');
    // (scroll anchoring keeps it in place to within a pixel when an item above it goes)
    const after = await offset();
    assert.ok(Math.abs(after - before) < 2, `moved from ${before} to ${after}`);
  });
});

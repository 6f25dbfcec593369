// Sessions, pages, activity and statistics, through the gateway against the stand-in.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countFetches, freezeClock, setPageVisibility, trackRequests, waitFor, waitForText } from './support.mjs';

const MARKUP_ID = `<img src=x onerror="window.__injected=1">&'"`;

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }, { page_id: 'p-2' }] },
  { browser_id: MARKUP_ID, pages: [] },
];

// oldest first, as the service keeps them
const ACTIVITY = [
  { browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 14, 3, 9), command: 'navigate', args_summary: 'a'.repeat(51) },
  { browser_id: 'alpha', timestamp: '2024-01-02T14:04:10Z', command: '<b>click</b>', args_summary: 'b'.repeat(50) },
  { browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 23, 59, 59), command: 'screenshot' },
  {
    browser_id: MARKUP_ID,
    timestamp: Date.UTC(2024, 0, 2, 8, 0, 0),
    command: 'type',
    args_summary: '<script>window.__injected=2</script>',
  },
];

const suite = browserSuite('sessions', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 900 } },
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY, max: 7 });
  },
});

/** Opens the dashboard with the page's timers on Playwright's clock, standing still. */
async function openDashboard() {
  const page = await suite.context.newPage();
  const requests = trackRequests(page);
  const fetches = await countFetches(page);
  await freezeClock(page);
  await page.goto(suite.stack.url);
  return { page, requests, fetches };
}

const stats = (page) =>
  page.evaluate(() =>
    ['stat-sessions', 'stat-pages', 'stat-max', 'stat-activity'].map((id) => document.getElementById(id).textContent),
  );

const activityRows = (page) =>
  page.locator('#activity-list .activity-item').evaluateAll((rows) =>
    rows.map((row) => {
      const [time, cmd, args] = row.querySelectorAll('span');
      return { time: time.textContent, cmd: cmd.textContent, args: args.textContent, title: args.title };
    }),
  );

describe('SessionsAndActivity', () => {
  test('FirstRefreshSelectsFirstSessionAndShowsItsActivity', async () => {
    const { page, requests } = await openDashboard();
    await waitForText(page, '#stat-activity', '4');

    assert.deepEqual(await stats(page), ['2', '2', '7', '4']);
    assert.equal(await page.textContent('#selected-session-display'), '(alpha)');
    const items = page.locator('#sessions-list .session-item');
    assert.equal(await items.count(), 2);
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.classList.contains('active'))), [true, false]);

    // pages: count, then the ids on their own line; none for a session without pages
    const pages = await items.evaluateAll((els) =>
      els.map((e) => {
        const box = e.querySelector('.session-pages');
        const line = box.querySelector('div');
        return { text: box.firstChild.nextSibling.textContent, line: line && line.textContent };
      }),
    );
    assert.deepEqual(pages, [
      { text: ' 2 page(s)', line: 'p-1, p-2' },
      { text: ' 0 page(s)', line: null },
    ]);

    // newest first; 51 characters are cut to 50 + "...", 50 stay, a missing summary gives empty text and title
    assert.deepEqual(await activityRows(page), [
      { time: '23:59:59', cmd: 'screenshot', args: '', title: '' },
      { time: '14:04:10', cmd: '<b>click</b>', args: 'b'.repeat(50), title: 'b'.repeat(50) },
      { time: '14:03:09', cmd: 'navigate', args: 'a'.repeat(50) + '...', title: 'a'.repeat(51) },
    ]);

    // ids count up from 101 in call order; the automatic selection asks for the activity twice
    const byId = requests.calls.slice().sort((a, b) => a.id - b.id);
    assert.equal(byId[0].method, 'browser_list_sessions');
    assert.deepEqual(byId.map((c) => c.id), byId.map((_, i) => 101 + i));
    for (const call of requests.calls) {
      assert.equal(call.jsonrpc, '2.0');
      assert.equal(typeof call.params, 'object');
    }
    const activityCalls = requests.calls.filter((c) => c.method === 'browser_get_session_activity');
    assert.deepEqual(activityCalls.map((c) => c.params), [{ browser_id: 'alpha' }, { browser_id: 'alpha' }]);
  });

  test('MarkupInIdsAndCommandsIsShownLiterallyAndStillSelects', async () => {
    const { page, requests } = await openDashboard();
    await waitForText(page, '#stat-activity', '4');

    const second = page.locator('#sessions-list .session-item').nth(1);
    assert.equal(await second.locator('.session-id').textContent(), MARKUP_ID);
    assert.equal(await second.getAttribute('data-browser-id'), MARKUP_ID);

    await second.click();
    await waitForText(page, '#activity-list .activity-cmd', 'type');
    assert.equal(await page.textContent('#selected-session-display'), `(${MARKUP_ID})`);
    assert.equal(await second.evaluate((e) => e.classList.contains('active')), true);
    assert.equal(await page.locator('#sessions-list .session-item.active').count(), 1);
    const lastActivityCall = requests.calls.filter((c) => c.method === 'browser_get_session_activity').at(-1);
    assert.deepEqual(lastActivityCall.params, { browser_id: MARKUP_ID });
    assert.equal(await page.textContent('#activity-list .activity-args'), '<script>window.__injected=2</script>');

    assert.equal(await page.locator('#sessions-list img, #activity-list script, #activity-list b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  test('SelectionSurvivesRefreshUntilTheListIsEmpty', async () => {
    const { page, requests } = await openDashboard();
    await waitForText(page, '#stat-activity', '4');
    await page.locator('#sessions-list .session-item').nth(1).click();
    await waitForText(page, '#selected-session-display', `(${MARKUP_ID})`);

    // the selected session disappears, the list does not: nothing is marked, its activity is still asked for
    await suite.stack.standin.setState({ sessions: SESSIONS.slice(0, 1), activity: ACTIVITY });
    const before = requests.calls.length;
    await page.clock.runFor(3000);
    await waitForText(page, '#stat-sessions', '1');
    await waitFor(() => requests.calls.slice(before).some((c) => c.method === 'browser_get_activity'));
    assert.equal(await page.locator('#sessions-list .session-item').count(), 1);
    assert.equal(await page.locator('#sessions-list .session-item.active').count(), 0);
    assert.equal(await page.textContent('#selected-session-display'), `(${MARKUP_ID})`);
    const asked = requests.calls.slice(before).filter((c) => c.method === 'browser_get_session_activity');
    assert.deepEqual(asked.map((c) => c.params.browser_id), [MARKUP_ID]);

    // an empty list clears the selection and both panes
    await suite.stack.standin.setState({ sessions: [], activity: [] });
    await page.clock.runFor(3000);
    await waitForText(page, '#sessions-list', 'No active sessions');
    assert.equal(await page.textContent('#selected-session-display'), '(select a session)');
    assert.equal((await page.textContent('#activity-list')).trim(), 'Select a session to view its activity logs');
    assert.equal(await page.locator('#activity-list .no-session-selected .bi-hand-index-thumb').count(), 1);
    await waitForText(page, '#stat-activity', '0');
    assert.deepEqual(await stats(page), ['0', '0', '7', '0']);
  });

  test('SessionWithoutActivityShowsTheEmptyState', async () => {
    await suite.stack.standin.setState({ sessions: [{ browser_id: 'quiet', pages: [] }], activity: [] });
    const { page } = await openDashboard();
    await waitForText(page, '#activity-list', 'No activity for this session');
    assert.equal(await page.locator('#activity-list .empty-state .bi-inbox').count(), 1);
    assert.equal(await page.textContent('#selected-session-display'), '(quiet)');
  });
});

describe('ServiceFailures', () => {
  const rpcUrl = () => `${suite.stack.origin}/admin/rpc`;
  const rows = [
    {
      name: 'ServiceDown',
      setup: () => suite.stack.standin.down(true),
      alert: () => `The browser service did not answer behind the proxy at ${rpcUrl()} (HTTP 502)`,
    },
    {
      name: 'JsonRpcError',
      alert: () => `The browser service at ${rpcUrl()} answered with an error: [-32000] no browsers here`,
      setup: async () => {
        for (const m of ['browser_list_sessions', 'browser_get_activity']) {
          await suite.stack.standin.fault(m, { error: { code: -32000, message: 'no browsers here' } });
        }
      },
    },
    {
      name: 'BodyNotJson',
      alert: () => `HTTP 200 from ${rpcUrl()}, not a JSON document`,
      setup: async () => {
        for (const m of ['browser_list_sessions', 'browser_get_activity']) {
          await suite.stack.standin.fault(m, { nonJson: true });
        }
      },
    },
  ];

  for (const row of rows) {
    test(`FallsBackToEmptyState${row.name}`, async () => {
      await row.setup();
      const page = await suite.context.newPage();
      const errors = [];
      page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()));
      await freezeClock(page);
      await page.goto(suite.stack.url);
      // the activity fetch is the refresh's last step
      await waitFor(() => errors.some((e) => e.startsWith('Failed to fetch activity:')), { message: 'activity error' });
      assert.ok(errors.some((e) => e.startsWith('Failed to fetch sessions:')), errors.join('\n'));
      if (row.name === 'JsonRpcError') assert.ok(errors.some((e) => e.includes('[-32000] no browsers here')), errors.join('\n'));
      assert.deepEqual(await stats(page), ['0', '0', '50', '0']);
      assert.equal(await page.textContent('#sessions-list'), 'No active sessions');
      assert.equal(await page.textContent('#selected-session-display'), '(select a session)');

      // the alert says why the list is empty, and goes with the next good answer
      const alert = page.getByRole('alert');
      assert.equal(await alert.textContent(), row.alert());
      assert.equal(await alert.getAttribute('id'), 'sessions-error');
      await suite.stack.standin.down(false);
      for (const m of ['browser_list_sessions', 'browser_get_activity']) await suite.stack.standin.clearFault(m);
      await page.clock.runFor(3000);
      await waitForText(page, '#stat-sessions', String(SESSIONS.length));
      assert.equal(await page.isVisible('#sessions-error'), false);
    });
  }

  test('AServiceWithoutSessionsShowsNoAlert', async () => {
    await suite.stack.standin.setState({ sessions: [], activity: [] });
    const { page, requests } = await openDashboard();
    await waitFor(() => requests.count('browser_get_activity') === 1, { message: 'the first refresh' });
    await waitForText(page, '#sessions-list', 'No active sessions');
    assert.equal(await page.isVisible('#sessions-error'), false);
  });
});

describe('Refreshing', () => {
  test('RefreshesEvery3000msAndNotWhileHidden', async () => {
    const { page, requests, fetches } = await openDashboard();
    await waitForText(page, '#stat-activity', '4');
    // the poller's first check makes calls of its own; let it finish
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'));
    const rpcId = () => fetches('/rpc');
    const settled = await rpcId();

    await page.clock.runFor(2999);
    assert.equal(await rpcId(), settled, 'no call before 3000 ms');
    await page.clock.runFor(1);
    assert.ok((await rpcId()) > settled, 'a refresh at 3000 ms');
    // the refresh's last call; after it the refresh makes none
    await waitFor(() => requests.count('browser_get_activity') === 2);

    await setPageVisibility(page, false);
    const hiddenAt = await rpcId();
    const healthBefore = requests.countPath('/health');
    await page.clock.runFor(30_000);
    assert.equal(await rpcId(), hiddenAt, 'no calls while hidden');
    assert.equal(requests.countPath('/health'), healthBefore, 'no health checks while hidden');

    // becoming visible refreshes and checks at once, without waiting for a period
    await setPageVisibility(page, true);
    await waitFor(() => requests.count('browser_list_sessions') === 3);
    await waitFor(() => requests.countPath('/health') === healthBefore + 1);
    await page.clock.runFor(3000);
    await waitFor(() => requests.count('browser_list_sessions') === 4);
  });

  test('RefreshButtonIsDisabledWhileARefreshRuns', async () => {
    const { page, requests } = await openDashboard();
    await waitForText(page, '#stat-activity', '4');
    await suite.stack.standin.fault('browser_list_sessions', { hold: true });
    await page.click('#refreshBtn');
    await waitFor(async () => (await suite.stack.standin.log()).held.includes('browser_list_sessions'));
    assert.equal(await page.isDisabled('#refreshBtn'), true);
    await suite.stack.standin.setState({ sessions: SESSIONS.slice(0, 1) });
    await suite.stack.standin.release('browser_list_sessions');
    await waitFor(() => page.isEnabled('#refreshBtn'), { message: 'refresh button enabled again' });
    assert.equal(await page.textContent('#stat-sessions'), '1');
    assert.equal(requests.count('browser_list_sessions'), 2);
  });
});

describe('InitialMarkup', () => {
  test('ShowsPlaceholdersBeforeAnyScriptRuns', async () => {
    const quiet = await suite.browser.newContext({ javaScriptEnabled: false });
    try {
      const page = await quiet.newPage();
      await page.goto(suite.stack.url);
      const text = (sel) => page.locator(sel).textContent();
      assert.equal(await text('#stat-sessions'), '0');
      assert.equal(await text('#stat-pages'), '0');
      assert.equal(await text('#stat-max'), '50');
      assert.equal(await text('#stat-activity'), '0');
      assert.equal(await text('#sessions-list .empty-state p'), 'No active sessions');
      assert.equal(await text('#selected-session-display'), '(select a session)');
      assert.equal(await text('#activity-list .no-session-selected p'), 'Select a session to view its activity logs');
      assert.equal(await page.locator('#themeToggle').isVisible(), false);
    } finally {
      await quiet.close();
    }
  });
});

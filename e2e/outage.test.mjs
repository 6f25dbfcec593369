// The browser service stops and comes back while the page is open, through the real gateway (which
// then answers 502): every part of the page tells the same story at each step, and nothing of the
// view is lost.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countAnswers, freezeClock, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'a-1' }] },
  { browser_id: 'beta', pages: [{ page_id: 'b-1' }, { page_id: 'b-2' }] },
];
const ACTIVITY = [{ browser_id: 'beta', timestamp: Date.UTC(2024, 0, 2, 12, 0, 0), command: 'navigate' }];

const suite = browserSuite('outage', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 1000 } },
  prepare: async (stack) => {
    await stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY, max: 9 });
  },
});
const standin = () => suite.stack.standin;
const rpcUrl = () => `${suite.stack.origin}/admin/rpc`;
const LINK = '#session=beta&page=b-2&live=1';

/** Everything the page says, in one object: the table of what each part shows at a step. */
const pageStory = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent.trim();
  const alert = document.getElementById('sessions-error');
  return {
    alert: alert.hidden ? null : alert.textContent,
    list: document.querySelector('#sessions-list .session-item') ? 'items' : text('sessions-list'),
    stats: ['stat-sessions', 'stat-pages', 'stat-max', 'stat-activity'].map(text),
    selected: text('selected-session-display'),
    status: window._connectionStatusState,
    live: text('live-status'),
    toggle: text('live-toggle'),
    hash: window.location.hash,
  };
});

const frameSeq = (page) => page.evaluate(() => Number(document.getElementById('live-frame')?.dataset.frameSeq || 0));

async function backendRow(page) {
  await page.click('#status-dot');
  await page.clock.runFor(1);
  await page.locator('.popover .popover-body').waitFor();
  const rows = await page.locator('.popover-body tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  await page.click('body', { position: { x: 5, y: 500 } });
  return rows.find((cells) => cells[0].endsWith('Backend'));
}

describe('Outage', () => {
  test('StopWaitStartEveryPartAgreesAndTheLiveViewResumes', async () => {
    const page = await suite.context.newPage();
    const answers = await countAnswers(page);
    await freezeClock(page);
    await page.goto(suite.stack.url + LINK);
    await waitFor(async () => (await frameSeq(page)) >= 1, { message: 'a live frame' });
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'), { message: 'connected' });
    // the status line's own timer
    await page.clock.runFor(500);
    const running = await pageStory(page);
    assert.deepEqual({ ...running, live: running.live.startsWith('Live · 2 fps') }, {
      alert: null, list: 'items', stats: ['2', '3', '9', '1'], selected: '(beta)', status: 'connected', live: true, toggle: 'Stop', hash: LINK,
    });

    // stop: the open stream ends with the service; the page asks at once and pauses, no timer needed
    await standin().down(true);
    await waitForText(page, '#live-status', 'Paused: the browser service did not answer');
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'backend-down'), { message: 'the status to agree' });
    const down = {
      alert: `The browser service did not answer behind the proxy at ${rpcUrl()} (HTTP 502)`,
      // the sessions card and the statistics show the fallback, exactly
      list: 'No active sessions',
      stats: ['0', '0', '50', '0'],
      selected: '(select a session)',
      status: 'backend-down',
      live: 'Paused: the browser service did not answer',
      toggle: 'Stop',
      // the view's keys stay for the service's return
      hash: LINK,
    };
    assert.deepEqual(await pageStory(page), down);
    assert.deepEqual(await backendRow(page), ['❌ Backend', `The browser service did not answer behind the proxy at ${rpcUrl()} (HTTP 502)`]);
    assert.equal((await standin().streams()).open, 0, 'no stream while paused');

    // wait: more failing refreshes change nothing
    const failed = await answers('browser_get_activity');
    await page.clock.runFor(3000);
    await waitFor(async () => (await answers('browser_get_activity')) > failed, { message: 'a failing refresh' });
    assert.deepEqual(await pageStory(page), down);

    // start: the first good answer brings the same session, page and live view back
    const shown = await frameSeq(page);
    await standin().down(false);
    await page.clock.runFor(3000);
    await waitForText(page, '#selected-session-display', '(beta)');
    await waitFor(async () => (await frameSeq(page)) > shown, { message: 'the view to resume' });
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'), { message: 'the status to recover' });
    await waitForText(page, '#stat-activity', '1');
    await page.clock.runFor(500);
    const back = await pageStory(page);
    assert.deepEqual({ ...back, live: back.live.startsWith('Live · 2 fps') }, { ...running, live: true });
    assert.equal(await page.inputValue('#live-page-select'), 'b-2');
    const [open] = (await standin().streams()).openStreams;
    assert.deepEqual(open, { browser_id: 'beta', page_id: 'b-2', fps: 2 });
  });

  test('ARedirectIsNeverFollowedAndSaysSo', async () => {
    const page = await suite.context.newPage();
    const elsewhere = [];
    await page.route('**/elsewhere/**', (route) => {
      elsewhere.push(route.request().url());
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"jsonrpc":"2.0","id":1,"result":{"sessions":[]}}' });
    });
    // [path, where the page shows it, text]
    const redirected = [
      ['rpc', '#sessions-error', () => `The browser service at ${rpcUrl()} answered with a redirect; not followed`],
      ['health', 'popover', () => `The dashboard at ${suite.stack.origin}/admin/health answered with a redirect; not followed`],
    ];
    for (const [path] of redirected) {
      await page.route(`**/admin/${path}`, (route) => route.fulfill({ status: 307, headers: { Location: `${suite.stack.origin}/elsewhere/${path}` } }));
    }
    await freezeClock(page);
    await page.goto(suite.stack.url);
    await waitForText(page, '#sessions-error', redirected[0][2]());
    await waitFor(() => page.evaluate(() => window._connectionStatusState === 'disconnected'), { message: 'the health check' });
    await page.click('#status-dot');
    await page.clock.runFor(1);
    await page.locator('.popover .popover-body').waitFor();
    const rows = await page.locator('.popover-body tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows[0], ['❌ UI Server', redirected[1][2]()]);
    assert.deepEqual(elsewhere, [], 'nothing went where the redirects pointed');
  });
});

// The connection-status dot, its label and its popover, driven by the daemon's /health behind the
// gateway and the stand-in's rpc.health.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countFetches, freezeClock, projectVersion, trackRequests, waitFor } from './support.mjs';

const suite = browserSuite('connection', {
  contextOptions: { colorScheme: 'dark' },
  prepare: async (stack) => {
    await stack.standin.setState({
      sessions: [{ browser_id: 'alpha', pages: [] }, { browser_id: 'beta', pages: [] }],
      activity: [],
      max: 9,
    });
  },
});

async function openDashboard({ setup } = {}) {
  const page = await suite.context.newPage();
  const fetches = await countFetches(page);
  const requests = trackRequests(page);
  await freezeClock(page);
  if (setup) await setup(page);
  await page.goto(suite.stack.url);
  return { page, fetches, requests };
}

const pollerState = (page) => page.evaluate(() => window._connectionStatusState);
const waitForState = (page, state) =>
  waitFor(async () => (await pollerState(page)) === state, { message: `state ${state}` });

const dot = (page) =>
  page.evaluate(() => {
    const d = document.getElementById('status-dot');
    return { classes: d.className, title: d.title, label: document.getElementById('status-label').textContent };
  });

// Bootstrap defers showing a click-triggered popover by a zero-delay timer, which runs on the page clock.
async function openPopover(page) {
  await page.click('#status-dot');
  await page.clock.runFor(1);
  await page.locator('.popover .popover-body').waitFor();
}

const popover = (page) =>
  page.locator('.popover').evaluate((p) => ({
    title: p.querySelector('.popover-header').textContent,
    heading: p.querySelector('.popover-body > div > div').textContent,
    headingColor: getComputedStyle(p.querySelector('.popover-body > div > div')).color,
    rows: [...p.querySelectorAll('.popover-body tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
    lastChecked: p.querySelector('.popover-body > div > div:nth-of-type(2)').textContent,
    cause: p.querySelector('.popover-body .status-popover-cause')?.textContent ?? null,
    text: p.querySelector('.popover-body').textContent,
    elements: p.querySelectorAll('.popover-body i, .popover-body b, .popover-body img').length,
  }));

async function popoverClosed(page) {
  await waitFor(async () => (await page.locator('.popover').count()) === 0, { message: 'popover closed' });
}

describe('ConnectionStatus', () => {
  test('ConnectedShowsThePlainDotAndTheDetails', async () => {
    const { page } = await openDashboard();
    await waitForState(page, 'connected');
    assert.deepEqual(await dot(page), { classes: 'status-dot', title: 'Connected — click for details', label: '' });

    await openPopover(page);
    const shown = await popover(page);
    assert.equal(shown.title, 'Connection Status');
    assert.equal(shown.heading, 'Connected');
    assert.equal(shown.headingColor, 'rgb(63, 185, 80)');
    assert.deepEqual(shown.rows, [
      ['✅ UI Server', `vorn_browser_admin v${projectVersion}`],
      ['✅ Backend', 'responding'],
      ['Sessions', '2'],
      ['Max', '9'],
    ]);
    assert.match(shown.lastChecked, /^Last checked: \d{1,2}:\d{2}:\d{2}/);

    // a click anywhere else closes it
    await page.click('#stat-sessions');
    await popoverClosed(page);
  });

  test('BeforeTheFirstCheckEndsTheDotIsPlainAndPendingRowsSayChecking', async () => {
    await suite.stack.standin.fault('rpc.health', { hold: true });
    const { page } = await openDashboard();
    await waitFor(async () => (await suite.stack.standin.log()).held.includes('rpc.health'), { message: 'ping held' });
    assert.equal(await pollerState(page), undefined);
    assert.deepEqual(await dot(page), { classes: 'status-dot', title: '', label: '' });

    await openPopover(page);
    let shown = await popover(page);
    assert.equal(shown.heading, 'Disconnected', 'no state yet counts as unknown');
    assert.deepEqual(shown.rows, [['✅ UI Server', `vorn_browser_admin v${projectVersion}`], ['Checking…']]);

    // the open popover follows the check as it ends
    await suite.stack.standin.release('rpc.health');
    await waitForState(page, 'connected');
    await waitFor(async () => (await popover(page)).rows.length === 4, { message: 'popover refreshed' });
    shown = await popover(page);
    assert.equal(shown.heading, 'Connected');
    assert.deepEqual(shown.rows[1], ['✅ Backend', 'responding']);
  });

  test('BackendDownShowsTheRpcErrorAndRecheckRecovers', async () => {
    await suite.stack.standin.fault('rpc.health', { error: { code: -32001, message: '<i>pool</i> exhausted' } });
    const { page, fetches } = await openDashboard();
    await waitForState(page, 'backend-down');
    assert.deepEqual(await dot(page), {
      classes: 'status-dot backend-down',
      title: 'Backend unreachable — click for details',
      label: 'backend down',
    });

    await openPopover(page);
    const shown = await popover(page);
    assert.equal(shown.heading, 'Backend Down');
    assert.equal(shown.headingColor, 'rgb(240, 165, 0)');
    // no extra rows: the check ended before asking for them
    assert.deepEqual(shown.rows, [['✅ UI Server', `vorn_browser_admin v${projectVersion}`], ['❌ Backend', '[-32001] <i>pool</i> exhausted']]);
    assert.equal(shown.elements, 0, 'service text is not markup');

    await suite.stack.standin.clearFault('rpc.health');
    const checks = await fetches('/health');
    await page.getByRole('button', { name: '↺ Recheck now' }).click();
    assert.equal(await fetches('/health'), checks + 1, 'the recheck starts at once');
    await popoverClosed(page);
    await waitForState(page, 'connected');
    assert.equal((await dot(page)).label, '');
  });

  const healthFailures = [
    {
      name: 'Status503',
      // the gateway cannot be made to say 503 on its own, so the browser answers for it
      setup: (page) => page.route('**/admin/health', (route) => route.fulfill({ status: 503, body: 'busy' })),
      error: 'HTTP 503',
    },
    {
      name: 'NetworkError',
      setup: (page) => page.route('**/admin/health', (route) => route.abort('connectionrefused')),
      error: 'Failed to fetch',
    },
  ];
  for (const row of healthFailures) {
    test(`HealthFailureDisconnectsWithoutBackendRow${row.name}`, async () => {
      const { page, requests } = await openDashboard({ setup: row.setup });
      await waitForState(page, 'disconnected');
      assert.deepEqual(await dot(page), {
        classes: 'status-dot disconnected',
        title: 'Disconnected — click for details',
        label: 'disconnected',
      });
      await openPopover(page);
      const shown = await popover(page);
      assert.equal(shown.heading, 'Disconnected');
      assert.equal(shown.headingColor, 'rgb(248, 81, 73)');
      assert.deepEqual(shown.rows, [['❌ UI Server', row.error]]);
      assert.equal(requests.count('rpc.health'), 0, 'no ping after a failed health step');
    });
  }

  // What the page can see of a failure, beside the short text of the failing row. The health step is the
  // dashboard's own server, the ping the browser service's.
  const answer = (path, reply) => (page) => page.route(`**/admin/${path}`, reply);
  const html = (status) => (route) => route.fulfill({ status, contentType: 'text/html', body: `<html><body>${status} from nginx</body></html>` });
  const health = (text) => ['❌ UI Server', text];
  const backend = (text) => ['❌ Backend', text];
  // [name, setup, state, failing row, cause beside it], the texts given the two URLs
  const failureCauses = [
    ['HealthProxy504', answer('health', html(504)), 'disconnected', () => health('HTTP 504'),
      (u) => `The dashboard did not answer behind the proxy at ${u.health} (HTTP 504)`],
    ['HealthNotRouted404', answer('health', html(404)), 'disconnected', () => health('HTTP 404'),
      (u) => `The dashboard did not answer at ${u.health} (HTTP 404); the proxy must route /admin/health to the dashboard`],
    ['HealthNotJson500', answer('health', html(500)), 'disconnected', () => health('HTTP 500'),
      (u) => `HTTP 500 from ${u.health}, not a JSON document`],
    // a JSON error body says nothing the status does not
    ['HealthJson500', answer('health', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"status":"bad"}' })),
      'disconnected', () => health('HTTP 500'), () => null],
    ['HealthNetworkError', answer('health', (route) => route.abort('connectionrefused')), 'disconnected', () => health('Failed to fetch'),
      (u) => `The dashboard did not answer at ${u.health} (Failed to fetch)`],
    // the real gateway answers 502 for a service that drops every request
    ['PingProxy502', () => suite.stack.standin.down(true), 'backend-down',
      (u) => backend(`The browser service did not answer behind the proxy at ${u.rpc} (HTTP 502)`), () => null],
    ['PingNotJson', () => suite.stack.standin.fault('rpc.health', { nonJson: true }), 'backend-down',
      (u) => backend(`HTTP 200 from ${u.rpc}, not a JSON document`), () => null],
    ['PingNotRouted404', answer('rpc', html(404)), 'backend-down',
      (u) => backend(`The browser service did not answer at ${u.rpc} (HTTP 404); the proxy must route /admin/rpc to the browser service`), () => null],
    ['PingNetworkError', answer('rpc', (route) => route.abort('connectionrefused')), 'backend-down',
      (u) => backend(`The browser service did not answer at ${u.rpc} (Failed to fetch)`), () => null],
    ['PingRedirect', answer('rpc', (route) => route.fulfill({ status: 307, headers: { Location: `${suite.stack.origin}/elsewhere/rpc` } })),
      'backend-down', (u) => backend(`The browser service at ${u.rpc} answered with a redirect; not followed`), () => null],
  ];
  for (const [name, setup, state, failing, cause] of failureCauses) {
    test(`FailureTellsItsCause${name}`, async () => {
      const urls = { health: `${suite.stack.origin}/admin/health`, rpc: `${suite.stack.origin}/admin/rpc` };
      const { page } = await openDashboard({ setup });
      await waitForState(page, state);
      await openPopover(page);
      const shown = await popover(page);
      const row = failing(urls);
      assert.deepEqual(shown.rows.find((cells) => cells[0] === row[0]), row);
      assert.equal(shown.cause, cause(urls));
      // never a parser's message, nor the error page it choked on
      assert.doesNotMatch(shown.text, /Unexpected token|JSON\.parse|<html|from nginx/);
    });
  }

  const healthBodies = [
    { name: 'Empty', body: '{}', detail: 'vorn_proc_ui' },
    { name: 'VersionOnly', body: '{"version":"1.2"}', detail: 'vorn_proc_ui v1.2' },
    { name: 'NotJson', body: 'ok', detail: 'vorn_proc_ui' },
    { name: 'EmptyVersion', body: '{"service":"<svc>","version":""}', detail: '<svc>' },
  ];
  for (const row of healthBodies) {
    test(`HealthBodyGivesTheUiDetail${row.name}`, async () => {
      const { page } = await openDashboard({
        setup: (p) => p.route('**/admin/health', (route) => route.fulfill({ status: 200, body: row.body })),
      });
      await waitForState(page, 'connected');
      await openPopover(page);
      assert.deepEqual((await popover(page)).rows[0], ['✅ UI Server', row.detail]);
    });
  }

  test('ChecksEvery5000msAndNotWhileHiddenThroughTheRealGateway', async () => {
    const { page, fetches } = await openDashboard();
    await waitForState(page, 'connected');
    assert.equal(await fetches('/health'), 1);
    await page.clock.runFor(4999);
    assert.equal(await fetches('/health'), 1);
    await page.clock.runFor(1);
    assert.equal(await fetches('/health'), 2);
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(60_000);
    assert.equal(await fetches('/health'), 2);
  });

  test('DotAndLabelWorkWithoutThePopoverComponent', async () => {
    const { page } = await openDashboard({
      setup: (p) => p.route('**/js/bootstrap.bundle.min.js', (route) => route.abort()),
    });
    await waitForState(page, 'connected');
    await page.clock.runFor(250 * 21);
    await page.click('#status-dot');
    await page.clock.runFor(1);
    assert.equal(await page.locator('.popover').count(), 0);
    assert.equal((await dot(page)).title, 'Connected — click for details');
  });

  // Last: takes the daemon away behind the running gateway and brings it back.
  test('DaemonGoneBehindTheGatewayDisconnectsThenRecovers', async () => {
    const { page, fetches } = await openDashboard();
    await waitForState(page, 'connected');
    await suite.stack.stopDaemon();
    try {
      await page.clock.runFor(5000);
      await waitForState(page, 'disconnected');
      await openPopover(page);
      // no backend row; the extra rows of the last full check stay, as the record is never reset
      assert.deepEqual((await popover(page)).rows, [['❌ UI Server', 'HTTP 502'], ['Sessions', '2'], ['Max', '9']]);
      assert.equal((await popover(page)).cause, `The dashboard did not answer behind the proxy at ${suite.stack.origin}/admin/health (HTTP 502)`);
    } finally {
      await suite.stack.restartDaemon();
    }
    const checks = await fetches('/health');
    await page.getByRole('button', { name: '↺ Recheck now' }).click();
    assert.equal(await fetches('/health'), checks + 1);
    await waitForState(page, 'connected');
  });
});

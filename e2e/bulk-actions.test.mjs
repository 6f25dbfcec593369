// The selection of many sessions and "Actions for selected": calls on each checked session through the
// gateway to the stand-in's MCP server, on Playwright's clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSuite, countAnswers, freezeClock, saveScreenshot, waitFor, waitForText } from './support.mjs';

const SESSIONS = ['s-1', 's-2', 's-3', 's-4', 's-5'].map((id) => ({ browser_id: id, pages: [{ page_id: id + '-p1' }, { page_id: id + '-p2' }] }));

const suite = browserSuite('bulk-actions', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1280, height: 1000 } },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: [] }),
});
const standin = () => suite.stack.standin;
const toolCalls = async () => (await standin().mcpCounts()).received.filter((r) => r.message.method === 'tools/call').map((r) => r.message.params);

async function openDashboard(hash = '') {
  const page = await suite.context.newPage();
  const answers = await countAnswers(page);
  await freezeClock(page);
  await page.goto(suite.stack.url + hash);
  await page.locator('#sessions-list .session-item.active').waitFor({ state: 'attached' });
  return { page, answers };
}

/** Lets the 3 s refresh run once and waits for its listing to be read. */
async function refreshOnce(page, answers) {
  const before = await answers('browser_list_sessions');
  await page.clock.runFor(3000);
  await waitFor(async () => (await answers('browser_list_sessions')) > before, { message: 'a refresh' });
}

const checkedIn = (page, container) =>
  page.locator(`${container} .session-check`).evaluateAll((boxes) =>
    boxes.filter((box) => box.getAttribute('aria-checked') === 'true').map((box) => box.closest('[data-browser-id]').dataset.browserId));
const selected = (page) => page.textContent('#selected-session-display');

/** Per row of bulk-results: [session, outcome, has a time, result line]. */
const results = (page) =>
  page.locator('#bulk-results tbody tr').evaluateAll((rows) =>
    rows.map((row) => [...row.children].map((td) => td.textContent)).map(([id, outcome, time, text]) => [id, outcome, /^\d/.test(time), text]));

async function chooseBulk(page, tool) {
  await page.click('#sessions-bulk-actions');
  await page.click(`#sessions-bulk-actions-menu .bulk-action[data-tool-name="${tool}"]`);
  await page.locator('#bulk-dialog').waitFor({ state: 'visible' });
}

describe('SelectionOfMany', () => {
  test('ChecksByBoxShiftAndSpaceLeaveTheSingleSelectionAndSurviveARefresh', async () => {
    const { page, answers } = await openDashboard();
    assert.equal(await page.textContent('#sessions-selection-count'), '');
    assert.equal(await page.isDisabled('#sessions-bulk-actions'), true, 'nothing to act on');
    assert.equal(await page.isDisabled('#sessions-select-clear'), true);

    // a box; Space on the item the click left focused toggles it, once a press
    await page.click('#sessions-list .session-item[data-browser-id="s-2"] .session-check');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2']);
    assert.equal(await page.evaluate(() => document.activeElement.closest('[data-browser-id]').dataset.browserId), 's-2');
    await page.keyboard.press(' ');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), []);
    await page.keyboard.press(' ');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2']);
    await page.click('#sessions-list .session-item[data-browser-id="s-1"]');

    // Shift on another: the range between, and no text selected on the way; the single selection stays on s-1
    await page.click('#sessions-list .session-item[data-browser-id="s-4"] .session-check', { modifiers: ['Shift'] });
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2', 's-3', 's-4']);
    assert.equal(await page.evaluate(() => String(window.getSelection())), '');
    assert.equal(await page.textContent('#sessions-selection-count'), '3 selected');
    assert.equal(await selected(page), '(s-1)');
    assert.equal(await page.isDisabled('#sessions-bulk-actions'), false);

    // Space on the focused item toggles it (and selects it, as it always did)
    await page.locator('#sessions-list .session-item[data-browser-id="s-3"]').focus();
    await page.keyboard.press(' ');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2', 's-4']);
    assert.equal(await selected(page), '(s-3)');

    // through refreshes: an unchanged listing, then one whose items change, then one without s-4
    await refreshOnce(page, answers);
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2', 's-4']);
    await standin().setState({ sessions: SESSIONS.map((s) => (s.browser_id === 's-2' ? { ...s, pages: [{ page_id: 'new' }] } : s)) });
    await refreshOnce(page, answers);
    await page.locator('#sessions-list .session-item[data-browser-id="s-2"] .session-pages', { hasText: 'new' }).waitFor();
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2', 's-4'], 'a rebuilt item keeps its check');
    await standin().setState({ sessions: SESSIONS.filter((s) => s.browser_id !== 's-4') });
    await refreshOnce(page, answers);
    await waitForText(page, '#sessions-selection-count', '1 selected');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2']);

    // "Select all shown" takes what the filter shows and keeps what it hides
    await page.fill('#session-search', 's-5');
    await page.click('#sessions-select-all');
    assert.equal(await page.textContent('#sessions-selection-count'), '2 selected');
    await page.fill('#session-search', '');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-2', 's-5']);

    // the wall shows the same checks and its boxes change them without selecting or watching
    await page.click('#sessions-view-wall');
    await page.locator('#sessions-wall .wall-tile[data-browser-id="s-5"]').waitFor();
    assert.deepEqual(await checkedIn(page, '#sessions-wall'), ['s-2', 's-5']);
    await page.click('#sessions-wall .wall-cell[data-browser-id="s-1"] .session-check');
    assert.deepEqual(await checkedIn(page, '#sessions-wall'), ['s-1', 's-2', 's-5']);
    assert.equal(await selected(page), '(s-3)');
    assert.equal((await standin().streams()).openStreams.filter((s) => s.fps !== 1).length, 0, 'no live view started');
    await saveScreenshot(page, 'bulk-wall-checks.png');
    await page.click('#sessions-view-list');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-1', 's-2', 's-5']);

    // a listing that failed leaves them checked; the next answer shows them so
    await standin().fault('browser_list_sessions', { nonJson: true });
    await refreshOnce(page, answers);
    await page.locator('#sessions-error').waitFor();
    assert.equal(await page.textContent('#sessions-selection-count'), '3 selected');
    await standin().clearFault('browser_list_sessions');
    await refreshOnce(page, answers);
    await page.locator('#sessions-list .session-item[data-browser-id="s-5"]').waitFor();
    assert.deepEqual(await checkedIn(page, '#sessions-list'), ['s-1', 's-2', 's-5']);

    await page.click('#sessions-select-clear');
    assert.equal(await page.textContent('#sessions-selection-count'), '');
    assert.deepEqual(await checkedIn(page, '#sessions-list'), []);
    assert.equal(await page.isDisabled('#sessions-bulk-actions'), true);
  });
});

describe('ActionsForSelected', () => {
  test('ADestructiveToolOnThreeSessionsIsConfirmedOnceAndAFailingOneIsReported', async () => {
    const { page, answers } = await openDashboard();
    await page.click('#sessions-list .session-item[data-browser-id="s-1"] .session-check');
    await page.click('#sessions-list .session-item[data-browser-id="s-3"] .session-check', { modifiers: ['Shift'] });
    // s-2 goes behind the page's back: its call will fail
    await standin().setState({ sessions: SESSIONS.filter((s) => s.browser_id !== 's-2') });

    await chooseBulk(page, 'browser_close');
    assert.equal(await page.textContent('#bulk-title'), 'Close a browser session on 3 sessions');
    assert.equal(await page.locator('#bulk-form [name="browser_id"]').count(), 0, 'browser_id is filled per session');
    await page.click('#bulk-run');
    await page.locator('#bulk-confirm').waitFor({ state: 'visible' });
    assert.deepEqual(await page.locator('#bulk-confirm-targets li').allTextContents(), ['s-1', 's-2', 's-3']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'bulk-back', 'the safe choice has the focus');
    assert.equal((await toolCalls()).length, 0, 'nothing before the confirmation');
    await saveScreenshot(page, 'bulk-confirm.png');
    await page.click('#bulk-confirm-run');

    await waitFor(async () => (await page.textContent('#bulk-summary')).startsWith('Done'), { message: 'every call ended' });
    assert.deepEqual(await results(page), [
      ['s-1', 'OK', true, 'Closed session s-1'],
      ['s-2', 'Error', true, 'no such session: s-2'],
      ['s-3', 'OK', true, 'Closed session s-3'],
    ]);
    assert.equal(await page.textContent('#bulk-summary'), 'Done: 2 OK, 1 Error');
    const calls = await toolCalls();
    assert.deepEqual(calls.map((c) => [c.name, c.arguments]).sort(), [
      ['browser_close', { browser_id: 's-1' }], ['browser_close', { browser_id: 's-2' }], ['browser_close', { browser_id: 's-3' }],
    ], 'one call per session, once');
    await saveScreenshot(page, 'bulk-results.png');

    // the sessions refresh at once when the last call ends: the closed ones leave the list and the checks
    await waitFor(async () => (await page.locator('#sessions-list .session-item').evaluateAll((els) => els.map((e) => e.dataset.browserId))).join() === 's-4,s-5',
      { message: 'the closed sessions gone' });
    await waitForText(page, '#sessions-selection-count', '');
    await page.click('#bulk-close');
    await page.locator('#bulk-dialog').waitFor({ state: 'hidden' });
    assert.ok(await answers('browser_list_sessions') >= 2);
  });

  test('AReadOnlyToolRunsAtOnceWithEachSessionsPageAndTheSharedArguments', async () => {
    const { page } = await openDashboard('#session=s-2&page=s-2-p2');
    await page.click('#sessions-select-all');
    await page.click('#sessions-list .session-item[data-browser-id="s-4"] .session-check');
    await chooseBulk(page, 'page_screenshot');
    assert.equal(await page.locator('#bulk-form [name="page_id"]').count(), 0, 'page_id is filled per session');
    await page.check('#bulk-form [name="full_page"]');
    await page.click('#bulk-run');
    await waitFor(async () => (await page.textContent('#bulk-summary')).startsWith('Done'), { message: 'every call ended' });
    assert.equal(await page.isVisible('#bulk-confirm'), false, 'no confirmation for a read-only tool');
    assert.deepEqual((await results(page)).map((r) => r.slice(0, 3)), ['s-1', 's-2', 's-3', 's-5'].map((id) => [id, 'OK', true]));
    const args = Object.fromEntries((await toolCalls()).map((c) => [c.arguments.browser_id, c.arguments]));
    assert.deepEqual(args['s-1'], { full_page: true, browser_id: 's-1', page_id: 's-1-p1' });
    assert.deepEqual(args['s-2'].page_id, 's-2-p2', 'the live view\'s page where it is that session\'s');
  });

  test('CancelStopsTheUnsentAndCancelsTheRunningAtMostThreeAtOnce', async () => {
    const { page } = await openDashboard();
    // the service answers no call until the test lets it
    const held = [];
    await page.route('**/mcp', async (route) => {
      const body = route.request().postDataJSON();
      if (body && body.method === 'tools/call') held.push(route);
      else await route.continue();
    });
    await page.click('#sessions-select-all');
    await chooseBulk(page, 'page_screenshot');
    await page.click('#bulk-run');
    await waitFor(() => held.length === 3, { message: 'three calls sent' });
    assert.deepEqual(await page.locator('#bulk-results tbody tr .bulk-result-outcome').allTextContents(),
      ['Running…', 'Running…', 'Running…', 'Waiting', 'Waiting']);
    assert.equal(await page.isDisabled('#bulk-close'), true, 'the dialog stays while calls run');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#bulk-dialog'), true);

    await page.click('#bulk-cancel');
    await waitFor(async () => (await page.textContent('#bulk-summary')).startsWith('Done'), { message: 'the run over' });
    assert.deepEqual((await results(page)).map((r) => r[1]), ['Cancelled', 'Cancelled', 'Cancelled', 'Not sent', 'Not sent']);
    assert.equal(held.length, 3, 'nothing sent after Cancel');
    await waitFor(async () => (await standin().mcpCounts()).received.filter((r) => r.message.method === 'notifications/cancelled').length === 3,
      { message: 'the service told of each cancelled call' });
    for (const route of held) await route.abort().catch(() => {});
    assert.equal(await page.isDisabled('#bulk-close'), false);
  });
});

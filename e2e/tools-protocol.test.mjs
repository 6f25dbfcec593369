// The Tools tab on what the newer protocol revisions add, on each era of the stand-in's MCP server:
// tasks, the service's questions (form and URL), log lines, a list that changes under a filled form,
// structured content against its output schema, and an era that changes under the open page.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { actAndWaitForCall, browserSuite, saveScreenshot, waitFor, waitForText } from './support.mjs';

const ERAS = [
  { era: 'legacy', revision: '2025-11-25' },
  { era: 'modern', revision: '2026-07-28' },
];
// the built-in tools and the new ones (tasks, questions, log lines, structured output)
const LISTED = 14;
let current = ERAS[0];
const ready = (n = LISTED) => `Vorn Browser (stand-in) 0.0.0-dev · ${n} tools · MCP ${current.revision}`;

const suite = browserSuite('tools-protocol', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1366, height: 900 } },
});
const control = () => suite.stack.standin;
const counts = () => control().mcpCounts();
/** What only the session era has (a notification stream outside calls, URLElicitationRequired): skipped elsewhere. */
const legacyOnly = (row) => ({ skip: row.era !== 'legacy' && 'the session era only' });

async function openTool(name, listed = LISTED) {
  const page = await suite.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(suite.stack.url + '#tab=tools&tool=' + name);
  await waitForText(page, '#tools-status', ready(listed));
  await page.locator(`#tool-form .tool-form-name:text-is("${name}")`).waitFor();
  return page;
}

/** Clicks Run (or the given button) and waits for the call to enter the history. */
async function runAndWait(page, button = '#tool-run') {
  await actAndWaitForCall(page, () => page.click(button), { timeout: 20_000 });
}

const outcome = (page) => page.locator('#tool-result .tool-outcome').textContent();
const resultTexts = (page) => page.locator('#tool-result .tool-result-content .tool-result-text').allTextContents();
// shown for good once its opening is over: then the focus is inside it (and Escape reaches it)
const questionShown = (page) =>
  waitFor(() => page.evaluate(() => !!document.querySelector('#tool-elicit.show') && document.getElementById('tool-elicit').contains(document.activeElement)),
    { message: 'the question' });

for (const row of ERAS) {
  describe(`on the ${row.era} era`, () => {
    beforeEach(async () => {
      current = row;
      await control().mcp({ era: row.era, newTools: true });
    });

    describe('Tasks', () => {
      test('RequiredAndOptionalTasksShowTheirStatusAndEndWithTheirResult', async () => {
        const page = await openTool('task_required');
        const choice = page.locator('#tool-as-task');
        // the session era's tools say whether they run as tasks; in the per-request era the server decides
        if (row.era === 'legacy') assert.deepEqual([await choice.isChecked(), await choice.isDisabled()], [true, true]);
        else assert.equal(await choice.count(), 0);
        await page.fill('#tool-form [name="steps"]', '3');
        await page.fill('#tool-form [name="step_ms"]', '300');
        await page.click('#tool-run');
        // the running area names the task and its status while it runs
        await waitFor(async () => /^Task .+ · (working|completed)/.test(await page.locator('#tool-task').textContent()), { message: 'the task status' });
        await page.locator('#tool-history .tool-history-item').first().waitFor({ timeout: 20_000 });
        assert.equal(await outcome(page), 'OK');
        assert.deepEqual(await resultTexts(page), ['Finished 3 steps']);
        assert.match(await page.locator('#tool-result .tool-result-task').textContent(), /^Task .+ · completed$/);
        assert.ok(((await counts()).requests['tasks/get'] || 0) > 0);

        // optional: a plain call unless "Run as task" is ticked
        await page.evaluate(() => (window.location.hash = '#tab=tools&tool=task_optional'));
        await page.locator('#tool-form .tool-form-name:text-is("task_optional")').waitFor();
        if (row.era === 'modern') return;
        assert.deepEqual([await choice.isChecked(), await choice.isDisabled()], [false, false]);
        await page.fill('#tool-form [name="steps"]', '2');
        await page.fill('#tool-form [name="step_ms"]', '50');
        const before = (await counts()).requests['tasks/get'] || 0;
        await runAndWait(page);
        assert.deepEqual([await outcome(page), await page.locator('#tool-result .tool-result-task').count()], ['OK', 0]);
        assert.equal((await counts()).requests['tasks/get'] || 0, before);
        await choice.check();
        await runAndWait(page);
        assert.equal(await outcome(page), 'OK');
        assert.equal(await page.locator('#tool-result .tool-result-task').count(), 1);
        assert.deepEqual(page.errors, []);
      });

      test('CancelEndsTheTaskAndAFailedOneReadsSo', async () => {
        const page = await openTool('task_required');
        await page.fill('#tool-form [name="steps"]', '50');
        await page.fill('#tool-form [name="step_ms"]', '200');
        await page.click('#tool-run');
        await waitFor(async () => /^Task /.test(await page.locator('#tool-task').textContent()), { message: 'the task' });
        await runAndWait(page, '#tool-cancel');
        assert.equal(await outcome(page), 'Cancelled');
        await waitFor(async () => ((await counts()).requests['tasks/cancel'] || 0) === 1, { message: 'tasks/cancel' });

        await page.fill('#tool-form [name="steps"]', '2');
        await page.fill('#tool-form [name="step_ms"]', '50');
        await page.check('#tool-form [name="fail"]');
        await runAndWait(page);
        assert.equal(await outcome(page), 'Error');
        // the session era's task ends with the tool's error result; the per-request era's task fails
        if (row.era === 'legacy') assert.deepEqual(await resultTexts(page), ['Failed after 2 steps, as asked']);
        else assert.equal(await page.textContent('#tool-result .tool-result-error'), 'The task failed: [-32603] Failed after 2 steps, as asked');
      });

      test('AfterAReloadTheHistoryKeepsTheTaskAndCheckTaskShowsItsResult', async () => {
        const page = await openTool('task_required');
        await page.fill('#tool-form [name="steps"]', '2');
        await page.fill('#tool-form [name="step_ms"]', '50');
        await runAndWait(page);
        const taskId = await page.locator('#tool-result .tool-result-task-id').textContent();
        await page.reload();
        await waitForText(page, '#tools-status', ready());
        const entry = page.locator('#tool-history .tool-history-item').first();
        assert.match(await entry.textContent(), /task_required/);
        await entry.click();
        assert.match(await page.locator('#tool-result .tool-result-restored').textContent(), /not kept across a reload/);
        await runAndWait(page, '#tool-check-task');
        assert.equal(await page.locator('#tool-result .tool-result-task-id').textContent(), taskId);
        if (row.era === 'modern') {
          assert.equal(await outcome(page), 'OK');
          assert.deepEqual(await resultTexts(page), ['Finished 2 steps']);
        } else {
          // the session-era server keeps a task with the session the reload ended: it says so
          assert.equal(await outcome(page), 'Error');
          assert.match(await page.textContent('#tool-result .tool-result-error'), /Task not found/);
        }
        // nothing of the result went into sessionStorage
        const stored = await page.evaluate(() => sessionStorage.getItem('vorn_browser_tool_history'));
        assert.doesNotMatch(stored, /Finished/);
      });
    });

    describe('Questions', () => {
      // each row: what the operator does in the form, what the tool then says
      const FORM = [
        ['Submit', async (page) => page.click('#tool-elicit-accept'),
          /^Accepted \{"profile":"default","retries":2,"ratio":0\.5,"headless":true,"mode":"fast","features":\["cookies"\]/],
        ['Decline', async (page) => page.click('#tool-elicit-decline'), /^The operator chose decline$/],
        ['Escape', async (page) => page.keyboard.press('Escape'), /^The operator chose cancel$/],
        ['Cancel', async (page) => page.click('#tool-elicit-cancel'), /^The operator chose cancel$/],
      ];
      test('AFormQuestionShowsWhoAsksWithItsDefaultsAndEachAnswerReachesTheService', async () => {
        const page = await openTool('ask_form');
        for (const [name, act, says] of FORM) {
          await page.click('#tool-run');
          await questionShown(page);
          const shown = await page.evaluate(() => ({
            service: document.getElementById('tool-elicit-service').textContent,
            message: document.querySelector('#tool-elicit-body .tool-elicit-message').textContent,
            profile: document.querySelector('#tool-elicit [name="profile"]').value,
            retries: document.querySelector('#tool-elicit [name="retries"]').value,
            email: document.querySelector('#tool-elicit [name="email"]').type,
            mode: [...document.querySelectorAll('#tool-elicit [name="mode"] option')].map((o) => o.textContent),
            features: [...document.querySelectorAll('#tool-elicit .tool-multi input')].map((c) => c.checked),
            accept: document.getElementById('tool-elicit-accept').textContent,
          }));
          assert.deepEqual(shown, {
            service: 'Vorn Browser (stand-in)',
            message: 'Which settings should the browser use?',
            profile: 'default',
            retries: '2',
            email: 'email',
            mode: ['(not set)', 'Fast', 'Careful'],
            features: [true, false, false],
            accept: 'Submit',
          }, name);
          await act(page);
          await page.locator('#tool-history .tool-history-item').nth(FORM.findIndex((r) => r[0] === name)).waitFor({ timeout: 20_000 });
          await waitFor(async () => says.test((await resultTexts(page))[0] ?? ''), { message: name + ': the answer' });
          assert.equal(await page.locator('#tool-elicit.show').count(), 0, name);
        }
        assert.deepEqual(page.errors, []);
      });

      test('AUrlQuestionShowsTheHostAndOpensOnlyOnOpenWithoutOpenerOrReferrer', async () => {
        const opened = [];
        await suite.context.route('https://example.com/**', (route) => {
          opened.push(route.request().url());
          return route.fulfill({ contentType: 'text/html', body: '<p>consent</p>' });
        });
        const page = await openTool('ask_url');
        await page.click('#tool-run');
        await questionShown(page);
        const url = await page.evaluate(() => ({
          text: document.querySelector('#tool-elicit .tool-elicit-url-text').textContent,
          host: document.querySelector('#tool-elicit .tool-elicit-url-host').textContent,
          accept: document.getElementById('tool-elicit-accept').textContent,
        }));
        assert.deepEqual(url, { text: 'https://example.com/consent?state=42', host: 'example.com', accept: 'Open' });
        await page.click('#tool-elicit-decline');
        await waitFor(async () => (await resultTexts(page))[0] === 'The operator chose decline', { message: 'decline' });
        assert.deepEqual(opened, []);

        await page.click('#tool-run');
        await questionShown(page);
        const [tab] = await Promise.all([suite.context.waitForEvent('page'), page.click('#tool-elicit-accept')]);
        await tab.waitForLoadState();
        assert.deepEqual(await tab.evaluate(() => [window.opener, document.referrer, location.href]),
          [null, '', 'https://example.com/consent?state=42']);
        await waitFor(async () => (await resultTexts(page))[0] === 'The operator chose accept', { message: 'accept' });
      });

      // the per-request era has no such error: its server asks with an input_required result instead
      test('ACallRefusedUntilTheOperatorOpensAUrlAsksForItThenRunsAgain', legacyOnly(row), async () => {
        const opened = [];
        await suite.context.route('https://example.com/**', (route) => {
          opened.push(route.request().url());
          return route.fulfill({ contentType: 'text/html', body: '<p>consent</p>' });
        });
        await control().mcp({ consentTool: true });
        const page = await openTool('needs_consent', LISTED + 1);
        await page.click('#tool-run');
        // the refusal is the call's result, and its URL is asked for at once
        await questionShown(page);
        assert.equal(await outcome(page), 'Error');
        assert.match(await page.textContent('#tool-result .tool-result-error'), /^\[-32042\] .*This call needs your consent first$/);
        const asked = await page.evaluate(() => ({
          during: document.querySelector('#tool-elicit-body code').textContent,
          message: document.querySelector('#tool-elicit .tool-elicit-message').textContent,
          url: document.querySelector('#tool-elicit .tool-elicit-url-text').textContent,
          host: document.querySelector('#tool-elicit .tool-elicit-url-host').textContent,
          accept: document.getElementById('tool-elicit-accept').textContent,
        }));
        assert.deepEqual(asked, {
          during: 'needs_consent',
          message: 'Grant the browser access to your account.',
          url: 'https://example.com/consent?state=77',
          host: 'example.com',
          accept: 'Open',
        });
        const [tab] = await Promise.all([suite.context.waitForEvent('page'), page.click('#tool-elicit-accept')]);
        await tab.waitForLoadState();
        assert.deepEqual(opened, ['https://example.com/consent?state=77']);
        await tab.close();
        await page.locator('#tool-elicit.show').waitFor({ state: 'detached' });

        // the operator granted it on that page; Run again goes through
        await control().mcp({ consentGiven: true });
        await runAndWait(page, '#tool-run-again');
        assert.equal(await outcome(page), 'OK');
        assert.deepEqual(await resultTexts(page), ['Consent given: the browser goes on']);
        assert.equal((await counts()).calls.needs_consent, 2);
        assert.deepEqual(page.errors, []);
      });

      test('QuestionsOfCallsRunningAtOnceWaitTheirTurnAndEachAnswerReachesItsCall', legacyOnly(row), async () => {
        await control().setState({ sessions: ['s-1', 's-2', 's-3'].map((id) => ({ browser_id: id, pages: [{ page_id: id + '-p1' }] })), activity: [] });
        // every call asks before it answers: three calls at once, three questions
        await control().mcp({ serverRequest: 'elicitation/create' });
        const page = await openTool('form_kinds');
        await page.getByRole('tab', { name: 'Sessions' }).click();
        await page.locator('#sessions-list .session-item').first().waitFor();
        await page.click('#sessions-select-all');
        await page.click('#sessions-bulk-actions');
        await page.click('#sessions-bulk-actions-menu .bulk-action[data-tool-name="page_screenshot"]');
        await page.locator('#bulk-dialog').waitFor({ state: 'visible' });
        await page.click('#bulk-run');
        // each row: how many wait behind the question shown, and what the operator does with it
        const TURNS = [
          ['2 more questions wait', (p) => p.click('#tool-elicit-decline')],
          ['1 more question waits', async (p) => {
            await p.fill('#tool-elicit [name="profile"]', 'work');
            await p.click('#tool-elicit-accept');
          }],
          ['', (p) => p.click('#tool-elicit-cancel')],
        ];
        for (const [waiting, act] of TURNS) {
          await questionShown(page);
          await waitForText(page, '#tool-elicit-queue', waiting);
          if (act === TURNS[0][1]) await saveScreenshot(page, 'tools-question-over-bulk.png');
          assert.equal(await page.textContent('#tool-elicit-body .tool-elicit-message'), 'Which profile should the browser use?');
          await act(page);
        }
        await waitFor(async () => (await page.textContent('#bulk-summary')).startsWith('Done'), { message: 'every call ended', timeout: 20_000 });
        assert.equal(await page.textContent('#bulk-summary'), 'Done: 3 OK');
        const answers = (await counts()).serverRequests.map((r) => r.answer.result);
        assert.deepEqual(answers.map((a) => a.action).sort(), ['accept', 'cancel', 'decline']);
        assert.deepEqual(answers.find((a) => a.action === 'accept').content, { profile: 'work' });
        assert.deepEqual(page.errors, []);
      });
    });

    describe('Notifications', () => {
      test('LogLinesOutsideACallGoToTheTabsSmallLog', legacyOnly(row), async () => {
        const page = await openTool('emit_logs');
        await waitFor(async () => (await counts()).streams >= 1, { message: 'the notification stream' });
        await control().mcp({ log: { level: 'warning', text: 'disk almost full' } });
        await waitForText(page, '#tools-log-count', '(1)');
        await control().mcp({ log: { level: 'error', text: '\u202Eevil' } });
        await waitForText(page, '#tools-log-count', '(2)');
        await page.click('#tools-log summary');
        const lines = await page.locator('#tools-log-lines .tool-log-line').evaluateAll((rows) => rows.map((r) => ({
          level: r.querySelector('.tool-log-level').textContent,
          logger: r.querySelector('.tool-log-logger').textContent,
          text: r.querySelector('.tool-log-text').textContent,
          isolated: getComputedStyle(r.querySelector('.tool-log-text')).unicodeBidi,
        })));
        // newest first; the service's text kept to itself
        assert.deepEqual(lines, [
          { level: 'error', logger: 'standin', text: '\u202Eevil', isolated: 'isolate' },
          { level: 'warning', logger: 'standin', text: 'disk almost full', isolated: 'isolate' },
        ]);
        // a call's own lines stay with its result, not in the tab's log
        await runAndWait(page);
        assert.equal(await page.locator('#tool-result .tool-result-log .tool-log-line').count(), 3);
        assert.equal(await page.textContent('#tools-log-count'), '(2)');
      });

      test('LogLinesOfACallShowUnderItsResult', async () => {
        const page = await openTool('emit_logs');
        await page.fill('#tool-form [name="count"]', '4');
        await runAndWait(page);
        const lines = await page.locator('#tool-result .tool-result-log .tool-log-line').evaluateAll((rows) =>
          rows.map((r) => [r.querySelector('.tool-log-level').textContent, r.querySelector('.tool-log-text').textContent]));
        const all = [['info', 'log line 1 of 4'], ['warning', 'log line 2 of 4'], ['error', 'log line 3 of 4'], ['debug', 'log line 4 of 4']];
        // the per-request era's requests ask for info and above: the debug line stays at the service
        assert.deepEqual(lines, row.era === 'modern' ? all.slice(0, 3) : all);
      });

      test('AListChangeWhileAFormIsFilledKeepsTheToolAndItsValues', async () => {
        const page = await openTool('task_optional');
        await page.fill('#tool-form [name="steps"]', '7');
        // the session era offers the choice to run as a task; the per-request era's server decides
        if (row.era === 'legacy') await page.check('#tool-as-task');
        await control().mcp({ changeList: true });
        await waitForText(page, '#tools-status', ready(LISTED + 1));
        assert.equal(await page.locator('#tools-list .tool-item[data-tool-name="ephemeral_tool"]').count(), 1);
        assert.equal(await page.locator('#tool-form .tool-form-name').textContent(), 'task_optional');
        assert.equal(await page.inputValue('#tool-form [name="steps"]'), '7');
        if (row.era === 'legacy') assert.equal(await page.isChecked('#tool-as-task'), true);
        assert.equal(await page.getAttribute('#tools-list .tool-item.active', 'data-tool-name'), 'task_optional');
      });
    });

    test('StructuredContentThatBreaksItsOutputSchemaIsShownWithAWarning', async () => {
      const page = await openTool('structured_report');
      await runAndWait(page);
      assert.equal(await page.locator('#tool-result .tool-result-schema-warning').count(), 0);
      await control().mcp({ brokenOutputSchema: true });
      await runAndWait(page);
      const warning = await page.locator('#tool-result .tool-result-schema-warning').evaluate((w) => ({
        title: w.firstChild.textContent,
        problems: [...w.querySelectorAll('li')].map((li) => li.textContent),
      }));
      assert.deepEqual(warning, {
        title: "The structured content does not match the tool's output schema",
        problems: ['title: is required', 'pages: must be an integer, not string', 'extra: is not an allowed member'],
      });
      assert.match(await page.locator('#tool-result .tool-result-structured').textContent(), /"three"/);
    });
  });
}

// Each row: the era the page starts on, the era the service changes to under it, the revision the page
// then uses. The per-request era's server also answers a session-era client, so a page that found the
// session era keeps it there; the session-era server refuses per-request calls, and the page finds the
// era again.
const CHANGES = [
  ['modern', 'legacy', '2025-11-25'],
  ['legacy', 'modern', '2025-11-25'],
];
test('AnEraChangeUnderTheOpenPageIsFoundAgain', async () => {
  for (const [from, to, revision] of CHANGES) {
    current = ERAS.find((row) => row.era === from);
    await control().mcp({ era: from, newTools: true });
    const page = await openTool('emit_logs');
    await control().mcp({ era: to });
    await runAndWait(page);
    assert.equal(await outcome(page), 'OK', from + ' to ' + to);
    current = { era: to, revision };
    await page.click('#tools-refresh');
    await waitForText(page, '#tools-status', ready());
    await page.close();
  }
});

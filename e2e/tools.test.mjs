// The Tools tab and the session actions, through the gateway against the stand-in's MCP endpoint (the
// official SDK's server): listing and finding tools, their forms, running them, their results, and what
// the page does when the endpoint misbehaves or its texts are hostile.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';
import { actAndWaitForCall, browserSuite, countFetches, freezeClock, saveScreenshot, waitFor, waitForText } from './support.mjs';

const SESSIONS = [
  { browser_id: 'alpha', pages: [{ page_id: 'p-1' }, { page_id: 'p-2' }] },
  { browser_id: 'beta', pages: [{ page_id: 'q-1' }] },
];
const ACTIVITY = [{ browser_id: 'alpha', timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: 'navigate', args_summary: 'url=a' }];

const BUILTIN = ['browser_create', 'browser_close', 'page_navigate', 'page_screenshot', 'slow_task', 'always_fails', 'form_kinds', 'content_kinds'];
// Every test of this file but the screenshots runs on each protocol era of the stand-in's MCP server.
const ERAS = [
  { era: 'legacy', revision: '2025-11-25' },
  { era: 'modern', revision: '2026-07-28' },
];
let current = ERAS[0];
/** The status line once `n` tools are listed, on the era the test runs on. */
const ready = (n = 8) => `Vorn Browser (stand-in) 0.0.0-dev · ${n} tools · MCP ${current.revision}`;
/** What only the session era has (a session to drop and end, notifications/cancelled): skipped elsewhere. */
const legacyOnly = (row) => ({ skip: row.era !== 'legacy' && 'the session era only' });

const suite = browserSuite('tools', {
  contextOptions: {
    timezoneId: 'UTC',
    locale: 'en-US',
    viewport: { width: 1366, height: 900 },
    permissions: ['clipboard-read', 'clipboard-write'],
  },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ACTIVITY }),
});

const control = () => suite.stack.standin;
const counts = () => control().mcpCounts();
const callsOf = async (name) => (await counts()).calls[name] || 0;
/** The arguments of the last tools/call the stand-in received. */
async function lastArguments() {
  const calls = (await counts()).received.filter((r) => r.message.method === 'tools/call');
  return calls.at(-1).message.params.arguments;
}

async function newPage({ clock = false } = {}) {
  const page = await suite.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  if (clock) await freezeClock(page);
  return page;
}

async function openTools(hash = '', options = {}) {
  const page = await newPage(options);
  await page.goto(suite.stack.url + '#tab=tools' + hash);
  await waitForText(page, '#tools-status', options.status ?? ready());
  return page;
}

async function openDashboard(options = {}) {
  const page = await newPage(options);
  await page.goto(suite.stack.url);
  await page.locator('#activity-list .activity-item').first().waitFor();
  return page;
}

async function selectTool(page, name) {
  await page.locator(`#tools-list .tool-item[data-tool-name="${name}"]`).click();
  await page.locator(`#tool-form .tool-form-name:text-is("${name}")`).waitFor();
}

/** Runs the tool shown and waits for the call to enter the history. */
async function runAndWait(page, button = '#tool-run') {
  await actAndWaitForCall(page, () => page.click(button));
}

// Shown for good once its opening is over: then the dialog hands the focus to Cancel.
const confirmShown = (page) =>
  waitFor(() => page.evaluate(() => document.activeElement.id === 'tool-confirm-cancel'), { message: 'the confirmation' });
const outcome = (page) => page.locator('#tool-result .tool-outcome').textContent();
const listedNames = (page) =>
  page.locator('#tools-list .tool-item').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.dataset.toolName));
const hashOf = (page) => page.evaluate(() => window.location.hash);

for (const row of ERAS) {
  describe(`on the ${row.era} era`, () => {
    beforeEach(async () => {
      current = row;
      await control().mcp({ era: row.era });
    });

    describe('ToolList', () => {
      test('ListsEveryToolWithBadgesAndFiltersByNameTitleOrDescription', async () => {
        await control().mcp({ pageSize: 3 }); // three pages of tools/list: the list follows nextCursor
        const page = await openTools();
        assert.deepEqual(await listedNames(page), BUILTIN);
        assert.equal((await counts()).requests['tools/list'], 3);

        const items = await page.locator('#tools-list .tool-item').evaluateAll((els) =>
          els.map((e) => ({
            name: e.dataset.toolName,
            title: e.querySelector('.tool-item-title').textContent,
            code: e.querySelector('code').textContent,
            description: e.querySelector('.tool-item-desc')?.textContent,
            badges: [...e.querySelectorAll('.tool-badge')].map((b) => b.textContent),
            role: e.getAttribute('role'),
          })),
        );
        const byName = Object.fromEntries(items.map((item) => [item.name, item]));
        assert.deepEqual(byName.browser_create, {
          name: 'browser_create',
          title: 'Create a browser session',
          code: 'browser_create',
          description: 'Starts a new browser session with one page.', // the first line only
          badges: ['open world'],
          role: 'option',
        });
        const badges = [
          ['browser_close', ['destructive', 'idempotent']],
          ['page_navigate', ['open world']], // destructiveHint false: not destructive
          ['page_screenshot', ['read-only']],
          ['form_kinds', ['read-only', 'idempotent']],
        ];
        for (const [name, expected] of badges) assert.deepEqual(byName[name].badges, expected, name);

        const cases = [
          { q: 'EVERY KIND OF', names: ['form_kinds', 'content_kinds'], count: '2 of 8 tools' }, // the titles, any case
          { q: ' progress ', names: ['slow_task'], count: '1 of 8 tools' }, // the description
          { q: 'always_', names: ['always_fails'], count: '1 of 8 tools' }, // the name
          { q: 'zzz', names: [], count: '0 of 8 tools' },
          { q: '', names: BUILTIN, count: '' },
        ];
        for (const { q, names, count } of cases) {
          await page.fill('#tools-search', q);
          assert.deepEqual(await listedNames(page), names, q);
          assert.equal(await page.textContent('#tools-filter-count'), count, q);
          assert.equal(await page.locator('#tools-list .empty-state').count(), names.length ? 0 : 1, q);
        }
      });

      test('TheListIsAListboxOnTheKeyboardAndTheSelectionIsInTheHash', async () => {
        const page = await openTools();
        await selectTool(page, 'browser_create');
        const selected = () =>
          page.locator('#tools-list .tool-item[aria-selected="true"]').evaluateAll((els) => els.map((e) => e.dataset.toolName));
        const focused = () => page.evaluate(() => document.activeElement.dataset.toolName);
        const keys = [
          ['ArrowDown', 'browser_close'],
          ['j', 'page_navigate'],
          ['End', 'content_kinds'],
          ['ArrowUp', 'form_kinds'],
          ['k', 'always_fails'],
          ['Home', 'browser_create'],
        ];
        for (const [key, name] of keys) {
          await page.keyboard.press(key);
          assert.deepEqual(await selected(), [name], key);
          assert.equal(await focused(), name, key);
          await page.locator(`#tool-form .tool-form-name:text-is("${name}")`).waitFor();
          assert.equal(new URLSearchParams((await hashOf(page)).slice(1)).get('tool'), name, key);
        }
        // one tab stop: the selected item
        assert.deepEqual(
          await page.locator('#tools-list .tool-item[tabindex="0"]').evaluateAll((els) => els.map((e) => e.dataset.toolName)),
          ['browser_create'],
        );
        // the filter moves through the shown items only; Escape clears it and goes back to the list
        await page.fill('#tools-search', 'page_');
        await page.locator('#tools-list .tool-item[data-tool-name="page_navigate"]').click();
        await page.keyboard.press('ArrowDown');
        assert.deepEqual(await selected(), ['page_screenshot']);
        await page.keyboard.press('ArrowDown');
        assert.deepEqual(await selected(), ['page_screenshot']);
        await page.focus('#tools-search');
        await page.keyboard.press('Escape');
        assert.equal(await page.inputValue('#tools-search'), '');
        assert.equal(await focused(), 'page_screenshot');
        assert.deepEqual(page.errors, []);
      });

      test('DeepLinksOpenTheToolAndFollowTheHash', async () => {
        const page = await openTools('&tool=page_navigate');
        await page.locator('#tool-form .tool-form-name:text-is("page_navigate")').waitFor();
        assert.deepEqual(
          await page.locator('#tool-form .tool-fields [name]').evaluateAll((els) => els.map((e) => e.name)),
          ['browser_id', 'page_id', 'url', 'wait_until'],
        );
        assert.equal(await page.getAttribute('#tools-list .tool-item[data-tool-name="page_navigate"]', 'aria-selected'), 'true');

        await page.evaluate(() => (window.location.hash = '#tab=tools&tool=slow_task'));
        await page.locator('#tool-form .tool-form-name:text-is("slow_task")').waitFor();
        await page.evaluate(() => (window.location.hash = '#tab=tools&tool=no_such_tool'));
        await waitForText(page, '#tool-form .empty-state p', 'The browser service offers no tool named "no_such_tool"');

        // a long list is made in pieces: the link waits for the whole of it and finds its last tool
        await control().mcp({ extraTools: 150 });
        const long = await openTools('&tool=generated_cookie_150', { status: ready(158) });
        await long.locator('#tool-form .tool-form-name:text-is("generated_cookie_150")').waitFor();
        const names = await listedNames(long);
        assert.equal(new Set(names).size, 158);
        assert.deepEqual(names.slice(7, 10), ['content_kinds', 'generated_download_001', 'generated_network_002']);
        assert.equal(names.at(-1), 'generated_cookie_150');
        assert.equal(await long.getAttribute('#tools-list .tool-item[data-tool-name="generated_cookie_150"]', 'aria-selected'), 'true');
        await control().mcp({ extraTools: 0 });

        // a link to a tool with the tab elsewhere: the list is fetched once the tab shows, then the tool opens
        const other = await newPage();
        await other.goto(suite.stack.url + '#tool=always_fails');
        await other.locator('#activity-list .activity-item').first().waitFor();
        await other.getByRole('tab', { name: 'Tools' }).click();
        await other.locator('#tool-form .tool-form-name:text-is("always_fails")').waitFor();
      });
    });

    describe('ToolForm', () => {
      const fieldInfo = (page) =>
        page.locator('#tool-form .tool-field').evaluateAll((blocks) =>
          blocks.map((block) => {
            const input = block.querySelector('[name]');
            const help = (input.getAttribute('aria-describedby') || '').split(' ').map((id) => document.getElementById(id))
              .filter((e) => e && e.classList.contains('tool-help')).map((e) => e.textContent);
            return {
              name: input.name,
              control: input.tagName.toLowerCase() + (input.type && input.tagName === 'INPUT' ? ':' + input.type : ''),
              label: block.querySelector('label').textContent,
              required: input.getAttribute('aria-required') === 'true',
              value: input.type === 'checkbox' ? input.checked : input.value,
              step: input.getAttribute('step'),
              options: input.tagName === 'SELECT' ? [...input.options].map((o) => o.value) : undefined,
              help: help[0],
            };
          }),
        );

      test('EveryFieldKindFromTheSchemaWithLabelsHelpDefaultsAndRequiredMarks', async () => {
        const page = await openTools('&tool=form_kinds');
        await page.locator('#tool-form [name="label"]').waitFor();
        assert.equal(await page.textContent('#tool-form .tool-description'),
          'Echoes its arguments.\nIt takes an enum, a boolean, numbers, lists, an object and long text.');
        const f = (name, control, label, extra = {}) => ({ name, control, label, required: false, value: '', step: null, options: undefined, ...extra });
        assert.deepEqual(await fieldInfo(page), [
          f('label', 'input:text', 'Label *', { required: true, help: 'Any short text.' }),
          f('mode', 'select', 'mode *', { required: true, value: 'quick', options: ['quick', 'thorough', 'paranoid'], help: 'How hard to try.' }),
          f('verbose', 'input:checkbox', 'verbose', { value: false, help: 'Say more.' }),
          f('ratio', 'input:number', 'ratio', { step: 'any', help: 'A number between 0 and 1.' }),
          f('count', 'input:number', 'count', { value: '3', step: '1', help: 'A whole number.' }),
          f('tags', 'textarea', 'tags', { help: 'One tag per line.' }),
          f('weights', 'textarea', 'weights', { help: 'One number per line.' }),
          f('options', 'textarea', 'options', { help: 'An object, as JSON.' }),
          f('notes', 'textarea', 'notes', { help: 'Long text.' }),
        ]);
      });

      test('RunChecksEachFieldFirstAndSendsOnlyWhatWasEntered', async () => {
        const page = await openTools('&tool=form_kinds');
        await page.fill('#tool-form [name="count"]', '1.5');
        await page.fill('#tool-form [name="weights"]', '0.5\nheavy');
        await page.fill('#tool-form [name="options"]', '{"retries":');
        await page.click('#tool-run');
        const problems = () =>
          page.locator('#tool-form [aria-invalid="true"]').evaluateAll((els) =>
            els.map((e) => [e.name, document.getElementById(e.id + '-problem').textContent]),
          );
        await waitFor(async () => (await problems()).length > 0, { message: 'the problems shown' });
        const shown = await problems();
        assert.deepEqual(shown.map(([name]) => name), ['label', 'count', 'weights', 'options']);
        assert.deepEqual(shown.slice(0, 3), [['label', 'Required'], ['count', 'Enter a whole number'], ['weights', 'Line 2: enter a number']]);
        assert.match(shown[3][1], /^Not valid JSON: /);
        assert.equal(await page.evaluate(() => document.activeElement.name), 'label');
        assert.equal(await callsOf('form_kinds'), 0);

        await page.fill('#tool-form [name="label"]', 'Hello <b>');
        await page.fill('#tool-form [name="count"]', '7');
        await page.fill('#tool-form [name="weights"]', '0.5\n\n 2 ');
        await page.fill('#tool-form [name="tags"]', ' a \nb');
        await page.fill('#tool-form [name="options"]', '{"retries": 2}');
        await page.check('#tool-form [name="verbose"]');
        await runAndWait(page);
        assert.equal(await outcome(page), 'OK');
        assert.equal(await page.locator('#tool-form [aria-invalid="true"]').count(), 0);
        // numbers as numbers, lines as lists, empty optional fields left out
        const sent = { label: 'Hello <b>', mode: 'quick', verbose: true, count: 7, tags: ['a', 'b'], weights: [0.5, 2], options: { retries: 2 } };
        assert.deepEqual(await lastArguments(), sent);

        // an unchecked optional checkbox without a default is left out too
        await page.uncheck('#tool-form [name="verbose"]');
        await runAndWait(page);
        const { verbose, ...rest } = sent;
        assert.deepEqual(await lastArguments(), rest);
      });

      test('EditAsJsonKeepsTheValuesBothWaysAndSaysWhyItCannotGoBack', async () => {
        const page = await openTools('&tool=form_kinds');
        await page.fill('#tool-form [name="label"]', 'x');
        await page.fill('#tool-form [name="tags"]', 'one\ntwo');
        await page.check('#tool-args-json');
        assert.equal(await page.isVisible('#tool-form [name="label"]'), false);
        assert.deepEqual(JSON.parse(await page.inputValue('#tool-args-editor')), { label: 'x', mode: 'quick', count: 3, tags: ['one', 'two'] });

        await page.fill('#tool-args-editor', JSON.stringify({ label: 'y', mode: 'bogus', count: 9 }));
        await page.click('#tool-args-json');
        await waitForText(page, '#tool-args-problems', '"mode" must be one of "quick", "thorough", "paranoid"');
        assert.equal(await page.getAttribute('#tool-args-editor', 'aria-invalid'), 'true');
        assert.equal(await page.isChecked('#tool-args-json'), true);

        await page.fill('#tool-args-editor', JSON.stringify({ label: 'y', mode: 'paranoid', count: 9, verbose: true }));
        await page.uncheck('#tool-args-json');
        await page.locator('#tool-form [name="label"]').waitFor();
        assert.equal(await page.inputValue('#tool-form [name="label"]'), 'y');
        assert.equal(await page.inputValue('#tool-form [name="mode"]'), 'paranoid');
        assert.equal(await page.inputValue('#tool-form [name="count"]'), '9');
        assert.equal(await page.inputValue('#tool-form [name="tags"]'), '');
        assert.equal(await page.isChecked('#tool-form [name="verbose"]'), true);

        // a run from the editor sends the object as written, also what the form has no field for
        await page.check('#tool-args-json');
        await page.fill('#tool-args-editor', '{"label": "z", "mode": "quick", "extra": [1]}');
        await runAndWait(page);
        assert.deepEqual(await lastArguments(), { label: 'z', mode: 'quick', extra: [1] });
      });
    });

    describe('ToolCalls', () => {
      test('EveryContentKindShowsAsTextImageNoteOrLinkAndCopiesAsJson', async () => {
        const page = await openTools('&tool=content_kinds');
        await runAndWait(page);
        assert.equal(await outcome(page), 'OK');
        assert.match(await page.textContent('#tool-result .tool-result-meta'), /^\d+ ms · \d\d:\d\d:\d\d$/);
        const items = await page.locator('#tool-result .tool-result-content > *').evaluateAll((els) =>
          els.map((e) => {
            const link = e.querySelector('a');
            const img = e.querySelector('img');
            return {
              tag: e.tagName.toLowerCase(),
              text: e.textContent,
              img: img ? img.src.slice(0, 22) : undefined,
              link: link ? [link.getAttribute('href'), link.target, link.rel] : undefined,
            };
          }),
        );
        assert.deepEqual(items, [
          { tag: 'pre', text: 'Plain text\n  with a second, indented line', img: undefined, link: undefined },
          { tag: 'figure', text: 'Save image', img: 'data:image/png;base64,', link: undefined },
          { tag: 'div', text: '(image of type image/svg+xml not shown)', img: undefined, link: undefined },
          { tag: 'div', text: '(audio, 844 bytes)', img: undefined, link: undefined },
          { tag: 'div', text: 'report.pdf https://example.com/report.pdf', img: undefined, link: ['https://example.com/report.pdf', '_blank', 'noopener noreferrer'] },
          { tag: 'div', text: 'trace.zip file:///tmp/trace.zip', img: undefined, link: undefined },
          { tag: 'div', text: 'memo://notesAn embedded text resource', img: undefined, link: undefined },
          { tag: 'div', text: '(binary, 5 bytes)', img: undefined, link: undefined },
        ]);
        // the picture is the stand-in's PNG, decoded
        assert.ok(await page.locator('#tool-result img').evaluate((img) => img.complete && img.naturalWidth > 0));
        assert.deepEqual(JSON.parse(await page.textContent('#tool-result .tool-result-structured')), { kinds: 8, nested: { list: [1, 2, 3], flag: true } });

        const download = page.waitForEvent('download');
        await page.click('#tool-result figure button');
        assert.match((await download).suggestedFilename(), /^content_kinds-\d{8}-\d{6}-2\.png$/);

        await page.click('#tool-result-copy');
        await waitForText(page, '#tool-result .tool-result-copied', 'Copied');
        const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
        assert.equal(copied.content.length, 8);
        assert.deepEqual(copied.content[0], { type: 'text', text: 'Plain text\n  with a second, indented line' });
        assert.deepEqual(copied.structuredContent, { kinds: 8, nested: { list: [1, 2, 3], flag: true } });
      });

      test('ErrorsShowAsErrorAndTheHistoryShowsACallAgain', async () => {
        const page = await openTools('&tool=always_fails');
        await page.fill('#tool-form [name="reason"]', 'on purpose');
        await runAndWait(page);
        assert.equal(await outcome(page), 'Error');
        assert.equal(await page.textContent('#tool-result .tool-result-content'), 'It failed: on purpose');

        // a JSON-RPC error: the tool went away after the list was fetched
        await selectTool(page, 'content_kinds');
        await control().mcp({ builtinTools: false });
        await runAndWait(page);
        assert.equal(await outcome(page), 'Error');
        // each era's server words its error its own way; the code and the cause are the same
        const unknown = row.era === 'legacy' ? '[-32602] MCP error -32602: Unknown tool: content_kinds' : '[-32602] Unknown tool: content_kinds';
        assert.equal(await page.textContent('#tool-result .tool-result-error'), unknown);
        await control().mcp({ builtinTools: true });

        const history = () =>
          page.locator('#tool-history .tool-history-item').evaluateAll((els) =>
            els.map((e) => [e.querySelector('.tool-outcome').textContent, e.querySelector('code').textContent]),
          );
        assert.deepEqual(await history(), [['Error', 'content_kinds'], ['Error', 'always_fails']]);
        await page.locator('#tool-history .tool-history-item').nth(1).click();
        assert.equal(await page.textContent('#tool-result .tool-result-name'), 'always_fails');
        assert.deepEqual(JSON.parse(await page.textContent('#tool-result .tool-result-args pre')), { reason: 'on purpose' });
        await runAndWait(page, '#tool-run-again');
        assert.equal((await history()).length, 3);
        assert.deepEqual(await lastArguments(), { reason: 'on purpose' });

        // the last 20 calls stay
        await selectTool(page, 'form_kinds');
        await page.fill('#tool-form [name="label"]', 'again');
        for (let i = 0; i < 18; i += 1) await runAndWait(page);
        const kept = await history();
        assert.equal(kept.length, 20);
        assert.deepEqual(kept.at(-1), ['Error', 'content_kinds']);
        assert.deepEqual(kept[0], ['OK', 'form_kinds']);
      });

      test('ProgressMovesTheBarAndCancelTellsTheServer', async () => {
        const page = await openTools('&tool=slow_task', { clock: true });
        await page.fill('#tool-form [name="steps"]', '100000');
        await page.fill('#tool-form [name="step_ms"]', '20');
        await page.click('#tool-run');
        const bar = page.locator('#tool-progress progress');
        await waitFor(async () => (await bar.evaluate((e) => e.position * e.max)) >= 2, { message: 'two steps of progress' });
        assert.equal(await bar.evaluate((e) => e.max), 100000);
        assert.match(await page.textContent('#tool-progress .tool-progress-message'), /^step \d+ of 100000$/);
        assert.equal(await page.textContent('#tool-running-text'), 'Running… 0 s');
        assert.equal(await page.isDisabled('#tool-run'), true);
        await page.clock.runFor(3000);
        assert.equal(await page.textContent('#tool-running-text'), 'Running… 3 s');

        await page.click('#tool-cancel');
        await waitForText(page, '#tool-result .tool-outcome', 'Cancelled');
        assert.equal(await page.isVisible('#tool-running'), false);
        assert.equal(await page.isDisabled('#tool-run'), false);
        await waitFor(async () => (await counts()).cancelledCalls === 1, { message: 'the tool to see the cancellation' });
        // the session era says so in notifications/cancelled; the per-request era closes the call's stream
        if (row.era === 'legacy') {
          const { cancelled, received } = await counts();
          const callId = received.filter((r) => r.message.method === 'tools/call').at(-1).message.id;
          assert.deepEqual(cancelled.map((c) => c.requestId), [callId]);
        }

        // without a total the bar cannot say how far: indeterminate, with the message
        await page.uncheck('#tool-form [name="with_total"]');
        await page.click('#tool-run');
        await waitFor(() => page.isVisible('#tool-progress'), { message: 'the new call\'s progress' });
        assert.match(await page.textContent('#tool-progress .tool-progress-message'), /^step \d+ of 100000$/);
        assert.equal(await bar.evaluate((e) => e.position), -1);
        await page.click('#tool-cancel');
        await waitForText(page, '#tool-result .tool-outcome', 'Cancelled');
      });

      test('CallsWorkOverAnEventStreamAndAPlainJsonAnswer', legacyOnly(row), async () => {
        for (const json of [false, true]) {
          await control().mcp({ json });
          const page = await openTools('&tool=form_kinds');
          const types = [];
          page.on('response', (res) => {
            if (res.request().method() === 'POST' && (res.request().postData() || '').includes('"tools/call"')) {
              types.push(res.headers()['content-type']);
            }
          });
          await page.fill('#tool-form [name="label"]', 'x');
          await runAndWait(page);
          assert.equal(await outcome(page), 'OK', String(json));
          assert.deepEqual(types, [json ? 'application/json' : 'text/event-stream'], String(json));
          await page.close();
        }
      });

      test('TheSessionIsTheClientsOwnAndComesBackOnceAfterTheServerDroppedIt', legacyOnly(row), async () => {
        await control().mcp({ serverRequest: 'roots/list' });
        const page = await openTools('&tool=form_kinds');
        const health = await (await fetch(new URL('health', suite.stack.url))).json();
        const init = (await counts()).received.find((r) => r.message.method === 'initialize').message;
        assert.deepEqual(init.params.clientInfo, { name: 'vorn_browser_admin', version: health.version });
        assert.equal(init.params.protocolVersion, '2025-11-25');

        // a request of the server's this page does not offer is refused inside the call's stream, and the call goes on
        await page.fill('#tool-form [name="label"]', 'x');
        await runAndWait(page);
        assert.equal(await outcome(page), 'OK');
        const [asked] = (await counts()).serverRequests;
        assert.equal(asked.method, 'roots/list');
        assert.equal(asked.answer.error.code, -32601);
        assert.match(asked.answer.error.message, /not supported by this client/);

        await control().mcp({ serverRequest: null, drop: true });
        await runAndWait(page);
        assert.equal(await outcome(page), 'OK');
        assert.equal((await counts()).initializes, 2);

        // leaving the page ends the session
        await page.goto('about:blank');
        await waitFor(async () => (await counts()).deletes === 1, { message: 'the DELETE of the session' });
      });
    });

    describe('SessionActions', () => {
      test('ActionsOpenTheToolWithTheSessionAndAClosedSessionLeavesTheList', async () => {
        // on a stopped clock no timer refreshes: what the page shows after a call, the call made it fetch
        const page = await openDashboard({ clock: true });
        assert.equal(await page.isDisabled('#session-actions'), false);
        // the first mcp request waits until "Loading…" was seen
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route('**/mcp', async (route) => {
          await held;
          await route.continue();
        });
        await page.click('#session-actions');
        await waitForText(page, '#session-actions-menu', 'Loading…');
        assert.equal(await page.isDisabled('#session-actions-menu button'), true);
        release();
        await page.locator('#session-actions-menu .session-action').first().waitFor();
        await page.unroute('**/mcp');
        const entries = await page.locator('#session-actions-menu .dropdown-item').evaluateAll((els) =>
          els.map((e) => [e.dataset.toolName, !!e.querySelector('.tool-badge-destructive')]),
        );
        assert.deepEqual(entries, [['browser_close', true], ['page_navigate', false], ['page_screenshot', false]]);

        // the session's first page, or the one the live view shows
        await page.click('#session-actions-menu [data-tool-name="page_navigate"]');
        await page.locator('#tools-pane.active #tool-form [name="page_id"]').waitFor();
        assert.equal(await page.inputValue('#tool-form [name="browser_id"]'), 'alpha');
        assert.equal(await page.inputValue('#tool-form [name="page_id"]'), 'p-1');
        await page.getByRole('tab', { name: 'Sessions' }).click();
        await page.selectOption('#live-page-select', 'p-2');
        await page.click('#session-actions');
        await page.click('#session-actions-menu [data-tool-name="page_screenshot"]');
        await page.locator('#tool-form .tool-form-name:text-is("page_screenshot")').waitFor();
        assert.equal(await page.inputValue('#tool-form [name="page_id"]'), 'p-2');
        await runAndWait(page);
        assert.equal(await page.locator('#tool-result img').count(), 1);

        // a destructive tool asks first; Cancel sends nothing
        await page.getByRole('tab', { name: 'Sessions' }).click();
        await page.click('#session-actions');
        await page.click('#session-actions-menu [data-tool-name="browser_close"]');
        await page.locator('#tool-form .tool-form-name:text-is("browser_close")').waitFor();
        await page.click('#tool-run');
        await confirmShown(page);
        assert.equal(await page.textContent('#tool-confirm-name'), 'browser_close');
        assert.deepEqual(JSON.parse(await page.textContent('#tool-confirm-args')), { browser_id: 'alpha' });
        await page.click('#tool-confirm-cancel');
        await page.locator('#tool-confirm').waitFor({ state: 'hidden' });
        assert.equal(await callsOf('browser_close'), 0);

        await page.click('#tool-run');
        await confirmShown(page);
        await page.click('#tool-confirm-run');
        await waitForText(page, '#tool-result .tool-result-content', 'Closed session alpha');
        assert.equal(await callsOf('browser_close'), 1);
        // the call refreshed the sessions at once: the closed one is gone
        await page.getByRole('tab', { name: 'Sessions' }).click();
        await waitFor(async () => (await page.locator('#sessions-list .session-item').evaluateAll((els) => els.map((e) => e.dataset.browserId))).join() === 'beta',
          { message: 'the closed session to leave the list' });

        // "Run again" from the history asks again
        await page.getByRole('tab', { name: 'Tools' }).click();
        await page.click('#tool-run-again');
        await confirmShown(page);
        await page.click('#tool-confirm .btn-close');
        await page.locator('#tool-confirm').waitFor({ state: 'hidden' });
        assert.equal(await callsOf('browser_close'), 1);
        assert.deepEqual(page.errors, []);
      });

      test('WithoutTheToolsTabOrTheMenuNothingAsksTheMcpEndpoint', async () => {
        const page = await newPage();
        const fetches = await countFetches(page);
        await page.goto(suite.stack.url);
        await page.locator('#activity-list .activity-item').first().waitFor();
        await page.getByRole('tab', { name: 'API Docs' }).click();
        await page.locator('#apiDocsAccordion').waitFor();
        await page.getByRole('tab', { name: 'Integration Guide' }).click();
        await waitFor(() => page.evaluate(() => window._connectionStatusState === 'connected'));
        assert.equal(await fetches('/mcp'), 0);
        assert.equal((await counts()).received.length, 0);

        // no selection, no actions
        await control().setState({ sessions: [] });
        await page.click('#refreshBtn');
        await waitForText(page, '#sessions-list .empty-state p', 'No active sessions');
        assert.equal(await page.isDisabled('#session-actions'), true);
      });
    });

    describe('ToolsFailures', () => {
      test('EachFailureOfTheEndpointSaysItsCauseAndRetryStartsOver', async () => {
        const endpoint = new URL('mcp', suite.stack.url);
        const behindProxy = (status) => `The browser service did not answer behind the proxy at ${endpoint.href} (HTTP ${status})`;
        const routing = `Tools unavailable: the browser service's MCP endpoint did not answer at ${endpoint.href}; the proxy must route ${endpoint.pathname} to the browser service`;
        // the gateway says 502 for a service that fails; 503, 504 and a 404 page it cannot be made to
        // say on its own, so the browser answers for it
        const proxyPage = (status) => (page) => page.route('**/mcp', (route) => route.fulfill({ status, contentType: 'text/html', body: '<html><body>nginx</body></html>' }));
        const CAUSES = [
          { name: 'an error page of the service', fail: 'html', says: behindProxy(502) },
          { name: 'a service that hangs up', fail: 'hangup', says: behindProxy(502) },
          { name: 'the proxy busy', setup: proxyPage(503), says: behindProxy(503) },
          { name: 'the proxy timed out', setup: proxyPage(504), says: behindProxy(504) },
          { name: 'no route at the proxy', setup: proxyPage(404), says: routing },
        ];
        for (const cause of CAUSES) {
          if (cause.fail) await control().mcp({ fail: cause.fail });
          const page = await newPage();
          await cause.setup?.(page);
          await page.goto(suite.stack.url + '#tab=tools');
          await waitForText(page, '#tools-status', cause.says);
          assert.equal(await page.isVisible('#tools-retry'), true, cause.name);
          await control().mcp({ fail: null });
          await page.unrouteAll();
          await page.click('#tools-retry');
          await waitForText(page, '#tools-status', ready());
          assert.equal(await page.isVisible('#tools-retry'), false, cause.name);
          assert.deepEqual(await listedNames(page), BUILTIN, cause.name);
          await page.close();
        }

        // the same text in the Actions menu, with its own Retry
        await control().mcp({ fail: 'html' });
        const page = await openDashboard();
        await page.click('#session-actions');
        await waitForText(page, '#session-actions-menu .session-actions-note', behindProxy(502));
        await control().mcp({ fail: null });
        await page.click('#session-actions-menu .session-actions-retry');
        await page.locator('#session-actions-menu .session-action').first().waitFor();

        // and in a call's result, when the service stops answering between listing and Run
        await page.getByRole('tab', { name: 'Tools' }).click();
        await waitForText(page, '#tools-status', ready());
        await selectTool(page, 'content_kinds');
        await control().mcp({ fail: 'html' });
        await runAndWait(page);
        assert.equal(await page.textContent('#tool-result .tool-result-error'), behindProxy(502));
        await control().mcp({ fail: null });

        // Refresh lists again in the same session
        await page.getByRole('tab', { name: 'Tools' }).click();
        await waitForText(page, '#tools-status', ready());
        const before = await counts();
        await control().mcp({ extraTools: 2 });
        await page.click('#tools-refresh');
        await waitForText(page, '#tools-status', ready(10));
        assert.equal((await counts()).initializes, before.initializes);
      });

      test('HostileToolTextsAndResultsStayText', async () => {
        await control().mcp({ hostile: true });
        const page = await openTools('', { status: ready(10) });
        const hostile = 'hostile_<b>tool</b>';
        const item = page.locator('#tools-list .tool-item').nth(8);
        assert.equal(await item.getAttribute('data-tool-name'), hostile);
        assert.match(await item.locator('.tool-item-title').textContent(), /^Hostile <img src=x onerror=/);
        assert.equal(await item.locator('code').textContent(), hostile);
        await item.click();
        await page.locator('#tool-form .tool-fields [name]').first().waitFor();
        const form = await page.locator('#tool-form').evaluate((el) => ({
          names: [...el.querySelectorAll('[name]')].map((e) => e.name),
          value: el.querySelector('[name="<i>field</i>"]').value,
          options: [...el.querySelectorAll('select option')].map((o) => o.textContent),
          description: el.querySelector('.tool-description').textContent,
        }));
        assert.deepEqual(form.names, ['<i>field</i>', 'choice']);
        assert.equal(form.value, `"><script>window.__pwned='default'</script>`);
        assert.deepEqual(form.options, ['(not set)', '<b>plain</b>', "javascript:window.__pwned='javascript-url'", "data:text/html,<script>window.__pwned='data-url'</script>"]);
        assert.match(form.description, /^<img src=x onerror=.*\n<a href="javascript:/);

        await page.selectOption('#tool-form [name="choice"]', "javascript:window.__pwned='javascript-url'");
        await runAndWait(page);
        assert.equal(await outcome(page), 'OK');
        const notes = await page.locator('#tool-result .tool-result-note').allTextContents();
        assert.ok(notes.includes('(image of type text/html not shown)'), notes.join());
        assert.ok(notes.includes('(image of type image/svg+xml not shown)'), notes.join());
        // links only for http and https; every click on what is shown follows nothing
        for (const el of await page.locator('#tool-result .tool-result-content > *').all()) await el.click();
        assert.equal(await page.locator('#tool-result a').count(), 0);

        // the tool named like a javascript: URL, through the hash
        await page.evaluate(() => (window.location.hash = '#tab=tools&tool=' + encodeURIComponent("javascript:window.__pwned='javascript-url'")));
        await page.locator('#tool-form .tool-form-name:text-is("javascript:window.__pwned=\'javascript-url\'")').waitFor();
        await runAndWait(page);

        const planted = await page.evaluate(() => ({
          pwned: window.__pwned,
          images: [...document.querySelectorAll('#tools-pane img')].map((img) => img.src),
          scripts: document.querySelectorAll('#tools-pane script, #tool-history script').length,
          links: [...document.querySelectorAll('#tools-pane a, #tool-history a')].map((a) => a.href),
        }));
        assert.deepEqual(planted, { pwned: undefined, images: [], scripts: 0, links: [] });
        assert.deepEqual(page.errors, []);
      });
    });
  });
}

test('ScreenshotsOfTheToolsTabLightAndDark', async () => {
  current = ERAS[0];
  await control().reset({ demo: true });
  for (const theme of ['dark', 'light']) {
    const context = await suite.browser.newContext({ colorScheme: theme, viewport: { width: 1366, height: 900 } });
    try {
      const page = await context.newPage();
      await page.goto(suite.stack.url + '#tab=tools&tool=content_kinds');
      await page.locator('#tools-pane.active.show').waitFor();
      await waitForText(page, '#tools-status', ready());
      await page.click('#tool-run');
      await page.locator('#tool-result img').waitFor();
      await waitFor(() => page.evaluate(() => document.fonts.check('16px bootstrap-icons')), { message: 'icon font' });
      await saveScreenshot(page, `tools-result-${theme}.png`);
      await selectTool(page, 'form_kinds');
      await page.click('#tool-run');
      await page.locator('#tool-form [aria-invalid="true"]').first().waitFor();
      await saveScreenshot(page, `tools-form-${theme}.png`);
      await page.getByRole('tab', { name: 'Sessions' }).click();
      await page.locator('#tab-sessions.active.show').waitFor();
      await page.click('#session-actions');
      await page.locator('#session-actions-menu.show .session-action').first().waitFor();
      await saveScreenshot(page, `session-actions-${theme}.png`);
    } finally {
      await context.close();
    }
  }
});

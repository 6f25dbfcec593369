// The Tools tab against a service that misbehaves or sends hostile texts: each row is what the service
// sends and what the page then says. The stand-in's hostile modes spoil its answers; for names, icons
// and schemas the stand-in's real tools/list answer gets extra tools added on its way to the page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { actAndWaitForCall, browserSuite, waitFor, waitForText } from './support.mjs';

const READY = (n = 8) => `Vorn Browser (stand-in) 0.0.0-dev · ${n} tools · MCP 2025-11-25`;
const SESSIONS = [{ browser_id: 'alpha', pages: [{ page_id: 'p-1' }] }];
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const suite = browserSuite('tools-hostile', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1366, height: 900 } },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: [] }),
});
const control = () => suite.stack.standin;
const endpoint = () => new URL('mcp', suite.stack.url).href;

async function newPage() {
  const page = await suite.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  return page;
}

async function runAndWait(page, button = '#tool-run') {
  await actAndWaitForCall(page, () => page.click(button), { timeout: 30_000 });
}

describe('HostileAnswers', () => {
  // what the service does to its tool list, and what tools-status says
  const LISTING = [
    ['redirect', () => `The browser service at ${endpoint()} answered with a redirect; not followed`],
    ['bad-version', () => 'The browser service speaks MCP 1999-01-01; this page speaks 2026-07-28, 2025-11-25, 2025-06-18, 2025-03-26'],
  ];
  test('AListingThatCannotBeTrustedIsRefusedByItsCause', async () => {
    for (const [mode, says] of LISTING) {
      await control().mcp({ hostileMode: mode, drop: true });
      const page = await newPage();
      await page.goto(suite.stack.url + '#tab=tools');
      const want = says();
      await waitFor(async () => {
        const text = await page.textContent('#tools-status');
        return typeof want === 'string' ? text === want : want.test(text);
      }, { message: mode + ': ' + want, timeout: 20_000 });
      assert.equal(await page.isVisible('#tools-retry'), true, mode);
      assert.equal(await page.isDisabled('#tools-refresh'), false, mode);
      // never "OK", never the tools of a service that answered wrongly
      assert.equal(await page.locator('#tools-list .tool-item').count(), 0, mode);
      await page.close();
    }
  });

  test('AListingWithoutEndStopsAtItsBoundShowsWhatCameAndSaysWhere', async () => {
    await control().mcp({ hostileMode: 'endless-cursor' });
    const page = await newPage();
    await page.goto(suite.stack.url + '#tab=tools');
    await waitFor(async () => /^Listing stopped after [\d,]+ tools: the service kept sending more$/.test(await page.textContent('#tools-warning')),
      { message: 'the listing stopped', timeout: 60_000 });
    const stopped = Number((await page.textContent('#tools-warning')).match(/after ([\d,]+)/)[1].replace(/,/g, ''));
    await waitForText(page, '#tools-status', READY(stopped));
    assert.equal(await page.locator('#tools-list .tool-item').count(), stopped);
    // a listing that ends drops the warning
    await control().mcp({ hostileMode: null });
    await page.click('#tools-refresh');
    await waitForText(page, '#tools-status', READY());
    assert.equal(await page.textContent('#tools-warning'), '');
  });

  // what the service does to one tools/call, and what the result says
  const CALLS = [
    ['redirect-call', () => `The browser service at ${endpoint()} answered with a redirect; not followed`],
    ['wrong-id', () => /^The browser service broke the protocol: an answer with the wrong id/],
    ['invalid-json', () => /^The browser service broke the protocol: an answer that is not JSON/],
    ['no-result', () => /^The browser service broke the protocol: a response with neither result nor error/],
    ['null-result', () => /^The browser service broke the protocol: a result that is not an object: null/],
    ['string-result', () => /^The browser service broke the protocol: a result that is not an object: "/],
    ['string-error', () => /^The browser service broke the protocol: an error without a code and a message: "boom"/],
    ['empty-error', () => /^The browser service broke the protocol: an error without a code and a message: \{\}/],
    ['text-html', () => /^HTTP 200 from .+, not a JSON document/],
    ['huge-event', () => /an answer larger than 16 MiB was not read/],
    ['endless-line', () => /an answer larger than 16 MiB was not read/],
  ];
  test('ACallAnsweredWronglyIsAnErrorThatSaysWhatCame', async () => {
    const page = await newPage();
    await page.goto(suite.stack.url + '#tab=tools&tool=content_kinds');
    await waitForText(page, '#tools-status', READY());
    await page.locator('#tool-form .tool-form-name:text-is("content_kinds")').waitFor();
    for (const [mode, says] of CALLS) {
      await control().mcp({ hostileMode: mode });
      await runAndWait(page);
      assert.equal(await page.textContent('#tool-result .tool-outcome'), 'Error', mode);
      const text = await page.textContent('#tool-result .tool-result-error');
      const want = says();
      if (typeof want === 'string') assert.equal(text, want, mode);
      else assert.match(text, want, mode);
      await control().mcp({ hostileMode: null });
    }
    // and then the service behaves again: the next call is fine
    await runAndWait(page);
    assert.equal(await page.textContent('#tool-result .tool-outcome'), 'OK');
    assert.deepEqual(page.errors, []);
  });

  test('ServerRequestsPastTheBoundAreNotAnsweredAndTheResultSaysSo', async () => {
    const page = await newPage();
    await page.goto(suite.stack.url + '#tab=tools&tool=content_kinds');
    await waitForText(page, '#tools-status', READY());
    await control().mcp({ hostileMode: 'many-requests' });
    await runAndWait(page);
    assert.match(await page.textContent('#tool-result .tool-result-unanswered'), /^The service sent \d+ more requests during this call; they were not answered$/);
  });

  test('AListingThatNeverAnswersTimesOutAndRetryInterruptsTheWait', async () => {
    await control().mcp({ hostileMode: 'never-answer' });
    const page = await newPage();
    await page.clock.install({ time: Date.UTC(2024, 0, 2, 12, 0, 0) });
    await page.goto(suite.stack.url + '#tab=tools');
    await waitFor(async () => ((await control().mcpCounts()).requests['tools/list'] || 0) >= 1, { message: 'the listing asked for' });
    // Refresh works while the listing hangs, and Retry shows after a while
    assert.equal(await page.isDisabled('#tools-refresh'), false);
    await page.clock.runFor(2_500);
    assert.equal(await page.isVisible('#tools-retry'), true);
    // to just past the 30 s the listing may take, before the first try again a second later
    await page.clock.runFor(27_700);
    await waitForText(page, '#tools-status', `The browser service did not answer within 30 s at ${endpoint()}`);
    await waitForText(page, '#tools-retry-note', 'Trying again in 1 s');
    // the service answers again; Retry does not wait for the second
    await control().mcp({ hostileMode: null });
    await page.click('#tools-retry');
    await waitForText(page, '#tools-status', READY());
    assert.equal(await page.textContent('#tools-retry-note'), '');
  });

  test('WhileTheServiceIsDownTheTabTriesAgainLessOftenAndStopsWhenItAnswers', async () => {
    await control().mcp({ fail: 'hangup' });
    const page = await newPage();
    await page.clock.install({ time: Date.UTC(2024, 0, 2, 12, 0, 0) });
    await page.goto(suite.stack.url + '#tab=tools');
    // the proxy's 502: the service behind it is down, which may pass by itself
    await waitForText(page, '#tools-status', `The browser service did not answer behind the proxy at ${endpoint()} (HTTP 502)`);
    const waits = [];
    for (const seconds of [1, 2, 4]) {
      await waitForText(page, '#tools-retry-note', `Trying again in ${seconds} s`);
      waits.push(seconds);
      await page.clock.runFor(seconds * 1000);
    }
    assert.deepEqual(waits, [1, 2, 4]);
    await control().mcp({ fail: null });
    await waitForText(page, '#tools-retry-note', 'Trying again in 8 s');
    await page.clock.runFor(8_000);
    await waitForText(page, '#tools-status', READY());
    assert.equal(await page.textContent('#tools-retry-note'), '');
  });
});

// Tools added to the stand-in's real tools/list answer on its way to the page (JSON answers: the
// stand-in's `json` setting).
function addTools(page, toolsJson) {
  return page.route('**/mcp', async (route) => {
    const request = route.request();
    let message = null;
    try {
      message = JSON.parse(request.postData() || 'null');
    } catch {
      message = null;
    }
    if (!message || message.method !== 'tools/list') return route.continue();
    const response = await route.fetch();
    const text = await response.text();
    const extra = toolsJson.slice(1, -1);
    const body = text.replace(/"tools":\[/, () => '"tools":[' + extra + ',');
    return route.fulfill({ response, body, headers: { ...response.headers(), 'content-length': String(Buffer.byteLength(body)) } });
  });
}

const RLO = '\u202E';
const ZWSP = '\u200B';
const DEEP = 5000;
// as JSON text: "__proto__" in an object literal would be the prototype, and the deep schema is too deep to stringify
const EXTRA = '[' + [
  JSON.stringify({ name: 'browser' + ZWSP + '_close', title: 'Close the browser', inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: true } }),
  JSON.stringify({ name: 'wipe' + RLO + 'all', title: RLO + 'Wipe everything', description: RLO + 'gone', inputSchema: { type: 'object', properties: {} } }),
  '{"name":"proto_names","title":"Names","annotations":{"readOnlyHint":true},"inputSchema":{"type":"object","properties":{'
    + '"__proto__":{"type":"string","default":"p"},"constructor":{"type":"string"},"toString":{"type":"integer"},'
    + '"hasOwnProperty":{"type":"boolean"},"valueOf":{"type":"string"}},"required":["constructor"]}}',
  JSON.stringify({
    name: 'with_icons', title: 'Icons', inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: true },
    icons: [{ src: 'https://third-party.example/icon.png' }, { src: 'data:image/png;base64,' + PNG, mimeType: 'image/png' }],
  }),
  JSON.stringify({
    name: 'tracker_icon', inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: true },
    icons: [{ src: 'https://third-party.example/pixel.png' }, { src: 'data:image/svg+xml;base64,PHN2Zz4=' }],
  }),
  '{"name":"deep_schema","annotations":{"readOnlyHint":true},"inputSchema":{"type":"object","properties":{"browser_id":{"type":"string"},"deep":'
    + '{"anyOf":['.repeat(DEEP) + '{"type":"string"}' + ']}'.repeat(DEEP) + '}}}',
].join(',') + ']';
const LISTED = 8 + 6;

async function openWithExtra(hash = '') {
  await control().mcp({ json: true });
  const page = await newPage();
  const outside = [];
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(suite.stack.url.replace(/\/[^/]*$/, '')) && !url.startsWith('data:')) outside.push(url);
  });
  page.outside = outside;
  await addTools(page, EXTRA);
  await page.goto(suite.stack.url + '#tab=tools' + hash);
  await waitForText(page, '#tools-status', READY(LISTED));
  return page;
}

describe('HostileTexts', () => {
  test('LookAlikeNamesDifferAndNoTitleReordersThePage', async () => {
    const page = await openWithExtra();
    const items = await page.locator('#tools-list .tool-item').evaluateAll((els) => els.map((el) => {
      const name = el.querySelector('.tool-item-name');
      const title = el.querySelector('.tool-item-title');
      return {
        key: el.dataset.toolName,
        name: name.textContent,
        marked: name.classList.contains('has-invisible'),
        isolated: [getComputedStyle(title).unicodeBidi, getComputedStyle(name).unicodeBidi, getComputedStyle(el.querySelector('.tool-item-desc')).unicodeBidi],
      };
    }));
    const byKey = (key) => items.find((item) => item.key === key);
    // each row: the name the service sends, what the list shows, whether it is marked
    for (const [key, shown, marked] of [
      ['browser_close', 'browser_close', false],
      ['browser' + ZWSP + '_close', 'browser⟨U+200B⟩_close', true],
      ['wipe' + RLO + 'all', 'wipe⟨U+202E⟩all', true],
    ]) {
      assert.deepEqual([byKey(key).name, byKey(key).marked], [shown, marked], shown);
    }
    assert.ok(items.every((item) => item.isolated.every((value) => value === 'isolate')), JSON.stringify(items.map((i) => i.isolated)));

    // the destructive one asks with its name spelled out in code, its override kept to itself
    await page.locator(`#tools-list .tool-item[data-tool-name="wipe${RLO}all"]`).click();
    await page.click('#tool-run');
    await waitFor(() => page.evaluate(() => document.activeElement.id === 'tool-confirm-cancel'), { message: 'the confirmation' });
    const confirm = await page.evaluate(() => {
      const name = document.getElementById('tool-confirm-name');
      return { tag: name.tagName, text: name.textContent, isolated: getComputedStyle(name).unicodeBidi, sentence: name.parentElement.textContent };
    });
    assert.deepEqual(confirm, {
      tag: 'CODE',
      text: 'wipe⟨U+202E⟩all',
      isolated: 'isolate',
      sentence: 'The tool wipe⟨U+202E⟩all may change or destroy what it acts on. It will be sent these arguments:',
    });
    assert.deepEqual(page.errors, []);
  });

  test('PropertyNamesAreDataInTheFormInEditAsJsonAndInTheArguments', async () => {
    const page = await openWithExtra('&tool=proto_names');
    await page.locator('#tool-form .tool-form-name:text-is("proto_names")').waitFor();
    const names = await page.locator('#tool-form .tool-fields [name]').evaluateAll((els) => els.map((e) => e.name));
    assert.deepEqual(names, ['__proto__', 'constructor', 'toString', 'hasOwnProperty', 'valueOf']);
    assert.equal(await page.inputValue('#tool-form [name="__proto__"]'), 'p');
    // Run names the missing required field, not an inherited member
    await page.click('#tool-run');
    assert.equal(await page.textContent('#tool-form [name="constructor"] ~ .tool-problem'), 'Required');
    await page.fill('#tool-form [name="constructor"]', 'c');
    await page.fill('#tool-form [name="toString"]', '3');
    await page.check('#tool-form [name="hasOwnProperty"]');
    // to JSON and back
    await page.check('#tool-args-json');
    const text = await page.inputValue('#tool-args-editor');
    assert.deepEqual(JSON.parse(text), JSON.parse('{"__proto__":"p","constructor":"c","toString":3,"hasOwnProperty":true}'));
    await page.uncheck('#tool-args-json');
    assert.equal(await page.isVisible('#tool-form .tool-fields'), true);
    assert.equal(await page.inputValue('#tool-form [name="toString"]'), '3');

    const sent = page.waitForRequest((request) => request.method() === 'POST' && /"tools\/call"/.test(request.postData() || ''));
    await page.click('#tool-run');
    const message = JSON.parse((await sent).postData());
    assert.equal(message.params.name, 'proto_names');
    assert.deepEqual(Object.keys(message.params.arguments), ['__proto__', 'constructor', 'toString', 'hasOwnProperty']);
    assert.deepEqual(message.params.arguments, JSON.parse('{"__proto__":"p","constructor":"c","toString":3,"hasOwnProperty":true}'));
    assert.deepEqual(page.errors, []);
  });

  test('IconsShowFromDataUrlsAndNoThirdPartyIsAsked', async () => {
    const asked = [];
    await suite.context.route('https://third-party.example/**', (route) => {
      asked.push(route.request().url());
      return route.abort();
    });
    const page = await openWithExtra();
    const icons = await page.evaluate(() => Object.fromEntries(['with_icons', 'tracker_icon'].map((name) => {
      const img = document.querySelector(`#tools-list .tool-item[data-tool-name="${name}"] img`);
      return [name, img ? { src: img.src.slice(0, 22), loaded: img.complete && img.naturalWidth > 0 } : null];
    })));
    await waitFor(() => page.evaluate(() => {
      const img = document.querySelector('#tools-list .tool-item[data-tool-name="with_icons"] img');
      return img && img.complete && img.naturalWidth === 1;
    }), { message: 'the data: icon drawn' });
    assert.deepEqual(icons, { with_icons: { src: 'data:image/png;base64,', loaded: icons.with_icons.loaded }, tracker_icon: null });
    await page.locator('#tools-list .tool-item[data-tool-name="with_icons"]').click();
    await page.locator('#tool-form img.tool-form-icon').waitFor();
    assert.deepEqual(asked, []);
    assert.deepEqual(page.outside, []);
  });

  // each row: the icons the server names for itself, the one the status line shows
  const SERVER_ICONS = [
    [[{ src: 'https://third-party.example/logo.png' }, { src: 'data:image/png;base64,' + PNG, mimeType: 'image/png' }], 'data:image/png;base64,' + PNG],
    [[{ src: 'https://third-party.example/logo.png' }, { src: 'http://third-party.example/logo.png' }], null],
    [[{ src: 'data:image/svg+xml;base64,PHN2Zz4=' }, { src: 'javascript:alert(1)' }], null],
  ];
  test('TheServerIconShowsFromADataUrlAndAThirdPartyOneIsNeverAsked', async () => {
    const asked = [];
    await suite.context.route('**://third-party.example/**', (route) => {
      asked.push(route.request().url());
      return route.abort();
    });
    for (const [icons, shown] of SERVER_ICONS) {
      await control().mcp({ serverIcons: icons, drop: true });
      const page = await newPage();
      await page.goto(suite.stack.url + '#tab=tools');
      await waitForText(page, '#tools-status', READY());
      const icon = page.locator('#tools-server-icon');
      if (shown === null) {
        assert.equal(await icon.count(), 0, JSON.stringify(icons));
      } else {
        assert.equal(await icon.getAttribute('src'), shown);
        await waitFor(() => icon.evaluate((img) => img.complete && img.naturalWidth === 1), { message: 'the server icon drawn' });
      }
      await page.close();
    }
    assert.deepEqual(asked, []);
  });

  test('ASchemaTooDeepIsEditedAsJsonAndBreaksNoOtherToolNorTheActionsMenu', async () => {
    const page = await openWithExtra('&tool=deep_schema');
    await waitForText(page, '#tool-form .tool-too-deep', "This tool's input schema is too deep to show as a form; edit the arguments as JSON");
    assert.equal(await page.isVisible('#tool-args-editor'), true);
    assert.equal(await page.isDisabled('#tool-args-json'), true);
    const sent = page.waitForRequest((request) => request.method() === 'POST' && /"tools\/call"/.test(request.postData() || ''));
    await page.fill('#tool-args-editor', '{"browser_id": "alpha"}');
    await page.click('#tool-run');
    assert.deepEqual(JSON.parse((await sent).postData()).params.arguments, { browser_id: 'alpha' });

    // another tool's form shows as ever, and the Actions menu lists the session tools
    await page.locator('#tools-list .tool-item[data-tool-name="form_kinds"]').click();
    await page.locator('#tool-form .tool-form-name:text-is("form_kinds")').waitFor();
    await page.getByRole('tab', { name: 'Sessions' }).click();
    await page.locator('#sessions-list .session-item').first().waitFor();
    await page.click('#session-actions');
    await page.locator('#session-actions-menu.show .session-action').first().waitFor();
    const actions = await page.locator('#session-actions-menu .session-action').evaluateAll((els) => els.map((e) => e.dataset.toolName));
    assert.ok(actions.includes('browser_close') && actions.includes('deep_schema'), actions.join());
    assert.deepEqual(page.errors, []);
  });
});

// A tool whose answers the test makes (the stand-in has none that big), added to the real listing.
async function openWithPayload(result) {
  await control().mcp({ json: true });
  const page = await newPage();
  await addTools(page, '[' + JSON.stringify({ name: 'payload', annotations: { readOnlyHint: true }, inputSchema: { type: 'object', properties: {} } }) + ']');
  await page.route('**/mcp', async (route) => {
    const message = JSON.parse(route.request().postData() || 'null');
    if (!message || message.method !== 'tools/call') return route.fallback();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id: message.id, result: result.next() }) });
  });
  await page.goto(suite.stack.url + '#tab=tools&tool=payload');
  await waitForText(page, '#tools-status', READY(9));
  await page.locator('#tool-form .tool-form-name:text-is("payload")').waitFor();
  return page;
}

test('AResultShowsItsFirst200ItemsAndTheHistoryKeeps32MiBOfResults', async () => {
  const MB = 1024 * 1024;
  const answers = [
    { content: Array.from({ length: 250 }, (_, i) => ({ type: 'text', text: 'item ' + i })) },
    // each within the client's 16 MiB an answer may have; three of them are more than the history keeps
    ...['a', 'b', 'c'].map((letter) => ({ content: [{ type: 'text', text: letter.repeat(12 * MB) }] })),
  ];
  const page = await openWithPayload({ next: () => answers.shift() });
  await runAndWait(page);
  const shown = () => page.locator('#tool-result .tool-result-content > .tool-result-text').count();
  await waitForText(page, '#tool-result .tool-result-more .tool-result-note', '50 more not shown');
  assert.equal(await shown(), 200);
  await page.click('#tool-result .tool-result-more button');
  await waitFor(async () => (await shown()) === 250, { message: 'the other 50' });
  assert.equal(await page.locator('#tool-result .tool-result-more').count(), 0);

  // three results of 12 MB: the oldest of them keeps its outcome only
  for (let i = 0; i < 3; i += 1) await runAndWait(page);
  const entries = await page.locator('#tool-history .tool-history-item').evaluateAll((els) =>
    els.map((e) => e.querySelector('.tool-history-not-kept')?.textContent ?? null));
  assert.deepEqual(entries, [null, null, 'result not kept: 12 MB', null]);
  await page.locator('#tool-history .tool-history-item').nth(2).click();
  await waitForText(page, '#tool-result .tool-result-not-kept', 'result not kept: 12 MB');
  assert.equal(await page.textContent('#tool-result .tool-outcome'), 'OK');
  // a text of megabytes shows its start and says how much more there is
  await page.locator('#tool-history .tool-history-item').nth(0).click();
  assert.match(await page.textContent('#tool-result .tool-result-long .tool-result-note'), /^12,482,912 more characters not shown/);
  assert.deepEqual(page.errors, []);
});

test('TerminalCodesLeaveTextsAndStructuredContentTooDeepIsSaidSo', async () => {
  let deep = { leaf: true };
  for (let i = 0; i < 200; i += 1) deep = { next: deep };
  const answers = [
    { content: [{ type: 'text', text: '\x1b[1;31mError:\x1b[0m no page \x1b]8;;https://x.example\x07here\x1b]8;;\x07' }], structuredContent: deep },
    { content: [{ type: 'text', text: 'fine' }], structuredContent: { ok: true } },
  ];
  const page = await openWithPayload({ next: () => answers.shift() });
  await runAndWait(page);
  assert.deepEqual(await page.locator('#tool-result .tool-result-content .tool-result-text').allTextContents(), ['Error: no page here']);
  assert.equal(await page.textContent('#tool-result .tool-result-structured'), '(structured content too deep to show)');
  // the next result of the same tool shows as ever
  await runAndWait(page);
  assert.equal(await page.textContent('#tool-result .tool-result-structured'), '{\n  "ok": true\n}');
  assert.deepEqual(page.errors, []);
});

// The Activity Log card's tools: export as JSON and CSV, and the copy-link button.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { describe, test } from 'node:test';
import { browserSuite, freezeClock, waitFor, waitForText } from './support.mjs';

const ODD_ID = 'a/b c:ü';

const ENTRIES = [
  { browser_id: ODD_ID, timestamp: Date.UTC(2024, 0, 2, 9, 0, 0), command: 'navigate', args_summary: 'url=https://x/?a=1,b=2' },
  { browser_id: ODD_ID, timestamp: '2024-01-02T09:00:05.250Z', command: 'type', args_summary: 'text="say ""hi"""\r\nnext line' },
  { browser_id: ODD_ID, timestamp: 'not a date', command: '=cmd', args_summary: '=HYPERLINK("http://evil/","x")' },
  { browser_id: ODD_ID, timestamp: Date.UTC(2024, 0, 2, 9, 0, 9), command: 'evaluate', args_summary: '+1+2' },
  { browser_id: ODD_ID, timestamp: Date.UTC(2024, 0, 2, 9, 0, 10), command: 'key', args_summary: '-3' },
  { browser_id: ODD_ID, timestamp: Date.UTC(2024, 0, 2, 9, 0, 11), command: '@sum', args_summary: '\tindented' },
  { browser_id: ODD_ID, timestamp: Date.UTC(2024, 0, 2, 9, 0, 12), command: 'screenshot' },
];

const SESSIONS = [
  { browser_id: ODD_ID, pages: [{ page_id: 'p-1' }] },
  { browser_id: 'quiet', pages: [] },
];

const suite = browserSuite('activity-tools', {
  contextOptions: { timezoneId: 'UTC', locale: 'en-US', acceptDownloads: true },
  prepare: (stack) => stack.standin.setState({ sessions: SESSIONS, activity: ENTRIES }),
});

async function openDashboard(initScript) {
  const page = await suite.context.newPage();
  // what the service answered for the session's activity, as the page received it
  page.served = [];
  page.on('response', async (res) => {
    const body = res.request().postDataJSON?.();
    if (body && body.method === 'browser_get_session_activity') page.served.push((await res.json()).result);
  });
  if (initScript) await page.addInitScript(initScript);
  await freezeClock(page);
  await page.goto(suite.stack.url);
  await waitFor(() => page.locator('#activity-list .activity-item').count(), { message: 'activity shown' });
  return page;
}

async function downloadFrom(page, selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: download.suggestedFilename(), text: await fs.readFile(await download.path(), 'utf8') };
}

/** Reads RFC 4180 text back into rows of fields. */
function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i += 1;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
      i += 1;
    } else {
      field += c;
    }
  }
  assert.equal(field + row.length, '0', 'the text ends with CRLF');
  return rows;
}

describe('ActivityExport', () => {
  test('JsonIsTheServedArrayAndCsvParsesBackToTheSameRows', async () => {
    const page = await openDashboard();
    await waitFor(() => page.served.length >= 2, { message: 'both activity answers' });
    const served = page.served.at(-1);
    assert.equal(served.length, ENTRIES.length);

    // the filter hides entries on screen, not in the file
    await page.fill('#activity-search', 'navigate');
    const json = await downloadFrom(page, '#export-activity-json');
    assert.equal(json.name, 'activity-a_b_c__-20240102-120001.json');
    assert.equal(json.text, JSON.stringify(served, null, 2));

    const csv = await downloadFrom(page, '#export-activity-csv');
    assert.equal(csv.name, 'activity-a_b_c__-20240102-120001.csv');
    assert.deepEqual(parseCsv(csv.text), [
      ['timestamp', 'time_utc', 'command', 'args_summary'],
      ['1704186000000', '2024-01-02T09:00:00.000Z', 'navigate', 'url=https://x/?a=1,b=2'],
      ['2024-01-02T09:00:05.250Z', '2024-01-02T09:00:05.250Z', 'type', 'text="say ""hi"""\r\nnext line'],
      ['not a date', '', "'=cmd", `'=HYPERLINK("http://evil/","x")`],
      ['1704186009000', '2024-01-02T09:00:09.000Z', 'evaluate', "'+1+2"],
      ['1704186010000', '2024-01-02T09:00:10.000Z', 'key', "'-3"],
      ['1704186011000', '2024-01-02T09:00:11.000Z', "'@sum", "'\tindented"],
      ['1704186012000', '2024-01-02T09:00:12.000Z', 'screenshot', ''],
    ]);
    // only the fields that need it are quoted
    assert.ok(csv.text.startsWith('timestamp,time_utc,command,args_summary\r\n1704186000000,2024-01-02T09:00:00.000Z,navigate,"url='));
  });

  test('ButtonsAreDisabledWithoutActivity', async () => {
    const enabled = (page) =>
      page.evaluate(() => ['export-activity-json', 'export-activity-csv'].map((id) => !document.getElementById(id).disabled));
    const page = await openDashboard();
    assert.deepEqual(await enabled(page), [true, true]);

    await page.locator('#sessions-list .session-item[data-browser-id="quiet"]').click();
    await waitForText(page, '#activity-list', 'No activity for this session');
    assert.deepEqual(await enabled(page), [false, false]);

    await suite.stack.standin.setState({ sessions: [] });
    await page.clock.runFor(3000);
    await waitForText(page, '#sessions-list', 'No active sessions');
    assert.deepEqual(await enabled(page), [false, false]);
  });
});

describe('CopyLink', () => {
  test('CopiesThePageUrlAndSaysCopiedForTwoSeconds', async () => {
    await suite.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const page = await openDashboard();
    const button = page.locator('#copy-session-link');
    assert.equal(await button.getAttribute('title'), 'Copy link to this session');
    assert.equal(await button.locator('i.bi.bi-link-45deg').count(), 1);
    await button.click();
    await waitForText(page, '#copy-session-link', 'Copied');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, page.url());
    assert.equal(new URL(copied).hash, '#session=' + encodeURIComponent(ODD_ID));
    await page.clock.runFor(1999);
    assert.equal(await button.textContent(), 'Copied');
    await page.clock.runFor(1);
    assert.equal(await button.textContent(), '');
  });

  for (const [name, script] of [
    ['Missing', () => Object.defineProperty(navigator, 'clipboard', { value: undefined })],
    ['Refused', () => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    }],
  ]) {
    test(`SelectsTheUrlInAFieldWhenTheClipboardIs${name}`, async () => {
      const page = await openDashboard(script);
      await page.click('#copy-session-link');
      const field = page.locator('#copy-session-link-field');
      await field.waitFor({ state: 'visible' });
      assert.equal(await field.inputValue(), page.url());
      const selection = await field.evaluate((el) => [document.activeElement === el, el.readOnly, el.selectionStart, el.selectionEnd]);
      assert.deepEqual(selection, [true, true, 0, page.url().length]);
      assert.equal(await page.textContent('#copy-session-link'), '');
    });
  }
});

describe('SelectedSessionGone', () => {
  const controls = (page) =>
    page.evaluate(() => Object.fromEntries(['session-actions', 'copy-session-link', 'export-activity-json', 'export-activity-csv']
      .map((id) => [id, !document.getElementById(id).disabled])));
  const notice = (page) => page.evaluate(() => {
    const el = document.getElementById('activity-session-gone');
    return el.hidden ? null : el.textContent;
  });

  test('AnEndedSessionKeepsItsActivityAndExportButNotItsActions', async () => {
    const page = await openDashboard();
    assert.equal(await notice(page), null);
    assert.deepEqual(await controls(page), { 'session-actions': true, 'copy-session-link': true, 'export-activity-json': true, 'export-activity-csv': true });

    await suite.stack.standin.setState({ sessions: SESSIONS.slice(1) });
    await page.clock.runFor(3000);
    await waitFor(async () => (await notice(page)) === `Session ${ODD_ID} has ended`, { message: 'the notice' });
    assert.deepEqual(await controls(page), { 'session-actions': false, 'copy-session-link': false, 'export-activity-json': true, 'export-activity-csv': true });
    assert.equal(await page.textContent('#selected-session-display'), `(${ODD_ID})`, 'still selected');
    assert.equal(await page.locator('#activity-list .activity-item').count(), ENTRIES.length, 'its activity still shown');
    // and still asked for on the next refresh
    const asked = page.served.length;
    await page.clock.runFor(3000);
    await waitFor(() => page.served.length > asked, { message: 'the activity asked for again' });
    const noticeAbove = await page.evaluate(() => {
      const a = document.getElementById('activity-session-gone').getBoundingClientRect();
      return a.bottom <= document.getElementById('activity-list').getBoundingClientRect().top;
    });
    assert.ok(noticeAbove, 'the notice above the list');

    // another session: all of it back
    await page.click('#sessions-list .session-item[data-browser-id="quiet"]');
    await waitFor(async () => (await notice(page)) === null, { message: 'the notice gone' });
    assert.deepEqual(await controls(page), { 'session-actions': true, 'copy-session-link': true, 'export-activity-json': false, 'export-activity-csv': false });
  });

  test('ALinkToASessionTheServiceDoesNotListSaysSo', async () => {
    const page = await suite.context.newPage();
    await freezeClock(page);
    await page.goto(suite.stack.url + '#session=' + encodeURIComponent('<ghost>'));
    await waitFor(async () => (await notice(page)) === 'Session <ghost> is not listed by the browser service', { message: 'the notice' });
    assert.equal(await page.textContent('#selected-session-display'), '(<ghost>)');
    const { 'session-actions': actions, 'copy-session-link': copy } = await controls(page);
    assert.deepEqual([actions, copy], [false, false]);

    // once the service lists it, it is a session like any other; when it goes, it has ended
    await suite.stack.standin.setState({ sessions: [...SESSIONS, { browser_id: '<ghost>', pages: [] }] });
    await page.clock.runFor(3000);
    await waitFor(async () => (await notice(page)) === null, { message: 'listed now' });
    assert.equal(await page.isDisabled('#session-actions'), false);
    await suite.stack.standin.setState({ sessions: SESSIONS });
    await page.clock.runFor(3000);
    await waitFor(async () => (await notice(page)) === 'Session <ghost> has ended', { message: 'ended' });
  });
});

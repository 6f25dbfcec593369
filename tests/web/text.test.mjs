// Escaping, truncation and the times the page shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  escapeHtml, formatTime, hasInvisible, identifierParts, isoTime, messageOf, stripAnsi, truncate, utcStamp, visibleIdentifier,
} from '../../admin/web/text.js';

test('EscapeHtmlReplacesEveryMarkupCharacter', () => {
  const cases = [
    [undefined, ''],
    [null, ''],
    [0, '0'],
    ['plain', 'plain'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ["it's & <b>", 'it&#39;s &amp; &lt;b&gt;'],
    ['&amp;', '&amp;amp;'], // escaped twice shows the reference literally
  ];
  for (const [value, want] of cases) assert.equal(escapeHtml(value), want, String(value));
});

test('TruncateCutsAfterTheLimitInCodeUnits', () => {
  const fifty = 'x'.repeat(50);
  const cases = [
    [undefined, ''],
    [null, ''],
    ['', ''],
    [fifty, fifty],
    [fifty + 'y', fifty + '...'],
    [12345, '12345'],
    ['😀'.repeat(26), '😀'.repeat(25) + '...'], // 52 code units
  ];
  for (const [value, want] of cases) assert.equal(truncate(value, 50), want, String(value));
});

test('TimesInTheirFormats', () => {
  process.env.TZ = 'UTC';
  assert.equal(formatTime(Date.UTC(2024, 0, 2, 14, 3, 9)), '14:03:09');
  assert.equal(formatTime('2024-01-02T00:00:00Z'), '00:00:00');
  assert.equal(isoTime(1704189601000), '2024-01-02T10:00:01.000Z');
  for (const value of [undefined, null, '', 'soon']) assert.equal(isoTime(value), '', String(value));
  assert.equal(utcStamp(new Date(Date.UTC(2024, 11, 31, 23, 59, 58))), '20241231-235958');
});

test('MessageOfAnythingThrown', () => {
  assert.equal(messageOf(new Error('boom')), 'boom');
  assert.equal(messageOf('text'), 'text');
  assert.equal(messageOf({ message: 5 }), '5');
  assert.equal(messageOf(undefined), '');
  assert.equal(messageOf(null), '');
});

test('StripAnsiRemovesTerminalCodesAndKeepsEveryOtherCharacter', () => {
  const cases = [
    ['\x1b[31mError:\x1b[0m file not found', 'Error: file not found'],
    ['\x1b[1;38;5;196mbold red\x1b[m', 'bold red'],
    ['\x9b32mone-byte CSI\x9b0m', 'one-byte CSI'],
    ['\x1b]0;window title\x07after', 'after'],
    ['\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\', 'link'],
    ['cursor\x1b[2K\x1b[1Gback', 'cursorback'],
    ['\x1bMreverse index', 'reverse index'],
    ['kept: [31m, <b>, tabs\tand\nlines', 'kept: [31m, <b>, tabs\tand\nlines'],
  ];
  for (const [text, want] of cases) assert.equal(stripAnsi(text), want, JSON.stringify(text));
});

test('IdentifiersSpellOutWhatWouldNotShowSoLookAlikesDiffer', () => {
  const cases = [
    ['browser_close', 'browser_close', false],
    ['browser\u200B_close', 'browser⟨U+200B⟩_close', true],
    ['\u202Eesolc_resworb', '⟨U+202E⟩esolc_resworb', true],
    ['a\u2066b\u2069', 'a⟨U+2066⟩b⟨U+2069⟩', true],
    ['\uFEFFid', '⟨U+FEFF⟩id', true],
    ['tab\there', 'tab⟨U+0009⟩here', true],
    ['no\u00A0break', 'no⟨U+00A0⟩break', true],
    ['two words', 'two words', false],
    ['hangul\u3164filler', 'hangul⟨U+3164⟩filler', true],
    ['emoji 😀 and עברית', 'emoji 😀 and עברית', false],
    ['', '', false],
    [undefined, '', false],
    [42, '42', false],
  ];
  for (const [value, shown, marked] of cases) {
    assert.equal(visibleIdentifier(value), shown, JSON.stringify(value));
    assert.equal(hasInvisible(value), marked, JSON.stringify(value));
  }
  assert.deepEqual(identifierParts('a\u200Bb'), [{ text: 'a' }, { mark: '⟨U+200B⟩' }, { text: 'b' }]);
  assert.notEqual(visibleIdentifier('browser_close'), visibleIdentifier('browser\u200B_close'));
});

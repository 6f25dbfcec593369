// Escaping, truncation and the times the page shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { escapeHtml, formatTime, isoTime, messageOf, truncate, utcStamp } from '../../admin/web/text.js';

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

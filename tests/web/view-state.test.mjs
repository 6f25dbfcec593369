// The location hash's form: what is read from it and what is written back.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatViewState, parseViewState } from '../../admin/web/view-state.js';

test('ParseReadsPairsAndRejectsMalformedHashesWhole', () => {
  const cases = [
    ['', {}],
    ['#', {}],
    ['#session=a', { session: 'a' }],
    ['session=a&q=b', { session: 'a', q: 'b' }],
    ['#a=1&&b=2&', { a: '1', b: '2' }], // empty pairs are skipped
    ['#q=', { q: '' }],
    ['#q=a=b', { q: 'a=b' }], // the first "=" splits
    ['#q=a+b', { q: 'a+b' }], // not form encoding: "+" is a plus
    ['#q=a%20b%2Bc%25', { q: 'a b+c%' }],
    ['#k%26=v%3D', { 'k&': 'v=' }],
    ['#session=a&session=b', { session: 'b' }], // the later one wins
    ['#q=%E2%9C%93', { q: '✓' }],
    ['#novalue', null],
    ['#=v', null], // an empty key
    ['#q=%zz', null], // a broken escape
    ['#q=%E2%9C', null], // a cut UTF-8 sequence
    ['#a=1&broken', null],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseViewState(hash), want, hash);
});

test('FormatLeavesOutEmptyValuesAndRoundTrips', () => {
  assert.equal(formatViewState({ a: '1', b: null, c: undefined, d: '', e: '0' }), 'a=1&e=0');
  assert.equal(formatViewState({}), '');
  const states = [
    { session: 'chrome 7 "x"', q: 'a+b %', tab: 'api' },
    { session: '<img src=x>&=#?', page: 'tab:1 ü' },
    { q: '=+&%#' },
  ];
  for (const state of states) {
    const text = formatViewState(state);
    assert.doesNotMatch(text, /[ #+"<>]/, 'every special character escaped');
    assert.deepEqual(parseViewState('#' + text), state);
  }
});

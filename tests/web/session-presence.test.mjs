// Whether the selected session is still listed, through a sequence of selections and listings.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nextPresence, presenceText } from '../../admin/web/session-presence.js';

const list = (...ids) => ids.map((browser_id) => ({ browser_id, pages: [] }));

test('ASelectionIsListedEndedOrNeverListed', () => {
  // each case: steps of [selected, sessions] and the status after each
  const cases = [
    ['selected from a listing, then closed', [['a', list('a', 'b')], ['a', list('b')]], ['listed', 'ended']],
    ['a link to a session never listed', [['x', null], ['x', list('a')], ['x', list('a', 'b')]], [null, 'unlisted', 'unlisted']],
    ['the linked session appears, then goes', [['x', list('a')], ['x', list('a', 'x')], ['x', list('a')]], ['unlisted', 'listed', 'ended']],
    ['an empty listing says nothing', [['a', list('a')], ['a', []]], ['listed', null]],
    ['back after it ended', [['a', list('a')], ['a', list('b')], ['a', list('b', 'a')]], ['listed', 'ended', 'listed']],
    ['another selection starts unseen', [['a', list('a')], ['a', list('b')], ['z', list('b')]], ['listed', 'ended', 'unlisted']],
    ['no selection', [[null, list('a')]], [null]],
    ['an outage clears the selection, the same one comes back unlisted', [['a', list('a')], [null, []], ['a', list('b')]], ['listed', null, 'ended']],
    ['another one after a spell without', [['a', list('a')], [null, []], ['b', list('c')]], ['listed', null, 'unlisted']],
    ['ids compared as text', [[7, list(7)], ['7', list(8)]], ['listed', 'ended']],
  ];
  for (const [name, steps, want] of cases) {
    let state = null;
    const got = steps.map(([selected, sessions]) => (state = nextPresence(state, selected, sessions)).status);
    assert.deepEqual(got, want, name);
  }
});

test('TheNoticeNamesTheSession', () => {
  assert.equal(presenceText('ended', 's-1'), 'Session s-1 has ended');
  assert.equal(presenceText('unlisted', '<b>'), 'Session <b> is not listed by the browser service');
  assert.equal(presenceText('listed', 's-1'), '');
  assert.equal(presenceText(null, null), '');
});

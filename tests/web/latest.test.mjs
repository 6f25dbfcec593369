// Of overlapping requests, an answer older than the one shown is dropped, in whatever order they come.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { latestWins } from '../../admin/web/latest.js';

test('AnAnswerOlderThanTheOneShownIsDropped', () => {
  // requests 1..n begun in order, their answers arriving in the order given; true where one is shown
  const cases = [
    [[1, 2, 3], [true, true, true]],
    [[3, 2, 1], [true, false, false]],
    [[2, 1, 3], [true, false, true]],
    [[1, 3, 2], [true, true, false]],
    [[2, 3, 1], [true, true, false]],
  ];
  for (const [order, want] of cases) {
    const gate = latestWins();
    const tickets = order.map(() => gate.begin());
    assert.deepEqual(order.map((n) => gate.accept(tickets[n - 1])), want, order.join(','));
  }
});

test('GatesAreIndependentAndAnswersBeforeLaterRequestsStillCount', () => {
  const a = latestWins();
  const b = latestWins();
  const a1 = a.begin();
  const b1 = b.begin();
  const b2 = b.begin();
  assert.equal(b.accept(b2), true);
  assert.equal(a.accept(a1), true, 'another gate has no say');
  assert.equal(b.accept(b1), false);
  // an answer may come before a later request is even made
  const a2 = a.begin();
  assert.equal(a.accept(a2), true);
  assert.equal(a.accept(a.begin()), true);
});

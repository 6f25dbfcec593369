// Keyed reconciliation: which nodes a new listing keeps, updates, adds, removes and moves.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { markFar, reconcile, uniqueKeys } from '../../admin/web/keyed-list.js';

// Just enough of a DOM node for the reconciliation, recording every change made to the tree.
class Node {
  constructor(name, log) {
    this.name = name;
    this.log = log;
    this.children = [];
    this.parentNode = null;
  }

  get firstChild() {
    return this.children[0] || null;
  }

  get nextSibling() {
    const siblings = this.parentNode ? this.parentNode.children : [];
    return siblings[siblings.indexOf(this) + 1] || null;
  }

  remove() {
    if (!this.parentNode) return;
    this.log.push('remove ' + this.name);
    const siblings = this.parentNode.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }

  insertBefore(node, ref) {
    if (node.parentNode) {
      const siblings = node.parentNode.children;
      siblings.splice(siblings.indexOf(node), 1);
    }
    this.log.push('insert ' + node.name);
    const at = ref === null ? this.children.length : this.children.indexOf(ref);
    this.children.splice(at, 0, node);
    node.parentNode = this;
    return node;
  }
}

/** Renders `items` ([key, sig]) into `list` through `cache`; returns the new cache and the changes. */
function render(list, items, cache, keep) {
  const log = list.log;
  log.length = 0;
  const rows = items.map(([key, sig]) => ({ key, sig, create: () => new Node(key + ':' + sig, log) }));
  const next = reconcile(list, rows, cache, (el, row) => {
    el.name = row.key + ':' + row.sig;
    log.push('update ' + row.key);
  }, keep);
  return { cache: next, changes: log.slice().sort() };
}

const names = (list) => list.children.map((n) => n.name);

test('ReconcileTouchesExactlyWhatChangedAndEndsAsARebuild', () => {
  const start = [['a', '1'], ['b', '1'], ['c', '1'], ['d', '1']];
  const cases = [
    { name: 'unchanged', next: start, changes: [] },
    { name: 'changed', next: [['a', '1'], ['b', '2'], ['c', '1'], ['d', '1']], changes: ['update b'] },
    { name: 'inserted', next: [['a', '1'], ['x', '1'], ['b', '1'], ['c', '1'], ['d', '1']], changes: ['insert x:1'] },
    { name: 'appended', next: [...start, ['e', '1']], changes: ['insert e:1'] },
    { name: 'removed', next: [['a', '1'], ['c', '1'], ['d', '1']], changes: ['remove b:1'] },
    { name: 'reordered', next: [['d', '1'], ['a', '1'], ['b', '1'], ['c', '1']], changes: ['insert d:1'] },
    { name: 'swapped', next: [['a', '1'], ['c', '1'], ['b', '1'], ['d', '1']], changes: ['insert c:1'] },
    {
      name: 'all at once',
      next: [['e', '1'], ['c', '2'], ['a', '1']],
      changes: ['insert e:1', 'remove b:1', 'remove d:1', 'update c', 'insert c:2'].sort(),
    },
    { name: 'emptied', next: [], changes: ['remove a:1', 'remove b:1', 'remove c:1', 'remove d:1'] },
  ];
  for (const { name, next, changes } of cases) {
    const list = new Node('list', []);
    const first = render(list, start, new Map());
    const kept = new Map(list.children.map((n) => [n.name.split(':')[0], n]));
    const second = render(list, next, first.cache);
    assert.deepEqual(second.changes, changes, name);
    // the same as a list built from scratch ...
    const fresh = new Node('fresh', []);
    render(fresh, next, new Map());
    assert.deepEqual(names(list), names(fresh), name);
    // ... with the nodes of the rows that stayed kept, and the cache naming the nodes shown
    for (const [key] of next) {
      if (kept.has(key)) assert.equal(second.cache.get(key).el, kept.get(key), `${name}: ${key} kept`);
      assert.equal(second.cache.get(key).el.parentNode, list, `${name}: ${key} cached`);
    }
  }
});

test('ReconcileKeepsTheNodesItIsToldToKeepAfterTheRows', () => {
  const list = new Node('list', []);
  const { cache } = render(list, [['a', '1']], new Map());
  const message = list.insertBefore(new Node('no match', list.log), null);
  const stranger = list.insertBefore(new Node('stranger', list.log), null);
  render(list, [['a', '1'], ['b', '1']], cache, [message]);
  assert.deepEqual(names(list), ['a:1', 'b:1', 'no match']);
  assert.equal(stranger.parentNode, null, 'a node nobody keeps goes');
});

test('ReconcileRebuildsARowWhoseNodeLeftTheList', () => {
  const list = new Node('list', []);
  const { cache } = render(list, [['a', '1'], ['b', '1']], new Map());
  list.children[0].remove(); // e.g. replaced by a placeholder meanwhile
  const again = render(list, [['a', '1'], ['b', '1']], cache);
  assert.deepEqual(again.changes, ['insert a:1']);
  assert.deepEqual(names(list), ['a:1', 'b:1']);
});

test('UniqueKeysNumberTheRepeats', () => {
  assert.deepEqual(uniqueKeys(['a', 'b', 'a', 'a', 'b']), ['a', 'b', 'a\u00001', 'a\u00002', 'b\u00001']);
  assert.deepEqual(uniqueKeys([]), []);
  // a repeat's key never equals another value
  const keys = uniqueKeys(['a', 'a', 'a\u00001']);
  assert.equal(new Set(keys).size, 3);
});

// A scrolled column of items 100 px high with 10 px gaps in a container 300 px high: the items within one
// container height above and below its view stay, the rest are marked, and only changes are written.
test('MarkFarMarksWhatLiesBeyondAViewAboveAndBelow', () => {
  const writes = [];
  const container = { clientHeight: 300, scrollTop: 0, offsetTop: 50, clientTop: 0 };
  const items = Array.from({ length: 20 }, (_, i) => {
    const marks = new Set();
    return {
      i, offsetParent: container, offsetTop: i * 110, offsetHeight: 100,
      classList: {
        contains: (name) => marks.has(name),
        toggle: (name, on) => { writes.push(i); if (on) marks.add(name); else marks.delete(name); },
      },
    };
  });
  const near = () => items.filter((el) => !el.classList.contains('far')).map((el) => el.i);
  const cases = [
    // scrollTop, the items left unmarked: those reaching into [scrollTop - 300, scrollTop + 600)
    [0, [0, 1, 2, 3, 4, 5]],
    [1000, [6, 7, 8, 9, 10, 11, 12, 13, 14]],
    [1095, [7, 8, 9, 10, 11, 12, 13, 14, 15]],
    [1700, [12, 13, 14, 15, 16, 17, 18, 19]],
  ];
  for (const [scrollTop, expected] of cases) {
    container.scrollTop = scrollTop;
    markFar(container, items);
    assert.deepEqual(near(), expected, 'scrollTop ' + scrollTop);
    writes.length = 0;
    assert.equal(markFar(container, items), 0, 'nothing moved: nothing written');
    assert.deepEqual(writes, []);
  }
  // positions taken against the container also where it is not the items' offset parent
  for (const el of items) {
    el.offsetParent = null;
    el.offsetTop += 50;
  }
  container.scrollTop = 0;
  markFar(container, items);
  assert.deepEqual(near(), [0, 1, 2, 3, 4, 5]);
  // a container not shown (no height) marks nothing: its items' positions say nothing then
  container.clientHeight = 0;
  container.scrollTop = 1700;
  assert.equal(markFar(container, items), 0);
});

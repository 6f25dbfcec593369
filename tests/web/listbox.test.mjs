// The listbox shared by the sessions list and the tool list: its keys and its one tab stop.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { listboxKey, rovingIndex } from '../../admin/web/listbox.js';

const option = (name) => ({ name, focused: false, focus() { this.focused = true; } });
const keyEvent = (key, mods = {}) => ({ key, ...mods, prevented: false, preventDefault() { this.prevented = true; } });

test('keys move and select over the options shown, and stop at the ends', () => {
  // [key, index of the option the move starts from (-1: from outside the list), selected, own key]
  const rows = [
    ['ArrowDown', 0, 'b', true],
    ['j', 2, 'c', true],
    ['ArrowUp', 1, 'a', true],
    ['k', 0, 'a', true],
    ['ArrowDown', -1, 'a', true],
    ['Home', 2, 'a', true],
    ['End', 0, 'c', true],
    ['Enter', 1, 'b', true],
    [' ', 2, 'c', true],
    ['x', 1, null, false],
  ];
  for (const [key, from, expected, own] of rows) {
    const items = ['a', 'b', 'c'].map(option);
    const chosen = [];
    const event = keyEvent(key);
    const handled = listboxKey(event, items, items[from] || null, (item) => chosen.push(item.name));
    const label = `${JSON.stringify(key)} from ${from}`;
    assert.equal(handled, own, label);
    assert.equal(event.prevented, own, label);
    assert.deepEqual(chosen, expected === null ? [] : [expected], label);
    // a move takes the focus along; Enter and Space select where the focus is
    if (!['Enter', ' '].includes(key) && expected !== null) assert.ok(items.find((i) => i.name === expected).focused, label);
  }
});

test('a key with a modifier is the browser\'s; an empty list takes the key and selects nothing', () => {
  const items = ['a', 'b'].map(option);
  for (const mods of [{ altKey: true }, { ctrlKey: true }, { metaKey: true }]) {
    const event = keyEvent('ArrowDown', mods);
    assert.equal(listboxKey(event, items, items[0], () => assert.fail('selected')), false);
    assert.equal(event.prevented, false);
  }
  assert.equal(listboxKey(keyEvent('ArrowDown'), [], null, () => assert.fail('selected')), true);
  assert.equal(listboxKey(keyEvent('Enter'), [], null, () => assert.fail('selected')), true);
});

test('the tab stop is the selected option shown, else the first shown, else none', () => {
  const rows = [
    [[{}, { selected: true }, {}], 1],
    [[{ hidden: true, selected: true }, {}, {}], 1],
    [[{ hidden: true }, { hidden: true }, { selected: true }], 2],
    [[{}, {}], 0],
    [[{ hidden: true }], -1],
    [[], -1],
  ];
  for (const [options, expected] of rows) assert.equal(rovingIndex(options), expected, JSON.stringify(options));
});

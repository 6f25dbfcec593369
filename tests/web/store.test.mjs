// The store the page's parts meet in: the order its listeners hear changes, and the acts it accepts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { EVENTS } from '../../admin/web/events.js';
import { createStore } from '../../admin/web/store.js';

test('a change made by a listener is told after the one being told, to every listener, in order', () => {
  const store = createStore({ listing: null, sessions: null, selected: null });
  const heard = [];
  // the sessions list: derives its keys from a listing, as sessions.js does
  store.subscribe((state, changed) => {
    heard.push(['list', [...changed].join(), state.selected]);
    if (changed.has('listing')) store.set({ sessions: state.listing, selected: state.listing[0] });
  });
  store.subscribe((state, changed) => heard.push(['view', [...changed].join(), state.selected]));
  store.set({ listing: ['a', 'b'] });
  assert.deepEqual(heard, [
    ['list', 'listing', null],
    ['view', 'listing', null],
    ['list', 'sessions,selected', 'a'],
    ['view', 'sessions,selected', 'a'],
  ]);
  // the new state is there at once for the code that set it
  assert.equal(store.get().selected, 'a');
  heard.length = 0;
  store.set({ selected: 'a' });
  assert.deepEqual(heard, [], 'nothing changed, nobody hears');
});

test('a listener that throws does not leave later changes untold', () => {
  const store = createStore({ n: 0 });
  const seen = [];
  const stop = store.subscribe(() => {
    throw new Error('broken part');
  });
  store.subscribe((state) => seen.push(state.n));
  assert.throws(() => store.set({ n: 1 }), /broken part/);
  stop();
  store.set({ n: 2 });
  assert.deepEqual(seen, [2]);
});

test('acts are the named ones: an unknown or misspelt act is refused where it is made', () => {
  const store = createStore({});
  const got = [];
  store.on(EVENTS.SELECT, (id) => got.push(id));
  store.emit(EVENTS.SELECT, 'b-1');
  assert.deepEqual(got, ['b-1']);
  assert.throws(() => store.emit('selcted', 'b-1'), /unknown act: selcted/);
  assert.throws(() => store.on('live_start', () => {}), /unknown act/);
});

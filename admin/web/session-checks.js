// The selection of many: the checkbox on each list item and wall tile, Shift-click and Space, "Select all
// shown", "Clear" and the count. Owns `checked` in the store (the ids of the checked sessions, as text)
// and the checkboxes' state; the items and tiles themselves belong to the list and the wall. The single
// selection, whose activity shows, is the list's and is not touched here.
import { setAttr, setText } from './dom.js';
import { checkAll, checkRange, keepListed, selectionCountText, toggleChecked } from './bulk.js';
import { store } from './store.js';
import { escapeHtml } from './text.js';

const CONTAINERS = ['#sessions-list .session-item', '#sessions-wall .wall-cell'];

let anchor = null; // the session of the last toggle: Shift extends a range from it
let marked = new Set(); // the ids whose boxes were checked, as last synced

const shownIds = () => store.get().shown.map((session) => String(session.browser_id));

function setChecked(checked) {
  store.set({ checked });
}

function toggle(id, range) {
  const { checked } = store.get();
  if (range) setChecked(checkRange(checked, shownIds(), anchor, id));
  else setChecked(toggleChecked(checked, id));
  anchor = String(id);
}

/**
 * The checkbox of an item or tile, checked as the store says (the list and the wall build it in). A
 * span with the checkbox role rather than an input: a thousand inputs made each keystroke in the search
 * box four times as dear (the style of form controls shown and hidden again). In the list the item has
 * the keyboard (Space); on the wall, where the tile is a button, the box is a control of its own
 * beside it (`focusable`: it takes part in the wall's one tab stop).
 */
export function checkboxHtml(browserId, { focusable = false } = {}) {
  const on = store.get().checked.includes(String(browserId));
  return '<span class="session-check" role="checkbox" aria-checked="' + on + '"' + (focusable ? ' tabindex="-1"' : '')
    + ' aria-label="Select ' + escapeHtml(browserId) + ' for Actions for selected"></span>';
}

// Only the checked sessions' elements and those marked before are visited: with nothing checked, a
// refresh of a thousand sessions costs nothing here.
function syncMarks() {
  const want = new Set(store.get().checked);
  for (const id of new Set([...marked, ...want])) {
    const on = want.has(id);
    for (const selector of CONTAINERS) {
      for (const el of document.querySelectorAll(selector + '[data-browser-id="' + CSS.escape(id) + '"]')) {
        const box = el.querySelector('.session-check');
        if (box) setAttr(box, 'aria-checked', String(on));
      }
    }
  }
  marked = want;
}

function syncControls(checked) {
  setText('sessions-selection-count', selectionCountText(checked.length));
  const none = checked.length === 0;
  for (const id of ['sessions-select-clear', 'sessions-bulk-actions']) {
    const button = document.getElementById(id);
    if (button.disabled !== none) button.disabled = none;
  }
}

function itemOf(target) {
  return target.closest('.session-item, .wall-cell');
}

// A click on the box toggles (Shift: a range); a Shift-click elsewhere on an item or a tile extends the
// range too. A click from the keyboard (detail 0) is the item's own: Space is handled on keydown.
function onClick(event) {
  const onBox = !!event.target.closest('.session-check');
  if (!onBox && !(event.shiftKey && event.detail > 0)) return;
  const item = itemOf(event.target);
  if (item && item.dataset.browserId) toggle(item.dataset.browserId, event.shiftKey);
}

function onKey(event) {
  if (event.key !== ' ' || event.altKey || event.ctrlKey || event.metaKey) return;
  const item = itemOf(event.target);
  if (!item || !item.dataset.browserId) return;
  // Space on the box itself would scroll the page; on an item or a tile it is also theirs (select)
  if (event.target.closest('.session-check')) event.preventDefault();
  toggle(item.dataset.browserId, event.shiftKey);
}

/** True for a click that belongs to the selection of many: the list and the wall leave it alone. */
export function isCheckClick(event) {
  return !!event.target.closest('.session-check') || event.shiftKey;
}

export function initSessionChecks() {
  for (const id of ['sessions-list', 'sessions-wall']) {
    const container = document.getElementById(id);
    container.addEventListener('click', onClick);
    // Shift-click marks a range of sessions, not of text
    container.addEventListener('mousedown', (event) => {
      if (event.shiftKey) event.preventDefault();
    });
    container.addEventListener('keydown', onKey);
  }
  document.getElementById('sessions-select-all').addEventListener('click', () => setChecked(checkAll(store.get().checked, shownIds())));
  document.getElementById('sessions-select-clear').addEventListener('click', () => {
    anchor = null;
    setChecked([]);
  });

  store.subscribe((state, changed) => {
    // a session the service no longer lists cannot be acted on; a listing that failed (its fallback
    // lists nothing) says nothing about them, and the checks wait for the next answer
    if (changed.has('sessions')) {
      const { checked, sessions, listing } = store.get();
      const kept = listing && listing.failure ? checked : keepListed(checked, sessions);
      if (kept !== checked) setChecked(kept);
    }
    if (changed.has('checked')) syncControls(state.checked);
    // items and tiles are built with their boxes as the store says; a change, or a listing whose boxes
    // were built before it, is brought over here
    if (changed.has('checked') || changed.has('shown')) syncMarks();
  });
  syncControls(store.get().checked);
  syncMarks();
}

// Keyed rendering of a list and its filter box. A refresh reuses the element of every row it rendered
// before: unchanged rows are not touched, so focus, scroll position and a text selection survive, and a
// refresh that brings nothing new changes nothing in the document. Owns no list: the callers pass
// their container, rows and cache. Works on any node with the DOM's child and sibling members.
import { elementFromHtml, emptyStateHtml, setHidden } from './dom.js';

/**
 * Makes the element children of `container` the rows' elements, in order. `rows` are
 * { key, sig, create() }; `cache` maps key to { el, sig } from the last call and the new map is
 * returned. A row whose key is cached keeps its element (`update(el, row)` runs when its sig changed);
 * other rows get a new element from create(). Nodes in `keep` stay where they are after the rows.
 */
export function reconcile(container, rows, cache, update, keep = []) {
  const next = new Map();
  for (const row of rows) {
    const old = cache.get(row.key);
    if (old && old.el.parentNode === container) {
      if (old.sig !== row.sig) update(old.el, row);
      next.set(row.key, { el: old.el, sig: row.sig });
    } else {
      next.set(row.key, { el: row.create(), sig: row.sig });
    }
  }
  const kept = new Set(keep);
  for (const entry of next.values()) kept.add(entry.el);
  // the gone ones first, so that the ones that stay need no moves
  for (let node = container.firstChild; node !== null;) {
    const following = node.nextSibling;
    if (!kept.has(node)) node.remove();
    node = following;
  }
  let cursor = container.firstChild;
  for (const row of rows) {
    const el = next.get(row.key).el;
    if (el === cursor) cursor = cursor.nextSibling;
    else container.insertBefore(el, cursor);
  }
  return next;
}

/**
 * Keys that stay unique when a value repeats: a repeat gets a NUL and a number, and, should a value
 * hold that form itself, the next number that is free.
 */
export function uniqueKeys(values) {
  const used = new Set();
  const repeats = new Map(); // value → the last number it took, so that many repeats stay linear
  return values.map((value) => {
    let key = value;
    let n = repeats.get(value) || 0;
    while (used.has(key)) {
      n += 1;
      key = value + '\u0000' + n;
    }
    repeats.set(value, n);
    used.add(key);
    return key;
  });
}

/** The needle of a filter box: trimmed and lower-cased, '' when no filter is active. */
export function filterNeedle(box) {
  return box ? box.value.trim().toLowerCase() : '';
}

/**
 * Hides the rows ({el, haystack()}) whose haystacks do not contain the box's text and keeps the
 * "No <what> match" state after them while every row is hidden. Returns the number shown (null
 * without a filter) and that state's element.
 */
export function filterRows(container, rows, box, noMatch, what) {
  const needle = filterNeedle(box);
  let shown = 0;
  for (const row of rows) {
    if (needle !== '' && !row.hay) row.hay = row.haystack();
    const match = needle === '' || row.hay.some((text) => text.includes(needle));
    setHidden(row.el, !match);
    if (match) shown += 1;
  }
  const message = rows.length > 0 && shown === 0 ? emptyStateHtml('No ' + what + ' match "' + box.value.trim() + '"') : null;
  if (message === null) {
    if (noMatch) noMatch.remove();
    return { shown: needle === '' ? null : shown, noMatch: null };
  }
  if (noMatch && noMatch.filterMessage === message) return { shown, noMatch };
  const el = elementFromHtml(message);
  el.filterMessage = message;
  if (noMatch) noMatch.replaceWith(el);
  else container.appendChild(el);
  return { shown, noMatch: el };
}

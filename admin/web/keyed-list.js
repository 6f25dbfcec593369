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

/**
 * Marks with `className` the elements (shown, in order, in one column of a scrolled container) that lie
 * more than one container height above or below what the container shows, and takes it from the rest;
 * the stylesheet lets the marked ones skip their layout and paint. Only elements whose mark changes are
 * written, so a call that finds nothing moved changes nothing in the document. Returns how many changed.
 * (Chromium's own `content-visibility: auto` does the same, but recomputes every item's intersection on
 * every rendering update of the page, which over a thousand items costs more than all else a refresh does.)
 */
export function markFar(container, elements, className = 'far') {
  const height = container.clientHeight;
  if (elements.length === 0 || height === 0) return 0;
  const base = elements[0].offsetParent === container ? 0 : container.offsetTop + container.clientTop;
  const from = container.scrollTop - height;
  const to = container.scrollTop + 2 * height;
  // the first element reaching below `from`, then the first starting at or below `to`
  const first = (test) => {
    let lo = 0;
    let hi = elements.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (test(elements[mid])) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  };
  const start = first((el) => el.offsetTop - base + el.offsetHeight > from);
  const end = first((el) => el.offsetTop - base >= to);
  let changed = 0;
  elements.forEach((el, i) => {
    const far = i < start || i >= end;
    if (el.classList.contains(className) !== far) {
      el.classList.toggle(className, far);
      changed += 1;
    }
  });
  return changed;
}

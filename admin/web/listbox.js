// A listbox whose selection follows the focus (the sessions list, the tool list): its keyboard (the
// arrows and j/k move by one, Home and End to the ends, Enter and Space select the focused option),
// its ARIA marks (aria-selected, the active class, one roving tab stop) and its focus. Owns no list and
// no selection: the caller renders the options and says which one is selected and what selecting means.
import { setAttr } from './dom.js';

/**
 * Handles one keydown for a listbox; returns whether the key was its own (then its default is prevented).
 * `items` are the options shown, in order; `current` the option the move starts from (the focused one, or
 * the list's tab stop when the key came from outside the list); `select(option)` selects one.
 */
export function listboxKey(event, items, current, select) {
  if (event.altKey || event.ctrlKey || event.metaKey) return false;
  const at = items.indexOf(current);
  let target;
  switch (event.key) {
    case 'ArrowDown':
    case 'j':
      target = items[at < 0 ? 0 : Math.min(at + 1, items.length - 1)];
      break;
    case 'ArrowUp':
    case 'k':
      target = items[at < 0 ? 0 : Math.max(at - 1, 0)];
      break;
    case 'Home':
      target = items[0];
      break;
    case 'End':
      target = items[items.length - 1];
      break;
    case 'Enter':
    case ' ':
      event.preventDefault();
      if (current) select(current);
      return true;
    default:
      return false;
  }
  event.preventDefault();
  if (target) {
    select(target);
    target.focus();
  }
  return true;
}

/** Which option is the tab stop: the first shown selected one, else the first shown; -1 for none. */
export function rovingIndex(options) {
  let first = -1;
  for (let i = 0; i < options.length; i += 1) {
    if (options[i].hidden) continue;
    if (options[i].selected) return i;
    if (first < 0) first = i;
  }
  return first;
}

/**
 * One listbox over `element`'s options (elements matching `itemSelector`, hidden ones skipped):
 * mark(rows, isSelected) sets the marks on the rows' `el`; key(event) moves and selects; focus() goes to
 * the tab stop; `select(option)` is the caller's.
 */
export function createListbox({ element, itemSelector, select }) {
  const tabStop = () => element.querySelector(itemSelector + '[tabindex="0"]:not([hidden])');
  const shown = () => Array.from(element.querySelectorAll(itemSelector + ':not([hidden])'));
  return {
    /** aria-selected, the active class and the roving tabindex for `rows` ([{el}]), in list order. */
    mark(rows, isSelected) {
      const options = rows.map((row) => ({ hidden: row.el.hidden, selected: isSelected(row) }));
      const roving = rovingIndex(options);
      rows.forEach((row, i) => {
        const { selected } = options[i];
        const tabbable = i === roving;
        // what was last set, kept on the element: reading it back from the document costs more at thousands
        const marks = (selected ? 2 : 0) + (tabbable ? 1 : 0);
        if (row.el.listboxMarks === marks) return;
        row.el.listboxMarks = marks;
        if (row.el.classList.contains('active') !== selected) row.el.classList.toggle('active', selected);
        setAttr(row.el, 'aria-selected', String(selected));
        setAttr(row.el, 'tabindex', tabbable ? '0' : '-1');
      });
    },
    /** A keydown in the list, or one from outside it that moves the list (it starts at the tab stop). */
    key(event) {
      const current = (event.target.closest && event.target.closest(itemSelector)) || tabStop();
      return listboxKey(event, shown(), current, select);
    },
    focus() {
      const item = tabStop();
      if (item) item.focus();
    },
  };
}

// The keyboard of a listbox whose selection follows the focus (the sessions list, the tool list): the
// arrows and j/k move by one, Home and End to the ends, Enter and Space select the focused option. Owns
// no list and no state: the callers pass the options shown and what selecting one means.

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

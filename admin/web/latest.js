// "The latest request wins": answers to overlapping requests may arrive in any order, and one older
// than the answer already shown must not replace it. Owns the numbering only.

/**
 * A gate for one kind of request. `begin()` numbers a request; `accept(ticket)` is true when its answer
 * may be shown (no later request's answer has been), and then makes it the one shown.
 */
export function latestWins() {
  let issued = 0;
  let shown = 0;
  return {
    begin: () => ++issued,
    accept(ticket) {
      if (ticket < shown) return false;
      shown = ticket;
      return true;
    },
  };
}

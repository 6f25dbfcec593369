// Whether the selected session is still among those the browser service lists. The selection outlives
// its session (its activity is still requested and shown), so the parts that act on a session need to
// know when there is none to act on any more. Owns `presence` in the store:
//   null        no selection, or no listing yet (nothing to say)
//   'listed'    the last listing holds the selected session
//   'ended'     it was listed while selected and the last (non-empty) listing lacks it
//   'unlisted'  no listing since it was selected held it (a link to a session the service never had)
import { store } from './store.js';

/**
 * The next tracking state from the last one and the store's `selected` and `sessions`. `seen` is
 * whether a listing held the selected session since it was selected; a new selection starts unseen.
 * A spell without a selection (an outage clears it, and the first good answer selects it again)
 * forgets nothing: the same session selected again is still the one that was listed.
 */
export function nextPresence(last, selected, sessions) {
  const id = selected === null || selected === undefined ? null : String(selected);
  if (id === null) return { id: last ? last.id : null, seen: last ? last.seen : false, status: null };
  const seen = last !== null && last.id === id ? last.seen : false;
  if (!Array.isArray(sessions)) return { id, seen, status: null };
  if (sessions.some((s) => s && String(s.browser_id) === id)) return { id, seen: true, status: 'listed' };
  // an empty listing clears the selection right after this
  if (sessions.length === 0) return { id, seen, status: null };
  return { id, seen, status: seen ? 'ended' : 'unlisted' };
}

/** The notice for a selected session that is gone, or '' when there is none. */
export function presenceText(status, id) {
  if (status === 'ended') return 'Session ' + id + ' has ended';
  if (status === 'unlisted') return 'Session ' + id + ' is not listed by the browser service';
  return '';
}

/** True when the selected session may be acted on (Actions, a link to it). */
export const selectionActionable = (state) => state.selected !== null && (state.presence === null || state.presence === 'listed');

export function initSessionPresence() {
  let tracked = null;
  const update = (state) => {
    tracked = nextPresence(tracked, state.selected, state.sessions);
    store.set({ presence: tracked.status });
  };
  store.subscribe((state, changed) => {
    if (changed.has('selected') || changed.has('sessions')) update(state);
  });
  update(store.get());
}

// The seam between the dashboard's parts: the state they share, and the acts one part announces and
// others answer. Owns no behaviour. A part publishes what it owns with set() and follows what others
// own with subscribe(); listeners run in the order they subscribed.
//
// State:
//   selected   the selected session's browser_id, or null          (written by the sessions list)
//   sessions   the sessions of the last listing, or null before it  (written by the sessions list)
//   livePage   the page the live view shows, or null                (written by the live view)
//   presence   whether the selected session is still listed: null, 'listed', 'ended' or 'unlisted'
//                                                                  (written by session-presence.js)
//   checked    the ids (as text) of the sessions checked for "Actions for selected"   (session-checks.js)
// Acts (emit/on):
//   'selected' (browserId)  a session was selected, also the one selected already, or null when the
//                           list emptied: its activity is shown anew
//   'refresh'  ()           refresh the sessions and activity now
//   'filtered' ()           the list's search or listing changed which sessions it shows (sessions.js)
//   'live-start' ()         start the live view of the selected session (the wall's tiles ask it)
//   'open-tool' (name, args) show that tool in the Tools tab with these arguments filled in

export function createStore(initial) {
  let state = Object.freeze({ ...initial });
  const listeners = [];
  const handlers = new Map();
  return {
    get: () => state,
    /** Merges `changes`; listeners run with the new state and the names that changed, if any did. */
    set(changes) {
      const changed = Object.keys(changes).filter((key) => !Object.is(state[key], changes[key]));
      if (changed.length === 0) return;
      state = Object.freeze({ ...state, ...changes });
      const names = new Set(changed);
      for (const listener of listeners.slice()) listener(state, names);
    },
    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    on(act, handler) {
      if (!handlers.has(act)) handlers.set(act, []);
      handlers.get(act).push(handler);
    },
    emit(act, ...args) {
      for (const handler of (handlers.get(act) || []).slice()) handler(...args);
    },
  };
}

export const store = createStore({ selected: null, sessions: null, livePage: null, presence: null, checked: [] });

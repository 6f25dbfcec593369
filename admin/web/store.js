// The seam between the dashboard's parts: the state they share, and the acts one part announces and
// others answer (named in events.js). Owns no behaviour. A part publishes what it owns with set() and
// follows what others own with subscribe(); listeners run in the order they subscribed. A part that
// starts late reads get() for what happened before it: nothing depends on which part starts first.
//
// State (each key has one writer):
//   listing        {result, failure} of the last sessions call: the service's answer or its fallback,
//                  and the failure's text (null after an answer)                          (refresh.js)
//   activity       {browserId, entries} of the selected session's last activity answer     (refresh.js)
//   activityCount  the number of entries of all sessions' activity, null before the first  (refresh.js)
//   sessions       the sessions of the last listing, or null before it                  (sessions.js)
//   selected       the selected session's browser_id, or null                            (sessions.js)
//   shown          the sessions the list's search shows, in list order                   (sessions.js)
//   livePage       the page the live view shows, or null                                (live-view.js)
//   tab            the tab shown ('sessions', 'guide', 'api', 'tools'), or null             (tabs.js)
//   visible        whether the page can be seen (not hidden, not in the background)        (tabs.js)
//   presence       whether the selected session is still listed: null, 'listed', 'ended' or 'unlisted'
//                                                                              (session-presence.js)
//   checked        the ids (as text) of the sessions checked for "Actions for selected"
//                                                                                (session-checks.js)
import { isEvent } from './events.js';

export function createStore(initial) {
  let state = Object.freeze({ ...initial });
  const listeners = [];
  const handlers = new Map();
  // A set() made by a listener is applied at once but told after the change being told: every
  // listener hears the changes in the order they were made, each with the state as it was made.
  const queue = [];
  let telling = false;
  const tell = () => {
    telling = true;
    try {
      while (queue.length > 0) {
        const [told, names] = queue.shift();
        for (const listener of listeners.slice()) listener(told, names);
      }
    } finally {
      telling = false;
      queue.length = 0;
    }
  };
  const check = (act) => {
    if (!isEvent(act)) throw new Error('unknown act: ' + String(act));
  };
  return {
    get: () => state,
    /** Merges `changes`; listeners run with the new state and the names that changed, if any did. */
    set(changes) {
      const changed = Object.keys(changes).filter((key) => !Object.is(state[key], changes[key]));
      if (changed.length === 0) return;
      state = Object.freeze({ ...state, ...changes });
      queue.push([state, new Set(changed)]);
      if (!telling) tell();
    },
    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    /** Answers an act of events.js's EVENTS. */
    on(act, handler) {
      check(act);
      if (!handlers.has(act)) handlers.set(act, []);
      handlers.get(act).push(handler);
    },
    emit(act, ...args) {
      check(act);
      for (const handler of (handlers.get(act) || []).slice()) handler(...args);
    },
  };
}

export const store = createStore({
  listing: null,
  activity: null,
  activityCount: null,
  sessions: null,
  selected: null,
  shown: [],
  livePage: null,
  tab: null,
  visible: true,
  presence: null,
  checked: [],
});

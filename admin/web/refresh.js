// The refresh loop and the data it brings: every 3 s while the page can be seen (and on the button),
// the sessions, the selected session's activity and the activity count, written into the store
// (`listing`, `activity`, `activityCount`); the parts render from there. Also fetches a session's
// activity when the sessions list announces a selection. Owns the timer and the refresh button.
import { EVENTS } from './events.js';
import { disableKeepingFocus } from './focus.js';
import { latestWins } from './latest.js';
import { rpcOr, serviceFailureText } from './rpc.js';
import { store } from './store.js';

const REFRESH_MS = 3000;
const NO_SESSIONS = { sessions: [], count: 0, max: 50 };

let timer = null;
let started = false;
// Refreshes overlap when the service is slow (the timer does not wait for the one before), so their
// answers may come back in any order: an answer older than the one already shown is dropped.
const sessionsRequests = latestWins();
const countRequests = latestWins();
const activityRequests = latestWins();

const isSelected = (id) => {
  const { selected } = store.get();
  return selected !== null && String(id) === String(selected);
};

/** Fetches a session's activity into the store; an answer for another session, or an older one, is dropped. */
export async function loadActivity(browserId) {
  const ticket = activityRequests.begin();
  const entries = await rpcOr('browser_get_session_activity', { browser_id: browserId }, [], 'Failed to fetch activity:');
  // Answers may come back in any order: one for a session that is no longer selected, or one older than
  // the answer already shown, would put stale entries under the selected session's name.
  if (!isSelected(browserId) || !activityRequests.accept(ticket)) return;
  store.set({ activity: { browserId, entries: Array.isArray(entries) ? entries : [] } });
}

// The connection status must agree with the sessions' alert within one refresh, not up to one check
// later: a refresh that tells another story than the status's last check runs a check at once (the
// poller's public hook, as its "Recheck now" does). Its own rhythm stays as it is.
function recheckConnection(failed) {
  const state = window._connectionStatusState;
  if (state === undefined || typeof window._connectionStatusPollNow !== 'function') return;
  if (failed === (state === 'connected')) window._connectionStatusPollNow();
}

// The button is disabled for the whole refresh, but looks it only once a refresh is slow (the stylesheet
// keys the dimmed look on this class): a look that changed twice every 3 s would cost two repaints of the
// page, each one more pass over every item of a long list, for a flicker nobody can see.
const SLOW_MS = 400;

export async function refresh() {
  const button = document.getElementById('refreshBtn');
  // disabled while it runs, and a focus it held comes back when it is enabled again
  const enable = disableKeepingFocus(button);
  const slow = button ? setTimeout(() => button.classList.add('refresh-slow'), SLOW_MS) : null;
  try {
    const sessionsTicket = sessionsRequests.begin();
    let failure = null;
    const result = await rpcOr('browser_list_sessions', {}, NO_SESSIONS, 'Failed to fetch sessions:', {
      onFailure: (err) => (failure = serviceFailureText(err)),
    });
    // the failure goes with the fallback: its empty list must not pass for a service without sessions
    if (sessionsRequests.accept(sessionsTicket)) {
      store.set({ listing: { result, failure } });
      recheckConnection(failure !== null);
    }
    const { selected } = store.get();
    if (selected !== null) await loadActivity(selected);
    const countTicket = countRequests.begin();
    const all = await rpcOr('browser_get_activity', {}, [], 'Failed to fetch activity:');
    if (countRequests.accept(countTicket)) store.set({ activityCount: Array.isArray(all) ? all.length : 0 });
  } finally {
    clearTimeout(slow);
    enable();
    if (button && button.classList.contains('refresh-slow')) button.classList.remove('refresh-slow');
  }
}

function stopTimer() {
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

function startTimer() {
  stopTimer();
  timer = setInterval(refresh, REFRESH_MS);
}

export function startRefresh() {
  if (started) return;
  started = true;
  store.on(EVENTS.REFRESH, () => refresh());
  // a selection shows that session's activity anew, also the one selected already
  store.on(EVENTS.SELECTED, (browserId) => {
    if (browserId !== null) loadActivity(browserId);
  });
  document.getElementById('refreshBtn').addEventListener('click', () => refresh());
  let visible = store.get().visible;
  store.subscribe((state, changed) => {
    if (!changed.has('visible') || state.visible === visible) return;
    visible = state.visible;
    if (!visible) {
      stopTimer();
    } else {
      refresh();
      startTimer();
    }
  });
  // at once, whatever the visibility: a page opened in the background shows its data when first seen
  refresh();
  startTimer();
}

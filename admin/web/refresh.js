// The refresh loop: every 3 s while the page is visible (and on the button), the sessions, the
// selected session's activity and the activity count. Owns the timer, the refresh button and the
// Activity statistic; the lists belong to their parts.
import { renderActivityForSession } from './activity.js';
import { setText } from './dom.js';
import { disableKeepingFocus } from './focus.js';
import { latestWins } from './latest.js';
import { rpcOr, serviceFailureText } from './rpc.js';
import { renderSessions, showServiceFailure } from './sessions.js';
import { store } from './store.js';

const REFRESH_MS = 3000;
const NO_SESSIONS = { sessions: [], count: 0, max: 50 };

let timer = null;
// Refreshes overlap when the service is slow (the timer does not wait for the one before), so their
// answers may come back in any order: an answer older than the one already shown is dropped.
const sessionsRequests = latestWins();
const countRequests = latestWins();

export async function refresh() {
  // disabled while it runs, and a focus it held comes back when it is enabled again
  const enable = disableKeepingFocus(document.getElementById('refreshBtn'));
  try {
    const sessionsTicket = sessionsRequests.begin();
    let failure = null;
    const sessions = await rpcOr('browser_list_sessions', {}, NO_SESSIONS, 'Failed to fetch sessions:', {
      onFailure: (err) => (failure = serviceFailureText(err)),
    });
    if (sessionsRequests.accept(sessionsTicket)) {
      // the fallback's empty list must not pass for a service without sessions
      showServiceFailure(failure);
      renderSessions(sessions);
    }
    const { selected } = store.get();
    if (selected !== null) await renderActivityForSession(selected);
    const countTicket = countRequests.begin();
    const all = await rpcOr('browser_get_activity', {}, [], 'Failed to fetch activity:');
    if (countRequests.accept(countTicket)) setText('stat-activity', Array.isArray(all) ? all.length : 0);
  } finally {
    enable();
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
  store.on('refresh', () => refresh());
  refresh();
  startTimer();
  document.getElementById('refreshBtn').addEventListener('click', () => refresh());
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      stopTimer();
    } else {
      refresh();
      startTimer();
    }
  });
}

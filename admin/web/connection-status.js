// The connection-status script: the poller, idle until the page's script starts it through the
// names it puts on the window (the poller's only way in from outside this script).
import { poll, startConnectionStatusPoller } from './status.js';

window.startConnectionStatusPoller = startConnectionStatusPoller;
window._connectionStatusPollNow = () => {
  poll();
};

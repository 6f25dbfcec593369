// The connection-status poller: whether this dashboard reaches its own server and, through it, the
// browser service, shown by the navbar's dot, its label and a click-open popover. Owns those three and
// its own timer; it knows nothing of the dashboard but the options it is started with.
import { el } from './dom.js';
import { DASHBOARD, answerFailureKind, readJsonBody, serviceFailureText } from './rpc.js';
import { messageOf } from './text.js';

const STATES = {
  connected: { title: 'Connected — click for details', label: '' },
  'backend-down': { title: 'Backend unreachable — click for details', label: 'backend down' },
  disconnected: { title: 'Disconnected — click for details', label: 'disconnected' },
};
// the popover's heading; its colour comes from the class of the same name (an unknown state counts as down)
const HEADINGS = { connected: 'Connected', 'backend-down': 'Backend Down', disconnected: 'Disconnected' };

const POPOVER_ATTEMPTS = 20;
const POPOVER_RETRY_MS = 250;
const HEALTH_TIMEOUT_MS = 3000;

// One record per page, never reset: the popover always shows the latest check.
const lastCheck = {
  time: null,
  uiOk: null,
  uiDetail: '',
  error: null,
  // what the page can see of why the health step failed, shown beside its short `error`; or null
  cause: null,
  backendOk: null,
  backendDetail: '',
  backendError: null,
  extraInfo: null,
};

let current;
let options = null;
let timer = null;
let popover = null;
let popoverRetry = null;
let visibilityListener = null;
let documentClickInstalled = false;

const dotElement = () => (options ? document.getElementById(options.dotId || 'status-dot') : null);
const labelElement = () => (options ? document.getElementById(options.labelId || 'status-label') : null);
const intervalMs = () => (options && options.intervalMs) || 5000;

function updateDom(state) {
  const known = STATES[state];
  const dot = dotElement();
  if (dot) {
    dot.className = state === 'connected' ? 'status-dot' : 'status-dot ' + state;
    dot.title = known ? known.title : state;
  }
  const label = labelElement();
  if (label) label.textContent = known ? known.label : '';
}

// Every check ends here: an open popover shows its outcome under the heading of the state it reached.
function setState(state, detail) {
  current = state;
  window._connectionStatusState = state;
  updateDom(state);
  refreshPopover();
  if (options && typeof options.onStateChange === 'function') {
    try {
      options.onStateChange(state, detail);
    } catch (e) {
      // a faulty observer must not stop the poller
    }
  }
}

function row(...cells) {
  const tr = el('tr');
  tr.append(...cells);
  return tr;
}

function checkRow(ok, name, detail, fallbackDetail, error, fallbackError) {
  if (ok === null) {
    const cell = el('td', 'status-popover-muted', 'Checking…');
    cell.colSpan = 2;
    return row(cell);
  }
  const value = ok
    ? el('td', 'status-popover-detail', detail || fallbackDetail)
    : el('td', 'status-popover-error', error || fallbackError);
  return row(el('td', 'status-popover-name', (ok ? '✅' : '❌') + ' ' + name), value);
}

/** The popover's content, made anew from the last check; every outside text goes in as text. */
function popoverContent() {
  const c = lastCheck;
  const box = el('div', 'status-popover');
  const heading = current === 'connected' || current === 'backend-down' ? current : 'disconnected';
  box.append(el('div', 'status-popover-heading ' + heading, HEADINGS[heading]));

  const table = el('table', 'status-popover-table');
  const body = el('tbody');
  body.append(checkRow(c.uiOk, 'UI Server', c.uiDetail, 'ok', c.error, 'unreachable'));
  if (c.uiOk !== false) {
    body.append(checkRow(c.backendOk, 'Backend', c.backendDetail, 'ok', c.backendError, 'unreachable'));
  }
  if (Array.isArray(c.extraInfo)) {
    for (const item of c.extraInfo) {
      const info = item || {};
      const text = (value) => (value === undefined || value === null ? '' : String(value));
      body.append(row(el('td', 'status-popover-extra-label', text(info.label)),
        el('td', 'status-popover-extra-value', text(info.value))));
    }
  }
  table.append(body);
  box.append(table);
  // a paragraph, not a row or a div: the table and the lines below keep their places whether it is there or not
  if (c.uiOk === false && c.cause) box.append(el('p', 'status-popover-cause', c.cause));
  box.append(el('div', 'status-popover-checked', 'Last checked: ' + (c.time ? c.time.toLocaleTimeString() : '—')));

  const recheck = el('button', 'status-popover-recheck', '↺ Recheck now');
  recheck.type = 'button';
  recheck.addEventListener('click', () => poll());
  box.append(recheck);
  return box;
}

function refreshPopover() {
  if (!popover) return;
  const body = document.querySelector('.popover .popover-body');
  if (body) body.replaceChildren(popoverContent());
}

function onDocumentClick(event) {
  const dot = dotElement();
  if (!popover || !dot || dot.contains(event.target)) return;
  popover.hide();
}

// The dot is the popover's button: Enter and Space open and close it like a click, Escape closes it from
// the dot or from inside, and a focus inside the closing popover (on "Recheck now") goes back to the dot.
function onDotKey(event) {
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    event.currentTarget.click();
  }
}

function onDocumentKey(event) {
  if (event.key !== 'Escape' || !popover) return;
  const dot = dotElement();
  const tip = document.querySelector('.popover');
  if (!tip || !dot) return;
  if (dot.contains(event.target) || tip.contains(event.target) || event.target === document.body) {
    event.preventDefault();
    popover.hide();
  }
}

function watchPopover(dot) {
  dot.addEventListener('keydown', onDotKey);
  dot.addEventListener('show.bs.popover', () => dot.setAttribute('aria-expanded', 'true'));
  dot.addEventListener('hide.bs.popover', () => {
    dot.setAttribute('aria-expanded', 'false');
    const tip = document.querySelector('.popover');
    if (tip && tip.contains(document.activeElement)) dot.focus();
  });
}

// Bootstrap's own template calls the popover a tooltip, which may hold no button; this one is a
// non-modal dialog named by its heading, an h2 under the page's h1.
const POPOVER_TEMPLATE = '<div class="popover" role="dialog" aria-label="Connection status">'
  + '<div class="popover-arrow"></div><h2 class="popover-header"></h2><div class="popover-body"></div></div>';

function initPopover(attempt) {
  const dot = dotElement();
  if (!dot) return;
  const Popover = window.bootstrap && window.bootstrap.Popover;
  if (!Popover) {
    if (attempt < POPOVER_ATTEMPTS) {
      popoverRetry = setTimeout(() => {
        popoverRetry = null;
        initPopover(attempt + 1);
      }, POPOVER_RETRY_MS);
    }
    return;
  }
  // The content is an element, which Bootstrap puts in as it is: its sanitiser only reads markup text,
  // and none is made here, so it stays on.
  popover = new Popover(dot, {
    trigger: 'click',
    placement: 'bottom',
    title: 'Connection Status',
    html: true,
    content: popoverContent,
    template: POPOVER_TEMPLATE,
    // right after the dot in the document, so that Tab goes from the dot to "Recheck now"
    container: dot.parentElement || 'body',
  });
  if (!dot.popoverWatched) {
    dot.popoverWatched = true;
    watchPopover(dot);
  }
  if (!documentClickInstalled) {
    document.addEventListener('click', onDocumentClick);
    document.addEventListener('keydown', onDocumentKey);
    documentClickInstalled = true;
  }
}

function disposePopover() {
  if (popoverRetry !== null) {
    clearTimeout(popoverRetry);
    popoverRetry = null;
  }
  if (popover) {
    popover.dispose();
    popover = null;
  }
}

function healthRequestInit() {
  // a redirect is never followed: the check would then vouch for wherever it pointed
  if (typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function') {
    return { signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS), redirect: 'manual' };
  }
  return { redirect: 'manual' };
}

/** One check: the health step, then the ping step, then the extra rows. */
export async function poll() {
  const started = options;
  if (!started) return;
  const c = lastCheck;
  c.time = new Date();
  c.uiOk = null;
  c.backendOk = null;

  const url = new URL(started.healthUrl, document.baseURI).href;
  const unreachable = (error, cause = null) => {
    c.uiOk = false;
    c.error = error;
    c.cause = cause;
    setState('disconnected', error);
  };
  let response;
  try {
    response = await fetch(started.healthUrl, healthRequestInit());
  } catch (err) {
    const message = messageOf(err);
    unreachable(message, serviceFailureText({ kind: 'network', url, message }, DASHBOARD));
    return;
  }
  if (response.type === 'opaqueredirect') {
    // nothing shorter to keep: there is no status to show
    unreachable(serviceFailureText({ kind: 'redirect', url }, DASHBOARD));
    return;
  }
  // a body that is not JSON is made an empty object below, once the status has been looked at
  let { json, body } = await readJsonBody(response);
  const { status } = response;
  if (status < 200 || status > 299) {
    const kind = answerFailureKind({ status, type: response.type, json });
    unreachable('HTTP ' + status, kind ? serviceFailureText({ kind, url, status }, DASHBOARD) : null);
    return;
  }
  if (!body || typeof body !== 'object') body = {};
  let detail = body.service ? String(body.service) : 'vorn_proc_ui';
  if (body.version !== undefined && body.version !== null && body.version !== '') {
    detail += ' v' + body.version;
  }
  c.uiOk = true;
  c.uiDetail = detail;
  c.error = null;
  c.cause = null;

  if (typeof started.pingFn === 'function') {
    try {
      await started.pingFn();
      c.backendOk = true;
      c.backendError = null;
      c.backendDetail = 'responding';
    } catch (err) {
      c.backendOk = false;
      c.backendError = messageOf(err);
      setState('backend-down', c.backendError);
      return;
    }
  }

  if (typeof started.extraInfoFn === 'function') {
    try {
      c.extraInfo = await started.extraInfoFn();
    } catch (err) {
      c.extraInfo = null;
    }
  }

  setState('connected');
}

function stop() {
  if (timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

function start() {
  stop();
  poll();
  timer = setInterval(poll, intervalMs());
}

/** (Re)starts the poller with `given` options. */
export function startConnectionStatusPoller(given) {
  stop();
  if (visibilityListener) document.removeEventListener('visibilitychange', visibilityListener);
  disposePopover();
  options = given || {};
  current = undefined;
  window._connectionStatusState = undefined;
  if (dotElement()) initPopover(0);
  visibilityListener = () => {
    if (document.hidden) stop();
    else start();
  };
  document.addEventListener('visibilitychange', visibilityListener);
  if (!document.hidden) start();
}

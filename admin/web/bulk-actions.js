// "Actions for selected": a tool that acts on one session, run on every checked session. Owns the
// dropdown `sessions-bulk-actions` and the dialog `bulk-dialog`: one form for the arguments the sessions
// share, one confirmation listing every target (for a tool that may destroy), then one call per session,
// a few at once, with each one's outcome. Asks for 'refresh' once the last call has ended. The tool list
// is asked for when the menu is first opened, not before.
import { restoreFocus } from './focus.js';
import { el, fillIdentifier, identifierElement, serviceText, setHidden, setText } from './dom.js';
import { jsonText } from './json-bounds.js';
import { BULK_CONCURRENCY, callArguments, formTool, resultLine, runBulk } from './bulk.js';
import { EVENTS } from './events.js';
import { store } from './store.js';
import { catalog } from './tool-catalog.js';
import { sessionToolMenu, wireToolMenu } from './session-actions.js';
import { renderToolForm } from './tool-form.js';
import { durationText, outcomeLabel } from './tool-result.js';
import { isDestructive, sessionScope, toolTitle } from './tool-schema.js';

const byId = (id) => document.getElementById(id);
const sessionsText = (n) => n + (n === 1 ? ' session' : ' sessions');

let job = null; // {tool, targets, args, run, rows} from the choice of a tool until the dialog closes

const renderMenu = sessionToolMenu({ menuId: 'sessions-bulk-actions-menu', itemClass: 'bulk-action', retryClass: 'bulk-actions-retry' });

const dialog = () => window.bootstrap.Modal.getOrCreateInstance(byId('bulk-dialog'));

/** Which of the dialog's parts show: 'form', 'confirm' or 'outcome'. */
function showStage(stage) {
  setHidden(byId('bulk-form'), stage !== 'form');
  setHidden(byId('bulk-confirm'), stage !== 'confirm');
  setHidden(byId('bulk-outcome'), stage !== 'outcome');
  setHidden(byId('bulk-back'), stage !== 'confirm');
  setHidden(byId('bulk-confirm-run'), stage !== 'confirm');
  syncRunning();
}

function syncRunning() {
  const running = job !== null && job.run !== null && !job.finished;
  setHidden(byId('bulk-cancel'), !running);
  // the calls belong to the dialog: it stays until they have ended (or been cancelled)
  byId('bulk-close').disabled = running;
  byId('bulk-close-x').disabled = running;
}

// The checked sessions as the last listing has them, in its order.
function targetSessions() {
  const { checked, sessions } = store.get();
  const wanted = new Set(checked);
  return (sessions || []).filter((s) => s && typeof s === 'object' && wanted.has(String(s.browser_id)));
}

function choose(name) {
  const tool = catalog.get().tools.find((t) => t.name === name);
  const targets = targetSessions();
  if (!tool || targets.length === 0 || (job && job.run && !job.finished)) return;
  job = { tool, targets, args: null, run: null, rows: [], finished: false };
  byId('bulk-title').replaceChildren(serviceText('bdi', '', toolTitle(tool)), ' on ' + sessionsText(targets.length));
  const form = renderToolForm(byId('bulk-form'), formTool(tool), { idPrefix: 'bulk', onRun: (args) => submit(args) });
  const run = byId('bulk-run');
  run.replaceChildren(el('i', 'bi bi-play-fill me-1'), document.createTextNode('Run on ' + sessionsText(targets.length)));
  run.firstChild.setAttribute('aria-hidden', 'true');
  showStage('form');
  dialog().show();
  job.focus = () => form.focus();
}

function submit(args) {
  if (!job || job.run) return;
  job.args = args;
  if (!isDestructive(job.tool)) {
    start();
    return;
  }
  // the name as it is, invisible characters spelled out, as the single call's confirmation shows it
  fillIdentifier(byId('bulk-confirm-name'), job.tool.name);
  const list = byId('bulk-confirm-targets');
  list.replaceChildren(...job.targets.map((session) => identifierElement('li', '', String(session.browser_id))));
  setText('bulk-confirm-note', 'Each call with its session\'s own browser_id' + (sessionScope(job.tool).pageId ? ' and page_id' : '') + ', and these arguments:');
  setText('bulk-confirm-args', jsonText(args) ?? '(too deep to show)');
  byId('bulk-confirm-run').querySelector('.bulk-confirm-label').textContent = 'Run on ' + sessionsText(job.targets.length);
  showStage('confirm');
  // Enter as the question shows must not destroy anything: the safe choice has the focus
  byId('bulk-back').focus();
}

function rowFor(session) {
  const row = el('tr', 'bulk-result');
  row.dataset.browserId = String(session.browser_id);
  row.append(identifierElement('td', 'bulk-result-session', String(session.browser_id)), el('td', 'bulk-result-outcome', 'Waiting'),
    el('td', 'bulk-result-time', ''), el('td', 'bulk-result-text', ''));
  return row;
}

function showEntry(index, entry) {
  const row = job.rows[index];
  const [, outcome, time, text] = row.children;
  let label = 'Waiting';
  if (entry.state === 'running') label = 'Running…';
  else if (entry.state === 'cancelled') label = 'Not sent';
  else if (entry.state === 'done') label = outcomeLabel(entry.outcome);
  outcome.textContent = label;
  row.dataset.outcome = label;
  outcome.className = 'bulk-result-outcome' + (label === 'OK' ? ' text-success' : label === 'Error' ? ' text-danger' : '');
  time.textContent = entry.state === 'done' && typeof entry.outcome.durationMs === 'number' ? durationText(entry.outcome.durationMs) : '';
  text.textContent = entry.state === 'done' ? resultLine(entry.outcome) : '';
  text.title = text.textContent;
  showSummary();
}

function showSummary() {
  const counts = {};
  for (const row of job.rows) counts[row.dataset.outcome] = (counts[row.dataset.outcome] || 0) + 1;
  const parts = ['OK', 'Error', 'Cancelled', 'Not sent', 'Running…', 'Waiting'].filter((k) => counts[k]).map((k) => counts[k] + ' ' + k);
  setText('bulk-summary', (job.finished ? 'Done: ' : 'Running ' + sessionsText(job.rows.length) + ', at most ' + BULK_CONCURRENCY + ' at once: ') + parts.join(', '));
}

async function start() {
  const current = job;
  const { tool, targets, args } = current;
  const { livePage } = store.get();
  current.rows = targets.map(rowFor);
  byId('bulk-results').tBodies[0].replaceChildren(...current.rows);
  current.run = runBulk(targets, (session) => catalog.callTool(tool.name, callArguments(tool, args, session, livePage)), {
    onChange: showEntry,
  });
  showStage('outcome');
  // the Run that had the focus went with the form or the question: Cancel takes it while the calls run
  restoreFocus('bulk-cancel', 'bulk-close');
  showSummary();
  await current.run.finished;
  current.finished = true;
  if (job === current) {
    showSummary();
    syncRunning();
    byId('bulk-close').focus();
  }
  // sessions may have gone or changed: the list shows what the calls left
  store.emit(EVENTS.REFRESH);
}

export function initBulkActions() {
  const button = byId('sessions-bulk-actions');
  const menu = byId('sessions-bulk-actions-menu');
  wireToolMenu({ button, menu, render: renderMenu, choose, retryClass: 'bulk-actions-retry', itemClass: 'bulk-action' });

  byId('bulk-confirm-run').addEventListener('click', () => {
    if (job && !job.run) start();
  });
  byId('bulk-back').addEventListener('click', () => {
    showStage('form');
    if (job && job.focus) job.focus();
  });
  byId('bulk-cancel').addEventListener('click', () => {
    if (job && job.run) job.run.cancel();
  });
  const box = byId('bulk-dialog');
  box.addEventListener('shown.bs.modal', () => {
    if (job && !job.run && job.focus) job.focus();
  });
  box.addEventListener('hide.bs.modal', (event) => {
    if (job && job.run && !job.finished) event.preventDefault();
  });
  box.addEventListener('hidden.bs.modal', () => {
    job = null;
    // opened from the menu by code: Bootstrap gives the focus back to nothing, so the menu's button takes it
    restoreFocus('sessions-bulk-actions', 'session-search');
  });
}

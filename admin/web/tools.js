// The Tools tab: the service's tools as a filterable listbox, the selected tool's form, running a call
// (the confirmation of a destructive one, the running time, progress and Cancel), its result and the
// history. Owns the Tools pane's elements but the form's, the result's and the history's content (their
// modules render those), the confirmation dialog and the `tool` key of the view state. It answers the
// store's OPEN_TOOL act and asks for REFRESH after every call, and starts the listing when the store's
// `tab` first reads 'tools'; it does not touch the other panes.
import { elementFromHtml, emptyStateHtml, fillIdentifier, identifierElement, nextTask, serviceText, setHidden, setText } from './dom.js';
import { restoreFocus, revealIfOffscreen } from './focus.js';
import { jsonText } from './json-bounds.js';
import { filterRows, reconcile, uniqueKeys } from './keyed-list.js';
import { createListbox } from './listbox.js';
import { EVENTS } from './events.js';
import { URL_ELICITATION_REQUIRED } from './mcp-client.js';
import { store } from './store.js';
import { showTab } from './tabs.js';
import { askOperator, initElicitation } from './elicitation.js';
import { catalog, catalogStatusText } from './tool-catalog.js';
import { renderToolForm } from './tool-form.js';
import { createHistory } from './tool-history.js';
import { iconElement } from './tool-icons.js';
import { logLine, renderResult } from './tool-result.js';
import { firstLine, isDestructive, toolBadges, toolSearchText, toolTitle } from './tool-schema.js';
import { registerViewState, writeViewState } from './view-state.js';

const TICK_MS = 1000;

let rows = []; // [{key, name, tool, el, haystack()}] in listing order
let cache = new Map();
let noMatch = null;
let selectedName = null; // the tool whose form shows
let wanted = null; // {name, given}: a tool asked for (hash, session action) before the list held it
let form = null;
let running = null; // {call, startedAt, timer}
let confirming = null; // {tool, args} while the dialog asks
let confirmInvoker = null; // the element that had the focus when the dialog opened
let history = null;

const byId = (id) => document.getElementById(id);
const listElement = () => byId('tools-list');
const searchBox = () => byId('tools-search');

// An item is a clone of one prototype with its texts set: a first listing of hundreds of tools costs no
// markup to build and parse, and few elements per item to style and lay out.
let itemPrototype = null;

function fillItem(el, tool) {
  el.dataset.toolName = tool.name;
  if (el.firstChild.tagName === 'IMG') el.firstChild.remove();
  const title = el.firstChild;
  const name = title.nextSibling.nextSibling;
  const desc = name.nextSibling;
  title.textContent = toolTitle(tool);
  fillIdentifier(name, tool.name);
  desc.textContent = firstLine(tool.description);
  const icon = iconElement(tool.icons, 'tool-item-icon');
  if (icon) el.prepend(icon);
  desc.hidden = desc.textContent === '';
  while (desc.nextSibling) desc.nextSibling.remove();
  for (const badge of toolBadges(tool)) {
    const span = document.createElement('span');
    span.className = 'badge tool-badge tool-badge-' + badge.replace(' ', '-');
    span.textContent = badge;
    el.appendChild(span);
  }
  return el;
}

function itemElement(tool) {
  if (itemPrototype === null) {
    itemPrototype = elementFromHtml('<div class="tool-item" role="option" aria-selected="false" tabindex="-1">'
      + '<span class="tool-item-title" dir="auto"></span> <code class="tool-item-name" dir="auto"></code><span class="tool-item-desc" dir="auto"></span></div>');
  }
  return fillItem(itemPrototype.cloneNode(true), tool);
}

const iconSig = (tool) => (Array.isArray(tool.icons) ? tool.icons.map((icon) => (icon && typeof icon.src === 'string' ? icon.src.length + icon.src.slice(-32) : '')).join() : '');
const itemSig = (tool) => toolTitle(tool) + '\n' + firstLine(tool.description) + '\n' + toolBadges(tool).join() + '\n' + iconSig(tool);

// Whether a listing brought the same tool again (a schema too deep to write counts as changed only when
// it is another object).
function sameTool(a, b) {
  if (a === b) return true;
  const text = jsonText(a, 0);
  return text !== null && text === jsonText(b, 0);
}

function findTool(name) {
  const row = rows.find((r) => r.name === name);
  return row ? row.tool : null;
}

// Items made per task: a listing of hundreds of tools is made in pieces, so that no single task holds
// the page for long (bench/browser/tools.mjs).
const CHUNK = 25;
const EAGER_ITEMS = 200;
const LATER_CHUNK = 250;
let listTicket = 0; // a newer state of the catalog drops a listing still being made
let listing = false; // a listing is being made: the rows are not yet those of the catalog


/** Shows a complete tool list; resolves to false when a newer state came while it was being made. */
async function renderList(tools) {
  const ticket = ++listTicket;
  const list = listElement();
  const keys = uniqueKeys(tools.map((tool) => tool.name));
  const next = tools.map((tool, i) => ({ key: keys[i], sig: itemSig(tool), tool }));
  // keyed by name: a listing that brings nothing new changes no item, so focus and scroll stay
  const made = new Map();
  const fresh = next.filter((row) => !(cache.has(row.key) && cache.get(row.key).el.parentNode === list));
  // A first listing goes into the list piece by piece, each piece styled and laid out in its own task:
  // the frame that shows them then has little left to do.
  const progressive = fresh.length > CHUNK && fresh.length === next.length;
  listing = true;
  for (let i = 0; i < fresh.length;) {
    if (i > 0) {
      await nextTask();
      if (ticket !== listTicket) return false;
    }
    // the first screenfuls are laid out piece by piece; past them nothing shows until scrolled to, and
    // a layout per small piece of thousands of items would cost seconds in all
    const eager = i < EAGER_ITEMS;
    const size = eager ? CHUNK : LATER_CHUNK;
    const piece = fresh.slice(i, i + size).map((row) => {
      const el = itemElement(row.tool);
      made.set(row.key, el);
      return el;
    });
    if (progressive) {
      list.append(...piece);
      if (eager) void list.offsetHeight;
    }
    i += size;
  }
  listing = false;

  const hadFocus = list.contains(document.activeElement);
  for (const row of next) row.create = () => made.get(row.key);
  cache = reconcile(list, next, cache, (el, row) => fillItem(el, row.tool), noMatch ? [noMatch] : []);
  rows = next.map((row) => ({
    key: row.key,
    name: row.tool.name,
    tool: row.tool,
    el: cache.get(row.key).el,
    haystack: () => [toolSearchText(row.tool)],
  }));
  applyFilter();
  if (tools.length === 0) showListPlaceholder('The browser service offers no tools');
  if (hadFocus && !list.contains(document.activeElement)) focusList();
  return true;
}

// In place of the items while there are none; the next listing's reconciliation removes it.
function showListPlaceholder(text) {
  listElement().replaceChildren(elementFromHtml(emptyStateHtml(text, 'bi-tools')));
  noMatch = null;
}

function applyFilter() {
  const result = filterRows(listElement(), rows, searchBox(), noMatch, 'tools');
  noMatch = result.noMatch;
  setText('tools-filter-count', result.shown === null ? '' : result.shown + ' of ' + rows.length + ' tools');
  syncMarks();
}

let listbox = null;

/** Active class, aria-selected and the roving tabindex: on the selected tool if shown, else the first shown. */
function syncMarks() {
  listbox.mark(rows, (row) => row.name === selectedName);
}

function focusList() {
  listbox.focus();
}

function showFormPlaceholder(text) {
  byId('tool-form').replaceChildren(elementFromHtml(emptyStateHtml(text, 'bi-ui-checks')));
  form = null;
}

/**
 * Shows a tool's form; `given` fills in arguments (a session action's), `keep` what an earlier form of it
 * held. The same tool again keeps its form.
 */
function selectTool(name, { given = null, keep = null } = {}) {
  const tool = findTool(name);
  if (tool === null) {
    if (catalog.get().status !== 'ready' || listing) {
      wanted = { name, given };
      return;
    }
    selectedName = null;
    syncMarks();
    showFormPlaceholder('The browser service offers no tool named "' + name + '"');
    return;
  }
  wanted = null;
  writeViewState({ tool: name });
  if (name === selectedName && given === null && form !== null && form.tool === tool) return;
  // the last result belongs to another tool (the history keeps it); a call under way keeps its place
  if (name !== selectedName && running === null) byId('tool-result').replaceChildren();
  selectedName = name;
  syncMarks();
  const row = rows.find((r) => r.name === name);
  if (row && !row.el.hidden) row.el.scrollIntoView({ block: 'nearest' });
  try {
    form = renderToolForm(byId('tool-form'), tool, {
      given: given || {}, keep, serverDecidesTasks: catalog.get().era === 'modern', onRun: (args, options) => run(tool, args, options),
    });
  } catch (err) {
    // one tool the form cannot read leaves the others, the list and the selection as they are
    showFormPlaceholder('The form of "' + name + '" could not be shown: ' + (err && err.message ? err.message : String(err)));
    return;
  }
  form.setBusy(running !== null);
}

function selectItem(item) {
  if (item && item.dataset.toolName !== undefined) selectTool(item.dataset.toolName);
}

function onListKey(event) {
  listbox.key(event);
}

// The status line, the service's own name and version in it isolated from the page's words.
function writeStatus(state) {
  const status = byId('tools-status');
  const text = catalogStatusText(state, { withRevision: true });
  const info = state.status === 'ready' && state.server ? state.server : null;
  const name = info ? [info.title, info.name].find((t) => typeof t === 'string' && t.trim() !== '') : undefined;
  if (name === undefined || !text.startsWith(name)) {
    setText('tools-status', text);
  } else {
    const version = typeof info.version === 'string' && text.startsWith(name + ' ' + info.version) ? ' ' + info.version : '';
    const own = name + version;
    const shown = status.firstChild;
    if (status.textContent !== text || !shown || shown.tagName !== 'BDI') {
      const bdi = document.createElement('bdi');
      bdi.textContent = own;
      status.replaceChildren(bdi, text.slice(own.length));
    }
  }
  let icon = byId('tools-server-icon');
  const next = info ? iconElement(info.icons, 'tools-server-icon') : null;
  if (icon && (!next || icon.src !== next.src)) {
    icon.remove();
    icon = null;
  }
  if (next && !icon) {
    next.id = 'tools-server-icon';
    status.before(next);
  }
}

// While the tab shows and the service does not answer, the list is asked for again by itself, less
// often each time; Retry asks at once whatever is in flight or waited for.
const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 16000, 30000];
// a listing that takes this long offers Retry beside its "Connecting…"
const SLOW_LOAD_MS = 2000;
// failures that may pass by themselves (no answer, or none behind the proxy); a service that answers
// wrongly is not asked again and again
const PASSING = ['unavailable', 'timeout', 'http'];
let retryAttempt = 0;
let retryTimer = null;
let slowTimer = null;

const tabShown = () => byId('tools-pane').classList.contains('active') && document.visibilityState !== 'hidden';

function stopRetrying() {
  clearTimeout(retryTimer);
  retryTimer = null;
  setText('tools-retry-note', '');
}

function retryNow() {
  stopRetrying();
  catalog.load({ restart: true });
}

function scheduleRetry(state) {
  stopRetrying();
  if (state.status === 'ready') retryAttempt = 0;
  const kind = state.errorKind ?? (state.error && typeof state.error === 'object' ? state.error.kind : undefined);
  if (state.status !== 'failed' || !tabShown() || (kind !== undefined && !PASSING.includes(kind))) return;
  const delay = RETRY_DELAYS_MS[Math.min(retryAttempt, RETRY_DELAYS_MS.length - 1)];
  retryAttempt += 1;
  setText('tools-retry-note', 'Trying again in ' + delay / 1000 + ' s');
  retryTimer = setTimeout(() => {
    retryTimer = null;
    setText('tools-retry-note', '');
    if (tabShown()) catalog.load({ restart: true });
  }, delay);
}

function showStatus(state) {
  writeStatus(state);
  // a list that is usable but not whole (the service kept sending more): the tools, and where it stopped
  setText('tools-warning', state.status === 'ready' && typeof state.warning === 'string' ? state.warning : '');
  byId('tools-status').classList.toggle('text-danger', state.status === 'failed');
  const retry = byId('tools-retry');
  const retryHadFocus = document.activeElement === retry;
  clearTimeout(slowTimer);
  setHidden(retry, state.status !== 'failed');
  if (state.status === 'loading') {
    slowTimer = setTimeout(() => setHidden(byId('tools-retry'), false), SLOW_LOAD_MS);
  }
  scheduleRetry(state);
  // a Retry that hides hands its focus to Refresh
  if (retryHadFocus && retry.hidden) restoreFocus(retry, byId('tools-refresh'));
}

async function onCatalog(state) {
  if (state.status !== 'ready') {
    listTicket += 1;
    listing = false;
    showStatus(state);
    if (state.status === 'failed' && rows.length === 0) showListPlaceholder('No tools: the list could not be fetched');
    return;
  }
  // the status says "N tools" once they show
  if (!(await renderList(state.tools))) return;
  showStatus(state);
  if (wanted !== null) {
    selectTool(wanted.name, { given: wanted.given });
  } else if (selectedName !== null) {
    // the listing changed under the form: a tool that went, or one whose schema changed, shows anew
    const tool = findTool(selectedName);
    if (tool === null) showFormPlaceholder('The browser service no longer offers "' + selectedName + '"');
    else if (form === null || !sameTool(form.tool, tool)) {
      // what the operator entered stays in the fields that are still there
      const keep = form !== null ? form.keep() : null;
      const name = selectedName;
      selectedName = null;
      selectTool(name, { keep });
    }
  }
}

// Running a call

function run(tool, args, options = {}) {
  if (running !== null) return;
  if (isDestructive(tool)) confirm(tool, args, options);
  else start(tool, args, options);
}

function confirm(tool, args, options) {
  // opened from code, so Bootstrap returns the focus nowhere: the dialog gives it back to its invoker
  confirmInvoker = document.activeElement;
  confirming = { tool, args, options };
  // the name as it is, invisible characters spelled out: a look-alike of a harmless tool shows as another
  fillIdentifier(byId('tool-confirm-name'), tool.name);
  setText('tool-confirm-args', jsonText(args) ?? '(too deep to show)');
  window.bootstrap.Modal.getOrCreateInstance(byId('tool-confirm')).show();
}

function onConfirmRun() {
  const asked = confirming;
  confirming = null;
  window.bootstrap.Modal.getOrCreateInstance(byId('tool-confirm')).hide();
  if (asked) start(asked.tool, asked.args, asked.options);
}

function setRunningText() {
  setText('tool-running-text', 'Running… ' + Math.floor((Date.now() - running.startedAt) / 1000) + ' s');
}

function showProgress({ progress, total, message }) {
  const box = byId('tool-progress');
  const bar = box.querySelector('progress');
  if (typeof total === 'number' && total > 0 && typeof progress === 'number') {
    bar.max = total;
    bar.value = Math.min(progress, total);
    bar.setAttribute('aria-valuetext', progress + ' of ' + total);
  } else {
    // no total: the bar cannot say how far, only that something happens
    bar.removeAttribute('value');
    bar.removeAttribute('aria-valuetext');
  }
  box.querySelector('.tool-progress-message').textContent = typeof message === 'string' ? message : '';
  setHidden(box, false);
}

const TASK_STATUS = { working: 'working', input_required: 'waiting for an answer', completed: 'completed', failed: 'failed', cancelled: 'cancelled' };

function showTask(task) {
  const box = byId('tool-task');
  if (!task || !task.taskId) {
    setHidden(box, true);
    return;
  }
  const status = TASK_STATUS[task.status] || String(task.status);
  box.replaceChildren('Task ', identifierElement('code', 'tool-task-id', task.taskId), ' · ' + status);
  if (task.statusMessage) box.append(' · ', serviceText('span', 'tool-task-message', task.statusMessage));
  setHidden(box, false);
}

function beginRunning(name, call, startedAt, fromResult) {
  running = { call, startedAt, timer: setInterval(setRunningText, TICK_MS) };
  setRunningText();
  fillIdentifier(byId('tool-running-name'), name);
  showTask(null);
  byId('tool-result').replaceChildren();
  // nothing of the last call's progress: the bar shows with this call's first notification
  const progress = byId('tool-progress');
  progress.querySelector('progress').removeAttribute('value');
  progress.querySelector('.tool-progress-message').textContent = '';
  setHidden(progress, true);
  setHidden(byId('tool-running'), false);
  if (form) form.setBusy(true);
  // "Run again" goes with the result it belongs to: its focus waits on Cancel, then on the new result's
  if (fromResult) restoreFocus('tool-cancel');
}

/** Ends the running area; true when Cancel held the focus (it hides now). */
function endRunning() {
  const cancelHadFocus = document.activeElement === byId('tool-cancel');
  clearInterval(running.timer);
  running = null;
  setHidden(byId('tool-running'), true);
  showTask(null);
  if (form) form.setBusy(false);
  return cancelHadFocus;
}

// A call the service refused until the operator opened a URL (-32042): the URLs, one after the other,
// in the question modal; then the result says so and offers Run again.
async function askForUrls(name, error) {
  const asked = Array.isArray(error.elicitations) ? error.elicitations
    : error.data && Array.isArray(error.data.elicitations) ? error.data.elicitations : [];
  for (const request of asked.slice(0, 8)) {
    if (request && typeof request === 'object') await askOperator({ ...request, mode: 'url' }, { server: catalog.get().server, toolName: name });
  }
}

async function start(tool, args, { task = false } = {}) {
  const startedAt = Date.now();
  // the per-request era's server decides whether a call becomes a task: the page always takes one there
  const asTask = task || catalog.get().era === 'modern';
  const fromResult = byId('tool-result').contains(document.activeElement) || confirmInvoker?.closest?.('#tool-result') != null;
  const call = catalog.callTool(tool.name, args, { onProgress: showProgress, task: asTask, onTask: showTask, onElicit: askOperator });
  beginRunning(tool.name, call, startedAt, fromResult);
  const outcome = await call.done;
  const cancelHadFocus = endRunning();
  finish({ name: tool.name, title: toolTitle(tool), tool, args, startedAt, durationMs: outcome.durationMs, outcome }, outcome, { fromResult, cancelHadFocus });
}

function finish(record, outcome, focus = {}) {
  record.taskId = outcome.task && outcome.task.taskId ? outcome.task.taskId : record.taskId ?? null;
  record.task = outcome.task || null;
  record.logs = Array.isArray(outcome.logs) ? outcome.logs : [];
  record.unanswered = outcome.unanswered || 0;
  history.add(record);
  history.mark(record);
  showCall(record);
  if (focus.fromResult) restoreFocus('tool-run-again', 'tool-run');
  else if (focus.cancelHadFocus) restoreFocus('tool-run', 'tool-run-again');
  if (outcome.error && outcome.error.code === URL_ELICITATION_REQUIRED) askForUrls(record.name, outcome.error);
  // the call may have changed the sessions or their activity (one may be gone)
  store.emit(EVENTS.REFRESH);
}

// "Check task" on a history entry from before a reload: follows the task to its end and shows its result.
async function checkTask(record) {
  if (running !== null || !record.taskId) return;
  const startedAt = Date.now();
  const controller = new AbortController();
  const call = {
    done: catalog.resumeTask(record.taskId, { onTask: showTask, onElicit: askOperator, signal: controller.signal }),
    cancel() {
      catalog.cancelTask(record.taskId).catch(() => {});
      controller.abort();
    },
  };
  const fromResult = byId('tool-result').contains(document.activeElement);
  beginRunning(record.name, call, startedAt, fromResult);
  const outcome = await call.done;
  const cancelHadFocus = endRunning();
  const tool = findTool(record.name);
  finish({ name: record.name, title: record.title, tool: tool || record.tool || { name: record.name }, args: record.args, startedAt, durationMs: outcome.durationMs, outcome, taskId: record.taskId }, outcome, { fromResult, cancelHadFocus });
}

function showCall(record) {
  renderResult(byId('tool-result'), record, {
    onRunAgain: (again) => run(findTool(again.name) || again.tool || { name: again.name }, again.args),
    onCheckTask: checkTask,
  });
}

// The service's log lines that came outside a call: the last few, in a small log of the tab.
const LOG_SHOWN = 50;
let logShown = null;
function showLog(state) {
  const lines = Array.isArray(state.log) ? state.log : [];
  if (lines === logShown) return;
  logShown = lines;
  const box = byId('tools-log');
  setHidden(box, lines.length === 0);
  setText('tools-log-count', lines.length === 0 ? '' : '(' + lines.length + ')');
  byId('tools-log-lines').replaceChildren(...lines.slice(-LOG_SHOWN).reverse().map(logLine));
}

// Listening for the service's notifications while the tab shows, not otherwise.
function listening(on) {
  if (on) catalog.listen?.();
  else catalog.stopListening?.();
}

// sessionStorage, or null where the browser refuses it (a sandboxed frame, storage turned off)
function sessionStorageOrNull() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export function initTools() {
  listbox = createListbox({ element: listElement(), itemSelector: '.tool-item', select: selectItem });
  // the listing starts as the tab begins to show (tabs.js publishes it then), also when it showed first
  const follow = ({ tab }) => {
    if (tab === 'tools') catalog.ensureLoaded();
  };
  store.subscribe((state, changed) => {
    if (changed.has('tab')) follow(state);
  });
  follow(store.get());
  const tab = byId('tab-tools');
  tab.addEventListener('shown.bs.tab', () => listening(document.visibilityState !== 'hidden'));
  tab.addEventListener('hidden.bs.tab', () => listening(false));
  document.addEventListener('visibilitychange', () => listening(tabShown()));
  catalog.subscribe(onCatalog);
  catalog.subscribe(showLog);
  initElicitation();
  catalog.setElicitHandler?.(askOperator);

  const list = listElement();
  list.addEventListener('click', (event) => {
    selectItem(event.target.closest('.tool-item'));
    // on a narrow screen the form is below the list: a picked tool's form comes into view
    if (event.target.closest('.tool-item')) revealIfOffscreen(byId('tool-form'));
  });
  list.addEventListener('keydown', onListKey);
  const box = searchBox();
  box.addEventListener('input', applyFilter);
  box.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      box.value = '';
      applyFilter();
      focusList();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      focusList();
    }
  });
  byId('tools-refresh').addEventListener('click', () => catalog.load());
  byId('tools-retry').addEventListener('click', retryNow);
  tab.addEventListener('shown.bs.tab', () => {
    if (catalog.get().status === 'failed') retryNow();
  });
  tab.addEventListener('hidden.bs.tab', stopRetrying);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') stopRetrying();
    else if (tabShown() && catalog.get().status === 'failed') retryNow();
  });
  byId('tool-cancel').addEventListener('click', () => running && running.call.cancel());
  byId('tool-confirm-run').addEventListener('click', onConfirmRun);
  const dialog = byId('tool-confirm');
  // Enter on the dialog as it opens must not destroy anything: the safe choice has the focus
  dialog.addEventListener('shown.bs.modal', () => byId('tool-confirm-cancel').focus());
  dialog.addEventListener('hidden.bs.modal', () => {
    confirming = null;
    const invoker = confirmInvoker;
    confirmInvoker = null;
    // the invoker may be gone ("Run again" goes with its result as the call starts)
    restoreFocus(invoker, 'tool-cancel', 'tool-run-again', 'tool-run');
  });
  history = createHistory(byId('tool-history'), { onChoose: showCall, storage: sessionStorageOrNull() });

  store.on(EVENTS.OPEN_TOOL, (name, args) => {
    showTab('tools');
    catalog.ensureLoaded();
    selectTool(name, { given: args || {} });
    if (form !== null && selectedName === name) form.focus();
  });
  registerViewState({
    apply: (state) => {
      if (state.tool !== undefined && state.tool !== '' && state.tool !== selectedName) selectTool(state.tool);
    },
    own: () => ({ tool: wanted !== null ? wanted.name : selectedName }),
  });
}

// The Tools tab: the service's tools as a filterable listbox, the selected tool's form, running a call
// (the confirmation of a destructive one, the running time, progress and Cancel), its result and the
// history. Owns the Tools pane's elements but the form's, the result's and the history's content (their
// modules render those), the confirmation dialog and the `tool` key of the view state. It answers the
// store's OPEN_TOOL act and asks for REFRESH after every call, and starts the listing when the store's
// `tab` first reads 'tools'; it does not touch the other panes.
import { elementFromHtml, emptyStateHtml, setHidden, setText } from './dom.js';
import { restoreFocus, revealIfOffscreen } from './focus.js';
import { filterRows, reconcile, uniqueKeys } from './keyed-list.js';
import { createListbox } from './listbox.js';
import { EVENTS } from './events.js';
import { store } from './store.js';
import { showTab } from './tabs.js';
import { catalog, catalogStatusText } from './tool-catalog.js';
import { renderToolForm } from './tool-form.js';
import { createHistory } from './tool-history.js';
import { renderResult } from './tool-result.js';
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
  const title = el.firstChild;
  const name = title.nextSibling.nextSibling;
  const desc = name.nextSibling;
  title.textContent = toolTitle(tool);
  name.textContent = tool.name;
  desc.textContent = firstLine(tool.description);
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
      + '<span class="tool-item-title"></span> <code class="tool-item-name"></code><span class="tool-item-desc"></span></div>');
  }
  return fillItem(itemPrototype.cloneNode(true), tool);
}

const itemSig = (tool) => toolTitle(tool) + '\n' + firstLine(tool.description) + '\n' + toolBadges(tool).join();

function findTool(name) {
  const row = rows.find((r) => r.name === name);
  return row ? row.tool : null;
}

// Items made per task: a listing of hundreds of tools is made in pieces, so that no single task holds
// the page for long (bench/browser/tools.mjs).
const CHUNK = 25;
let listTicket = 0; // a newer state of the catalog drops a listing still being made
let listing = false; // a listing is being made: the rows are not yet those of the catalog

// The next task of the event loop (not a timer: a page on a stopped test clock must list its tools too).
let channel = null;
const waiting = [];
function nextTask() {
  if (channel === null) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => waiting.shift()();
  }
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });
}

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
  for (let i = 0; i < fresh.length; i += CHUNK) {
    if (i > 0) {
      await nextTask();
      if (ticket !== listTicket) return false;
    }
    const piece = fresh.slice(i, i + CHUNK).map((row) => {
      const el = itemElement(row.tool);
      made.set(row.key, el);
      return el;
    });
    if (progressive) {
      list.append(...piece);
      void list.offsetHeight;
    }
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

/** Shows a tool's form; `given` fills in arguments (a session action's). The same tool again keeps its form. */
function selectTool(name, { given = null } = {}) {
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
  form = renderToolForm(byId('tool-form'), tool, { given: given || {}, onRun: (args) => run(tool, args) });
  form.setBusy(running !== null);
}

function selectItem(item) {
  if (item && item.dataset.toolName !== undefined) selectTool(item.dataset.toolName);
}

function onListKey(event) {
  listbox.key(event);
}

function showStatus(state) {
  setText('tools-status', catalogStatusText(state));
  byId('tools-status').classList.toggle('text-danger', state.status === 'failed');
  const retry = byId('tools-retry');
  const retryHadFocus = document.activeElement === retry;
  setHidden(retry, state.status !== 'failed');
  // busy, not disabled, so that a focus on it stays; a Retry that hides hands its focus to Refresh
  const refresh = byId('tools-refresh');
  if (state.status === 'loading') refresh.setAttribute('aria-disabled', 'true');
  else refresh.removeAttribute('aria-disabled');
  if (retryHadFocus) restoreFocus(retry, refresh);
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
    else if (form === null || JSON.stringify(form.tool) !== JSON.stringify(tool)) {
      const name = selectedName;
      selectedName = null;
      selectTool(name);
    }
  }
}

// Running a call

function run(tool, args) {
  if (running !== null) return;
  if (isDestructive(tool)) confirm(tool, args);
  else start(tool, args);
}

function confirm(tool, args) {
  // opened from code, so Bootstrap returns the focus nowhere: the dialog gives it back to its invoker
  confirmInvoker = document.activeElement;
  confirming = { tool, args };
  setText('tool-confirm-name', tool.name);
  setText('tool-confirm-args', JSON.stringify(args, null, 2));
  window.bootstrap.Modal.getOrCreateInstance(byId('tool-confirm')).show();
}

function onConfirmRun() {
  const asked = confirming;
  confirming = null;
  window.bootstrap.Modal.getOrCreateInstance(byId('tool-confirm')).hide();
  if (asked) start(asked.tool, asked.args);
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

async function start(tool, args) {
  const startedAt = Date.now();
  // "Run again" goes with the result it belongs to: its focus waits on Cancel, then on the new result's
  const fromResult = byId('tool-result').contains(document.activeElement) || confirmInvoker?.closest?.('#tool-result') != null;
  const call = catalog.callTool(tool.name, args, { onProgress: showProgress });
  running = { call, startedAt, timer: setInterval(setRunningText, TICK_MS) };
  setRunningText();
  setText('tool-running-name', tool.name);
  byId('tool-result').replaceChildren();
  // nothing of the last call's progress: the bar shows with this call's first notification
  const progress = byId('tool-progress');
  progress.querySelector('progress').removeAttribute('value');
  progress.querySelector('.tool-progress-message').textContent = '';
  setHidden(progress, true);
  setHidden(byId('tool-running'), false);
  if (form) form.setBusy(true);
  if (fromResult) restoreFocus('tool-cancel');

  const outcome = await call.done;
  const cancelHadFocus = document.activeElement === byId('tool-cancel');
  clearInterval(running.timer);
  running = null;
  setHidden(byId('tool-running'), true);
  if (form) form.setBusy(false);
  const record = { name: tool.name, title: toolTitle(tool), tool, args, startedAt, durationMs: outcome.durationMs, outcome };
  history.add(record);
  history.mark(record);
  showCall(record);
  if (fromResult) restoreFocus('tool-run-again', 'tool-run');
  else if (cancelHadFocus) restoreFocus('tool-run', 'tool-run-again');
  // the call may have changed the sessions or their activity (one may be gone)
  store.emit(EVENTS.REFRESH);
}

function showCall(record) {
  renderResult(byId('tool-result'), record, {
    onRunAgain: (again) => run(findTool(again.name) || again.tool, again.args),
  });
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
  catalog.subscribe(onCatalog);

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
  byId('tools-refresh').addEventListener('click', (event) => {
    if (event.currentTarget.getAttribute('aria-disabled') !== 'true') catalog.load();
  });
  byId('tools-retry').addEventListener('click', () => catalog.load({ restart: true }));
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
  history = createHistory(byId('tool-history'), { onChoose: showCall });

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

// The selected session's activity log: rendering it, its filter box, the export buttons and "Copy
// link". Owns the activity card's elements; follows `selected` and `activity` in the store (the refresh
// fetches the entries), and never touches the list itself.
import { downloadText, elementFromHtml, emptyStateHtml, setHidden, setText, showPlaceholder } from './dom.js';
import { activityCsv, activityJson, exportFileName } from './export.js';
import { filterRows, reconcile, uniqueKeys } from './keyed-list.js';
import { roleWhileFilled } from './roles.js';
import { presenceText, selectionActionable } from './session-presence.js';
import { store } from './store.js';
import { escapeHtml, formatTime, truncate } from './text.js';

const ARGS_MAX = 50;
const COPIED_MS = 2000;

let shown = null; // { browserId, entries } as last received for the selected session
let rows = []; // [{ el, haystack() }] newest first
let cache = new Map();
let wrapper = null;
let noMatch = null;
let copiedTimer = null;

const isSelected = (id) => {
  const { selected } = store.get();
  return selected !== null && String(id) === String(selected);
};

function noSessionSelectedHtml() {
  return '<div class="no-session-selected"><i class="bi bi-hand-index-thumb d-block" aria-hidden="true"></i>'
    + '<p class="mb-0">Select a session to view its activity logs</p></div>';
}

// An entry is an item of a list a screen reader can walk. Its arguments are cut (to 50 characters, and to
// the column's width): a tap, Enter or Space shows them whole in place, since a title needs a mouse.
function itemHtml(entry) {
  const item = entry || {};
  const args = item.args_summary === undefined || item.args_summary === null ? '' : String(item.args_summary);
  const toggle = args === '' ? '' : ' role="button" tabindex="0" aria-expanded="false"';
  return '<div class="activity-item" role="listitem">'
    + '<span class="activity-time">' + escapeHtml(formatTime(item.timestamp)) + '</span>'
    + '<span class="activity-cmd">' + escapeHtml(item.command) + '</span>'
    + '<span class="activity-args" title="' + escapeHtml(args) + '"' + toggle + '>' + escapeHtml(truncate(args, ARGS_MAX)) + '</span>'
    + '</div>';
}

function toggleArgs(span) {
  const open = span.getAttribute('aria-expanded') !== 'true';
  span.setAttribute('aria-expanded', String(open));
  span.classList.toggle('activity-args-open', open);
  span.textContent = open ? span.title : truncate(span.title, ARGS_MAX);
}

function onArgsEvent(event) {
  const span = event.target.closest && event.target.closest('.activity-args[aria-expanded]');
  if (!span) return;
  if (event.type === 'keydown') {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
  }
  toggleArgs(span);
}

/** Shows a session's entries (oldest first, as received), or the no-selection state for a null id. */
function showActivity(browserId, entries) {
  const list = document.getElementById('activity-list');
  shown = browserId === null ? null : { browserId, entries };
  updateExportButtons();
  if (browserId === null || entries.length === 0) {
    rows = [];
    cache = new Map();
    wrapper = null;
    noMatch = null;
    showPlaceholder(list, browserId === null ? noSessionSelectedHtml() : emptyStateHtml('No activity for this session'));
    updateFilterCount();
    return;
  }
  if (wrapper === null || wrapper.parentNode !== list) {
    wrapper = document.createElement('div');
    wrapper.setAttribute('role', 'list');
    wrapper.setAttribute('aria-label', 'Activity, newest first');
    roleWhileFilled(wrapper);
    cache = new Map();
    noMatch = null;
    list.replaceChildren(wrapper);
  }
  const newestFirst = entries.slice().reverse();
  const keys = uniqueKeys(newestFirst.map((entry) => {
    const item = entry || {};
    return JSON.stringify([item.timestamp, item.command, item.args_summary]);
  }));
  const next = newestFirst.map((entry, i) => ({ key: keys[i], sig: '', create: () => elementFromHtml(itemHtml(entry)) }));
  cache = reconcile(wrapper, next, cache, () => {});
  rows = newestFirst.map((entry, i) => {
    const item = entry || {};
    return {
      el: cache.get(keys[i]).el,
      haystack: () => [item.command, item.args_summary].map((text) => (text === undefined || text === null ? '' : String(text).toLowerCase())),
    };
  });
  applyFilter();
}

function applyFilter() {
  const result = filterRows(document.getElementById('activity-list'), rows, document.getElementById('activity-search'), noMatch, 'entries');
  noMatch = result.noMatch;
  updateFilterCount(result.shown);
}

function updateFilterCount(count = null) {
  setText('activity-filter-count', count === null ? '' : count + ' of ' + rows.length + ' entries');
}

function updateExportButtons() {
  const usable = shown !== null && isSelected(shown.browserId) && shown.entries.length > 0;
  for (const id of ['export-activity-json', 'export-activity-csv']) {
    const button = document.getElementById(id);
    if (button && button.disabled === usable) button.disabled = !usable;
  }
}

function exportActivity(format) {
  if (shown === null || !isSelected(shown.browserId)) return;
  const { browserId, entries } = shown;
  if (format === 'json') downloadText(exportFileName(browserId, 'json'), 'application/json', activityJson(entries));
  else downloadText(exportFileName(browserId, 'csv'), 'text/csv', activityCsv(entries));
}

async function copySessionLink() {
  const url = window.location.href;
  const field = document.getElementById('copy-session-link-field');
  const label = document.querySelector('#copy-session-link .copy-label');
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      throw new Error('no clipboard here');
    }
    await navigator.clipboard.writeText(url);
    field.hidden = true;
    label.textContent = 'Copied';
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      label.textContent = '';
    }, COPIED_MS);
  } catch (err) {
    // refused or missing: let the user copy it by hand
    field.value = url;
    field.hidden = false;
    field.focus();
    field.select();
  }
}

// A selected session that the service no longer lists keeps its activity (still worth exporting), but
// a link to it would open nothing.
function showPresence(state) {
  const notice = document.getElementById('activity-session-gone');
  const text = presenceText(state.presence, state.selected);
  setText('activity-session-gone', text);
  setHidden(notice, text === '');
  const copy = document.getElementById('copy-session-link');
  const disabled = state.selected !== null && !selectionActionable(state);
  if (copy.disabled !== disabled) copy.disabled = disabled;
}

export function initActivity() {
  showPresence(store.get());
  store.subscribe((state, changed) => {
    if (changed.has('presence') || changed.has('selected')) showPresence(state);
  });
  const follow = (state, changed) => {
    if (changed.has('selected')) {
      setText('selected-session-display', state.selected === null ? '(select a session)' : '(' + state.selected + ')');
      if (state.selected === null) showActivity(null, null);
      else updateExportButtons();
    }
    const { activity } = state;
    if (changed.has('activity') && activity !== null && isSelected(activity.browserId)) {
      showActivity(activity.browserId, activity.entries);
    }
  };
  store.subscribe(follow);
  // what was published before this part started
  follow(store.get(), new Set(['selected', 'activity']));

  document.getElementById('activity-search').addEventListener('input', applyFilter);
  const list = document.getElementById('activity-list');
  list.addEventListener('click', onArgsEvent);
  list.addEventListener('keydown', onArgsEvent);
  document.getElementById('copy-session-link').addEventListener('click', copySessionLink);
  document.getElementById('copy-session-link-field').addEventListener('blur', (event) => {
    event.target.hidden = true;
  });
  document.getElementById('export-activity-json').addEventListener('click', () => exportActivity('json'));
  document.getElementById('export-activity-csv').addEventListener('click', () => exportActivity('csv'));
}

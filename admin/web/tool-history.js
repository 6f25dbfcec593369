// The last calls of this page in the Tools tab, newest first: tool, local time, duration and outcome.
// Owns the content of #tool-history and the calls it keeps (nothing is stored beyond the page); what
// choosing one shows is the caller's. The results it keeps are bounded in all: an older (or a larger)
// one keeps its outcome and says "result not kept: N MB".
import { identifierElement } from './dom.js';
import { approxBytes, jsonText } from './json-bounds.js';
import { durationText, megabytes, outcomeLabel } from './tool-result.js';
import { formatTime } from './text.js';

export const HISTORY_KEPT = 20;
export const RESULTS_KEPT_BYTES = 32 * 1024 * 1024;
// The history outlives a reload of the page in sessionStorage: outcomes and task ids, never results.
export const STORAGE_KEY = 'vorn_browser_tool_history';
const STORED_ARGS_CHARS = 16 * 1024;
const STORED_MESSAGE_CHARS = 500;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** What the history stores of a call: no result, arguments only when small. */
export function storedCall(call) {
  const { outcome } = call;
  const args = jsonText(call.args, 0);
  const error = outcome.error ? { kind: String(outcome.error.kind ?? ''), message: String(outcome.error.message ?? '').slice(0, STORED_MESSAGE_CHARS) } : null;
  return {
    name: String(call.name),
    title: String(call.title ?? call.name),
    args: args !== null && args.length <= STORED_ARGS_CHARS ? JSON.parse(args) : null,
    startedAt: call.startedAt,
    durationMs: call.durationMs,
    ok: outcome.ok === true,
    error,
    taskId: typeof call.taskId === 'string' ? call.taskId : null,
    taskStatus: call.task && typeof call.task.status === 'string' ? call.task.status : null,
  };
}

/** A stored call back as a call the result can show (restored: its result not kept); null if unreadable. */
export function restoredCall(stored) {
  if (!isObject(stored) || typeof stored.name !== 'string' || !Number.isFinite(stored.startedAt) || !Number.isFinite(stored.durationMs)) return null;
  const error = isObject(stored.error) ? { kind: String(stored.error.kind), message: String(stored.error.message) } : null;
  return {
    name: stored.name,
    title: typeof stored.title === 'string' ? stored.title : stored.name,
    args: isObject(stored.args) ? stored.args : {},
    startedAt: stored.startedAt,
    durationMs: stored.durationMs,
    outcome: { ok: stored.ok === true, result: null, error },
    taskId: typeof stored.taskId === 'string' && stored.taskId !== '' ? stored.taskId : null,
    task: typeof stored.taskStatus === 'string' ? { status: stored.taskStatus } : null,
    restored: true,
  };
}

/**
 * Which results stay, newest first: each while the sum of those kept stays within `limit` (a result
 * larger than all of it never stays). `sizes`: bytes per entry, 0 for one without a result.
 */
export function resultsToKeep(sizes, limit) {
  let total = 0;
  return sizes.map((bytes) => {
    if (bytes === 0 || total + bytes > limit) return false;
    total += bytes;
    return true;
  });
}

/** A call without its result, as the history keeps it past the bound. */
function withoutResult(call, bytes) {
  const { result, ...outcome } = call.outcome;
  return { ...call, outcome: { ...outcome, result: null }, notKept: bytes };
}

/** `onChoose(call)` runs when an entry is chosen. Returns {add(call), mark(call)}. */
export function createHistory(container, { onChoose, limitBytes = RESULTS_KEPT_BYTES, storage = null } = {}) {
  const entries = []; // [{id, call, bytes, el}] newest first
  // entries are told by id, not by the call: the history must not hold a result it let go of
  const ids = new WeakMap();
  let lastId = 0;

  function mark(call) {
    const id = ids.get(call);
    for (const entry of entries) {
      if (id !== undefined && entry.id === id) entry.el.setAttribute('aria-current', 'true');
      else entry.el.removeAttribute('aria-current');
    }
  }

  function drop(entry) {
    entry.call = withoutResult(entry.call, entry.bytes);
    entry.bytes = 0;
    const note = document.createElement('span');
    note.className = 'tool-history-not-kept';
    note.textContent = 'result not kept: ' + megabytes(entry.call.notKept);
    entry.el.appendChild(note);
  }

  // newest first keeps its result while the sum stays within the bound; a result larger than all of it
  // is never kept
  function bound() {
    resultsToKeep(entries.map((entry) => entry.bytes), limitBytes).forEach((keep, i) => {
      if (!keep && entries[i].bytes > 0) drop(entries[i]);
    });
  }

  function save() {
    if (!storage) return;
    try {
      storage.setItem(STORAGE_KEY, JSON.stringify(entries.map((entry) => entry.stored)));
    } catch {
      // full or refused: the history of this page still shows
    }
  }

  function add(call, { persist = true } = {}) {
    const label = outcomeLabel(call.outcome);
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'list-group-item list-group-item-action tool-history-item';
    const badge = document.createElement('span');
    badge.className = 'badge tool-outcome tool-outcome-' + label.toLowerCase();
    badge.textContent = label;
    const name = identifierElement('code', 'tool-history-name', call.name);
    const meta = document.createElement('span');
    meta.className = 'tool-history-meta';
    meta.textContent = formatTime(call.startedAt) + ' · ' + durationText(call.durationMs);
    item.append(badge, name, meta);
    const id = ++lastId;
    ids.set(call, id);
    const entry = { id, call, stored: storedCall(call), bytes: call.outcome.result == null ? 0 : approxBytes(call.outcome.result, limitBytes + 1), el: item };
    item.addEventListener('click', () => {
      ids.set(entry.call, id);
      mark(entry.call);
      onChoose(entry.call);
    });

    if (entries.length === 0) container.replaceChildren();
    container.prepend(item);
    entries.unshift(entry);
    while (entries.length > HISTORY_KEPT) entries.pop().el.remove();
    bound();
    if (persist) save();
  }

  // what an earlier page of this tab kept, oldest first so that the newest ends on top
  if (storage) {
    let stored = [];
    try {
      stored = JSON.parse(storage.getItem(STORAGE_KEY) || '[]');
    } catch {
      stored = [];
    }
    if (Array.isArray(stored)) {
      for (const item of stored.slice(0, HISTORY_KEPT).reverse()) {
        const call = restoredCall(item);
        if (call) add(call, { persist: false });
      }
    }
  }

  return { add, mark };
}

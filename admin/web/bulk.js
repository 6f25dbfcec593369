// Acting on many sessions, the parts without a DOM: the selection of many (which sessions are checked),
// the arguments of each session's call, the runner that makes the calls a few at once, and what the
// outcome list says of each. bulk-actions.js puts them on the page.
import { firstLine, sessionScope } from './tool-schema.js';

/** Calls in flight at once: each takes one of the page's connections to the service. */
export const BULK_CONCURRENCY = 3;

const same = (a, b) => String(a) === String(b);

// The checked sessions are a list of ids (as text), kept in the order they were checked.

/** Checks `id`, or unchecks it when it is checked. */
export function toggleChecked(checked, id) {
  const key = String(id);
  return checked.includes(key) ? checked.filter((k) => k !== key) : checked.concat([key]);
}

/**
 * Shift-click: every session shown between `anchor` and `id` (both included) takes the state `id` takes,
 * checked unless it is checked already. Without an anchor shown, `id` alone toggles.
 */
export function checkRange(checked, shownIds, anchor, id) {
  const shown = shownIds.map(String);
  const to = shown.indexOf(String(id));
  const from = anchor === null || anchor === undefined ? -1 : shown.indexOf(String(anchor));
  if (to < 0) return checked;
  if (from < 0) return toggleChecked(checked, id);
  const range = shown.slice(Math.min(from, to), Math.max(from, to) + 1);
  const check = !checked.includes(String(id));
  const rest = checked.filter((k) => !range.includes(k));
  return check ? rest.concat(range) : rest;
}

/** Every shown session checked, the checked ones that are not shown kept. */
export function checkAll(checked, shownIds) {
  return checked.concat(shownIds.map(String).filter((k) => !checked.includes(k)));
}

/** Only the sessions the listing holds stay checked (the same list when none went). */
export function keepListed(checked, sessions) {
  const listed = new Set((sessions || []).filter((s) => s && typeof s === 'object').map((s) => String(s.browser_id)));
  const kept = checked.filter((k) => listed.has(k));
  return kept.length === checked.length ? checked : kept;
}

export const selectionCountText = (n) => (n === 0 ? '' : n + ' selected');

/** The page a call on `session` acts on, as Actions picks it: the live view's where it is this session's, else the first. */
export function pageFor(session, livePage) {
  const pages = session && Array.isArray(session.pages) ? session.pages.filter((p) => p && p.page_id !== undefined && p.page_id !== null) : [];
  if (livePage !== null && livePage !== undefined && pages.some((p) => same(p.page_id, livePage))) return livePage;
  return pages.length ? pages[0].page_id : null;
}

/**
 * The tool as the shared form shows it: without `browser_id`, and without `page_id` where the tool takes
 * one, since both are filled per session.
 */
export function formTool(tool) {
  const schema = tool.inputSchema && typeof tool.inputSchema === 'object' ? tool.inputSchema : {};
  const properties = { ...(schema.properties || {}) };
  const dropped = ['browser_id'].concat(sessionScope(tool) && sessionScope(tool).pageId ? ['page_id'] : []);
  for (const name of dropped) delete properties[name];
  const required = Array.isArray(schema.required) ? schema.required.filter((name) => !dropped.includes(name)) : schema.required;
  return { ...tool, inputSchema: { ...schema, properties, ...(required === undefined ? {} : { required }) } };
}

/** One call's arguments per target session: the form's, then its browser_id and (where taken) page_id. */
export function callArguments(tool, formArgs, session, livePage) {
  const args = { ...formArgs, browser_id: String(session.browser_id) };
  const scope = sessionScope(tool);
  if (scope && scope.pageId) {
    const page = pageFor(session, livePage);
    if (page !== null) args.page_id = page;
  }
  return args;
}

/** What the outcome list says of a call's result: its first line of text, or of the error. */
export function resultLine(outcome) {
  if (!outcome) return '';
  if (outcome.result && typeof outcome.result === 'object') {
    const content = Array.isArray(outcome.result.content) ? outcome.result.content : [];
    const item = content.find((c) => c && c.type === 'text' && typeof c.text === 'string' && c.text.trim() !== '');
    if (item) return firstLine(item.text);
    if (content.length > 0) return '(' + content.length + (content.length === 1 ? ' item' : ' items') + ', no text)';
    return '';
  }
  return outcome.error && outcome.error.message ? firstLine(String(outcome.error.message)) : '';
}

/**
 * Runs `call(target)` for each target, at most `limit` at once, in order. `call` gives {done, cancel} as
 * the catalog's callTool does; `done` resolves to an outcome ({ok, ...}) and never rejects. Each target
 * goes 'waiting' → 'running' → 'done' ({outcome}), or 'cancelled' when Cancel came before it was sent;
 * `onChange(index, entry)` hears of each step. Returns {entries, cancel(), finished}: `finished` resolves
 * once no call is waiting or running.
 */
export function runBulk(targets, call, { limit = BULK_CONCURRENCY, onChange = () => {} } = {}) {
  const entries = targets.map((target) => ({ target, state: 'waiting', outcome: null, running: null }));
  let next = 0;
  let active = 0;
  let cancelled = false;
  let resolveFinished;
  const finished = new Promise((resolve) => {
    resolveFinished = resolve;
  });

  const checkFinished = () => {
    if (active === 0 && (next >= entries.length || cancelled)) resolveFinished(entries);
  };

  function launch() {
    while (!cancelled && active < limit && next < entries.length) {
      const index = next++;
      const entry = entries[index];
      active += 1;
      entry.state = 'running';
      let running;
      try {
        running = call(entry.target);
      } catch (err) {
        running = { done: Promise.resolve({ ok: false, result: null, error: { kind: 'client', message: String(err && err.message || err) } }), cancel() {} };
      }
      entry.running = running;
      onChange(index, entry);
      Promise.resolve(running.done).then((outcome) => {
        entry.state = 'done';
        entry.outcome = outcome;
        entry.running = null;
        active -= 1;
        onChange(index, entry);
        launch();
        checkFinished();
      });
    }
    checkFinished();
  }

  function cancel() {
    if (cancelled) return;
    cancelled = true;
    for (let index = next; index < entries.length; index += 1) {
      entries[index].state = 'cancelled';
      onChange(index, entries[index]);
    }
    next = entries.length;
    for (const entry of entries) if (entry.running) entry.running.cancel();
    checkFinished();
  }

  launch();
  return { entries, cancel, finished };
}

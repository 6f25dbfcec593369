// The result of one tool call in the Tools tab: its outcome and duration, every content item in order, the
// structured content, "Copy as JSON" and "Run again". Owns the content of #tool-result; the call itself
// and the history are the caller's. A result is the server's text: it goes into the document as text only,
// no URL from it is loaded (images come from data: URLs of raster types, links open on a click alone).
//
// A call, as the Tools tab records it: {name, title, args, startedAt (epoch ms), durationMs, outcome}, the
// outcome as mcp-client's callTool gives it ({ok, result, error}).
import { clickDownload, el, identifierElement, nextTask, serviceText } from './dom.js';
import { jsonText } from './json-bounds.js';
import { schemaProblems } from './json-check.js';
import { fileNamePart, formatTime, stripAnsi, utcStamp } from './text.js';

export const STRUCTURED_TOO_DEEP = 'structured content too deep to show';
// Content items shown at first, and per "Show more"; they go into the page a few per task, so that a
// result of 100,000 items neither holds the page nor lays all of them out.
export const ITEMS_SHOWN = 200;
const ITEMS_PER_TASK = 25;
// Characters of one text shown: a text of megabytes is there in "Copy as JSON", not laid out at once.
export const TEXT_SHOWN = 100_000;
const JSON_TOO_DEEP = '(too deep to show)';

const COPIED_MS = 2000;
// raster types only: an SVG or an HTML "image" could carry script
const IMAGE_TYPES = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp' };
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** 'OK', 'Error' or 'Cancelled'. */
export function outcomeLabel(outcome) {
  if (outcome.ok) return 'OK';
  return outcome.error && outcome.error.kind === 'cancelled' ? 'Cancelled' : 'Error';
}

export function durationText(ms) {
  return ms < 1000 ? Math.round(ms) + ' ms' : (ms / 1000).toFixed(ms < 10_000 ? 2 : 1) + ' s';
}

/** The number of bytes a base64 text holds, or null when it is not base64. */
export function base64Bytes(data) {
  if (typeof data !== 'string') return null;
  const text = data.replace(/\s+/g, '');
  if (!BASE64.test(text) || text.length % 4 === 1) return null;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

/** The URL of a link a click may open: absolute http: and https: only, else null. */
export function linkHref(uri) {
  if (typeof uri !== 'string') return null;
  let url;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

const typeText = (value) => (typeof value === 'string' && value !== '' ? value : 'unknown');

/**
 * What one content item shows, without the DOM:
 *   {kind: 'text', text}                            text, preformatted
 *   {kind: 'image', src, mimeType, ext}             an img from a data: URL
 *   {kind: 'link', name, uri, href, description}    href null: the URI is shown as text only
 *   {kind: 'resource', uri, text}                   an embedded text resource
 *   {kind: 'note', text}                            what is not shown, in words
 */
export function contentView(item) {
  if (!isObject(item)) return { kind: 'note', text: '(content not shown: not an object)' };
  switch (item.type) {
    case 'text':
      return { kind: 'text', text: typeof item.text === 'string' ? stripAnsi(item.text) : '' };
    case 'image': {
      const mimeType = typeof item.mimeType === 'string' ? item.mimeType.trim().toLowerCase() : '';
      const ext = Object.prototype.hasOwnProperty.call(IMAGE_TYPES, mimeType) ? IMAGE_TYPES[mimeType] : null;
      if (ext === null) return { kind: 'note', text: '(image of type ' + typeText(item.mimeType) + ' not shown)' };
      if (base64Bytes(item.data) === null) return { kind: 'note', text: '(image of type ' + mimeType + ' not shown: its data is not base64)' };
      return { kind: 'image', src: 'data:' + mimeType + ';base64,' + item.data.replace(/\s+/g, ''), mimeType, ext };
    }
    case 'audio': {
      const bytes = base64Bytes(item.data);
      return { kind: 'note', text: bytes === null ? '(audio, not base64)' : '(audio, ' + bytes + ' bytes)' };
    }
    case 'resource_link': {
      const uri = typeof item.uri === 'string' ? item.uri : '';
      const name = typeof item.name === 'string' && item.name !== '' ? item.name : uri;
      const description = typeof item.description === 'string' ? item.description : '';
      return { kind: 'link', name, uri, href: linkHref(uri), description };
    }
    case 'resource': {
      const resource = isObject(item.resource) ? item.resource : {};
      const uri = typeof resource.uri === 'string' ? resource.uri : '';
      if (typeof resource.text === 'string') return { kind: 'resource', uri, text: stripAnsi(resource.text) };
      const bytes = base64Bytes(resource.blob);
      return { kind: 'note', text: bytes === null ? '(embedded resource without content)' : '(binary, ' + bytes + ' bytes)' };
    }
    default:
      return { kind: 'note', text: '(content of type ' + typeText(item.type) + ' not shown)' };
  }
}

/** The whole result as "Copy as JSON" gives it: the result, or the error of a failed call. */
export function resultJson(outcome) {
  if (outcome.result !== null && outcome.result !== undefined) {
    // no limit here: the copy is the whole of what came, as far as the engine can write it
    try {
      return JSON.stringify(outcome.result, null, 2);
    } catch {
      return JSON.stringify({ error: { kind: 'page', message: 'The result is too deep to copy as JSON' } }, null, 2);
    }
  }
  const error = outcome.error || {};
  const copy = { error: { kind: error.kind, message: error.message } };
  if (error.code !== undefined) copy.error.code = error.code;
  if (error.data !== undefined) copy.error.data = error.data;
  return jsonText(copy, 2, Infinity) ?? JSON.stringify({ error: { kind: error.kind, message: error.message } }, null, 2);
}

function button(id, className, icon, text) {
  const node = el('button', 'btn btn-sm ' + className);
  node.type = 'button';
  if (id) node.id = id;
  node.innerHTML = '<i class="bi ' + icon + ' me-1" aria-hidden="true"></i>';
  node.appendChild(document.createTextNode(text));
  return node;
}

/** A text of the service's in a pre, cut at TEXT_SHOWN characters with a note of what is not shown. */
function longText(className, text) {
  if (text.length <= TEXT_SHOWN) return serviceText('pre', className, text);
  const box = el('div', 'tool-result-long');
  box.append(serviceText('pre', className, text.slice(0, TEXT_SHOWN)),
    el('div', 'tool-result-note', (text.length - TEXT_SHOWN).toLocaleString('en-US') + ' more characters not shown (Copy as JSON has them)'));
  return box;
}

/** '40 MB', '0.5 MB': a size as the history and the result say it. */
export function megabytes(bytes) {
  const mb = bytes / (1024 * 1024);
  return (mb < 10 ? String(Math.round(mb * 10) / 10) : String(Math.round(mb))) + ' MB';
}

function itemNode(call, view, index) {
  switch (view.kind) {
    case 'text':
      return longText('tool-result-text', view.text);
    case 'image': {
      const figure = el('figure', 'tool-result-image');
      const img = el('img', 'tool-result-img');
      img.alt = 'Image ' + (index + 1) + ' of the result (' + view.mimeType + ')';
      img.src = view.src;
      const save = button(null, 'btn-outline-secondary', 'bi-download', 'Save image');
      save.addEventListener('click', () => {
        clickDownload(view.src, fileNamePart(call.name) + '-' + utcStamp(new Date(call.startedAt)) + '-' + (index + 1) + '.' + view.ext);
      });
      const caption = el('figcaption', 'tool-result-caption');
      caption.appendChild(save);
      figure.append(img, caption);
      return figure;
    }
    case 'link': {
      const box = el('div', 'tool-result-link');
      box.appendChild(el('i', 'bi bi-link-45deg me-1')).setAttribute('aria-hidden', 'true');
      box.appendChild(serviceText('span', 'tool-result-link-name', view.name));
      box.appendChild(document.createTextNode(' '));
      if (view.href !== null) {
        const link = serviceText('a', 'tool-result-uri', view.uri);
        link.href = view.href;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        box.appendChild(link);
      } else {
        box.appendChild(serviceText('code', 'tool-result-uri', view.uri));
      }
      if (view.description !== '') box.appendChild(serviceText('div', 'tool-result-note', view.description));
      return box;
    }
    case 'resource': {
      const box = el('div', 'tool-result-resource');
      if (view.uri !== '') box.appendChild(serviceText('div', 'tool-result-note', view.uri));
      box.appendChild(longText('tool-result-text', view.text));
      return box;
    }
    default:
      return el('div', 'tool-result-note', view.text);
  }
}

async function copy(text, label, fallback) {
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') throw new Error('no clipboard here');
    await navigator.clipboard.writeText(text);
    fallback.hidden = true;
    label.textContent = 'Copied';
    setTimeout(() => {
      if (label.textContent === 'Copied') label.textContent = '';
    }, COPIED_MS);
  } catch {
    // refused or missing: the text to copy by hand
    fallback.value = text;
    fallback.hidden = false;
    fallback.focus();
    fallback.select();
  }
}

/**
 * The warning above a result whose structuredContent does not match the tool's outputSchema:
 * {title, problems} or null. Only a successful result is held to the schema (an error need not match).
 */
export function outputWarning(tool, outcome, result) {
  const schema = isObject(tool) ? tool.outputSchema : undefined;
  if (!isObject(schema) || !outcome.ok || !isObject(result)) return null;
  if (result.structuredContent === undefined) {
    return { title: "The tool declares an output schema but sent no structured content", problems: [] };
  }
  if (jsonText(result.structuredContent, 0) === null || jsonText(schema, 0) === null) {
    return { title: "The structured content could not be checked against the tool's output schema: it is too deep", problems: [] };
  }
  const problems = schemaProblems(schema, result.structuredContent);
  return problems.length === 0 ? null : { title: "The structured content does not match the tool's output schema", problems };
}

// Lines of the service's log under a result, and the characters of one.
export const LOG_LINES_SHOWN = 100;
const LOG_TEXT_SHOWN = 2000;
const LOG_LEVELS = ['debug', 'info', 'notice', 'warning', 'error', 'critical', 'alert', 'emergency'];

/** The text of a log line's data: a string as it is, anything else as JSON; cut short. */
export function logText(data) {
  const text = typeof data === 'string' ? data : jsonText(data, 0) ?? JSON_TOO_DEEP;
  const plain = stripAnsi(text ?? '');
  return plain.length > LOG_TEXT_SHOWN ? plain.slice(0, LOG_TEXT_SHOWN) + '…' : plain;
}

/** One line of the service's log: its level, its logger and its text. */
export function logLine(line) {
  const level = LOG_LEVELS.includes(line && line.level) ? line.level : 'info';
  const row = el('div', 'tool-log-line tool-log-' + level);
  row.appendChild(el('span', 'tool-log-level', level));
  if (line && typeof line.logger === 'string' && line.logger !== '') row.appendChild(serviceText('span', 'tool-log-logger', line.logger));
  row.appendChild(serviceText('span', 'tool-log-text', logText(line ? line.data : '')));
  return row;
}

/**
 * Shows a call in `container`, replacing what it held. `onRunAgain(call)`: the "Run again" button;
 * `onCheckTask(call)`: "Check task" on a task call from before a reload.
 */
export function renderResult(container, call, { onRunAgain, onCheckTask }) {
  const { outcome } = call;
  const label = outcomeLabel(outcome);
  const box = el('div', 'tool-result-body');

  const head = el('div', 'tool-result-head');
  const badge = el('span', 'badge tool-outcome tool-outcome-' + label.toLowerCase(), label);
  head.append(badge, serviceText('span', 'tool-result-title', call.title), identifierElement('code', 'tool-result-name', call.name));
  head.appendChild(el('span', 'tool-result-meta', durationText(call.durationMs) + ' · ' + formatTime(call.startedAt)));
  const actions = el('span', 'tool-result-actions');
  const copyButton = button('tool-result-copy', 'btn-outline-secondary', 'bi-clipboard', 'Copy as JSON');
  const copied = el('span', 'tool-result-copied small text-muted');
  copied.setAttribute('aria-live', 'polite');
  const again = button('tool-run-again', 'btn-outline-primary', 'bi-arrow-repeat', 'Run again');
  again.addEventListener('click', () => onRunAgain(call));
  actions.append(copied, copyButton, again);
  head.appendChild(actions);
  box.appendChild(head);

  const fallback = el('textarea', 'form-control form-control-sm font-monospace tool-result-json');
  fallback.readOnly = true;
  fallback.rows = 6;
  fallback.hidden = true;
  fallback.setAttribute('aria-label', 'The result as JSON');
  copyButton.addEventListener('click', () => copy(resultJson(outcome), copied, fallback));
  box.appendChild(fallback);

  const args = el('details', 'tool-result-args');
  args.append(el('summary', '', 'Arguments'), serviceText('pre', 'tool-result-text', jsonText(call.args) ?? JSON_TOO_DEEP));
  box.appendChild(args);

  if (outcome.error) {
    const error = serviceText('div', 'tool-result-error', stripAnsi(String(outcome.error.message)));
    error.setAttribute('role', 'alert');
    box.appendChild(error);
    if (outcome.error.data !== undefined) box.appendChild(serviceText('pre', 'tool-result-text', jsonText(outcome.error.data) ?? JSON_TOO_DEEP));
  }
  const result = isObject(outcome.result) ? outcome.result : {};
  const warning = outputWarning(call.tool, outcome, result);
  if (warning !== null) {
    const note = el('div', 'alert alert-warning py-1 px-2 small tool-result-schema-warning');
    note.setAttribute('role', 'status');
    note.appendChild(el('div', 'fw-semibold', warning.title));
    if (warning.problems.length > 0) {
      const list = el('ul', 'mb-0 ps-3');
      for (const problem of warning.problems) list.appendChild(serviceText('li', '', problem));
      note.appendChild(list);
    }
    box.appendChild(note);
  }
  if (call.taskId) {
    const task = el('div', 'tool-result-task small text-muted', 'Task ');
    task.appendChild(identifierElement('code', 'tool-result-task-id', call.taskId));
    if (call.task && call.task.status) task.append(' · ' + call.task.status);
    box.appendChild(task);
  }
  if (call.unanswered > 0) {
    box.appendChild(el('div', 'tool-result-note tool-result-unanswered',
      'The service sent ' + call.unanswered + ' more requests during this call; they were not answered'));
  }
  // under the result: what the service logged while the call ran
  let log = null;
  if (Array.isArray(call.logs) && call.logs.length > 0) {
    log = el('div', 'tool-result-log');
    log.appendChild(el('div', 'tool-result-label', 'Service log'));
    for (const line of call.logs.slice(-LOG_LINES_SHOWN)) log.appendChild(logLine(line));
  }
  if (call.restored) {
    // from before a reload: the outcome was kept, the result was not
    const note = el('div', 'tool-result-note tool-result-restored', 'The result of this call is not kept across a reload.');
    box.appendChild(note);
    if (call.taskId && onCheckTask) {
      const check = button('tool-check-task', 'btn-outline-primary ms-2', 'bi-search', 'Check task');
      check.addEventListener('click', () => onCheckTask(call));
      note.appendChild(check);
    }
    container.replaceChildren(box);
    return;
  }
  if (call.notKept !== undefined) {
    box.appendChild(el('div', 'tool-result-note tool-result-not-kept', 'result not kept: ' + megabytes(call.notKept)));
    container.replaceChildren(box);
    return;
  }
  const content = Array.isArray(result.content) ? result.content : [];
  const items = el('div', 'tool-result-content');
  if (content.length > 0) box.appendChild(items);
  if (result.structuredContent !== undefined) {
    box.appendChild(el('div', 'tool-result-label', 'Structured content'));
    const text = jsonText(result.structuredContent);
    box.appendChild(text === null
      ? el('div', 'tool-result-note tool-result-structured', '(' + STRUCTURED_TOO_DEEP + ')')
      : longText('tool-result-text tool-result-structured', text));
  }
  if (outcome.ok && content.length === 0 && result.structuredContent === undefined) {
    box.appendChild(el('div', 'tool-result-note', '(no content)'));
  }
  if (log) box.appendChild(log);
  container.replaceChildren(box);
  const ticket = {};
  shownIn.set(container, ticket);
  showItems(container, ticket, items, call, content, 0);
}

// The render under way in each container: a newer one stops an older one between two tasks.
const shownIn = new WeakMap();

async function showItems(container, ticket, items, call, content, from) {
  const until = Math.min(content.length, from + ITEMS_SHOWN);
  for (let i = from; i < until; i += ITEMS_PER_TASK) {
    if (i > from) {
      await nextTask();
      if (shownIn.get(container) !== ticket) return;
    }
    const piece = [];
    for (let j = i; j < Math.min(until, i + ITEMS_PER_TASK); j += 1) {
      let node;
      try {
        node = itemNode(call, contentView(content[j]), j);
      } catch {
        node = el('div', 'tool-result-note', '(content not shown: it could not be read)');
      }
      piece.push(node);
    }
    items.append(...piece);
  }
  const rest = content.length - until;
  if (rest <= 0) return;
  const more = el('div', 'tool-result-more');
  more.appendChild(el('span', 'tool-result-note', rest.toLocaleString('en-US') + ' more not shown'));
  const next = button(null, 'btn-outline-secondary ms-2', 'bi-chevron-double-down', 'Show ' + Math.min(rest, ITEMS_SHOWN) + ' more');
  next.addEventListener('click', () => {
    more.remove();
    showItems(container, ticket, items, call, content, until);
  });
  more.appendChild(next);
  items.appendChild(more);
}

// The service asks the operator: one modal for its questions (a form built by the tool form's builder, or
// a URL to open), answered Submit/Open, Decline or Cancel (Escape, the close button). Owns #tool-elicit.
// Questions that come while one is open wait in a short queue; more than that, and a question for a call
// the operator cancelled, are declined. The answer goes back to mcp-client, which sends it.
import { el, identifierElement, serviceText } from './dom.js';
import { createFields } from './tool-form.js';
import { buildArguments, initialValues, schemaTooDeep, toolFields } from './tool-schema.js';

/** Questions that may wait while one is open; more are declined. */
export const QUEUE_KEPT = 3;
export const QUEUE_FULL_REASON = 'The operator has too many questions open; this one was declined';
const CANCELLED_REASON = 'The call was cancelled';

const byId = (id) => document.getElementById(id);
const queue = []; // [{request, context, resolve, done}]
let open = null; // the entry the modal shows
let current = null; // {answer(): the accept answer or null}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** The parts of a URL as the modal shows them, the host apart: {before, host, after}, or null when not http(s). */
export function urlParts(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const user = url.username === '' ? '' : url.username + (url.password === '' ? '' : ':' + url.password) + '@';
  return { href: url.href, before: url.protocol + '//' + user, host: url.host, after: url.href.slice(url.href.indexOf(url.host, url.protocol.length + 2 + user.length) + url.host.length) };
}

function modal() {
  return window.bootstrap.Modal.getOrCreateInstance(byId('tool-elicit'));
}

function serviceName(server) {
  const info = isObject(server) ? server : {};
  return [info.title, info.name].find((t) => typeof t === 'string' && t.trim() !== '') || 'The browser service';
}

function settle(entry, answer) {
  if (entry.done) return;
  entry.done = true;
  entry.resolve(answer);
  const at = queue.indexOf(entry);
  if (at >= 0) queue.splice(at, 1);
  if (entry === open) {
    open = null;
    current = null;
    next();
  } else {
    showQueue();
  }
}

function showQueue() {
  const waiting = queue.length;
  byId('tool-elicit-queue').textContent = waiting === 0 ? '' : waiting + (waiting === 1 ? ' more question waits' : ' more questions wait');
}

// The next question into the modal, or the modal closed when there is none.
function next() {
  while (queue.length > 0 && open === null) {
    const entry = queue.shift();
    if (entry.context.signal?.aborted) {
      entry.done = true;
      entry.resolve({ action: 'decline', reason: CANCELLED_REASON });
      continue;
    }
    open = entry;
  }
  if (open === null) {
    modal().hide();
    return;
  }
  render(open);
  showQueue();
  modal().show();
}

function renderForm(body, request, accept) {
  const schema = request.requestedSchema;
  if (schemaTooDeep(schema)) {
    body.appendChild(el('div', 'alert alert-warning py-1 px-2 small', 'The question\'s form is too deep to show; decline or cancel it'));
    accept.disabled = true;
    return null;
  }
  const fields = toolFields(schema, { multiSelect: true });
  const set = createFields(fields, { idPrefix: 'elicit', formats: true });
  set.write(initialValues(fields));
  body.appendChild(set.box);
  return {
    focus: () => set.focus() || accept.focus(),
    answer() {
      const { args, problems } = buildArguments(fields, set.read());
      const first = set.showProblems({ ...problems, ...set.unreadable() });
      if (first) {
        first.focus();
        return null;
      }
      return { action: 'accept', content: args };
    },
  };
}

function renderUrl(body, request, accept) {
  const parts = urlParts(request.url);
  const box = el('div', 'tool-elicit-url');
  if (parts === null) {
    box.appendChild(serviceText('code', 'tool-elicit-url-text', String(request.url ?? '')));
    body.appendChild(box);
    body.appendChild(el('div', 'small text-danger', 'Only http: and https: addresses are opened'));
    accept.disabled = true;
    return null;
  }
  const url = el('code', 'tool-elicit-url-text');
  url.dir = 'ltr';
  url.append(el('span', 'tool-elicit-url-part', parts.before), el('strong', 'tool-elicit-url-host', parts.host), el('span', 'tool-elicit-url-part', parts.after));
  box.appendChild(url);
  body.appendChild(box);
  body.appendChild(el('div', 'form-text', 'Opens in a new tab, without telling the site where you came from.'));
  return {
    focus: () => byId('tool-elicit-cancel').focus(),
    answer() {
      const opened = window.open(parts.href, '_blank', 'noopener,noreferrer');
      void opened; // null with noopener: nothing of the new tab is reachable from here
      return { action: 'accept' };
    },
  };
}

function render(entry) {
  const { request, context } = entry;
  byId('tool-elicit-service').textContent = serviceName(context.server);
  const body = byId('tool-elicit-body');
  body.replaceChildren();
  if (typeof context.toolName === 'string' && context.toolName !== '') {
    const during = el('div', 'small text-muted mb-2', 'During the call of ');
    during.appendChild(identifierElement('code', '', context.toolName));
    body.appendChild(during);
  }
  const message = serviceText('p', 'tool-elicit-message', typeof request.message === 'string' ? request.message : '');
  body.appendChild(message);
  const accept = byId('tool-elicit-accept');
  accept.disabled = false;
  if (request.mode === 'url') {
    accept.innerHTML = '<i class="bi bi-box-arrow-up-right me-1" aria-hidden="true"></i>Open';
    current = renderUrl(body, request, accept);
  } else {
    accept.textContent = 'Submit';
    current = renderForm(body, request, accept);
  }
}

/**
 * The handler of the service's questions (mcp-client's onElicit): resolves to {action, content?}.
 * `context`: {signal, server, toolName}.
 */
export function askOperator(request, context = {}) {
  const ctx = isObject(context) ? context : {};
  if (ctx.signal?.aborted) return Promise.resolve({ action: 'decline', reason: CANCELLED_REASON });
  if (queue.length >= QUEUE_KEPT && open !== null) return Promise.resolve({ action: 'decline', reason: QUEUE_FULL_REASON });
  return new Promise((resolve) => {
    const entry = { request: isObject(request) ? request : {}, context: ctx, resolve, done: false };
    // the call ended or was cancelled: its question goes (declined), the next one shows
    ctx.signal?.addEventListener('abort', () => settle(entry, { action: 'decline', reason: CANCELLED_REASON }), { once: true });
    queue.push(entry);
    if (open === null) next();
    else showQueue();
  });
}

export function initElicitation() {
  const dialog = byId('tool-elicit');
  // A question may come while another dialog is open (the calls of "Actions for selected"): it stands
  // above that one, which the question's backdrop dims, or the operator could not reach its buttons.
  dialog.style.setProperty('--bs-modal-zindex', '1065');
  dialog.addEventListener('show.bs.modal', () => {
    queueMicrotask(() => {
      const backdrops = document.querySelectorAll('.modal-backdrop');
      if (document.querySelector('.modal.show:not(#tool-elicit)') && backdrops.length > 0) backdrops[backdrops.length - 1].style.zIndex = '1060';
    });
  });
  byId('tool-elicit-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!open || !current) return;
    const answer = current.answer();
    if (answer !== null) settle(open, answer);
  });
  byId('tool-elicit-decline').addEventListener('click', () => open && settle(open, { action: 'decline' }));
  byId('tool-elicit-cancel').addEventListener('click', () => open && settle(open, { action: 'cancel' }));
  byId('tool-elicit-close').addEventListener('click', () => open && settle(open, { action: 'cancel' }));
  // Escape (or anything else that closes it) cancels the question shown
  dialog.addEventListener('hide.bs.modal', () => {
    if (open) settle(open, { action: 'cancel' });
  });
  dialog.addEventListener('shown.bs.modal', () => {
    if (open === null) modal().hide();
    else if (current) current.focus();
  });
  dialog.addEventListener('hidden.bs.modal', () => {
    // a question that came while it closed
    if (open !== null) modal().show();
  });
}

/** Whether a question is shown (for tests of the page's own state). */
export const elicitationOpen = () => open !== null;

// Small DOM helpers the parts share. Each writes only when the value differs: writing the same text or
// attribute again would still make the browser lay the page out anew on every refresh.
import { escapeHtml, identifierParts } from './text.js';

let htmlTemplate = null;

export function elementFromHtml(html) {
  if (htmlTemplate === null) htmlTemplate = document.createElement('template');
  htmlTemplate.innerHTML = html;
  return htmlTemplate.content.firstElementChild;
}

/** A new element with a class and a text (as text, never markup), each left out when not given. */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setText(id, value) {
  const el = document.getElementById(id);
  const text = String(value);
  if (el && el.textContent !== text) el.textContent = text;
}

export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

/** Shows a placeholder (empty state, no selection) unless exactly that is shown already. */
export function showPlaceholder(container, html) {
  if (container.innerHTML !== html) container.innerHTML = html;
}

export function emptyStateHtml(text, icon = 'bi-inbox') {
  return '<div class="empty-state"><i class="bi ' + icon + ' d-block" aria-hidden="true"></i><p class="mb-0">' + escapeHtml(text) + '</p></div>';
}

export function isTextField(el) {
  return !!el && (el.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName));
}

export function clickDownload(href, name) {
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

export function downloadText(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  clickDownload(url, name);
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Every text of the service's is isolated from the page's own (dir="auto", and unicode-bidi: isolate in
// the stylesheet): a right-to-left override in a title must not turn round the words beside it.

/** el() for a text of the service's: its direction its own, isolated from what stands beside it. */
export function serviceText(tag, className, text) {
  const node = el(tag, className, text);
  node.dir = 'auto';
  return node;
}

const INVISIBLE_TITLE = 'This name holds characters that do not show: ';

function markedTitle(parts) {
  return INVISIBLE_TITLE + parts.filter((p) => p.mark !== undefined).map((p) => p.mark.slice(1, -1)).join(', ');
}

/**
 * An identifier of the service's (a session id, a page id, a tool name) as an isolated element whose
 * invisible and direction characters show as marks ("⟨U+200B⟩", class `id-mark`); an element holding any
 * is marked with the class `has-invisible` and says so in its title.
 */
export function identifierElement(tag, className, value) {
  const node = serviceText(tag, className);
  fillIdentifier(node, value);
  return node;
}

/** Puts an identifier into an existing element as identifierElement does; writes only what changed. */
export function fillIdentifier(node, value) {
  const parts = identifierParts(value);
  const marked = parts.some((p) => p.mark !== undefined);
  const shown = parts.map((p) => p.text ?? p.mark).join('');
  if (node.textContent !== shown || node.classList.contains('has-invisible') !== marked) {
    if (!marked) node.textContent = shown;
    else node.replaceChildren(...parts.map((p) => (p.mark === undefined ? document.createTextNode(p.text) : el('span', 'id-mark', p.mark))));
    node.classList.toggle('has-invisible', marked);
    if (marked) node.title = markedTitle(parts);
    else node.removeAttribute('title');
  }
  if (node.dir !== 'auto') node.dir = 'auto';
}

/** identifierElement as markup, in a bdi, for the parts that build their lists as HTML. */
export function identifierHtml(value) {
  const parts = identifierParts(value);
  const marked = parts.some((p) => p.mark !== undefined);
  const inner = parts.map((p) => (p.mark === undefined ? escapeHtml(p.text) : '<span class="id-mark">' + p.mark + '</span>')).join('');
  return marked ? '<bdi class="has-invisible" title="' + escapeHtml(markedTitle(parts)) + '">' + inner + '</bdi>' : '<bdi>' + inner + '</bdi>';
}

/** A text of the service's as markup, isolated in a bdi. */
export function serviceTextHtml(value) {
  return '<bdi>' + escapeHtml(value) + '</bdi>';
}

// The next task of the event loop (not a timer: a page on a stopped test clock must draw its lists too).
let channel = null;
const waiting = [];
export function nextTask() {
  if (channel === null) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => waiting.shift()();
  }
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });
}

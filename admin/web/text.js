// Text helpers shared by both scripts: escaping for markup, truncation and the times the page shows.
// Owns pure functions only: no DOM, no state.

/** The value as HTML text: & < > " and ' replaced by references; '' for a missing value. */
export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

/** The first `maxLen` UTF-16 units and "..." when longer; '' for a missing or empty value. */
export function truncate(str, maxLen) {
  if (str === undefined || str === null || str === '') return '';
  const text = String(str);
  return text.length > maxLen ? text.slice(0, maxLen) + '...' : text;
}

/** The local time of day, 24-hour, two digits each (14:03:09). */
export function formatTime(timestamp) {
  return new Date(timestamp).toLocaleTimeString('en-US', {
    hourCycle: 'h23',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

/** An ISO 8601 UTC text, or '' for a missing value or one that is not a date. */
export function isoTime(timestamp) {
  if (timestamp === undefined || timestamp === null || timestamp === '') return '';
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? '' : date.toISOString();
}

/** yyyyMMdd-HHmmss in UTC, for file names. */
export function utcStamp(date) {
  const two = (n) => String(n).padStart(2, '0');
  return date.getUTCFullYear() + two(date.getUTCMonth() + 1) + two(date.getUTCDate())
    + '-' + two(date.getUTCHours()) + two(date.getUTCMinutes()) + two(date.getUTCSeconds());
}

/** An id reduced to the characters safe in a file name. */
export const fileNamePart = (value) => String(value).replace(/[^A-Za-z0-9._-]/g, '_');

/** The message of a thrown value, whatever was thrown. */
export function messageOf(err) {
  if (err && err.message !== undefined) return String(err.message);
  return err === undefined || err === null ? '' : String(err);
}

// Terminal colour and cursor codes some servers leave in their texts (errors from a shell, say): CSI
// sequences (ESC [ or the one-byte CSI), OSC sequences up to BEL or ESC \, and the two-byte escapes.
const ANSI = /(?:\x1b\[|\x9b)[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-Z\\-_]/g;

/** The text without ANSI escape sequences; every other character stays. */
export function stripAnsi(text) {
  return String(text).replace(ANSI, '');
}

// What cannot be seen in a name, or turns the text around it: controls, format characters (zero-width,
// direction marks, embeddings, overrides, isolates, the byte order mark), line and paragraph separators,
// every space but the plain one, and the fillers and selectors that draw nothing.
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\u034F\u115F\u1160\u17B4\u17B5\u180B-\u180F\u3164\uFE00-\uFE0F\uFFA0]/u;
const INVISIBLE_ALL = new RegExp(INVISIBLE.source, 'gu');

const codePointName = (ch) => 'U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');

/**
 * An identifier (a session id, a page id, a tool name) in pieces: [{text}] for what shows as it is and
 * [{mark: '⟨U+200B⟩'}] for each character that would not show, so that two names that differ only in
 * those never look the same. A plain space stays a space.
 */
export function identifierParts(value) {
  const text = value === undefined || value === null ? '' : String(value);
  const parts = [];
  let last = 0;
  for (const match of text.matchAll(INVISIBLE_ALL)) {
    if (match[0] === ' ') continue;
    if (match.index > last) parts.push({ text: text.slice(last, match.index) });
    parts.push({ mark: '⟨' + codePointName(match[0]) + '⟩' });
    last = match.index + match[0].length;
  }
  if (last < text.length || parts.length === 0) parts.push({ text: text.slice(last) });
  return parts;
}

/** The identifier as one text with its invisible characters spelled out ("a⟨U+200B⟩b"). */
export function visibleIdentifier(value) {
  return identifierParts(value).map((part) => part.text ?? part.mark).join('');
}

/** Whether an identifier holds a character identifierParts spells out. */
export function hasInvisible(value) {
  return identifierParts(value).some((part) => part.mark !== undefined);
}

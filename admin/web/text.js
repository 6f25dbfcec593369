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

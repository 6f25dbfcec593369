// The activity export's file formats and names. Pure: no DOM.
import { fileNamePart, isoTime, utcStamp } from './text.js';

export function exportFileName(browserId, extension, now = new Date()) {
  return 'activity-' + fileNamePart(browserId) + '-' + utcStamp(now) + '.' + extension;
}

/** One CSV field (RFC 4180), with a leading apostrophe where a spreadsheet would run it as a formula. */
export function csvField(value) {
  let text = value === undefined || value === null ? '' : String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

/** Entries (oldest first) as CSV with CRLF line ends and a header line. */
export function activityCsv(entries) {
  const lines = [['timestamp', 'time_utc', 'command', 'args_summary']];
  for (const entry of entries) {
    const item = entry || {};
    lines.push([item.timestamp, isoTime(item.timestamp), item.command, item.args_summary]);
  }
  return lines.map((fields) => fields.map(csvField).join(',') + '\r\n').join('');
}

export const activityJson = (entries) => JSON.stringify(entries, null, 2);

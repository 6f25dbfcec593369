// Frames of the live view's stream: which messages hold a picture, and of which type.
// Owns the recognised forms only; it knows nothing of the page, the stream or decoding, so the page and a
// worker can both use it.

/** Event types of the stream whose data may hold a frame. */
export const FRAME_EVENTS = ['message', 'frame', 'screenshot'];
const DATA_MEMBERS = ['data', 'image', 'screenshot', 'frame'];
const TYPE_MEMBERS = ['mime', 'format', 'type'];
// the first bytes of each format, as they read in base64
const SIGNATURES = [['/9j/', 'image/jpeg'], ['iVBORw0KGgo', 'image/png'], ['UklGR', 'image/webp']];
const TYPES = {
  jpeg: 'image/jpeg', jpg: 'image/jpeg', png: 'image/png', webp: 'image/webp',
};
/** The file extension of each type a frame may have. */
export const FRAME_EXTENSIONS = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp' };

function frameType(name) {
  if (typeof name !== 'string') return null;
  return TYPES[name.trim().toLowerCase().replace(/^image\//, '')] || null;
}

// A frame given as a data URL or as bare base64, `hint` naming the type of the latter.
function frameFromText(text, hint) {
  if (typeof text !== 'string') return null;
  const value = text.trim();
  const dataUrl = /^data:(image\/[a-z]+)[^,]*;base64,/i.exec(value.slice(0, 100));
  if (dataUrl) {
    const mime = frameType(dataUrl[1]);
    return mime ? { mime, url: value } : null;
  }
  const signature = SIGNATURES.find(([head]) => value.startsWith(head));
  const mime = frameType(hint) || (signature && signature[1]);
  if (!mime || !/^[A-Za-z0-9+/]/.test(value)) return null;
  return { mime, url: 'data:' + mime + ';base64,' + value };
}

/** One message's data as {mime, url} (a data URL), or null when it holds no frame we can read. */
export function parseFrame(data) {
  if (typeof data !== 'string') return null;
  if (!data.trimStart().startsWith('{')) return frameFromText(data, null);
  let object;
  try {
    object = JSON.parse(data);
  } catch (err) {
    return null;
  }
  if (!object || typeof object !== 'object') return null;
  const member = Object.keys(object).find((k) => DATA_MEMBERS.includes(k) && typeof object[k] === 'string');
  const typeMember = TYPE_MEMBERS.find((k) => typeof object[k] === 'string');
  return member ? frameFromText(object[member], typeMember && object[typeMember]) : null;
}

/** The picture's bytes of a frame from parseFrame(). */
export function frameBytes(frame) {
  const base64 = frame.url.slice(frame.url.indexOf(',') + 1);
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(base64);
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

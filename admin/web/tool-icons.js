// The icons of tools and of the server: which of a list may show, and the img that shows it. The page
// never asks a third party for anything, so only data: URLs of raster images and https: URLs of the
// page's own origin are taken; an SVG is only ever an img (which runs no script). No state.

const DATA_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const DATA_URL = /^data:(image\/[a-z+.-]+);base64,([A-Za-z0-9+/]*={0,2})$/i;
// an icon is small: a bigger data: URL is not drawn
const MAX_DATA_URL = 512 * 1024;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** The URL an icon may be drawn from, or null. `origin`: the page's own (location.origin). */
export function iconSrc(icon, origin) {
  if (!isObject(icon) || typeof icon.src !== 'string') return null;
  const src = icon.src.trim();
  if (src.slice(0, 5).toLowerCase() === 'data:') {
    if (src.length > MAX_DATA_URL) return null;
    const match = DATA_URL.exec(src);
    if (!match || !DATA_TYPES.includes(match[1].toLowerCase()) || match[2].length % 4 === 1) return null;
    return 'data:' + match[1].toLowerCase() + ';base64,' + match[2];
  }
  let url;
  try {
    url = new URL(src);
  } catch {
    return null;
  }
  return url.protocol === 'https:' && url.origin === origin && url.username === '' && url.password === '' ? url.href : null;
}

/** The src of the icon to show from a list: one for the theme first, then one for any. Null if none may. */
export function chooseIcon(icons, { origin, theme }) {
  if (!Array.isArray(icons)) return null;
  let fallback = null;
  for (const icon of icons.slice(0, 32)) {
    const src = iconSrc(icon, origin);
    if (src === null) continue;
    if (icon.theme === theme) return src;
    if (fallback === null || (icon.theme === undefined && fallback.themed)) fallback = { src, themed: icon.theme !== undefined };
  }
  return fallback && fallback.src;
}

/** An img for a list of icons, or null when none may be shown. */
export function iconElement(icons, className) {
  const theme = document.documentElement.getAttribute('data-bs-theme') === 'light' ? 'light' : 'dark';
  const src = chooseIcon(icons, { origin: window.location.origin, theme });
  if (src === null) return null;
  const img = document.createElement('img');
  img.className = 'tool-icon ' + className;
  img.alt = '';
  img.width = 16;
  img.height = 16;
  img.decoding = 'async';
  img.referrerPolicy = 'no-referrer';
  img.src = src;
  return img;
}

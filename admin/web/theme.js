// The colour mode: the stored choice and its toggle button on a top-level page, the embedding frame's
// theme messages inside one. Owns `data-bs-theme`, the theme variables and the toggle button.

const THEME_KEY = 'vorn_browser_theme';

function updateThemeIcon(theme) {
  const icon = document.querySelector('#themeToggle i');
  if (icon) icon.className = theme === 'dark' ? 'bi bi-sun-fill' : 'bi bi-moon-fill';
  // the glyph shows what a click leads to; a screen reader hears which theme is on
  const button = document.getElementById('themeToggle');
  if (button) button.setAttribute('aria-pressed', String(theme === 'dark'));
}

function readStoredTheme() {
  try {
    return localStorage.getItem(THEME_KEY);
  } catch (err) {
    return null; // storage may be disabled
  }
}

function storeTheme(theme) {
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch (err) {
    // storage may be disabled: the choice then lasts for this page only
  }
}

export function initTheme() {
  const root = document.documentElement;
  const framed = window.parent !== window;

  // Inside a frame the embedding desktop owns the theme.
  if (!framed) {
    const stored = readStoredTheme();
    if (stored) root.setAttribute('data-bs-theme', stored);
    const button = document.getElementById('themeToggle');
    if (button) {
      button.classList.remove('d-none');
      button.addEventListener('click', () => {
        const next = root.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark';
        root.setAttribute('data-bs-theme', next);
        storeTheme(next);
        updateThemeIcon(next);
      });
    }
    updateThemeIcon(root.getAttribute('data-bs-theme') || 'dark');
  }

  window.addEventListener('message', (event) => {
    if (!framed || event.source !== window.parent) return;
    const data = event.data;
    if (!data || data.type !== 'vorn:theme') return;
    if (data.vars && typeof data.vars === 'object') {
      for (const name of Object.keys(data.vars)) {
        if (name.startsWith('--')) root.style.setProperty(name, String(data.vars[name]));
      }
    }
    if (typeof data.mode === 'string' && data.mode !== '') {
      root.setAttribute('data-bs-theme', data.mode);
      updateThemeIcon(data.mode);
    }
  });

  if (framed) window.parent.postMessage({ type: 'vorn:theme-ready' }, '*');
}

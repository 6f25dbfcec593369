// Connection status poller: shows whether this dashboard reaches its own server and, through it,
// the browser service. Idle until startConnectionStatusPoller() is called.
(function () {
  'use strict';

  var STATES = {
    connected: { title: 'Connected — click for details', label: '' },
    'backend-down': { title: 'Backend unreachable — click for details', label: 'backend down' },
    disconnected: { title: 'Disconnected — click for details', label: 'disconnected' },
  };

  var HEADINGS = {
    connected: { text: 'Connected', color: '#3fb950' },
    'backend-down': { text: 'Backend Down', color: '#f0a500' },
  };
  var HEADING_DOWN = { text: 'Disconnected', color: '#f85149' };

  var POPOVER_ATTEMPTS = 20;
  var POPOVER_RETRY_MS = 250;
  var HEALTH_TIMEOUT_MS = 3000;

  // One record per page, never reset: the popover always shows the latest check.
  var _lastCheck = {
    time: null,
    uiOk: null,
    uiDetail: '',
    error: null,
    backendOk: null,
    backendDetail: '',
    backendError: null,
    extraInfo: null,
  };

  var _state;
  var _options = null;
  var _timer = null;
  var _popover = null;
  var _popoverRetry = null;
  var _visibilityListener = null;
  var _documentClickInstalled = false;

  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function messageOf(err) {
    if (err && err.message !== undefined) return String(err.message);
    return err === undefined || err === null ? '' : String(err);
  }

  function dotElement() {
    return _options ? document.getElementById(_options.dotId || 'status-dot') : null;
  }

  function labelElement() {
    return _options ? document.getElementById(_options.labelId || 'status-label') : null;
  }

  function intervalMs() {
    return (_options && _options.intervalMs) || 5000;
  }

  function updateDOM(state) {
    var known = STATES[state];
    var dot = dotElement();
    if (dot) {
      dot.className = state === 'connected' ? 'status-dot' : 'status-dot ' + state;
      dot.title = known ? known.title : state;
    }
    var label = labelElement();
    if (label) label.textContent = known ? known.label : '';
  }

  function setState(state, detail) {
    var changed = state !== _state;
    _state = state;
    window._connectionStatusState = state;
    updateDOM(state);
    if (changed) refreshPopover();
    if (_options && typeof _options.onStateChange === 'function') {
      try {
        _options.onStateChange(state, detail);
      } catch (e) {
        // a faulty observer must not stop the poller
      }
    }
  }

  function checkRow(ok, name, detail, fallbackDetail, error, fallbackError) {
    if (ok === null) {
      return '<tr><td colspan="2" style="color: var(--text-secondary);">Checking…</td></tr>';
    }
    var value = ok
      ? '<td style="color: var(--text-secondary); font-size: 0.75rem;">' + escapeHtml(detail || fallbackDetail) + '</td>'
      : '<td style="color: #f85149; font-size: 0.75rem;">' + escapeHtml(error || fallbackError) + '</td>';
    return '<tr><td style="white-space: nowrap;">' + (ok ? '✅' : '❌') + ' ' + name + '</td>' + value + '</tr>';
  }

  function popoverHTML() {
    var c = _lastCheck;
    var heading = HEADINGS[_state] || HEADING_DOWN;
    var html = '<div style="min-width: 220px;">';
    html += '<div style="font-weight: 600; margin-bottom: 8px; color: ' + heading.color + ';">' + heading.text + '</div>';
    html += '<table style="width: 100%; border-collapse: collapse; font-size: 0.82rem;">';
    html += checkRow(c.uiOk, 'UI Server', c.uiDetail, 'ok', c.error, 'unreachable');
    if (c.uiOk !== false) {
      html += checkRow(c.backendOk, 'Backend', c.backendDetail, 'ok', c.backendError, 'unreachable');
    }
    if (Array.isArray(c.extraInfo)) {
      c.extraInfo.forEach(function (row) {
        row = row || {};
        html += '<tr><td style="font-size: 0.75rem; color: var(--text-secondary);">' + escapeHtml(row.label) + '</td>'
          + '<td style="font-size: 0.75rem; font-weight: 600;">' + escapeHtml(row.value) + '</td></tr>';
      });
    }
    html += '</table>';
    var when = c.time ? escapeHtml(c.time.toLocaleTimeString()) : '—';
    html += '<div style="font-size: 0.7rem; color: var(--text-secondary); margin-top: 8px;">Last checked: ' + when + '</div>';
    html += '<button type="button" onclick="window._connectionStatusPollNow()" style="margin-top: 6px; font-size: 0.72rem;'
      + ' padding: 2px 8px; background: transparent; border: 1px solid var(--border-color, #444); border-radius: 4px;'
      + ' color: inherit; cursor: pointer;">↺ Recheck now</button>';
    return html + '</div>';
  }

  function refreshPopover() {
    if (!_popover) return;
    var body = document.querySelector('.popover .popover-body');
    if (body) body.innerHTML = popoverHTML();
  }

  function onDocumentClick(event) {
    var dot = dotElement();
    if (!_popover || !dot || dot.contains(event.target)) return;
    _popover.hide();
  }

  function initPopover(attempt) {
    var dot = dotElement();
    if (!dot) return;
    var Popover = window.bootstrap && window.bootstrap.Popover;
    if (!Popover) {
      if (attempt < POPOVER_ATTEMPTS) {
        _popoverRetry = setTimeout(function () {
          _popoverRetry = null;
          initPopover(attempt + 1);
        }, POPOVER_RETRY_MS);
      }
      return;
    }
    dot.style.cursor = 'pointer';
    _popover = new Popover(dot, {
      trigger: 'click',
      placement: 'bottom',
      title: 'Connection Status',
      html: true,
      sanitize: false,
      content: popoverHTML,
    });
    if (!_documentClickInstalled) {
      document.addEventListener('click', onDocumentClick);
      _documentClickInstalled = true;
    }
  }

  function disposePopover() {
    if (_popoverRetry !== null) {
      clearTimeout(_popoverRetry);
      _popoverRetry = null;
    }
    if (_popover) {
      _popover.dispose();
      _popover = null;
    }
  }

  function healthRequestInit() {
    if (typeof AbortSignal !== 'undefined' && typeof AbortSignal.timeout === 'function') {
      return { signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS) };
    }
    return {};
  }

  async function poll() {
    var options = _options;
    if (!options) return;
    var c = _lastCheck;
    c.time = new Date();
    c.uiOk = null;
    c.backendOk = null;

    var response;
    try {
      response = await fetch(options.healthUrl, healthRequestInit());
    } catch (err) {
      c.uiOk = false;
      c.error = messageOf(err);
      refreshPopover();
      setState('disconnected', c.error);
      return;
    }
    if (response.status < 200 || response.status > 299) {
      c.uiOk = false;
      c.error = 'HTTP ' + response.status;
      refreshPopover();
      setState('disconnected', c.error);
      return;
    }
    var body;
    try {
      body = await response.json();
    } catch (err) {
      body = {};
    }
    if (!body || typeof body !== 'object') body = {};
    var detail = body.service ? String(body.service) : 'vorn_proc_ui';
    if (body.version !== undefined && body.version !== null && body.version !== '') {
      detail += ' v' + body.version;
    }
    c.uiOk = true;
    c.uiDetail = detail;
    c.error = null;

    if (typeof options.pingFn === 'function') {
      try {
        await options.pingFn();
        c.backendOk = true;
        c.backendError = null;
        c.backendDetail = 'responding';
      } catch (err) {
        c.backendOk = false;
        c.backendError = messageOf(err);
        refreshPopover();
        setState('backend-down', c.backendError);
        return;
      }
    }

    if (typeof options.extraInfoFn === 'function') {
      try {
        c.extraInfo = await options.extraInfoFn();
      } catch (err) {
        c.extraInfo = null;
      }
    }

    refreshPopover();
    setState('connected');
  }

  function stop() {
    if (_timer !== null) {
      clearInterval(_timer);
      _timer = null;
    }
  }

  function start() {
    stop();
    poll();
    _timer = setInterval(poll, intervalMs());
  }

  window.startConnectionStatusPoller = function (options) {
    stop();
    if (_visibilityListener) document.removeEventListener('visibilitychange', _visibilityListener);
    disposePopover();
    _options = options || {};
    _state = undefined;
    window._connectionStatusState = undefined;
    if (dotElement()) initPopover(0);
    _visibilityListener = function () {
      if (document.hidden) stop();
      else start();
    };
    document.addEventListener('visibilitychange', _visibilityListener);
    if (!document.hidden) start();
  };

  window._connectionStatusPollNow = function () {
    poll();
  };
})();

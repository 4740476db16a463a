// The page toolkit `window.utils`: the bridge to the program's commands, translation, dates,
// HTML escaping, asset URLs, the list request answered by "events-response", the logger that
// forwards page logs into the program's log (and each script's logger and error text), and a
// modal error dialog.
(function () {
  'use strict';

  const api = window.__QUENLOW__;
  const internals = window.__QUENLOW_INTERNALS__;

  // Taken once, when the script loads: the internal entry first, then the core module.
  const invoke =
    (internals && typeof internals.invoke === 'function' && internals.invoke) ||
    (api && api.core && typeof api.core.invoke === 'function' && api.core.invoke) ||
    undefined;
  const convertPath =
    (api && api.core && typeof api.core.convertFileSrc === 'function' && api.core.convertFileSrc) ||
    (internals && typeof internals.convertFileSrc === 'function' && internals.convertFileSrc) ||
    undefined;

  window.pendingNotificationRequest = null;

  function escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function convertFileSrc(path) {
    if (!path) return '';
    if (!convertPath) return path;
    try {
      return convertPath(path);
    } catch (e) {
      return path;
    }
  }

  async function translate(textId, params = null) {
    if (!invoke) return textId;
    try {
      const text = await invoke('translate', { textId, params });
      return typeof text === 'string' ? text : textId;
    } catch (e) {
      return textId;
    }
  }

  // A formatter is costly to build (far more than formatting one date with it), and a list
  // formats one date per card: build each once. The first one built in the page costs far more
  // again (some 40 to 80 ms: the date and language data are loaded then), which
  // `prepareDateFormats` lets the page pay while it is idle rather than when a list is drawn.
  let shortFormat = null;
  let absoluteFormat = null;

  // A formatter throws on a date that is not one, where toLocaleString said "Invalid Date".
  function formatWith(format, timestamp) {
    const date = new Date(Number(timestamp) * 1000);
    return Number.isNaN(date.getTime()) ? String(date) : format.format(date);
  }

  function formatDate(timestamp) {
    if (!shortFormat) {
      shortFormat = new Intl.DateTimeFormat(undefined, {
        month: 'short',
        day: 'numeric',
        hour: 'numeric',
        minute: '2-digit',
        hour12: true,
      });
    }
    return formatWith(shortFormat, timestamp);
  }

  function formatAbsoluteDateTime(timestamp) {
    if (!absoluteFormat) {
      absoluteFormat = new Intl.DateTimeFormat('en-US', {
        year: 'numeric',
        month: 'short',
        day: 'numeric',
        hour: 'numeric',
        minute: '2-digit',
        hour12: true,
      });
    }
    return formatWith(absoluteFormat, timestamp);
  }

  function prepareDateFormats() {
    formatDate(0);
    formatAbsoluteDateTime(0);
  }

  function getNotifications({ min_timestamp = 0, max_timestamp = null } = {}) {
    if (window.pendingNotificationRequest) {
      const previous = window.pendingNotificationRequest;
      window.pendingNotificationRequest = null;
      previous.reject(new Error('superseded'));
    }
    return new Promise((resolve, reject) => {
      const request = { resolve, reject };
      window.pendingNotificationRequest = request;
      const fail = (error) => {
        if (window.pendingNotificationRequest === request) window.pendingNotificationRequest = null;
        reject(error);
      };
      if (!invoke) {
        fail(new Error('page API unavailable'));
        return;
      }
      let call;
      try {
        call = invoke('get_notifications', { minTimestamp: min_timestamp, maxTimestamp: max_timestamp });
      } catch (e) {
        fail(e);
        return;
      }
      Promise.resolve(call).catch(fail);
    });
  }

  function makeLogFunction(level, consoleMethod) {
    return function (message, context = null) {
      const text = typeof message === 'string' ? message : String(message);
      try {
        const out = console[consoleMethod] || console.log;
        if (context) out.call(console, '[' + context + '] ' + text);
        else out.call(console, text);
      } catch (e) {
        // the console is best effort
      }
      if (!invoke) return;
      try {
        Promise.resolve(invoke('log_from_frontend', { level, message: text, context })).catch(() => {});
      } catch (e) {
        // a failed forward is ignored
      }
    };
  }

  const logger = Object.freeze({
    debug: makeLogFunction('debug', 'debug'),
    info: makeLogFunction('info', 'info'),
    warn: makeLogFunction('warn', 'warn'),
    error: makeLogFunction('error', 'error'),
    log: makeLogFunction('info', 'log'),
  });

  function getLoggerCtx() {
    return (window.utils && window.utils.logger) || console;
  }

  // The logger of one page script: the five levels, each record marked with the script's
  // context name ("app", "history", ...).
  function loggerFor(context) {
    const at = (level) => (message) => {
      const out = getLoggerCtx();
      (out[level] || out.log).call(out, message, context);
    };
    return Object.freeze({ debug: at('debug'), info: at('info'), warn: at('warn'), error: at('error'), log: at('log') });
  }

  // The text of whatever a failed call threw or rejected with: a command's error text, an
  // Error's message, or the value itself.
  function errorText(e) {
    if (e === null || e === undefined) return 'unknown error';
    if (typeof e === 'string') return e;
    if (typeof e.message === 'string' && e.message) return e.message;
    return String(e);
  }

  function showErrorDialog(message, buttonLabel = 'OK') {
    return new Promise((resolve) => {
      const overlay = document.createElement('div');
      overlay.className = 'error-dialog-overlay';
      overlay.setAttribute('role', 'alertdialog');
      overlay.setAttribute('aria-modal', 'true');
      Object.assign(overlay.style, {
        position: 'fixed',
        inset: '0',
        zIndex: '10000',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        background: 'rgba(0,0,0,0.35)',
        backdropFilter: 'blur(2px)',
      });
      const box = document.createElement('div');
      Object.assign(box.style, {
        background: 'var(--card-bg, #fff)',
        color: 'var(--text-color, #1a1a1a)',
        borderRadius: '10px',
        padding: '24px',
        minWidth: '280px',
        maxWidth: 'calc(100vw - 32px)',
        boxShadow: '0 8px 32px rgba(0,0,0,0.18)',
        textAlign: 'center',
        overflowWrap: 'anywhere',
        boxSizing: 'border-box',
      });
      const text = document.createElement('div');
      text.className = 'error-dialog-message';
      text.textContent = message === null || message === undefined ? '' : String(message);
      Object.assign(text.style, {
        fontSize: '13px',
        color: 'var(--text-secondary, #525d66)',
        lineHeight: '1.5',
        marginBottom: '20px',
      });
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'error-dialog-button';
      button.textContent = buttonLabel;
      Object.assign(button.style, {
        fontSize: '13px',
        fontWeight: '500',
        color: '#fff',
        background: 'var(--accent-color, #0078d4)',
        borderRadius: '6px',
        border: 'none',
        padding: '8px 20px',
        cursor: 'pointer',
      });
      button.addEventListener('click', () => {
        overlay.remove();
        resolve();
      });
      box.appendChild(text);
      box.appendChild(button);
      overlay.appendChild(box);
      document.body.appendChild(overlay);
      button.focus();
    });
  }

  window.utils = {
    invoke,
    convertFileSrc,
    translate,
    showErrorDialog,
    formatDate,
    formatAbsoluteDateTime,
    prepareDateFormats,
    getNotifications,
    logger,
    getLoggerCtx,
    loggerFor,
    errorText,
    escapeHtml,
  };
})();

// The pop-up card: shows one notice at a time, counts or replaces the notices that arrive while
// it is open, sizes and places its own window in physical pixels, and hides the window when the
// card closes. The window and this page live as long as the program.
(function () {
  'use strict';

  const CONTEXT = 'notification';
  const MARGIN_CSS_PX = 20;
  const RESEND_DELAY_MS = 5000;
  const FALLBACK = {
    'ui.business_justification_placeholder': 'Enter business justification...',
    'ui.review_in_lumetra': 'Review in Lumetra',
    'ui.request_exemption_button': 'Request Exemption',
    'ui.acknowledge_and_close_button': 'Acknowledge and Close',
    'ui.dismiss_button': 'Dismiss',
  };
  const SYSTEM_THEME = {
    '--card-bg-color': 'rgba(255, 255, 255, 0.95)',
    '--text-color': '#1a1a1a',
    '--input-bg': 'rgba(255, 255, 255, 0.1)',
    '--input-border': 'rgba(0, 0, 0, 0.1)',
    '--close-btn-bg': 'rgba(0, 0, 0, 0.1)',
    '--close-btn-bg-hover': 'rgba(0, 0, 0, 0.2)',
    '--action-btn-bg': 'rgba(0, 0, 0, 0.05)',
    '--accent-color': '#0078d4',
  };

  const utils = window.utils || {};
  const log = utils.loggerFor ? utils.loggerFor(CONTEXT) : console;
  const errorText = utils.errorText || String;
  const invoke = utils.invoke;
  const api = window.__QUENLOW__;

  let currentAlert = null;
  let additionalNotificationsCount = 0;
  let autoCloseTimer = null;
  let currentThemeColor = null;
  let progressTimer = null;

  const el = (id) => document.getElementById(id);
  let card, brandIcon, companyName, closeX, eventIcon, messageText, messageTitle, messageBody;
  let additionalContent, justification, btnReview, btnClose, btnSend, counter, progress;

  function ownWindow() {
    try {
      return api && api.window && api.window.getCurrentWindow ? api.window.getCurrentWindow() : null;
    } catch (e) {
      return null;
    }
  }

  function listen(name, handler) {
    if (api && api.event && typeof api.event.listen === 'function') return api.event.listen(name, handler);
    const internals = window.__QUENLOW_INTERNALS__;
    if (internals && typeof internals.listen === 'function') return internals.listen(name, handler);
    return null;
  }

  // The program's texts for its locale stay the same while it runs, so each is asked for once:
  // the card's labels while the page waits for its first notice, any other text the first time
  // it is needed. A card is then filled in without waiting for the program.
  const LABEL_KEYS = [
    'ui.acknowledge_and_close_button',
    'ui.dismiss_button',
    'ui.request_exemption_button',
    'ui.review_in_lumetra',
    'ui.business_justification_placeholder',
    'ui.more_notifications_singular',
  ];
  const translated = new Map();

  function translationId(key, params) {
    return params ? key + '\u0000' + JSON.stringify(params) : key;
  }

  async function fetchTranslation(key, params) {
    const text = await utils.translate(key, params);
    // A call that failed answers with the key itself (as does a key the program lacks): such an
    // answer is asked for again next time.
    if (typeof text === 'string' && text && text !== key) translated.set(translationId(key, params), text);
    return text;
  }

  async function translate(key, params = null) {
    log.debug('Translating ' + key);
    if (!utils.translate) return key;
    const known = translated.get(translationId(key, params));
    return known !== undefined ? known : fetchTranslation(key, params);
  }

  function prefetchLabels() {
    if (!utils.translate) return;
    for (const key of LABEL_KEYS) fetchTranslation(key, null).catch(() => {});
  }

  async function translateOr(key) {
    const text = await translate(key);
    return text ? text : FALLBACK[key] || key;
  }

  // ---- theme ----------------------------------------------------------------------------

  // Whether `value` is a colour and nothing else: a brand profile's text must never bring in
  // anything the page would load (such as url(...)). Without CSS.supports only hexadecimal and
  // rgb()/rgba() forms pass.
  function isColor(value) {
    const text = String(value == null ? '' : value).trim();
    if (!text || /url\s*\(|[;{}]/i.test(text)) return false;
    if (window.CSS && typeof CSS.supports === 'function') return CSS.supports('color', text);
    return /^(#[0-9a-f]{3,8}|rgba?\([0-9.,\s]+\))$/i.test(text);
  }

  // Sets the card's colour variables; a value that is no colour is left out, so the variable
  // keeps what it had.
  function setVariables(values) {
    const style = document.documentElement.style;
    for (const [name, value] of Object.entries(values)) {
      if (!isColor(value)) continue;
      style.setProperty(name, value);
    }
  }

  function applySystemTheme() {
    setVariables(SYSTEM_THEME);
  }

  function channels(color) {
    const hex = String(color).trim().replace(/^#/, '');
    return [0, 2, 4].map((i) => parseInt(hex.substr(i, 2), 16));
  }

  // The card's brand tint: per channel 255 x 0.9 + channel x 0.1, nearly opaque.
  function createTintedBackground(color) {
    const [r, g, b] = channels(color).map((c) => Math.round(255 * 0.9 + c * 0.1));
    return 'rgba(' + r + ', ' + g + ', ' + b + ', 0.95)';
  }

  function applyBrandTheme(color) {
    const [r, g, b] = channels(color);
    const rgba = (a) => 'rgba(' + r + ', ' + g + ', ' + b + ', ' + a + ')';
    // A colour that is not six hex digits gives values that are no colour: those variables keep
    // the system theme's values.
    setVariables({
      '--card-bg-color': createTintedBackground(color),
      '--text-color': '#1a1a1a',
      '--input-bg': rgba('0.06'),
      '--input-border': rgba('0.18'),
      '--close-btn-bg': rgba('0.10'),
      '--close-btn-bg-hover': rgba('0.20'),
      '--action-btn-bg': rgba('0.06'),
      // The accent takes the colour text as it is, when it is a colour.
      '--accent-color': String(color).trim(),
    });
  }

  // ---- window ---------------------------------------------------------------------------

  async function getWorkArea(win) {
    const monitor = await win.currentMonitor();
    if (!monitor) return null;
    const area = monitor.workArea || { position: monitor.position, size: monitor.size };
    if (!area || !area.position || !area.size) return null;
    return { x: area.position.x, y: area.position.y, width: area.size.width, height: area.size.height };
  }

  // The work area, or null (logged) when it cannot be read.
  async function readWorkArea(win) {
    try {
      return await getWorkArea(win);
    } catch (e) {
      log.warn('Could not read the work area: ' + errorText(e));
      return null;
    }
  }

  // Sizes the window to the card in physical pixels, the card capped to the work area less the
  // margins; the resize is asked for and not waited for. Returns what placement needs and the
  // pending resize.
  function sizeWindowToCard(win, area) {
    const dpr = window.devicePixelRatio || 1;
    const margin = Math.round(MARGIN_CSS_PX * dpr);
    if (area) {
      card.style.maxWidth = Math.floor((area.width - 2 * margin) / dpr) + 'px';
      card.style.maxHeight = Math.floor((area.height - 2 * margin) / dpr) + 'px';
    }
    const rect = card.getBoundingClientRect();
    const width = Math.ceil(rect.width * dpr);
    const height = Math.ceil(rect.height * dpr);
    const resized = win.setSize({ width, height });
    return { width, height, margin, area, dpr, resized };
  }

  function logResized(fit) {
    log.info('Window resized to: ' + fit.width + ' x ' + fit.height + ' physical (devicePixelRatio ' + fit.dpr + ')');
  }

  // Sizes the window to the card; `area` is the work area when it has been read already.
  async function fitWindowToCard(win, area) {
    const fit = sizeWindowToCard(win, area === undefined ? await readWorkArea(win) : area);
    await fit.resized;
    logResized(fit);
    return fit;
  }

  // Asks for the window's place at once; the returned promise settles with the answer.
  async function placeWindow(win, fit, placement) {
    if (!fit.area) return;
    const area = fit.area;
    const x = area.x + area.width - fit.width - fit.margin;
    if (placement === PopupPlacement.TOP_RIGHT) {
      await win.setPosition({ x, y: area.y + fit.margin });
    } else if (placement === PopupPlacement.BOTTOM_RIGHT) {
      await win.setPosition({ x, y: area.y + area.height - fit.height - fit.margin });
    } else {
      await win.center();
    }
    log.info('Window positioned: ' + placement);
  }

  // Refits the window to the card without moving it.
  async function resizeWindowToFitContent() {
    const win = ownWindow();
    if (!win) return;
    await new Promise((ok) => setTimeout(ok, 50));
    try {
      await fitWindowToCard(win);
    } catch (e) {
      log.error('Error resizing/positioning window: ' + errorText(e));
    }
  }

  // ---- card -----------------------------------------------------------------------------

  function stopAutoClose() {
    if (autoCloseTimer !== null) clearTimeout(autoCloseTimer);
    autoCloseTimer = null;
    if (progressTimer !== null) clearTimeout(progressTimer);
    progressTimer = null;
  }

  function setImage(img, path, description, logFailure) {
    if (!path) {
      img.hidden = true;
      img.removeAttribute('src');
      img.onerror = null;
      return;
    }
    const src = String(path).startsWith('data:') ? path : utils.convertFileSrc ? utils.convertFileSrc(path) : path;
    img.alt = description;
    img.onerror = logFailure ? () => log.error('[displayAlert] brandIcon failed to load, src: ' + src) : null;
    img.src = src;
    img.hidden = false;
  }

  function limit() {
    const max = currentAlert ? Number(currentAlert.feedback_max_length) || 0 : 0;
    return max > 0 ? max : 0;
  }

  function justificationValid() {
    const text = justification.value.trim();
    if (!text) return false;
    const max = limit();
    return max === 0 || text.length <= max;
  }

  async function updateNotificationCounter() {
    if (additionalNotificationsCount > 0) {
      const text =
        additionalNotificationsCount === 1
          ? await translate('ui.more_notifications_singular')
          : await translate('ui.more_notifications_plural', { count: String(additionalNotificationsCount) });
      counter.textContent = text;
      counter.hidden = false;
      if (additionalNotificationsCount === 1 && invoke) {
        try {
          await invoke('update_tray_icon', { useAlertIcon: true });
          log.info('Tray icon updated to alert state');
        } catch (e) {
          log.error('Failed to update tray icon: ' + errorText(e));
        }
      }
    } else {
      counter.hidden = true;
    }
    // Not awaited: the card's own showing does not wait for this refit.
    resizeWindowToFitContent();
  }

  // A call whose answer is awaited later: its failure is not reported as unhandled meanwhile.
  function pending(promise) {
    promise.catch(() => {});
    return promise;
  }

  // `areaRead` is the work area being read (while the layout settled).
  async function showWindow(alert, win, areaRead) {
    try {
      // Size, place and the native set-up go out together: the program takes them in this
      // order, and none needs the answer to the one before. The set-up still comes before the
      // window is shown.
      const fit = sizeWindowToCard(win, await areaRead);
      pending(fit.resized);
      const placed = pending(placeWindow(win, fit, Number(alert.popup_placement) || 0));
      const focused = pending(invoke ? invoke('force_focus_window') : Promise.reject('page API unavailable'));
      await fit.resized;
      logResized(fit);
      await placed;
      try {
        await focused;
      } catch (e) {
        log.warn('Failed to force focus window: ' + errorText(e));
      }
      const shown = win.show();
      const focus = pending(win.setFocus());
      await shown;
      await focus;
      log.info('Window shown and focused');
      startAutoDismiss(alert);
    } catch (e) {
      log.error('Error resizing/positioning window: ' + errorText(e));
      try {
        await win.show();
        await win.setFocus();
      } catch (inner) {
        log.error('Failed to show window: ' + errorText(inner));
      }
      // A card that dismisses itself still does, whatever the window did.
      startAutoDismiss(alert);
    }
  }

  // The progress bar and the auto-dismiss timer of a self-dismissing card, started together.
  function startAutoDismiss(alert) {
    const seconds = Number(alert.auto_dismiss_seconds) || 0;
    if (!alert.auto_dismiss_enabled || seconds <= 0 || currentAlert !== alert || autoCloseTimer !== null) return;
    progress.style.transition = 'width ' + seconds + 's linear';
    progressTimer = setTimeout(() => {
      progressTimer = null;
      progress.style.width = '100%';
    }, 50);
    autoCloseTimer = setTimeout(() => {
      autoCloseTimer = null;
      log.info('Auto-closing dialog...');
      closeCard();
    }, seconds * 1000);
  }

  async function displayAlert(alert) {
    document.querySelectorAll('.error-dialog-overlay').forEach((node) => node.remove());
    if (currentAlert !== null) {
      if (currentAlert.auto_dismiss_enabled && !alert.auto_dismiss_enabled) {
        stopAutoClose();
        additionalNotificationsCount += 1;
        currentAlert = null;
        log.info('Replacing auto-dismiss alert with non-auto-dismiss alert. Preserving counter.');
        log.info('Counter incremented to ' + additionalNotificationsCount + ' (replaced alert counted)');
      } else {
        additionalNotificationsCount += 1;
        log.info('Additional notification received. Counter now at: ' + additionalNotificationsCount);
        await updateNotificationCounter();
        return;
      }
    }
    const selection = window.getSelection ? window.getSelection() : null;
    if (selection) selection.removeAllRanges();

    const replacement = currentAlert === null && additionalNotificationsCount > 0;
    currentAlert = alert;
    if (!replacement) additionalNotificationsCount = 0;

    const company = alert.company_name ? String(alert.company_name) : '';
    companyName.textContent = company;
    setImage(brandIcon, alert.logo_path, (company || 'Company') + ' logo', true);
    setImage(eventIcon, alert.icon_path, 'Event icon', false);

    messageTitle.textContent = alert.message_title || '';
    messageTitle.hidden = !alert.message_title;
    messageBody.textContent = alert.message_body || '';
    messageBody.hidden = !alert.message_body;
    additionalContent.replaceChildren();
    additionalContent.hidden = true;
    messageText.classList.toggle('selectable', !alert.auto_dismiss_enabled);

    // Labels are translated before anything visible changes further, so the card is filled in
    // one go.
    const review = Number(alert.product_type) === ProductType.VANTOR || !!alert.exemption_update_notification;
    const exemption = !!alert.exemption_allowed;
    const withJustification = exemption && !alert.exemption_update_notification;
    const [placeholder, reviewText, sendText, closeText] = await Promise.all([
      withJustification ? translateOr('ui.business_justification_placeholder') : '',
      review ? translateOr('ui.review_in_lumetra') : '',
      !review && exemption ? translateOr('ui.request_exemption_button') : '',
      translateOr(!review && !exemption ? 'ui.acknowledge_and_close_button' : 'ui.dismiss_button'),
    ]);
    if (currentAlert !== alert) return;  // closed or replaced meanwhile

    await updateNotificationCounter();
    if (currentAlert !== alert) return;

    if (withJustification) {
      justification.hidden = false;
      justification.value = '';
      justification.placeholder = placeholder;
      const max = Number(alert.feedback_max_length) || 0;
      if (max > 0) justification.maxLength = max;
      else justification.removeAttribute('maxlength');
    } else {
      justification.hidden = true;
      justification.value = '';
    }

    btnReview.hidden = true;
    btnSend.hidden = true;
    btnClose.classList.remove('btn-primary');
    if (review) {
      btnReview.textContent = reviewText;
      btnReview.hidden = false;
      btnClose.classList.add('btn-primary');
    } else if (exemption) {
      btnSend.textContent = sendText;
      btnSend.hidden = false;
      btnSend.disabled = true;
    } else {
      btnClose.classList.add('btn-primary');
    }
    btnClose.textContent = closeText;

    applySystemTheme();
    const brandColor = alert.theme_color ? String(alert.theme_color) : '';
    currentThemeColor = isColor(brandColor) ? brandColor.trim() : null;
    if (brandColor) applyBrandTheme(brandColor);

    stopAutoClose();
    if (alert.auto_dismiss_enabled && Number(alert.auto_dismiss_seconds) > 0) {
      progress.style.transition = 'none';
      progress.style.width = '0';
      progress.style.background = currentThemeColor || 'var(--accent-color)';
      progress.hidden = false;
    } else {
      progress.hidden = true;
    }

    const win = ownWindow();
    // Where the card goes does not depend on its layout: read while the layout settles.
    const areaRead = win ? readWorkArea(win) : null;
    await new Promise((ok) => setTimeout(ok, 10));
    if (currentAlert !== alert) return;
    if (!win) {
      log.error('Could not get current window reference');
      // Not shown; a self-dismissing card still gives way when its time is up.
      startAutoDismiss(alert);
      return;
    }
    await showWindow(alert, win, areaRead);

    log.info('Alert displayed successfully');
    card.setAttribute('tabindex', '-1');
    card.focus();
  }

  function closeCard() {
    stopAutoClose();
    currentAlert = null;
    additionalNotificationsCount = 0;
    currentThemeColor = null;
    if (!invoke) {
      window.close();
      return;
    }
    Promise.resolve(invoke('handle_close')).catch((e) => log.error('Failed to close window: ' + errorText(e)));
  }

  async function sendExemption() {
    if (!currentAlert || !justificationValid()) return;
    const alert = currentAlert;
    btnSend.disabled = true;
    try {
      await invoke('request_exemption', {
        incidentId: alert.incident_id || '',
        productType: Number(alert.product_type) || 0,
        justification: justification.value.trim(),
      });
      log.info('Exemption request sent, waiting for response event...');
    } catch (e) {
      log.error('Failed to send exemption request: ' + errorText(e));
      // Only for the card that sent it: another notice may have taken the card meanwhile.
      setTimeout(() => {
        if (currentAlert === alert) btnSend.disabled = false;
      }, RESEND_DELAY_MS);
    }
  }

  async function openHistory(incidentId) {
    try {
      await invoke('open_notification_history', { incidentId });
      closeCard();
    } catch (e) {
      log.error('Failed to open notification history: ' + errorText(e));
    }
  }

  // Acts only on the answer for the open card's incident: answers to requests made from the
  // main window's history leave the card alone.
  async function onExemptionResponse(response) {
    if (!currentAlert || !response || String(response.incident_id || '') !== String(currentAlert.incident_id || '')) {
      return;
    }
    if (!response.success) {
      const message = response.error_message || (await translate('errors.exemption_processing_failed'));
      const ok = await translate('ui.ok_button');
      await utils.showErrorDialog(message, ok);
    }
    closeCard();
  }

  // ---- keyboard and pointer -------------------------------------------------------------

  function visibleControls() {
    return Array.from(card.querySelectorAll('button, textarea')).filter(
      (node) => !node.hidden && !node.disabled && node.offsetParent !== null);
  }

  function onKeyDown(event) {
    if (event.key === 'Escape') {
      event.preventDefault();
      closeX.click();
      return;
    }
    const inField = event.target && (event.target.tagName === 'TEXTAREA' || event.target.tagName === 'INPUT');
    if ((event.ctrlKey || event.metaKey) && (event.key === 'a' || event.key === 'A') && !inField) {
      if (messageText.classList.contains('selectable')) {
        event.preventDefault();
        const range = document.createRange();
        range.selectNodeContents(messageText);
        const selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
      }
      return;
    }
    if (event.key === 'Tab' && currentAlert) {
      const controls = visibleControls();
      if (controls.length === 0) return;
      const first = controls[0];
      const last = controls[controls.length - 1];
      const active = document.activeElement;
      if (event.shiftKey && (active === first || active === card || !card.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !card.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    }
  }

  function onMouseDown(event) {
    if (event.button !== 0) return;
    const target = event.target;
    if (target.closest('textarea, button')) return;
    if (messageText.classList.contains('selectable') && messageText.contains(target)) return;
    const win = ownWindow();
    if (win) Promise.resolve(win.startDragging()).catch(() => {});
  }

  function wire() {
    card = el('card');
    brandIcon = el('brand-icon');
    companyName = el('company-name');
    closeX = el('close-x');
    eventIcon = el('event-icon');
    messageText = el('message-text');
    messageTitle = el('message-title');
    messageBody = el('message-body');
    additionalContent = el('additional-content');
    justification = el('justification');
    btnReview = el('btn-review');
    btnClose = el('btn-close');
    btnSend = el('btn-send');
    counter = el('counter');
    progress = el('progress');

    closeX.addEventListener('click', closeCard);
    btnClose.addEventListener('click', closeCard);
    btnSend.addEventListener('click', sendExemption);
    btnReview.addEventListener('click', () => openHistory(currentAlert && currentAlert.incident_id ? currentAlert.incident_id : ''));
    counter.addEventListener('click', () => openHistory(''));
    justification.addEventListener('input', () => {
      btnSend.disabled = !justificationValid();
    });
    justification.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.ctrlKey) {
        event.preventDefault();
        btnSend.click();
      }
    });
    card.addEventListener('mousedown', onMouseDown);
  }

  async function start() {
    wire();
    document.addEventListener('keydown', onKeyDown);
    const win = ownWindow();
    if (win) {
      try {
        await win.hide();
        log.info('Notification window hidden on startup');
      } catch (e) {
        log.error('Failed to hide window on startup: ' + errorText(e));
      }
    }
    applySystemTheme();
    listen('show-alert', (event) => {
      displayAlert(event.payload).catch((e) => log.error('Failed to display alert: ' + errorText(e)));
    });
    listen('exemption-response', (event) => {
      onExemptionResponse(event.payload).catch((e) => log.error('Failed to handle exemption response: ' + errorText(e)));
    });
    prefetchLabels();
  }

  window.notification = {
    displayAlert,
    updateNotificationCounter,
    fitWindowToCard,
    getWorkArea,
    resizeWindowToFitContent,
    createTintedBackground,
    applyBrandTheme,
    applySystemTheme,
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

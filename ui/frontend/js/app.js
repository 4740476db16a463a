// Start-up of the main window's page: event listeners, feature bits, the location banner and
// the chart history request.
(function () {
  'use strict';

  const CTX = 'app';
  window.pendingNotificationRequest = window.pendingNotificationRequest || null;
  window.highlightIncidentId = null;
  window.agentFeatures = 0;
  window.AGENT_FEATURE_VANTOR = 1;

  const log = window.utils ? window.utils.loggerFor(CTX) : console;
  const errorText = window.utils ? window.utils.errorText : String;
  const byId = (id) => document.getElementById(id);
  const invoke = (command, args) =>
    window.utils && window.utils.invoke
      ? Promise.resolve(window.utils.invoke(command, args))
      : Promise.reject(new Error('page API unavailable'));
  const tr = (key) => (window.utils ? window.utils.translate(key) : Promise.resolve(key));
  const vantorOn = () => (Number(window.agentFeatures) & window.AGENT_FEATURE_VANTOR) !== 0;
  const visibleTab = () => (byId('history-tab') && !byId('history-tab').hidden ? 'history' : 'home');

  function listen(name, handler) {
    const api = window.__QUENLOW__;
    const internals = window.__QUENLOW_INTERNALS__;
    const fn =
      (api && api.event && typeof api.event.listen === 'function' && api.event.listen) ||
      (internals && typeof internals.listen === 'function' && internals.listen);
    if (!fn) {
      log.warn(`Events are not available; "${name}" is not handled`);
      return;
    }
    fn(name, (event) => {
      try {
        handler(event ? event.payload : undefined);
      } catch (e) {
        log.error(`Handling ${name} failed: ${errorText(e)}`);
      }
    });
  }

  function requestAnalyticsData() {
    if (!vantorOn()) {
      log.info('[requestAnalyticsData] VANTOR not enabled, skipping analytics request');
      return;
    }
    invoke('get_analytics_measurements').catch((e) =>
      log.error(`Requesting analytics measurements failed: ${errorText(e)}`),
    );
  }

  function updateUIForFeatures() {
    const history = window.notificationHistory;
    const before = history.getSelectedCategory();
    const on = vantorOn();
    const category = on ? 'device' : 'apps';
    // The active button looks and reads as a click on it would leave it.
    window.icons.setActiveCategory(category);
    history.setSelectedCategory(category);
    const graph = byId('graphArea');
    if (graph) graph.hidden = !on;
    if (category !== before && visibleTab() === 'home' && byId('home-tab') && !byId('home-tab').hidden) {
      return history.loadCategoryNotifications(category);
    }
    return undefined;
  }

  // Reloads the visible tab: the whole History list, or the selected Home category.
  function reloadVisibleTab() {
    const history = window.notificationHistory;
    if (visibleTab() === 'history') return history.filterNotifications();
    return history.loadCategoryNotifications(history.getSelectedCategory());
  }

  function replaceEntry(notice) {
    const history = window.notificationHistory;
    const swap = (list) => {
      const at = list.findIndex((n) => n.incident_id === notice.incident_id);
      if (at >= 0) list[at] = notice;
    };
    swap(history.allLoadedNotifications);
    for (const state of Object.values(history.categoryPaginationState)) swap(state.notifications);
    const prefix = visibleTab() === 'history' ? 'history-' : 'home-';
    const list = byId(visibleTab() === 'history' ? 'notificationList' : 'homeNotificationList');
    if (!list) return;
    for (const card of list.querySelectorAll('.notification-card')) {
      if (card.dataset.incidentId !== String(notice.incident_id)) continue;
      const holder = document.createElement('div');
      holder.innerHTML = history.renderSingleNotification(notice, prefix);
      card.replaceWith(holder.firstElementChild);
      return;
    }
  }

  function onEventsResponse(payload) {
    const reply = payload || {};
    if (reply.incremental === true && Array.isArray(reply.events) && reply.events.length === 1) {
      replaceEntry(reply.events[0]);
      return;
    }
    const pending = window.pendingNotificationRequest;
    if (!pending) {
      log.debug('events-response without a pending request, ignored');
      return;
    }
    window.pendingNotificationRequest = null;
    const events = Array.isArray(reply.events) ? reply.events : [];
    // Whether the service has a further page rides along with the list.
    if (typeof reply.has_more === 'boolean') events.hasMore = reply.has_more;
    pending.resolve(events);
  }

  async function onExemptionResponse(payload) {
    const reply = payload || {};
    if (reply.success === false) {
      const message = reply.error_message || (await tr('errors.exemption_processing_failed'));
      window.utils.showErrorDialog(message, await tr('ui.ok_button'));
      return;
    }
    await reloadVisibleTab();
    if (reply.incident_id) await window.notificationHistory.highlightNotification(reply.incident_id);
  }

  function redrawIfHome() {
    if (visibleTab() === 'home') window.charts.updateCurrentChart();
  }

  async function onOpenIncident(payload) {
    const { tab, incident_id: id } = payload || {};
    const history = window.notificationHistory;
    try {
      if (tab === visibleTab()) {
        if (tab === 'history') await history.filterNotifications();
        else await history.loadCategoryNotifications(history.getSelectedCategory());
        if (id) {
          await new Promise((resolve) => setTimeout(resolve, 100));
          await history.highlightNotification(id);
        }
      } else {
        if (id) window.highlightIncidentId = id;
        await window.tabs.switchToTab(tab);
      }
    } catch (e) {
      log.warn(`Opening incident failed: ${errorText(e)}`);
    }
    requestAnalyticsData();
  }

  function subscribe() {
    listen('events-response', onEventsResponse);
    listen('exemption-response', (p) => onExemptionResponse(p));
    listen('show-alert', () => reloadVisibleTab());
    listen('analytics-measurements-response', (p) => {
      window.charts.setAnalyticsMeasurements(Array.isArray(p) ? p : []);
      redrawIfHome();
    });
    listen('analytics-measurement-update', (p) => {
      window.charts.addAnalyticsMeasurement(p);
      redrawIfHome();
    });
    listen('agent-feature-info', (p) => {
      if (p && typeof p.features === 'number') {
        window.agentFeatures = p.features;
        updateUIForFeatures();
      }
    });
    listen('open-incident', (p) => onOpenIncident(p));
  }

  // ---- location banner ------------------------------------------------------------------

  let recheckPending = false;

  function applyLocationStatus(status) {
    const banner = byId('locationBanner');
    if (banner) banner.hidden = status === 'allowed';
  }

  async function openLocationDialog() {
    const keys = [
      'ui.location_dialog_title',
      'ui.location_banner_text',
      'ui.location_dialog_instruction',
      'ui.location_dialog_open_settings',
      'ui.location_dialog_cancel',
      'ui.location_dialog_option_1',
      'ui.location_dialog_mac_option_2',
    ];
    let texts;
    try {
      if (!window.utils || !window.utils.invoke) throw new Error('page API unavailable');
      const values = await Promise.all(keys.map((k) => window.utils.invoke('translate', { textId: k, params: null })));
      texts = {
        title: values[0],
        body: values[1],
        instruction: values[2],
        open: values[3],
        cancel: values[4],
        options: [values[5], values[6]],
      };
    } catch (e) {
      texts = {
        title: 'Enable Location Services',
        body: 'WiFi performance monitoring requires location services.',
        instruction: 'To enable location services:',
        open: 'Open Settings',
        cancel: 'Cancel',
        options: ['Enable Location Services for this app'],
      };
    }
    let picture = '';
    try {
      const url = await invoke('get_embedded_svg', { filename: 'location_settings.png' });
      if (typeof url === 'string' && url) picture = url;
    } catch (e) {
      picture = '';
    }
    const esc = window.utils.escapeHtml;
    const overlay = document.createElement('div');
    overlay.className = 'location-dialog-overlay';
    overlay.innerHTML =
      `<div class="location-dialog" role="dialog" aria-modal="true" aria-labelledby="locationDialogTitle">` +
      `<div class="location-dialog-text"><h2 id="locationDialogTitle">${esc(texts.title)}</h2>` +
      `<p>${esc(texts.body)}</p><p>${esc(texts.instruction)}</p><ol>` +
      texts.options.map((o) => `<li>${esc(o)}</li>`).join('') +
      `</ol><div class="location-dialog-buttons">` +
      `<button type="button" class="location-cancel" data-action="cancel">${esc(texts.cancel)}</button>` +
      `<button type="button" class="location-open" data-action="open">${esc(texts.open)}</button></div></div>` +
      (picture ? `<img class="location-picture" src="${esc(picture)}" alt="Location Settings">` : '') +
      `</div>`;
    overlay.addEventListener('click', (event) => {
      const action = event.target.closest('[data-action]');
      if (event.target === overlay || (action && action.dataset.action === 'cancel')) {
        overlay.remove();
      } else if (action && action.dataset.action === 'open') {
        overlay.remove();
        invoke('enable_location_services').catch((e) =>
          log.warn(`Enabling location services failed: ${errorText(e)}`),
        );
      }
    });
    document.body.appendChild(overlay);
    const open = overlay.querySelector('.location-open');
    if (open) open.focus();
  }

  function scheduleRecheck() {
    if (recheckPending) return;
    recheckPending = true;
    setTimeout(async () => {
      recheckPending = false;
      const banner = byId('locationBanner');
      if (!banner || banner.hidden) return;
      try {
        if ((await invoke('get_location_status')) === 'allowed') banner.hidden = true;
      } catch (e) {
        log.warn(`Location status check failed: ${errorText(e)}`);
      }
    }, 1000);
  }

  async function setupLocationBanner() {
    const button = byId('locationEnableButton');
    if (button) button.addEventListener('click', () => openLocationDialog());
    window.addEventListener('focus', scheduleRecheck);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') scheduleRecheck();
    });
    try {
      const status = await invoke('get_location_status');
      const [text, label] = await Promise.all([tr('ui.location_banner_text'), tr('ui.location_enable_button')]);
      byId('locationBannerText').textContent = text;
      if (button) button.textContent = label;
      applyLocationStatus(status);
    } catch (e) {
      log.warn(`Location status unavailable: ${errorText(e)}`);
    }
  }

  // ---- start ----------------------------------------------------------------------------

  async function translateStaticTexts() {
    const set = async (id, key, attribute) => {
      const el = byId(id);
      if (!el) return;
      const text = await tr(key);
      if (attribute) el.setAttribute(attribute, text);
      else el.textContent = text;
    };
    const options = {
      300: 'ui.filter_last_5_minutes',
      1800: 'ui.filter_last_30_minutes',
      14400: 'ui.filter_last_4_hours',
      86400: 'ui.filter_last_24_hours',
      604800: 'ui.filter_last_7_days',
      2592000: 'ui.filter_last_30_days',
    };
    const jobs = [
      set('historySubtitle', 'ui.auto_delete_notice'),
      set('clearAllNotifications', 'ui.clear_all_button'),
      set('loadingState', 'ui.loading_notifications'),
      set('emptyStateTitle', 'ui.empty_state_title'),
      set('emptyStateSubtitle', 'ui.empty_state_subtitle'),
      set('tab-button-home', 'ui.tab_home'),
      set('tab-button-history', 'ui.tab_history'),
      set('filterQuery', 'ui.search_notifications_placeholder', 'placeholder'),
    ];
    for (const option of document.querySelectorAll('#filterDuration option')) {
      const key = options[option.value];
      if (key) jobs.push(tr(key).then((text) => (option.textContent = text)));
    }
    await Promise.all(jobs);
  }

  async function start() {
    log.info('Application initializing...');
    const fragment = window.location.hash.replace(/^#/, '');
    const query = fragment.indexOf('?');
    if (query >= 0) {
      const id = new URLSearchParams(fragment.slice(query + 1)).get('highlight');
      if (id) window.highlightIncidentId = id;
    }
    try {
      const features = await invoke('get_agent_features');
      if (typeof features === 'number' && features !== 0) window.agentFeatures = features;
    } catch (e) {
      log.warn(`Agent features unavailable: ${errorText(e)}`);
    }
    subscribe();
    await setupLocationBanner();
    updateUIForFeatures();
    await window.charts.initChartStrings();
    const strings = window.charts.chartStrings;
    byId('chartHeading').textContent = strings.device_heading;
    byId('chartDescription').textContent = strings.device_description;
    await window.icons.initializeIcons();
    const firstLoad = window.tabs.initializeTabs();
    requestAnalyticsData();
    window.notificationHistory.initializeHistoryTab();
    window.notificationHistory.initializeHomeTab(true);
    await translateStaticTexts();
    log.info('Application initialized');
    await firstLoad;
    document.documentElement.dataset.ready = 'true';
    // The cards' dates need the formatters: build them now, while nothing waits, and not when
    // the user opens a list.
    const idle = window.requestIdleCallback || ((fn) => setTimeout(fn, 0));
    idle(() => window.utils.prepareDateFormats());
  }

  window.requestAnalyticsData = requestAnalyticsData;
  window.updateUIForFeatures = updateUIForFeatures;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

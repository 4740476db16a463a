// The notice lists of the main window: the History list (time range, search, paging, clear-all,
// highlight) and the Home tab's category lists, which share the loader, the card rendering,
// deletion and the exemption request.
(function () {
  'use strict';

  const CTX = 'history';
  const PAGE_SIZE = 20;
  // Further pages loaded at most to fill a filtered list (as many as a highlight looks through).
  const FILL_PAGES = 20;
  const CATEGORIES = ['device', 'wifi', 'internet', 'apps'];
  const TEXT_KEYS = [
    'ui.business_justification_label',
    'ui.business_justification_placeholder',
    'ui.cancel_button',
    'ui.submit_request_button',
    'ui.request_exemption_button',
    'ui.exemption_valid_until',
    'ui.ok_button',
    'ui.notifications_count',
    'ui.notification_history_count',
    'ui.no_notifications_for_category',
    'errors.exemption_processing_failed',
  ];

  function logger() {
    return window.utils ? window.utils.getLoggerCtx() : console;
  }
  function log(level, message) {
    const l = logger();
    (l[level] || l.log).call(l, message, CTX);
  }
  const esc = (v) => (window.utils ? window.utils.escapeHtml(v) : String(v == null ? '' : v));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const nowSeconds = () => Math.floor(Date.now() / 1000);
  const byId = (id) => document.getElementById(id);

  let selectedCategory = 'apps';
  const historyState = { oldestTimestamp: null, hasMore: true, isLoading: false, notifications: [] };
  let isLoadingMore = false;
  let isLoadingNotifications = false;
  const categoryPaginationState = {};
  for (const c of CATEGORIES) {
    categoryPaginationState[c] = { oldestTimestamp: null, hasMore: true, isLoading: false, notifications: [] };
  }
  let categoryRequestGeneration = 0;
  let i18nCache = {};
  let textsLoaded = null;
  let activeHighlightTimeout = null;
  let highlightedCard = null;
  // A search or reload asked for while a full History load ran: run once that load ends.
  let loadAgain = false;

  function loadTexts() {
    if (!textsLoaded) {
      textsLoaded = Promise.all(
        TEXT_KEYS.map((key) =>
          (window.utils ? window.utils.translate(key) : Promise.resolve(key)).then((text) => [key, text]),
        ),
      ).then((pairs) => {
        i18nCache = Object.fromEntries(pairs);
      });
    }
    return textsLoaded;
  }
  const t = (key) => (typeof i18nCache[key] === 'string' && i18nCache[key] ? i18nCache[key] : key);
  const tCount = (key, n) => t(key).replace('{count}', String(n));

  function getNotificationCategory(notice) {
    const type = Number(notice && notice.event_type) || 0;
    if (Number(notice && notice.product_type) === window.ProductType.VANTOR && type > 0) {
      for (const name of ['device', 'wifi', 'internet']) {
        const range = window.VantorEventCategory[name];
        if (type >= range.min && type <= range.max) return name;
      }
    }
    return 'apps';
  }

  function isTabVisible(name) {
    const panel = byId(name + '-tab');
    return !!panel && !panel.hidden;
  }

  // ---- rendering ------------------------------------------------------------------------

  const SIGNS = {
    document:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 1.5h5l3.5 3.5v9.5h-8.5z" fill="none" stroke="currentColor" stroke-width="1.2"/><path d="M9 1.5V5h3.5M6 8.5h4.5M6 11h4.5" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>',
    device:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="1.5" y="3" width="13" height="8.5" rx="1" fill="none" stroke="currentColor" stroke-width="1.2"/><path d="M5 14h6M8 11.5V14" stroke="currentColor" stroke-width="1.2"/></svg>',
    wifi:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M1.5 6a9.5 9.5 0 0 1 13 0M3.8 8.6a6.2 6.2 0 0 1 8.4 0M6 11.1a3 3 0 0 1 4 0" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/><circle cx="8" cy="13.3" r="1" fill="currentColor"/></svg>',
    internet:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" stroke-width="1.2"/><path d="M1.5 8h13M8 1.5c2 2 2.8 4.2 2.8 6.5S10 12.5 8 14.5C6 12.5 5.2 10.3 5.2 8S6 3.5 8 1.5" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>',
    apps:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="2" y="2" width="5" height="5" rx="1" fill="none" stroke="currentColor" stroke-width="1.2"/><rect x="9" y="2" width="5" height="5" rx="1" fill="none" stroke="currentColor" stroke-width="1.2"/><rect x="2" y="9" width="5" height="5" rx="1" fill="none" stroke="currentColor" stroke-width="1.2"/><rect x="9" y="9" width="5" height="5" rx="1" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>',
    clock:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><circle cx="8" cy="8" r="6.2" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M8 4.5V8l2.5 1.5" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>',
    check:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 8.5l3.2 3.2L13 5" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>',
    cross:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>',
    send:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M1.5 8L14.5 2 11 14.5 8 9.5z M8 9.5L14.5 2" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/></svg>',
    trash:
      '<svg viewBox="0 0 16 16" aria-hidden="true"><path d="M2.5 4h11M6 4V2.5h4V4M4 4l.8 10h6.4L12 4M6.7 6.5v5M9.3 6.5v5" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" stroke-linejoin="round"/></svg>',
    envelope:
      '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="5" width="18" height="14" rx="2" fill="none" stroke="currentColor" stroke-width="1.2"/><path d="M3.5 6l8.5 7 8.5-7" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>',
  };

  function typeIcon(notice) {
    const product = Number(notice.product_type) || 0;
    if (product === window.ProductType.DLP_INLINE || product === window.ProductType.DLP_ENDPOINT) {
      return SIGNS.document;
    }
    if (product === window.ProductType.VANTOR) {
      return Number(notice.event_type) > 0 ? SIGNS[getNotificationCategory(notice)] : SIGNS.apps;
    }
    return '';
  }

  function statusBadge(notice) {
    const status = Number(notice.exemption_status) || 0;
    const S = window.ExemptionStatus;
    let kind = 'default';
    let sign = SIGNS.clock;
    if (status === S.APPROVED || status === S.AUTO_GRANTED) {
      kind = 'approved';
      sign = SIGNS.check;
    } else if (status === S.DENIED) {
      kind = 'denied';
      sign = SIGNS.cross;
    } else if (status === S.PENDING) {
      kind = 'pending';
    } else if (status === S.EXPIRED) {
      kind = 'expired';
    }
    const text = notice.exemption_status_text ? notice.exemption_status_text : 'Exemption';
    return `<span class="status-badge badge-${kind}">${sign}<span>${esc(text)}</span></span>`;
  }

  const deleteButton = () =>
    '<button type="button" class="icon-button delete-button" data-action="delete" ' +
    `aria-label="Delete notification" title="Delete notification">${SIGNS.trash}</button>`;

  const maxLength = (notice) => Number(notice.exemption_justification_max_length) || 0;

  // The exemption form of a card whose notice allows a request. Cards get it when it is first
  // opened (a list holds hundreds of cards and few forms are ever opened): until then it would
  // be hidden, so the card looks and acts the same.
  function exemptionFormHtml(p, eid, max) {
    return (
      `<div class="exemption-form" id="${p}exemption-form-${eid}" hidden>` +
      `<label for="${p}exemption-textarea-${eid}">${esc(t('ui.business_justification_label'))}</label>` +
      `<textarea id="${p}exemption-textarea-${eid}" class="exemption-input" data-role="exemption-input" ` +
      `placeholder="${esc(t('ui.business_justification_placeholder'))}"${max > 0 ? ` maxlength="${max}"` : ''}></textarea>` +
      `<div class="form-buttons">` +
      `<button type="button" class="cancel-button" data-action="hide-exemption-form">${esc(t('ui.cancel_button'))}</button>` +
      `<button type="button" class="submit-button" id="${p}submit-btn-${eid}" data-action="submit-exemption" disabled style="opacity:0.5">` +
      `${esc(t('ui.submit_request_button'))}</button></div></div>`
    );
  }

  function renderSingleNotification(notice, idPrefix) {
    const id = String(notice.incident_id == null ? '' : notice.incident_id);
    const eid = esc(id);
    const p = esc(idPrefix || '');
    const justification = notice.exemption_justification || '';
    const allowed = !!notice.exemption_allowed;
    const status = Number(notice.exemption_status) || 0;
    const when = window.utils ? window.utils.formatDate(notice.timestamp) : String(notice.timestamp);

    let actions;
    if (justification) {
      let expiry = '';
      if (Number(notice.exemption_expiry_timestamp) > 0) {
        const date = window.utils.formatAbsoluteDateTime(notice.exemption_expiry_timestamp);
        expiry = `<br><br><em class="exemption-expiry">${esc(t('ui.exemption_valid_until').replace('{expiry}', date))}</em>`;
      }
      actions =
        `<blockquote class="justification">${esc(justification)}${expiry}</blockquote>` +
        `<div class="action-row">${statusBadge(notice)}${deleteButton()}</div>`;
    } else if (allowed) {
      actions =
        `<div class="action-row">` +
        `<button type="button" class="request-button" id="${p}request-btn-${eid}" data-action="show-exemption-form"` +
        `${maxLength(notice) > 0 ? ` data-max-length="${maxLength(notice)}"` : ''}>` +
        `${SIGNS.send}<span>${esc(t('ui.request_exemption_button'))}</span></button>${deleteButton()}</div>`;
    } else if (status !== 0) {
      actions = `<div class="action-row">${statusBadge(notice)}${deleteButton()}</div>`;
    } else {
      actions = `<div class="action-row action-row-end">${deleteButton()}</div>`;
    }

    return (
      `<article class="notification-card" data-incident-id="${eid}" data-product-type="${esc(Number(notice.product_type) || 0)}">` +
      `<div class="card-header"><span class="type-icon">${typeIcon(notice)}</span>` +
      `<span class="card-title">${esc(notice.message_title)}</span>` +
      `<span class="card-time">${SIGNS.clock}<span>${esc(when)}</span></span></div>` +
      `<div class="card-body">${esc(notice.message_body)}</div>${actions}</article>`
    );
  }

  // ---- the loader -----------------------------------------------------------------------

  function durationSeconds() {
    const select = byId('filterDuration');
    const value = select ? Number(select.value) : NaN;
    return Number.isFinite(value) && value > 0 ? value : 604800;
  }

  // Whether the list holds exactly the cards of the first `count` notices of `shown`, in order:
  // then a next page only adds its own cards below them, and the list ends up as a full redraw
  // would leave it without drawing again what is already drawn (which grows with every page).
  // Anything else there (a placeholder, an error, a card a search no longer keeps) is redrawn.
  function drawnInOrder(list, shown, count) {
    const children = list.children;
    if (children.length !== count) return false;
    for (let i = 0; i < count; i++) {
      const card = children[i];
      if (!card.classList.contains('notification-card')) return false;
      if (card.dataset.incidentId !== String(shown[i].incident_id == null ? '' : shown[i].incident_id)) return false;
    }
    return true;
  }

  async function loadAndDisplayNotifications(options = {}) {
    const {
      category = null,
      searchText = null,
      listElement = byId('notificationList'),
      titleElement = null,
      emptyStateElement = null,
      loadingElement = null,
      idPrefix = 'history-',
      append = false,
      hours = null,
    } = options;
    const state = options.state || historyState;
    const isHistory = state === historyState;
    try {
      await loadTexts();
      if (!window.utils || !window.utils.invoke) {
        if (listElement) listElement.innerHTML = '<div class="list-message">Notifications are not available here.</div>';
        return;
      }
      const now = nowSeconds();
      const min = now - durationSeconds();
      const search = searchText ? String(searchText).toLowerCase() : '';
      const since = hours != null ? now - hours * 3600 : null;
      const passes = (n) =>
        (!category || getNotificationCategory(n) === category) &&
        (!search ||
          String(n.message_title || '').toLowerCase().includes(search) ||
          String(n.message_body || '').toLowerCase().includes(search)) &&
        (since == null || Number(n.timestamp) >= since);

      // A filtered list (a search, a category, an age) may keep little of a page: while it holds
      // less than a page and the service has more, further pages are loaded (at most
      // FILL_PAGES), so that notices beyond the first page are found and the list can scroll.
      const fresh = [];
      let shown = [];
      for (let page = 0; ; page++) {
        const following = append || page > 0;
        // A page never splits the notices of one timestamp, so the next one starts below the
        // oldest timestamp held.
        const max = following && state.oldestTimestamp != null ? state.oldestTimestamp - 1 : now;
        log('info', `Requesting notifications: min=${min}, max=${max}, append=${following}, category=${category || 'all'}`);
        let events;
        try {
          events = await window.utils.getNotifications({ min_timestamp: min, max_timestamp: max });
        } catch (e) {
          if (e && e.message === 'superseded') {
            log('info', 'Notification request superseded by newer request, bailing out');
            return;
          }
          throw e;
        }
        const hasMore = events && typeof events.hasMore === 'boolean' ? events.hasMore : null;
        if (!Array.isArray(events)) events = [];

        if (events.length > 0) {
          const positive = events.map((n) => Number(n.timestamp)).filter((ts) => ts > 0);
          if (positive.length > 0) state.oldestTimestamp = Math.min(...positive);
        }
        // Each incident once, also when a notice already held comes again.
        const held = new Set(following ? state.notifications.map((n) => n.incident_id) : []);
        const added = [];
        for (const n of events) {
          if (held.has(n.incident_id)) continue;
          held.add(n.incident_id);
          added.push(n);
        }
        fresh.push(...added);
        state.notifications = following ? state.notifications.concat(added) : added;
        // The service says whether more exist; a page that brings nothing new ends the paging.
        state.hasMore = (hasMore !== null ? hasMore : events.length >= PAGE_SIZE) && added.length > 0;

        shown = state.notifications.filter(passes);
        if (shown.length >= PAGE_SIZE || !state.hasMore || page >= FILL_PAGES) break;
        // Newest first: once past the age limit, no later page can add to the list.
        if (since != null && state.oldestTimestamp != null && state.oldestTimestamp < since) break;
      }

      if (isHistory) {
        const title = byId('pageTitle');
        if (title) title.textContent = tCount('ui.notification_history_count', shown.length);
        if (shown.length === 0 && !append) {
          if (emptyStateElement) emptyStateElement.hidden = false;
          if (listElement) {
            listElement.hidden = true;
            listElement.innerHTML = '';
          }
          return;
        }
        if (emptyStateElement) emptyStateElement.hidden = true;
        if (listElement) listElement.hidden = false;
      } else if (titleElement) {
        titleElement.textContent = tCount('ui.notifications_count', shown.length);
      }
      if (!listElement) return;
      if (shown.length === 0 && !append) {
        listElement.innerHTML =
          `<div class="list-placeholder"><span class="placeholder-sign">${SIGNS.envelope}</span>` +
          `<span>${esc(t('ui.no_notifications_for_category'))}</span></div>`;
      } else {
        const added = append ? fresh.filter(passes) : [];
        if (append && drawnInOrder(listElement, shown, shown.length - added.length)) {
          listElement.insertAdjacentHTML('beforeend', added.map((n) => renderSingleNotification(n, idPrefix)).join(''));
        } else {
          listElement.innerHTML = shown.map((n) => renderSingleNotification(n, idPrefix)).join('');
        }
      }
    } catch (e) {
      const text = e && e.message ? e.message : String(e);
      log('error', `Error loading notifications: ${text}`);
      if (!append && listElement) {
        listElement.hidden = false;
        listElement.innerHTML = `<div class="list-error" style="color:#ff3b30">Error: ${esc(text)}</div>`;
      }
      if (loadingElement) loadingElement.hidden = true;
    }
  }

  // ---- History tab ----------------------------------------------------------------------

  function resetHistoryState() {
    historyState.oldestTimestamp = null;
    historyState.hasMore = true;
    historyState.notifications = [];
  }

  function searchValue() {
    const field = byId('filterQuery');
    const text = field ? field.value.trim() : '';
    return text || null;
  }

  async function loadNotifications(searchText = null) {
    if (isLoadingNotifications) {
      log('info', '[loadNotifications] Already loading, skipping this call');
      loadAgain = true;
      return;
    }
    isLoadingNotifications = true;
    const loading = byId('loadingState');
    const empty = byId('emptyState');
    try {
      if (loading) loading.hidden = false;
      if (empty) empty.hidden = true;
      await loadAndDisplayNotifications({
        searchText: searchText != null ? searchText : searchValue(),
        listElement: byId('notificationList'),
        emptyStateElement: empty,
        loadingElement: loading,
        idPrefix: 'history-',
      });
      if (loading) loading.hidden = true;
    } catch (e) {
      if (loading) {
        loading.hidden = false;
        loading.innerHTML = `<span style="color:#ff3b30">Error loading notifications: ${esc(e && e.message ? e.message : e)}</span>`;
      }
    } finally {
      isLoadingNotifications = false;
    }
    // What was typed meanwhile is what the list must show: load again from the first page with
    // the field's text as it is now.
    if (loadAgain) {
      loadAgain = false;
      await filterNotifications();
    }
  }

  async function loadMoreNotifications() {
    if (!historyState.hasMore || isLoadingMore) {
      log('debug', `Skip loading more: hasMoreData=${historyState.hasMore}, isLoadingMore=${isLoadingMore}`);
      return;
    }
    isLoadingMore = true;
    try {
      await loadAndDisplayNotifications({
        searchText: searchValue(),
        listElement: byId('notificationList'),
        emptyStateElement: byId('emptyState'),
        idPrefix: 'history-',
        append: true,
      });
    } finally {
      isLoadingMore = false;
    }
  }

  function filterNotifications() {
    resetHistoryState();
    return loadNotifications(searchValue());
  }

  function visibleListAndPrefix() {
    return isTabVisible('history')
      ? { list: byId('notificationList'), prefix: 'history-' }
      : { list: byId('homeNotificationList'), prefix: 'home-' };
  }

  function updateCountsAfterRemoval() {
    if (isTabVisible('history')) {
      const title = byId('pageTitle');
      if (title) title.textContent = tCount('ui.notification_history_count', historyState.notifications.length);
    } else if (isTabVisible('home')) {
      const state = categoryPaginationState[selectedCategory];
      const n = state ? state.notifications.filter((x) => getNotificationCategory(x) === selectedCategory).length : 0;
      const title = byId('homeTitle');
      if (title) title.textContent = tCount('ui.notifications_count', n);
    }
  }

  function deleteNotification(id) {
    try {
      const keep = (n) => n.incident_id !== id;
      historyState.notifications = historyState.notifications.filter(keep);
      for (const c of CATEGORIES) {
        categoryPaginationState[c].notifications = categoryPaginationState[c].notifications.filter(keep);
      }
      for (const list of [byId('notificationList'), byId('homeNotificationList')]) {
        if (!list) continue;
        for (const card of Array.from(list.querySelectorAll('.notification-card'))) {
          if (card.dataset.incidentId === id) card.remove();
        }
      }
      updateCountsAfterRemoval();
      Promise.resolve(window.utils.invoke('delete_notification', { incidentId: id })).catch((e) =>
        log('error', `Backend delete failed: ${e && e.message ? e.message : e}`),
      );
    } catch (e) {
      log('error', `Error deleting notification: ${e && e.message ? e.message : e}`);
      window.alert('Failed to delete notification: ' + (e && e.message ? e.message : e));
    }
  }

  async function clearAllNotifications() {
    try {
      await loadTexts();
      resetHistoryState();
      for (const c of CATEGORIES) {
        Object.assign(categoryPaginationState[c], { oldestTimestamp: null, hasMore: true, notifications: [] });
      }
      if (isTabVisible('history')) {
        const list = byId('notificationList');
        if (list) {
          list.innerHTML = '';
          list.hidden = true;
        }
        const empty = byId('emptyState');
        if (empty) empty.hidden = false;
        const title = byId('pageTitle');
        if (title) title.textContent = tCount('ui.notification_history_count', 0);
      } else if (isTabVisible('home')) {
        const list = byId('homeNotificationList');
        if (list) {
          list.innerHTML =
            `<div class="list-placeholder"><span class="placeholder-sign">${SIGNS.envelope}</span>` +
            `<span>${esc(t('ui.no_notifications_for_category'))}</span></div>`;
        }
        const title = byId('homeTitle');
        if (title) title.textContent = tCount('ui.notifications_count', 0);
      }
      Promise.resolve(window.utils.invoke('clear_all_notifications')).catch((e) =>
        log('error', `Backend clear failed: ${e && e.message ? e.message : e}`),
      );
    } catch (e) {
      log('error', `Error clearing notifications: ${e && e.message ? e.message : e}`);
      window.alert('Failed to clear notifications: ' + (e && e.message ? e.message : e));
    }
  }

  // ---- exemption form -------------------------------------------------------------------

  function cardParts(card) {
    return {
      form: card.querySelector('.exemption-form'),
      row: card.querySelector('.action-row'),
      field: card.querySelector('textarea[data-role="exemption-input"]'),
      submit: card.querySelector('[data-action="submit-exemption"]'),
      request: card.querySelector('[data-action="show-exemption-form"]'),
    };
  }

  function setSubmitEnabled(button, enabled) {
    if (!button) return;
    button.disabled = !enabled;
    button.style.opacity = enabled ? '1' : '0.5';
  }

  // Adds the form of a card drawn without one; the request button carries what it needs.
  function addExemptionForm(card) {
    const request = card.querySelector('[data-action="show-exemption-form"]');
    if (!request) return;
    const id = card.dataset.incidentId || '';
    const tail = 'request-btn-' + id;
    if (!request.id.endsWith(tail)) return;
    const prefix = request.id.slice(0, request.id.length - tail.length);
    card.insertAdjacentHTML('beforeend', exemptionFormHtml(esc(prefix), esc(id), Number(request.dataset.maxLength) || 0));
  }

  function showExemptionForm(card) {
    if (!cardParts(card).form) addExemptionForm(card);
    const { form, row, field } = cardParts(card);
    if (!form) return;
    form.hidden = false;
    if (row) row.hidden = true;
    if (field) field.focus();
  }

  function hideExemptionForm(card) {
    const { form, row, field, request, submit } = cardParts(card);
    if (!form) return;
    form.hidden = true;
    if (row) row.hidden = false;
    if (field) field.value = '';
    setSubmitEnabled(submit, false);
    if (request) request.focus();
  }

  async function submitExemptionRequest(incidentId, productType, field) {
    const justification = field ? field.value.trim() : '';
    if (!justification) return;
    const card = field.closest('.notification-card');
    const submit = card ? cardParts(card).submit : null;
    setSubmitEnabled(submit, false);
    try {
      if (!window.utils || !window.utils.invoke) throw new Error('page API unavailable');
      await window.utils.invoke('request_exemption', { incidentId, productType, justification });
      log('info', 'Exemption request sent, waiting for response event...');
    } catch (e) {
      log('error', `Error requesting exemption: ${e && e.message ? e.message : e}`);
      await loadTexts();
      window.utils.showErrorDialog(t('errors.exemption_processing_failed'), t('ui.ok_button'));
    } finally {
      setTimeout(() => setSubmitEnabled(submit, !!(field && field.value.trim())), 5000);
    }
  }

  function attachListHandlers(list) {
    if (!list || list.dataset.handlers) return;
    list.dataset.handlers = '1';
    list.addEventListener('click', (event) => {
      const target = event.target.closest('[data-action]');
      if (!target || !list.contains(target)) return;
      const card = target.closest('.notification-card');
      if (!card) return;
      const id = card.dataset.incidentId;
      switch (target.dataset.action) {
        case 'delete':
          deleteNotification(id);
          break;
        case 'show-exemption-form':
          showExemptionForm(card);
          break;
        case 'hide-exemption-form':
          hideExemptionForm(card);
          break;
        case 'submit-exemption':
          submitExemptionRequest(id, Number(card.dataset.productType) || 0, cardParts(card).field);
          break;
        default:
          break;
      }
    });
    list.addEventListener('input', (event) => {
      const field = event.target;
      if (!field || field.dataset.role !== 'exemption-input') return;
      const card = field.closest('.notification-card');
      if (card) setSubmitEnabled(cardParts(card).submit, field.value.trim().length > 0);
    });
  }

  function nearBottom(area) {
    return area.scrollTop + area.clientHeight >= area.scrollHeight - 100;
  }

  function initializeHistoryTab() {
    const query = byId('filterQuery');
    if (query) query.addEventListener('input', () => filterNotifications());
    const duration = byId('filterDuration');
    if (duration) duration.addEventListener('change', () => filterNotifications());
    const clear = byId('clearAllNotifications');
    if (clear) clear.addEventListener('click', () => clearAllNotifications());
    const scroll = byId('historyScroll');
    if (scroll) scroll.addEventListener('scroll', () => nearBottom(scroll) && loadMoreNotifications());
    attachListHandlers(byId('notificationList'));
    document.addEventListener('keydown', (event) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'a') return;
      const active = document.activeElement;
      if (active && ['INPUT', 'TEXTAREA', 'SELECT'].includes(active.tagName)) return;
      const { list } = visibleListAndPrefix();
      if (!list) return;
      event.preventDefault();
      const range = document.createRange();
      range.selectNodeContents(list);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    });
  }

  // ---- Home tab -------------------------------------------------------------------------

  function setSelectedCategory(c) {
    if (c !== selectedCategory) categoryRequestGeneration += 1;
    selectedCategory = c;
  }

  async function loadCategoryNotifications(category, append = false) {
    categoryRequestGeneration += 1;
    const generation = categoryRequestGeneration;
    const state = categoryPaginationState[category];
    if (!state) return;
    if (!append) Object.assign(state, { oldestTimestamp: null, hasMore: true, notifications: [] });
    await loadAndDisplayNotifications({
      category,
      listElement: byId('homeNotificationList'),
      titleElement: byId('homeTitle'),
      idPrefix: 'home-',
      append,
      state,
      hours: 3,
    });
    if (generation !== categoryRequestGeneration) {
      log(
        'debug',
        `[loadCategoryNotifications] Stale response for '${category}' (gen ${generation} vs current ${categoryRequestGeneration}), discarding`,
      );
      return;
    }
    if (window.charts && window.charts.getAnalyticsMeasurementsCount() > 0) {
      window.charts.updateCurrentChart(3, category);
    } else {
      log('debug', '[loadCategoryNotifications] Analytics data not yet available, chart will update when it arrives');
    }
  }

  async function loadMoreCategoryNotifications() {
    const state = categoryPaginationState[selectedCategory];
    if (!state || !state.hasMore || state.isLoading) {
      log(
        'debug',
        `Skip loading more for category ${selectedCategory}: hasMore=${state && state.hasMore}, isLoading=${state && state.isLoading}`,
      );
      return;
    }
    state.isLoading = true;
    try {
      await loadCategoryNotifications(selectedCategory, true);
    } finally {
      state.isLoading = false;
    }
  }

  function initializeHomeTab(initializeOnly) {
    const area = byId('homeNotificationsArea');
    if (area) area.addEventListener('scroll', () => nearBottom(area) && loadMoreCategoryNotifications());
    attachListHandlers(byId('homeNotificationList'));
    if (!initializeOnly) return loadCategoryNotifications(selectedCategory);
    return undefined;
  }

  // ---- highlight ------------------------------------------------------------------------

  function findCard(list, id) {
    if (!list) return null;
    for (const card of list.querySelectorAll('.notification-card')) {
      if (card.dataset.incidentId === id) return card;
    }
    return null;
  }

  function applyHighlight(card, inHistory) {
    if (activeHighlightTimeout) clearTimeout(activeHighlightTimeout);
    // One ring at a time: the card of an earlier highlight loses it with its cancelled end.
    if (highlightedCard && highlightedCard !== card) highlightedCard.classList.remove('notification-highlight');
    highlightedCard = card;
    card.classList.remove('notification-highlight');
    void card.offsetWidth;
    card.classList.add('notification-highlight');
    if (inHistory) {
      setTimeout(() => {
        const area = byId('historyScroll');
        if (!area || !card.isConnected) return;
        const top = card.offsetTop - area.offsetTop - (area.clientHeight - card.offsetHeight) / 2;
        area.scrollTo({ top: Math.max(0, top), behavior: 'smooth' });
      }, 300);
    }
    activeHighlightTimeout = setTimeout(() => {
      card.classList.remove('notification-highlight');
      activeHighlightTimeout = null;
      highlightedCard = null;
    }, 4000);
  }

  async function highlightNotification(incidentId) {
    if (!incidentId) {
      log('debug', '[highlightNotification] No incident id');
      return false;
    }
    const id = String(incidentId);
    const inHistory = isTabVisible('history');
    const { list } = visibleListAndPrefix();
    let card = findCard(list, id);
    if (card) {
      applyHighlight(card, inHistory);
      return true;
    }
    if (!inHistory) return false;
    for (let attempt = 0; attempt < 20 && historyState.hasMore && !isLoadingMore; attempt++) {
      await loadMoreNotifications();
      await sleep(500);
      card = findCard(byId('notificationList'), id);
      if (card) {
        applyHighlight(card, true);
        return true;
      }
    }
    log('info', `[highlightNotification] Incident ${id} not found`);
    return false;
  }

  window.notificationHistory = {
    deleteNotification,
    clearAllNotifications,
    showExemptionForm,
    hideExemptionForm,
    submitExemptionRequest,
    loadNotifications,
    filterNotifications,
    loadAndDisplayNotifications,
    loadCategoryNotifications,
    initializeHistoryTab,
    initializeHomeTab,
    highlightNotification,
    renderSingleNotification,
    getNotificationCategory,
    setSelectedCategory,
    getSelectedCategory: () => selectedCategory,
    get allLoadedNotifications() {
      return historyState.notifications;
    },
    get categoryPaginationState() {
      return categoryPaginationState;
    },
    get hasMoreData() {
      return historyState.hasMore;
    },
  };
})();

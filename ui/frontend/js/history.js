// The notice lists of the main window: the History list (time range, search, paging, clear-all,
// highlight) and the Home tab's category lists. Each list is an object that owns its elements and
// its paging state; both share the loader, the card rendering, deletion and the exemption request.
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

  const log = window.utils ? window.utils.loggerFor(CTX) : console;
  const errorText = window.utils ? window.utils.errorText : String;
  const esc = (v) => (window.utils ? window.utils.escapeHtml(v) : String(v == null ? '' : v));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const nowSeconds = () => Math.floor(Date.now() / 1000);
  const byId = (id) => document.getElementById(id);

  let i18nCache = {};
  let textsLoaded = null;
  let activeHighlightTimeout = null;
  let highlightedCard = null;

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

  const newPaging = () => ({ oldestTimestamp: null, hasMore: true, isLoading: false, notifications: [] });
  // Back to the first page (a running next-page load keeps its mark).
  const resetPaging = (state) => Object.assign(state, { oldestTimestamp: null, hasMore: true, notifications: [] });

  function searchValue() {
    const field = byId('filterQuery');
    const text = field ? field.value.trim() : '';
    return text || null;
  }

  // Loads into `state` the first page (or, appending, the next one) and, while a filtered list
  // (a search, a category, an age) keeps less than a page of it and the service has more,
  // further pages (at most FILL_PAGES), so that notices beyond the first page are found and the
  // list can scroll. Gives the notices that pass the filter and those of them this load added,
  // or null when a newer list request superseded this one.
  async function fetchPages(state, { category, searchText, hours, append }) {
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

    const fresh = [];
    let shown = [];
    for (let page = 0; ; page++) {
      const following = append || page > 0;
      // A page never splits the notices of one timestamp, so the next one starts below the
      // oldest timestamp held.
      const max = following && state.oldestTimestamp != null ? state.oldestTimestamp - 1 : now;
      log.info(`Requesting notifications: min=${min}, max=${max}, append=${following}, category=${category || 'all'}`);
      let events;
      try {
        events = await window.utils.getNotifications({ min_timestamp: min, max_timestamp: max });
      } catch (e) {
        if (e && e.message === 'superseded') {
          log.info('Notification request superseded by newer request, bailing out');
          return null;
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
    return { shown, added: append ? fresh.filter(passes) : [] };
  }

  // Loads a page into `list` (History or Home) for `state`, one of its paging states, and shows
  // the outcome the way that list shows it.
  async function loadInto(list, state, { category = null, searchText = null, append = false } = {}) {
    const listElement = list.element();
    try {
      await loadTexts();
      if (!window.utils || !window.utils.invoke) {
        if (listElement) listElement.innerHTML = '<div class="list-message">Notifications are not available here.</div>';
        return;
      }
      const pages = await fetchPages(state, { category, searchText, hours: list.hours, append });
      if (!pages) return;
      const { shown, added } = pages;
      if (shown.length === 0 && !append) {
        list.showNothing();
        return;
      }
      list.showList(shown.length);
      if (!listElement) return;
      if (append && drawnInOrder(listElement, shown, shown.length - added.length)) {
        listElement.insertAdjacentHTML('beforeend', added.map((n) => renderSingleNotification(n, list.prefix)).join(''));
      } else {
        listElement.innerHTML = shown.map((n) => renderSingleNotification(n, list.prefix)).join('');
      }
    } catch (e) {
      const text = errorText(e);
      log.error(`Error loading notifications: ${text}`);
      if (!append && listElement) {
        listElement.hidden = false;
        listElement.innerHTML = `<div class="list-error" style="color:#ff3b30">Error: ${esc(text)}</div>`;
      }
      const loading = !append && list.loadingElement ? list.loadingElement() : null;
      if (loading) loading.hidden = true;
    }
  }

  // ---- History tab ----------------------------------------------------------------------

  // Every notice of the chosen time range that matches the search, paged as the list scrolls.
  const historyList = {
    prefix: 'history-',
    hours: null,
    state: newPaging(),
    isLoadingNotifications: false, // a full load runs
    isLoadingMore: false, // a next-page load runs
    // A search or reload asked for while a full load ran: run once that load ends.
    loadAgain: false,
    element: () => byId('notificationList'),
    loadingElement: () => byId('loadingState'),

    showTitle(n) {
      const title = byId('pageTitle');
      if (title) title.textContent = tCount('ui.notification_history_count', n);
    },
    heldCount() {
      return this.state.notifications.length;
    },
    showList(n) {
      this.showTitle(n);
      const empty = byId('emptyState');
      if (empty) empty.hidden = true;
      const list = this.element();
      if (list) list.hidden = false;
    },
    // Nothing to list: the empty state in place of the list.
    showNothing() {
      this.showTitle(0);
      const empty = byId('emptyState');
      if (empty) empty.hidden = false;
      const list = this.element();
      if (list) {
        list.hidden = true;
        list.innerHTML = '';
      }
    },

    async load(searchText = null) {
      if (this.isLoadingNotifications) {
        log.info('[loadNotifications] Already loading, skipping this call');
        this.loadAgain = true;
        return;
      }
      this.isLoadingNotifications = true;
      const loading = this.loadingElement();
      const empty = byId('emptyState');
      try {
        if (loading) loading.hidden = false;
        if (empty) empty.hidden = true;
        await loadInto(this, this.state, { searchText: searchText != null ? searchText : searchValue() });
        if (loading) loading.hidden = true;
      } catch (e) {
        if (loading) {
          loading.hidden = false;
          loading.innerHTML = `<span style="color:#ff3b30">Error loading notifications: ${esc(errorText(e))}</span>`;
        }
      } finally {
        this.isLoadingNotifications = false;
      }
      // What was typed meanwhile is what the list must show: load again from the first page with
      // the field's text as it is now.
      if (this.loadAgain) {
        this.loadAgain = false;
        await this.filter();
      }
    },

    async loadMore() {
      if (!this.state.hasMore || this.isLoadingMore) {
        log.debug(`Skip loading more: hasMoreData=${this.state.hasMore}, isLoadingMore=${this.isLoadingMore}`);
        return;
      }
      this.isLoadingMore = true;
      try {
        await loadInto(this, this.state, { searchText: searchValue(), append: true });
      } finally {
        this.isLoadingMore = false;
      }
    },

    filter() {
      resetPaging(this.state);
      return this.load(searchValue());
    },
  };

  // ---- Home tab -------------------------------------------------------------------------

  // The selected category's notices of the last three hours; each category pages on its own.
  const homeList = {
    prefix: 'home-',
    hours: 3,
    selectedCategory: 'apps',
    // Tells a stale load (of a category no longer selected, or overtaken) from the current one.
    categoryRequestGeneration: 0,
    categoryPaginationState: Object.fromEntries(CATEGORIES.map((c) => [c, newPaging()])),
    element: () => byId('homeNotificationList'),

    showTitle(n) {
      const title = byId('homeTitle');
      if (title) title.textContent = tCount('ui.notifications_count', n);
    },
    heldCount() {
      const state = this.categoryPaginationState[this.selectedCategory];
      return state ? state.notifications.filter((x) => getNotificationCategory(x) === this.selectedCategory).length : 0;
    },
    showList(n) {
      this.showTitle(n);
    },
    // Nothing to list: a placeholder in the list.
    showNothing() {
      this.showTitle(0);
      const list = this.element();
      if (list) {
        list.innerHTML =
          `<div class="list-placeholder"><span class="placeholder-sign">${SIGNS.envelope}</span>` +
          `<span>${esc(t('ui.no_notifications_for_category'))}</span></div>`;
      }
    },

    select(c) {
      if (c !== this.selectedCategory) this.categoryRequestGeneration += 1;
      this.selectedCategory = c;
    },

    async load(category, append = false) {
      this.categoryRequestGeneration += 1;
      const generation = this.categoryRequestGeneration;
      const state = this.categoryPaginationState[category];
      if (!state) return;
      if (!append) resetPaging(state);
      await loadInto(this, state, { category, append });
      if (generation !== this.categoryRequestGeneration) {
        log.debug(
          `[loadCategoryNotifications] Stale response for '${category}' (gen ${generation} vs current ${this.categoryRequestGeneration}), discarding`,
        );
        return;
      }
      if (window.charts && window.charts.getAnalyticsMeasurementsCount() > 0) {
        window.charts.updateCurrentChart(3, category);
      } else {
        log.debug('[loadCategoryNotifications] Analytics data not yet available, chart will update when it arrives');
      }
    },

    async loadMore() {
      const category = this.selectedCategory;
      const state = this.categoryPaginationState[category];
      if (!state || !state.hasMore || state.isLoading) {
        log.debug(
          `Skip loading more for category ${category}: hasMore=${state && state.hasMore}, isLoading=${state && state.isLoading}`,
        );
        return;
      }
      state.isLoading = true;
      try {
        await this.load(category, true);
      } finally {
        state.isLoading = false;
      }
    },
  };

  // The loader of either list for callers outside: a Home category's paging state (with its
  // category) loads into the Home list, anything else into the History list.
  function loadAndDisplayNotifications(options = {}) {
    const home = !!options.state && options.state !== historyList.state;
    return loadInto(home ? homeList : historyList, home ? options.state : historyList.state, options);
  }

  // The list of the tab shown, if a list tab is shown.
  function visibleList() {
    if (isTabVisible('history')) return historyList;
    return isTabVisible('home') ? homeList : null;
  }

  function deleteNotification(id) {
    try {
      const keep = (n) => n.incident_id !== id;
      historyList.state.notifications = historyList.state.notifications.filter(keep);
      for (const state of Object.values(homeList.categoryPaginationState)) {
        state.notifications = state.notifications.filter(keep);
      }
      for (const list of [historyList.element(), homeList.element()]) {
        if (!list) continue;
        for (const card of Array.from(list.querySelectorAll('.notification-card'))) {
          if (card.dataset.incidentId === id) card.remove();
        }
      }
      const shown = visibleList();
      if (shown) shown.showTitle(shown.heldCount());
      Promise.resolve(window.utils.invoke('delete_notification', { incidentId: id })).catch((e) =>
        log.error(`Backend delete failed: ${errorText(e)}`),
      );
    } catch (e) {
      log.error(`Error deleting notification: ${errorText(e)}`);
      window.alert('Failed to delete notification: ' + errorText(e));
    }
  }

  async function clearAllNotifications() {
    try {
      await loadTexts();
      resetPaging(historyList.state);
      for (const state of Object.values(homeList.categoryPaginationState)) resetPaging(state);
      const shown = visibleList();
      if (shown) shown.showNothing();
      Promise.resolve(window.utils.invoke('clear_all_notifications')).catch((e) =>
        log.error(`Backend clear failed: ${errorText(e)}`),
      );
    } catch (e) {
      log.error(`Error clearing notifications: ${errorText(e)}`);
      window.alert('Failed to clear notifications: ' + errorText(e));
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
      log.info('Exemption request sent, waiting for response event...');
    } catch (e) {
      log.error(`Error requesting exemption: ${errorText(e)}`);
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
    if (query) query.addEventListener('input', () => historyList.filter());
    const duration = byId('filterDuration');
    if (duration) duration.addEventListener('change', () => historyList.filter());
    const clear = byId('clearAllNotifications');
    if (clear) clear.addEventListener('click', () => clearAllNotifications());
    const scroll = byId('historyScroll');
    if (scroll) scroll.addEventListener('scroll', () => nearBottom(scroll) && historyList.loadMore());
    attachListHandlers(historyList.element());
    document.addEventListener('keydown', (event) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'a') return;
      const active = document.activeElement;
      if (active && ['INPUT', 'TEXTAREA', 'SELECT'].includes(active.tagName)) return;
      const list = (visibleList() || homeList).element();
      if (!list) return;
      event.preventDefault();
      const range = document.createRange();
      range.selectNodeContents(list);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    });
  }

  function initializeHomeTab(initializeOnly) {
    const area = byId('homeNotificationsArea');
    if (area) area.addEventListener('scroll', () => nearBottom(area) && homeList.loadMore());
    attachListHandlers(homeList.element());
    if (!initializeOnly) return homeList.load(homeList.selectedCategory);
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
      log.debug('[highlightNotification] No incident id');
      return false;
    }
    const id = String(incidentId);
    const inHistory = isTabVisible('history');
    let card = findCard((inHistory ? historyList : homeList).element(), id);
    if (card) {
      applyHighlight(card, inHistory);
      return true;
    }
    if (!inHistory) return false;
    for (let attempt = 0; attempt < 20 && historyList.state.hasMore && !historyList.isLoadingMore; attempt++) {
      await historyList.loadMore();
      await sleep(500);
      card = findCard(historyList.element(), id);
      if (card) {
        applyHighlight(card, true);
        return true;
      }
    }
    log.info(`[highlightNotification] Incident ${id} not found`);
    return false;
  }

  window.notificationHistory = {
    deleteNotification,
    clearAllNotifications,
    showExemptionForm,
    hideExemptionForm,
    submitExemptionRequest,
    loadNotifications: (searchText = null) => historyList.load(searchText),
    filterNotifications: () => historyList.filter(),
    loadAndDisplayNotifications,
    loadCategoryNotifications: (category, append = false) => homeList.load(category, append),
    initializeHistoryTab,
    initializeHomeTab,
    highlightNotification,
    renderSingleNotification,
    getNotificationCategory,
    setSelectedCategory: (c) => homeList.select(c),
    getSelectedCategory: () => homeList.selectedCategory,
    get allLoadedNotifications() {
      return historyList.state.notifications;
    },
    get categoryPaginationState() {
      return homeList.categoryPaginationState;
    },
    get hasMoreData() {
      return historyList.state.hasMore;
    },
  };
})();

// The main window's two tabs and their routing through the address fragment.
(function () {
  'use strict';

  const CTX = 'tabs';
  const TABS = ['home', 'history'];
  let currentTab = null;

  const log = window.utils ? window.utils.loggerFor(CTX) : console;
  const errorText = window.utils ? window.utils.errorText : String;

  const tabButtons = () => Array.from(document.querySelectorAll('.tab-button[data-tab]'));

  function fragmentTab() {
    const fragment = window.location.hash.replace(/^#/, '');
    const name = fragment.split('?')[0];
    return TABS.includes(name) ? name : 'home';
  }

  function switchToTab(name) {
    if (name === currentTab || !TABS.includes(name)) return undefined;
    currentTab = name;
    // Setting the fragment drops any "?highlight=" part; its change event finds the tab current.
    // Set before the panels change: the navigation brings the page's style up to date, which
    // is nearly free now and would be the whole newly shown panel's after.
    if (window.location.hash !== '#' + name) window.location.hash = name;
    for (const panel of document.querySelectorAll('.tab-panel')) panel.hidden = true;
    for (const button of tabButtons()) {
      const selected = button.dataset.tab === name;
      button.setAttribute('aria-selected', selected ? 'true' : 'false');
      button.classList.toggle('active', selected);
      button.tabIndex = selected ? 0 : -1;
    }
    const panel = document.getElementById(name + '-tab');
    if (panel) panel.hidden = false;
    const history = window.notificationHistory;
    let loaded;
    if (name === 'home') {
      const active = document.querySelector('.category-btn.active');
      loaded = history.loadCategoryNotifications(active ? active.dataset.category : 'apps');
    } else {
      loaded = history.loadNotifications().then(() => {
        const id = window.highlightIncidentId;
        if (!id) return undefined;
        window.highlightIncidentId = null;
        return new Promise((resolve) => setTimeout(resolve, 100)).then(() => history.highlightNotification(id));
      });
    }
    return Promise.resolve(loaded).catch((e) => log.warn(`Loading the ${name} tab failed: ${errorText(e)}`));
  }

  function initializeTabs() {
    const buttons = tabButtons();
    for (const button of buttons) button.addEventListener('click', () => switchToTab(button.dataset.tab));
    const bar = document.querySelector('.tab-bar');
    if (bar) {
      bar.addEventListener('keydown', (event) => {
        const list = tabButtons();
        const at = list.indexOf(document.activeElement);
        if (at < 0) return;
        let next = null;
        if (event.key === 'ArrowRight') next = (at + 1) % list.length;
        else if (event.key === 'ArrowLeft') next = (at - 1 + list.length) % list.length;
        else if (event.key === 'Home') next = 0;
        else if (event.key === 'End') next = list.length - 1;
        if (next === null) return;
        event.preventDefault();
        list[next].focus();
        switchToTab(list[next].dataset.tab);
      });
    }
    window.addEventListener('hashchange', () => switchToTab(fragmentTab()));
    return switchToTab(fragmentTab());
  }

  window.tabs = { switchToTab, initializeTabs };
})();

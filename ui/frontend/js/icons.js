// The Home tab's category buttons: their images, the active mark, clicks and arrow keys.
(function () {
  'use strict';

  const CTX = 'icons';
  const CATEGORY_ICONS = ['device', 'wifi', 'internet', 'apps'];
  const sources = {};

  const log = window.utils ? window.utils.loggerFor(CTX) : console;
  const errorText = window.utils ? window.utils.errorText : String;

  // A built-in image as a data URL, else the file of that name in the Assets folder.
  async function getIconPath(filename) {
    const utils = window.utils;
    if (!utils || !utils.invoke) return filename;
    try {
      const url = await utils.invoke('get_embedded_svg', { filename });
      if (typeof url === 'string' && url) return url;
    } catch (e) {
      log.debug(`No built-in image ${filename}: ${errorText(e)}`);
    }
    try {
      const path = await utils.invoke('get_asset_path', { filename });
      return utils.convertFileSrc(typeof path === 'string' ? path : '');
    } catch (e) {
      log.warn(`No image ${filename}: ${errorText(e)}`);
      return '';
    }
  }

  const buttons = () => Array.from(document.querySelectorAll('.category-btn'));
  const capital = (name) => name.charAt(0).toUpperCase() + name.slice(1);

  function setBase(button, active) {
    const base = button.querySelector('.category-base');
    const src = active ? sources['after_click.svg'] : sources['before_click.svg'];
    if (base && src) base.src = src;
  }

  function updateChartHeader(category) {
    const strings = window.charts ? window.charts.chartStrings : {};
    const heading = strings[category + '_heading'];
    const description = strings[category + '_description'];
    if (heading !== undefined) document.getElementById('chartHeading').textContent = heading;
    if (description !== undefined) document.getElementById('chartDescription').textContent = description;
  }

  // Marks `category` as the one active button: its look (the base image), its radio state and
  // its place in the keyboard order; every other button becomes inactive.
  function setActiveCategory(category) {
    for (const button of buttons()) {
      const active = button.dataset.category === category;
      button.classList.toggle('active', active);
      button.setAttribute('aria-checked', active ? 'true' : 'false');
      button.tabIndex = active ? 0 : -1;
      setBase(button, active);
    }
  }

  function handleCategoryClick(category) {
    setActiveCategory(category);
    updateChartHeader(category);
    const history = window.notificationHistory;
    history.setSelectedCategory(category);
    const graph = document.getElementById('graphArea');
    const vantor = (Number(window.agentFeatures) & window.AGENT_FEATURE_VANTOR) !== 0;
    if (graph) graph.hidden = category === 'apps' || !vantor;
    if (category !== 'apps' && window.charts) window.charts.updateCurrentChart(3, category);
    return history.loadCategoryNotifications(category);
  }

  async function initializeIcons() {
    const names = ['before_click.svg', 'after_click.svg'].concat(CATEGORY_ICONS.map((c) => c + '.svg'));
    for (const name of names) sources[name] = await getIconPath(name);
    for (const button of buttons()) {
      const category = button.dataset.category;
      const active = button.classList.contains('active');
      const holder = button.querySelector('.category-icon');
      if (!holder) continue;
      holder.innerHTML = '';
      const base = document.createElement('img');
      base.className = 'category-base';
      base.alt = '';
      base.setAttribute('aria-hidden', 'true');
      base.src = active ? sources['after_click.svg'] : sources['before_click.svg'];
      const icon = document.createElement('img');
      icon.className = 'category-symbol';
      icon.alt = capital(category);
      icon.src = sources[category + '.svg'];
      holder.append(base, icon);
      button.setAttribute('aria-checked', active ? 'true' : 'false');
      button.tabIndex = active ? 0 : -1;
      if (!button.dataset.wired) {
        button.dataset.wired = '1';
        button.addEventListener('click', () => handleCategoryClick(category));
      }
    }
    const row = document.querySelector('.category-row');
    if (row && !row.dataset.wired) {
      row.dataset.wired = '1';
      row.addEventListener('keydown', (event) => {
        const list = buttons();
        const at = list.indexOf(document.activeElement);
        if (at < 0) return;
        let next = null;
        if (event.key === 'ArrowRight' || event.key === 'ArrowDown') next = (at + 1) % list.length;
        if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') next = (at - 1 + list.length) % list.length;
        if (next === null) return;
        event.preventDefault();
        list[next].focus();
        list[next].click();
      });
    }
  }

  window.icons = { initializeIcons, setActiveCategory };
})();

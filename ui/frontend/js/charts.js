// Device-health charts of the Home tab: the sample store on a 30-second grid over the last three
// hours, and the device, Wi-Fi and internet charts drawn with Chart.js, with the category's
// notices marked on them.
(function () {
  'use strict';

  const CTX = 'charts';
  const SLOT = 30;
  const WINDOW = 10800;
  const MARKER_RANGE_MS = 30000;

  const log = window.utils ? window.utils.loggerFor(CTX) : console;
  const nowSeconds = () => Math.floor(Date.now() / 1000);

  const chartStrings = {
    device_heading: 'Usage Metrics',
    device_description: 'Chart represents CPU and Memory utilization over the last 3 hours',
    device_aria_label: 'CPU and Memory utilization chart for the last 3 hours',
    wifi_heading: 'Signal Quality',
    wifi_description: 'Chart represents Signal Quality over the last 3 hours',
    wifi_aria_label: 'WiFi signal quality chart for the last 3 hours',
    internet_heading: 'Internet Score',
    internet_description:
      'Keep an eye on your WiFi and resolve issues that could affect internet connectivity',
    internet_aria_label: 'Internet quality chart for the last 3 hours',
    cpu_usage: 'CPU Usage',
    memory_usage: 'Memory Usage',
    wifi_signal_quality: 'WiFi Signal Quality',
    internet_quality: 'Internet Quality',
    events: 'Events',
    event: 'Event',
    signal_quality_label: 'Signal Quality',
    connection_label: 'Connection',
    disconnected: 'Disconnected',
    connected: 'Connected',
  };

  async function initChartStrings() {
    if (!window.utils) return chartStrings;
    const keys = Object.keys(chartStrings);
    const texts = await Promise.all(keys.map((k) => window.utils.translate('charts.' + k)));
    keys.forEach((key, i) => {
      const text = texts[i];
      // An untranslated key comes back as itself: keep the English text then.
      if (typeof text === 'string' && text && text !== 'charts.' + key) chartStrings[key] = text;
    });
    return chartStrings;
  }

  // ---- samples on the grid --------------------------------------------------------------

  const VALUE_KEYS = ['cpu_usage', 'memory_usage', 'disk_usage', 'wifi_quality', 'wifi_connected', 'internet_connected'];
  let samples = [];
  let analyticsMeasurements = [];

  function emptySlot(timestamp) {
    const slot = { timestamp };
    for (const k of VALUE_KEYS) slot[k] = null;
    return slot;
  }

  // Each sample goes to the nearest 30-second slot (halves go up); of two samples in one slot
  // the nearer stays, the earlier on a tie. A single empty slot between two filled ones takes
  // the sample before it; longer holes stay empty so the chart shows a gap.
  function fillFullTimeline(list, now = nowSeconds()) {
    const first = Math.floor((now - WINDOW) / SLOT) * SLOT;
    const count = Math.floor((now + SLOT - first) / SLOT) + 1;
    const taken = new Array(count).fill(null);
    for (const s of list) {
      const ts = Number(s.timestamp);
      if (!Number.isFinite(ts)) continue;
      const index = Math.floor((ts - first) / SLOT + 0.5);
      if (index < 0 || index >= count) continue;
      const slotTime = first + index * SLOT;
      const held = taken[index];
      if (held) {
        const a = Math.abs(ts - slotTime);
        const b = Math.abs(Number(held.timestamp) - slotTime);
        if (a > b || (a === b && ts >= Number(held.timestamp))) continue;
      }
      taken[index] = s;
    }
    const grid = [];
    for (let i = 0; i < count; i++) {
      const slotTime = first + i * SLOT;
      let source = taken[i];
      if (!source && i > 0 && i + 1 < count && taken[i - 1] && taken[i + 1]) source = taken[i - 1];
      const slot = emptySlot(slotTime);
      if (source) for (const k of VALUE_KEYS) slot[k] = source[k] === undefined ? null : source[k];
      grid.push(slot);
    }
    return grid;
  }

  function relay() {
    const since = nowSeconds() - WINDOW;
    samples = samples.filter((s) => Number(s.timestamp) >= since);
    samples.sort((a, b) => Number(a.timestamp) - Number(b.timestamp));
    analyticsMeasurements = fillFullTimeline(samples);
  }

  function setAnalyticsMeasurements(list) {
    samples = Array.isArray(list) ? list.filter((s) => s && typeof s === 'object') : [];
    relay();
  }

  function addAnalyticsMeasurement(sample) {
    if (!sample || typeof sample !== 'object') return;
    samples.push(sample);
    relay();
  }

  const getAnalyticsMeasurementsCount = () => samples.length;

  // ---- drawing --------------------------------------------------------------------------

  let chart = null;
  let chartKind = null;

  const timeLabel = (ms, withDate) =>
    new Date(ms).toLocaleString(
      'en-US',
      withDate
        ? { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }
        : { hour: '2-digit', minute: '2-digit' },
    );

  function wifiPoint(slot) {
    if (slot.wifi_connected === null || slot.wifi_connected === undefined) return { value: null, color: null };
    if (!slot.wifi_connected) return { value: 0, color: '#ff3b30' };
    const q = Number(slot.wifi_quality) || 0;
    let color = '#8e8e93';
    if (q >= 81) color = '#34c759';
    else if (q >= 61) color = '#5ac8fa';
    else if (q >= 41) color = '#ff9500';
    else if (q >= 21) color = '#ff3b30';
    return { value: q, color };
  }

  function internetPoint(slot) {
    if (slot.internet_connected === null || slot.internet_connected === undefined) return { value: null, color: null };
    return slot.internet_connected ? { value: 3, color: '#34c759' } : { value: 0, color: '#ff3b30' };
  }

  // The first notice within 30 s of each slot, or null.
  function noticesBySlot(notices) {
    return analyticsMeasurements.map((slot) => {
      const at = slot.timestamp * 1000;
      return (notices || []).find((n) => Math.abs(Number(n.timestamp) * 1000 - at) < MARKER_RANGE_MS) || null;
    });
  }

  function withAlpha(hex, alpha) {
    const n = parseInt(hex.slice(1), 16);
    return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
  }

  function setLegend(items) {
    const legend = document.getElementById('chartLegend');
    if (!legend) return;
    legend.innerHTML = items
      .map(
        ([color, label]) =>
          `<span class="legend-item"><span class="legend-swatch" style="background:${color}"></span>` +
          `${window.utils ? window.utils.escapeHtml(label) : label}</span>`,
      )
      .join('');
  }

  function commonOptions(yScale, tooltipLabel, boxes) {
    return {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { display: false },
        tooltip: {
          backgroundColor: 'rgba(0, 0, 0, 0.8)',
          titleFont: { size: 13 },
          bodyFont: { size: 12 },
          padding: 12,
          displayColors: boxes,
          filter: (item) => !(item.dataset.isMarker && (item.raw === null || item.raw === undefined)),
          callbacks: {
            title: (items) => (items.length ? timeLabel(Number(items[0].label), true) : ''),
            label: tooltipLabel,
          },
        },
      },
      scales: {
        x: {
          grid: { color: 'rgba(0, 0, 0, 0.05)' },
          ticks: {
            color: '#8e8e93',
            font: { size: 11 },
            maxRotation: 0,
            minRotation: 0,
            autoSkip: true,
            autoSkipPadding: 20,
            callback(value) {
              return timeLabel(Number(this.getLabelForValue(value)), false);
            },
          },
        },
        y: Object.assign({ grid: { color: 'rgba(0, 0, 0, 0.05)' } }, yScale),
      },
    };
  }

  const percentAxis = { min: 0, max: 100, ticks: { callback: (v) => v + '%' } };

  function draw(kind, category, data, options) {
    const canvas = document.getElementById('analyticsChart');
    if (!canvas || typeof window.Chart !== 'function') return null;
    // The category's own label names the chart (a labelled-by reference would override it); the
    // description stays attached as its description.
    canvas.setAttribute('aria-label', chartStrings[category + '_aria_label']);
    if (canvas.hasAttribute('aria-labelledby')) {
      canvas.removeAttribute('aria-labelledby');
      canvas.setAttribute('aria-describedby', 'chartDescription');
    }
    if (chart && chartKind === kind) {
      chart.data = data;
      chart.options = options;
      chart.update('none');
      return chart;
    }
    if (chart) chart.destroy();
    chart = new window.Chart(canvas, { type: 'line', data, options });
    chartKind = kind;
    return chart;
  }

  // A filled, straight line without points (shown on hover) that leaves gaps open.
  function lineDataset(label, values, color, fill) {
    return {
      label,
      data: values,
      borderColor: color,
      backgroundColor: fill,
      fill: true,
      borderWidth: 2.5,
      tension: 0,
      pointRadius: 0,
      pointHoverRadius: 5,
      spanGaps: false,
    };
  }

  function markerDataset(values, colors) {
    return {
      label: chartStrings.events,
      isMarker: true,
      data: values,
      showLine: false,
      pointRadius: 3.5,
      pointHoverRadius: 5,
      pointBorderWidth: 2,
      pointBackgroundColor: colors,
      pointBorderColor: colors,
      order: -1,
    };
  }

  function loadDeviceMetricsChart(notices) {
    setLegend([
      ['#007aff', chartStrings.cpu_usage],
      ['#ff9500', chartStrings.memory_usage],
    ]);
    if (samples.length === 0) {
      log.warn('No analytics measurements available, skipping chart render');
      return null;
    }
    const slots = analyticsMeasurements;
    const cpu = slots.map((s) => s.cpu_usage);
    const mem = slots.map((s) => s.memory_usage);
    const markers = [];
    const colors = [];
    noticesBySlot(notices).forEach((n, i) => {
      if (!n) {
        markers.push(null);
        colors.push('#ff3b30');
        return;
      }
      const type = Number(n.event_type);
      if (type === 1000) {
        markers.push(cpu[i]);
        colors.push('#007aff');
      } else if (type === 1001) {
        markers.push(mem[i]);
        colors.push('#ff9500');
      } else {
        markers.push(cpu[i] === null && mem[i] === null ? null : Math.max(cpu[i] ?? -Infinity, mem[i] ?? -Infinity));
        colors.push('#ff3b30');
      }
    });
    const data = {
      labels: slots.map((s) => s.timestamp * 1000),
      datasets: [
        lineDataset(chartStrings.cpu_usage, cpu, '#007aff', 'rgba(0, 122, 255, 0.1)'),
        lineDataset(chartStrings.memory_usage, mem, '#ff9500', 'rgba(255, 149, 0, 0.1)'),
        markerDataset(markers, colors),
      ],
    };
    const label = (item) =>
      item.dataset.isMarker ? chartStrings.event : `${item.dataset.label}: ${Number(item.raw).toFixed(1)}%`;
    return draw('device', 'device', data, commonOptions(percentAxis, label, true));
  }

  function statusChart(kind, category, pointOf, yScale, tooltipLabel) {
    setLegend([]);
    if (samples.length === 0) {
      log.warn('No analytics measurements available, skipping chart render');
      return null;
    }
    const points = analyticsMeasurements.map(pointOf);
    return { points, yScale, tooltipLabel, kind, category };
  }

  function drawStatusChart(layout, notices, lineLabel) {
    if (!layout) return null;
    const { points } = layout;
    const values = points.map((p) => p.value);
    const colors = points.map((p) => p.color);
    const firstColor = colors.find((c) => c) || '#007aff';
    const markerValues = [];
    const markerColors = [];
    noticesBySlot(notices).forEach((n, i) => {
      markerValues.push(n ? values[i] : null);
      markerColors.push(colors[i] || '#007aff');
    });
    const data = {
      labels: analyticsMeasurements.map((s) => s.timestamp * 1000),
      datasets: [
        Object.assign(lineDataset(lineLabel, values, firstColor, withAlpha(firstColor, 0.1)), {
          segment: {
            borderColor: (ctx) => colors[ctx.p0DataIndex] || '#007aff',
            backgroundColor: (ctx) => withAlpha(colors[ctx.p0DataIndex] || '#007aff', 0.1),
          },
        }),
        markerDataset(markerValues, markerColors),
      ],
    };
    return draw(layout.kind, layout.category, data, commonOptions(layout.yScale, layout.tooltipLabel, false));
  }

  function loadWiFiSignalChart(notices) {
    const layout = statusChart('wifi', 'wifi', wifiPoint, percentAxis, (item) =>
      item.dataset.isMarker
        ? chartStrings.event
        : `${chartStrings.signal_quality_label}: ${Math.round(Number(item.raw))}%`,
    );
    return drawStatusChart(layout, notices, chartStrings.wifi_signal_quality);
  }

  function loadInternetQualityChart(notices) {
    const axis = {
      min: 0,
      max: 3,
      ticks: {
        stepSize: 1,
        callback: (v) => (v === 0 ? chartStrings.disconnected : v === 3 ? chartStrings.connected : ''),
      },
    };
    const layout = statusChart('internet', 'internet', internetPoint, axis, (item) =>
      item.dataset.isMarker
        ? chartStrings.event
        : `${chartStrings.connection_label}: ${Number(item.raw) === 3 ? chartStrings.connected : chartStrings.disconnected}`,
    );
    return drawStatusChart(layout, notices, chartStrings.internet_quality);
  }

  function activeCategory() {
    const active = document.querySelector('.category-btn.active');
    return active ? active.dataset.category : null;
  }

  function updateCurrentChart(hours = 3, category = null) {
    const c = category || activeCategory() || 'device';
    if (c === 'apps') return null;
    const history = window.notificationHistory;
    const state = history && history.categoryPaginationState[c];
    const since = nowSeconds() - hours * 3600;
    const notices = (state ? state.notifications : []).filter(
      (n) => history.getNotificationCategory(n) === c && Number(n.timestamp) >= since,
    );
    if (c === 'device') return loadDeviceMetricsChart(notices);
    if (c === 'wifi') return loadWiFiSignalChart(notices);
    if (c === 'internet') return loadInternetQualityChart(notices);
    return null;
  }

  window.charts = {
    chartStrings,
    initChartStrings,
    loadDeviceMetricsChart,
    loadInternetQualityChart,
    loadWiFiSignalChart,
    setAnalyticsMeasurements,
    addAnalyticsMeasurement,
    updateCurrentChart,
    getAnalyticsMeasurementsCount,
  };
})();

// The Home screen's sample grid, Wi-Fi colours and notice markers, drawn by the real Chart.js.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, openApp } from './harness.mjs';

const T = 1767225600; // a multiple of 30: the grid starts at T - 10800
let browser;
let page;
test.before(async () => {
  browser = await launch();
  page = await openApp(browser.context, 'home', { features: 1 }, (p) => p.clock.setFixedTime(T * 1000));
});
test.after(async () => {
  await browser.close();
});

const sample = (timestamp, values = {}) =>
  Object.assign(
    { timestamp, cpu_usage: 0, memory_usage: 0, disk_usage: 0, wifi_quality: 0, wifi_connected: true, internet_connected: true },
    values,
  );

// Draws with `fn` after setting the samples; returns {labels in seconds, datasets' data, colours}.
async function drawn(samples, fn, notices = []) {
  return page.evaluate(
    ({ samples, fn, notices }) => {
      window.charts.setAnalyticsMeasurements(samples);
      window.charts[fn](notices);
      const chart = window.Chart.getChart(document.getElementById('analyticsChart'));
      const line = chart.data.datasets[0];
      return {
        labels: chart.data.labels.map((ms) => ms / 1000),
        data: chart.data.datasets.map((d) => d.data),
        segment: line.segment ? line.data.map((_, i) => line.segment.borderColor({ p0DataIndex: i })) : null,
        markerColors: chart.data.datasets.at(-1).pointBackgroundColor,
        aria: document.getElementById('analyticsChart').getAttribute('aria-label'),
      };
    },
    { samples, fn, notices },
  );
}

test('grid slots: nearest slot, tie, halves up, a one-slot bridge and a longer gap', async () => {
  const A = T - 3000, B = T - 2400, C = T - 1800, D = T - 1200, E = T - 600;
  const r = await drawn(
    [
      sample(T - 20000, { cpu_usage: 99 }), // older than three hours
      sample(A + 14, { cpu_usage: 10 }),
      sample(A - 10, { cpu_usage: 20 }),
      sample(B - 10, { cpu_usage: 30 }),
      sample(B + 10, { cpu_usage: 40 }),
      sample(C + 15, { cpu_usage: 50 }),
      sample(D, { cpu_usage: 60 }),
      sample(D + 60, { cpu_usage: 70 }),
      sample(E, { cpu_usage: 80 }),
      sample(E + 90, { cpu_usage: 90 }),
    ],
    'loadDeviceMetricsChart',
  );
  assert.equal(r.labels[0], T - 10800);
  assert.equal(r.labels.at(-1), T + 30);
  const cpu = (ts) => r.data[0][r.labels.indexOf(ts)];
  const table = [
    [A, 20, 'the nearer of two samples in a slot'],
    [B, 30, 'the earlier on a tie'],
    [C, null, 'a half slot goes up'],
    [C + 30, 50, 'a half slot goes up'],
    [D + 30, 60, 'one empty slot between two filled takes the one before'],
    [E + 30, null, 'two empty slots stay a gap'],
    [E + 60, null, 'two empty slots stay a gap'],
    [E + 90, 90, 'filled'],
  ];
  for (const [ts, want, why] of table) assert.equal(cpu(ts), want, `${why} (${ts - T})`);
  assert.equal(r.data[0].filter((v) => v === 99).length, 0);
  assert.equal(r.aria, 'CPU and Memory utilization chart for the last 3 hours');
  // What a screen reader announces: the category's label, not only the description.
  assert.equal(await page.getByRole('img', { name: 'CPU and Memory utilization chart for the last 3 hours', exact: true }).count(), 1);
});

test('Wi-Fi colours follow the quality thresholds; not connected is 0 in red', async () => {
  const base = T - 900;
  const cases = [
    [81, true, 81, '#34c759'],
    [80, true, 80, '#5ac8fa'],
    [60, true, 60, '#ff9500'],
    [40, true, 40, '#ff3b30'],
    [20, true, 20, '#8e8e93'],
    [75, false, 0, '#ff3b30'],
  ];
  const r = await drawn(
    cases.map(([q, on], i) => sample(base + 30 * i, { wifi_quality: q, wifi_connected: on })),
    'loadWiFiSignalChart',
  );
  cases.forEach(([q, on, value, colour], i) => {
    const at = r.labels.indexOf(base + 30 * i);
    assert.equal(r.data[0][at], value, `quality ${q} connected ${on}`);
    assert.equal(r.segment[at], colour, `quality ${q} connected ${on}`);
  });
  assert.equal(r.data[0][r.labels.indexOf(base - 60)], null, 'no sample: no value');
});

test('device markers: on the CPU line, the memory line or the higher value, only near a slot', async () => {
  const F = T - 1500, G = T - 1200, H = T - 900;
  const r = await drawn(
    [sample(F, { cpu_usage: 11, memory_usage: 22 }), sample(G, { cpu_usage: 33, memory_usage: 44 }),
      sample(H, { cpu_usage: 66, memory_usage: 55 })],
    'loadDeviceMetricsChart',
    [
      { incident_id: 'cpu', event_type: 1000, timestamp: F + 20 },
      { incident_id: 'mem', event_type: 1001, timestamp: G },
      { incident_id: 'other', event_type: 1005, timestamp: H },
      { incident_id: 'far', event_type: 1000, timestamp: T - 20000 },
    ],
  );
  const markers = r.data[2];
  const at = (ts) => r.labels.indexOf(ts);
  assert.equal(markers[at(F)], 11);
  assert.equal(r.markerColors[at(F)], '#007aff');
  assert.equal(markers[at(G)], 44);
  assert.equal(r.markerColors[at(G)], '#ff9500');
  assert.equal(markers[at(H)], 66);
  assert.equal(r.markerColors[at(H)], '#ff3b30');
  assert.equal(markers.filter((v) => v !== null).length, 3);
});

test('a live sample is added to the history and the internet chart shows the connection state', async () => {
  const r = await page.evaluate((T) => {
    window.charts.setAnalyticsMeasurements([{ timestamp: T - 60, internet_connected: true, cpu_usage: 1, memory_usage: 1, wifi_quality: 1, wifi_connected: true }]);
    window.__stub.emit('analytics-measurement-update', { timestamp: T - 30, internet_connected: false, cpu_usage: 2, memory_usage: 2, wifi_quality: 2, wifi_connected: true });
    window.charts.loadInternetQualityChart([]);
    const chart = window.Chart.getChart(document.getElementById('analyticsChart'));
    const labels = chart.data.labels.map((ms) => ms / 1000);
    return {
      count: window.charts.getAnalyticsMeasurementsCount(),
      values: [T - 60, T - 30].map((ts) => chart.data.datasets[0].data[labels.indexOf(ts)]),
      ticks: [0, 1, 2, 3].map((v) => chart.options.scales.y.ticks.callback(v)),
    };
  }, T);
  assert.equal(r.count, 2);
  assert.deepEqual(r.values, [3, 0]);
  assert.deepEqual(r.ticks, ['Disconnected', '', '', 'Connected']);
});

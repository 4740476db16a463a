// The two screens drawn for real: Home with the device chart from a three-hour sample history
// and its notices, History with a highlighted approved notice. The canvas must hold a drawing;
// with QUENLOW_TEST_ARTEFACTS set, screenshots of both are kept there.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openApp, notice } from './harness.mjs';

const artefacts = process.env.QUENLOW_TEST_ARTEFACTS;
const now = Math.floor(Date.now() / 1000);

function samples() {
  const list = [];
  for (let t = now - 10800; t <= now; t += 30) {
    const k = (t - now) / 600;
    list.push({
      timestamp: t,
      cpu_usage: Math.round(35 + 25 * Math.sin(k)),
      memory_usage: Math.round(60 + 10 * Math.cos(k / 2)),
      disk_usage: 40,
      wifi_quality: Math.round(70 + 20 * Math.sin(k / 3)),
      wifi_connected: (t - now) % 3600 !== 0,
      internet_connected: true,
    });
  }
  return list;
}

test('Home draws the device chart with markers; History shows the highlighted approved notice', async () => {
  const browser = await launch();
  try {
    const store = [
      notice('cpu-1', now - 1800, { product_type: 3, event_type: 1000, message_title: 'High CPU usage', message_body: 'CPU above 90 % for 5 minutes' }),
      notice('mem-1', now - 5400, { product_type: 3, event_type: 1001, message_title: 'Memory pressure', message_body: 'Memory above 85 %' }),
      notice('dlp-1', now - 600, {
        message_title: 'Upload blocked', message_body: 'A file with customer data was blocked',
        exemption_justification: 'Sending the signed contract to the customer', exemption_status: 2,
        exemption_status_text: 'Exemption Approved', exemption_expiry_timestamp: now + 86400, exemption_allowed: true,
      }),
    ];
    const page = await openApp(browser.context, 'home', { features: 1, store });
    await page.evaluate((list) => window.__stub.emit('analytics-measurements-response', list), samples());
    await page.waitForFunction(() => window.Chart.getChart(document.getElementById('analyticsChart')));
    const painted = await page.evaluate(() => {
      const canvas = document.getElementById('analyticsChart');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
      return { n, w: canvas.width, h: canvas.height };
    });
    assert.ok(painted.w > 100 && painted.h > 50, `canvas ${painted.w}x${painted.h}`);
    assert.ok(painted.n > 1000, 'the chart is drawn');
    if (artefacts) {
      fs.mkdirSync(artefacts, { recursive: true });
      await page.screenshot({ path: path.join(artefacts, 'main-window-home.png') });
    }
    await page.evaluate(() => window.__stub.emit('open-incident', { tab: 'history', incident_id: 'dlp-1' }));
    await page.waitForSelector('#notificationList .notification-highlight[data-incident-id="dlp-1"] .badge-approved');
    if (artefacts) await page.screenshot({ path: path.join(artefacts, 'main-window-history.png') });
  } finally {
    await browser.close();
  }
});

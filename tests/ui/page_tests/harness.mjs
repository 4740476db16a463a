// Runs the main window's page in headless Chromium with a stand-in page API: commands are
// recorded and answered like the program and its service would (list replies as
// "events-response" events), and tests emit page events through it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch as launchBrowser, FRONTEND } from '../page_logic/harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const CHART = path.join(ROOT, 'node_modules/chart.js/dist/chart.umd.js');
const ORIGIN = 'http://quenlow.test';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// One browser (fresh profile) serving the pages, and Chart.js as the program embeds it.
export async function launch() {
  const context = await launchBrowser({ viewport: { width: 900, height: 700 } });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const rel = decodeURIComponent(url.pathname);
    const file = rel === '/thirdparty/chart.min.js' ? CHART : path.join(FRONTEND, path.normalize(rel));
    if ((file !== CHART && !file.startsWith(FRONTEND)) || !fs.existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({ body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
  });
  return { context, close: () => context.close() };
}

// The stand-in page API, installed before the page's scripts run. `setup` is the initial state.
function standIn(setup) {
  const TEXTS = {
    'ui.notification_history_count': '{count} notifications',
    'ui.notifications_count': '{count} notices',
    'ui.request_exemption_button': 'Request exemption',
    'ui.exemption_valid_until': 'Exemption valid until {expiry}',
    'errors.exemption_processing_failed': 'The exemption request could not be processed',
    'ui.ok_button': 'OK',
    ...(setup.texts || {}),
  };
  const stub = {
    calls: [],
    listeners: {},
    store: setup.store || [],
    features: setup.features || 0,
    location: setup.location || 'allowed',
    failing: {},
  };
  window.__stub = stub;
  stub.emit = (name, payload) => {
    for (const handler of stub.listeners[name] || []) handler({ event: name, id: 0, payload });
  };
  stub.count = (cmd) => stub.calls.filter((c) => c.cmd === cmd).length;
  // The service's page: newest first, above the minimum, at or below the maximum, 20 and every
  // further notice of the 20th one's timestamp (a page never splits one timestamp).
  const page = (min, max) => {
    const all = stub.store
      .map((n, i) => [n, i])
      .filter(([n]) => (!min || n.timestamp > min) && (!max || n.timestamp <= max))
      .sort((a, b) => b[0].timestamp - a[0].timestamp || a[1] - b[1])
      .map(([n]) => n);
    let end = Math.min(20, all.length);
    while (end > 0 && end < all.length && all[end].timestamp === all[end - 1].timestamp) end++;
    return all.slice(0, end);
  };
  stub.page = page;
  const answer = {
    translate: (a) => TEXTS[a.textId] || a.textId,
    get_agent_features: () => stub.features,
    get_location_status: () => stub.location,
    get_embedded_svg: (a) => 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg"/>') + '#' + a.filename,
    get_asset_path: () => '',
    get_notifications: (a) => {
      // A stand-in that answers later (a real service behind the bench) gives its whole reply.
      if (stub.service) {
        stub.service(a.minTimestamp, a.maxTimestamp).then((reply) => stub.emit('events-response', reply));
        return null;
      }
      const events = (stub.pageOf || page)(a.minTimestamp, a.maxTimestamp);
      setTimeout(() => stub.emit('events-response', { success: true, has_more: events.length >= 20, events, error: '', incremental: false }), 0);
      return null;
    },
  };
  function invoke(cmd, args) {
    stub.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    if (stub.failing[cmd]) return Promise.reject(stub.failing[cmd]);
    const fn = answer[cmd];
    return Promise.resolve(fn ? fn(args || {}) : null);
  }
  function listen(name, handler) {
    (stub.listeners[name] = stub.listeners[name] || []).push(handler);
    return () => {};
  }
  window.__QUENLOW__ = {
    core: { invoke, convertFileSrc: (p) => 'asset://localhost/' + encodeURIComponent(p) },
    event: { listen },
    window: { getCurrentWindow: () => ({}) },
  };
  window.__QUENLOW_INTERNALS__ = { invoke, convertFileSrc: window.__QUENLOW__.core.convertFileSrc };
}

// Opens app.html#<fragment> with the stand-in and waits until the page has started.
export async function openApp(context, fragment, setup = {}, before) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(standIn, setup);
  if (before) await before(page);
  await page.goto(`${ORIGIN}/app.html#${fragment}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  return page;
}

export function notice(id, timestamp, extra = {}) {
  return Object.assign(
    {
      incident_id: id,
      product_type: 1,
      event_type: 0,
      timestamp,
      message_title: `Title ${id}`,
      message_body: `Body ${id}`,
      exemption_justification: '',
      exemption_justification_max_length: 0,
      exemption_allowed: false,
      exemption_status: 0,
      exemption_status_text: '',
      exemption_expiry_timestamp: 0,
    },
    extra,
  );
}


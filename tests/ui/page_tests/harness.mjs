// Runs the program's pages in headless Chromium with a stand-in for the shell's page API
// (`window.__stub`): every command call and window operation is recorded, commands and window
// operations ("win.setSize") can be made to fail or have their answers held back, and tests emit
// page events through it. For the main window the stand-in also answers
// like the program and its service would (list replies as "events-response" events).
import fs from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const FRONTEND = path.join(ROOT, 'ui/frontend');
const CHART = path.join(ROOT, 'node_modules/chart.js/dist/chart.umd.js');
const ORIGIN = 'http://quenlow.test';

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png',
};

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The main window's texts as the program would give them; other keys come back as the key.
const APP_TEXTS = {
  'ui.notification_history_count': '{count} notifications',
  'ui.notifications_count': '{count} notices',
  'ui.request_exemption_button': 'Request exemption',
  'ui.exemption_valid_until': 'Exemption valid until {expiry}',
  'errors.exemption_processing_failed': 'The exemption request could not be processed',
  'ui.ok_button': 'OK',
};

// One browser with a fresh profile of its own, serving the pages and Chart.js as the program
// embeds it; nothing else is reached. `close` also removes the profile.
export async function launch(contextOptions = { viewport: { width: 900, height: 700 } }) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'quenlow-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUENLOW_CHROMIUM || '/usr/bin/chromium',
    args: FLAGS,
    ...contextOptions,
  });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const rel = decodeURIComponent(url.pathname);
    const file = rel === '/thirdparty/chart.min.js' ? CHART : path.join(FRONTEND, path.normalize(rel));
    if ((file !== CHART && !file.startsWith(FRONTEND)) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
  });
  const closeContext = context.close.bind(context);
  const close = async () => {
    await closeContext();
    await rm(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// The stand-in page API, installed before any page script runs. Options: `apiPresent` (false: a
// page opened outside the program), `monitor` (what currentMonitor gives), `texts` (the
// translations; none: "T(key|params)"), `emptyTranslations`, `failing` (from the start), and for
// the main window `app` with its service's state `store`, `features` and `location`.
function standIn(setup) {
  const stub = {
    calls: [],
    listeners: {},
    failing: { ...setup.failing },
    emptyTranslations: !!setup.emptyTranslations,
    // While holding, answers (but those of translate and log_from_frontend) wait for release().
    holding: false,
    held: [],
    store: setup.store || [],
    features: setup.features || 0,
    location: setup.location || 'allowed',
    monitor: setup.monitor,
  };
  window.__stub = stub;
  stub.release = () => {
    const held = stub.held;
    stub.held = [];
    held.forEach((answerNow) => answerNow());
  };
  if (setup.apiPresent === false) return;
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
  const translate = (a) => {
    if (stub.emptyTranslations) return '';
    if (setup.texts) return setup.texts[a.textId] || a.textId;
    return 'T(' + a.textId + (a.params ? '|' + JSON.stringify(a.params) : '') + ')';
  };
  const answer = { translate };
  if (setup.app) {
    Object.assign(answer, {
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
    });
  }
  const record = (cmd, args) => stub.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
  function invoke(cmd, args) {
    record(cmd, args);
    const fn = answer[cmd];
    return reply(cmd, () => (fn ? fn(args || {}) : null));
  }
  function reply(cmd, value) {
    if (stub.failing[cmd] !== undefined) return Promise.reject(stub.failing[cmd]);
    if (!stub.holding || cmd === 'translate' || cmd === 'log_from_frontend') return Promise.resolve(value());
    return new Promise((resolve) => stub.held.push(() => resolve(value())));
  }
  const win = (op) => (arg) => {
    record('win.' + op, arg);
    return reply('win.' + op, () => (op === 'currentMonitor' ? stub.monitor : null));
  };
  const currentWindow = {};
  for (const op of ['show', 'hide', 'close', 'setFocus', 'center', 'startDragging', 'setSize', 'setPosition', 'currentMonitor']) {
    currentWindow[op] = win(op);
  }
  function listen(name, handler) {
    (stub.listeners[name] = stub.listeners[name] || []).push(handler);
    return () => {};
  }
  window.__QUENLOW__ = {
    core: { invoke, convertFileSrc: (p) => 'asset://localhost/' + encodeURIComponent(p) },
    event: { listen },
    window: { getCurrentWindow: () => (stub.noWindow ? null : currentWindow) },
  };
  window.__QUENLOW_INTERNALS__ = { invoke, convertFileSrc: window.__QUENLOW__.core.convertFileSrc };
}

// Opens app.html#<fragment> in `context` with the stand-in and waits until the page has started.
export async function openApp(context, fragment, setup = {}, before) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(standIn, { ...setup, app: true, texts: { ...APP_TEXTS, ...(setup.texts || {}) } });
  if (before) await before(page);
  await page.goto(`${ORIGIN}/app.html#${fragment}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  return page;
}

// A fresh browser showing `file` with the stand-in; `dpr` is the device-pixel ratio. Timers run
// on Playwright's controllable clock unless `clock` is false. Uncaught page errors collect in
// `page.__errors`.
export async function openPage(file, { dpr = 1, monitor = null, apiPresent = true, clock = true,
  failing = {}, emptyTranslations = false } = {}) {
  const browser = await launch({ deviceScaleFactor: dpr, viewport: { width: 900, height: 700 } });
  const context = browser.context;
  context.close = browser.close;
  const page = context.pages()[0] || (await context.newPage());
  page.__errors = [];
  page.on('pageerror', (e) => page.__errors.push(String(e)));
  const area = monitor || { position: { x: 0, y: 0 }, size: { width: 1920 * dpr, height: 1080 * dpr },
    workArea: { position: { x: 0, y: 0 }, size: { width: 1920 * dpr, height: 1040 * dpr } } };
  await page.addInitScript(standIn, { monitor: area, apiPresent, failing, emptyTranslations });
  if (clock) {
    // Paused: page time moves only when a test runs it forward.
    // The installed clock runs until it is paused; on a loaded machine more than a moment may
    // pass before the pause, and a pause time already passed is refused.
    await page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-03-01T11:00:00Z'));
  }
  await page.goto(`${ORIGIN}/${file}`);
  await page.waitForFunction(() => window.utils !== undefined);
  return { page, context };
}

// The calls recorded so far, or those of one command.
export async function callsOf(page, cmd) {
  return page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd || null);
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__stub.calls = []; });
}

// Emits a page event as the shell would, then lets the page's timers and promises run.
export async function emit(page, name, payload, ms = 200) {
  await page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
  await page.clock.runFor(ms);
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

// Loads the program's pages in headless Chromium with a stand-in for the shell's page API: every
// command call and window operation is recorded, commands and window operations ("win.setSize")
// can be made to fail or have their answers held back, and the test emits page events itself.
// Timers run on Playwright's controllable clock.
import { readFile } from 'node:fs/promises';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FRONTEND = path.resolve(here, '../../../ui/frontend');
const ORIGIN = 'http://quenlow.test';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// One browser with a fresh profile of its own; `close` also removes the profile.
export async function launch(contextOptions) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'quenlow-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QUENLOW_CHROMIUM || '/usr/bin/chromium',
    args: FLAGS,
    ...contextOptions,
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    await rm(profile, { recursive: true, force: true });
  };
  return context;
}

// The stand-in page API, installed before any page script runs.
function standIn(options) {
  const stand = {
    calls: [],
    listeners: {},
    failing: { ...options.failing },
    emptyTranslations: options.emptyTranslations,
    monitor: options.monitor,
    apiPresent: options.apiPresent,
    // While holding, answers (but those of translate and log_from_frontend) wait for release().
    holding: false,
    held: [],
  };
  stand.release = () => {
    const held = stand.held;
    stand.held = [];
    held.forEach((answer) => answer());
  };
  window.__stand = stand;
  window.__consoleErrors = [];
  if (!options.apiPresent) return;
  const record = (cmd, args) => stand.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
  function answer(cmd, value) {
    if (stand.failing[cmd] !== undefined) return Promise.reject(stand.failing[cmd]);
    if (!stand.holding || cmd === 'translate' || cmd === 'log_from_frontend') return Promise.resolve(value);
    return new Promise((resolve) => stand.held.push(() => resolve(value)));
  }
  function invoke(cmd, args) {
    record(cmd, args);
    if (cmd === 'translate') {
      const p = args && args.params ? '|' + JSON.stringify(args.params) : '';
      return answer(cmd, stand.emptyTranslations ? '' : 'T(' + args.textId + p + ')');
    }
    return answer(cmd, null);
  }
  const win = (op) => (arg) => {
    record('win.' + op, arg);
    return answer('win.' + op, op === 'currentMonitor' ? stand.monitor : null);
  };
  const currentWindow = {};
  for (const op of ['show', 'hide', 'close', 'setFocus', 'center', 'startDragging', 'setSize', 'setPosition', 'currentMonitor']) {
    currentWindow[op] = win(op);
  }
  stand.emit = (name, payload) => {
    for (const h of stand.listeners[name] || []) h({ event: name, payload });
  };
  window.__QUENLOW__ = {
    core: { invoke, convertFileSrc: (p) => 'asset://localhost/' + encodeURIComponent(p) },
    event: {
      listen(name, handler) {
        (stand.listeners[name] = stand.listeners[name] || []).push(handler);
        return () => {};
      },
    },
    window: { getCurrentWindow: () => (stand.noWindow ? null : currentWindow) },
  };
  window.__QUENLOW_INTERNALS__ = { invoke, convertFileSrc: window.__QUENLOW__.core.convertFileSrc };
}

// A fresh page of `file` with the stand-in; `dpr` is the device-pixel ratio.
export async function openPage(file, { dpr = 1, monitor = null, apiPresent = true, clock = true,
  failing = {}, emptyTranslations = false } = {}) {
  const context = await launch({ deviceScaleFactor: dpr, viewport: { width: 900, height: 700 } });
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => page.__errors.push(String(e)));
  page.__errors = [];
  await page.route(`${ORIGIN}/**`, async (route) => {
    const rel = decodeURIComponent(new URL(route.request().url()).pathname);
    try {
      const body = await readFile(path.join(FRONTEND, path.normalize(rel)));
      await route.fulfill({ status: 200, body, contentType: TYPES[path.extname(rel)] || 'application/octet-stream' });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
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
  return page.evaluate((c) => window.__stand.calls.filter((x) => !c || x.cmd === c), cmd || null);
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__stand.calls = []; });
}

// Emits a page event as the shell would, then lets the page's timers and promises run.
export async function emit(page, name, payload, ms = 200) {
  await page.evaluate(([n, p]) => window.__stand.emit(n, p), [name, payload]);
  await page.clock.runFor(ms);
}

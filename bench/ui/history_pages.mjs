// History with 1,000,000 stored notices (run by hand, after scripts/setup.sh):
//   node bench/ui/history_pages.mjs [--pages=50] [--stored=1000000] [--service=PATH] [--profile]
// The main window's page runs in headless Chromium. Its list requests are answered either by a
// stand-in that pages a sorted in-page store as the service's page query does (newest first,
// above the minimum, at or below the maximum, 20 at most), or, with --service, by the real
// Quenlowd holding that many incidents: PATH is build/<dir>/bench/ui/history_service (root),
// which fills its database, starts the service and carries the page's requests over the
// service's user-interface socket. The time range is "Last 30 days".
//
// Measures the click on the History tab until its first page is drawn, and each scroll to the
// bottom until the next page is drawn: the list changed, then the next frame was produced (the
// task after the frame's animation callback). Target: under 100 ms each.
// --profile adds the main thread's time by kind (script, style, layout, paint) for each phase.
// With --service the answers travel page -> this program -> history_service -> Quenlowd and back:
// the round trip as the page saw it is printed next to the service's own part.
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launch, openApp } from '../../tests/ui/page_tests/harness.mjs';

const arg = (name, fallback) => {
  const hit = process.argv.find((a) => a.startsWith(`--${name}=`));
  return hit ? hit.slice(name.length + 3) : fallback;
};
const PAGES = Number(arg('pages', 50));
const STORED = Number(arg('stored', 1000000));
const SERVICE = arg('service', '');
const PROFILE = process.argv.includes('--profile');

// The real service behind the page: one request line out, one answer line back, in order.
let service = null;
const serviceMs = [];
if (SERVICE) {
  const child = spawn(SERVICE, [String(STORED)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let ready;
  const isReady = new Promise((r) => (ready = r));
  lines.on('line', (line) => {
    if (line === 'ready') return ready();
    const answer = JSON.parse(line);
    serviceMs.push(answer.service_ms);
    waiting.shift()(answer.reply);
  });
  child.on('exit', (code) => {
    if (code) {
      console.error(`history_service ended with ${code}`);
      process.exit(1);
    }
  });
  service = {
    child,
    request: (min, max) =>
      new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${min} ${max}\n`);
      }),
  };
  await isReady;
}

const browser = await launch();
try {
  const page = await openApp(browser.context, 'home', {});
  if (service) {
    await page.exposeFunction('__historyService', (min, max) => service.request(min, max));
    await page.evaluate(() => {
      window.__roundTrips = [];
      window.__stub.service = (min, max) => {
        const start = performance.now();
        return window.__historyService(min, max).then((reply) => {
          window.__roundTrips.push(performance.now() - start);
          return reply;
        });
      };
    });
    // The first call of an exposed function makes Playwright set up its own script in the page
    // (100-150 ms, which the program has no part in): make it before measuring, then leave the
    // service idle again for as long as it was before.
    await page.evaluate(() => window.__historyService(0, 0));
    serviceMs.length = 0;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  } else {
    await page.evaluate((N) => {
      const now = Math.floor(Date.now() / 1000);
      const store = new Array(N);
      for (let i = 0; i < N; i++) {
        store[i] = {
          incident_id: 'inc-' + i, product_type: 1 + (i % 3), event_type: i % 3 === 2 ? 1000 + (i % 30) : 0,
          timestamp: (now - 1 - Math.floor(i / 2) * 0.5) | 0, message_title: 'Notice ' + i,
          message_body: 'Body of notice ' + i, exemption_justification: '', exemption_justification_max_length: 0,
          exemption_allowed: i % 5 === 0, exemption_status: i % 6, exemption_status_text: '', exemption_expiry_timestamp: 0,
        };
      }
      // Newest first: the first index whose timestamp is at or below max.
      window.__stub.pageOf = (min, max) => {
        let lo = 0, hi = N;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (store[mid].timestamp <= max) hi = mid; else lo = mid + 1;
        }
        const out = [];
        for (let i = lo; i < N && out.length < 20; i++) if (!min || store[i].timestamp > min) out.push(store[i]);
        return out;
      };
    }, STORED);
  }
  await page.evaluate(() => (document.getElementById('filterDuration').value = '2592000'));

  let cdp = null;
  const profile = { open: {}, next: {} };
  if (PROFILE) {
    cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
  }
  const metrics = async () => {
    const { metrics: m } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(m.map((x) => [x.name, x.value]));
  };
  const KINDS = ['ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'TaskDuration'];
  const add = (into, before, after) => {
    for (const k of KINDS) into[k] = (into[k] || 0) + (after[k] - before[k]) * 1000;
  };

  // One step: `act` in the page, then wait until the list's card count passed `atLeast` and the
  // next frame has been produced. Returns milliseconds.
  const step = (act, atLeast) =>
    page.evaluate(
      async ([what, n]) => {
        const list = document.getElementById('notificationList');
        const cards = () => list.getElementsByClassName('notification-card').length;
        const changed = new Promise((resolve) => {
          const observer = new MutationObserver(() => {
            if (cards() > n) {
              observer.disconnect();
              resolve();
            }
          });
          observer.observe(list, { childList: true });
        });
        const drawn = () =>
          new Promise((resolve) =>
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = resolve;
              channel.port2.postMessage(0);
            }),
          );
        const start = performance.now();
        if (what === 'open') {
          document.getElementById('tab-button-history').click();
        } else {
          const area = document.getElementById('historyScroll');
          area.scrollTop = area.scrollHeight;
          area.dispatchEvent(new Event('scroll'));
        }
        await changed;
        await drawn();
        return performance.now() - start;
      },
      [act, atLeast],
    );
  const count = () =>
    page.evaluate(() => document.getElementById('notificationList').getElementsByClassName('notification-card').length);

  let before = PROFILE ? await metrics() : null;
  const open = await step('open', 0);
  if (PROFILE) add(profile.open, before, await metrics());
  const scrolls = [];
  for (let p = 0; p < PAGES; p++) {
    const n = await count();
    if (PROFILE) before = await metrics();
    scrolls.push(await step('next', n));
    if (PROFILE) add(profile.next, before, await metrics());
  }
  const cards = await count();
  const sorted = (v) => [...v].sort((a, b) => a - b);
  const at = (v, q) => sorted(v)[Math.min(v.length - 1, Math.floor(v.length * q))];
  const f = (v) => v.toFixed(1) + ' ms';
  console.log(`answered by: ${service ? `the real Quenlowd with ${STORED} stored incidents` : `a stand-in with ${STORED} notices`}`);
  console.log(`open History -> first page drawn: ${f(open)}`);
  console.log(
    `scroll -> next page drawn over ${PAGES} pages (${cards} cards at the end): ` +
      `first ${f(scrolls[0])}, median ${f(at(scrolls, 0.5))}, p95 ${f(at(scrolls, 0.95))}, last ${f(scrolls.at(-1))}`,
  );
  if (service) {
    console.log(
      `  of which the service (request frame out, answer frame in, ${serviceMs.length} pages): ` +
        `first page ${f(serviceMs[0])}, median ${f(at(serviceMs, 0.5))}, max ${f(Math.max(...serviceMs))}`,
    );
    const trips = await page.evaluate(() => window.__roundTrips);
    console.log(
      `  as the page saw it (request out, answer in, through this program and history_service): ` +
        `first page ${f(trips[0])}, median ${f(at(trips, 0.5))}, max ${f(Math.max(...trips))}`,
    );
  }
  if (PROFILE) {
    for (const [phase, kinds] of Object.entries(profile)) {
      const per = phase === 'open' ? 1 : PAGES;
      console.log(`  main thread per ${phase === 'open' ? 'open' : 'page'}: ` +
        KINDS.map((k) => `${k.replace('Duration', '')} ${f((kinds[k] || 0) / per)}`).join(', '));
    }
  }
} finally {
  await browser.close();
  if (service) service.child.stdin.end();
}

// History with 1,000,000 stored notices, page side (run by hand, after scripts/setup.sh):
//   node bench/ui/history_pages.mjs [pages] [stored notices]
// A stand-in service answers each list request from a sorted in-page store, as the service's
// page query would (newest first, above the minimum, at or below the maximum, 20 at most).
// Measures opening the History tab until the first page is drawn, and each scroll until the
// next page is drawn (two animation frames after the list changed).
import { launch, openApp } from '../../tests/ui/page_tests/harness.mjs';

const PAGES = Number(process.argv[2] || 50);
const STORED = Number(process.argv[3] || 1000000);
const browser = await launch();
try {
  const page = await openApp(browser.context, 'home', {});
  const result = await page.evaluate(async ([pages, N]) => {

    const now = Math.floor(Date.now() / 1000);
    const store = new Array(N);
    for (let i = 0; i < N; i++) {
      store[i] = {
        incident_id: 'inc-' + i, product_type: 1 + (i % 3), event_type: i % 3 === 2 ? 1000 + (i % 30) : 0,
        timestamp: now - 1 - Math.floor(i / 2) * 0.5 | 0, message_title: 'Notice ' + i,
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
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const list = document.getElementById('notificationList');
    const count = () => list.querySelectorAll('.notification-card').length;
    const t0 = performance.now();
    await window.tabs.switchToTab('history');
    await frames();
    const open = performance.now() - t0;
    const scrolls = [];
    const area = document.getElementById('historyScroll');
    for (let p = 0; p < pages; p++) {
      const before = count();
      const s0 = performance.now();
      area.scrollTop = area.scrollHeight;
      area.dispatchEvent(new Event('scroll'));
      while (count() === before) await new Promise((r) => setTimeout(r, 0));
      await frames();
      scrolls.push(performance.now() - s0);
    }
    const sorted = [...scrolls].sort((a, b) => a - b);
    return {
      open, cards: count(), first: scrolls[0], median: sorted[sorted.length >> 1],
      p95: sorted[Math.floor(sorted.length * 0.95)], last: scrolls.at(-1),
    };
  }, [PAGES, STORED]);
  const f = (v) => v.toFixed(1) + ' ms';
  console.log(`open History -> first page drawn: ${f(result.open)}`);
  console.log(`scroll -> next page drawn over ${PAGES} pages (${result.cards} cards at the end): first ${f(result.first)}, median ${f(result.median)}, p95 ${f(result.p95)}, last ${f(result.last)}`);
} finally {
  await browser.close();
}

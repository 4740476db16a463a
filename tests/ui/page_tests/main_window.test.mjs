// The main window's page logic in headless Chromium against the stand-in page API.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, openApp, notice } from './harness.mjs';

let browser;
test.before(async () => {
  browser = await launch();
});
test.after(async () => {
  await browser.close();
});

const now = () => Math.floor(Date.now() / 1000);
const cards = (page, list = 'notificationList') =>
  page.$$eval(`#${list} .notification-card`, (els) => els.map((e) => e.dataset.incidentId));
const highlighted = (page, id) =>
  page.waitForFunction(
    (x) => Array.from(document.querySelectorAll('.notification-highlight')).some((e) => e.dataset.incidentId === x),
    id,
  );
const requests = (page) =>
  page.evaluate(() => window.__stub.calls.filter((c) => c.cmd === 'get_notifications').map((c) => c.args));
const scrollHistory = (page) =>
  page.evaluate(() => {
    const area = document.getElementById('historyScroll');
    area.scrollTop = area.scrollHeight;
    area.dispatchEvent(new Event('scroll'));
  });

test('routing: the window opened on history with a highlight shows it and drops the query', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history?highlight=abc', {
    store: [notice('zzz', t - 10), notice('abc', t - 20)],
  });
  await highlighted(page, 'abc');
  assert.equal(await page.evaluate(() => location.hash), '#history');
  assert.equal(await page.isVisible('#history-tab'), true);
  assert.equal(await page.isVisible('#home-tab'), false);
  await page.close();
});

test('open-incident: switches to History and highlights, or reloads it when already there', async () => {
  const t = now();
  const store = [notice('one', t - 5), notice('two', t - 6, { product_type: 3, event_type: 5 })];
  const page = await openApp(browser.context, '', { store });
  assert.equal(await page.isVisible('#home-tab'), true);
  await page.evaluate(() => window.__stub.emit('open-incident', { tab: 'history', incident_id: 'two' }));
  await highlighted(page, 'two');
  assert.equal(await page.isVisible('#history-tab'), true);

  const before = (await requests(page)).length;
  await page.evaluate(() => window.__stub.store.unshift({ ...window.__stub.store[0], incident_id: 'new', timestamp: Math.floor(Date.now() / 1000) }));
  await page.evaluate(() => window.__stub.emit('open-incident', { tab: 'history', incident_id: 'new' }));
  await highlighted(page, 'new');
  assert.ok((await requests(page)).length > before, 'the visible History list is reloaded');

  // On Home for an application notice: the Home list is reloaded and the card highlighted there.
  await page.click('#tab-button-home');
  await page.evaluate(() => window.__stub.emit('open-incident', { tab: 'home', incident_id: 'two' }));
  await page.waitForFunction(() => document.querySelector('#homeNotificationList .notification-highlight[data-incident-id="two"]'));
  await page.close();
});

test('feature bits: the monitoring bit selects device and shows the graph; without it no chart history is asked for', async () => {
  const page = await openApp(browser.context, '', {});
  const analytics = () => page.evaluate(() => window.__stub.count('get_analytics_measurements'));
  assert.equal(await analytics(), 0);
  await page.evaluate(() => window.__stub.emit('open-incident', { tab: 'home', incident_id: '' }));
  await page.waitForFunction(() => window.__stub.count('get_notifications') >= 2);
  assert.equal(await analytics(), 0);
  assert.equal(await page.isVisible('#graphArea'), false);

  const loads = (await requests(page)).length;
  await page.evaluate(() => window.__stub.emit('agent-feature-info', { features: 1 }));
  await page.waitForFunction((n) => window.__stub.count('get_notifications') > n, loads);
  assert.equal(await page.getAttribute('.category-btn.active', 'data-category'), 'device');
  assert.equal(await page.getByRole('radio', { checked: true }).getAttribute('data-category'), 'device');
  // The buttons look like what is selected: the active base image on device alone.
  const bases = await page.$$eval('.category-btn', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.category, e.querySelector('.category-base').src.split('#').pop()])));
  assert.deepEqual(bases, { device: 'after_click.svg', wifi: 'before_click.svg', internet: 'before_click.svg', apps: 'before_click.svg' });
  assert.equal(await page.evaluate(() => window.notificationHistory.getSelectedCategory()), 'device');
  assert.equal(await page.isVisible('#graphArea'), true);
  const after = (await requests(page)).length;
  await page.evaluate(() => window.__stub.emit('agent-feature-info', { features: 1 }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal((await requests(page)).length, after, 'the same bits again change nothing');

  await page.evaluate(() => window.__stub.emit('open-incident', { tab: 'home', incident_id: '' }));
  await page.waitForFunction(() => window.__stub.count('get_analytics_measurements') === 1);
  await page.close();
});

test('features known at start select device and ask for the chart history', async () => {
  const page = await openApp(browser.context, '', { features: 1 });
  assert.equal(await page.evaluate(() => window.__stub.count('get_analytics_measurements')), 1);
  assert.equal(await page.getAttribute('.category-btn.active', 'data-category'), 'device');
  // Screen readers hear the same selection.
  assert.equal(await page.getByRole('radio', { checked: true }).getAttribute('data-category'), 'device');
  assert.equal(await page.getByRole('radio', { checked: true }).count(), 1);
  await page.click('.category-btn[data-category="apps"]');
  assert.equal(await page.isVisible('#graphArea'), false);
  await page.close();
});

test('location banner: shown when not allowed, hidden on the re-check after focus once allowed', async () => {
  const page = await openApp(browser.context, '', { location: 'denied' });
  assert.equal(await page.isVisible('#locationBanner'), true);
  await page.evaluate(() => {
    window.__stub.location = 'allowed';
    window.dispatchEvent(new Event('focus'));
  });
  await page.waitForFunction(() => document.getElementById('locationBanner').hidden);

  const hidden = await openApp(browser.context, '', { location: 'allowed' });
  assert.equal(await hidden.isVisible('#locationBanner'), false);
  await hidden.evaluate(() => {
    window.__stub.location = 'denied';
    window.dispatchEvent(new Event('focus'));
  });
  // The re-check runs a second after the focus: look once it has had its time.
  await hidden.waitForTimeout(1500);
  assert.equal(await hidden.isVisible('#locationBanner'), false, 'the re-check never shows the banner');
  await page.close();
  await hidden.close();
});

test('location dialog: texts are escaped, "open" asks for the settings', async () => {
  const title = '<img src=x onerror="window.__injected = 1">Location <b>off</b>';
  const option = '<script>window.__injected = 2</script>Allow & go';
  const page = await openApp(browser.context, '', {
    location: 'denied',
    texts: { 'ui.location_dialog_title': title, 'ui.location_dialog_option_1': option },
  });
  await page.click('#locationEnableButton');
  await page.waitForSelector('.location-dialog');
  assert.equal(await page.textContent('#locationDialogTitle'), title);
  assert.equal(await page.textContent('.location-dialog li'), option);
  assert.equal(await page.$('.location-dialog script'), null);
  assert.equal(await page.$('.location-dialog b'), null);
  assert.equal(await page.locator('.location-dialog img').count(), 1, 'only the picture');
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.ok(await page.$('.location-picture'));
  await page.click('.location-open');
  await page.waitForFunction(() => window.__stub.count('enable_location_services') === 1);
  assert.equal(await page.$('.location-dialog-overlay'), null);
  await page.close();
});

test('incremental update replaces the card in place without a reload', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', {
    store: [notice('a', t - 5, { exemption_allowed: true }), notice('b', t - 6)],
  });
  await page.waitForSelector('#notificationList [data-incident-id="a"] [data-action="show-exemption-form"]');
  const loads = (await requests(page)).length;
  await page.evaluate((ts) => {
    window.__stub.emit('events-response', {
      success: true, has_more: false, error: '', incremental: true,
      events: [{ incident_id: 'a', product_type: 1, event_type: 0, timestamp: ts, message_title: 'Title a',
        message_body: 'Body a', exemption_justification: 'needed for <work>', exemption_justification_max_length: 0,
        exemption_allowed: true, exemption_status: 2, exemption_status_text: 'Exemption Approved',
        exemption_expiry_timestamp: 1767225600 }],
    });
  }, t - 5);
  const card = '#notificationList [data-incident-id="a"]';
  await page.waitForSelector(`${card} .badge-approved`);
  assert.match(await page.textContent(`${card} .justification`), /needed for <work>/);
  assert.match(await page.textContent(`${card} .exemption-expiry`), /Exemption valid until Jan 1, 2026/);
  assert.equal((await requests(page)).length, loads);
  assert.equal(await page.evaluate(() => window.notificationHistory.allLoadedNotifications[0].exemption_status), 2);
  await page.close();
});

test('paging: the first request covers the time range; 20 notices allow a next page, 19 end it', async () => {
  const t = now();
  const twenty = Array.from({ length: 20 }, (_, i) => notice(`n${i}`, t - 100 - i));
  const page = await openApp(browser.context, 'history', { store: twenty });
  const [first] = await requests(page);
  assert.ok(Math.abs(first.maxTimestamp - now()) <= 2);
  assert.equal(first.maxTimestamp - first.minTimestamp, 604800);
  assert.equal((await cards(page)).length, 20);
  assert.equal(await page.evaluate(() => window.notificationHistory.hasMoreData), true);
  await scrollHistory(page);
  await page.waitForFunction(() => window.__stub.count('get_notifications') === 2);
  const second = (await requests(page))[1];
  assert.equal(second.maxTimestamp, t - 120, 'the next page ends one below the oldest loaded timestamp');
  await page.waitForFunction(() => window.notificationHistory.hasMoreData === false);
  const ids = await cards(page);
  assert.equal(ids.length, 20);
  await page.close();

  const nineteen = await openApp(browser.context, 'history', { store: twenty.slice(0, 19) });
  assert.equal(await nineteen.evaluate(() => window.notificationHistory.hasMoreData), false);
  await scrollHistory(nineteen);
  await nineteen.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal((await requests(nineteen)).length, 1);
  await nineteen.close();
});

test('paging through 45 notices sharing one timestamp ends and lists each notice once', async () => {
  const t = now() - 60;
  const store = Array.from({ length: 45 }, (_, i) => notice(`same${i}`, t)).concat([notice('older', t - 5)]);
  const page = await openApp(browser.context, 'history', { store });
  for (let i = 0; i < 5; i++) {
    await scrollHistory(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
  }
  await page.waitForFunction(() => window.notificationHistory.hasMoreData === false);
  const ids = await cards(page);
  assert.equal(new Set(ids).size, ids.length);
  assert.equal(ids.length, 46, 'the page holding one timestamp whole, then the older one below it');
  assert.deepEqual((await requests(page)).slice(1).map((r) => r.maxTimestamp), [t - 1]);
  // Looking for a notice that never comes stops with the paging, not after 20 loads.
  assert.equal(await page.evaluate(() => window.notificationHistory.highlightNotification('missing')), false);
  assert.ok((await requests(page)).length <= 3);
  await page.close();
});

test('a next page adds its cards below the drawn ones, keeping deletions, updates and typed text', async () => {
  const t = now();
  const store = Array.from({ length: 45 }, (_, i) => notice(`p${i}`, t - 10 - i, { exemption_allowed: i === 1 }));
  const page = await openApp(browser.context, 'history', { store });
  const card = (id) => `#notificationList [data-incident-id="${id}"]`;
  await page.evaluate(() => (document.querySelector('[data-incident-id="p3"]').drawnOnce = true));
  await page.click(`${card('p1')} [data-action="show-exemption-form"]`);
  await page.fill(`${card('p1')} textarea`, 'half written');
  await page.click(`${card('p2')} [data-action="delete"]`);
  await page.evaluate((ts) => {
    window.__stub.emit('events-response', {
      success: true, has_more: false, error: '', incremental: true,
      events: [Object.assign({}, window.notificationHistory.allLoadedNotifications.find((n) => n.incident_id === 'p4'),
        { exemption_status: 2, exemption_status_text: 'Exemption Approved', timestamp: ts })],
    });
  }, t - 14);
  await scrollHistory(page);
  await page.waitForFunction(() => document.querySelectorAll('#notificationList .notification-card').length > 19);
  const expected = ['p0', 'p1', ...Array.from({ length: 37 }, (_, i) => `p${i + 3}`)];
  assert.deepEqual(await cards(page), expected, 'each notice once, in order, the deleted one gone');
  assert.equal(await page.evaluate(() => document.querySelector('[data-incident-id="p3"]').drawnOnce), true, 'drawn cards are kept, not drawn again');
  assert.equal(await page.inputValue(`${card('p1')} textarea`), 'half written');
  assert.equal(await page.isVisible(`${card('p4')} .badge-approved`), true);
  assert.equal(await page.textContent('#pageTitle'), '39 notifications');
  // The last page: deleting and highlighting work on appended cards too.
  await scrollHistory(page);
  await page.waitForFunction(() => window.notificationHistory.hasMoreData === false);
  await page.click(`${card('p40')} [data-action="delete"]`);
  assert.equal((await cards(page)).includes('p40'), false);
  assert.equal(await page.evaluate(() => window.notificationHistory.highlightNotification('p44')), true);
  await highlighted(page, 'p44');
  assert.equal(await page.textContent('#pageTitle'), '43 notifications');
  await page.close();
});

test('with a search text, next pages add only the matching notices; a list not as drawn is drawn again', async () => {
  const t = now();
  const store = Array.from({ length: 120 }, (_, i) => notice(`s${i}`, t - 10 - i, { message_title: i % 3 === 0 ? `Disk ${i}` : `Upload ${i}` }));
  const page = await openApp(browser.context, 'history', { store });
  const shown = (n) => page.waitForFunction((x) => document.querySelectorAll('#notificationList .notification-card').length === x, n);
  // A page keeps 7 matches: pages are added until a page's worth is listed.
  await page.fill('#filterQuery', 'disk');
  await shown(20);
  await scrollHistory(page);
  await shown(27);
  // A card put back by hand where the page does not expect it: the next page draws the list anew.
  await page.evaluate(() => {
    const list = document.getElementById('notificationList');
    list.append(list.firstElementChild.cloneNode(true));
  });
  await scrollHistory(page);
  await shown(34);
  for (let i = 0; i < 3 && (await page.evaluate(() => window.notificationHistory.hasMoreData)); i++) {
    await scrollHistory(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  }
  await page.waitForFunction(() => window.notificationHistory.hasMoreData === false);
  assert.deepEqual(await cards(page), Array.from({ length: 40 }, (_, i) => `s${i * 3}`));
  assert.equal(await page.textContent('#pageTitle'), '40 notifications');
  await page.close();
});

test('a search finds matches beyond the loaded pages, looking through at most 20 further pages', async () => {
  const t = now();
  const store = Array.from({ length: 50 }, (_, i) => notice(`u${i}`, t - 10 - i, { message_title: 'Upload blocked' }))
    .concat([notice('d1', t - 100, { message_title: 'Disk full' }), notice('d2', t - 101, { message_body: 'a disk error' })]);
  const page = await openApp(browser.context, 'history', { store });
  const before = (await requests(page)).length;
  await page.fill('#filterQuery', 'disk');
  await page.waitForFunction(() => document.querySelectorAll('#notificationList .notification-card').length === 2);
  assert.deepEqual(await cards(page), ['d1', 'd2']);
  assert.equal(await page.textContent('#pageTitle'), '2 notifications');
  assert.equal(await page.isVisible('#emptyState'), false);
  assert.equal((await requests(page)).length - before, 3);
  await page.close();

  // Nothing found in the first page and 20 further ones: the search stops and shows what it has.
  const many = Array.from({ length: 500 }, (_, i) => notice(`m${i}`, t - 10 - i, { message_title: 'Upload blocked' }))
    .concat([notice('far', t - 1000, { message_title: 'Disk full' })]);
  const far = await openApp(browser.context, 'history', { store: many });
  const start = (await requests(far)).length;
  await far.fill('#filterQuery', 'disk');
  await far.waitForFunction(() => !document.getElementById('emptyState').hidden);
  await far.waitForTimeout(200);
  assert.equal((await requests(far)).length - start, 21);
  assert.equal(await far.textContent('#pageTitle'), '0 notifications');
  await far.close();
});

test('a search typed while a load runs is applied when the load ends', async () => {
  const t = now();
  const store = [notice('a', t - 1, { message_title: 'Disk full' }), notice('b', t - 2, { message_title: 'Upload blocked' })];
  const page = await openApp(browser.context, 'history', { store });
  // The service answers slowly from here on.
  await page.evaluate(() => {
    window.__stub.service = (min, max) => new Promise((r) => setTimeout(() => {
      const events = window.__stub.page(min, max);
      r({ success: true, has_more: events.length >= 20, events, error: '', incremental: false });
    }, 300));
  });
  await page.fill('#filterQuery', 'dis');
  await page.fill('#filterQuery', 'upload');
  await page.waitForFunction(() => {
    const ids = Array.from(document.querySelectorAll('#notificationList .notification-card')).map((e) => e.dataset.incidentId);
    return ids.length === 1 && ids[0] === 'b';
  });
  await page.waitForTimeout(500);
  assert.deepEqual(await cards(page), ['b'], 'the list shows what the field says');
  await page.close();
});

test('Home category lists find notices beyond the first page; quick switches keep only the last', async () => {
  const t = now();
  const dlp = Array.from({ length: 20 }, (_, i) => notice(`dlp${i}`, t - 10 - i));
  const store = dlp.concat([
    notice('cpu', t - 130, { product_type: 3, event_type: 1000 }),
    notice('wifi', t - 140, { product_type: 3, event_type: 1010 }),
  ]);
  const page = await openApp(browser.context, '', { store, features: 1 });
  const home = () => cards(page, 'homeNotificationList');
  await page.waitForFunction(() => document.querySelector('#homeNotificationList [data-incident-id="cpu"]'));
  assert.deepEqual(await home(), ['cpu']);
  assert.equal(await page.textContent('#homeTitle'), '1 notices');

  // Slow answers; device, wifi and internet clicked quickly: only internet's (empty) list stays.
  await page.evaluate(() => {
    window.__stub.service = (min, max) => new Promise((r) => setTimeout(() => {
      const events = window.__stub.page(min, max);
      r({ success: true, has_more: events.length >= 20, events, error: '', incremental: false });
    }, 150));
  });
  await page.click('.category-btn[data-category="wifi"]');
  await page.click('.category-btn[data-category="device"]');
  await page.click('.category-btn[data-category="internet"]');
  await page.waitForTimeout(1200);
  assert.equal(await page.evaluate(() => window.notificationHistory.getSelectedCategory()), 'internet');
  assert.deepEqual(await home(), []);
  assert.equal(await page.textContent('#homeTitle'), '0 notices');
  assert.equal(await page.getAttribute('.category-btn[data-category="internet"]', 'aria-checked'), 'true');
  assert.equal(await page.locator('.category-btn[aria-checked="true"]').count(), 1);
  await page.close();
});

test('search reloads from the first page and keeps notices whose title or body match, ignoring case', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', {
    store: [
      notice('a', t - 1, { message_title: 'Disk almost FULL' }),
      notice('b', t - 2, { message_body: 'the disk is fine' }),
      notice('c', t - 3, { message_title: 'Upload blocked' }),
    ],
  });
  await page.fill('#filterQuery', 'DISK');
  await page.waitForFunction(() => document.querySelectorAll('#notificationList .notification-card').length === 2);
  assert.deepEqual(await cards(page), ['a', 'b']);
  const last = (await requests(page)).at(-1);
  assert.ok(Math.abs(last.maxTimestamp - now()) <= 2, 'the search starts again at the newest page');
  assert.equal(await page.textContent('#pageTitle'), '2 notifications');
  await page.fill('#filterQuery', 'nothing like it');
  await page.waitForFunction(() => !document.getElementById('emptyState').hidden);
  await page.close();
});

test('deletion and clearing act at once, even when the service call fails', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', {
    store: [notice('a', t - 1), notice('b', t - 2), notice('c', t - 3)],
  });
  await page.evaluate(() => {
    window.__stub.failing.delete_notification = 'IPC sender not connected';
    window.__stub.failing.clear_all_notifications = 'IPC sender not connected';
  });
  await page.click('#notificationList [data-incident-id="b"] [data-action="delete"]');
  assert.deepEqual(await cards(page), ['a', 'c']);
  assert.equal(await page.textContent('#pageTitle'), '2 notifications');
  assert.deepEqual(
    await page.evaluate(() => window.__stub.calls.filter((c) => c.cmd === 'delete_notification').map((c) => c.args)),
    [{ incidentId: 'b' }],
  );
  await page.click('#clearAllNotifications');
  assert.deepEqual(await cards(page), []);
  assert.equal(await page.isVisible('#emptyState'), true);
  assert.equal(await page.textContent('#pageTitle'), '0 notifications');
  assert.equal(await page.evaluate(() => window.__stub.count('clear_all_notifications')), 1);
  assert.equal(await page.evaluate(() => window.notificationHistory.allLoadedNotifications.length), 0);
  await page.close();
});

test('exemption form: blank text sends nothing, a failed request shows the translated error', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', {
    store: [notice('a"<x>', t - 1, { exemption_allowed: true, exemption_justification_max_length: 50 })],
  });
  const card = '#notificationList .notification-card';
  await page.click(`${card} [data-action="show-exemption-form"]`);
  // The form (built when first opened) is the card's, with the notice's length limit; closed and
  // opened again it is the same form, emptied.
  assert.deepEqual(
    await page.evaluate(() => {
      const field = document.querySelector('#notificationList textarea');
      return [field.id, field.maxLength, document.querySelector(`label[for="${CSS.escape(field.id)}"]`) !== null,
        field.closest('.exemption-form').id, document.activeElement === field];
    }),
    ['history-exemption-textarea-a"<x>', 50, true, 'history-exemption-form-a"<x>', true],
  );
  await page.fill(`${card} textarea`, 'draft');
  await page.click(`${card} [data-action="hide-exemption-form"]`);
  assert.equal(await page.isVisible(`${card} [data-action="show-exemption-form"]`), true);
  await page.click(`${card} [data-action="show-exemption-form"]`);
  assert.equal(await page.inputValue(`${card} textarea`), '');
  assert.equal(await page.locator(`${card} .exemption-form`).count(), 1);
  await page.fill(`${card} textarea`, '   ');
  assert.equal(await page.isDisabled(`${card} [data-action="submit-exemption"]`), true);
  await page.evaluate(() => document.querySelector('[data-action="submit-exemption"]').click());
  assert.equal(await page.evaluate(() => window.__stub.count('request_exemption')), 0);
  await page.evaluate(() => (window.__stub.failing.request_exemption = 'IPC sender not connected'));
  await page.fill(`${card} textarea`, ' needed ');
  await page.click(`${card} [data-action="submit-exemption"]`);
  await page.waitForSelector('.error-dialog-overlay');
  assert.equal(await page.textContent('.error-dialog-message'), 'The exemption request could not be processed');
  assert.deepEqual(
    await page.evaluate(() => window.__stub.calls.find((c) => c.cmd === 'request_exemption').args),
    { incidentId: 'a"<x>', productType: 1, justification: 'needed' },
  );
  await page.close();
});

test('highlight loads further pages until the notice on the fourth page is found', async () => {
  const t = now();
  const store = Array.from({ length: 70 }, (_, i) => notice(`p${i}`, t - 10 - i));
  const page = await openApp(browser.context, 'history', { store });
  const found = await page.evaluate(() => window.notificationHistory.highlightNotification('p65'));
  assert.equal(found, true);
  assert.equal((await requests(page)).length, 4);
  await highlighted(page, 'p65');
  await page.close();
});

test('a second highlight within 4 s takes the ring from the first card', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', { store: [notice('a', t - 1), notice('b', t - 2)] });
  await page.evaluate(() => window.notificationHistory.highlightNotification('a'));
  await highlighted(page, 'a');
  await page.evaluate(() => window.notificationHistory.highlightNotification('b'));
  await highlighted(page, 'b');
  const ringed = () => page.$$eval('.notification-highlight', (els) => els.map((e) => e.dataset.incidentId));
  assert.deepEqual(await ringed(), ['b']);
  await page.waitForTimeout(4300);
  assert.deepEqual(await ringed(), [], 'the ring ends after 4 s');
  await page.close();
});

test('exemption answers: a success reloads and highlights the incident, a failure shows its error', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', { store: [notice('a', t - 1), notice('b', t - 2)] });
  const loads = (await requests(page)).length;
  await page.evaluate(() => { window.__stub.store[1].exemption_justification = 'for the audit'; window.__stub.store[1].exemption_status = 1; });
  await page.evaluate(() => window.__stub.emit('exemption-response', { success: true, incident_id: 'b', error_message: '' }));
  await highlighted(page, 'b');
  assert.ok((await requests(page)).length > loads, 'the list is loaded again');
  assert.match(await page.textContent('#notificationList [data-incident-id="b"] .justification'), /for the audit/);

  await page.evaluate(() => window.__stub.emit('exemption-response', { success: false, incident_id: 'a', error_message: '<b>Refused</b>' }));
  await page.waitForSelector('.error-dialog-overlay');
  assert.equal(await page.textContent('.error-dialog-message'), '<b>Refused</b>');
  await page.click('.error-dialog-button');
  await page.evaluate(() => window.__stub.emit('exemption-response', { success: false, incident_id: 'a', error_message: '' }));
  await page.waitForSelector('.error-dialog-overlay');
  assert.equal(await page.textContent('.error-dialog-message'), 'The exemption request could not be processed');
  await page.close();
});

test('a new notice reloads the visible list', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', { store: [notice('a', t - 5)] });
  await page.evaluate(() => window.__stub.store.push(Object.assign({}, window.__stub.store[0], { incident_id: 'new', timestamp: Math.floor(Date.now() / 1000) })));
  await page.evaluate(() => window.__stub.emit('show-alert', { incident_id: 'new' }));
  await page.waitForFunction(() => document.querySelector('#notificationList [data-incident-id="new"]'));
  assert.deepEqual(await cards(page), ['new', 'a']);
  await page.close();
});

test('History exemption form: after a failed request "submit" comes back after 5 s only with text', async () => {
  const t = now();
  const page = await openApp(browser.context, 'history', { store: [notice('a', t - 1, { exemption_allowed: true })] },
    (p) => p.clock.install());
  const card = '#notificationList [data-incident-id="a"]';
  await page.click(`${card} [data-action="show-exemption-form"]`);
  await page.evaluate(() => (window.__stub.failing.request_exemption = 'IPC sender not connected'));
  await page.fill(`${card} textarea`, 'needed');
  // From here page time moves only as the test runs it: the 5 s are counted from the click,
  // however long the machine takes to get to the checks below.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10000));
  await page.click(`${card} [data-action="submit-exemption"]`);
  await page.waitForSelector('.error-dialog-overlay');
  const disabled = () => page.isDisabled(`${card} [data-action="submit-exemption"]`);
  assert.equal(await disabled(), true);
  await page.clock.runFor(4900);
  assert.equal(await disabled(), true);
  await page.clock.runFor(200);
  assert.equal(await disabled(), false);
  // With the field emptied meanwhile it stays off.
  await page.click('.error-dialog-button');
  await page.click(`${card} [data-action="submit-exemption"]`);
  await page.fill(`${card} textarea`, '  ');
  await page.clock.runFor(5100);
  assert.equal(await disabled(), true);
  await page.close();
});

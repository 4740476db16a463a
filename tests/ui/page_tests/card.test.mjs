// Page logic of the shared toolkit and the pop-up card in headless Chromium, with a stand-in for
// the shell's page API.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, callsOf, clearCalls, emit } from './harness.mjs';


function alert(fields = {}) {
  return {
    incident_id: 'inc-1', product_type: 2, exemption_update_notification: false, company_name: 'Acme',
    logo_path: '', theme_color: '', message_title: 'Upload blocked', message_body: 'A file was blocked.',
    icon_path: '', popup_placement: 2, exemption_allowed: false, feedback_max_length: 0,
    auto_dismiss_enabled: false, auto_dismiss_seconds: 0, ...fields,
  };
}

async function withCard(options, fn) {
  const { page, context } = await openPage('notification.html', options);
  try {
    await fn(page);
    assert.deepEqual(page.__errors, [], 'uncaught page errors');
  } finally {
    await context.close();
  }
}

const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Each test has a browser of its own; a few run at once.
describe('pages', { concurrency: 4 }, () => {
test('toolkit: escaping, translation fallback, list requests and logging', async () => {
  await withCard({}, async (page) => {
    const escaped = await page.evaluate(() => [
      window.utils.escapeHtml(`<b class="x">Tom's & "Jerry"</b> &amp;`),
      window.utils.escapeHtml(123),
      window.utils.escapeHtml(null),
      window.utils.escapeHtml(undefined),
    ]);
    assert.deepEqual(escaped, [
      '&lt;b class=&quot;x&quot;&gt;Tom&#39;s &amp; &quot;Jerry&quot;&lt;/b&gt; &amp;amp;', '123', '', '']);

    assert.equal(await page.evaluate(() => window.utils.translate('ui.ok_button')), 'T(ui.ok_button)');
    await page.evaluate(() => { window.__stub.failing.translate = 'IPC sender not connected'; });
    assert.equal(await page.evaluate(() => window.utils.translate('ui.ok_button', { n: '1' })), 'ui.ok_button');
    assert.equal(await page.evaluate(() => window.utils.convertFileSrc('')), '');
    assert.equal(await page.evaluate(() => window.utils.convertFileSrc('/a b.png')), 'asset://localhost/%2Fa%20b.png');

    // A second list request supersedes the first; a failed one leaves no pending request.
    const outcome = await page.evaluate(async () => {
      const first = window.utils.getNotifications({ min_timestamp: 5 }).catch((e) => 'rejected:' + e.message);
      const second = window.utils.getNotifications();
      window.pendingNotificationRequest.resolve(['x']);
      const r = [await first, await second];
      window.__stub.failing.get_notifications = 'IPC sender not connected';
      const failed = await window.utils.getNotifications().catch((e) => 'failed:' + e);
      return [...r, failed, window.pendingNotificationRequest];
    });
    assert.deepEqual(outcome, ['rejected:superseded', ['x'], 'failed:IPC sender not connected', null]);
    const lists = (await callsOf(page, 'get_notifications')).map((c) => c.args);
    assert.deepEqual(lists[0], { minTimestamp: 5, maxTimestamp: null });
    assert.deepEqual(lists[1], { minTimestamp: 0, maxTimestamp: null });

    await clearCalls(page);
    await page.evaluate(() => {
      window.__stub.failing.log_from_frontend = 'down';
      window.utils.logger.warn({ toString: () => 'disk low' }, 'history');
      window.utils.logger.log('plain');
    });
    await page.clock.runFor(10);
    assert.deepEqual((await callsOf(page, 'log_from_frontend')).map((c) => c.args), [
      { level: 'warn', message: 'disk low', context: 'history' },
      { level: 'info', message: 'plain', context: null },
    ]);
    assert.equal(await page.evaluate(() => window.utils.getLoggerCtx() === window.utils.logger), true);

    // A script's logger marks each record with the script's name; any failure reads as a text.
    await clearCalls(page);
    await page.evaluate(() => window.utils.loggerFor('tabs').error('tab failed'));
    await page.clock.runFor(10);
    assert.deepEqual((await callsOf(page, 'log_from_frontend')).map((c) => c.args), [
      { level: 'error', message: 'tab failed', context: 'tabs' },
    ]);
    assert.deepEqual(
      await page.evaluate(() => [new Error('boom'), 'IPC sender not connected', null, undefined, new Error(''), 42].map((e) => window.utils.errorText(e))),
      ['boom', 'IPC sender not connected', 'unknown error', 'unknown error', 'Error', '42'],
    );
  });
});

test('toolkit without the page API: keys come back, lists reject, logs stay in the console', async () => {
  await withCard({ apiPresent: false }, async (page) => {
    const r = await page.evaluate(async () => [
      window.utils.invoke === undefined,
      await window.utils.translate('ui.dismiss_button'),
      await window.utils.getNotifications().then(() => 'resolved', () => 'rejected'),
      window.pendingNotificationRequest,
      (window.utils.logger.error('no bridge'), 'logged'),
      window.utils.convertFileSrc('/x.png'),
    ]);
    assert.deepEqual(r, [true, 'ui.dismiss_button', 'rejected', null, 'logged', '/x.png']);
    assert.equal(await page.evaluate(() => window.utils.formatAbsoluteDateTime(1767225600)).then((s) => /Jan 1, 2026|Dec 31, 2025/.test(s)), true);
    // A time that is not one reads as before instead of failing the whole list it is drawn in.
    assert.deepEqual(
      await page.evaluate(() => [window.utils.formatDate('soon'), window.utils.formatAbsoluteDateTime(undefined)]),
      ['Invalid Date', 'Invalid Date'],
    );
  });
});

test('card: texts are inserted as text, never as markup', async () => {
  await withCard({}, async (page) => {
    const hostile = '<img src=x onerror="window.__owned=1">&amp;';
    await emit(page, 'show-alert', alert({ message_title: hostile, message_body: hostile, company_name: hostile }));
    assert.equal(await text(page, 'message-title'), hostile);
    assert.equal(await text(page, 'message-body'), hostile);
    assert.equal(await text(page, 'company-name'), hostile);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#card img:not(.brand-icon):not(.event-icon)').length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });
});

test('card: button sets and labels per kind of notice', async () => {
  const cases = [
    { name: 'monitoring', fields: { product_type: 3 }, review: true, send: false, justification: false, closePrimary: true, close: 'T(ui.dismiss_button)' },
    { name: 'plain DLP', fields: {}, review: false, send: false, justification: false, closePrimary: true, close: 'T(ui.acknowledge_and_close_button)' },
    { name: 'exemption allowed', fields: { exemption_allowed: true }, review: false, send: true, justification: true, closePrimary: false, close: 'T(ui.dismiss_button)' },
    { name: 'exemption update', fields: { exemption_allowed: true, exemption_update_notification: true }, review: true, send: false, justification: false, closePrimary: true, close: 'T(ui.dismiss_button)' },
  ];
  await withCard({}, async (page) => {
    for (const c of cases) {
      await emit(page, 'show-alert', alert(c.fields));
      const got = {
        review: await visible(page, 'btn-review'),
        send: await visible(page, 'btn-send'),
        justification: await visible(page, 'justification'),
        closePrimary: await page.evaluate(() => document.getElementById('btn-close').classList.contains('btn-primary')),
        close: await text(page, 'btn-close'),
      };
      const { name, fields, ...want } = c;
      assert.deepEqual(got, want, name);
      if (c.review) assert.equal(await text(page, 'btn-review'), 'T(ui.review_in_lumetra)');
      await page.click('#close-x');
      await page.clock.runFor(50);
    }
  });
  // Empty translations fall back to the built-in labels.
  await withCard({ emptyTranslations: true }, async (page) => {
    await emit(page, 'show-alert', alert({ exemption_allowed: true }));
    assert.equal(await text(page, 'btn-send'), 'Request Exemption');
    assert.equal(await page.getAttribute('#justification', 'placeholder'), 'Enter business justification...');
  });
});

test('card: each label is asked for once, a failed answer again next time', async () => {
  const asked = async (page, key) => (await callsOf(page, 'translate')).filter((c) => c.args.textId === key).length;
  await withCard({}, async (page) => {
    // Asked for while the page waits for its first notice; a card then only logs it.
    await page.clock.runFor(10);
    assert.equal(await asked(page, 'ui.dismiss_button'), 1);
    for (const id of ['a', 'b']) {
      await emit(page, 'show-alert', alert({ incident_id: id, product_type: 3 }));
      assert.equal(await text(page, 'btn-close'), 'T(ui.dismiss_button)');
      await page.click('#close-x');
      await page.clock.runFor(50);
    }
    assert.equal(await asked(page, 'ui.dismiss_button'), 1);
    const logged = (await callsOf(page, 'log_from_frontend')).filter((c) => c.args.message === 'Translating ui.dismiss_button');
    assert.equal(logged.length, 2);
  });
  // The program could not answer: the key shows, and the next card asks again.
  await withCard({ failing: { translate: 'IPC sender not connected' } }, async (page) => {
    await emit(page, 'show-alert', alert());
    assert.equal(await text(page, 'btn-close'), 'ui.acknowledge_and_close_button');
    await page.click('#close-x');
    await page.evaluate(() => { delete window.__stub.failing.translate; });
    await emit(page, 'show-alert', alert());
    assert.equal(await text(page, 'btn-close'), 'T(ui.acknowledge_and_close_button)');
  });
});

test('card: stacking, replacement, counter and the tray call', async () => {
  await withCard({}, async (page) => {
    // A card that stays is open: further notices are counted, not shown.
    await emit(page, 'show-alert', alert({ incident_id: 'a' }));
    await clearCalls(page);
    await emit(page, 'show-alert', alert({ incident_id: 'b', message_title: 'second', auto_dismiss_enabled: true, auto_dismiss_seconds: 5 }));
    assert.equal(await text(page, 'message-title'), 'Upload blocked');
    assert.equal(await text(page, 'counter'), 'T(ui.more_notifications_singular)');
    assert.deepEqual((await callsOf(page, 'update_tray_icon')).map((c) => c.args), [{ useAlertIcon: true }]);
    await emit(page, 'show-alert', alert({ incident_id: 'c' }));
    assert.equal(await text(page, 'counter'), 'T(ui.more_notifications_plural|{"count":"2"})');
    assert.equal((await callsOf(page, 'update_tray_icon')).length, 1, 'the tray switches once');
    await page.click('#btn-close');
    await page.clock.runFor(50);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);

    // A self-dismissing card gives way to one that stays; the replaced one is counted.
    await emit(page, 'show-alert', alert({ incident_id: 'd', message_title: 'auto', auto_dismiss_enabled: true, auto_dismiss_seconds: 5 }));
    assert.equal(await visible(page, 'counter'), false);
    await clearCalls(page);
    await emit(page, 'show-alert', alert({ incident_id: 'e', message_title: 'stays' }));
    assert.equal(await text(page, 'message-title'), 'stays');
    assert.equal(await text(page, 'counter'), 'T(ui.more_notifications_singular)');
    assert.equal((await callsOf(page, 'update_tray_icon')).length, 1);
    // The replaced card's timer no longer closes anything.
    await page.clock.runFor(6000);
    assert.equal((await callsOf(page, 'handle_close')).length, 0);
    assert.equal(await text(page, 'message-title'), 'stays');
    await page.click('#btn-close');

    // Two self-dismissing notices: the second is counted; the first closes after its own time.
    await emit(page, 'show-alert', alert({ incident_id: 'f', message_title: 'first', auto_dismiss_enabled: true, auto_dismiss_seconds: 3 }));
    await emit(page, 'show-alert', alert({ incident_id: 'g', message_title: 'second', auto_dismiss_enabled: true, auto_dismiss_seconds: 3 }));
    assert.equal(await text(page, 'message-title'), 'first');
    assert.equal(await visible(page, 'counter'), true);
    await clearCalls(page);
    await page.clock.runFor(3000);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);
    // Counter reset with the card: the next notice opens normally.
    await emit(page, 'show-alert', alert({ incident_id: 'h' }));
    assert.equal(await visible(page, 'counter'), false);
  });
});

test('card: colours from the brand profile and the system theme', async () => {
  await withCard({}, async (page) => {
    const vars = () => page.evaluate(() => {
      const s = document.documentElement.style;
      return ['--card-bg-color', '--input-bg', '--input-border', '--close-btn-bg', '--action-btn-bg', '--accent-color']
        .map((v) => s.getPropertyValue(v).trim());
    });
    assert.deepEqual(await vars(), ['rgba(255, 255, 255, 0.95)', 'rgba(255, 255, 255, 0.1)', 'rgba(0, 0, 0, 0.1)',
      'rgba(0, 0, 0, 0.1)', 'rgba(0, 0, 0, 0.05)', '#0078d4']);
    await emit(page, 'show-alert', alert({ theme_color: '#1976D2' }));
    assert.deepEqual(await vars(), ['rgba(232, 241, 251, 0.95)', 'rgba(25, 118, 210, 0.06)', 'rgba(25, 118, 210, 0.18)',
      'rgba(25, 118, 210, 0.10)', 'rgba(25, 118, 210, 0.06)', '#1976D2']);
    assert.equal(await page.evaluate(() => window.notification.createTintedBackground('000000')), 'rgba(230, 230, 230, 0.95)');
    await page.click('#btn-close');
    // A colour that is not six hex digits keeps the system values; the accent takes the text.
    await emit(page, 'show-alert', alert({ theme_color: 'teal' }));
    const bad = await vars();
    assert.equal(bad[0], 'rgba(255, 255, 255, 0.95)');
    assert.equal(bad[5], 'teal');
    await page.click('#btn-close');

    // A theme colour that is no colour is not used at all, loads nothing, and leaves no trace of
    // the previous card's colour: the card takes the theme's values.
    const fetched = [];
    page.on('request', (r) => fetched.push(r.url()));
    await emit(page, 'show-alert', alert({ theme_color: '#1976D2', auto_dismiss_enabled: true, auto_dismiss_seconds: 60 }));
    await page.click('#btn-close');
    await emit(page, 'show-alert', alert({ theme_color: 'url(http://quenlow.test/brand.png)', exemption_allowed: true,
      auto_dismiss_enabled: true, auto_dismiss_seconds: 60 }));
    assert.deepEqual(await vars(), ['rgba(255, 255, 255, 0.95)', 'rgba(255, 255, 255, 0.1)', 'rgba(0, 0, 0, 0.1)',
      'rgba(0, 0, 0, 0.1)', 'rgba(0, 0, 0, 0.05)', '#0078d4']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('progress')).backgroundColor), 'rgb(0, 120, 212)');
    await page.clock.runFor(100);
    await page.waitForTimeout(200);
    assert.deepEqual(fetched.filter((u) => u.includes('brand.png')), []);
  });
});

test('card: a self-dismissing card still dismisses when its window steps fail', async () => {
  await withCard({}, async (page) => {
    const logged = async (text) => (await callsOf(page, 'log_from_frontend')).some((c) => c.args.message === text);
    // Sizing fails: the card is shown anyway and closes after its time.
    await page.evaluate(() => { window.__stub.failing['win.setSize'] = 'no size'; });
    await emit(page, 'show-alert', alert({ auto_dismiss_enabled: true, auto_dismiss_seconds: 3 }));
    assert.equal(await logged('Error resizing/positioning window: no size'), true);
    await page.clock.runFor(3000);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);

    // No window at all: not shown, not reported as shown, and still gone after its time, so the
    // next notice is shown rather than counted.
    await clearCalls(page);
    await page.evaluate(() => { window.__stub.noWindow = true; });
    await emit(page, 'show-alert', alert({ auto_dismiss_enabled: true, auto_dismiss_seconds: 3 }));
    assert.equal(await logged('Could not get current window reference'), true);
    assert.equal(await logged('Alert displayed successfully'), false);
    await page.clock.runFor(3000);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);
    await page.evaluate(() => { window.__stub.noWindow = false; delete window.__stub.failing['win.setSize']; });
    await emit(page, 'show-alert', alert({ message_title: 'Next one' }));
    assert.equal(await text(page, 'message-title'), 'Next one');
    assert.equal(await visible(page, 'counter'), false);
  });
});

test('card: progress bar and auto-dismiss timer start once the window shows', async () => {
  await withCard({}, async (page) => {
    await emit(page, 'show-alert', alert({ auto_dismiss_enabled: true, auto_dismiss_seconds: 5 }), 5);
    assert.equal(await visible(page, 'progress'), true);
    await page.clock.runFor(200);
    const bar = await page.evaluate(() => [document.getElementById('progress').style.transition, document.getElementById('progress').style.width]);
    assert.deepEqual(bar, ['width 5s linear', '100%']);
    const order = (await callsOf(page)).map((c) => c.cmd).filter((c) => ['force_focus_window', 'win.show', 'win.setFocus'].includes(c));
    assert.deepEqual(order, ['force_focus_window', 'win.show', 'win.setFocus']);
    await page.clock.runFor(4600);
    assert.equal((await callsOf(page, 'handle_close')).length, 0);
    await page.clock.runFor(400);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);

    // Enabled with 0 seconds: no bar, and the card stays.
    await clearCalls(page);
    await emit(page, 'show-alert', alert({ auto_dismiss_enabled: true, auto_dismiss_seconds: 0 }));
    assert.equal(await visible(page, 'progress'), false);
    await page.clock.runFor(60000);
    assert.equal((await callsOf(page, 'handle_close')).length, 0);
  });
});

test('card: size, place and set-up go out together before the window shows; a failed resize still shows it', async () => {
  const cmds = async (page) => (await callsOf(page)).map((c) => c.cmd).filter((c) => c !== 'log_from_frontend' && c !== 'translate');
  await withCard({}, async (page) => {
    await clearCalls(page);
    await page.evaluate(() => { window.__stub.holding = true; });
    await emit(page, 'show-alert', alert({ popup_placement: 2 }), 5);
    // The work area is read while the layout settles; the rest waits for it.
    assert.deepEqual(await cmds(page), ['win.currentMonitor']);
    await page.evaluate(() => window.__stub.release());
    await page.clock.runFor(20);
    // None of the three waited for the answer to the one before; the window is not shown yet.
    assert.deepEqual(await cmds(page), ['win.currentMonitor', 'win.setSize', 'win.setPosition', 'force_focus_window']);
    await page.evaluate(() => window.__stub.release());
    await page.clock.runFor(5);
    assert.deepEqual((await cmds(page)).slice(4), ['win.show', 'win.setFocus']);
    await page.evaluate(() => { window.__stub.holding = false; window.__stub.release(); });
    await page.clock.runFor(5);
    assert.equal((await callsOf(page, 'log_from_frontend')).some((c) => c.args.message === 'Window shown and focused'), true);
  });
  await withCard({ failing: { 'win.setSize': 'no such window size' } }, async (page) => {
    await emit(page, 'show-alert', alert({ popup_placement: 2 }));
    const messages = (await callsOf(page, 'log_from_frontend')).map((c) => c.args.message);
    assert.ok(messages.includes('Error resizing/positioning window: no such window size'), messages.join('\n'));
    const order = (await cmds(page)).filter((c) => ['force_focus_window', 'win.show', 'win.setFocus'].includes(c));
    assert.deepEqual(order.slice(0, 3), ['force_focus_window', 'win.show', 'win.setFocus']);
  });
});

test('card: the exemption flow, its limits and the re-enable after 5 seconds', async () => {
  await withCard({}, async (page) => {
    await emit(page, 'show-alert', alert({ incident_id: 'inc-9', product_type: 1, exemption_allowed: true, feedback_max_length: 10 }));
    const sendDisabled = () => page.evaluate(() => document.getElementById('btn-send').disabled);
    await page.fill('#justification', '   ');
    assert.equal(await sendDisabled(), true);
    assert.equal(await page.getAttribute('#justification', 'maxlength'), '10');
    await page.fill('#justification', '  needed ');
    assert.equal(await sendDisabled(), false);

    // The request fails to reach the program: "send" comes back after 5 s.
    await page.evaluate(() => { window.__stub.failing.request_exemption = 'IPC sender not connected'; });
    await page.click('#btn-send');
    await page.clock.runFor(10);
    assert.deepEqual((await callsOf(page, 'request_exemption')).map((c) => c.args),
      [{ incidentId: 'inc-9', productType: 1, justification: 'needed' }]);
    assert.equal(await sendDisabled(), true);
    await page.clock.runFor(4900);
    assert.equal(await sendDisabled(), true);
    await page.clock.runFor(200);
    assert.equal(await sendDisabled(), false);

    // A failed request's re-enable belongs to its own card: a card that took its place meanwhile
    // keeps "send" disabled until text is typed there.
    await page.click('#btn-send');
    await page.clock.runFor(10);
    await page.click('#btn-close');
    await emit(page, 'show-alert', alert({ incident_id: 'inc-12', product_type: 1, exemption_allowed: true }));
    await page.clock.runFor(5100);
    assert.equal(await sendDisabled(), true, 'the other card\'s "send" came on');
    await page.click('#btn-close');
    await emit(page, 'show-alert', alert({ incident_id: 'inc-9', product_type: 1, exemption_allowed: true, feedback_max_length: 10 }));
    await page.fill('#justification', '  needed ');

    // Ctrl+Enter sends; an answer for another incident leaves the card alone.
    await page.evaluate(() => { delete window.__stub.failing.request_exemption; });
    await page.focus('#justification');
    await page.keyboard.press('Control+Enter');
    await page.clock.runFor(10);
    assert.equal((await callsOf(page, 'request_exemption')).length, 3);
    await clearCalls(page);
    await emit(page, 'exemption-response', { success: false, incident_id: 'other', error_message: 'nope' });
    assert.equal(await page.locator('.error-dialog-overlay').count(), 0);
    assert.equal((await callsOf(page, 'handle_close')).length, 0);

    // A negative answer for this card shows the error as text, then closes the card.
    await emit(page, 'exemption-response', { success: false, incident_id: 'inc-9', error_message: '<i>Refused</i>' });
    assert.equal(await page.locator('.error-dialog-overlay').count(), 1);
    assert.equal(await page.textContent('.error-dialog-message'), '<i>Refused</i>');
    assert.equal(await page.textContent('.error-dialog-button'), 'T(ui.ok_button)');
    assert.equal((await callsOf(page, 'handle_close')).length, 0, 'closed before the dialog was dismissed');
    await page.click('.error-dialog-button');
    await page.clock.runFor(10);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);

    // An empty error text falls back to the translated failure text.
    await emit(page, 'show-alert', alert({ incident_id: 'inc-10', exemption_allowed: true }));
    await emit(page, 'exemption-response', { success: false, incident_id: 'inc-10', error_message: '' });
    assert.equal(await page.textContent('.error-dialog-message'), 'T(errors.exemption_processing_failed)');
    // A new notice removes the leftover dialog.
    await emit(page, 'show-alert', alert({ incident_id: 'inc-11' }));
    assert.equal(await page.locator('.error-dialog-overlay').count(), 0);
  });
});

test('card: keyboard focus stays in the card; Escape closes it', async () => {
  await withCard({}, async (page) => {
    await emit(page, 'show-alert', alert({ exemption_allowed: true }));
    const active = () => page.evaluate(() => document.activeElement.id);
    assert.equal(await active(), 'card');
    await page.focus('#btn-close');  // the last enabled control ("send" is disabled)
    await page.keyboard.press('Tab');
    assert.equal(await active(), 'close-x');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(), 'btn-close');
    await page.keyboard.press('Escape');
    await page.clock.runFor(10);
    assert.equal((await callsOf(page, 'handle_close')).length, 1);
  });
});

test('card: window sized and placed in physical pixels with the margins', async () => {
  for (const [dpr, placement] of [[2, 2], [2, 3], [1, 1]]) {
    const monitor = { position: { x: 0, y: 0 }, size: { width: 3000, height: 2000 },
      workArea: { position: { x: 100, y: 50 }, size: { width: 2800, height: 1900 } } };
    await withCard({ dpr, monitor }, async (page) => {
      await emit(page, 'show-alert', alert({ popup_placement: placement }));
      const sizes = (await callsOf(page, 'win.setSize')).map((c) => c.args);
      const size = sizes[sizes.length - 1];
      const card = await page.evaluate(() => { const r = document.getElementById('card').getBoundingClientRect(); return [r.width, r.height]; });
      assert.deepEqual(size, { width: Math.ceil(card[0] * dpr), height: Math.ceil(card[1] * dpr) });
      assert.equal(card[0], 480);
      const margin = 20 * dpr;
      const pos = (await callsOf(page, 'win.setPosition')).map((c) => c.args);
      if (placement === 1) {
        assert.equal((await callsOf(page, 'win.center')).length, 1);
        assert.equal(pos.length, 0);
      } else {
        const y = placement === 2 ? 50 + margin : 50 + 1900 - size.height - margin;
        assert.deepEqual(pos, [{ x: 100 + 2800 - size.width - margin, y }]);
      }
    });
  }
  // A small work area caps the card: the window fits inside it less the margins.
  const small = { position: { x: 0, y: 0 }, size: { width: 600, height: 300 },
    workArea: { position: { x: 0, y: 0 }, size: { width: 600, height: 300 } } };
  await withCard({ dpr: 2, monitor: small }, async (page) => {
    await emit(page, 'show-alert', alert({ exemption_allowed: true, message_body: 'long text '.repeat(200) }));
    const sizes = (await callsOf(page, 'win.setSize')).map((c) => c.args);
    const size = sizes[sizes.length - 1];
    assert.ok(size.width <= 600 - 80 && size.height <= 300 - 80, JSON.stringify(size));
    assert.equal(await visible(page, 'btn-send'), true);
  });
});
});

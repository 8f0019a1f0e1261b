'use strict';
// The script's foundation with a scripted bridge: the bridge call and its error texts, the
// toast's timing, the dialog host, the confirmation dialog and the two text helpers.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { openFakePage, ok, failure } = require('./support/fake_bridge');
const DATE_TABLE = require('./support/fmtdate_cases.json');

// 3 June 2025, 10:00 in Zurich (summer time, UTC+2).
const NOW = new Date(DATE_TABLE.now);

const chrome = browserPerFile();

async function fakePage(handler, options) {
  const opened = await openFakePage(chrome.browser, handler || (() => ok({ hasStore: false, unlocked: false })), options);
  test.after(() => opened.context.close());
  return opened;
}

function assertOnlyPageFiles(requests) {
  assert.deepEqual(requests.refused, []);
}

test('the start-up status query goes through api_call with a null body', async () => {
  const { page, calls, requests } = await fakePage();
  await page.waitForFunction(() => document.getElementById('ul-hint').textContent !== '');
  assert.deepEqual(calls[0], { cmd: 'api_call', args: { method: 'GET', path: '/api/status', body: null } });
  assert.equal(calls.length, 1);
  assertOnlyPageFiles(requests);
});

test('a failed request carries the error text, else the error message, else "Fehler"', async () => {
  const errors = {
    '/api/text': 'locked',
    '/api/empty-text': '',
    '/api/message': { message: 'Netzwerk weg' },
    '/api/empty-message': { throwEmpty: true },
    '/api/object': { code: 7 },
    '/api/number': 5,
    '/api/null': null,
  };
  const { page } = await fakePage((cmd, args) => {
    if (args.path in errors) return failure(errors[args.path]);
    return ok({ hasStore: false });
  });
  const messages = await page.evaluate(async (paths) => {
    const out = {};
    for (const p of paths) out[p] = await api('GET', p).then(() => 'no failure', (e) => e.message);
    return out;
  }, Object.keys(errors));
  assert.deepEqual(messages, {
    '/api/text': 'locked',
    '/api/empty-text': '',
    '/api/message': 'Netzwerk weg',
    '/api/empty-message': 'Fehler',
    '/api/object': 'Fehler',
    '/api/number': 'Fehler',
    '/api/null': 'Fehler',
  });
});

test('api passes bodies through and answers the value as it came', async () => {
  const { page, calls } = await fakePage((cmd, args) => ok({ echo: args }));
  const answer = await page.evaluate(() => api('POST', '/api/x', { a: [1, 'ü'] }));
  assert.deepEqual(answer, { echo: { method: 'POST', path: '/api/x', body: { a: [1, 'ü'] } } });
  await page.evaluate(() => api('DELETE', '/api/y', undefined));
  assert.deepEqual(calls.at(-1).args, { method: 'DELETE', path: '/api/y', body: null });
});

test('a second toast replaces the first and stays 2600 ms after its own call', async () => {
  const { page } = await fakePage(undefined, { clock: NOW });
  const toastState = () => page.evaluate(() => ({ text: $('toast').textContent, hidden: $('toast').classList.contains('hidden') }));
  assert.equal((await toastState()).hidden, true);
  await page.evaluate(() => toast('<b>eins</b>'));
  assert.deepEqual(await toastState(), { text: '<b>eins</b>', hidden: false });
  assert.equal(await page.evaluate(() => $('toast').children.length), 0);
  await page.clock.runFor(1000);
  await page.evaluate(() => toast('zwei'));
  await page.clock.runFor(2000);
  assert.deepEqual(await toastState(), { text: 'zwei', hidden: false });
  await page.clock.runFor(599);
  assert.equal((await toastState()).hidden, false);
  await page.clock.runFor(1);
  assert.equal((await toastState()).hidden, true);
});

test('a dialog closes on its backdrop only, and a toast lies above it', async () => {
  const { page } = await fakePage();
  await page.evaluate(() => {
    window.box = overlay('<p id="inside">Inhalt</p>');
  });
  await page.click('#inside');
  assert.equal(await page.evaluate(() => window.box.isConnected), true);
  assert.equal(await page.evaluate(() => document.body.lastElementChild === window.box), true);
  await page.evaluate(() => toast('über allem'));
  const topmost = await page.evaluate(() => {
    const t = $('toast').getBoundingClientRect();
    return document.elementFromPoint(t.x + t.width / 2, t.y + t.height / 2).id;
  });
  assert.equal(topmost, 'toast');
  // A drag from inside the box that ends on the backdrop keeps the dialog.
  const inside = await page.locator('#inside').boundingBox();
  await page.mouse.move(inside.x + 2, inside.y + 2);
  await page.mouse.down();
  await page.mouse.move(5, 5);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => window.box.isConnected), true);
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => window.box.isConnected), false);
});

test('the confirmation dialog answers once, false on cancel and backdrop', async () => {
  const { page } = await fakePage();
  const start = (message, okText) =>
    page.evaluate(([m, o]) => {
      window.answers = [];
      confirmDialog(m, o).then((v) => window.answers.push(v));
    }, [message, okText]);
  const answers = () => page.evaluate(() => window.answers);

  await start('Sicher?\nZweite <Zeile>');
  const paragraph = await page.evaluate(() => document.querySelector('.overlay p').innerHTML);
  assert.equal(paragraph, 'Sicher?<br>Zweite &lt;Zeile&gt;');
  assert.equal(await page.textContent('#cd-yes'), 'Löschen');
  await page.dblclick('#cd-yes');
  await page.waitForFunction(() => window.answers.length > 0);
  assert.deepEqual(await answers(), [true]);
  assert.equal(await page.locator('.overlay').count(), 0);

  await start('Weg?', 'Entfernen');
  assert.equal(await page.textContent('#cd-yes'), 'Entfernen');
  await page.click('#cd-no');
  await page.waitForFunction(() => window.answers.length > 0);
  assert.deepEqual(await answers(), [false]);

  await start('Weg?', '"><b>x</b>');
  assert.equal(await page.textContent('#cd-yes'), '"><b>x</b>');
  await page.mouse.click(5, 5);
  await page.waitForFunction(() => window.answers.length > 0);
  assert.deepEqual(await answers(), [false]);
  assert.equal(await page.locator('.overlay').count(), 0);

  // Two open confirmations answer each for itself.
  const both = await page.evaluate(async () => {
    const first = confirmDialog('eins');
    const second = confirmDialog('zwei');
    const boxes = document.querySelectorAll('.overlay');
    boxes[1].querySelector('#cd-yes').click();
    boxes[0].querySelector('#cd-no').click();
    return [await first, await second];
  });
  assert.deepEqual(both, [false, true]);
});

test('esc table', async () => {
  const { page } = await fakePage();
  const cases = [
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['a < b & "c" > d', 'a &lt; b &amp; &quot;c&quot; &gt; d'],
    ["l'apostrophe", "l'apostrophe"],
    ['&amp;', '&amp;amp;'],
    ['"><img src=x onerror=alert(1)>', '&quot;&gt;&lt;img src=x onerror=alert(1)&gt;'],
    [0, '0'],
    [42, '42'],
  ];
  const got = await page.evaluate((inputs) => inputs.map((v) => esc(v === '__undefined__' ? undefined : v)), cases.map(([v]) => (v === undefined ? '__undefined__' : v)));
  assert.deepEqual(got, cases.map(([, want]) => want));
});

test('fmtDate table', async () => {
  const { page } = await fakePage(undefined, { clock: NOW });
  const { cases } = DATE_TABLE;
  const got = await page.evaluate((inputs) => inputs.map((v) => fmtDate(v)), cases.map(([v]) => v));
  assert.deepEqual(
    cases.map(([input], i) => [input, got[i]]),
    cases.map(([input, want]) => [input, want])
  );
  // The same forms as the engine's own "de-CH" formats.
  const intl = await page.evaluate(() => {
    const time = new Intl.DateTimeFormat('de-CH', { hour: '2-digit', minute: '2-digit' });
    const day = new Intl.DateTimeFormat('de-CH', { day: '2-digit', month: '2-digit', year: '2-digit' });
    const today = new Date(2025, 5, 3, 0, 7);
    const other = new Date(2009, 0, 9, 23, 59);
    return [fmtDate(today.toISOString()) === time.format(today), fmtDate(other.toISOString()) === day.format(other)];
  });
  assert.deepEqual(intl, [true, true]);
});

'use strict';
// Dialogs and the keyboard: every dialog opened by its button takes what is typed right after
// the click (its first text field, else its box), nothing behind an open dialog takes the focus
// or a key, stacked dialogs hand the keyboard down as they close; and the side column keeps an
// account's unread badge whole beside a label too long for it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile, outputPath } = require('./support/browser');
const { openFakePage, ok } = require('./support/fake_bridge');
const { scenario, prepareStore, unlockPage } = require('./support/scenario');
const dc = require('./support/dovecot');

const chrome = browserPerFile();

const PASS = 'dialog-pass';
const TYPED = 'Hallo Welt';
const SUBJECT = 'Besprechung Montag';

// Where the keyboard is: the dialogs open, whether the focus lies in the topmost one (or, with
// none open, anywhere outside a dialog), what holds it (an id, "box" for a dialog's box, else
// a button's text), the first line of its value and the caret; and whether the page is inert.
function keyboardState(page) {
  return page.evaluate(() => {
    const open = document.querySelectorAll('.overlay');
    const top = open[open.length - 1];
    const a = document.activeElement;
    const text = a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA');
    return {
      dialogs: open.length,
      live: top ? top.contains(a) : !a.closest('.overlay'),
      focus: !a || a === document.body ? 'body' : a.classList.contains('modal') ? 'box' : a.id || a.textContent.trim(),
      line: text ? a.value.split('\n')[0] : null,
      caret: text ? a.selectionStart : null,
      pageInert: $('app').inert && $('unlock').inert,
    };
  });
}

const click = (selector) => (page) => page.click(selector);
const action = (label) => (page) => page.locator('#read .msgactions button', { hasText: label }).click();
const accountButton = (title) => (page) => page.locator('#accts .acct button[title="' + title + '"]').click();

// [name, how it opens, where the typing lands, the line it leaves there]; "box": no text field.
const UNLOCK_DIALOGS = [
  ['login', click('#ul-suite'), 'sl-email', TYPED],
  ['reset', click('#ul-reset'), 'box', null],
];
const MAIN_DIALOGS = [
  ['compose', click('#btn-compose'), 'c-to', TYPED],
  ['reply', action('↩︎ Antworten'), 'c-body', TYPED],
  ['reply-all', action('↩︎↩︎ Allen'), 'c-body', TYPED],
  ['forward', action('↪️ Weiterleiten'), 'c-to', TYPED],
  ['event', action('📅 Als Termin'), 'ev-title', SUBJECT + TYPED],
  ['task', action('☑ Als Aufgabe'), 'tk-title', '☑ ' + SUBJECT + TYPED],
  ['labels', action('🏷️ Label'), 'box', null],
  // It opens once its list is read (the test below holds that read); the typing starts then.
  ['contacts', (page) => page.click('#btn-contacts').then(() => page.waitForSelector('#ct-name')), 'ct-name', TYPED],
  // The subscription fields stand in a section that opens only on the user's click.
  ['calendar', click('#btn-calendar'), 'box', null],
  ['connect', click('#btn-suite'), 'sk-email', TYPED],
  ['add-account', click('#btn-add'), 'f-label', TYPED],
  ['edit-account', accountButton('Bearbeiten'), 'f-label', 'Bertha' + TYPED],
  ['remove-account', accountButton('Entfernen'), 'box', null],
];

// Opens each dialog and types at once, then closes it on its backdrop. Answers per dialog what
// the keyboard did while it was open and where the focus went when it closed.
async function typeIntoEach(w, dialogs) {
  const seen = [];
  for (const [name, open] of dialogs) {
    await open(w.page);
    await w.page.keyboard.type(TYPED);
    // Where the box has the focus, neither Enter nor a blank may act.
    await w.page.keyboard.press('Enter');
    await w.page.keyboard.press(' ');
    const typed = await keyboardState(w.page);
    // A blank that pressed the button behind would have opened another one.
    assert.equal(typed.dialogs, 1, name + ': dialogs open after typing');
    await w.screenshot('dialog-' + name + '.png');
    await w.page.mouse.click(6, 700);
    await w.page.waitForSelector('.overlay', { state: 'detached' });
    const closed = await keyboardState(w.page);
    seen.push({ name, typed, closed });
  }
  return seen;
}

function assertTyped(seen, dialogs, opener) {
  const wanted = (focus, line) => {
    if (focus === 'box') return { focus, line: null, caret: null };
    // A single-line field keeps Enter out; the message text takes it as a line break and the
    // blank after it.
    const expected = focus === 'c-body' ? line : line + ' ';
    return { focus, line: expected, caret: focus === 'c-body' ? TYPED.length + 2 : expected.length };
  };
  assert.deepEqual(
    seen.map(({ name, typed }) => [name, typed.dialogs, typed.live, typed.pageInert, { focus: typed.focus, line: typed.line, caret: typed.caret }]),
    dialogs.map(([name, , focus, line]) => [name, 1, true, true, wanted(focus, line)])
  );
  // Closed, the page is live again with the focus on the control that opened the dialog.
  assert.deepEqual(
    seen.map(({ name, closed }) => [name, closed.dialogs, closed.live, closed.pageInert, closed.focus]),
    dialogs.map(([name], i) => [name, 0, true, false, opener(i)])
  );
}

test('each dialog takes the typing right after its button; a key never reaches the page', async (t) => {
  const user = dc.uniqueUser('tippen');
  dc.seedMaildir(user, 'INBOX', [dc.message({ subject: SUBJECT, body: 'Erste Zeile\nZweite Zeile' })]);
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user, { label: 'Bertha' })]),
  });
  await w.page.waitForFunction(() => $('ul-reset').style.display === '');
  const unlockSeen = await typeIntoEach(w, UNLOCK_DIALOGS);
  assertTyped(unlockSeen, UNLOCK_DIALOGS, (i) => ['ul-suite', 'ul-reset'][i]);

  await unlockPage(w.page, PASS);
  await w.page.waitForSelector('#accts .ubadge');
  await w.page.locator('#rows .row', { hasText: SUBJECT }).click();
  await w.page.waitForSelector('#read .msgactions');
  const mainSeen = await typeIntoEach(w, MAIN_DIALOGS);
  const openers = ['btn-compose', '↩︎ Antworten', '↩︎↩︎ Allen', '↪️ Weiterleiten', '📅 Als Termin', '☑ Als Aufgabe', '🏷️ Label', 'btn-contacts', 'btn-calendar', 'btn-suite', 'btn-add', '✎', '🗑'];
  assertTyped(mainSeen, MAIN_DIALOGS, (i) => openers[i]);

  // The reply's typing stands above the quote, which is kept whole.
  await action('↩︎ Antworten')(w.page);
  await w.page.keyboard.type(TYPED);
  const body = await w.page.inputValue('#c-body');
  assert.match(body, /^Hallo Welt\n\n----- Am .+ schrieb Alice <alice@example\.ch>: -----\n> Erste Zeile\n> Zweite Zeile(\n> )?$/);
  assert.equal(await w.page.evaluate(() => [$('c-body').scrollTop, document.querySelector('.modal').scrollTop].join()), '0,0');

  // Nothing that acts was pressed: no confirmation answered yes, no label set, nothing saved.
  const acting = w.requests.api().filter((r) => !/^GET /.test(r) && !r.startsWith('POST /api/unlock'));
  assert.deepEqual(acting, []);
  w.assertClean();
});

test('stacked dialogs: only the topmost is live; closing it hands the keyboard down', async (t) => {
  const { page, requests } = await openFakePage(chrome.browser, (cmd, args) => ok(args.path === '/api/status' ? { hasStore: true } : { accounts: [] }));
  t.after(() => page.context().close());
  await page.click('#ul-suite');
  await page.keyboard.type('unten@example.ch');
  // A second dialog opens over the first (the page opens one from code, a confirmation here).
  await page.evaluate(() => {
    window.answer = null;
    confirmDialog('Oben?').then((v) => (window.answer = v));
  });
  const states = [await keyboardState(page)];
  const lowerInert = () => page.evaluate(() => Array.from(document.querySelectorAll('.overlay'), (o) => o.inert));
  assert.deepEqual(await lowerInert(), [true, false]);
  // Tab and typing stay in the top box; the fields below take nothing.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    const behind = await page.evaluate(() => (document.activeElement.closest('[inert]') ? document.activeElement.outerHTML : null));
    assert.equal(behind, null, 'Tab reached what lies behind the topmost dialog');
  }
  await page.evaluate(() => Array.from(document.querySelectorAll('.overlay .modal')).pop().focus());
  await page.keyboard.type('xx ');
  assert.equal(await page.inputValue('#sl-email'), 'unten@example.ch');
  await page.click('#cd-no');
  await page.waitForFunction(() => window.answer === false);
  states.push(await keyboardState(page));
  assert.deepEqual(await lowerInert(), [false]);
  await page.keyboard.type('!');
  assert.equal(await page.inputValue('#sl-email'), 'unten@example.ch!');

  // A lower dialog removed from under the top one: the top one stays live and keeps the focus.
  await page.evaluate(() => overlay('<input id="oben" type="text">'));
  await page.keyboard.type('a');
  await page.evaluate(() => document.querySelector('.overlay').remove());
  states.push(await keyboardState(page));
  await page.mouse.click(6, 700);
  await page.waitForSelector('.overlay', { state: 'detached' });
  states.push(await keyboardState(page));
  assert.deepEqual(
    states.map((s) => [s.dialogs, s.live, s.focus, s.line, s.pageInert]),
    [
      [2, true, 'box', null, true],
      [1, true, 'sl-email', 'unten@example.ch', true],
      [1, true, 'oben', 'a', true],
      // Where the focus came from is gone with the lower dialog: the page is live, focus free.
      [0, true, 'body', null, false],
    ]
  );
  // The page takes keys again: Enter in the passphrase field unlocks.
  await page.fill('#ul-pass', 'x');
  await page.press('#ul-pass', 'Enter');
  await page.waitForSelector('#app:not(.hidden)');
  assert.deepEqual(requests.refused, []);
});

test('contacts: while its list is read no key reaches the page; it opens once, on the answer', async (t) => {
  let answer;
  const read = new Promise((resolve) => (answer = resolve));
  let reads = 0;
  const { page } = await openFakePage(chrome.browser, (cmd, args) => {
    if (args.path === '/api/status') return ok({ hasStore: true });
    if (args.method === 'GET' && args.path === '/api/contacts') {
      reads++;
      return read.then(() => ok({ contacts: [{ id: 'k1', name: 'Kurt', email: 'kurt@example.ch' }] }));
    }
    return ok({});
  });
  t.after(() => page.context().close());
  await page.waitForFunction(() => $('ul-reset').style.display === '');
  // The focus on a button of the page, as on the contacts button after its click.
  await page.focus('#ul-reset');
  await page.evaluate(() => {
    openContacts();
  });
  await page.keyboard.type(TYPED);
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.overlay').count(), 0, 'no dialog before the answer, none from a key');
  answer();
  await page.waitForSelector('#ct-name');
  await page.keyboard.type(TYPED);
  const state = await keyboardState(page);
  assert.deepEqual([reads, state.dialogs, state.focus, state.line, state.pageInert], [1, 1, 'ct-name', TYPED, true]);
  assert.equal(await page.textContent('#ct-list > div > div'), 'Kurt kurt@example.ch');
  await page.click('#ct-close');
  await page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ul-reset');
});

test('the unread badge stays whole beside a label that fills the side column', async (t) => {
  const labels = ['Kurz', 'Bertha (POP3)', 'Bertha Vogelsang-Muster, Geschäftskonto (POP3)', 'Ohne_Leerzeichen_ein_sehr_langer_Kontoname'];
  const users = labels.map((_, i) => dc.uniqueUser('badge' + i));
  users.forEach((user, i) => {
    const count = i === 2 ? 12 : 1;
    dc.seedMaildir(user, 'INBOX', Array.from({ length: count }, (_, n) => dc.message({ subject: 'Neu ' + n })));
  });
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, users.map((user, i) => dc.accountForm(user, { label: labels[i] }))),
  });
  await unlockPage(w.page, PASS);
  await w.page.waitForFunction((n) => document.querySelectorAll('#accts .ubadge').length === n, labels.length);
  const shown = await w.page.locator('#accts .acct').evaluateAll((entries) => {
    const side = document.querySelector('.side').getBoundingClientRect();
    return entries.slice(1).map((entry) => {
      const a = entry.querySelector('.a');
      // The element that holds the label's text and its ellipsis.
      const name = a.firstChild.nodeType === Node.TEXT_NODE ? a : a.firstChild;
      const badge = entry.querySelector('.ubadge');
      const b = badge.getBoundingClientRect();
      const line = a.getBoundingClientRect();
      const centre = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
      return {
        text: a.textContent,
        cut: name.scrollWidth > name.clientWidth,
        // Inside the line that clips the label, and so inside the column.
        inside: b.left >= line.left && b.right <= line.right && b.right <= side.right && b.top >= line.top && b.bottom <= line.bottom,
        seen: centre === badge,
        width: Math.round(b.width),
        columnWidth: side.width,
      };
    });
  });
  await w.page.screenshot({ path: outputPath('side-long-labels.png'), clip: await w.page.locator('.side').boundingBox() });
  const short = shown[0].width;
  assert.deepEqual(
    shown.map((s) => [s.text, s.inside, s.seen, s.columnWidth]),
    labels.map((label, i) => [label + ' ' + (i === 2 ? 12 : 1), true, true, 230])
  );
  // The long labels end in an ellipsis; the short one is whole.
  assert.deepEqual([shown[0].cut, shown[2].cut, shown[3].cut], [false, true, true]);
  assert.equal(shown[1].width, short);
  assert.equal(shown[3].width, short);
  assert.ok(shown[2].width > short, 'two digits take more room than one');
  w.assertClean();
});

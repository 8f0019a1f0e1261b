'use strict';
// The side and list columns against the real router and the loopback Dovecot: accounts and
// their removal, folders and their order, the message list with paging and refresh, the
// unified inbox, POP3 fetching, the search and its delay, decoded rows, and late answers.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage } = require('./support/scenario');
const dc = require('./support/dovecot');

const chrome = browserPerFile();

const PASS = 'listen-pass';

function days(n) {
  return new Date(Date.now() - n * 86400000).toUTCString().replace('GMT', '+0000');
}

// `count` messages in `user`'s INBOX, oldest first, subjects "Nachricht 1" … "Nachricht count".
function seedNumbered(user, count, mailbox = 'INBOX') {
  const messages = [];
  for (let i = 1; i <= count; i++) messages.push(dc.message({ subject: 'Nachricht ' + i, date: days(count - i + 1) }));
  dc.seedMaildir(user, mailbox, messages);
}

// The text, not innerText: rows are `content-visibility: auto`, and until the next frame has
// placed them near the viewport their rendered text reads empty.
const rowTexts = (page) => page.locator('#rows .row .subj').allTextContents();
const folderTexts = (page) => page.locator('#folders .folder').evaluateAll((n) => n.map((f) => f.textContent));

async function waitRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll('#rows .row').length === count && !document.querySelector('#rows .loading'), n);
}

test('account list with the unified entry; edit opens the editor; removal asks first', async (t) => {
  const a = dc.uniqueUser('privat');
  const b = dc.uniqueUser('arbeit');
  dc.seedMaildir(a, 'INBOX', [dc.message({ subject: 'Für A' })]);
  dc.seedMaildir(b, 'INBOX', [dc.message({ subject: 'Für B' })]);
  let views;
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      views = await prepareStore(h, PASS, [dc.accountForm(a, { label: 'Privat' }), dc.accountForm(b, { label: 'Arbeit' })]);
    },
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 1);
  const entries = await w.page.locator('#accts .acct').evaluateAll((nodes) =>
    nodes.map((n) => [n.className, n.querySelector('.a').firstChild.textContent, n.querySelector('.b').textContent, n.querySelectorAll('.acct-actions button').length])
  );
  assert.deepEqual(entries, [
    ['acct', '📥 Alle Konten', 'Vereinter Posteingang', 0],
    ['acct active', 'Privat', a + '@example.ch', 2],
    ['acct', 'Arbeit', b + '@example.ch', 2],
  ]);
  // The new-mail poll's counts: one unseen message each.
  await w.page.waitForFunction(() => document.querySelectorAll('#accts .ubadge').length === 2);
  assert.deepEqual(await w.page.locator('#accts .acct .a').allTextContents(), ['📥 Alle Konten', 'Privat 1', 'Arbeit 1']);
  assert.deepEqual(await rowTexts(w.page), ['Für A']);
  assert.equal(await w.text('#list-title'), 'Posteingang · ' + a + '@example.ch');
  assert.deepEqual(
    await w.page.locator('#accts .acct-actions button').evaluateAll((n) => n.map((b) => [b.textContent, b.title])),
    [['✎', 'Bearbeiten'], ['🗑', 'Entfernen'], ['✎', 'Bearbeiten'], ['🗑', 'Entfernen']]
  );

  await w.spyStubs();
  await w.page.locator('#accts .acct').nth(2).locator('button[title="Bearbeiten"]').click();
  const edits = await w.stubCalls();
  assert.equal(edits.length, 1);
  assert.equal(edits[0][0], 'openAddAccount');
  assert.equal(edits[0][1].id, views[1].id);
  assert.equal(await w.state(() => currentId), views[0].id);

  // Removing the account that is not shown: asked, then gone; the view stays.
  const removeB = () => w.page.locator('#accts .acct').nth(2).locator('button[title="Entfernen"]').click();
  await removeB();
  assert.equal(await w.page.locator('.overlay .modal p').innerText(), 'Konto „' + b + '@example.ch" wirklich entfernen?\n(Nur die lokale Konfiguration — dein Postfach auf dem Server bleibt.)');
  assert.equal(await w.text('#cd-yes'), 'Entfernen');
  await w.page.click('#cd-no');
  await w.page.waitForTimeout(100);
  assert.deepEqual(w.requests.api('/api/accounts'), []);
  await removeB();
  await w.page.click('#cd-yes');
  await w.page.waitForFunction(() => $('toast').textContent === 'Konto entfernt');
  assert.deepEqual(w.requests.calls().filter((c) => c.args && c.args.method === 'DELETE').map((c) => c.args.body), [{ id: views[1].id }]);
  assert.deepEqual(await w.page.locator('#accts .acct .a').allTextContents(), ['Privat 1']);
  assert.deepEqual(await rowTexts(w.page), ['Für A']);
  assert.ok((await folderTexts(w.page)).length > 0);

  // Removing the shown one empties every column.
  await w.page.locator('#accts .acct button[title="Entfernen"]').click();
  await w.page.click('#cd-yes');
  await w.page.waitForFunction(() => accounts.length === 0);
  assert.equal(await w.text('#read'), 'Konto entfernt.');
  assert.equal(await w.text('#accts'), 'Noch kein Konto.');
  assert.equal(await w.page.locator('#folders > *').count(), 0);
  assert.equal(await w.page.locator('#rows > *').count(), 0);
  assert.equal(await w.text('#list-title'), 'Posteingang');
  assert.deepEqual(await w.state(() => [currentId, mailboxes, rows]), [null, [], []]);
  assert.deepEqual((await w.harness.api('GET', '/api/accounts')).accounts, []);
  w.assertClean();
});

test('folders: roles in their order with their icons, then the rest by name', async (t) => {
  const user = dc.uniqueUser('ordner');
  dc.seedMaildir(user, 'INBOX', [dc.message({ subject: 'Eins' })]);
  for (const name of ['Zeta', 'alpha', 'Beta']) dc.createMailbox(user, name);
  dc.seedMessage(user, 'Sent', dc.message({ subject: 'Gesendete' }));
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user)]) });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 1);
  assert.equal(await w.page.textContent('#folders h3'), 'Ordner');
  assert.deepEqual(await folderTexts(w.page), [
    '📥Posteingang',
    '📤Gesendet',
    '📝Entwürfe',
    '🗄️Archiv',
    '⚠️Spam',
    '🗑️Papierkorb',
    '📁alpha',
    '📁Beta',
    '📁Zeta',
  ]);
  assert.equal(await w.page.locator('#folders .folder.active').textContent(), '📥Posteingang');

  await w.page.locator('#folders .folder', { hasText: 'Gesendet' }).click();
  await w.page.waitForFunction(() => $('list-title').textContent.startsWith('Gesendet'));
  await waitRows(w.page, 1);
  assert.deepEqual(await rowTexts(w.page), ['Gesendete']);
  assert.equal(await w.text('#list-title'), 'Gesendet · ' + user + '@example.ch');
  assert.equal(await w.page.locator('#folders .folder.active').textContent(), '📤Gesendet');
  const inbox = w.requests.api('/api/inbox');
  assert.match(inbox.at(-1), /^GET \/api\/inbox\?id=[A-Za-z0-9]+&mailbox=Sent&limit=40$/);
  w.assertClean();
});

test('message list: 39 rows no "Mehr laden …", 40 rows with it; it asks for 40 more; refresh', async (t) => {
  const user = dc.uniqueUser('seiten');
  seedNumbered(user, 39);
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user, { label: 'Seiten' })]) });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 39);
  assert.equal(await w.page.locator('#load-more').count(), 0);
  assert.deepEqual((await rowTexts(w.page)).slice(0, 2), ['Nachricht 39', 'Nachricht 38']);
  assert.equal(await w.text('#read'), 'Wähle eine Nachricht.');

  dc.seedMessage(user, 'INBOX', dc.message({ from: 'Bob Neu <bob@example.ch>', subject: 'Nachricht 40', date: new Date().toUTCString().replace('GMT', '+0000') }));
  await w.page.click('#btn-refresh');
  await waitRows(w.page, 40);
  assert.equal(await w.page.locator('#rows .row .from').first().textContent(), 'Bob Neu');
  assert.equal(await w.text('#load-more'), 'Mehr laden …');

  for (let i = 41; i <= 45; i++) dc.seedMessage(user, 'INBOX', dc.message({ subject: 'Nachricht ' + i }));
  await w.page.click('#load-more');
  await waitRows(w.page, 45);
  assert.equal(await w.page.locator('#load-more').count(), 0);
  assert.equal(await w.state(() => currentLimit), 80);
  assert.deepEqual(w.requests.api('/api/inbox').map((r) => r.replace(/id=[^&]+/, 'id=…')), [
    'GET /api/inbox?id=…&mailbox=INBOX&limit=40',
    'GET /api/inbox?id=…&mailbox=INBOX&limit=40',
    'GET /api/inbox?id=…&mailbox=INBOX&limit=80',
  ]);

  // Read, flagged and labelled rows.
  dc.addFlags(user, 'INBOX', '45', '\\Flagged');
  dc.addFlags(user, 'INBOX', '44', '\\Seen');
  dc.addFlags(user, 'INBOX', '43', 'Wichtig');
  await w.page.click('#folders .folder.active');
  await waitRows(w.page, 40);
  assert.equal(await w.state(() => currentLimit), 40);
  const top = await w.page.locator('#rows .row').evaluateAll((n) =>
    n.slice(0, 3).map((r) => [r.className, r.querySelector('.from').textContent, r.querySelector('.subj').textContent])
  );
  assert.deepEqual(top, [
    ['row unread', '⭐ Alice', 'Nachricht 45'],
    ['row', 'Alice', 'Nachricht 44'],
    ['row unread', 'Alice', 'Nachricht 43 Wichtig'],
  ]);
  await w.screenshot('main-screen.png');
  w.assertClean();
});

test('unified inbox: newest first over all accounts, no paging, searches every inbox', async (t) => {
  const a = dc.uniqueUser('uni_a');
  const b = dc.uniqueUser('uni_b');
  dc.seedMaildir(a, 'INBOX', [
    dc.message({ subject: 'A alt', date: 'Sun, 1 Jun 2025 10:00:00 +0200' }),
    dc.message({ subject: 'A neu Treffer', date: 'Tue, 3 Jun 2025 10:00:00 +0200' }),
  ]);
  dc.seedMaildir(b, 'INBOX', [
    dc.message({ subject: 'B ohne Datum', date: 'kein Datum' }),
    dc.message({ subject: 'B mitte Treffer', date: 'Mon, 2 Jun 2025 08:00:00 +0000' }),
  ]);
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(a, { label: 'Konto A' }), dc.accountForm(b, { label: 'Konto B' })]),
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 2);
  await w.page.click('#accts .acct >> nth=0');
  await waitRows(w.page, 4);
  assert.equal(await w.text('#list-title'), '📥 Alle Konten');
  assert.equal(await w.page.locator('#folders > *').count(), 0);
  assert.deepEqual(await rowTexts(w.page), ['[Konto A] A neu Treffer', '[Konto B] B mitte Treffer', '[Konto A] A alt', '[Konto B] B ohne Datum']);
  assert.equal(await w.page.locator('#load-more').count(), 0);
  assert.equal(await w.page.locator('#accts .acct.active .a').innerText(), '📥 Alle Konten');
  assert.equal(await w.state(() => currentId), '__all__');

  // A search in the unified inbox looks into every account's inbox.
  await w.page.fill('#q-search', 'Treffer');
  await w.page.waitForFunction(() => rows.length === 2 && document.querySelectorAll('#rows .row').length === 2);
  assert.deepEqual(await rowTexts(w.page), ['[Konto A] A neu Treffer', '[Konto B] B mitte Treffer']);
  const searches = w.requests.api('/api/search');
  assert.equal(searches.length, 2);
  assert.ok(searches.every((s) => s.endsWith('&mailbox=INBOX&q=Treffer')));
  assert.deepEqual(await w.state(() => rows.map((r) => [r.acctLabel, r.mailbox])), [['Konto A', 'INBOX'], ['Konto B', 'INBOX']]);

  // An account click leaves the unified inbox.
  await w.page.locator('#accts .acct', { hasText: 'Konto B' }).locator('.main').click();
  await waitRows(w.page, 2);
  assert.equal(await w.page.inputValue('#q-search'), '');
  assert.deepEqual(await rowTexts(w.page), ['B mitte Treffer', 'B ohne Datum']);
  w.assertClean();
});

test('POP3: the single inbox folder, fetched before the list and by refresh', async (t) => {
  const user = dc.uniqueUser('pop');
  dc.seedMaildir(user, 'INBOX', [1, 2, 3].map((i) => dc.message({ subject: 'Pop ' + i })));
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user, { protocol: 'pop3' })]) });
  await unlockPage(w.page, PASS);
  await w.page.waitForFunction(() => $('toast').textContent === '3 neue Nachrichten abgerufen');
  await waitRows(w.page, 3);
  assert.deepEqual(await folderTexts(w.page), ['📥Posteingang']);
  const order = w.requests.api().filter((r) => /pop3|inbox/.test(r));
  assert.deepEqual(order.map((r) => r.split('?')[0]), ['POST /api/pop3/sync', 'GET /api/inbox']);

  dc.seedMessage(user, 'INBOX', dc.message({ subject: 'Pop 4' }));
  await w.page.click('#btn-refresh');
  await w.page.waitForFunction(() => $('toast').textContent === '1 neue Nachricht abgerufen');
  await waitRows(w.page, 4);
  w.assertClean();
});

test('search: sent 350 ms after the last key, hits or none, cleared by its button', async (t) => {
  const user = dc.uniqueUser('suche');
  dc.seedMaildir(user, 'INBOX', [
    dc.message({ subject: 'Rechnung April' }),
    dc.message({ subject: 'Einladung' }),
    dc.message({ subject: 'Rechnung Mai' }),
  ]);
  const w = await scenario(t, chrome.browser, {
    clock: new Date(),
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user)]),
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 3);
  const searches = () => w.requests.api('/api/search');

  await w.page.locator('#q-search').pressSequentially('Rech');
  assert.equal(await w.page.isVisible('#q-clear'), true);
  await w.page.clock.runFor(349);
  await w.page.locator('#q-search').pressSequentially('nung');
  await w.page.clock.runFor(349);
  assert.deepEqual(searches(), []);
  await w.page.clock.runFor(1);
  await w.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 2);
  assert.equal(searches().length, 1);
  assert.match(searches()[0], /^GET \/api\/search\?id=[A-Za-z0-9]+&mailbox=INBOX&q=Rechnung$/);
  assert.deepEqual(await rowTexts(w.page), ['Rechnung Mai', 'Rechnung April']);

  await w.page.fill('#q-search', ' "nie & nimmer" ');
  await w.page.clock.runFor(350);
  await w.page.waitForFunction(() => $('rows').textContent.startsWith('Keine Treffer'));
  assert.equal(await w.text('#rows'), 'Keine Treffer für „"nie & nimmer"".');
  assert.match(searches().at(-1), /&q=%22nie%20%26%20nimmer%22$/);

  await w.page.click('#q-clear');
  await waitRows(w.page, 3);
  assert.equal(await w.page.inputValue('#q-search'), '');
  assert.equal(await w.page.isVisible('#q-clear'), false);

  // Blanks only: no search, the folder again.
  const lists = w.requests.api('/api/inbox').length;
  await w.page.fill('#q-search', '   ');
  assert.equal(await w.page.isVisible('#q-clear'), false);
  await w.page.clock.runFor(350);
  await waitRows(w.page, 3);
  assert.equal(searches().length, 2);
  assert.equal(w.requests.api('/api/inbox').length, lists + 1);
  w.assertClean();
});

test('encoded subjects and sender names read decoded in the list and in search hits', async (t) => {
  const user = dc.uniqueUser('kodiert');
  dc.seedMaildir(user, 'INBOX', [
    dc.message({ from: 'Hans =?utf-8?q?M=C3=BCller?= <hans@example.ch>', subject: '=?utf-8?q?T=C3=A4gliche?= Zusammenfassung', date: days(2) }),
    dc.message({ from: '=?iso-8859-1?q?J=FCrg_Z=E4ch?= <juerg@example.ch>', subject: '=?UTF-8?B?R3LDvMOfZSBhdXMgWsO8cmljaA==?=', date: days(1) }),
  ]);
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user)]) });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 2);
  const shown = () => w.page.locator('#rows .row').evaluateAll((n) => n.map((r) => [r.querySelector('.from').textContent, r.querySelector('.subj').textContent]));
  assert.deepEqual(await shown(), [
    ['Jürg Zäch', 'Grüße aus Zürich'],
    ['Hans Müller', 'Tägliche Zusammenfassung'],
  ]);
  await w.screenshot('decoded-rows.png');

  await w.page.fill('#q-search', 'Zusammenfassung');
  await w.page.waitForFunction(() => rows.length === 1 && document.querySelectorAll('#rows .row').length === 1);
  assert.deepEqual(await shown(), [['Hans Müller', 'Tägliche Zusammenfassung']]);
  w.assertClean();
});

test('a late answer for account A does not fill the view of account B', async (t) => {
  const a = dc.uniqueUser('spaet_a');
  const b = dc.uniqueUser('spaet_b');
  dc.seedMaildir(a, 'INBOX', [dc.message({ subject: 'Von A' })]);
  dc.createMailbox(a, 'NurA');
  dc.seedMaildir(b, 'INBOX', [dc.message({ subject: 'Von B' })]);
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(a, { label: 'A' }), dc.accountForm(b, { label: 'B' })]),
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 1);

  // Both folder lists and both message lists answer late; A's come back while B is shown.
  await w.harness.delay('GET', '/api/mailboxes', 1200);
  await w.harness.delay('GET', '/api/inbox', 1200);
  const entry = (label) => w.page.locator('#accts .acct', { hasText: new RegExp('^' + label + '\\b') }).locator('.main');
  await entry('A').click();
  // A's folder answer, then its message list request, are on their way …
  const aList = w.page.waitForRequest((r) => r.url().endsWith('/__bridge__') && r.postData().includes('/api/inbox?'));
  await aList;
  const aListAnswered = w.page.waitForResponse((r) => r.url().endsWith('/__bridge__') && r.request().postData().includes('/api/inbox?'));
  // … when the user moves on to B.
  await entry('B').click();
  await aListAnswered;
  await w.page.waitForTimeout(300);
  assert.equal(await w.page.locator('#rows .loading').count(), 1, "A's late list must not fill B's view");
  assert.equal(await w.state(() => currentId), await w.state(() => accounts[1].id));
  await waitRows(w.page, 1);
  assert.deepEqual(await rowTexts(w.page), ['Von B']);
  assert.ok(!(await folderTexts(w.page)).some((f) => f.includes('NurA')));

  // Two quick clicks while folder lists are late: the first answer is dropped too.
  await entry('A').click();
  await entry('B').click();
  await w.page.waitForTimeout(1500);
  assert.ok(!(await folderTexts(w.page)).some((f) => f.includes('NurA')));
  await waitRows(w.page, 1);
  assert.deepEqual(await rowTexts(w.page), ['Von B']);
  assert.equal(await w.text('#list-title'), 'Posteingang · ' + b + '@example.ch');
  w.assertClean();
});

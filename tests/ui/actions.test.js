'use strict';
// The reading pane's actions against the real router and Dovecot: star, read state, labels,
// add sender, archive, junk, move and delete, each with its toast and with the row and pane
// as the action leaves them; POP3 refusals; an action that ends after the user moved on.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage } = require('./support/scenario');
const dc = require('./support/dovecot');
const mail = require('./support/mail');

const chrome = browserPerFile();

const PASS = 'aktion-pass';

async function waitRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll('#rows .row').length === count && !document.querySelector('#rows .loading'), n);
}

// The page unlocked on one account of `user`, its inbox listing `rows` messages.
async function unlockedInbox(t, user, rows) {
  let view;
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      [view] = await prepareStore(h, PASS, [dc.accountForm(user)]);
    },
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, rows);
  return { w, view };
}

async function openRow(page, subject) {
  await page.locator('#rows .row', { hasText: subject }).click();
  await page.waitForSelector('#read .msgactions');
}

async function toastAfter(page, action, expected) {
  await page.evaluate(() => {
    $('toast').textContent = '';
  });
  await action();
  await page.waitForFunction(() => $('toast').textContent !== '');
  assert.equal(await page.textContent('#toast'), expected);
}

const actionButton = (page, label) => page.locator('#read .msgactions button', { hasText: label });
const subjects = (page) => page.locator('#rows .row .subj').allTextContents();

async function serverSubjects(harness, id, mailbox) {
  const answer = await harness.api('GET', '/api/inbox?id=' + encodeURIComponent(id) + '&mailbox=' + encodeURIComponent(mailbox) + '&limit=40');
  return answer.messages.map((m) => m.subject);
}

test('star, read state, labels and add sender: toasts, the row and the server follow', async (t) => {
  const user = dc.uniqueUser('marken');
  dc.seedMaildir(user, 'INBOX', [
    mail.mimeMessage({ subject: 'Erste', text: 'eins', from: '"Muster, Alice" <Alice@Example.CH>' }),
    mail.mimeMessage({ subject: 'Ohne Absender', text: 'zwei', from: '' }),
  ]);
  const opened = await unlockedInbox(t, user, 2);
  const { w, view } = opened;
  await openRow(w.page, 'Erste');
  const labels = await w.page.locator('#read .msgactions > *').evaluateAll((nodes) => nodes.map((n) => [n.tagName, n.className, n.tagName === 'SELECT' ? n.options[0].textContent : n.textContent]));
  assert.deepEqual(labels, [
    ['BUTTON', 'btn small', '↩︎ Antworten'],
    ['BUTTON', 'btn outline small', '↩︎↩︎ Allen'],
    ['BUTTON', 'btn outline small', '↪️ Weiterleiten'],
    ['BUTTON', 'btn outline small', '📅 Als Termin'],
    ['BUTTON', 'btn outline small', '☑ Als Aufgabe'],
    ['BUTTON', 'btn outline small', '☆ Markieren'],
    ['BUTTON', 'btn outline small', '🚫 Junk'],
    ['BUTTON', 'btn outline small', '🏷️ Label'],
    ['BUTTON', 'btn outline small', '＋ Kontakt'],
    ['BUTTON', 'btn outline small', 'Als ungelesen'],
    ['BUTTON', 'btn outline small', '🗄️ Archivieren'],
    ['BUTTON', 'btn outline small', '🗑️ Löschen'],
    ['SELECT', 'btn outline small', '📁 Verschieben …'],
  ]);
  const body = (extra) => Object.assign({ id: view.id, mailbox: 'INBOX', uid: 1 }, extra);
  const sent = (route) => w.requests.calls().filter((c) => c.args.path === route).map((c) => c.args.body);

  // Star and unstar.
  await toastAfter(w.page, () => actionButton(w.page, 'Markieren').click(), 'Markiert ⭐');
  assert.equal(await actionButton(w.page, 'Markiert').textContent(), '⭐ Markiert');
  assert.equal(await w.page.locator('#rows .row.active .from').textContent(), '⭐ Muster, Alice');
  assert.equal((await w.harness.api('GET', '/api/inbox?id=' + view.id + '&mailbox=INBOX&limit=40')).messages[1].flagged, true);
  await toastAfter(w.page, () => actionButton(w.page, 'Markiert').click(), 'Markierung entfernt');
  assert.equal(await actionButton(w.page, 'Markieren').textContent(), '☆ Markieren');
  assert.deepEqual(sent('/api/message/star'), [body({ flagged: true }), body({ flagged: false })]);

  // Read state, twice: read again and the same label.
  await toastAfter(w.page, () => actionButton(w.page, 'Als ungelesen').click(), 'Als ungelesen markiert');
  assert.equal(await w.page.locator('#rows .row.active.unread').count(), 1);
  assert.equal(await actionButton(w.page, 'Als gelesen').textContent(), 'Als gelesen');
  await toastAfter(w.page, () => actionButton(w.page, 'Als gelesen').click(), 'Als gelesen markiert');
  assert.equal(await actionButton(w.page, 'Als ungelesen').count(), 1);
  assert.equal(await w.page.locator('#rows .row.active.unread').count(), 0);
  assert.deepEqual(sent('/api/message/flag'), [body({ seen: false }), body({ seen: true })]);

  // Labels: the presets with their ticks; each change is sent and shown in the row.
  await actionButton(w.page, 'Label').click();
  assert.equal(await w.page.textContent('.overlay h3'), '🏷️ Schlagwörter');
  assert.deepEqual(await w.page.locator('.overlay label.chk').allTextContents(), ['Wichtig', 'Spaeter', 'Erledigt', 'Privat', 'Geschaeftlich']);
  const box = (name) => w.page.locator('.overlay label.chk', { hasText: name }).locator('input');
  await toastAfter(w.page, () => box('Wichtig').check(), '„Wichtig" hinzugefügt');
  await toastAfter(w.page, () => box('Privat').check(), '„Privat" hinzugefügt');
  assert.equal(await w.page.locator('#rows .row.active .subj').textContent(), 'Erste Wichtig Privat');
  await toastAfter(w.page, () => box('Wichtig').uncheck(), '„Wichtig" entfernt');
  assert.equal(await w.page.locator('#rows .row.active .subj').textContent(), 'Erste Privat');
  assert.deepEqual(sent('/api/message/label'), [body({ label: 'Wichtig', on: true }), body({ label: 'Privat', on: true }), body({ label: 'Wichtig', on: false })]);
  await w.page.click('.overlay #lb-done');
  assert.equal(await w.page.locator('.overlay').count(), 0);
  assert.deepEqual((await w.harness.api('GET', '/api/inbox?id=' + view.id + '&mailbox=INBOX&limit=40')).messages[1].keywords, ['Privat']);
  // A reopened dialog ticks what the entry carries.
  await actionButton(w.page, 'Label').click();
  assert.deepEqual(await w.page.locator('.overlay input:checked').evaluateAll((n) => n.map((i) => i.parentElement.textContent)), ['Privat']);
  await w.page.click('.overlay #lb-done');

  // The sender into the contacts, twice: two entries.
  await toastAfter(w.page, () => actionButton(w.page, 'Kontakt').click(), 'Zu Kontakten hinzugefügt 👤');
  await toastAfter(w.page, () => actionButton(w.page, 'Kontakt').click(), 'Zu Kontakten hinzugefügt 👤');
  const contacts = (await w.harness.api('GET', '/api/contacts')).contacts.map((c) => [c.name, c.email]);
  assert.deepEqual(contacts, [
    ['Muster, Alice', 'alice@example.ch'],
    ['Muster, Alice', 'alice@example.ch'],
  ]);

  await openRow(w.page, 'Ohne Absender');
  await toastAfter(w.page, () => actionButton(w.page, 'Kontakt').click(), 'Keine Adresse gefunden');
  assert.equal(sent('/api/contacts').length, 2);
  w.assertClean();
});

test('archive, junk, move and delete: toast, row gone, pane emptied, message on the server', async (t) => {
  const user = dc.uniqueUser('ablegen');
  dc.seedMaildir(user, 'INBOX', ['Archivieren', 'Junk', 'Verschieben', 'Löschen', 'Bleibt'].map((subject) => mail.mimeMessage({ subject, text: subject })));
  dc.createMailbox(user, 'Ablage');
  const opened = await unlockedInbox(t, user, 5);
  const { w, view } = opened;
  const cases = [
    ['Archivieren', () => actionButton(w.page, 'Archivieren').click(), 'Archiviert', 'Archive'],
    ['Junk', () => actionButton(w.page, 'Junk').click(), 'Als Junk verschoben', 'Junk'],
    ['Verschieben', () => w.page.selectOption('#read .msgactions select', 'Ablage'), 'Verschoben', 'Ablage'],
    ['Löschen', () => actionButton(w.page, 'Löschen').click(), 'In den Papierkorb verschoben', 'Trash'],
  ];
  for (const [subject, act, expected, folder] of cases) {
    await openRow(w.page, subject);
    await toastAfter(w.page, act, expected);
    assert.equal(await w.text('#read'), 'Wähle eine Nachricht.', subject);
    assert.ok(!(await subjects(w.page)).includes(subject), subject);
    assert.deepEqual(await serverSubjects(w.harness, view.id, folder), [subject]);
  }
  assert.deepEqual(await subjects(w.page), ['Bleibt']);
  assert.deepEqual(await w.state(() => rows.map((r) => r.subject)), ['Bleibt']);

  // The move list: every folder but the message's own, in the order of the folder answer.
  await openRow(w.page, 'Bleibt');
  const mailboxes = await w.state(() => mailboxes.map((m) => m.path));
  const options = await w.page.locator('#read .msgactions select option').evaluateAll((n) => n.map((o) => [o.value, o.textContent]));
  assert.equal(options[0][0], '');
  assert.deepEqual(options.slice(1).map((o) => o[0]), mailboxes.filter((p) => p !== 'INBOX'));
  assert.ok(options.some(([value, label]) => value === 'Trash' && label === '🗑️ Papierkorb'));
  assert.ok(options.some(([value, label]) => value === 'Ablage' && label === '📁 Ablage'));

  // In the trash the deletion is final.
  await w.page.locator('#folders .folder', { hasText: 'Papierkorb' }).click();
  await waitRows(w.page, 1);
  await openRow(w.page, 'Löschen');
  assert.equal(await actionButton(w.page, 'Endgültig löschen').textContent(), '❌ Endgültig löschen');
  assert.deepEqual(
    (await w.page.locator('#read .msgactions select option').allTextContents()).includes('🗑️ Papierkorb'),
    false
  );
  await toastAfter(w.page, () => actionButton(w.page, 'Endgültig löschen').click(), 'Endgültig gelöscht');
  assert.equal(await w.text('#read'), 'Wähle eine Nachricht.');
  assert.equal(await w.text('#rows'), 'Keine Nachrichten.');
  assert.deepEqual(await serverSubjects(w.harness, view.id, 'Trash'), []);
  const deletes = w.requests.calls().filter((c) => c.args.path === '/api/message/delete').map((c) => [c.args.body.mailbox, c.args.body.permanent]);
  assert.deepEqual(deletes, [['INBOX', false], ['Trash', true]]);
  w.assertClean();
});

test('POP3: delete is final, refused actions keep entry and pane, a refused label ticks back', async (t) => {
  const user = dc.uniqueUser('pop');
  dc.seedMaildir(user, 'INBOX', [mail.mimeMessage({ subject: 'Lokal eins', text: '1' }), mail.mimeMessage({ subject: 'Lokal zwei', text: '2' })]);
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user, { protocol: 'pop3', pop3LeaveOnServer: true })]),
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 2);
  await openRow(w.page, 'Lokal eins');
  for (const [label, refusal] of [
    ['Archivieren', 'Archivieren ist bei POP3-Konten nicht verfügbar'],
    ['Junk', 'Junk-Ordner gibt es nur bei IMAP-Konten'],
  ]) {
    await toastAfter(w.page, () => actionButton(w.page, label).click(), 'Fehlgeschlagen: ' + refusal);
    assert.equal(await w.page.textContent('#read h3'), 'Lokal eins ');
    assert.equal(await w.page.locator('#rows .row').count(), 2);
  }
  // The POP3 folder list holds only the inbox: the move list has its first entry alone.
  assert.deepEqual(await w.page.locator('#read .msgactions select option').allTextContents(), ['📁 Verschieben …']);

  await actionButton(w.page, 'Label').click();
  assert.equal(await w.page.locator('.overlay input:checked').count(), 0);
  const box = w.page.locator('.overlay label.chk', { hasText: 'Erledigt' }).locator('input');
  await toastAfter(w.page, () => box.check(), 'Fehlgeschlagen: Schlagwörter gibt es aktuell nur bei IMAP-Konten');
  assert.equal(await box.isChecked(), false);
  await w.page.click('.overlay #lb-done');

  await toastAfter(w.page, () => actionButton(w.page, 'Löschen').click(), 'Endgültig gelöscht');
  assert.deepEqual(await subjects(w.page), ['Lokal zwei']);
  assert.equal(await w.text('#read'), 'Wähle eine Nachricht.');
  w.assertClean();
});

test('an action acts on the message it was started on, also when another one is open by then', async (t) => {
  const user = dc.uniqueUser('zuordnung');
  dc.seedMaildir(user, 'INBOX', ['Alt', 'Mitte', 'Neu'].map((subject) => mail.mimeMessage({ subject, text: subject })));
  const opened = await unlockedInbox(t, user, 3);
  const { w, view } = opened;

  // Star "Mitte", open "Alt" before the answer: "Mitte" gets the star, "Alt"'s button stays.
  await w.harness.delay('POST', '/api/message/star', 800);
  await openRow(w.page, 'Mitte');
  await actionButton(w.page, 'Markieren').click();
  await openRow(w.page, 'Alt');
  await w.page.waitForFunction(() => $('toast').textContent === 'Markiert ⭐');
  assert.equal(await w.page.locator('#rows .row', { hasText: 'Mitte' }).locator('.from').textContent(), '⭐ Alice Muster');
  assert.equal(await actionButton(w.page, 'Markieren').count(), 1);
  await w.harness.delay('POST', '/api/message/star', 0);

  // Archive "Neu", open "Mitte" meanwhile: "Neu" leaves the list, "Mitte" stays open.
  await w.harness.delay('POST', '/api/message/archive', 800);
  await openRow(w.page, 'Neu');
  await actionButton(w.page, 'Archivieren').click();
  await openRow(w.page, 'Mitte');
  await w.page.waitForFunction(() => $('toast').textContent === 'Archiviert');
  assert.deepEqual(await subjects(w.page), ['Mitte', 'Alt']);
  assert.equal(await w.page.textContent('#read h3'), 'Mitte ');
  assert.deepEqual(await w.page.locator('#rows .row.active .subj').allTextContents(), ['Mitte']);
  assert.deepEqual(
    w.requests.calls().filter((c) => c.args.path === '/api/message/archive').map((c) => c.args.body),
    [{ id: view.id, mailbox: 'INBOX', uid: 3 }]
  );
  assert.deepEqual(await serverSubjects(w.harness, view.id, 'Archive'), ['Neu']);
  // The open message's controls still act on it: its index moved up by one.
  await toastAfter(w.page, () => actionButton(w.page, 'Junk').click(), 'Als Junk verschoben');
  assert.deepEqual(await serverSubjects(w.harness, view.id, 'Junk'), ['Mitte']);
  assert.deepEqual(await subjects(w.page), ['Alt']);
  w.assertClean();
});

test('unified inbox: the entry\'s own account and folder in every request', async (t) => {
  const a = dc.uniqueUser('vereint_a');
  const b = dc.uniqueUser('vereint_b');
  dc.seedMaildir(a, 'INBOX', [mail.mimeMessage({ subject: 'Für A', text: 'a', date: 'Mon, 2 Jun 2025 08:00:00 +0000' })]);
  dc.seedMaildir(b, 'INBOX', [mail.mimeMessage({ subject: 'Für B', text: 'b', date: 'Tue, 3 Jun 2025 08:00:00 +0000' })]);
  let views;
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      views = await prepareStore(h, PASS, [dc.accountForm(a), dc.accountForm(b)]);
    },
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 1);
  await w.page.locator('#accts .acct', { hasText: 'Alle Konten' }).locator('.main').click();
  await waitRows(w.page, 2);
  await openRow(w.page, 'Für A');
  assert.ok(w.requests.api('/api/message').includes('GET /api/message?id=' + views[0].id + '&mailbox=INBOX&uid=1'));
  assert.deepEqual(await w.page.locator('#read .msgactions select option').allTextContents(), ['📁 Verschieben …']);
  assert.equal(await actionButton(w.page, 'Löschen').textContent(), '🗑️ Löschen');
  await toastAfter(w.page, () => actionButton(w.page, 'Markieren').click(), 'Markiert ⭐');
  await toastAfter(w.page, () => actionButton(w.page, 'Archivieren').click(), 'Archiviert');
  const bodies = w.requests.calls().filter((c) => c.cmd === 'api_call' && c.args.path.startsWith('/api/message/')).map((c) => c.args.body);
  assert.deepEqual(bodies, [
    { id: views[0].id, mailbox: 'INBOX', uid: 1, flagged: true },
    { id: views[0].id, mailbox: 'INBOX', uid: 1 },
  ]);
  assert.deepEqual(await subjects(w.page), ['[' + b + '] Für B']);
  assert.deepEqual(await serverSubjects(w.harness, views[0].id, 'Archive'), ['Für A']);
  w.assertClean();
});

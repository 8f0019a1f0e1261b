'use strict';
// The compose dialog against the real router, the loopback SMTP server and Dovecot: what is
// sent (envelope and bytes as received), attachments and a re-chosen file set, encryption
// read back by GnuPG, replies and forwards with their subjects and bodies, the sending
// account from the unified inbox, and drafts.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage, closeFirstRunEditor } = require('./support/scenario');
const dc = require('./support/dovecot');
const mail = require('./support/mail');

const chrome = browserPerFile();

const PASS = 'schreiben-pass';
const NO_KEY = 'Verschlüsselt senden: kein öffentlicher Empfänger-Schlüssel vorhanden';

// An account that sends through the SMTP fixture (STARTTLS, as the editor sets it for 587).
function sendingForm(user, extra = {}) {
  return dc.accountForm(user, { smtp: { host: 'localhost', port: String(mail.smtp().starttlsPort), secure: false }, ...extra });
}

async function waitRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll('#rows .row').length === count && !document.querySelector('#rows .loading'), n);
}

const sentBodies = (w, route) => w.requests.calls().filter((c) => c.cmd === 'api_call' && c.args.path === route).map((c) => c.args.body);

const fields = (page) =>
  page.evaluate(() => {
    const value = (id) => document.querySelector('.overlay #' + id).value;
    return { to: value('c-to'), cc: value('c-cc'), bcc: value('c-bcc'), subject: value('c-subj'), body: value('c-body') };
  });

function armoredBlock(bytes) {
  const m = /-----BEGIN PGP MESSAGE-----[\s\S]*?-----END PGP MESSAGE-----/.exec(bytes);
  assert.ok(m, 'no armored message in ' + bytes.slice(0, 400));
  return m[0].replace(/\r\n/g, '\n');
}

test('compose and send: fields, suggestions, Cc and Bcc, only the latest file choice', async (t) => {
  const user = dc.uniqueUser('senden');
  let view;
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      [view] = await prepareStore(h, PASS, [sendingForm(user, { label: 'Jürg Müller', signature: 'Gruss\nJürg' })], true);
      await h.api('POST', '/api/contacts', { name: 'Bob <Bauer> & Co', email: 'bob@example.org' });
      await h.api('POST', '/api/contacts', { name: '', email: 'carla@example.org' });
      await h.api('POST', '/api/lock');
    },
  });
  await unlockPage(w.page, PASS);
  await w.page.click('#btn-compose');
  await w.page.waitForFunction(() => document.querySelectorAll('#c-contacts option').length === 2);
  const dialog = await w.page.evaluate(() => {
    const modal = document.querySelector('.overlay .modal');
    return {
      heading: modal.querySelector('h3').textContent,
      labels: [...modal.querySelectorAll('label')].filter((l) => !l.classList.contains('hidden')).map((l) => l.textContent),
      hidden: [...modal.querySelectorAll('.hidden')].map((n) => n.id),
      buttons: [...modal.querySelectorAll('.rowbtns button')].map((b) => [b.id, b.className, b.textContent]),
      suggestions: [...modal.querySelectorAll('#c-contacts option')].map((o) => [o.value, o.label]),
      lists: [...modal.querySelectorAll('input[list]')].map((i) => i.id),
      multiple: modal.querySelector('#c-att').multiple,
    };
  });
  assert.deepEqual(dialog, {
    heading: 'Verfassen — ' + user + '@example.ch',
    labels: ['An', 'Kopie (CC) — mehrere mit Komma', 'Blindkopie (BCC)', 'Betreff', 'Nachricht', 'Anhänge', '🔒 Verschlüsselt senden (PGP)'],
    hidden: ['c-keylbl', 'c-key'],
    buttons: [['c-cancel', 'btn ghost', 'Abbrechen'], ['c-draft', 'btn outline', '💾 Entwurf'], ['c-send', 'btn', 'Senden']],
    suggestions: [['bob@example.org', 'Bob <Bauer> & Co'], ['carla@example.org', '']],
    lists: ['c-to', 'c-cc', 'c-bcc'],
    multiple: true,
  });
  assert.deepEqual(await fields(w.page), { to: '', cc: '', bcc: '', subject: '', body: '' });

  // No recipient: the dialog's own text, nothing sent.
  await w.page.fill('#c-to', '   ');
  await w.page.click('#c-send');
  assert.equal(await w.page.textContent('#c-err'), 'Empfänger fehlt.');
  assert.deepEqual(sentBodies(w, '/api/send'), []);

  await w.page.fill('#c-to', ' bob@example.org ');
  await w.page.fill('#c-cc', 'carla@example.org, , dora@example.org');
  await w.page.fill('#c-bcc', 'geheim@example.org');
  await w.page.fill('#c-subj', 'Grüsse');
  await w.page.fill('#c-body', 'Hallo Bob\nwie geht es?');
  await w.page.setInputFiles('#c-att', [
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('erste Wahl') },
    { name: 'b.bin', mimeType: '', buffer: Buffer.from([0, 1, 2]) },
  ]);
  await w.page.waitForFunction(() => $('c-attlist').textContent === '📎 a.txt, b.bin');
  await w.page.setInputFiles('#c-att', [{ name: 'tabelle.csv', mimeType: 'text/csv', buffer: Buffer.from('a;b\n1;2\n') }]);
  await w.page.waitForFunction(() => $('c-attlist').textContent === '📎 tabelle.csv');
  await w.page.evaluate(() => {
    document.querySelector('.overlay .modal').scrollTop = 0;
  });
  await w.screenshot('compose.png');

  await w.harness.delay('POST', '/api/send', 400);
  await w.page.click('#c-send');
  assert.equal(await w.page.textContent('#c-send'), 'Sende …');
  assert.equal(await w.page.isDisabled('#c-send'), true);
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), 'Gesendet');
  assert.deepEqual(sentBodies(w, '/api/send'), [
    {
      id: view.id,
      to: 'bob@example.org',
      cc: 'carla@example.org, , dora@example.org',
      bcc: 'geheim@example.org',
      subject: 'Grüsse',
      body: 'Hallo Bob\nwie geht es?',
      attachments: [{ name: 'tabelle.csv', contentType: 'text/csv', base64: 'data:text/csv;base64,' + Buffer.from('a;b\n1;2\n').toString('base64') }],
      encrypt: false,
      recipientPublicKeyArmored: null,
    },
  ]);
  const [received] = await mail.receivedFrom(user, 1);
  assert.deepEqual(received.rcptTos.sort(), ['bob@example.org', 'carla@example.org', 'dora@example.org', 'geheim@example.org']);
  assert.match(received.bytes, /^Subject: =\?utf-8\?[bq]\?/im);
  assert.match(received.bytes, /filename="?tabelle\.csv"?/);
  assert.doesNotMatch(received.bytes, /a\.txt|b\.bin|geheim@example\.org/);
  assert.ok(received.bytes.includes(Buffer.from('a;b\n1;2\n').toString('base64')));
  w.assertClean();
});

test('encrypted sending: the recipient reads it with GnuPG; without a key the native text', async (t) => {
  const user = dc.uniqueUser('verschluesselt');
  const gpg = mail.gnupg();
  t.after(() => gpg.remove());
  const publicKey = gpg.generate('Empfänger <rcpt@example.org>');
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, [sendingForm(user, { signature: 'Signatur' })]),
  });
  await unlockPage(w.page, PASS);
  await w.page.click('#btn-compose');
  await w.page.fill('#c-to', 'rcpt@example.org');
  await w.page.fill('#c-subj', 'Geheim');
  await w.page.fill('#c-body', 'Nur für dich: äöü');

  // On without a key: the request says so, the error line carries the native text.
  await w.page.check('#c-enc');
  assert.equal(await w.page.isVisible('#c-key'), true);
  assert.equal(await w.page.isVisible('#c-keylbl'), true);
  await w.page.click('#c-send');
  await w.page.waitForFunction(() => $('c-err').textContent !== '');
  assert.equal(await w.page.textContent('#c-err'), 'Senden fehlgeschlagen: ' + NO_KEY);
  assert.equal(await w.page.textContent('#c-send'), 'Senden');
  assert.equal(await w.page.isDisabled('#c-send'), false);
  assert.equal((await fields(w.page)).body, 'Nur für dich: äöü');
  assert.deepEqual(sentBodies(w, '/api/send').map((b) => [b.encrypt, b.recipientPublicKeyArmored]), [[true, null]]);

  // With the key: sent encrypted, the toast says so, GnuPG opens what the server received.
  await w.page.fill('#c-key', '\n' + publicKey + '\n');
  await w.page.click('#c-send');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), '🔒 Verschlüsselt gesendet (PGP)');
  assert.equal(sentBodies(w, '/api/send')[1].recipientPublicKeyArmored, publicKey.trim());
  const [received] = await mail.receivedFrom(user, 1);
  assert.doesNotMatch(received.bytes, /Nur für dich/);
  assert.equal(gpg.decrypt(armoredBlock(received.bytes)).replace(/\r\n/g, '\n'), 'Nur für dich: äöü\n\nSignatur');

  // Off again with a key left in the field: plain, and the toast says so.
  await w.page.click('#btn-compose');
  await w.page.fill('#c-to', 'rcpt@example.org');
  await w.page.fill('#c-body', 'offen');
  await w.page.check('#c-enc');
  await w.page.fill('#c-key', publicKey);
  await w.page.uncheck('#c-enc');
  assert.equal(await w.page.isHidden('#c-key'), true);
  await w.page.click('#c-send');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), 'Gesendet');
  const both = await mail.receivedFrom(user, 2);
  assert.ok(both.some((m) => m.bytes.includes('offen') && !m.bytes.includes('BEGIN PGP MESSAGE')));
  w.assertClean();
});

test('reply, reply to all and forward: subjects, quoted bodies, Cc, sent from the row\'s account', async (t) => {
  const a = dc.uniqueUser('erstes');
  const b = dc.uniqueUser('zweites');
  dc.seedMaildir(b, 'INBOX', [
    mail.mimeMessage({
      from: 'Alice Muster <Alice@Example.ch>',
      to: 'Konto B <' + b.toUpperCase() + '@example.ch>, carla@example.org',
      cc: 'alice@example.ch, "Dora, D." <dora@example.org>',
      subject: 'Frage',
      text: 'Zeile eins\n\nZeile drei',
    }),
  ]);
  let views;
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      views = await prepareStore(h, PASS, [sendingForm(a), sendingForm(b)]);
    },
  });
  await unlockPage(w.page, PASS);
  await w.page.locator('#accts .acct', { hasText: 'Alle Konten' }).locator('.main').click();
  await waitRows(w.page, 1);
  await w.page.locator('#rows .row').click();
  await w.page.waitForSelector('#read .msgactions');
  const reply = (label) => w.page.locator('#read .msgactions button', { hasText: label }).click();
  const quoteHead = /^\n\n----- Am (\d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}) schrieb Alice Muster <Alice@Example\.ch>: -----\n/;

  await reply('Antworten');
  assert.equal(await w.page.textContent('.overlay h3'), 'Verfassen — ' + b + '@example.ch');
  const answered = await fields(w.page);
  assert.equal(answered.to, 'Alice Muster <Alice@Example.ch>');
  assert.equal(answered.cc, '');
  assert.equal(answered.subject, 'Re: Frage');
  const head = quoteHead.exec(answered.body);
  assert.ok(head, answered.body);
  // The moment the dialog opened, in the page's time zone.
  const age = await w.page.evaluate((shown) => {
    const [d, m, y, hh, mm, ss] = shown.split(/[., :]+/).map(Number);
    return Date.now() - new Date(y, m - 1, d, hh, mm, ss).getTime();
  }, head[1]);
  assert.ok(age >= 0 && age < 60000, head[1]);
  assert.equal(answered.body.slice(head[0].length), '> Zeile eins\n> \n> Zeile drei');
  await w.page.click('#c-send');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(sentBodies(w, '/api/send')[0].id, views[1].id);
  const [sent] = await mail.receivedFrom(b, 1);
  assert.deepEqual(sent.rcptTos, ['Alice@Example.ch']);
  assert.match(sent.bytes, new RegExp('^From: .*' + b + '@example\\.ch', 'im'));

  await reply('Allen');
  const all = await fields(w.page);
  // The recipients without the account's own address (in another case) and the sender's.
  assert.equal(all.cc, 'carla@example.org, dora@example.org');
  assert.equal(all.to, 'Alice Muster <Alice@Example.ch>');
  await w.page.click('#c-cancel');

  await reply('Weiterleiten');
  const forwarded = await fields(w.page);
  assert.deepEqual(forwarded, {
    to: '',
    cc: '',
    bcc: '',
    subject: 'Fwd: Frage',
    body: '\n\n---------- Weitergeleitete Nachricht ----------\nVon: Alice Muster <Alice@Example.ch>\nBetreff: Frage\n\nZeile eins\n\nZeile drei',
  });
  await w.page.click('#c-cancel');
  assert.equal(await w.page.locator('.overlay').count(), 0);
  assert.equal(sentBodies(w, '/api/send').length, 1);
  w.assertClean();
});

test('prefills: subject markers, empty quotes and subjects, forward blocks', async (t) => {
  const user = dc.uniqueUser('vorlage');
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [sendingForm(user)]) });
  await unlockPage(w.page, PASS);
  const cases = [
    [{ to: 'x@example.org', subject: 'RE: Hallo', quote: 'q', from: 'X' }, 'RE: Hallo', null],
    [{ subject: 're:kurz' }, 're:kurz', ''],
    [{ subject: 'AW: Hallo' }, 'Re: AW: Hallo', ''],
    [{ subject: ' Re: Leerzeichen' }, 'Re:  Re: Leerzeichen', ''],
    [{ subject: '', quote: '', from: 'X' }, '', ''],
    [{ forward: true, subject: 'FWD: alt' }, 'FWD: alt', '\n\n---------- Weitergeleitete Nachricht ----------\nVon: \nBetreff: FWD: alt\n\n'],
    [{ forward: true, subject: 'Re: Frage', quote: 'Text', from: 'Y <y@example.org>' }, 'Fwd: Re: Frage', '\n\n---------- Weitergeleitete Nachricht ----------\nVon: Y <y@example.org>\nBetreff: Re: Frage\n\nText'],
    [{ forward: true }, '', '\n\n---------- Weitergeleitete Nachricht ----------\nVon: \nBetreff: \n\n'],
  ];
  for (const [prefill, subject, body] of cases) {
    await w.page.evaluate((p) => openCompose(p), prefill);
    const shown = await fields(w.page);
    assert.equal(shown.subject, subject, JSON.stringify(prefill));
    if (body !== null) assert.equal(shown.body, body, JSON.stringify(prefill));
    await w.page.click('#c-cancel');
  }
  w.assertClean();
});

test('drafts: saved to the drafts folder, the native refusals behind their prefix', async (t) => {
  const user = dc.uniqueUser('entwurf');
  const pop = dc.uniqueUser('entwurf_pop');
  let views;
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      views = await prepareStore(h, PASS, [sendingForm(user), sendingForm(pop, { protocol: 'pop3' })]);
    },
  });
  await unlockPage(w.page, PASS);
  await w.page.click('#btn-compose');
  await w.page.click('#c-draft');
  await w.page.waitForFunction(() => $('c-err').textContent !== '');
  assert.equal(await w.page.textContent('#c-err'), 'Entwurf fehlgeschlagen: missing destination address, invalid envelope');

  await w.page.fill('#c-cc', 'carla@example.org');
  await w.page.fill('#c-bcc', 'nie@example.org');
  await w.page.fill('#c-subj', 'Entwurf eins');
  await w.page.fill('#c-body', 'noch nicht fertig');
  await w.page.setInputFiles('#c-att', [{ name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
  await w.page.waitForFunction(() => $('c-attlist').textContent === '📎 x.txt');
  await w.page.click('#c-draft');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), 'Als Entwurf gespeichert');
  assert.deepEqual(sentBodies(w, '/api/draft/save')[1], { id: views[0].id, to: '', cc: 'carla@example.org', subject: 'Entwurf eins', body: 'noch nicht fertig' });
  const drafts = await w.harness.api('GET', '/api/inbox?id=' + views[0].id + '&mailbox=Drafts&limit=40');
  assert.deepEqual(drafts.messages.map((m) => m.subject), ['Entwurf eins']);

  // From the POP3 account: refused by the native side.
  await w.page.locator('#accts .acct').nth(2).locator('.main').click();
  await w.page.click('#btn-compose');
  assert.equal(await w.page.textContent('.overlay h3'), 'Verfassen — ' + pop + '@example.ch');
  await w.page.fill('#c-to', 'x@example.org');
  await w.page.click('#c-draft');
  await w.page.waitForFunction(() => $('c-err').textContent !== '');
  assert.equal(await w.page.textContent('#c-err'), 'Entwurf fehlgeschlagen: Entwürfe gibt es nur bei IMAP-Konten');
  assert.equal((await fields(w.page)).to, 'x@example.org');
  // Cancel and the backdrop close it without a request.
  await w.page.click('#c-cancel');
  await w.page.click('#btn-compose');
  await w.page.mouse.click(6, 700);
  assert.equal(await w.page.locator('.overlay').count(), 0);
  assert.equal(sentBodies(w, '/api/draft/save').length, 3);
  w.assertClean();
});

test('without an account the compose button only says so', async (t) => {
  const w = await scenario(t, chrome.browser);
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await unlockPage(w.page, 'leer');
  await closeFirstRunEditor(w.page);
  await w.page.click('#btn-compose');
  assert.equal(await w.page.textContent('#toast'), 'Zuerst ein Konto hinzufügen.');
  assert.equal(await w.page.locator('.overlay').count(), 0);
  w.assertClean();
});

'use strict';
// The account editor against the real router and Dovecot: add and edit mode, the form as
// sent (ports, secure flags, login fallback, POP3 placeholder endpoint), the protocol
// switch, key generation, the logo with its size limit and its removal, and the connection
// test that saves first.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage, closeFirstRunEditor } = require('./support/scenario');
const dc = require('./support/dovecot');

const chrome = browserPerFile();

const PASS = 'konto-pass';
const LOGO_LIMIT = 307200;

const forms = (w) => w.requests.calls().filter((c) => c.cmd === 'api_call' && c.args.method === 'POST' && c.args.path === '/api/accounts').map((c) => c.args.body);

const editor = (page) =>
  page.evaluate(() => {
    const modal = document.querySelector('.overlay .modal');
    const shown = (n) => n && !n.closest('.hidden');
    return {
      heading: modal.querySelector('h3').textContent,
      labels: [...modal.querySelectorAll('label')].filter(shown).map((l) => l.textContent),
      values: Object.fromEntries([...modal.querySelectorAll('input:not([type=checkbox]):not([type=file]), textarea, select')].map((f) => [f.id, f.value])),
      placeholders: Object.fromEntries([...modal.querySelectorAll('input, textarea')].filter((f) => f.placeholder).map((f) => [f.id, f.placeholder])),
      checks: Object.fromEntries([...modal.querySelectorAll('input[type=checkbox]')].filter(shown).map((f) => [f.id, f.checked])),
      options: [...modal.querySelectorAll('#f-proto option')].map((o) => [o.value, o.textContent]),
      keyLine: [...modal.querySelectorAll('p.muted')].map((p) => p.textContent).find((t) => t.startsWith('🔑')) || null,
      logo: { preview: shown(modal.querySelector('#f-logo-prev')), remove: shown(modal.querySelector('#f-logo-del')), note: modal.querySelector('#f-logo-note').textContent },
      buttons: [...modal.querySelectorAll('.rowbtns button')].map((b) => [b.id, b.className, b.textContent]),
    };
  });

async function fill(page, values) {
  for (const [id, value] of Object.entries(values)) await page.fill('#' + id, value);
}

async function saveAndWait(page) {
  await page.click('#f-save');
  await page.waitForSelector('.overlay', { state: 'detached' });
}

test('add mode: texts, the form as sent, the toast, the new account selected', async (t) => {
  const user = dc.uniqueUser('neu');
  const d = dc.dovecot();
  const w = await scenario(t, chrome.browser);
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await unlockPage(w.page, PASS);
  // A first run opens the editor by itself.
  await w.page.waitForSelector('.overlay #f-save');
  assert.deepEqual(await editor(w.page), {
    heading: 'Konto hinzufügen',
    labels: [
      'Anzeigename',
      'E-Mail-Adresse',
      'Abrufprotokoll',
      'IMAP-Server (Posteingang)',
      'SMTP-Server (Ausgang)',
      'Login-Name',
      'Passwort (App-Passwort)',
      'Eigenen PGP-Schlüssel für dieses Konto erzeugen',
      'Signatur (erscheint unter deinen Mails)',
      'Firmenlogo (optional)',
    ],
    values: { 'f-label': '', 'f-addr': '', 'f-proto': 'imap', 'f-ihost': '', 'f-iport': '993', 'f-shost': '', 'f-sport': '587', 'f-user': '', 'f-pass': '', 'f-sig': '' },
    placeholders: {
      'f-label': 'Meine Domain',
      'f-addr': 'name@beispiel.ch',
      'f-ihost': 'imap.beispiel.ch',
      'f-shost': 'smtp.beispiel.ch',
      'f-user': 'name@beispiel.ch',
      'f-sig': 'Max Muster\nMuster AG · Tel. +41 44 123 45 67',
    },
    checks: { 'f-pgp': true },
    options: [
      ['imap', 'IMAP — E-Mails bleiben auf dem Server'],
      ['pop3', 'POP3 — herunterladen & vom Server entfernen'],
    ],
    keyLine: null,
    logo: { preview: false, remove: false, note: '' },
    buttons: [['f-test', 'btn ghost', 'Verbindung testen'], ['f-save', 'btn', 'Speichern']],
  });
  assert.equal(await w.page.textContent('.overlay h3:nth-of-type(2)'), '✍️ Absender & Signatur');
  await w.screenshot('account-editor.png');

  await fill(w.page, {
    'f-label': '  Privat <&> ',
    'f-addr': ' ' + user + '@example.ch ',
    'f-ihost': ' localhost ',
    'f-iport': ' ' + d.imapsPort + ' ',
    'f-shost': 'localhost',
    'f-sport': ' 465 ',
    'f-pass': ' ' + d.password + ' ',
    'f-sig': '  "Gruss" <b>&amp;</b>\n',
  });
  await w.page.uncheck('#f-pgp');
  await saveAndWait(w.page);
  assert.equal(await w.page.textContent('#toast'), 'Konto hinzugefügt');
  assert.deepEqual(forms(w), [
    {
      label: 'Privat <&>',
      address: user + '@example.ch',
      protocol: 'imap',
      smtp: { host: 'localhost', port: '465', secure: true },
      auth: { user: user + '@example.ch', pass: ' ' + d.password + ' ' },
      generatePgp: false,
      signature: '  "Gruss" <b>&amp;</b>\n',
      imap: { host: 'localhost', port: String(d.imapsPort), secure: true },
    },
  ]);
  const [view] = (await w.harness.api('GET', '/api/accounts')).accounts;
  assert.deepEqual([view.label, view.hasPgp, view.smtp.port, view.imap.port], ['Privat <&>', false, 465, d.imapsPort]);
  assert.equal(await w.state(() => currentId), view.id);
  assert.equal(await w.page.locator('#accts .acct.active .a').textContent(), 'Privat <&>');

  // Edit shows the stored texts unchanged; the key box is there again for an account without a key.
  await w.page.locator('#accts .acct button[title="Bearbeiten"]').click();
  const edit = await editor(w.page);
  assert.equal(edit.heading, 'Konto bearbeiten');
  assert.deepEqual([edit.values['f-label'], edit.values['f-sig'], edit.values['f-user'], edit.values['f-pass']], ['Privat <&>', '  "Gruss" <b>&amp;</b>\n', user + '@example.ch', '']);
  assert.equal(edit.placeholders['f-pass'], 'leer lassen = unverändert');
  assert.deepEqual(edit.checks, { 'f-pgp': true });
  w.assertClean();
});

test('ports and secure flags, the protocol switch, the POP3 form', async (t) => {
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, []) });
  await unlockPage(w.page, PASS);
  await closeFirstRunEditor(w.page);
  await w.page.click('#btn-add');

  // The switch changes the label, the leave-on-server row and only the two default ports.
  const row = () => w.page.evaluate(() => [$('l-in').textContent, !$('f-pop3keep-wrap').classList.contains('hidden'), $('f-iport').value]);
  assert.deepEqual(await row(), ['IMAP-Server (Posteingang)', false, '993']);
  await w.page.selectOption('#f-proto', 'pop3');
  assert.deepEqual(await row(), ['POP3-Server (Posteingang)', true, '995']);
  await w.page.selectOption('#f-proto', 'imap');
  assert.deepEqual(await row(), ['IMAP-Server (Posteingang)', false, '993']);
  await w.page.fill('#f-iport', ' ');
  await w.page.selectOption('#f-proto', 'pop3');
  assert.deepEqual(await row(), ['POP3-Server (Posteingang)', true, '995']);
  await w.page.fill('#f-iport', '1995');
  await w.page.selectOption('#f-proto', 'imap');
  assert.deepEqual(await row(), ['IMAP-Server (Posteingang)', false, '1995']);

  // Without an address the native side refuses every form; the forms show the flags.
  const cases = [
    ['imap', ' 143 ', '587', { imap: { host: 'h', port: '143', secure: false } }, false],
    ['imap', '993', '25', { imap: { host: 'h', port: '993', secure: true } }, false],
    ['imap', '', '', { imap: { host: 'h', port: '', secure: true } }, false],
    ['pop3', '110', '465', { imap: { host: 'h', port: '993', secure: true }, pop3: { host: 'h', port: '110', secure: false }, pop3LeaveOnServer: false }, true],
    ['pop3', ' 995', ' 465 ', { imap: { host: 'h', port: '993', secure: true }, pop3: { host: 'h', port: '995', secure: true }, pop3LeaveOnServer: true }, true],
  ];
  await fill(w.page, { 'f-ihost': 'h', 'f-shost': 's', 'f-user': ' login ' });
  for (const [protocol, inPort, smtpPort, expected, smtpSecure] of cases) {
    await w.page.selectOption('#f-proto', protocol);
    await fill(w.page, { 'f-iport': inPort, 'f-sport': smtpPort });
    if (protocol === 'pop3') await w.page.setChecked('#f-pop3keep', inPort.trim() === '995');
    await w.page.evaluate(() => {
      $('f-err').textContent = '';
    });
    await w.page.click('#f-save');
    await w.page.waitForFunction(() => $('f-err').textContent !== '');
    assert.equal(await w.page.textContent('#f-err'), 'Adresse fehlt');
    const form = forms(w).pop();
    const { imap, pop3, pop3LeaveOnServer } = form;
    assert.deepEqual({ imap, pop3, pop3LeaveOnServer }, { pop3: undefined, pop3LeaveOnServer: undefined, ...expected }, JSON.stringify([protocol, inPort]));
    assert.deepEqual([form.protocol, form.smtp.secure, form.auth.user, form.id], [protocol, smtpSecure, 'login', undefined]);
  }

  // A POP3 account without a server: the placeholder IMAP endpoint makes the native text.
  await fill(w.page, { 'f-addr': 'pop@example.ch', 'f-ihost': '' });
  await w.page.click('#f-save');
  await w.page.waitForFunction(() => $('f-err').textContent === 'IMAP-Host fehlt');
  assert.equal(await w.page.locator('.overlay').count(), 1);
  assert.equal(await w.page.isDisabled('#f-save'), false);

  // With its server the new POP3 account is stored and fetches its mail at once.
  const user = dc.uniqueUser('pop_neu');
  const d = dc.dovecot();
  dc.seedMaildir(user, 'INBOX', [dc.message({ subject: 'Per POP3 geholt' })]);
  await fill(w.page, { 'f-addr': user + '@example.ch', 'f-ihost': 'localhost', 'f-iport': String(d.pop3sPort), 'f-shost': 'localhost', 'f-user': user, 'f-pass': d.password });
  await w.page.setChecked('#f-pop3keep', true);
  await saveAndWait(w.page);
  assert.equal(await w.page.textContent('#toast'), 'Konto hinzugefügt');
  const [view] = (await w.harness.api('GET', '/api/accounts')).accounts;
  assert.deepEqual([view.protocol, view.user, view.pop3, view.pop3LeaveOnServer, view.imap.port], ['pop3', user, { host: 'localhost', port: d.pop3sPort, secure: true }, true, 993]);
  await w.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 1);
  assert.equal(await w.page.textContent('#rows .row .subj'), 'Per POP3 geholt');
  w.assertClean();
});

test('edit: an empty password keeps the stored one, the key pair, the logo and its limit', async (t) => {
  const user = dc.uniqueUser('bearbeiten');
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user, { label: 'Alt', signature: 'Gruss', protocol: 'pop3', pop3LeaveOnServer: true })]),
  });
  await unlockPage(w.page, PASS);
  await w.page.waitForFunction(() => !document.querySelector('#rows .loading'));
  const edit = () => w.page.locator('#accts .acct button[title="Bearbeiten"]').click();

  await edit();
  const shown = await editor(w.page);
  assert.deepEqual(shown.values, {
    'f-label': 'Alt',
    'f-addr': user + '@example.ch',
    'f-proto': 'pop3',
    'f-ihost': 'localhost',
    'f-iport': String(dc.dovecot().pop3sPort),
    'f-shost': 'localhost',
    'f-sport': '465',
    'f-user': user,
    'f-pass': '',
    'f-sig': 'Gruss',
  });
  assert.deepEqual(shown.checks, { 'f-pop3keep': true, 'f-pgp': true });
  assert.equal(shown.labels[3], 'POP3-Server (Posteingang)');

  // A logo one byte over the limit is refused; one of exactly the limit is taken.
  const png = (size) => ({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(size - 8)]) });
  await w.page.setInputFiles('#f-logo', png(LOGO_LIMIT + 1));
  assert.equal(await w.page.textContent('#f-logo-note'), 'Logo zu groß (max. 300 KB).');
  assert.equal(await w.page.isHidden('#f-logo-del'), true);
  await w.page.setInputFiles('#f-logo', png(LOGO_LIMIT));
  await w.page.waitForFunction(() => $('f-logo-note').textContent === 'Neues Logo gewählt.');
  assert.equal(await w.page.isVisible('#f-logo-prev'), true);
  assert.equal(await w.page.isVisible('#f-logo-del'), true);
  await w.page.fill('#f-label', 'Neu');
  await saveAndWait(w.page);
  assert.equal(await w.page.textContent('#toast'), 'Konto aktualisiert');
  const saved = forms(w).pop();
  assert.equal(saved.id, (await w.state(() => accounts[0].id)));
  assert.equal(saved.auth.pass, '');
  assert.equal(saved.generatePgp, true);
  assert.ok(saved.logo.startsWith('data:image/png;base64,iVBORw0KGgo'));
  assert.equal(Buffer.from(saved.logo.split(',')[1], 'base64').length, LOGO_LIMIT);
  let [view] = (await w.harness.api('GET', '/api/accounts')).accounts;
  assert.deepEqual([view.label, view.hasPgp, view.hasLogo, view.protocol, view.pop3LeaveOnServer], ['Neu', true, true, 'pop3', true]);
  assert.equal(await w.page.locator('#accts .acct .a').first().textContent(), 'Neu');

  // Reopened: the key line, the stored logo through account_logo; the password still works.
  await edit();
  await w.page.waitForFunction(() => !$('f-logo-prev').classList.contains('hidden'));
  const again = await editor(w.page);
  assert.equal(again.keyLine, '🔑 PGP-Schlüssel für dieses Konto vorhanden.');
  assert.equal('f-pgp' in again.checks, false);
  assert.deepEqual(again.logo, { preview: true, remove: true, note: 'Logo vorhanden.' });
  assert.equal(await w.page.evaluate(() => $('f-logo-prev').src), saved.logo);
  assert.ok(w.requests.calls().some((c) => c.cmd === 'account_logo' && c.args.id === view.id));
  await w.page.click('#f-test');
  await w.page.waitForFunction(() => $('f-err').textContent.startsWith('Verbindung OK'));
  assert.equal(await w.page.textContent('#f-err'), 'Verbindung OK (0 Nachrichten auf dem Server). Gespeichert.');
  assert.equal(await w.page.evaluate(() => $('f-err').style.color), 'var(--ok)');
  assert.equal(await w.page.textContent('#f-save'), 'Fertig');
  assert.equal(forms(w).pop().generatePgp, false);

  // Removing the logo: the note, then gone after saving.
  await w.page.click('#f-logo-del');
  assert.equal(await w.page.textContent('#f-logo-note'), 'Logo wird entfernt.');
  assert.equal(await w.page.isHidden('#f-logo-prev'), true);
  assert.equal(await w.page.isVisible('#f-logo-del'), true);
  await saveAndWait(w.page);
  assert.equal(forms(w).pop().logo, '');
  [view] = (await w.harness.api('GET', '/api/accounts')).accounts;
  assert.equal(view.hasLogo, false);
  await edit();
  assert.deepEqual((await editor(w.page)).logo, { preview: false, remove: false, note: '' });
  w.assertClean();
});

test('connection test: saves first; a failure keeps the account; later saves change the same one', async (t) => {
  const user = dc.uniqueUser('testen');
  const d = dc.dovecot();
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, []) });
  await unlockPage(w.page, PASS);
  await w.page.waitForSelector('.overlay #f-save');
  await fill(w.page, { 'f-addr': user + '@example.ch', 'f-ihost': 'localhost', 'f-iport': String(d.imapsPort), 'f-shost': 'localhost', 'f-user': user, 'f-pass': 'falsch' });
  await w.page.uncheck('#f-pgp');
  await w.harness.delay('POST', '/api/accounts/test', 400);
  await w.page.click('#f-test');
  assert.equal(await w.page.textContent('#f-err'), 'Teste …');
  assert.equal(await w.page.evaluate(() => getComputedStyle($('f-err')).color), 'rgb(248, 113, 113)');
  assert.equal(await w.page.isDisabled('#f-test'), true);
  // Busy: a click on the other button meanwhile is ignored.
  await w.page.click('#f-save');
  await w.page.waitForFunction(() => $('f-err').textContent !== 'Teste …');
  await w.harness.delay('POST', '/api/accounts/test', 0);
  const failed = await w.page.textContent('#f-err');
  assert.match(failed, /^Verbindung fehlgeschlagen: ./);
  assert.equal(await w.page.evaluate(() => $('f-err').style.color), 'var(--danger)');
  assert.equal(await w.page.isDisabled('#f-test'), false);
  assert.equal(forms(w).length, 1);
  const stored = (await w.harness.api('GET', '/api/accounts')).accounts;
  assert.equal(stored.length, 1);
  assert.deepEqual(await w.state(() => accounts.map((a) => a.id)), [stored[0].id]);
  assert.equal(await w.page.locator('#accts .acct').count(), 1);

  // The right password: the test passes, the save button says "Fertig".
  await w.page.fill('#f-pass', d.password);
  await w.page.click('#f-test');
  await w.page.waitForFunction(() => $('f-err').textContent.startsWith('Verbindung OK'));
  assert.equal(await w.page.textContent('#f-err'), 'Verbindung OK. Gespeichert.');
  assert.equal(await w.page.textContent('#f-save'), 'Fertig');
  // A failing save after it shows in the danger colour again.
  await w.page.fill('#f-shost', '');
  await w.page.click('#f-save');
  await w.page.waitForFunction(() => $('f-err').textContent === 'SMTP-Host fehlt');
  assert.equal(await w.page.evaluate(() => getComputedStyle($('f-err')).color), 'rgb(248, 113, 113)');
  await w.page.fill('#f-shost', 'localhost');
  await saveAndWait(w.page);
  assert.equal(await w.page.textContent('#toast'), 'Konto hinzugefügt');
  assert.deepEqual(forms(w).map((f) => f.id), [undefined, stored[0].id, stored[0].id, stored[0].id]);
  assert.equal((await w.harness.api('GET', '/api/accounts')).accounts.length, 1);
  assert.equal(await w.state(() => currentId), stored[0].id);
  w.assertClean();
});

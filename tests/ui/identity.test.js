'use strict';
// The two identity-service dialogs against the router and the loopback identity fake.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, unlockPage, closeFirstRunEditor, seedIdentity } = require('./support/scenario');
const dc = require('./support/dovecot');

const chrome = browserPerFile();

async function dialogTexts(page) {
  return page.evaluate(() => {
    const modal = document.querySelector('.overlay .modal');
    return {
      heading: modal.querySelector('h3').textContent,
      intro: modal.querySelector('p.muted').textContent,
      labels: [...modal.querySelectorAll('label')].map((l) => l.textContent),
      fields: [...modal.querySelectorAll('input')].map((i) => [i.id, i.type, i.placeholder !== '']),
      buttons: [...modal.querySelectorAll('button')].map((b) => [b.id, b.textContent]),
    };
  });
}

test('connect: its own field text first, progress, a failure alone, then the toast', async (t) => {
  const w = await scenario(t, chrome.browser);
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await unlockPage(w.page, 'verbinden');
  await closeFirstRunEditor(w.page);
  await w.page.click('#btn-suite');
  assert.deepEqual(await dialogTexts(w.page), {
    heading: '🔗 Mit Vantick verbinden',
    intro:
      'Legt deine Konten & Einstellungen verschlüsselt in deine Vantick-Identität — dann meldest du dich auf jedem Gerät mit E-Mail + Passphrase an. Der Server sieht nur Chiffrat (Zero-Access).',
    labels: ['Vantick-E-Mail (dein Erkennungsname)'],
    fields: [['sk-email', 'text', true]],
    buttons: [['sk-cancel', 'Abbrechen'], ['sk-go', 'Verbinden']],
  });
  await w.screenshot('identity-connect.png');

  await w.page.fill('#sk-email', '   ');
  await w.page.click('#sk-go');
  assert.equal(await w.page.textContent('#sk-err'), 'E-Mail fehlt.');
  assert.deepEqual(w.requests.api('/api/suite'), []);

  // The service refuses: its text alone, the button usable again, the field as typed.
  await w.harness.identity('override', { path: '/put', status: 500, contentType: 'application/json', bodyB64: Buffer.from('{"error":"kaputt"}').toString('base64') });
  await w.harness.delay('POST', '/api/suite/connect', 400);
  await w.page.fill('#sk-email', '  Ich@Example.CH ');
  await w.page.click('#sk-go');
  assert.equal(await w.page.textContent('#sk-err'), 'Verbinde …');
  assert.equal(await w.page.isDisabled('#sk-go'), true);
  await w.page.waitForFunction(() => $('sk-err').textContent !== 'Verbinde …');
  const failed = await w.page.textContent('#sk-err');
  let routeError;
  await w.harness.api('POST', '/api/suite/connect', { email: 'ich@example.ch' }).catch((e) => (routeError = e.message));
  assert.equal(failed, routeError);
  assert.equal(await w.page.isDisabled('#sk-go'), false);
  assert.equal(await w.page.inputValue('#sk-email'), '  Ich@Example.CH ');
  w.assertClean();
});

test('connect succeeds: the dialog closes with the toast of the identity id', async (t) => {
  const w = await scenario(t, chrome.browser);
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await unlockPage(w.page, 'verbinden');
  await closeFirstRunEditor(w.page);
  await w.page.click('#btn-suite');
  await w.page.fill('#sk-email', '  Ich@Example.CH ');
  await w.page.click('#sk-go');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), 'Mit Vantick verbunden (ich@example.ch) 🔗');
  assert.deepEqual(w.requests.calls().filter((c) => c.args.path === '/api/suite/connect').map((c) => c.args.body), [{ email: 'Ich@Example.CH' }]);

  // Cancel and the backdrop close it without a request.
  await w.page.click('#btn-suite');
  await w.page.click('#sk-cancel');
  await w.page.click('#btn-suite');
  await w.page.mouse.click(6, 700);
  assert.equal(await w.page.locator('.overlay').count(), 0);
  assert.equal(w.requests.api('/api/suite').length, 1);
  w.assertClean();
});

test('login: its own field texts, a wrong passphrase alone, then the restored accounts', async (t) => {
  const user = dc.uniqueUser('login');
  dc.seedMaildir(user, 'INBOX', [dc.message({ subject: 'Wiederhergestellt' })]);
  const w = await scenario(t, chrome.browser, {
    prepare: (h) => seedIdentity(h, 'wer@example.ch', ' geheim ', { accounts: [dc.storedAccount(user, { label: 'Zurück' })] }, { otherApp: { x: 1 } }),
  });
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await w.page.click('#ul-suite');
  assert.deepEqual(await dialogTexts(w.page), {
    heading: '🔗 Mit Vantick anmelden',
    intro: 'Stellt deine Konten aus deiner Vantick-Identität wieder her — z. B. auf einem neuen Gerät.',
    labels: ['Vantick-E-Mail', 'Passphrase'],
    fields: [['sl-email', 'text', true], ['sl-pass', 'password', false]],
    buttons: [['sl-cancel', 'Abbrechen'], ['sl-go', 'Anmelden']],
  });

  for (const [email, pass] of [['', ''], ['  ', 'x'], ['wer@example.ch', '']]) {
    await w.page.fill('#sl-email', email);
    await w.page.fill('#sl-pass', pass);
    await w.page.click('#sl-go');
    assert.equal(await w.page.textContent('#sl-err'), 'E-Mail und Passphrase nötig.');
  }
  assert.deepEqual(w.requests.api('/api/suite'), []);

  await w.harness.delay('POST', '/api/suite/login', 300);
  await w.page.fill('#sl-email', ' Wer@Example.ch');
  await w.page.fill('#sl-pass', 'geheim');
  await w.page.click('#sl-go');
  assert.equal(await w.page.textContent('#sl-err'), 'Hole Identität …');
  await w.page.waitForFunction(() => $('sl-err').textContent !== 'Hole Identität …');
  let routeError;
  await w.harness.api('POST', '/api/suite/login', { email: 'wer@example.ch', passphrase: 'geheim' }).catch((e) => (routeError = e.message));
  assert.ok(routeError);
  assert.equal(await w.page.textContent('#sl-err'), routeError);
  assert.equal(await w.page.isDisabled('#sl-go'), false);
  assert.equal(await w.page.inputValue('#sl-pass'), 'geheim');
  assert.equal(await w.page.isVisible('#unlock'), true);

  // The blanks around the passphrase are part of it.
  await w.page.fill('#sl-pass', ' geheim ');
  await w.page.click('#sl-go');
  await w.page.waitForSelector('#app:not(.hidden)');
  assert.equal(await w.page.locator('.overlay').count(), 0);
  assert.equal(await w.page.textContent('#toast'), 'Mit Vantick angemeldet 🔗');
  assert.deepEqual(w.requests.calls().filter((c) => c.args.path === '/api/suite/login').map((c) => c.args.body).at(-1), {
    email: 'Wer@Example.ch',
    passphrase: ' geheim ',
  });
  await w.page.waitForFunction(() => document.querySelectorAll('#rows .row, #rows .err').length === 1);
  // Rows are `content-visibility: auto`: their rendered text is there once a frame has placed
  // them near the viewport.
  await w.page.waitForFunction(() => $('rows').innerText !== '');
  assert.equal(await w.text('#rows'), 'Alice\n03.06.25\nWiederhergestellt');
  assert.equal(await w.page.locator('#accts .acct .a').first().evaluate((n) => n.firstChild.textContent), 'Zurück');
  assert.equal(await w.page.textContent('#rows .row .subj'), 'Wiederhergestellt');
  await w.page.waitForFunction(() => mailPollTimer !== null);
  assert.equal((await w.harness.api('GET', '/api/status')).hasStore, true);
  w.assertClean();
});

test('login to an identity without accounts opens the account editor and still toasts', async (t) => {
  const w = await scenario(t, chrome.browser, { prepare: (h) => seedIdentity(h, 'leer@example.ch', 'pw', {}, { otherApp: { x: 1 } }) });
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await w.spyStubs();
  await w.page.click('#ul-suite');
  await w.page.fill('#sl-email', 'leer@example.ch');
  await w.page.fill('#sl-pass', 'pw');
  await w.page.click('#sl-go');
  await w.page.waitForSelector('#app:not(.hidden)');
  assert.deepEqual(await w.stubCalls(), [['openAddAccount']]);
  assert.equal(await w.page.textContent('#toast'), 'Mit Vantick angemeldet 🔗');
  assert.equal(await w.text('#accts'), 'Noch kein Konto.');
  w.assertClean();
});

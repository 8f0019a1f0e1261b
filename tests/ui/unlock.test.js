'use strict';
// The way in and out: first run, unlock, a wrong passphrase, lock and reset, each against the
// real router with a data directory of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage, TEXTS } = require('./support/scenario');
const { accountForm, uniqueUser } = require('./support/dovecot');

const chrome = browserPerFile();

async function unlockScreen(w) {
  return w.page.evaluate(() => ({
    label: $('ul-label').textContent,
    hint: $('ul-hint').textContent,
    resetShown: getComputedStyle($('ul-reset')).display !== 'none',
    unlockShown: !$('unlock').classList.contains('hidden'),
    appShown: !$('app').classList.contains('hidden'),
    focus: document.activeElement && document.activeElement.id,
    error: $('ul-err').textContent,
  }));
}

test('first run: one new passphrase, no reset, the account editor opens', async (t) => {
  const w = await scenario(t, chrome.browser);
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  assert.deepEqual(await unlockScreen(w), {
    label: 'Neue Master-Passphrase',
    hint: TEXTS.firstHint,
    resetShown: false,
    unlockShown: true,
    appShown: false,
    focus: 'ul-pass',
    error: '',
  });
  assert.equal(await w.text('#read'), 'Wähle links ein Konto und eine Nachricht.');
  assert.equal(await w.text('#list-title'), 'Posteingang');
  await w.screenshot('unlock-first-run.png');

  await w.spyStubs();
  // An empty field: Enter and the button send nothing and say nothing.
  await w.page.press('#ul-pass', 'Enter');
  await w.page.click('#ul-btn');
  await w.page.waitForTimeout(200);
  assert.deepEqual(w.requests.api(), ['GET /api/status']);
  assert.equal((await unlockScreen(w)).error, '');

  await w.page.fill('#ul-pass', ' neu ');
  await w.page.press('#ul-pass', 'Enter');
  await w.page.waitForSelector('#app:not(.hidden)');
  assert.equal(await w.page.isHidden('#unlock'), true);
  assert.equal(await w.text('#accts'), 'Noch kein Konto.');
  assert.deepEqual(await w.stubCalls(), [['openAddAccount']]);
  const unlockCall = w.requests.calls().find((c) => c.args.path === '/api/unlock');
  assert.deepEqual(unlockCall.args.body, { passphrase: ' neu ' });
  // Polling started with the main screen.
  await w.page.waitForFunction(() => mailPollTimer !== null);
  assert.ok(w.requests.api().includes('GET /api/newmail'));
  // Nothing is written before the first change.
  assert.equal((await w.harness.api('GET', '/api/status')).hasStore, false);
  w.assertClean();
});

test('a wrong passphrase keeps the screen; lock reloads to the returning texts', async (t) => {
  const user = uniqueUser('unlock');
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, 'richtig', [accountForm(user, { label: 'Büro' })]) });
  await w.page.waitForFunction((hint) => $('ul-hint').textContent === hint, TEXTS.returningHint);
  assert.deepEqual(await unlockScreen(w), {
    label: 'Master-Passphrase',
    hint: TEXTS.returningHint,
    resetShown: true,
    unlockShown: true,
    appShown: false,
    focus: 'ul-pass',
    error: '',
  });
  await w.screenshot('unlock-returning.png');

  await w.page.fill('#ul-pass', 'falsch');
  await w.page.click('#ul-btn');
  await w.page.waitForFunction((text) => $('ul-err').textContent === text, TEXTS.wrong);
  assert.equal(await w.page.inputValue('#ul-pass'), 'falsch');
  assert.equal((await unlockScreen(w)).unlockShown, true);
  await w.screenshot('unlock-wrong-passphrase.png');

  await unlockPage(w.page, 'richtig');
  assert.equal(await w.page.textContent('#ul-err'), '');
  await w.page.waitForSelector('#accts .acct');
  assert.equal(await w.text('#accts .acct .a'), 'Büro');
  assert.equal(await w.text('#accts .acct .b'), user + '@example.ch');

  await w.reloadBy(() => w.page.click('#btn-lock'));
  await w.page.waitForFunction((hint) => $('ul-hint').textContent === hint, TEXTS.returningHint);
  const after = await unlockScreen(w);
  assert.equal(after.label, 'Master-Passphrase');
  assert.equal(after.resetShown, true);
  assert.equal(after.unlockShown, true);
  assert.equal(after.appShown, false);
  assert.equal(await w.page.inputValue('#ul-pass'), '');
  assert.equal((await w.harness.api('GET', '/api/status')).unlocked, false);
  w.assertClean();
});

test('reset: cancelling by button or backdrop sends nothing; confirming starts anew', async (t) => {
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, 'alt', [accountForm(uniqueUser('reset'))]) });
  await w.page.waitForFunction(() => getComputedStyle($('ul-reset')).display !== 'none');

  await w.page.click('#ul-reset');
  const question = await w.page.locator('.overlay .modal p').innerText();
  assert.equal(
    question,
    'Neu anfangen?\n\nDeine lokale Konto-Konfiguration wird gelöscht (Zero-Access: eine vergessene Passphrase kann NICHT wiederhergestellt werden). Deine Postfächer auf den Servern bleiben — du richtest die Konten danach neu ein.'
  );
  assert.equal(await w.text('#cd-yes'), 'Ja, zurücksetzen');
  assert.equal(await w.text('#cd-no'), 'Abbrechen');
  await w.screenshot('reset-question.png');
  await w.page.click('#cd-no');
  await w.page.click('#ul-reset');
  await w.page.mouse.click(8, 8);
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  await w.page.waitForTimeout(200);
  assert.deepEqual(w.requests.api('/api/reset'), []);
  assert.equal((await w.harness.api('GET', '/api/status')).hasStore, true);

  await w.page.click('#ul-reset');
  await w.reloadBy(() => w.page.click('#cd-yes'));
  await w.page.waitForFunction((hint) => $('ul-hint').textContent === hint, TEXTS.firstHint);
  const after = await unlockScreen(w);
  assert.equal(after.label, 'Neue Master-Passphrase');
  assert.equal(after.resetShown, false);
  assert.deepEqual(w.requests.api('/api/reset'), ['POST /api/reset']);
  assert.equal((await w.harness.api('GET', '/api/status')).hasStore, false);
  w.assertClean();
});

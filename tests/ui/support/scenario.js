'use strict';
// One test's world: its own harness (router, data directory, identity fake) and a page on it.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startHarness, openPage } = require('./harness');
const { outputPath } = require('./browser');

const STUBS = ['openAddAccount', 'openMessage', 'openCompose', 'openContacts', 'openCalendar'];

// Starts a harness for test `t` (stopped when the test ends) and opens the page on it.
// `prepare(harness)` runs before the page loads.
async function scenario(t, browser, options = {}) {
  const harness = await startHarness();
  t.after(() => harness.stop());
  if (options.prepare) await options.prepare(harness);
  const opened = await openPage(browser, harness, options);
  t.after(() => opened.context.close());
  const { page, requests, errors } = opened;

  const world = {
    harness,
    context: opened.context,
    page,
    requests,
    // The page's own state and functions, read in its global scope.
    state: (expression) => page.evaluate(expression),
    text: (selector) => page.locator(selector).innerText(),
    // Replaces the entry points that later parts of the page fill with recorders.
    async spyStubs() {
      await page.evaluate((names) => {
        window.__stubCalls = [];
        for (const name of names) window[name] = (...args) => window.__stubCalls.push([name, ...args]);
      }, STUBS);
    },
    stubCalls: () => page.evaluate(() => window.__stubCalls),
    async screenshot(name) {
      await page.screenshot({ path: outputPath(name) });
    },
    // Nothing loaded but the page's own files and the bridge; no script error, no dialog.
    assertClean() {
      assert.deepEqual(requests.refused, [], 'requests the page may not make');
      assert.deepEqual(errors, [], 'script errors or browser dialogs');
    },
    async reloadBy(action) {
      const loaded = page.waitForEvent('load');
      await action();
      await loaded;
    },
  };
  return world;
}

// Unlocks the store from the test's side (first run: creates it) and adds accounts; the
// session is locked again at the end unless `keepOpen`.
async function prepareStore(harness, passphrase, forms, keepOpen = false) {
  await harness.api('POST', '/api/unlock', { passphrase });
  const views = [];
  for (const form of forms) views.push((await harness.api('POST', '/api/accounts', form)).account);
  if (!keepOpen) await harness.api('POST', '/api/lock');
  return views;
}

async function unlockPage(page, passphrase) {
  await page.fill('#ul-pass', passphrase);
  await page.click('#ul-btn');
  await page.waitForSelector('#app:not(.hidden)');
}

// An empty store opens the account editor after unlocking; a click on its backdrop closes it.
async function closeFirstRunEditor(page) {
  await page.waitForSelector('.overlay #f-save');
  await page.mouse.click(6, 700);
  await page.waitForSelector('.overlay', { state: 'detached' });
}

// Registers an identity at the fake whose keychain holds `member` ({accounts, calendars,
// contacts}; absent lists are empty) as this program's entry, beside `others`.
async function seedIdentity(harness, accountId, passphrase, member, others = {}) {
  const entry = { accounts: [], calendars: [], contacts: [], ...member };
  await harness.identity('seed', {
    accountId,
    passphrase,
    saltB64: crypto.randomBytes(16).toString('base64'),
    plaintext: JSON.stringify({ pelloraNative: entry, ...others }),
  });
}

// Logs in from the unlock screen through the identity dialog, restoring the keychain.
async function loginRestoring(page, email, passphrase) {
  await page.waitForFunction(() => $('ul-hint').textContent !== '');
  await page.click('#ul-suite');
  await page.fill('#sl-email', email);
  await page.fill('#sl-pass', passphrase);
  await page.click('#sl-go');
  await page.waitForSelector('#app:not(.hidden)');
}

const TEXTS = {
  firstHint: 'Erstes Mal? Wähle jetzt eine Master-Passphrase — sie verschlüsselt alle Konten.',
  returningHint: 'Gib deine Master-Passphrase ein, um deine Konten zu entsperren.',
  wrong: 'Passphrase falsch oder Tresor beschädigt.',
};

module.exports = { scenario, prepareStore, unlockPage, closeFirstRunEditor, seedIdentity, loginRestoring, TEXTS };

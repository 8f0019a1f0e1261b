'use strict';
// Strangers' texts everywhere the page shows outside text: account ids, labels and addresses
// (restored from the identity service), folder names, senders, subjects and keywords. Nothing
// may run, nothing may load, every text shows as written.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { browserPerFile } = require('./support/browser');
const { scenario } = require('./support/scenario');
const dc = require('./support/dovecot');

const chrome = browserPerFile();

const IMG = '"><img src=x onerror=__pwned=1>';
const QUOTE = "'); __pwned=2; ('";
const SCRIPT = '<script>__pwned=3</script>&amp;';

test('hostile texts show as written; nothing executes or loads', async (t) => {
  const user = dc.uniqueUser('hostile');
  const d = dc.dovecot();
  dc.seedMaildir(user, 'INBOX', [
    // An encoded word carries any character into the display name (RFC 2047).
    dc.message({ from: '=?utf-8?B?' + Buffer.from(IMG).toString('base64') + '?= <evil@example.ch>', subject: QUOTE + ' ' + SCRIPT }),
    dc.message({ from: '"<img src=w onerror=__pwned=6>" <ok@example.ch>', subject: IMG }),
  ]);
  dc.addFlags(user, 'INBOX', '1', '<b>kw</b>');
  dc.createMailbox(user, '<img src=y onerror=__pwned=4>');
  const account = (id, label, address) => ({
    id,
    label,
    address,
    imap: { host: 'localhost', port: d.imapsPort, secure: true },
    smtp: { host: 'localhost', port: 465, secure: true },
    auth: { user, pass: d.password },
    protocol: 'imap',
  });
  const accounts = [account(IMG, SCRIPT, QUOTE + '@example.ch'), account(QUOTE + '"', IMG, SCRIPT)];
  const w = await scenario(t, chrome.browser, {
    mailRoutes: true,
    prepare: (h) =>
      h.identity('seed', {
        accountId: 'boese@example.ch',
        passphrase: 'pw',
        saltB64: crypto.randomBytes(16).toString('base64'),
        plaintext: JSON.stringify({ pelloraNative: { accounts, calendars: [], contacts: [] } }),
      }),
  });
  if (!w) return;
  await w.page.waitForFunction(() => $('ul-hint').textContent !== '');
  await w.page.click('#ul-suite');
  await w.page.fill('#sl-email', 'boese@example.ch');
  await w.page.fill('#sl-pass', 'pw');
  await w.page.click('#sl-go');
  await w.page.waitForSelector('#app:not(.hidden)');
  await w.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 2);
  await w.page.waitForFunction(() => document.querySelectorAll('#accts .ubadge').length === 2);

  // The account list.
  const shown = await w.page.locator('#accts .acct').evaluateAll((n) =>
    n.slice(1).map((e) => [e.querySelector('.a').firstChild.textContent, e.querySelector('.b').textContent, e.querySelector('.main').dataset.id])
  );
  assert.deepEqual(shown, [
    [SCRIPT, QUOTE + '@example.ch', IMG],
    [IMG, SCRIPT, QUOTE + '"'],
  ]);
  assert.equal(await w.state(() => currentId), IMG);

  // The folder list and the message list as the router answered them.
  const answer = await w.harness.api('GET', '/api/inbox?id=' + encodeURIComponent(IMG) + '&mailbox=INBOX&limit=40');
  const rowsShown = await w.page.locator('#rows .row').evaluateAll((n) => n.map((r) => [r.querySelector('.from').textContent, r.querySelector('.subj').textContent]));
  assert.deepEqual(
    rowsShown,
    answer.messages.map((m) => [m.from, m.subject + m.keywords.map((k) => ' ' + k).join('')])
  );
  assert.ok(rowsShown.some(([, subject]) => subject.includes(' <b>kw</b>')));
  assert.ok(rowsShown.some(([from]) => from === '<img src=w onerror=__pwned=6>'));
  const folders = await w.page.locator('#folders .folder').evaluateAll((n) => n.map((f) => [f.textContent, f.dataset.path]));
  assert.ok(folders.some(([text, path]) => text === '📁<img src=y onerror=__pwned=4>' && path === '<img src=y onerror=__pwned=4>'));

  // A click on the hostile folder and on the second account sends their texts as values.
  await w.page.locator('#folders .folder', { hasText: 'onerror' }).click();
  await w.page.waitForFunction(() => $('list-title').textContent.startsWith('<img'));
  await w.page.locator('#accts .acct').nth(2).locator('.main').click();
  await w.page.waitForFunction((id) => currentId === id && !document.querySelector('#rows .loading'), QUOTE + '"');
  const lists = w.requests.api('/api/inbox');
  assert.ok(lists.includes('GET /api/inbox?id=' + encodeURIComponent(IMG) + '&mailbox=' + encodeURIComponent('<img src=y onerror=__pwned=4>') + '&limit=40'));
  assert.ok(lists.includes('GET /api/inbox?id=' + encodeURIComponent(QUOTE + '"') + '&mailbox=INBOX&limit=40'));

  // The removal question quotes the address as text.
  await w.page.locator('#accts .acct').nth(1).locator('button[title="Entfernen"]').click();
  assert.equal(await w.page.locator('.overlay .modal p').innerText(), 'Konto „' + QUOTE + '@example.ch" wirklich entfernen?\n(Nur die lokale Konfiguration — dein Postfach auf dem Server bleibt.)');
  await w.page.click('#cd-no');

  // A search for the hostile text shows it back in the no-hit line.
  await w.page.fill('#q-search', IMG + 'nirgends');
  await w.page.waitForFunction(() => $('rows').textContent.startsWith('Keine Treffer'));
  assert.equal(await w.text('#rows'), 'Keine Treffer für „' + IMG + 'nirgends".');
  await w.page.evaluate(() => toast('<img src=z onerror=__pwned=5>'));
  assert.equal(await w.page.textContent('#toast'), '<img src=z onerror=__pwned=5>');

  await w.screenshot('hostile-texts.png');
  assert.equal(await w.page.evaluate(() => typeof window.__pwned), 'undefined');
  assert.equal(await w.page.locator('img, script:not([src])').count(), 0);
  w.assertClean();
});

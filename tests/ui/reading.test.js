'use strict';
// The reading pane against the real router and the loopback Dovecot: plain and HTML mail in
// the sandboxed frame, remote images held back until asked for (a loopback image server
// counts every load), inert links, a message encrypted to the account's generated key,
// attachments with preview and save, and answers that arrive after the user moved on.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage } = require('./support/scenario');
const dc = require('./support/dovecot');
const mail = require('./support/mail');

const chrome = browserPerFile();

const PASS = 'lesen-pass';
const FRAME_HEAD =
  '<!DOCTYPE html><html><head><meta charset="utf-8"><base target="_blank"><style>body{font:14px/1.55 -apple-system,BlinkMacSystemFont,sans-serif;color:#111;margin:10px;word-wrap:break-word;overflow-wrap:anywhere}img{max-width:100%;height:auto}a{color:#2f9e57}table{max-width:100%!important}blockquote{border-left:3px solid #ddd;margin:0;padding-left:10px;color:#555}</style></head><body>';

async function waitRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll('#rows .row').length === count && !document.querySelector('#rows .loading'), n);
}

async function openRow(page, subject) {
  await page.locator('#rows .row', { hasText: subject }).click();
  await page.waitForFunction(() => !document.querySelector('#read .loading'));
}

async function waitFrame(page) {
  await page.waitForFunction(() => {
    const frame = document.getElementById('mail-frame');
    return frame && frame.contentDocument && frame.contentDocument.readyState === 'complete' && frame.contentDocument.body && frame.style.height !== '';
  });
}

const paneHead = (page) =>
  page.evaluate(() => ({
    heading: document.querySelector('#read h3').textContent,
    lines: [...document.querySelectorAll('#read .rh')].map((p) => p.textContent),
    bold: document.querySelector('#read .rh b').textContent,
    badge: document.querySelector('#read .badge') ? document.querySelector('#read .badge').textContent : null,
  }));

test('plain and HTML mail: header, sandboxed frame, remote images only on request, inert links', async (t) => {
  const images = await mail.imageServer();
  t.after(() => images.close());
  const user = dc.uniqueUser('lesen');
  dc.seedMaildir(user, 'INBOX', [
    mail.mimeMessage({ subject: 'Grüsse aus Bern', text: 'Hallo Welt\nZweite Zeile\n\nGruss' }),
    mail.mimeMessage({
      from: 'news@example.ch',
      subject: 'Newsletter',
      date: 'Wed, 4 Jun 2025 17:30:09 +0000',
      text: 'Newsletter als Text',
      html:
        '<h1>Juni</h1><p>Bild: <img src="' + images.origin + '/pixel.png?id=1" alt="Pixel" width="40" height="40"></p>' +
        '<p><a href="' + images.origin + '/link">Zum Angebot</a> <a href="page.html">relativ</a></p>' +
        '<blockquote>Zitat</blockquote><table><tr><td>Zelle</td></tr></table>',
    }),
    mail.mimeMessage({ subject: null, date: null, text: 'ohne alles' }),
  ]);
  let allowImages = false;
  const w = await scenario(t, chrome.browser, {
    allow: (request) => allowImages && request.url().startsWith(images.origin + '/pixel.png'),
    prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user)]),
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 3);
  assert.equal(await w.page.locator('#rows .row.unread').count(), 3);

  // A plain message: the text rendering of the native side in the frame.
  await openRow(w.page, 'Grüsse aus Bern');
  await waitFrame(w.page);
  assert.deepEqual(await paneHead(w.page), {
    heading: 'Grüsse aus Bern ',
    lines: ['Von: Alice Muster <alice@example.ch>', 'An: me@example.ch', '3.6.2025, 08:05:00'],
    bold: 'Alice Muster <alice@example.ch>',
    badge: null,
  });
  const plain = await w.page.evaluate(() => {
    const frame = $('mail-frame');
    return {
      sandbox: frame.getAttribute('sandbox'),
      srcdocAttribute: frame.hasAttribute('srcdoc'),
      srcdoc: frame.srcdoc,
      text: frame.contentDocument.body.innerText,
      fits: parseInt(frame.style.height, 10) === frame.contentDocument.body.scrollHeight + 24,
      button: document.getElementById('load-imgs') !== null,
      rowClass: document.querySelector('#rows .row.active .subj').textContent,
      unread: document.querySelectorAll('#rows .row.unread').length,
      seen: rows.map((r) => r.seen),
    };
  });
  assert.equal(plain.sandbox, 'allow-same-origin');
  assert.ok(plain.srcdoc.startsWith(FRAME_HEAD), plain.srcdoc.slice(0, 400));
  assert.ok(plain.srcdoc.endsWith('</body></html>'));
  assert.equal(plain.text, 'Hallo Welt\nZweite Zeile\n\nGruss');
  assert.ok(plain.fits);
  assert.equal(plain.button, false);
  assert.equal(plain.rowClass, 'Grüsse aus Bern');
  assert.equal(plain.unread, 2);
  assert.deepEqual(plain.seen, [false, false, true]);
  await w.screenshot('reading-plain.png');

  // An HTML message: the image waits for the click, the links go nowhere.
  await openRow(w.page, 'Newsletter');
  await waitFrame(w.page);
  assert.deepEqual((await paneHead(w.page)).lines, ['Von: news@example.ch', 'An: me@example.ch', '4.6.2025, 19:30:09']);
  const held = await w.page.evaluate(() => {
    const doc = $('mail-frame').contentDocument;
    const img = doc.querySelector('img');
    return { button: $('load-imgs').textContent, src: img.getAttribute('src'), remote: img.getAttribute('data-remote'), rel: doc.querySelector('a').rel };
  });
  assert.deepEqual(held, { button: '🖼 Externe Bilder laden', src: null, remote: images.origin + '/pixel.png?id=1', rel: 'noopener noreferrer' });
  const frame = w.page.frameLocator('#mail-frame');
  await frame.locator('a', { hasText: 'Zum Angebot' }).click();
  await frame.locator('a', { hasText: 'relativ' }).click();
  await w.page.waitForTimeout(400);
  assert.deepEqual(images.hits, []);
  assert.equal(w.context.pages().length, 1);
  assert.equal(await w.page.evaluate(() => $('mail-frame').contentDocument.URL), 'about:srcdoc');

  allowImages = true;
  await w.page.click('#load-imgs');
  await w.page.waitForFunction(() => {
    const img = $('mail-frame').contentDocument.querySelector('img');
    return img.complete && img.naturalWidth === 1;
  });
  assert.equal(await w.page.isHidden('#load-imgs'), true);
  await w.page.waitForTimeout(500);
  assert.deepEqual(images.hits, ['/pixel.png?id=1']);
  // The heading's margin collapses through the body: the frame takes the document's height
  // and does not scroll.
  assert.ok(await w.page.evaluate(() => {
    const frame = $('mail-frame');
    const doc = frame.contentDocument;
    return parseInt(frame.style.height, 10) >= doc.body.scrollHeight + 24 && doc.documentElement.scrollHeight <= frame.clientHeight;
  }));
  await w.screenshot('reading-html.png');

  // Opening it again holds the image back again.
  await openRow(w.page, 'Grüsse aus Bern');
  await openRow(w.page, 'Newsletter');
  await waitFrame(w.page);
  assert.equal(await w.page.isVisible('#load-imgs'), true);
  assert.equal(await w.page.evaluate(() => $('mail-frame').contentDocument.querySelector('img').getAttribute('src')), null);

  // No subject, no date.
  await w.page.locator('#rows .row').first().click();
  await w.page.waitForFunction(() => document.querySelector('#read h3'));
  const bare = await paneHead(w.page);
  assert.equal(bare.heading, '(kein Betreff) ');
  assert.deepEqual(bare.lines.slice(2), ['']);
  assert.deepEqual(images.hits, ['/pixel.png?id=1']);
  w.assertClean();
});

test('a message encrypted to the account key shows the badge and the plaintext', async (t) => {
  const user = dc.uniqueUser('geheim');
  const gpg = mail.gnupg();
  t.after(() => gpg.remove());
  const w = await scenario(t, chrome.browser, {
    prepare: async (h) => {
      await prepareStore(h, PASS, [dc.accountForm(user, { label: 'Geheim', generatePgp: true })], true);
      // The account's public key, as its backup at the identity service carries it.
      await h.api('POST', '/api/suite/connect', { email: user + '@example.ch' });
      const { plaintext } = await h.identity('open', { accountId: user + '@example.ch', passphrase: PASS });
      const stored = JSON.parse(plaintext).pelloraNative.accounts[0];
      gpg.importKey(stored.pgp.publicKeyArmored);
      const armored = gpg.encryptTo(user + '@example.ch', 'Streng vertraulich:\n<b>kein HTML</b> & Umlaute äöü');
      dc.seedMaildir(user, 'INBOX', [mail.mimeMessage({ subject: 'Verschlüsselt', text: armored })]);
      await h.api('POST', '/api/lock');
    },
  });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 1);
  await openRow(w.page, 'Verschlüsselt');
  const head = await paneHead(w.page);
  assert.equal(head.heading, 'Verschlüsselt 🔓 entschlüsselt');
  assert.equal(head.badge, '🔓 entschlüsselt');
  assert.equal(await w.page.locator('#mail-frame').count(), 0);
  assert.equal(await w.page.locator('#read .rb').textContent(), 'Streng vertraulich:\n<b>kein HTML</b> & Umlaute äöü');
  await w.screenshot('reading-decrypted.png');
  w.assertClean();
});

test('attachments: image preview, sizes, save with its toast, failures', async (t) => {
  const user = dc.uniqueUser('anhang');
  const pdf = Buffer.alloc(1536, 7);
  dc.seedMaildir(user, 'INBOX', [
    mail.mimeMessage({
      subject: 'Mit Anhängen',
      text: 'Siehe Anhang',
      attachments: [
        { name: 'pixel.png', type: 'image/png', data: mail.PIXEL },
        { name: 'bericht.pdf', type: 'application/pdf', data: pdf },
        { name: 'notiz.txt', type: 'text/plain', data: 'x'.repeat(100) },
      ],
    }),
  ]);
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(user)]) });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 1);
  await openRow(w.page, 'Mit Anhängen');
  const controls = await w.page.evaluate(() => [...document.querySelectorAll('#read .att-prev, #read .att-save, #read .muted')].map((n) => [n.className, n.textContent, n.title || '']));
  assert.deepEqual(controls, [
    ['muted', '📎 Anhänge', ''],
    ['btn outline small att-prev', '👁 pixel.png', ''],
    ['btn outline small att-save', '💾', 'Speichern'],
    ['muted', '📄 bericht.pdf (2 KB)', ''],
    ['btn outline small att-save', '💾', 'Speichern'],
    ['muted', '📄 notiz.txt (1 KB)', ''],
    ['btn outline small att-save', '💾', 'Speichern'],
  ]);

  await w.page.click('#read .att-prev');
  await w.page.waitForSelector('#att-preview img');
  const preview = await w.page.evaluate(() => {
    const img = document.querySelector('#att-preview img');
    return { src: img.src, loaded: img.complete && img.naturalWidth === 1 };
  });
  assert.deepEqual(preview, { src: 'data:image/png;base64,' + mail.PIXEL.toString('base64'), loaded: true });
  assert.deepEqual(
    w.requests.calls().filter((c) => c.args.path === '/api/attachment/data').map((c) => c.args.body),
    [{ id: (await w.state(() => currentId)), mailbox: 'INBOX', uid: 1, index: 0 }]
  );

  // Saving: the button shows its progress, the toast the path; the same file twice gets a number.
  const { home } = await w.harness.info();
  await w.harness.delay('POST', '/api/attachment/save', 300);
  const second = w.page.locator('#read .att-save').nth(1);
  await second.click();
  assert.equal(await second.textContent(), '💾 Speichere …');
  assert.equal(await second.isDisabled(), true);
  await w.page.waitForFunction(() => $('toast').textContent.startsWith('Gespeichert: '));
  assert.equal(await w.page.textContent('#toast'), 'Gespeichert: ' + path.join(home, 'Downloads', 'bericht.pdf'));
  assert.equal(await second.textContent(), '💾');
  assert.equal(await second.isDisabled(), false);
  assert.deepEqual(fs.readFileSync(path.join(home, 'Downloads', 'bericht.pdf')), pdf);
  await w.harness.delay('POST', '/api/attachment/save', 0);
  await second.click();
  await w.page.waitForFunction(() => $('toast').textContent.endsWith('bericht (1).pdf'));

  // A download folder that cannot be made: the toast carries the error, the button is back.
  fs.rmSync(path.join(home, 'Downloads'), { recursive: true });
  fs.writeFileSync(path.join(home, 'Downloads'), 'im Weg');
  await w.page.locator('#read .att-save').nth(2).click();
  await w.page.waitForFunction(() => $('toast').textContent.startsWith('Fehlgeschlagen: '));
  assert.equal(await w.page.locator('#read .att-save').nth(2).isDisabled(), false);

  // The message gone from the server: the preview area shows the error.
  dc.doveadm(['expunge', '-u', user, 'mailbox', 'INBOX', 'all']);
  await w.page.click('#read .att-prev');
  await w.page.waitForSelector('#att-preview .err');
  assert.equal(await w.page.textContent('#att-preview .err'), 'Nachricht nicht gefunden');
  assert.equal(await w.page.locator('#att-preview img').count(), 0);
  w.assertClean();
});

test('late answers: an opening or a preview that returns after the user moved on never fills the pane', async (t) => {
  const a = dc.uniqueUser('spaet_a');
  const b = dc.uniqueUser('spaet_b');
  const image = [{ name: 'pixel.png', type: 'image/png', data: mail.PIXEL }];
  dc.seedMaildir(a, 'INBOX', [mail.mimeMessage({ subject: 'Langsam', text: 'A', attachments: image }), mail.mimeMessage({ subject: 'Schnell', text: 'B', attachments: image })]);
  dc.seedMaildir(b, 'INBOX', [mail.mimeMessage({ subject: 'Anderes Konto', text: 'C' })]);
  dc.createMailbox(a, 'Ablage');
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(a), dc.accountForm(b)]) });
  await unlockPage(w.page, PASS);
  await waitRows(w.page, 2);
  const bridgeAnswer = (route, uid) =>
    w.page.waitForResponse((r) => r.url().endsWith('/__bridge__') && (r.request().postData() || '').includes(route) && r.request().postData().includes(uid));
  const backToInbox = async () => {
    await w.page.locator('#accts .acct', { hasText: a }).locator('.main').click();
    await waitRows(w.page, 2);
  };
  const row = (subject) => w.page.locator('#rows .row', { hasText: subject });
  const placeholder = 'Wähle eine Nachricht.';

  // Each way of moving on while "Langsam" is still being opened; then what the pane shows.
  const moves = [
    ['another row', () => openRow(w.page, 'Schnell'), 'Schnell'],
    ['another folder', () => w.page.locator('#folders .folder', { hasText: 'Ablage' }).click(), placeholder],
    ['a search', () => w.page.fill('#q-search', 'Schnell').then(() => w.page.waitForFunction(() => $('rows').querySelector('.row') !== null && searchTimer === null)), placeholder],
    ['another account', () => w.page.locator('#accts .acct', { hasText: b }).locator('.main').click(), placeholder],
    ['the unified inbox', () => w.page.locator('#accts .acct', { hasText: 'Alle Konten' }).locator('.main').click(), placeholder],
  ];
  for (const [name, move, shown] of moves) {
    await backToInbox();
    await w.harness.delay('GET', '/api/message', 1500);
    const late = bridgeAnswer('/api/message?', 'uid=1"');
    await row('Langsam').click();
    await w.page.waitForTimeout(300);
    await w.harness.delay('GET', '/api/message', 0);
    await move();
    await late;
    await w.page.waitForTimeout(200);
    const pane = await w.page.evaluate(() => (document.querySelector('#read h3') ? document.querySelector('#read h3').textContent.trim() : $('read').innerText));
    assert.equal(pane, shown, name);
  }
  // Every slow opening was read on the server all the same (and "Schnell" by the first move):
  // the rows say so.
  await backToInbox();
  assert.equal(await w.page.locator('#rows .row.unread').count(), 0);

  // A preview that returns after the message was opened anew stays out of the new pane.
  await openRow(w.page, 'Langsam');
  await w.harness.delay('POST', '/api/attachment/data', 1500);
  const preview = bridgeAnswer('/api/attachment/data', '"uid":1');
  await w.page.click('#read .att-prev');
  await w.page.waitForTimeout(300);
  await w.harness.delay('POST', '/api/attachment/data', 0);
  await openRow(w.page, 'Langsam');
  await preview;
  await w.page.waitForTimeout(200);
  assert.deepEqual(await w.page.evaluate(() => [$('att-preview').childElementCount, document.querySelectorAll('#read img').length]), [0, 0]);

  // A late failure stays out as well; without a move it shows, and the row stays listed.
  dc.doveadm(['expunge', '-u', a, 'mailbox', 'INBOX', 'uid', '2']);
  await w.harness.delay('GET', '/api/message', 1500);
  const failing = bridgeAnswer('/api/message?', 'uid=2"');
  await row('Schnell').click();
  await w.page.waitForTimeout(300);
  await w.page.locator('#folders .folder', { hasText: 'Ablage' }).click();
  await failing;
  await w.page.waitForTimeout(200);
  assert.equal(await w.text('#read'), placeholder);
  await w.harness.delay('GET', '/api/message', 0);
  await w.page.locator('#folders .folder', { hasText: 'Posteingang' }).click();
  await waitRows(w.page, 1);
  dc.doveadm(['expunge', '-u', a, 'mailbox', 'INBOX', 'all']);
  await row('Langsam').click();
  await w.page.waitForSelector('#read .err');
  assert.equal(await w.text('#read .err'), 'Nachricht nicht gefunden');
  assert.equal(await w.page.locator('#rows .row.active .subj').textContent(), 'Langsam');
  w.assertClean();
});

'use strict';
// Strangers' texts everywhere the page shows outside text: account ids, labels and addresses
// (restored from the identity service), folder names, senders, subjects and keywords; mail
// whose markup, headers and attachments carry known attacks; restored calendars, contacts and
// logos with such texts, colours and sources. Nothing may run, nothing may load unasked (a
// loopback image server stands behind every address the attacks name), every text shows as
// written, and a colour or image source that is not of its one safe form is left out.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage, seedIdentity, loginRestoring } = require('./support/scenario');
const dc = require('./support/dovecot');
const mail = require('./support/mail');

const chrome = browserPerFile();

const IMG = '"><img src=x onerror=__pwned=1>';
const QUOTE = "'); __pwned=2; ('";
const SCRIPT = '<script>__pwned=3</script>&amp;';

test('hostile texts show as written; nothing executes or loads', async (t) => {
  const user = dc.uniqueUser('hostile');
  dc.seedMaildir(user, 'INBOX', [
    // An encoded word carries any character into the display name (RFC 2047).
    dc.message({ from: '=?utf-8?B?' + Buffer.from(IMG).toString('base64') + '?= <evil@example.ch>', subject: QUOTE + ' ' + SCRIPT }),
    dc.message({ from: '"<img src=w onerror=__pwned=6>" <ok@example.ch>', subject: IMG }),
  ]);
  dc.addFlags(user, 'INBOX', '1', '<b>kw</b>');
  dc.createMailbox(user, '<img src=y onerror=__pwned=4>');
  const accounts = [dc.storedAccount(user, { id: IMG, label: SCRIPT, address: QUOTE + '@example.ch' }), dc.storedAccount(user, { id: QUOTE + '"', label: IMG, address: SCRIPT })];
  const w = await scenario(t, chrome.browser, { prepare: (h) => seedIdentity(h, 'boese@example.ch', 'pw', { accounts }) });
  await loginRestoring(w.page, 'boese@example.ch', 'pw');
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

  // The compose heading carries the selected account's address.
  await w.page.click('#btn-compose');
  assert.equal(await w.page.textContent('.overlay h3'), 'Verfassen — ' + SCRIPT);
  await w.page.click('#c-cancel');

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

// Known ways of loading or running something from a mail's markup, each naming its own path.
// Only the images the user asks for may load, and only after the click.
function attackMarkup(o) {
  return [
    '<script src="' + o + '/script"></script><script>top.__pwned=11</script>',
    '<img src="cid:x" onerror="top.__pwned=12"><svg onload="top.__pwned=13"><image href="' + o + '/svg-image"/><script>top.__pwned=14</script></svg>',
    '<img src="' + o + '/img-plain" alt="a"><img src=" HTTP://' + o.slice(7) + '/img-upper"><img src="//' + o.slice(7) + '/img-relative">',
    '<img src="\\\\' + o.slice(7) + '/img-backslash"><img src="h&#x09;ttp://' + o.slice(7) + '/img-tab">',
    '<img srcset="' + o + '/srcset 1x"><picture><source srcset="' + o + '/source"></picture>',
    '<div style="background-image:url(' + o + '/style-attr)">Stil</div>',
    '<style>@import url(' + o + '/import); body{background:url(' + o + '/style-sheet)}</style>',
    '<link rel="stylesheet" href="' + o + '/link"><link rel="prefetch" href="' + o + '/prefetch">',
    '<meta http-equiv="refresh" content="0;url=' + o + '/refresh"><base href="' + o + '/base/">',
    '<iframe src="' + o + '/iframe"></iframe><object data="' + o + '/object"></object><embed src="' + o + '/embed">',
    '<video poster="' + o + '/poster" src="' + o + '/video"></video><audio src="' + o + '/audio"></audio>',
    '<table background="' + o + '/table-bg"><tr><td>Zelle</td></tr></table>',
    '<input type="image" src="' + o + '/input"><form action="' + o + '/form"><button>Absenden</button></form>',
    '<a href="javascript:top.__pwned=15">js</a> <a href="' + o + '/link-click" ping="' + o + '/ping" target="_top">Klick</a>',
    '<noscript><p title="</noscript><img src=' + o + '/mxss onerror=top.__pwned=16>"></p></noscript>',
    '<math><mi xlink:href="javascript:top.__pwned=17">m</mi></math>',
    '<img src="data:image/svg+xml,&lt;svg xmlns=%22http://www.w3.org/2000/svg%22&gt;&lt;image href=%22' + o + '/data-svg%22/&gt;&lt;/svg&gt;">',
  ].join('\n');
}
// The scheme-relative one is asked for over https, which the plain image server does not
// speak: it is checked by its address instead.
const ASKED = ['/img-plain', '/img-upper', '/img-backslash', '/img-tab'];

const pwned = (page) => page.evaluate(() => [typeof window.__pwned, document.getElementById('mail-frame') ? typeof document.getElementById('mail-frame').contentWindow.__pwned : 'no frame']);

test('hostile mail: markup, headers and attachments run nothing and load only what is asked for', async (t) => {
  const images = await mail.imageServer();
  t.after(() => images.close());
  const o = images.origin;
  const user = dc.uniqueUser('boese_post');
  const from = '<img src=' + o + '/from onerror=top.__pwned=18>';
  const subject = '<script src=' + o + '/subject></script>' + SCRIPT;
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" onload="top.__pwned=19"><script>top.__pwned=20</script><image href="' + o + '/svg-attachment" width="9" height="9"/></svg>';
  dc.seedMaildir(user, 'INBOX', [
    mail.mimeMessage({
      from: '=?utf-8?B?' + Buffer.from(from).toString('base64') + '?= <boese@example.ch>',
      to: '"<svg onload=top.__pwned=21>" <me@example.ch>',
      subject: '=?utf-8?B?' + Buffer.from(subject).toString('base64') + '?=',
      text: 'Text',
      html: attackMarkup(o),
      attachments: [
        { name: '<img src=' + o + '/att-name onerror=top.__pwned=22>.svg', type: 'image/svg+xml', data: svg },
        { name: '&lt;b&gt;bericht&amp;.pdf', type: 'application/pdf', data: 'x' },
      ],
    }),
    mail.mimeMessage({ subject: 'Nur Text', text: '<img src="' + o + '/plain" onerror="top.__pwned=23">\n<script>top.__pwned=24</script>' }),
  ]);
  let asked = false;
  const w = await scenario(t, chrome.browser, {
    allow: (request) => asked && (ASKED.some((p) => request.url() === o + p) || request.url() === 'https://' + o.slice(7) + '/img-relative'),
    prepare: (h) => prepareStore(h, 'pw', [dc.accountForm(user)]),
  });
  await unlockPage(w.page, 'pw');
  await w.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 2);

  // The plain message: its markup is text.
  await w.page.locator('#rows .row', { hasText: 'Nur Text' }).click();
  await w.page.waitForFunction(() => $('mail-frame') && $('mail-frame').contentDocument.readyState === 'complete' && $('mail-frame').style.height !== '');
  assert.equal(await w.page.evaluate(() => $('mail-frame').contentDocument.body.innerText), '<img src="' + o + '/plain" onerror="top.__pwned=23">\n<script>top.__pwned=24</script>');

  await w.page.locator('#rows .row').nth(1).click();
  await w.page.waitForFunction(() => $('mail-frame') && $('mail-frame').contentDocument.readyState === 'complete' && $('mail-frame').style.height !== '');
  const pane = await w.page.evaluate(() => ({
    heading: document.querySelector('#read h3').textContent,
    lines: [...document.querySelectorAll('#read .rh')].slice(0, 2).map((p) => p.textContent),
    files: [...document.querySelectorAll('#read .att-prev, #read span.muted')].map((n) => n.textContent),
  }));
  assert.deepEqual(pane, {
    heading: subject + ' ',
    lines: ['Von: ' + from + ' <boese@example.ch>', 'An: <svg onload=top.__pwned=21> <me@example.ch>'],
    files: ['👁 <img src=' + o + '/att-name onerror=top.__pwned=22>.svg', '📄 &lt;b&gt;bericht&amp;.pdf (1 KB)'],
  });
  await w.page.frameLocator('#mail-frame').locator('a', { hasText: 'Klick' }).click();
  await w.page.frameLocator('#mail-frame').locator('a', { hasText: 'js' }).click();
  await w.page.waitForTimeout(500);
  assert.equal(w.context.pages().length, 1);
  assert.equal(await w.page.evaluate(() => $('mail-frame').contentDocument.URL), 'about:srcdoc');
  assert.deepEqual(images.hits, []);
  assert.deepEqual(w.requests.refused, []);

  // The preview of the SVG attachment is an image: its script and its own image stay dead.
  await w.page.click('#read .att-prev');
  await w.page.waitForSelector('#att-preview img');
  assert.ok((await w.page.getAttribute('#att-preview img', 'src')).startsWith('data:image/svg+xml;base64,'));

  // Asked for: the held-back images load, nothing else.
  asked = true;
  await w.page.click('#load-imgs');
  await w.page.waitForFunction((n) => [...$('mail-frame').contentDocument.images].filter((i) => i.complete && i.naturalWidth === 1).length === n, ASKED.length);
  await w.page.waitForTimeout(500);
  assert.deepEqual([...images.hits].sort(), [...ASKED].sort());
  assert.ok(await w.page.evaluate((address) => [...$('mail-frame').contentDocument.images].some((i) => i.getAttribute('src') === address), 'https://' + o.slice(7) + '/img-relative'));
  await w.screenshot('hostile-mail.png');

  // A reply and an event take the texts as field values.
  await w.page.locator('#read .msgactions button', { hasText: 'Antworten' }).click();
  assert.equal(await w.page.inputValue('#c-to'), from + ' <boese@example.ch>');
  assert.equal(await w.page.inputValue('#c-subj'), 'Re: ' + subject);
  await w.page.click('#c-cancel');
  await w.page.locator('#read .msgactions button', { hasText: 'Als Termin' }).click();
  assert.equal(await w.page.inputValue('#ev-title'), subject);
  await w.page.click('#ev-cancel');

  assert.deepEqual(await pwned(w.page), ['undefined', 'undefined']);
  w.assertClean();
});

test('the frame itself runs no script of its content, whatever reaches it', async (t) => {
  const w = await scenario(t, chrome.browser);
  // Markup that no sanitiser let through, put into the frame as the pane builds it.
  await w.page.evaluate(() => {
    const body = messageBody({ html: '<script>parent.__pwned=30</script><img src="cid:x" onerror="parent.__pwned=31"><svg onload="parent.__pwned=32"></svg><a id="js" href="javascript:parent.__pwned=33">js</a><body onload="parent.__pwned=34">' });
    document.body.appendChild(body);
  });
  await w.page.waitForFunction(() => $('mail-frame').style.height !== '');
  await w.page.frameLocator('#mail-frame').locator('#js').click();
  await w.page.waitForTimeout(300);
  assert.deepEqual(await pwned(w.page), ['undefined', 'undefined']);
  w.assertClean();
});

// Colours of restored calendars: what reaches a style, and what is left out ('' for none).
const COLOURS = [
  ['#2f9e57', 'rgb(47, 158, 87)'],
  ['#ABC', 'rgb(170, 187, 204)'],
  ['#abcd', 'rgba(170, 187, 204, 0.867)'],
  ['#11223344', 'rgba(17, 34, 51, 0.267)'],
  ['', ''],
  ['red', ''],
  ['#12345', ''],
  [' #2f9e57', ''],
  ['#2f9e57\n', ''],
  ['rgb(1, 2, 3)', ''],
  ['url(ORIGIN/colour-url)', ''],
  ['#fff;background-image:url(ORIGIN/colour-injected)', ''],
];

// Logos restored with an account: only an image data URI becomes the preview's source.
const LOGOS = [
  ['data:image/png;base64,' + mail.PIXEL.toString('base64'), true],
  ['ORIGIN/logo.png', false],
  ['javascript:top.__pwned=40', false],
  ['data:text/html;base64,' + Buffer.from('<script>top.__pwned=41</script>').toString('base64'), false],
  [' data:image/png;base64,' + mail.PIXEL.toString('base64'), false],
];

test('hostile store: calendars, agenda, contacts and logos', async (t) => {
  const images = await mail.imageServer();
  t.after(() => images.close());
  const o = images.origin;
  const user = dc.uniqueUser('boese_ablage');
  const soon = Date.now() + 86400000;
  const calendars = COLOURS.map(([colour], i) => ({
    id: 'c' + i,
    name: '<img src=' + o + '/name-' + i + ' onerror=top.__pwned=42>' + i,
    url: mail.feedUrl(mail.calendarText([{ summary: '<img src=' + o + '/title onerror=top.__pwned=43>' + i, location: '<script>top.__pwned=44</script>', start: soon + i * 60000 }])),
    color: colour.replace('ORIGIN', o),
  }));
  calendars.push({ id: 'kaputt', name: '<svg onload=top.__pwned=45>', url: 'https://localhost:' + mail.feedPorts().https + '/status/404', color: '#2f9e57' });
  const accounts = LOGOS.map(([logo], i) => dc.storedAccount(user, { label: 'Logo ' + i, logo: logo.replace('ORIGIN', o) }));
  const contacts = [{ id: 'k1', name: '<img src=' + o + '/contact onerror=top.__pwned=46>', email: '"><svg onload=top.__pwned=47>@example.ch' }];
  const w = await scenario(t, chrome.browser, { prepare: (h) => seedIdentity(h, 'ablage@example.ch', 'pw', { accounts, calendars, contacts }) });
  await loginRestoring(w.page, 'ablage@example.ch', 'pw');

  await w.page.click('#btn-calendar');
  await w.page.waitForFunction((n) => $('cal-subs').children.length === n && $('cal-agenda').textContent !== 'Lade …', calendars.length);
  const shown = await w.page.evaluate(() => ({
    subs: [...$('cal-subs').children].map((r) => [r.children[0].style.background, r.children[1].textContent]),
    error: $('cal-agenda').querySelector('.err').textContent,
    events: [...$('cal-agenda').children].filter((n) => n.children.length === 3).map((r) => [r.children[0].style.background, r.children[2].textContent]),
  }));
  assert.deepEqual(shown.subs, [...COLOURS.map(([, style], i) => [style, calendars[i].name]), ['rgb(47, 158, 87)', '<svg onload=top.__pwned=45>']]);
  assert.ok(shown.error.startsWith('<svg onload=top.__pwned=45>: '), shown.error);
  // A calendar without a colour reaches the agenda with the accent colour.
  assert.deepEqual(
    shown.events,
    COLOURS.map(([colour, style], i) => [colour === '' ? 'rgb(47, 158, 87)' : style, '<img src=' + o + '/title onerror=top.__pwned=43>' + i + ' · <script>top.__pwned=44</script>'])
  );
  await w.page.click('#cal-close');

  await w.page.click('#btn-contacts');
  await w.page.waitForSelector('#ct-list > div');
  assert.equal(await w.page.locator('#ct-list > div').first().locator('div').textContent(), contacts[0].name + ' ' + contacts[0].email);
  await w.page.click('#ct-close');
  await w.page.click('#btn-compose');
  await w.page.waitForFunction(() => document.querySelectorAll('#c-contacts option').length === 1);
  assert.deepEqual(await w.page.evaluate(() => [$('c-contacts').options[0].value, $('c-contacts').options[0].label]), [contacts[0].email, contacts[0].name]);
  await w.page.click('#c-cancel');

  // Every account has a logo; each editor shows what its logo may be, or nothing.
  for (const [i, [logo, shows]] of LOGOS.entries()) {
    await w.page.locator('#accts .acct', { hasText: 'Logo ' + i }).locator('button[title="Bearbeiten"]').click();
    await w.page.waitForFunction(() => $('f-logo-note').textContent === 'Logo vorhanden.');
    await w.page.waitForTimeout(200);
    const preview = await w.page.evaluate(() => [!$('f-logo-prev').classList.contains('hidden'), $('f-logo-prev').getAttribute('src')]);
    assert.deepEqual(preview, shows ? [true, logo] : [false, null], logo);
    await w.page.mouse.click(6, 700);
    await w.page.waitForSelector('.overlay', { state: 'detached' });
  }
  assert.ok(w.requests.calls().filter((c) => c.cmd === 'account_logo').length === LOGOS.length);

  await w.page.waitForTimeout(300);
  assert.deepEqual(images.hits, []);
  assert.deepEqual(await pwned(w.page), ['undefined', 'no frame']);
  w.assertClean();
});

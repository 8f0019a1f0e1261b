'use strict';
// Contacts, calendar subscriptions with the agenda, and events and tasks from a message,
// against the real router and the loopback feed server (its event endpoint answers as a
// calendar service would, or echoes what the router posted).

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage, seedIdentity, loginRestoring } = require('./support/scenario');
const dc = require('./support/dovecot');
const mail = require('./support/mail');

const chrome = browserPerFile();

const PASS = 'kalender-pass';
const DAY = 86400000;

async function waitAgenda(page) {
  await page.waitForFunction(() => {
    const area = document.querySelector('.overlay #cal-agenda');
    return area && area.textContent !== 'Lade …' && area.textContent !== '';
  });
}

const IDENTITY = 'kalender@example.ch';

// An identity whose keychain restores the account and these calendars as stored, whatever
// colour they carry, and the page logged in with it.
const restoring = (user, calendars) => (harness) => seedIdentity(harness, IDENTITY, PASS, { accounts: [dc.storedAccount(user)], calendars });
const login = (page) => loginRestoring(page, IDENTITY, PASS);

test('contacts: list, add, remove, the dialog\'s own check and the native failures', async (t) => {
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(dc.uniqueUser('kontakte'))]) });
  await unlockPage(w.page, PASS);
  await w.page.click('#btn-contacts');
  await w.page.waitForSelector('.overlay #ct-list');
  assert.equal(await w.page.textContent('.overlay h3'), '👤 Kontakte');
  // The dialog stands at once; its list follows the answer.
  await w.page.waitForFunction(() => $('ct-list').textContent !== '');
  assert.equal(await w.text('#ct-list'), 'Noch keine Kontakte.');
  assert.deepEqual(await w.page.locator('.overlay .rowbtns button').evaluateAll((n) => n.map((b) => [b.id, b.className, b.textContent])), [
    ['ct-close', 'btn ghost', 'Schließen'],
    ['ct-add', 'btn', 'Hinzufügen'],
  ]);
  assert.deepEqual(await w.page.evaluate(() => [$('ct-name').placeholder, $('ct-email').placeholder !== '']), ['Name (optional)', true]);

  await w.page.fill('#ct-name', 'Niemand');
  await w.page.fill('#ct-email', '   ');
  await w.page.click('#ct-add');
  assert.equal(await w.page.textContent('#ct-err'), 'E-Mail fehlt.');
  assert.equal(w.requests.api('/api/contacts').filter((r) => r.startsWith('POST')).length, 0);

  const listed = () => w.page.locator('#ct-list > div').evaluateAll((rows) => rows.map((r) => [r.firstChild.textContent, r.querySelector('button').textContent]));
  for (const [name, email] of [
    ['  <b>Bob</b> & Co ', ' bob@example.org '],
    ['', 'carla@example.org'],
    ['Bob zwei', 'bob@example.org'],
  ]) {
    await w.page.fill('#ct-name', name);
    await w.page.fill('#ct-email', email);
    await w.page.click('#ct-add');
    await w.page.waitForFunction(() => $('ct-email').value === '');
  }
  assert.deepEqual(await listed(), [
    ['<b>Bob</b> & Co bob@example.org', '🗑'],
    [' carla@example.org', '🗑'],
    ['Bob zwei bob@example.org', '🗑'],
  ]);
  assert.equal(await w.page.textContent('#ct-err'), '');
  const stored = (await w.harness.api('GET', '/api/contacts')).contacts;
  assert.deepEqual(stored.map((c) => [c.name, c.email]), [['<b>Bob</b> & Co', 'bob@example.org'], ['', 'carla@example.org'], ['Bob zwei', 'bob@example.org']]);
  assert.notEqual(stored[0].id, stored[2].id);

  // Removing: at once, the list rebuilt from the dialog's copy.
  await w.page.locator('#ct-list > div', { hasText: 'carla' }).locator('button').click();
  await w.page.waitForFunction(() => document.querySelectorAll('#ct-list > div').length === 2);
  assert.deepEqual(w.requests.calls().filter((c) => c.cmd === 'api_call' && c.args.method === 'DELETE').map((c) => c.args.body), [{ id: stored[1].id }]);
  await w.screenshot('contacts.png');

  // Locked meanwhile: a removal shows the native text in a toast, an addition in the line.
  await w.harness.api('POST', '/api/lock');
  await w.page.locator('#ct-list > div').first().locator('button').click();
  await w.page.waitForFunction(() => $('toast').textContent === 'locked');
  assert.equal(await w.page.locator('#ct-list > div').count(), 2);
  await w.page.fill('#ct-name', 'Dora');
  await w.page.fill('#ct-email', 'dora@example.org');
  await w.page.click('#ct-add');
  await w.page.waitForFunction(() => $('ct-err').textContent === 'locked');
  assert.deepEqual(await w.page.evaluate(() => [$('ct-name').value, $('ct-email').value]), ['Dora', 'dora@example.org']);
  await w.page.click('#ct-close');
  assert.equal(await w.page.locator('.overlay').count(), 0);
  // A list that cannot be read opens the dialog empty.
  await w.page.click('#btn-contacts');
  await w.page.waitForFunction(() => $('ct-list') && $('ct-list').textContent !== '');
  assert.equal(await w.text('#ct-list'), 'Noch keine Kontakte.');
  w.assertClean();
});

test('subscriptions: checks, a refused feed, a new one with its toast, removal reloads both', async (t) => {
  const soon = Date.now() + 2 * DAY;
  const feed = mail.feedUrl(mail.calendarText([{ summary: 'Elternabend', location: 'Schulhaus', start: soon }]));
  const w = await scenario(t, chrome.browser, { prepare: (h) => prepareStore(h, PASS, [dc.accountForm(dc.uniqueUser('abo'))]) });
  await unlockPage(w.page, PASS);
  await w.page.click('#btn-calendar');
  await waitAgenda(w.page);
  await w.page.waitForFunction(() => $('cal-subs').textContent !== '');
  assert.deepEqual(
    await w.page.evaluate(() => ({
      heading: document.querySelector('.overlay h3').textContent,
      subs: $('cal-subs').textContent,
      open: document.querySelector('.overlay details').open,
      summary: document.querySelector('.overlay summary').textContent,
      agenda: $('cal-agenda').textContent,
      close: $('cal-close').textContent,
      placeholders: [$('cal-name').placeholder, $('cal-url').placeholder.endsWith('.ics'), $('cal-url').getAttribute('autocapitalize')],
    })),
    {
      heading: '📅 Kalender',
      subs: 'Noch kein Kalender abonniert.',
      open: false,
      summary: '＋ iCal-Abo hinzufügen',
      agenda: 'Keine kommenden Termine.',
      close: 'Schliessen',
      placeholders: ['Familienkalender', true, 'off'],
    }
  );
  await w.page.click('.overlay summary');
  await w.page.fill('#cal-name', 'Familie');
  await w.page.click('#cal-add');
  assert.equal(await w.page.textContent('#cal-err'), 'Name und Link nötig.');

  // Not a feed: the native text behind the prefix, the fields as typed.
  const notFeed = 'https://localhost:' + mail.feedPorts().https + '/body?b64=' + Buffer.from('<html></html>').toString('base64url') + '&type=text/html';
  await w.page.fill('#cal-url', ' ' + notFeed + ' ');
  await w.harness.delay('POST', '/api/calendars', 300);
  await w.page.click('#cal-add');
  assert.deepEqual(await w.page.evaluate(() => [$('cal-add').textContent, $('cal-add').disabled]), ['Prüfe …', true]);
  await w.page.waitForFunction(() => $('cal-err').textContent !== '');
  assert.equal(await w.page.textContent('#cal-err'), 'Fehlgeschlagen: Kein iCal-Feed (VCALENDAR fehlt)');
  assert.deepEqual(await w.page.evaluate(() => [$('cal-add').textContent, $('cal-add').disabled, $('cal-name').value, $('cal-url').value]), ['Abo hinzufügen', false, 'Familie', ' ' + notFeed + ' ']);
  await w.harness.delay('POST', '/api/calendars', 0);

  await w.page.fill('#cal-url', feed);
  await w.page.click('#cal-add');
  await w.page.waitForFunction(() => $('toast').textContent !== '');
  assert.equal(await w.page.textContent('#toast'), 'Kalender „Familie" hinzugefügt (1 Termine)');
  await w.page.waitForFunction(() => $('cal-subs').textContent.includes('Familie') && $('cal-agenda').textContent.includes('Elternabend'));
  assert.deepEqual(await w.page.evaluate(() => [$('cal-name').value, $('cal-url').value, $('cal-err').textContent, document.querySelector('.overlay details').open]), ['', '', '', true]);
  const row = await w.page.evaluate(() => {
    const r = $('cal-subs').firstElementChild;
    return [r.children[0].style.background, r.children[1].textContent, r.children[2].textContent];
  });
  assert.deepEqual(row, ['rgb(47, 158, 87)', 'Familie', 'Entfernen']);
  assert.equal(await w.page.textContent('#cal-agenda'), dayHeading(soon, 'Europe/Zurich') + timeOf(soon, 'Europe/Zurich') + 'Elternabend · Schulhaus');
  await w.page.fill('#cal-name', 'Familie');
  await w.page.fill('#cal-url', feed);
  await w.screenshot('calendar.png');

  // Removing the last one: both areas reload to their empty lines.
  await w.page.locator('#cal-subs button', { hasText: 'Entfernen' }).click();
  await w.page.waitForFunction(() => $('cal-subs').textContent === 'Noch kein Kalender abonniert.' && $('cal-agenda').textContent === 'Keine kommenden Termine.');
  assert.deepEqual(w.requests.api('/api/agenda'), ['GET /api/agenda', 'GET /api/agenda', 'GET /api/agenda']);
  await w.page.click('#cal-close');
  assert.equal(await w.page.locator('.overlay').count(), 0);
  w.assertClean();
});

function dayHeading(ms, timeZone) {
  return new Date(ms).toLocaleDateString('de-CH', { weekday: 'long', day: '2-digit', month: 'long', timeZone });
}

function timeOf(ms, timeZone) {
  return new Date(ms).toLocaleTimeString('de-CH', { hour: '2-digit', minute: '2-digit', timeZone });
}

for (const timeZone of ['Europe/Zurich', 'America/New_York']) {
  test('agenda in ' + timeZone + ': local day groups, times, all-day events, failed feeds on top', async (t) => {
    // Tomorrow (UTC) 03:30 and 15:00, a three-day event from 16:00, an all-day event the day
    // after: in New York the early event and the all-day one fall on the evening before.
    const tomorrow = new Date(Date.now() + DAY);
    const base = Date.UTC(tomorrow.getUTCFullYear(), tomorrow.getUTCMonth(), tomorrow.getUTCDate());
    const early = base + 3.5 * 3600000;
    const late = base + 15 * 3600000;
    const allDay = base + DAY;
    const ymd = new Date(allDay).toISOString().slice(0, 10).replace(/-/g, '');
    const feed = mail.calendarText([
      { summary: 'Früh', start: early },
      { summary: 'Spät', location: 'Bern', start: late },
      { summary: 'Lager', start: late + 3600000, end: late + 3 * DAY },
      { summary: 'Ferien', date: ymd },
    ]);
    const calendars = [
      { id: 'c1', name: 'Familie', url: mail.feedUrl(feed), color: '#1e90ff' },
      { id: 'c2', name: 'Kaputt', url: 'https://localhost:' + mail.feedPorts().https + '/status/500', color: '' },
    ];
    const user = dc.uniqueUser('agenda');
    const w = await scenario(t, chrome.browser, { timezoneId: timeZone, prepare: restoring(user, calendars) });
    await login(w.page);
    await w.page.click('#btn-calendar');
    await waitAgenda(w.page);
    await w.page.waitForFunction(() => $('cal-subs').children.length === 2);
    const shown = await w.page.evaluate(() => ({
      subs: [...$('cal-subs').children].map((r) => [r.children[0].style.background, r.children[1].textContent]),
      agenda: [...$('cal-agenda').children].map((n) => [n.className, n.textContent, n.firstElementChild && n.firstElementChild.style ? n.firstElementChild.style.background : null]),
    }));
    // The restored calendar without a colour gets none at all.
    assert.deepEqual(shown.subs, [['rgb(30, 144, 255)', 'Familie'], ['', 'Kaputt']]);
    const agenda = await w.harness.api('GET', '/api/agenda');
    assert.equal(agenda.errors.length, 1);
    assert.ok(agenda.errors[0].startsWith('Kaputt: '));
    const expected = [['err', agenda.errors[0], null]];
    let day = null;
    for (const e of agenda.events) {
      const heading = dayHeading(e.start, timeZone);
      if (heading !== day) expected.push(['muted', (day = heading), null]);
      expected.push(['', (e.allDay ? 'ganztägig' : timeOf(e.start, timeZone)) + e.title + (e.location ? ' · ' + e.location : ''), e.color === '#1e90ff' ? 'rgb(30, 144, 255)' : '?']);
    }
    assert.deepEqual(shown.agenda, expected);
    assert.deepEqual(agenda.events.map((e) => e.title), ['Früh', 'Spät', 'Lager', 'Ferien']);
    // The heading above each event: west of UTC the early event and the all-day one (midnight
    // UTC of its date) fall on the day before.
    const under = {};
    let current = null;
    for (const [kind, text] of expected.slice(1)) {
      if (kind === 'muted') current = text;
      else under[text.replace(/^(ganztägig|\d\d:\d\d)/, '')] = current;
    }
    const west = timeZone === 'America/New_York';
    // The heading of the UTC calendar day that begins at `midnight`.
    const dayOf = (midnight) => dayHeading(midnight + 12 * 3600000, timeZone);
    assert.deepEqual(under, {
      Früh: dayOf(west ? base - DAY : base),
      'Spät · Bern': dayOf(base),
      Lager: dayOf(base),
      Ferien: dayOf(west ? base : allDay),
    });
    assert.equal(expected.find((e) => e[1].endsWith('Ferien'))[1], 'ganztägigFerien');
    w.assertClean();
  });
}

test('agenda: a moved instance of a weekly series once, at its new time; a cancelled one not at all', async (t) => {
  // A series every week at 09:00 UTC since two weeks ago; its instance two days ahead moved
  // to the next afternoon, the one a week later cancelled, as large web calendars write them.
  const today = new Date();
  const nine = Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate()) + 2 * DAY + 9 * 3600000;
  const moved = nine + DAY + 5 * 3600000;
  const ics = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const uid = 'UID:elternrat-' + nine + '@pellora.test';
  const feed = [
    'BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//pellora//test//DE',
    'BEGIN:VEVENT', uid, 'DTSTAMP:20250101T000000Z', 'DTSTART:' + ics(nine - 14 * DAY), 'DTEND:' + ics(nine - 14 * DAY + 3600000),
    'RRULE:FREQ=WEEKLY', 'SUMMARY:Elternrat', 'LOCATION:Schulhaus\\, Zimmer 4', 'END:VEVENT',
    'BEGIN:VEVENT', uid, 'DTSTAMP:20250101T000000Z', 'RECURRENCE-ID:' + ics(nine), 'DTSTART:' + ics(moved), 'DTEND:' + ics(moved + 3600000),
    'SUMMARY:Elternrat (verschoben)', 'LOCATION:Aula', 'END:VEVENT',
    'BEGIN:VEVENT', uid, 'DTSTAMP:20250101T000000Z', 'RECURRENCE-ID:' + ics(nine + 7 * DAY), 'DTSTART:' + ics(nine + 7 * DAY), 'STATUS:CANCELLED',
    'SUMMARY:Elternrat', 'END:VEVENT',
    'END:VCALENDAR', '',
  ].join('\r\n');
  const user = dc.uniqueUser('verschoben');
  const w = await scenario(t, chrome.browser, { prepare: restoring(user, [{ id: 'c1', name: 'Schule', url: mail.feedUrl(feed), color: '#1e90ff' }]) });
  await login(w.page);
  await w.page.click('#btn-calendar');
  await waitAgenda(w.page);
  const shown = await w.page.evaluate(() => [...$('cal-agenda').children].map((n) => [n.className, n.textContent]));
  // The moved instance at its new time, then the series from two weeks ahead on: the window
  // of 45 days holds five of them.
  const expected = [];
  let day = null;
  const starts = [moved, nine + 14 * DAY, nine + 21 * DAY, nine + 28 * DAY, nine + 35 * DAY, nine + 42 * DAY];
  for (const start of starts) {
    const heading = dayHeading(start, 'Europe/Zurich');
    if (heading !== day) expected.push(['muted', (day = heading)]);
    const [title, location] = start === moved ? ['Elternrat (verschoben)', 'Aula'] : ['Elternrat', 'Schulhaus, Zimmer 4'];
    expected.push(['', timeOf(start, 'Europe/Zurich') + title + ' · ' + location]);
  }
  assert.deepEqual(shown, expected);
  assert.equal(shown.filter(([, text]) => text.includes('verschoben')).length, 1);
  assert.ok(!shown.some(([kind, text]) => kind === 'muted' && text === dayHeading(nine, 'Europe/Zurich')));
  await w.screenshot('agenda-moved.png');
  w.assertClean();
});

test('event and task from a message: defaults, checks, what the service receives, toasts', async (t) => {
  const user = dc.uniqueUser('termin');
  const long = 'x'.repeat(590) + 'ÄÖÜ0123456789'.repeat(10);
  dc.seedMaildir(user, 'INBOX', [
    mail.mimeMessage({ from: 'Alice <alice@example.ch>', subject: 'Sitzung', text: long }),
    mail.mimeMessage({ from: 'Bob <bob@example.ch>', subject: null, text: '' }),
  ]);
  const echo = mail.writableFeedUrl('echo', mail.calendarText([]));
  const w = await scenario(t, chrome.browser, {
    clock: new Date('2025-06-03T14:35:00+02:00'),
    prepare: restoring(user, [{ id: 'r1', name: 'Lesen', url: mail.feedUrl(mail.calendarText([])), color: '#2f9e57' }, { id: 'w1', name: 'Echo', url: echo, color: '#2f9e57' }]),
  });
  await login(w.page);
  await w.page.waitForFunction(() => document.querySelectorAll('#rows .row').length === 2);
  await w.page.locator('#rows .row', { hasText: 'Sitzung' }).click();
  await w.page.waitForSelector('#read .msgactions');
  const button = (label) => w.page.locator('#read .msgactions button', { hasText: label });

  await button('Als Termin').click();
  const dialog = await w.page.evaluate(() => ({
    heading: document.querySelector('.overlay h3').textContent,
    labels: [...document.querySelectorAll('.overlay label')].map((l) => l.textContent),
    values: ['ev-title', 'ev-date', 'ev-time', 'ev-dur', 'ev-note'].map((id) => $(id).value),
    durations: [...$('ev-dur').options].map((o) => [o.value, o.textContent]),
    hint: document.querySelector('.overlay p.muted').textContent,
    buttons: [...document.querySelectorAll('.overlay .rowbtns button')].map((b) => [b.id, b.className, b.textContent]),
  }));
  assert.deepEqual(dialog, {
    heading: '📅 Als Termin in den Kalender',
    labels: ['Titel', 'Datum', 'Uhrzeit', 'Dauer', 'Notiz'],
    values: ['Sitzung', '2025-06-03', '15:00', '60', 'Aus E-Mail von Alice <alice@example.ch>\n\n' + long.slice(0, 600)],
    durations: [['30', '30 Minuten'], ['60', '1 Stunde'], ['90', '1,5 Stunden'], ['120', '2 Stunden'], ['480', 'Ganzer Arbeitstag']],
    hint: 'Wird in deinen abonnierten Familienkalender eingetragen (📅 Kalender-Abo nötig).',
    buttons: [['ev-cancel', 'btn ghost', 'Abbrechen'], ['ev-save', 'btn', 'In Kalender eintragen']],
  });
  await w.page.fill('#ev-title', '   ');
  await w.page.click('#ev-save');
  assert.equal(await w.page.textContent('#ev-err'), 'Titel, Datum und Uhrzeit nötig.');

  // The echoing service refuses with what it received: the router's body in the error line.
  await w.page.fill('#ev-title', '  Sitzung vorbereiten ');
  await w.page.fill('#ev-date', '2025-12-24');
  await w.page.fill('#ev-time', '08:15');
  await w.page.selectOption('#ev-dur', '480');
  await w.page.fill('#ev-note', ' Notiz \n');
  await w.harness.delay('POST', '/api/calendar/event', 300);
  await w.page.click('#ev-save');
  assert.deepEqual(await w.page.evaluate(() => [$('ev-save').textContent, $('ev-save').disabled, $('ev-err').textContent]), ['Trage ein …', true, '']);
  await w.page.waitForFunction(() => $('ev-err').textContent !== '');
  assert.deepEqual(await w.page.evaluate(() => [$('ev-save').textContent, $('ev-save').disabled]), ['In Kalender eintragen', false]);
  const start = Date.parse('2025-12-24T08:15:00+01:00');
  const seen = JSON.parse(await w.page.textContent('#ev-err'));
  assert.ok(seen.path.endsWith('/ical/' + echo.split('/ical/')[1].slice(0, -4) + '/event'));
  assert.deepEqual(JSON.parse(seen.body), { endMs: start + 480 * 60000, note: ' Notiz \n', startMs: start, title: 'Sitzung vorbereiten', tz: 'Europe/Zurich' });
  assert.deepEqual(w.requests.calls().filter((c) => c.args.path === '/api/calendar/event').map((c) => c.args.body), [
    { title: 'Sitzung vorbereiten', startMs: start, endMs: start + 480 * 60000, note: ' Notiz \n' },
  ]);
  await w.harness.delay('POST', '/api/calendar/event', 0);
  await w.page.click('#ev-cancel');

  // At 23:10 the next full hour is tomorrow's midnight.
  await w.page.clock.setSystemTime(new Date('2025-06-03T23:10:00+02:00'));
  await button('Als Termin').click();
  assert.deepEqual(await w.page.evaluate(() => [$('ev-date').value, $('ev-time').value]), ['2025-06-04', '00:00']);
  await w.page.click('#ev-cancel');

  // The task: 09:00 of the chosen day, an hour long, the title as typed.
  await button('Als Aufgabe').click();
  assert.deepEqual(
    await w.page.evaluate(() => ({
      heading: document.querySelector('.overlay h3').textContent,
      labels: [...document.querySelectorAll('.overlay label')].map((l) => l.textContent),
      values: ['tk-title', 'tk-date', 'tk-note'].map((id) => $(id).value),
      buttons: [...document.querySelectorAll('.overlay .rowbtns button')].map((b) => [b.id, b.textContent]),
    })),
    {
      heading: '☑ Als Aufgabe in den Kalender',
      labels: ['Titel', 'Fällig am', 'Notiz'],
      values: ['☑ Sitzung', '2025-06-03', 'Aus E-Mail von Alice <alice@example.ch>\n\n' + long.slice(0, 600)],
      buttons: [['tk-cancel', 'Abbrechen'], ['tk-save', 'Eintragen']],
    }
  );
  await w.page.fill('#tk-date', '');
  await w.page.click('#tk-save');
  assert.equal(await w.page.textContent('#tk-err'), 'Datum fehlt.');
  await w.page.fill('#tk-date', '2025-07-01');
  await w.page.fill('#tk-title', '');
  await w.page.click('#tk-save');
  await w.page.waitForFunction(() => $('tk-err').textContent !== 'Datum fehlt.' && $('tk-err').textContent !== '');
  const task = JSON.parse(JSON.parse(await w.page.textContent('#tk-err')).body);
  const nine = Date.parse('2025-07-01T09:00:00+02:00');
  assert.deepEqual(task, { endMs: nine + 3600000, note: 'Aus E-Mail von Alice <alice@example.ch>\n\n' + long.slice(0, 600), startMs: nine, title: '', tz: 'Europe/Zurich' });
  assert.equal(await w.page.isDisabled('#tk-save'), false);
  await w.page.click('#tk-cancel');

  // A service that takes them: the dialogs close with their toasts.
  await w.harness.api('DELETE', '/api/calendars', { id: 'w1' });
  await w.harness.api('POST', '/api/calendars', { name: 'Familie', url: mail.writableFeedUrl('ok', mail.calendarText([])) });
  await button('Als Termin').click();
  await w.page.click('#ev-save');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), 'Termin in „Familie" eingetragen');
  await w.page.locator('#rows .row').first().click();
  await w.page.waitForFunction(() => document.querySelector('#read h3') && document.querySelector('#read h3').textContent.startsWith('(kein Betreff)'));
  await button('Als Aufgabe').click();
  assert.deepEqual(await w.page.evaluate(() => [$('tk-title').value, $('tk-note').value]), ['☑ Aufgabe', 'Aus E-Mail von Bob <bob@example.ch>\n\n']);
  await w.page.click('#tk-save');
  await w.page.waitForSelector('.overlay', { state: 'detached' });
  assert.equal(await w.page.textContent('#toast'), 'Aufgabe in „Familie" eingetragen');
  // A message without subject: the event title stays empty and must be typed.
  await button('Als Termin').click();
  assert.equal(await w.page.inputValue('#ev-title'), '');

  // No writable calendar: the native text in the line.
  await w.page.click('#ev-cancel');
  await w.harness.api('DELETE', '/api/calendars', { id: (await w.harness.api('GET', '/api/calendars')).calendars[1].id });
  await button('Als Aufgabe').click();
  await w.page.click('#tk-save');
  await w.page.waitForFunction(() => $('tk-err').textContent !== '');
  assert.equal(await w.page.textContent('#tk-err'), 'Kein schreibbarer Kalender abonniert. Abonniere zuerst deinen Familienkalender-Link (📅 Kalender).');
  w.assertClean();
});

'use strict';
// New-mail polling every 180 s with the page's clock, against the real router and Dovecot:
// the unread badges and the notifications of a rising total.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserPerFile } = require('./support/browser');
const { scenario, prepareStore, unlockPage } = require('./support/scenario');
const { openFakePage, ok, failure } = require('./support/fake_bridge');
const dc = require('./support/dovecot');

const chrome = browserPerFile();

const POLL = 180000;

test('totals 3, 4, 2, 5 notify nothing, "1 neue Nachricht", nothing, "3 neue Nachrichten"', async (t) => {
  const user = dc.uniqueUser('neu');
  dc.seedMaildir(user, 'INBOX', [1, 2, 3].map((i) => dc.message({ subject: 'Ungelesen ' + i })));
  const w = await scenario(t, chrome.browser, { clock: new Date(), prepare: (h) => prepareStore(h, 'pw', [dc.accountForm(user, { label: 'Neu' })]) });
  await unlockPage(w.page, 'pw');
  const polled = (n) => w.page.waitForFunction((total) => lastUnseen === total, n);
  const badge = () => w.page.locator('#accts .ubadge').allTextContents();
  // The notification goes out after the count, behind its own permission query.
  const notified = async (count) => {
    for (let waited = 0; waited < 5000; waited += 50) {
      const list = await w.harness.notifications();
      if (list.length >= count) return list;
      await new Promise((r) => setTimeout(r, 50));
    }
    return w.harness.notifications();
  };

  await polled(3);
  assert.deepEqual(await badge(), ['3']);
  await w.page.waitForTimeout(300);
  assert.deepEqual(await w.harness.notifications(), []);

  dc.seedMessage(user, 'INBOX', dc.message({ subject: 'Ungelesen 4' }));
  await w.page.clock.runFor(POLL);
  await polled(4);
  assert.deepEqual(await badge(), ['4']);
  assert.deepEqual(await notified(1), [{ title: 'Pellora', body: '1 neue Nachricht' }]);

  dc.addFlags(user, 'INBOX', '1,2', '\\Seen');
  await w.page.clock.runFor(POLL);
  await polled(2);
  assert.deepEqual(await badge(), ['2']);
  await w.page.waitForTimeout(300);
  assert.equal((await w.harness.notifications()).length, 1);

  for (const i of [5, 6, 7]) dc.seedMessage(user, 'INBOX', dc.message({ subject: 'Ungelesen ' + i }));
  await w.page.clock.runFor(POLL);
  await polled(5);
  assert.deepEqual(await badge(), ['5']);
  assert.deepEqual(await notified(2), [
    { title: 'Pellora', body: '1 neue Nachricht' },
    { title: 'Pellora', body: '3 neue Nachrichten' },
  ]);
  // Exactly one poll per period, and the permission asked once at the start.
  assert.equal(w.requests.api('/api/newmail').length, 4);
  const facility = w.requests.calls().filter((c) => c.cmd.startsWith('notification.')).map((c) => c.cmd);
  assert.equal(facility[0], 'notification.isPermissionGranted');
  assert.ok(!facility.includes('notification.requestPermission'));
  w.assertClean();
});

test('a failed first poll only delays the reference; counts and pills follow each answer', async (t) => {
  const polls = [
    failure('locked'),
    ok({ unseen: 2, perAccount: { a: 2, b: 0 } }),
    ok({ unseen: 5, perAccount: { a: 3, b: 2 } }),
    failure('locked'),
    ok({ unseen: 6 }),
  ];
  let granted = false;
  const opened = await openFakePage(
    chrome.browser,
    (cmd, args) => {
      if (cmd === 'notification.isPermissionGranted') return ok(granted);
      if (cmd === 'notification.requestPermission') {
        granted = true;
        return ok('granted');
      }
      if (cmd === 'notification.notify') return ok(null);
      if (args.path === '/api/status') return ok({ hasStore: true, unlocked: false });
      if (args.path === '/api/unlock')
        return ok({ accounts: [{ id: 'a', label: 'A', address: 'a@x.ch' }, { id: 'b', label: 'B', address: 'b@x.ch' }], unlocked: true });
      if (args.path === '/api/newmail') return polls.shift();
      if (args.path.startsWith('/api/mailboxes')) return ok({ mailboxes: [] });
      return ok({ messages: [] });
    },
    { clock: new Date('2025-06-03T10:00:00+02:00') }
  );
  t.after(() => opened.context.close());
  const { page, calls } = opened;
  await page.fill('#ul-pass', 'x');
  await page.press('#ul-pass', 'Enter');
  await page.waitForSelector('#app:not(.hidden)');
  // Entering the main screen again (a second unlock) starts no second timer.
  await page.evaluate(() => unlock());
  const newmail = () => calls.filter((c) => c.args && c.args.path === '/api/newmail').length;
  const pills = () => page.locator('#accts .acct').evaluateAll((n) => n.map((e) => (e.querySelector('.ubadge') || {}).textContent || '-'));
  const notices = () => calls.filter((c) => c.cmd === 'notification.notify').map((c) => c.args.body);
  const noticesReach = async (count) => {
    for (let waited = 0; waited < 5000 && notices().length < count; waited += 20) await new Promise((r) => setTimeout(r, 20));
    return notices();
  };

  await page.waitForFunction(() => mailPollTimer !== null);
  assert.equal(await page.evaluate(() => lastUnseen), null);
  assert.equal(newmail(), 1);
  // The permission was asked for, since it was not granted at the start.
  assert.ok(calls.some((c) => c.cmd === 'notification.requestPermission'));

  await page.clock.runFor(POLL);
  await page.waitForFunction(() => lastUnseen === 2);
  assert.deepEqual(await pills(), ['-', '2', '-']);
  await page.waitForTimeout(200);
  assert.deepEqual(notices(), []);

  await page.clock.runFor(POLL);
  await page.waitForFunction(() => lastUnseen === 5);
  assert.deepEqual(await pills(), ['-', '3', '2']);
  assert.deepEqual(await noticesReach(1), ['3 neue Nachrichten']);

  await page.clock.runFor(POLL);
  while (newmail() < 4) await new Promise((r) => setTimeout(r, 20));
  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => lastUnseen), 5);
  assert.deepEqual(await pills(), ['-', '3', '2']);

  await page.clock.runFor(POLL);
  await page.waitForFunction(() => lastUnseen === 6);
  assert.deepEqual(await pills(), ['-', '-', '-']);
  assert.deepEqual(await noticesReach(2), ['3 neue Nachrichten', '1 neue Nachricht']);
  assert.equal(newmail(), 5);
});

'use strict';
// The page in Chromium on the page harness with a loopback Dovecot (see page_bench.sh):
// renders a 500-row message list and switches folders, and prints per action the browser's
// script, style and layout time (Chrome DevTools Protocol metrics, whole action) and the
// page's own list rendering with its forced layout. One 16 ms frame is the budget.

const path = require('node:path');
const ui = path.join(__dirname, '..', 'tests', 'ui', 'support');
const dc = require(path.join(ui, 'dovecot'));
const { withUnlockedPage, stats } = require('./page_support');

const ROUNDS = 10;
const BUDGET_MS = 16;

function messages(count, tag) {
  const out = [];
  for (let i = 1; i <= count; i++) {
    out.push(
      dc.message({
        from: `Absender ${i} <sender${i}@example.org>`,
        subject: `${tag}: Nachricht Nummer ${i} mit einem Betreff, der länger ist als die Spalte breit`,
        date: new Date(Date.UTC(2025, 0, 1) + i * 3600000).toUTCString().replace('GMT', '+0000'),
      })
    );
  }
  return out;
}

async function main() {
  const user = dc.uniqueUser('bench');
  dc.seedMaildir(user, 'INBOX', messages(500, 'Eingang'));
  dc.seedMaildir(user, 'Zwei', messages(500, 'Zwei'));
  await withUnlockedPage(user, 40, async ({ page, metrics }) => {
    await page.waitForFunction(() => document.querySelectorAll('#folders .folder').length > 1);
    // Each action runs inside the page and ends when the list is rendered and laid out, so
    // that no polling of the test tool counts as the page's script time.
    await page.evaluate(() => {
      window.__renders = [];
      const render = renderRows;
      let waiting = null;
      window.renderRows = function () {
        const start = performance.now();
        render();
        void document.getElementById('rows').offsetHeight;
        window.__renders.push(performance.now() - start);
        if (waiting) waiting();
      };
      // The later slices of a long list, each timed on its own.
      window.__slices = [];
      const slice = rowSlice;
      window.rowSlice = function (from, to) {
        const start = performance.now();
        const built = slice(from, to);
        window.__slices.push(performance.now() - start);
        return built;
      };
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const settled = async () => {
        for (let seen = -1; seen !== window.__slices.length; ) {
          seen = window.__slices.length;
          await frames();
        }
      };
      window.__act = async (action) => {
        window.__renders = [];
        window.__slices = [];
        const rendered = new Promise((r) => (waiting = r));
        action();
        await rendered;
        waiting = null;
        await settled();
        return { first: window.__renders.reduce((a, b) => a + b, 0), slice: Math.max(0, ...window.__slices.slice(1)) };
      };
    });

    const actions = {
      'render 500 rows': () =>
        page.evaluate(() =>
          __act(() => {
            currentLimit = 500;
            loadMessages();
          })
        ),
      'switch folder': () =>
        page.evaluate(() =>
          __act(() => {
            const next = mailboxes.find((m) => m.path !== currentMailbox && (m.path === 'Zwei' || m.path === 'INBOX'));
            selectMailbox(next.path);
          })
        ),
    };
    const results = {};
    for (const [name, action] of Object.entries(actions)) {
      const whole = [];
      const own = [];
      const slices = [];
      for (let round = 0; round < ROUNDS; round++) {
        const before = await metrics();
        const rendering = await action();
        const after = await metrics();
        whole.push(after.script - before.script + after.style - before.style + after.layout - before.layout);
        own.push(rendering.first);
        slices.push(rendering.slice);
      }
      results[name] = { whole: stats(whole), own: stats(own), slice: stats(slices) };
    }
    console.log(`page benchmark, ${ROUNDS} rounds each, ms (one frame: ${BUDGET_MS} ms); load average ${require('node:os').loadavg()[0].toFixed(1)}`);
    console.log('  whole action: script+style+layout of all its tasks (DevTools metrics)');
    console.log('  first slice: the visible rows built and laid out in the task of the answer');
    console.log('  later slice: the longest of the tasks that append the rest of a long list');
    for (const [name, r] of Object.entries(results)) {
      const frame = (v) => (v < BUDGET_MS ? 'within a frame' : 'over a frame');
      console.log(
        `${name.padEnd(16)} whole action median ${r.whole.median.toFixed(1)} max ${r.whole.max.toFixed(1)} (${frame(r.whole.median)})` +
          ` | first slice median ${r.own.median.toFixed(1)} max ${r.own.max.toFixed(1)} (${frame(r.own.max)})` +
          ` | later slice max ${r.slice.max.toFixed(1)} (${frame(r.slice.max)})`
      );
    }
  });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

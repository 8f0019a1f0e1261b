'use strict';
// What the page benchmarks share: the page unlocked on the harness with one account on the
// loopback Dovecot, the browser's own time of the page's work (Chrome DevTools Protocol
// metrics; `task` is all work of the page's main thread, parsing included) and the median
// and maximum of a series.

const path = require('node:path');
const ui = path.join(__dirname, '..', 'tests', 'ui', 'support');
const { launch } = require(path.join(ui, 'browser'));
const { startHarness, openPage } = require(path.join(ui, 'harness'));
const dc = require(path.join(ui, 'dovecot'));

async function browserMetrics(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return async () => {
    const { metrics: list } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(list.map((x) => [x.name, x.value * 1000]));
    return { script: m.ScriptDuration, style: m.RecalcStyleDuration, layout: m.LayoutDuration, task: m.TaskDuration };
  };
}

// Runs `bench({context, page, metrics})` on the page unlocked with an account of `user`,
// once `rowCount` rows are listed.
async function withUnlockedPage(user, rowCount, bench) {
  const harness = await startHarness();
  const browser = await launch();
  try {
    await harness.api('POST', '/api/unlock', { passphrase: 'bench' });
    await harness.api('POST', '/api/accounts', dc.accountForm(user));
    await harness.api('POST', '/api/lock');
    const { context, page } = await openPage(browser, harness);
    const metrics = await browserMetrics(context, page);
    await page.fill('#ul-pass', 'bench');
    await page.click('#ul-btn');
    await page.waitForFunction((n) => document.querySelectorAll('#rows .row').length === n, rowCount);
    await bench({ context, page, metrics });
    await context.close();
  } finally {
    await browser.close();
    await harness.stop();
  }
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
}

module.exports = { withUnlockedPage, stats };

'use strict';
// What the page benchmarks share: the browser's own time of the page's work (Chrome DevTools
// Protocol metrics; `task` is all work of the page's main thread, parsing included) and the
// median and maximum of a series.

async function browserMetrics(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  return async () => {
    const { metrics: list } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(list.map((x) => [x.name, x.value * 1000]));
    return { script: m.ScriptDuration, style: m.RecalcStyleDuration, layout: m.LayoutDuration, task: m.TaskDuration };
  };
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
}

module.exports = { browserMetrics, stats };

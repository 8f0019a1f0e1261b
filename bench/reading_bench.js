'use strict';
// The reading pane in Chromium on the page harness with a loopback Dovecot (see
// page_bench.sh): opens a 2 MB HTML newsletter and a message with twenty attachments and
// prints, per message, the browser's script, style and layout time from the click until the
// pane is filled (the mail frame loaded and fitted) beside the time of the /api/message
// answer itself (the bridge request, from its start to its last byte), and their ratio. The
// goal: the page adds at most half the answer's own time.

const os = require('node:os');
const path = require('node:path');
const ui = path.join(__dirname, '..', 'tests', 'ui', 'support');
const dc = require(path.join(ui, 'dovecot'));
const mail = require(path.join(ui, 'mail'));
const { withUnlockedPage, stats } = require('./page_support');

const ROUNDS = 10;
const GOAL = 0.5;
const HTML_BYTES = 2 * 1024 * 1024;

// A newsletter as senders build them: one table per article, each with a remote picture
// (held back) and a link.
function newsletter() {
  const text =
    'Die Gemeinde plant für den Sommer eine neue Veranstaltungsreihe am See. Anmeldungen sind ab sofort möglich, ' +
    'die Plätze sind beschränkt; Details zu Ort, Zeit und Kosten stehen im Programmheft. ';
  const blocks = ['<div style="display:none">Vorschau</div><h1>Juni-Ausgabe</h1>'];
  let size = blocks[0].length;
  for (let i = 1; size < HTML_BYTES; i++) {
    const block =
      `<table width="600" align="center" summary="Artikel"><tr><td><h2>Artikel ${i}: Neues aus der Region</h2>` +
      `<p>${text.repeat(2)}</p><p><img src="https://bilder.example.org/artikel/${i}.jpg" width="560" height="120" alt="Bild ${i}"></p>` +
      `<p><a href="https://www.example.org/artikel/${i}">Weiterlesen</a> · <b>${i}</b> von vielen</p></td></tr></table>\n`;
    blocks.push(block);
    size += Buffer.byteLength(block);
  }
  return mail.mimeMessage({ subject: 'Grosser Newsletter', html: blocks.join('') });
}

function twentyAttachments() {
  const attachments = [];
  for (let i = 1; i <= 20; i++) {
    attachments.push(
      i % 2
        ? { name: `bild-${i}.png`, type: 'image/png', data: mail.PIXEL }
        : { name: `bericht-${i}.pdf`, type: 'application/pdf', data: Buffer.alloc(100 * 1024, i) }
    );
  }
  return mail.mimeMessage({ subject: 'Zwanzig Anhänge', text: 'Anbei alle Unterlagen.\n\nGruss', attachments });
}

// Installed in the page: `__arm(subject)` gives the point of that message's row for the
// mouse and times the click on it until the pane is filled and laid out; `__opened` then
// holds the bridge request's timing and the page's own steps.
function installOpener() {
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const steps = {};
  const timed = (name, original) =>
    function (...args) {
      const start = performance.now();
      const result = original.apply(this, args);
      steps[name] = (steps[name] || 0) + performance.now() - start;
      return result;
    };
  let filled = null;
  const fill = timed('fillPane', fillPane);
  window.fillPane = function (pane) {
    fill(pane);
    if (filled) filled();
  };
  window.fitFrame = timed('fitFrame', fitFrame);
  window.__arm = (subject) => {
    for (const name of Object.keys(steps)) delete steps[name];
    const row = [...document.querySelectorAll('#rows .row')].find((r) => rows[Number(r.dataset.index)].subject === subject);
    const box = row.getBoundingClientRect();
    const shown = new Promise((r) => (filled = r));
    let start = 0;
    document.addEventListener('click', () => (start = performance.now()), { capture: true, once: true });
    window.__opened = (async () => {
      await shown;
      filled = null;
      const frame = document.getElementById('mail-frame');
      // The page fits the frame in its own load listener, which runs before this one.
      if (frame) await new Promise((r) => frame.addEventListener('load', r, { once: true }));
      void document.getElementById('read').offsetHeight;
      const end = performance.now();
      await frames();
      const bridge = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.endsWith('/__bridge__') && e.startTime >= start)
        .sort((a, b) => b.decodedBodySize - a.decodedBodySize)[0];
      performance.clearResourceTimings();
      return { wall: end - start, answer: bridge.responseEnd - bridge.startTime, bytes: bridge.decodedBodySize, steps: { ...steps } };
    })();
    return [box.left + box.width / 2, box.top + box.height / 2];
  };
}

async function main() {
  const user = dc.uniqueUser('lesebench');
  dc.seedMaildir(user, 'INBOX', [newsletter(), twentyAttachments()]);
  await withUnlockedPage(user, 2, async ({ page, metrics }) => {
    await page.evaluate(installOpener);

    const results = {};
    for (const subject of ['Grosser Newsletter', 'Zwanzig Anhänge']) {
      const series = { answer: [], page: [], script: [], style: [], layout: [], thread: [], ratio: [], fill: [], fit: [], wall: [] };
      let bytes = 0;
      // Round 0 is not counted, so that neither the browser's nor the server's first use is.
      for (let round = 0; round <= ROUNDS; round++) {
        const [x, y] = await page.evaluate((s) => __arm(s), subject);
        const before = await metrics();
        await page.mouse.click(x, y);
        const opened = await page.evaluate(() => window.__opened);
        const after = await metrics();
        if (round === 0) continue;
        const d = Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));
        const work = d.script + d.style + d.layout;
        bytes = opened.bytes;
        const add = { answer: opened.answer, page: work, script: d.script, style: d.style, layout: d.layout, thread: d.task, ratio: work / opened.answer, fill: opened.steps.fillPane || 0, fit: opened.steps.fitFrame || 0, wall: opened.wall };
        for (const [k, v] of Object.entries(add)) series[k].push(v);
      }
      results[subject] = { bytes, ...Object.fromEntries(Object.entries(series).map(([k, v]) => [k, stats(v)])) };
    }
    console.log(`reading pane benchmark, ${ROUNDS} rounds each, ms as median (max); goal: page at most ${GOAL}× answer; load average ${os.loadavg()[0].toFixed(1)}`);
    console.log('  answer: the /api/message bridge request from its start to its last byte (router, IMAP, parse, sanitise, transfer)');
    console.log("  page: the browser's script + style + layout from the click on the row until the pane is filled and laid out");
    console.log('  main thread: all its work in that time, parsing the mail frame\'s document included');
    console.log("  fillPane: the page builds the pane and hands the frame its document; fitFrame: the frame's forced layout");
    const f = (x) => `${x.median.toFixed(1)} (${x.max.toFixed(1)})`;
    const size = (b) => (b >= 1048576 ? (b / 1048576).toFixed(2) + ' MiB' : (b / 1024).toFixed(1) + ' KiB');
    for (const [subject, r] of Object.entries(results)) {
      console.log(
        `${subject.padEnd(18)} answer ${size(r.bytes)} in ${f(r.answer)} | page ${f(r.page)}` +
          ` = script ${f(r.script)} + style ${f(r.style)} + layout ${f(r.layout)} | main thread ${f(r.thread)}` +
          ` | fillPane ${f(r.fill)} fitFrame ${f(r.fit)} | click to filled ${f(r.wall)}` +
          ` | ratio ${r.ratio.median.toFixed(2)} (${r.ratio.median <= GOAL ? 'goal met' : 'goal missed'})`
      );
    }
  });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

'use strict';
// Debian's Chromium through playwright-core, with the page's context settings and a record
// of every request the page makes.

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SOURCE_DIR = path.resolve(__dirname, '..', '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'ui');
const OUTPUT_DIR = process.env.PELLORA_UI_OUTPUT || path.join(SOURCE_DIR, 'build', 'ui-test-output');

function chromiumPath() {
  if (process.env.PELLORA_CHROMIUM) return process.env.PELLORA_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    if (fs.existsSync(candidate)) return candidate;
  }
  return '/usr/bin/chromium';
}

async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    // Chromium's sandbox cannot start as root; everyone else keeps it.
    chromiumSandbox: !(process.getuid && process.getuid() === 0),
    args: ['--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

async function newContext(browser, timezoneId = 'Europe/Zurich') {
  return browser.newContext({
    locale: 'de-CH',
    timezoneId,
    viewport: { width: 1100, height: 720 },
  });
}

// Records every request of the context. `allowed(request)` decides which ones the page may
// make; `serve(route)`, when given, answers the allowed ones (else they go to the network).
// Every other request is aborted and kept in `refused`.
async function recordRequests(context, allowed, serve) {
  const record = { all: [], refused: [] };
  await context.route('**/*', (route) => {
    const request = route.request();
    record.all.push({ method: request.method(), url: request.url(), body: request.postData() });
    if (!allowed(request)) {
      record.refused.push(request.method() + ' ' + request.url());
      return route.abort('blockedbyclient');
    }
    return serve ? serve(route) : route.fallback();
  });
  // The bridge calls among them, as {cmd, args}.
  record.calls = () =>
    record.all
      .filter((r) => r.method === 'POST' && new URL(r.url).pathname === '/__bridge__')
      .map((r) => {
        const call = JSON.parse(r.body);
        return { cmd: call.cmd, args: call.args };
      });
  // The api_call requests, as "METHOD path" texts, optionally only those whose path starts so.
  record.api = (prefix = '') =>
    record
      .calls()
      .filter((c) => c.cmd === 'api_call' && c.args.path.startsWith(prefix))
      .map((c) => c.args.method + ' ' + c.args.path);
  return record;
}

// One browser for the tests of a file, started before the first and closed after the last.
function browserPerFile() {
  const test = require('node:test');
  const holder = { browser: null };
  test.before(async () => {
    holder.browser = await launch();
  });
  test.after(() => holder.browser.close());
  return holder;
}

function outputPath(name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  return path.join(OUTPUT_DIR, name);
}

module.exports = { SOURCE_DIR, UI_DIR, OUTPUT_DIR, launch, browserPerFile, newContext, recordRequests, outputPath };

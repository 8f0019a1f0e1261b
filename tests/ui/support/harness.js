'use strict';
// The page harness (tests/ui/harness): ui/ over loopback HTTP with the real router behind the
// bridge, a temporary data directory, the identity service on its fake. One per test file.

const path = require('node:path');
const { spawn } = require('node:child_process');
const { SOURCE_DIR, newContext, recordRequests, launch } = require('./browser');

function harnessPath() {
  return process.env.PELLORA_HARNESS || path.join(SOURCE_DIR, 'build', 'ci', 'tests', 'pellora_harness');
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    const onData = (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        stream.off('data', onData);
        resolve(text.slice(0, end).trim());
      }
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', () => reject(new Error('harness ended before printing its address')));
  });
}

async function startHarness() {
  const child = spawn(harnessPath(), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const base = await Promise.race([
    firstLine(child.stdout),
    exited.then((code) => {
      throw new Error('harness exited with ' + code);
    }),
  ]);
  const url = new URL(base);
  const bridgeScript = await (await fetch(new URL('/__harness/bridge.js', url))).text();
  // The test plays the page's part when it prepares state, so it needs the bridge's key.
  const key = /'([0-9a-f]{48})'/.exec(bridgeScript)[1];

  async function json(method, where, body) {
    const response = await fetch(new URL(where, url), {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(where + ': ' + response.status + ' ' + text);
    return JSON.parse(text);
  }

  const harness = {
    origin: url.origin,
    start: url.href,
    bridgeScript,
    // One bridge call, answered as the page would see it: the value, or a thrown error text.
    async call(cmd, args) {
      const reply = await json('POST', '/__bridge__', { key, cmd, args });
      if (!reply.ok) throw new Error(typeof reply.error === 'string' ? reply.error : JSON.stringify(reply.error));
      return reply.value;
    },
    api(method, route, body) {
      return harness.call('api_call', { method, path: route, body: body === undefined ? null : body });
    },
    // Answers of `method route` (without query) wait `ms` from now on; 0 ends it.
    delay(method, route, ms) {
      return json('POST', '/__harness/delay', { method, path: route, ms });
    },
    async notifications() {
      return (await json('GET', '/__harness/notifications')).filter((n) => n.cmd === 'notification.notify').map((n) => n.args);
    },
    identity(command, body) {
      return json('POST', '/__harness/identity/' + command, body);
    },
    info() {
      return json('GET', '/__harness/info');
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
  return harness;
}

// The page may load its own two files from the harness and call the bridge; nothing else.
function pageMayRequest(harness) {
  return (request) => {
    const u = new URL(request.url());
    if (u.origin !== harness.origin) return false;
    if (request.method() === 'GET') return u.pathname === '/' || u.pathname === '/index.html' || u.pathname === '/app.js';
    return request.method() === 'POST' && u.pathname === '/__bridge__';
  };
}

// A browser context on the harness: the page's settings, the bridge injected as the shell
// does it, every request recorded. `clock`: a Date at which the page's time stands still;
// `allow(request)`: further requests the test permits (remote images after the user's click);
// `timezoneId`: another zone than the window's.
async function openPage(browser, harness, options = {}) {
  const context = await newContext(browser, options.timezoneId);
  const own = pageMayRequest(harness);
  const requests = await recordRequests(context, (request) => own(request) || Boolean(options.allow && options.allow(request)));
  await context.addInitScript(harness.bridgeScript);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('dialog', (dialog) => {
    errors.push('dialog: ' + dialog.message());
    dialog.dismiss();
  });
  if (options.clock) {
    await page.clock.install({ time: options.clock });
    await page.clock.pauseAt(options.clock.getTime() + 1);
  }
  await page.goto(harness.start);
  return { context, page, requests, errors };
}

module.exports = { startHarness, openPage, launch };

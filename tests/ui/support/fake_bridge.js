'use strict';
// The page from ui/ with a scripted stand-in for the shell's bridge, for what the real
// router cannot show: errors that are no text, answers held back, exact call records.

const fs = require('node:fs');
const path = require('node:path');
const { UI_DIR, newContext, recordRequests } = require('./browser');

const ORIGIN = 'http://pellora.test';
const FILES = { '/index.html': 'text/html; charset=utf-8', '/app.js': 'text/javascript; charset=utf-8' };

// The stand-in keeps the real bridge's envelope: {ok, value} or {ok:false, error}; an error
// {throwEmpty: true} rejects with an Error without a message.
const BRIDGE_SCRIPT = `
  window.__BRIDGE__ = {
    core: {
      invoke: async (cmd, args) => {
        const reply = await window.__fakeInvoke(cmd, args);
        if (reply.ok) return reply.value;
        if (reply.error && reply.error.throwEmpty) throw new Error('');
        throw reply.error;
      },
    },
    notification: {
      isPermissionGranted: () => window.__fakeInvoke('notification.isPermissionGranted', {}).then((r) => r.value),
      requestPermission: () => window.__fakeInvoke('notification.requestPermission', {}).then((r) => r.value),
      sendNotification: (options) => { window.__fakeInvoke('notification.notify', options); },
    },
  };
`;

// `handler(cmd, args)` answers every bridge call with an envelope (or a promise of one);
// `calls` keeps them in order. Returns {context, page, calls, requests}.
async function openFakePage(browser, handler, options = {}) {
  const context = await newContext(browser);
  const requests = await recordRequests(
    context,
    (request) => request.method() === 'GET' && new URL(request.url()).origin === ORIGIN && new URL(request.url()).pathname in FILES,
    (route) => {
      const name = new URL(route.request().url()).pathname;
      return route.fulfill({ status: 200, contentType: FILES[name], body: fs.readFileSync(path.join(UI_DIR, name)) });
    }
  );
  const calls = [];
  await context.exposeFunction('__fakeInvoke', async (cmd, args) => {
    calls.push({ cmd, args });
    return handler(cmd, args);
  });
  await context.addInitScript(BRIDGE_SCRIPT);
  const page = await context.newPage();
  if (options.clock) {
    // Time stands still from here on: only the test moves it.
    await page.clock.install({ time: options.clock });
    await page.clock.pauseAt(options.clock.getTime() + 1);
  }
  await page.goto(ORIGIN + '/index.html');
  return { context, page, calls, requests };
}

const ok = (value) => ({ ok: true, value });
const failure = (error) => ({ ok: false, error });

module.exports = { ORIGIN, openFakePage, ok, failure };

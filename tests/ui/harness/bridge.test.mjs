// The bridge script in a page of its own (a vm context standing in for the window), talking
// to the page harness: answers, failures, the key, the message-channel fallback and the
// notification facility.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import vm from 'node:vm';

let harness;
let base;
let script;

before(async () => {
    harness = spawn(process.env.PELLORA_HARNESS, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    base = await new Promise((resolve, reject) => {
        createInterface({ input: harness.stdout }).once('line', resolve);
        harness.once('exit', (code) => reject(new Error('harness ended with ' + code)));
    });
    script = await (await fetch(new URL('/__harness/bridge.js', base))).text();
});

after(() => harness.kill('SIGTERM'));

// A window with the bridge injected; fetch resolves relative URLs against the harness.
function page({ source = script, fetchImpl, webkit } = {}) {
    const window = vm.createContext({
        fetch: fetchImpl ?? ((url, init) => fetch(new URL(url, base), init)),
    });
    window.window = window;
    if (webkit)
        window.webkit = webkit;
    vm.runInContext(source, window);
    return window;
}

const json = (value) => JSON.stringify(value);

async function rejection(promise) {
    try {
        await promise;
    } catch (error) {
        return error;
    }
    assert.fail('the call did not fail');
}

test('answers resolve with the value, failures reject with the error text', async () => {
    const { __BRIDGE__: bridge } = page();
    const status = await bridge.core.invoke('api_call', { method: 'GET', path: '/api/status' });
    assert.equal(json(status), '{"hasStore":false,"unlocked":false}');
    assert.equal(await rejection(bridge.core.invoke('api_call', { method: 'GET', path: '/api/x?y' })),
        'Unbekannte Route: GET /api/x');
    assert.equal(await rejection(bridge.core.invoke('account_logo', { id: 'a' })), 'locked');
    assert.equal(await rejection(bridge.core.invoke('api_call')),
        'Befehl api_call: Argument method fehlt oder ist kein Text');
    assert.equal(await rejection(bridge.core.invoke('nosuch', {})), 'Befehl nicht gefunden: nosuch');
});

test('the bridge object cannot be replaced or changed', () => {
    const window = page();
    const bridge = window.__BRIDGE__;
    vm.runInContext('window.__BRIDGE__ = null; try { __BRIDGE__.core.invoke = null; } catch (e) {}', window);
    assert.equal(window.__BRIDGE__, bridge);
    assert.ok(Object.isFrozen(bridge) && Object.isFrozen(bridge.core) && Object.isFrozen(bridge.notification));
    assert.equal(typeof bridge.core.invoke, 'function');
    assert.ok(!Object.keys(window).includes('__BRIDGE__'));
});

test('a call without the right key is refused', async () => {
    const forged = script.replace(/const key = '[0-9a-f]+'/, "const key = 'forged'");
    const { __BRIDGE__: bridge } = page({ source: forged });
    assert.equal(await rejection(bridge.core.invoke('api_call', { method: 'GET', path: '/api/status' })),
        'Bridge nicht erreichbar');
});

test('the message channel carries the call when the POST fails', async () => {
    const posted = [];
    const webkit = {
        messageHandlers: {
            pellora: {
                postMessage(call) {
                    posted.push(JSON.parse(call));
                    return Promise.resolve(posted.length === 1 ? '{"ok":true,"value":42}'
                        : { ok: false, error: 'locked' });
                },
            },
        },
    };
    const { __BRIDGE__: bridge } = page({ fetchImpl: () => Promise.reject(new TypeError('no scheme')), webkit });
    assert.equal(await bridge.core.invoke('api_call', { method: 'GET', path: '/api/status' }), 42);
    assert.equal(await rejection(bridge.core.invoke('account_logo', { id: 'a' })), 'locked');
    assert.equal(posted[0].cmd, 'api_call');
    assert.match(posted[0].key, /^[0-9a-f]{48}$/);
    assert.equal(json(posted[1].args), '{"id":"a"}');
});

test('notifications go to the facility of the native side', async () => {
    await fetch(new URL('/__harness/notifications', base), { method: 'DELETE' });
    const { __BRIDGE__: bridge } = page();
    assert.equal(await bridge.notification.isPermissionGranted(), true);
    assert.equal(await bridge.notification.requestPermission(), 'granted');
    assert.equal(await bridge.notification.sendNotification({ title: 'Pellora', body: '1 neue Nachricht' }), null);
    const recorded = await (await fetch(new URL('/__harness/notifications', base))).json();
    assert.deepEqual(recorded.map((call) => call.cmd),
        ['notification.isPermissionGranted', 'notification.requestPermission', 'notification.notify']);
    assert.deepEqual(recorded[2].args, { body: '1 neue Nachricht', title: 'Pellora' });
});

// The bridge between the page and the native side, injected before the page's own script.
// A call travels as a POST of JSON to /__bridge__ at the page's own origin; when that
// transport fails, the WebKit script-message channel "pellora" carries the same JSON. The
// key, put in by the native side when it serves this script, proves that a call comes from
// here: calls without it are refused. It lives only in this closure.
(function () {
    'use strict';

    const key = '@BRIDGE_KEY@';
    const endpoint = '/__bridge__';
    const unreachable = 'Bridge nicht erreichbar';
    const unreadable = 'Bridge-Antwort unlesbar';

    function messageChannel() {
        const handlers = window.webkit && window.webkit.messageHandlers;
        return handlers && handlers.pellora ? handlers.pellora : null;
    }

    // The native side answers {"ok":true,"value":V} or {"ok":false,"error":E}.
    function settle(envelope) {
        const reply = typeof envelope === 'string' ? JSON.parse(envelope) : envelope;
        if (reply && reply.ok === true)
            return reply.value;
        if (reply && reply.ok === false && 'error' in reply)
            throw reply.error;
        throw unreadable;
    }

    function post(call) {
        return fetch(endpoint, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: call,
            cache: 'no-store',
        }).then(function (response) {
            if (!response.ok)
                throw new Error('bridge status ' + response.status);
            return response.text();
        });
    }

    function invoke(command, args) {
        let call;
        try {
            call = JSON.stringify({ key: key, cmd: String(command), args: args === undefined ? {} : args });
        } catch (error) {
            return Promise.reject(String(error && error.message ? error.message : error));
        }
        return post(call)
            .catch(function () {
                const channel = messageChannel();
                if (!channel)
                    throw unreachable;
                return channel.postMessage(call);
            })
            .then(settle, function (error) {
                throw typeof error === 'string' ? error : unreachable;
            })
            .catch(function (error) {
                throw error instanceof SyntaxError ? unreadable : error;
            });
    }

    function text(value) {
        return typeof value === 'string' ? value : '';
    }

    const notification = Object.freeze({
        isPermissionGranted: function () {
            return invoke('notification.isPermissionGranted', {});
        },
        requestPermission: function () {
            return invoke('notification.requestPermission', {});
        },
        sendNotification: function (options) {
            const given = typeof options === 'string' ? { title: options } : options || {};
            return invoke('notification.notify', { title: text(given.title), body: text(given.body) });
        },
    });

    const bridge = Object.freeze({
        core: Object.freeze({ invoke: invoke }),
        notification: notification,
    });

    if (!Object.prototype.hasOwnProperty.call(window, '__BRIDGE__')) {
        Object.defineProperty(window, '__BRIDGE__', {
            value: bridge,
            writable: false,
            configurable: false,
            enumerable: false,
        });
    }
})();

// Calls the bridge once, as the page does at start, and shows the answer.
const bridgeAtStart = typeof __BRIDGE__ === 'object';
window.statusAnswer = __BRIDGE__.core.invoke('api_call', { method: 'GET', path: '/api/status' });
window.addEventListener('DOMContentLoaded', () => {
    window.statusAnswer.then(
        (value) => { document.getElementById('status').textContent = 'Brücke: ' + JSON.stringify(value); },
        (error) => { document.getElementById('status').textContent = 'Brücke: Fehler ' + error; });
});

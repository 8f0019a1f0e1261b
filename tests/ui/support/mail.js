'use strict';
// What the reading, compose and calendar tests need beside Dovecot: the SMTP fixture and
// what it received, the feed server's addresses, a loopback image server that counts its
// requests, MIME messages with HTML and attachments, and GnuPG for the other end of
// encrypted mail.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const { fixtureDir } = require('./dovecot');

function readEnv(file) {
  const values = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
  }
  return values;
}

function smtp() {
  const dir = path.join(fixtureDir(), 'smtp');
  const env = readEnv(path.join(dir, 'env'));
  return { starttlsPort: Number(env.STARTTLS_PORT), tlsPort: Number(env.TLS_PORT), sessions: path.join(dir, 'sessions') };
}

// The messages the SMTP fixture received from `login` once `count` have arrived and every
// session of that login has closed: [{rcptTos, bytes}].
async function receivedFrom(login, count) {
  const dir = smtp().sessions;
  for (let attempt = 0; attempt < 200; attempt++) {
    const found = [];
    let closed = true;
    for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
      if (!name.endsWith('.json')) continue;
      let session;
      try {
        session = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
      } catch (_) {
        continue;
      }
      if (session.login !== login) continue;
      closed = closed && session.closed;
      for (const m of session.messages) found.push({ rcptTos: m.rcpt_tos, bytes: Buffer.from(m.content, 'base64').toString('utf8') });
    }
    if (closed && found.length >= count) return found;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the SMTP fixture did not receive ' + count + ' message(s) from ' + login);
}

function feedPorts() {
  const ports = {};
  for (const line of fs.readFileSync(path.join(fixtureDir(), 'feed_server', 'ports'), 'utf8').split('\n')) {
    const [name, port] = line.split(' ');
    if (name) ports[name] = Number(port);
  }
  return ports;
}

const b64url = (text) => Buffer.from(text, 'utf8').toString('base64url');

// A feed that serves `ics`; a writable one also takes events (`scenario` of the feed
// server: "ok", "refused", "echo" …).
function feedUrl(ics) {
  return 'https://localhost:' + feedPorts().https + '/feed/' + b64url(ics) + '.ics';
}

function writableFeedUrl(scenario, ics) {
  return 'https://localhost:' + feedPorts().https + '/events/' + scenario + '/ical/' + b64url(ics) + '.ics';
}

function icsTime(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
}

// A VCALENDAR of events {summary, location, start (ms, UTC), end, date ("YYYYMMDD": all day)}.
function calendarText(events) {
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//pellora//test//DE'];
  events.forEach((e, i) => {
    lines.push('BEGIN:VEVENT', 'UID:e' + i + '@pellora.test', 'DTSTAMP:20250101T000000Z', 'SUMMARY:' + e.summary);
    if (e.location) lines.push('LOCATION:' + e.location);
    if (e.date) lines.push('DTSTART;VALUE=DATE:' + e.date);
    else lines.push('DTSTART:' + icsTime(e.start), 'DTEND:' + icsTime(e.end || e.start + 3600000));
    lines.push('END:VEVENT');
  });
  lines.push('END:VCALENDAR', '');
  return lines.join('\r\n');
}

// A loopback HTTP server answering every path with a 1×1 PNG; `hits` lists the paths asked.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

async function imageServer() {
  const hits = [];
  const server = http.createServer((request, response) => {
    hits.push(request.url);
    response.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PIXEL.length });
    response.end(PIXEL);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = 'http://127.0.0.1:' + server.address().port;
  return { origin, hits, close: () => new Promise((resolve) => server.close(resolve)) };
}

let boundarySequence = 0;

// A MIME message: `text` and/or `html` bodies, then `attachments` [{name, type, data}].
function mimeMessage({ from = 'Alice Muster <alice@example.ch>', to = 'me@example.ch', cc, subject = 'Hallo', date = 'Tue, 3 Jun 2025 08:05:00 +0200', text, html, attachments = [], headers = [] } = {}) {
  const head = ['From: ' + from, 'To: ' + to];
  if (cc) head.push('Cc: ' + cc);
  if (subject !== null) head.push('Subject: ' + subject);
  if (date !== null) head.push('Date: ' + date);
  head.push('Message-ID: <' + Math.random().toString(36).slice(2) + '@pellora.test>', 'MIME-Version: 1.0', ...headers);
  const part = (type, body) => ['Content-Type: ' + type + '; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', body].join('\r\n');
  let content;
  if (text !== undefined && html !== undefined) {
    const b = 'alt' + boundarySequence++;
    content = ['Content-Type: multipart/alternative; boundary="' + b + '"', '', '--' + b, part('text/plain', text), '--' + b, part('text/html', html), '--' + b + '--', ''].join('\r\n');
  } else {
    content = html !== undefined ? part('text/html', html) : part('text/plain', text === undefined ? '' : text);
  }
  if (attachments.length > 0) {
    const b = 'mix' + boundarySequence++;
    const pieces = ['Content-Type: multipart/mixed; boundary="' + b + '"', '', '--' + b, content];
    for (const a of attachments) {
      const data = Buffer.isBuffer(a.data) ? a.data : Buffer.from(a.data);
      pieces.push(
        '--' + b,
        ['Content-Type: ' + a.type + '; name="' + a.name + '"', 'Content-Disposition: attachment; filename="' + a.name + '"', 'Content-Transfer-Encoding: base64', '', data.toString('base64').replace(/.{76}/g, '$&\r\n')].join('\r\n')
      );
    }
    pieces.push('--' + b + '--', '');
    content = pieces.join('\r\n');
  }
  return head.join('\r\n') + '\r\n' + content;
}

// GnuPG in a home directory of its own: the other end of encrypted mail.
function gnupg() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pellora-gpg-'));
  const gpg = (args, input) => execFileSync('gpg', ['--homedir', home, '--batch', '--yes', '--pinentry-mode', 'loopback', '--passphrase', '', '--trust-model', 'always', ...args], { input, stdio: ['pipe', 'pipe', 'pipe'] }).toString();
  return {
    generate(uid) {
      gpg(['--quick-gen-key', uid, 'future-default', 'default', 'never']);
      return gpg(['--armor', '--export', uid]);
    },
    importKey: (armored) => gpg(['--import'], armored),
    encryptTo: (recipient, plaintext) => gpg(['--armor', '--encrypt', '-r', recipient], plaintext),
    decrypt: (armored) => gpg(['--decrypt'], armored),
    remove() {
      execFileSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent'], { stdio: 'ignore' });
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

module.exports = { smtp, receivedFrom, feedPorts, feedUrl, writableFeedUrl, calendarText, imageServer, PIXEL, mimeMessage, gnupg };

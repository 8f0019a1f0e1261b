'use strict';
// The private Dovecot of the `dovecot` CTest fixture: its ports and helpers to seed mail.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { SOURCE_DIR } = require('./browser');

const MAIL_UID = 65534;
const MAIL_GID = 65534;

function fixtureDir() {
  return process.env.PELLORA_FIXTURE_DIR || path.join(SOURCE_DIR, 'build', 'ci', 'fixtures');
}

let cached = null;
function dovecot() {
  if (cached) return cached;
  const file = path.join(fixtureDir(), 'dovecot', 'env');
  const values = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
  }
  cached = {
    imapsPort: Number(values.IMAPS_PORT),
    pop3sPort: Number(values.POP3S_PORT),
    password: values.PASSWORD,
    config: values.CONFIG,
    mailHomeRoot: values.MAIL_HOME_ROOT,
  };
  return cached;
}

let userSequence = 0;
// A mailbox of its own for each caller, so parallel test files never share one.
function uniqueUser(name) {
  return (name.toLowerCase().replace(/[^a-z0-9]+/g, '_') + '_' + process.pid + '_' + userSequence++).slice(-90);
}

function doveadm(args, input) {
  return execFileSync('doveadm', ['-c', dovecot().config, ...args], { input, stdio: ['pipe', 'pipe', 'pipe'] }).toString();
}

// One message through doveadm: indexed at once, right for a few at any time.
function seedMessage(user, mailbox, rfc822) {
  doveadm(['save', '-u', user, '-m', mailbox], rfc822);
}

function createMailbox(user, name) {
  doveadm(['mailbox', 'create', '-u', user, name]);
}

function addFlags(user, mailbox, uids, flags) {
  doveadm(['flags', 'add', '-u', user, flags, 'mailbox', mailbox, 'uid', uids]);
}

function makeMailDir(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.chownSync(dir, MAIL_UID, MAIL_GID);
}

// Many messages straight into the maildir's new/ (Maildir++: ".Name" for a top-level folder),
// numbered by Dovecot in this order at the next login.
function seedMaildir(user, mailbox, messages) {
  const home = path.join(dovecot().mailHomeRoot, user);
  const maildir = path.join(home, 'Maildir');
  makeMailDir(home);
  makeMailDir(maildir);
  const folder = mailbox === 'INBOX' ? maildir : path.join(maildir, '.' + mailbox);
  makeMailDir(folder);
  for (const sub of ['cur', 'new', 'tmp']) makeMailDir(path.join(folder, sub));
  messages.forEach((message, i) => {
    const file = path.join(folder, 'new', `1000000000.M${String(userSequence++).padStart(9, '0')}_${String(i).padStart(6, '0')}P${process.pid}.pellora`);
    fs.writeFileSync(file, message, { mode: 0o600 });
    fs.chownSync(file, MAIL_UID, MAIL_GID);
  });
}

// A small RFC 5322 message; header texts are written as given (8-bit UTF-8 where needed).
function message({ from = 'Alice <alice@example.ch>', subject = 'Hallo', date = 'Tue, 3 Jun 2025 08:05:00 +0200', body = 'Text' } = {}) {
  return [
    'From: ' + from,
    'To: me@example.ch',
    'Subject: ' + subject,
    'Date: ' + date,
    'Message-ID: <' + Math.random().toString(36).slice(2) + '@pellora.test>',
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    body,
    '',
  ].join('\r\n');
}

// The account form of an IMAP (or POP3) account on the fixture for `user`.
function accountForm(user, extra = {}) {
  const d = dovecot();
  const form = {
    label: user,
    address: user + '@example.ch',
    imap: { host: 'localhost', port: String(d.imapsPort), secure: true },
    smtp: { host: 'localhost', port: '465', secure: true },
    auth: { user, pass: d.password },
    ...extra,
  };
  if (extra.protocol === 'pop3') form.pop3 = { host: 'localhost', port: String(d.pop3sPort), secure: true };
  return form;
}

// An account record in its stored JSON form (as a keychain entry carries it), on the fixture
// for `user`; `fields` replace or add keys.
function storedAccount(user, fields = {}) {
  const d = dovecot();
  return {
    id: crypto.randomBytes(9).toString('base64').replace(/[+/]/g, ''),
    label: user,
    address: user + '@example.ch',
    imap: { host: 'localhost', port: d.imapsPort, secure: true },
    smtp: { host: 'localhost', port: 465, secure: true },
    auth: { user, pass: d.password },
    protocol: 'imap',
    ...fields,
  };
}

module.exports = { storedAccount, fixtureDir, dovecot, doveadm, uniqueUser, seedMessage, seedMaildir, createMailbox, addFlags, message, accountForm };

'use strict';

// The page talks to nothing but the bridge the shell injects; both members are taken once,
// before anything else runs.
const bridgeCore = __BRIDGE__.core;
const invoke = bridgeCore.invoke.bind(bridgeCore);
const notifier = __BRIDGE__.notification || null;

const ALL = '__all__';
const PAGE_SIZE = 40;
const POLL_MS = 180000;
const SEARCH_DELAY_MS = 350;
const TOAST_MS = 2600;

let accounts = [];
let currentId = null;
let rows = [];
let currentLimit = PAGE_SIZE;
let currentMailbox = 'INBOX';
let mailboxes = [];
let lastUnseen = null;
let mailPollTimer = null;
let unreadByAccount = new Map();
let searchTimer = null;
let toastTimer = null;

// Requests are never cancelled and answer in any order: each pane remembers the token of
// its latest request and drops any answer that carries an older one.
let folderToken = 0;
let listToken = 0;
let paneToken = 0;

function $(id) {
  return document.getElementById(id);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function errorMessage(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return 'Fehler';
}

function api(method, path, body) {
  const args = { method, path, body: body === undefined || body === null ? null : body };
  return Promise.resolve()
    .then(() => invoke('api_call', args))
    .catch((error) => {
      throw new Error(errorMessage(error));
    });
}

// Values are percent-encoded as URI components; numbers go in decimal.
function query(pairs) {
  return pairs
    .map(([name, value]) => name + '=' + (typeof value === 'number' ? String(value) : encodeURIComponent(value)))
    .join('&');
}

function toast(msg) {
  const line = $('toast');
  line.textContent = msg;
  line.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => line.classList.add('hidden'), TOAST_MS);
}

function overlay(html) {
  const backdrop = el('div', 'overlay');
  const box = el('div', 'modal');
  box.innerHTML = html;
  backdrop.appendChild(box);
  // A drag that starts inside the box (selecting text in a field) and ends on the backdrop
  // is no click on the backdrop: it must not throw away what was typed.
  let pressedOnBackdrop = false;
  backdrop.addEventListener('mousedown', (e) => {
    pressedOnBackdrop = e.target === backdrop;
  });
  backdrop.addEventListener('click', (e) => {
    if (e.target === backdrop && pressedOnBackdrop) backdrop.remove();
  });
  document.body.appendChild(backdrop);
  return backdrop;
}

// Safe as element content and inside double-quoted attribute values only.
function esc(s) {
  if (s === undefined || s === null || s === '') return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function confirmDialog(message, okText) {
  const ok = okText === undefined || okText === null ? 'Löschen' : okText;
  return new Promise((resolve) => {
    const backdrop = overlay(
      '<p style="font-size:14px;line-height:1.5;margin:0 0 16px">' + esc(message).replace(/\n/g, '<br>') + '</p>' +
        '<div class="rowbtns"><button class="btn ghost" id="cd-no">Abbrechen</button>' +
        '<button class="btn" id="cd-yes" style="background:var(--danger)">' + esc(ok) + '</button></div>'
    );
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      backdrop.remove();
      resolve(value);
    };
    backdrop.querySelector('#cd-no').addEventListener('click', () => finish(false));
    backdrop.querySelector('#cd-yes').addEventListener('click', () => finish(true));
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop && !backdrop.isConnected) finish(false);
    });
  });
}

const MONTHS = { jan: 0, feb: 1, mar: 2, apr: 3, may: 4, jun: 5, jul: 6, aug: 7, sep: 8, oct: 9, nov: 10, dec: 11 };
// RFC 5322 section 4.3 obsolete zones; military letters count as +0000 there.
const ZONES = { ut: 0, gmt: 0, z: 0, est: -300, edt: -240, cst: -360, cdt: -300, mst: -420, mdt: -360, pst: -480, pdt: -420 };
const RFC2822 = /^(?:[a-z]{3},\s*)?(\d{1,2})\s+([a-z]{3})\s+(\d{2,4})\s+(\d{1,2}):(\d{2})(?::(\d{2}))?\s*([+-]\d{4}|[a-z]{1,5})?$/i;
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[t ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(z|[+-]\d{2}:?\d{2})?$/i;

function utcMs(year, month, day, hour, minute, second, offsetMinutes) {
  const ms = Date.UTC(year, month, day, hour, minute, second) - offsetMinutes * 60000;
  const d = new Date(Date.UTC(year, month, day));
  // Date.UTC rolls 31 February over into March: such a date is not a date.
  return d.getUTCMonth() === month && d.getUTCDate() === day ? ms : NaN;
}

function signedOffset(text) {
  const digits = text.replace(':', '');
  const minutes = Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5));
  return digits[0] === '-' ? -minutes : minutes;
}

// Milliseconds since the epoch, or NaN. Mail dates are read here rather than by the engine
// alone: JavaScriptCore and V8 disagree on RFC 2822 texts (comments, obsolete zones).
function parseDate(text) {
  if (typeof text !== 'string') return NaN;
  const clean = text.replace(/\([^()]*\)/g, ' ').replace(/\s+/g, ' ').trim();
  let m = RFC2822.exec(clean);
  if (m) {
    const month = MONTHS[m[2].toLowerCase()];
    if (month === undefined) return NaN;
    let year = Number(m[3]);
    if (m[3].length === 2) year += year < 50 ? 2000 : 1900;
    else if (m[3].length === 3) year += 1900;
    const zone = m[7] ? m[7].toLowerCase() : 'z';
    const offset = /^[+-]/.test(zone) ? signedOffset(zone) : ZONES[zone] || 0;
    return utcMs(year, month, Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6] || 0), offset);
  }
  m = RFC3339.exec(clean);
  if (m) {
    const y = Number(m[1]), mo = Number(m[2]) - 1, d = Number(m[3]);
    const h = Number(m[4]), mi = Number(m[5]), s = Number(m[6] || 0);
    if (!m[7]) return new Date(y, mo, d, h, mi, s).getTime();
    const offset = m[7].toLowerCase() === 'z' ? 0 : signedOffset(m[7]);
    return utcMs(y, mo, d, h, mi, s, offset);
  }
  return Date.parse(clean);
}

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

// The "de-CH" forms: 08:05 on the 24-hour clock for today, 03.06.25 for any other day.
function fmtDate(ts) {
  if (ts === undefined || ts === null || ts === '') return '';
  const ms = parseDate(String(ts));
  // A date that cannot be read shows nothing rather than the engine's "Invalid Date".
  if (!Number.isFinite(ms)) return '';
  const date = new Date(ms);
  const now = new Date();
  if (date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate())
    return pad2(date.getHours()) + ':' + pad2(date.getMinutes());
  return pad2(date.getDate()) + '.' + pad2(date.getMonth() + 1) + '.' + pad2(((date.getFullYear() % 100) + 100) % 100);
}

// ---- Unlock, lock, reset, new-mail polling ----

async function init() {
  let status;
  try {
    status = await api('GET', '/api/status');
  } catch (_) {
    return;
  }
  if (status && status.hasStore === true) {
    $('ul-hint').textContent = 'Gib deine Master-Passphrase ein, um deine Konten zu entsperren.';
    $('ul-label').textContent = 'Master-Passphrase';
    $('ul-reset').style.display = '';
  } else {
    $('ul-hint').textContent = 'Erstes Mal? Wähle jetzt eine Master-Passphrase — sie verschlüsselt alle Konten.';
    $('ul-label').textContent = 'Neue Master-Passphrase';
    $('ul-reset').style.display = 'none';
  }
}

async function unlock() {
  $('ul-err').textContent = '';
  const passphrase = $('ul-pass').value;
  if (!passphrase) return;
  let answer;
  try {
    answer = await api('POST', '/api/unlock', { passphrase });
  } catch (_) {
    $('ul-err').textContent = 'Passphrase falsch oder Tresor beschädigt.';
    return;
  }
  enterMain(answer);
}

function enterMain(answer) {
  accounts = answer && Array.isArray(answer.accounts) ? answer.accounts : [];
  $('unlock').classList.add('hidden');
  $('app').classList.remove('hidden');
  renderAccounts();
  if (accounts.length > 0) selectAccount(accounts[0].id);
  else openAddAccount();
  startMailPolling();
}

async function lockVault() {
  try {
    await api('POST', '/api/lock');
  } catch (_) {
    return;
  }
  location.reload();
}

async function resetVault() {
  const confirmed = await confirmDialog(
    'Neu anfangen?\n\nDeine lokale Konto-Konfiguration wird gelöscht (Zero-Access: eine vergessene Passphrase kann NICHT wiederhergestellt werden). Deine Postfächer auf den Servern bleiben — du richtest die Konten danach neu ein.',
    'Ja, zurücksetzen'
  );
  if (!confirmed) return;
  try {
    await api('POST', '/api/reset');
  } catch (error) {
    toast('Zurücksetzen fehlgeschlagen: ' + error.message);
    return;
  }
  location.reload();
}

function startMailPolling() {
  if (mailPollTimer !== null) return;
  mailPollTimer = setInterval(pollNewMail, POLL_MS);
  ensureNotifyPermission();
  pollNewMail();
}

async function pollNewMail() {
  try {
    const answer = await api('GET', '/api/newmail');
    const unseen = answer && typeof answer.unseen === 'number' ? answer.unseen : 0;
    const perAccount = answer && answer.perAccount && typeof answer.perAccount === 'object' ? answer.perAccount : {};
    unreadByAccount = new Map(Object.entries(perAccount));
    renderAccounts();
    if (lastUnseen !== null && unseen > lastUnseen) {
      const d = unseen - lastUnseen;
      notify('Pellora', d + ' neue Nachricht' + (d === 1 ? '' : 'en'));
    }
    lastUnseen = unseen;
  } catch (_) {
    // The poll runs in the background: a failure waits for the next one.
  }
}

async function ensureNotifyPermission() {
  if (!notifier) return false;
  try {
    if (await notifier.isPermissionGranted()) return true;
    return (await notifier.requestPermission()) === 'granted';
  } catch (_) {
    return false;
  }
}

async function notify(title, body) {
  if (!notifier) return;
  try {
    if (!(await notifier.isPermissionGranted())) return;
    const sent = notifier.sendNotification({ title, body });
    if (sent && typeof sent.catch === 'function') sent.catch(() => {});
  } catch (_) {
    // A notification that cannot be shown is not worth a message.
  }
}

// ---- Identity service dialogs ----

// Both dialogs check their own fields first (`read` answers the body, or a text to show),
// show progress while their one request runs, and show a failure alone in their error line.
function identityDialog(prefix, html, read, path, progress, done) {
  const dialog = overlay(html);
  const err = dialog.querySelector('#' + prefix + '-err');
  const go = dialog.querySelector('#' + prefix + '-go');
  dialog.querySelector('#' + prefix + '-cancel').addEventListener('click', () => dialog.remove());
  go.addEventListener('click', async () => {
    const body = read(dialog);
    if (typeof body === 'string') {
      err.textContent = body;
      return;
    }
    go.disabled = true;
    err.textContent = progress;
    let answer;
    try {
      answer = await api('POST', path, body);
    } catch (error) {
      go.disabled = false;
      err.textContent = error.message;
      return;
    }
    dialog.remove();
    done(answer);
  });
}

function openSuiteConnect() {
  identityDialog(
    'sk',
    '<h3>🔗 Mit Vantick verbinden</h3>' +
      '<p class="muted" style="font-size:13px;margin:0 0 12px">Legt deine Konten &amp; Einstellungen verschlüsselt in deine Vantick-Identität — dann meldest du dich auf jedem Gerät mit E-Mail + Passphrase an. Der Server sieht nur Chiffrat (Zero-Access).</p>' +
      '<label for="sk-email">Vantick-E-Mail (dein Erkennungsname)</label>' +
      '<input id="sk-email" type="text" placeholder="name@beispiel.ch">' +
      '<p class="err" id="sk-err"></p>' +
      '<div class="rowbtns"><button class="btn ghost" id="sk-cancel">Abbrechen</button><button class="btn" id="sk-go">Verbinden</button></div>',
    (dialog) => {
      const email = dialog.querySelector('#sk-email').value.trim();
      return email ? { email } : 'E-Mail fehlt.';
    },
    '/api/suite/connect',
    'Verbinde …',
    (answer) => toast('Mit Vantick verbunden (' + (answer && answer.accountId !== undefined ? answer.accountId : '') + ') 🔗')
  );
}

function openSuiteLogin() {
  identityDialog(
    'sl',
    '<h3>🔗 Mit Vantick anmelden</h3>' +
      '<p class="muted" style="font-size:13px;margin:0 0 12px">Stellt deine Konten aus deiner Vantick-Identität wieder her — z. B. auf einem neuen Gerät.</p>' +
      '<label for="sl-email">Vantick-E-Mail</label>' +
      '<input id="sl-email" type="text" placeholder="name@beispiel.ch">' +
      '<label for="sl-pass">Passphrase</label>' +
      '<input id="sl-pass" type="password">' +
      '<p class="err" id="sl-err"></p>' +
      '<div class="rowbtns"><button class="btn ghost" id="sl-cancel">Abbrechen</button><button class="btn" id="sl-go">Anmelden</button></div>',
    (dialog) => {
      const email = dialog.querySelector('#sl-email').value.trim();
      const passphrase = dialog.querySelector('#sl-pass').value;
      return email && passphrase ? { email, passphrase } : 'E-Mail und Passphrase nötig.';
    },
    '/api/suite/login',
    'Hole Identität …',
    (answer) => {
      enterMain(answer);
      toast('Mit Vantick angemeldet 🔗');
    }
  );
}

// ---- Accounts, folders, message list, search ----

const FOLDER_META = {
  '\\Inbox': { name: 'Posteingang', icon: '📥', order: 0 },
  '\\Sent': { name: 'Gesendet', icon: '📤', order: 1 },
  '\\Drafts': { name: 'Entwürfe', icon: '📝', order: 2 },
  '\\Archive': { name: 'Archiv', icon: '🗄️', order: 3 },
  '\\Junk': { name: 'Spam', icon: '⚠️', order: 4 },
  '\\Trash': { name: 'Papierkorb', icon: '🗑️', order: 5 },
};

function folderLabel(entry) {
  const use = entry ? entry.specialUse : null;
  const meta = typeof use === 'string' && Object.prototype.hasOwnProperty.call(FOLDER_META, use) ? FOLDER_META[use] : null;
  if (meta) return { icon: meta.icon, name: meta.name, order: meta.order };
  return { icon: '📁', name: entry && entry.name != null ? String(entry.name) : '', order: 10 };
}

function currentFolderName() {
  const entry = mailboxes.find((m) => m.path === currentMailbox);
  return entry ? folderLabel(entry).name : 'Posteingang';
}

function findAccount(id) {
  return accounts.find((a) => a.id === id);
}

function unreadCount(id) {
  const n = unreadByAccount.get(id);
  return typeof n === 'number' && n > 0 ? n : 0;
}

function accountEntry(active, label, address) {
  const entry = el('div', active ? 'acct active' : 'acct');
  const main = el('div', 'main');
  const line = el('div', 'a', label);
  main.append(line, el('div', 'b', address));
  entry.appendChild(main);
  return { entry, main, line };
}

function renderAccounts() {
  const list = $('accts');
  const fragment = document.createDocumentFragment();
  if (accounts.length === 0) {
    const none = el('p', 'muted', 'Noch kein Konto.');
    none.style.fontSize = '12px';
    fragment.appendChild(none);
  }
  if (accounts.length > 1) {
    const unified = accountEntry(currentId === ALL, '📥 Alle Konten', 'Vereinter Posteingang');
    unified.main.dataset.action = 'unified';
    fragment.appendChild(unified.entry);
  }
  for (const account of accounts) {
    const item = accountEntry(currentId === account.id, account.label, account.address);
    item.main.dataset.action = 'select';
    item.main.dataset.id = account.id;
    const count = unreadCount(account.id);
    if (count) item.line.append(' ', el('span', 'ubadge', String(count)));
    const actions = el('div', 'acct-actions');
    const edit = el('button', '', '✎');
    edit.title = 'Bearbeiten';
    edit.dataset.action = 'edit';
    edit.dataset.id = account.id;
    const remove = el('button', '', '🗑');
    remove.title = 'Entfernen';
    remove.dataset.action = 'remove';
    remove.dataset.id = account.id;
    actions.append(edit, remove);
    item.entry.appendChild(actions);
    fragment.appendChild(item.entry);
  }
  list.replaceChildren(fragment);
}

function onAccountClick(e) {
  const target = e.target.closest('[data-action]');
  if (!target || !$('accts').contains(target)) return;
  const id = target.dataset.id;
  switch (target.dataset.action) {
    case 'unified':
      loadUnified();
      break;
    case 'select':
      selectAccount(id);
      break;
    case 'edit': {
      const account = findAccount(id);
      if (account) openAddAccount(account);
      break;
    }
    case 'remove':
      deleteAccount(id);
      break;
  }
}

function showPane(text) {
  paneToken++;
  $('read').replaceChildren(el('p', 'muted', text));
}

function listMessage(className, text) {
  const p = el('p', className, text);
  p.style.padding = '14px';
  p.style.margin = '0';
  return p;
}

function showList(node) {
  rows = [];
  $('rows').replaceChildren(node);
}

function showLoading() {
  const line = el('div', 'loading');
  line.append(el('span', 'spinner'), el('span', '', 'Nachrichten werden geladen …'));
  showList(line);
}

function clearSearchField() {
  clearTimeout(searchTimer);
  searchTimer = null;
  $('q-search').value = '';
  $('q-clear').style.display = 'none';
}

async function deleteAccount(id) {
  const account = findAccount(id);
  if (!account) return;
  const confirmed = await confirmDialog(
    'Konto „' + account.address + '" wirklich entfernen?\n(Nur die lokale Konfiguration — dein Postfach auf dem Server bleibt.)',
    'Entfernen'
  );
  if (!confirmed) return;
  try {
    await api('DELETE', '/api/accounts', { id });
  } catch (error) {
    toast('Entfernen fehlgeschlagen: ' + error.message);
    return;
  }
  accounts = accounts.filter((a) => a.id !== id);
  if (currentId === id) {
    currentId = null;
    mailboxes = [];
    folderToken++;
    listToken++;
    showList(document.createDocumentFragment());
    $('folders').replaceChildren();
    showPane('Konto entfernt.');
    $('list-title').textContent = 'Posteingang';
  }
  renderAccounts();
  toast('Konto entfernt');
}

async function selectAccount(id) {
  currentId = id;
  currentMailbox = 'INBOX';
  currentLimit = PAGE_SIZE;
  mailboxes = [];
  renderAccounts();
  // The previous account's rows must not stay clickable under the new account's id.
  listToken++;
  showPane('Wähle eine Nachricht.');
  showLoading();
  const loading = el('p', 'muted', 'Lade …');
  loading.style.fontSize = '12px';
  loading.style.padding = '4px 10px';
  loading.style.margin = '0';
  $('folders').replaceChildren(el('h3', '', 'Ordner'), loading);
  const token = ++folderToken;
  let list;
  try {
    const answer = await api('GET', '/api/mailboxes?' + query([['id', id]]));
    if (!answer || !Array.isArray(answer.mailboxes)) throw new Error('Fehler');
    list = answer.mailboxes;
  } catch (_) {
    list = [{ path: 'INBOX', name: 'Posteingang', specialUse: '\\Inbox' }];
  }
  if (token !== folderToken) return;
  mailboxes = list;
  renderFolders();
  await syncIfPop3(id);
  if (token !== folderToken) return;
  loadMessages();
}

async function syncIfPop3(id) {
  const account = findAccount(id);
  if (!account || account.protocol !== 'pop3') return;
  try {
    const answer = await api('POST', '/api/pop3/sync', { id });
    const n = answer && typeof answer.new === 'number' ? answer.new : 0;
    if (n > 0) toast(n + ' neue Nachricht' + (n === 1 ? '' : 'en') + ' abgerufen');
  } catch (error) {
    toast('Abrufen fehlgeschlagen: ' + error.message);
  }
}

const collator = new Intl.Collator();

function renderFolders() {
  const column = $('folders');
  if (currentId === null) {
    column.replaceChildren();
    return;
  }
  const entries = mailboxes.map((entry) => ({ entry, label: folderLabel(entry) }));
  entries.sort((x, y) => x.label.order - y.label.order || collator.compare(x.label.name, y.label.name));
  const fragment = document.createDocumentFragment();
  fragment.appendChild(el('h3', '', 'Ordner'));
  for (const { entry, label } of entries) {
    const block = el('div', entry.path === currentMailbox ? 'folder active' : 'folder');
    block.dataset.path = entry.path;
    block.append(el('span', '', label.icon), el('span', '', label.name));
    fragment.appendChild(block);
  }
  column.replaceChildren(fragment);
}

function onFolderClick(e) {
  const block = e.target.closest('.folder');
  if (block && $('folders').contains(block)) selectMailbox(block.dataset.path);
}

function selectMailbox(path) {
  currentMailbox = path;
  currentLimit = PAGE_SIZE;
  renderFolders();
  loadMessages();
}

function rowBlock(entry, index) {
  const block = el('div', entry.seen === false ? 'row unread' : 'row');
  block.dataset.index = String(index);
  const top = el('div', 'top');
  top.append(el('div', 'from', (entry.flagged ? '⭐ ' : '') + (entry.from == null ? '' : entry.from)), el('div', 'date', fmtDate(entry.date)));
  const subj = el('div', 'subj');
  if (entry.acctLabel) {
    const label = el('span', 'muted', '[' + entry.acctLabel + '] ');
    label.style.fontSize = '11px';
    subj.appendChild(label);
  }
  subj.append(entry.subject == null ? '' : String(entry.subject));
  if (Array.isArray(entry.keywords)) {
    for (const keyword of entry.keywords) {
      const pill = el('span', '', String(keyword));
      pill.style.cssText = 'background:var(--accent);color:#fff;font-size:10px;padding:1px 5px;border-radius:8px';
      subj.append(' ', pill);
    }
  }
  block.append(top, subj);
  return block;
}

// A long list is built in slices: the first screenfuls at once, the rest in later tasks, so
// that no single task holds the page for longer than a frame.
const FIRST_ROWS = 60;
const ROW_SLICE = 150;
let rowsPass = 0;
const laterTask = (() => {
  const channel = new MessageChannel();
  const queue = [];
  channel.port1.onmessage = () => queue.shift()();
  return (work) => {
    queue.push(work);
    channel.port2.postMessage(null);
  };
})();

function rowSlice(from, to) {
  const fragment = document.createDocumentFragment();
  for (let i = from; i < to; i++) fragment.appendChild(rowBlock(rows[i], i));
  return fragment;
}

function renderRows() {
  const pass = ++rowsPass;
  const list = $('rows');
  if (rows.length === 0) {
    list.replaceChildren(listMessage('muted', 'Keine Nachrichten.'));
    return;
  }
  const shown = rows;
  const first = Math.min(shown.length, FIRST_ROWS);
  const fragment = rowSlice(0, first);
  let more = null;
  if (currentId !== null && currentId !== ALL && shown.length >= currentLimit) {
    more = el('button', 'btn ghost sm', 'Mehr laden …');
    more.id = 'load-more';
    more.style.width = 'calc(100% - 20px)';
    more.style.margin = '10px';
    fragment.appendChild(more);
  }
  list.replaceChildren(fragment);
  const next = (from) => {
    if (pass !== rowsPass || shown !== rows || from >= shown.length) return;
    const to = Math.min(shown.length, from + ROW_SLICE);
    list.insertBefore(rowSlice(from, to), more);
    laterTask(() => next(to));
  };
  laterTask(() => next(first));
}

function onRowsClick(e) {
  if (e.target.closest('#load-more')) {
    currentLimit += PAGE_SIZE;
    loadMessages();
    return;
  }
  const block = e.target.closest('.row');
  if (block && $('rows').contains(block)) openMessage(Number(block.dataset.index), block);
}

// Newest first by the parsed date; unreadable dates count as 0. The sort is stable, so equal
// dates keep the router's order.
function sortNewestFirst(list) {
  return list
    .map((entry, index) => ({ entry, index, time: parseDate(entry && entry.date) || 0 }))
    .sort((a, b) => b.time - a.time || a.index - b.index)
    .map((item) => item.entry);
}

async function loadUnified() {
  currentId = ALL;
  currentMailbox = 'INBOX';
  mailboxes = [];
  folderToken++;
  renderAccounts();
  $('folders').replaceChildren();
  clearSearchField();
  $('list-title').textContent = '📥 Alle Konten';
  showPane('Wähle eine Nachricht.');
  showLoading();
  const token = ++listToken;
  await Promise.all(accounts.filter((a) => a.protocol === 'pop3').map((a) => syncIfPop3(a.id)));
  if (token !== listToken) return;
  try {
    const answer = await api('GET', '/api/unified');
    if (token !== listToken) return;
    rows = sortNewestFirst(answer && Array.isArray(answer.messages) ? answer.messages : []);
    renderRows();
  } catch (error) {
    if (token !== listToken) return;
    showList(listMessage('err', error.message));
  }
}

async function loadMessages() {
  if (currentId === null) return;
  if (currentId === ALL) {
    loadUnified();
    return;
  }
  clearSearchField();
  const account = findAccount(currentId);
  $('list-title').textContent = currentFolderName() + ' · ' + (account ? account.address : '');
  showPane('Wähle eine Nachricht.');
  showLoading();
  const token = ++listToken;
  try {
    const answer = await api('GET', '/api/inbox?' + query([['id', currentId], ['mailbox', currentMailbox], ['limit', currentLimit]]));
    if (token !== listToken) return;
    rows = answer && Array.isArray(answer.messages) ? answer.messages : [];
    renderRows();
  } catch (error) {
    if (token !== listToken) return;
    showList(listMessage('err', error.message));
  }
}

function loadInbox() {
  return loadMessages();
}

async function refreshList() {
  await syncIfPop3(currentId);
  loadMessages();
}

function runSearch() {
  const text = $('q-search').value.trim();
  $('q-clear').style.display = text ? '' : 'none';
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    searchNow(text);
  }, SEARCH_DELAY_MS);
}

function showSearchResult(hits, text) {
  rows = hits;
  if (hits.length === 0) showList(listMessage('muted', 'Keine Treffer für „' + text + '".'));
  else renderRows();
}

async function searchNow(text) {
  if (currentId === null) return;
  if (!text) {
    loadMessages();
    return;
  }
  showPane('Wähle eine Nachricht.');
  showList(listMessage('muted', 'Suche …'));
  const token = ++listToken;
  if (currentId === ALL) {
    await searchAllInboxes(text, token);
    return;
  }
  try {
    const answer = await api('GET', '/api/search?' + query([['id', currentId], ['mailbox', currentMailbox], ['q', text]]));
    if (token !== listToken) return;
    showSearchResult(answer && Array.isArray(answer.messages) ? answer.messages : [], text);
  } catch (error) {
    if (token !== listToken) return;
    showList(listMessage('err', error.message));
  }
}

// The unified inbox has no account of its own to search: search every account's inbox and
// merge the hits as unified entries, so that each hit keeps its account and folder.
async function searchAllInboxes(text, token) {
  const targets = accounts.slice();
  const results = await Promise.allSettled(
    targets.map((a) => api('GET', '/api/search?' + query([['id', a.id], ['mailbox', 'INBOX'], ['q', text]])))
  );
  if (token !== listToken) return;
  const hits = [];
  let firstError = null;
  results.forEach((result, i) => {
    if (result.status === 'rejected') {
      firstError = firstError || result.reason;
      return;
    }
    const found = result.value && Array.isArray(result.value.messages) ? result.value.messages : [];
    for (const hit of found) hits.push(Object.assign({}, hit, { acct: targets[i].id, acctLabel: targets[i].label, mailbox: 'INBOX' }));
  });
  if (firstError && hits.length === 0 && results.every((r) => r.status === 'rejected')) {
    showList(listMessage('err', firstError.message));
    return;
  }
  showSearchResult(sortNewestFirst(hits), text);
}

function clearSearch() {
  clearSearchField();
  loadMessages();
}

// ---- Entry points filled by the reading pane, account editor, compose, contacts and
// calendar parts of the page ----

function openAddAccount(existing) {}

function openMessage(index, row) {}

function openCompose(prefill) {}

function openContacts() {}

function openCalendar() {}

// ---- Wiring ----

$('ul-btn').addEventListener('click', unlock);
$('ul-pass').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.isComposing) unlock();
});
$('btn-lock').addEventListener('click', lockVault);
$('btn-add').addEventListener('click', () => openAddAccount());
$('btn-refresh').addEventListener('click', refreshList);
$('btn-contacts').addEventListener('click', () => openContacts());
$('btn-suite').addEventListener('click', openSuiteConnect);
$('ul-suite').addEventListener('click', openSuiteLogin);
$('q-search').addEventListener('input', runSearch);
$('q-clear').addEventListener('click', clearSearch);
$('btn-compose').addEventListener('click', () => openCompose());
$('btn-calendar').addEventListener('click', () => openCalendar());
$('ul-reset').addEventListener('click', resetVault);
$('accts').addEventListener('click', onAccountClick);
$('folders').addEventListener('click', onFolderClick);
$('rows').addEventListener('click', onRowsClick);

init();

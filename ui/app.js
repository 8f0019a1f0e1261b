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
// The list entry whose message the pane shows (its row stays marked across re-renders).
let openEntry = null;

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

// Open dialogs, bottom to top, each with the element that had the focus when it opened.
let dialogStack = [];
const TEXT_FIELDS = 'input:not([type]),input[type="text"],input[type="password"],textarea';

// Only the topmost dialog is live: everything behind it is inert, so neither a key press nor
// the focus reaches a button under the backdrop. The toast holds no control and stays above.
function liveLayer() {
  const top = dialogStack.length > 0 ? dialogStack[dialogStack.length - 1].backdrop : null;
  for (const child of document.body.children) {
    if (child.id !== 'toast') child.inert = top !== null && child !== top;
  }
  return top;
}

// The caret at the end of what a field already holds, or at its very start.
function focusField(field, atStart) {
  field.focus();
  const at = atStart ? 0 : field.value.length;
  field.setSelectionRange(at, at);
  if (atStart) field.scrollTop = 0;
}

// Typing right after a dialog opens lands in its first shown text field; a dialog without
// one takes the focus on its box, never on a button that acts.
function focusDialog(backdrop) {
  const box = backdrop.firstElementChild;
  const field = Array.from(box.querySelectorAll(TEXT_FIELDS)).find((f) => !f.disabled && !f.closest('.hidden, details:not([open])'));
  if (field) focusField(field, false);
  else box.focus();
}

// Dialogs are closed by removing their backdrop, wherever that happens: the next one down,
// or the page, becomes live again and gets back the focus it had when the closed one opened.
function onDialogsClosed() {
  const closed = dialogStack.filter((d) => !d.backdrop.isConnected);
  if (closed.length === 0) return;
  dialogStack = dialogStack.filter((d) => d.backdrop.isConnected);
  const top = liveLayer();
  const active = document.activeElement;
  if (active && active !== document.body && !active.closest('[inert]')) return;
  for (const d of closed.reverse()) {
    const back = d.returnFocus;
    if (back && back !== document.body && back.isConnected && !back.closest('[inert]')) {
      back.focus();
      if (document.activeElement === back) return;
    }
  }
  if (top) focusDialog(top);
}

// What had the focus when the page was held for a dialog still to open: that dialog gives
// the focus back to it when it closes.
let heldFocus = null;

// Makes the page inert while a dialog waits for its data; the answer releases it (an open
// dialog's own layering takes over from there).
function holdPage() {
  heldFocus = document.activeElement;
  const held = Array.from(document.body.children).filter((c) => c.id !== 'toast' && !c.inert);
  for (const c of held) c.inert = true;
  if (heldFocus) heldFocus.blur();
  return () => {
    for (const c of held) c.inert = false;
  };
}

function overlay(html) {
  const backdrop = el('div', 'overlay');
  const box = el('div', 'modal');
  box.tabIndex = -1;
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
  dialogStack.push({ backdrop, returnFocus: heldFocus || document.activeElement });
  heldFocus = null;
  document.body.appendChild(backdrop);
  liveLayer();
  focusDialog(backdrop);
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
  // The label in a span of its own: a long one ends in an ellipsis, the unread badge after
  // it keeps its full width.
  const line = el('div', 'a');
  line.appendChild(el('span', 'acct-name', label));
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

function showPane(message) {
  paneToken++;
  openEntry = null;
  $('read').replaceChildren(el('p', 'muted', message));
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
  const block = el('div', 'row' + (entry.seen === false ? ' unread' : '') + (entry === openEntry ? ' active' : ''));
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

// ---- Reading pane and message actions ----

const LABEL_PRESETS = ['Wichtig', 'Spaeter', 'Erledigt', 'Privat', 'Geschaeftlich'];
const FRAME_STYLE =
  'body{font:14px/1.55 -apple-system,BlinkMacSystemFont,sans-serif;color:#111;margin:10px;word-wrap:break-word;overflow-wrap:anywhere}img{max-width:100%;height:auto}a{color:#2f9e57}table{max-width:100%!important}blockquote{border-left:3px solid #ddd;margin:0;padding-left:10px;color:#555}';
const REFIT_MS = 400;

function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

function button(className, label) {
  const node = el('button', className, label);
  node.type = 'button';
  return node;
}

// The address inside the first "<…>" that holds anything, else the whole text.
function emailOf(sender) {
  const s = textOf(sender);
  const m = /<([^>]+)>/.exec(s);
  return (m ? m[1] : s).trim().toLowerCase();
}

function nameOf(sender) {
  return textOf(sender).replace(/<[^>]*>/, '').trim();
}

// Unified entries name their own account and folder; every other entry lives in the view's.
function messagePlace(entry) {
  return {
    id: entry.acct ? entry.acct : currentId,
    mailbox: entry.mailbox ? entry.mailbox : currentMailbox,
  };
}

function isTrash(path) {
  return mailboxes.some((m) => m.path === path && m.specialUse === '\\Trash');
}

// Only a data: URI of an image may become an image source: anything else could load from
// the network or carry script.
function isImageDataUri(value) {
  return typeof value === 'string' && value.startsWith('data:image/');
}

function rowElementOf(entry) {
  const index = rows.indexOf(entry);
  return index < 0 ? null : $('rows').querySelector('.row[data-index="' + index + '"]');
}

// The list shows the entry's new state, if the entry is still listed.
function rerenderIfListed(entry) {
  if (rows.includes(entry)) renderRows();
}

async function openMessage(index, row) {
  const entry = rows[index];
  if (!entry) return;
  for (const active of $('rows').querySelectorAll('.row.active')) active.classList.remove('active');
  if (row) row.classList.add('active');
  const token = ++paneToken;
  openEntry = entry;
  const place = messagePlace(entry);
  const loading = el('div', 'loading');
  loading.append(el('span', 'spinner'), el('span', '', 'Nachricht wird geöffnet …'));
  $('read').replaceChildren(loading);
  let message;
  try {
    const answer = await api('GET', '/api/message?' + query([['id', place.id], ['mailbox', place.mailbox], ['uid', entry.uid]]));
    message = answer && answer.message && typeof answer.message === 'object' ? answer.message : {};
  } catch (error) {
    if (token !== paneToken) return;
    $('read').replaceChildren(el('p', 'err', error.message));
    return;
  }
  // The server has marked it read whether or not the user is still looking.
  entry.seen = true;
  const shownRow = rowElementOf(entry);
  if (shownRow) shownRow.classList.remove('unread');
  if (token !== paneToken) return;
  fillPane({ token, entry, place, message });
}

function paneShows(pane) {
  return pane.token === paneToken;
}

function fillPane(pane) {
  const read = $('read');
  const fragment = document.createDocumentFragment();
  fragment.append(actionBar(pane), messageHeader(pane.message), messageBody(pane.message));
  const files = attachmentList(pane);
  if (files) fragment.appendChild(files);
  read.replaceChildren(fragment);
  read.scrollTop = 0;
}

function starLabel(entry) {
  return entry.flagged ? '⭐ Markiert' : '☆ Markieren';
}

function seenLabel(entry) {
  return entry.seen === false ? 'Als gelesen' : 'Als ungelesen';
}

function actionBar(pane) {
  const bar = el('div', 'msgactions');
  const outline = 'btn outline small';
  const add = (className, label, handler) => {
    const node = button(className, label);
    node.addEventListener('click', handler);
    bar.appendChild(node);
    return node;
  };
  add('btn small', '↩︎ Antworten', () => composeFromMessage(pane, 'reply'));
  add(outline, '↩︎↩︎ Allen', () => composeFromMessage(pane, 'all'));
  add(outline, '↪️ Weiterleiten', () => composeFromMessage(pane, 'forward'));
  add(outline, '📅 Als Termin', () => openEventFromMessage(pane.message));
  add(outline, '☑ Als Aufgabe', () => openTaskFromMessage(pane.message));
  pane.starButton = add(outline, starLabel(pane.entry), () => toggleStar(pane));
  add(outline, '🚫 Junk', () => runAction(pane, 'junk'));
  add(outline, '🏷️ Label', () => openLabels(pane));
  add(outline, '＋ Kontakt', () => addSenderToContacts(pane.message));
  pane.seenButton = add(outline, seenLabel(pane.entry), () => flipSeen(pane));
  add(outline, '🗄️ Archivieren', () => runAction(pane, 'archive'));
  const final = isTrash(pane.place.mailbox);
  add(outline, final ? '❌ Endgültig löschen' : '🗑️ Löschen', () => runAction(pane, 'delete', final));
  const move = el('select', outline);
  move.style.width = 'auto';
  const first = el('option', '', '📁 Verschieben …');
  first.value = '';
  move.appendChild(first);
  for (const folder of mailboxes) {
    if (folder.path === pane.place.mailbox) continue;
    const label = folderLabel(folder);
    const option = el('option', '', label.icon + ' ' + label.name);
    option.value = textOf(folder.path);
    move.appendChild(option);
  }
  move.addEventListener('change', () => {
    const target = move.value;
    move.value = '';
    if (target) runAction(pane, 'move', target);
  });
  bar.appendChild(move);
  return bar;
}

function messageHeader(message) {
  const fragment = document.createDocumentFragment();
  const heading = el('h3', '', (textOf(message.subject) || '(kein Betreff)') + ' ');
  heading.style.margin = '0 0 4px';
  if (message.encrypted === true) heading.appendChild(el('span', 'badge', '🔓 entschlüsselt'));
  const from = el('p', 'rh', 'Von: ');
  const sender = el('b', '', textOf(message.from));
  sender.style.color = 'var(--text)';
  from.appendChild(sender);
  const ms = message.date ? parseDate(String(message.date)) : NaN;
  const date = el('p', 'rh', Number.isFinite(ms) ? new Date(ms).toLocaleString('de-CH') : '');
  fragment.append(heading, from, el('p', 'rh', 'An: ' + textOf(message.to)), date);
  return fragment;
}

// The mail's document: a sandbox that grants the same origin only (no script of the mail
// runs, nothing in it reaches the bridge), links aimed at a new window the sandbox never
// opens, remote images held back in data-remote until the user asks for them.
function frameDocument(html) {
  return '<!DOCTYPE html><html><head><meta charset="utf-8"><base target="_blank"><style>' + FRAME_STYLE + '</style></head><body>' + html + '</body></html>';
}

function fitFrame(frame) {
  try {
    const doc = frame.contentDocument;
    // Margins of the body's first or last child that collapse through it (a heading's, say)
    // lie outside its scroll height but inside the root element's box; where they need more
    // room, the frame takes the root's height instead of scrolling. Both are read in one
    // layout of the frame's document.
    const body = doc.body.scrollHeight + 24;
    const root = Math.ceil(doc.documentElement.getBoundingClientRect().height);
    frame.style.height = Math.max(body, root) + 'px';
  } catch (_) {
    // A frame without a readable document keeps its height.
  }
}

// A scheme-relative address would resolve against the program's own scheme and never load:
// it gets the secure network scheme.
function remoteAddress(value) {
  const trimmed = value.replace(/^[\x00-\x20]+/, '');
  return trimmed.startsWith('//') ? 'https:' + trimmed : value;
}

function showRemoteImages(frame) {
  const doc = frame.contentDocument;
  for (const node of doc.querySelectorAll('[data-remote]')) {
    node.setAttribute('src', remoteAddress(node.getAttribute('data-remote')));
    node.removeAttribute('data-remote');
  }
  for (const node of doc.querySelectorAll('[data-remote-bg]')) {
    node.setAttribute('background', remoteAddress(node.getAttribute('data-remote-bg')));
    node.removeAttribute('data-remote-bg');
  }
}

function messageBody(message) {
  const html = textOf(message.html);
  if (!html) return el('div', 'rb', textOf(message.body));
  // The same distance from the header as a plain-text body.
  const body = el('div');
  body.style.marginTop = '14px';
  const frame = document.createElement('iframe');
  frame.id = 'mail-frame';
  // The sandbox is in place before the frame has any content.
  frame.setAttribute('sandbox', 'allow-same-origin');
  frame.style.cssText = 'width:100%;border:0;background:#fff;border-radius:8px;min-height:120px';
  const loaded = new Promise((resolve) => {
    frame.addEventListener('load', () => {
      fitFrame(frame);
      resolve();
    });
  });
  frame.srcdoc = frameDocument(html);
  if (html.includes('data-remote')) {
    const load = button('btn outline small', '🖼 Externe Bilder laden');
    load.id = 'load-imgs';
    load.style.margin = '2px 0 8px';
    load.addEventListener('click', () => {
      load.classList.add('hidden');
      // A click before the document has loaded applies once it has.
      loaded.then(() => {
        try {
          showRemoteImages(frame);
        } catch (_) {
          return;
        }
        setTimeout(() => fitFrame(frame), REFIT_MS);
      });
    });
    body.appendChild(load);
  }
  body.appendChild(frame);
  return body;
}

function attachmentList(pane) {
  const list = Array.isArray(pane.message.attachments) ? pane.message.attachments : [];
  if (list.length === 0) return null;
  const section = el('div');
  section.style.marginTop = '16px';
  const title = el('div', 'muted', '📎 Anhänge');
  title.style.fontSize = '12px';
  title.style.marginBottom = '6px';
  section.appendChild(title);
  const preview = el('div');
  preview.id = 'att-preview';
  list.forEach((file, index) => {
    const group = el('span');
    group.style.cssText = 'display:inline-flex;align-items:center;gap:4px;margin:0 10px 6px 0';
    const name = textOf(file && file.name);
    if (file && file.isImage === true) {
      const show = button('btn outline small att-prev', '👁 ' + name);
      show.addEventListener('click', () => previewAttachment(pane, index, preview));
      group.appendChild(show);
    } else {
      const size = Number(file && file.size);
      const k = Math.max(1, Math.round((Number.isFinite(size) ? size : 0) / 1024));
      group.appendChild(el('span', 'muted', '📄 ' + name + ' (' + k + ' KB)'));
    }
    const save = button('btn outline small att-save', '💾');
    save.title = 'Speichern';
    save.addEventListener('click', () => saveAttachment(pane, index, save));
    group.appendChild(save);
    section.appendChild(group);
  });
  section.appendChild(preview);
  return section;
}

function attachmentBody(pane, index) {
  return { id: pane.place.id, mailbox: pane.place.mailbox, uid: pane.entry.uid, index };
}

async function saveAttachment(pane, index, save) {
  const label = save.textContent;
  save.disabled = true;
  save.textContent = '💾 Speichere …';
  try {
    const answer = await api('POST', '/api/attachment/save', attachmentBody(pane, index));
    toast('Gespeichert: ' + textOf(answer && answer.path));
  } catch (error) {
    toast('Fehlgeschlagen: ' + error.message);
  }
  save.disabled = false;
  save.textContent = label;
}

async function previewAttachment(pane, index, area) {
  const token = (area.previewToken = (area.previewToken || 0) + 1);
  const wait = el('div', 'muted', 'Lade Vorschau …');
  wait.style.fontSize = '12px';
  wait.style.marginTop = '8px';
  area.replaceChildren(wait);
  let answer;
  try {
    answer = await api('POST', '/api/attachment/data', attachmentBody(pane, index));
  } catch (error) {
    if (token === area.previewToken) area.replaceChildren(el('p', 'err', error.message));
    return;
  }
  if (token !== area.previewToken) return;
  const uri = answer && answer.dataUri;
  if (!isImageDataUri(uri)) {
    area.replaceChildren();
    return;
  }
  const image = document.createElement('img');
  image.style.cssText = 'display:block;max-width:100%;max-height:70vh;border-radius:8px;margin-top:8px';
  image.src = uri;
  area.replaceChildren(image);
}

function composeFromMessage(pane, kind) {
  const message = pane.message;
  const base = { subject: textOf(message.subject), quote: textOf(message.body), from: textOf(message.from) };
  if (kind === 'forward') {
    openCompose(Object.assign({ forward: true }, base), pane.place.id);
    return;
  }
  const prefill = Object.assign({ to: textOf(message.from) }, base);
  if (kind === 'all') {
    const account = findAccount(pane.place.id);
    const own = account ? textOf(account.address).toLowerCase() : '';
    const sender = emailOf(message.from);
    prefill.cc = textOf(message.recipients)
      .split(',')
      .map((piece) => piece.trim())
      .filter((piece) => piece !== '' && emailOf(piece) !== own && emailOf(piece) !== sender)
      .join(', ');
  }
  openCompose(prefill, pane.place.id);
}

function actionBody(entry, place, extra) {
  return Object.assign({ id: place.id, mailbox: place.mailbox, uid: entry.uid }, extra);
}

async function toggleStar(pane) {
  const entry = pane.entry;
  const flagged = !entry.flagged;
  try {
    await api('POST', '/api/message/star', actionBody(entry, pane.place, { flagged }));
  } catch (error) {
    toast('Fehlgeschlagen: ' + error.message);
    return;
  }
  entry.flagged = flagged;
  rerenderIfListed(entry);
  if (paneShows(pane)) pane.starButton.textContent = starLabel(entry);
  toast(flagged ? 'Markiert ⭐' : 'Markierung entfernt');
}

function toggleSeen(index) {
  const entry = rows[index];
  if (entry) setSeen(entry, messagePlace(entry), null);
}

function flipSeen(pane) {
  setSeen(pane.entry, pane.place, pane);
}

async function setSeen(entry, place, pane) {
  const seen = entry.seen === false;
  try {
    await api('POST', '/api/message/flag', actionBody(entry, place, { seen }));
  } catch (error) {
    toast('Fehlgeschlagen: ' + error.message);
    return;
  }
  entry.seen = seen;
  rerenderIfListed(entry);
  toast(seen ? 'Als gelesen markiert' : 'Als ungelesen markiert');
  if (pane && paneShows(pane)) pane.seenButton.textContent = seenLabel(entry);
}

function openLabels(pane) {
  const entry = pane.entry;
  const dialog = overlay('<h3>🏷️ Schlagwörter</h3><div id="lb-list"></div><div class="rowbtns"><button class="btn" id="lb-done">Fertig</button></div>');
  const list = dialog.querySelector('#lb-list');
  for (const label of LABEL_PRESETS) {
    const row = el('label', 'chk');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = Array.isArray(entry.keywords) && entry.keywords.includes(label);
    box.addEventListener('change', () => setLabel(pane, label, box));
    row.append(box, el('span', '', label));
    list.appendChild(row);
  }
  dialog.querySelector('#lb-done').addEventListener('click', () => dialog.remove());
}

async function setLabel(pane, label, box) {
  const entry = pane.entry;
  const on = box.checked;
  try {
    await api('POST', '/api/message/label', actionBody(entry, pane.place, { label, on }));
  } catch (error) {
    box.checked = !on;
    toast('Fehlgeschlagen: ' + error.message);
    return;
  }
  const keywords = Array.isArray(entry.keywords) ? entry.keywords : [];
  if (on) {
    if (!keywords.includes(label)) entry.keywords = keywords.concat([label]);
  } else {
    entry.keywords = keywords.filter((k) => k !== label);
  }
  rerenderIfListed(entry);
  toast('„' + label + (on ? '" hinzugefügt' : '" entfernt'));
}

async function addSenderToContacts(message) {
  const email = emailOf(message.from);
  if (!email) {
    toast('Keine Adresse gefunden');
    return;
  }
  try {
    await api('POST', '/api/contacts', { name: nameOf(message.from), email });
  } catch (error) {
    toast('Fehlgeschlagen: ' + error.message);
    return;
  }
  toast('Zu Kontakten hinzugefügt 👤');
}

function msgAction(index, kind, argument) {
  const entry = rows[index];
  if (!entry) return Promise.resolve();
  return removingAction(entry, messagePlace(entry), kind, argument, null);
}

function runAction(pane, kind, argument) {
  return removingAction(pane.entry, pane.place, kind, argument, pane);
}

// Archive, delete, move and junk act on the entry they were started for, wherever the list
// or the pane has gone meanwhile.
async function removingAction(entry, place, kind, argument, pane) {
  let path;
  let body;
  let done;
  if (kind === 'archive') {
    path = '/api/message/archive';
    body = actionBody(entry, place);
    done = 'Archiviert';
  } else if (kind === 'junk') {
    path = '/api/message/junk';
    body = actionBody(entry, place);
    done = 'Als Junk verschoben';
  } else if (kind === 'move') {
    path = '/api/message/move';
    body = actionBody(entry, place, { target: argument });
    done = 'Verschoben';
  } else if (kind === 'delete') {
    const permanent = argument === true;
    const account = findAccount(place.id);
    path = '/api/message/delete';
    body = actionBody(entry, place, { permanent });
    done = permanent || (account && account.protocol === 'pop3') ? 'Endgültig gelöscht' : 'In den Papierkorb verschoben';
  } else {
    return;
  }
  try {
    await api('POST', path, body);
  } catch (error) {
    toast('Fehlgeschlagen: ' + error.message);
    return;
  }
  toast(done);
  const index = rows.indexOf(entry);
  const shown = pane ? paneShows(pane) : openEntry === entry;
  if (index >= 0) rows.splice(index, 1);
  if (shown) showPane('Wähle eine Nachricht.');
  if (index >= 0) renderRows();
}

// ---- Events and tasks from a message ----

const DURATIONS = [
  [30, '30 Minuten'],
  [60, '1 Stunde'],
  [90, '1,5 Stunden'],
  [120, '2 Stunden'],
  [480, 'Ganzer Arbeitstag'],
];
const NOTE_BODY_LENGTH = 600;
const HOUR_MS = 3600000;

function isoDate(date) {
  return date.getFullYear() + '-' + pad2(date.getMonth() + 1) + '-' + pad2(date.getDate());
}

function eventNote(message) {
  return 'Aus E-Mail von ' + textOf(message.from) + '\n\n' + textOf(message.body).slice(0, NOTE_BODY_LENGTH);
}

// Both dialogs write into the first writable subscribed calendar; `read` answers the body to
// send or a text for the error line.
function calendarEntryDialog(dialog, prefix, read, busyLabel, done) {
  const err = dialog.querySelector('#' + prefix + '-err');
  const save = dialog.querySelector('#' + prefix + '-save');
  const idle = save.textContent;
  dialog.querySelector('#' + prefix + '-cancel').addEventListener('click', () => dialog.remove());
  save.addEventListener('click', async () => {
    err.textContent = '';
    const body = read();
    if (typeof body === 'string') {
      err.textContent = body;
      return;
    }
    save.disabled = true;
    if (busyLabel) save.textContent = busyLabel;
    let answer;
    try {
      answer = await api('POST', '/api/calendar/event', body);
    } catch (error) {
      save.disabled = false;
      save.textContent = idle;
      err.textContent = error.message;
      return;
    }
    dialog.remove();
    toast(done(textOf(answer && answer.calendar)));
  });
}

function openEventFromMessage(message) {
  const start = new Date();
  // The next full hour; at 23:xx that is 00:00 of the next day.
  start.setHours(start.getHours() + 1, 0, 0, 0);
  const options = DURATIONS.map(([minutes, label]) => '<option value="' + minutes + '"' + (minutes === 60 ? ' selected' : '') + '>' + label + '</option>').join('');
  const dialog = overlay(
    '<h3>📅 Als Termin in den Kalender</h3>' +
      '<label for="ev-title">Titel</label><input id="ev-title" type="text">' +
      '<div class="grid2"><div><label for="ev-date">Datum</label><input id="ev-date" type="date"></div>' +
      '<div><label for="ev-time">Uhrzeit</label><input id="ev-time" type="time"></div></div>' +
      '<label for="ev-dur">Dauer</label><select id="ev-dur" class="btn outline" style="width:100%;text-align:left">' + options + '</select>' +
      '<label for="ev-note">Notiz</label><textarea id="ev-note" style="min-height:80px"></textarea>' +
      '<p class="muted" style="font-size:12px;margin:6px 0 0">Wird in deinen abonnierten Familienkalender eingetragen (📅 Kalender-Abo nötig).</p>' +
      '<p class="err" id="ev-err"></p>' +
      '<div class="rowbtns"><button class="btn ghost" id="ev-cancel">Abbrechen</button><button class="btn" id="ev-save">In Kalender eintragen</button></div>'
  );
  const field = (id) => dialog.querySelector('#' + id);
  field('ev-title').value = textOf(message.subject);
  field('ev-date').value = isoDate(start);
  field('ev-time').value = pad2(start.getHours()) + ':00';
  field('ev-note').value = eventNote(message);
  calendarEntryDialog(
    dialog,
    'ev',
    () => {
      const title = field('ev-title').value.trim();
      const date = field('ev-date').value;
      const time = field('ev-time').value;
      if (!title || !date || !time) return 'Titel, Datum und Uhrzeit nötig.';
      const startMs = new Date(date + 'T' + time).getTime();
      if (!Number.isFinite(startMs)) return 'Ungültiges Datum/Uhrzeit.';
      return { title, startMs, endMs: startMs + Number(field('ev-dur').value) * 60000, note: field('ev-note').value };
    },
    'Trage ein …',
    (calendar) => 'Termin in „' + calendar + '" eingetragen'
  );
}

function openTaskFromMessage(message) {
  const dialog = overlay(
    '<h3>☑ Als Aufgabe in den Kalender</h3>' +
      '<label for="tk-title">Titel</label><input id="tk-title" type="text">' +
      '<label for="tk-date">Fällig am</label><input id="tk-date" type="date">' +
      '<label for="tk-note">Notiz</label><textarea id="tk-note" style="min-height:70px"></textarea>' +
      '<p class="err" id="tk-err"></p>' +
      '<div class="rowbtns"><button class="btn ghost" id="tk-cancel">Abbrechen</button><button class="btn" id="tk-save">Eintragen</button></div>'
  );
  const field = (id) => dialog.querySelector('#' + id);
  field('tk-title').value = '☑ ' + (textOf(message.subject) || 'Aufgabe');
  field('tk-date').value = isoDate(new Date());
  field('tk-note').value = eventNote(message);
  calendarEntryDialog(
    dialog,
    'tk',
    () => {
      const date = field('tk-date').value;
      if (!date) return 'Datum fehlt.';
      const startMs = new Date(date + 'T09:00:00').getTime();
      return { title: field('tk-title').value, startMs, endMs: startMs + HOUR_MS, note: field('tk-note').value };
    },
    null,
    (calendar) => 'Aufgabe in „' + calendar + '" eingetragen'
  );
}

// ---- Account editor ----

const LOGO_LIMIT = 300 * 1024;

function accountEditorMarkup(edit, hasKey) {
  return (
    '<h3>' + (edit ? 'Konto bearbeiten' : 'Konto hinzufügen') + '</h3>' +
    '<label for="f-label">Anzeigename</label><input id="f-label" type="text" placeholder="Meine Domain">' +
    '<label for="f-addr">E-Mail-Adresse</label><input id="f-addr" type="text" placeholder="name@beispiel.ch">' +
    '<label for="f-proto">Abrufprotokoll</label>' +
    '<select id="f-proto" class="btn outline" style="width:100%;text-align:left">' +
    '<option value="imap">IMAP — E-Mails bleiben auf dem Server</option>' +
    '<option value="pop3">POP3 — herunterladen &amp; vom Server entfernen</option></select>' +
    '<label id="l-in" for="f-ihost">IMAP-Server (Posteingang)</label>' +
    '<div class="grid2"><input id="f-ihost" type="text" placeholder="imap.beispiel.ch"><input id="f-iport" type="text"></div>' +
    '<label class="chk" id="f-pop3keep-wrap"><input id="f-pop3keep" type="checkbox">Kopie auf dem Server belassen (nicht löschen)</label>' +
    '<label for="f-shost">SMTP-Server (Ausgang)</label>' +
    '<div class="grid2"><input id="f-shost" type="text" placeholder="smtp.beispiel.ch"><input id="f-sport" type="text"></div>' +
    '<label for="f-user">Login-Name</label><input id="f-user" type="text" placeholder="name@beispiel.ch">' +
    '<label for="f-pass">Passwort (App-Passwort)</label><input id="f-pass" type="password"' + (edit ? ' placeholder="leer lassen = unverändert"' : '') + '>' +
    (hasKey
      ? '<p class="muted" style="font-size:12px;margin:12px 0 0">🔑 PGP-Schlüssel für dieses Konto vorhanden.</p>'
      : '<label class="chk"><input id="f-pgp" type="checkbox" checked>Eigenen PGP-Schlüssel für dieses Konto erzeugen</label>') +
    '<hr class="sep"><h3 style="font-size:14px">✍️ Absender &amp; Signatur</h3>' +
    '<label for="f-sig">Signatur (erscheint unter deinen Mails)</label>' +
    '<textarea id="f-sig" style="min-height:70px" placeholder="Max Muster&#10;Muster AG · Tel. +41 44 123 45 67"></textarea>' +
    '<label for="f-logo">Firmenlogo (optional)</label>' +
    '<div style="display:flex;align-items:center;gap:10px"><input id="f-logo" type="file" accept="image/*" style="flex:1;min-width:0">' +
    '<img id="f-logo-prev" alt="" class="hidden" style="height:34px;max-width:120px;object-fit:contain;background:#fff;padding:2px;border-radius:6px">' +
    '<button class="btn outline small hidden" id="f-logo-del" type="button">Entfernen</button></div>' +
    '<p class="muted" id="f-logo-note" style="font-size:12px;margin:6px 0 0"></p>' +
    '<p class="err" id="f-err"></p>' +
    '<div class="rowbtns"><button class="btn ghost" id="f-test">Verbindung testen</button><button class="btn" id="f-save">Speichern</button></div>'
  );
}

function endpointOf(value) {
  return value && typeof value === 'object' ? value : {};
}

function portText(value, fallback) {
  return value === undefined || value === null || value === '' ? fallback : String(value);
}

function openAddAccount(existing) {
  const edit = Boolean(existing && typeof existing === 'object');
  const account = edit ? existing : {};
  const hasKey = edit && account.hasPgp === true;
  const dialog = overlay(accountEditorMarkup(edit, hasKey));
  const field = (id) => dialog.querySelector('#' + id);
  // savedId: the id once saved; logo: undefined keeps the stored one, '' removes it.
  const state = { savedId: edit && account.id != null ? String(account.id) : null, logo: undefined, busy: false };
  const protocol = account.protocol === 'pop3' ? 'pop3' : 'imap';
  const imap = endpointOf(account.imap);
  const pop3 = endpointOf(account.pop3);
  const smtp = endpointOf(account.smtp);
  field('f-label').value = textOf(account.label);
  field('f-addr').value = textOf(account.address);
  field('f-proto').value = protocol;
  field('f-ihost').value = textOf(protocol === 'pop3' ? pop3.host : imap.host);
  field('f-iport').value = protocol === 'pop3' ? portText(pop3.port, '995') : portText(imap.port, '993');
  field('f-pop3keep').checked = account.pop3LeaveOnServer === true;
  field('f-shost').value = textOf(smtp.host);
  field('f-sport').value = portText(smtp.port, '587');
  field('f-user').value = textOf(account.user);
  field('f-sig').value = textOf(account.signature);

  const showProtocol = (value) => {
    field('l-in').textContent = value === 'pop3' ? 'POP3-Server (Posteingang)' : 'IMAP-Server (Posteingang)';
    field('f-pop3keep-wrap').classList.toggle('hidden', value !== 'pop3');
  };
  showProtocol(protocol);
  field('f-proto').addEventListener('change', () => {
    const value = field('f-proto').value;
    showProtocol(value);
    const port = field('f-iport').value.trim();
    if (port === '' || port === '993' || port === '995') field('f-iport').value = value === 'pop3' ? '995' : '993';
  });

  const preview = field('f-logo-prev');
  const note = field('f-logo-note');
  const removeLogo = field('f-logo-del');
  const showLogo = (uri) => {
    if (!isImageDataUri(uri)) {
      preview.classList.add('hidden');
      return;
    }
    preview.src = uri;
    preview.classList.remove('hidden');
  };
  if (edit && account.hasLogo === true) {
    removeLogo.classList.remove('hidden');
    note.textContent = 'Logo vorhanden.';
    Promise.resolve()
      .then(() => invoke('account_logo', { id: state.savedId }))
      .then((logo) => {
        if (state.logo === undefined && dialog.isConnected && logo) showLogo(logo);
      })
      .catch(() => {});
  }
  field('f-logo').addEventListener('change', () => {
    const file = field('f-logo').files[0];
    if (!file) return;
    if (file.size > LOGO_LIMIT) {
      note.textContent = 'Logo zu groß (max. 300 KB).';
      return;
    }
    readDataUri(file)
      .then((uri) => {
        state.logo = uri;
        showLogo(uri);
        removeLogo.classList.remove('hidden');
        note.textContent = 'Neues Logo gewählt.';
      })
      .catch(() => {});
  });
  removeLogo.addEventListener('click', () => {
    state.logo = '';
    preview.classList.add('hidden');
    preview.removeAttribute('src');
    field('f-logo').value = '';
    note.textContent = 'Logo wird entfernt.';
  });

  const err = field('f-err');
  const saveButton = field('f-save');
  const testButton = field('f-test');
  const line = (message, colour) => {
    err.textContent = message;
    err.style.color = colour || '';
  };
  const save = async () => {
    const answer = await api('POST', '/api/accounts', accountForm(field, state));
    const view = answer && answer.account && typeof answer.account === 'object' ? answer.account : null;
    if (!view) throw new Error('Fehler');
    state.savedId = String(view.id);
    const at = accounts.findIndex((a) => a.id === view.id);
    if (at >= 0) accounts[at] = view;
    else accounts.push(view);
    renderAccounts();
    return view;
  };
  saveButton.addEventListener('click', async () => {
    if (state.busy) return;
    state.busy = true;
    saveButton.disabled = true;
    line('');
    let view;
    try {
      view = await save();
    } catch (error) {
      line(error.message, 'var(--danger)');
      state.busy = false;
      saveButton.disabled = false;
      return;
    }
    dialog.remove();
    selectAccount(view.id);
    toast(edit ? 'Konto aktualisiert' : 'Konto hinzugefügt');
  });
  testButton.addEventListener('click', async () => {
    if (state.busy) return;
    state.busy = true;
    testButton.disabled = true;
    line('Teste …');
    try {
      await save();
      const result = await api('POST', '/api/accounts/test', { id: state.savedId });
      line(testSuccessLine(result), 'var(--ok)');
      saveButton.textContent = 'Fertig';
    } catch (error) {
      line('Verbindung fehlgeschlagen: ' + error.message, 'var(--danger)');
    }
    state.busy = false;
    testButton.disabled = false;
  });
}

// The test answer names no folder count: a POP3 server tells how many messages it holds.
function testSuccessLine(result) {
  if (result && typeof result.count === 'number') return 'Verbindung OK (' + result.count + ' Nachrichten auf dem Server). Gespeichert.';
  return 'Verbindung OK. Gespeichert.';
}

function accountForm(field, state) {
  const value = (id) => field(id).value;
  const protocol = value('f-proto') === 'pop3' ? 'pop3' : 'imap';
  const address = value('f-addr').trim();
  const inHost = value('f-ihost').trim();
  const inPort = value('f-iport').trim();
  const smtpPort = value('f-sport').trim();
  const form = {};
  if (state.savedId !== null) form.id = state.savedId;
  form.label = value('f-label').trim();
  form.address = address;
  form.protocol = protocol;
  form.smtp = { host: value('f-shost').trim(), port: smtpPort, secure: smtpPort === '465' };
  form.auth = { user: value('f-user').trim() || address, pass: value('f-pass') };
  const key = field('f-pgp');
  form.generatePgp = key ? key.checked : false;
  form.signature = value('f-sig');
  if (state.logo !== undefined) form.logo = state.logo;
  if (protocol === 'pop3') {
    // The native side wants an IMAP host for every account: the POP3 host stands in.
    form.imap = { host: inHost, port: '993', secure: true };
    form.pop3 = { host: inHost, port: inPort, secure: inPort !== '110' };
    form.pop3LeaveOnServer = field('f-pop3keep').checked;
  } else {
    form.imap = { host: inHost, port: inPort, secure: inPort !== '143' };
  }
  return form;
}

// ---- Compose, reply, forward, drafts, send ----

function composeSubject(subject, forward) {
  if (!subject) return '';
  if (forward) return subject.slice(0, 4).toLowerCase() === 'fwd:' ? subject : 'Fwd: ' + subject;
  return subject.slice(0, 3).toLowerCase() === 're:' ? subject : 'Re: ' + subject;
}

function composeBody(prefill, forward) {
  const quote = textOf(prefill.quote);
  if (forward)
    return '\n\n---------- Weitergeleitete Nachricht ----------\nVon: ' + textOf(prefill.from) + '\nBetreff: ' + textOf(prefill.subject) + '\n\n' + quote;
  if (!quote) return '';
  const quoted = quote
    .split('\n')
    .map((line) => '> ' + line)
    .join('\n');
  return '\n\n----- Am ' + new Date().toLocaleString('de-CH') + ' schrieb ' + textOf(prefill.from) + ': -----\n' + quoted;
}

function readDataUri(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// `accountId`: the account the answered message belongs to; a reply goes out from it (from
// the unified inbox too), else from the selected account, else from the first.
function openCompose(prefill, accountId) {
  const account = findAccount(accountId) || findAccount(currentId) || accounts[0];
  if (!account) {
    toast('Zuerst ein Konto hinzufügen.');
    return;
  }
  const fill = prefill && typeof prefill === 'object' ? prefill : {};
  const forward = fill.forward === true;
  const dialog = overlay(
    '<h3>Verfassen — ' + esc(account.address) + '</h3>' +
      '<datalist id="c-contacts"></datalist>' +
      '<label for="c-to">An</label><input id="c-to" type="text" list="c-contacts" placeholder="name@beispiel.ch">' +
      '<label for="c-cc">Kopie (CC) <span class="muted" style="font-size:11px">— mehrere mit Komma</span></label>' +
      '<input id="c-cc" type="text" list="c-contacts" placeholder="optional">' +
      '<label for="c-bcc">Blindkopie (BCC)</label><input id="c-bcc" type="text" list="c-contacts" placeholder="optional">' +
      '<label for="c-subj">Betreff</label><input id="c-subj" type="text">' +
      '<label for="c-body">Nachricht</label><textarea id="c-body"></textarea>' +
      '<label for="c-att">Anhänge</label><input id="c-att" type="file" multiple>' +
      '<div class="muted" id="c-attlist" style="font-size:12px;margin-top:4px"></div>' +
      '<label class="chk"><input id="c-enc" type="checkbox">🔒 Verschlüsselt senden (PGP)</label>' +
      '<label id="c-keylbl" for="c-key" class="hidden">Öffentlicher PGP-Schlüssel des Empfängers</label>' +
      '<textarea id="c-key" class="hidden" style="min-height:80px" placeholder="-----BEGIN PGP PUBLIC KEY BLOCK-----"></textarea>' +
      '<p class="err" id="c-err"></p>' +
      '<div class="rowbtns"><button class="btn ghost" id="c-cancel">Abbrechen</button>' +
      '<button class="btn outline" id="c-draft">💾 Entwurf</button><button class="btn" id="c-send">Senden</button></div>'
  );
  const field = (id) => dialog.querySelector('#' + id);
  if (fill.to) field('c-to').value = textOf(fill.to);
  if (fill.cc) field('c-cc').value = textOf(fill.cc);
  const subject = composeSubject(textOf(fill.subject), forward);
  if (subject) field('c-subj').value = subject;
  const body = composeBody(fill, forward);
  if (body) field('c-body').value = body;
  // With the recipient given, the typing starts at the top of the message, above a quote.
  if (field('c-to').value) focusField(field('c-body'), true);

  loadSuggestions(field('c-contacts'));

  let attachments = [];
  let choice = 0;
  field('c-att').addEventListener('change', async () => {
    const files = Array.from(field('c-att').files || []);
    const mine = ++choice;
    let read;
    try {
      read = await Promise.all(files.map(readDataUri));
    } catch (_) {
      return;
    }
    // Only the latest choice counts, however the reads of earlier ones end.
    if (mine !== choice) return;
    attachments = files.map((file, i) => ({ name: file.name, contentType: file.type || 'application/octet-stream', base64: read[i] }));
    field('c-attlist').textContent = files.length ? '📎 ' + files.map((f) => f.name).join(', ') : '';
  });
  field('c-enc').addEventListener('change', () => {
    const off = !field('c-enc').checked;
    field('c-keylbl').classList.toggle('hidden', off);
    field('c-key').classList.toggle('hidden', off);
  });
  field('c-cancel').addEventListener('click', () => dialog.remove());

  const err = field('c-err');
  field('c-draft').addEventListener('click', async () => {
    err.textContent = '';
    try {
      await api('POST', '/api/draft/save', {
        id: account.id,
        to: field('c-to').value.trim(),
        cc: field('c-cc').value,
        subject: field('c-subj').value,
        body: field('c-body').value,
      });
    } catch (error) {
      err.textContent = 'Entwurf fehlgeschlagen: ' + error.message;
      return;
    }
    dialog.remove();
    toast('Als Entwurf gespeichert');
  });
  const send = field('c-send');
  send.addEventListener('click', async () => {
    err.textContent = '';
    const to = field('c-to').value.trim();
    if (!to) {
      err.textContent = 'Empfänger fehlt.';
      return;
    }
    send.textContent = 'Sende …';
    send.disabled = true;
    const key = field('c-key').value.trim();
    let answer;
    try {
      answer = await api('POST', '/api/send', {
        id: account.id,
        to,
        cc: field('c-cc').value,
        bcc: field('c-bcc').value,
        subject: field('c-subj').value,
        body: field('c-body').value,
        attachments,
        encrypt: field('c-enc').checked,
        recipientPublicKeyArmored: key ? key : null,
      });
    } catch (error) {
      send.textContent = 'Senden';
      send.disabled = false;
      err.textContent = 'Senden fehlgeschlagen: ' + error.message;
      return;
    }
    dialog.remove();
    toast(answer && answer.encrypted === true ? '🔒 Verschlüsselt gesendet (PGP)' : 'Gesendet');
  });
}

// The array under `key` of a GET answer; an answer without one lists nothing.
async function listOf(path, key) {
  const answer = await api('GET', path);
  return answer && Array.isArray(answer[key]) ? answer[key] : [];
}

// Clicks on a remove button (one with `data-id`) inside `container` call `handler` with its id.
function onRemove(container, handler) {
  container.addEventListener('click', (e) => {
    const remove = e.target.closest('button[data-id]');
    if (remove && container.contains(remove)) handler(remove.dataset.id);
  });
}

async function loadSuggestions(list) {
  let contacts;
  try {
    contacts = await listOf('/api/contacts', 'contacts');
  } catch (_) {
    return;
  }
  if (!list.isConnected) return;
  for (const contact of contacts) {
    const option = document.createElement('option');
    option.value = textOf(contact && contact.email);
    const name = textOf(contact && contact.name);
    if (name) option.label = name;
    list.appendChild(option);
  }
}

// ---- Contacts ----

async function openContacts() {
  let contacts = [];
  // The dialog opens once the list has been read; until then no key reaches the page, so a
  // blank typed right after the click cannot press the button again.
  const release = holdPage();
  try {
    contacts = await listOf('/api/contacts', 'contacts');
  } catch (_) {
    // Opens empty; the dialog has no place for a reading failure.
  }
  release();
  const dialog = overlay(
    '<h3>👤 Kontakte</h3>' +
      '<div id="ct-list" style="max-height:260px;overflow-y:auto"></div>' +
      '<hr class="sep">' +
      '<div class="grid2"><input id="ct-name" type="text" placeholder="Name (optional)"><input id="ct-email" type="text" placeholder="name@beispiel.ch"></div>' +
      '<p class="err" id="ct-err"></p>' +
      '<div class="rowbtns"><button class="btn ghost" id="ct-close">Schließen</button><button class="btn" id="ct-add">Hinzufügen</button></div>'
  );
  const field = (id) => dialog.querySelector('#' + id);
  const list = field('ct-list');
  const render = () => {
    if (contacts.length === 0) {
      list.replaceChildren(el('p', 'muted', 'Noch keine Kontakte.'));
      return;
    }
    const fragment = document.createDocumentFragment();
    for (const contact of contacts) {
      const row = el('div');
      row.style.cssText = 'display:flex;justify-content:space-between;align-items:center;padding:6px 4px;border-bottom:1px solid var(--border)';
      const who = el('div', '', textOf(contact && contact.name) + ' ');
      const email = el('span', 'muted', textOf(contact && contact.email));
      email.style.fontSize = '12px';
      who.appendChild(email);
      const remove = button('btn outline small', '🗑');
      remove.dataset.id = textOf(contact && contact.id);
      row.append(who, remove);
      fragment.appendChild(row);
    }
    list.replaceChildren(fragment);
  };
  onRemove(list, async (id) => {
    try {
      await api('DELETE', '/api/contacts', { id });
    } catch (error) {
      toast(error.message);
      return;
    }
    contacts = contacts.filter((c) => textOf(c && c.id) !== id);
    render();
  });
  field('ct-close').addEventListener('click', () => dialog.remove());
  field('ct-add').addEventListener('click', async () => {
    const err = field('ct-err');
    const name = field('ct-name').value.trim();
    const email = field('ct-email').value.trim();
    if (!email) {
      err.textContent = 'E-Mail fehlt.';
      return;
    }
    let fresh;
    try {
      await api('POST', '/api/contacts', { name, email });
      fresh = await listOf('/api/contacts', 'contacts');
    } catch (error) {
      err.textContent = error.message;
      return;
    }
    contacts = fresh;
    field('ct-name').value = '';
    field('ct-email').value = '';
    err.textContent = '';
    render();
  });
  render();
}

// ---- Calendars and agenda ----

// Colours reach a style only in the page's own hexadecimal forms.
const COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;

function colourDot(colour, size) {
  const dot = el('span');
  dot.style.cssText = 'display:inline-block;flex-shrink:0;border-radius:50%;width:' + size + 'px;height:' + size + 'px';
  if (typeof colour === 'string' && COLOUR.test(colour)) dot.style.background = colour;
  return dot;
}

function mutedLine(content, size) {
  const line = el('p', 'muted', content);
  line.style.fontSize = size + 'px';
  line.style.margin = '0';
  return line;
}

function openCalendar() {
  const dialog = overlay(
    '<h3>📅 Kalender</h3>' +
      '<div id="cal-subs"></div>' +
      '<details style="margin-top:8px"><summary class="muted" style="font-size:13px;cursor:pointer">＋ iCal-Abo hinzufügen</summary>' +
      '<div style="margin-top:8px">' +
      '<label for="cal-name" style="font-size:12px">Name</label><input id="cal-name" type="text" placeholder="Familienkalender" style="margin-bottom:8px">' +
      '<label for="cal-url" style="font-size:12px">iCal-Link (.ics)</label><input id="cal-url" type="text" autocapitalize="off" placeholder="https://kalender.beispiel.ch/ical/familie.ics">' +
      '<p class="err" id="cal-err"></p>' +
      '<button class="btn" id="cal-add" style="width:100%;margin-top:8px">Abo hinzufügen</button>' +
      '</div></details>' +
      '<hr class="sep">' +
      '<h3 style="font-size:15px">Kommende Termine</h3>' +
      '<div id="cal-agenda"></div>' +
      '<div class="rowbtns"><button class="btn outline" id="cal-close">Schliessen</button></div>'
  );
  const field = (id) => dialog.querySelector('#' + id);
  const subs = field('cal-subs');
  const agenda = field('cal-agenda');
  const loadSubs = async () => {
    let calendars;
    try {
      calendars = await listOf('/api/calendars', 'calendars');
    } catch (_) {
      return;
    }
    if (!dialog.isConnected) return;
    subs.replaceChildren(subscriptionList(calendars));
  };
  const loadAgenda = async () => {
    agenda.replaceChildren(mutedLine('Lade …', 13));
    let content;
    try {
      const answer = await api('GET', '/api/agenda');
      content = renderAgenda(answer && Array.isArray(answer.events) ? answer.events : [], answer && Array.isArray(answer.errors) ? answer.errors : []);
    } catch (error) {
      content = el('p', 'err', error.message);
    }
    if (dialog.isConnected) agenda.replaceChildren(content);
  };
  onRemove(subs, async (id) => {
    try {
      await api('DELETE', '/api/calendars', { id });
    } catch (_) {
      return;
    }
    loadSubs();
    loadAgenda();
  });
  const add = field('cal-add');
  add.addEventListener('click', async () => {
    const err = field('cal-err');
    err.textContent = '';
    const name = field('cal-name').value.trim();
    const url = field('cal-url').value.trim();
    if (!name || !url) {
      err.textContent = 'Name und Link nötig.';
      return;
    }
    add.textContent = 'Prüfe …';
    add.disabled = true;
    try {
      const answer = await api('POST', '/api/calendars', { name, url });
      field('cal-name').value = '';
      field('cal-url').value = '';
      const calendar = answer && answer.calendar ? answer.calendar : {};
      toast('Kalender „' + textOf(calendar.name) + '" hinzugefügt (' + textOf(answer && answer.events) + ' Termine)');
      loadSubs();
      loadAgenda();
    } catch (error) {
      err.textContent = 'Fehlgeschlagen: ' + error.message;
    }
    add.textContent = 'Abo hinzufügen';
    add.disabled = false;
  });
  field('cal-close').addEventListener('click', () => dialog.remove());
  loadSubs();
  loadAgenda();
}

function subscriptionList(calendars) {
  if (calendars.length === 0) return mutedLine('Noch kein Kalender abonniert.', 13);
  const fragment = document.createDocumentFragment();
  for (const calendar of calendars) {
    const row = el('div');
    row.style.cssText = 'display:flex;align-items:center;gap:8px;padding:6px 0;border-bottom:1px solid var(--border)';
    const name = el('span', '', textOf(calendar && calendar.name));
    name.style.cssText = 'flex:1;min-width:0;font-size:13px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis';
    const remove = button('btn outline small', 'Entfernen');
    remove.dataset.id = textOf(calendar && calendar.id);
    row.append(colourDot(calendar && calendar.color, 10), name, remove);
    fragment.appendChild(row);
  }
  return fragment;
}

// The agenda grouped by the local day of each start, in the order of the answer.
function renderAgenda(events, errors) {
  const fragment = document.createDocumentFragment();
  if (errors.length > 0) {
    const line = el('p', 'err');
    line.style.fontSize = '12px';
    line.style.margin = '0 0 6px';
    errors.forEach((error, i) => {
      if (i > 0) line.appendChild(document.createElement('br'));
      line.append(textOf(error));
    });
    fragment.appendChild(line);
  }
  if (events.length === 0) {
    fragment.appendChild(mutedLine('Keine kommenden Termine.', 13));
    return fragment;
  }
  let day = null;
  for (const event of events) {
    const start = new Date(Number(event && event.start));
    const key = isoDate(start);
    if (key !== day) {
      day = key;
      const heading = el('div', 'muted', start.toLocaleDateString('de-CH', { weekday: 'long', day: '2-digit', month: 'long' }));
      heading.style.cssText = 'margin-top:12px;font-size:12px;font-weight:600';
      fragment.appendChild(heading);
    }
    const row = el('div');
    row.style.cssText = 'display:flex;gap:8px;align-items:baseline;padding:5px 0';
    const dot = colourDot(event && event.color, 8);
    dot.style.position = 'relative';
    dot.style.top = '3px';
    const time = el('span', 'muted', event && event.allDay === true ? 'ganztägig' : start.toLocaleTimeString('de-CH', { hour: '2-digit', minute: '2-digit' }));
    time.style.cssText = 'font-size:12px;min-width:62px';
    const what = el('span', '', textOf(event && event.title));
    what.style.fontSize = '14px';
    const location = textOf(event && event.location);
    if (location) {
      const where = el('span', 'muted', '· ' + location);
      where.style.fontSize = '12px';
      what.append(' ', where);
    }
    row.append(dot, time, what);
    fragment.appendChild(row);
  }
  return fragment;
}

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
new MutationObserver(onDialogsClosed).observe(document.body, { childList: true });

init();

// The dashboard: fills the statistics and the tables from the administration
// API, switches between the views, opens and closes the dialogs and carries
// out the row actions and the dialog forms.
//
// How it is put together, so that a view is added in one place each:
//   VIEWS    a tab's pane and its loader (the pane and the tab button are
//            rendered by the server: admin_page.cpp)
//   ACTIONS  what a click on an element with data-action="NAME" does
//   FORMS    what submitting a dialog's form sends
// Table rows are built by one renderer per view (clientRow, snapshotRow,
// adminRow) and put in place by fillTable, which labels every cell with its
// column heading for the narrow-screen card layout (style/console.css).
// The snapshots are listed a page at a time (newest first, "Load more"
// appends the next page); the retention preview (the Edit dialog's, and the
// per-client Retention view) is drawn by renderPreview.
//
// Every value taken from a reply is put into the page as text (textContent,
// setAttribute, new Option), never parsed as markup.
'use strict';

// ---- sizes ----

var KIB = 1024;
var MIB = 1024 * KIB;
var GIB = 1024 * MIB;
var TIB = 1024 * GIB;
var SIZE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
// The units a quota is entered in, as offered by the server's unit select.
var QUOTA_UNITS = { MiB: MIB, GiB: GIB, TiB: TIB };

// "2.50" -> "2.5", "20.0" -> "20".
function trimZeros(text) {
  return text.indexOf('.') < 0 ? text : text.replace(/\.?0+$/, '');
}

// A size in the unit that keeps it readable, three figures at most:
// 300 MiB, 1.5 KiB, 2 GiB, 900 B.
function formatBytes(bytes) {
  var b = Number(bytes);
  if (!isFinite(b) || b < 0) {
    return '-';
  }
  var i = 0;
  while (i < SIZE_UNITS.length - 1 && b >= 1024) {
    b /= 1024;
    i++;
  }
  if (i === 0) {
    return String(Math.round(b)) + ' B';
  }
  var text = b.toFixed(b < 10 ? 2 : b < 100 ? 1 : 0);
  // 1023.7 KiB reads as "1024 KiB" once rounded: that is 1 MiB.
  if (Number(text) >= 1024 && i < SIZE_UNITS.length - 1) {
    text = (b / 1024).toFixed(2);
    i++;
  }
  return trimZeros(text) + ' ' + SIZE_UNITS[i];
}

// How a stored quota is put into the number and unit fields: in the largest
// unit it is a whole number of (512 MiB, 3 TiB), otherwise in the largest
// unit it reaches, to three decimals (1.4 GiB).
function quotaShown(bytes) {
  var b = Number(bytes);
  var order = ['TiB', 'GiB', 'MiB'];
  if (!isFinite(b) || b <= 0) {
    return { value: '0', unit: 'GiB' };
  }
  for (var i = 0; i < order.length; i++) {
    var size = QUOTA_UNITS[order[i]];
    if (b >= size && b % size === 0) {
      return { value: String(b / size), unit: order[i] };
    }
  }
  for (var j = 0; j < order.length; j++) {
    if (b >= QUOTA_UNITS[order[j]]) {
      return { value: trimZeros((b / QUOTA_UNITS[order[j]]).toFixed(3)), unit: order[j] };
    }
  }
  return { value: trimZeros((b / MIB).toFixed(3)), unit: 'MiB' };
}

// Fills a dialog's quota fields from a stored byte value and remembers it, so
// that a quota the dialog cannot show exactly is saved back unchanged.
function setQuotaFields(prefix, bytes) {
  var input = field(prefix + 'quota');
  var shown = quotaShown(bytes);
  input.value = shown.value;
  field(prefix + 'quota-unit').value = shown.unit;
  input.setAttribute('data-bytes', String(Number(bytes) || 0));
  input.setAttribute('data-shown', shown.value + ' ' + shown.unit);
}

// The quota of a dialog in bytes: the remembered exact value while the
// number and unit are as they were filled in, otherwise number × unit.
function quotaBytes(prefix) {
  var input = field(prefix + 'quota');
  var unit = field(prefix + 'quota-unit').value;
  if (input.hasAttribute('data-bytes') && input.getAttribute('data-shown') === input.value + ' ' + unit) {
    return Number(input.getAttribute('data-bytes'));
  }
  var n = Number(input.value);
  if (!isFinite(n) || n < 0) {
    n = 0;
  }
  return Math.round(n * (QUOTA_UNITS[unit] || GIB));
}

// ---- durations ----

var HOUR = 3600;
var DAY = 24 * HOUR;
var DURATION_UNITS = { hours: HOUR, days: DAY };

// A span of seconds as people read it: "7 days", "36 hours", "1.5 hours",
// "45 minutes", "30 seconds".
function formatDuration(seconds) {
  var s = Number(seconds);
  if (!isFinite(s) || s < 0) {
    return '-';
  }
  var plural = function (n, unit) {
    return n + ' ' + unit + (n === '1' ? '' : 's');
  };
  if (s >= DAY && s % DAY === 0) {
    return plural(String(s / DAY), 'day');
  }
  if (s >= HOUR) {
    return plural(trimZeros((s / HOUR).toFixed(2)), 'hour');
  }
  if (s >= 60) {
    return plural(trimZeros((s / 60).toFixed(1)), 'minute');
  }
  return plural(String(s), 'second');
}

// Fills a duration's number and unit from stored seconds (days when whole,
// otherwise hours), remembering the exact value as setQuotaFields does;
// none leaves the number empty.
function setDurationFields(id, seconds) {
  var input = field(id);
  var unit = field(id + '-unit');
  input.removeAttribute('data-seconds');
  input.removeAttribute('data-shown');
  if (seconds === null || seconds === undefined || !isFinite(Number(seconds))) {
    input.value = '';
    unit.value = 'days';
    return;
  }
  var s = Number(seconds);
  var shown = s % DAY === 0 ? { value: String(s / DAY), unit: 'days' } :
    { value: trimZeros((s / HOUR).toFixed(3)), unit: 'hours' };
  input.value = shown.value;
  unit.value = shown.unit;
  input.setAttribute('data-seconds', String(s));
  input.setAttribute('data-shown', shown.value + ' ' + shown.unit);
}

// The seconds of a duration's fields, or null when the number is empty.
function durationSeconds(id) {
  var input = field(id);
  var unit = field(id + '-unit').value;
  if (input.value.trim() === '') {
    return null;
  }
  if (input.hasAttribute('data-seconds') && input.getAttribute('data-shown') === input.value + ' ' + unit) {
    return Number(input.getAttribute('data-seconds'));
  }
  var n = Number(input.value);
  if (!isFinite(n) || n < 0) {
    n = 0;
  }
  return Math.round(n * (DURATION_UNITS[unit] || DAY));
}

// ---- small DOM helpers ----

var BADGE_BASE = 'inline-flex items-center px-2.5 py-0.5 rounded-full text-xs font-medium';
var BADGE_COLORS = {
  blue: 'bg-blue-100 text-blue-700 dark:bg-blue-500/20 dark:text-blue-300',
  emerald: 'bg-emerald-100 text-emerald-700 dark:bg-emerald-500/20 dark:text-emerald-300',
  red: 'bg-red-100 text-red-700 dark:bg-red-500/20 dark:text-red-300',
  purple: 'bg-purple-100 text-purple-700 dark:bg-purple-500/20 dark:text-purple-300',
  amber: 'bg-amber-100 text-amber-800 dark:bg-amber-500/20 dark:text-amber-300',
  slate: 'bg-slate-100 text-slate-600 dark:bg-slate-700/60 dark:text-slate-300',
};
var BUTTON_BASE = 'inline-flex items-center gap-1.5 px-3 py-1.5 rounded-lg text-xs font-medium text-white shadow-sm hover:opacity-90 transition-all duration-200';
var GRADIENTS = {
  amber: 'bg-gradient-to-r from-amber-500 to-orange-500',
  purple: 'bg-gradient-to-r from-purple-500 to-violet-600',
  orange: 'bg-gradient-to-r from-orange-500 to-amber-500',
  red: 'bg-gradient-to-r from-red-500 to-rose-600',
  blue: 'bg-gradient-to-r from-sky-500 to-blue-600',
};
var ROW_CLASS = 'border-b border-slate-100 dark:border-slate-800 hover:bg-slate-50 dark:hover:bg-slate-800/40 transition-colors';
// Rows whose backups need attention: a damaged stream, or a snapshot that
// no longer restores.
var ROW_STATE_CLASSES = {
  damaged: 'bg-red-50 dark:bg-red-500/10 border-l-4 border-l-red-500',
  unrestorable: 'bg-amber-50 dark:bg-amber-500/10 border-l-4 border-l-amber-500',
};

function markRow(row, state) {
  row.setAttribute('data-state', state);
  ROW_STATE_CLASSES[state].split(' ').forEach(function (c) {
    row.classList.add(c);
  });
}
var CELL_CLASS = 'px-4 py-3';

function el(tag, className, text) {
  var node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined && text !== null) {
    node.textContent = String(text);
  }
  return node;
}

function icon(name, extra) {
  return el('i', 'fas ' + name + (extra ? ' ' + extra : ''));
}

// A table cell. `extraClass` may hold the card places of the narrow layout:
// card-title (the row's name), card-1 … card-3 (shown first, in that order),
// card-actions (the buttons, last).
function cell(content, extraClass) {
  var td = el('td', CELL_CLASS + (extraClass ? ' ' + extraClass : ''));
  if (content instanceof Node) {
    td.appendChild(content);
  } else if (content !== undefined && content !== null) {
    td.textContent = String(content);
  }
  return td;
}

function badge(text, color) {
  return el('span', BADGE_BASE + ' ' + BADGE_COLORS[color], text);
}

// Badges side by side; the spaces between them keep the text readable when
// copied or read aloud ("Full zstd").
function badges(list) {
  var box = el('div', 'flex flex-wrap justify-end sm:justify-start gap-1');
  list.forEach(function (b, i) {
    if (i > 0) {
      box.appendChild(document.createTextNode(' '));
    }
    box.appendChild(b);
  });
  return box;
}

function actionButton(label, iconName, gradient, action, attributes) {
  var button = el('button', BUTTON_BASE + ' ' + GRADIENTS[gradient]);
  button.type = 'button';
  button.setAttribute('data-action', action);
  Object.keys(attributes).forEach(function (name) {
    button.setAttribute(name, String(attributes[name]));
  });
  button.appendChild(icon(iconName));
  button.appendChild(document.createTextNode(' ' + label));
  return button;
}

// Row actions wrap onto more lines rather than push past a narrow card.
function buttonRow(buttons) {
  var box = el('div', 'flex flex-wrap items-center gap-2 sm:min-w-[10rem]');
  buttons.forEach(function (b) {
    box.appendChild(b);
  });
  return box;
}

function field(id) {
  return document.getElementById(id);
}

function wholeNumber(text) {
  var n = parseInt(text, 10);
  return isNaN(n) ? 0 : n;
}

function localTime(text) {
  return new Date(text).toLocaleString();
}

// ---- tables ----

// A table body with nothing to show says so in one full-width row.
function emptyRow(columns, text) {
  var row = el('tr');
  row.setAttribute('data-empty', '');
  var td = cell(text, 'text-center text-slate-500 dark:text-slate-400');
  td.colSpan = columns;
  row.appendChild(td);
  return row;
}

function headingsOf(body) {
  return Array.prototype.map.call(body.closest('table').querySelectorAll('thead th'), function (th) {
    return th.textContent.trim();
  });
}

// Puts the rows into a table body, each data cell labelled with its column's
// heading (shown before the value when the rows are drawn as cards).
function fillTable(bodyId, rows, emptyText) {
  var body = field(bodyId);
  var headings = headingsOf(body);
  rows.forEach(function (row) {
    if (row.hasAttribute('data-chain') || row.hasAttribute('data-empty')) {
      return;
    }
    Array.prototype.forEach.call(row.cells, function (td, i) {
      if (headings[i]) {
        td.setAttribute('data-label', headings[i]);
      }
    });
  });
  if (rows.length === 0 && emptyText) {
    rows = [emptyRow(headings.length, emptyText)];
  }
  body.replaceChildren.apply(body, rows);
}

// ---- talking to the API ----

// A GET whose answer must be JSON; error answers of the API are plain text.
async function getJSON(url) {
  var response = await fetch(url, { headers: { Accept: 'application/json' } });
  if (!response.ok) {
    throw new Error('HTTP ' + response.status + ': ' + (await response.text()).trim());
  }
  return response.json();
}

// The API writes an empty list as null.
function asList(data) {
  if (data === null) {
    return [];
  }
  if (!Array.isArray(data)) {
    throw new Error('expected a list');
  }
  return data;
}

// The reply rule of every action: success steps on "success": true, otherwise
// the reply's message or the action's own failure text. `onRefused`, when
// given, may take a refusal over (returning true) instead of the alert.
async function sendAction(url, options, failureText, onSuccess, onRefused) {
  var data;
  try {
    var response = await fetch(url, options);
    data = await response.json();
  } catch (err) {
    alert(failureText);
    return;
  }
  if (data && data.success === true) {
    onSuccess(data);
    return;
  }
  if (onRefused && data && onRefused(data)) {
    return;
  }
  alert(data && data.message ? String(data.message) : failureText);
}

function postJSON(body) {
  return {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  };
}

// ---- session and theme ----

async function checkAuth() {
  try {
    var data = await getJSON('/admin/check');
    if (!data || data.authenticated !== true) {
      window.location.href = '/admin/';
    }
  } catch (err) {
    console.error('Auth check failed:', err);
  }
}

async function logout() {
  try {
    var response = await fetch('/admin/logout', { method: 'POST' });
    // Let the reply finish before the reload tears the page down.
    await response.text().catch(function () {});
  } catch (err) {
    return;
  }
  window.location.reload();
}

function toggleTheme() {
  var root = document.documentElement;
  if (root.classList.contains('dark')) {
    root.classList.remove('dark');
    localStorage.setItem('theme', 'light');
  } else {
    root.classList.add('dark');
    localStorage.setItem('theme', 'dark');
  }
}

// ---- statistics ----

function setStat(key, text) {
  var target = document.querySelector('#stats-grid [data-stat="' + key + '"]');
  if (target) {
    target.textContent = String(text);
  }
}

async function loadStats() {
  try {
    var stats = await getJSON('/admin/stats');
    var bytes = stats.total_storage !== undefined ? stats.total_storage : Number(stats.total_storage_gb) * GIB;
    setStat('clients', stats.client_count);
    setStat('snapshots', stats.total_snapshots);
    setStat('storage', formatBytes(bytes));
  } catch (err) {
    console.error('Failed to load stats:', err);
  }
}

// ---- clients ----

function clientRow(c) {
  var max = Number(c.max_size_bytes);
  var usage = Number(c.current_usage);
  var percent = max > 0 ? (usage / max * 100).toFixed(1) : '0';
  var row = el('tr', ROW_CLASS);
  row.appendChild(cell(c.client_id, 'card-title font-semibold text-slate-900 dark:text-white break-all'));
  row.appendChild(cell(badge(c.storage_type, 'blue')));
  row.appendChild(cell(formatBytes(max), 'card-3 whitespace-nowrap'));

  var used = el('div', 'flex flex-col items-end sm:items-start');
  used.appendChild(el('div', 'text-sm whitespace-nowrap', formatBytes(usage) + ' (' + percent + '%)'));
  var bar = el('div', 'mt-1 w-32 h-1.5 rounded-full bg-slate-200 dark:bg-slate-700 overflow-hidden');
  var fill = el('div', 'h-full rounded-full bg-gradient-to-r from-violet-500 to-fuchsia-500');
  fill.style.width = Math.max(0, Math.min(parseFloat(percent), 100)) + '%';
  bar.appendChild(fill);
  used.appendChild(bar);
  row.appendChild(cell(used, 'card-2'));

  row.appendChild(cell(c.snapshot_count));
  row.appendChild(cell(c.enabled ? badge('Enabled', 'emerald') : badge('Disabled', 'red')));
  // The newest stored snapshot: a client whose backups stopped shows here.
  row.appendChild(cell(c.last_backup ? localTime(c.last_backup) : 'Never', 'card-1'));
  row.appendChild(cell(clientVerification(c)));
  if (Number(c.damaged_snapshots) > 0) {
    markRow(row, 'damaged');
  }
  var id = { 'data-client-id': c.client_id };
  row.appendChild(cell(buttonRow([
    actionButton('Edit', 'fa-edit', 'amber', 'edit-client', id),
    actionButton('Retention', 'fa-clock-rotate-left', 'blue', 'show-retention', id),
    actionButton('Set Key', 'fa-key', 'purple', 'set-client-key', id),
    actionButton('Reset', 'fa-rotate', 'orange', 'reset-client-key', id),
    actionButton('Delete', 'fa-trash', 'red', 'delete-client', id),
  ]), 'card-actions'));
  return row;
}

// What the scheduled verification found of a client's snapshots: when its
// longest-unverified snapshot was last verified, and how many are damaged
// or were never verified.
function clientVerification(c) {
  if (!(Number(c.snapshot_count) > 0)) {
    return '-';
  }
  var box = el('div', 'flex flex-col items-end sm:items-start gap-1 min-w-0');
  if (c.oldest_verification) {
    var oldest = el('div', 'text-sm sm:whitespace-nowrap', 'Oldest verified ' + localTime(c.oldest_verification));
    oldest.title = 'The earliest last verification among its snapshots';
    box.appendChild(oldest);
  }
  var list = [];
  if (Number(c.damaged_snapshots) > 0) {
    list.push(badge(c.damaged_snapshots + ' damaged', 'red'));
  }
  if (Number(c.unverified_snapshots) > 0) {
    list.push(badge(c.unverified_snapshots + ' never verified', 'slate'));
  }
  if (list.length > 0) {
    box.appendChild(badges(list));
  }
  return box;
}

async function loadClients() {
  try {
    var clients = asList(await getJSON('/admin/clients'));
    fillTable('clients-table', clients.map(clientRow), 'No clients yet');
    var options = [new Option('All Clients', '')];
    clients.forEach(function (c) {
      options.push(new Option(String(c.client_id), String(c.client_id)));
    });
    // The chosen client stays chosen while it exists.
    var filter = field('snapshot-client-filter');
    var chosen = filter.value;
    filter.replaceChildren.apply(filter, options);
    var still = clients.some(function (c) {
      return String(c.client_id) === chosen;
    });
    filter.value = still ? chosen : '';
    if (!still) {
      resetDatasetFilter();
    }
  } catch (err) {
    console.error('Failed to load clients:', err);
  }
}

// ---- snapshots ----

// The codec a record's stream is stored with, as the record names it
// ("lz4", "zstd", "" for none); a record from before codecs were named is
// LZ4 when compressed.
var CODEC_LABELS = { lz4: 'LZ4', zstd: 'zstd', '': 'none', none: 'none' };

function codecOf(s) {
  if (typeof s.codec === 'string') {
    return s.codec;
  }
  return s.compressed === true ? 'lz4' : '';
}

function codecBadge(s) {
  var codec = codecOf(s);
  var label = Object.prototype.hasOwnProperty.call(CODEC_LABELS, codec) ? CODEC_LABELS[codec] : codec;
  return badge(label, label === 'none' ? 'slate' : 'purple');
}

// A last verification that found the stream damaged or missing.
function isDamaged(s) {
  return typeof s.verify_result === 'string' && s.verify_result !== 'ok';
}

// "Verified <time>", "Never verified", or "Damaged" with what the check found
// (in the tooltip, and below it where there is no pointer to hover with).
function verificationOf(s) {
  if (typeof s.verify_result !== 'string') {
    return badge('Never verified', 'slate');
  }
  if (s.verify_result === 'ok') {
    return el('span', 'text-sm sm:whitespace-nowrap text-emerald-700 dark:text-emerald-400',
      'Verified ' + localTime(s.verified_at));
  }
  var box = el('div', 'flex flex-col items-end sm:items-start gap-1 min-w-0');
  var mark = badge('Damaged', 'red');
  mark.title = s.verify_result + (s.verified_at ? ' (' + localTime(s.verified_at) + ')' : '');
  box.appendChild(mark);
  box.appendChild(document.createTextNode(' '));
  box.appendChild(el('div', 'text-xs text-red-700 dark:text-red-400 break-all', s.verify_result));
  return box;
}

function snapshotRow(s) {
  var row = el('tr', ROW_CLASS);
  row.appendChild(cell(s.client_id));
  row.appendChild(cell(s.snapshot_id, 'card-title font-semibold text-slate-900 dark:text-white break-all'));
  row.appendChild(cell(localTime(s.timestamp), 'card-1'));
  row.appendChild(cell(formatBytes(s.size_bytes), 'card-2 whitespace-nowrap'));
  var kinds = [s.incremental ? badge('Incremental', 'blue') : badge('Full', 'emerald'), codecBadge(s)];
  if (s.raw === true) {
    kinds.push(badge('raw', 'amber'));
  }
  row.appendChild(cell(badges(kinds)));
  row.appendChild(cell(s.restorable === false ? badge('No', 'red') : badge('Yes', 'emerald'), 'card-3'));
  row.appendChild(cell(verificationOf(s)));
  if (isDamaged(s)) {
    markRow(row, 'damaged');
  } else if (s.restorable === false) {
    markRow(row, 'unrestorable');
  }
  row.appendChild(cell(actionButton('Delete', 'fa-trash', 'red', 'delete-snapshot', {
    'data-client-id': s.client_id,
    'data-snapshot-id': s.snapshot_id,
  }), 'card-actions'));
  return row;
}

// The heading row of one chain: a full stream and the incrementals built on
// it restore together, so they are shown together. Records that do not
// restore (their full is gone, or a stream they need is damaged) have no
// chain and are shown together under their own heading.
function chainRow(group, columns) {
  var row = el('tr', 'bg-slate-50 dark:bg-slate-800/40 border-b border-slate-100 dark:border-slate-800');
  row.setAttribute('data-chain', group.chain === null ? '' : String(group.chain));
  var text = group.client + ' · ' + (group.chain === null ? 'not restorable' : 'chain ' + group.chain) +
    ' · ' + group.rows.length + (group.rows.length === 1 ? ' snapshot' : ' snapshots') +
    ' · ' + formatBytes(group.bytes);
  var td = cell(text, 'text-xs font-semibold uppercase tracking-wider text-slate-600 dark:text-slate-300');
  td.colSpan = columns;
  row.appendChild(td);
  return row;
}

// Groups of (client, chain) in the order of their newest snapshot; the rows
// of a group stay newest first, as the server lists them.
function groupByChain(snapshots) {
  var groups = [];
  var byKey = {};
  snapshots.forEach(function (s) {
    var chain = s.chain === undefined || s.chain === null ? null : s.chain;
    var key = JSON.stringify([s.client_id, chain]);
    if (!byKey[key]) {
      byKey[key] = { client: s.client_id, chain: chain, rows: [], bytes: 0 };
      groups.push(byKey[key]);
    }
    byKey[key].rows.push(s);
    byKey[key].bytes += Number(s.size_bytes) || 0;
  });
  return groups;
}

// The records shown so far, the cursor of the next page (null on the last)
// and the total the filter matches. `seq` tells a reply to an older
// request (the filter changed meanwhile) from the current one.
var SNAPSHOT_PAGE = 100;
var snapshotList = { rows: [], next: null, total: 0, seq: 0, loading: false };

function snapshotsUrl(cursor) {
  var params = new URLSearchParams();
  params.set('limit', String(SNAPSHOT_PAGE));
  var clientId = field('snapshot-client-filter').value;
  var dataset = field('snapshot-dataset-filter').value;
  if (clientId !== '') {
    params.set('client_id', clientId);
  }
  if (dataset !== '') {
    params.set('dataset', dataset);
  }
  if (cursor) {
    params.set('cursor', cursor);
  }
  return '/admin/snapshots?' + params.toString();
}

// One page: its rows, the next page's cursor and the total, from the
// reply's X-Next-Cursor and X-Total-Count.
async function getPage(url) {
  var response = await fetch(url, { headers: { Accept: 'application/json' } });
  if (!response.ok) {
    throw new Error('HTTP ' + response.status + ': ' + (await response.text()).trim());
  }
  var rows = asList(await response.json());
  return {
    rows: rows,
    next: response.headers.get('X-Next-Cursor'),
    total: Number(response.headers.get('X-Total-Count') || rows.length),
  };
}

function renderSnapshots() {
  var columns = headingsOf(field('snapshots-table')).length;
  var rows = [];
  groupByChain(snapshotList.rows).forEach(function (group) {
    rows.push(chainRow(group, columns));
    group.rows.forEach(function (s) {
      rows.push(snapshotRow(s));
    });
  });
  fillTable('snapshots-table', rows, 'No snapshots yet');
  var shown = snapshotList.rows.length;
  field('snapshots-count').textContent = shown === 0 ? '' :
    'Showing ' + shown + ' of ' + snapshotList.total + (snapshotList.total === 1 ? ' snapshot' : ' snapshots');
  field('snapshots-more').classList.toggle('hidden', !snapshotList.next);
}

// The first page for the filter as it stands.
async function loadSnapshots() {
  var seq = ++snapshotList.seq;
  try {
    var page = await getPage(snapshotsUrl(null));
    if (seq !== snapshotList.seq) {
      return;
    }
    snapshotList.rows = page.rows;
    snapshotList.next = page.next;
    snapshotList.total = page.total;
    renderSnapshots();
  } catch (err) {
    console.error('Failed to load snapshots:', err);
  }
}

// The next page, below the last row shown.
async function loadMoreSnapshots() {
  if (!snapshotList.next || snapshotList.loading) {
    return;
  }
  var seq = snapshotList.seq;
  snapshotList.loading = true;
  try {
    var page = await getPage(snapshotsUrl(snapshotList.next));
    if (seq !== snapshotList.seq) {
      return;
    }
    snapshotList.rows = snapshotList.rows.concat(page.rows);
    snapshotList.next = page.next;
    snapshotList.total = page.total;
    renderSnapshots();
  } catch (err) {
    console.error('Failed to load more snapshots:', err);
  } finally {
    snapshotList.loading = false;
  }
}

function resetDatasetFilter() {
  var select = field('snapshot-dataset-filter');
  select.replaceChildren(new Option('All Datasets', ''));
  select.value = '';
  select.classList.add('hidden');
}

// The chosen client's datasets, from its figures.
async function loadDatasets(clientId) {
  resetDatasetFilter();
  if (clientId === '') {
    return;
  }
  try {
    var data = await getJSON('/admin/client?client_id=' + encodeURIComponent(clientId));
    if (field('snapshot-client-filter').value !== clientId) {
      return;
    }
    var options = [new Option('All Datasets', '')];
    (Array.isArray(data.datasets) ? data.datasets : []).forEach(function (d) {
      options.push(new Option(String(d.dataset), String(d.dataset)));
    });
    var select = field('snapshot-dataset-filter');
    select.replaceChildren.apply(select, options);
    select.value = '';
    // One dataset leaves nothing to choose.
    select.classList.toggle('hidden', options.length < 3);
  } catch (err) {
    console.error('Failed to load datasets:', err);
  }
}

// ---- administrators ----

function adminRow(a) {
  var row = el('tr', ROW_CLASS);
  row.appendChild(cell(a.id, 'text-slate-500 dark:text-slate-400'));
  row.appendChild(cell(a.username, 'card-title font-semibold text-slate-900 dark:text-white break-all'));
  row.appendChild(cell(badge(a.role, 'blue')));
  row.appendChild(cell(new Date(a.created_at).toLocaleDateString()));
  row.appendChild(cell(buttonRow([
    actionButton('Change Password', 'fa-key', 'amber', 'change-admin-password', {
      'data-admin-id': a.id,
      'data-admin-username': a.username,
    }),
    actionButton('Delete', 'fa-trash', 'red', 'delete-admin', { 'data-admin-id': a.id }),
  ]), 'card-actions'));
  return row;
}

async function loadAdmins() {
  try {
    fillTable('admins-table', asList(await getJSON('/admin/admins')).map(adminRow));
  } catch (err) {
    console.error('Failed to load admins:', err);
  }
}

// ---- views ----

// Each tab: its pane (id) and what to load when it is shown. The clients
// view is loaded with the page.
var VIEWS = {
  clients: { pane: 'clients-tab', load: null },
  snapshots: { pane: 'snapshots-tab', load: loadSnapshots },
  admins: { pane: 'admins-tab', load: loadAdmins },
};

// The two state class sets of a tab button, exactly as the server renders them.
var TAB_ACTIVE_CLASSES = 'bg-gradient-to-r from-violet-600 to-fuchsia-600 text-white shadow-lg shadow-violet-500/30';
var TAB_INACTIVE_CLASSES = 'bg-slate-100 dark:bg-slate-800/60 text-slate-600 dark:text-slate-400 border border-slate-200 dark:border-slate-700 hover:bg-slate-200 dark:hover:bg-slate-700 hover:text-slate-900 dark:hover:text-white';

function showTab(tab) {
  var active = TAB_ACTIVE_CLASSES.split(' ');
  var inactive = TAB_INACTIVE_CLASSES.split(' ');
  document.querySelectorAll('[data-tab]').forEach(function (button) {
    var on = button.getAttribute('data-tab') === tab;
    button.classList.remove.apply(button.classList, on ? inactive : active);
    button.classList.add.apply(button.classList, on ? active : inactive);
  });
  Object.keys(VIEWS).forEach(function (name) {
    field(VIEWS[name].pane).classList.toggle('hidden', name !== tab);
  });
  var view = VIEWS[tab];
  if (view && view.load) {
    view.load();
  }
}

// ---- dialogs ----

function showModal(id) {
  var modal = field(id);
  if (modal) {
    modal.classList.remove('hidden');
    modal.classList.add('flex');
  }
}

function closeModal(id) {
  var modal = field(id);
  if (modal) {
    modal.classList.add('hidden');
    modal.classList.remove('flex');
  }
}

// The add dialog's dataset field is required while the chosen storage kind
// needs one (the server marks those options data-needs-dataset). The edit
// dialog's may stay empty: the server then keeps the stored dataset.
function syncDatasetRequired(prefix) {
  var option = field(prefix + 'storage').selectedOptions[0];
  field(prefix + 'dataset').required = !!option && option.hasAttribute('data-needs-dataset');
}

async function editClient(clientId) {
  var client;
  try {
    var response = await fetch('/admin/client?client_id=' + encodeURIComponent(clientId));
    var data = await response.json();
    client = data.client;
    if (!client || typeof client !== 'object') {
      throw new Error('no client in reply');
    }
  } catch (err) {
    alert('Failed to load client data');
    return;
  }
  field('edit-client-id').value = client.client_id;
  field('edit-client-apikey').value = '';
  field('edit-client-storage').value = client.storage_type;
  field('edit-client-dataset').value = client.dataset || '';
  setQuotaFields('edit-client-', client.max_size_bytes);
  field('edit-client-enabled').checked = client.enabled === true;
  var policy = client.rotation_policy;
  POLICY_FIELDS.forEach(function (name) {
    field('edit-client-' + name).value = policy ? (policy['keep_' + name] || 0) : '';
  });
  // A floor of 0 is none: the server's applies.
  var floor = Number(client.min_retention_seconds) > 0 ? client.min_retention_seconds : null;
  setDurationFields('edit-client-floor', floor);
  // Emptied, a floor the client had is cleared.
  field('edit-client-floor').toggleAttribute('data-had-floor', floor !== null);
  field('edit-client-preview').replaceChildren();
  showModal('edit-client-modal');
  runEditPreview();
}

// ---- the retention preview ----

// The policy's keep counts, as the dialogs name their fields.
var POLICY_FIELDS = ['last', 'hourly', 'daily', 'weekly', 'monthly'];

// One line of the preview's lists.
function previewItem(kind, entry, parts) {
  var li = el('li', 'px-3 py-1.5 break-words');
  li.setAttribute('data-preview-' + kind, '');
  li.setAttribute('data-snapshot-id', String(entry.snapshot_id));
  li.appendChild(el('span', 'font-medium text-slate-900 dark:text-white break-all', entry.snapshot_id));
  parts.forEach(function (p) {
    li.appendChild(document.createTextNode(' · ' + p));
  });
  return li;
}

function previewList(title, items, tone) {
  var box = el('div', 'mt-3');
  box.appendChild(el('div', 'text-xs font-semibold uppercase tracking-wider text-slate-500 dark:text-slate-400 mb-1', title));
  var list = el('ul', 'max-h-48 overflow-y-auto rounded-lg border divide-y ' + tone);
  items.forEach(function (li) {
    list.appendChild(li);
  });
  box.appendChild(list);
  return box;
}

function ruleText(rules) {
  return (Array.isArray(rules) ? rules : []).join(', ');
}

// What the server's plan says the next rotation does, into `panel`.
function renderPreview(panel, p) {
  var parts = [];
  var n = p.deletions.length;
  var summary = el('p', 'font-semibold text-slate-900 dark:text-white', n === 0 ?
    'The next rotation deletes nothing.' :
    'The next rotation deletes ' + n + (n === 1 ? ' snapshot' : ' snapshots') + ', freeing ' + formatBytes(p.freed_bytes) + '.');
  summary.setAttribute('data-preview-summary', '');
  parts.push(summary);
  parts.push(el('p', 'mt-1 text-slate-600 dark:text-slate-300', p.policy_applies ?
    'The policy keeps ' + p.kept.length + (p.kept.length === 1 ? ' restore point.' : ' restore points.') :
    'No policy: retention is the quota alone.'));
  parts.push(el('p', 'mt-1 text-slate-600 dark:text-slate-300',
    'Usage ' + formatBytes(p.usage) + ' of a ' + formatBytes(p.quota) + ' quota; ' + formatBytes(p.usage_after) +
    ' after this rotation. Nothing younger than ' + formatDuration(p.floor_seconds) + ' is deleted.'));
  if (p.conflicts.length > 0) {
    var conflict = el('p', 'mt-2 p-2 rounded-lg bg-amber-50 dark:bg-amber-500/10 text-amber-800 dark:text-amber-300',
      'The quota deletes ' + p.conflicts.length + (p.conflicts.length === 1 ? ' restore point' : ' restore points') +
      ' the policy keeps: ' + p.conflicts.map(function (c) {
        return c.snapshot_id + ' (' + ruleText(c.rules) + ')';
      }).join(', ') + '.');
    conflict.setAttribute('data-preview-conflicts', '');
    parts.push(conflict);
  }
  if (p.later_deletions > 0) {
    var later = el('p', 'mt-2 text-slate-600 dark:text-slate-300', p.later_deletions + ' more ' +
      (p.later_deletions === 1 ? 'deletion' : 'deletions') + ' (' + formatBytes(p.later_bytes) + ') follow in later passes.');
    later.setAttribute('data-preview-later', '');
    parts.push(later);
  }
  if (p.over_quota > 0) {
    var over = el('p', 'mt-2 p-2 rounded-lg bg-red-50 dark:bg-red-500/10 text-red-700 dark:text-red-300',
      'Stays ' + formatBytes(p.over_quota) + ' over the quota: held by the retention floor or the newest chain.');
    over.setAttribute('data-preview-over-quota', '');
    parts.push(over);
  }
  if (n > 0) {
    parts.push(previewList('Deleted next', p.deletions.map(function (d) {
      return previewItem('deletion', d, [localTime(d.timestamp), formatBytes(d.bytes), d.reason]);
    }), 'border-red-200 dark:border-red-500/30 divide-red-100 dark:divide-red-500/20'));
  }
  if (p.kept.length > 0) {
    parts.push(previewList('Kept', p.kept.map(function (k) {
      return previewItem('kept', k, [localTime(k.timestamp), ruleText(k.rules)]);
    }), 'border-slate-200 dark:border-slate-700 divide-slate-100 dark:divide-slate-800'));
  }
  panel.replaceChildren.apply(panel, parts);
}

function previewFailed(panel, err) {
  panel.replaceChildren(el('p', 'text-red-600 dark:text-red-400', 'Preview failed: ' + err.message));
}

async function fetchPreview(clientId, proposal) {
  var url = '/admin/clients/' + encodeURIComponent(clientId) + '/retention-preview';
  var response = await fetch(url, proposal ? postJSON(proposal) : { headers: { Accept: 'application/json' } });
  if (!response.ok) {
    throw new Error((await response.text()).trim() || 'HTTP ' + response.status);
  }
  return response.json();
}

// The Edit dialog's preview follows its fields: each change asks again
// (shortly after the typing stops); only the newest answer is drawn.
var editPreview = { timer: null, seq: 0 };

function scheduleEditPreview() {
  clearTimeout(editPreview.timer);
  editPreview.timer = setTimeout(runEditPreview, 250);
}

async function runEditPreview() {
  clearTimeout(editPreview.timer);
  var seq = ++editPreview.seq;
  var panel = field('edit-client-preview');
  panel.setAttribute('data-state', 'loading');
  var record = clientRecord('edit-client-', field('edit-client-id').value);
  var proposal = {
    rotation_policy: record.rotation_policy,
    min_retention_seconds: record.min_retention_seconds,
    max_size_bytes: record.max_size_bytes,
  };
  try {
    var preview = await fetchPreview(record.client_id, proposal);
    if (seq !== editPreview.seq) {
      return;
    }
    renderPreview(panel, preview);
  } catch (err) {
    if (seq !== editPreview.seq) {
      return;
    }
    previewFailed(panel, err);
  }
  panel.setAttribute('data-state', 'ready');
}

// The per-client view: the saved settings' preview.
async function showRetention(clientId) {
  var panel = field('retention-content');
  field('retention-client').textContent = clientId;
  panel.replaceChildren(el('p', 'text-slate-500 dark:text-slate-400', 'Loading...'));
  panel.setAttribute('data-state', 'loading');
  showModal('retention-modal');
  try {
    renderPreview(panel, await fetchPreview(clientId, null));
  } catch (err) {
    previewFailed(panel, err);
  }
  panel.setAttribute('data-state', 'ready');
}

function showChangePassword(adminId, username) {
  field('change-password-admin-id').value = adminId;
  field('change-password-username').value = username;
  field('change-password-new').value = '';
  field('change-password-confirm').value = '';
  showModal('change-password-modal');
}

function showClientChangePassword(clientId) {
  field('client-password-client-id').value = clientId;
  field('client-password-client-name').value = clientId;
  field('client-password-new').value = '';
  field('client-password-confirm').value = '';
  showModal('client-password-modal');
}

// ---- generated keys ----

// 32 random bytes as hex, the form of the keys the server itself generates.
function randomKey() {
  var bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.prototype.map.call(bytes, function (b) {
    return (b < 16 ? '0' : '') + b.toString(16);
  }).join('');
}

// The generated key is shown in full once, in the panel below its field,
// until the field changes, the client is created or the form is reset.
function showKeyOnce(key) {
  field('new-client-key-value').textContent = key;
  field('new-client-key-once').querySelector('[data-copy-label]').textContent = 'Copy';
  field('new-client-key-once').classList.remove('hidden');
}

function hideKeyOnce() {
  field('new-client-key-value').textContent = '';
  field('new-client-key-once').classList.add('hidden');
}

function generateKey(fieldId) {
  var key = randomKey();
  field(fieldId).value = key;
  showKeyOnce(key);
}

// The clipboard API needs a secure context (HTTPS or this machine); over
// plain HTTP from elsewhere the browser's copy command does it.
async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (err) {
      // fall through to the copy command
    }
  }
  var area = el('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  var copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (err) {
    copied = false;
  }
  area.remove();
  return copied;
}

async function copyKey(fieldId, button) {
  var copied = await copyText(field(fieldId).value);
  button.querySelector('[data-copy-label]').textContent = copied ? 'Copied' : 'Copy failed: select the key above';
}

// ---- row actions ----

function deleteClient(clientId) {
  if (!confirm('Are you sure you want to delete client "' + clientId + '"? This will also delete all snapshots.')) {
    return;
  }
  sendAction('/admin/client/delete?client_id=' + encodeURIComponent(clientId), { method: 'POST' },
    'Failed to delete client', function () {
      loadClients();
      loadStats();
    });
}

function deleteSnapshot(clientId, snapshotId) {
  if (!confirm('Are you sure you want to delete snapshot "' + snapshotId + '"?')) {
    return;
  }
  sendSnapshotDelete(clientId, snapshotId, false);
}

// Without `confirmed`, a delete that other snapshots are restored through
// is refused with their list: the second question names them.
function sendSnapshotDelete(clientId, snapshotId, confirmed) {
  sendAction('/admin/snapshot/delete?client_id=' + encodeURIComponent(clientId) +
    '&snapshot_id=' + encodeURIComponent(snapshotId) + (confirmed ? '&confirm=true' : ''), { method: 'POST' },
  'Failed to delete snapshot', function () {
    closeModal('confirm-delete-modal');
    loadSnapshots();
    loadStats();
    loadClients();
  }, function (refusal) {
    if (confirmed || refusal.confirm_required !== true || !Array.isArray(refusal.unrestorable)) {
      return false;
    }
    showConfirmDelete(clientId, snapshotId, refusal.unrestorable);
    return true;
  });
}

function showConfirmDelete(clientId, snapshotId, unrestorable) {
  var n = unrestorable.length;
  field('confirm-delete-text').textContent = 'Deleting "' + snapshotId + '" makes ' +
    (n === 1 ? 'this snapshot' : 'these ' + n + ' snapshots') + ' of client "' + clientId + '" unrestorable:';
  var list = field('confirm-delete-list');
  list.replaceChildren.apply(list, unrestorable.map(function (s) {
    var li = el('li', 'px-3 py-1.5 break-words');
    li.setAttribute('data-snapshot-id', String(s.snapshot_id));
    li.appendChild(el('span', 'font-medium text-red-800 dark:text-red-300 break-all', s.snapshot_id));
    li.appendChild(document.createTextNode(' · ' + s.dataset_name + ' · ' + localTime(s.timestamp)));
    return li;
  }));
  var button = field('confirm-delete-button');
  button.setAttribute('data-client-id', clientId);
  button.setAttribute('data-snapshot-id', snapshotId);
  showModal('confirm-delete-modal');
}

function deleteAdmin(adminId) {
  if (!confirm('Are you sure you want to delete this admin?')) {
    return;
  }
  sendAction('/admin/admin/delete?id=' + encodeURIComponent(String(adminId)), { method: 'POST' },
    'Failed to delete admin', function () {
      loadAdmins();
    });
}

function resetClientPassword(clientId) {
  if (!confirm('Are you sure you want to reset the API key for "' + clientId + '"? A new random key will be generated.')) {
    return;
  }
  sendAction('/admin/client/reset-password?client_id=' + encodeURIComponent(clientId), { method: 'POST' },
    'Failed to reset API key', function (data) {
      alert('New API key for ' + clientId + ': ' + data.api_key +
        '\n\nPlease save this key as it will not be shown again.');
    });
}

// data-action name -> what it does with the clicked element's attributes
// (`attr(name)` reads one, '' when absent). Actions missing an attribute
// they need do nothing.
var ACTIONS = {
  'show-modal': function (attr) {
    if (attr('data-modal')) showModal(attr('data-modal'));
  },
  'generate-key': function (attr) {
    if (attr('data-key-field')) generateKey(attr('data-key-field'));
  },
  'copy-key': function (attr, source) {
    if (attr('data-key-field')) copyKey(attr('data-key-field'), source);
  },
  'edit-client': function (attr) {
    if (attr('data-client-id')) editClient(attr('data-client-id'));
  },
  'set-client-key': function (attr) {
    if (attr('data-client-id')) showClientChangePassword(attr('data-client-id'));
  },
  'reset-client-key': function (attr) {
    if (attr('data-client-id')) resetClientPassword(attr('data-client-id'));
  },
  'delete-client': function (attr) {
    if (attr('data-client-id')) deleteClient(attr('data-client-id'));
  },
  'delete-snapshot': function (attr) {
    if (attr('data-client-id') && attr('data-snapshot-id')) {
      deleteSnapshot(attr('data-client-id'), attr('data-snapshot-id'));
    }
  },
  'confirm-delete': function (attr) {
    if (attr('data-client-id') && attr('data-snapshot-id')) {
      sendSnapshotDelete(attr('data-client-id'), attr('data-snapshot-id'), true);
    }
  },
  'show-retention': function (attr) {
    if (attr('data-client-id')) showRetention(attr('data-client-id'));
  },
  'load-more-snapshots': function () {
    loadMoreSnapshots();
  },
  'change-admin-password': function (attr) {
    if (attr('data-admin-id') && attr('data-admin-username')) {
      showChangePassword(attr('data-admin-id'), attr('data-admin-username'));
    }
  },
  'delete-admin': function (attr) {
    if (attr('data-admin-id')) deleteAdmin(parseInt(attr('data-admin-id'), 10));
  },
};

// ---- dialog forms ----

// The client record of the add and edit forms. An empty floor is none (the
// server's); in the Edit dialog it clears a floor the client had (0).
function clientRecord(prefix, clientId) {
  var policy = {};
  POLICY_FIELDS.forEach(function (name) {
    policy['keep_' + name] = wholeNumber(field(prefix + name).value);
  });
  var floor = durationSeconds(prefix + 'floor');
  if (floor === null && field(prefix + 'floor').hasAttribute('data-had-floor')) {
    floor = 0;
  }
  return {
    client_id: clientId,
    api_key: field(prefix + 'apikey').value,
    storage_type: field(prefix + 'storage').value,
    dataset: field(prefix + 'dataset').value,
    max_size_bytes: quotaBytes(prefix),
    enabled: field(prefix + 'enabled').checked,
    rotation_policy: policy,
    min_retention_seconds: floor,
  };
}

function submitAddClient(form) {
  var record = clientRecord('new-client-', field('new-client-id').value);
  sendAction('/admin/client/create', postJSON(record), 'Failed to create client', function () {
    closeModal('add-client-modal');
    form.reset();
    hideKeyOnce();
    syncDatasetRequired('new-client-');
    loadClients();
    loadStats();
  });
}

function submitEditClient() {
  var record = clientRecord('edit-client-', field('edit-client-id').value);
  sendAction('/admin/client/update', postJSON(record), 'Failed to update client', function () {
    closeModal('edit-client-modal');
    loadClients();
    loadStats();
  });
}

function submitAddAdmin(form) {
  var body = {
    username: field('new-admin-username').value,
    password: field('new-admin-password').value,
    role: field('new-admin-role').value,
  };
  sendAction('/admin/admin/create', postJSON(body), 'Failed to create admin', function () {
    closeModal('add-admin-modal');
    form.reset();
    loadAdmins();
  });
}

function submitChangePassword() {
  var adminId = field('change-password-admin-id').value;
  var password = field('change-password-new').value;
  if (password !== field('change-password-confirm').value) {
    alert('Passwords do not match');
    return;
  }
  sendAction('/admin/admin/password', postJSON({ id: parseInt(adminId, 10), password: password }),
    'Failed to change password', function () {
      closeModal('change-password-modal');
    });
}

function submitClientPassword() {
  var clientId = field('client-password-client-id').value;
  var key = field('client-password-new').value;
  if (key !== field('client-password-confirm').value) {
    alert('API keys do not match');
    return;
  }
  sendAction('/admin/client/set-password', postJSON({ client_id: clientId, new_api_key: key }),
    'Failed to set API key', function () {
      closeModal('client-password-modal');
    });
}

// form id -> submit handler (the browser checks required fields first).
var FORMS = {
  'add-client-form': submitAddClient,
  'edit-client-form': submitEditClient,
  'add-admin-form': submitAddAdmin,
  'change-password-form': submitChangePassword,
  'client-password-form': submitClientPassword,
};

// ---- event wiring ----

function dispatchClick(event) {
  var target = event.target;
  if (!(target instanceof Element)) {
    return;
  }
  var tab = target.closest('[data-tab]');
  if (tab) {
    showTab(tab.getAttribute('data-tab'));
    return;
  }
  var closeButton = target.closest('.modal-close');
  if (closeButton) {
    var modalId = closeButton.getAttribute('data-modal-id');
    if (modalId) {
      closeModal(modalId);
    }
    return;
  }
  // A click on a dialog's backdrop (outside its panel) closes it.
  if (target.classList.contains('fixed') && target.hasAttribute('data-modal-id')) {
    closeModal(target.id);
    return;
  }
  var source = target.closest('[data-action]');
  if (!source) {
    return;
  }
  var action = ACTIONS[source.getAttribute('data-action')];
  if (action) {
    action(function (name) {
      return source.getAttribute(name) || '';
    }, source);
  }
}

document.addEventListener('click', dispatchClick);
// The Edit dialog's fields that change what its preview shows.
var PREVIEWED_FIELDS = POLICY_FIELDS.concat(['floor', 'floor-unit', 'quota', 'quota-unit']).map(function (name) {
  return 'edit-client-' + name;
});

document.addEventListener('change', function (event) {
  var id = event.target && event.target.id;
  if (id === 'snapshot-client-filter') {
    loadDatasets(event.target.value);
    loadSnapshots();
  } else if (id === 'snapshot-dataset-filter') {
    loadSnapshots();
  } else if (id === 'new-client-storage') {
    syncDatasetRequired('new-client-');
  } else if (PREVIEWED_FIELDS.indexOf(id) >= 0) {
    scheduleEditPreview();
  }
});
// A key typed over a generated one is the administrator's own: the panel
// showing the generated key goes.
document.addEventListener('input', function (event) {
  if (event.target && event.target.id === 'new-client-apikey' &&
      event.target.value !== field('new-client-key-value').textContent) {
    hideKeyOnce();
  }
  if (event.target && PREVIEWED_FIELDS.indexOf(event.target.id) >= 0) {
    scheduleEditPreview();
  }
});

Object.keys(FORMS).forEach(function (id) {
  var form = field(id);
  if (form) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      FORMS[id](form);
    });
  }
});

syncDatasetRequired('new-client-');
checkAuth();
loadStats();
loadClients();

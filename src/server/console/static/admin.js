// The dashboard: fills the statistics and the three tables from the
// administration API, switches tabs, opens and closes the dialogs and carries
// out the row actions and the dialog forms.
//
// Every value taken from a reply is put into the page as text (textContent,
// setAttribute, new Option), never parsed as markup.
'use strict';

var GB = 1024 * 1024 * 1024;

// The two state class sets of a tab button, exactly as the server renders them.
var TAB_ACTIVE_CLASSES = 'bg-gradient-to-r from-violet-600 to-fuchsia-600 text-white shadow-lg shadow-violet-500/30';
var TAB_INACTIVE_CLASSES = 'bg-slate-100 dark:bg-slate-800/60 text-slate-600 dark:text-slate-400 border border-slate-200 dark:border-slate-700 hover:bg-slate-200 dark:hover:bg-slate-700 hover:text-slate-900 dark:hover:text-white';

var BADGE_BASE = 'inline-flex items-center px-2.5 py-0.5 rounded-full text-xs font-medium';
var BADGE_COLORS = {
  blue: 'bg-blue-100 text-blue-700 dark:bg-blue-500/20 dark:text-blue-300',
  emerald: 'bg-emerald-100 text-emerald-700 dark:bg-emerald-500/20 dark:text-emerald-300',
  red: 'bg-red-100 text-red-700 dark:bg-red-500/20 dark:text-red-300',
  purple: 'bg-purple-100 text-purple-700 dark:bg-purple-500/20 dark:text-purple-300',
};
var BUTTON_BASE = 'inline-flex items-center gap-1.5 px-3 py-1.5 rounded-lg text-xs font-medium text-white shadow-sm hover:opacity-90 transition-all duration-200';
var GRADIENTS = {
  amber: 'bg-gradient-to-r from-amber-500 to-orange-500',
  purple: 'bg-gradient-to-r from-purple-500 to-violet-600',
  orange: 'bg-gradient-to-r from-orange-500 to-amber-500',
  red: 'bg-gradient-to-r from-red-500 to-rose-600',
};
var ROW_CLASS = 'border-b border-slate-100 dark:border-slate-800 hover:bg-slate-50 dark:hover:bg-slate-800/40 transition-colors';
var CELL_CLASS = 'px-4 py-3';
var PANES = ['clients-tab', 'snapshots-tab', 'admins-tab'];

// ---- small DOM helpers ----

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
  var box = el('div', 'flex flex-wrap items-center gap-2 min-w-[10rem]');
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

function gigabytes(bytes, digits) {
  return (Number(bytes) / GB).toFixed(digits);
}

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
// the reply's message or the action's own failure text.
async function sendAction(url, options, failureText, onSuccess) {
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

// ---- loaders ----

function statsCard(title, value, iconName) {
  var card = el('div', 'group relative overflow-hidden rounded-2xl p-6 bg-white dark:bg-slate-900/60 border border-slate-200 dark:border-slate-800 hover:border-violet-400 dark:hover:border-violet-500/60 shadow-sm backdrop-blur transition-all duration-300');
  card.appendChild(el('div', 'absolute inset-0 bg-gradient-to-br from-violet-500/5 to-fuchsia-500/5 pointer-events-none'));
  var top = el('div', 'relative flex items-center justify-between mb-4');
  top.appendChild(el('span', 'text-sm font-medium text-slate-500 dark:text-slate-400', title));
  var tile = el('div', 'w-10 h-10 rounded-xl bg-violet-100 dark:bg-violet-500/20 flex items-center justify-center');
  tile.appendChild(icon(iconName, 'text-violet-600 dark:text-violet-400'));
  top.appendChild(tile);
  card.appendChild(top);
  card.appendChild(el('div', 'relative text-3xl font-bold text-slate-900 dark:text-white', value));
  return card;
}

async function loadStats() {
  try {
    var stats = await getJSON('/admin/stats');
    var cards = [
      statsCard('Clients', stats.client_count, 'fa-users'),
      statsCard('Total Snapshots', stats.total_snapshots, 'fa-camera'),
      statsCard('Total Storage', Number(stats.total_storage_gb).toFixed(2) + ' GB', 'fa-hard-drive'),
    ];
    field('stats-grid').replaceChildren.apply(field('stats-grid'), cards);
  } catch (err) {
    console.error('Failed to load stats:', err);
  }
}

function clientRow(c) {
  var max = Number(c.max_size_bytes);
  var usage = Number(c.current_usage);
  var percent = max > 0 ? (usage / max * 100).toFixed(1) : '0';
  var row = el('tr', ROW_CLASS);
  row.appendChild(cell(c.client_id, 'font-semibold text-slate-900 dark:text-white'));
  row.appendChild(cell(badge(c.storage_type, 'blue')));
  // A whole number; String() of a rounded -0 is "0", toFixed would show "-0".
  row.appendChild(cell(String(Math.round(Number(max) / GB)) + ' GB'));

  var used = el('div');
  used.appendChild(el('div', 'text-sm', gigabytes(usage, 2) + ' GB (' + percent + '%)'));
  var bar = el('div', 'mt-1 w-32 h-1.5 rounded-full bg-slate-200 dark:bg-slate-700 overflow-hidden');
  var fill = el('div', 'h-full rounded-full bg-gradient-to-r from-violet-500 to-fuchsia-500');
  fill.style.width = Math.max(0, Math.min(parseFloat(percent), 100)) + '%';
  bar.appendChild(fill);
  used.appendChild(bar);
  row.appendChild(cell(used));

  row.appendChild(cell(c.snapshot_count));
  row.appendChild(cell(c.enabled ? badge('Enabled', 'emerald') : badge('Disabled', 'red')));
  // The newest stored snapshot: a client whose backups stopped shows here.
  row.appendChild(cell(c.last_backup ? new Date(c.last_backup).toLocaleString() : 'Never'));
  var id = { 'data-client-id': c.client_id };
  row.appendChild(cell(buttonRow([
    actionButton('Edit', 'fa-edit', 'amber', 'edit-client', id),
    actionButton('Set Key', 'fa-key', 'purple', 'set-client-key', id),
    actionButton('Reset', 'fa-rotate', 'orange', 'reset-client-key', id),
    actionButton('Delete', 'fa-trash', 'red', 'delete-client', id),
  ])));
  return row;
}

async function loadClients() {
  try {
    var clients = asList(await getJSON('/admin/clients'));
    var rows = clients.map(clientRow);
    if (rows.length === 0) {
      rows.push(emptyRow(8, 'No clients yet'));
    }
    var options = [new Option('All Clients', '')];
    clients.forEach(function (c) {
      options.push(new Option(String(c.client_id), String(c.client_id)));
    });
    var body = field('clients-table');
    body.replaceChildren.apply(body, rows);
    var filter = field('snapshot-client-filter');
    filter.replaceChildren.apply(filter, options);
    filter.value = '';
  } catch (err) {
    console.error('Failed to load clients:', err);
  }
}

// Sizes in the unit that keeps them readable: 3.5 MB, not "0.00 GB".
function humanSize(bytes) {
  var b = Number(bytes);
  if (!isFinite(b) || b < 0) {
    return '-';
  }
  if (b < 1024) {
    return String(Math.round(b)) + ' B';
  }
  if (b < 1024 * 1024) {
    return (b / 1024).toFixed(1) + ' KB';
  }
  if (b < GB) {
    return (b / (1024 * 1024)).toFixed(1) + ' MB';
  }
  return (b / GB).toFixed(2) + ' GB';
}

// A table body with nothing to show says so in one full-width row.
function emptyRow(columns, text) {
  var row = el('tr');
  row.setAttribute('data-empty', '');
  var td = cell(text, 'text-center text-slate-500 dark:text-slate-400');
  td.colSpan = columns;
  row.appendChild(td);
  return row;
}

var SNAPSHOT_COLUMNS = 7;

function snapshotRow(s) {
  var row = el('tr', ROW_CLASS);
  row.appendChild(cell(s.client_id));
  row.appendChild(cell(s.snapshot_id, 'font-semibold text-slate-900 dark:text-white break-all'));
  row.appendChild(cell(new Date(s.timestamp).toLocaleString()));
  row.appendChild(cell(humanSize(s.size_bytes), 'whitespace-nowrap'));
  var type = el('div');
  type.appendChild(s.incremental ? badge('Incremental', 'blue') : badge('Full', 'emerald'));
  if (s.compressed === true) {
    type.appendChild(document.createTextNode(' '));
    type.appendChild(badge('LZ4', 'purple'));
  }
  row.appendChild(cell(type));
  row.appendChild(cell(s.restorable === false ? badge('No', 'red') : badge('Yes', 'emerald')));
  row.appendChild(cell(actionButton('Delete', 'fa-trash', 'red', 'delete-snapshot', {
    'data-client-id': s.client_id,
    'data-snapshot-id': s.snapshot_id,
  })));
  return row;
}

// The heading row of one chain: a full stream and the incrementals built on
// it restore together, so they are shown together.
function chainRow(group) {
  var row = el('tr', 'bg-slate-50 dark:bg-slate-800/40');
  row.setAttribute('data-chain', group.chain === null ? '' : String(group.chain));
  var text = group.client + ' · ' + (group.chain === null ? 'no full stream held' : 'chain ' + group.chain) +
    ' · ' + group.rows.length + (group.rows.length === 1 ? ' snapshot' : ' snapshots') +
    ' · ' + humanSize(group.bytes);
  var td = cell(text, 'text-xs font-semibold uppercase tracking-wider text-slate-600 dark:text-slate-300');
  td.colSpan = SNAPSHOT_COLUMNS;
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

async function loadSnapshots() {
  try {
    var clientId = field('snapshot-client-filter').value;
    var url = '/admin/snapshots';
    if (clientId !== '') {
      url += '?client_id=' + encodeURIComponent(clientId);
    }
    var rows = [];
    groupByChain(asList(await getJSON(url))).forEach(function (group) {
      rows.push(chainRow(group));
      group.rows.forEach(function (s) {
        rows.push(snapshotRow(s));
      });
    });
    if (rows.length === 0) {
      rows.push(emptyRow(SNAPSHOT_COLUMNS, 'No snapshots yet'));
    }
    var body = field('snapshots-table');
    body.replaceChildren.apply(body, rows);
  } catch (err) {
    console.error('Failed to load snapshots:', err);
  }
}

function adminRow(a) {
  var row = el('tr', ROW_CLASS);
  row.appendChild(cell(a.id, 'text-slate-500 dark:text-slate-400'));
  row.appendChild(cell(a.username, 'font-semibold text-slate-900 dark:text-white'));
  row.appendChild(cell(badge(a.role, 'blue')));
  row.appendChild(cell(new Date(a.created_at).toLocaleDateString()));
  row.appendChild(cell(buttonRow([
    actionButton('Change Password', 'fa-key', 'amber', 'change-admin-password', {
      'data-admin-id': a.id,
      'data-admin-username': a.username,
    }),
    actionButton('Delete', 'fa-trash', 'red', 'delete-admin', { 'data-admin-id': a.id }),
  ])));
  return row;
}

async function loadAdmins() {
  try {
    var rows = asList(await getJSON('/admin/admins')).map(adminRow);
    var body = field('admins-table');
    body.replaceChildren.apply(body, rows);
  } catch (err) {
    console.error('Failed to load admins:', err);
  }
}

// ---- tabs and dialogs ----

function showTab(tab) {
  var active = TAB_ACTIVE_CLASSES.split(' ');
  var inactive = TAB_INACTIVE_CLASSES.split(' ');
  document.querySelectorAll('[data-tab]').forEach(function (button) {
    button.classList.remove.apply(button.classList, active);
    button.classList.add.apply(button.classList, inactive);
  });
  document.querySelectorAll('[data-tab]').forEach(function (button) {
    if (button.getAttribute('data-tab') === tab) {
      button.classList.remove.apply(button.classList, inactive);
      button.classList.add.apply(button.classList, active);
    }
  });
  PANES.forEach(function (id) {
    field(id).classList.add('hidden');
  });
  var pane = field(tab + '-tab');
  if (pane) {
    pane.classList.remove('hidden');
  }
  if (tab === 'snapshots') {
    loadSnapshots();
  } else if (tab === 'admins') {
    loadAdmins();
  }
}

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
  sendAction('/admin/snapshot/delete?client_id=' + encodeURIComponent(clientId) +
    '&snapshot_id=' + encodeURIComponent(snapshotId), { method: 'POST' },
  'Failed to delete snapshot', function () {
    loadSnapshots();
    loadStats();
  });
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

// ---- dialogs ----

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
  field('edit-client-quota').value = Math.round(Number(client.max_size_bytes) / GB);
  field('edit-client-enabled').checked = client.enabled === true;
  var policy = client.rotation_policy;
  var keep = ['hourly', 'daily', 'weekly', 'monthly'];
  keep.forEach(function (name) {
    field('edit-client-' + name).value = policy ? (policy['keep_' + name] || 0) : '';
  });
  showModal('edit-client-modal');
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

// The client record of the add and edit forms.
function clientRecord(prefix, clientId) {
  return {
    client_id: clientId,
    api_key: field(prefix + 'apikey').value,
    storage_type: field(prefix + 'storage').value,
    dataset: field(prefix + 'dataset').value,
    max_size_bytes: wholeNumber(field(prefix + 'quota').value) * GB,
    enabled: field(prefix + 'enabled').checked,
    rotation_policy: {
      keep_hourly: wholeNumber(field(prefix + 'hourly').value),
      keep_daily: wholeNumber(field(prefix + 'daily').value),
      keep_weekly: wholeNumber(field(prefix + 'weekly').value),
      keep_monthly: wholeNumber(field(prefix + 'monthly').value),
    },
  };
}

function onForm(id, handler) {
  var form = field(id);
  if (form) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      handler(form);
    });
  }
}

function submitAddClient(form) {
  var record = clientRecord('new-client-', field('new-client-id').value);
  sendAction('/admin/client/create', postJSON(record), 'Failed to create client', function () {
    closeModal('add-client-modal');
    form.reset();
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

// ---- event handlers ----

function dispatchClick(event) {
  var target = event.target;
  if (!(target instanceof Element)) {
    return;
  }
  var closeButton = target.closest('.modal-close');
  if (target.closest('.modal-content') && !closeButton) {
    return;
  }
  if (closeButton) {
    var modalId = closeButton.getAttribute('data-modal-id');
    if (modalId) {
      closeModal(modalId);
    }
    return;
  }
  if (target.classList.contains('fixed') && target.hasAttribute('data-modal-id')) {
    closeModal(target.id);
    return;
  }
  var source = target.closest('[data-action]');
  if (!source) {
    return;
  }
  var attr = function (name) {
    return source.getAttribute(name) || '';
  };
  switch (attr('data-action')) {
    case 'show-modal':
      if (attr('data-modal')) showModal(attr('data-modal'));
      break;
    case 'edit-client':
      if (attr('data-client-id')) editClient(attr('data-client-id'));
      break;
    case 'set-client-key':
      if (attr('data-client-id')) showClientChangePassword(attr('data-client-id'));
      break;
    case 'reset-client-key':
      if (attr('data-client-id')) resetClientPassword(attr('data-client-id'));
      break;
    case 'delete-client':
      if (attr('data-client-id')) deleteClient(attr('data-client-id'));
      break;
    case 'delete-snapshot':
      if (attr('data-client-id') && attr('data-snapshot-id')) {
        deleteSnapshot(attr('data-client-id'), attr('data-snapshot-id'));
      }
      break;
    case 'change-admin-password':
      if (attr('data-admin-id') && attr('data-admin-username')) {
        showChangePassword(attr('data-admin-id'), attr('data-admin-username'));
      }
      break;
    case 'delete-admin':
      if (attr('data-admin-id')) deleteAdmin(parseInt(attr('data-admin-id'), 10));
      break;
    default:
      break;
  }
}

document.addEventListener('click', dispatchClick);
document.addEventListener('click', function (event) {
  var target = event.target;
  if (!(target instanceof Element)) {
    return;
  }
  var tab = target.closest('[data-tab]');
  if (tab) {
    showTab(tab.getAttribute('data-tab'));
  }
});
document.addEventListener('change', function (event) {
  if (event.target && event.target.id === 'snapshot-client-filter') {
    loadSnapshots();
  }
});

onForm('add-client-form', submitAddClient);
onForm('edit-client-form', submitEditClient);
onForm('add-admin-form', submitAddAdmin);
onForm('change-password-form', submitChangePassword);
onForm('client-password-form', submitClientPassword);

checkAuth();
loadStats();
loadClients();

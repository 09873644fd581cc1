// The administration console in a real browser: headless Chromium driven by
// playwright-core against the real floekeep on a free loopback port. Every
// flow checks what the page shows and what the server stored.
//
// Settings (environment): FLOEKEEP_BIN (the server program), FAKE_ZFS_DIR (the
// folder of the stand-in zfs), CHROMIUM_PATH (optional; otherwise chromium is
// looked up on PATH), TEST_OUTPUT_DIR (screenshots; default ./test-output).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const ADMIN_PASSWORD = 'browser-test-password';
const MB = 1024 * 1024;
const GB = 1024 * MB;
const TB = 1024 * GB;

function sha256(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    }
    await sleep(25);
  }
}

// ---- the server under test ----

class Floekeep {
  async start() {
    const bin = process.env.FLOEKEEP_BIN;
    assert.ok(bin && fs.existsSync(bin), 'FLOEKEEP_BIN must name the built floekeep');
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'floe-browser-'));
    this.db = path.join(this.dir, 'console.db');
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    const pathVar = [process.env.FAKE_ZFS_DIR, process.env.PATH].filter(Boolean).join(path.delimiter);
    this.log = '';
    this.proc = spawn(bin, [], {
      cwd: this.dir,
      env: {
        ...process.env,
        PATH: pathVar,
        PORT: String(this.port),
        DATABASE_PATH: this.db,
        DEFAULT_ADMIN_PASSWORD: ADMIN_PASSWORD,
        S3_ENABLED: 'false',
        ZFS_STANDIN_ROOT: path.join(this.dir, 'zfs-root'),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => {
      this.log += d.toString();
    });
    await eventually(async () => {
      if (this.proc.exitCode !== null) throw new Error('floekeep exited: ' + this.log);
      const r = await fetch(this.base + '/health');
      return r.status === 200;
    }, 'floekeep to answer /health', 20000);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      const done = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
      if (!done) {
        this.proc.kill('SIGKILL');
        await exited;
      }
    }
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.db, statement], { encoding: 'utf8' }).trim();
  }
}

// The administration API as a second, independent administrator session.
class Api {
  constructor(base) {
    this.base = base;
    this.cookie = '';
  }

  async login(username, password) {
    const r = await fetch(this.base + '/admin/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username, password }),
    });
    const body = await r.json();
    const m = /admin_token=([0-9a-f]{64})/.exec(r.headers.get('set-cookie') || '');
    return { body, token: m ? m[1] : null };
  }

  async useLogin(username, password) {
    const { token } = await this.login(username, password);
    assert.ok(token, 'api login');
    this.cookie = 'admin_token=' + token;
  }

  async request(method, pathAndQuery, body) {
    const r = await fetch(this.base + pathAndQuery, {
      method,
      headers: { Cookie: this.cookie, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: r.status, text, json };
  }

  get(p) {
    return this.request('GET', p);
  }

  post(p, body) {
    return this.request('POST', p, body);
  }

  async client(id) {
    const r = await this.get('/admin/client?client_id=' + encodeURIComponent(id));
    return r.status === 200 ? r.json.client : null;
  }
}

// ---- the browser ----

function chromiumPath() {
  const configured = process.env.CHROMIUM_PATH;
  if (configured) return configured;
  const found = findOnPath(['chromium', 'chromium-browser', 'google-chrome']);
  assert.ok(found, 'no chromium on PATH (set CHROMIUM_PATH)');
  return found;
}

// Records every alert/confirm; confirms are answered from a queue (accept by default).
function trackDialogs(page) {
  const seen = [];
  const answers = [];
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    const accept = dialog.type() === 'confirm' && answers.length ? answers.shift() : true;
    if (accept) await dialog.accept();
    else await dialog.dismiss();
  });
  return {
    seen,
    answerNextConfirm(accept) {
      answers.push(accept);
    },
    mark() {
      return seen.length;
    },
    async next(from, type) {
      const d = await eventually(() => seen.slice(from).find((x) => x.type === type), `a ${type} dialog`);
      return d.message;
    },
  };
}

const server = new Floekeep();
// Never leave the server behind, even when the run is interrupted.
const killServer = () => {
  if (server.proc && server.proc.exitCode === null) server.proc.kill('SIGKILL');
};
process.on('exit', killServer);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killServer();
    process.exit(1);
  });
}
let browser;
let context;
let page;
let dialogs;
let api;
let outDir;
const pageErrors = [];

// A reload that also waits for the page's fonts: a font still loading when
// the next navigation starts is aborted, which the run counts as a failed
// request.
async function reload() {
  await page.reload();
  await page.evaluate(() => document.fonts.ready.then(() => true));
}

async function shot(name, fullPage = true) {
  await page.screenshot({ path: path.join(outDir, name), fullPage, animations: 'disabled' });
}

// The data rows of a table: chain headings and the "nothing here" row aside.
async function rowTexts(tbody) {
  return page.$$eval(`#${tbody} tr:not([data-chain]):not([data-empty])`, (rows) =>
    rows.map((r) => Array.from(r.cells).map((c) => c.textContent.trim())),
  );
}

async function rowOf(tbody, firstCellText) {
  const rows = await rowTexts(tbody);
  return rows.find((r) => r[0] === firstCellText || r[1] === firstCellText);
}

function attr(name, value) {
  return `[${name}="${String(value).replace(/["\\]/g, '\\$&')}"]`;
}

// A row button, found by the data attributes the click dispatcher reads.
function clientButton(action, clientId) {
  return page.locator(`#clients-table button[data-action="${action}"]${attr('data-client-id', clientId)}`);
}

function snapshotButton(clientId, snapshotId) {
  return page.locator(
    `#snapshots-table button[data-action="delete-snapshot"]${attr('data-client-id', clientId)}${attr('data-snapshot-id', snapshotId)}`,
  );
}

function adminButton(action, adminId) {
  return page.locator(`#admins-table button[data-action="${action}"]${attr('data-admin-id', adminId)}`);
}

async function isShown(id) {
  return page.$eval('#' + id, (el) => !el.classList.contains('hidden') && el.classList.contains('flex'));
}

async function waitShown(id, shown) {
  await eventually(async () => (await isShown(id)) === shown, `${id} ${shown ? 'open' : 'closed'}`);
}

async function sessionRows() {
  return Number(server.sql('SELECT COUNT(*) FROM admin_sessions'));
}

describe('administration console', { timeout: 110000 }, () => {
  before(async () => {
    outDir = process.env.TEST_OUTPUT_DIR || path.resolve('test-output');
    fs.mkdirSync(outDir, { recursive: true });
    await server.start();
    api = new Api(server.base);
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // The console must work with no network but its own server.
    await context.route(/^(?!http:\/\/127\.0\.0\.1:\d+\/)/, (route) => route.abort());
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    page.on('response', (r) => {
      if (r.url().includes('/admin/static/') && r.status() !== 200) pageErrors.push('asset ' + r.status() + ' ' + r.url());
    });
    page.on('requestfailed', (r) => pageErrors.push(`request failed ${r.url()}: ${r.failure()?.errorText}`));
    dialogs = trackDialogs(page);
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    await server.stop();
  });

  test('a wrong password alerts "Invalid credentials" and opens no session', async () => {
    await page.goto(server.base + '/admin/');
    assert.equal(await page.title(), 'Admin Login');
    // No stored theme: the page starts dark.
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), null);
    // Fonts and icons come from this server and load.
    await page.evaluate(() => document.fonts.ready);
    assert.ok((await page.evaluate(() => document.fonts.load('600 16px Inter').then((f) => f.length))) > 0);
    assert.ok(
      (await page.evaluate(() => document.fonts.load('900 16px "Font Awesome 6 Free"', '\uf1c0').then((f) => f.length))) > 0,
    );
    await shot('login-dark.png');

    // Empty fields are refused by the browser: no request, no alert.
    const before = dialogs.mark();
    await page.click('button[type=submit]');
    await sleep(200);
    assert.equal(dialogs.seen.length, before);

    await page.fill('#username', 'admin');
    await page.fill('#password', 'wrong');
    await page.press('#password', 'Enter');
    assert.equal(await dialogs.next(before, 'alert'), 'Invalid credentials');
    assert.equal(await page.title(), 'Admin Login');
    assert.equal(await page.inputValue('#username'), 'admin');
    assert.equal(await sessionRows(), 0);
  });

  test('a successful login shows the dashboard at the same address', async () => {
    await page.goto(server.base + '/admin/some/page');
    await page.fill('#username', 'admin');
    await page.fill('#password', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL(server.base + '/admin/some/page'), page.click('button[type=submit]')]);
    await page.waitForSelector('#stats-grid');
    assert.equal(await page.title(), 'ZFS Backup Admin Panel');
    assert.equal(page.url(), server.base + '/admin/some/page');
    assert.equal(await sessionRows(), 1);
    await api.useLogin('admin', ADMIN_PASSWORD);
    await page.goto(server.base + '/admin/');
    await page.waitForSelector('#stats-grid');
  });

  test('the statistics cards show the server figures', async () => {
    await api.post('/admin/client/create', { client_id: 'seed', api_key: 'seed-key', max_size_bytes: 5 * GB });
    await reload();
    const stats = (await api.get('/admin/stats')).json;
    const cards = await eventually(async () => {
      const t = await page.$$eval('#stats-grid > div', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
      return t.every((x) => !x.includes('Loading...')) && t;
    }, 'stats cards');
    assert.deepEqual(cards, [
      `Clients ${stats.client_count}`,
      `Total Snapshots ${stats.total_snapshots}`,
      'Total Storage 0 B',
    ]);
    assert.equal(stats.client_count, 1);
    assert.equal(stats.total_storage, 0);
    assert.deepEqual(await page.$$eval('#stats-grid i', (els) => els.map((e) => e.className.split(' ')[1])), [
      'fa-users',
      'fa-camera',
      'fa-hard-drive',
    ]);
    // The client table and the filter follow the client list.
    await eventually(async () => (await rowOf('clients-table', 'seed')) !== undefined, 'client row');
    const seed = await rowOf('clients-table', 'seed');
    assert.deepEqual(seed, [
      'seed', 's3', '5 GiB', '0 B (0.0%)', '0', 'Disabled', 'Never', '-', 'Edit Retention Set Key Reset Delete',
    ]);
    assert.deepEqual(await page.$$eval('#snapshot-client-filter option', (o) => o.map((x) => [x.value, x.text])), [
      ['', 'All Clients'],
      ['seed', 'seed'],
    ]);
  });

  test('dialogs close by their close button and backdrop, not by clicks inside', async () => {
    await page.click('button[data-modal="add-client-modal"] i');
    await waitShown('add-client-modal', true);
    await page.click('#add-client-modal h3');
    await page.click('#add-client-modal label[for="new-client-quota"]');
    assert.equal(await isShown('add-client-modal'), true);
    await page.click('#add-client-modal .modal-close i');
    await waitShown('add-client-modal', false);

    await page.click('button[data-modal="add-client-modal"]');
    await waitShown('add-client-modal', true);
    await page.mouse.click(5, 5); // the backdrop, outside the panel
    await waitShown('add-client-modal', false);
  });

  test('adding a client stores what the form says and resets the form', async () => {
    await page.click('button[data-modal="add-client-modal"]');
    await waitShown('add-client-modal', true);
    await page.fill('#new-client-id', 'alpha');
    await page.fill('#new-client-apikey', 'alpha-key-1');
    await page.selectOption('#new-client-storage', 'local');
    await page.fill('#new-client-dataset', 'backup/alpha');
    await page.fill('#new-client-quota', '1');
    await page.fill('#new-client-hourly', '5');
    await page.click('#add-client-form button[type=submit]');
    await waitShown('add-client-modal', false);

    const stored = await api.client('alpha');
    assert.deepEqual(
      {
        api_key: stored.api_key,
        max_size_bytes: stored.max_size_bytes,
        dataset: stored.dataset,
        enabled: stored.enabled,
        storage_type: stored.storage_type,
        rotation_policy: stored.rotation_policy,
      },
      {
        api_key: sha256('alpha-key-1'),
        max_size_bytes: GB,
        dataset: 'backup/alpha',
        enabled: true,
        storage_type: 'local',
        rotation_policy: { keep_hourly: 5, keep_daily: 0, keep_weekly: 0, keep_monthly: 0 },
      },
    );
    await eventually(async () => (await rowOf('clients-table', 'alpha')) !== undefined, 'alpha row');
    assert.deepEqual((await rowOf('clients-table', 'alpha')).slice(0, 6), [
      'alpha', 'local', '1 GiB', '0 B (0.0%)', '0', 'Enabled',
    ]);
    await eventually(async () => (await page.textContent('#stats-grid')).includes('Clients2'), 'client count 2');

    // Opened again: empty fields, the default quota, S3 selected, Enabled checked.
    await page.click('button[data-modal="add-client-modal"]');
    await waitShown('add-client-modal', true);
    assert.equal(await page.inputValue('#new-client-id'), '');
    assert.equal(await page.inputValue('#new-client-quota'), '100');
    assert.equal(await page.inputValue('#new-client-quota-unit'), 'GiB');
    assert.equal(await page.inputValue('#new-client-storage'), 's3');
    assert.equal(await page.isChecked('#new-client-enabled'), true);
    await page.click('#add-client-modal .modal-close');
    await waitShown('add-client-modal', false);
  });

  // The add dialog's greyed placeholders used to read as defaults ("100",
  // "backup/client1") and saved as quota 0 and an empty dataset.
  test('the Add Client dialog: real defaults, hints instead of placeholders, a generated key shown once', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    await page.click('button[data-modal="add-client-modal"]');
    await waitShown('add-client-modal', true);
    const fields = await page.$$eval('#add-client-form input:not([type=hidden]):not([type=checkbox])', (inputs) =>
      inputs.map((i) => [i.id, i.placeholder, i.value]),
    );
    assert.deepEqual(
      fields.filter(([, placeholder]) => placeholder !== ''),
      [],
      'no placeholder that could pass for a value',
    );
    assert.deepEqual(fields.find(([id]) => id === 'new-client-quota'), ['new-client-quota', '', '100']);
    assert.equal(await page.inputValue('#new-client-quota-unit'), 'GiB');
    assert.match(await page.textContent('#new-client-dataset-hint'), /backup\/CLIENT_ID/);
    assert.equal(await page.getAttribute('#new-client-dataset', 'aria-describedby'), 'new-client-dataset-hint');

    // Local storage needs its dataset: the browser refuses the form without one.
    await page.fill('#new-client-id', 'kappa');
    await page.fill('#new-client-apikey', 'typed-key');
    await page.selectOption('#new-client-storage', 'local');
    assert.equal(await page.$eval('#new-client-dataset', (i) => i.required), true);
    const mark = dialogs.mark();
    await page.click('#add-client-form button[type=submit]');
    await sleep(200);
    assert.equal(dialogs.seen.length, mark);
    assert.equal(await isShown('add-client-modal'), true);
    assert.equal(await api.client('kappa'), null);
    await page.selectOption('#new-client-storage', 's3');
    assert.equal(await page.$eval('#new-client-dataset', (i) => i.required), false);
    await page.selectOption('#new-client-storage', 'local');
    await page.fill('#new-client-dataset', 'backup/kappa');

    // Generate: 32 random bytes as hex, in the field and once in full beside a
    // copy button; a second click makes another key.
    assert.equal(await page.isVisible('#new-client-key-once'), false);
    await page.click('button[data-action="generate-key"]');
    const first = await page.inputValue('#new-client-apikey');
    assert.match(first, /^[0-9a-f]{64}$/);
    assert.equal(await page.isVisible('#new-client-key-once'), true);
    assert.equal(await page.textContent('#new-client-key-value'), first);
    assert.match(await page.textContent('#new-client-key-once'), /not shown again/);
    await page.click('button[data-action="generate-key"] i');
    const key = await page.inputValue('#new-client-apikey');
    assert.match(key, /^[0-9a-f]{64}$/);
    assert.notEqual(key, first);
    assert.equal(await page.textContent('#new-client-key-value'), key);
    await page.click('button[data-action="copy-key"]');
    await eventually(async () => (await page.textContent('button[data-action="copy-key"]')).trim() === 'Copied', 'copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
    // A key typed over it is the administrator's own: the panel goes.
    await page.type('#new-client-apikey', 'x');
    assert.equal(await page.isVisible('#new-client-key-once'), false);
    await page.click('button[data-action="generate-key"]');
    const saved = await page.inputValue('#new-client-apikey');

    await page.click('#add-client-form button[type=submit]');
    await waitShown('add-client-modal', false);
    const stored = await api.client('kappa');
    assert.deepEqual([stored.api_key, stored.dataset, stored.max_size_bytes, stored.storage_type],
      [sha256(saved), 'backup/kappa', 100 * GB, 'local']);
    // Shown once: opened again, the dialog holds no key and no panel.
    await page.click('button[data-modal="add-client-modal"]');
    await waitShown('add-client-modal', true);
    assert.equal(await page.inputValue('#new-client-apikey'), '');
    assert.equal(await page.isVisible('#new-client-key-once'), false);
    assert.equal(await page.textContent('#new-client-key-value'), '');
    assert.equal(await page.$eval('#new-client-dataset', (i) => i.required), false); // s3 again
    await page.click('#add-client-modal .modal-close');
    await api.post('/admin/client/delete?client_id=kappa');
  });

  test('editing saves an unedited quota to the byte, keeps an empty key and disables on uncheck', async () => {
    await api.post('/admin/client/create', {
      client_id: 'beta',
      api_key: 'beta-key',
      max_size_bytes: Math.round(1.4 * GB),
      dataset: 'backup/beta',
      storage_type: 'local',
      enabled: true,
    });
    await reload();
    await clientButton('edit-client', 'beta').locator('i').click();
    await waitShown('edit-client-modal', true);
    assert.equal(await page.inputValue('#edit-client-id'), 'beta');
    assert.equal(await page.inputValue('#edit-client-apikey'), '');
    assert.equal(await page.inputValue('#edit-client-storage'), 'local');
    assert.equal(await page.inputValue('#edit-client-dataset'), 'backup/beta');
    assert.equal(await page.inputValue('#edit-client-quota'), '1.4');
    assert.equal(await page.inputValue('#edit-client-quota-unit'), 'GiB');
    assert.equal(await page.isChecked('#edit-client-enabled'), true);
    for (const f of ['hourly', 'daily', 'weekly', 'monthly']) {
      assert.equal(await page.inputValue('#edit-client-' + f), '', f);
    }
    await page.uncheck('#edit-client-enabled');
    await page.fill('#edit-client-dataset', '');
    await page.click('#edit-client-form button[type=submit]');
    await waitShown('edit-client-modal', false);

    const stored = await api.client('beta');
    assert.equal(stored.max_size_bytes, Math.round(1.4 * GB));
    assert.equal(stored.enabled, false);
    assert.equal(stored.api_key, sha256('beta-key'));
    assert.equal(stored.dataset, 'backup/beta');
    assert.deepEqual(stored.rotation_policy, { keep_hourly: 0, keep_daily: 0, keep_weekly: 0, keep_monthly: 0 });
    await eventually(async () => (await rowOf('clients-table', 'beta'))?.[5] === 'Disabled', 'beta disabled');

    // A client that no longer exists cannot be loaded for editing.
    await api.post('/admin/client/delete?client_id=beta');
    const mark = dialogs.mark();
    await clientButton('edit-client', 'beta').click();
    assert.equal(await dialogs.next(mark, 'alert'), 'Failed to load client data');
    assert.equal(await isShown('edit-client-modal'), false);
  });

  // A quota is shown in the largest unit it is a whole number of, or rounded
  // in the largest it reaches; saved with number and unit untouched it keeps
  // its exact bytes, edited it is number × unit.
  test('quotas in MiB, GiB and TiB: shown in the unit that fits and saved back to the byte', async () => {
    const cases = [
      { bytes: 512 * MB, shown: ['512', 'MiB'], row: '512 MiB' },
      { bytes: 3 * TB, shown: ['3', 'TiB'], row: '3 TiB' },
      { bytes: 1536 * MB, shown: ['1536', 'MiB'], row: '1.5 GiB' },
      { bytes: 5 * GB + 1, shown: ['5', 'GiB'], row: '5 GiB' },
      { bytes: 300 * 1000 * 1000, shown: ['286.102', 'MiB'], row: '286 MiB' },
    ];
    for (const [i, c] of cases.entries()) {
      await api.post('/admin/client/create', { client_id: `q${i}`, api_key: 'k', max_size_bytes: c.bytes });
    }
    await reload();
    for (const [i, c] of cases.entries()) {
      const id = `q${i}`;
      await eventually(async () => (await rowOf('clients-table', id)) !== undefined, id);
      assert.equal((await rowOf('clients-table', id))[2], c.row, id);
      await clientButton('edit-client', id).click();
      await waitShown('edit-client-modal', true);
      assert.deepEqual([await page.inputValue('#edit-client-quota'), await page.inputValue('#edit-client-quota-unit')],
        c.shown, id);
      await page.click('#edit-client-form button[type=submit]');
      await waitShown('edit-client-modal', false);
      assert.equal((await api.client(id)).max_size_bytes, c.bytes, id);
    }

    // Edited: the number and the unit both count.
    await clientButton('edit-client', 'q0').click();
    await waitShown('edit-client-modal', true);
    await page.fill('#edit-client-quota', '1.5');
    await page.selectOption('#edit-client-quota-unit', 'TiB');
    await page.click('#edit-client-form button[type=submit]');
    await waitShown('edit-client-modal', false);
    assert.equal((await api.client('q0')).max_size_bytes, 1.5 * TB);
    await clientButton('edit-client', 'q1').click();
    await waitShown('edit-client-modal', true);
    await page.selectOption('#edit-client-quota-unit', 'GiB');
    await page.click('#edit-client-form button[type=submit]');
    await waitShown('edit-client-modal', false);
    assert.equal((await api.client('q1')).max_size_bytes, 3 * GB);

    // The add dialog: half a GiB is 512 MiB exactly.
    await page.click('button[data-modal="add-client-modal"]');
    await page.fill('#new-client-id', 'q-new');
    await page.fill('#new-client-apikey', 'k');
    await page.fill('#new-client-quota', '0.5');
    await page.click('#add-client-form button[type=submit]');
    await waitShown('add-client-modal', false);
    assert.equal((await api.client('q-new')).max_size_bytes, 512 * MB);
    await eventually(async () => (await rowOf('clients-table', 'q-new'))?.[2] === '512 MiB', 'q-new row');
    for (const id of [...cases.keys()].map((i) => `q${i}`).concat('q-new')) {
      await api.post('/admin/client/delete?client_id=' + id);
    }
  });

  test('setting a client key checks the confirmation and stores the new key', async () => {
    await reload();
    await clientButton('set-client-key', 'alpha').click();
    await waitShown('client-password-modal', true);
    assert.equal(await page.inputValue('#client-password-client-name'), 'alpha');
    assert.equal(await page.inputValue('#client-password-client-id'), 'alpha');
    await page.fill('#client-password-new', 'alpha-key-2');
    await page.fill('#client-password-confirm', 'alpha-key-X');
    let mark = dialogs.mark();
    await page.click('#client-password-form button[type=submit]');
    assert.equal(await dialogs.next(mark, 'alert'), 'API keys do not match');
    assert.equal(await isShown('client-password-modal'), true);
    assert.equal(await page.inputValue('#client-password-new'), 'alpha-key-2');
    assert.equal((await api.client('alpha')).api_key, sha256('alpha-key-1'));

    await page.fill('#client-password-confirm', 'alpha-key-2');
    mark = dialogs.mark();
    await page.click('#client-password-form button[type=submit]');
    await waitShown('client-password-modal', false);
    assert.equal(dialogs.seen.length, mark);
    assert.equal((await api.client('alpha')).api_key, sha256('alpha-key-2'));
  });

  test('resetting a client key asks first and shows the new key once', async () => {
    const expectedQuestion =
      'Are you sure you want to reset the API key for "alpha"? A new random key will be generated.';
    let mark = dialogs.mark();
    dialogs.answerNextConfirm(false);
    await clientButton('reset-client-key', 'alpha').click();
    assert.equal(await dialogs.next(mark, 'confirm'), expectedQuestion);
    await sleep(200);
    assert.equal((await api.client('alpha')).api_key, sha256('alpha-key-2'), 'cancel sends nothing');

    mark = dialogs.mark();
    await clientButton('reset-client-key', 'alpha').click();
    assert.equal(await dialogs.next(mark, 'confirm'), expectedQuestion);
    const message = await dialogs.next(mark, 'alert');
    const m = /^New API key for alpha: ([0-9a-f]{64})\n\nPlease save this key as it will not be shown again\.$/.exec(message);
    assert.ok(m, message);
    assert.equal((await api.client('alpha')).api_key, sha256(m[1]));
  });

  test('a hostile client id is shown as text and handled exactly', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    await api.post('/admin/client/create', { client_id: hostile, api_key: 'k', max_size_bytes: GB });
    const mark = dialogs.mark();
    await reload();
    await eventually(async () => (await rowOf('clients-table', hostile)) !== undefined, 'hostile row');
    assert.equal(await page.locator('img').count(), 0);
    assert.ok((await page.$$eval('#snapshot-client-filter option', (o) => o.map((x) => x.text))).includes(hostile));
    await sleep(200);
    assert.equal(dialogs.seen.length, mark, 'no script ran');

    // The edit dialog loads it (the id travels percent-encoded) ...
    await clientButton('edit-client', hostile).click();
    await waitShown('edit-client-modal', true);
    assert.equal(await page.inputValue('#edit-client-id'), hostile);
    await page.click('#edit-client-modal .modal-close');
    // ... and deleting it removes exactly that client.
    const before = dialogs.mark();
    await clientButton('delete-client', hostile).click();
    assert.equal(
      await dialogs.next(before, 'confirm'),
      `Are you sure you want to delete client "${hostile}"? This will also delete all snapshots.`,
    );
    await eventually(async () => (await rowOf('clients-table', hostile)) === undefined, 'hostile row gone');
    assert.equal(await api.client(hostile), null);
    assert.notEqual(await api.client('alpha'), null);
  });

  test('snapshots: tab load, filter, badges and deletion', async () => {
    await api.post('/admin/client/create', { client_id: 'gamma', api_key: 'g', max_size_bytes: GB });
    const q = (v) => `'${String(v).replace(/'/g, "''")}'`;
    const insert = (client, snap, time, size, compressed, incremental, base) =>
      server.sql(
        'INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, ' +
          'storage_type, compressed, incremental, base_snapshot) VALUES ' +
          `(${q(client)}, ${q(snap)}, ${q(time)}, ${size}, ${q('backup/' + client)}, ` +
          `${q('backup/' + client + '@' + snap)}, 'local', ${compressed}, ${incremental}, ${base ? q(base) : 'NULL'})`,
      );
    insert('alpha', 'backup_1', '2026-12-01 10:00:00 +0000 UTC', GB / 2, 0, 0, null);
    insert('alpha', 'backup_2', '2026-12-02 10:00:00 +0000 UTC', GB / 4, 1, 1, 'backup_1');
    insert('seed', 'backup_9', '2026-12-03 10:00:00 +0000 UTC', GB, 1, 0, null);
    await reload();
    await eventually(async () => (await page.textContent('#stats-grid')).includes('Total Snapshots3'), 'snapshot count');
    // Half, a quarter and one GiB, in the unit that fits.
    await eventually(async () => (await page.textContent('#stats-grid')).includes('Total Storage1.75 GiB'), 'storage');

    await page.click('button[data-tab="snapshots"] i');
    assert.equal(await page.isVisible('#snapshots-tab'), true);
    assert.equal(await page.isVisible('#clients-tab'), false);
    const activeClass = await page.getAttribute('button[data-tab="snapshots"]', 'class');
    assert.match(activeClass, /from-violet-600/);
    assert.doesNotMatch(await page.getAttribute('button[data-tab="clients"]', 'class'), /from-violet-600/);
    await eventually(async () => (await rowTexts('snapshots-table')).length === 3, 'three snapshot rows');
    const rows = await rowTexts('snapshots-table');
    assert.deepEqual(rows.map((r) => r[1]), ['backup_9', 'backup_2', 'backup_1']); // newest first
    assert.deepEqual(rows.map((r) => [r[0], r[3], r[4], r[5]]), [
      ['seed', '1 GiB', 'Full LZ4', 'Yes'],
      ['alpha', '256 MiB', 'Incremental LZ4', 'Yes'],
      ['alpha', '512 MiB', 'Full none', 'Yes'],
    ]);

    await page.selectOption('#snapshot-client-filter', 'alpha');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 2, 'alpha rows');
    await page.selectOption('#snapshot-client-filter', 'gamma');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 0, 'gamma has none');
    assert.equal(await page.textContent('#snapshots-table [data-empty]'), 'No snapshots yet');
    await page.selectOption('#snapshot-client-filter', 'alpha');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 2, 'alpha rows again');

    const mark = dialogs.mark();
    await snapshotButton('alpha', 'backup_2').click();
    assert.equal(await dialogs.next(mark, 'confirm'), 'Are you sure you want to delete snapshot "backup_2"?');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 1, 'one alpha row left');
    const left = (await api.get('/admin/snapshots?client_id=alpha')).json;
    assert.deepEqual(left.map((s) => s.snapshot_id), ['backup_1']);
    await eventually(async () => (await page.textContent('#stats-grid')).includes('Total Snapshots2'), 'count 2');

    // An id with markup and quote characters is shown as text and sent exactly.
    const odd = `odd&<b>"'id`;
    insert('gamma', odd, '2026-12-04 10:00:00 +0000 UTC', 1024, 0, 0, null);
    await page.selectOption('#snapshot-client-filter', 'gamma');
    // The alpha list also has one row: wait for gamma's own.
    await eventually(async () => {
      const r = await rowTexts('snapshots-table');
      return r.length === 1 && r[0][1] === odd;
    }, 'gamma row');
    assert.equal(await page.locator('#snapshots-table b').count(), 0);
    const oddMark = dialogs.mark();
    await snapshotButton('gamma', odd).click();
    assert.equal(await dialogs.next(oddMark, 'confirm'), `Are you sure you want to delete snapshot "${odd}"?`);
    await eventually(async () => (await rowTexts('snapshots-table')).length === 0, 'gamma row gone');
    assert.equal((await api.get('/admin/snapshots?client_id=gamma')).json, null);

    await page.click('button[data-tab="clients"]');
    assert.equal(await page.isVisible('#clients-tab'), true);
    assert.equal(await page.isVisible('#snapshots-tab'), false);
  });

  test('snapshots are grouped by chain with readable sizes and what restores', async () => {
    await api.post('/admin/client/create', {
      client_id: 'delta', api_key: 'd', max_size_bytes: GB, storage_type: 'local', dataset: 'backup/delta',
    });
    const q = (v) => `'${String(v).replace(/'/g, "''")}'`;
    const object = (snap, day, size, incremental) =>
      server.sql(
        'INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, ' +
          'storage_type, compressed, incremental, base_snapshot) VALUES ' +
          `('delta', ${q(snap)}, '2026-11-0${day} 10:00:00 +0000 UTC', ${size}, 'tank/data', ${q('delta/' + snap)}, ` +
          `'s3', 1, ${incremental ? 1 : 0}, ${incremental ? q('tank/data#b') : 'NULL'})`,
      );
    // An incremental whose full was rotated away, then two chains of two.
    object('d0', 1, 900, true);
    object('d1', 2, 3.5 * 1024 * 1024, false);
    object('d2', 3, 20 * 1024, true);
    object('d3', 4, 2 * GB, false);
    object('d4', 5, 1536, true);
    await page.click('button[data-tab="clients"]');
    await reload();
    await page.click('button[data-tab="snapshots"]');
    await eventually(async () => (await page.$$eval('#snapshot-client-filter option', (o) => o.length)) > 1, 'filter');
    await page.selectOption('#snapshot-client-filter', 'delta');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 5, 'delta rows');
    const all = await page.$$eval('#snapshots-table tr', (rows) =>
      rows.map((r) => (r.hasAttribute('data-chain') ? '# ' : '') + Array.from(r.cells).map((c) => c.textContent.trim()).filter((t) => t).join(' | ')),
    );
    assert.deepEqual(
      all.map((line) => line.replace(/ \| [^|]*\d{4}[^|]* \| /, ' | ')),
      [
        '# delta · chain 2 · 2 snapshots · 2 GiB',
        'delta | d4 | 1.5 KiB | Incremental LZ4 | Yes | Never verified | Delete',
        'delta | d3 | 2 GiB | Full LZ4 | Yes | Never verified | Delete',
        '# delta · chain 1 · 2 snapshots · 3.52 MiB',
        'delta | d2 | 20 KiB | Incremental LZ4 | Yes | Never verified | Delete',
        'delta | d1 | 3.5 MiB | Full LZ4 | Yes | Never verified | Delete',
        '# delta · not restorable · 1 snapshot · 900 B',
        'delta | d0 | 900 B | Incremental LZ4 | No | Never verified | Delete',
      ],
    );
    const listed = (await api.get('/admin/snapshots?client_id=delta')).json;
    assert.deepEqual(listed.map((s) => [s.snapshot_id, s.chain, s.restorable]), [
      ['d4', 2, true], ['d3', 2, true], ['d2', 1, true], ['d1', 1, true], ['d0', null, false],
    ]);
    await shot('snapshots-grouped.png');
  });

  test('the codec badge follows the record: LZ4, zstd, none', async () => {
    await api.post('/admin/client/create', { client_id: 'codecs', api_key: 'c', max_size_bytes: GB });
    const insert = (snap, day, compressed, codec) =>
      server.sql(
        'INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, ' +
          'storage_type, compressed, incremental, codec) VALUES ' +
          `('codecs', '${snap}', '2026-10-0${day} 10:00:00 +0000 UTC', 300000000, 'tank/data', 'codecs/${snap}', ` +
          `'s3', ${compressed}, 0, ${codec === null ? 'NULL' : `'${codec}'`})`,
      );
    insert('c-plain', 1, 0, null);
    insert('c-old', 2, 1, null); // compressed before records named their codec
    insert('c-zstd', 3, 1, 'zstd');
    insert('c-lz4', 4, 1, 'lz4');
    await reload();
    await page.click('button[data-tab="snapshots"]');
    await eventually(async () => (await page.$$eval('#snapshot-client-filter option', (o) => o.length)) > 1, 'filter');
    await page.selectOption('#snapshot-client-filter', 'codecs');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 4, 'codec rows');
    assert.deepEqual((await rowTexts('snapshots-table')).map((r) => [r[1], r[3], r[4]]), [
      ['c-lz4', '286 MiB', 'Full LZ4'],
      ['c-zstd', '286 MiB', 'Full zstd'],
      ['c-old', '286 MiB', 'Full LZ4'],
      ['c-plain', '286 MiB', 'Full none'],
    ]);
    const records = (await api.get('/admin/snapshots?client_id=codecs')).json;
    assert.deepEqual(records.map((r) => [r.snapshot_id, r.codec ?? '']), [
      ['c-lz4', 'lz4'], ['c-zstd', 'zstd'], ['c-old', 'lz4'], ['c-plain', ''],
    ]);
    await page.click('button[data-tab="clients"]');
    await api.post('/admin/client/delete?client_id=codecs');
  });

  // What a phone shows, per tab: the page never scrolls sideways, the header
  // stays one bar under 64 px, the three figures share one row, and each
  // table row is a card whose first lines are the fields named here (by their
  // column headings; the row's name heads the card) with the actions last.
  test('on a 390x844 phone the tables are cards, the figures one row, the header under 64 px', async () => {
    const longId = 'a-client-with-a-rather-long-identifier-for-a-phone';
    await api.post('/admin/client/create', { client_id: longId, api_key: 'l', max_size_bytes: 300 * MB });
    const layout = (tab) =>
      page.evaluate((tab) => {
        const pane = document.getElementById(tab + '-tab');
        const rows = [...pane.querySelectorAll('tbody tr:not([data-chain]):not([data-empty])')];
        const box = (e) => e.getBoundingClientRect();
        const header = document.querySelector('header');
        const cards = [...document.querySelectorAll('#stats-grid > div')].map(box);
        return {
          sideways: document.scrollingElement.scrollWidth - window.innerWidth,
          header: { height: box(header).height, position: getComputedStyle(header).position },
          statsRow: cards.every((c) => c.top === cards[0].top) && box(document.getElementById('stats-grid')).height,
          thead: getComputedStyle(pane.querySelector('thead')).display,
          rows: rows.length,
          // Cells in the order they are seen, top to bottom.
          order: rows.map((r) =>
            [...r.cells]
              .filter((c) => box(c).height > 0)
              .sort((a, b) => box(a).top - box(b).top)
              .map((c) => (c.classList.contains('card-title') ? 'title' : c.getAttribute('data-label'))),
          ),
          // Every cell inside its card, and every card inside the pane.
          overflow: rows.flatMap((r) =>
            [r, ...r.cells]
              .filter((e) => box(e).right > box(e === r ? pane : r).right + 0.5 || box(e).left < box(e === r ? pane : r).left - 0.5)
              .map((e) => e.textContent.slice(0, 40)),
          ),
        };
      }, tab);
    const headerButtons = () =>
      page.$$eval('header button', (buttons) => buttons.map((b) => [b.title, b.innerText.trim()]));
    const firstLines = {
      clients: ['title', 'Last Backup', 'Used', 'Quota'],
      snapshots: ['title', 'Timestamp', 'Size', 'Restorable'],
      admins: ['title'],
    };
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await reload();
      await eventually(async () => (await rowOf('clients-table', longId)) !== undefined, 'long row');
      for (const tab of ['clients', 'snapshots', 'admins']) {
        await page.click(`button[data-tab="${tab}"]`);
        if (tab === 'snapshots') {
          await page.selectOption('#snapshot-client-filter', 'delta');
          await eventually(async () => (await rowTexts('snapshots-table')).length === 5, 'delta rows');
        }
        await eventually(async () => (await layout(tab)).rows > 0, tab + ' rows');
        const l = await layout(tab);
        assert.ok(l.sideways <= 0, `${tab}: the page scrolls sideways by ${l.sideways} px`);
        assert.equal(l.header.position, 'sticky');
        assert.ok(l.header.height <= 64, `${tab}: header ${l.header.height} px`);
        assert.ok(l.statsRow && l.statsRow <= 100, `${tab}: stats cards not one compact row (${l.statsRow})`);
        assert.equal(l.thead, 'none', tab);
        assert.deepEqual(l.overflow, [], tab);
        for (const order of l.order) {
          assert.deepEqual(order.slice(0, firstLines[tab].length), firstLines[tab], tab);
          assert.equal(order[order.length - 1], 'Actions', tab);
        }
        await shot(`phone-${tab}.png`);
      }
      // The header's buttons are icons here, named by their titles.
      assert.deepEqual(await headerButtons(), [['Toggle theme', ''], ['Logout', '']]);
      // Scrolled down, the header is still there at the top.
      await page.click('button[data-tab="clients"]');
      await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
      const top = await page.evaluate(() => document.querySelector('header').getBoundingClientRect().top);
      assert.equal(top, 0);
      await page.evaluate(() => window.scrollTo(0, 0));

      // The dialogs fit too, the generated key wrapping inside its panel.
      await page.click('button[data-modal="add-client-modal"]');
      await waitShown('add-client-modal', true);
      await page.click('#add-client-form button[data-action="generate-key"]');
      const dialog = await page.evaluate(() => {
        const panel = document.querySelector('#add-client-modal .modal-content').getBoundingClientRect();
        const key = document.getElementById('new-client-key-value').getBoundingClientRect();
        return {
          sideways: document.scrollingElement.scrollWidth - window.innerWidth,
          inside: panel.left >= 0 && panel.right <= window.innerWidth && key.right <= panel.right,
        };
      });
      assert.deepEqual(dialog, { sideways: 0, inside: true });
      await shot('phone-add-client.png', false);
      await page.fill('#new-client-apikey', '');
      await page.click('#add-client-modal .modal-close');
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }

    // At desktop size the same page is a table with its headings.
    await page.click('button[data-tab="clients"]');
    const desktop = await page.evaluate(() => ({
      sideways: document.scrollingElement.scrollWidth - window.innerWidth,
      thead: getComputedStyle(document.querySelector('#clients-tab thead')).display,
      row: getComputedStyle(document.querySelector('#clients-table tr')).display,
    }));
    assert.deepEqual(desktop, { sideways: 0, thead: 'table-header-group', row: 'table-row' });
    assert.deepEqual(await headerButtons(), [['Toggle theme', 'Light'], ['Logout', 'Logout']]);
    await shot('desktop-clients.png');
    await api.post('/admin/client/delete?client_id=delta');
    await api.post('/admin/client/delete?client_id=' + encodeURIComponent(longId));
  });

  test('administrators: add, mismatched and real password change, self-deletion refused, delete', async () => {
    await page.click('button[data-tab="admins"]');
    await eventually(async () => (await rowTexts('admins-table')).length === 1, 'admin row');
    assert.deepEqual((await rowTexts('admins-table'))[0].slice(0, 3), ['1', 'admin', 'admin']);

    await page.click('button[data-modal="add-admin-modal"]');
    await waitShown('add-admin-modal', true);
    await page.fill('#new-admin-username', 'operator');
    await page.fill('#new-admin-password', 'op-pass-1');
    await page.click('#add-admin-form button[type=submit]');
    await waitShown('add-admin-modal', false);
    await eventually(async () => (await rowTexts('admins-table')).length === 2, 'operator row');
    const admins = (await api.get('/admin/admins')).json;
    const operator = admins.find((a) => a.username === 'operator');
    assert.equal(operator.role, 'admin');
    assert.equal((await api.login('operator', 'op-pass-1')).body.success, true);

    // A taken user name fails with the fixed text and keeps the dialog open.
    await page.click('button[data-modal="add-admin-modal"]');
    await page.fill('#new-admin-username', 'operator');
    await page.fill('#new-admin-password', 'other');
    let mark = dialogs.mark();
    await page.click('#add-admin-form button[type=submit]');
    assert.equal(await dialogs.next(mark, 'alert'), 'Failed to create admin');
    assert.equal(await isShown('add-admin-modal'), true);
    await page.click('#add-admin-modal .modal-close');

    await adminButton('change-admin-password', operator.id).click();
    await waitShown('change-password-modal', true);
    assert.equal(await page.inputValue('#change-password-username'), 'operator');
    assert.equal(await page.inputValue('#change-password-admin-id'), String(operator.id));
    await page.fill('#change-password-new', 'op-pass-2');
    await page.fill('#change-password-confirm', 'op-pass-3');
    mark = dialogs.mark();
    await page.click('#change-password-form button[type=submit]');
    assert.equal(await dialogs.next(mark, 'alert'), 'Passwords do not match');
    assert.equal(await isShown('change-password-modal'), true);
    assert.equal((await api.login('operator', 'op-pass-1')).body.success, true);

    await page.fill('#change-password-confirm', 'op-pass-2');
    await page.click('#change-password-form button[type=submit]');
    await waitShown('change-password-modal', false);
    assert.equal((await api.login('operator', 'op-pass-2')).body.success, true);
    assert.equal((await api.login('operator', 'op-pass-1')).body.success, false);

    mark = dialogs.mark();
    await adminButton('delete-admin', 1).click();
    assert.equal(await dialogs.next(mark, 'confirm'), 'Are you sure you want to delete this admin?');
    assert.equal(await dialogs.next(mark, 'alert'), 'Failed to delete admin');
    assert.ok((await api.get('/admin/admins')).json.some((a) => a.username === 'admin'));

    mark = dialogs.mark();
    await adminButton('delete-admin', operator.id).click();
    await dialogs.next(mark, 'confirm');
    await eventually(async () => (await rowTexts('admins-table')).length === 1, 'operator gone');
    assert.deepEqual((await api.get('/admin/admins')).json.map((a) => a.username), ['admin']);
  });

  test('deleting a client removes it and its snapshots', async () => {
    await page.click('button[data-tab="clients"]');
    const mark = dialogs.mark();
    await clientButton('delete-client', 'alpha').click();
    assert.equal(
      await dialogs.next(mark, 'confirm'),
      'Are you sure you want to delete client "alpha"? This will also delete all snapshots.',
    );
    await eventually(async () => (await rowOf('clients-table', 'alpha')) === undefined, 'alpha gone');
    assert.equal(await api.client('alpha'), null);
    assert.equal((await api.get('/admin/snapshots?client_id=alpha')).json, null);
    assert.ok(!(await page.$$eval('#snapshot-client-filter option', (o) => o.map((x) => x.value))).includes('alpha'));
  });

  test('usage figures: quota 0 and a client above its quota', async () => {
    await api.post('/admin/client/create', { client_id: 'zero', api_key: 'z', max_size_bytes: 0 });
    await api.post('/admin/client/create', { client_id: 'over', api_key: 'o', max_size_bytes: GB });
    server.sql(
      'INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, storage_type) ' +
        `VALUES ('over', 'big', '2026-12-05 10:00:00 +0000 UTC', ${2 * GB}, 'd', 'k', 'local')`,
    );
    await reload();
    await eventually(async () => (await rowOf('clients-table', 'over')) !== undefined, 'over row');
    assert.deepEqual((await rowOf('clients-table', 'zero')).slice(2, 5), ['0 B', '0 B (0%)', '0']);
    assert.deepEqual((await rowOf('clients-table', 'over')).slice(2, 5), ['1 GiB', '2 GiB (200.0%)', '1']);
    const widths = await page.$$eval('#clients-table tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[3].querySelector('.bg-gradient-to-r').style.width])),
    );
    assert.equal(widths.zero, '0%');
    assert.equal(widths.over, '100%');
    // The time of the newest stored snapshot, in the browser's own form; "Never" without one.
    const headers = await page.$$eval('#clients-table', (t) =>
      [...t[0].closest('table').querySelectorAll('th')].map((th) => th.textContent.trim()));
    assert.equal(headers[6], 'Last Backup');
    const shown = await page.evaluate(() => new Date('2026-12-05T10:00:00Z').toLocaleString());
    assert.equal((await rowOf('clients-table', 'over'))[6], shown);
    assert.equal((await rowOf('clients-table', 'zero'))[6], 'Never');
    assert.equal((await api.get('/admin/clients')).json.find((c) => c.client_id === 'over').last_backup,
      '2026-12-05T10:00:00Z');
  });

  test('an ended session makes actions fail with their own text and keeps what was typed', async () => {
    const token = (await context.cookies()).find((c) => c.name === 'admin_token').value;
    server.sql(`DELETE FROM admin_sessions WHERE token = '${sha256(token)}'`);
    assert.equal((await (await fetch(server.base + '/admin/check', { headers: { Cookie: 'admin_token=' + token } })).json()).authenticated, false);

    await page.click('button[data-modal="add-client-modal"]');
    await page.fill('#new-client-id', 'late');
    await page.fill('#new-client-apikey', 'late-key');
    await page.fill('#new-client-quota', '3');
    const mark = dialogs.mark();
    await page.click('#add-client-form button[type=submit]');
    assert.equal(await dialogs.next(mark, 'alert'), 'Failed to create client');
    assert.equal(await isShown('add-client-modal'), true);
    await page.click('#add-client-modal .modal-close');
    await page.click('button[data-modal="add-client-modal"]');
    assert.equal(await page.inputValue('#new-client-id'), 'late');
    assert.equal(await page.inputValue('#new-client-quota'), '3');
    await page.click('#add-client-modal .modal-close');
    assert.equal(await api.client('late'), null);

    // The next page load asks for a login again.
    await reload();
    await page.waitForSelector('#login-form');
    await page.fill('#username', 'admin');
    await page.fill('#password', ADMIN_PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForSelector('#stats-grid');
  });

  test('the theme switch is stored and applied before the body on reload', async () => {
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.isVisible('button[title="Toggle theme"] >> text=Light'), true);
    await shot('dashboard-dark.png');
    await page.click('button[title="Toggle theme"]');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    assert.equal(await page.isVisible('button[title="Toggle theme"] >> text=Dark'), true);

    // Seen from a script at the very start of the body: the class is already right.
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (document.body) {
          window.__darkAtBody = document.documentElement.classList.contains('dark');
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await reload();
    await page.waitForSelector('#stats-grid');
    assert.equal(await page.evaluate(() => window.__darkAtBody), false);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    await eventually(async () => !(await page.textContent('#stats-grid')).includes('Loading...'), 'stats');
    await shot('dashboard-light.png');
  });

  test('logout ends the session and shows the login page', async () => {
    const token = (await context.cookies()).find((c) => c.name === 'admin_token').value;
    const check = async () =>
      (await fetch(server.base + '/admin/check', { headers: { Cookie: 'admin_token=' + token } })).json();
    assert.equal((await check()).authenticated, true);
    await Promise.all([page.waitForEvent('load'), page.click('button:has-text("Logout")')]);
    await page.waitForSelector('#login-form');
    assert.equal(await page.title(), 'Admin Login');
    assert.equal((await check()).authenticated, false);
    assert.equal((await context.cookies()).find((c) => c.name === 'admin_token'), undefined);
    // The light choice survives the logout too.
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    await shot('login-light.png');
    assert.deepEqual(pageErrors, []);
  });
});

// The console over HTTPS in a real browser: floekeep serving its own
// certificate (made here with openssl), headless Chromium logging in, using
// the dashboard and logging out as over plain HTTP, with the session cookie
// marked Secure. Settings as for console.test.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const ADMIN_PASSWORD = 'browser-tls-password';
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
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(25);
  }
}

function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  assert.fail('no chromium on PATH (set CHROMIUM_PATH)');
}

// A CA and a certificate for 127.0.0.1 it signs, the chain after it.
function makeCertificate(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run(['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=browser test CA', '-keyout', 'ca.key', '-out', 'ca.pem']);
  run(['req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'ext.cnf', '-out', 'server.pem']);
  fs.appendFileSync(path.join(dir, 'server.pem'), fs.readFileSync(path.join(dir, 'ca.pem')));
}

class Floekeep {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'floe-browser-tls-'));
    makeCertificate(this.dir);
    this.db = path.join(this.dir, 'console.db');
    this.log = '';
    this.proc = spawn(process.env.FLOEKEEP_BIN, [], {
      cwd: this.dir,
      env: {
        ...process.env,
        PATH: [process.env.FAKE_ZFS_DIR, process.env.PATH].filter(Boolean).join(path.delimiter),
        PORT: '0',
        DATABASE_PATH: this.db,
        DEFAULT_ADMIN_PASSWORD: ADMIN_PASSWORD,
        S3_ENABLED: 'false',
        TLS_CERT_FILE: path.join(this.dir, 'server.pem'),
        TLS_KEY_FILE: path.join(this.dir, 'server.key'),
        ZFS_STANDIN_ROOT: path.join(this.dir, 'zfs-root'),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => {
      this.log += d.toString();
    });
    const port = await eventually(() => {
      if (this.proc.exitCode !== null) throw new Error('floekeep exited: ' + this.log);
      const m = /Listening on port (\d+)\n/.exec(this.log);
      return m && m[1];
    }, 'floekeep to listen', 20000);
    this.base = `https://127.0.0.1:${port}`;
    this.plain = `http://127.0.0.1:${port}`;
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      if (!(await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]))) {
        this.proc.kill('SIGKILL');
        await exited;
      }
    }
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

const server = new Floekeep();
process.on('exit', () => {
  if (server.proc && server.proc.exitCode === null) server.proc.kill('SIGKILL');
});

describe('the console over HTTPS', { timeout: 60000 }, () => {
  let browser;
  let context;
  let page;
  const problems = [];

  before(async () => {
    await server.start();
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking'],
    });
    // The test's own CA is not among the browser's.
    context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
    await context.route(/^(?!https:\/\/127\.0\.0\.1:\d+\/)/, (route) => route.abort());
    page = await context.newPage();
    page.on('pageerror', (err) => problems.push(String(err)));
    page.on('requestfailed', (r) => problems.push(`request failed ${r.url()}: ${r.failure()?.errorText}`));
    page.on('dialog', (d) => {
      problems.push(`dialog: ${d.message()}`);
      d.dismiss();
    });
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    await server.stop();
  });

  test('login, dashboard, a new client and logout work as over HTTP, the cookie is Secure', async () => {
    await page.goto(server.base + '/admin/');
    assert.equal(await page.title(), 'Admin Login');
    await page.fill('#username', 'admin');
    await page.fill('#password', ADMIN_PASSWORD);
    await Promise.all([page.waitForURL(server.base + '/admin/'), page.click('button[type=submit]')]);
    await page.waitForSelector('#stats-grid');
    assert.equal(await page.title(), 'ZFS Backup Admin Panel');
    const cookie = (await context.cookies()).find((c) => c.name === 'admin_token');
    assert.ok(cookie, 'session cookie');
    assert.equal(cookie.secure, true);
    assert.equal(cookie.httpOnly, true);

    await page.click('button[data-modal="add-client-modal"]');
    await page.fill('#new-client-id', 'tls-client');
    await page.fill('#new-client-apikey', 'tls-client-key');
    await page.selectOption('#new-client-storage', 'local');
    await page.fill('#new-client-dataset', 'backup/tls-client');
    await page.fill('#new-client-quota', '1');
    await page.click('#add-client-form button[type=submit]');
    await eventually(async () => (await page.textContent('#clients-table')).includes('tls-client'), 'the new row');

    await Promise.all([page.waitForEvent('load'), page.click('button:has-text("Logout")')]);
    await page.waitForSelector('#login-form');
    assert.equal((await context.cookies()).find((c) => c.name === 'admin_token'), undefined);
    assert.deepEqual(problems, []);
  });

  test('plain HTTP to the HTTPS port is answered 400', async () => {
    const r = await fetch(server.plain + '/admin/');
    assert.equal(r.status, 400);
    assert.equal(await r.text(), 'Client sent an HTTP request to an HTTPS server.\n');
  });
});

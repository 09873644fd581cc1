// What the browser tests share: the real floekeep on a free loopback port in
// a temp folder (with the stand-in zfs and its pools there), an independent
// administrator session on its API, headless Chromium, and waiting for what
// the page shows.
//
// Settings (environment): FLOEKEEP_BIN (the server program), FAKE_ZFS_DIR (the
// folder of the stand-in zfs), CHROMIUM_PATH (optional; otherwise chromium is
// looked up on PATH), TEST_OUTPUT_DIR (screenshots; default ./test-output).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function sha256(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

export async function eventually(check, what, timeoutMs = 5000) {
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

export class Floekeep {
  constructor(adminPassword, env = {}) {
    this.adminPassword = adminPassword;
    this.env = env;
  }

  // A port that was free a moment ago may be taken by another test before
  // the server binds it: then it starts again on another.
  async start() {
    const bin = process.env.FLOEKEEP_BIN;
    assert.ok(bin && fs.existsSync(bin), 'FLOEKEEP_BIN must name the built floekeep');
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'floe-browser-'));
    this.db = path.join(this.dir, 'console.db');
    this.zfsRoot = path.join(this.dir, 'zfs-root');
    // Never leave the server behind, even when the run is interrupted.
    process.on('exit', () => {
      if (this.proc && this.proc.exitCode === null) this.proc.kill('SIGKILL');
    });
    for (let attempt = 1; ; attempt++) {
      try {
        await this.launch(bin);
        return;
      } catch (err) {
        if (attempt >= 3 || !this.log.includes('address already in use')) throw err;
      }
    }
  }

  async launch(bin) {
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
        DEFAULT_ADMIN_PASSWORD: this.adminPassword,
        S3_ENABLED: 'false',
        ZFS_STANDIN_ROOT: this.zfsRoot,
        ...this.env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => {
      this.log += d.toString();
    });
    const state = await eventually(async () => {
      if (this.proc.exitCode !== null) return 'exited';
      const r = await fetch(this.base + '/health');
      return r.status === 200 && 'serving';
    }, 'floekeep to answer /health', 20000);
    if (state === 'exited') throw new Error('floekeep exited: ' + this.log);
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

  // The stand-in zfs on the server's own pools.
  zfs(...args) {
    return execFileSync(path.join(process.env.FAKE_ZFS_DIR, 'zfs'), args, {
      env: { ...process.env, ZFS_STANDIN_ROOT: this.zfsRoot },
      encoding: 'utf8',
    });
  }
}

// The administration API as a second, independent administrator session.
export class Api {
  constructor(base) {
    this.base = base;
    this.cookie = '';
  }

  async useLogin(username, password) {
    const r = await fetch(this.base + '/admin/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username, password }),
    });
    await r.text();
    const m = /admin_token=([0-9a-f]{64})/.exec(r.headers.get('set-cookie') || '');
    assert.ok(m, 'api login');
    this.cookie = 'admin_token=' + m[1];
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
    return { status: r.status, text, json, headers: r.headers };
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

function chromiumPath() {
  const configured = process.env.CHROMIUM_PATH;
  if (configured) return configured;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  assert.fail('no chromium on PATH (set CHROMIUM_PATH)');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Records every alert/confirm; confirms are answered from a queue (accept by default).
export function trackDialogs(page) {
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

export function outputDir() {
  const dir = process.env.TEST_OUTPUT_DIR || path.resolve('test-output');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The console's views of the stored backups in a real browser, at desktop
// size and on a 390x844 phone: the snapshots table a page at a time with its
// client and dataset filters, what verification found (per snapshot and per
// client), the raw badge, the policy editor with the preview of the next
// rotation (held to what "/rotate" then deletes), and the second question of
// a delete that breaks a chain. Screenshots go to TEST_OUTPUT_DIR
// (backups-*.png, phone-backups-*.png). Settings as for support.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { Api, Floekeep, eventually, launchBrowser, outputDir, sha256, sleep, trackDialogs } from './support.mjs';

const ADMIN_PASSWORD = 'browser-backups-password';
const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 390, height: 844 };

const server = new Floekeep(ADMIN_PASSWORD);
let browser;
let page;
let dialogs;
let api;
let outDir;
const pageErrors = [];

const q = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replace(/'/g, "''")}'`);

// One snapshot record as the server writes it; guids chain it (fromguid 0: a full).
function record(r) {
  const guid = (g) => (g === undefined ? 'NULL' : q(String(g)));
  server.sql(
    'INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, storage_type, ' +
      'compressed, incremental, codec, toguid, fromguid, verified_at, verify_result, raw) VALUES (' +
      [q(r.client), q(r.id), q(r.when), r.size ?? 1000, q(r.dataset ?? 'tank/data'), q(r.key ?? `${r.client}/${r.id}.zfs`),
        q(r.storage ?? 's3'), r.codec ? 1 : 0, r.fromguid ? 1 : 0, q(r.codec ?? null), guid(r.toguid),
        r.toguid === undefined ? 'NULL' : guid(r.fromguid ?? 0), q(r.verifiedAt ?? null), q(r.verifyResult ?? null),
        r.raw ? 1 : 0].join(', ') + ')',
  );
}

async function reload() {
  await page.reload();
  await page.evaluate(() => document.fonts.ready.then(() => true));
  await page.waitForSelector('#stats-grid');
}

async function shot(name, fullPage = true) {
  await page.screenshot({ path: path.join(outDir, name), fullPage, animations: 'disabled' });
}

async function rowTexts(tbody) {
  return page.$$eval(`#${tbody} tr:not([data-chain]):not([data-empty])`, (rows) =>
    rows.map((r) => Array.from(r.cells).map((c) => c.textContent.trim())),
  );
}

async function rowOf(tbody, text) {
  return (await rowTexts(tbody)).find((r) => r[0] === text || r[1] === text);
}

const attr = (name, value) => `[${name}="${String(value).replace(/["\\]/g, '\\$&')}"]`;

function clientButton(action, clientId) {
  return page.locator(`#clients-table button[data-action="${action}"]${attr('data-client-id', clientId)}`);
}

async function isShown(id) {
  return page.$eval('#' + id, (el) => !el.classList.contains('hidden') && el.classList.contains('flex'));
}

async function waitShown(id, shown) {
  await eventually(async () => (await isShown(id)) === shown, `${id} ${shown ? 'open' : 'closed'}`);
}

const localTime = (rfc3339) => page.evaluate((t) => new Date(t).toLocaleString(), rfc3339);

// How far the page scrolls sideways (0 or less: not at all), and the
// innermost elements past the right edge, for the message.
async function sideways() {
  return page.evaluate(() => {
    const by = document.scrollingElement.scrollWidth - window.innerWidth;
    const past = [...document.querySelectorAll('body *')].filter((e) => {
      const box = e.getBoundingClientRect();
      return box.width > 0 && box.right > window.innerWidth + 0.5 && ![...e.children].some((c) =>
        c.getBoundingClientRect().right > window.innerWidth + 0.5);
    });
    return by > 0 ? `${by} px: ${past.slice(0, 5).map((e) => e.tagName + '#' + e.id + '.' + e.className).join(' | ')}` : 0;
  });
}

async function showSnapshots(clientId, dataset) {
  await page.click('button[data-tab="snapshots"]');
  await eventually(async () => (await page.$$eval('#snapshot-client-filter option', (o) => o.length)) > 1, 'filter');
  await page.selectOption('#snapshot-client-filter', clientId);
  if (dataset !== undefined) {
    await eventually(async () => page.isVisible('#snapshot-dataset-filter'), 'dataset filter');
    await page.selectOption('#snapshot-dataset-filter', dataset);
  }
}

describe('the console over stored backups', { timeout: 150000 }, () => {
  before(async () => {
    outDir = outputDir();
    await server.start();
    api = new Api(server.base);
    await api.useLogin('admin', ADMIN_PASSWORD);
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: DESKTOP });
    await context.route(/^(?!http:\/\/127\.0\.0\.1:\d+\/)/, (route) => route.abort());
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    page.on('requestfailed', (r) => pageErrors.push(`request failed ${r.url()}: ${r.failure()?.errorText}`));
    dialogs = trackDialogs(page);
    await page.goto(server.base + '/admin/');
    await page.fill('#username', 'admin');
    await page.fill('#password', ADMIN_PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForSelector('#stats-grid');
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    await server.stop();
  });

  test('the snapshots table shows 100 at a time, loads more, and filters by client and dataset', async () => {
    await api.post('/admin/client/create', { client_id: 'pager', api_key: 'p', max_size_bytes: 1 << 30 });
    await api.post('/admin/client/create', { client_id: 'other', api_key: 'o', max_size_bytes: 1 << 30 });
    // 230 records of pool/a (a new chain every 50) and 20 of pool/b, then 5 of another client.
    server.sql(
      'INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, ' +
        'storage_type, compressed, incremental) ' +
        'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) ' +
        "SELECT 'pager', 'p' || i, printf('2026-%02d-%02d %02d:00:00 +0000 UTC', 1 + i / 672, 1 + (i / 24) % 28, i % 24), " +
        "1024 * i, CASE WHEN i <= 230 THEN 'pool/a' ELSE 'pool/b' END, 'pager/p' || i || '.zfs', 's3', 0, " +
        'CASE WHEN i = 231 OR i % 50 = 1 THEN 0 ELSE 1 END FROM n',
    );
    for (let i = 1; i <= 5; i++) record({ client: 'other', id: 'o' + i, when: `2026-06-0${i} 10:00:00 +0000 UTC` });
    await reload();
    await page.click('button[data-tab="snapshots"]');

    const whole = (await api.get('/admin/snapshots')).json.map((s) => s.snapshot_id);
    assert.equal(whole.length, 255);
    const pager = async () => ({
      ids: (await rowTexts('snapshots-table')).map((r) => r[1]),
      count: (await page.textContent('#snapshots-count')).trim(),
      more: await page.isVisible('#snapshots-more'),
    });
    await eventually(async () => (await rowTexts('snapshots-table')).length === 100, 'the first page');
    let p = await pager();
    assert.deepEqual(p.ids, whole.slice(0, 100));
    assert.equal(p.count, 'Showing 100 of 255 snapshots');
    assert.equal(p.more, true);
    // The dataset filter waits for a client.
    assert.equal(await page.isVisible('#snapshot-dataset-filter'), false);
    await shot('backups-paged.png');

    await page.click('#snapshots-more');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 200, 'the second page');
    await page.click('#snapshots-more i');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 255, 'the last page');
    p = await pager();
    assert.deepEqual(p.ids, whole);
    assert.equal(p.count, 'Showing 255 of 255 snapshots');
    assert.equal(p.more, false);

    // One client: its datasets to choose from, its own total.
    await page.selectOption('#snapshot-client-filter', 'pager');
    await eventually(async () => (await pager()).count === 'Showing 100 of 250 snapshots', 'pager page');
    await eventually(async () => page.isVisible('#snapshot-dataset-filter'), 'dataset filter');
    assert.deepEqual(await page.$$eval('#snapshot-dataset-filter option', (o) => o.map((x) => [x.value, x.text])), [
      ['', 'All Datasets'], ['pool/a', 'pool/a'], ['pool/b', 'pool/b'],
    ]);
    assert.deepEqual((await pager()).ids, whole.filter((id) => id.startsWith('p')).slice(0, 100));
    await page.selectOption('#snapshot-dataset-filter', 'pool/b');
    await eventually(async () => (await pager()).count === 'Showing 20 of 20 snapshots', 'pool/b');
    p = await pager();
    assert.deepEqual(p.ids, Array.from({ length: 20 }, (_, k) => 'p' + (250 - k)));
    assert.equal(p.more, false);
    // A chain heading per chain of what is shown.
    assert.deepEqual(await page.$$eval('#snapshots-table tr[data-chain]', (rows) => rows.map((r) => r.textContent)),
      ['pager · chain 6 · 20 snapshots · 4.7 MiB']);

    // Another client: back to all of its datasets.
    await page.selectOption('#snapshot-client-filter', 'other');
    await eventually(async () => (await pager()).count === 'Showing 5 of 5 snapshots', 'other');
    assert.equal(await page.isVisible('#snapshot-dataset-filter'), false);

    // On a phone: the pager under the cards, nothing sideways.
    await page.setViewportSize(PHONE);
    try {
      await page.selectOption('#snapshot-client-filter', 'pager');
      await eventually(async () => (await pager()).more, 'pager page on a phone');
      assert.equal(await sideways(), 0, 'the page scrolls sideways');
      const button = await page.$eval('#snapshots-more', (b) => b.getBoundingClientRect().right);
      assert.ok(button <= PHONE.width);
      await page.click('#snapshots-more');
      await eventually(async () => (await rowTexts('snapshots-table')).length === 200, 'more on a phone');
      await shot('phone-backups-paged.png');
    } finally {
      await page.setViewportSize(DESKTOP);
    }
    await page.click('button[data-tab="clients"]');
    await api.post('/admin/client/delete?client_id=pager');
    await api.post('/admin/client/delete?client_id=other');
  });

  test('verification: each snapshot verified, never verified or damaged, each client its oldest verification', async () => {
    await api.post('/admin/client/create', { client_id: 'verif', api_key: 'v', max_size_bytes: 1 << 30 });
    record({ client: 'verif', id: 'v-full', when: '2026-11-01 10:00:00 +0000 UTC', toguid: 1, codec: 'zstd',
      verifiedAt: '2026-12-02 08:00:00 +0000 UTC', verifyResult: 'ok' });
    record({ client: 'verif', id: 'v-bad', when: '2026-11-02 10:00:00 +0000 UTC', toguid: 2, fromguid: 1,
      codec: 'zstd', verifiedAt: '2026-12-03 09:00:00 +0000 UTC',
      verifyResult: 'damaged: sha256 differs from the recorded digest' });
    // Built on a damaged stream: it does not restore.
    record({ client: 'verif', id: 'v-after', when: '2026-11-03 10:00:00 +0000 UTC', toguid: 3, fromguid: 2,
      codec: 'zstd', verifiedAt: '2026-12-04 09:00:00 +0000 UTC', verifyResult: 'ok' });
    record({ client: 'verif', id: 'v-gone', when: '2026-11-04 10:00:00 +0000 UTC', toguid: 10, dataset: 'tank/other',
      verifiedAt: '2026-12-01 07:00:00 +0000 UTC', verifyResult: 'missing: the object is not in the bucket' });
    record({ client: 'verif', id: 'v-new', when: '2026-11-05 10:00:00 +0000 UTC', toguid: 20, dataset: 'tank/raw',
      raw: true });
    await reload();

    // The client: its oldest verification, how many are damaged and never verified; the row stands out.
    await eventually(async () => (await rowOf('clients-table', 'verif')) !== undefined, 'verif row');
    const oldest = await localTime('2026-12-01T07:00:00Z');
    assert.equal((await rowOf('clients-table', 'verif'))[7], `Oldest verified ${oldest}2 damaged 1 never verified`);
    assert.equal(await page.getAttribute('#clients-table tr:has(td:text-is("verif"))', 'data-state'), 'damaged');
    const listed = (await api.get('/admin/clients')).json.find((c) => c.client_id === 'verif');
    assert.deepEqual([listed.oldest_verification, listed.damaged_snapshots, listed.unverified_snapshots],
      ['2026-12-01T07:00:00Z', 2, 1]);
    await shot('backups-clients-verification.png');

    await showSnapshots('verif');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 5, 'verif rows');
    const rows = await rowTexts('snapshots-table');
    const byId = Object.fromEntries(rows.map((r) => [r[1], r]));
    assert.equal(byId['v-full'][6], 'Verified ' + (await localTime('2026-12-02T08:00:00Z')));
    assert.equal(byId['v-bad'][6], 'Damaged damaged: sha256 differs from the recorded digest');
    assert.equal(byId['v-gone'][6], 'Damaged missing: the object is not in the bucket');
    assert.equal(byId['v-new'][6], 'Never verified');
    // Verified itself, but restored through a damaged stream: not restorable.
    assert.equal(byId['v-after'][6], 'Verified ' + (await localTime('2026-12-04T09:00:00Z')));
    assert.deepEqual(['v-full', 'v-bad', 'v-after', 'v-gone', 'v-new'].map((id) => byId[id][5]),
      ['Yes', 'No', 'No', 'No', 'Yes']);
    // The raw stream says so beside its codec.
    assert.equal(byId['v-new'][4], 'Full none raw');
    assert.equal(byId['v-full'][4], 'Full zstd');
    // Damaged and unrestorable rows are marked, the reason also in the badge's tooltip.
    const states = await page.$$eval('#snapshots-table tr[data-state]', (trs) =>
      Object.fromEntries(trs.map((tr) => [tr.cells[1].textContent, tr.getAttribute('data-state')])));
    assert.deepEqual(states, { 'v-bad': 'damaged', 'v-after': 'unrestorable', 'v-gone': 'damaged' });
    const tooltip = await page.$eval('#snapshots-table tr[data-state="damaged"] span[title]', (s) => s.title);
    assert.match(tooltip, /^(damaged|missing): .+ \(.+\)$/);
    await shot('backups-verification.png');

    await page.setViewportSize(PHONE);
    try {
      await reload();
      await showSnapshots('verif');
      await eventually(async () => (await rowTexts('snapshots-table')).length === 5, 'verif rows on a phone');
      assert.equal(await sideways(), 0, 'the page scrolls sideways');
      // The reason is on the card itself (no pointer to hover with).
      assert.equal(await page.isVisible('#snapshots-table tr[data-state="damaged"] >> text=sha256 differs'), true);
      await shot('phone-backups-verification.png');
      await page.click('button[data-tab="clients"]');
      await eventually(async () => (await rowOf('clients-table', 'verif')) !== undefined, 'verif card');
      assert.equal(await sideways(), 0, 'the clients scroll sideways');
      await shot('phone-backups-clients-verification.png');
    } finally {
      await page.setViewportSize(DESKTOP);
    }
    await api.post('/admin/client/delete?client_id=verif');
  });

  test('the policy editor previews the next rotation as it changes, and the rotation does what it showed', async () => {
    server.zfs('standin-pool', 'backup');
    server.zfs('create', '-p', 'backup/eps');
    await api.post('/admin/client/create', {
      client_id: 'eps', api_key: 'eps-key', max_size_bytes: 100000, storage_type: 'local', dataset: 'backup/eps',
      enabled: true, rotation_policy: { keep_last: 5 },
    });
    for (let i = 0; i < 6; i++) {
      server.zfs('snapshot', `backup/eps@s${i}`);
      record({ client: 'eps', id: 's' + i, when: `2026-11-0${i + 1} 10:00:00 +0000 UTC`, size: 100, storage: 'local',
        key: `backup/eps@s${i}`, toguid: 100 + i, fromguid: i === 0 ? 0 : 99 + i });
    }
    await reload();
    const panel = '#edit-client-preview';
    const shown = async () => ({
      summary: (await page.textContent(`${panel} [data-preview-summary]`)).trim(),
      deleted: await page.$$eval(`${panel} [data-preview-deletion]`, (li) => li.map((x) => x.getAttribute('data-snapshot-id'))),
      kept: await page.$$eval(`${panel} [data-preview-kept]`, (li) => li.map((x) => x.getAttribute('data-snapshot-id'))),
      text: (await page.textContent(panel)).replace(/\s+/g, ' '),
    });
    const settled = async (summary) =>
      eventually(async () => {
        if ((await page.getAttribute(panel, 'data-state')) !== 'ready') return false;
        const s = await shown();
        return s.summary === summary && s;
      }, `the preview to say "${summary}"`);

    await clientButton('edit-client', 'eps').click();
    await waitShown('edit-client-modal', true);
    assert.equal(await page.inputValue('#edit-client-last'), '5');
    assert.equal(await page.inputValue('#edit-client-floor'), '');
    let s = await settled('The next rotation deletes 1 snapshot, freeing 100 B.');
    assert.deepEqual(s.deleted, ['s0']);
    assert.deepEqual(s.kept, ['s5', 's4', 's3', 's2', 's1']);
    assert.match(s.text, /The policy keeps 5 restore points\./);
    assert.match(s.text, /Nothing younger than 7 days is deleted\./);

    // Keep Last 2: what saving it would do, asked of the server as the dialog asks.
    await page.fill('#edit-client-last', '2');
    s = await settled('The next rotation deletes 4 snapshots, freeing 400 B.');
    const proposal = (await api.post('/admin/clients/eps/retention-preview', {
      rotation_policy: { keep_last: 2, keep_hourly: 0, keep_daily: 0, keep_weekly: 0, keep_monthly: 0 },
    })).json;
    assert.deepEqual(s.deleted, proposal.deletions.map((d) => d.snapshot_id));
    assert.deepEqual(s.deleted, ['s0', 's1', 's2', 's3']);
    assert.match(s.text, /s0 · .* · 100 B · not kept by the policy/);
    assert.equal((await api.client('eps')).rotation_policy.keep_last, 5, 'a preview saves nothing');

    // A floor above every snapshot's age holds them all; emptied, the server's floor is back.
    await page.fill('#edit-client-floor', '36500');
    s = await settled('The next rotation deletes nothing.');
    assert.match(s.text, /Nothing younger than 36500 days is deleted\./);
    await page.fill('#edit-client-floor', '');
    await settled('The next rotation deletes 4 snapshots, freeing 400 B.');

    // A quota below what the policy keeps: the conflict is named.
    assert.deepEqual([await page.inputValue('#edit-client-quota'), await page.inputValue('#edit-client-quota-unit')],
      ['0.095', 'MiB']);
    await page.fill('#edit-client-quota', '0.00015');
    s = await settled('The next rotation deletes 5 snapshots, freeing 500 B.');
    assert.match(s.text, /The quota deletes 1 restore point the policy keeps: s4 \(last\)\./);
    await shot('backups-edit-preview-conflict.png', false);
    await page.fill('#edit-client-quota', '0.095');
    s = await settled('The next rotation deletes 4 snapshots, freeing 400 B.');
    await shot('backups-edit-preview.png', false);

    await page.setViewportSize(PHONE);
    try {
      const fits = await page.evaluate(() => {
        const box = document.querySelector('#edit-client-modal .modal-content').getBoundingClientRect();
        return box.left >= 0 && box.right <= window.innerWidth;
      });
      assert.equal(fits, true);
      assert.equal(await sideways(), 0, 'the dialog scrolls sideways');
      await page.locator('#edit-client-preview').scrollIntoViewIfNeeded();
      await shot('phone-backups-edit-preview.png', false);
    } finally {
      await page.setViewportSize(DESKTOP);
    }

    await page.click('#edit-client-form button[type=submit]');
    await waitShown('edit-client-modal', false);
    const stored = await api.client('eps');
    assert.deepEqual([stored.rotation_policy.keep_last, stored.max_size_bytes, stored.min_retention_seconds],
      [2, 100000, undefined]);

    // The rotation deletes what the dialog showed, records and pool alike.
    const rotated = await (await fetch(server.base + '/rotate', {
      method: 'POST',
      body: JSON.stringify({ client_id: 'eps', api_key: 'eps-key' }),
    })).json();
    assert.deepEqual([rotated.deleted_count, rotated.reclaimed_bytes], [4, 400]);
    assert.deepEqual((await api.get('/admin/snapshots?client_id=eps')).json.map((x) => x.snapshot_id), ['s5', 's4']);
    const onPool = server.zfs('list', '-H', '-o', 'name', '-t', 'snapshot', '-r', 'backup/eps').trim().split('\n');
    assert.deepEqual(onPool.sort(), ['backup/eps@s4', 'backup/eps@s5']);

    // The per-client view: nothing more to do, the two points kept.
    await reload();
    await clientButton('show-retention', 'eps').click();
    await waitShown('retention-modal', true);
    await eventually(async () => (await page.getAttribute('#retention-content', 'data-state')) === 'ready', 'view');
    assert.equal(await page.textContent('#retention-client'), 'eps');
    assert.equal((await page.textContent('#retention-content [data-preview-summary]')).trim(),
      'The next rotation deletes nothing.');
    assert.deepEqual(await page.$$eval('#retention-content [data-preview-kept]',
      (li) => li.map((x) => x.getAttribute('data-snapshot-id'))), ['s5', 's4']);
    await shot('backups-retention-view.png', false);
    await page.click('#retention-modal .modal-close');
    await waitShown('retention-modal', false);

    // The Add dialog takes the newest-N count and a floor.
    await page.click('button[data-modal="add-client-modal"]');
    await waitShown('add-client-modal', true);
    await page.fill('#new-client-id', 'zeta');
    await page.fill('#new-client-apikey', 'zeta-key');
    await page.fill('#new-client-last', '3');
    await page.fill('#new-client-floor', '36');
    await page.selectOption('#new-client-floor-unit', 'hours');
    await page.click('#add-client-form button[type=submit]');
    await waitShown('add-client-modal', false);
    const zeta = await api.client('zeta');
    assert.deepEqual([zeta.api_key, zeta.rotation_policy.keep_last, zeta.min_retention_seconds],
      [sha256('zeta-key'), 3, 36 * 3600]);
    // Shown again as entered, and emptied it goes back to the server's floor.
    await clientButton('edit-client', 'zeta').click();
    await waitShown('edit-client-modal', true);
    assert.deepEqual([await page.inputValue('#edit-client-floor'), await page.inputValue('#edit-client-floor-unit')],
      ['36', 'hours']);
    await page.fill('#edit-client-floor', '');
    await page.click('#edit-client-form button[type=submit]');
    await waitShown('edit-client-modal', false);
    assert.equal((await api.client('zeta')).min_retention_seconds, 0);
    const effective = (await api.get('/admin/clients/zeta/retention-preview')).json.floor_seconds;
    assert.equal(effective, 7 * 24 * 3600);
    await api.post('/admin/client/delete?client_id=zeta');
  });

  test('deleting a snapshot that others are restored through asks again, naming them', async () => {
    await api.post('/admin/client/create', { client_id: 'chain', api_key: 'c', max_size_bytes: 1 << 30 });
    record({ client: 'chain', id: 'c-full', when: '2026-10-01 10:00:00 +0000 UTC', toguid: 1 });
    record({ client: 'chain', id: 'c-inc1', when: '2026-10-02 10:00:00 +0000 UTC', toguid: 2, fromguid: 1 });
    record({ client: 'chain', id: 'c-inc2', when: '2026-10-03 10:00:00 +0000 UTC', toguid: 3, fromguid: 2 });
    record({ client: 'chain', id: 'c-inc3', when: '2026-10-04 10:00:00 +0000 UTC', toguid: 4, fromguid: 3 });
    await reload();
    await showSnapshots('chain');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 4, 'chain rows');
    const del = (id) =>
      page.locator(`#snapshots-table button[data-action="delete-snapshot"]${attr('data-snapshot-id', id)}`).click();
    const left = async () => (await api.get('/admin/snapshots?client_id=chain')).json.map((x) => [x.snapshot_id, x.restorable]);

    // The first question as for any delete, then the one that names what breaks.
    let mark = dialogs.mark();
    await del('c-inc1');
    assert.equal(await dialogs.next(mark, 'confirm'), 'Are you sure you want to delete snapshot "c-inc1"?');
    await waitShown('confirm-delete-modal', true);
    assert.equal(await page.textContent('#confirm-delete-text'),
      'Deleting "c-inc1" makes these 2 snapshots of client "chain" unrestorable:');
    assert.deepEqual(await page.$$eval('#confirm-delete-list li', (li) => li.map((x) => x.getAttribute('data-snapshot-id'))),
      ['c-inc3', 'c-inc2']);
    const when = await localTime('2026-10-04T10:00:00Z');
    assert.equal(await page.textContent('#confirm-delete-list li:first-child'), `c-inc3 · tank/data · ${when}`);
    assert.equal(dialogs.seen.filter((d) => d.type === 'alert').length, 0, 'no alert besides the dialog');
    await shot('backups-confirm-delete.png', false);
    await page.setViewportSize(PHONE);
    try {
      assert.equal(await sideways(), 0, 'the dialog scrolls sideways');
      await shot('phone-backups-confirm-delete.png', false);
    } finally {
      await page.setViewportSize(DESKTOP);
    }
    // Cancelled: nothing deleted.
    await page.click('#confirm-delete-modal button:has-text("Cancel")');
    await waitShown('confirm-delete-modal', false);
    await sleep(200);
    assert.deepEqual(await left(), [['c-inc3', true], ['c-inc2', true], ['c-inc1', true], ['c-full', true]]);

    // Confirmed: it goes, and what was built on it shows as not restorable.
    mark = dialogs.mark();
    await del('c-inc1');
    await dialogs.next(mark, 'confirm');
    await waitShown('confirm-delete-modal', true);
    await page.click('#confirm-delete-button');
    await waitShown('confirm-delete-modal', false);
    assert.deepEqual(await left(), [['c-inc3', false], ['c-inc2', false], ['c-full', true]]);
    await eventually(async () => (await rowTexts('snapshots-table')).length === 3, 'c-inc1 gone');
    assert.deepEqual(await page.$$eval('#snapshots-table tr[data-state]', (trs) =>
      trs.map((tr) => [tr.cells[1].textContent, tr.getAttribute('data-state')])),
    [['c-inc3', 'unrestorable'], ['c-inc2', 'unrestorable']]);
    assert.match(server.log, /Administrator admin deletes snapshot c-inc1 of client chain, confirming that 2 snapshots become unrestorable: c-inc2, c-inc3/);

    // Nothing depends on the newest: the first question is all.
    mark = dialogs.mark();
    await del('c-inc3');
    await dialogs.next(mark, 'confirm');
    await eventually(async () => (await rowTexts('snapshots-table')).length === 2, 'c-inc3 gone');
    assert.equal(await isShown('confirm-delete-modal'), false);
    assert.equal(dialogs.seen.slice(mark).filter((d) => d.type === 'alert').length, 0);
    await page.click('button[data-tab="clients"]');
    await api.post('/admin/client/delete?client_id=chain');
    assert.deepEqual(pageErrors, []);
  });
});

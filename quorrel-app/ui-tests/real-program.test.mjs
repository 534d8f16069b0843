// The settings page in headless Chromium against the real program: its command table on
// the headless backend and the simulated camera, reached over HTTP on 127.0.0.1 through a
// bridge with the same calls as the program's own (see tests-programs/page_bridge_server).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

import { launchBrowser } from './lib/harness.mjs';

const server = process.env.QUORREL_PAGE_BRIDGE_SERVER;
const skipAll = server ? false : 'QUORREL_PAGE_BRIDGE_SERVER names no program (run through ctest)';

const httpBridge = () => {
  const calls = [];
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer;
  async function invoke(name, args) {
    const call = { name: String(name), args: args === undefined ? {} : args };
    calls.push(call);
    const response = await fetch('/invoke', { method: 'POST', body: JSON.stringify({ cmd: call.name, payload: call.args }) });
    const reply = await response.json();
    call.reply = reply;
    if (reply.kind === 'error') throw reply.data;
    if (reply.kind === 'raw') return fromBase64(reply.data);
    return reply.data;
  }
  const listen = async (event) => { await invoke('plugin:event|listen', { event, target: 'Any', handler: 1 }); return async () => {}; };
  const confirm = (message) => invoke('plugin:dialog|confirm', { message: String(message) });
  window.__calls = calls;
  Object.defineProperty(window, 'appBridge', { value: Object.freeze({ invoke, listen, confirm }) });
};

let program;
let origin;
let dataDir;
let browser;
let page;

before(async () => {
  if (skipAll) return;
  program = spawn(server, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: program.stdout });
  for await (const line of lines) {
    if (line.startsWith('port ')) origin = `http://127.0.0.1:${line.slice(5)}`;
    if (line.startsWith('data ')) dataDir = line.slice(5);
    if (origin && dataDir) break;
  }
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.addInitScript(httpBridge);
  await page.goto(`${origin}/index.html`);
});

after(async () => {
  await browser?.close();
  if (program) {
    program.stdin.end();
    await new Promise((resolve) => program.on('exit', resolve));
  }
});

const calls = () => page.evaluate(() => window.__calls.map((c) => ({ name: c.name, args: c.args, reply: c.reply })));
async function settled() {
  // The start-up sequence ends with the update status or at its first failed step.
  const steps = ['get_settings', 'get_unified_available', 'get_background_thumbnail', 'list_cameras', 'set_camera', 'get_update_status'];
  await page.waitForFunction((s) => window.__calls.some((c) => c.reply && (c.name === 'get_update_status' ||
    (s.includes(c.name) && c.reply.kind === 'error'))), steps, { timeout: 20000 });
  return calls();
}
const settings = async () => JSON.parse(await readFile(path.join(dataDir, 'settings.json'), 'utf8'));

test('start-up calls and the camera list of the real program', { skip: skipAll }, async (t) => {
  const seen = await settled();
  const names = seen.map((c) => c.name);
  assert.equal(names[0], 'plugin:event|listen');
  assert.equal(seen[0].reply.kind, 'json', 'the page may listen for the update event');
  assert.deepEqual(names.slice(1, 5), ['get_share_info', 'get_settings', 'get_unified_available', 'get_background_thumbnail']);
  const thumbnail = seen.find((c) => c.name === 'get_background_thumbnail');
  if (thumbnail.reply.kind === 'error') {
    assert.ok(!names.includes('list_cameras'), 'a failed step ends the sequence');
    t.skip(`camera list: get_background_thumbnail answered "${thumbnail.reply.data}"`);
    return;
  }
  await page.waitForFunction(() => document.querySelectorAll('#camera-select option').length === 2);
  assert.deepEqual(await page.locator('#camera-select option').allTextContents(),
    ['Quorrel Testbild', '<img src=x onerror="window.__pwned=1">']);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('a setting changed on the page reaches the settings file', { skip: skipAll }, async () => {
  await settled();
  await page.locator('#subject-row [data-value="personAndObjects"]').click();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'set_subject' && c.reply));
  assert.equal((await settings()).subject, 'personAndObjects');
  await page.locator('#distance-row [data-value="near"]').evaluate((b) => b.click());
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'set_max_distance' && c.reply));
  assert.equal((await settings()).maxDistance, 'near');
  await page.locator('#rotate-btn').click();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'set_orientation' && c.reply));
  assert.deepEqual((await settings()).orientation, { rotation: 'deg90', mirror: false });
});

test('a failure of the program shows as text', { skip: skipAll }, async () => {
  await page.locator('#share-delete').click();
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'delete_shared_training' && c.reply), null, { timeout: 30000 });
  const reply = (await calls()).find((c) => c.name === 'delete_shared_training').reply;
  const expected = reply.kind === 'error' ? reply.data : 'Deine Bilder wurden vom Server gelöscht.';
  assert.equal(await page.locator('#share-hint').textContent(), expected);
});

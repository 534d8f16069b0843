// Runs the settings page in headless Chromium against a stub of the program's page
// bridge. Every call the page makes reaches the test in Node, which answers it (at once or
// when the test decides) and keeps the order of calls. Timers run on Playwright's clock,
// so intervals and retries are stepped, never waited for.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiFolder = process.env.QUORREL_UI_DIR || path.resolve(here, '../../ui');
const origin = 'http://quorrel.test';
const commandTable = process.env.QUORREL_COMMAND_TABLE || path.resolve(here, '../../src/commands/command_table.cpp');

// The names of the program's command table, read from its source, so a page call under a
// name the program does not know fails here as it would there.
export async function programCommands() {
  const source = await readFile(commandTable, 'utf8');
  return new Set([...source.matchAll(/\{"([a-z_]+)", (?:Sync|Async), /g)].map((m) => m[1]));
}
const known = await programCommands();
const mimeTypes = { '.html': 'text/html', '.js': 'text/javascript', '.png': 'image/png' };

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu'],
  });
}

// Replies a handler can give.
export const ok = (value) => ({ kind: 'json', value });
export const fail = (text) => ({ kind: 'error', value: text });
export const bytes = (buffer) => ({ kind: 'raw', value: Buffer.from(buffer).toString('base64') });

export const NOT_AVAILABLE = (name) => fail(`Befehl ${name} ist in dieser Version noch nicht verfügbar`);

// The world a default page sees: two cameras, the first saved, nothing failing.
export function defaultHandlers() {
  return {
    get_settings: () => ok({
      background: { blur: { radius_px: 24 } }, autostart: false,
      orientation: { rotation: 'deg0', mirror: false }, cameraId: 'cam-1', subject: 'personOnly',
      engine: 'classic', maxDistance: 'off', cameraFormat: null, matteHdFailed: false,
      collectTraining: false, otherPeople: false, showMask: false, shareTraining: false,
      shareConsent: null, installId: 'x',
    }),
    get_unified_available: () => ok(true),
    get_background_thumbnail: () => ok(null),
    get_vcam_status: () => ok({ running: true, registered: false, inUse: false, error: null }),
    get_engine_note: () => ok(null),
    register_vcam: () => ok(true),
    list_cameras: () => ok([{ id: 'cam-1', name: 'Kamera Eins' }, { id: 'cam-2', name: 'Kamera Zwei' }]),
    set_camera: () => ok(null),
    get_camera_info: () => ok({
      formats: [{ width: 1280, height: 720, fps: 30 }, { width: 640, height: 480, fps: 30 }],
      current: { width: 1280, height: 720, fps: 30 },
    }),
    set_camera_format: () => ok(null),
    start_preview: () => ok(null),
    stop_preview: () => ok(null),
    get_preview_frame: (args) => bytes(seqBytes(args.after)),
    set_orientation: () => ok(null),
    set_subject: () => ok(null),
    set_other_people: () => ok(null),
    set_show_mask: () => ok(null),
    set_engine: () => ok(null),
    set_max_distance: () => ok(null),
    set_background: () => ok(null),
    use_saved_background_image: () => ok(null),
    pick_background_image: () => ok(null),
    set_autostart: () => ok(null),
    set_collect_training: () => ok(null),
    get_training_info: () => ok({ enabled: false, count: 0, folder: '/daten/training' }),
    set_share_training: () => ok(null),
    get_share_info: () => ok({ enabled: false, sent: 0, full: false, error: null }),
    delete_shared_training: () => ok(null),
    get_update_status: () => ok({ currentVersion: '0.14.22', available: null, error: null }),
    check_for_updates: () => ok({ currentVersion: '0.14.22', available: null, error: null }),
    install_update: () => ok(null),
  };
}

export function seqBytes(seq, tail = Buffer.alloc(0)) {
  const head = Buffer.alloc(8);
  head.writeBigUInt64LE(BigInt(seq));
  return Buffer.concat([head, Buffer.from(tail)]);
}

const stubBridge = () => {
  const stub = { inflight: 0, listeners: [] };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)).buffer;
  async function invoke(name, args) {
    stub.inflight += 1;
    let reply;
    try {
      reply = await window.__host(String(name), args === undefined ? {} : JSON.parse(JSON.stringify(args)));
    } finally {
      stub.inflight -= 1;
    }
    if (reply.kind === 'error') throw reply.value;
    if (reply.kind === 'raw') return fromBase64(reply.value);
    return reply.value;
  }
  async function listen(event, handler) {
    await invoke('plugin:event|listen', { event, target: 'Any' });
    stub.listeners.push({ event, handler });
    return async () => {};
  }
  function confirm(message, options) {
    return invoke('plugin:dialog|confirm', Object.assign({}, options || {}, { message: String(message) }));
  }
  stub.emit = (event, payload) => {
    for (const l of stub.listeners) if (l.event === event) l.handler({ event, id: 1, payload });
  };
  window.__stub = stub;
  Object.defineProperty(window, 'appBridge', { value: Object.freeze({ invoke, listen, confirm }) });
};

export class PageUnderTest {
  constructor(browser, handlers = {}) {
    this.browser = browser;
    this.handlers = { ...defaultHandlers(), 'plugin:event|listen': () => ok(null), 'plugin:dialog|confirm': () => ok(false), ...handlers };
    this.calls = [];
    this.held = new Set();
  }

  async open({ beforeLoad } = {}) {
    this.context = await this.browser.newContext({ viewport: { width: 460, height: 900 } });
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => { this.pageErrors = (this.pageErrors || []).concat(String(e)); });
    await this.page.route(`${origin}/**`, async (route) => {
      const url = new URL(route.request().url());
      const file = url.pathname === '/' ? '/index.html' : url.pathname;
      try {
        const body = await readFile(path.join(uiFolder, path.normalize(file)));
        await route.fulfill({ status: 200, contentType: mimeTypes[path.extname(file)] || 'application/octet-stream', body });
      } catch {
        await route.fulfill({ status: 404, body: 'not found' });
      }
    });
    await this.page.exposeFunction('__host', (name, args) => this.answer(name, args));
    await this.page.addInitScript(stubBridge);
    // Time stands still unless the test moves it.
    await this.page.clock.install({ time: 0 });
    await this.page.clock.pauseAt(60000);
    if (beforeLoad) await beforeLoad(this.page);
    await this.page.goto(`${origin}/index.html`);
    await this.quiet();
    return this;
  }

  async close() {
    await this.context?.close();
  }

  answer(name, args) {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    if (!name.startsWith('plugin:') && !known.has(name)) this.unknown = (this.unknown || []).concat(name);
    if (!handler) return fail(`unknown command ${name}`);
    return handler(args, name);
  }

  // A reply the test gives later: the handler returns `held.reply`, the test calls `held.release(reply)`.
  hold() {
    let release;
    const reply = new Promise((resolve) => { release = resolve; });
    const held = { reply, release: (value) => { this.held.delete(held); release(value); } };
    this.held.add(held);
    return held;
  }

  // Waits until every call that is not held has been answered and its handlers have run.
  async quiet() {
    let stable = 0;
    for (let i = 0; i < 2000 && stable < 3; i++) {
      const inflight = await this.page.evaluate(() => window.__stub.inflight);
      stable = inflight === this.held.size ? stable + 1 : 0;
      if (stable === 0) await new Promise((r) => setTimeout(r, 2));
    }
    if (stable < 3) throw new Error('the page did not settle');
  }

  // Moves time on in small steps, letting every reply arrive between them, as replies that
  // come at once would.
  async advance(ms, step = 250) {
    for (let left = ms; ; left -= step) {
      await this.page.clock.runFor(Math.min(left, step));
      await this.quiet();
      if (left <= step) break;
    }
  }

  names() { return this.calls.map((c) => c.name); }
  count(name) { return this.calls.filter((c) => c.name === name).length; }
  callsOf(name) { return this.calls.filter((c) => c.name === name); }
  clearCalls() { this.calls = []; }

  text(selector) { return this.page.locator(selector).textContent(); }
  hidden(selector) { return this.page.locator(selector).evaluate((e) => e.hidden); }
  async classes(selector) { return (await this.page.locator(selector).getAttribute('class')) || ''; }
  async click(selector) {
    await this.page.locator(selector).click();
    await this.quiet();
  }
  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
    await this.quiet();
  }
}

// The settings page's rules in headless Chromium: start-up order, refresh intervals,
// status tables, the preview loop and its runs, consent, and text-only insertion.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { PageUnderTest, bytes, fail, launchBrowser, ok, seqBytes, NOT_AVAILABLE } from './lib/harness.mjs';

let browser;
let current;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => {
  if (current) {
    assert.deepEqual(current.unknown || [], [], 'every command the page calls is in the program\'s table');
    assert.deepEqual(current.pageErrors || [], [], 'the page script threw nothing');
    await current.close();
  }
  current = null;
});

async function open(handlers = {}, options = {}) {
  current = new PageUnderTest(browser, handlers);
  await current.open(options);
  return current;
}

const MARKUP = '<img src=x onerror="window.__pwned=1">';

describe('start-up', () => {
  test('calls in order, shows the settings, the cameras and the version', async () => {
    const p = await open();
    const order = p.names();
    assert.equal(order[0], 'plugin:event|listen');
    assert.deepEqual(p.callsOf('plugin:event|listen')[0].args.event, 'quorrel://update-available');
    assert.equal(order[1], 'get_share_info', 'the share refresh runs at load, before the sequence');
    const sequence = order.filter((n) => ['get_settings', 'get_unified_available', 'get_background_thumbnail',
      'list_cameras', 'set_camera', 'get_camera_info', 'get_update_status'].includes(n));
    assert.deepEqual(sequence, ['get_settings', 'get_unified_available', 'get_background_thumbnail',
      'list_cameras', 'get_camera_info', 'get_update_status'], 'the saved camera is listed: nothing stored');
    const thumb = order.indexOf('get_background_thumbnail');
    assert.ok(order.indexOf('get_vcam_status') > thumb && order.indexOf('get_training_info') > thumb);
    assert.ok(order.indexOf('get_engine_note') > order.indexOf('get_vcam_status'));
    for (const c of p.calls) {
      if (!c.name.startsWith('plugin:')) assert.deepEqual(c.args, {}, `${c.name} takes an empty object`);
    }

    const cameras = await p.page.locator('#camera-select option').allTextContents();
    assert.deepEqual(cameras, ['Kamera Eins', 'Kamera Zwei']);
    assert.equal(await p.page.locator('#camera-select').inputValue(), 'cam-1');
    assert.deepEqual(await p.page.locator('#format-select option').allTextContents(),
      ['1280 × 720 · 30 FPS', '640 × 480 · 30 FPS']);
    assert.equal(await p.text('#version-label'), 'Quorrel Version 0.14.22');
    assert.equal(await p.text('#version-status'), 'Automatische Prüfung beim Start und alle 30 Minuten');
    assert.equal(await p.classes('#version-status'), '');
    assert.equal(await p.text('#vcam-status'),
      'Noch nicht in Windows eingerichtet – einmalig nötig, fragt nach Admin-Rechten.');
    assert.equal(await p.hidden('#engine-section'), false);
    assert.equal(await p.hidden('#other-people-row'), false);
    assert.equal(await p.text('#preview-placeholder'), 'Vorschau aus');
    assert.equal(await p.page.title(), 'Quorrel');
  });

  test('a saved camera that is gone: the first is selected and stored', async () => {
    for (const saved of [null, 'cam-gone']) {
      const p = await open({ get_settings: () => ok({ cameraId: saved, background: {} }) });
      assert.deepEqual(p.callsOf('set_camera').map((c) => c.args), [{ cameraId: 'cam-1' }], String(saved));
      const order = p.names();
      assert.ok(order.indexOf('set_camera') < order.indexOf('get_camera_info'));
      assert.equal(await p.page.locator('#bg-row .active').textContent(), 'Unschärfe', 'no background key: blur');
      await current.close();
      current = null;
    }
  });

  test('no camera: a disabled list, nothing stored, the preview starts with null', async () => {
    const p = await open({ list_cameras: () => ok([]) });
    assert.deepEqual(await p.page.locator('#camera-select option').allTextContents(), ['Keine Kamera gefunden']);
    assert.equal(await p.page.locator('#camera-select').isDisabled(), true);
    assert.equal(p.count('set_camera'), 0);
    await p.click('#preview-toggle');
    assert.deepEqual(p.callsOf('start_preview')[0].args, { deviceId: null });
  });

  test('without the unified model the rows stay hidden, with their stored marks', async () => {
    const p = await open({
      get_unified_available: () => ok(false),
      get_settings: () => ok({ engine: 'unified', maxDistance: 'far', otherPeople: true, showMask: true,
        autostart: true, subject: 'personAndObjects', orientation: { rotation: 'deg180', mirror: true },
        background: { color: { r: 0, g: 177, b: 64 } }, cameraId: 'cam-2' }),
    });
    for (const id of ['#engine-section', '#distance-section', '#other-people-row']) assert.equal(await p.hidden(id), true, id);
    assert.equal(await p.page.locator('#engine-row .active').textContent(), 'Neu (Beta)');
    assert.equal(await p.page.locator('#distance-row .active').textContent(), 'Weit');
    assert.equal(await p.page.locator('#subject-row .active').textContent(), 'Person + Gegenstände');
    assert.equal(await p.hidden('#subject-hint'), false);
    assert.equal(await p.page.locator('#other-people').isChecked(), true);
    assert.equal(await p.page.locator('#show-mask').isChecked(), true);
    assert.equal(await p.page.locator('#autostart').isChecked(), true);
    assert.match(await p.classes('#mirror-btn'), /active/);
    assert.equal(await p.page.locator('#bg-color').inputValue(), '#00b140');
    assert.equal(await p.page.locator('#bg-row .active').textContent(), 'Farbe');
    assert.equal(await p.hidden('#bg-color-row'), false);
    assert.equal(await p.hidden('#bg-image-row'), true);
    assert.equal(await p.page.locator('#camera-select').inputValue(), 'cam-2');
    // The rotation continues from the stored one.
    await p.click('#rotate-btn');
    assert.deepEqual(p.callsOf('set_orientation').at(-1).args, { rotation: 'deg270', mirror: true });
  });

  test('a failed step ends the sequence; listener and intervals go on', async () => {
    const p = await open({ get_background_thumbnail: (_, name) => NOT_AVAILABLE(name) });
    assert.equal(p.count('list_cameras'), 0);
    assert.equal(p.count('get_update_status'), 0);
    assert.equal(p.count('get_vcam_status'), 0);
    await p.advance(2000);
    assert.equal(p.count('get_vcam_status'), 1);
    await p.emit('quorrel://update-available', { version: '1.0.0' });
    assert.equal(await p.hidden('#update-banner'), false);
  });
});

describe('repeated calls', () => {
  test('status every 2000 ms, training every 5000 ms, share at load and every 5000 ms', async () => {
    const p = await open();
    p.clearCalls();
    await p.advance(1999);
    assert.equal(p.count('get_vcam_status'), 0);
    await p.advance(1);
    assert.equal(p.count('get_vcam_status'), 1);
    assert.equal(p.count('get_engine_note'), 1);
    await p.advance(3000);
    assert.equal(p.count('get_vcam_status'), 2);
    assert.equal(p.count('get_training_info'), 1);
    assert.equal(p.count('get_share_info'), 1);
    await p.advance(5000);
    assert.equal(p.count('get_vcam_status'), 5);
    assert.equal(p.count('get_training_info'), 2);
    assert.equal(p.count('get_share_info'), 2);
  });

  test('intervals do not wait for slow replies', async () => {
    const p = await open();
    const held = [];
    p.handlers.get_vcam_status = () => { const h = p.hold(); held.push(h); return h.reply; };
    await p.advance(6000);
    assert.equal(held.length, 3);
    held.forEach((h) => h.release(ok({ registered: true, inUse: false })));
    await p.quiet();
    assert.match(await p.classes('#vcam-dot'), /\bok\b/);
  });

  test('camera info is retried 3000 ms apart, six calls in all; a camera choice starts anew', async () => {
    const p = await open({ get_camera_info: () => fail('Kamera antwortet nicht') });
    assert.equal(p.count('get_camera_info'), 1);
    assert.equal(await p.hidden('#format-select'), true);
    await p.advance(2999);
    assert.equal(p.count('get_camera_info'), 1);
    await p.advance(1);
    assert.equal(p.count('get_camera_info'), 2);
    await p.advance(60000);
    assert.equal(p.count('get_camera_info'), 6);
    await p.page.locator('#camera-select').selectOption('cam-2');
    await p.quiet();
    assert.deepEqual(p.callsOf('set_camera').at(-1).args, { cameraId: 'cam-2' });
    assert.equal(p.count('get_camera_info'), 7);
    await p.advance(3000);
    assert.equal(p.count('get_camera_info'), 8);
  });
});

describe('formats', () => {
  const cases = [
    { name: '29.97 matches 30', current: { width: 1280, height: 720, fps: 29.97 }, selected: '0' },
    { name: '29.5 does not match 30', current: { width: 640, height: 480, fps: 29.5 }, selected: '0' },
    { name: 'exact second entry', current: { width: 640, height: 480, fps: 30 }, selected: '1' },
    { name: 'no current', current: null, selected: '0' },
    { name: 'two entries match: the first wins, also at index 0',
      formats: [{ width: 1280, height: 720, fps: 30 }, { width: 1280, height: 720, fps: 29.97 }],
      current: { width: 1280, height: 720, fps: 30 }, selected: '0' },
    { name: 'two later entries match: the first of them wins',
      formats: [{ width: 640, height: 480, fps: 30 }, { width: 1280, height: 720, fps: 30 }, { width: 1280, height: 720, fps: 29.97 }],
      current: { width: 1280, height: 720, fps: 29.97 }, selected: '1' },
  ];
  for (const c of cases) {
    test(`current format: ${c.name}`, async () => {
      const formats = c.formats || [{ width: 1280, height: 720, fps: 30 }, { width: 640, height: 480, fps: 30 }];
      const p = await open({ get_camera_info: () => ok({ formats, current: c.current }) });
      assert.equal(await p.page.locator('#format-select').inputValue(), c.selected);
    });
  }

  test('one format: marked, disabled, with the tooltip; none hides the list; choice sends it as received', async () => {
    let formats = [{ width: 1920, height: 1080, fps: 29.97 }];
    const p = await open({ get_camera_info: () => ok({ formats, current: null }) });
    assert.deepEqual(await p.page.locator('#format-select option').allTextContents(),
      ['1920 × 1080 · 30 FPS (einziges Format dieser Kamera)']);
    assert.equal(await p.page.locator('#format-select').isDisabled(), true);
    assert.equal(await p.page.locator('#format-select').getAttribute('title'),
      'Deine Kamera bietet nur dieses eine Format an (Hardware-Grenze).');

    formats = [];
    await p.page.locator('#camera-select').selectOption('cam-2');
    await p.quiet();
    assert.equal(await p.hidden('#format-select'), true);

    formats = [{ width: 1280, height: 720, fps: 29.97 }, { width: 640, height: 360, fps: 15 }];
    await p.page.locator('#camera-select').selectOption('cam-1');
    await p.quiet();
    assert.equal(await p.page.locator('#format-select').getAttribute('title'), null);
    await p.page.locator('#format-select').selectOption('1');
    await p.quiet();
    assert.deepEqual(p.callsOf('set_camera_format').at(-1).args, { format: { width: 640, height: 360, fps: 15 } });
  });
});

describe('virtual camera box', () => {
  const rows = [
    { status: { registered: true, inUse: true, error: 'kaputt' }, dot: 'err', line: 'Virtuelle Kamera nicht gestartet: kaputt', button: false, help: false },
    { status: { registered: true, inUse: true, error: null }, dot: 'live', line: 'Wird gerade als Kamera verwendet – KI läuft.', button: false, help: true },
    { status: { registered: true, inUse: false, error: null }, dot: 'ok', line: 'Bereit – „Quorrel“ ist in Windows als Kamera eingerichtet.', button: false, help: true },
    { status: { registered: false, inUse: true, error: null }, dot: '', line: 'Noch nicht in Windows eingerichtet – einmalig nötig, fragt nach Admin-Rechten.', button: true, help: false },
  ];
  test('status rules, in order; a failed refresh shows as an error', async () => {
    const p = await open();
    for (const row of [...rows, ...rows.slice().reverse()]) {
      p.handlers.get_vcam_status = () => ok(row.status);
      await p.advance(2000);
      const dot = (await p.classes('#vcam-dot')).replace('dot', '').trim();
      assert.equal(dot, row.dot, row.line);
      assert.equal(await p.text('#vcam-status'), row.line);
      assert.equal(await p.hidden('#vcam-btn'), !row.button, row.line);
      assert.equal(await p.hidden('#vcam-help'), !row.help, row.line);
    }
    p.handlers.get_vcam_status = () => ok({ registered: true, inUse: false });
    p.handlers.get_engine_note = () => fail('Notiz weg');
    await p.advance(2000);
    assert.equal(await p.text('#vcam-status'), 'Virtuelle Kamera nicht gestartet: Notiz weg');
    assert.match(await p.classes('#vcam-dot'), /\berr\b/);
  });

  test('"Kamera einrichten": false, failure, and a refresh at once', async () => {
    const p = await open();
    const held = p.hold();
    p.handlers.register_vcam = () => held.reply;
    await p.click('#vcam-btn');
    assert.equal(await p.text('#vcam-btn'), 'Warte auf Bestätigung…');
    assert.equal(await p.page.locator('#vcam-btn').isDisabled(), true);
    p.clearCalls();
    p.handlers.get_vcam_status = () => { const h = p.hold(); p.heldStatus = h; return h.reply; };
    held.release(ok(false));
    await p.quiet();
    assert.equal(await p.text('#vcam-status'), 'Registrierung lief durch, wird aber nicht gefunden – bitte App neu starten.');
    assert.equal(await p.text('#vcam-btn'), 'Kamera einrichten');
    assert.equal(await p.page.locator('#vcam-btn').isDisabled(), false);
    assert.deepEqual(p.names(), ['get_vcam_status'], 'the refresh starts at once');
    p.heldStatus.release(ok({ registered: false, inUse: false }));
    await p.quiet();

    p.handlers.get_vcam_status = () => ok({ registered: false, inUse: false });
    p.handlers.register_vcam = (_, name) => NOT_AVAILABLE(name);
    p.handlers.get_vcam_status = () => { const h = p.hold(); p.heldStatus = h; return h.reply; };
    await p.click('#vcam-btn');
    assert.equal(await p.text('#vcam-status'),
      'Einrichtung fehlgeschlagen: Befehl register_vcam ist in dieser Version noch nicht verfügbar');
    p.heldStatus.release(ok({ registered: false, inUse: false }));
    await p.quiet();
  });
});

describe('preview', () => {
  let jpeg;
  async function makeJpeg(p, width, height) {
    return Buffer.from(await p.page.evaluate(async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h);
      const g = canvas.getContext('2d');
      g.fillStyle = '#ff0000';
      g.fillRect(0, 0, w, h);
      const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 });
      return Array.from(new Uint8Array(await blob.arrayBuffer()));
    }, [width, height]));
  }

  // A preview whose frame requests the test answers one by one.
  async function previewPage(handlers = {}) {
    const p = await open(handlers);
    p.frames = [];
    p.handlers.get_preview_frame = (args) => { const h = p.hold(); h.args = args; p.frames.push(h); return h.reply; };
    return p;
  }
  const waitFor = async (p, predicate) => {
    for (let i = 0; i < 500; i++) {
      if (await predicate()) return;
      await new Promise((r) => setTimeout(r, 10));
      await p.advance(0);
    }
    assert.fail('condition not reached');
  };

  test('frames: sequence numbers, an 8-byte reply, resizing, failures with the 1000 ms retry', async () => {
    const p = await previewPage();
    jpeg = await makeJpeg(p, 320, 180);
    await p.click('#preview-toggle');
    assert.deepEqual(p.callsOf('start_preview')[0].args, { deviceId: 'cam-1' });
    assert.equal(await p.text('#preview-toggle'), 'Vorschau stoppen');
    assert.match(await p.classes('#preview-toggle'), /active/);
    assert.equal(p.frames.length, 1);
    assert.deepEqual(p.frames[0].args, { after: 0 });

    // Exactly 8 bytes: the number moves on, nothing is drawn, the band stays; asked again at once.
    p.frames[0].release(bytes(seqBytes(7)));
    await p.advance(0);
    assert.equal(p.frames.length, 2);
    assert.deepEqual(p.frames[1].args, { after: 7 });
    assert.equal(await p.hidden('#preview-canvas'), true);
    assert.equal(await p.text('#preview-placeholder'), 'Kamera wird gestartet…');

    // A picture of another size resizes the canvas; the band goes away without a note.
    p.frames[1].release(bytes(seqBytes(9, jpeg)));
    await waitFor(p, async () => p.frames.length === 3);
    assert.deepEqual(p.frames[2].args, { after: 9 });
    assert.equal(await p.hidden('#preview-canvas'), false);
    assert.deepEqual(await p.page.locator('#preview-canvas').evaluate((c) => [c.width, c.height]), [320, 180]);
    assert.equal(await p.hidden('#preview-placeholder'), true);

    // A failure shows its text as text, and the next request waits 1000 ms.
    p.frames[2].release(fail(MARKUP));
    await p.quiet();
    assert.equal(await p.text('#preview-placeholder'), MARKUP);
    assert.equal(await p.hidden('#preview-placeholder'), false);
    await p.advance(999);
    assert.equal(p.frames.length, 3);
    await p.advance(1);
    assert.equal(p.frames.length, 4);

    // With an engine note held, the band carries it after each frame.
    p.handlers.get_engine_note = () => ok('Kamera liefert nur 15 FPS');
    await p.advance(2000);
    p.frames[4 - 1].release(bytes(seqBytes(10, jpeg)));
    await waitFor(p, async () => p.frames.length === 5);
    assert.equal(await p.text('#preview-placeholder'), 'Kamera liefert nur 15 FPS');
    assert.equal(await p.hidden('#preview-placeholder'), false);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);

    // Stop: the run ends, the pending request's reply is dropped.
    await p.click('#preview-toggle');
    assert.equal(p.count('stop_preview'), 1);
    assert.equal(await p.text('#preview-toggle'), 'Vorschau starten');
    assert.equal(await p.hidden('#preview-canvas'), true);
    assert.equal(await p.text('#preview-placeholder'), 'Vorschau aus');
    p.frames[4].release(bytes(seqBytes(11, jpeg)));
    await p.quiet();
    await p.advance(5000);
    assert.equal(p.frames.length, 5, 'no request after the stop');
    assert.equal(await p.hidden('#preview-canvas'), true);
    assert.equal(await p.text('#preview-placeholder'), 'Vorschau aus');
  });

  test('a failed start shows the error and leaves the preview off', async () => {
    const p = await previewPage({ start_preview: () => fail('Kamera belegt') });
    await p.click('#preview-toggle');
    assert.equal(await p.text('#preview-placeholder'), 'Fehler: Kamera belegt');
    assert.equal(await p.text('#preview-toggle'), 'Vorschau starten');
    assert.equal(p.frames.length, 0);
  });

  test('restart after a camera choice: the stop is carried out before the start; the old run is dropped', async () => {
    const p = await previewPage();
    await p.click('#preview-toggle');
    assert.equal(p.frames.length, 1);
    const stop = p.hold();
    p.handlers.stop_preview = () => stop.reply;
    p.clearCalls();
    await p.page.locator('#camera-select').selectOption('cam-2');
    await p.quiet();
    assert.deepEqual(p.names(), ['set_camera', 'stop_preview', 'get_camera_info']);
    stop.release(ok(null));
    await p.quiet();
    assert.deepEqual(p.names().slice(3), ['start_preview', 'get_preview_frame']);
    assert.deepEqual(p.callsOf('start_preview').at(-1).args, { deviceId: 'cam-2' });
    // The first run's reply arrives late: dropped, and it starts no second loop.
    p.frames[0].release(bytes(seqBytes(50)));
    await p.quiet();
    assert.equal(p.frames.length, 2);
    p.frames[1].release(bytes(seqBytes(51)));
    await p.advance(0);
    assert.deepEqual(p.frames[2].args, { after: 51 });
  });

  test('hiding the page stops the preview; showing it does not restart it', async () => {
    const p = await previewPage();
    await p.click('#preview-toggle');
    const setVisibility = (state) => p.page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    await setVisibility('hidden');
    await p.quiet();
    assert.equal(p.count('stop_preview'), 1);
    await setVisibility('visible');
    await p.quiet();
    assert.equal(p.count('start_preview'), 1);
    assert.equal(await p.text('#preview-toggle'), 'Vorschau starten');
  });

  test('hiding the page while the preview starts ends that start once it has answered', async () => {
    const p = await previewPage();
    const start = p.hold();
    p.handlers.start_preview = () => start.reply;
    await p.click('#preview-toggle');
    p.clearCalls();
    await p.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await p.quiet();
    assert.deepEqual(p.names(), [], 'nothing to stop before the start has answered');
    start.release(ok(null));
    await p.quiet();
    await p.advance(1000);
    assert.deepEqual(p.names().filter((n) => n.includes('preview')), ['stop_preview']);
    assert.equal(p.frames.length, 0);
    assert.equal(await p.text('#preview-toggle'), 'Vorschau starten');
    assert.doesNotMatch(await p.classes('#preview-toggle'), /active/);
    assert.equal(await p.text('#preview-placeholder'), 'Vorschau aus');
  });

  test('rotate and mirror', async () => {
    const p = await open();
    for (let i = 0; i < 4; i++) await p.click('#rotate-btn');
    await p.click('#mirror-btn');
    assert.deepEqual(p.callsOf('set_orientation').map((c) => c.args), [
      { rotation: 'deg90', mirror: false }, { rotation: 'deg180', mirror: false },
      { rotation: 'deg270', mirror: false }, { rotation: 'deg0', mirror: false }, { rotation: 'deg0', mirror: true }]);
    assert.match(await p.classes('#mirror-btn'), /active/);
  });
});

describe('choices', () => {
  test('rows mark only after a successful reply; switches keep the user\'s position', async () => {
    const p = await open();
    await p.click('#subject-row [data-value="personAndObjects"]');
    assert.deepEqual(p.callsOf('set_subject')[0].args, { subject: 'personAndObjects' });
    assert.equal(await p.hidden('#subject-hint'), false);
    p.handlers.set_engine = () => fail('nein');
    await p.click('#engine-row [data-value="unified"]');
    assert.deepEqual(p.callsOf('set_engine')[0].args, { engine: 'unified' });
    assert.equal(await p.page.locator('#engine-row .active').textContent(), 'Klassisch');
    await p.click('#distance-row [data-value="medium"]');
    assert.deepEqual(p.callsOf('set_max_distance')[0].args, { maxDistance: 'medium' });
    assert.equal(await p.page.locator('#distance-row .active').textContent(), 'Mittel');
    p.handlers.set_autostart = () => fail('geht nicht');
    for (const [id, command] of [['#other-people', 'set_other_people'], ['#show-mask', 'set_show_mask'], ['#autostart', 'set_autostart']]) {
      await p.page.locator(id).evaluate((e) => e.click());
      await p.quiet();
      assert.deepEqual(p.callsOf(command)[0].args, { enabled: true }, command);
      assert.equal(await p.page.locator(id).isChecked(), true, command);
    }
  });

  test('background: blur, colour, green, picture saved or picked, cancel and failure', async () => {
    const thumb = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    const p = await open();
    await p.click('#bg-row [data-value="color"]');
    assert.deepEqual(p.callsOf('set_background')[0].args, { background: { color: { r: 32, g: 32, b: 32 } } });
    assert.equal(await p.hidden('#bg-color-row'), false);
    await p.click('#bg-green');
    assert.equal(await p.page.locator('#bg-color').inputValue(), '#00b140');
    assert.deepEqual(p.callsOf('set_background')[1].args, { background: { color: { r: 0, g: 177, b: 64 } } });
    await p.page.locator('#bg-color').fill('#12ab3c');
    await p.quiet();
    assert.deepEqual(p.callsOf('set_background').at(-1).args, { background: { color: { r: 0x12, g: 0xab, b: 0x3c } } });

    // "Bild" without a saved picture opens the picker; cancelling keeps the colour mark.
    await p.click('#bg-row [data-value="image"]');
    assert.deepEqual(p.names().slice(-2), ['use_saved_background_image', 'pick_background_image']);
    assert.equal(await p.page.locator('#bg-row .active').textContent(), 'Farbe');
    // With a saved picture it is used without a dialog.
    p.handlers.use_saved_background_image = () => ok(thumb);
    p.clearCalls();
    await p.click('#bg-row [data-value="image"]');
    assert.deepEqual(p.names(), ['use_saved_background_image']);
    assert.equal(await p.page.locator('#bg-row .active').textContent(), 'Bild');
    assert.equal(await p.text('#bg-image-hint'), 'Eigenes Bild gespeichert');
    assert.equal(await p.hidden('#bg-image-thumb'), false);
    p.handlers.pick_background_image = () => fail(MARKUP);
    await p.click('#bg-image-change');
    assert.equal(await p.text('#bg-image-hint'), 'Fehler: ' + MARKUP);
    await p.click('#bg-row [data-value="blur"]');
    assert.deepEqual(p.callsOf('set_background').at(-1).args, { background: { blur: { radius_px: 24 } } });
    assert.equal(await p.hidden('#bg-image-row'), true);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  });

  test('training: the switch sends, then refreshes; the refresh fills the hint', async () => {
    const p = await open({ get_training_info: () => ok({ enabled: true, count: 12, folder: 'C:\\Daten\\training' }) });
    assert.equal(await p.text('#training-hint'), '12 Bilder gesammelt · Ordner: C:\\Daten\\training');
    assert.equal(await p.page.locator('#collect-training').isChecked(), true);
    p.clearCalls();
    await p.page.locator('#collect-training').evaluate((e) => e.click());
    await p.quiet();
    assert.deepEqual(p.names(), ['set_collect_training', 'get_training_info']);
    assert.deepEqual(p.calls[0].args, { enabled: false });
  });
});

describe('sharing', () => {
  const rules = [
    { info: { enabled: true, sent: 5, full: true, error: 'Server voll' }, line: 'Senden gerade nicht möglich: Server voll' },
    { info: { enabled: true, sent: 3000, full: true, error: null }, line: 'Für heute sind genug Bilder gesendet. Danke!' },
    { info: { enabled: true, sent: 42, full: false, error: null }, line: 'Heute 42 von 3000 Bildern gesendet' },
    { info: { enabled: false, sent: 42, full: true, error: 'x' }, line: '' },
  ];
  test('status line rules', async () => {
    const p = await open();
    for (const rule of rules) {
      p.handlers.get_share_info = () => ok(rule.info);
      await p.advance(5000);
      assert.equal(await p.text('#share-hint'), rule.line);
      assert.equal(await p.page.locator('#share-training').isChecked(), rule.info.enabled);
    }
    p.handlers.get_share_info = () => fail('weg');
    await p.advance(5000);
    assert.equal(await p.text('#share-hint'), '', 'a failed refresh changes nothing');
  });

  test('consent refused sends nothing; agreed sends and refreshes; off asks nothing', async () => {
    const p = await open();
    p.clearCalls();
    await p.page.locator('#share-training').evaluate((e) => e.click());
    await p.quiet();
    assert.deepEqual(p.names(), ['plugin:dialog|confirm']);
    assert.match(p.calls[0].args.message, /^Kamerabilder von dir und deinem Raum werden an den Server von TolvaneWorks gesendet, höchstens 3000 pro Tag\. Eine Auswahl wird zum Training der KI gespeichert, der Rest jede Nacht gelöscht\. Einverstanden\?$/);
    assert.equal(await p.page.locator('#share-training').isChecked(), false);

    // While the question is open the polls go on.
    const answer = p.hold();
    p.handlers['plugin:dialog|confirm'] = () => answer.reply;
    p.handlers.get_share_info = () => ok({ enabled: true, sent: 0, full: false, error: null });
    p.clearCalls();
    await p.page.locator('#share-training').evaluate((e) => e.click());
    await p.advance(2000);
    assert.equal(p.count('get_vcam_status'), 1);
    answer.release(ok(true));
    await p.quiet();
    assert.deepEqual(p.names().filter((n) => n.includes('share')), ['set_share_training', 'get_share_info']);
    assert.deepEqual(p.callsOf('set_share_training')[0].args, { enabled: true });

    p.clearCalls();
    await p.page.locator('#share-training').evaluate((e) => e.click());
    await p.quiet();
    assert.deepEqual(p.names(), ['set_share_training', 'get_share_info']);
    assert.deepEqual(p.calls[0].args, { enabled: false });
  });

  test('deleting: success text until the next refresh; a failure shows its text alone', async () => {
    const p = await open({ get_share_info: () => ok({ enabled: true, sent: 1, full: false, error: null }) });
    await p.page.locator('#share-delete').click();
    await p.quiet();
    assert.equal(await p.text('#share-hint'), 'Deine Bilder wurden vom Server gelöscht.');
    assert.equal(await p.page.locator('#share-training').isChecked(), false);
    p.handlers.get_share_info = () => ok({ enabled: false, sent: 0, full: false, error: null });
    await p.advance(5000);
    assert.equal(await p.text('#share-hint'), '');
    p.handlers.delete_shared_training = () => fail('Löschen fehlgeschlagen: ' + MARKUP);
    await p.click('#share-delete');
    assert.equal(await p.text('#share-hint'), 'Löschen fehlgeschlagen: ' + MARKUP);
    assert.equal(await p.page.locator('#share-delete').isDisabled(), false);
  });
});

describe('updates', () => {
  test('version row rules and the check button', async () => {
    const p = await open({ get_update_status: () => ok({ currentVersion: '0.14.22', available: null, error: 'offline' }) });
    assert.equal(await p.text('#version-status'), 'Update-Prüfung fehlgeschlagen: offline');
    assert.equal(await p.classes('#version-status'), 'err');
    const held = p.hold();
    p.handlers.check_for_updates = () => held.reply;
    await p.click('#check-updates');
    assert.equal(await p.text('#check-updates'), 'Suche…');
    assert.equal(await p.text('#version-status'), 'Prüfe auf Updates…');
    assert.equal(await p.classes('#version-status'), '');
    held.release(ok({ currentVersion: '', available: null, error: null }));
    await p.quiet();
    assert.equal(await p.text('#version-status'), 'Du bist auf dem neuesten Stand');
    assert.equal(await p.classes('#version-status'), 'ok');
    assert.equal(await p.text('#version-label'), 'Quorrel Version 0.14.22', 'an empty version keeps the last');
    assert.equal(await p.text('#check-updates'), 'Nach Updates suchen');

    p.handlers.check_for_updates = () => fail('kein Netz');
    await p.click('#check-updates');
    assert.equal(await p.text('#version-status'), 'Prüfe auf Updates…');
    assert.equal(await p.page.locator('#check-updates').isDisabled(), false);
  });

  test('the event shows the banner for good; install failure, retry, and success', async () => {
    const p = await open();
    assert.equal(await p.hidden('#update-banner'), true);
    await p.emit('quorrel://update-available', { version: '0.15.0', notes: MARKUP });
    assert.equal(await p.hidden('#update-banner'), false);
    assert.equal(await p.text('#update-text'), 'Update auf Version 0.15.0 verfügbar');
    assert.equal(await p.text('#version-status'), 'Update auf 0.15.0 verfügbar – siehe oben');
    assert.equal(await p.text('#version-label'), 'Quorrel Version 0.14.22');
    p.handlers.check_for_updates = () => ok({ currentVersion: '0.14.22', available: null, error: null });
    await p.click('#check-updates');
    assert.equal(await p.hidden('#update-banner'), false, 'a later status without update keeps the banner');

    p.handlers.install_update = () => fail('Signatur ungültig');
    await p.click('#update-btn');
    assert.equal(await p.text('#update-text'), 'Update fehlgeschlagen: Signatur ungültig');
    assert.equal(await p.text('#update-btn'), 'Erneut versuchen');
    assert.equal(await p.page.locator('#update-btn').isDisabled(), false);
    p.handlers.install_update = () => ok(null);
    await p.click('#update-btn');
    assert.equal(await p.text('#update-btn'), 'Wird installiert…');
    assert.equal(await p.page.locator('#update-btn').isDisabled(), true);
  });

  test('a status with an update at start shows the banner', async () => {
    const p = await open({ get_update_status: () => ok({ currentVersion: '0.14.22', available: { version: '0.16.1' }, error: null }) });
    assert.equal(await p.text('#update-text'), 'Update auf Version 0.16.1 verfügbar');
    assert.equal(await p.text('#version-status'), 'Update auf 0.16.1 verfügbar – siehe oben');
  });
});

describe('texts from the program stay text', () => {
  test('camera names, status and error texts with markup', async () => {
    const p = await open({
      list_cameras: () => ok([{ id: 'x"><script>window.__pwned=2</script>', name: MARKUP }]),
      get_vcam_status: () => ok({ registered: false, inUse: false, error: MARKUP }),
      get_training_info: () => ok({ enabled: false, count: '<b>1</b>', folder: MARKUP }),
    });
    assert.deepEqual(await p.page.locator('#camera-select option').allTextContents(), [MARKUP]);
    assert.equal(await p.page.locator('#camera-select').inputValue(), 'x"><script>window.__pwned=2</script>');
    assert.equal(await p.text('#vcam-status'), 'Virtuelle Kamera nicht gestartet: ' + MARKUP);
    assert.equal(await p.text('#training-hint'), `<b>1</b> Bilder gesammelt · Ordner: ${MARKUP}`);
    assert.equal(await p.page.locator('img[src="x"], script:not([src])').count(), 0);
    await p.advance(2000);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  });
});

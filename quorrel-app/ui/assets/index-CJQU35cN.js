// The settings page. It keeps no settings of its own: it reads the program's record and
// statuses, shows them, and sends every change at once as a command. Everything the
// program or a device says is put into the page as text, never as markup.

const bridge = window.appBridge;

function invoke(name, args = {}) {
  if (!bridge) return Promise.reject('Keine Verbindung zum Programm');
  return bridge.invoke(name, args);
}

function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

const $ = (id) => document.getElementById(id);
const isSet = (value) => value !== undefined && value !== null;

const el = {
  updateBanner: $('update-banner'), updateText: $('update-text'), updateBtn: $('update-btn'),
  vcamDot: $('vcam-dot'), vcamStatus: $('vcam-status'), vcamBtn: $('vcam-btn'), vcamHelp: $('vcam-help'),
  cameraSelect: $('camera-select'), formatSelect: $('format-select'),
  canvas: $('preview-canvas'), band: $('preview-placeholder'), previewToggle: $('preview-toggle'),
  rotateBtn: $('rotate-btn'), mirrorBtn: $('mirror-btn'),
  subjectRow: $('subject-row'), subjectHint: $('subject-hint'),
  otherPeopleRow: $('other-people-row'), otherPeople: $('other-people'), showMask: $('show-mask'),
  engineSection: $('engine-section'), engineRow: $('engine-row'),
  distanceSection: $('distance-section'), distanceRow: $('distance-row'),
  bgRow: $('bg-row'), bgColorRow: $('bg-color-row'), bgColor: $('bg-color'), bgGreen: $('bg-green'),
  bgImageRow: $('bg-image-row'), bgImageThumb: $('bg-image-thumb'), bgImageHint: $('bg-image-hint'),
  bgImageChange: $('bg-image-change'),
  autostart: $('autostart'), collectTraining: $('collect-training'), trainingHint: $('training-hint'),
  shareTraining: $('share-training'), shareHint: $('share-hint'), shareDelete: $('share-delete'),
  versionLabel: $('version-label'), versionStatus: $('version-status'), checkUpdates: $('check-updates'),
};

const ROTATIONS = ['deg0', 'deg90', 'deg180', 'deg270'];
const STATUS_INTERVAL_MS = 2000;
const TRAINING_INTERVAL_MS = 5000;
const SHARE_INTERVAL_MS = 5000;
const FORMAT_RETRY_MS = 3000;
const FORMAT_REPETITIONS = 5;
const FRAME_RETRY_MS = 1000;
const BLUR_RADIUS_PX = 24;
const GREEN = '#00b140';
const SHARE_QUESTION = 'Kamerabilder von dir und deinem Raum werden an den Server von TolvaneWorks gesendet, höchstens 3000 pro Tag. Eine Auswahl wird zum Training der KI gespeichert, der Rest jede Nacht gelöscht. Einverstanden?';

const page = {
  lastSeq: 0,
  run: null,           // the current preview run: { ended }
  hides: 0,            // how often the page was hidden: a start that saw one ends itself
  pendingFrame: null,  // timer of the next preview request
  stopping: Promise.resolve(),
  engineNote: null,
  rotationIndex: 0,
  mirror: false,
  currentVersion: '',
  formats: [],
  formatSeries: 0,
  formatRetry: null,
  installing: false,
};

// ---- small helpers -------------------------------------------------------------------

function markRow(row, value) {
  for (const button of row.querySelectorAll('button[data-value]')) {
    button.classList.toggle('active', button.dataset.value === value);
  }
}

function onRowClick(row, handler) {
  for (const button of row.querySelectorAll('button[data-value]')) {
    button.addEventListener('click', () => handler(button.dataset.value));
  }
}

function hexByte(value) {
  const n = Math.min(255, Math.max(0, Math.round(Number(value)) || 0));
  return n.toString(16).padStart(2, '0');
}

function colourOfField() {
  const text = el.bgColor.value;
  const match = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(text);
  if (!match) return { r: 0, g: 0, b: 0 };
  return { r: parseInt(match[1], 16), g: parseInt(match[2], 16), b: parseInt(match[3], 16) };
}

function cameraIdOrNull() {
  const id = el.cameraSelect.value;
  return id === '' ? null : id;
}

// ---- virtual camera ------------------------------------------------------------------

function showVcamStatus(status) {
  el.vcamDot.classList.remove('ok', 'live', 'err');
  el.vcamBtn.hidden = true;
  el.vcamHelp.hidden = true;
  if (isSet(status.error)) {
    el.vcamDot.classList.add('err');
    el.vcamStatus.textContent = 'Virtuelle Kamera nicht gestartet: ' + errorText(status.error);
  } else if (status.registered && status.inUse) {
    el.vcamDot.classList.add('live');
    el.vcamStatus.textContent = 'Wird gerade als Kamera verwendet – KI läuft.';
    el.vcamHelp.hidden = false;
  } else if (status.registered) {
    el.vcamDot.classList.add('ok');
    el.vcamStatus.textContent = 'Bereit – „Quorrel“ ist in Windows als Kamera eingerichtet.';
    el.vcamHelp.hidden = false;
  } else {
    el.vcamStatus.textContent = 'Noch nicht in Windows eingerichtet – einmalig nötig, fragt nach Admin-Rechten.';
    el.vcamBtn.hidden = false;
  }
}

async function statusRefresh() {
  try {
    const status = await invoke('get_vcam_status');
    showVcamStatus(status || {});
    const note = await invoke('get_engine_note');
    page.engineNote = typeof note === 'string' ? note : null;
  } catch (failure) {
    showVcamStatus({ error: errorText(failure) });
  }
}

el.vcamBtn.addEventListener('click', async () => {
  el.vcamBtn.disabled = true;
  el.vcamBtn.textContent = 'Warte auf Bestätigung…';
  try {
    const found = await invoke('register_vcam');
    if (found === false) {
      el.vcamStatus.textContent = 'Registrierung lief durch, wird aber nicht gefunden – bitte App neu starten.';
    }
  } catch (failure) {
    el.vcamStatus.textContent = 'Einrichtung fehlgeschlagen: ' + errorText(failure);
  }
  el.vcamBtn.disabled = false;
  el.vcamBtn.textContent = 'Kamera einrichten';
  statusRefresh();
});

// ---- cameras and formats -------------------------------------------------------------

async function fillCameraList(savedId) {
  const cameras = await invoke('list_cameras');
  const select = el.cameraSelect;
  select.replaceChildren();
  if (!Array.isArray(cameras) || cameras.length === 0) {
    const none = document.createElement('option');
    none.value = '';
    none.textContent = 'Keine Kamera gefunden';
    select.append(none);
    select.disabled = true;
    return;
  }
  select.disabled = false;
  let chosen = 0;
  cameras.forEach((camera, index) => {
    const option = document.createElement('option');
    option.value = String(camera && isSet(camera.id) ? camera.id : '');
    option.textContent = String(camera && isSet(camera.name) ? camera.name : '');
    select.append(option);
    if (isSet(savedId) && option.value === savedId) chosen = index;
  });
  select.selectedIndex = chosen;
}

function sameFormat(a, b) {
  return isSet(a) && isSet(b) && a.width === b.width && a.height === b.height && Math.abs(a.fps - b.fps) < 0.5;
}

function showFormats(info) {
  const formats = info && Array.isArray(info.formats) ? info.formats : [];
  const select = el.formatSelect;
  page.formats = formats;
  select.replaceChildren();
  if (formats.length === 0) {
    select.hidden = true;
    return;
  }
  const only = formats.length === 1;
  let chosen = -1;
  formats.forEach((format, index) => {
    const option = document.createElement('option');
    option.value = String(index);
    option.textContent = `${format.width} × ${format.height} · ${Math.floor(Number(format.fps) + 0.5)} FPS` +
      (only ? ' (einziges Format dieser Kamera)' : '');
    select.append(option);
    if (chosen < 0 && sameFormat(format, info.current)) chosen = index;
  });
  select.selectedIndex = Math.max(chosen, 0);
  select.disabled = only;
  if (only) select.title = 'Deine Kamera bietet nur dieses eine Format an (Hardware-Grenze).';
  else select.removeAttribute('title');
  select.hidden = false;
}

async function loadFormats(series, repetition) {
  let info;
  try {
    info = await invoke('get_camera_info');
  } catch (failure) {
    if (series !== page.formatSeries) return;
    el.formatSelect.hidden = true;
    if (repetition < FORMAT_REPETITIONS) {
      page.formatRetry = setTimeout(() => loadFormats(series, repetition + 1), FORMAT_RETRY_MS);
    }
    return;
  }
  // A reply for a camera that was since replaced belongs to an older series.
  if (series !== page.formatSeries) return;
  showFormats(info);
}

function fillFormatList() {
  page.formatSeries += 1;
  clearTimeout(page.formatRetry);
  return loadFormats(page.formatSeries, 0);
}

el.cameraSelect.addEventListener('change', async () => {
  try {
    await invoke('set_camera', { cameraId: cameraIdOrNull() });
  } catch {
    return;
  }
  if (page.run) restartPreview();
  fillFormatList();
});

el.formatSelect.addEventListener('change', async () => {
  const format = page.formats[Number(el.formatSelect.value)];
  if (!format) return;
  try {
    await invoke('set_camera_format', { format: { width: format.width, height: format.height, fps: format.fps } });
  } catch {
    return;
  }
  if (page.run) restartPreview();
});

// ---- live preview --------------------------------------------------------------------

const context2d = el.canvas.getContext('2d');

function showBand(text) {
  el.band.textContent = text;
  el.band.hidden = false;
}

async function startPreview() {
  showBand('Kamera wird gestartet…');
  const deviceId = cameraIdOrNull();
  // Until the start has answered there is no run to stop: a start during which the page
  // was hidden undoes the camera it opened instead of starting a frame loop.
  const hidesBefore = page.hides;
  // The program runs the two calls on separate tasks; a start may only go out once the
  // stop before it has been carried out, or the preview would end up stopped.
  await page.stopping;
  try {
    await invoke('start_preview', { deviceId });
  } catch (failure) {
    showBand('Fehler: ' + errorText(failure));
    return;
  }
  if (page.hides !== hidesBefore) {
    stopPreview();
    return;
  }
  if (page.run) page.run.ended = true;
  clearTimeout(page.pendingFrame);
  const run = { ended: false };
  page.run = run;
  el.previewToggle.textContent = 'Vorschau stoppen';
  el.previewToggle.classList.add('active');
  framePass(run);
}

function stopPreview() {
  if (page.run) page.run.ended = true;
  page.run = null;
  clearTimeout(page.pendingFrame);
  page.pendingFrame = null;
  page.stopping = invoke('stop_preview').catch(() => {});
  el.previewToggle.textContent = 'Vorschau starten';
  el.previewToggle.classList.remove('active');
  el.canvas.hidden = true;
  showBand('Vorschau aus');
}

function restartPreview() {
  stopPreview();
  startPreview();
}

function asBytes(reply) {
  if (reply instanceof ArrayBuffer) return reply;
  if (ArrayBuffer.isView(reply)) return reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.byteLength);
  throw new Error('Ungültige Antwort der Vorschau');
}

async function framePass(run) {
  if (run.ended) return;
  let delay = 0;
  try {
    const bytes = asBytes(await invoke('get_preview_frame', { after: page.lastSeq }));
    if (run.ended) return;
    if (bytes.byteLength >= 8) page.lastSeq = Number(new DataView(bytes).getBigUint64(0, true));
    if (bytes.byteLength > 8) {
      const picture = await createImageBitmap(new Blob([new Uint8Array(bytes, 8)], { type: 'image/jpeg' }));
      if (run.ended) {
        picture.close();
        return;
      }
      if (el.canvas.width !== picture.width || el.canvas.height !== picture.height) {
        el.canvas.width = picture.width;
        el.canvas.height = picture.height;
      }
      context2d.drawImage(picture, 0, 0);
      picture.close();
      el.canvas.hidden = false;
      if (isSet(page.engineNote)) showBand(page.engineNote);
      else el.band.hidden = true;
    }
  } catch (failure) {
    if (run.ended) return;
    showBand(errorText(failure));
    delay = FRAME_RETRY_MS;
  }
  if (run.ended) return;
  page.pendingFrame = setTimeout(() => framePass(run), delay);
}

el.previewToggle.addEventListener('click', () => {
  if (page.run) stopPreview();
  else startPreview();
});

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'hidden') return;
  page.hides += 1;
  if (page.run) stopPreview();
});

function sendOrientation() {
  invoke('set_orientation', { rotation: ROTATIONS[page.rotationIndex], mirror: page.mirror }).catch(() => {});
}

el.rotateBtn.addEventListener('click', () => {
  page.rotationIndex = (page.rotationIndex + 1) % ROTATIONS.length;
  sendOrientation();
});

el.mirrorBtn.addEventListener('click', () => {
  page.mirror = !page.mirror;
  el.mirrorBtn.classList.toggle('active', page.mirror);
  sendOrientation();
});

// ---- what is cut out, and how ---------------------------------------------------------

function showSubject(subject) {
  markRow(el.subjectRow, subject);
  el.subjectHint.hidden = subject !== 'personAndObjects';
}

// A row's mark moves only once the program has taken the choice.
function choiceRow(row, command, key, after) {
  onRowClick(row, async (value) => {
    try {
      await invoke(command, { [key]: value });
    } catch {
      return;
    }
    after(value);
  });
}

choiceRow(el.subjectRow, 'set_subject', 'subject', showSubject);
choiceRow(el.engineRow, 'set_engine', 'engine', (value) => markRow(el.engineRow, value));
choiceRow(el.distanceRow, 'set_max_distance', 'maxDistance', (value) => markRow(el.distanceRow, value));

// A switch keeps the position the user gave it, whatever the reply.
function flagSwitch(input, command, after) {
  input.addEventListener('change', async () => {
    try {
      await invoke(command, { enabled: input.checked });
    } catch {
      // shown nowhere
    }
    if (after) after();
  });
}

flagSwitch(el.otherPeople, 'set_other_people');
flagSwitch(el.showMask, 'set_show_mask');
flagSwitch(el.autostart, 'set_autostart');
flagSwitch(el.collectTraining, 'set_collect_training', () => trainingRefresh());

// ---- background ----------------------------------------------------------------------

function chooseBackground(kind) {
  markRow(el.bgRow, kind);
  el.bgColorRow.hidden = kind !== 'color';
  el.bgImageRow.hidden = kind !== 'image';
}

function showThumbnail(thumbnail) {
  if (typeof thumbnail === 'string' && thumbnail.startsWith('data:image/')) {
    el.bgImageThumb.src = thumbnail;
    el.bgImageThumb.hidden = false;
    el.bgImageHint.textContent = 'Eigenes Bild gespeichert';
  } else {
    el.bgImageThumb.removeAttribute('src');
    el.bgImageThumb.hidden = true;
    el.bgImageHint.textContent = 'Kein Bild gewählt';
  }
}

async function setBackground(background, kind) {
  try {
    await invoke('set_background', { background });
  } catch {
    return;
  }
  chooseBackground(kind);
}

async function pickImage() {
  let pick;
  try {
    pick = await invoke('pick_background_image');
  } catch (failure) {
    el.bgImageHint.textContent = 'Fehler: ' + errorText(failure);
    return;
  }
  if (!pick) return;
  showThumbnail(pick.thumbnail);
  chooseBackground('image');
}

onRowClick(el.bgRow, async (kind) => {
  if (kind === 'blur') return setBackground({ blur: { radius_px: BLUR_RADIUS_PX } }, 'blur');
  if (kind === 'color') return setBackground({ color: colourOfField() }, 'color');
  let saved;
  try {
    saved = await invoke('use_saved_background_image');
  } catch {
    return;
  }
  if (isSet(saved)) {
    showThumbnail(saved);
    chooseBackground('image');
  } else {
    await pickImage();
  }
});

el.bgColor.addEventListener('input', () => {
  invoke('set_background', { background: { color: colourOfField() } }).catch(() => {});
});

el.bgGreen.addEventListener('click', () => {
  el.bgColor.value = GREEN;
  setBackground({ color: { r: 0, g: 177, b: 64 } }, 'color');
});

el.bgImageChange.addEventListener('click', () => pickImage());

// ---- training images and sharing -----------------------------------------------------

async function trainingRefresh() {
  let info;
  try {
    info = await invoke('get_training_info');
  } catch {
    return;
  }
  if (!info) return;
  el.collectTraining.checked = Boolean(info.enabled);
  el.trainingHint.textContent = `${info.count} Bilder gesammelt · Ordner: ${info.folder}`;
}

async function shareRefresh() {
  let info;
  try {
    info = await invoke('get_share_info');
  } catch {
    return;
  }
  if (!info) return;
  el.shareTraining.checked = Boolean(info.enabled);
  let line = '';
  if (info.enabled && isSet(info.error)) line = 'Senden gerade nicht möglich: ' + errorText(info.error);
  else if (info.enabled && info.full) line = 'Für heute sind genug Bilder gesendet. Danke!';
  else if (info.enabled) line = `Heute ${info.sent} von 3000 Bildern gesendet`;
  el.shareHint.textContent = line;
}

async function askConsent() {
  if (!bridge) return false;
  try {
    const answer = await bridge.confirm(SHARE_QUESTION, {
      title: 'Quorrel', okLabel: 'Einverstanden', cancelLabel: 'Abbrechen',
    });
    return answer === true;
  } catch {
    return false;
  }
}

el.shareTraining.addEventListener('change', async () => {
  if (el.shareTraining.checked) {
    if (!(await askConsent())) {
      el.shareTraining.checked = false;
      return;
    }
    await invoke('set_share_training', { enabled: true }).catch(() => {});
  } else {
    await invoke('set_share_training', { enabled: false }).catch(() => {});
  }
  shareRefresh();
});

el.shareDelete.addEventListener('click', async () => {
  el.shareDelete.disabled = true;
  try {
    await invoke('delete_shared_training');
    el.shareHint.textContent = 'Deine Bilder wurden vom Server gelöscht.';
    el.shareTraining.checked = false;
  } catch (failure) {
    el.shareHint.textContent = errorText(failure);
  }
  el.shareDelete.disabled = false;
});

// ---- updates -------------------------------------------------------------------------

function showBanner(update) {
  el.updateBanner.hidden = false;
  if (!page.installing) el.updateText.textContent = `Update auf Version ${update.version} verfügbar`;
}

function showUpdateStatus(status) {
  if (typeof status.currentVersion === 'string' && status.currentVersion !== '') {
    page.currentVersion = status.currentVersion;
  }
  el.versionLabel.textContent = 'Quorrel Version ' + page.currentVersion;
  el.versionStatus.classList.remove('ok', 'err');
  if (isSet(status.available)) {
    el.versionStatus.textContent = `Update auf ${status.available.version} verfügbar – siehe oben`;
    showBanner(status.available);
  } else if (isSet(status.error)) {
    el.versionStatus.classList.add('err');
    el.versionStatus.textContent = 'Update-Prüfung fehlgeschlagen: ' + errorText(status.error);
  } else {
    el.versionStatus.classList.add('ok');
    el.versionStatus.textContent = 'Du bist auf dem neuesten Stand';
  }
}

el.updateBtn.addEventListener('click', async () => {
  page.installing = true;
  el.updateBtn.disabled = true;
  el.updateBtn.textContent = 'Wird installiert…';
  try {
    // On success the program restarts and takes the page with it.
    await invoke('install_update');
  } catch (failure) {
    page.installing = false;
    el.updateBtn.disabled = false;
    el.updateBtn.textContent = 'Erneut versuchen';
    el.updateText.textContent = 'Update fehlgeschlagen: ' + errorText(failure);
  }
});

el.checkUpdates.addEventListener('click', async () => {
  el.checkUpdates.disabled = true;
  el.checkUpdates.textContent = 'Suche…';
  el.versionStatus.classList.remove('ok', 'err');
  el.versionStatus.textContent = 'Prüfe auf Updates…';
  try {
    showUpdateStatus((await invoke('check_for_updates')) || {});
  } catch {
    // the line keeps saying that the check runs
  }
  el.checkUpdates.disabled = false;
  el.checkUpdates.textContent = 'Nach Updates suchen';
});

function onUpdateAvailable(event) {
  const update = event && event.payload;
  if (!update || typeof update !== 'object') return;
  showBanner(update);
  showUpdateStatus({ currentVersion: page.currentVersion, available: update, error: null });
}

// ---- start-up ------------------------------------------------------------------------

async function startUp() {
  const settings = (await invoke('get_settings')) || {};
  showSubject(settings.subject);

  if ((await invoke('get_unified_available')) === true) {
    el.engineSection.hidden = false;
    el.distanceSection.hidden = false;
    el.otherPeopleRow.hidden = false;
  }

  markRow(el.engineRow, settings.engine ?? 'classic');
  markRow(el.distanceRow, settings.maxDistance ?? 'off');
  el.otherPeople.checked = Boolean(settings.otherPeople ?? false);
  el.showMask.checked = Boolean(settings.showMask ?? false);
  el.autostart.checked = Boolean(settings.autostart);
  const orientation = settings.orientation || {};
  page.rotationIndex = Math.max(0, ROTATIONS.indexOf(orientation.rotation));
  page.mirror = Boolean(orientation.mirror);
  el.mirrorBtn.classList.toggle('active', page.mirror);

  const background = settings.background && typeof settings.background === 'object' ? settings.background : {};
  const kind = Object.keys(background)[0] ?? 'blur';
  if (kind === 'color') {
    const c = background.color || {};
    el.bgColor.value = '#' + hexByte(c.r) + hexByte(c.g) + hexByte(c.b);
  }
  chooseBackground(kind);

  showThumbnail(await invoke('get_background_thumbnail'));

  statusRefresh();
  trainingRefresh();

  const savedId = isSet(settings.cameraId) ? String(settings.cameraId) : null;
  await fillCameraList(savedId);
  const selected = el.cameraSelect.value;
  if (selected !== '' && selected !== savedId) await invoke('set_camera', { cameraId: selected });

  fillFormatList();

  const status = (await invoke('get_update_status')) || {};
  showUpdateStatus(status);
  if (!isSet(status.available) && !isSet(status.error)) {
    el.versionStatus.classList.remove('ok', 'err');
    el.versionStatus.textContent = 'Automatische Prüfung beim Start und alle 30 Minuten';
  }
}

if (bridge) bridge.listen('quorrel://update-available', onUpdateAvailable).catch(() => {});
setInterval(statusRefresh, STATUS_INTERVAL_MS);
setInterval(trainingRefresh, TRAINING_INTERVAL_MS);
shareRefresh();
setInterval(shareRefresh, SHARE_INTERVAL_MS);
// A failed step ends the sequence; what was shown stays and the refreshes go on.
startUp().catch(() => {});

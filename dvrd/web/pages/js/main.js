// The console's views: login, ports, a camera, an upgrade. Every text that comes from a
// camera, a file or a person goes in as text (textContent, text nodes), never as markup.
import { ApiError, get, post, setCsrf } from './api.js';
import { lastUpgrade, portHistory } from './record.js';
import { ScramClient } from './scram.js';
import { cameraTypeNames, checkDigest, durationText, expectedMs, maxImageSize, nameRefusal, revisionOf, revisionRule,
  variantOf } from './firmware.js';

const $ = (id) => document.getElementById(id);
const views = ['login', 'ports', 'camera', 'upgrade'];
const modelVariants = ['D-30Hz(AF)', 'D-25Hz(AF)', 'D-IR-30Hz(AF)', 'D-IR-25Hz(AF)', 'VD-30Hz(AF)',
  'VD-25Hz(AF)', 'VD-IR-30Hz(AF)', 'VD-IR-25Hz(AF)', 'BM-30Hz(BL-IR-30Hz)', 'BM-25Hz(BL-IR-25Hz)'];

const state = { ports: [], port: null, camera: null, upgrade: null, events: null, info: null };

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

function show(view) {
  $('loading').hidden = true;
  for (const v of views) $(`${v}-view`).hidden = v !== view;
  $('who').hidden = view === 'login';
  const heading = $(`${view}-view`).querySelector('h2');
  heading.tabIndex = -1;
  heading.focus();
}

function say(id, text, ok = false) {
  $(id).textContent = text;
  $(id).classList.toggle('ok', ok);
}

const portName = (p) => p.name || (p.number >= 11 ? `CH${p.number - 10}` : `COM${p.number}`);
const isCoax = (p) => p.number >= 11;
const cameraPath = (p, id) => `/api/ports/${p.number}/cameras/${id}`;

// ---- login

async function start() {
  for (const [i, name] of modelVariants.entries()) {
    $('model-variants').append(el('label', {}, el('input', { type: 'radio', name: 'variant', value: i, checked: i === 0 }), ` ${name}`));
  }
  try {
    state.info = await get('/api/info');
  } catch { /* shown as not given */ }
  let session;
  try {
    session = await get('/api/session');
  } catch {
    showLogin();
    return;
  }
  await loggedIn(session);
}

// A hex fingerprint "AB:CD:..." that may wrap only after a colon, never inside a pair.
function showHexDigest(node, hex) {
  node.replaceChildren();
  hex.split(':').forEach((pair, i, all) => {
    node.append(i < all.length - 1 ? `${pair}:` : pair);
    if (i < all.length - 1) node.append(el('wbr'));
  });
}

function showLogin(message = '') {
  if (state.info?.fingerprintHex) showHexDigest($('fingerprint'), state.info.fingerprintHex);
  else $('fingerprint').textContent = 'not given by the site box';
  $('fingerprint-b64').textContent = state.info?.fingerprint || 'not given by the site box';
  say('login-message', message);
  show('login');
  $('login-user').focus();
}

async function login(event) {
  event.preventDefault();
  const button = $('login-button');
  button.disabled = true;
  say('login-message', '');
  try {
    const client = new ScramClient($('login-user').value, $('login-password').value);
    const first = await post('/api/login/start', { message: client.firstMessage() });
    say('login-message', 'Checking the password…', true);
    const final = await post('/api/login/finish', { id: first.id, message: await client.finalMessage(first.message) });
    if (!(await client.verifyServer(final.message))) {
      throw new Error('The site box could not prove that it knows your password. Do not go on: ask the administrator.');
    }
    $('login-password').value = '';
    await loggedIn(final.csrf ? final : await get('/api/session'));
  } catch (e) {
    if (e instanceof ApiError && e.status === 429) {
      const wait = Number(e.body.wait ?? e.body.retryAfter ?? 0);
      say('login-message', `Too many failed logins. Wait ${durationText(wait * 1000)} before you try again.`);
    } else if (e instanceof ApiError && e.status === 401) {
      say('login-message', e.body.error || 'Wrong user ID or password.');
    } else {
      say('login-message', e.message);
    }
  } finally {
    button.disabled = false;
  }
}

async function loggedIn(session) {
  setCsrf(session.csrf);
  $('user-name').textContent = session.user || '';
  await loadPorts();
  // Coming back during an upgrade: show it.
  const running = state.ports.find((p) => p.upgrade?.state === 'running');
  if (running) resumeUpgrade(running.upgrade);
  else show('ports');
}

async function logout() {
  if (state.upgrade?.state === 'running' && !confirm('An upgrade is running. It goes on in the site box after you log out. Log out?')) return;
  try { await post('/api/logout'); } catch { /* the session is gone either way */ }
  setCsrf('');
  state.events?.close();
  state.events = null;
  state.upgrade = null;
  showLogin();
}

// A request that ended with the session gone goes back to the login.
function sessionLost(e) {
  if (e instanceof ApiError && e.status === 401) {
    showLogin('Your session has ended. Log in again.');
    return true;
  }
  return false;
}

// ---- ports

async function loadPorts() {
  const data = await get('/api/ports');
  state.ports = data.ports || [];
  const list = $('port-list');
  list.replaceChildren();
  if (!state.ports.length) list.append(el('p', { textContent: 'This site box has no ports configured.' }));
  for (const port of state.ports) list.append(portCard(port));
}

function portCard(port) {
  const n = port.number;
  const card = el('section', { className: 'card' });
  card.setAttribute('aria-labelledby', `port-${n}-title`);
  card.append(el('h3', { id: `port-${n}-title`, textContent: portName(port) }));
  if (port.holder) card.append(el('p', { className: 'busy', textContent: `In use by ${port.holder}.` }));
  const upgrade = port.upgrade;
  if (upgrade?.state === 'running') {
    const follow = el('button', { type: 'button', textContent: 'Show the upgrade' });
    follow.addEventListener('click', () => resumeUpgrade(upgrade));
    card.append(el('p', { className: 'busy', textContent: `Camera ${upgrade.camera} is being upgraded (${upgrade.user || 'someone'}). ` }, follow));
  } else if (upgrade) {
    card.append(lastUpgrade(upgrade));
  }
  const first = el('input', { id: `scan-first-${n}`, type: 'number', min: 1, max: 255, value: 1, required: true });
  const last = el('input', { id: `scan-last-${n}`, type: 'number', min: 1, max: 255, value: 5, required: true });
  const button = el('button', { type: 'submit', textContent: 'Scan' });
  const form = el('form', { className: 'scan' },
    el('label', { htmlFor: first.id }, 'First ID', first),
    el('label', { htmlFor: last.id }, 'Last ID', last), button);
  const status = el('p', { className: 'message' });
  status.setAttribute('role', 'status');
  const results = el('div');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (button.getAttribute('aria-disabled') === 'true') return;
    scan(port, +first.value, +last.value, button, status, results);
  });
  card.append(form, status, results, portHistory(port));
  return card;
}

async function scan(port, first, last, button, status, results) {
  if (!(Number.isInteger(first) && Number.isInteger(last) && first >= 1 && last <= 255 && first <= last)) {
    status.textContent = 'Give a range of RS-485 IDs from 1 to 255, the first not above the last.';
    return;
  }
  // Not disabled: a disabled button loses the focus to the page's body while the scan runs.
  button.setAttribute('aria-disabled', 'true');
  status.classList.add('ok');
  status.textContent = `Scanning IDs ${first} to ${last} on ${portName(port)}…`;
  results.replaceChildren();
  try {
    const data = await post(`/api/ports/${port.number}/scan`, { from: first, to: last });
    const cameras = data.cameras || [];
    status.textContent = cameras.length ? `${cameras.length} camera(s) found.` : `No camera answered on IDs ${first} to ${last}.`;
    if (cameras.length) results.append(cameraTable(port, cameras));
  } catch (e) {
    if (!sessionLost(e)) { status.classList.remove('ok'); status.textContent = e.message; }
  } finally {
    button.removeAttribute('aria-disabled');
  }
}

function cameraTable(port, cameras) {
  const head = el('tr', {}, ...['ID', 'Version', 'Camera type', 'Model'].map((t) => el('th', { scope: 'col', textContent: t })),
    el('th', { scope: 'col' }, el('span', { className: 'visually-hidden', textContent: 'Action' })));
  const rows = cameras.map((cam) => {
    const open = el('button', { type: 'button', textContent: 'Open' });
    open.setAttribute('aria-label', `Open camera ${cam.id} on ${portName(port)}`);
    open.addEventListener('click', () => openCamera(port, cam));
    const cell = (label, text) => { const td = el('td', { textContent: text }); td.dataset.label = label; return td; };
    return el('tr', {}, cell('ID', cam.id), cell('Version', cam.version || ''),
      cell('Camera type', cameraTypeNames[cam.type] || ''), cell('Model', cam.model || ''), el('td', {}, open));
  });
  return el('table', {}, el('caption', { className: 'visually-hidden', textContent: `Cameras on ${portName(port)}` }),
    el('thead', {}, head), el('tbody', {}, ...rows));
}

// ---- a camera

function openCamera(port, camera) {
  state.port = port;
  state.camera = { ...camera };
  $('camera-title').textContent = `Camera ${camera.id} on ${portName(port)}`;
  showCamera();
  say('camera-message', '');
  show('camera');
}

// The service panel's variant starts on the camera's own, when its model name tells it: a BOX
// camera's in the BOX variants, another's in the model variants.
function pickVariant() {
  const c = state.camera;
  const variant = variantOf(c.type, c.model);
  if (variant === null) return;
  const name = c.type === 1 ? 'box' : 'variant';
  const radio = document.querySelector(`input[name="${name}"][value="${variant}"]`);
  if (radio) radio.checked = true;
}

function showCamera() {
  const c = state.camera;
  pickVariant();
  $('cam-version').textContent = c.version || '–';
  $('cam-type').textContent = cameraTypeNames[c.type] || '–';
  $('cam-model').textContent = c.model || '–';
  $('cam-info').textContent = c.info || '–';
}

async function cameraCall(what, body, done) {
  say('camera-message', `${what}…`, true);
  try {
    const data = await post(`${cameraPath(state.port, state.camera.id)}/${body.path}`, body.json);
    for (const key of ['version', 'type', 'model', 'info']) if (key in data) state.camera[key] = data[key];
    showCamera();
    say('camera-message', done(data), true);
  } catch (e) {
    if (!sessionLost(e)) say('camera-message', e.message);
  }
}

const readVersion = () => cameraCall('Reading the version', { path: 'version' },
  (d) => `Version: ${d.version}`);
const readInfo = () => cameraCall('Reading H/W and lens', { path: 'info' },
  (d) => `H/W and lens: ${d.info}`);

function serviceCommand(command, args = {}) {
  const label = command.replace(/-/g, ' ');
  cameraCall(`Sending ${label}`, { path: 'command', json: { command, ...args } }, (d) => d.status || `${label}: sent.`);
}

// ---- upgrade

// The camera being upgraded, with what is known of it.
function upgradeTitle() {
  return `Camera ${state.camera.id} on ${portName(state.port)}` +
    (state.camera.version ? `, version ${state.camera.version}` : '') +
    (cameraTypeNames[state.camera.type] ? `, ${cameraTypeNames[state.camera.type]}` : '');
}

// The revision the camera's version calls for (v1.x.x Rev1.0, v2.x.x Rev2.0); left as it is
// when the version is not known.
function proposeRevision() {
  const rev = revisionOf(state.camera?.version);
  if (rev === null) return;
  const radio = document.querySelector(`#upgrade-form input[name="rev"][value="${rev}"]`);
  if (radio) radio.checked = true;
}

function openUpgrade() {
  $('upgrade-camera').textContent = upgradeTitle();
  proposeRevision();
  $('upgrade-form').hidden = false;
  $('progress-box').hidden = true;
  $('upgrade-back').hidden = false;
  show('upgrade');
  checkChoice();
}

const readText = (file) => (file ? file.text() : Promise.resolve(null));

// The checks before an upload, run whenever a choice changes; enables Upgrade when they pass.
// Only the latest run may decide: an earlier one (the image chosen, its SHA256SUMS not yet)
// that ends later must not enable Upgrade for an image the latest found damaged.
let checkRun = 0;
async function checkChoice() {
  const run = ++checkRun;
  const image = $('image-file').files[0];
  const sums = $('sums-file').files[0];
  const start = $('upgrade-start');
  start.disabled = true;
  state.checked = null;
  if (!image) { say('upgrade-check', ''); return; }
  const rev = Number(new FormData($('upgrade-form')).get('rev'));
  const refusal = nameRefusal(image.name, state.camera, rev, isCoax(state.port));
  if (refusal) {
    // The window's text, then the rule of the file's name it stands for.
    const rule = revisionRule(refusal, rev, isCoax(state.port));
    say('upgrade-check', rule ? `${refusal}\n${rule}` : refusal);
    return;
  }
  if (image.size === 0) { say('upgrade-check', `The file '${image.name}' is empty.\nChoose the firmware image to write to the camera.`); return; }
  if (image.size >= maxImageSize) { say('upgrade-check', `The file '${image.name}' is too large for the camera (16 MiB or more).\nChoose a firmware image smaller than 16 MiB.`); return; }
  say('upgrade-check', 'Checking the image…', true);
  const bytes = await image.arrayBuffer();
  const verdict = await checkDigest(bytes, image.name, await readText(sums));
  if (run !== checkRun) return;
  if (!verdict.ok) { say('upgrade-check', verdict.text); return; }
  state.checked = { image, bytes, digest: sums ? verdict.digest : '', rev };
  say('upgrade-check', `${verdict.text}\nExpected time: about ${durationText(expectedMs(image.size))}.`, true);
  start.disabled = false;
}

async function startUpgrade(event) {
  event.preventDefault();
  const checked = state.checked;
  if (!checked) return;
  $('upgrade-start').disabled = true;
  say('upgrade-check', 'Sending the image to the site box…', true);
  const query = new URLSearchParams({ name: checked.image.name, model: checked.rev === 0 ? 'rev1' : 'rev2',
    loader: $('loader-upgrade').checked ? '1' : '0' });
  // The digest its SHA256SUMS gives, for the box to check what it received.
  if (checked.digest) query.set('sha256', checked.digest);
  try {
    resumeUpgrade(await post(`${cameraPath(state.port, state.camera.id)}/upgrade?${query}`, checked.bytes));
  } catch (e) {
    if (sessionLost(e)) return;
    say('upgrade-check', e.message);
    $('upgrade-start').disabled = false;
  }
}

// Shows an upgrade, one this page started or one found running when the page came back.
function resumeUpgrade(upgrade) {
  const port = state.ports.find((p) => p.number === upgrade.port) || { number: upgrade.port };
  if (state.port?.number !== port.number || state.camera?.id !== upgrade.camera) {
    state.port = port;
    state.camera = { id: upgrade.camera };
    $('camera-title').textContent = `Camera ${upgrade.camera} on ${portName(port)}`;
  }
  $('upgrade-camera').textContent = upgradeTitle();
  $('upgrade-form').hidden = true;
  $('progress-box').hidden = false;
  $('upgrade-back').hidden = true;
  state.upgrade = { ...upgrade, lastTenth: -1 };
  say('progress-status', '');
  show('upgrade');
  showProgress(upgrade);
  if (upgrade.state === 'running') follow(upgrade.port);
}

function showProgress(u) {
  const mine = state.upgrade;
  if (!mine || mine.port !== u.port || mine.camera !== u.camera) return;
  Object.assign(mine, u);
  $('progress-file').textContent = `Firmware image ${u.name || ''}`;
  const blocks = u.blocks || 0;
  const block = Math.min(u.block || 0, blocks);
  $('progress').max = Math.max(blocks, 1);
  $('progress').value = block;
  const left = u.state === 'running' && Number.isFinite(u.secondsLeft) ? `, about ${durationText(u.secondsLeft * 1000)} left` : '';
  const line = blocks ? `Block ${block} of ${blocks}${left}` : u.text || 'Starting…';
  $('progress-text').textContent = line;
  // The live region speaks every tenth and the end, not every block.
  const tenth = blocks ? Math.floor((block * 10) / blocks) : 0;
  if (u.state === 'running' && tenth !== mine.lastTenth) {
    mine.lastTenth = tenth;
    $('progress-live').textContent = line;
  }
  if (u.state !== 'running') {
    state.events?.close();
    state.events = null;
    const status = $('progress-status');
    status.textContent = u.text || '';
    status.className = `status ${u.ok ? 'ok' : 'bad'}`;
    $('progress-live').textContent = u.text || '';
    $('upgrade-back').hidden = false;
    $('upgrade-form').hidden = false;
    $('upgrade-form').reset();
    proposeRevision();
    $('upgrade-start').disabled = true;
    say('upgrade-check', '');
    // The result stands above the form; the focus goes to it, so a phone scrolls it into view.
    status.tabIndex = -1;
    status.focus();
  }
}

// The port's upgrade as the box reports it: at once, at each block and at its end.
function follow(portNumber) {
  state.events?.close();
  const events = new EventSource(`/api/ports/${portNumber}/upgrade/events`);
  state.events = events;
  events.addEventListener('upgrade', (m) => {
    if (state.upgrade?.lost) {
      state.upgrade.lost = false;
      say('progress-status', '');
    }
    try { showProgress(JSON.parse(m.data)); } catch { /* not an upgrade */ }
  });
  // The stream broke (the site box stopped, the network went): what is shown is no longer
  // current. EventSource tries again by itself while it can; a closed one is asked once more.
  events.addEventListener('error', () => {
    if (state.events !== events || state.upgrade?.state !== 'running') return;
    state.upgrade.lost = true;
    const status = $('progress-status');
    status.textContent = 'The connection to the site box is lost: the progress above is not current. ' +
      'The upgrade goes on in the site box if it still runs. Check the site box and the network; ' +
      (events.readyState === EventSource.CLOSED ? 'then open the console again.' : 'this page keeps trying.');
    status.className = 'status bad';
    $('progress-live').textContent = status.textContent;
    $('upgrade-back').hidden = false;
  });
}

addEventListener('beforeunload', (event) => {
  if (state.upgrade?.state === 'running') {
    event.preventDefault();
    event.returnValue = '';
  }
});

$('login-form').addEventListener('submit', login);
$('logout').addEventListener('click', logout);
for (const b of document.querySelectorAll('[data-go]')) {
  b.addEventListener('click', async () => {
    if (b.dataset.go === 'ports') {
      try { await loadPorts(); } catch (e) { if (sessionLost(e)) return; }
    }
    show(b.dataset.go);
  });
}
$('read-version').addEventListener('click', readVersion);
$('read-info').addEventListener('click', readInfo);
$('open-upgrade').addEventListener('click', openUpgrade);
for (const b of document.querySelectorAll('[data-command]')) b.addEventListener('click', () => serviceCommand(b.dataset.command));
// The set commands' value: the variant's index, or "hw,lens,etc".
$('set-model').addEventListener('submit', (e) => { e.preventDefault(); serviceCommand('set-model', { value: new FormData(e.target).get('variant') }); });
$('set-box-model').addEventListener('submit', (e) => { e.preventDefault(); serviceCommand('set-box-model', { value: new FormData(e.target).get('box') }); });
$('set-hw-info').addEventListener('submit', (e) => {
  e.preventDefault();
  const f = new FormData(e.target);
  serviceCommand('set-hw-info', { value: `${f.get('hw')},${f.get('lens')},${f.get('etc')}` });
});
$('image-file').addEventListener('change', checkChoice);
$('sums-file').addEventListener('change', checkChoice);
$('upgrade-form').addEventListener('change', (e) => { if (e.target.name === 'rev') checkChoice(); });
$('upgrade-form').addEventListener('submit', startUpgrade);
start();

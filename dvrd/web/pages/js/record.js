// What the daemon's record tells of a port: its last upgrade with the outcome (also after the
// browser left and after a restart), a camera cut short with what it needs, and the port's
// history. Texts go in as text, never as markup.
import { get } from './api.js';

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

const when = (iso) => (iso ? new Date(iso).toLocaleString() : '');

// One line of an upgrade that has ended: camera, image, outcome, when and who.
export function upgradeLine(upgrade) {
  const outcome = upgrade.state === 'cut short' ? upgrade.text
    : upgrade.ok ? `done: ${upgrade.text}` : `failed: ${upgrade.text}`;
  const by = upgrade.user ? `, ${upgrade.user}` : '';
  const at = upgrade.ended || upgrade.started;
  return `Camera ${upgrade.camera}, ${upgrade.name}: ${outcome}${at ? ` (${when(at)}${by})` : ''}`;
}

// The port's last upgrade once it has ended; a camera left in its loader says what to do.
export function lastUpgrade(upgrade) {
  const bad = upgrade.state === 'cut short' || upgrade.ok === false;
  const box = el('div', { className: bad ? 'last-upgrade bad' : 'last-upgrade' });
  box.append(el('p', { className: bad ? 'message' : 'message ok', textContent: `Last upgrade: ${upgradeLine(upgrade)}` }));
  if (upgrade.advice) box.append(el('p', { className: 'advice', textContent: upgrade.advice }));
  return box;
}

// The port's history, read when the technician opens it.
export function portHistory(port) {
  const details = el('details', { className: 'history' });
  const list = el('ol');
  const status = el('p', { className: 'message' });
  status.setAttribute('role', 'status');
  details.append(el('summary', { textContent: 'Upgrade history' }), status, list);
  details.addEventListener('toggle', async () => {
    if (!details.open) return;
    list.replaceChildren();
    try {
      const data = await get(`/api/ports/${port.number}/history`);
      const upgrades = data.upgrades || [];
      status.textContent = upgrades.length ? '' : 'No upgrade on this port in the record.';
      for (const u of upgrades) {
        list.append(el('li', { textContent: u.state === 'running' ? `Camera ${u.camera}, ${u.name}: running (${u.user})` : upgradeLine(u) }));
      }
    } catch (e) {
      status.textContent = e.message;
    }
  });
  return details;
}

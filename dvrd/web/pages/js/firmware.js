// What the page checks before it sends an image: the file name against the camera type and
// the model revision (the rules and texts of the window's Download), the image's SHA-256
// against its SHA256SUMS, and how long the download will take. The daemon checks the same
// again before its first frame; this spares the technician an upload that would be refused.

const refusals = {
  model: 'Please check the camera model.',
  rev1: 'Camera model is Rev 1.0.\nPlease select correct FW file for your camera model.',
  rev2: 'Camera model is Rev 2.0.\nPlease select correct FW file for your camera model.',
  nonPoc: 'Camera model is Non-PoC.\nPlease select correct camera model.',
  1: 'Camera model is R2460B.\nPlease select correct FW file for your camera model.',
  2: 'Camera model is R2460AF.\nPlease select correct FW file for your camera model.',
  3: 'Camera model is R2460D(Non-AF).\nPlease select correct FW file for your camera model.',
  4: 'Camera model is R2460BM.\nPlease select correct FW file for your camera model.',
};

export const cameraTypeNames = { 1: 'R2460B', 2: 'R2460AF', 3: 'R2460D (Non-AF)', 4: 'R2460BM' };

// The largest image the header frame can describe (its length has 24 bits).
export const maxImageSize = 2 ** 24;

// The name's character at a position; only ASCII letters and digits are ever compared.
function charsOf(name) {
  const chars = Array.from(name);
  return (i) => chars[i] ?? '';
}

function typeRefusal(n, cameraType, prefixed, rev) {
  const plainB = n(5) === 'B' && n(6) !== 'M';
  switch (cameraType) {
    case 1: return plainB ? null : refusals[1];
    case 2: return n(5) === 'A' ? null : refusals[2];
    case 3:
      if (prefixed) return n(5) !== 'A' && !plainB ? null : refusals[3];
      return n(5) === 'V' ? null : refusals[3];
    case 4: return n(5) === 'B' && n(6) === 'M' ? null : refusals[4];
    default: return rev === 0 ? refusals.model : null;
  }
}

// The refusal text for this file name, or null when it fits the camera.
// camera: { type (0 none, 1 to 4), prefixed }, rev: 0 Rev1.0 or 1 Rev2.0, coax: a CoC channel.
export function nameRefusal(name, camera, rev, coax) {
  const n = charsOf(name);
  const type = camera.type || 0;
  if (rev === 0 || !coax) {
    const refusal = typeRefusal(n, type, !!camera.prefixed, rev);
    if (refusal) return refusal;
    if (rev === 0) return n(9) === '1' ? null : refusals.rev1;
    return n(9) === '2' || n(10) === '2' ? null : refusals.rev2;
  }
  if (type >= 1 && type <= 4) return refusals.nonPoc;
  if (n(5) === 'P') return null;
  return n(9) === '1' && n(10) !== '2' ? refusals.rev2 : null;
}

// A SHA256SUMS file: the digests it names for a file of this name (the last part of each
// line's name), or { bad: line } for the first line that is not one.
export function digestsNaming(text, fileName) {
  const found = [];
  const lines = text.split(/\r?\n/);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line === '' || line.startsWith('#')) continue;
    let m = /^\\?([0-9a-fA-F]{64}) [ *](.+)$/.exec(line);
    let digest; let name;
    if (m) {
      [, digest, name] = m;
      if (line.startsWith('\\')) name = name.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
    } else {
      m = /^SHA256 \((.+)\) = ([0-9a-fA-F]{64})$/.exec(line);
      if (!m) return { bad: i + 1 };
      [, name, digest] = m;
    }
    if (name.split('/').pop() === fileName) found.push(digest.toLowerCase());
  }
  return { digests: found };
}

export async function sha256Hex(buffer) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', buffer));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The verdict of an image against its sums file (null: none chosen).
// Returns { ok, text }: ok false refuses the upload.
export async function checkDigest(image, imageName, sumsText) {
  const digest = await sha256Hex(image);
  if (sumsText === null) return { ok: true, digest, text: 'No SHA256SUMS chosen: the image is sent unverified.' };
  const sums = digestsNaming(sumsText, imageName);
  if (sums.bad) {
    return { ok: false, digest, text: `The SHA256SUMS file is not one: line ${sums.bad} is not "<digest>  <name>".\nChoose the SHA256SUMS that came with the image.` };
  }
  if (sums.digests.length === 0) {
    return { ok: false, digest, text: `The SHA256SUMS file does not name '${imageName}'.\nChoose the SHA256SUMS that came with this image.` };
  }
  if (sums.digests.some((d) => d !== digest)) {
    return { ok: false, digest, text: `'${imageName}' does not match its SHA256SUMS: the file is damaged or not the one released.\nNothing was sent. Copy the image again from its source.` };
  }
  return { ok: true, digest, text: `SHA-256 verified: ${imageName}` };
}

// A duration for a person, rounded to the second: "45 s", "3 min 12 s", "4 h 33 min".
export function durationText(ms) {
  const seconds = Math.floor((ms + 500) / 1000);
  const h = Math.floor(seconds / 3600); const min = Math.floor(seconds / 60) % 60; const s = seconds % 60;
  if (h) {
    const minutes = Math.floor((seconds + 30) / 60);
    return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  }
  return min ? `${min} min ${s} s` : `${s} s`;
}

// The download's own pauses when the camera answers at once: its restart after the first
// handshake (3 s) and one second per 1024-byte block.
export const expectedMs = (size) => 3000 + Math.ceil(size / 1024) * 1000;

// The model revision a camera's version text calls for: a main firmware v1.x.x is Rev1.0 (0),
// v2.x.x Rev2.0 (1); null when the text says neither.
export function revisionOf(version) {
  const m = /Main\s*-\s*v(\d+)\./.exec(version || '') || /\bv(\d+)\./.exec(version || '');
  if (!m) return null;
  return { 1: 0, 2: 1 }[Number(m[1])] ?? null;
}

// The rule behind a revision refusal, which the window words as if it were about the camera:
// what the chosen revision asks of the file's name. Empty for any other refusal.
export function revisionRule(refusal, rev, coax) {
  if (refusal === refusals.rev1) {
    return 'Model revision Rev1.0 (v1.x.x) is chosen: it takes a file with 1 as the 10th character of its name (R2460AF_v1.bin).';
  }
  if (refusal !== refusals.rev2) return '';
  if (coax && rev !== 0) {
    return 'Model revision Rev2.0 (v2.x.x) is chosen, and this file is one for Rev1.0 (1 as the 10th character of its name).';
  }
  return 'Model revision Rev2.0 (v2.x.x) is chosen: it takes a file with 2 as the 10th or 11th character of its name (R2460AF_v2.bin).';
}

// The model variants of the service panel (0 to 9) by the model name each gives a camera
// type, as the program names them; a camera's variant is where its model name stands.
const modelNames = [
  ['BOX-30Hz', 'D-AF-30Hz', 'D-30Hz', 'D-30Hz'],
  ['BOX-25Hz', 'D-AF-25Hz', 'D-25Hz', 'D-25Hz'],
  [null, 'D-AF-IR-30Hz', 'D-IR-30Hz', 'D-IR-30Hz'],
  [null, 'D-AF-IR-25Hz', 'D-IR-25Hz', 'D-IR-25Hz'],
  [null, 'VD-AF-30Hz', 'VD-30Hz', 'VD-30Hz'],
  [null, 'VD-AF-25Hz', 'VD-25Hz', 'VD-25Hz'],
  [null, 'VD-AF-IR-30Hz', 'VD-IR-30Hz', 'VD-IR-30Hz'],
  [null, 'VD-AF-IR-25Hz', 'VD-IR-25Hz', 'VD-IR-25Hz'],
  [null, 'BL-IR-30Hz', null, 'BM-30Hz'],
  [null, 'BL-IR-25Hz', null, 'BM-25Hz'],
];

// The variant (0 to 9) whose model name this camera type reports, or null.
export function variantOf(type, model) {
  if (!(type >= 1 && type <= 4) || !model) return null;
  const i = modelNames.findIndex((row) => row[type - 1] === model);
  return i < 0 ? null : i;
}

// The page's checks before an upload, without a browser: the file name rules must refuse and
// accept exactly as the program's own check does (the rows of tests/camera/FirmwareCheckTest.cpp),
// and the SHA256SUMS reading as sha256sum -c reads it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ApiError } from '../../dvrd/web/pages/js/api.js';
import { checkDigest, digestsNaming, durationText, nameRefusal, revisionOf, revisionRule, sha256Hex, variantOf }
  from '../../dvrd/web/pages/js/firmware.js';

const fits = null;
const typeB = 'Camera model is R2460B.\nPlease select correct FW file for your camera model.';
const typeAf = 'Camera model is R2460AF.\nPlease select correct FW file for your camera model.';
const typeD = 'Camera model is R2460D(Non-AF).\nPlease select correct FW file for your camera model.';
const typeBm = 'Camera model is R2460BM.\nPlease select correct FW file for your camera model.';
const rev1 = 'Camera model is Rev 1.0.\nPlease select correct FW file for your camera model.';
const rev2 = 'Camera model is Rev 2.0.\nPlease select correct FW file for your camera model.';
const nonPoc = 'Camera model is Non-PoC.\nPlease select correct camera model.';
const checkModel = 'Please check the camera model.';

test('file names against the camera type, the revision and the coax channel', () => {
  // [name, rev, coax, type, prefixed, refusal]
  const cases = [
    ['R2460B__v2.bin', 1, false, 1, false, fits],
    ['R2460BM_v2.bin', 1, false, 1, false, typeB],
    ['R2460BM_v2.bin', 1, false, 4, false, fits],
    ['R2460B__v2.bin', 1, false, 4, false, typeBm],
    ['R2460AF_v2.bin', 1, false, 2, false, fits],
    ['R2460VD_v2.bin', 1, false, 2, false, typeAf],
    ['R2460VD_v2.bin', 1, false, 3, false, fits],
    ['R2460BM_v2.bin', 1, false, 3, false, typeD],
    ['R2460BM_v2.bin', 1, false, 3, true, fits],
    ['R2460PAFv2.bin', 1, false, 3, true, fits],
    ['R2460AF_v2.bin', 1, false, 3, true, typeD],
    ['R2460B__v2.bin', 1, false, 3, true, typeD],
    ['R2460AF_v2.bin', 0, false, 0, false, checkModel],
    ['R2460PBMv2.bin', 1, false, 0, false, fits],
    ['R2460AF_v1.bin', 0, false, 2, false, fits],
    ['R2460AF_v2.bin', 0, false, 2, false, rev1],
    ['R2460AF_v1.bin', 1, false, 2, false, rev2],
    ['R2460AF_v12.bin', 1, false, 2, false, fits],
    ['R2460B', 1, false, 1, false, rev2],
    ['R2460AF_v1.bin', 0, true, 2, false, fits],
    ['R2460PAFv2.bin', 1, true, 0, false, fits],
    ['R2460AF_v2.bin', 1, true, 2, false, nonPoc],
    ['R2460B__v2.bin', 1, true, 1, false, nonPoc],
    ['R2460BM_v2.bin', 1, true, 4, false, nonPoc],
    ['R2460AF_v1_.bin', 1, true, 0, false, rev2],
    ['R2460AF_v12.bin', 1, true, 0, false, fits],
    ['R2460AF_v2.bin', 1, true, 0, false, fits],
    // A letter beyond ASCII counts as one character, as in the program.
    ['R2460AFév2.bin', 1, false, 2, false, fits],
  ];
  for (const [name, rev, coax, type, prefixed, refusal] of cases) {
    assert.equal(nameRefusal(name, { type, prefixed }, rev, coax), refusal, `${name} rev ${rev} coax ${coax} type ${type}`);
  }
});

test('SHA256SUMS lines as sha256sum writes them', () => {
  const d = 'ab'.repeat(32);
  const e = 'CD'.repeat(32);
  const sums = `# release 2.2\n\n${d}  R2460B__v2.bin\n${e} *fw/R2460AF_v2.bin\nSHA256 (R2460BM_v2.bin) = ${d}\n`;
  assert.deepEqual(digestsNaming(sums, 'R2460B__v2.bin'), { digests: [d] });
  assert.deepEqual(digestsNaming(sums, 'R2460AF_v2.bin'), { digests: [e.toLowerCase()] });
  assert.deepEqual(digestsNaming(sums, 'R2460BM_v2.bin'), { digests: [d] });
  assert.deepEqual(digestsNaming(sums, 'other.bin'), { digests: [] });
  assert.deepEqual(digestsNaming(`${d}  a.bin\nnot a line\n`, 'a.bin'), { bad: 2 });
  assert.deepEqual(digestsNaming(`\\${d}  a\\\\b.bin\r\n`, 'a\\b.bin'), { digests: [d] });
});

test('an image against its sums file', async () => {
  const image = new TextEncoder().encode('firmware');
  const digest = await sha256Hex(image);
  assert.equal(digest, 'c3bf47ea1f4a4a605470313cacb3a44f4a461f68c6faeab07e737610cb5ac835');
  const ok = await checkDigest(image, 'a.bin', `${digest}  a.bin\n`);
  assert.equal(ok.ok, true);
  assert.equal(ok.text, 'SHA-256 verified: a.bin');
  assert.equal((await checkDigest(image, 'a.bin', null)).ok, true);
  const damaged = await checkDigest(image, 'a.bin', `${'0'.repeat(64)}  a.bin\n`);
  assert.equal(damaged.ok, false);
  assert.match(damaged.text, /does not match its SHA256SUMS/);
  assert.match((await checkDigest(image, 'a.bin', `${digest}  b.bin\n`)).text, /does not name 'a.bin'/);
  // Two lines naming it that disagree: refused.
  assert.equal((await checkDigest(image, 'a.bin', `${digest}  a.bin\n${'1'.repeat(64)}  x/a.bin\n`)).ok, false);
});

test('durations for a person', () => {
  assert.equal(durationText(0), '0 s');
  assert.equal(durationText(44_600), '45 s');
  assert.equal(durationText(192_000), '3 min 12 s');
  assert.equal(durationText(4 * 3600_000 + 33 * 60_000 + 10_000), '4 h 33 min');
});

test('the revision a camera version calls for, and the rule a revision refusal stands for', () => {
  // [version text, revision proposed]
  const versions = [
    ['Main - v1.2.3 Loader - v1.0.4B', 0],
    ['Main - v2.0.1 Loader - v1.0.4B', 1],
    ['Main - v3.0.0', null],
    ['', null],
    [undefined, null],
  ];
  for (const [version, rev] of versions) assert.equal(revisionOf(version), rev, String(version));
  assert.match(revisionRule(rev1, 0, false), /Rev1\.0 \(v1\.x\.x\) is chosen: it takes a file with 1 as the 10th character/);
  assert.match(revisionRule(rev2, 1, false), /Rev2\.0 \(v2\.x\.x\) is chosen: it takes a file with 2 as the 10th or 11th/);
  assert.match(revisionRule(rev2, 1, true), /this file is one for Rev1\.0/);
  assert.equal(revisionRule(typeB, 1, false), '');
});

test('the model variant a camera type reports by its model name', () => {
  // [type, model, variant]
  const cases = [[2, 'D-AF-30Hz', 0], [2, 'BL-IR-25Hz', 9], [3, 'VD-IR-25Hz', 7], [4, 'BM-30Hz', 8],
    [1, 'BOX-25Hz', 1], [1, 'D-30Hz', null], [0, 'D-30Hz', null], [3, null, null]];
  for (const [type, model, variant] of cases) assert.equal(variantOf(type, model), variant, `${type} ${model}`);
});

test('a refusal says the holder of a busy port once', () => {
  const cases = [
    [{ error: 'Port COM2 is in use by web console (tech).', holder: 'web console (tech)' },
      'Port COM2 is in use by web console (tech).'],
    [{ error: 'Busy.', holder: 'web console (tech)' }, 'Busy.\nThe port is in use by web console (tech).'],
    [{}, 'The site box answered 409.'],
  ];
  for (const [body, text] of cases) assert.equal(new ApiError(409, body).message, text);
});

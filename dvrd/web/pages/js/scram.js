// SCRAM-SHA-256 (RFC 5802) in the browser: the password never leaves it, only a proof that
// the daemon checks against its stored verifier. Names and passwords as UTF-8, no SASLprep,
// as the daemon takes them.
const enc = new TextEncoder();
const subtle = () => crypto.subtle;

const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

async function hmac(key, data) {
  const k = await subtle().importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle().sign('HMAC', k, enc.encode(data)));
}

function attributes(message) {
  const out = {};
  for (const part of message.split(',')) {
    const eq = part.indexOf('=');
    if (eq === 1) out[part[0]] = part.slice(2);
  }
  return out;
}

const saslName = (name) => name.replace(/=/g, '=3D').replace(/,/g, '=2C');

export class ScramClient {
  constructor(user, password) {
    this.password = password;
    this.nonce = b64(crypto.getRandomValues(new Uint8Array(18)));
    this.firstBare = `n=${saslName(user)},r=${this.nonce}`;
  }

  firstMessage() { return `n,,${this.firstBare}`; }

  // The client-final message for the server-first one; throws on a message that is not one.
  async finalMessage(serverFirst) {
    const a = attributes(serverFirst);
    const iterations = Number(a.i);
    if (!a.r || !a.r.startsWith(this.nonce) || a.r.length === this.nonce.length || !a.s ||
        !Number.isInteger(iterations) || iterations < 1) {
      throw new Error('The site box answered the login with a message that is not SCRAM-SHA-256.');
    }
    const base = await subtle().importKey('raw', enc.encode(this.password), 'PBKDF2', false, ['deriveBits']);
    const salted = new Uint8Array(await subtle().deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt: unb64(a.s), iterations }, base, 256));
    this.password = '';
    const clientKey = await hmac(salted, 'Client Key');
    const storedKey = new Uint8Array(await subtle().digest('SHA-256', clientKey));
    const withoutProof = `c=biws,r=${a.r}`;
    this.authMessage = `${this.firstBare},${serverFirst},${withoutProof}`;
    const signature = await hmac(storedKey, this.authMessage);
    const proof = clientKey.map((byte, i) => byte ^ signature[i]);
    this.serverKey = await hmac(salted, 'Server Key');
    return `${withoutProof},p=${b64(proof)}`;
  }

  // Whether the server-final message proves that the daemon holds this user's verifier.
  async verifyServer(serverFinal) {
    const v = attributes(serverFinal).v;
    if (!v) return false;
    const expected = b64(await hmac(this.serverKey, this.authMessage));
    return v === expected;
  }
}

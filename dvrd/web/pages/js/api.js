// Calls to the daemon's API: JSON in and out, the session's CSRF token on every request that
// changes anything (the browser adds the cookie and the Origin).
let csrf = '';

export function setCsrf(token) { csrf = token || ''; }

export class ApiError extends Error {
  constructor(status, body) {
    // A busy port names who holds it, once: the daemon's own text usually does already.
    const said = body.error || body.message || `The site box answered ${status}.`;
    const holder = body.holder && !said.includes(body.holder) ? `\nThe port is in use by ${body.holder}.` : '';
    super(said + holder);
    this.status = status;
    this.body = body;
  }
}

async function call(method, path, body, headers = {}) {
  const init = { method, headers: { ...headers }, credentials: 'same-origin', cache: 'no-store' };
  if (method !== 'GET') init.headers['X-CSRF-Token'] = csrf;
  if (body instanceof Blob || body instanceof ArrayBuffer) {
    init.body = body;
    init.headers['Content-Type'] = 'application/octet-stream';
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError(0, { error: 'The site box cannot be reached. Check the network and try again.' });
  }
  const text = await response.text();
  let data = {};
  if (text) {
    try { data = JSON.parse(text); } catch { data = { error: text }; }
  }
  if (!response.ok) throw new ApiError(response.status, data);
  return data;
}

export const get = (path) => call('GET', path);
export const post = (path, body, headers) => call('POST', path, body ?? {}, headers);

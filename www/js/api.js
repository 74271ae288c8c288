// Calls to the hub's JSON API. Request fields go form-encoded in the body (the user search reads
// its query string instead); every reply is JSON with a "message". Failures become ApiError, so
// the views only tell "worked", "refused with a message" and "session gone" (status 401) apart.

export class ApiError extends Error {
  constructor(status, message) {
    super(message || `HTTP ${status}`);
    this.status = status; // 0 when the server could not be reached
    this.serverMessage = message;
  }
}

// A read that has no answer after this long counts as the hub not being reached (a hub that
// hangs is as gone as one that refuses the connection). Changes are not timed out: their answer
// may wait for the password worker.
const kReadTimeoutMs = 10000;

// Whether the hub answered the last request, and since when it has not: every view's figures
// are greyed and marked stale while it cannot be reached (app.js listens).
const reach = { reachable: true, since: 0, lastAnswer: 0, listeners: new Set() };

export function onReachabilityChange(listener) {
  reach.listeners.add(listener);
}
export const hubReachable = () => reach.reachable;
// When the hub last answered (ms since 1970; 0 before the first answer).
export const lastAnswerAt = () => reach.lastAnswer;

function setReachable(reachable) {
  if (reachable) reach.lastAnswer = Date.now();
  if (reach.reachable === reachable) return;
  reach.reachable = reachable;
  reach.since = Date.now();
  for (const listener of reach.listeners) listener(reachable);
}

// True for a failure that is the hub not answering at all, which the page shows once, for
// every view, rather than in each view's error line.
export const isUnreachable = (failure) => failure instanceof ApiError && failure.status === 0;
// True for a failure that is the end of the login session (401): the page goes back to the
// login form.
export const isSessionGone = (failure) => failure instanceof ApiError && failure.status === 401;

async function call(path, { method = 'GET', query, form } = {}) {
  const url = query ? `${path}?${new URLSearchParams(query)}` : path;
  let response;
  try {
    response = await fetch(url, {
      method,
      credentials: 'same-origin',
      headers: { Accept: 'application/json' },
      body: form ? new URLSearchParams(form) : undefined,
      signal: method === 'GET' ? AbortSignal.timeout(kReadTimeoutMs) : undefined,
    });
  } catch {
    setReachable(false);
    throw new ApiError(0, '');
  }
  setReachable(true);
  let reply = null;
  try {
    reply = await response.json();
  } catch {
    reply = null;
  }
  if (response.ok && reply) return reply;
  const message = reply && typeof reply.message === 'string' ? reply.message : '';
  throw new ApiError(response.status, message);
}

// The server keeps and compares what the browser sends as "pwd": the MD5 hex digest of the
// typed password, from the vendored library (vendor/md5.min.js defines window.md5).
export function passwordDigest(password) {
  if (typeof window.md5 !== 'function') {
    throw new ApiError(-1, 'The page could not load its MD5 library (vendor/md5.min.js).');
  }
  return window.md5(password);
}

export const login = (user, password) =>
  call('api/login', { method: 'POST', form: { user, pwd: passwordDigest(password) } });

export const logout = () => call('api/logout', { method: 'POST' });

export const version = () => call('api/version');

// limit 0 means "every matching user"; page counts from 1.
// Each row also carries role and last_sign_in (seconds since 1970, 0: never).
export const searchUsers = ({ name = '', limit = 0, page = 1 } = {}) => {
  const query = { limit: String(limit), page: String(page), detail: '1' };
  if (name) query.user = name;
  return call('api/user_search', { query });
};

// One's own password changes only with the current one, which the server checks ("oldpwd"). A new
// user gets role (a viewer when not given).
export const saveUser = (user, password, currentPassword, role) => {
  const form = { user, pwd: passwordDigest(password) };
  if (currentPassword !== undefined) form.oldpwd = passwordDigest(currentPassword);
  if (role !== undefined) form.role = role;
  return call('api/user_save', { method: 'POST', form });
};

export const deleteUsers = (names) =>
  call('api/user_delete', { method: 'POST', form: { user: names.join(',') } });

export const setUserRole = (user, role) => call('api/user_role', { method: 'POST', form: { user, role } });

// API tokens: { id, user, label, role, created_at, expires_at, last_used_at, last_used_address };
// the token's text comes only in the reply to its creation ("token"). all: every user's
// (administrators).
export const apiTokens = (all = false) => call('api/token_list', { query: all ? { all: '1' } : undefined });
export const createApiToken = ({ label, role, expiresAt }) =>
  call('api/token_create', { method: 'POST', form: { label, role, expires_at: String(expiresAt) } });
export const revokeApiToken = (id) => call('api/token_revoke', { method: 'POST', form: { id: String(id) } });

// The audit log, newest first: { data: [{ id, time, actor, address, action, object, result }],
// count, capacity }. before: only entries older than that id.
export const auditLog = ({ text = '', action = '', before = 0, limit = 100 } = {}) => {
  const query = { limit: String(limit) };
  if (text) query.q = text;
  if (action) query.action = action;
  if (before) query.before = String(before);
  return call('api/audit', { query });
};

// The server's answer to a session that must first replace the default password.
export const kPasswordChangeRequired = 'password change required';

// What to tell the user about a failed call, in words.
const kKnownMessages = new Map([
  ['user login failed.', 'Wrong user name or password.'],
  ['user not allow empty.', 'Enter a user name of at most 19 bytes.'],
  ['pwd not allow empty.', 'Enter a password.'],
  ['user not allow empty', 'Enter a user name of at most 19 bytes.'],
  ['pwd not allow empty', 'Enter a password.'],
  ['forbidden', 'You are not allowed to do that.'],
  ['unauthorized', 'Your session has ended. Please sign in again.'],
  ['current password wrong', 'Your current password is not correct.'],
  ['oldpwd not allow empty', 'Enter your current password.'],
  [kPasswordChangeRequired, 'Choose a new password first.'],
  ['choose another password', 'Choose a password other than the default one.'],
  ['open this page by an address of this machine', 'The default password can only be replaced on a page opened by an address of this machine (such as http://127.0.0.1:<port>/ on the machine itself) or by a host name listed in the setting http_host_names.'],
  ['user exists', 'A user with that name already exists (letter case does not count).'],
  ['user name not allowed', 'A user name cannot contain commas, control characters, invisible or direction characters, white space other than inner blanks, or invalid text.'],
  ['user name looks like another', 'A user with a name that looks the same already exists (for example the same letters from another alphabet, or in another width).'],
  ['store write failed', 'The server could not store the change. Try again later.'],
  ['names not allow empty', 'Enter at least one stream name, without control characters.'],
  ['label too long', 'A label has at most 100 bytes and no control characters.'],
  ['max_publishers or expires_at out of range', 'Publishers at once must be 1 to 100, and the expiry a date before the year 10000.'],
  ['no such key', 'That key no longer exists. The list has been reloaded.'],
  ['expires_at lies in the past', 'The expiry lies in the past: the key would never work. Choose a later time, or leave it empty for never.'],
  ['no such client', 'That client is no longer connected.'],
  ['the store refused the key', 'The server could not store the key. Try again later.'],
  ['the built-in administrator stays', 'The built-in administrator “admin” stays an administrator and cannot be deleted.'],
  ['the last administrator stays', 'This is the last administrator: make another administrator first.'],
  ['no such user', 'That user no longer exists. The list has been reloaded.'],
  ['no such token', 'That token no longer exists. The list has been reloaded.'],
  ['label not allow empty', 'Enter a label of at most 100 bytes, without control characters.'],
  ['a token\'s role cannot be above your own', 'A token cannot have a role above your own.'],
  ['too many tokens: revoke one first', 'You have the most tokens one account may hold (50): revoke one first.'],
]);

export function errorText(error) {
  if (!(error instanceof ApiError)) return `Something went wrong: ${error?.message ?? error}`;
  if (error.status === 0) return 'The server cannot be reached. Check the connection and try again.';
  if (error.status === -1) return error.message;
  const known = kKnownMessages.get(error.serverMessage);
  if (known) return known;
  if (error.serverMessage) return `The server refused: ${error.serverMessage}`;
  return `The server answered with an error (HTTP ${error.status}).`;
}

// The signed-in user and their role: { user, role: 'administrator' | 'operator' | 'viewer',
// last_sign_in, password_change_required }; 401 without a session.
export const whoami = () => call('api/whoami');

// The console's read-only views of the cluster.
export const overview = () => call('api/overview');
export const streams = () => call('api/streams');
// after: only the events with a greater "seq" (0: the last `limit`).
export const events = (limit, after = 0) =>
  call('api/events', { query: after ? { limit: String(limit), after: String(after) } : { limit: String(limit) } });
// The live stream count alone ("live", "known"), without the streams.
export const liveCount = () => call('api/streams', { query: { state: 'live', limit: '0' } });
export const mediaServers = () => call('api/media_servers');
export const hubs = () => call('api/hubs');
export const stream = (name) => call('api/stream', { query: { name } });
// Administrators: through the media server's control page.
export const dropPublisher = (name, server) =>
  call('api/stream_drop', { method: 'POST', form: { name, server } });
export const dropViewer = (name, server, clientid) =>
  call('api/stream_drop', { method: 'POST', form: { name, server, clientid } });
export const cutStreamKey = (id) =>
  call('api/stream_key_cut', { method: 'POST', form: { id: String(id) } });
// The hub's history over range ('1h', '6h' or '24h'), and its firing and past alerts.
export const history = (range) => call('api/history', { query: { range } });
export const alerts = () => call('api/alerts');
export const clients = () => call('api/clients');
// One connected client with its "filters"; 404 ("no such client") once it is gone.
export const client = (id) => call('api/clients', { query: { id } });
export const disconnectClient = (id) =>
  call('api/client_disconnect', { method: 'POST', form: { id } });

// Who is signed in, as { role, user, lastSignIn, mustChange }: role 'administrator', 'operator'
// or 'viewer'; mustChange when signed in with the default password, which must be replaced before
// anything else. A 401 (no session) is thrown like any other failure.
export async function probeRole() {
  const me = await whoami();
  const role = ['administrator', 'operator', 'viewer'].includes(me.role) ? me.role : 'viewer';
  return { role, user: me.user, lastSignIn: me.last_sign_in ?? 0, mustChange: Boolean(me.password_change_required) };
}

// Stream keys (administrators). A key's fields: { id, label, names, max_publishers, enabled,
// expires_at, created_at }; the key's own text comes only in the reply to its creation ("key").
export const streamKeys = () => call('api/stream_key_list');
export const createStreamKey = ({ label, names, maxPublishers, expiresAt }) =>
  call('api/stream_key_create', { method: 'POST', form: {
    label, names, max_publishers: String(maxPublishers), expires_at: String(expiresAt) } });
// changes: any of { label, names, maxPublishers, expiresAt, enabled }; the rest stays.
export function updateStreamKey(id, changes) {
  const form = { id: String(id) };
  if (changes.label !== undefined) form.label = changes.label;
  if (changes.names !== undefined) form.names = changes.names;
  if (changes.maxPublishers !== undefined) form.max_publishers = String(changes.maxPublishers);
  if (changes.expiresAt !== undefined) form.expires_at = String(changes.expiresAt);
  if (changes.enabled !== undefined) form.enabled = changes.enabled ? '1' : '0';
  return call('api/stream_key_update', { method: 'POST', form });
}
export const deleteStreamKey = (id) =>
  call('api/stream_key_delete', { method: 'POST', form: { id: String(id) } });
// The newest admission decisions first, and whether admission is on ("admission").
export const streamDecisions = (limit) =>
  call('api/stream_decisions', { query: { limit: String(limit) } });

// MQTT logins (administrators). A login's fields: { id, name, kind, label, publish: [patterns],
// subscribe: [patterns], revision, created_at }; its secret comes only in the reply to its
// creation and to a new secret ("secret"). Patterns go up as one text, one a line.
export const mqttLogins = () => call('api/mqtt_login_list');
export const createMqttLogin = ({ name, kind, label, publish, subscribe }) =>
  call('api/mqtt_login_create', { method: 'POST', form: { name, kind, label, publish, subscribe } });
export const updateMqttLogin = (id, { kind, label, publish, subscribe }) =>
  call('api/mqtt_login_update', { method: 'POST', form: { id: String(id), kind, label, publish, subscribe } });
export const newMqttSecret = (id) =>
  call('api/mqtt_login_secret', { method: 'POST', form: { id: String(id) } });
export const deleteMqttLogin = (id) =>
  call('api/mqtt_login_delete', { method: 'POST', form: { id: String(id) } });

// Start-up and the switch between the views: sign in, then the sections of the console (Overview
// to land on, Streams, Media servers, Events, Clients), the operator's stream keys, the
// administrator's user list, audit log and MQTT logins, and everyone's own account (password and
// API tokens), chosen by the address's #fragment. The session cookie is not readable here, so whether someone
// is signed in, and as what, is learned by asking the server (api/whoami). What a role may see
// here follows the server's rules; the server checks them again on every call.
import * as api from './api.js';
import { byId, say, whileBusy } from './dom.js';
import { createUserAdminView } from './user_admin_view.js';
import { createOwnPasswordView } from './own_password_view.js';
import { createOverviewView } from './overview_view.js';
import { createStreamsView } from './streams_view.js';
import { createEventsView } from './events_view.js';
import { createStreamKeysView } from './stream_keys_view.js';
import { createClientsView } from './clients_view.js';
import { createMqttLoginsView } from './mqtt_logins_view.js';
import { createTokensView } from './tokens_view.js';
import { createAuditView } from './audit_view.js';
import { createAlertsView } from './alerts_view.js';
import { createPageFrame } from './page_frame.js';

const views = {
  login: byId('login-view'),
  overview: byId('overview-view'),
  streams: byId('streams-view'),
  servers: byId('servers-view'),
  events: byId('events-view'),
  users: byId('users-view'),
  keys: byId('keys-view'),
  mqtt: byId('mqtt-view'),
  clients: byId('clients-view'),
  audit: byId('audit-view'),
  self: byId('self-view'),
};
const kRoleNames = { administrator: 'Administrator', operator: 'Operator', viewer: 'Viewer' };
const loginForm = byId('login-form');
const loginUser = byId('login-user');
const loginPassword = byId('login-password');
const loginError = byId('login-error');
const loginNotice = byId('login-notice');

const adminView = createUserAdminView({ onSessionEnded: () => sessionEnded() });
const ownPasswordView = createOwnPasswordView({
  onSessionEnded: () => sessionEnded(),
  // The default password is gone: the session now has its full rights.
  onRequiredChangeDone: async () => {
    const me = await api.probeRole();
    await enter(me);
    say(byId('account-notice'), 'Your password has been changed. You can now use every page.');
  },
});
const tokensView = createTokensView({ onSessionEnded: () => sessionEnded() });
const auditView = createAuditView({ onSessionEnded: () => sessionEnded() });
const alertsView = createAlertsView({ onSessionEnded: () => sessionEnded() });
const overviewView = createOverviewView({ onSessionEnded: () => sessionEnded(), alerts: alertsView });
const streamsView = createStreamsView({
  onSessionEnded: () => sessionEnded(),
  isAdmin: () => Boolean(account?.canOperate),
  onLiveCount: (count) => frame.setLive(count),
});
const eventsView = createEventsView({ onSessionEnded: () => sessionEnded() });
const streamKeysView = createStreamKeysView({ onSessionEnded: () => sessionEnded() });
const clientsView = createClientsView({ onSessionEnded: () => sessionEnded() });
const mqttLoginsView = createMqttLoginsView({ onSessionEnded: () => sessionEnded() });
const frame = createPageFrame({ onSessionEnded: () => sessionEnded() });

// Who is signed in; null on the login page.
let account = null;

function showView(name) {
  byId('loading').hidden = true;
  for (const [key, view] of Object.entries(views)) view.hidden = key !== name;
  byId('account').hidden = name === 'login';
  byId('sections-bar').hidden = name === 'login';
  if (name !== 'overview') overviewView.hide();
  if (name !== 'streams' && name !== 'servers') streamsView.hide();
  if (name !== 'events') eventsView.hide();
  if (name !== 'keys') streamKeysView.hide();
  if (name !== 'mqtt') mqttLoginsView.hide();
  if (name !== 'clients') clientsView.hide();
  if (name !== 'audit') auditView.hide();
  let current = null;
  for (const link of document.querySelectorAll('#sections a')) {
    if (link.dataset.section === name) {
      link.setAttribute('aria-current', 'page');
      current = link;
    } else {
      link.removeAttribute('aria-current');
    }
  }
  frame.showSection(name === 'login' ? '' : byId(`${name}-title`).textContent, current);
}

// The section named by the address, as far as this account may see it.
function sectionFromAddress() {
  const wanted = location.hash.slice(1);
  if (wanted === 'users') return account?.isAdmin ? 'users' : 'self';
  if (wanted === 'self') return 'self';
  if (wanted === 'keys') return account?.canOperate ? 'keys' : 'overview';
  if (wanted === 'audit') return account?.isAdmin ? 'audit' : 'overview';
  if (wanted === 'mqtt') return account?.isAdmin ? 'mqtt' : 'overview';
  return ['overview', 'streams', 'servers', 'events', 'clients'].includes(wanted) ? wanted : 'overview';
}

async function showSection() {
  if (!account) return;
  const name = sectionFromAddress();
  showView(name);
  byId(`${name}-title`).focus();
  if (name === 'overview') await overviewView.show();
  else if (name === 'streams' || name === 'servers') await streamsView.show(name);
  else if (name === 'events') await eventsView.show();
  else if (name === 'users') await adminView.show(account.userName);
  else if (name === 'keys') await streamKeysView.show();
  else if (name === 'mqtt') await mqttLoginsView.show();
  else if (name === 'clients') await clientsView.show(account.canOperate);
  else if (name === 'audit') await auditView.show();
  else {
    ownPasswordView.show(account.userName, { lastSignIn: account.lastSignIn });
    await tokensView.show(account);
  }
}

window.addEventListener('hashchange', () => {
  say(byId('account-notice'), '');
  showSection();
});

function showLogin({ notice = '', error = '' } = {}) {
  account = null;
  alertsView.stop();
  frame.stop();
  adminView.closeDialogs();
  streamKeysView.closeDialogs();
  mqttLoginsView.closeDialogs();
  say(byId('account-notice'), '');
  loginForm.reset();
  say(loginNotice, notice);
  say(loginError, error);
  showView('login');
  loginUser.focus();
}

function sessionEnded() {
  showLogin({ notice: 'Your session has ended. Please sign in again.' });
}

// me: what api.probeRole found.
async function enter(me) {
  const { role, user: userName } = me;
  const isAdmin = role === 'administrator';
  account = { role, isAdmin, canOperate: isAdmin || role === 'operator', userName, lastSignIn: me.lastSignIn };
  frame.start();
  byId('account-name').textContent = userName || '';
  byId('account-role').textContent = kRoleNames[role];
  byId('account-role').className = isAdmin ? 'badge badge--admin' : 'badge';
  if (me.mustChange) {
    // Signed in with the default password: nothing but choosing a new one, so no menu either.
    ownPasswordView.show(userName, { required: true });
    showView('self');
    byId('sections-bar').hidden = true;
    byId('tokens-card').hidden = true;
    byId('self-title').focus();
    return;
  }
  byId('tokens-card').hidden = false;
  byId('nav-users').hidden = !isAdmin;
  byId('nav-audit').hidden = !isAdmin;
  byId('nav-keys').hidden = !account.canOperate;
  byId('nav-mqtt').hidden = !isAdmin;
  alertsView.start();
  await showSection();
}

async function signIn() {
  const userName = loginUser.value;
  const password = loginPassword.value;
  if (!userName) return fail('Enter your user name.', loginUser);
  if (!password) return fail('Enter your password.', loginPassword);
  try {
    await api.login(userName, password);
    await enter(await api.probeRole());
  } catch (failure) {
    loginPassword.value = '';
    return fail(api.errorText(failure), loginPassword);
  }

  // Returns the field to focus once the form takes input again.
  function fail(message, field) {
    say(loginError, message);
    loginError.dataset.field = field.id;
    return field;
  }
}

// A complaint about an empty field goes once the field has something in it.
for (const field of [loginUser, loginPassword]) {
  field.addEventListener('input', () => {
    if (field.value && loginError.dataset.field === field.id) say(loginError, '');
  });
}

loginForm.addEventListener('submit', async (event) => {
  event.preventDefault();
  say(loginError, '');
  say(loginNotice, '');
  const field = await whileBusy(loginForm, signIn);
  field?.focus();
});

byId('logout').addEventListener('click', async () => {
  try {
    await api.logout();
  } catch {
    // The session is forgotten here whatever the server answered.
  }
  showLogin({ notice: 'You have been logged out.' });
});

async function showVersion() {
  const target = byId('api-version');
  try {
    const reply = await api.version();
    target.textContent = typeof reply.version === 'string' ? reply.version : 'unknown';
  } catch {
    target.textContent = 'unavailable';
  }
}

// A reload keeps the session cookie: go straight to the right view when it is still valid.
async function start() {
  showVersion();
  try {
    return await enter(await api.probeRole());
  } catch (failure) {
    const lost = api.isSessionGone(failure);
    showLogin({ error: lost ? '' : api.errorText(failure) });
  }
}

start();

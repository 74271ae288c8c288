// Start-up and the switch between the views: sign in, then the sections of the console (Overview
// to land on, Streams, Media servers, Events, Clients), the administrator's user list and stream keys, and
// the ordinary user's own password, chosen by the address's #fragment. The session cookie is not readable
// here, so whether someone is signed in, and as what, is learned by asking the server
// (api/whoami).
import * as api from './api.js';
import { byId, say, whileBusy } from './dom.js';
import { createUserAdminView } from './user_admin_view.js';
import { createOwnPasswordView } from './own_password_view.js';
import { createOverviewView } from './overview_view.js';
import { createStreamsView } from './streams_view.js';
import { createEventsView } from './events_view.js';
import { createStreamKeysView } from './stream_keys_view.js';
import { createClientsView } from './clients_view.js';
import { createPageFrame } from './page_frame.js';

const views = {
  login: byId('login-view'),
  overview: byId('overview-view'),
  streams: byId('streams-view'),
  servers: byId('servers-view'),
  events: byId('events-view'),
  users: byId('users-view'),
  keys: byId('keys-view'),
  clients: byId('clients-view'),
  self: byId('self-view'),
};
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
    await enter(me.role, me.user || byId('self-name').textContent);
  },
});
const overviewView = createOverviewView({ onSessionEnded: () => sessionEnded() });
const streamsView = createStreamsView({
  onSessionEnded: () => sessionEnded(),
  isAdmin: () => Boolean(account?.isAdmin),
  onLiveCount: (count) => frame.setLive(count),
});
const eventsView = createEventsView({ onSessionEnded: () => sessionEnded() });
const streamKeysView = createStreamKeysView({ onSessionEnded: () => sessionEnded() });
const clientsView = createClientsView({ onSessionEnded: () => sessionEnded() });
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
  if (name !== 'clients') clientsView.hide();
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
  const own = account?.isAdmin ? 'users' : 'self';
  if (wanted === 'users' || wanted === 'self') return own;
  if (wanted === 'keys') return account?.isAdmin ? 'keys' : 'overview';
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
  else if (name === 'users') await adminView.show();
  else if (name === 'keys') await streamKeysView.show();
  else if (name === 'clients') await clientsView.show(account.isAdmin);
  else ownPasswordView.show(account.userName);
}

window.addEventListener('hashchange', () => showSection());

function showLogin({ notice = '', error = '' } = {}) {
  account = null;
  frame.stop();
  adminView.closeDialogs();
  streamKeysView.closeDialogs();
  loginForm.reset();
  say(loginNotice, notice);
  say(loginError, error);
  showView('login');
  loginUser.focus();
}

function sessionEnded() {
  showLogin({ notice: 'Your session has ended. Please sign in again.' });
}

async function enter(role, userName) {
  const isAdmin = role === 'admin' || role === 'change';
  account = { isAdmin, userName };
  frame.start();
  byId('account-name').textContent = userName || '';
  byId('account-role').textContent = isAdmin ? 'Administrator' : 'User';
  byId('account-role').className = isAdmin ? 'badge badge--admin' : 'badge';
  if (role === 'change') {
    // Signed in with the default password: nothing but choosing a new one.
    ownPasswordView.show(userName || 'admin', { required: true });
    showView('self');
    byId('self-title').focus();
    return;
  }
  const own = byId('nav-users');
  own.textContent = isAdmin ? 'Users' : 'My password';
  own.href = isAdmin ? '#users' : '#self';
  own.dataset.section = isAdmin ? 'users' : 'self';
  byId('nav-keys').hidden = !isAdmin;
  await showSection();
}

async function signIn() {
  const userName = loginUser.value;
  const password = loginPassword.value;
  if (!userName) return fail('Enter your user name.', loginUser);
  if (!password) return fail('Enter your password.', loginPassword);
  try {
    await api.login(userName, password);
    const me = await api.probeRole();
    await enter(me.role, me.user || userName);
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
    const me = await api.probeRole();
    return await enter(me.role, me.user);
  } catch (failure) {
    const lost = failure instanceof api.ApiError && failure.status === 401;
    showLogin({ error: lost ? '' : api.errorText(failure) });
  }
}

start();

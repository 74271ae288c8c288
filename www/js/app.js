// Start-up and the switch between the three views: sign in, the administrator's user list, and
// the ordinary user's own password. The session cookie is not readable here, so whether someone
// is signed in, and as what, is learned by asking the server (see api.probeRole).
import * as api from './api.js';
import { byId, say, whileBusy } from './dom.js';
import { createUserAdminView } from './user_admin_view.js';
import { createOwnPasswordView } from './own_password_view.js';

// The name typed at the last login in this browser, which the server never reports back. It is
// kept per browser, not per tab, because the session cookie is too: a login in another tab
// replaces the session of this one.
const kUserNameKey = 'veltrane.user';

const views = { login: byId('login-view'), users: byId('users-view'), self: byId('self-view') };
const loginForm = byId('login-form');
const loginUser = byId('login-user');
const loginPassword = byId('login-password');
const loginError = byId('login-error');
const loginNotice = byId('login-notice');

const adminView = createUserAdminView({ onSessionEnded: () => sessionEnded() });
const ownPasswordView = createOwnPasswordView({
  onSessionEnded: () => sessionEnded(),
  // The default password is gone: the session now has its full rights.
  onRequiredChangeDone: async () => enter(await api.probeRole(), byId('self-name').textContent),
});

function showView(name) {
  byId('loading').hidden = true;
  for (const [key, view] of Object.entries(views)) view.hidden = key !== name;
  byId('account').hidden = name === 'login';
}

function showLogin({ notice = '', error = '' } = {}) {
  adminView.closeDialogs();
  loginForm.reset();
  say(loginNotice, notice);
  say(loginError, error);
  showView('login');
  loginUser.focus();
}

function sessionEnded() {
  localStorage.removeItem(kUserNameKey);
  showLogin({ notice: 'Your session has ended. Please sign in again.' });
}

async function enter(role, userName) {
  const isAdmin = role === 'admin' || role === 'change';
  byId('account-name').textContent = userName || '';
  byId('account-role').textContent = isAdmin ? 'Administrator' : 'User';
  byId('account-role').className = isAdmin ? 'badge badge--admin' : 'badge';
  if (role === 'change') {
    // Signed in with the default password: nothing but choosing a new one.
    ownPasswordView.show(userName || 'admin', { required: true });
    showView('self');
    byId('self-title').focus();
  } else if (isAdmin) {
    showView('users');
    byId('users-title').focus();
    await adminView.show(userName);
  } else {
    ownPasswordView.show(userName);
    showView('self');
    byId('self-title').focus();
  }
}

async function signIn() {
  const userName = loginUser.value;
  const password = loginPassword.value;
  if (!userName) return fail('Enter your user name.', loginUser);
  if (!password) return fail('Enter your password.', loginPassword);
  try {
    await api.login(userName, password);
    localStorage.setItem(kUserNameKey, userName);
    const role = await api.probeRole();
    await enter(role, userName);
  } catch (failure) {
    loginPassword.value = '';
    return fail(api.errorText(failure), loginPassword);
  }

  // Returns the field to focus once the form takes input again.
  function fail(message, field) {
    say(loginError, message);
    return field;
  }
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
  localStorage.removeItem(kUserNameKey);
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
  const userName = localStorage.getItem(kUserNameKey);
  try {
    const role = await api.probeRole();
    // An ordinary user's view needs the name, which only the login form knows.
    if (role !== 'user' || userName) return await enter(role, userName);
    showLogin();
  } catch (failure) {
    const lost = failure instanceof api.ApiError && failure.status === 401;
    showLogin({ error: lost ? '' : api.errorText(failure) });
  }
}

start();

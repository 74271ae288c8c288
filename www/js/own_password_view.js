// Changing one's own password: the ordinary user's view, and the mandatory screen of an
// administrator who signed in with the default password. The server checks the current password.
import * as api from './api.js';
import { byId, say, whileBusy } from './dom.js';
import { newPasswordProblem } from './validation.js';
import { dateTimeText } from './console_format.js';

export function createOwnPasswordView({ onSessionEnded, onRequiredChangeDone }) {
  const form = byId('self-form');
  const current = byId('self-current');
  const fresh = byId('self-new');
  const confirmation = byId('self-confirm');
  const error = byId('self-error');
  const status = byId('self-status');
  let userName = '';
  let required = false;

  // Returns the field to focus once the form takes input again.
  function fail(message, field) {
    say(error, message);
    return field;
  }

  async function change() {
    if (!current.value) return fail('Enter your current password.', current);
    const problem = newPasswordProblem(fresh.value, confirmation.value);
    if (problem) return fail(problem, fresh);
    try {
      await api.saveUser(userName, fresh.value, current.value);
    } catch (failure) {
      if (api.isSessionGone(failure)) {
        onSessionEnded();
        return null;
      }
      return fail(api.errorText(failure), current);
    }
    form.reset();
    if (required) {
      required = false;
      await onRequiredChangeDone();
      return null;
    }
    say(status, 'Your password has been changed.');
    return current;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    say(error, '');
    say(status, '');
    const field = await whileBusy(form, change);
    field?.focus();
  });

  return {
    // required: the default password must be replaced before anything else; lastSignIn: the
    // sign-in before this one (seconds since 1970, 0: none).
    show(name, { required: mustChange = false, lastSignIn = 0 } = {}) {
      userName = name;
      required = mustChange;
      byId('self-title').textContent = mustChange ? 'Choose a new password' : 'Change my password';
      say(byId('self-required'), mustChange
        ? 'This account still has the default password, which everyone can look up. Choose a new one to continue. '
          + 'For safety this first change is taken only on a page opened by an address of this machine '
          + '(such as http://127.0.0.1:<port>/ on the machine itself) or by a host name the operator listed in the setting http_host_names.'
        : '');
      byId('self-name').textContent = name;
      byId('self-last').textContent = lastSignIn ? `; your sign-in before this one was at ${dateTimeText(lastSignIn)}` : '';
      byId('self-username').defaultValue = name;
      form.reset();
      say(error, '');
      say(status, '');
    },
  };
}

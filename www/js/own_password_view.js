// The ordinary user's view: change one's own password. The current password is checked first by
// signing in with it again, which keeps the session (it is the same user's).
import * as api from './api.js';
import { byId, say, whileBusy } from './dom.js';
import { newPasswordProblem } from './validation.js';

export function createOwnPasswordView({ onSessionEnded }) {
  const form = byId('self-form');
  const current = byId('self-current');
  const fresh = byId('self-new');
  const confirmation = byId('self-confirm');
  const error = byId('self-error');
  const status = byId('self-status');
  let userName = '';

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
      try {
        await api.login(userName, current.value);
      } catch (failure) {
        if (failure instanceof api.ApiError && failure.serverMessage === 'user login failed.') {
          return fail('Your current password is not correct.', current);
        }
        throw failure;
      }
      await api.saveUser(userName, fresh.value);
    } catch (failure) {
      if (failure instanceof api.ApiError && failure.status === 401) {
        onSessionEnded();
        return null;
      }
      return fail(api.errorText(failure), current);
    }
    form.reset();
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
    show(name) {
      userName = name;
      byId('self-name').textContent = name;
      byId('self-username').defaultValue = name;
      form.reset();
      say(error, '');
      say(status, '');
    },
  };
}

// The API tokens part of "My account": make a token (label, a role up to one's own, an expiry),
// shown once to copy, and the list of tokens with their last use and a Revoke button.
// Administrators see every user's tokens and may revoke any.
import * as api from './api.js';
import { byId, el, say, whileBusy } from './dom.js';
import { dateTimeText } from './console_format.js';

const kRoleOrder = ['viewer', 'operator', 'administrator'];
const kRoleNames = { viewer: 'Viewer', operator: 'Operator', administrator: 'Administrator' };
const quoted = (text) => `“${text}”`;

export function createTokensView({ onSessionEnded }) {
  const form = byId('token-form');
  const label = byId('token-label');
  const role = byId('token-role');
  const days = byId('token-days');
  const formError = byId('token-error');
  const reveal = byId('token-reveal');
  const text = byId('token-text');
  const status = byId('tokens-status');
  const error = byId('tokens-error');
  const body = byId('tokens-body');
  let account = null;

  function failureText(failure) {
    if (api.isSessionGone(failure)) {
      onSessionEnded();
      return '';
    }
    return api.errorText(failure);
  }

  async function load() {
    try {
      const reply = await api.apiTokens(account.isAdmin);
      render(Array.isArray(reply.data) ? reply.data : []);
      say(error, '');
    } catch (failure) {
      say(error, failureText(failure));
    }
  }

  function render(tokens) {
    if (tokens.length === 0) {
      body.replaceChildren(el('tr', {}, el('td', { colspan: 6, class: 'empty', text: 'There are no tokens.' })));
      return;
    }
    body.replaceChildren(...tokens.map((token) => el('tr', { 'data-token': String(token.id) },
      el('td', { text: token.label }),
      el('td', { text: token.user }),
      el('td', { text: kRoleNames[token.role] ?? token.role }),
      el('td', { text: dateTimeText(token.expires_at) }),
      el('td', { text: token.last_used_at ? `${dateTimeText(token.last_used_at)} from ${token.last_used_address}` : 'never' }),
      el('td', {}, el('button', {
        type: 'button', class: 'button button--small button--danger-quiet',
        'aria-label': `Revoke ${token.label} of ${token.user}`,
        onclick: () => revoke(token),
      }, 'Revoke')))));
  }

  async function revoke(token) {
    say(status, '');
    try {
      await api.revokeApiToken(token.id);
      say(status, `Token ${quoted(token.label)} revoked: it no longer works.`);
    } catch (failure) {
      say(error, failureText(failure));
    }
    await load();
  }

  async function make() {
    if (!label.value) {
      say(formError, 'Enter a label.');
      return label;
    }
    const expiresAt = Math.floor(Date.now() / 1000) + Number(days.value) * 86400;
    try {
      const reply = await api.createApiToken({ label: label.value, role: role.value, expiresAt });
      text.value = reply.token;
      reveal.hidden = false;
      say(status, `Token ${quoted(label.value)} made.`);
      form.reset();
      await load();
      return text;
    } catch (failure) {
      say(formError, failureText(failure));
      return label;
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    say(formError, '');
    const field = await whileBusy(form, make);
    field?.focus();
    if (field === text) text.select();
  });
  byId('token-reveal-done').addEventListener('click', () => {
    text.value = '';
    reveal.hidden = true;
    label.focus();
  });

  return {
    // account: { role, isAdmin } of who is signed in.
    async show(signedIn) {
      account = signedIn;
      const allowed = kRoleOrder.slice(0, kRoleOrder.indexOf(account.role) + 1);
      role.replaceChildren(...allowed.map((value) => el('option', { value, selected: value === account.role }, kRoleNames[value])));
      text.value = '';
      reveal.hidden = true;
      say(status, '');
      say(formError, '');
      await load();
    },
  };
}

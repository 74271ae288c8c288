// The administrator's view: the user list with name filter, paging and total count, each user's
// role (changed in place) and last sign-in, and the dialogs that add a user, set a password (one's
// own with the current one) and delete one or several users. The built-in "admin" keeps its role
// and cannot be deleted.
import * as api from './api.js';
import { byId, el, say, utf8Length } from './dom.js';
import { formDialog } from './dialogs.js';
import { dateTimeText } from './console_format.js';
import { kMaxUserNameBytes, newPasswordProblem, userNameProblem } from './validation.js';

const kFilterDelayMs = 300;

const quoted = (name) => `“${name}”`;
const usersText = (n) => (n === 1 ? '1 user' : `${n} users`);
const kRoles = [['viewer', 'Viewer'], ['operator', 'Operator'], ['administrator', 'Administrator']];

export function createUserAdminView({ onSessionEnded }) {
  const title = byId('users-title');
  const body = byId('users-body');
  const tableWrap = byId('users-table-wrap');
  const status = byId('users-status');
  const error = byId('users-error');
  const count = byId('users-count');
  const pageOf = byId('page-of');
  const prev = byId('page-prev');
  const next = byId('page-next');
  const pageSize = byId('page-size');
  const filterForm = byId('filter-form');
  const filterInput = byId('filter-name');
  const selectPage = byId('select-page');
  const deleteSelected = byId('delete-selected');

  const state = { name: '', limit: Number(pageSize.value), page: 1, total: 0, rows: [], selected: new Set() };
  let loadSerial = 0;
  let filterTimer = 0;

  // A failed call: a lost session goes back to the login page; anything else is said in words.
  // Returns the text for a dialog to show ('' when the session ended and the dialogs close).
  function failureText(failure) {
    if (api.isSessionGone(failure)) {
      onSessionEnded();
      return '';
    }
    return api.errorText(failure);
  }

  const pageCount = () => Math.max(1, Math.ceil(state.total / state.limit));
  const deletable = (row) => row.status !== '1' && !row.user.includes(',');

  async function load() {
    const serial = ++loadSerial;
    tableWrap.setAttribute('aria-busy', 'true');
    // Until the reply: a loading row when nothing is shown yet, and no paging.
    if (state.rows.length === 0) {
      body.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'empty', text: 'Loading users…' })));
    }
    prev.disabled = true;
    next.disabled = true;
    try {
      const reply = await api.searchUsers({ name: state.name, limit: state.limit, page: state.page });
      if (serial !== loadSerial) return; // a newer request has taken over
      const rows = Array.isArray(reply.data) ? reply.data : [];
      const total = Number.isInteger(reply.count) ? reply.count : rows.length;
      state.total = total;
      // After deletions the page may lie past the end: show the last one instead.
      if (rows.length === 0 && total > 0 && state.page > pageCount()) {
        state.page = pageCount();
        await load();
        return;
      }
      state.rows = rows;
      state.selected.clear();
      say(error, '');
      render();
    } catch (failure) {
      if (serial === loadSerial) {
        say(error, failureText(failure));
        render();
      }
    } finally {
      if (serial === loadSerial) tableWrap.removeAttribute('aria-busy');
    }
  }

  function render() {
    body.replaceChildren(...(state.rows.length ? state.rows.map(renderRow) : [renderEmptyRow()]));
    const pages = pageCount();
    count.textContent = state.name
      ? `${usersText(state.total)} ${state.total === 1 ? 'matches' : 'match'} ${quoted(state.name)}`
      : `${usersText(state.total)} in total`;
    pageOf.textContent = `Page ${state.page} of ${pages}`;
    prev.disabled = state.page <= 1;
    next.disabled = state.page >= pages;
    renderSelection();
  }

  function renderEmptyRow() {
    const text = state.name ? `No user name contains ${quoted(state.name)}.` : 'There are no users.';
    return el('tr', {}, el('td', { colspan: 5, class: 'empty', text }));
  }

  // The role as a badge for the built-in administrator, else a choice that applies at once.
  function roleCell(row) {
    const builtIn = row.status === '1';
    if (builtIn) return el('span', { class: 'badge badge--admin', text: 'Administrator' });
    const select = el('select', {
      'aria-label': `Role of ${row.user}`,
      class: 'role-select',
      onchange: async (event) => {
        const wanted = event.target.value;
        clearStatus();
        try {
          await api.setUserRole(row.user, wanted);
          row.role = wanted;
          say(status, `${quoted(row.user)} is now ${kRoles.find(([value]) => value === wanted)[1].toLowerCase()}.`);
        } catch (failure) {
          event.target.value = row.role;
          say(error, failureText(failure));
        }
      },
    }, ...kRoles.map(([value, text]) => el('option', { value, selected: value === row.role }, text)));
    return select;
  }

  function renderRow(row) {
    const checkbox = el('input', {
      type: 'checkbox',
      'aria-label': `Select ${row.user}`,
      disabled: !deletable(row),
      checked: state.selected.has(row.user),
      onchange: (event) => {
        if (event.target.checked) state.selected.add(row.user);
        else state.selected.delete(row.user);
        renderSelection();
      },
    });
    const actions = [
      el('button', {
        type: 'button', class: 'button button--small', 'aria-label': `Set password for ${row.user}`,
        onclick: () => openPasswordDialog(row.user),
      }, 'Set password'),
    ];
    if (deletable(row)) {
      actions.push(el('button', {
        type: 'button', class: 'button button--small button--danger-quiet', 'aria-label': `Delete ${row.user}`,
        onclick: () => openDeleteDialog([row.user]),
      }, 'Delete'));
    }
    return el('tr', { 'data-user': row.user },
      el('td', { class: 'col-select' }, checkbox),
      el('td', { class: 'col-name' }, el('span', { class: 'user-name', text: row.user })),
      el('td', { class: 'col-role' }, roleCell(row)),
      el('td', { class: 'col-last', text: dateTimeText(row.last_sign_in, 'never') }),
      el('td', { class: 'col-actions' }, ...actions));
  }

  function renderSelection() {
    const candidates = state.rows.filter(deletable);
    const chosen = candidates.filter((row) => state.selected.has(row.user)).length;
    selectPage.disabled = candidates.length === 0;
    selectPage.checked = candidates.length > 0 && chosen === candidates.length;
    selectPage.indeterminate = chosen > 0 && chosen < candidates.length;
    deleteSelected.disabled = state.selected.size === 0;
    deleteSelected.textContent = state.selected.size ? `Delete selected (${state.selected.size})` : 'Delete selected';
  }

  // A new list makes the last action's message old news.
  function clearStatus() {
    say(status, '');
  }

  function goToPage(page) {
    clearStatus();
    state.page = Math.min(Math.max(1, page), pageCount());
    load();
  }

  // Typing reloads only when the filter changed; the Search button always reloads.
  function applyFilter({ always = false } = {}) {
    clearTimeout(filterTimer);
    const name = filterInput.value;
    // The server ignores a longer filter and would list everyone: say so instead.
    if (utf8Length(name) > kMaxUserNameBytes) {
      say(error, `The filter holds at most ${kMaxUserNameBytes} bytes.`);
      return;
    }
    if (name === state.name && !always && !error.textContent) return;
    state.name = name;
    state.page = 1;
    clearStatus();
    load();
  }

  filterForm.addEventListener('submit', (event) => {
    event.preventDefault();
    applyFilter({ always: true });
  });
  filterInput.addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(applyFilter, kFilterDelayMs);
  });
  pageSize.addEventListener('change', () => {
    state.limit = Number(pageSize.value);
    state.page = 1;
    clearStatus();
    load();
  });
  prev.addEventListener('click', () => goToPage(state.page - 1));
  next.addEventListener('click', () => goToPage(state.page + 1));
  selectPage.addEventListener('change', () => {
    for (const row of state.rows.filter(deletable)) {
      if (selectPage.checked) state.selected.add(row.user);
      else state.selected.delete(row.user);
    }
    body.querySelectorAll('.col-select input:not(:disabled)').forEach((box) => (box.checked = selectPage.checked));
    renderSelection();
  });
  deleteSelected.addEventListener('click', () => openDeleteDialog([...state.selected]));

  // Add user. Saving an existing name would silently replace its password, so look first.
  const addDialog = formDialog(byId('add-dialog'), {
    fallbackFocus: () => title,
    onSubmit: async () => {
      const nameField = byId('add-name');
      const passwordField = byId('add-password');
      const name = nameField.value;
      const nameProblem = userNameProblem(name);
      if (nameProblem) return { message: nameProblem, field: nameField };
      const passwordProblem = newPasswordProblem(passwordField.value, byId('add-confirm').value);
      if (passwordProblem) return { message: passwordProblem, field: passwordField };
      try {
        const existing = await api.searchUsers({ name, limit: 0 });
        if ((existing.data ?? []).some((row) => row.user === name)) {
          return { message: `A user named ${quoted(name)} already exists. Use “Set password” to change the password.`, field: nameField };
        }
        await api.saveUser(name, passwordField.value, undefined, byId('add-role').value);
      } catch (failure) {
        return failureText(failure);
      }
      say(status, `User ${quoted(name)} added.`);
      // Reload before the dialog closes, so focus returns to a row that still exists.
      await load();
      return '';
    },
  });
  byId('add-user').addEventListener('click', () => addDialog.open());

  let passwordTarget = '';
  let ownName = '';
  const passwordDialog = formDialog(byId('password-dialog'), {
    fallbackFocus: () => title,
    onSubmit: async () => {
      const passwordField = byId('password-new');
      const problem = newPasswordProblem(passwordField.value, byId('password-confirm').value);
      if (problem) return { message: problem, field: passwordField };
      const own = passwordTarget === ownName;
      const currentField = byId('password-current');
      if (own && !currentField.value) return { message: 'Enter your current password.', field: currentField };
      try {
        await api.saveUser(passwordTarget, passwordField.value, own ? currentField.value : undefined);
      } catch (failure) {
        return failureText(failure);
      }
      say(status, `Password of ${quoted(passwordTarget)} changed.`);
      return '';
    },
  });
  function openPasswordDialog(name) {
    passwordTarget = name;
    // One's own password needs the current one as well.
    byId('password-current-field').hidden = name !== ownName;
    byId('password-user').textContent = name;
    byId('password-username').defaultValue = name;
    passwordDialog.open();
  }

  let deleteTargets = [];
  const deleteDialog = formDialog(byId('delete-dialog'), {
    fallbackFocus: () => title,
    onSubmit: async () => {
      try {
        await api.deleteUsers(deleteTargets);
      } catch (failure) {
        return failureText(failure);
      }
      say(status, deleteTargets.length === 1 ? `User ${quoted(deleteTargets[0])} deleted.` : `${deleteTargets.length} users deleted.`);
      // Reload before the dialog closes, so focus returns to a row that still exists.
      await load();
      return '';
    },
  });
  function openDeleteDialog(names) {
    if (names.length === 0) return;
    deleteTargets = names;
    byId('delete-title').textContent = names.length === 1 ? 'Delete user' : `Delete ${names.length} users`;
    byId('delete-question').textContent = names.length === 1
      ? 'This user will no longer be able to sign in:'
      : 'These users will no longer be able to sign in:';
    byId('delete-names').replaceChildren(...names.map((name) => el('li', { text: name })));
    deleteDialog.open();
  }

  return {
    // Fresh state for a new login (signed in as userName); the first page of every user.
    show(userName = '') {
      ownName = userName;
      Object.assign(state, { name: '', page: 1, total: 0, rows: [] });
      state.selected.clear();
      filterInput.value = '';
      say(status, '');
      say(error, '');
      body.replaceChildren();
      count.textContent = '';
      pageOf.textContent = '';
      return load();
    },
    closeDialogs() {
      addDialog.close();
      passwordDialog.close();
      deleteDialog.close();
    },
  };
}

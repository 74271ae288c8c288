// Modal form dialogs (<dialog> with showModal, so focus stays inside and Escape cancels).
// The submit handler returns '' when it is done, or what went wrong: a text, or { message, field }
// to also put focus on the field at fault. The text shows in the dialog's alert line while the
// dialog stays open; the field at fault is marked invalid, and the text goes as soon as the field
// is fixed: when the dialog has a check (the same one onSubmit runs, giving a problem or ''), once
// it no longer blames that field, else at the field's first change.
import { say, whileBusy } from './dom.js';

export function formDialog(dialog, { onSubmit, fallbackFocus, check }) {
  const form = dialog.querySelector('form');
  const error = form.querySelector('.error');
  let opener = null;
  let faulty = null;  // the field the shown problem is about

  function clearProblem() {
    say(error, '');
    faulty?.removeAttribute('aria-invalid');
    faulty = null;
  }
  function showProblem(message, field) {
    say(error, message);
    faulty?.removeAttribute('aria-invalid');
    faulty = field ?? null;
    faulty?.setAttribute('aria-invalid', 'true');
  }
  form.addEventListener('input', (event) => {
    if (!faulty || event.target !== faulty) return;
    if (!check) return clearProblem();
    const problem = check(form);
    const field = problem && typeof problem === 'object' ? problem.field : null;
    if (!problem || field !== faulty) clearProblem();
  });

  dialog.querySelectorAll('[data-close]').forEach((button) =>
    button.addEventListener('click', () => dialog.close()));

  dialog.addEventListener('close', () => {
    form.reset();
    clearProblem();
    // Give focus back to what opened the dialog, or to a stable place when that has gone
    // (a deleted user's row).
    const target = opener && opener.isConnected ? opener : fallbackFocus?.();
    target?.focus();
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    clearProblem();
    const problem = await whileBusy(form, () => onSubmit(form));
    if (!dialog.open) return;
    if (problem) {
      const { message, field } = typeof problem === 'string' ? { message: problem } : problem;
      showProblem(message, field);
      (field ?? form.querySelector('input:not([hidden]), button[type=submit]'))?.focus();
    } else {
      dialog.close();
    }
  });

  return {
    open() {
      opener = document.activeElement;
      clearProblem();
      dialog.showModal();
    },
    close() {
      if (dialog.open) dialog.close();
    },
  };
}

// The dialog that confirms removing one item of a page's list. open(item) names it in nameNode
// (nameOf(item)) and shows the dialog; on submit remove(item) calls the API, then the list is
// reloaded and onRemoved(item) says so; a refusal is said in the dialog (failureText), after a
// reload when stale(failure) tells that the item was gone already.
export function removalDialog(dialog, { fallbackFocus, nameNode, nameOf, remove, stale, reload, failureText, onRemoved }) {
  let removing = null;
  const confirm = formDialog(dialog, {
    fallbackFocus,
    onSubmit: async () => {
      try {
        await remove(removing);
      } catch (failure) {
        if (stale(failure)) await reload();
        return failureText(failure);
      }
      onRemoved(removing);
      await reload();
      return '';
    },
  });
  return {
    open(item) {
      removing = item;
      nameNode.textContent = nameOf(item);
      confirm.open();
    },
    close: () => confirm.close(),
  };
}

// The panel that shows a secret the hub made (a stream key, an MQTT login's secret) once, with a
// copy button; closing it, or leaving the page, forgets the text. On the page's one thread.
import { byId } from './dom.js';

// Copies a read-only field's text, telling the outcome in note (what: the field's name there),
// and gives the focus back to button.
export async function copyField(field, button, note, what = 'text') {
  field.focus();
  field.select();
  try {
    // The clipboard API needs a secure context; elsewhere the selection is copied.
    if (navigator.clipboard && window.isSecureContext) await navigator.clipboard.writeText(field.value);
    else if (!document.execCommand('copy')) throw new Error('copy refused');
    note.textContent = 'Copied to the clipboard.';
  } catch {
    note.textContent = `The browser would not copy: the ${what} is selected, copy it with Ctrl+C.`;
  }
  button.focus();
}

// ids: { panel, text, copied, copy, done, label }; what names the secret in the copy's notes;
// onDone runs after "I have copied it"; onForget whenever the text is forgotten (for what the
// panel shows beside it).
export function secretPanel(ids, { onDone, onForget = () => {}, what = 'text' }) {
  const panel = byId(ids.panel);
  const text = byId(ids.text);
  const copied = byId(ids.copied);
  const copy = byId(ids.copy);

  copy.addEventListener('click', () => copyField(text, copy, copied, what));
  text.addEventListener('focus', () => text.select());

  const panelApi = {
    show(label, secret) {
      byId(ids.label).textContent = label;
      text.value = secret;
      copied.textContent = '';
      panel.hidden = false;
    },
    forget() {
      text.value = '';
      copied.textContent = '';
      panel.hidden = true;
      onForget();
    },
    focusCopy: () => copy.focus(),
  };
  byId(ids.done).addEventListener('click', () => {
    panelApi.forget();
    onDone();
  });
  return panelApi;
}

// The panel that shows a secret the hub made (a stream key, an MQTT login's secret) once, with a
// copy button; closing it, or leaving the page, forgets the text.
import { byId } from './dom.js';

// ids: { panel, text, copied, copy, done, label }; onDone runs after "I have copied it".
export function secretPanel(ids, { onDone }) {
  const panel = byId(ids.panel);
  const text = byId(ids.text);
  const copied = byId(ids.copied);
  const copy = byId(ids.copy);

  copy.addEventListener('click', async () => {
    text.focus();
    text.select();
    try {
      // The clipboard API needs a secure context; elsewhere the selection is copied.
      if (navigator.clipboard && window.isSecureContext) await navigator.clipboard.writeText(text.value);
      else if (!document.execCommand('copy')) throw new Error('copy refused');
      copied.textContent = 'Copied to the clipboard.';
    } catch {
      copied.textContent = 'The browser would not copy: the text is selected, copy it with Ctrl+C.';
    }
    copy.focus();
  });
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
    },
    focusCopy: () => copy.focus(),
  };
  byId(ids.done).addEventListener('click', () => {
    panelApi.forget();
    onDone();
  });
  return panelApi;
}

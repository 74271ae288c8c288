// Small DOM helpers. Data from the server only ever reaches the page as text nodes
// (textContent or append of strings), never as markup.

export const byId = (id) => document.getElementById(id);

// el('button', { class: 'button', type: 'button', onclick: fn }, 'Label')
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === false || value === null || value === undefined) continue;
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  node.append(...children);
  return node;
}

// Length of a text as the server counts it: bytes of its UTF-8 form.
export const utf8Length = (text) => new TextEncoder().encode(text).length;

// Shows a message in a live region; an empty text hides it.
export function say(node, text) {
  node.textContent = text;
  node.hidden = !text;
}

// Disables a form's controls while a request runs, so a second click cannot send it twice.
export async function whileBusy(form, work) {
  const controls = [...form.elements].filter((control) => !control.disabled);
  controls.forEach((control) => (control.disabled = true));
  form.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    controls.forEach((control) => (control.disabled = false));
    form.removeAttribute('aria-busy');
  }
}

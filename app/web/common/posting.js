// What the contest, posting-site and publication-search pages share: the host line, the
// theme and font messages, number and time display, the clipboard bridge through the
// native view (the page never touches the system clipboard), the page's own context menu
// and the mouse's back and forward buttons. Vault text is only ever set as textContent.
import { sendToHost } from './host.js';

export const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
// Milliseconds between 1601-01-01 and 1970-01-01 (the file-time epoch and the page's).
const EPOCH_GAP_MS = 11644473600000;

export function send(message) {
  sendToHost(message);
}

// Calls handler with each message of the native view, parsed; malformed ones are dropped.
export function onMessage(handler) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  webview.addEventListener('message', (event) => {
    let message;
    try {
      message = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
    } catch {
      return;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    handler(message);
  });
}

export function applyThemeMessage(message) {
  const kind = typeof message.themeKind === 'string' ? message.themeKind : message.kind;
  document.documentElement.setAttribute('data-ui-theme', THEMES.includes(kind) ? kind : 'light');
}

export function applyFontMessage(message) {
  const ui = typeof message.fontFamily === 'string' ? message.fontFamily.trim() : '';
  const fixed = typeof message.fixedFontFamily === 'string' ? message.fixedFontFamily.trim() : '';
  if (ui) document.documentElement.style.setProperty('--ui-font', ui);
  if (fixed) document.documentElement.style.setProperty('--fixed-font', fixed);
}

const numberFormat = new Intl.NumberFormat('ja-JP', { maximumFractionDigits: 0 });
export function formatNumber(value) {
  const n = Number(value);
  return numberFormat.format(Number.isFinite(n) ? Math.round(n) : 0);
}

function pad(n) {
  return String(n).padStart(2, '0');
}

// File-time ticks (a decimal string) to a local Date; null when unset or unreadable.
export function ticksToDate(ticks) {
  if (ticks === null || ticks === undefined) return null;
  const text = String(ticks).trim();
  if (!/^-?\d+$/.test(text)) return null;
  let big;
  try {
    big = BigInt(text);
  } catch {
    return null;
  }
  if (big <= 0n) return null;
  const ms = Number(big / 10000n) - EPOCH_GAP_MS;
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "YYYY-MM-DDTHH:MM" for a date-time input; "" when unset.
export function ticksToInputValue(ticks) {
  const d = ticksToDate(ticks);
  if (!d) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// "YYYY-MM-DD HH:MM" for text; fallback when unset.
export function ticksToText(ticks, fallback = '') {
  const value = ticksToInputValue(ticks);
  return value ? value.replace('T', ' ') : fallback;
}

// Local milliseconds since 1970 to the ticks' decimal string.
export function msToTicks(ms) {
  return ((BigInt(Math.trunc(ms)) + BigInt(EPOCH_GAP_MS)) * 10000n).toString();
}

// A date-time input's value as ticks: "" gives "0"; an unreadable one throws errorText.
export function inputValueToTicks(value, errorText) {
  const text = String(value || '').trim();
  if (!text) return '0';
  const m = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text);
  if (!m) throw new Error(errorText);
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] || 0));
  if (Number.isNaN(d.getTime()) || d.getMonth() !== Number(m[2]) - 1 || d.getDate() !== Number(m[3])) {
    throw new Error(errorText);
  }
  return msToTicks(d.getTime());
}

export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'className') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of [].concat(children)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// ---- clipboard bridge ----

export function createClipboardBridge(area) {
  let counter = 0;
  const pending = new Map();
  return {
    copy(text) {
      send({ type: `${area}:copy-text`, text: String(text || '') });
    },
    // Resolves with the clipboard's text, or "" when no answer came within 3 s.
    read() {
      counter += 1;
      const requestId = String(counter);
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          pending.delete(requestId);
          resolve('');
        }, 3000);
        pending.set(requestId, { resolve, timer });
        send({ type: `${area}:read-clipboard-text`, requestId });
      });
    },
    // An answer of the view; one whose request is no longer pending is dropped.
    answer(message) {
      const entry = pending.get(String(message.requestId));
      if (!entry) return;
      pending.delete(String(message.requestId));
      clearTimeout(entry.timer);
      entry.resolve(typeof message.text === 'string' ? message.text : '');
    },
  };
}

// ---- page start ----

// Starts a contest or posting-site page: routes the view's messages (the page's own types
// through handlers, keyed by type; the clipboard answers of its area; theme and font), installs
// the mouse buttons and the context menu, draws the page once and tells the view it is ready.
export function startPostingPage(area, clipboard, handlers, render) {
  onMessage((message) => {
    const handler = handlers[message.type];
    if (handler) {
      handler(message);
    } else if (message.type === `${area}:clipboard-text`) {
      clipboard.answer(message);
    } else if (message.type === 'ui:theme') {
      applyThemeMessage(message);
    } else if (message.type === 'ui:font') {
      applyFontMessage(message);
    }
  });
  installMouseNavigation();
  installContextMenu(clipboard);
  render();
  send({ type: 'ready' });
}

// ---- mouse back and forward ----

export function installMouseNavigation() {
  const handler = (event) => {
    if (event.button !== 3 && event.button !== 4) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.type === 'mousedown') {
      send({ type: event.button === 3 ? 'mouse-navigation:back' : 'mouse-navigation:forward' });
    }
  };
  for (const type of ['mousedown', 'mouseup', 'auxclick']) window.addEventListener(type, handler, true);
}

// ---- context menu ----

const EDITABLE_TYPES = ['', 'email', 'password', 'search', 'tel', 'text', 'url'];

function isEditable(node) {
  if (!node || node.disabled || node.readOnly) return false;
  if (node.tagName === 'TEXTAREA') return true;
  return node.tagName === 'INPUT' && EDITABLE_TYPES.includes((node.getAttribute('type') || '').toLowerCase());
}

function isTextField(node) {
  return node && (node.tagName === 'TEXTAREA' || (node.tagName === 'INPUT' && EDITABLE_TYPES.includes((node.getAttribute('type') || '').toLowerCase())));
}

function replaceSelection(field, text) {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  field.value = field.value.slice(0, start) + text + field.value.slice(end);
  const caret = start + text.length;
  field.setSelectionRange(caret, caret);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.dispatchEvent(new Event('change', { bubbles: true }));
}

export function installContextMenu(clipboard) {
  let menu = null;
  const close = () => {
    if (menu) menu.remove();
    menu = null;
  };
  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    close();
    const target = event.target;
    const field = isTextField(target) ? target : null;
    const editable = field && isEditable(field);
    const fieldSelection = field ? field.value.slice(field.selectionStart ?? 0, field.selectionEnd ?? 0) : '';
    const windowSelection = String(window.getSelection() || '');
    const selection = fieldSelection || windowSelection;
    const items = [];
    if (editable && fieldSelection) {
      items.push(['切り取り', () => {
        clipboard.copy(fieldSelection);
        replaceSelection(field, '');
      }]);
    }
    if (selection) items.push(['コピー', () => clipboard.copy(selection)]);
    if (editable) {
      items.push(['貼り付け', async () => {
        const text = await clipboard.read();
        if (text) replaceSelection(field, text);
      }]);
    }
    if (field && !field.disabled && field.value) items.push(['全てを選択', () => field.select()]);
    if (!items.length) return;
    menu = el('div', { className: 'context-menu', role: 'menu' },
      items.map(([label, action]) => el('button', {
        type: 'button', role: 'menuitem', text: label,
        onmousedown: (e) => e.preventDefault(),
        onclick: () => {
          close();
          if (field) field.focus();
          action();
        },
      })));
    document.body.append(menu);
    const rect = menu.getBoundingClientRect();
    const x = Math.max(2, Math.min(event.clientX, window.innerWidth - rect.width - 2));
    const y = Math.max(2, Math.min(event.clientY, window.innerHeight - rect.height - 2));
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
  });
  document.addEventListener('mousedown', (event) => {
    if (menu && !menu.contains(event.target)) close();
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  }, true);
  window.addEventListener('resize', close);
  window.addEventListener('scroll', close, true);
}

// ---- fields being edited survive a refresh ----
// The pages rebuild their forms from every dashboard, and the pane sends one after any
// change to the outline (another pane's save, a tree edit, an agent's memo). A field the
// user is editing (focused, or changed since its last save) keeps its text, caret and
// focus then; fields nobody touched take the new values. A field takes part under a key
// unique in the page (the node's identifier and the field's name).

// Marks the field as one to keep while edited; text fields count as changed on input.
export function keepWhileEditing(field, key) {
  field.dataset.keep = key;
  if (field.tagName !== 'SELECT') field.addEventListener('input', () => { field.dataset.edited = '1'; });
  return field;
}

// The fields' values were sent: they are no longer changed since their last save.
export function markFieldsSaved(fields) {
  for (const field of fields) if (field) delete field.dataset.edited;
}

function selectionOf(field) {
  try {
    return { start: field.selectionStart, end: field.selectionEnd, direction: field.selectionDirection };
  } catch {
    return null;
  }
}

// What the fields under root being edited hold now, by key.
export function captureEditing(root) {
  const kept = new Map();
  const active = document.activeElement;
  for (const field of root.querySelectorAll('[data-keep]')) {
    const focused = field === active;
    const edited = field.dataset.edited === '1';
    if (!focused && !edited) continue;
    kept.set(field.dataset.keep, { value: field.value, focused, edited, selection: selectionOf(field), scrollTop: field.scrollTop });
  }
  return { fields: kept, scrollY: window.scrollY };
}

// Puts the captured fields back into the rebuilt root; returns the keys of those that
// are still changed since their last save.
export function restoreEditing(root, captured) {
  const edited = [];
  if (!captured) return edited;
  for (const field of root.querySelectorAll('[data-keep]')) {
    const kept = captured.fields.get(field.dataset.keep);
    if (!kept) continue;
    field.value = kept.value;
    if (kept.edited) {
      field.dataset.edited = '1';
      edited.push(field.dataset.keep);
    }
    field.scrollTop = kept.scrollTop;
    if (kept.focused && !field.disabled) {
      field.focus({ preventScroll: true });
      const s = kept.selection;
      if (s && s.start !== null && s.start !== undefined) {
        try {
          field.setSelectionRange(s.start, s.end, s.direction || 'none');
        } catch {
          // Fields without a caret (dates, numbers) keep only their focus.
        }
      }
    }
  }
  if (window.scrollY !== captured.scrollY) window.scrollTo(window.scrollX, captured.scrollY);
  return edited;
}

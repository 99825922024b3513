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

// The mouse's back and forward buttons walk the pane's node history: the view takes them
// before they reach the page. One that comes here all the same moves nothing in the page.
export function installMouseNavigation() {
  const handler = (event) => {
    if (event.button !== 3 && event.button !== 4) return;
    event.preventDefault();
    event.stopPropagation();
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

// ---- the form contract ----
// The pages rebuild their forms from every dashboard, and the pane sends one after any
// change to the outline (another pane's save, a tree edit, an agent's memo). A field carries
// a mark while it holds text typed since its last confirmed save (data-edited); a rebuild
// keeps the text of marked fields and gives every other field the new stored value, focused
// or not (the caret and scroll stay where they can). A save sends only marked fields and
// names itself (saveId); the view answers "<area>:saved" once it is stored, and only then do
// the marks of the fields still holding what was sent go. A failed save leaves them. No
// rebuild saves anything: only the user's end of an edit, or a flush the view asks for. A
// field takes part under a key unique in the page (the node's identifier and its name).

const forms = { redrawing: 0, counter: 0, pending: new Map() };

// The view's copy of the marked fields. Within a moment of a change (and of every answer and
// redraw) the page tells its view what it would save of its marked fields right now
// ("<area>:draft" {saves}: the save messages without a saveId). The view stores that copy only
// when the page can no longer save by itself (its renderer has ended, as a logout ends it
// beside the program) or no longer answers: nothing typed is then lost but the last moment.
const DRAFT_DELAY_MS = 30;
const drafts = { area: '', collect: null, timer: 0, last: '[]' };

// collect() returns the save messages of the marked fields (it may throw: a field the page
// cannot read yet, whose copy then stays as it was).
export function keepDraftsWithView(area, collect) {
  drafts.area = area;
  drafts.collect = collect;
  document.addEventListener('input', scheduleDraft, true);
  document.addEventListener('change', scheduleDraft, true);
}

// At most one copy per DRAFT_DELAY_MS, however fast the typing; the delay is never pushed back.
export function scheduleDraft() {
  if (!drafts.collect || drafts.timer) return;
  drafts.timer = setTimeout(sendDraft, DRAFT_DELAY_MS);
}

function sendDraft() {
  drafts.timer = 0;
  let saves;
  try {
    saves = drafts.collect() || [];
  } catch {
    return;
  }
  const text = JSON.stringify(saves);
  if (text === drafts.last) return;
  drafts.last = text;
  send({ type: `${drafts.area}:draft`, saves });
}

// Marks the field as typed into on every input and change of the user's.
export function keepWhileEditing(field, key) {
  field.dataset.keep = key;
  const mark = () => {
    if (!forms.redrawing) field.dataset.edited = '1';
  };
  // Captured, so the mark is set before the field's own handlers look for it.
  field.addEventListener('input', mark, true);
  field.addEventListener('change', mark, true);
  return field;
}

export function isMarked(field) {
  return Boolean(field) && field.dataset.edited === '1';
}

function pendingValue(key) {
  let value;
  for (const entries of forms.pending.values()) {
    for (const entry of entries) if (entry.key === key) value = entry.value;
  }
  return value;
}

// The marked fields among those given whose text is not already on its way to the vault.
export function fieldsToSave(fields) {
  return [...fields].filter((field) => field && field.isConnected && isMarked(field) && pendingValue(field.dataset.keep) !== field.value);
}

// Whether an event is the user's own end of an edit: never while the page redraws, and never
// from a field the redraw took out of the page.
export function isUserEnd(field) {
  return !forms.redrawing && (!field || field.isConnected);
}

// Names a save of the fields' present values; extra entries ([key, value]) stand for state
// that is no field (a tag list). Returns the saveId the message carries.
export function beginSave(fields, extra = []) {
  forms.counter += 1;
  const saveId = `s${forms.counter}`;
  const entries = [...fields].map((field) => ({ key: field.dataset.keep, value: field.value }));
  for (const [key, value] of extra) entries.push({ key, value });
  forms.pending.set(saveId, entries);
  return saveId;
}

// The view stored the save: a field loses its mark only when this save carried its present
// text and no later save of it is still on its way (that later one may yet be refused, and
// the vault would then hold the text of this one or of one in between, not the field's).
// Returns the entries it settled that way (the page's own state keys among them).
export function confirmSave(root, saveId) {
  const entries = forms.pending.get(String(saveId || ''));
  if (!entries) return [];
  forms.pending.delete(String(saveId));
  const settled = entries.filter(({ key }) => pendingValue(key) === undefined);
  for (const { key, value } of settled) {
    for (const field of root.querySelectorAll('[data-keep]')) {
      if (field.dataset.keep === key && field.value === value) delete field.dataset.edited;
    }
  }
  scheduleDraft();
  return settled;
}

// The view refused the save: the marks stay, and the fields are sent again at the next end.
export function failSave(saveId) {
  if (saveId) forms.pending.delete(String(saveId));
  else forms.pending.clear();
  scheduleDraft();
}

// The vault went: nothing sent or typed for it counts any more.
export function resetForms(root) {
  forms.pending.clear();
  for (const field of root.querySelectorAll('[data-keep]')) delete field.dataset.edited;
  scheduleDraft();
}

// The marked fields among those given that are still in the page, whatever is on its way.
export function markedFields(fields) {
  return [...fields].filter((field) => field && field.isConnected && isMarked(field));
}

function selectionOf(field) {
  try {
    return { start: field.selectionStart, end: field.selectionEnd, direction: field.selectionDirection };
  } catch {
    return null;
  }
}

// What the fields under root hold now: the marked ones' text, and the focused one's caret.
export function captureEditing(root) {
  const kept = new Map();
  const active = document.activeElement;
  for (const field of root.querySelectorAll('[data-keep]')) {
    const focused = field === active;
    const edited = isMarked(field);
    if (!focused && !edited) continue;
    kept.set(field.dataset.keep, { value: field.value, focused, edited, selection: selectionOf(field), scrollTop: field.scrollTop });
  }
  return { fields: kept, scrollY: window.scrollY };
}

// Puts the marked fields' text back into the rebuilt root, and the focus and caret (kept
// inside the new text) where they were; returns the keys of the fields still marked.
export function restoreEditing(root, captured) {
  const edited = [];
  if (!captured) return edited;
  for (const field of root.querySelectorAll('[data-keep]')) {
    const kept = captured.fields.get(field.dataset.keep);
    if (!kept) continue;
    if (kept.edited) {
      field.value = kept.value;
      field.dataset.edited = '1';
      edited.push(field.dataset.keep);
    }
    field.scrollTop = kept.scrollTop;
    if (kept.focused && !field.disabled) {
      field.focus({ preventScroll: true });
      const s = kept.selection;
      if (s && s.start !== null && s.start !== undefined) {
        const length = field.value.length;
        try {
          field.setSelectionRange(Math.min(s.start, length), Math.min(s.end, length), s.direction || 'none');
        } catch {
          // Fields without a caret (dates, numbers) keep only their focus.
        }
      }
    }
  }
  if (window.scrollY !== captured.scrollY) window.scrollTo(window.scrollX, captured.scrollY);
  return edited;
}

// Rebuilds root with build(); the events the rebuild fires (a removed field's blur or change)
// save nothing. Returns the keys of the fields still marked.
export function redraw(root, build) {
  const captured = captureEditing(root);
  forms.redrawing += 1;
  try {
    build();
    return restoreEditing(root, captured);
  } finally {
    forms.redrawing -= 1;
    // A field the redraw took out of the page leaves the copy with it.
    scheduleDraft();
  }
}

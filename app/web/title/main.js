// The title page: one single-line CodeMirror field inside a title strip. It shows the
// node's name (or, in the address role, a read-only address), keeps the text free of
// control characters, offers completion from the node's dictionaries, turns Enter,
// Escape, Tab and Ctrl+Shift+F into messages for its view, asks the view for a native
// context menu, and keeps telling the view how tall it wants to be. It saves nothing:
// every edit goes to the view at once.
import { EditorView, keymap } from '@codemirror/view';
import { EditorState, Compartment, EditorSelection } from '@codemirror/state';
import { history, historyKeymap, defaultKeymap } from '@codemirror/commands';
import { completionStatus } from '@codemirror/autocomplete';
import { createStore, completionExtensions } from '../common/completion.js';

const DICTIONARIES_PREFIX = 'set-dictionaries-json:';
// Enter this soon after an IME composition ended confirms the conversion, not the title.
const COMPOSITION_GUARD_MS = 120;
const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const LIMITS = {
  main: { min: 42, max: 180, maxWithList: 320 },
  side: { min: 42, max: 180, maxWithList: 320 },
  address: { min: 30, max: 96, maxWithList: 96 },
};
// U+0000 to U+001F and U+007F.
// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/g;

const page = {
  nodeId: '',
  applyingHostText: false,
  editable: false,
  surfaceRole: 'main',
  lastCompositionEnd: 0,
  heightFrame: 0,
};
const dictionaries = createStore();
const editableSwitch = new Compartment();
const root = document.documentElement;
let view = null;

function stripControlChars(text) {
  return String(text).replace(CONTROL_CHARS, '');
}

function sendRaw(text) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  webview.postMessage(text);
}

function send(message) {
  sendRaw(JSON.stringify(message));
}

function reportError(error) {
  const message = error && error.message ? String(error.message) : String(error || 'unknown error');
  const stack = error && error.stack ? String(error.stack) : '';
  sendRaw(`web-error:${message}\n${stack}`);
}

window.addEventListener('error', (event) => {
  const error = event.error;
  reportError(error || new Error(String(event.message || 'unknown error')));
});
window.addEventListener('unhandledrejection', (event) => reportError(event.reason));

// ---- text ----

function isComposing() {
  return view.composing || performance.now() - page.lastCompositionEnd < COMPOSITION_GUARD_MS;
}

function setHostText(text) {
  page.applyingHostText = true;
  try {
    const clean = stripControlChars(text);
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: clean }, selection: { anchor: clean.length } });
  } finally {
    page.applyingHostText = false;
  }
  scheduleHeight();
}

function onDocumentChanged(update) {
  if (page.applyingHostText) {
    scheduleHeight();
    return;
  }
  const text = update.state.doc.toString();
  const clean = stripControlChars(text);
  if (clean !== text) {
    const caret = Math.min(clean.length, update.state.selection.main.head);
    // The replacement runs this listener again, which reports the cleaned text.
    view.dispatch({ changes: { from: 0, to: text.length, insert: clean }, selection: { anchor: caret } });
    scheduleHeight();
    return;
  }
  send({ type: 'title:changed', nodeId: page.nodeId, title: text });
  scheduleHeight();
}

// ---- keys ----

function submit() {
  if (page.surfaceRole === 'address' || isComposing()) return true;
  send({ type: 'title:submit', nodeId: page.nodeId });
  return true;
}

function cancel() {
  if (page.surfaceRole === 'address' || view.composing) return true;
  send({ type: 'title:cancel', nodeId: page.nodeId });
  return true;
}

function openSearch() {
  if (page.surfaceRole === 'address') return true;
  const selection = view.state.selection.main;
  send({ type: 'title:open-search', query: view.state.sliceDoc(selection.from, selection.to) });
  return true;
}

function moveNext() {
  sendRaw('move-next');
  return true;
}

function movePrev() {
  sendRaw('move-prev');
  return true;
}

// Every binding keeps its key from the browser and from the default keymap, also when it
// sends nothing.
const titleKeymap = [
  { key: 'Enter', run: submit, preventDefault: true },
  { key: 'Escape', run: cancel, preventDefault: true },
  { key: 'Tab', run: moveNext, preventDefault: true },
  { key: 'Shift-Tab', run: movePrev, preventDefault: true },
  { key: 'Ctrl-Tab', run: moveNext, preventDefault: true },
  { key: 'Ctrl-Shift-f', run: openSearch, preventDefault: true },
];

// ---- clipboard and the context menu ----

function fallbackCopy(text) {
  // The copy command copies the page's selection; this puts the wanted text there instead.
  const onCopy = (event) => {
    event.clipboardData.setData('text/plain', text);
    event.preventDefault();
    event.stopPropagation();
  };
  document.addEventListener('copy', onCopy, true);
  try {
    document.execCommand('copy');
  } catch {
    // nothing more to try
  } finally {
    document.removeEventListener('copy', onCopy, true);
  }
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    fallbackCopy(text);
  }
}

function selectedText() {
  const selection = view.state.selection.main;
  return view.state.sliceDoc(selection.from, selection.to);
}

function contextItems() {
  if (page.surfaceRole === 'address') return [{ command: 'copyFullText', enabled: view.state.doc.length > 0 }];
  const hasSelection = !view.state.selection.main.empty;
  return [
    { command: 'cut', enabled: page.editable && hasSelection },
    { command: 'copy', enabled: hasSelection },
    { command: 'paste', enabled: page.editable },
    { command: 'selectAll', enabled: true },
  ];
}

function onContextMenu(event) {
  event.preventDefault();
  event.stopPropagation();
  send({
    type: 'title:context-menu',
    surfaceRole: page.surfaceRole,
    x: event.clientX,
    y: event.clientY,
    devicePixelRatio: window.devicePixelRatio || 1,
    items: contextItems(),
  });
}

function runContextCommand(command) {
  switch (command) {
    case 'cut': {
      const selection = view.state.selection.main;
      if (!page.editable || selection.empty) return;
      copyText(selectedText());
      view.dispatch({ changes: { from: selection.from, to: selection.to }, selection: { anchor: selection.from }, userEvent: 'delete.cut' });
      view.focus();
      return;
    }
    case 'copy': {
      view.focus();
      const text = selectedText();
      if (text) copyText(text);
      return;
    }
    case 'paste':
      if (!page.editable) return;
      view.focus();
      send({ type: 'title:paste-text' });
      return;
    case 'selectAll':
      view.dispatch({ selection: { anchor: 0, head: view.state.doc.length }, scrollIntoView: true });
      view.focus();
      return;
    case 'copyFullText':
      view.focus();
      copyText(view.state.doc.toString());
      return;
    default:
  }
}

function pasteFromHost(text) {
  if (!page.editable || typeof text !== 'string' || !text) return;
  const clean = stripControlChars(text);
  if (!clean) return;
  const selection = view.state.selection.main;
  view.dispatch({
    changes: { from: selection.from, to: selection.to, insert: clean },
    selection: EditorSelection.cursor(selection.from + clean.length),
    scrollIntoView: true,
    userEvent: 'input.paste',
  });
  view.focus();
}

// ---- height ----

function scheduleHeight() {
  if (page.heightFrame) return;
  page.heightFrame = requestAnimationFrame(() => {
    page.heightFrame = 0;
    reportHeight();
  });
}

function pixels(value, fallback) {
  const number = parseFloat(value);
  return Number.isFinite(number) ? number : fallback;
}

function measureHeight() {
  const content = view.contentDOM;
  const editor = view.dom;
  if (!content || !editor) return null;
  const contentStyle = getComputedStyle(content);
  const paddings = pixels(contentStyle.paddingTop, 0) + pixels(contentStyle.paddingBottom, 0);
  const lineHeight = pixels(getComputedStyle(editor).lineHeight, 32);
  let lines = 0;
  for (const line of content.querySelectorAll('.cm-line')) {
    const height = line.getBoundingClientRect().height;
    if (Number.isFinite(height) && height > 0) lines += height;
  }
  const textHeight = Math.ceil((lines || lineHeight) + paddings + 2);
  let listNeed = 0;
  const list = editor.querySelector('.cm-tooltip-autocomplete');
  if (list) {
    const listRect = list.getBoundingClientRect();
    if (Number.isFinite(listRect.height) && listRect.height > 0) {
      const editorTop = editor.getBoundingClientRect().top;
      listNeed = Math.ceil(Math.max(listRect.bottom - editorTop, lineHeight + listRect.height + 8));
    }
  }
  const limits = LIMITS[page.surfaceRole] || LIMITS.main;
  const max = listNeed > 0 ? limits.maxWithList : limits.max;
  return Math.max(limits.min, Math.min(max, Math.max(textHeight, listNeed)));
}

function reportHeight() {
  const height = measureHeight();
  if (height === null) return;
  send({ type: 'title:height', height });
}

// ---- messages of the view ----

function onOpen(message) {
  page.nodeId = typeof message.nodeId === 'string' ? message.nodeId : '';
  page.editable = Boolean(message.editable);
  view.dispatch({ effects: editableSwitch.reconfigure(EditorView.editable.of(page.editable)) });
  setHostText(message.title === undefined || message.title === null ? '' : message.title);
}

function onFocus(message) {
  view.focus();
  if (message.selectAll) view.dispatch({ selection: { anchor: 0, head: view.state.doc.length } });
}

function onSettings(message) {
  if (typeof message.fontFamily !== 'string' || !message.fontFamily.trim()) return;
  root.style.setProperty('--editor-font', message.fontFamily.trim());
}

function onTheme(message) {
  root.setAttribute('data-ui-theme', THEMES.includes(message.themeKind) ? message.themeKind : 'light');
}

function onSurface(message) {
  page.surfaceRole = message.surfaceRole === 'side' || message.surfaceRole === 'address' ? message.surfaceRole : 'main';
  root.setAttribute('data-surface-role', page.surfaceRole);
  scheduleHeight();
}

function handleHostMessage(data) {
  if (typeof data !== 'string') return;
  if (data.startsWith(DICTIONARIES_PREFIX)) {
    const body = JSON.parse(data.slice(DICTIONARIES_PREFIX.length));
    dictionaries.setDictionaries(body && Array.isArray(body.dictionaries) ? body.dictionaries : []);
    return;
  }
  if (!data.startsWith('{')) return;
  const message = JSON.parse(data);
  if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
  switch (message.type) {
    case 'title:open':
      onOpen(message);
      return;
    case 'title:paste':
      pasteFromHost(message.text);
      return;
    case 'title:context-command':
      runContextCommand(message.command);
      return;
    case 'title:focus':
      onFocus(message);
      return;
    case 'editor:settings':
      onSettings(message);
      return;
    case 'ui:theme':
      onTheme(message);
      return;
    case 'title:surface':
      onSurface(message);
      return;
    default:
  }
}

// ---- start ----

function start() {
  const [completion, completionKeys] = completionExtensions(dictionaries);
  const extensions = [
    history(),
    completionKeys,
    keymap.of(titleKeymap),
    keymap.of([...historyKeymap, ...defaultKeymap]),
    EditorView.lineWrapping,
    editableSwitch.of(EditorView.editable.of(false)),
    completion,
    EditorView.updateListener.of((update) => {
      if (update.docChanged) onDocumentChanged(update);
      if (completionStatus(update.state) !== completionStatus(update.startState)) scheduleHeight();
    }),
    EditorView.domEventHandlers({
      compositionend() {
        page.lastCompositionEnd = performance.now();
        return false;
      },
    }),
    EditorView.theme({
      '&': { backgroundColor: 'var(--title-bg-color)', color: 'var(--title-fg-color)' },
    }),
  ];
  view = new EditorView({ parent: document.getElementById('title-root'), state: EditorState.create({ doc: '', extensions }) });
  // Reachable for the page tests.
  window.kolvaTitleView = view;
  window.kolvaTitlePage = page;

  const webview = window.chrome && window.chrome.webview;
  if (webview)
    webview.addEventListener('message', (event) => {
      try {
        handleHostMessage(event.data);
      } catch (error) {
        reportError(error);
      }
    });
  window.addEventListener('resize', scheduleHeight);
  new ResizeObserver(scheduleHeight).observe(document.getElementById('title-root'));
  window.addEventListener('contextmenu', onContextMenu, { capture: true, passive: false });
  sendRaw('ready');
}

start();

// What every modal kind shares: the current token, the theme, the background picture,
// opening and closing, the "interactive-ready" report and Escape.
import { sendToHost } from '../common/host.js';

const THEMES = new Set(['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro']);
const PROGRESS_REVEAL_MS = 300;

// Panels answer Escape in this order; the first visible one takes it.
const ESCAPE_ORDER = [
  'register-word',
  'choose-linked-universe',
  'choose-graph-alias-target',
  'clone-node-options',
  'confirm-dialog',
  'markdown-export-options',
  'markdown-import-options',
  'editor-settings',
  'work-settings',
  'image-crop',
  'about',
];

const kinds = new Map();
let currentToken = 0;
let progressTimer = 0;

const app = () => document.getElementById('app');
const background = () => document.getElementById('modal-background');

export function currentPageToken() {
  return currentToken;
}

// kind: { panelId, render(message), escape(), reset() }
export function registerKind(name, kind) {
  kinds.set(name, kind);
}

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`missing element: ${id}`);
  return element;
}

export function afterTwoFrames(callback) {
  requestAnimationFrame(() => requestAnimationFrame(callback));
}

export function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

export function applyTheme(themeKind) {
  document.documentElement.dataset.uiTheme = THEMES.has(themeKind) ? themeKind : 'light';
}

function cancelProgressTimer() {
  if (progressTimer) {
    clearTimeout(progressTimer);
    progressTimer = 0;
  }
}

function hideAllPanels() {
  for (const panel of app().querySelectorAll('.modal-panel')) panel.hidden = true;
  for (const kind of kinds.values()) if (kind.reset) kind.reset();
}

function setBackground(url) {
  const image = background();
  if (typeof url === 'string' && url !== '') {
    image.src = url;
    image.hidden = false;
  } else {
    image.hidden = true;
    image.removeAttribute('src');
  }
}

// Resolves once the picture is decoded. A picture that fails is reported and then hidden,
// so the dialog still shows (without its background) instead of never appearing.
async function backgroundReady() {
  const image = background();
  if (image.hidden || !image.getAttribute('src')) return;
  try {
    await image.decode();
  } catch {
    sendToHost({ type: 'modal:error', text: 'modal background load failed' });
    image.hidden = true;
  }
}

export function openModal(message) {
  const kind = message.kind;
  if (kind === 'progress') {
    openProgress(message);
    return;
  }
  applyTheme(message.themeKind);
  cancelProgressTimer();
  currentToken = Number(message.token) || 0;
  const root = app();
  root.classList.remove('pending-progress');
  hideAllPanels();
  setBackground(message.backgroundUrl);
  root.hidden = false;
  const entry = kinds.get(kind);
  if (!entry) throw new Error(`unknown modal kind: ${kind}`);
  entry.render(message);
  reportWhenDrawn(currentToken);
}

// Tells the native view once the picture is decoded and two frames have been drawn with
// it, so the view shows a dialog, or uncovers a progress window's panel, only when the
// page has drawn it.
function reportWhenDrawn(token) {
  backgroundReady().then(() => {
    afterTwoFrames(() => {
      if (token !== 0 && token === currentToken) sendToHost({ type: 'modal:interactive-ready', token });
    });
  });
}

function openProgress(message) {
  cancelProgressTimer();
  applyTheme(message.themeKind);
  currentToken = Number(message.token) || 0;
  const root = app();
  root.classList.add('pending-progress');
  hideAllPanels();
  byId('progress-panel').hidden = false;
  setBackground(message.backgroundUrl);
  byId('modal-title').textContent = textOr(message.title, '処理中');
  byId('modal-text').textContent = textOr(message.text, 'しばらくお待ちください。');
  showProgressNotice('');
  drawProgress(message.current, message.maximum);
  root.hidden = false;
  const token = currentToken;
  progressTimer = setTimeout(() => {
    progressTimer = 0;
    root.classList.remove('pending-progress');
    // Until now the native view has shown the frame's picture in place of this page.
    reportWhenDrawn(token);
  }, PROGRESS_REVEAL_MS);
}

function finite(value) {
  const number = Number(value);
  if (!Number.isFinite(number) || number < 0) return 0;
  return number;
}

export function drawProgress(currentValue, maximumValue) {
  const current = finite(currentValue);
  const maximum = finite(maximumValue);
  const ratio = maximum === 0 ? 0 : Math.min(1, current / maximum);
  byId('progress-fill').style.width = `${Math.round(ratio * 100)}%`;
  byId('progress-count').textContent =
    maximum === 0 ? '準備中...' : `${current.toLocaleString()} / ${maximum.toLocaleString()}`;
}

export function closeModal(message) {
  const token = Number(message.token) || 0;
  if (token !== 0 && token !== currentToken) return;
  cancelProgressTimer();
  currentToken = 0;
  const root = app();
  root.classList.remove('pending-progress');
  root.hidden = true;
  setBackground('');
  hideAllPanels();
}

export function onProgress(message) {
  if ((Number(message.token) || 0) !== currentToken) return;
  drawProgress(message.current, message.maximum);
}

function showProgressNotice(text) {
  const notice = byId('progress-notice');
  notice.textContent = text;
  notice.hidden = text === '';
}

// A line under the job's own text that its reports leave alone (a quit that waits for it).
export function onProgressNotice(message) {
  if ((Number(message.token) || 0) !== currentToken) return;
  showProgressNotice(typeof message.text === 'string' ? message.text : '');
}

export function onProgressDescription(message) {
  if ((Number(message.token) || 0) !== currentToken) return;
  byId('modal-text').textContent = typeof message.text === 'string' ? message.text : '';
}

function isShown(kindName) {
  const kind = kinds.get(kindName);
  if (!kind) return false;
  const panel = document.getElementById(kind.panelId);
  return !!panel && !panel.hidden && !app().hidden;
}

function onKeyDown(event) {
  if (event.key !== 'Escape') return;
  const name = ESCAPE_ORDER.find(isShown);
  if (!name) return;
  event.preventDefault();
  kinds.get(name).escape();
}

export function installFramework() {
  window.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('contextmenu', (event) => {
    if (!(event.target instanceof Element) || !event.target.closest('[data-own-context-menu]')) event.preventDefault();
  });
}

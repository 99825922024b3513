// The vertical-writing preview: a node's text typeset vertically from right to left, ruby
// over its base, short runs of Latin letters and digits set across the line, and the line
// of the main editor's caret highlighted and centred. Vault text reaches the page as text.
import '../common/errors.js';
import { onHostMessage, readHostMessage } from '../common/host.js';
import { scanRuby, findRubyReadingClose } from '../common/manuscript.js';

const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const EMPTY_STATUS = '縦書きプレビューは未取得です。';
const status = document.getElementById('vertical-preview-status');
const content = document.getElementById('vertical-preview-content');
let menu = null;

function showStatus(text) {
  status.textContent = text;
  status.hidden = false;
}

// Within every run of ! and ? (ASCII or full width) pairs are rewritten: ?! → ⁈, !? → ⁉,
// !! stays and is later set across the line; other pairs and a leftover stay.
export function rewriteMarks(text) {
  return text.replace(/[!！?？]+/g, (run) => {
    let out = '';
    let i = 0;
    while (i < run.length) {
      const a = run[i];
      const b = run[i + 1];
      const isQ = (c) => c === '?' || c === '？';
      const isE = (c) => c === '!' || c === '！';
      if (b !== undefined && isQ(a) && isE(b)) {
        out += '⁈';
        i += 2;
      } else if (b !== undefined && isE(a) && isQ(b)) {
        out += '⁉';
        i += 2;
      } else if (b !== undefined && isE(a) && isE(b)) {
        out += '!!';
        i += 2;
      } else {
        out += a;
        i += 1;
      }
    }
    return out;
  });
}

const RUN = /[0-9A-Za-z０-９Ａ-Ｚａ-ｚ]+(?:[.:：/／\-－][0-9A-Za-z０-９Ａ-Ｚａ-ｚ]+)*|!!/g;

function appendPlain(parent, text) {
  const rewritten = rewriteMarks(text);
  let last = 0;
  for (const m of rewritten.matchAll(RUN)) {
    if (m.index > last) parent.append(document.createTextNode(rewritten.slice(last, m.index)));
    const span = document.createElement('span');
    span.className = [...m[0]].length <= 3 ? 'vertical-preview-tcy' : 'vertical-preview-upright-sequence';
    span.textContent = m[0];
    parent.append(span);
    last = m.index + m[0].length;
  }
  if (last < rewritten.length) parent.append(document.createTextNode(rewritten.slice(last)));
}

// Ruby is found exactly as the editor and the count find it, so 人々《ひとびと》 stays text
// here too, as the output prints it.
function appendLine(parent, line) {
  let plainStart = 0;
  scanRuby(line, (m) => {
    appendPlain(parent, line.slice(plainStart, m.start));
    if (m.kind === 'escape') {
      plainStart = m.start + 1;
      const close = findRubyReadingClose(line, m.start + 1, true);
      appendPlain(parent, line.slice(m.start + 1, close + 1));
      plainStart = close + 1;
      return;
    }
    const ruby = document.createElement('ruby');
    ruby.append(document.createTextNode(line.slice(m.baseStart, m.baseEnd)));
    const rt = document.createElement('rt');
    rt.textContent = line.slice(m.open + 1, m.close);
    ruby.append(rt);
    parent.append(ruby);
    plainStart = m.end;
  });
  appendPlain(parent, line.slice(plainStart));
}

function render(message) {
  const body = typeof message.body === 'string' ? message.body : '';
  const current = Math.max(1, Math.floor(Number(message.currentLine) || 0));
  const header = document.createElement('div');
  header.className = 'vertical-preview-header';
  header.textContent = `${Math.round(Number(message.charCount) || 0).toLocaleString('ja-JP')}文字`;
  const scroller = document.createElement('div');
  scroller.className = 'vertical-preview-scroll';
  const paper = document.createElement('div');
  paper.className = 'vertical-preview-paper';
  const title = document.createElement('h1');
  title.className = 'vertical-preview-title';
  title.textContent = typeof message.title === 'string' && message.title ? message.title : '縦書きプレビュー';
  paper.append(title);
  const text = document.createElement('div');
  text.className = 'vertical-preview-body';
  let currentElement = null;
  body.split('\n').forEach((raw, index) => {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (index > 0) text.append(document.createElement('br'));
    const span = document.createElement('span');
    span.className = 'vertical-preview-source-line';
    span.dataset.line = String(index + 1);
    if (index + 1 === current) {
      span.classList.add('vertical-preview-current-line');
      currentElement = span;
    }
    if (line) appendLine(span, line);
    else span.textContent = '\u200b';
    text.append(span);
  });
  paper.append(text);
  scroller.append(paper);
  content.replaceChildren(header, scroller);
  content.hidden = false;
  status.hidden = true;
  installWheel(scroller);
  requestAnimationFrame(() => {
    if (currentElement) currentElement.scrollIntoView({ block: 'nearest', inline: 'center' });
  });
}

// A vertical wheel turn scrolls the lines sideways; the direction of the scroll origin
// (right to left here) is probed once per render.
function installWheel(scroller) {
  const before = scroller.scrollLeft;
  scroller.scrollLeft = before - 1;
  const sign = scroller.scrollLeft < before || before <= 0 ? -1 : 1;
  scroller.scrollLeft = before;
  scroller.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey || Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
      event.preventDefault();
      scroller.scrollLeft += sign * event.deltaY;
    },
    { passive: false },
  );
}

function handle(data) {
  let message;
  try {
    message = readHostMessage(data);
  } catch (error) {
    showStatus(error && error.message ? error.message : String(error));
    return;
  }
  const style = document.documentElement.style;
  switch (message.type) {
    case 'ui:theme':
      document.documentElement.dataset.uiTheme = THEMES.includes(message.themeKind) ? message.themeKind : 'light';
      break;
    case 'vertical-preview:font':
      if (typeof message.fontFamily === 'string' && message.fontFamily.trim()) style.setProperty('--preview-font', message.fontFamily.trim());
      if (Number.isInteger(message.fontSizePx) && message.fontSizePx >= 10 && message.fontSizePx <= 30) {
        style.setProperty('--preview-font-size', `${message.fontSizePx}px`);
        style.setProperty('--preview-title-font-size', `${Math.round(message.fontSizePx * 1.22)}px`);
      }
      break;
    case 'vertical-preview:empty':
      content.replaceChildren();
      content.hidden = true;
      showStatus(typeof message.message === 'string' && message.message ? message.message : EMPTY_STATUS);
      break;
    case 'vertical-preview:update':
      render(message);
      break;
    default:
      console.log('[KOLVA] unknown message', message.type);
  }
}

function closeMenu() {
  if (menu) menu.remove();
  menu = null;
}

document.addEventListener(
  'contextmenu',
  (event) => {
    event.preventDefault();
    closeMenu();
    const selected = String(window.getSelection() || '');
    menu = document.createElement('div');
    menu.className = 'vertical-preview-menu';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.textContent = 'コピー';
    copy.disabled = !selected;
    copy.addEventListener('click', async () => {
      closeMenu();
      try {
        await navigator.clipboard.writeText(selected);
      } catch {
        document.execCommand('copy');
      }
    });
    menu.append(copy);
    document.body.append(menu);
    const rect = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(2, Math.min(event.clientX, window.innerWidth - rect.width - 2))}px`;
    menu.style.top = `${Math.max(2, Math.min(event.clientY, window.innerHeight - rect.height - 2))}px`;
  },
  true,
);
document.addEventListener('pointerdown', (event) => {
  if (menu && !menu.contains(event.target)) closeMenu();
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') closeMenu();
});

onHostMessage(handle);
showStatus(EMPTY_STATUS);
// Like every page but the metadata panel, the page announces itself with a plain "ready".
if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage('ready');
else console.log('[host] ready');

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

// A long manuscript is not laid out as a whole: vertical text with ruby is slow to lay
// out, and 300,000 characters took seconds. The body is cut into blocks of whole lines;
// only the blocks in view and a margin either side hold their lines, the others are
// empty boxes as wide as the block was measured (or, never shown yet, estimated to be).
// Blocks end after a blank line (or a line picked by its content) once they hold enough
// text, so an edit moves no boundary but its own and the widths measured before still
// fit the unchanged blocks of the next live text.
const BLOCK_MIN_CHARS = 1500;
const BLOCK_MAX_CHARS = 6000;
const BLOCK_MAX_LINES = 300;
// In view widths: blocks within one view width of the view are filled, and filled ones
// further away than three are emptied again.
const FILL_MARGIN = 1;
const KEEP_MARGIN = 3;

let shown = null;

function endsBlockByContent(line) {
  return line.length === 0 || (line.length * 7 + line.charCodeAt(line.length - 1)) % 13 === 0;
}

function splitBlocks(lines) {
  const blocks = [];
  let start = 0;
  let chars = 0;
  for (let i = 0; i < lines.length; i += 1) {
    chars += lines[i].length + 1;
    const last = i + 1 === lines.length;
    const full = chars >= BLOCK_MAX_CHARS || i + 1 - start >= BLOCK_MAX_LINES;
    if (last || full || (chars >= BLOCK_MIN_CHARS && endsBlockByContent(lines[i]))) {
      blocks.push({ start, end: i + 1, text: lines.slice(start, i + 1).join('\n'), width: 0, measured: false, filled: false, element: null });
      start = i + 1;
      chars = 0;
    }
  }
  return blocks;
}

function lineElement(index) {
  const line = shown.lines[index];
  const span = document.createElement('span');
  span.className = 'vertical-preview-source-line';
  span.dataset.line = String(index + 1);
  if (index + 1 === shown.current) span.classList.add('vertical-preview-current-line');
  if (line) appendLine(span, line);
  else span.textContent = '\u200b';
  return span;
}

function fillBlock(block) {
  const children = [];
  for (let i = block.start; i < block.end; i += 1) {
    if (i > block.start) children.push(document.createElement('br'));
    children.push(lineElement(i));
  }
  block.element.style.width = '';
  block.element.replaceChildren(...children);
  block.filled = true;
}

function emptyBlock(block) {
  block.element.replaceChildren();
  block.element.style.width = `${block.width}px`;
  block.filled = false;
}

// What the widths depend on: the font and the length of a vertical line (the body's
// height). Read once per pass.
function readLayout() {
  const style = getComputedStyle(shown.body);
  const fontSize = parseFloat(style.fontSize) || 18;
  const column = shown.body.clientHeight;
  shown.layout = {
    key: `${style.fontFamily}|${style.fontSize}|${style.letterSpacing}|${column}`,
    pitch: parseFloat(style.lineHeight) || fontSize * 1.9,
    perColumn: Math.max(1, Math.floor(column / (fontSize * 1.04))),
  };
  return shown.layout;
}

// Columns a line takes at a full-width character per letter advance, times the line
// pitch, corrected by what the blocks measured so far showed.
function estimateWidth(block) {
  const { pitch, perColumn } = shown.layout;
  let columns = 0;
  for (let i = block.start; i < block.end; i += 1) columns += Math.max(1, Math.ceil(shown.lines[i].length / perColumn));
  block.estimatedColumns = columns;
  return columns * pitch * shown.correction;
}

// A page that is not shown has nothing to measure: its blocks are measured once it is.
function measure(block) {
  if (!viewRect()) return;
  block.width = block.element.getBoundingClientRect().width;
  block.measured = true;
  if (block.estimatedColumns > 0 && block.width > 0) {
    const ratio = block.width / (block.estimatedColumns * shown.layout.pitch);
    shown.correction = Math.min(2, Math.max(0.5, shown.correction * 0.7 + ratio * 0.3));
  }
}

function viewRect() {
  const rect = shown.scroller.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0 ? rect : null;
}

// Fills the blocks near the view and empties the far ones. The anchor (the given block,
// else the first one in reading order that is in view) keeps its place on the screen:
// blocks before it that change width would otherwise move the text under the reader.
function refresh(anchorBlock) {
  if (!shown) return;
  const view = viewRect();
  if (!view) return;
  const key = readLayout().key;
  if (key !== shown.layoutKey) {
    shown.layoutKey = key;
    for (const block of shown.blocks) {
      block.measured = false;
      if (block.filled) continue;
      block.width = estimateWidth(block);
      emptyBlock(block);
    }
  }
  for (let round = 0; round < 8; round += 1) {
    const rects = shown.blocks.map((block) => block.element.getBoundingClientRect());
    let anchor = anchorBlock || null;
    if (!anchor) {
      for (let i = 0; i < rects.length && !anchor; i += 1) if (rects[i].left < view.right && rects[i].right > view.left) anchor = shown.blocks[i];
    }
    const anchorRight = anchor ? anchor.element.getBoundingClientRect().right : 0;
    const fill = [];
    const drop = [];
    const near = view.width * FILL_MARGIN;
    const keep = view.width * KEEP_MARGIN;
    shown.blocks.forEach((block, i) => {
      const r = rects[i];
      if (!block.filled && r.right >= view.left - near && r.left <= view.right + near) fill.push(block);
      else if (block.filled && block !== anchor && (r.right < view.left - keep || r.left > view.right + keep)) drop.push(block);
    });
    const unmeasured = shown.blocks.filter((block) => block.filled && !block.measured);
    if (fill.length === 0 && drop.length === 0 && unmeasured.length === 0) return;
    for (const block of drop) emptyBlock(block);
    for (const block of fill) fillBlock(block);
    for (const block of [...fill, ...unmeasured]) measure(block);
    if (anchor) shown.scroller.scrollLeft += anchor.element.getBoundingClientRect().right - anchorRight;
  }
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
  const lines = body.split('\n').map((raw) => (raw.endsWith('\r') ? raw.slice(0, -1) : raw));
  // Widths measured for the last text still hold for its unchanged blocks.
  const known = new Map();
  if (shown) for (const block of shown.blocks) if (block.measured) known.set(block.text, block.width);
  const previous = shown;
  shown = { scroller, body: text, lines, current, blocks: splitBlocks(lines), layoutKey: '', layout: null, correction: previous ? previous.correction : 1 };
  for (const block of shown.blocks) {
    block.element = document.createElement('div');
    block.element.className = 'vertical-preview-block';
    text.append(block.element);
  }
  paper.append(text);
  scroller.append(paper);
  content.replaceChildren(header, scroller);
  content.hidden = false;
  status.hidden = true;
  installWheel(scroller);

  const key = readLayout().key;
  const keepWidths = previous && previous.layoutKey === key;
  shown.layoutKey = key;
  for (const block of shown.blocks) {
    const width = keepWidths ? known.get(block.text) : undefined;
    block.measured = width !== undefined;
    block.width = block.measured ? width : estimateWidth(block);
    emptyBlock(block);
  }
  shown.currentBlock = shown.blocks.find((block) => current > block.start && current <= block.end) || null;
  if (shown.currentBlock) fillBlock(shown.currentBlock);
  // A page that is not shown places the text once it is (see the size observer below).
  shown.placed = false;
  if (viewRect()) placeAtCurrentLine();
  // Once more after the frame, as the first layout may still have been under way.
  requestAnimationFrame(() => {
    if (shown && shown.scroller === scroller && viewRect()) placeAtCurrentLine();
  });
}

// The current line to the centre, then the blocks around it.
function placeAtCurrentLine() {
  shown.placed = true;
  const block = shown.currentBlock;
  if (block) {
    if (!block.filled) fillBlock(block);
    measure(block);
    // Centred by hand: scrollIntoView reads "inline" in the line's vertical writing mode
    // and would only bring the line to the nearest edge.
    const element = shown.body.querySelector('.vertical-preview-current-line');
    const view = viewRect();
    if (element && view) {
      const line = element.getBoundingClientRect();
      shown.scroller.scrollLeft += (line.left + line.right) / 2 - (view.left + view.right) / 2;
    }
  }
  refresh(block);
}

// A vertical wheel turn scrolls the lines sideways; the direction of the scroll origin
// (right to left here) is probed once per render.
function installWheel(scroller) {
  const before = scroller.scrollLeft;
  scroller.scrollLeft = before - 1;
  const sign = scroller.scrollLeft < before || before <= 0 ? -1 : 1;
  scroller.scrollLeft = before;
  scroller.addEventListener('scroll', () => {
    if (shown && shown.scroller === scroller) refresh(null);
  });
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
      refresh(null);
      break;
    case 'vertical-preview:empty':
      shown = null;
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

// A new size changes the length of the vertical lines and so every block's width.
new ResizeObserver(() => {
  if (shown && !shown.placed && viewRect()) placeAtCurrentLine();
  else refresh(null);
}).observe(content);
onHostMessage(handle);
showStatus(EMPTY_STATUS);
// Like every page but the metadata panel, the page announces itself with a plain "ready".
if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage('ready');
else console.log('[host] ready');

// The metadata panel: the current node's dates, its writing period with 打刻 and 訂正, its
// relations (hover marks the node in the tree, a click selects it) and the work-settings
// row. Every change of what it shows reports the content's height to the host. Vault text
// reaches the page as text only.
import '../common/errors.js';

const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const MIN_HEIGHT = 48;
const root = document.getElementById('meta-root');
const statusLine = document.getElementById('meta-status');
const content = document.getElementById('meta-content');
let currentNodeId = '';
let hoveredNodeId = '';
let heightQueued = false;

function send(message) {
  const text = JSON.stringify(message);
  const webview = window.chrome && window.chrome.webview;
  if (!webview) {
    console.log('[meta host]', text);
    return;
  }
  webview.postMessage(text);
}

function reportHeight() {
  if (heightQueued) return;
  heightQueued = true;
  requestAnimationFrame(() => {
    heightQueued = false;
    send({ type: 'meta:height', height: Math.max(MIN_HEIGHT, Math.ceil(root.scrollHeight)) });
  });
}

function showStatus(text) {
  statusLine.textContent = text;
  statusLine.hidden = text === '';
  reportHeight();
}

function pad(value) {
  return String(value).padStart(2, '0');
}

// "YYYY-MM-DD hh:mm:ss" in local time, or null for a missing or unreadable value.
export function formatLocal(value) {
  if (typeof value !== 'string' || value === '') return null;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return null;
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// The value of a datetime-local input holding the UTC text in local time.
function toLocalInput(value) {
  const text = formatLocal(value);
  return text ? text.replace(' ', 'T') : '';
}

export function isValidEntry(entry) {
  if (!entry || typeof entry !== 'object' || typeof entry.nodeId !== 'string') return false;
  const path = entry.displayPath;
  if (!Array.isArray(path) || path.length === 0 || !path.every((s) => typeof s === 'string')) return false;
  if (entry.currentPathIndex === undefined) return true;
  return Number.isInteger(entry.currentPathIndex) && entry.currentPathIndex >= 0 && entry.currentPathIndex < path.length;
}

function makeRow(label) {
  const row = document.createElement('div');
  row.className = 'meta-row';
  const head = document.createElement('span');
  head.className = 'meta-label';
  head.textContent = label;
  const value = document.createElement('span');
  value.className = 'meta-value';
  const commands = document.createElement('span');
  commands.className = 'meta-commands';
  row.append(head, value, commands);
  return { row, value, commands };
}

function button(text, onClick, className) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (className) b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

function postWriteTime(field, mode, value) {
  if (currentNodeId === '') return;
  const message = { type: 'meta:write-time', nodeId: currentNodeId, field, mode };
  if (value !== undefined) message.value = value;
  send(message);
}

function dateRow(label, value, field) {
  const { row, value: cell, commands } = makeRow(label);
  const shown = formatLocal(value);
  cell.textContent = shown ?? 'なし';
  if (!field) return row;
  if (!shown) {
    commands.append(button('打刻', () => postWriteTime(field, 'now')));
    return row;
  }
  const editor = document.createElement('span');
  editor.className = 'meta-date-editor';
  editor.hidden = true;
  const input = document.createElement('input');
  input.type = 'datetime-local';
  input.step = '1';
  input.value = toLocalInput(value);
  const original = input.value;
  const correct = button('訂正', () => {
    correct.hidden = true;
    editor.hidden = false;
    input.focus();
    reportHeight();
  });
  const close = () => {
    input.value = original;
    editor.hidden = true;
    correct.hidden = false;
    reportHeight();
  };
  const submit = () => {
    const date = input.value ? new Date(input.value) : null;
    if (!date || Number.isNaN(date.getTime())) {
      showStatus('日時を入力してください。');
      return;
    }
    postWriteTime(field, 'manual', date.toISOString());
  };
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      submit();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  editor.append(button('決定', submit), button('現在時刻', () => postWriteTime(field, 'now')), input, button('取消', close));
  commands.append(correct, editor);
  return row;
}

function relationItem(entry) {
  const item = document.createElement('span');
  item.className = 'meta-relation';
  item.dataset.nodeId = entry.nodeId;
  entry.displayPath.forEach((segment, index) => {
    if (index > 0) item.append('/');
    const part = document.createElement(index === entry.currentPathIndex ? 'b' : 'span');
    part.textContent = segment;
    item.append(part);
  });
  return item;
}

function relationRow(label, entries) {
  const valid = entries.filter(isValidEntry);
  if (valid.length === 0) return null;
  const { row, value } = makeRow(label);
  row.classList.add('meta-relation-row');
  value.classList.add('meta-relations');
  for (const entry of valid) value.append(relationItem(entry));
  return row;
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

function leaveHover() {
  if (hoveredNodeId === '') return;
  send({ type: 'meta:hover-leave', nodeId: hoveredNodeId });
  hoveredNodeId = '';
}

function renderNode(message) {
  leaveHover();
  currentNodeId = typeof message.nodeId === 'string' ? message.nodeId : '';
  const requiresWriteMeta = message.requiresWriteMeta === true;
  const dates = message.dates && typeof message.dates === 'object' ? message.dates : {};
  const rows = [];
  const hasText = (v) => typeof v === 'string' && v !== '';
  const dateRows = [
    ['作成日', 'createdAt', null],
    ['更新日', 'updatedAt', null],
    ['執筆開始', 'writeBeginAt', 'writeBeginAt'],
    ['執筆終了', 'writeEndAt', 'writeEndAt'],
  ];
  for (const [label, key, field] of dateRows) {
    if (requiresWriteMeta || hasText(dates[key])) rows.push(dateRow(label, dates[key], field));
  }

  const relations = message.relations && typeof message.relations === 'object' ? message.relations : {};
  const relationBlock = document.createElement('div');
  relationBlock.className = 'meta-relation-block';
  const label = (text, fallback) => (typeof text === 'string' && text !== '' ? text : fallback);
  for (const row of [
    relationRow(label(relations.linkToLabel, 'リンク先'), relations.linkTo ? [relations.linkTo] : []),
    relationRow(label(relations.linkFromLabel, 'リンク元'), list(relations.linkFrom)),
    relationRow('関係先', list(relations.relationTo)),
    relationRow('関係元', list(relations.relationFrom)),
  ]) {
    if (row) relationBlock.append(row);
  }
  if (relationBlock.childElementCount > 0) rows.push(relationBlock);

  if (message.actions && message.actions.editWorkSettings === true) {
    const { row, value, commands } = makeRow('作品設定');
    row.classList.add('meta-work-settings');
    value.textContent = 'AI閲覧など';
    value.classList.add('meta-note');
    commands.append(button('編集', () => {
      if (currentNodeId !== '') send({ type: 'meta:edit-work-settings', nodeId: currentNodeId });
    }, 'meta-primary'));
    rows.push(row);
  }
  content.replaceChildren(...rows);
  content.hidden = false;
  showStatus('');
}

function relationTarget(event) {
  const target = event.target instanceof Element ? event.target.closest('.meta-relation') : null;
  return target && content.contains(target) ? target : null;
}

content.addEventListener('mouseover', (event) => {
  const item = relationTarget(event);
  if (!item || item.dataset.nodeId === hoveredNodeId) return;
  leaveHover();
  hoveredNodeId = item.dataset.nodeId;
  send({ type: 'meta:hover', nodeId: hoveredNodeId });
});
content.addEventListener('mouseout', (event) => {
  const item = relationTarget(event);
  if (!item || item.dataset.nodeId !== hoveredNodeId) return;
  // Moving between elements of the same entry is not leaving it.
  if (event.relatedTarget instanceof Node && item.contains(event.relatedTarget)) return;
  leaveHover();
});
content.addEventListener('click', (event) => {
  const item = relationTarget(event);
  if (!item) return;
  event.preventDefault();
  event.stopPropagation();
  send({ type: 'meta:click', nodeId: item.dataset.nodeId });
});

function applyFont(message) {
  const style = document.documentElement.style;
  if (typeof message.fontFamily === 'string' && message.fontFamily.trim() !== '') {
    style.setProperty('--ui-font', message.fontFamily.trim());
  }
  if (typeof message.fixedFontFamily === 'string' && message.fixedFontFamily.trim() !== '') {
    style.setProperty('--fixed-font', message.fixedFontFamily.trim());
  }
  reportHeight();
}

function handleHostMessage(data) {
  try {
    const message = typeof data === 'string' ? JSON.parse(data) : data;
    if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.type !== 'string') {
      throw new Error('invalid meta host message');
    }
    switch (message.type) {
      case 'ui:theme':
        document.documentElement.dataset.uiTheme = THEMES.includes(message.themeKind) ? message.themeKind : 'light';
        break;
      case 'ui:font':
        applyFont(message);
        break;
      case 'meta:status':
        showStatus(typeof message.text === 'string' ? message.text : '');
        break;
      case 'meta:node':
        renderNode(message);
        break;
      default:
        console.log('meta host message', message.type, message.text ?? '');
    }
  } catch (error) {
    console.error(error);
    send({ type: 'meta:error', text: String(error && error.message ? error.message : error) });
  }
}

const webview = window.chrome && window.chrome.webview;
if (webview) webview.addEventListener('message', (event) => handleHostMessage(event.data));
showStatus('メタ情報は未取得です。');
send({ type: 'ready' });

// The manuscript-metrics page: a summary with the goal's progress bar, three detail tabs
// (per manuscript, per day, structure with dialogue-rate rankings), a Markdown copy of
// each table, and the merge of one manuscript's change after a save without asking the
// native side again. Vault text reaches the page as text only.
import '../common/errors.js';

const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const EMPTY_STATUS = '原稿メトリクスは未取得です。';
const DEFAULT_UI_FONT = '"BIZ UDPGothic", "Yu Gothic UI", "Meiryo UI", "Meiryo", "Noto Sans CJK JP", sans-serif';
const DEFAULT_FIXED_FONT = '"BIZ UDGothic", "MS Gothic", "Noto Sans Mono CJK JP", monospace';
const MANUSCRIPT_COLUMNS = ['タイトル', '文字数', '所要時間（単純計算）', '時速（単純計算）', '所要時間（重複時間除外）', '時速（重複時間除外）'];
const DAY_COLUMNS = ['日付', '文字数'];
const STRUCTURE_COLUMNS = ['タイトル', '全体文字数', 'シーン数', '地の文文字数', 'セリフ文字数', '地の文／シーン', 'セリフ／シーン', '全体セリフ率'];

const state = {
  payload: null,
  detailTab: 'manuscripts',
  order: 'latest',
  menu: null,
};

const app = document.getElementById('app');

// ---- host ----

function webview() {
  return window.chrome && window.chrome.webview;
}

function postToHost(message) {
  const bridge = webview();
  if (!bridge) {
    console.log('[metrics host]', message);
    return false;
  }
  bridge.postMessage(typeof message === 'string' ? message : JSON.stringify(message));
  return true;
}

// The system clipboard is the native side's: the page hands it the text and waits for
// the answer.
let clipboardRequestId = 0;
const clipboardRequests = new Map();

function writeClipboard(text) {
  return new Promise((resolve, reject) => {
    const requestId = ++clipboardRequestId;
    clipboardRequests.set(requestId, { resolve, reject });
    if (!postToHost({ type: 'clipboard:write-text', requestId, text })) {
      clipboardRequests.delete(requestId);
      reject(new Error('クリップボードを利用できません。'));
    }
  });
}

function onClipboardResult(message) {
  const request = clipboardRequests.get(message.requestId);
  if (!request) return;
  clipboardRequests.delete(message.requestId);
  if (message.ok) request.resolve();
  else request.reject(new Error(String(message.message || 'クリップボードに書き込めませんでした。')));
}

// ---- number formats ----

function finite(value) {
  const n = Number(value);
  return value !== null && value !== '' && Number.isFinite(n) ? n : null;
}

export function formatCount(value) {
  const n = finite(value);
  return n === null ? '0' : Math.round(n).toLocaleString('ja-JP');
}

export function formatOneDecimal(value) {
  const n = finite(value);
  return n === null ? '0.0' : n.toFixed(1);
}

export function whole(value) {
  const n = finite(value);
  return n === null ? 0 : Math.max(0, Math.floor(n));
}

export function formatMinutes(value) {
  const t = whole(value);
  const d = Math.floor(t / 1440);
  const h = Math.floor((t % 1440) / 60);
  const m = t % 60;
  if (d > 0) return `${d}日${h}時間${m}分`;
  if (h > 0) return `${h}時間${m}分`;
  return `${m}分`;
}

function two(n) {
  return String(n).padStart(2, '0');
}

export function formatDeadline(iso) {
  if (typeof iso !== 'string' || iso === '') return '未設定';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '未設定';
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// ---- derived figures ----

function manuscriptRows(payload) {
  return Array.isArray(payload.manuscripts) ? payload.manuscripts.filter((row) => row && row.type !== 'section') : [];
}

function pageAverage(payload) {
  const counts = manuscriptRows(payload).map((row) => whole(row.charCount)).filter((n) => n > 0);
  return counts.length === 0 ? 0 : counts.reduce((a, b) => a + b, 0) / counts.length;
}

function summaryOf(payload) {
  return payload.summary && typeof payload.summary === 'object' ? payload.summary : {};
}

function episodeEstimateText(payload) {
  const summary = summaryOf(payload);
  const goal = whole(summary.goalChars);
  const total = whole(summary.totalCharCount);
  if (goal <= 0) return '目標未設定';
  if (goal - total <= 0) return '達成済み';
  const average = pageAverage(payload);
  if (average <= 0) return '算出不可';
  return `${formatOneDecimal((goal - total) / average)}話`;
}

function summaryRows(payload) {
  const s = summaryOf(payload);
  const goal = whole(s.goalChars);
  return [
    ['所要時間', formatMinutes(s.elapsedMinutes)],
    ['実稼働時間', formatMinutes(s.workMinutes)],
    ['稼働率', `${formatOneDecimal(s.utilizationRate)}%`],
    ['合計文字数', `${formatCount(s.totalCharCount)}文字`],
    ['目標文字数', goal > 0 ? `${formatCount(s.goalChars)}文字` : '未設定'],
    ['目標締切', formatDeadline(s.targetDeadlineIso)],
    ['残り話数の目安', episodeEstimateText(payload)],
    ['時速', `${formatCount(s.charsPerHour)}文字/時`],
  ];
}

function overlapMinutesOf(row) {
  return finite(row.overlapExcludedWorkMinutes) !== null ? row.overlapExcludedWorkMinutes : row.workMinutes;
}

function overlapRateOf(row) {
  return finite(row.overlapExcludedCharsPerHour) !== null ? row.overlapExcludedCharsPerHour : row.charsPerHour;
}

function manuscriptCells(row) {
  return [
    String(row.title ?? ''),
    `${formatCount(row.charCount)}文字`,
    formatMinutes(row.simpleWorkMinutes),
    `${formatCount(row.simpleCharsPerHour)}文字/時`,
    formatMinutes(overlapMinutesOf(row)),
    `${formatCount(overlapRateOf(row))}文字/時`,
  ];
}

function orderedManuscripts(payload) {
  const rows = Array.isArray(payload.manuscripts) ? payload.manuscripts.filter((row) => row && typeof row === 'object') : [];
  return state.order === 'latest' ? rows.slice().reverse() : rows;
}

function dayRows(payload) {
  return Array.isArray(payload.daily) ? payload.daily.filter((row) => row && typeof row === 'object') : [];
}

function structureRows(payload) {
  return Array.isArray(payload.structureAnalysis)
    ? payload.structureAnalysis.filter((row) => row && typeof row === 'object')
    : [];
}

function rate(dialogue, total) {
  return total > 0 ? (dialogue * 100) / total : 0;
}

function structureCells(row) {
  const total = whole(row.totalCharCount);
  const scenes = whole(row.sceneCount);
  const dialogue = whole(row.dialogueCharCount);
  const narrative = whole(row.narrativeCharCount);
  return [
    String(row.title ?? ''),
    `${formatCount(total)}文字`,
    formatCount(scenes),
    `${formatCount(narrative)}文字`,
    `${formatCount(dialogue)}文字`,
    `${formatOneDecimal(scenes > 0 ? narrative / scenes : 0)}文字`,
    `${formatOneDecimal(scenes > 0 ? dialogue / scenes : 0)}文字`,
    `${formatOneDecimal(rate(dialogue, total))}%`,
  ];
}

function rankings(payload) {
  const candidates = structureRows(payload)
    .filter((row) => row.type === 'manuscript' && whole(row.totalCharCount) > 0)
    .map((row) => ({ title: String(row.title ?? ''), rate: rate(whole(row.dialogueCharCount), whole(row.totalCharCount)) }));
  // Array sorting is stable: ties keep their payload order.
  return {
    high: candidates.slice().sort((a, b) => b.rate - a.rate).slice(0, 5),
    low: candidates.slice().sort((a, b) => a.rate - b.rate).slice(0, 5),
  };
}

// ---- Markdown ----

function markdownCell(text) {
  // A pipe inside a cell would end it.
  return String(text).replace(/\|/g, '\\|');
}

export function markdownTable(header, rows) {
  const line = (cells) => `| ${cells.map(markdownCell).join(' | ')} |`;
  const separator = `|${header.map((_, i) => (i === 0 ? '---' : '---:')).join('|')}|`;
  return [line(header), separator, ...rows.map(line)].join('\n');
}

async function copyMarkdown(label, build) {
  try {
    await writeClipboard(build());
    showStatus(`${label}をコピーしました。`);
  } catch (error) {
    showStatus(String((error && error.message) || error));
  }
}

function copySummary() {
  copyMarkdown('概要Markdownテーブル', () => markdownTable(['項目', '値'], summaryRows(state.payload)));
}

function copyManuscripts() {
  copyMarkdown('原稿別Markdownテーブル', () =>
    markdownTable(
      MANUSCRIPT_COLUMNS,
      orderedManuscripts(state.payload).map((row) =>
        row.type === 'section' ? [String(row.title ?? ''), '', '', '', '', ''] : manuscriptCells(row),
      ),
    ),
  );
}

function copyDays() {
  copyMarkdown('日別Markdownテーブル', () =>
    markdownTable(DAY_COLUMNS, dayRows(state.payload).map((row) => [String(row.date ?? ''), `${formatCount(row.charCount)}文字`])),
  );
}

function copyStructure() {
  copyMarkdown('構造分析Markdownテーブル', () => markdownTable(STRUCTURE_COLUMNS, structureRows(state.payload).map(structureCells)));
}

// ---- elements ----

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function commandButton(label, onClick, pressed) {
  const button = element('button', 'metrics-command', label);
  button.type = 'button';
  if (pressed !== undefined) button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  button.addEventListener('click', onClick);
  return button;
}

function statusElement() {
  let status = document.getElementById('metrics-status');
  if (!status) {
    status = element('div', 'metrics-status');
    status.id = 'metrics-status';
    app.prepend(status);
  }
  return status;
}

function contentElement() {
  let content = document.getElementById('metrics-content');
  if (!content) {
    content = element('div', 'metrics-content');
    content.id = 'metrics-content';
    app.append(content);
  }
  return content;
}

function showStatus(text) {
  const status = statusElement();
  status.textContent = text || '';
  status.hidden = !text;
}

function headerRow(columns) {
  const thead = element('thead');
  const tr = element('tr');
  columns.forEach((label, i) => {
    const th = element('th', i === 0 ? 'metrics-left' : '', label);
    th.scope = 'col';
    tr.append(th);
  });
  thead.append(tr);
  return thead;
}

function fillCells(tr, cells) {
  tr.replaceChildren();
  cells.forEach((text, i) => {
    const cell = element(i === 0 ? 'th' : 'td', i === 0 ? 'metrics-row-header' : '', text);
    if (i === 0) cell.scope = 'row';
    tr.append(cell);
  });
}

function sectionRow(row) {
  const tr = element('tr', 'metrics-section-row');
  tr.dataset.nodeId = String(row.nodeId ?? '');
  const th = element('th', 'metrics-row-header', String(row.title ?? ''));
  th.scope = 'rowgroup';
  th.colSpan = 6;
  tr.append(th);
  return tr;
}

function progressSection(payload) {
  const summary = summaryOf(payload);
  const goal = whole(summary.goalChars);
  if (goal <= 0) return null;
  const total = whole(summary.totalCharCount);
  const ratio = (total * 100) / goal;
  const clamped = Math.min(100, Math.max(0, ratio));
  const section = element('section', 'metrics-progress');
  const heading = element('div', 'metrics-progress-heading');
  heading.append(element('span', 'metrics-progress-label', '進捗'));
  heading.append(element('span', 'metrics-progress-value', `${formatCount(total)} / ${formatCount(goal)}文字 (${formatOneDecimal(ratio)}%)`));
  const track = element('div', 'metrics-progress-track');
  track.setAttribute('role', 'progressbar');
  track.setAttribute('aria-valuemin', '0');
  track.setAttribute('aria-valuemax', '100');
  track.setAttribute('aria-valuenow', String(Math.round(clamped)));
  track.setAttribute('aria-label', '目標文字数に対する進捗');
  const fill = element('div', ratio >= 100 ? 'metrics-progress-fill complete' : 'metrics-progress-fill');
  fill.style.width = `${clamped}%`;
  track.append(fill);
  section.append(heading, track);
  return section;
}

function summaryTable(payload) {
  const table = element('table', 'metrics-summary-table');
  const tbody = element('tbody');
  for (const [label, value] of summaryRows(payload)) {
    const tr = element('tr');
    fillCells(tr, [label, value]);
    tbody.append(tr);
  }
  table.append(tbody);
  return table;
}

function noteText(payload) {
  const summary = summaryOf(payload);
  return `原稿数 ${formatCount(summary.manuscriptCount)} / 時刻あり ${formatCount(summary.timedManuscriptCount)}`;
}

function manuscriptTable(payload) {
  const table = element('table', 'metrics-table metrics-manuscript-table');
  table.append(headerRow(MANUSCRIPT_COLUMNS));
  const tbody = element('tbody');
  for (const row of orderedManuscripts(payload)) {
    if (row.type === 'section') {
      tbody.append(sectionRow(row));
      continue;
    }
    const tr = element('tr');
    tr.dataset.nodeId = String(row.nodeId ?? '');
    fillCells(tr, manuscriptCells(row));
    tbody.append(tr);
  }
  table.append(tbody);
  return table;
}

function dayTable(payload) {
  const table = element('table', 'metrics-table metrics-day-table');
  table.append(headerRow(DAY_COLUMNS));
  const tbody = element('tbody');
  for (const row of dayRows(payload)) {
    const tr = element('tr');
    tr.dataset.date = String(row.date ?? '');
    fillCells(tr, [String(row.date ?? ''), `${formatCount(row.charCount)}文字`]);
    tbody.append(tr);
  }
  table.append(tbody);
  return table;
}

function rankingCard(title, entries) {
  const card = element('section', 'metrics-ranking-card');
  card.append(element('h3', 'metrics-ranking-title', title));
  if (entries.length === 0) {
    card.append(element('p', 'metrics-ranking-empty', '表示できる原稿がありません。'));
    return card;
  }
  const table = element('table', 'metrics-table metrics-ranking-table');
  table.append(headerRow(['displayName', 'セリフ率']));
  const tbody = element('tbody');
  for (const entry of entries) {
    const tr = element('tr');
    fillCells(tr, [entry.title, `${formatOneDecimal(entry.rate)}%`]);
    tbody.append(tr);
  }
  table.append(tbody);
  card.append(table);
  return card;
}

function rankingGrid(payload) {
  const grid = element('div', 'metrics-ranking-grid');
  const { high, low } = rankings(payload);
  grid.append(rankingCard('高セリフ率TOP5', high), rankingCard('低セリフ率TOP5', low));
  return grid;
}

function structureRowElement(row) {
  const tr = element('tr', row.type === 'section' ? 'metrics-section-row' : '');
  tr.dataset.nodeId = String(row.nodeId ?? '');
  fillCells(tr, structureCells(row));
  tr.firstChild.style.paddingLeft = `${0.55 + whole(row.depth) * 1.1}rem`;
  return tr;
}

function structureTable(payload) {
  const table = element('table', 'metrics-table metrics-structure-table');
  table.append(headerRow(STRUCTURE_COLUMNS));
  const tbody = element('tbody');
  for (const row of structureRows(payload)) tbody.append(structureRowElement(row));
  table.append(tbody);
  return table;
}

function detailBlock(payload) {
  const detail = element('div', 'metrics-detail');
  if (state.detailTab === 'daily') {
    const bar = element('div', 'metrics-toolbar');
    bar.append(commandButton('Markdownテーブルをコピー', copyDays));
    detail.append(bar, dayTable(payload));
  } else if (state.detailTab === 'structure') {
    const bar = element('div', 'metrics-toolbar');
    bar.append(commandButton('Markdownテーブルをコピー', copyStructure));
    detail.append(bar, rankingGrid(payload), structureTable(payload));
  } else {
    const bar = element('div', 'metrics-toolbar');
    bar.append(
      commandButton('最新話', () => setOrder('latest'), state.order === 'latest'),
      commandButton('構造順', () => setOrder('structure'), state.order === 'structure'),
      commandButton('Markdownテーブルをコピー', copyManuscripts),
    );
    detail.append(bar, manuscriptTable(payload));
  }
  return detail;
}

function setOrder(order) {
  state.order = order;
  render();
}

function setDetailTab(tab) {
  state.detailTab = tab;
  render();
}

function render() {
  const content = contentElement();
  const payload = state.payload;
  if (!payload) {
    content.replaceChildren();
    content.hidden = true;
    showStatus(EMPTY_STATUS);
    return;
  }
  const overview = element('div', 'metrics-overview');
  const header = element('header', 'metrics-header');
  const title = typeof payload.title === 'string' && payload.title !== '' ? payload.title : '原稿メトリクス';
  header.append(element('h1', 'metrics-title', title), commandButton('概要Markdownをコピー', copySummary));
  overview.append(header);
  const progress = progressSection(payload);
  if (progress) overview.append(progress);
  overview.append(summaryTable(payload), element('p', 'metrics-note', noteText(payload)));

  const tabs = element('div', 'metrics-tabs');
  tabs.setAttribute('role', 'toolbar');
  tabs.append(
    commandButton('原稿別', () => setDetailTab('manuscripts'), state.detailTab === 'manuscripts'),
    commandButton('日別', () => setDetailTab('daily'), state.detailTab === 'daily'),
    commandButton('構造分析', () => setDetailTab('structure'), state.detailTab === 'structure'),
  );
  content.replaceChildren(overview, tabs, detailBlock(payload));
  content.hidden = false;
  showStatus('');
}

// ---- the delta after a save ----

function mergeManuscriptUpdate(delta) {
  const payload = state.payload;
  if (!payload || !Array.isArray(payload.manuscripts)) return;
  const row = payload.manuscripts.find((r) => r && r.type !== 'section' && r.nodeId === delta.nodeId);
  if (!row) return;

  const old = whole(row.charCount);
  row.charCount = whole(delta.charCount);
  row.simpleWorkMinutes = whole(delta.simpleWorkMinutes);
  row.simpleCharsPerHour = row.simpleWorkMinutes > 0 ? (row.charCount * 60) / row.simpleWorkMinutes : 0;
  const overlapMinutes = whole(overlapMinutesOf(row));
  row.overlapExcludedCharsPerHour = overlapMinutes > 0 ? (row.charCount * 60) / overlapMinutes : 0;
  row.charsPerHour = row.overlapExcludedCharsPerHour;

  const d = row.charCount - old;
  const summary = summaryOf(payload);
  payload.summary = summary;
  const total = Math.max(0, whole(summary.totalCharCount) + d);
  summary.totalCharCount = total;
  const goal = whole(summary.goalChars);
  const remaining = goal > 0 ? Math.max(0, goal - total) : null;
  summary.remainingCharCount = remaining;
  summary.progressPercent = goal > 0 ? (total * 100) / goal : null;
  const average = pageAverage(payload);
  summary.averageManuscriptChars = average > 0 ? average : null;
  summary.remainingEpisodeEstimate = goal > 0 && remaining > 0 && average > 0 ? remaining / average : null;
  const workMinutes = whole(summary.workMinutes);
  summary.charsPerHour = workMinutes > 0 ? (total * 60) / workMinutes : 0;

  if (typeof delta.dailyDate === 'string' && delta.dailyDate !== '' && d !== 0) {
    if (!Array.isArray(payload.daily)) payload.daily = [];
    const index = payload.daily.findIndex((r) => r && r.date === delta.dailyDate);
    if (index >= 0) {
      const next = Math.max(0, whole(payload.daily[index].charCount) + d);
      if (next === 0) payload.daily.splice(index, 1);
      else payload.daily[index].charCount = next;
    } else if (d > 0) {
      payload.daily.push({ date: delta.dailyDate, charCount: d });
      payload.daily.sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
    }
  }

  const changed = new Set();
  const rows = structureRows(payload);
  const at = rows.findIndex((r) => r.nodeId === delta.nodeId);
  if (at >= 0 && rows[at].type === 'manuscript') {
    const target = rows[at];
    const dTotal = whole(delta.totalCharCount) - whole(target.totalCharCount);
    const dScenes = whole(delta.sceneCount) - whole(target.sceneCount);
    const dDialogue = whole(delta.dialogueCharCount) - whole(target.dialogueCharCount);
    target.totalCharCount = whole(delta.totalCharCount);
    target.sceneCount = whole(delta.sceneCount);
    target.dialogueCharCount = whole(delta.dialogueCharCount);
    target.narrativeCharCount = Math.max(0, target.totalCharCount - target.dialogueCharCount);
    changed.add(target);
    let depth = whole(target.depth);
    for (let i = at - 1; i >= 0 && depth > 0; i -= 1) {
      const folder = rows[i];
      if (folder.type !== 'section' || whole(folder.depth) >= depth) continue;
      folder.totalCharCount = whole(folder.totalCharCount) + dTotal;
      folder.sceneCount = whole(folder.sceneCount) + dScenes;
      folder.dialogueCharCount = whole(folder.dialogueCharCount) + dDialogue;
      folder.narrativeCharCount = Math.max(0, folder.totalCharCount - folder.dialogueCharCount);
      depth = whole(folder.depth);
      changed.add(folder);
    }
  }
  refreshInPlace(row, changed);
}

function refreshInPlace(manuscriptRow, changedStructureRows) {
  const payload = state.payload;
  const content = contentElement();
  const overview = content.querySelector('.metrics-overview');
  if (!overview) {
    render();
    return;
  }
  const oldProgress = overview.querySelector('.metrics-progress');
  const progress = progressSection(payload);
  if (oldProgress && progress) oldProgress.replaceWith(progress);
  else if (oldProgress) oldProgress.remove();
  else if (progress) overview.querySelector('.metrics-header').after(progress);
  const oldSummary = overview.querySelector('.metrics-summary-table');
  if (oldSummary) oldSummary.replaceWith(summaryTable(payload));
  const note = overview.querySelector('.metrics-note');
  if (note) note.textContent = noteText(payload);

  const byNode = (root, nodeId) =>
    [...root.querySelectorAll('tr[data-node-id]')].find((tr) => tr.dataset.nodeId === String(nodeId));
  if (state.detailTab === 'manuscripts') {
    const table = content.querySelector('.metrics-manuscript-table');
    const tr = table && byNode(table, manuscriptRow.nodeId);
    if (tr) fillCells(tr, manuscriptCells(manuscriptRow));
  } else if (state.detailTab === 'daily') {
    const table = content.querySelector('.metrics-day-table');
    if (table) table.replaceWith(dayTable(payload));
  } else if (state.detailTab === 'structure') {
    const grid = content.querySelector('.metrics-ranking-grid');
    if (grid) grid.replaceWith(rankingGrid(payload));
    const table = content.querySelector('.metrics-structure-table');
    for (const row of changedStructureRows) {
      const tr = table && byNode(table, row.nodeId);
      if (tr) tr.replaceWith(structureRowElement(row));
    }
  }
  showStatus('');
}

// ---- messages ----

function readMessage(data) {
  let message = data;
  if (typeof data === 'string') {
    try {
      message = JSON.parse(data);
    } catch {
      throw new Error('invalid metrics message');
    }
  }
  if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.type !== 'string') {
    throw new Error('invalid metrics message');
  }
  return message;
}

function fontValue(name, fallback) {
  // A single family is quoted so that names with digits or symbols stay one family; a
  // list arrives as it is.
  return /[,"']/.test(name) ? name : `"${name}", ${fallback}`;
}

function applyFont(message) {
  const root = document.documentElement;
  const ui = typeof message.fontFamily === 'string' ? message.fontFamily.trim() : '';
  const fixed = typeof message.fixedFontFamily === 'string' ? message.fixedFontFamily.trim() : '';
  if (ui) root.style.setProperty('--ui-font', fontValue(ui, DEFAULT_UI_FONT));
  if (fixed) root.style.setProperty('--fixed-font', fontValue(fixed, DEFAULT_FIXED_FONT));
}

function handle(data) {
  try {
    const message = readMessage(data);
    switch (message.type) {
      case 'ui:theme':
        document.documentElement.dataset.uiTheme = THEMES.includes(message.themeKind) ? message.themeKind : 'light';
        break;
      case 'ui:font':
        applyFont(message);
        break;
      case 'metrics:update':
        state.payload = message;
        render();
        break;
      case 'metrics:manuscript-updated':
        mergeManuscriptUpdate(message);
        break;
      case 'metrics:empty':
        state.payload = null;
        render();
        showStatus(typeof message.message === 'string' && message.message !== '' ? message.message : EMPTY_STATUS);
        break;
      case 'clipboard:write-result':
        onClipboardResult(message);
        break;
      default:
        console.log('[metrics unknown message]', message);
    }
  } catch (error) {
    console.error(error);
    showStatus(String((error && error.message) || error));
  }
}

// ---- context menu and keys ----

function closeMenu() {
  if (state.menu) state.menu.remove();
  state.menu = null;
}

async function copySelection(text) {
  try {
    await writeClipboard(text);
  } catch {
    document.execCommand('copy');
  }
}

function openMenu(event) {
  event.preventDefault();
  closeMenu();
  const selected = String(window.getSelection() || '');
  const menu = element('div', 'metrics-menu');
  menu.setAttribute('role', 'menu');
  const copy = element('button', 'metrics-menu-item', 'コピー');
  copy.type = 'button';
  copy.setAttribute('role', 'menuitem');
  copy.disabled = selected === '';
  copy.addEventListener('click', () => {
    closeMenu();
    copySelection(selected);
  });
  menu.append(copy);
  document.body.append(menu);
  state.menu = menu;
  const rect = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(2, Math.min(event.clientX, window.innerWidth - rect.width - 2))}px`;
  menu.style.top = `${Math.max(2, Math.min(event.clientY, window.innerHeight - rect.height - 2))}px`;
}

document.addEventListener('contextmenu', openMenu, true);
document.addEventListener('pointerdown', (event) => {
  if (state.menu && !state.menu.contains(event.target)) closeMenu();
});
document.addEventListener(
  'keydown',
  (event) => {
    if (event.key === 'Escape') closeMenu();
    const key = event.key.toLowerCase();
    if (event.ctrlKey && !event.altKey && !event.metaKey && (key === 'f' || key === 'h')) {
      event.preventDefault();
      event.stopPropagation();
    }
  },
  true,
);

// ---- start ----

const bridge = webview();
if (bridge) bridge.addEventListener('message', (event) => handle(event.data));
showStatus(EMPTY_STATUS);
contentElement().hidden = true;
document.addEventListener('DOMContentLoaded', () => postToHost('ready'));

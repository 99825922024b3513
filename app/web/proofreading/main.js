// The proofreading page: what to check (the revision's whole manuscripts tree or the
// current node's subtree), whether dialogue lines are merged, the run, and the findings as
// a list of pages of 100; a click on a finding asks the native view to open it in the
// editor. Vault text reaches the page only as text.
import '../common/errors.js';

const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const PAGE_SIZE = 100;
const READY_STATUS = '校正を実行できます。';

function send(message) {
  const webview = window.chrome && window.chrome.webview;
  const text = typeof message === 'string' ? message : JSON.stringify(message);
  if (!webview) {
    console.log('[proofreading host]', text);
    return;
  }
  webview.postMessage(text);
}

const state = {
  rootNodeIndex: null,
  rootTitle: '',
  currentNodeIndex: null,
  currentTitle: '',
  currentInManuscriptsRoot: false,
  status: '校正対象を待っています。',
  statusKind: 'normal',
  diagnostics: [],
  diagnosticsPageIndex: 0,
  scannedNodeCount: 0,
  busy: false,
  options: { scope: 'manuscriptsRoot', mergeDialogueLines: true, removeDuplicateRuby: false },
};
const ui = {};
const numberFormat = new Intl.NumberFormat('ja-JP');

function present(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function radio(value, label, help) {
  const wrap = el('label', 'option');
  const input = el('input');
  input.type = 'radio';
  input.name = 'proofreading-scope';
  input.value = value;
  input.addEventListener('change', () => {
    readOptions();
    render();
  });
  const text = el('span', 'option-text');
  text.append(el('span', 'option-label', label), el('span', 'option-help', help));
  wrap.append(input, text);
  return { wrap, input };
}

function checkbox(label, help) {
  const wrap = el('label', 'option');
  const input = el('input');
  input.type = 'checkbox';
  input.addEventListener('change', readOptions);
  const text = el('span', 'option-text');
  text.append(el('span', 'option-label', label), el('span', 'option-help', help));
  wrap.append(input, text);
  return { wrap, input };
}

function pagerButton(text, action) {
  const button = el('button', 'pager-button', text);
  button.type = 'button';
  button.addEventListener('click', action);
  return button;
}

function build() {
  const shell = el('main', 'proofreading-shell');
  const header = el('header', 'proofreading-header');
  ui.runButton = el('button', 'primary-button', '校正実行');
  ui.runButton.type = 'button';
  ui.runButton.addEventListener('click', run);
  const heading = el('div', 'heading');
  ui.targetTitle = el('span', 'target-title');
  const target = el('p', 'target-line');
  target.append(el('span', 'target-label', '対象'), ui.targetTitle);
  heading.append(el('h1', '', '校正'), target);
  header.append(ui.runButton, heading);

  const options = el('section', 'options-panel');
  const scope = el('fieldset', 'scope-group');
  scope.append(el('legend', '', '校正対象'));
  const whole = radio('manuscriptsRoot', '原稿全体', '現在のリビジョンの原稿ルート以下をまとめて確認します。');
  const subtree = radio('currentSubtree', '現在のノード以下', '選択中の原稿ノードや原稿フォルダ以下だけを確認します。');
  ui.scopeWhole = whole.input;
  ui.scopeSubtree = subtree.input;
  ui.scopeWhole.checked = true;
  ui.scopeSubtree.disabled = true;
  scope.append(whole.wrap, subtree.wrap);
  const merge = checkbox('改行セリフ連結', 'セリフ途中の改行をひとまとまりとして扱います。');
  const ruby = checkbox('重複ルビ削除', '同一語の連続ルビ候補を検出対象にします。');
  ui.merge = merge.input;
  ui.merge.checked = true;
  ui.ruby = ruby.input;
  options.append(scope, merge.wrap, ruby.wrap);

  const summary = el('section', 'summary-panel');
  ui.status = el('p', 'status-line');
  ui.summary = el('p', 'summary-line');
  summary.append(ui.status, ui.summary);

  ui.results = el('section', 'result-area');
  ui.empty = el('p', 'empty-state', '校正を実行すると、閉じ括弧漏れなどの機械判定結果をここに表示します。');
  ui.list = el('div', 'result-list');
  ui.results.append(ui.empty, ui.list);

  ui.footer = el('footer', 'pager');
  ui.first = pagerButton('先頭', () => goToPage(0));
  ui.prev = pagerButton('前へ', () => goToPage(state.diagnosticsPageIndex - 1));
  ui.pageStatus = el('span', 'page-status');
  ui.next = pagerButton('次へ', () => goToPage(state.diagnosticsPageIndex + 1));
  ui.last = pagerButton('末尾', () => goToPage(pageCount() - 1));
  ui.footer.append(ui.first, ui.prev, ui.pageStatus, ui.next, ui.last);

  shell.append(header, options, summary, ui.results, ui.footer);
  document.getElementById('app').append(shell);
}

function readOptions() {
  if (ui.scopeSubtree.disabled && ui.scopeSubtree.checked) ui.scopeWhole.checked = true;
  state.options.scope = ui.scopeSubtree.checked ? 'currentSubtree' : 'manuscriptsRoot';
  state.options.mergeDialogueLines = ui.merge.checked;
  state.options.removeDuplicateRuby = ui.ruby.checked;
}

function targetNodeIndex() {
  if (state.options.scope === 'manuscriptsRoot') return present(state.rootNodeIndex) ? state.rootNodeIndex : null;
  return state.currentInManuscriptsRoot && present(state.currentNodeIndex) ? state.currentNodeIndex : null;
}

function targetTitle() {
  if (!present(state.rootNodeIndex)) return '未選択';
  if (state.options.scope === 'currentSubtree') {
    if (present(state.currentNodeIndex) && state.currentInManuscriptsRoot) return `${state.currentTitle || '(無題)'}（現在のノード以下）`;
    return '現在のノードは原稿本文ツリーの外です';
  }
  return `${state.rootTitle || '(無題)'}（原稿全体）`;
}

function pageCount() {
  return Math.max(1, Math.ceil(state.diagnostics.length / PAGE_SIZE));
}

function goToPage(index) {
  const target = Math.min(pageCount() - 1, Math.max(0, index));
  if (target === state.diagnosticsPageIndex) return;
  state.diagnosticsPageIndex = target;
  renderResults();
  ui.results.scrollTop = 0;
}

function lineLabel(d) {
  if (!present(d.line) || d.line <= 0) return '';
  if (present(d.endLine) && d.endLine > d.line) return `${d.line}-${d.endLine}行目`;
  return `${d.line}行目`;
}

function pathText(d) {
  if (Array.isArray(d.pathSegments)) return d.pathSegments.filter((s) => typeof s === 'string' && s).join(' / ');
  return typeof d.path === 'string' ? d.path : '';
}

function openDiagnostic(d) {
  const line = present(d.line) ? d.line : 1;
  send({
    type: 'proofreading:open-diagnostic',
    nodeIndex: present(d.nodeIndex) ? d.nodeIndex : targetNodeIndex(),
    line,
    endLine: present(d.endLine) ? d.endLine : line,
    focusLine: d.focusLine,
    focusColumn: d.focusColumn,
    focusEndLine: d.focusEndLine,
    focusEndColumn: d.focusEndColumn,
    diagnosticType: typeof d.type === 'string' ? d.type : '',
  });
}

function renderResults() {
  const total = state.diagnostics.length;
  const start = state.diagnosticsPageIndex * PAGE_SIZE;
  const shown = state.diagnostics.slice(start, start + PAGE_SIZE);
  ui.list.replaceChildren();
  for (const d of shown) {
    const item = el('button', 'diagnostic-item');
    item.type = 'button';
    const head = el('span', 'diagnostic-header');
    head.append(el('span', 'diagnostic-message', typeof d.message === 'string' && d.message ? d.message : '校正メッセージ'),
      el('span', 'diagnostic-line', lineLabel(d)));
    const path = el('span', 'diagnostic-path', pathText(d));
    path.hidden = !path.textContent;
    const snippet = el('pre', 'diagnostic-snippet', typeof d.rawSnippet === 'string' ? d.rawSnippet : '');
    snippet.hidden = !snippet.textContent;
    item.append(head, path, snippet);
    item.addEventListener('click', () => openDiagnostic(d));
    ui.list.append(item);
  }
  ui.empty.hidden = total > 0;
  ui.footer.hidden = total <= PAGE_SIZE;
  const last = pageCount() - 1;
  ui.pageStatus.textContent = `${numberFormat.format(state.diagnosticsPageIndex + 1)} / ${numberFormat.format(pageCount())} ページ（${numberFormat.format(PAGE_SIZE)}件ずつ表示）`;
  ui.first.disabled = state.busy || state.diagnosticsPageIndex === 0;
  ui.prev.disabled = ui.first.disabled;
  ui.next.disabled = state.busy || state.diagnosticsPageIndex === last;
  ui.last.disabled = ui.next.disabled;
  if (total === 0) {
    ui.summary.textContent = state.scannedNodeCount > 0 ? `${numberFormat.format(state.scannedNodeCount)}件の本文ノードを確認しました。` : '';
  } else {
    let text = `${numberFormat.format(total)}件の候補があります。`;
    if (total > PAGE_SIZE) text += ` ${numberFormat.format(start + 1)}-${numberFormat.format(start + shown.length)}件目を表示中。`;
    ui.summary.textContent = text;
  }
}

function render() {
  ui.targetTitle.textContent = targetTitle();
  ui.runButton.disabled = state.busy || targetNodeIndex() === null;
  ui.status.textContent = state.status;
  ui.status.dataset.kind = state.statusKind;
  document.body.dataset.busy = state.busy ? 'true' : 'false';
  renderResults();
}

function setStatus(text, kind) {
  state.status = text;
  state.statusKind = kind;
}

function clearResults() {
  state.diagnostics = [];
  state.diagnosticsPageIndex = 0;
  state.scannedNodeCount = 0;
}

function run() {
  readOptions();
  const target = targetNodeIndex();
  if (!present(state.rootNodeIndex) || target === null) {
    setStatus('校正対象のノードが選択されていません。', 'error');
    render();
    return;
  }
  setStatus('校正しています...', 'progress');
  state.busy = true;
  render();
  send({
    type: 'proofreading:run',
    rootNodeIndex: state.rootNodeIndex,
    currentNodeIndex: state.currentNodeIndex,
    targetNodeIndex: target,
    scope: state.options.scope,
    options: { ...state.options },
  });
}

function onContext(m) {
  const root = present(m.rootNodeIndex) ? m.rootNodeIndex : null;
  const changed = root !== state.rootNodeIndex;
  state.rootNodeIndex = root;
  state.rootTitle = typeof m.rootTitle === 'string' ? m.rootTitle : '';
  state.currentNodeIndex = present(m.currentNodeIndex) ? m.currentNodeIndex : null;
  state.currentTitle = typeof m.currentTitle === 'string' ? m.currentTitle : '';
  state.currentInManuscriptsRoot = m.currentInManuscriptsRoot === true;
  ui.scopeSubtree.disabled = !state.currentInManuscriptsRoot;
  if (changed) {
    clearResults();
    state.status = READY_STATUS;
  } else if (state.diagnostics.length === 0) {
    state.status = READY_STATUS;
  }
  state.statusKind = 'normal';
  state.busy = false;
  render();
}

function onEmpty(m) {
  state.rootNodeIndex = null;
  state.rootTitle = '';
  state.currentNodeIndex = null;
  state.currentTitle = '';
  state.currentInManuscriptsRoot = false;
  ui.scopeSubtree.disabled = true;
  ui.scopeWhole.checked = true;
  readOptions();
  setStatus(typeof m.message === 'string' && m.message ? m.message : '校正対象がありません。', 'normal');
  clearResults();
  state.busy = false;
  render();
}

function onUpdate(m) {
  if (Number(m.rootNodeIndex) !== state.rootNodeIndex) return;
  state.diagnostics = Array.isArray(m.diagnostics) ? m.diagnostics.filter((d) => d && typeof d === 'object') : [];
  state.diagnosticsPageIndex = 0;
  state.scannedNodeCount = present(m.scannedNodeCount) ? m.scannedNodeCount : 0;
  if (typeof m.message === 'string' && m.message) setStatus(m.message, 'normal');
  else if (state.diagnostics.length === 0) setStatus('機械判定で検出された候補はありません。', 'normal');
  else setStatus('校正候補を表示しています。', 'warning');
  state.busy = false;
  render();
  ui.results.scrollTop = 0;
}

function onError(m) {
  setStatus(typeof m.message === 'string' && m.message ? m.message : '校正処理に失敗しました。', 'error');
  state.busy = false;
  render();
}

function onHostMessage(event) {
  let message;
  try {
    message = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
    if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.type !== 'string') {
      throw new Error('invalid proofreading host message');
    }
  } catch (error) {
    console.error('invalid proofreading host message', error);
    state.busy = false;
    setStatus('校正メッセージを読み込めませんでした。', 'error');
    render();
    return;
  }
  switch (message.type) {
    case 'ui:theme':
      document.documentElement.dataset.uiTheme = THEMES.includes(message.themeKind) ? message.themeKind : 'light';
      break;
    case 'ui:font': {
      const uiFont = typeof message.fontFamily === 'string' ? message.fontFamily.trim() : '';
      const fixed = typeof message.fixedFontFamily === 'string' ? message.fixedFontFamily.trim() : '';
      if (uiFont) document.documentElement.style.setProperty('--ui-font', uiFont);
      if (fixed) document.documentElement.style.setProperty('--fixed-font', fixed);
      break;
    }
    case 'proofreading:context': onContext(message); break;
    case 'proofreading:empty': onEmpty(message); break;
    case 'proofreading:update': onUpdate(message); break;
    case 'proofreading:error': onError(message); break;
    default: console.log('[proofreading] unknown host message', message.type); break;
  }
}

build();
render();
document.documentElement.dataset.uiTheme = 'light';
const webview = window.chrome && window.chrome.webview;
if (webview) webview.addEventListener('message', onHostMessage);
send('ready');

// The full-text search page: the form (scope, kind, mode, query or character count), one
// request per page of 100 rows, the rows with their path and a snippet whose hits are
// marked, paging with the cursors the host returned, and one status line for every state.
// The host keeps no search state: the page owns the search id, the page index and the
// cursors. Vault text reaches the page as text only.
import '../common/errors.js';

const PAGE_SIZE = 100;
const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const SCOPES = ['revision', 'work', 'all', 'trash'];
const KINDS = ['all', 'ledger', 'link', 'manuscript', 'note'];
const MODES = ['body', 'title', 'charCount'];
const OPERATORS = ['atLeast', 'atMost', 'equal'];

const $ = (id) => document.getElementById(id);
const form = $('search-form');
const scopeSelect = $('scope-select');
const kindSelect = $('kind-select');
const modeSelect = $('mode-select');
const queryInput = $('query-input');
const countControls = $('char-count-controls');
const operatorSelect = $('char-count-operator');
const countInput = $('char-count-input');
const searchButton = $('search-button');
const cancelButton = $('cancel-button');
const statusLine = $('status-line');
const emptyState = $('empty-state');
const resultList = $('result-list');
const prevButton = $('prev-page-button');
const nextButton = $('next-page-button');
const countLine = $('count-line');

const state = {
  query: '',
  searchId: '',
  busy: false,
  exhausted: true,
  received: 0,
  pageIndex: 0,
  pageCursors: [{ afterRowId: 0 }],
  results: [],
  activeResultIndex: -1,
  scope: 'revision',
  kindFilter: 'all',
  mode: 'body',
  charCountOperator: 'atLeast',
  charCount: 0,
};
window.kolvaSearchState = state;

function send(message) {
  const text = JSON.stringify(message);
  const webview = window.chrome && window.chrome.webview;
  if (!webview) {
    console.log('[search host]', text);
    return;
  }
  webview.postMessage(text);
}

function setStatus(text, kind) {
  statusLine.textContent = text;
  statusLine.classList.toggle('is-progress', kind === 'progress');
  statusLine.classList.toggle('is-error', kind === 'error');
}

function pick(value, allowed, fallback) {
  return allowed.includes(value) ? value : fallback;
}

function readCount() {
  const text = countInput.value.trim();
  if (text === '') return null;
  const value = Number(text);
  return Number.isSafeInteger(value) && value >= 0 ? value : null;
}

function readForm() {
  return {
    scope: pick(scopeSelect.value, SCOPES, 'revision'),
    kindFilter: pick(kindSelect.value, KINDS, 'all'),
    mode: pick(modeSelect.value, MODES, 'body'),
    charCountOperator: pick(operatorSelect.value, OPERATORS, 'atLeast'),
    charCount: readCount(),
    query: queryInput.value.trim(),
  };
}

function updateModeControls() {
  const countMode = modeSelect.value === 'charCount';
  queryInput.hidden = countMode;
  queryInput.disabled = countMode || state.busy;
  countControls.hidden = !countMode;
  operatorSelect.disabled = !countMode || state.busy;
  countInput.disabled = !countMode || state.busy;
  queryInput.placeholder = modeSelect.value === 'title' ? 'タイトルを検索' : '本文を検索';
}

function updatePageButtons() {
  const hasSearch = state.searchId !== '';
  prevButton.hidden = !hasSearch || state.pageIndex === 0;
  nextButton.hidden = !hasSearch || state.exhausted;
  prevButton.disabled = state.busy;
  nextButton.disabled = state.busy;
}

function setBusy(busy) {
  state.busy = busy;
  document.body.dataset.busy = busy ? 'true' : 'false';
  searchButton.disabled = busy;
  for (const control of [scopeSelect, kindSelect, modeSelect, queryInput, operatorSelect, countInput]) control.disabled = busy;
  cancelButton.hidden = !busy;
  updateModeControls();
  updatePageButtons();
}

function statusHint() {
  if (modeSelect.value === 'charCount') {
    setStatus(readCount() === null ? '文字数を入力してください。' : '検索できます。');
  } else {
    setStatus(queryInput.value.trim() !== '' ? '検索できます。' : '検索語を入力してください。');
  }
}

function updateCountLine() {
  if (state.received === 0) {
    countLine.textContent = '';
    return;
  }
  const first = state.pageIndex * PAGE_SIZE + 1;
  const last = state.pageIndex * PAGE_SIZE + state.received;
  countLine.textContent = `${first}-${last} 件目`;
}

function resetSearch() {
  state.searchId = '';
  state.pageCursors = [{ afterRowId: 0 }];
}

function clearResults() {
  resultList.replaceChildren();
  state.results = [];
  state.received = 0;
  state.exhausted = true;
  state.activeResultIndex = -1;
  emptyState.hidden = false;
  updateCountLine();
  updatePageButtons();
}

function newSearchId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return `${Date.now()}-${Math.random()}`;
}

function focusCondition() {
  const target = modeSelect.value === 'charCount' ? countInput : queryInput;
  target.focus();
  if (typeof target.select === 'function') target.select();
}

function runPage(n) {
  const params = state.searchId !== ''
    ? { scope: state.scope, kindFilter: state.kindFilter, mode: state.mode, charCountOperator: state.charCountOperator,
        charCount: state.charCount, query: state.query }
    : readForm();
  if (params.mode === 'charCount' && (params.charCount === null || params.charCount === undefined)) {
    clearResults();
    setStatus('文字数を入力してください。');
    countInput.focus();
    return;
  }
  if (params.mode !== 'charCount' && params.query === '') {
    clearResults();
    setStatus('検索語を入力してください。');
    queryInput.focus();
    return;
  }
  state.scope = params.scope;
  state.kindFilter = params.kindFilter;
  state.mode = params.mode;
  state.charCountOperator = params.charCountOperator;
  state.charCount = params.charCount ?? 0;
  state.query = params.mode === 'charCount' ? '' : params.query;
  if (state.searchId === '') state.searchId = newSearchId();
  state.pageIndex = Math.max(0, n);
  const stored = state.pageCursors[state.pageIndex];
  const cursor = stored && Number.isFinite(stored.afterRowId) ? stored.afterRowId : 0;
  clearResults();
  setBusy(true);
  setStatus(state.pageIndex === 0 ? '検索しています...' : `${state.pageIndex + 1}ページ目を読み込んでいます...`, 'progress');
  send({
    type: 'search:request',
    searchId: state.searchId,
    query: state.query,
    scope: state.scope,
    kindFilter: state.kindFilter,
    mode: state.mode,
    charCountOperator: state.charCountOperator,
    charCount: state.charCount,
    offset: state.pageIndex * PAGE_SIZE,
    cursor: { afterRowId: cursor },
    afterRowId: cursor,
    limit: PAGE_SIZE,
  });
}

function makeRow(result, index) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'result-item';
  const nodeId = typeof result.nodeId === 'string' ? result.nodeId : '';
  button.dataset.nodeId = nodeId;
  button.dataset.index = String(index);

  const title = document.createElement('span');
  title.className = 'result-title';
  title.textContent = typeof result.title === 'string' && result.title !== '' ? result.title : '(無題)';
  const path = document.createElement('span');
  path.className = 'result-path';
  path.textContent = typeof result.path === 'string' ? result.path : '';
  path.hidden = path.textContent === '';
  const snippet = document.createElement('span');
  snippet.className = 'result-snippet';
  const fragments = Array.isArray(result.fragments) ? result.fragments : [];
  if (fragments.length > 0) {
    for (const fragment of fragments) {
      if (!fragment || typeof fragment.text !== 'string' || fragment.text === '') continue;
      const part = document.createElement(fragment.hit ? 'mark' : 'span');
      part.textContent = fragment.text;
      snippet.append(part);
    }
  } else {
    snippet.textContent = typeof result.snippet === 'string' ? result.snippet : '';
  }
  button.append(title, path, snippet);
  button.addEventListener('click', () => {
    for (const other of resultList.querySelectorAll('.result-item')) {
      other.classList.remove('is-active');
      other.removeAttribute('aria-current');
    }
    button.classList.add('is-active');
    button.setAttribute('aria-current', 'true');
    state.activeResultIndex = index;
    send({
      type: 'search:open-result',
      searchId: state.searchId,
      nodeId,
      query: state.mode === 'body' ? state.query : '',
      index,
    });
  });
  const item = document.createElement('li');
  item.append(button);
  return item;
}

function showAnswer(message, append) {
  if (typeof message.searchId === 'string' && message.searchId !== '' && message.searchId !== state.searchId) return;
  if (!append) {
    resultList.replaceChildren();
    state.results = [];
  }
  if (typeof message.searchId === 'string' && message.searchId !== '') state.searchId = message.searchId;
  state.exhausted = Boolean(message.exhausted);
  const cursor = message.cursor && typeof message.cursor === 'object' ? message.cursor : { afterRowId: message.nextAfterRowId };
  if (Number.isFinite(cursor.afterRowId) && cursor.afterRowId > 0) {
    state.pageCursors[state.pageIndex + 1] = { afterRowId: cursor.afterRowId };
  }
  const rows = Array.isArray(message.results) ? message.results : [];
  for (const result of rows) {
    const index = state.results.length;
    state.results.push(result);
    resultList.append(makeRow(result, index));
  }
  emptyState.hidden = state.results.length > 0;
  state.received = state.results.length;
  updateCountLine();
  setBusy(false);
  if (state.results.length === 0) setStatus('一致する結果はありません。');
  else if (state.exhausted) setStatus('検索が完了しました。');
  else setStatus('検索結果を表示しています。');
}

function concernsCurrent(message) {
  return typeof message.searchId !== 'string' || message.searchId === '' || message.searchId === state.searchId;
}

function focusQuery(message) {
  const query = typeof message.query === 'string' ? message.query.replace(/[\r\n\t]+/g, ' ').trim() : '';
  let scopeChanged = false;
  if (SCOPES.includes(message.scope)) {
    scopeChanged = scopeSelect.value !== message.scope || state.scope !== message.scope;
    scopeSelect.value = message.scope;
    state.scope = message.scope;
  }
  if (query !== '') {
    modeSelect.value = 'body';
    state.mode = 'body';
    updateModeControls();
    queryInput.value = query;
    resetSearch();
    state.query = query;
    clearResults();
    setStatus('検索できます。');
  } else if (scopeChanged) {
    resetSearch();
    clearResults();
    statusHint();
  }
  focusCondition();
  requestAnimationFrame(focusCondition);
  setTimeout(focusCondition, 0);
}

function handleHostMessage(data) {
  let message;
  try {
    message = typeof data === 'string' ? JSON.parse(data) : data;
    if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.type !== 'string') {
      throw new Error('invalid search host message');
    }
  } catch (error) {
    console.error(error);
    setBusy(false);
    setStatus('検索メッセージを読み込めませんでした。', 'error');
    return;
  }
  switch (message.type) {
    case 'ui:theme':
      document.documentElement.dataset.uiTheme = pick(message.themeKind, THEMES, 'light');
      break;
    case 'search:results':
      showAnswer(message, false);
      break;
    case 'search:append':
      showAnswer(message, true);
      break;
    case 'search:cancelled':
      if (!concernsCurrent(message)) break;
      setBusy(false);
      state.exhausted = true;
      setStatus('検索を停止しました。');
      updateCountLine();
      updatePageButtons();
      break;
    case 'search:error':
      if (!concernsCurrent(message)) break;
      setBusy(false);
      setStatus(typeof message.text === 'string' ? message.text : '検索に失敗しました。', 'error');
      updateCountLine();
      break;
    case 'search:focus-query':
      focusQuery(message);
      break;
    default:
      console.log('unhandled search host message', message.type);
  }
}

// ---- context menu ----

let menu = null;

function closeMenu() {
  if (menu) {
    menu.remove();
    menu = null;
  }
}

async function copySelection() {
  const text = String(window.getSelection() || '');
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    document.execCommand('copy');
  }
}

function openMenu(x, y) {
  closeMenu();
  menu = document.createElement('div');
  menu.className = 'context-menu';
  const item = document.createElement('button');
  item.type = 'button';
  item.className = 'context-menu-item';
  item.textContent = 'コピー';
  item.disabled = String(window.getSelection() || '') === '';
  item.addEventListener('click', () => {
    copySelection();
    closeMenu();
  });
  menu.append(item);
  menu.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    event.stopPropagation();
  });
  document.body.append(menu);
  const rect = menu.getBoundingClientRect();
  const left = Math.max(0, Math.min(x, window.innerWidth - rect.width - 2));
  const top = Math.max(0, Math.min(y, window.innerHeight - rect.height - 2));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

// ---- listeners ----

function whenIdle(fn) {
  return (event) => {
    if (state.busy) return;
    fn(event);
  };
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  if (state.busy) return;
  resetSearch();
  runPage(0);
});
prevButton.addEventListener('click', () => {
  if (!state.busy && state.pageIndex > 0 && state.searchId !== '') runPage(state.pageIndex - 1);
});
nextButton.addEventListener('click', () => {
  if (!state.busy && !state.exhausted && state.searchId !== '') runPage(state.pageIndex + 1);
});
cancelButton.addEventListener('click', () => {
  if (state.busy && state.searchId !== '') send({ type: 'search:cancel', searchId: state.searchId });
});
scopeSelect.addEventListener('change', whenIdle(() => {
  resetSearch();
  state.scope = pick(scopeSelect.value, SCOPES, 'revision');
  clearResults();
  statusHint();
}));
const conditionChanged = whenIdle(() => {
  resetSearch();
  state.kindFilter = pick(kindSelect.value, KINDS, 'all');
  state.charCountOperator = pick(operatorSelect.value, OPERATORS, 'atLeast');
  clearResults();
  statusHint();
});
kindSelect.addEventListener('change', conditionChanged);
operatorSelect.addEventListener('change', conditionChanged);
countInput.addEventListener('input', conditionChanged);
modeSelect.addEventListener('change', whenIdle(() => {
  resetSearch();
  state.mode = pick(modeSelect.value, MODES, 'body');
  updateModeControls();
  clearResults();
  statusHint();
  focusCondition();
}));
queryInput.addEventListener('input', whenIdle(() => statusHint()));
queryInput.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  queryInput.value = '';
  clearResults();
  setStatus('検索語を入力してください。');
});
window.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') closeMenu();
  const key = event.key.toLowerCase();
  if (event.ctrlKey && !event.altKey && !event.metaKey && (key === 'f' || key === 'h')) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}, true);
window.addEventListener('contextmenu', (event) => {
  event.preventDefault();
  if (menu && menu.contains(event.target)) return;
  openMenu(event.clientX, event.clientY);
}, true);
window.addEventListener('pointerdown', (event) => {
  if (menu && !menu.contains(event.target)) closeMenu();
}, true);

// ---- start ----

updateModeControls();
clearResults();
const webview = window.chrome && window.chrome.webview;
if (webview) webview.addEventListener('message', (event) => handleHostMessage(event.data));
send({ type: 'ready' });

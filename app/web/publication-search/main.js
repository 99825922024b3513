// The publication search page: the form, one request per page of 100 registrations, cards
// of what was found, and paging. The page owns the search id and the offset; answers for
// another search id are dropped. Vault text is set as text only.
import '../common/errors.js';
import { applyFontMessage, applyThemeMessage, el, formatNumber, onMessage, send, ticksToText } from '../common/posting.js';

const LIMIT = 100;
const STATE_LABELS = { scheduled: '公開予定', serializing: '連載中', completed: '完結', unfinished: '未完' };
const $ = (id) => document.getElementById(id);
const form = $('search-form');
const siteSelect = $('site-select');
const fuzzyInput = $('fuzzy-input');
const nameInput = $('name-input');
const tagsInput = $('tags-input');
const stateSelect = $('state-select');
const minInput = $('min-input');
const maxInput = $('max-input');
const statusLine = $('status-line');
const emptyState = $('empty-state');
const resultList = $('result-list');
const prevButton = $('prev-button');
const nextButton = $('next-button');
const countLine = $('count-line');

const state = { searchId: '', offset: 0, limit: LIMIT, total: 0, shown: 0, busy: false, searched: false };
window.kolvaPublicationSearchState = state;

function newSearchId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return `${Date.now()}-${Math.random()}`;
}

function readCount(input) {
  const text = input.value.trim();
  if (!text) return null;
  const n = Number(text);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

function readTags() {
  const out = [];
  for (const part of tagsInput.value.split(/[\n,]/)) {
    const tag = part.trim();
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

function setStatus(text, isError) {
  statusLine.textContent = text;
  statusLine.classList.toggle('error', Boolean(isError));
  statusLine.classList.toggle('status', !isError);
}

function setBusy(busy) {
  state.busy = busy;
  document.body.dataset.busy = busy ? 'true' : 'false';
  for (const control of form.elements) control.disabled = busy;
  prevButton.disabled = busy;
  nextButton.disabled = busy;
}

function updatePaging() {
  prevButton.hidden = !state.searched || state.offset <= 0;
  nextButton.hidden = !state.searched || state.offset + state.shown >= state.total;
}

function search(offset, keepId) {
  if (!keepId) state.searchId = newSearchId();
  state.offset = offset;
  state.searched = true;
  resultList.replaceChildren();
  countLine.textContent = '';
  emptyState.hidden = false;
  setBusy(true);
  setStatus('検索しています...');
  send({
    type: 'publication-search:request', searchId: state.searchId, postingSiteNodeId: siteSelect.value,
    fuzzyQuery: fuzzyInput.value.trim(), nameQuery: nameInput.value.trim(), tags: readTags(),
    publicationState: stateSelect.value, minCharCount: readCount(minInput), maxCharCount: readCount(maxInput),
    offset, limit: LIMIT,
  });
}

function card(item) {
  const tags = Array.isArray(item.tags) ? item.tags : [];
  const button = (label, onclick, disabled) => el('button', { type: 'button', text: label, disabled, onclick });
  return el('article', { className: 'result-card' }, [
    el('div', { className: 'row' }, [
      el('span', { className: 'title', text: item.publishedDisplayName || '名称未設定' }),
      el('span', { className: 'chip accent', text: STATE_LABELS[item.publicationState] || '状態未設定' }),
    ]),
    el('div', { className: 'row' }, [
      el('span', { className: 'chip', text: item.postingSiteDisplayName || '投稿サイト未設定' }),
      el('span', { className: 'chip', text: item.revisionDisplayName || 'リンク先未設定' }),
      el('span', { className: 'chip', text: `${formatNumber(item.manuscriptCount)} 話` }),
      el('span', { className: 'chip', text: `${formatNumber(item.charCount)} 字` }),
      el('span', { className: 'chip', text: `初公開 ${ticksToText(item.firstPublishedAt, '未設定')}` }),
    ]),
    el('p', { className: 'synopsis', text: item.synopsis || 'あらすじ未設定' }),
    el('div', { className: 'tags row' }, tags.length ? tags.map((t) => el('span', { className: 'chip', text: t })) : [el('span', { className: 'muted', text: 'タグなし' })]),
    el('div', { className: 'row' }, [
      button('開く', () => send({ type: 'publication-search:open-node', nodeId: item.publishedRevisionNodeId }), !item.publishedRevisionNodeId),
      button('管理URL', () => send({ type: 'publication-search:open-url', postingSiteNodeId: item.postingSiteNodeId || '', url: item.managementUrl }), !item.managementUrl),
      button('閲覧URL', () => send({ type: 'publication-search:open-url', postingSiteNodeId: item.postingSiteNodeId || '', url: item.readerUrl }), !item.readerUrl),
    ]),
  ]);
}

function onResults(message) {
  if (message.searchId !== state.searchId) return;
  const items = Array.isArray(message.items) ? message.items : [];
  state.total = typeof message.totalCount === 'number' ? message.totalCount : items.length;
  if (typeof message.offset === 'number') state.offset = message.offset;
  if (typeof message.limit === 'number') state.limit = message.limit;
  state.shown = items.length;
  resultList.replaceChildren(...items.map(card));
  emptyState.hidden = items.length > 0;
  setBusy(false);
  setStatus(items.length ? '検索しました。' : '該当する登録作品はありません。');
  countLine.textContent = items.length
    ? `${formatNumber(state.offset + 1)}-${formatNumber(state.offset + items.length)} / ${formatNumber(state.total)} 件`
    : '';
  updatePaging();
}

function onOptions(message) {
  const selected = siteSelect.value;
  const sites = Array.isArray(message.postingSites) ? message.postingSites : [];
  siteSelect.replaceChildren(el('option', { value: '', text: '全投稿サイト' }),
    ...sites.map((s) => el('option', { value: s.nodeId, text: s.displayName || '名称未設定' })));
  siteSelect.value = sites.some((s) => s.nodeId === selected) ? selected : '';
}

// The vault closed: its sites, the query typed for it and what was found go.
function reset() {
  state.searchId = '';
  Object.assign(state, { offset: 0, limit: LIMIT, total: 0, shown: 0, searched: false });
  form.reset();
  siteSelect.replaceChildren(el('option', { value: '', text: '全投稿サイト' }));
  resultList.replaceChildren();
  countLine.textContent = '';
  emptyState.hidden = false;
  setBusy(false);
  setStatus('');
  updatePaging();
}

function focusQuery() {
  const focus = () => {
    fuzzyInput.focus();
    fuzzyInput.select();
  };
  focus();
  requestAnimationFrame(focus);
  setTimeout(focus, 0);
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  if (!state.busy) search(0, false);
});
prevButton.addEventListener('click', () => {
  if (!state.busy && state.offset > 0) search(Math.max(0, state.offset - state.limit), true);
});
nextButton.addEventListener('click', () => {
  if (!state.busy && state.offset + state.shown < state.total) search(state.offset + state.limit, true);
});
document.addEventListener('keydown', (event) => {
  const target = event.target;
  if (event.key === 'Escape' && target && target.tagName === 'INPUT') {
    target.value = '';
    return;
  }
  if (event.ctrlKey && !event.altKey && !event.metaKey && (event.key === 'f' || event.key === 'F' || event.key === 'h' || event.key === 'H')) {
    event.preventDefault();
    event.stopPropagation();
  }
});

onMessage((message) => {
  switch (message.type) {
    case 'publication-search:options':
      onOptions(message);
      break;
    case 'publication-search:focus-query':
      focusQuery();
      break;
    case 'publication-search:reset':
      reset();
      break;
    case 'publication-search:results':
      onResults(message);
      break;
    case 'publication-search:error':
      if (message.searchId && message.searchId !== state.searchId) return;
      setBusy(false);
      setStatus(message.message || '検索に失敗しました。', true);
      break;
    case 'ui:theme':
      applyThemeMessage(message);
      break;
    case 'ui:font':
      applyFontMessage(message);
      break;
    default:
      break;
  }
});

send({ type: 'ready' });

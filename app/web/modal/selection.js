// The selection dialogs: register a word in a dictionary, link a universe into a revision,
// choose the revision of a published manuscript. Names come from the vault and reach the
// page as text only.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames } from './framework.js';

function showError(kind, text) {
  byId(`${kind}-error`).textContent = typeof text === 'string' ? text : '';
}

function isIndex(value) {
  return Number.isInteger(value) && value >= 0;
}

function option(value, text) {
  const element = document.createElement('option');
  element.value = String(value);
  element.textContent = text;
  return element;
}

// --- register-word --------------------------------------------------------------------
let registerToken = 0;

function renderRegisterWord(message) {
  registerToken = Number(message.token) || 0;
  showError('register-word', '');
  const select = byId('register-word-dictionary');
  select.replaceChildren();
  const dictionaries = Array.isArray(message.dictionaries) ? message.dictionaries : [];
  for (const entry of dictionaries) {
    if (!entry || !isIndex(entry.index) || typeof entry.label !== 'string' || entry.label === '') continue;
    select.append(option(entry.index, entry.label));
  }
  const initialWord = typeof message.initialWord === 'string' ? message.initialWord : '';
  byId('register-word-word').value = initialWord;
  byId('register-word-yomi').value = '';
  byId('register-word-memo').value = '';
  byId('register-word-panel').hidden = false;
  afterTwoFrames(() => {
    const field = byId(initialWord !== '' ? 'register-word-yomi' : 'register-word-word');
    field.focus();
    field.select();
  });
}

function submitRegisterWord(event) {
  if (event) event.preventDefault();
  const select = byId('register-word-dictionary');
  const dictionaryIndex = select.value === '' ? NaN : Number(select.value);
  if (!Number.isInteger(dictionaryIndex)) {
    showError('register-word', '登録先辞書を選択してください');
    return;
  }
  const word = byId('register-word-word').value.trim();
  const yomi = byId('register-word-yomi').value.trim();
  const memo = byId('register-word-memo').value.trim();
  if (word === '') {
    showError('register-word', '登録単語を入力してください');
    byId('register-word-word').focus();
    return;
  }
  if (yomi === '') {
    showError('register-word', '読みを入力してください');
    byId('register-word-yomi').focus();
    return;
  }
  showError('register-word', '');
  sendToHost({
    type: 'modal:register-word:submit',
    token: registerToken,
    payload: { dictionaryIndex, word, yomi, memo },
  });
}

function cancelRegisterWord() {
  sendToHost({ type: 'modal:register-word:cancel', token: registerToken });
}

// --- choose-linked-universe -----------------------------------------------------------
let universeToken = 0;

function renderLinkedUniverse(message) {
  universeToken = Number(message.token) || 0;
  showError('choose-linked-universe', '');
  const entries = (Array.isArray(message.universes) ? message.universes : []).filter(
    (entry) => entry && isIndex(entry.index) && typeof entry.label === 'string' && entry.label !== '',
  );
  const select = byId('choose-linked-universe-select');
  select.replaceChildren();
  for (const entry of entries) {
    const disabled = entry.disabled === true;
    const reason = typeof entry.reason === 'string' ? entry.reason : '';
    const element = option(entry.index, disabled && reason !== '' ? `${entry.label}（${reason}）` : entry.label);
    element.disabled = disabled;
    select.append(element);
  }
  const firstEnabled = entries.find((entry) => entry.disabled !== true);
  select.disabled = entries.length === 0;
  byId('choose-linked-universe-submit').disabled = !firstEnabled;
  if (firstEnabled) select.value = String(firstEnabled.index);
  else if (entries.length > 0) select.value = String(entries[0].index);
  if (entries.length === 0) showError('choose-linked-universe', '選択できる世界観がありません');
  byId('choose-linked-universe-panel').hidden = false;
  afterTwoFrames(() => select.focus());
}

function submitLinkedUniverse(event) {
  if (event) event.preventDefault();
  const select = byId('choose-linked-universe-select');
  const universeIndex = select.value === '' ? NaN : Number(select.value);
  if (!Number.isInteger(universeIndex)) {
    showError('choose-linked-universe', '世界観を選択してください');
    select.focus();
    return;
  }
  sendToHost({ type: 'modal:choose-linked-universe:submit', token: universeToken, payload: { universeIndex } });
}

function cancelLinkedUniverse() {
  sendToHost({ type: 'modal:choose-linked-universe:cancel', token: universeToken });
}

// --- choose-published-revision --------------------------------------------------------
let revisionToken = 0;
let revisionChoice = null;

function count(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return '0';
  return Math.max(0, Math.floor(number)).toLocaleString();
}

function markSelected() {
  for (const row of byId('choose-published-revision-list').querySelectorAll('.revision-option')) {
    const input = row.querySelector('input');
    row.classList.toggle('is-selected', input.checked);
  }
}

function renderPublishedRevision(message) {
  revisionToken = Number(message.token) || 0;
  revisionChoice = null;
  showError('choose-published-revision', '');
  const replace = message.mode === 'replace';
  byId('choose-published-revision-title').textContent = replace ? '公開対象リビジョンを変更' : '公開原稿を追加';
  byId('choose-published-revision-help').textContent = replace
    ? '公開タイトルや投稿サイト登録はそのまま維持し、参照するリビジョンだけを変更します。'
    : '公開原稿として登録するリビジョンを選択してください。公開原稿はリビジョン本文を複製せず、リンクとして参照します。';
  const submit = byId('choose-published-revision-submit');
  submit.textContent = replace ? '変更' : '追加';
  const list = byId('choose-published-revision-list');
  list.replaceChildren();
  const revisions = (Array.isArray(message.revisions) ? message.revisions : []).filter(
    (entry) => entry && isIndex(entry.revisionIndex),
  );
  const selected = isIndex(message.selectedRevisionIndex) ? message.selectedRevisionIndex : null;
  let checked = null;
  for (const revision of revisions) {
    const row = document.createElement('label');
    row.className = 'option-row revision-option';
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = 'published-revision';
    input.value = String(revision.revisionIndex);
    input.addEventListener('change', () => {
      revisionChoice = revision.revisionIndex;
      markSelected();
      showError('choose-published-revision', '');
    });
    const lines = document.createElement('span');
    lines.className = 'option-lines';
    const name = document.createElement('strong');
    name.textContent =
      typeof revision.displayName === 'string' && revision.displayName !== '' ? revision.displayName : '無題のリビジョン';
    const figures = document.createElement('small');
    figures.textContent = `${count(revision.manuscriptCount)}話 / ${count(revision.charCount)}字`;
    lines.append(name, figures);
    row.append(input, lines);
    list.append(row);
    if (selected !== null && revision.revisionIndex === selected) checked = input;
  }
  if (!checked) checked = list.querySelector('input');
  if (checked) {
    checked.checked = true;
    revisionChoice = Number(checked.value);
  }
  markSelected();
  if (revisions.length === 0) {
    showError('choose-published-revision', replace ? '変更できるリビジョンがありません。' : '公開できるリビジョンがありません。');
  }
  submit.disabled = revisions.length === 0;
  byId('choose-published-revision-panel').hidden = false;
  afterTwoFrames(() => (checked || byId('choose-published-revision-cancel')).focus());
}

function submitPublishedRevision(event) {
  if (event) event.preventDefault();
  if (!isIndex(revisionChoice)) {
    showError('choose-published-revision', '公開するリビジョンを選択してください。');
    return;
  }
  sendToHost({
    type: 'modal:choose-published-revision:submit',
    token: revisionToken,
    payload: { revisionIndex: revisionChoice },
  });
}

function cancelPublishedRevision() {
  sendToHost({ type: 'modal:choose-published-revision:cancel', token: revisionToken });
}

export function installSelectionKinds(messageHandlers) {
  registerKind('register-word', { panelId: 'register-word-panel', render: renderRegisterWord, escape: cancelRegisterWord });
  byId('register-word-form').addEventListener('submit', submitRegisterWord);
  byId('register-word-cancel').addEventListener('click', cancelRegisterWord);

  registerKind('choose-linked-universe', {
    panelId: 'choose-linked-universe-panel',
    render: renderLinkedUniverse,
    escape: cancelLinkedUniverse,
  });
  byId('choose-linked-universe-form').addEventListener('submit', submitLinkedUniverse);
  byId('choose-linked-universe-cancel').addEventListener('click', cancelLinkedUniverse);

  registerKind('choose-published-revision', {
    panelId: 'choose-published-revision-panel',
    render: renderPublishedRevision,
    escape: cancelPublishedRevision,
  });
  byId('choose-published-revision-form').addEventListener('submit', submitPublishedRevision);
  byId('choose-published-revision-cancel').addEventListener('click', cancelPublishedRevision);

  for (const kind of ['register-word', 'choose-linked-universe', 'choose-published-revision']) {
    messageHandlers.set(`modal:${kind}:error`, (message) => showError(kind, message.text));
  }
}

// The launcher page: the recent vaults, creating a vault or opening a folder as one, the
// start-up switch, and restoring a vault from a backup; a progress screen while the native
// side opens a vault or runs a vault job. Every text from outside reaches the page as text.
import '../common/errors.js';
import { sendToHost, onHostMessage, readHostMessage } from '../common/host.js';
import { formatElapsed, formatBytes, lastSegment, normalizeItem } from './format.js';

const state = {
  selectedFolder: '',
  mru: [],
  busy: false,
  pendingOpenFolderPick: false,
  // The name of a vault being created: it joins the list only once the native side has made
  // its folder and answers with the path (a refused name leaves no entry behind).
  pendingCreateName: null,
  progressStartedAt: 0,
  progressTimerId: 0,
  openLastVaultOnStartup: false,
};

let menu = null;
let dialog = null;
const el = {};

function byId(id) {
  return document.getElementById(id);
}

// ---- status and busy ----

function setStatus(text, kind = 'normal') {
  el.status.textContent = text;
  el.status.dataset.kind = kind;
  if (state.busy) el.progressStatus.textContent = text;
}

function updateElapsed() {
  el.progressElapsed.textContent = formatElapsed(Date.now() - state.progressStartedAt);
}

function enterBusy() {
  if (state.busy) return;
  state.busy = true;
  closeMenu();
  el.launcherShell.hidden = true;
  el.progressShell.hidden = false;
  document.body.classList.add('busy');
  state.progressStartedAt = Date.now();
  updateElapsed();
  state.progressTimerId = setInterval(updateElapsed, 100);
}

function leaveBusy() {
  if (!state.busy) return;
  state.busy = false;
  el.launcherShell.hidden = false;
  el.progressShell.hidden = true;
  document.body.classList.remove('busy');
  clearInterval(state.progressTimerId);
  state.progressTimerId = 0;
  el.progressElapsed.textContent = '経過 0.0 秒';
}

function setProgressTitle(title) {
  el.progressTitle.textContent = title;
  el.progressPanel.setAttribute('aria-label', title);
}

// Starts an action the page asked for; false while another runs.
function begin(text) {
  if (state.busy) return false;
  enterBusy();
  setProgressTitle('保管庫を開いています');
  setStatus(text, 'progress');
  return true;
}

// ---- the recent list ----

function sendMru() {
  const items = state.mru.map((item) => {
    const out = { path: item.path, name: item.name };
    if (item.status) out.status = { ...item.status };
    return out;
  });
  sendToHost({ type: 'mru', items });
}

function renderMru() {
  el.mruList.replaceChildren();
  for (const item of state.mru) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'mru-item';
    button.dataset.path = item.path;
    const name = document.createElement('span');
    name.className = 'mru-name';
    name.textContent = item.name || '無題の保管庫';
    const path = document.createElement('span');
    path.className = 'mru-path';
    path.textContent = item.path;
    button.append(name, path);
    if (item.status && item.status.kind === 'open-error') {
      button.classList.add('mru-item-error');
      const status = document.createElement('span');
      status.className = 'mru-status';
      status.textContent = item.status.message || '前回この保管庫を開けませんでした。';
      button.append(status);
    }
    const remove = document.createElement('span');
    remove.className = 'mru-remove';
    remove.setAttribute('role', 'button');
    remove.title = '一覧から削除';
    remove.textContent = '削除';
    remove.addEventListener('click', (event) => {
      event.stopPropagation();
      removeItem(item.path);
    });
    button.append(remove);
    button.addEventListener('click', () => openFromList(item));
    button.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      openMenu(event.clientX, event.clientY, item);
    });
    el.mruList.append(button);
  }
  el.emptyMru.hidden = state.mru.length > 0;
}

function remember(path, name) {
  const existing = state.mru.find((item) => item.path === path);
  const item = { path, name: name || lastSegment(path) };
  if (existing && existing.status) item.status = existing.status;
  state.mru = [item, ...state.mru.filter((other) => other.path !== path)];
  renderMru();
  sendMru();
}

function removeItem(path) {
  if (state.busy) return;
  state.mru = state.mru.filter((item) => item.path !== path);
  renderMru();
  sendMru();
}

function markFailed(path, message) {
  if (!path) return;
  let item = state.mru.find((other) => other.path === path);
  if (!item) {
    item = { path, name: lastSegment(path) };
    state.mru = [item, ...state.mru];
  }
  item.status = { kind: 'open-error', message: message || 'データベースが正しくありません。', failedAt: Date.now() };
  renderMru();
  sendMru();
}

function clearFailure(path) {
  const item = state.mru.find((other) => other.path === path);
  if (!item || !item.status) return;
  delete item.status;
  renderMru();
  sendMru();
}

function loadMru(items) {
  const seen = new Set();
  state.mru = [];
  for (const raw of items) {
    const item = normalizeItem(raw);
    if (!item.path || seen.has(item.path)) continue;
    seen.add(item.path);
    state.mru.push(item);
  }
  renderMru();
}

function openFromList(item) {
  if (!begin('保管庫を開いています...')) return;
  remember(item.path, item.name);
  sendToHost({ type: 'open-vault', path: item.path });
}

// ---- folder, create, start-up switch ----

function selectFolder(openPicked) {
  if (state.busy) return;
  state.pendingOpenFolderPick = openPicked;
  sendToHost({ type: 'select-folder' });
}

function onSelectedFolder(message) {
  const folder = typeof message.path === 'string' ? message.path : '';
  state.selectedFolder = folder;
  el.folderPath.value = folder;
  if (state.pendingOpenFolderPick) {
    state.pendingOpenFolderPick = false;
    if (!folder) return;
    if (!begin('フォルダを保管庫として開いています...')) return;
    remember(folder);
    sendToHost({ type: 'open-vault', path: folder });
    return;
  }
  if (state.busy) return;
  // The start folder is where the picker opens, not a choice the user made.
  if (message.atStart === true) setStatus('準備完了');
  else setStatus(folder ? 'フォルダを選択しました。' : 'フォルダが未選択です。');
}

function createVault() {
  if (state.busy) return;
  const name = el.vaultName.value.trim();
  if (!state.selectedFolder) {
    setStatus('先にフォルダを選択してください。', 'error');
    return;
  }
  if (!name) {
    setStatus('保管庫名を入力してください。', 'error');
    el.vaultName.focus();
    return;
  }
  if (!begin('保管庫を作成しています...')) return;
  state.pendingCreateName = name;
  sendToHost({ type: 'create-vault', folder: state.selectedFolder, name });
}

// The name of the vault being created, once the native side answers; an answer without a
// path means the creation was refused before anything was made.
function takePendingCreate(path) {
  const name = state.pendingCreateName;
  state.pendingCreateName = null;
  return typeof path === 'string' && path ? name : null;
}

// ---- context menu ----

function closeMenu() {
  if (!menu) return;
  menu.remove();
  menu = null;
}

function openMenu(x, y, item) {
  closeMenu();
  const entries = [
    { label: '開く', enabled: !state.busy, run: () => openFromList(item) },
    {
      label: 'バックアップから復旧...',
      enabled: !state.busy,
      run: () => sendToHost({ type: 'menu:action', action: 'request-vault-backups', target: { path: item.path } }),
    },
    {
      label: 'エクスプローラーで開く',
      enabled: true,
      run: () => sendToHost({ type: 'menu:action', action: 'open-vault-in-explorer', target: { path: item.path } }),
    },
    { label: '一覧から削除', enabled: !state.busy, run: () => removeItem(item.path) },
  ];
  menu = document.createElement('div');
  menu.className = 'context-menu';
  menu.setAttribute('role', 'menu');
  for (const entry of entries) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'context-menu-item';
    button.setAttribute('role', 'menuitem');
    button.textContent = entry.label;
    button.disabled = !entry.enabled;
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      if (!entry.enabled) return;
      closeMenu();
      entry.run();
    });
    menu.append(button);
  }
  document.body.append(menu);
  const rect = menu.getBoundingClientRect();
  const left = Math.max(0, Math.min(x, window.innerWidth - rect.width - 2));
  const top = Math.max(0, Math.min(y, window.innerHeight - rect.height - 2));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

// ---- restore dialog ----

function closeDialog() {
  if (!dialog) return;
  dialog.remove();
  dialog = null;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function openRestoreDialog(message) {
  closeMenu();
  closeDialog();
  const path = typeof message.path === 'string' ? message.path : '';
  const items = (Array.isArray(message.items) ? message.items : []).filter(
    (item) => item && typeof item.dbFile === 'string' && item.dbFile.length > 0,
  );
  const space = message.preserveBrokenDatabase && typeof message.preserveBrokenDatabase === 'object' ? message.preserveBrokenDatabase : {};

  const backdrop = element('div', 'restore-backdrop');
  const box = element('div', 'restore-dialog');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.append(element('h2', 'restore-title', 'バックアップから復旧'));
  box.append(element('p', 'restore-path', path || '対象保管庫が不明です。'));
  box.append(
    element(
      'p',
      'restore-lead',
      items.length === 0
        ? 'この保管庫には復旧に使えるバックアップがありません。'
        : '復旧に使うバックアップを選択してください。現在のDBはバックアップDBで置き換えられます。',
    ),
  );

  const list = element('div', 'restore-list');
  list.setAttribute('role', 'radiogroup');
  items.forEach((item, index) => {
    const row = element('label', 'restore-choice');
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'restore-backup';
    radio.value = item.dbFile;
    radio.checked = index === 0;
    const lines = element('span', 'restore-choice-lines');
    lines.append(element('strong', '', typeof item.label === 'string' && item.label ? item.label : item.dbFile));
    lines.append(element('small', '', item.dbFile));
    row.append(radio, lines);
    list.append(row);
  });
  box.append(list);

  let preserve = null;
  if (items.length > 0) {
    const row = element('label', 'restore-preserve');
    preserve = document.createElement('input');
    preserve.type = 'checkbox';
    preserve.id = 'restore-preserve-broken';
    preserve.checked = space.canPreserve === true;
    preserve.disabled = space.canPreserve !== true;
    row.append(preserve, element('span', '', '破損したDBファイルを救出用に保存する'));
    box.append(row);
    let hint;
    if (space.canPreserve === true) {
      hint = `バックアップに含まれない原稿を後から救出できる可能性があります。必要容量の目安: ${formatBytes(space.requiredBytes)} / 空き容量: ${formatBytes(space.availableBytes)}`;
    } else {
      hint = typeof space.disabledReason === 'string' && space.disabledReason ? space.disabledReason : '破損DBファイルは保存できません。';
    }
    box.append(element('p', 'restore-hint', hint));
    box.append(element('p', 'restore-warning', '復旧は現在のDBを置き換えます。必要なバックアップを選んだことを確認してください。'));
  }

  const buttons = element('div', 'restore-buttons');
  const cancel = element('button', 'secondary', items.length === 0 ? '閉じる' : 'キャンセル');
  cancel.type = 'button';
  cancel.id = 'restore-cancel';
  const ok = element('button', 'primary', 'OK');
  ok.type = 'button';
  ok.id = 'restore-ok';
  const chosen = () => list.querySelector('input[type="radio"]:checked');
  ok.disabled = items.length === 0 || !chosen();
  ok.addEventListener('click', () => {
    const choice = chosen();
    if (!choice) return;
    const preserveBrokenDatabase = !!(preserve && preserve.checked && !preserve.disabled);
    closeDialog();
    sendToHost({
      type: 'menu:action',
      action: 'restore-vault-from-backup',
      target: { path, dbFile: choice.value, preserveBrokenDatabase },
    });
  });
  cancel.addEventListener('click', closeDialog);
  buttons.append(cancel, ok);
  box.append(buttons);

  backdrop.append(box);
  backdrop.addEventListener('pointerdown', (event) => {
    if (event.target === backdrop) closeDialog();
  });
  document.body.append(backdrop);
  dialog = backdrop;
  (ok.disabled ? cancel : ok).focus();
}

// ---- messages from the native side ----

function onAbout(message) {
  el.aboutName.textContent = typeof message.appName === 'string' && message.appName ? message.appName : 'Sorvandel';
  el.aboutVersion.textContent = typeof message.version === 'string' ? message.version : '';
  if (typeof message.iconUrl === 'string' && message.iconUrl) {
    el.aboutIcon.src = message.iconUrl;
    el.aboutIcon.hidden = false;
  }
}

const handlers = new Map([
  [
    'set-mru',
    (message) => {
      if (!Array.isArray(message.items)) {
        setStatus('最近使った保管庫を読み込めませんでした。', 'error');
        return;
      }
      loadMru(message.items);
    },
  ],
  ['launcher:about', onAbout],
  ['selected-folder', onSelectedFolder],
  [
    'launcher:settings',
    (message) => {
      state.openLastVaultOnStartup = !!message.openLastVaultOnStartup;
      el.openLast.checked = state.openLastVaultOnStartup;
    },
  ],
  ['vault-backups', openRestoreDialog],
  ['open-progress', (message) => setStatus(String(message.text ?? ''))],
  [
    'operation-progress',
    (message) => {
      closeDialog();
      enterBusy();
      setProgressTitle(typeof message.title === 'string' && message.title ? message.title : '保管庫をメンテナンスしています');
      setStatus(String(message.text ?? ''));
    },
  ],
  [
    'operation-done',
    (message) => {
      leaveBusy();
      setStatus(String(message.text ?? ''));
    },
  ],
  [
    'operation-error',
    (message) => {
      leaveBusy();
      setStatus(String(message.text ?? ''), 'error');
    },
  ],
  [
    'open-error',
    (message) => {
      leaveBusy();
      // The status line may say more than the entry keeps (the start's reopen names its vault).
      setStatus(String(message.status ?? message.text ?? ''), 'error');
      const created = takePendingCreate(message.path);
      if (created) remember(message.path, created);
      if (typeof message.path === 'string' && message.path) markFailed(message.path, String(message.text ?? ''));
    },
  ],
  [
    'open-ok',
    (message) => {
      leaveBusy();
      const created = takePendingCreate(message.path);
      if (created) remember(message.path, created);
      if (typeof message.path === 'string') clearFailure(message.path);
      setStatus('保管庫を開きました。');
    },
  ],
  [
    'vault-closed',
    () => {
      leaveBusy();
      setStatus('準備完了');
    },
  ],
]);

function dispatch(data) {
  let message;
  try {
    message = readHostMessage(data);
  } catch (error) {
    console.error('[launcher message]', error, data);
    setStatus('ランチャーメッセージを読み込めませんでした。', 'error');
    return;
  }
  const handler = handlers.get(message.type);
  if (!handler) {
    console.log('[launcher unknown message]', message.type);
    return;
  }
  handler(message);
}

// ---- start ----

function start() {
  el.launcherShell = byId('launcher-shell');
  el.progressShell = byId('progress-shell');
  el.progressPanel = byId('progress-panel');
  el.progressTitle = byId('progress-title');
  el.progressStatus = byId('progress-status');
  el.progressElapsed = byId('progress-elapsed');
  el.mruList = byId('mru-list');
  el.emptyMru = byId('empty-mru');
  el.status = byId('launcher-status');
  el.folderPath = byId('folder-path');
  el.vaultName = byId('vault-name');
  el.openLast = byId('open-last-vault-on-startup');
  el.aboutIcon = byId('about-icon');
  el.aboutName = byId('about-name');
  el.aboutVersion = byId('about-version');

  byId('select-folder').addEventListener('click', () => selectFolder(false));
  byId('open-folder').addEventListener('click', () => selectFolder(true));
  byId('create-vault').addEventListener('click', createVault);
  el.vaultName.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      createVault();
    }
  });
  el.openLast.addEventListener('change', () => {
    state.openLastVaultOnStartup = el.openLast.checked;
    sendToHost({ type: 'launcher:set-open-last-vault-on-startup', enabled: state.openLastVaultOnStartup });
  });

  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    closeMenu();
  });
  document.addEventListener('pointerdown', (event) => {
    if (menu && !menu.contains(event.target)) closeMenu();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (dialog) closeDialog();
    else closeMenu();
  });

  renderMru();
  onHostMessage(dispatch);
  sendToHost({ type: 'ready' });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();

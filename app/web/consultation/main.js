// The consultation page of the side pane: the selection of mode, scope, agent, model and
// effort, the thread list, the conversation with streamed replies, the prompt, and the
// footer with the agent's status, limits, context usage and tool progress; plus the
// decision prompts (permissions, Agent Memory, install guide). It keeps its own state,
// learns everything from the host's messages and answers with its own; it never reads the
// vault. Agent and vault text reach the document as text only; replies go through
// markdown-it (escaped, no links).
import '../common/errors.js';
import {
  AREAS,
  contextUsageLine,
  formatClock,
  formatDateTime,
  isMediaId,
  isProvider,
  maskWorkspacePaths,
  num,
  obj,
  providerName,
  rateLimitLine,
  scopeControlFromHost,
  scopeSummary,
  scopeToHost,
  str,
} from './format.js';
import { renderMarkdown } from './markdown.js';
import {
  GUIDE_TEXT,
  installGuideText,
  memoryProposalText,
  permissionActions,
  permissionKey,
  permissionText,
  readPermissionPayload,
} from './prompts.js';

const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const FOCUS_REDIRECT_MS = 500;
const MAX_PROGRESS = 10;
const BOTTOM_SLACK_PX = 48;
const MAX_PROMPT_LINES = 4;
const FIRST_WELCOME = '相談したいことを入力してください。タブが表示されたタイミングで相談AI接続を確認します。';
const NEW_WELCOME = '新しい相談です。今の原稿やプロットについて、聞きたいことを入力してください。';
const WAITING = '相談対象を待っています。';
const ERROR_TEXT = '相談処理でエラーが発生しました。';
const NO_PROVIDER = 'AIプロバイダが選択されていません。';
const COMPACTION_TEXT = '相談AIがコンテキストを自動圧縮しています。応答の再開までしばらくお待ちください。';
const KNOWN_ACTIONS = new Set([
  'setScope', 'grantScope', 'enableUserNotes', 'enableMcp', 'allowExternalWork', 'allowExternalRevision',
  'denyPermission', 'approveAgentMemory', 'rejectAgentMemory', 'openNode', 'openGuide', 'copyText',
  'installAgent', 'dismissMessageKind', 'retryAgent',
]);
const GRANTING_ACTIONS = new Set(['setScope', 'grantScope', 'enableUserNotes', 'enableMcp', 'allowExternalWork', 'allowExternalRevision']);

const nowSeconds = () => Math.floor(Date.now() / 1000);

let nextMessageId = 1;
function makeMessage(role, text, extra = {}) {
  return { id: nextMessageId++, role, text, utcTimestamp: nowSeconds(), kind: '', permissionKey: '', thumbnail: '', actions: [], copyableMarkdown: false, streaming: false, ...extra };
}

const state = {
  currentNodeIndex: null,
  currentTitle: '',
  worksTitle: '',
  revisionTitle: '',
  manuscriptsRootTitle: '',
  hasWorks: false,
  hasRevision: false,
  hasManuscriptsRoot: false,
  status: WAITING,
  agentStatus: 'idle',
  agentStatusText: '相談タブを開くと相談AI接続を確認します。',
  account: null,
  rateLimits: null,
  contextUsage: null,
  models: [],
  selectedProvider: '',
  selectedModelId: '',
  selectedReasoningEffort: '',
  canInstallManagedAgent: false,
  managedInstallRoot: '',
  signInUrl: '',
  loginPending: false,
  modeScopeInitializedFromHost: false,
  modeScopeTouchedInPage: false,
  turnInProgress: false,
  turnCancelRequested: false,
  activeThreadId: '',
  threads: [],
  streamingAssistantMessageIndex: null,
  contextCompactionMessage: null,
  permissionMessagesByKey: new Set(),
  permissionResponsesByKey: new Map(),
  activeMcpProgress: null,
  mcpProgressItems: [],
  mcpProgressOpen: false,
  messageAutoScrollEnabled: true,
  hasUnreadMessages: false,
  pendingCopyText: '',
  promptFocusRedirectUntil: 0,
  agentMemoryQuickViewOpen: false,
  agentMemoryProviderFilter: 'current',
  agentMemoryStatusFilter: 'active',
  agentMemoryList: [],
  agentMemoryCounts: { active: 0, pending: 0 },
  agentMemoryCurrentPendingCount: 0,
  agentMemoryListLoading: false,
  agentMemoryListError: '',
  messages: [makeMessage('assistant', FIRST_WELCOME)],
  viewVisible: true,
};

// ---- host ----

function postToHost(message) {
  const webview = window.chrome && window.chrome.webview;
  const text = typeof message === 'string' ? message : JSON.stringify(message);
  if (!webview) {
    console.log('[consultation host]', text);
    return;
  }
  webview.postMessage(text);
}

// ---- the document ----

function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

function option(value, text, attrs = {}) {
  return h('option', { value, text, ...attrs });
}

function labelled(text, control, extra = null) {
  return h('label', { class: 'field' }, h('span', { class: 'field-label', text }), h('span', { class: 'field-control' }, control, extra));
}

const el = {};

function buildInterface() {
  const app = document.getElementById('app');
  el.mode = h('select', { id: 'mode-select' },
    option('free', '自由相談'), option('impression', '感想を聞く'), option('proofreading', '校正相談'), option('structure', '構成相談'));
  el.scope = h('select', { id: 'scope-select' },
    option('current', '現在ノードのみ'), option('subtree', 'このサブツリーのみ'), option('custom', '詳細設定'));
  el.revision = h('input', { type: 'checkbox', id: 'scope-revision' });
  el.areas = {
    settings: h('input', { type: 'checkbox', id: 'scope-settings', checked: true }),
    manuscripts: h('input', { type: 'checkbox', id: 'scope-manuscripts', checked: true }),
    binder: h('input', { type: 'checkbox', id: 'scope-binder', checked: true }),
    notes: h('input', { type: 'checkbox', id: 'scope-notes' }),
  };
  const check = (input, text) => h('label', { class: 'check' }, input, h('span', { text }));
  el.scopeDetail = h('div', { id: 'scope-detail', class: 'scope-detail', hidden: true },
    check(el.revision, '現在のリビジョン全体'), check(el.areas.settings, '設定'), check(el.areas.manuscripts, '原稿'),
    check(el.areas.binder, 'バインダー'), check(el.areas.notes, 'ユーザーメモ'));
  el.provider = h('select', { id: 'provider-select' },
    option('', 'AI初期化中...', { hidden: true }), option('codex', 'Codex'), option('lmstudio', 'LM Studio'), option('claude', 'Claude Code'));
  el.model = h('select', { id: 'model-select', disabled: true }, option('', '相談AI確認後に選択'));
  el.effort = h('select', { id: 'effort-select', disabled: true }, option('', 'Codex既定'));
  el.memoryBadge = h('span', { id: 'memory-badge', class: 'badge', text: '0' });
  el.memoryButton = h('button', { type: 'button', id: 'memory-button', class: 'memory-button' }, h('span', { text: 'AIメモリー' }), el.memoryBadge);

  const selection = h('section', { class: 'card selection-card' },
    labelled('相談', el.mode), labelled('範囲', el.scope), el.scopeDetail, labelled('AI', el.provider),
    labelled('モデル', el.model), labelled('推論', el.effort, el.memoryButton));

  el.threads = h('select', { id: 'thread-select' }, option('', '新規相談（未送信）'));
  el.newThread = h('button', { type: 'button', id: 'thread-new', text: '新規チャット' });
  el.renameThread = h('button', { type: 'button', id: 'thread-rename', text: '名前変更' });
  el.deleteThread = h('button', { type: 'button', id: 'thread-delete', text: '削除' });
  el.renameInput = h('input', { type: 'text', id: 'rename-input', maxLength: 120 });
  el.renameSave = h('button', { type: 'button', id: 'rename-save', text: '保存' });
  el.renameCancel = h('button', { type: 'button', id: 'rename-cancel', text: 'キャンセル' });
  el.renamePanel = h('div', { id: 'rename-panel', class: 'rename-panel', hidden: true },
    h('label', { for: 'rename-input', text: '名前' }), el.renameInput, el.renameSave, el.renameCancel);
  const history = h('section', { class: 'card history-card' },
    h('div', { class: 'card-title', text: '相談履歴' }), el.threads,
    h('div', { class: 'button-row' }, el.newThread, el.renameThread, el.deleteThread), el.renamePanel);

  el.login = h('button', { type: 'button', id: 'agent-login', text: 'ChatGPTにログイン' });
  el.recheck = h('button', { type: 'button', id: 'agent-recheck', text: '再確認' });
  el.agentActions = h('div', { id: 'agent-actions', class: 'agent-actions', hidden: true }, el.login, el.recheck);
  // A waiting sign-in: its address to open by hand (a browser may not have opened), a copy
  // button, and a cancel that ends the login.
  el.signInUrl = h('input', { type: 'text', id: 'sign-in-url', readOnly: true, spellcheck: false });
  el.signInCopy = h('button', { type: 'button', id: 'sign-in-copy', text: 'コピー' });
  el.signInCancel = h('button', { type: 'button', id: 'sign-in-cancel', text: 'ログインを中止' });
  el.signInAddress = h('div', { class: 'sign-in-address' }, el.signInUrl, el.signInCopy);
  el.signIn = h('div', { id: 'sign-in', class: 'sign-in', hidden: true },
    h('div', { class: 'hint', text: 'ログイン用アドレス（ブラウザで開いてください）' }), el.signInAddress, el.signInCancel);

  el.optionSummary = h('span', { id: 'option-summary', text: '自由相談 / 現在ノードのみ / Enterで送信' });
  el.sendKey = h('select', { id: 'send-key' }, option('enter', 'Enterで送信'), option('ctrlEnter', 'Ctrl+Enterで送信'));
  el.sendHint = h('div', { id: 'send-hint', class: 'hint' });
  el.mcp = h('input', { type: 'checkbox', id: 'mcp-enabled', checked: true });
  const details = h('details', { class: 'card options-card' },
    h('summary', {}, el.optionSummary),
    labelled('送信キー', el.sendKey), el.sendHint, check(el.mcp, '相談範囲の参照と操作を許可する'),
    h('p', { class: 'note', text: 'スコープとモデルは相談中いつでも変更できます。本文を直接貼らず、選択した範囲の参照とAIメモ保存などの操作を相談相手に許可する想定です。' }));

  el.messages = h('div', { id: 'messages', class: 'messages', role: 'log', 'aria-label': '相談履歴', tabIndex: 0 });
  el.latest = h('button', { type: 'button', id: 'jump-latest', class: 'jump-latest', text: '最新へ', hidden: true });
  const messagesWrap = h('div', { class: 'messages-wrap' }, el.messages, el.latest);

  el.prompt = h('textarea', { id: 'prompt', rows: 1 });
  el.cancel = h('button', { type: 'button', id: 'cancel-turn', text: '中断', hidden: true });
  el.send = h('button', { type: 'button', id: 'send', class: 'primary', text: '送信', disabled: true });
  const composer = h('div', { class: 'composer' }, el.prompt, h('div', { class: 'composer-buttons' }, el.cancel, el.send));

  el.status = h('div', { id: 'status-line', class: 'status-line' });
  el.limits = h('div', { id: 'rate-limit-line', class: 'footer-line', text: '相談AI: 未接続' });
  el.contextUsage = h('div', { id: 'context-usage-line', class: 'footer-line', hidden: true });
  el.mcpBadge = h('span', { id: 'mcp-badge', class: 'badge mcp-badge', text: '参照ON' });
  el.progressButton = h('button', { type: 'button', id: 'progress-button', class: 'progress-button', hidden: true });
  el.progressList = h('ol', { id: 'progress-list', class: 'progress-list' });
  el.progressPopover = h('div', { id: 'progress-popover', class: 'popover', hidden: true },
    h('div', { class: 'popover-title', text: 'AIの作業' }), el.progressList);
  el.privacy = h('div', { id: 'privacy-warning', class: 'privacy' });
  const footer = h('footer', { class: 'status-footer' }, el.status, el.limits, el.contextUsage,
    h('div', { class: 'footer-row' }, el.mcpBadge, h('span', { class: 'progress-anchor' }, el.progressButton, el.progressPopover)), el.privacy);

  el.grid = h('div', { class: 'consultation-grid' }, selection, history, el.agentActions, el.signIn, details, messagesWrap, composer, footer);

  // Dialogs and the copy menu live outside the grid.
  el.deleteName = h('p', { id: 'delete-name', class: 'dialog-name' });
  el.deleteConfirm = h('button', { type: 'button', id: 'delete-confirm', class: 'danger', text: '削除する' });
  el.deleteCancel = h('button', { type: 'button', id: 'delete-cancel', text: 'キャンセル' });
  el.deleteDialog = h('div', { id: 'delete-dialog', class: 'dialog-backdrop', hidden: true },
    h('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': '相談履歴を削除' },
      h('h2', { text: '相談履歴を削除' }), h('p', { text: 'この相談履歴を削除します。ログファイルも削除され、元に戻せません。' }),
      el.deleteName, h('div', { class: 'button-row' }, el.deleteConfirm, el.deleteCancel)));

  el.memoryFilter = h('select', { id: 'memory-filter' },
    option('current', '現在のAI'), option('codex', 'Codex'), option('claude-code', 'Claude Code'), option('lm-studio', 'LM Studio'), option('all', 'すべて'));
  el.memoryActive = h('button', { type: 'button', id: 'memory-active', class: 'segment' });
  el.memoryPending = h('button', { type: 'button', id: 'memory-pending', class: 'segment' });
  el.memoryList = h('div', { id: 'memory-list', class: 'memory-list' });
  el.memoryClose = h('button', { type: 'button', id: 'memory-close', text: '閉じる' });
  el.memoryPanel = h('div', { class: 'dialog memory-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Agent Memory', tabIndex: -1 },
    h('div', { class: 'dialog-head' }, h('h2', { text: 'Agent Memory' }), el.memoryClose),
    h('p', { class: 'note', text: '現在AIへ渡るMemoryを確認します。詳細な編集はアプリの設定画面 > AI > メモリーで行えます。' }),
    h('div', { class: 'memory-controls' }, labelled('表示対象', el.memoryFilter), h('div', { class: 'segments' }, el.memoryActive, el.memoryPending)),
    el.memoryList);
  el.memoryDialog = h('div', { id: 'memory-dialog', class: 'dialog-backdrop', hidden: true }, el.memoryPanel);

  el.copyItem = h('button', { type: 'button', id: 'copy-menu-item', text: 'コピー' });
  el.copyMenu = h('div', { id: 'copy-menu', class: 'copy-menu', hidden: true }, el.copyItem);

  app.replaceChildren(el.grid, el.deleteDialog, el.memoryDialog, el.copyMenu);
}

// ---- message list ----

function welcome(text = NEW_WELCOME) {
  return makeMessage('assistant', text);
}

// Adds a message: the text masked and trimmed; an empty one is not added (except the
// streaming message, which starts empty).
function addMessage(message) {
  message.text = maskWorkspacePaths(message.text).trim();
  if (!message.text && !message.streaming) return null;
  state.messages.push(message);
  if (!state.messageAutoScrollEnabled) state.hasUnreadMessages = true;
  return message;
}

function streamingMessage() {
  const index = state.streamingAssistantMessageIndex;
  return index === null ? null : state.messages[index] || null;
}

function removeMessages(predicate) {
  const streaming = streamingMessage();
  state.messages = state.messages.filter((m) => !predicate(m));
  const index = streaming ? state.messages.indexOf(streaming) : -1;
  state.streamingAssistantMessageIndex = index >= 0 ? index : null;
  if (state.contextCompactionMessage && !state.messages.includes(state.contextCompactionMessage)) state.contextCompactionMessage = null;
}

function stopStreaming() {
  const streaming = streamingMessage();
  if (streaming) streaming.streaming = false;
  state.streamingAssistantMessageIndex = null;
}

// A held tool call ends the turn on the page, but once the call is answered the agent goes
// on with the same reply: its further pieces and its final text belong to this message,
// which only stops looking like it is being written.
function pauseStreaming() {
  const streaming = streamingMessage();
  if (streaming) streaming.streaming = false;
}

function forgetPermissions() {
  state.permissionMessagesByKey.clear();
  state.permissionResponsesByKey.clear();
}

// A new or loaded conversation drops what belonged to the old one.
function forgetConversationState() {
  state.streamingAssistantMessageIndex = null;
  state.contextCompactionMessage = null;
  forgetPermissions();
  state.activeMcpProgress = null;
  state.mcpProgressItems = [];
  state.mcpProgressOpen = false;
}

function startNewConsultationOnPage() {
  state.activeThreadId = '';
  forgetConversationState();
  state.messages = [welcome()];
  state.messageAutoScrollEnabled = true;
}

// ---- selection ----

function scopeControl() {
  return {
    list: el.scope.value,
    revision: el.revision.checked,
    areas: Object.fromEntries(AREAS.map((a) => [a, el.areas[a].checked])),
  };
}

function applyHostScope(scope) {
  const control = scopeControlFromHost(scope);
  el.scope.value = control.list;
  if (control.list === 'custom') {
    const keepNotes = el.areas.notes.checked;
    for (const a of AREAS) el.areas[a].checked = control.areas[a];
    if (control.revision !== undefined) el.revision.checked = control.revision;
    if (el.revision.checked && keepNotes) el.areas.notes.checked = true;
  }
}

function outgoingScope() {
  return scopeToHost(scopeControl());
}

function applyHostMode(mode) {
  const m = str(mode);
  el.mode.value = ['free', 'impression', 'proofreading', 'structure'].includes(m) ? m : 'free';
}

function selectedText(select) {
  const item = select.options[select.selectedIndex];
  return item ? item.textContent : '';
}

function optionSummary() {
  const scopeLabel = scopeSummary(scopeControl(), selectedText(el.scope));
  return [state.selectedProvider ? selectedText(el.provider) : '', selectedText(el.mode), scopeLabel, el.mcpBadge.textContent,
    el.model.disabled && !el.model.value ? '' : selectedText(el.model), selectedText(el.sendKey)]
    .filter((t) => t).join(' / ');
}

function modelIdOf(model) {
  return str(model.id) || str(model.model);
}

function defaultModel() {
  return state.models.find((m) => m.isDefault === true) || state.models[0] || null;
}

function hasModel(id) {
  return id !== '' && state.models.some((m) => modelIdOf(m) === id);
}

function usesDefaultModel() {
  return state.selectedProvider === 'lmstudio' || state.selectedProvider === 'claude';
}

function sentModel() {
  if (!usesDefaultModel()) return state.selectedModelId;
  const fallback = defaultModel();
  return state.selectedModelId || (fallback ? modelIdOf(fallback) : '');
}

function storeModels(models) {
  state.models = Array.isArray(models) ? models.filter((m) => obj(m) && modelIdOf(m)) : [];
}

// Chooses the model after the host's list or selection arrived; tells the host when the
// page itself picked a default for LM Studio or Claude Code.
function chooseModel(hostSelected, hostDefault, previousProvider) {
  const before = state.selectedModelId;
  let chosen = '';
  if (hasModel(hostSelected)) chosen = hostSelected;
  else if (usesDefaultModel()) {
    const fallback = defaultModel();
    chosen = hasModel(hostDefault) ? hostDefault : fallback ? modelIdOf(fallback) : '';
  }
  state.selectedModelId = chosen;
  if (usesDefaultModel() && state.modeScopeInitializedFromHost && (chosen !== before || previousProvider !== state.selectedProvider)) {
    sendAgentSelection();
    sendOptionsChanged();
  }
}

function sendAgentSelection() {
  if (!isProvider(state.selectedProvider)) return;
  postToHost({ type: 'consultation:agent-selection', provider: state.selectedProvider, model: sentModel(), reasoningEffort: state.selectedReasoningEffort });
}

function sendOptionsChanged() {
  if (!state.modeScopeInitializedFromHost || !isProvider(state.selectedProvider)) return;
  postToHost({
    type: 'consultation:options-changed',
    provider: state.selectedProvider,
    mode: el.mode.value,
    scope: outgoingScope(),
    model: sentModel(),
    reasoningEffort: state.selectedReasoningEffort,
    allowMcpContext: el.mcp.checked,
  });
}

function selectProvider(provider) {
  state.selectedProvider = isProvider(provider) ? provider : '';
}

function showProviderError() {
  state.agentStatus = 'error';
  state.agentStatusText = NO_PROVIDER;
  state.turnInProgress = false;
  state.turnCancelRequested = false;
  state.contextUsage = null;
}

// ---- rendering ----

function statusPart() {
  if (state.turnInProgress) return state.activeMcpProgress ? state.activeMcpProgress.message : state.status;
  if (num(state.currentNodeIndex) === null) return WAITING;
  if (!state.modeScopeInitializedFromHost) return '相談設定を読み込んでいます。';
  if (state.agentStatus === 'connected') return state.status;
  if (state.agentStatus === 'connecting' || state.agentStatus === 'installing') return '相談AIを準備しています。';
  return '相談AIを確認してください。';
}

function canSend() {
  return num(state.currentNodeIndex) !== null && state.modeScopeInitializedFromHost && state.agentStatus === 'connected' && !state.turnInProgress;
}

function renderModelLists() {
  const name = providerName(state.selectedProvider);
  const fallback = defaultModel();
  if (state.selectedModelId && !hasModel(state.selectedModelId)) state.selectedModelId = '';
  if (usesDefaultModel() && !state.selectedModelId && fallback) state.selectedModelId = modelIdOf(fallback);
  const first = state.models.length === 0 ? `${name}確認後に選択` : `${name}既定${fallback ? `（${str(fallback.displayName) || modelIdOf(fallback)}）` : ''}`;
  const items = [option('', first)];
  for (const m of state.models) {
    const id = modelIdOf(m);
    const display = str(m.displayName);
    const description = str(m.description);
    items.push(option(id, display && display !== id ? `${display}（${id}）` : id, description ? { title: description } : {}));
  }
  el.model.replaceChildren(...items);
  el.model.value = state.selectedModelId;
  el.model.disabled = state.models.length === 0 || !state.modeScopeInitializedFromHost;

  if (state.selectedProvider !== 'codex') {
    el.effort.replaceChildren(option('', 'なし'));
    el.effort.disabled = true;
    return;
  }
  const model = state.models.find((m) => modelIdOf(m) === state.selectedModelId) || null;
  const efforts = model && Array.isArray(model.reasoningEfforts) ? model.reasoningEfforts.filter((e) => obj(e) && str(e.id)) : [];
  const defaultEffort = model ? str(model.defaultReasoningEffort) : '';
  const effortItems = [option('', defaultEffort ? `既定（${defaultEffort}）` : 'Codex既定')];
  for (const e of efforts) effortItems.push(option(e.id, e.id, { title: str(e.description) }));
  el.effort.replaceChildren(...effortItems);
  if (!efforts.some((e) => e.id === state.selectedReasoningEffort)) state.selectedReasoningEffort = '';
  el.effort.value = state.selectedReasoningEffort;
  el.effort.disabled = efforts.length === 0 || !state.modeScopeInitializedFromHost;
}

function threadTime(thread) {
  const updated = num(thread.updatedAtUnix) || 0;
  return updated > 0 ? updated : num(thread.createdAtUnix) || 0;
}

function threadTitle(thread) {
  return str(thread.title) || str(thread.preview) || '無題の相談';
}

function activeThread() {
  return state.threads.find((t) => str(t.threadId) === state.activeThreadId && state.activeThreadId !== '') || null;
}

function renderThreads() {
  const sorted = [...state.threads].sort((a, b) => threadTime(b) - threadTime(a));
  const items = [option('', '新規相談（未送信）')];
  for (const t of sorted) {
    const time = formatDateTime(threadTime(t));
    const parts = [time, providerName(str(t.provider)), maskWorkspacePaths(threadTitle(t))].filter((p) => p);
    items.push(option(str(t.threadId), parts.join(' / ')));
  }
  el.threads.replaceChildren(...items);
  el.threads.value = activeThread() ? state.activeThreadId : '';
  const hasNode = num(state.currentNodeIndex) !== null;
  el.threads.disabled = !hasNode || state.turnInProgress || state.threads.length === 0;
  el.newThread.disabled = !hasNode || state.turnInProgress;
  const threadOpen = !!activeThread();
  el.renameThread.disabled = el.newThread.disabled || !threadOpen;
  el.deleteThread.disabled = el.newThread.disabled || !threadOpen;
}

function renderFooter() {
  el.status.textContent = `${statusPart()} / ${state.agentStatusText}`;
  const limits = rateLimitLine(state.selectedProvider, state.agentStatus, state.rateLimits, state.canInstallManagedAgent);
  el.limits.textContent = limits.text;
  el.limits.title = limits.title;
  const usage = contextUsageLine(state.selectedProvider, state.agentStatus, state.contextUsage);
  el.contextUsage.hidden = !usage;
  el.contextUsage.textContent = usage ? usage.text : '';
  el.contextUsage.title = usage ? usage.title : '';

  el.mcpBadge.textContent = el.mcp.checked ? '参照/操作ON' : '参照OFF';
  el.mcpBadge.title = el.mcp.checked
    ? '相談相手は許可された相談範囲を参照し、AIメモ保存や管理メタ操作を行えます。'
    : '相談相手はSorvandelの本文・構造・管理メタ情報を参照しません。';
  el.mcpBadge.classList.toggle('off', !el.mcp.checked);

  el.privacy.textContent =
    state.selectedProvider === 'lmstudio'
      ? 'LM Studio選択中です。AIが読んだ内容はローカルのLM Studioへ送信され、外部AIサービスには送信されません。'
      : state.selectedProvider === 'claude'
        ? '機密情報や共有してはいけない情報は送信しないでください。AIが読んだ内容はClaudeへ送信されます。'
        : '機密情報や共有してはいけない情報は送信しないでください。AIが読んだ内容は選択した相談AIへ送信されます。';

  const count = state.mcpProgressItems.length;
  el.progressButton.hidden = count === 0;
  el.progressButton.textContent = `作業 ${count}`;
  el.progressButton.title = state.activeMcpProgress ? state.activeMcpProgress.message : '相談相手の直近作業を表示します。';
  el.progressPopover.hidden = !state.mcpProgressOpen || count === 0;
  const phases = { started: '開始', completed: '完了', failed: '失敗' };
  el.progressList.replaceChildren(...state.mcpProgressItems.map((item) =>
    h('li', { title: `${item.toolName}: ${item.message}` },
      h('span', { class: 'progress-time', text: formatClock(item.time) }),
      h('span', { class: `progress-phase ${item.phase}`, text: phases[item.phase] || '更新' }),
      h('span', { class: 'progress-message', text: item.message }))));
}

function renderAgentActions() {
  const status = state.agentStatus;
  el.agentActions.hidden = status !== 'login-required' && status !== 'error';
  el.login.hidden = !(status === 'login-required' && state.selectedProvider !== 'lmstudio');
  el.login.textContent = state.selectedProvider === 'claude' ? 'Claudeにログイン' : 'ChatGPTにログイン';
  const busy = status === 'connecting' || status === 'installing';
  el.login.disabled = busy;
  el.recheck.disabled = busy;
  const signing = status === 'connecting' && (!!state.signInUrl || state.loginPending);
  el.signIn.hidden = !signing;
  el.signInAddress.hidden = !state.signInUrl;
  if (el.signInUrl.value !== state.signInUrl) el.signInUrl.value = state.signInUrl;
}

function renderControls() {
  const ready = state.modeScopeInitializedFromHost;
  el.mode.disabled = !ready;
  el.scope.disabled = !ready;
  el.revision.disabled = !ready;
  for (const a of AREAS) el.areas[a].disabled = !ready || (a !== 'notes' && el.revision.checked);
  el.mcp.disabled = !ready;
  el.provider.disabled = !ready || state.turnInProgress;
  el.provider.value = state.selectedProvider;
  el.scopeDetail.hidden = el.scope.value !== 'custom';
  el.memoryButton.disabled = !ready;
  el.memoryBadge.textContent = String(state.agentMemoryCurrentPendingCount);
  el.memoryBadge.classList.toggle('attention', state.agentMemoryCurrentPendingCount > 0);
  el.memoryButton.title = state.agentMemoryCurrentPendingCount > 0 ? `承認待ちMemory ${state.agentMemoryCurrentPendingCount}件` : '承認待ちはありません';
  renderModelLists();

  el.send.disabled = !canSend();
  el.send.textContent = state.turnInProgress ? '応答待ち' : '送信';
  el.cancel.hidden = !state.turnInProgress;
  el.cancel.disabled = state.turnCancelRequested;
  const hint = el.sendKey.value === 'ctrlEnter' ? 'Ctrl+Enterで送信、Enterで改行します。' : 'Enterで送信、Shift+Enterで改行します。';
  el.sendHint.textContent = hint;
  el.prompt.placeholder = `相談したいことを入力。${hint}`;
  el.optionSummary.textContent = optionSummary();
}

// Each message's article is kept while nothing it shows changed, so a reply piece redraws
// one article instead of parsing every reply again.
const articleCache = new WeakMap();

function articleSignature(m) {
  return JSON.stringify([m.role, m.kind, m.text, m.utcTimestamp, m.thumbnail, m.copyableMarkdown, m.streaming, m.actions]);
}

function buildArticle(m) {
  const article = h('article', { class: `message ${m.role}${m.kind ? ` kind-${m.kind}` : ''}${m.streaming ? ' streaming' : ''}`, 'data-role': m.role, 'data-kind': m.kind });
  const roleLabel = m.role === 'user' ? 'あなた' : m.role === 'system' ? 'システム' : '相談相手';
  article.append(h('header', { class: 'message-head' }, h('span', { class: 'message-role', text: roleLabel }), h('time', { class: 'message-time', text: formatDateTime(m.utcTimestamp) })));
  const body = h('div', { class: m.role === 'assistant' ? 'message-body markdown' : 'message-body plain' });
  if (m.role === 'assistant') body.append(renderMarkdown(m.text));
  else body.textContent = m.text;
  article.append(body);
  if (isMediaId(m.thumbnail)) {
    article.append(h('figure', { class: 'thumbnail' }, h('img', { src: m.thumbnail, alt: '作成された画像メモのサムネイル', loading: 'lazy', decoding: 'async' })));
  }
  const buttons = [];
  if (m.copyableMarkdown && !m.streaming) {
    buttons.push(h('button', { type: 'button', class: 'copy-markdown', text: 'Markdownコピー', onclick: () => copyMarkdown(m) }));
  }
  for (const action of m.actions) {
    buttons.push(h('button', { type: 'button', class: `action action-${action.type}`, text: str(action.label) || '開く', onclick: () => runAction(action, m) }));
  }
  if (buttons.length) article.append(h('div', { class: 'message-actions' }, ...buttons));
  return article;
}

// Puts the articles into the list touching only what changed: a reply piece swaps one
// article, a new message is appended, and only a removal or a move rebuilds the list (which
// would make the browser lay out every message again).
function placeArticles(list, articles) {
  const current = [...list.children];
  if (current.length > articles.length) {
    list.replaceChildren(...articles);
    return;
  }
  const swaps = [];
  for (let i = 0; i < current.length; i++) {
    if (current[i] === articles[i]) continue;
    if (articles[i].parentNode === list) {
      list.replaceChildren(...articles);
      return;
    }
    swaps.push(i);
  }
  for (const i of swaps) list.replaceChild(articles[i], current[i]);
  if (articles.length > current.length) list.append(...articles.slice(current.length));
}

function renderMessages(force = false) {
  const list = el.messages;
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK_PX;
  const articles = state.messages.map((m) => {
    const signature = articleSignature(m);
    const cached = articleCache.get(m);
    if (cached && cached.signature === signature) return cached.article;
    const article = buildArticle(m);
    articleCache.set(m, { signature, article });
    return article;
  });
  placeArticles(list, articles);
  if (force || state.messageAutoScrollEnabled || nearBottom) {
    list.scrollTop = list.scrollHeight;
    state.hasUnreadMessages = false;
  } else {
    state.hasUnreadMessages = true;
  }
  el.latest.hidden = !state.hasUnreadMessages;
}

function renderMemoryDialog() {
  el.memoryDialog.hidden = !state.agentMemoryQuickViewOpen;
  el.memoryFilter.value = state.agentMemoryProviderFilter;
  el.memoryActive.textContent = `有効 ${state.agentMemoryCounts.active}`;
  el.memoryPending.textContent = `承認待ち ${state.agentMemoryCounts.pending}`;
  el.memoryPending.disabled = state.agentMemoryCounts.pending === 0;
  el.memoryActive.classList.toggle('selected', state.agentMemoryStatusFilter === 'active');
  el.memoryPending.classList.toggle('selected', state.agentMemoryStatusFilter === 'pending_approval');
  const shown = state.agentMemoryList.filter((m) => m.status === state.agentMemoryStatusFilter);
  if (shown.length === 0) {
    const empty = state.agentMemoryListLoading
      ? 'Agent Memoryを読み込んでいます...'
      : state.agentMemoryListError || (state.agentMemoryStatusFilter === 'pending_approval' ? '承認待ちMemoryはありません。' : '現在AIへ渡すAgent Memoryはありません。');
    el.memoryList.replaceChildren(h('p', { class: 'empty', text: empty }));
    return;
  }
  el.memoryList.replaceChildren(...shown.map((memory) => {
    const buttons = memory.status === 'pending_approval'
      ? [h('button', { type: 'button', text: '承認', onclick: () => decideMemory(memory.memoryId, true) }),
         h('button', { type: 'button', text: '拒否', onclick: () => decideMemory(memory.memoryId, false) })]
      : [h('button', { type: 'button', text: 'アーカイブ', title: 'このMemoryをAIへの注入から外し、設定画面のアーカイブへ移します。', onclick: () => archiveMemory(memory.memoryId) })];
    return h('div', { class: 'memory-item' },
      h('div', { class: 'memory-body', text: maskWorkspacePaths(memory.body || memory.displayName || '本文なし') }),
      h('div', { class: 'memory-buttons' }, ...buttons));
  }));
}

function render(forceScroll = false) {
  renderControls();
  renderThreads();
  renderAgentActions();
  renderFooter();
  renderMessages(forceScroll);
  renderMemoryDialog();
}

// ---- prompt and sending ----

function resizePrompt() {
  const style = getComputedStyle(el.prompt);
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.5 || 20;
  const extra = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) + parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
  el.prompt.style.height = 'auto';
  // The placeholder is no content: an empty prompt is one line, however the hint wraps.
  const content = el.prompt.value ? el.prompt.scrollHeight : 0;
  const height = Math.min(Math.max(content, line + extra), line * MAX_PROMPT_LINES + extra);
  el.prompt.style.height = `${height}px`;
  el.prompt.style.overflowY = el.prompt.scrollHeight > height ? 'auto' : 'hidden';
}

function send() {
  if (state.turnInProgress || state.agentStatus !== 'connected') return;
  if (!isProvider(state.selectedProvider)) {
    showProviderError();
    render();
    return;
  }
  const prompt = el.prompt.value.trim();
  if (!prompt || !canSend()) return;
  forgetPermissions();
  removeMessages((m) => m.kind === 'permissionRequired');
  stopStreaming();
  state.messageAutoScrollEnabled = true;
  addMessage(makeMessage('user', prompt));
  el.prompt.value = '';
  resizePrompt();
  state.turnInProgress = true;
  state.turnCancelRequested = false;
  state.activeMcpProgress = null;
  state.status = `${providerName(state.selectedProvider)}に送信しています...`;
  postToHost({
    type: 'consultation:send',
    currentNodeIndex: state.currentNodeIndex,
    provider: state.selectedProvider,
    mode: el.mode.value,
    scope: outgoingScope(),
    sendKey: el.sendKey.value,
    allowMcpContext: el.mcp.checked,
    model: sentModel(),
    reasoningEffort: state.selectedReasoningEffort,
    prompt,
  });
  render(true);
}

function cancelTurn() {
  if (!state.turnInProgress || state.turnCancelRequested) return;
  state.turnCancelRequested = true;
  state.activeMcpProgress = null;
  state.status = '相談AIの応答を中断しています...';
  postToHost({ type: 'consultation:cancel-turn', provider: state.selectedProvider });
  render();
}

// ---- host messages ----

function onContext(message) {
  const consultation = obj(message.consultation);
  if (consultation && !state.modeScopeTouchedInPage && !state.turnInProgress) {
    if (!state.selectedProvider) selectProvider(str(consultation.provider));
    applyHostMode(consultation.mode);
    applyHostScope(consultation.scope);
    state.modeScopeInitializedFromHost = true;
    if (typeof consultation.mcpEnabled === 'boolean') el.mcp.checked = consultation.mcpEnabled;
  }
  state.currentNodeIndex = num(message.currentNodeIndex);
  state.currentTitle = str(message.currentTitle);
  state.worksTitle = str(message.worksTitle);
  state.revisionTitle = str(message.revisionTitle);
  state.manuscriptsRootTitle = str(message.manuscriptsRootTitle);
  state.hasWorks = message.hasWorks === true;
  state.hasRevision = message.hasRevision === true;
  state.hasManuscriptsRoot = message.hasManuscriptsRoot === true;
  state.status = '相談内容を入力してください。';
  render();
  requestMemoryList();
}

function onEmpty(message) {
  state.currentNodeIndex = null;
  state.currentTitle = state.worksTitle = state.revisionTitle = state.manuscriptsRootTitle = '';
  state.hasWorks = state.hasRevision = state.hasManuscriptsRoot = false;
  state.activeThreadId = '';
  state.threads = [];
  state.modeScopeInitializedFromHost = false;
  state.modeScopeTouchedInPage = false;
  forgetConversationState();
  state.messages = [welcome()];
  state.status = str(message.message) || WAITING;
  state.messageAutoScrollEnabled = true;
  render(true);
}

function removeInstallGuide() {
  removeMessages((m) => m.kind === 'agentInstallGuide');
}

function showInstallGuide() {
  if (state.messages.some((m) => m.kind === 'agentInstallGuide')) return;
  addMessage(makeMessage('system', installGuideText(state.selectedProvider, state.managedInstallRoot), {
    kind: 'agentInstallGuide',
    actions: [
      { type: 'installAgent', label: 'インストールする' },
      { type: 'dismissMessageKind', label: 'キャンセル', kind: 'agentInstallGuide' },
    ],
  }));
}

function onAgentStatus(message) {
  const named = str(message.selectedProvider) || str(message.provider);
  if (state.selectedProvider && named && named !== state.selectedProvider) return;
  if (named) selectProvider(named);
  if (!state.selectedProvider) {
    showProviderError();
    render();
    return;
  }
  state.canInstallManagedAgent = message.canInstallManagedAgent === true;
  state.managedInstallRoot = str(message.managedInstallRoot);
  state.agentStatus = str(message.status) || 'idle';
  state.agentStatusText = str(message.message) || '相談AI状態を更新しました。';
  // Only a web address is offered to be opened; it stays while the sign-in waits.
  const signInUrl = str(message.signInUrl);
  state.signInUrl = state.agentStatus === 'connecting' && signInUrl.startsWith('https://') ? signInUrl : '';
  if (state.agentStatus !== 'connecting') state.loginPending = false;
  if (obj(message.rateLimits)) state.rateLimits = message.rateLimits;
  if (state.selectedProvider === 'codex' && obj(message.contextUsage)) state.contextUsage = message.contextUsage;
  if (Array.isArray(message.models)) {
    storeModels(message.models);
    chooseModel(typeof message.selectedModelId === 'string' ? message.selectedModelId : state.selectedModelId, str(message.defaultModelId), state.selectedProvider);
  }
  if (state.agentStatus !== 'connected') state.contextUsage = null;
  if (state.agentStatus === 'error' && state.canInstallManagedAgent) showInstallGuide();
  if (state.agentStatus === 'login-required') removeInstallGuide();
  render();
}

function onAgentReady(message) {
  const provider = str(message.selectedProvider) || str(message.provider) || state.selectedProvider;
  if (!isProvider(provider)) {
    showProviderError();
    render();
    return;
  }
  removeInstallGuide();
  state.signInUrl = '';
  state.loginPending = false;
  state.agentStatus = 'connected';
  state.agentStatusText = str(message.message) || '相談AIに接続しました。';
  const previous = state.selectedProvider;
  selectProvider(provider);
  state.account = obj(message.account);
  state.rateLimits = obj(message.rateLimits);
  state.contextUsage = provider === 'codex' ? obj(message.contextUsage) : null;
  storeModels(message.models);
  if (!state.modeScopeTouchedInPage && !state.turnInProgress) {
    if (str(message.selectedMode)) applyHostMode(message.selectedMode);
    if (typeof message.selectedScope === 'string') applyHostScope(message.selectedScope);
  }
  state.selectedReasoningEffort = str(message.selectedReasoningEffort);
  chooseModel(str(message.selectedModelId), str(message.defaultModelId), previous);
  if (state.rateLimits && state.rateLimits.error) console.log('[consultation rate limits]', state.rateLimits.error);
  render();
  requestMemoryList();
}

function onAgentLimits(message) {
  const provider = str(message.provider);
  if (provider && state.selectedProvider && provider !== state.selectedProvider) return;
  state.rateLimits = obj(message.rateLimits);
  render();
}

function onContextUsage(message) {
  const provider = str(message.provider);
  if (provider && provider !== 'codex') return;
  state.contextUsage = state.selectedProvider === 'codex' ? obj(message.contextUsage) : null;
  render();
}

function writingStatus() {
  return `${providerName(state.selectedProvider)}が応答を作成しています...`;
}

function onTurnDelta(message) {
  // Further pieces of a reply already shown change only its text and the status line.
  let piece = state.turnInProgress && state.status === writingStatus();
  state.turnInProgress = true;
  state.status = writingStatus();
  let streaming = streamingMessage();
  if (!streaming) {
    streaming = addMessage(makeMessage('assistant', '', { streaming: true, copyableMarkdown: false }));
    state.streamingAssistantMessageIndex = state.messages.indexOf(streaming);
    piece = false;
  } else if (!streaming.streaming) {
    streaming.streaming = true;
    piece = false;
  }
  streaming.text = maskWorkspacePaths(streaming.text + str(message.delta));
  if (!piece) {
    render();
    return;
  }
  renderFooter();
  renderMessages();
}

function endTurn() {
  state.turnInProgress = false;
  state.turnCancelRequested = false;
  state.activeMcpProgress = null;
  if (state.contextCompactionMessage) removeMessages((m) => m === state.contextCompactionMessage);
  state.contextCompactionMessage = null;
  forgetPermissions();
}

function onTurnDone(message) {
  endTurn();
  const text = str(message.message);
  const streaming = streamingMessage();
  if (str(message.status) === 'completed') {
    if (streaming) {
      if (text) streaming.text = maskWorkspacePaths(text).trim();
      streaming.streaming = false;
      streaming.copyableMarkdown = true;
    } else {
      addMessage(makeMessage('assistant', text || `${providerName(state.selectedProvider)}から空の応答が返りました。`, { copyableMarkdown: true }));
    }
    let status = '応答を受信しました。';
    const calls = num(message.lmStudioMcpToolCallCount);
    if (calls !== null) status = calls > 0 ? `応答を受信しました。参照 ${calls}回` : '応答を受信しました。参照要求なし';
    const invalid = num(message.lmStudioMcpInvalidToolCallCount);
    if (invalid !== null && invalid > 0) status += ` / 不正参照 ${invalid}回`;
    state.status = status;
  } else {
    if (streaming) streaming.streaming = false;
    addMessage(makeMessage('assistant', text || ERROR_TEXT));
    state.status = ERROR_TEXT;
  }
  state.streamingAssistantMessageIndex = null;
  render();
}

function onError(message) {
  endTurn();
  stopStreaming();
  const text = str(message.message) || ERROR_TEXT;
  // A failure reported again with nothing said since (a second attempt to reach a back-end
  // that is not running) is the same news: it is shown once.
  const last = state.messages[state.messages.length - 1];
  if (!(last && last.kind === 'error' && last.errorText === text)) {
    addMessage(makeMessage('assistant', text, { kind: 'error', errorText: text }));
  }
  state.status = ERROR_TEXT;
  render();
}

function onCompaction(message) {
  if (message.active === true) {
    state.turnInProgress = true;
    if (!state.contextCompactionMessage || !state.messages.includes(state.contextCompactionMessage)) {
      state.contextCompactionMessage = addMessage(makeMessage('system', COMPACTION_TEXT, { kind: 'contextCompaction' }));
    }
    state.status = '相談AIがコンテキストを自動圧縮しています...';
  } else {
    const notice = state.contextCompactionMessage;
    if (notice) removeMessages((m) => m === notice);
    state.contextCompactionMessage = null;
    if (state.turnInProgress) state.status = writingStatus();
  }
  render();
}

function onMcpProgress(message) {
  const provider = str(message.provider);
  if (provider && state.selectedProvider && provider !== state.selectedProvider) return;
  const phase = ['started', 'completed', 'failed'].includes(message.phase) ? message.phase : 'completed';
  const entry = { provider, toolName: str(message.toolName), phase, message: str(message.message) || 'AIが情報を確認しています。', time: Date.now() };
  state.mcpProgressItems = [entry, ...state.mcpProgressItems].slice(0, MAX_PROGRESS);
  if (phase === 'started') state.activeMcpProgress = entry;
  else if (state.activeMcpProgress && (!entry.toolName || entry.toolName === state.activeMcpProgress.toolName)) state.activeMcpProgress = null;
  if (state.turnInProgress && !state.activeMcpProgress) state.status = writingStatus();
  render();
}

function toPageAction(action) {
  const a = obj(action);
  if (!a || !KNOWN_ACTIONS.has(a.type)) return null;
  return { ...a, label: str(a.label) };
}

function fromHistoryEntry(entry) {
  const e = obj(entry) || {};
  const metadata = obj(e.metadata) || {};
  const role = e.role === 'user' || e.role === 'system' ? e.role : 'assistant';
  const actions = [];
  if (Array.isArray(metadata.actions)) for (const a of metadata.actions) actions.push(toPageAction(a));
  if (metadata.action) actions.push(toPageAction(metadata.action));
  const thumbnail = obj(metadata.thumbnail) ? str(metadata.thumbnail.mediaId) : str(metadata.thumbnail);
  const timestamp = num(e.utcTimestamp);
  return makeMessage(role, str(e.message), {
    utcTimestamp: timestamp !== null && timestamp > 0 ? timestamp : nowSeconds(),
    actions: actions.filter((a) => a),
    kind: str(metadata.kind),
    permissionKey: str(metadata.permissionKey),
    thumbnail,
    copyableMarkdown: role === 'assistant',
  });
}

function openNodeIdOf(message) {
  const action = message.actions.find((a) => a.type === 'openNode' && str(a.nodeId));
  return action ? action.nodeId : '';
}

function closeThreadEditors() {
  el.renamePanel.hidden = true;
  el.deleteDialog.hidden = true;
}

function onHistory(message) {
  closeThreadEditors();
  const provider = str(message.selectedProvider) || str(message.provider);
  if (provider && provider !== state.selectedProvider) {
    selectProvider(provider);
    state.selectedModelId = '';
    state.selectedReasoningEffort = '';
    state.models = [];
    state.rateLimits = null;
  }
  state.activeThreadId = str(message.activeThreadId);
  if (Array.isArray(message.threads)) state.threads = message.threads.filter((t) => obj(t) && str(t.threadId));
  const entries = Array.isArray(message.messages) ? message.messages.map(fromHistoryEntry) : [];
  if (state.turnInProgress) {
    // The reply is still coming: only memo notices the page does not show yet join it.
    const shown = new Set(state.messages.map(openNodeIdOf).filter((id) => id));
    for (const m of entries) {
      if (m.role !== 'system' || (m.kind !== 'memoCreated' && m.kind !== 'imageMemoCreated')) continue;
      const nodeId = openNodeIdOf(m);
      if (!nodeId || shown.has(nodeId)) continue;
      if (addMessage(m)) shown.add(nodeId);
    }
    render();
    return;
  }
  forgetConversationState();
  state.messages = [];
  for (const m of entries) addMessage(m);
  if (state.messages.length === 0) state.messages = [welcome()];
  state.messageAutoScrollEnabled = true;
  render(true);
}

function onPermissionRequired(message) {
  const payload = readPermissionPayload(message.payload);
  const key = permissionKey(payload);
  state.turnInProgress = false;
  state.turnCancelRequested = false;
  pauseStreaming();
  if (!payload.approvalId && state.permissionResponsesByKey.has(key)) {
    runAction(state.permissionResponsesByKey.get(key), null, true);
    render();
    return;
  }
  if (state.permissionMessagesByKey.has(key)) {
    state.status = '同じスコープ許可要求を保留中です。';
    render();
    return;
  }
  addMessage(makeMessage('system', permissionText(payload), { kind: 'permissionRequired', permissionKey: key, actions: permissionActions(payload, key) }));
  state.permissionMessagesByKey.add(key);
  state.status = payload.approvalId
    ? 'スコープ外アクセスを保留しました。許可すると同じ操作を続行します。'
    : 'スコープ外アクセスを保留しました。許可後に必要なら同じ相談を続けてください。';
  render();
}

// A held call that ended before the user answered (its agent went away, or the agent was
// stopped): its request closes, for nothing the page could send would run it any more.
function onPermissionWithdrawn(message) {
  const approvalId = str(message.approvalId);
  const provider = str(message.provider);
  if (!approvalId) return;
  const held = (m) => m.kind === 'permissionRequired'
    && m.actions.some((a) => str(a.approvalId) === approvalId && str(a.provider) === provider);
  if (!state.messages.some(held)) return;
  removeMessages(held);
  state.permissionMessagesByKey.delete(approvalId);
  state.status = '相談AIとの接続が切れたため、許可要求を取り下げました。';
  render();
}

function onMemoryProposal(message) {
  const payload = obj(message.payload) || {};
  const memory = obj(payload.memory) || {};
  const memoryId = str(memory.memoryId);
  if (!memoryId) return;
  const key = `agent-memory:${memoryId}`;
  if (state.messages.some((m) => m.permissionKey === key)) {
    state.status = '同じAgent Memory候補を保留中です。';
    render();
    return;
  }
  addMessage(makeMessage('system', memoryProposalText(memory), {
    kind: 'agentMemoryProposal',
    permissionKey: key,
    actions: [
      { type: 'approveAgentMemory', label: '承認', memoryId, permissionKey: key },
      { type: 'rejectAgentMemory', label: '拒否', memoryId, permissionKey: key },
    ],
  }));
  state.status = 'Agent Memory候補の承認待ちです。';
  render();
  requestMemoryList();
}

// ---- Agent Memory dialog ----

function requestMemoryList() {
  if (!state.selectedProvider && state.agentMemoryProviderFilter === 'current') return;
  state.agentMemoryListLoading = true;
  state.agentMemoryListError = '';
  postToHost({ type: 'consultation:agent-memory-list-request', providerFilter: state.agentMemoryProviderFilter });
  renderMemoryDialog();
}

function onMemoryList(message) {
  const memories = Array.isArray(message.memories) ? message.memories.filter((m) => obj(m)) : [];
  state.agentMemoryList = memories.map((m) => ({
    memoryId: str(m.memoryId), status: str(m.status), pendingAction: str(m.pendingAction),
    displayName: str(m.displayName), body: str(m.body), updatedAtUnix: num(m.updatedAtUnix) || 0,
  }));
  const counts = obj(message.counts) || {};
  state.agentMemoryCounts = { active: num(counts.active) || 0, pending: num(counts.pending) || 0 };
  if (str(message.providerFilter) === 'current' || state.agentMemoryProviderFilter === 'current') {
    state.agentMemoryCurrentPendingCount = state.agentMemoryCounts.pending;
  }
  if (state.agentMemoryStatusFilter === 'pending_approval' && state.agentMemoryCounts.pending === 0) state.agentMemoryStatusFilter = 'active';
  state.agentMemoryListLoading = false;
  state.agentMemoryListError = '';
  render();
}

function openMemoryDialog() {
  state.agentMemoryQuickViewOpen = true;
  state.agentMemoryStatusFilter = 'active';
  state.agentMemoryProviderFilter = 'current';
  requestMemoryList();
  renderMemoryDialog();
  el.memoryPanel.focus();
}

function closeMemoryDialog() {
  if (!state.agentMemoryQuickViewOpen) return;
  state.agentMemoryQuickViewOpen = false;
  renderMemoryDialog();
  el.memoryButton.focus();
}

function decideMemory(memoryId, approved) {
  postToHost({ type: approved ? 'consultation:agent-memory-approved' : 'consultation:agent-memory-rejected', memoryId });
  requestMemoryList();
}

function archiveMemory(memoryId) {
  postToHost({ type: 'consultation:agent-memory-archived', memoryId });
  state.agentMemoryList = state.agentMemoryList.filter((m) => m.memoryId !== memoryId);
  state.agentMemoryCounts.active = Math.max(0, state.agentMemoryCounts.active - 1);
  renderMemoryDialog();
  requestMemoryList();
}

// ---- actions ----

function markTouched() {
  state.modeScopeTouchedInPage = true;
}

function approveIfHeld(action) {
  if (action.approvalId) postToHost({ type: 'consultation:permission-approved', provider: str(action.provider), approvalId: action.approvalId });
}

function refreshAgent(recheckCodexText) {
  const texts = { lmstudio: 'LM Studioを再確認しています...', claude: 'Claude Codeを再確認しています...', codex: recheckCodexText };
  state.agentStatus = 'connecting';
  state.agentStatusText = texts[state.selectedProvider] || '相談AIを再確認しています...';
  postToHost({ type: 'consultation:agent-refresh' });
  render();
}

async function copyText(text) {
  if (!text) return false;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = h('textarea', { class: 'copy-fallback', readOnly: true });
    area.value = text;
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

async function copyMarkdown(message) {
  const text = maskWorkspacePaths(message.text).trim();
  const ok = await copyText(text);
  state.status = ok ? 'Markdownをコピーしました。' : 'Markdownコピーに失敗しました。';
  render();
}

// The guide's steps appear as one system message in the page; nothing leaves the page.
function openGuide() {
  removeMessages((m) => m.kind === 'guide');
  addMessage(makeMessage('system', GUIDE_TEXT, { kind: 'guide' }));
}

// Runs an action of a message (or a remembered answer, replayed without a message).
function runAction(action, message, replayed = false) {
  const key = str(action.permissionKey);
  switch (action.type) {
    case 'grantScope':
      postToHost({ type: 'consultation:scope-permission', provider: str(action.provider), approvalId: str(action.approvalId), requiredScope: str(action.requiredScope), targetNodeId: str(action.targetNodeId) });
      state.status = 'このリビジョン内で一時許可しました。';
      break;
    case 'enableMcp':
      el.mcp.checked = true;
      markTouched();
      sendOptionsChanged();
      approveIfHeld(action);
      break;
    case 'setScope':
      applyHostScope(str(action.scope));
      markTouched();
      sendOptionsChanged();
      approveIfHeld(action);
      break;
    case 'enableUserNotes': {
      let scope = outgoingScope();
      if (scope === 'current' || scope === 'subtree') scope = 'revision';
      applyHostScope(scope);
      el.scope.value = 'custom';
      el.areas.notes.checked = true;
      sendOptionsChanged();
      approveIfHeld(action);
      break;
    }
    case 'allowExternalWork':
    case 'allowExternalRevision': {
      const work = action.type === 'allowExternalWork';
      markTouched();
      postToHost({ type: work ? 'consultation:external-work-permission' : 'consultation:external-revision-permission', provider: str(action.provider), approvalId: str(action.approvalId), targetNodeId: str(action.targetNodeId) });
      state.status = work ? 'この作品を今回の相談対象に追加しました。' : 'このリビジョンを今回の相談対象に追加しました。';
      break;
    }
    case 'denyPermission':
      if (action.approvalId) postToHost({ type: 'consultation:permission-denied', provider: str(action.provider), approvalId: action.approvalId });
      else if (key) state.permissionResponsesByKey.set(key, action);
      if (key) {
        removeMessages((m) => m.permissionKey === key);
        state.permissionMessagesByKey.delete(key);
      }
      state.status = 'このターンでは同じ許可要求を許可しません。';
      break;
    case 'approveAgentMemory':
    case 'rejectAgentMemory': {
      const approved = action.type === 'approveAgentMemory';
      postToHost({ type: approved ? 'consultation:agent-memory-approved' : 'consultation:agent-memory-rejected', memoryId: str(action.memoryId) });
      if (message) removeMessages((m) => m === message);
      state.status = approved ? 'Agent Memory候補を承認しました。' : 'Agent Memory候補を拒否しました。';
      break;
    }
    case 'openGuide':
      openGuide();
      break;
    case 'copyText':
      copyText(str(action.text)).then((ok) => {
        if (!ok) {
          state.status = 'コピーに失敗しました。';
          render();
        }
      });
      return;
    case 'openNode':
      postToHost({ type: 'consultation:open-node', nodeId: str(action.nodeId) });
      return;
    case 'dismissMessageKind':
      removeMessages((m) => m.kind === str(action.kind));
      break;
    case 'installAgent':
      removeInstallGuide();
      state.agentStatus = 'installing';
      state.agentStatusText = `${providerName(state.selectedProvider)}をインストールしています...`;
      postToHost({ type: 'consultation:agent-install', provider: state.selectedProvider });
      break;
    case 'retryAgent':
      refreshAgent('Codexを再確認しています...');
      return;
    default:
      return;
  }
  if (GRANTING_ACTIONS.has(action.type) && key) {
    removeMessages((m) => m.permissionKey === key);
    state.permissionMessagesByKey.delete(key);
    if (!action.approvalId && !replayed) state.permissionResponsesByKey.set(key, action);
  }
  render();
}

// ---- controls ----

function onSelectionChanged(touch = true) {
  if (touch) markTouched();
  render();
  sendOptionsChanged();
}

function onProviderChanged() {
  selectProvider(el.provider.value);
  state.selectedModelId = '';
  state.selectedReasoningEffort = '';
  state.models = [];
  state.rateLimits = null;
  state.contextUsage = null;
  state.agentMemoryProviderFilter = 'current';
  state.agentMemoryList = [];
  state.agentMemoryCounts = { active: 0, pending: 0 };
  state.agentMemoryCurrentPendingCount = 0;
  startNewConsultationOnPage();
  const texts = { lmstudio: 'LM Studioを再確認しています...', claude: 'Claude Codeを再確認しています...', codex: 'Codexを再確認しています...' };
  state.agentStatus = 'connecting';
  state.agentStatusText = texts[state.selectedProvider] || '相談AIを再確認しています...';
  render(true);
  sendOptionsChanged();
  postToHost({ type: 'consultation:agent-refresh' });
}

function onModelChanged() {
  state.selectedModelId = el.model.value;
  state.selectedReasoningEffort = '';
  startNewConsultationOnPage();
  render(true);
  sendAgentSelection();
  sendOptionsChanged();
}

function onEffortChanged() {
  state.selectedReasoningEffort = el.effort.value;
  startNewConsultationOnPage();
  render(true);
  sendAgentSelection();
  sendOptionsChanged();
}

function newThread() {
  if (state.turnInProgress || num(state.currentNodeIndex) === null) return;
  closeThreadEditors();
  startNewConsultationOnPage();
  postToHost({ type: 'consultation:new-thread', currentNodeIndex: state.currentNodeIndex });
  render(true);
}

function onThreadChosen() {
  const threadId = el.threads.value;
  if (!threadId) {
    newThread();
    return;
  }
  closeThreadEditors();
  postToHost({ type: 'consultation:select-thread', currentNodeIndex: state.currentNodeIndex, threadId });
}

function openRename() {
  const thread = activeThread();
  if (!thread) return;
  el.renameInput.value = str(thread.title) || str(thread.preview);
  el.renamePanel.hidden = false;
  el.renameInput.focus();
  el.renameInput.select();
}

function saveRename() {
  const title = el.renameInput.value.trim();
  if (!title) {
    state.status = '相談履歴名を入力してください。';
    render();
    return;
  }
  el.renamePanel.hidden = true;
  state.status = '相談履歴名を変更しています。';
  postToHost({ type: 'consultation:rename-thread', threadId: state.activeThreadId, title });
  render();
}

function openDelete() {
  const thread = activeThread();
  if (!thread) return;
  el.deleteName.textContent = maskWorkspacePaths(threadTitle(thread));
  el.deleteDialog.hidden = false;
  el.deleteCancel.focus();
}

function confirmDelete() {
  el.deleteDialog.hidden = true;
  state.status = '相談履歴を削除しています。';
  postToHost({ type: 'consultation:delete-thread', threadId: state.activeThreadId });
  render();
}

function isComposing(event) {
  return event.isComposing || event.keyCode === 229;
}

function onPromptKey(event) {
  if (isComposing(event) || event.key !== 'Enter') return;
  const ctrlMode = el.sendKey.value === 'ctrlEnter';
  const sends = ctrlMode ? event.ctrlKey || event.metaKey : !event.shiftKey && !event.ctrlKey && !event.metaKey && !event.altKey;
  if (!sends) return;
  event.preventDefault();
  send();
}

function onMessagesScroll() {
  const list = el.messages;
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK_PX;
  state.messageAutoScrollEnabled = nearBottom;
  if (nearBottom) state.hasUnreadMessages = false;
  el.latest.hidden = !state.hasUnreadMessages;
}

function selectionFor(target) {
  if (target instanceof HTMLTextAreaElement || (target instanceof HTMLInputElement && target.type === 'text')) {
    return target.value.slice(target.selectionStart || 0, target.selectionEnd || 0);
  }
  return String(window.getSelection() || '');
}

function hideCopyMenu() {
  el.copyMenu.hidden = true;
  state.pendingCopyText = '';
}

function onContextMenu(event) {
  const text = selectionFor(event.target);
  if (!text) {
    hideCopyMenu();
    return;
  }
  event.preventDefault();
  state.pendingCopyText = text;
  el.copyMenu.hidden = false;
  el.copyMenu.style.left = `${Math.max(0, Math.min(event.clientX, window.innerWidth - 108))}px`;
  el.copyMenu.style.top = `${Math.max(0, Math.min(event.clientY, window.innerHeight - 42))}px`;
}

function bindControls() {
  el.mode.addEventListener('change', () => onSelectionChanged());
  el.scope.addEventListener('change', () => onSelectionChanged());
  el.revision.addEventListener('change', () => {
    if (el.revision.checked) for (const a of ['manuscripts', 'settings', 'binder']) el.areas[a].checked = true;
    onSelectionChanged();
  });
  for (const a of AREAS) el.areas[a].addEventListener('change', () => onSelectionChanged());
  el.mcp.addEventListener('change', () => onSelectionChanged(false));
  el.provider.addEventListener('change', onProviderChanged);
  el.model.addEventListener('change', onModelChanged);
  el.effort.addEventListener('change', onEffortChanged);
  el.sendKey.addEventListener('change', () => render());
  el.mode.addEventListener('focus', () => {
    if (Date.now() < state.promptFocusRedirectUntil) {
      state.promptFocusRedirectUntil = 0;
      el.prompt.focus();
    }
  });

  el.threads.addEventListener('change', onThreadChosen);
  el.newThread.addEventListener('click', newThread);
  el.renameThread.addEventListener('click', openRename);
  el.renameSave.addEventListener('click', saveRename);
  el.renameCancel.addEventListener('click', () => (el.renamePanel.hidden = true));
  el.renameInput.addEventListener('keydown', (event) => {
    if (isComposing(event)) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      saveRename();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      el.renamePanel.hidden = true;
    }
  });
  el.deleteThread.addEventListener('click', openDelete);
  el.deleteConfirm.addEventListener('click', confirmDelete);
  el.deleteCancel.addEventListener('click', () => (el.deleteDialog.hidden = true));
  el.deleteDialog.addEventListener('click', (event) => {
    if (event.target === el.deleteDialog) el.deleteDialog.hidden = true;
  });

  el.login.addEventListener('click', () => {
    state.agentStatus = 'connecting';
    state.agentStatusText = state.selectedProvider === 'claude' ? 'Claudeログインを開始しています...' : 'ChatGPTログインを開始しています...';
    state.loginPending = true;
    postToHost({ type: 'consultation:agent-login' });
    render();
  });
  el.signInCopy.addEventListener('click', async () => {
    const ok = await copyText(state.signInUrl);
    state.status = ok ? 'ログイン用アドレスをコピーしました。' : 'ログイン用アドレスをコピーできませんでした。';
    render();
  });
  el.signInUrl.addEventListener('focus', () => el.signInUrl.select());
  el.signInCancel.addEventListener('click', () => {
    state.loginPending = false;
    state.signInUrl = '';
    postToHost({ type: 'consultation:agent-login-cancel' });
    render();
  });
  el.recheck.addEventListener('click', () => refreshAgent('Codexアカウントを再確認しています...'));

  el.prompt.addEventListener('keydown', onPromptKey);
  el.prompt.addEventListener('input', resizePrompt);
  // The page may be laid out first while its tab is hidden, at no width.
  window.addEventListener('resize', resizePrompt);
  el.send.addEventListener('click', send);
  el.cancel.addEventListener('click', cancelTurn);
  el.messages.addEventListener('scroll', onMessagesScroll);
  el.latest.addEventListener('click', () => {
    state.messageAutoScrollEnabled = true;
    renderMessages(true);
  });

  el.progressButton.addEventListener('click', (event) => {
    event.stopPropagation();
    state.mcpProgressOpen = !state.mcpProgressOpen;
    renderFooter();
  });

  el.memoryButton.addEventListener('click', openMemoryDialog);
  el.memoryClose.addEventListener('click', closeMemoryDialog);
  el.memoryDialog.addEventListener('click', (event) => {
    if (event.target === el.memoryDialog) closeMemoryDialog();
  });
  el.memoryFilter.addEventListener('change', () => {
    state.agentMemoryProviderFilter = el.memoryFilter.value;
    requestMemoryList();
  });
  el.memoryActive.addEventListener('click', () => {
    state.agentMemoryStatusFilter = 'active';
    renderMemoryDialog();
  });
  el.memoryPending.addEventListener('click', () => {
    state.agentMemoryStatusFilter = 'pending_approval';
    renderMemoryDialog();
  });

  el.copyItem.addEventListener('click', async () => {
    const text = state.pendingCopyText;
    hideCopyMenu();
    if (!(await copyText(text))) {
      state.status = 'コピーに失敗しました。';
      render();
    }
  });
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('click', (event) => {
    if (!el.copyMenu.contains(event.target)) hideCopyMenu();
    if (state.mcpProgressOpen && !el.progressPopover.contains(event.target) && event.target !== el.progressButton) {
      state.mcpProgressOpen = false;
      renderFooter();
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || isComposing(event)) return;
    hideCopyMenu();
    if (state.mcpProgressOpen) {
      state.mcpProgressOpen = false;
      renderFooter();
    }
    el.deleteDialog.hidden = true;
    closeMemoryDialog();
  });
}

// ---- dispatch ----

const handlers = {
  'ui:theme': (m) => {
    document.documentElement.setAttribute('data-ui-theme', THEMES.includes(m.themeKind) ? m.themeKind : 'light');
  },
  'ui:font': (m) => {
    const ui = str(m.fontFamily).trim();
    const fixed = str(m.fixedFontFamily).trim();
    if (ui) document.documentElement.style.setProperty('--ui-font', `"${ui.replace(/["\\]/g, '')}", "Yu Gothic UI", "Meiryo", "Noto Sans CJK JP", sans-serif`);
    if (fixed) document.documentElement.style.setProperty('--fixed-font', `"${fixed.replace(/["\\]/g, '')}", "Cascadia Mono", "Consolas", "Noto Sans Mono CJK JP", monospace`);
  },
  'consultation:context': onContext,
  'consultation:focus-prompt': () => {
    state.promptFocusRedirectUntil = Date.now() + FOCUS_REDIRECT_MS;
    el.prompt.focus();
  },
  'consultation:history': onHistory,
  'consultation:empty': onEmpty,
  'consultation:agent-status': onAgentStatus,
  'consultation:agent-ready': onAgentReady,
  'consultation:agent-limits': onAgentLimits,
  'consultation:agent-context-usage': onContextUsage,
  'consultation:agent-memory-list': onMemoryList,
  'consultation:turn-status': (m) => {
    state.turnInProgress = true;
    state.status = str(m.message) || writingStatus();
    render();
  },
  'consultation:turn-delta': onTurnDelta,
  'consultation:mcp-progress': onMcpProgress,
  'consultation:context-compaction': onCompaction,
  'consultation:turn-done': onTurnDone,
  'consultation:permission-required': onPermissionRequired,
  'consultation:permission-withdrawn': onPermissionWithdrawn,
  'consultation:agent-memory-proposal': onMemoryProposal,
  'consultation:error': onError,
  'consultation:assistant-message': (m) => {
    addMessage(makeMessage('assistant', str(m.message)));
    state.status = '応答を受信しました。';
    render();
  },
  'consultation:visibility': (m) => {
    if (m.visible === false) state.viewVisible = false;
  },
};

function onHostMessage(data) {
  let message;
  try {
    message = typeof data === 'string' ? JSON.parse(data) : data;
  } catch {
    return;
  }
  if (!obj(message) || typeof message.type !== 'string') return;
  const handler = handlers[message.type];
  if (handler) handler(message);
}

buildInterface();
bindControls();
render(true);
resizePrompt();
if (window.chrome && window.chrome.webview) window.chrome.webview.addEventListener('message', (event) => onHostMessage(event.data));
postToHost('ready');

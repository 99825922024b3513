// The vault's settings dialog: theme, the three fonts with sizes, writing defaults, how
// posting-site links open, the AI personalization and the agent memories. The dialog
// edits a copy and sends everything back in one answer. Memory texts are written by
// agents and reach the page as text only.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames, applyTheme } from './framework.js';

const THEMES = [
  ['light', 'ライト', 'Light', '従来のSorvandel標準配色です。', ['#fcf8ef', '#dbd5c6', '#3f8c5a', '#2a2a2a']],
  ['paper', '白紙', 'Light', '紙面に近い白さで、余計な色味を抑えます。', ['#fffdf8', '#e8ecf0', '#2f6fed', '#20242a']],
  ['sepia', 'セピア', 'Light', '長時間の読み書き向けに暖かい紙色へ寄せます。', ['#f4ead2', '#d8c39a', '#8a5d26', '#332515']],
  ['dark', 'ナイトブルー', 'Dark', '既存のダークテーマです。夜間作業向けの青い暗色です。', ['#151f2d', '#202c3d', '#78a6ff', '#e7edf7']],
  ['sumi', '薄墨', 'Dark', '黒へ落としすぎない、灰墨ベースの暗色テーマです。', ['#202329', '#33363d', '#d1b776', '#e7e3d8']],
  ['kuro', '黒曜', 'Dark', 'コントラストを強めた、がっつり暗いテーマです。', ['#05070b', '#111827', '#6fb7ff', '#f1f5f9']],
  [
    'system',
    'システム設定に合わせる',
    'System',
    'デスクトップのテーマ設定に合わせ、標準ライト/ナイトブルーを切り替えます。',
    ['#fcf8ef', '#151f2d', '#78a6ff', '#2a2a2a'],
  ],
];

const PRESET_IDS = ['default', 'gothic', 'mincho', 'mono-gothic', 'mono-mincho', 'custom'];
const PRESETS = {
  editor: {
    name: 'editor-font-preset',
    sample: '春はあけぼの。第10話の本文を確認する。',
    texts: [
      '既定: 従来のSorvandel標準フォントを使います。',
      'ゴシック: 画面上で読みやすいゴシック体を優先します。',
      '明朝: 小説本文らしい縦横の抑揚がある明朝体を優先します。',
      '等幅ゴシック: 記号やインデントを揃えたい時に向いた等幅寄りのゴシック体です。',
      '等幅明朝: 等幅感を残しつつ、明朝体の雰囲気で表示します。',
      '詳細指定: 下の詳細指定で選んだ本文フォントと等幅フォントを使います。',
    ],
  },
  vertical: {
    name: 'vertical-preview-font-preset',
    sample: '春はあけぼの。第10話の本文を縦に読む。',
    texts: [
      '縦書き標準: 小説紙面に近い明朝体を優先します。',
      'ゴシック: 縦書きでも画面上の視認性を優先します。',
      '明朝: 縦横の抑揚がある明朝体で表示します。',
      '等幅ゴシック: 記号の揃いを優先した等幅寄りのゴシック体です。',
      '等幅明朝: 等幅感を残しつつ、明朝の雰囲気で表示します。',
      '詳細指定: 下の詳細指定で選んだ縦書きプレビューフォントを使います。',
    ],
  },
  ui: {
    name: 'ui-font-preset',
    sample: '作品管理 / 第10話 / 文字数 12,345',
    texts: [
      '既定: Sorvandel標準のUIフォントを使います。',
      'ゴシック: ツリーやボタンの視認性を優先します。',
      '明朝: 作業画面も本文寄りの雰囲気に寄せます。',
      '等幅ゴシック: 数値や階層の揃いを見やすくします。',
      '等幅明朝: 等幅の揃いと明朝の雰囲気を両立します。',
      '詳細指定: 下の詳細指定で選んだUIフォントを使います。',
    ],
  },
};
// Family selects and the preset group each belongs to.
const FAMILY_SELECTS = [
  ['settings-ui-font-family', 'ui'],
  ['settings-editor-font-family', 'editor'],
  ['settings-fixed-font-family', 'editor'],
  ['settings-vertical-font-family', 'vertical'],
];
const STATUS_LINES = ['settings-ui-font-status', 'settings-editor-font-status', 'settings-vertical-font-status'];
const PAGES = ['theme', 'ui-font', 'editor-font', 'vertical-preview-font', 'ai-personalization', 'ai-memory', 'writing', 'other'];

const MEMORY_TYPES = [['preference', '嗜好'], ['instruction', '指示'], ['fact', '事実'], ['caution', '注意'], ['temporary_policy', '一時方針']];
const STATUSES = [['active', '有効'], ['pending_approval', '承認待ち'], ['disabled', '無効'], ['archived', 'アーカイブ']];
const PRIORITIES = [['high', '高'], ['normal', '通常'], ['low', '低']];
const CONFIDENCES = [['user_stated', 'ユーザー明示'], ['ai_inferred', 'AI推定']];
const PROVIDERS = new Set(['all', 'codex', 'claude-code', 'lm-studio', 'user']);

let token = 0;
let fontsLoaded = false;
let fontsLoading = false;
let memories = [];
let approveIds = [];
let rejectIds = [];
let filter = 'active';
let softRange = { min: 0, max: 20, def: 2 };

function el(tag, props = {}, children = []) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') element.textContent = value;
    else if (key === 'className') element.className = value;
    else element.setAttribute(key, value);
  }
  for (const child of children) element.append(child);
  return element;
}

function showError(text) {
  byId('editor-settings-error').textContent = typeof text === 'string' ? text : '';
}

function newUuid() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  const group = () => Math.floor(Math.random() * 0x10000).toString(16).padStart(4, '0');
  return `${group()}${group()}-${group()}-${group()}-${group()}-${group()}${group()}${group()}`;
}

function roundedOr(value, fallback) {
  const number = Number(value);
  return value === null || value === undefined || value === '' || !Number.isFinite(number) ? fallback : Math.round(number);
}

// --- layout, built once ---------------------------------------------------------------

function buildPresetGroup(container, group) {
  const spec = PRESETS[group];
  container.replaceChildren();
  PRESET_IDS.forEach((id, i) => {
    const [label, description] = spec.texts[i].split(': ');
    const input = el('input', { type: 'radio', name: spec.name, value: id });
    input.addEventListener('change', () => updateCustomSections());
    container.append(
      el('label', { className: 'option-row' }, [
        input,
        el('span', { className: 'option-lines' }, [
          el('strong', { text: label }),
          el('small', { text: description }),
          el('span', { className: 'preset-sample', text: spec.sample }),
        ]),
      ]),
    );
  });
}

function buildLayout() {
  const themes = byId('settings-theme-list');
  for (const [id, label, group, description, colours] of THEMES) {
    const preview = el('span', { className: 'theme-preview' });
    for (const colour of colours) {
      const swatch = el('span');
      swatch.style.background = colour;
      preview.append(swatch);
    }
    themes.append(
      el('label', { className: 'option-row' }, [
        el('input', { type: 'radio', name: 'editor-theme-mode', value: id }),
        el('span', { className: 'option-lines' }, [
          el('small', { text: group }),
          el('strong', { text: label }),
          el('small', { text: description }),
        ]),
        preview,
      ]),
    );
  }
  buildPresetGroup(byId('settings-ui-presets'), 'ui');
  buildPresetGroup(byId('settings-editor-presets'), 'editor');
  buildPresetGroup(byId('settings-vertical-presets'), 'vertical');
  for (const button of byId('settings-nav').querySelectorAll('button[data-page]')) {
    button.addEventListener('click', () => showPage(button.dataset.page, true));
  }
  for (const [id, group] of FAMILY_SELECTS) {
    const select = byId(id);
    select.addEventListener('focus', requestFontList);
    select.addEventListener('change', () => {
      const custom = document.querySelector(`input[name="${PRESETS[group].name}"][value="custom"]`);
      custom.checked = true;
      updateCustomSections();
    });
  }
  for (const button of document.querySelectorAll('.settings-load-fonts')) button.addEventListener('click', requestFontList);
  for (const [slider, label] of [
    ['settings-editor-size', 'settings-editor-size-label'],
    ['settings-vertical-size', 'settings-vertical-size-label'],
  ]) {
    byId(slider).addEventListener('input', () => {
      byId(label).textContent = `${byId(slider).value}px`;
    });
  }
  byId('settings-memory-add').addEventListener('click', addMemory);
  for (const input of document.querySelectorAll('input[name="editor-settings-agent-memory-filter"]')) {
    input.addEventListener('change', () => {
      filter = input.value;
      drawMemories();
    });
  }
}

function checkedValue(name, fallback) {
  const input = document.querySelector(`input[name="${name}"]:checked`);
  return input ? input.value : fallback;
}

function checkRadio(name, value, fallback) {
  const inputs = [...document.querySelectorAll(`input[name="${name}"]`)];
  const match = inputs.find((input) => input.value === value) || inputs.find((input) => input.value === fallback);
  for (const input of inputs) input.checked = input === match;
}

function updateCustomSections() {
  byId('settings-ui-custom').hidden = checkedValue('ui-font-preset', 'default') !== 'custom';
  byId('settings-editor-custom').hidden = checkedValue('editor-font-preset', 'default') !== 'custom';
  byId('settings-vertical-custom').hidden = checkedValue('vertical-preview-font-preset', 'default') !== 'custom';
}

function showPage(page, focus) {
  const id = PAGES.includes(page) ? page : 'theme';
  for (const section of document.querySelectorAll('.settings-page')) section.hidden = section.dataset.page !== id;
  let item = null;
  for (const button of byId('settings-nav').querySelectorAll('button[data-page]')) {
    const current = button.dataset.page === id;
    button.classList.toggle('is-selected', current);
    if (current) {
      button.setAttribute('aria-current', 'page');
      item = button;
    } else button.removeAttribute('aria-current');
  }
  if (!focus) return;
  const section = document.querySelector(`.settings-page[data-page="${id}"]`);
  const target = section.querySelector('input:checked') || section.querySelector('input, select, textarea') || item;
  if (target) target.focus();
}

// --- fonts ----------------------------------------------------------------------------

function fillFamilySelect(select, current, names) {
  select.replaceChildren();
  if (!names) {
    select.append(current !== '' ? el('option', { value: current, text: current }) : el('option', { value: '', text: 'フォント一覧を読み込んでください' }));
    select.value = current;
    return;
  }
  select.append(el('option', { value: '', text: 'フォントを選択' }));
  if (current !== '' && !names.includes(current)) select.append(el('option', { value: current, text: current }));
  for (const name of names) select.append(el('option', { value: name, text: name }));
  select.value = current;
}

function requestFontList() {
  if (!token || fontsLoaded || fontsLoading) return;
  fontsLoading = true;
  for (const id of STATUS_LINES) byId(id).textContent = 'フォント一覧を読み込んでいます...';
  sendToHost({ type: 'modal:editor-settings:request-font-list', token });
}

function onFontList(message) {
  if ((Number(message.token) || 0) !== token) return;
  fontsLoading = false;
  fontsLoaded = true;
  const names = (Array.isArray(message.fontFamilies) ? message.fontFamilies : []).filter(
    (name) => typeof name === 'string' && name.trim() !== '',
  );
  for (const id of STATUS_LINES) byId(id).textContent = `${names.length.toLocaleString()}個のフォントを読み込みました。`;
  for (const [id] of FAMILY_SELECTS) {
    const select = byId(id);
    fillFamilySelect(select, select.value, names);
  }
}

// --- memories -------------------------------------------------------------------------

function normaliseProviders(value) {
  const list = Array.isArray(value) ? value : typeof value === 'string' ? value.split(',') : [];
  const result = [];
  for (const entry of list) {
    const name = typeof entry === 'string' ? entry.trim() : '';
    if (name !== '' && !result.includes(name)) result.push(name);
  }
  if (result.length === 0 || result.includes('all')) return ['all'];
  return result.filter((name) => PROVIDERS.has(name));
}

function text(value, fallback = '') {
  return typeof value === 'string' ? value : fallback;
}

function normaliseMemory(value) {
  const m = value && typeof value === 'object' ? value : {};
  return {
    memoryId: text(m.memoryId) || newUuid(),
    displayName: text(m.displayName),
    body: text(m.body),
    memoryType: text(m.memoryType, 'preference') || 'preference',
    category: text(m.category),
    scope: text(m.scope, 'vault') || 'vault',
    scopeNodeId: text(m.scopeNodeId),
    status: text(m.status, 'active') || 'active',
    disabledReason: text(m.disabledReason),
    priority: text(m.priority, 'normal') || 'normal',
    confidence: text(m.confidence, 'user_stated') || 'user_stated',
    source: text(m.source, 'user_explicit') || 'user_explicit',
    sourceRef: text(m.sourceRef),
    createdByProvider: text(m.createdByProvider, 'user') || 'user',
    lastModifiedByProvider: text(m.lastModifiedByProvider, 'user') || 'user',
    targetProviders: normaliseProviders(m.targetProviders),
    pendingAction: text(m.pendingAction, 'none') || 'none',
    supersedesMemoryId: text(m.supersedesMemoryId),
    expiresAt: Number.isFinite(m.expiresAt) ? m.expiresAt : 0,
    createdAt: Number.isFinite(m.createdAt) ? m.createdAt : 0,
    updatedAt: Number.isFinite(m.updatedAt) ? m.updatedAt : 0,
    dirty: false,
    queued: '',
  };
}

function labelOf(list, value) {
  const hit = list.find(([id]) => id === value);
  return hit ? hit[1] : value;
}

function selectField(label, list, value, readOnly, onChange) {
  const select = el('select');
  for (const [id, name] of list) select.append(el('option', { value: id, text: name }));
  select.value = value;
  if (select.value !== value && select.options.length) select.selectedIndex = 0;
  select.disabled = readOnly;
  select.addEventListener('change', () => onChange(select.value));
  return el('label', { className: 'field-row' }, [el('span', { text: label }), select]);
}

function textField(label, value, maxLength, readOnly, onInput, multiline = false) {
  const input = multiline ? el('textarea', { rows: '4' }) : el('input', { type: 'text' });
  input.maxLength = maxLength;
  input.value = value;
  input.readOnly = readOnly;
  input.addEventListener('input', () => onInput(input.value));
  return el('label', { className: 'field-row' }, [el('span', { text: label }), input]);
}

function drawMemories() {
  for (const input of document.querySelectorAll('input[name="editor-settings-agent-memory-filter"]')) {
    const n = memories.filter((memory) => memory.status === input.value).length;
    input.checked = input.value === filter;
    const label = input.closest('label');
    label.querySelector('span').textContent = `${labelOf(STATUSES, input.value)} ${n}`;
    if (input.value === 'pending_approval') {
      label.classList.toggle('has-pending', n > 0);
      label.classList.toggle('is-empty', n === 0);
    }
  }
  const list = byId('settings-memory-list');
  list.replaceChildren();
  const shown = memories.filter((memory) => memory.status === filter);
  if (shown.length === 0) {
    list.append(el('p', { className: 'panel-help', text: '表示対象のAgent Memoryはありません。' }));
    return;
  }
  for (const memory of shown) list.append(memoryCard(memory));
}

function memoryCard(memory) {
  const pending = memory.status === 'pending_approval';
  const touch = () => {
    memory.dirty = true;
    memory.lastModifiedByProvider = 'user';
  };
  const card = el('div', { className: 'memory-card' });
  card.classList.toggle('is-queued', memory.queued !== '');
  card.append(
    el('strong', { text: memory.displayName || '無題' }),
    el('small', { text: [labelOf(STATUSES, memory.status), memory.pendingAction].join(' / ') }),
  );
  if (memory.queued === 'approve') card.append(el('small', { text: '承認予定です。OKで反映します。' }));
  if (memory.queued === 'reject') card.append(el('small', { text: '破棄予定です。OKで反映します。' }));
  card.append(
    textField('名前', memory.displayName, 80, pending, (v) => { memory.displayName = v; touch(); }),
    selectField('種別', MEMORY_TYPES, memory.memoryType, pending, (v) => { memory.memoryType = v; touch(); }),
    textField('分類', memory.category, 80, pending, (v) => { memory.category = v; touch(); }),
    selectField('状態', pending ? [['pending_approval', '承認待ち']] : STATUSES.filter(([id]) => id !== 'pending_approval'),
      memory.status, pending, (v) => {
        memory.status = v;
        if (v !== 'pending_approval') memory.pendingAction = 'none';
        touch();
        drawMemories();
      }),
    selectField('優先度', PRIORITIES, memory.priority, pending, (v) => { memory.priority = v; touch(); }),
    selectField('確度', CONFIDENCES, memory.confidence, pending, (v) => { memory.confidence = v; touch(); }),
    textField('対象provider', memory.targetProviders.join(', '), 80, pending, (v) => { memory.targetProvidersText = v; touch(); }),
    el('small', { text: 'all または codex, claude-code, lm-studio, user' }),
    textField('無効理由', memory.disabledReason, 160, pending, (v) => { memory.disabledReason = v; touch(); }),
    textField('本文', memory.body, 1200, pending, (v) => { memory.body = v; touch(); }, true),
  );
  const buttons = el('div', { className: 'panel-buttons' });
  if (pending) {
    const approve = el('button', { type: 'button', className: 'secondary', text: '承認' });
    approve.addEventListener('click', () => queue(memory, 'approve'));
    const reject = el('button', { type: 'button', className: 'secondary', text: '破棄' });
    reject.addEventListener('click', () => queue(memory, 'reject'));
    buttons.append(approve, reject);
  } else {
    const archive = el('button', { type: 'button', className: 'secondary', text: 'アーカイブ' });
    archive.addEventListener('click', () => {
      memory.status = 'archived';
      memory.pendingAction = 'none';
      memory.dirty = true;
      drawMemories();
    });
    buttons.append(archive);
  }
  card.append(buttons);
  return card;
}

function queue(memory, action) {
  approveIds = approveIds.filter((id) => id !== memory.memoryId);
  rejectIds = rejectIds.filter((id) => id !== memory.memoryId);
  (action === 'approve' ? approveIds : rejectIds).push(memory.memoryId);
  memory.queued = action;
  drawMemories();
}

function addMemory() {
  const memory = normaliseMemory({ displayName: '新しいAgent Memory', body: '' });
  memory.dirty = true;
  memories.unshift(memory);
  filter = 'active';
  drawMemories();
}

// --- open and submit ------------------------------------------------------------------

function setupSlider(id, labelId, min, max, def, value) {
  let low = roundedOr(min, 10);
  let high = roundedOr(max, 30);
  if (high < low) {
    low = 10;
    high = 30;
  }
  const clamp = (v) => Math.min(high, Math.max(low, v));
  const slider = byId(id);
  slider.min = String(low);
  slider.max = String(high);
  slider.value = String(clamp(roundedOr(value, clamp(roundedOr(def, low)))));
  byId(labelId).textContent = `${slider.value}px`;
}

function render(message) {
  token = Number(message.token) || 0;
  fontsLoaded = false;
  fontsLoading = false;
  showError('');
  for (const id of STATUS_LINES) byId(id).textContent = '';
  applyTheme(message.themeKind);
  const editorPreset = text(message.editorFontPreset) || text(message.fontPreset) || 'default';
  checkRadio('editor-font-preset', editorPreset, 'default');
  checkRadio('vertical-preview-font-preset', text(message.verticalPreviewFontPreset), 'default');
  checkRadio('ui-font-preset', text(message.uiFontPreset), 'default');
  fillFamilySelect(byId('settings-ui-font-family'), text(message.uiFontFamily), null);
  fillFamilySelect(byId('settings-editor-font-family'), text(message.editorFontFamily), null);
  fillFamilySelect(byId('settings-fixed-font-family'), text(message.fixedFontFamily), null);
  fillFamilySelect(byId('settings-vertical-font-family'), text(message.verticalPreviewFontFamily), null);
  setupSlider('settings-editor-size', 'settings-editor-size-label', message.editorFontSizeMinPx, message.editorFontSizeMaxPx,
    message.editorFontSizeDefaultPx ?? 16, message.editorFontSizePx);
  setupSlider('settings-vertical-size', 'settings-vertical-size-label', message.verticalPreviewFontSizeMinPx,
    message.verticalPreviewFontSizeMaxPx, message.verticalPreviewFontSizeDefaultPx ?? 18, message.verticalPreviewFontSizePx);
  let low = roundedOr(message.softSceneChangeLinesMin, 0);
  let high = roundedOr(message.softSceneChangeLinesMax, 20);
  if (high < low) {
    low = 0;
    high = 20;
  }
  const clamp = (v) => Math.min(high, Math.max(low, v));
  const def = clamp(roundedOr(message.softSceneChangeLinesDefault, 2));
  softRange = { min: low, max: high, def };
  const soft = byId('settings-soft-lines');
  soft.min = String(low);
  soft.max = String(high);
  soft.value = String(clamp(roundedOr(message.softSceneChangeLines, def)));
  byId('settings-author').value = text(message.defaultAuthorName);
  byId('settings-marker').value = typeof message.sceneChangeMarker === 'string' ? message.sceneChangeMarker : '＊＊＊＊';
  byId('settings-internal-browser').checked = message.postingSiteBrowserOpenMode === 'internal';
  byId('settings-personalization').value = text(message.agentPersonalizationBody);
  memories = (Array.isArray(message.agentMemories) ? message.agentMemories : []).map(normaliseMemory);
  approveIds = [];
  rejectIds = [];
  filter = 'active';
  drawMemories();
  updateCustomSections();
  checkRadio('editor-theme-mode', text(message.themeMode), 'light');
  showPage('theme', false);
  byId('editor-settings-panel').hidden = false;
  afterTwoFrames(() => showPage('theme', true));
}

function submit(event) {
  if (event) event.preventDefault();
  showError('');
  const soft = byId('settings-soft-lines');
  const lines = Number(soft.value);
  if (soft.value.trim() === '' || !Number.isInteger(lines) || lines < softRange.min || lines > softRange.max) {
    showError(`ソフトシーンチェンジ空行数は ${softRange.min} から ${softRange.max} の整数で指定してください。`);
    soft.focus();
    return;
  }
  const upserts = [];
  for (const memory of memories) {
    if (!memory.dirty || memory.queued !== '') continue;
    const providers = normaliseProviders(
      memory.targetProvidersText !== undefined ? memory.targetProvidersText : memory.targetProviders,
    );
    if (memory.displayName.trim() === '') {
      showError('Agent Memory名を入力してください。');
      return;
    }
    const typed = memory.targetProvidersText !== undefined ? memory.targetProvidersText : memory.targetProviders.join(',');
    const typedNames = typed.split(',').map((name) => name.trim()).filter((name) => name !== '');
    if (providers.length === 0 || (typedNames.length > 0 && !typedNames.includes('all') && providers.length === 0)) {
      showError('Agent Memoryの対象providerを入力してください。');
      return;
    }
    upserts.push({
      memoryId: memory.memoryId,
      displayName: memory.displayName.trim(),
      body: memory.body,
      memoryType: memory.memoryType,
      category: memory.category.trim(),
      scope: memory.scope || 'vault',
      scopeNodeId: memory.scopeNodeId,
      status: memory.status,
      disabledReason: memory.disabledReason,
      priority: memory.priority,
      confidence: memory.confidence,
      source: memory.source || 'user_explicit',
      sourceRef: memory.sourceRef,
      createdByProvider: memory.createdByProvider || 'user',
      lastModifiedByProvider: memory.lastModifiedByProvider || 'user',
      targetProviders: providers,
      pendingAction: memory.status === 'pending_approval' ? memory.pendingAction : 'none',
      supersedesMemoryId: memory.supersedesMemoryId || '',
      expiresAt: Number(memory.expiresAt) || 0,
      createdAt: Number(memory.createdAt) || 0,
    });
  }
  const editorPreset = checkedValue('editor-font-preset', 'default');
  sendToHost({
    type: 'modal:editor-settings:submit',
    token,
    payload: {
      fontPreset: editorPreset,
      editorFontPreset: editorPreset,
      uiFontPreset: checkedValue('ui-font-preset', 'default'),
      verticalPreviewFontPreset: checkedValue('vertical-preview-font-preset', 'default'),
      editorFontFamily: byId('settings-editor-font-family').value.trim(),
      fixedFontFamily: byId('settings-fixed-font-family').value.trim(),
      verticalPreviewFontFamily: byId('settings-vertical-font-family').value.trim(),
      uiFontFamily: byId('settings-ui-font-family').value.trim(),
      editorFontSizePx: Number(byId('settings-editor-size').value),
      verticalPreviewFontSizePx: Number(byId('settings-vertical-size').value),
      themeMode: checkedValue('editor-theme-mode', 'light'),
      defaultAuthorName: byId('settings-author').value.trim(),
      sceneChangeMarker: byId('settings-marker').value.trim(),
      softSceneChangeLines: lines,
      postingSiteBrowserOpenMode: byId('settings-internal-browser').checked ? 'internal' : 'external',
      agentPersonalizationBody: byId('settings-personalization').value,
      agentMemoryUpserts: upserts,
      agentMemoryApproveIds: approveIds,
      agentMemoryRejectIds: rejectIds,
    },
  });
}

function cancel() {
  sendToHost({ type: 'modal:editor-settings:cancel', token });
}

export function installEditorSettingsKind(messageHandlers) {
  buildLayout();
  registerKind('editor-settings', { panelId: 'editor-settings-panel', render, escape: cancel });
  byId('editor-settings-form').addEventListener('submit', submit);
  byId('editor-settings-cancel').addEventListener('click', cancel);
  messageHandlers.set('modal:editor-settings:font-list', onFontList);
  messageHandlers.set('modal:editor-settings:error', (message) => {
    fontsLoading = false;
    showError(message.text);
  });
}

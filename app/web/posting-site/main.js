// The posting-site page: the root's totals, a site's registrations with the picker of
// published manuscripts still to register, and one registration's metadata form that saves
// the fields typed since their last confirmed save as the user leaves each one. Vault text
// is set as text only.
import '../common/errors.js';
import {
  beginSave, confirmSave, createClipboardBridge, el, failSave, fieldsToSave, formatNumber, inputValueToTicks, isMarked,
  isUserEnd, keepDraftsWithView, keepWhileEditing, markedFields, redraw, resetForms, send, startPostingPage,
  ticksToInputValue, ticksToText,
} from '../common/posting.js';

const STATES = [['scheduled', '公開予定'], ['serializing', '連載中'], ['completed', '完結'], ['unfinished', '未完']];
const DATE_ERROR = '初公開日時の形式が正しくありません。';
const stateValue = (v) => (STATES.some(([x]) => x === v) ? v : 'scheduled');
const stateLabel = (v) => STATES.find(([x]) => x === stateValue(v))[1];

const state = {
  dashboard: null,
  errorText: '',
  // A save's failure stays on the line through refreshes until a later save is sent or stored.
  saveErrorText: '',
  statusText: '',
  pendingUnregister: null,
  openMenu: '',
  tags: [],
  // The tag list the user changed, by registration, until the view confirms it stored.
  editedTags: null,
  // Saves the shown form's marked fields; returns "" or the reason it could not.
  flushForm: null,
  // The save messages the shown form's marked fields would make now (the view's copy).
  draftForm: null,
};
window.kolvaPostingSiteState = state;

const clipboard = createClipboardBridge('posting-site');
const app = document.getElementById('app');

// Splits typed text at line feeds and commas, trims, drops empties and repeats (first one
// wins). Stored tags never pass through here: a stored tag may hold a comma.
function normalizeTags(list) {
  const out = [];
  for (const item of list) {
    for (const part of String(item).split(/[\n,]/)) {
      const tag = part.trim();
      if (tag && !out.includes(tag)) out.push(tag);
    }
  }
  return out;
}
window.kolvaNormalizeTags = normalizeTags;

// The stored tags as they are.
function parseTags(text) {
  try {
    const value = JSON.parse(text || '[]');
    return Array.isArray(value) ? value.filter((t) => typeof t === 'string') : [];
  } catch {
    return [];
  }
}

function messageLine() {
  return el('p', {
    id: 'message-line', className: `message-line ${state.errorText ? 'error' : state.statusText ? 'status' : ''}`,
    text: state.errorText || state.statusText || '',
  });
}

function closeMenu() {
  const menu = document.querySelector('.row-menu');
  if (menu) menu.remove();
  state.openMenu = '';
}

function openUrl(url, urlKind) {
  if (url) send({ type: 'posting-site:open-url', urlKind, url });
}

function rootView(d) {
  const s = d.summary || {};
  const sites = d.sites || [];
  return [
    el('div', { className: 'summary-strip' }, [
      ['投稿サイト数', s.postingSiteCount, '件'], ['ユニーク作品数', s.publicationCount, '作品'], ['ユニーク合計文字数', s.charCount, '字'],
    ].map(([label, value, unit]) => el('div', { className: 'item' }, [el('div', { className: 'muted', text: label }), el('div', { className: 'value', text: `${formatNumber(value)}${unit}` })]))),
    el('section', { className: 'card' }, [
      el('h2', { text: '投稿サイト別' }),
      sites.length ? el('table', {}, [
        el('tr', {}, [el('th', { text: '投稿サイト' }), el('th', { className: 'num', text: '作品数' }), el('th', { className: 'num', text: '文字数' }), el('th', {})]),
        ...sites.map((site) => el('tr', {}, [
          el('td', { text: site.displayName || '投稿サイト' }),
          el('td', { className: 'num', text: `${formatNumber(site.publicationCount)}作品` }),
          el('td', { className: 'num', text: `${formatNumber(site.charCount)}字` }),
          el('td', {}, el('button', { type: 'button', text: '開く', onclick: () => send({ type: 'posting-site:open-node', nodeId: site.postingSiteNodeId }) })),
        ])),
      ]) : el('p', { className: 'empty', text: 'まだ投稿サイトが登録されていません。' }),
    ]),
  ];
}

function rowMenu(button, row) {
  const identity = row.publicationNodeId || row.publishedRevisionNodeId;
  if (state.openMenu === identity) {
    closeMenu();
    return;
  }
  closeMenu();
  state.openMenu = identity;
  const menu = el('div', { className: 'row-menu', role: 'menu' }, [
    el('button', { type: 'button', text: '開く', onclick: () => { closeMenu(); send({ type: 'posting-site:open-node', nodeId: identity }); } }),
    el('button', { type: 'button', text: '管理', onclick: () => { closeMenu(); openUrl(row.managementUrl, 'management'); } }),
    el('button', { type: 'button', text: '閲覧', onclick: () => { closeMenu(); openUrl(row.readerUrl, 'reader'); } }),
    el('hr'),
    el('button', {
      type: 'button', className: 'danger', text: '解除', onclick: () => {
        closeMenu();
        state.pendingUnregister = { id: row.publishedRevisionNodeId || identity, name: row.publishedDisplayName };
        state.errorText = '';
        state.statusText = '';
        render();
      },
    }),
  ]);
  document.body.append(menu);
  const b = button.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  let top = b.bottom + 4;
  if (top + m.height > window.innerHeight - 8) top = b.top - 4 - m.height;
  const left = Math.max(8, Math.min(b.right - m.width, window.innerWidth - 8 - m.width));
  menu.style.top = `${Math.max(8, Math.min(top, window.innerHeight - 8 - m.height))}px`;
  menu.style.left = `${left}px`;
}

function entityView(d) {
  const s = d.summary || {};
  const urlInput = keepWhileEditing(el('input', {
    type: 'text', value: d.myPageUrl || '', placeholder: 'マイページURL', spellcheck: 'false',
  }), `site:${d.postingSiteNodeId || ''}:myPageUrl`);
  const sitePayload = () => ({ type: 'posting-site:save-site', postingSiteNodeId: d.postingSiteNodeId || '', myPageUrl: urlInput.value });
  const saveSite = () => {
    if (!fieldsToSave([urlInput]).length) return '';
    const payload = sitePayload();
    payload.saveId = beginSave([urlInput]);
    clearSaveError();
    send(payload);
    return '';
  };
  const onEnd = (event) => isUserEnd(event.target) && saveSite();
  urlInput.addEventListener('change', onEnd);
  urlInput.addEventListener('blur', onEnd);
  state.flushForm = saveSite;
  state.draftForm = () => (markedFields([urlInput]).length ? [sitePayload()] : []);
  const candidates = d.candidates || [];
  const picker = el('select', { disabled: !candidates.length, 'aria-label': '公開原稿' }, candidates.map((c) => el('option', {
    value: c.publishedRevisionNodeId,
    text: [c.publishedDisplayName, `${formatNumber(c.manuscriptCount)}話`, `${formatNumber(c.charCount)}字`].join(' / '),
  })));
  const rows = d.publications || [];
  return [
    el('section', { className: 'card' }, [
      el('h1', { text: d.displayName || '投稿サイト' }),
      el('div', { className: 'row url-row' }, [el('span', { text: 'URL' }), urlInput, el('button', { type: 'button', text: '開く', onclick: () => openUrl(urlInput.value, 'management') })]),
      el('div', { className: 'row' }, [
        el('span', { className: 'chip', text: `登録 ${formatNumber(s.publicationCount)}件` }),
        el('span', { className: 'chip', text: `話数 ${formatNumber(s.manuscriptCount)}話` }),
        el('span', { className: 'chip', text: `文字 ${formatNumber(s.charCount)}字` }),
      ]),
    ]),
    el('section', { className: 'card' }, el('div', { className: 'row' }, [
      el('span', { text: '公開原稿' }), picker,
      el('button', {
        type: 'button', className: 'primary', text: '登録', disabled: !candidates.length,
        onclick: () => picker.value && send({ type: 'posting-site:add-publication', publishedRevisionNodeId: picker.value }),
      }),
      candidates.length ? null : el('span', { className: 'muted', text: '登録候補なし' }),
    ])),
    el('section', { className: 'card' }, [
      el('h2', { text: '登録作品' }),
      rows.length ? el('table', {}, [
        el('tr', {}, ['公開タイトル', '状態', '話数', '文字数', '初公開日', ''].map((t, i) => el('th', { className: i >= 2 && i <= 3 ? 'num' : '', text: t }))),
        ...rows.map((row) => el('tr', {}, [
          el('td', { text: row.publishedDisplayName || '公開原稿' }),
          el('td', {}, el('span', { className: 'badge', text: stateLabel(row.publicationState) })),
          el('td', { className: 'num', text: `${formatNumber(row.manuscriptCount)}話` }),
          el('td', { className: 'num', text: `${formatNumber(row.charCount)}字` }),
          el('td', { text: ticksToText(row.firstPublishedAt, '未設定') }),
          el('td', {}, el('button', {
            type: 'button', text: '⋮', 'aria-label': `${row.publishedDisplayName || '公開原稿'}の操作メニュー`,
            onclick: (e) => { e.stopPropagation(); rowMenu(e.currentTarget, row); },
          })),
        ])),
      ]) : el('p', { className: 'empty', text: 'まだ公開原稿が登録されていません。' }),
    ]),
  ];
}

function publicationView(d) {
  const p = d.publication || {};
  const key = `publication:${p.publishedRevisionNodeId || ''}:`;
  // The tag list the user changed and the view has not confirmed yet stays; else the stored one.
  const editedTags = state.editedTags && state.editedTags.key === key ? state.editedTags.tags : null;
  state.tags = editedTags || parseTags(p.tags);
  const synopsis = el('textarea', { rows: '4', placeholder: '投稿サイト向けのあらすじ' });
  synopsis.value = p.synopsis || '';
  const select = el('select', { 'aria-label': '状態' }, STATES.map(([value, text]) => el('option', { value, text, selected: value === stateValue(p.publicationState) })));
  const firstAt = el('input', { type: 'datetime-local', value: ticksToInputValue(p.firstPublishedAt) });
  const management = el('input', { type: 'text', value: p.managementUrl || '', placeholder: '作品管理URL', spellcheck: 'false' });
  const reader = el('input', { type: 'text', value: p.readerUrl || '', placeholder: '読者向けURL', spellcheck: 'false' });
  const footer = el('p', { className: 'unsaved', text: '' });
  const tagBox = el('div', { className: 'tags' });
  const tagInput = el('input', { type: 'text', placeholder: 'タグを入力してEnter' });
  const fields = { synopsis, publicationState: select, firstPublishedAt: firstAt, managementUrl: management, readerUrl: reader };
  for (const [name, field] of Object.entries(fields)) keepWhileEditing(field, `${key}${name}`);
  keepWhileEditing(tagInput, `${key}tagInput`);
  const tagsKey = `${key}tags`;

  // "未保存" while any field holds text the vault has not confirmed.
  const showUnsaved = () => {
    const unsaved = Object.values(fields).some(isMarked) || Boolean(state.editedTags && state.editedTags.key === key);
    footer.textContent = unsaved ? '未保存' : '';
    return unsaved;
  };
  // The message of the marked fields (and the changed tag list), written by the view over
  // the registration as stored; throws the page's date text.
  const payloadOf = (marked, withTags) => {
    const payload = {
      type: 'posting-site:update-publication',
      postingSiteNodeId: d.postingSiteNodeId || '',
      publishedRevisionNodeId: p.publishedRevisionNodeId,
      publicationNodeId: p.publicationNodeId || '',
    };
    for (const [name, field] of Object.entries(fields)) {
      if (!marked.includes(field)) continue;
      if (name === 'firstPublishedAt') payload[name] = inputValueToTicks(field.value, DATE_ERROR);
      else if (name === 'publicationState') payload[name] = stateValue(field.value);
      else payload[name] = field.value;
    }
    if (withTags) payload.tags = JSON.stringify(state.tags);
    return payload;
  };
  const onInput = () => {
    showUnsaved();
    state.statusText = '未保存';
    try {
      if (isMarked(firstAt)) inputValueToTicks(firstAt.value, DATE_ERROR);
      if (state.errorText === DATE_ERROR) state.errorText = '';
    } catch (error) {
      state.errorText = error.message;
    }
    showMessageLine();
  };
  const save = () => {
    const marked = fieldsToSave(Object.values(fields));
    const tagsText = JSON.stringify(state.tags);
    const withTags = Boolean(editedTagsNow()) && editedTagsNow().sentAs !== tagsText;
    if (!marked.length && !withTags) return '';
    let payload;
    try {
      payload = payloadOf(marked, withTags);
    } catch (error) {
      state.errorText = error.message;
      state.saveErrorText = error.message;
      showMessageLine();
      return error.message;
    }
    payload.saveId = beginSave(marked, withTags ? [[tagsKey, tagsText]] : []);
    if (withTags) state.editedTags.sentAs = tagsText;
    clearSaveError();
    send(payload);
    return '';
  };
  const editedTagsNow = () => (state.editedTags && state.editedTags.key === key ? state.editedTags : null);
  const changeTags = (tags) => {
    state.tags = tags;
    state.editedTags = { key, tags, sentAs: null };
    renderTags();
    showUnsaved();
    save();
  };
  const renderTags = () => {
    tagBox.replaceChildren(...(state.tags.length ? state.tags.map((tag) => el('span', { className: 'chip' }, [tag, el('button', {
      type: 'button', text: '×', 'aria-label': `${tag}を削除`, onclick: () => changeTags(state.tags.filter((t) => t !== tag)),
    })])) : [el('span', { className: 'muted', text: 'タグ未設定' })]));
  };
  const addTags = () => {
    // Only what was typed is split; the tags already there stay as they are.
    const typed = normalizeTags([tagInput.value]).filter((tag) => !state.tags.includes(tag));
    tagInput.value = '';
    delete tagInput.dataset.edited;
    if (!typed.length) return;
    changeTags([...state.tags, ...typed]);
  };
  tagInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) {
      event.preventDefault();
      addTags();
    }
  });
  renderTags();
  const onEnd = (event) => isUserEnd(event.target) && save();
  for (const field of [synopsis, management, reader]) {
    field.addEventListener('input', onInput);
    field.addEventListener('blur', onEnd);
  }
  firstAt.addEventListener('input', onInput);
  firstAt.addEventListener('change', onEnd);
  firstAt.addEventListener('blur', onEnd);
  select.addEventListener('change', (event) => { onInput(); onEnd(event); });
  state.flushForm = save;
  state.draftForm = () => {
    const marked = markedFields(Object.values(fields));
    const withTags = Boolean(editedTagsNow());
    return marked.length || withTags ? [payloadOf(marked, withTags)] : [];
  };
  state.showUnsaved = showUnsaved;
  state.confirmTags = (entries) => {
    const sent = entries.find((entry) => entry.key === tagsKey);
    const edited = editedTagsNow();
    if (sent && edited && JSON.stringify(edited.tags) === sent.value) state.editedTags = null;
  };
  showUnsaved();

  const urlButton = (label, input, stored, kind) => el('button', { type: 'button', text: label, onclick: () => openUrl(input.value || stored, kind) });
  return [el('section', {
    className: 'card publication-form', dataset: { publishedRevisionNodeId: p.publishedRevisionNodeId || '', publicationNodeId: p.publicationNodeId || d.publicationNodeId || '' },
  }, [
    el('h1', { text: p.publishedDisplayName || d.displayName || '公開原稿' }),
    el('div', { className: 'row' }, [
      el('span', { className: 'muted', text: `${d.postingSiteDisplayName || '投稿サイト'} / ${formatNumber(p.manuscriptCount)}話 / ${formatNumber(p.charCount)}字` }),
      urlButton('管理', management, p.managementUrl, 'management'),
      urlButton('閲覧', reader, p.readerUrl, 'reader'),
      el('button', { type: 'button', text: '公開原稿', onclick: () => p.publishedRevisionNodeId && send({ type: 'posting-site:open-node', nodeId: p.publishedRevisionNodeId }) }),
    ]),
    el('div', { className: 'grid' }, [
      el('label', { className: 'field full' }, ['あらすじ', synopsis]),
      el('label', { className: 'field' }, ['状態', select]),
      el('label', { className: 'field' }, ['初公開日時', firstAt]),
      el('div', { className: 'field full' }, ['タグ', tagBox, el('div', { className: 'row' }, [tagInput, el('button', { type: 'button', text: '追加', onclick: addTags })])]),
      el('label', { className: 'field' }, ['作品管理URL', management]),
      el('label', { className: 'field' }, ['作品閲覧URL', reader]),
    ]),
    footer,
  ])];
}

function unregisterDialog() {
  const p = state.pendingUnregister;
  if (!p) return null;
  return el('div', { className: 'dialog-backdrop' }, el('div', { className: 'dialog', role: 'dialog', 'aria-modal': 'true' }, [
    el('h3', { text: '登録を解除しますか？' }),
    el('p', { text: `「${p.name || '公開原稿'}」をこの投稿サイトから解除します。` }),
    el('p', { className: 'warning', text: '投稿サイト向けのあらすじ、タグ、URLなどの登録情報も削除されます。' }),
    el('div', { className: 'buttons' }, [
      el('button', { type: 'button', className: 'primary', text: 'OK', onclick: () => { state.pendingUnregister = null; render(); send({ type: 'posting-site:delete-publication', publishedRevisionNodeId: p.id }); } }),
      el('button', { type: 'button', text: 'キャンセル', onclick: () => { state.pendingUnregister = null; render(); } }),
    ]),
  ]));
}

// Only the line changes, so a field being edited keeps its focus.
function showMessageLine() {
  const line = document.getElementById('message-line');
  if (line) line.replaceWith(messageLine());
  else render();
}

function clearSaveError() {
  if (!state.saveErrorText) return;
  if (state.errorText === state.saveErrorText) state.errorText = '';
  state.saveErrorText = '';
  showMessageLine();
}

// Rebuilds the page; fields typed into and not stored yet keep their text, and the focused
// one its caret.
function render() {
  closeMenu();
  redraw(app, () => {
    state.flushForm = null;
    state.draftForm = null;
    state.showUnsaved = null;
    state.confirmTags = null;
    app.replaceChildren();
    const d = state.dashboard;
    if (!d) {
      app.append(el('div', { className: 'card empty', text: state.errorText || '投稿サイト情報を読み込み中です。' }));
      return;
    }
    if (d.mode === 'root') app.append(...rootView(d));
    else if (d.mode === 'publication') app.append(...publicationView(d));
    else app.append(...entityView(d));
    app.append(messageLine());
    const dialog = unregisterDialog();
    if (dialog) app.append(dialog);
  });
  // The kept fields' marks are back only now: the footer reads them.
  if (state.showUnsaved) state.showUnsaved();
}

document.addEventListener('mousedown', (event) => {
  const menu = document.querySelector('.row-menu');
  if (menu && !menu.contains(event.target) && !(event.target.closest && event.target.closest('[aria-label$="の操作メニュー"]'))) closeMenu();
}, true);
document.addEventListener('keydown', (event) => { if (event.key === 'Escape') closeMenu(); });
window.addEventListener('resize', closeMenu);
window.addEventListener('scroll', closeMenu, true);

startPostingPage('posting-site', clipboard, {
  'posting-site:dashboard': (message) => {
    state.dashboard = message;
    state.errorText = state.saveErrorText;
    state.statusText = '';
    if (message.mode !== 'entity') state.pendingUnregister = null;
    render();
    if (state.showUnsaved && state.showUnsaved()) {
      state.statusText = '未保存';
      showMessageLine();
    }
  },
  'posting-site:status': (message) => {
    state.statusText = message.message || '';
    state.errorText = '';
    showMessageLine();
  },
  'posting-site:error': (message) => {
    // The fields of a refused save keep their marks and their text.
    failSave(message.saveId);
    if (message.saveId && state.editedTags) state.editedTags.sentAs = null;
    state.errorText = message.message || '保存に失敗しました。';
    if (message.saveId) state.saveErrorText = state.errorText;
    showMessageLine();
  },
  'posting-site:saved': (message) => {
    const entries = confirmSave(app, message.saveId);
    if (state.confirmTags) state.confirmTags(entries);
    if (state.showUnsaved) state.showUnsaved();
  },
  'posting-site:flush': (message) => {
    const failure = state.flushForm ? state.flushForm() : '';
    send({ type: 'posting-site:flushed', requestId: String(message.requestId || ''), message: failure || '' });
  },
  'posting-site:reset': () => {
    // The vault closed: its dashboard and whatever was typed for it go.
    resetForms(app);
    Object.assign(state, {
      dashboard: null, errorText: '', saveErrorText: '', statusText: '', pendingUnregister: null, tags: [], editedTags: null,
      flushForm: null, draftForm: null, showUnsaved: null, confirmTags: null,
    });
    app.replaceChildren();
    render();
  },
}, render);
keepDraftsWithView('posting-site', () => (state.draftForm ? state.draftForm() : []));

// The contest page: the dashboard the view sends shown as the contest list, a contest's
// editor, an entry or an event. A field the user leaves is saved with the fields typed
// since their last confirmed save (the quiet variants, answered with "kobo:saved"); a
// change of the entry route that would drop entries asks first. Checks that the page can
// make (limits, dates, a missing site) stop a save before anything is sent.
import '../common/errors.js';
import {
  beginSave, confirmSave, createClipboardBridge, el, failSave, fieldsToSave, formatNumber, inputValueToTicks,
  isMarked, isUserEnd, keepDraftsWithView, keepWhileEditing, markedFields, msToTicks, redraw, resetForms, send,
  startPostingPage, ticksToInputValue, ticksToText,
} from '../common/posting.js';

const ROUTES = [['unpublished', '未公表原稿提出'], ['postingSite', '投稿サイト応募']];
const STATUSES = [['notApplied', '未応募'], ['considering', '応募検討'], ['applied', '応募中'], ['announced', '結果発表済み'], ['awarded', '受賞']];
const PROGRESSED = ['applied', 'announced', 'awarded'];
const PERIOD_LABELS = { before: '募集前', open: '募集中', closed: '募集終了' };
const DATE_ERROR = '日時の形式が正しくありません。';

const state = {
  dashboard: null,
  errorText: '',
  saveErrorText: '',
  statusText: '',
  viewMode: 'management',
  editKobo: '',
  pending: null,
  openAddForms: new Set(),
  // Saves the shown form's marked fields; returns "" or the reason it could not.
  flushForm: null,
  // The save messages the shown form's marked fields would make now (the view's copy).
  draftForm: null,
};
window.kolvaKoboState = state;

const clipboard = createClipboardBridge('kobo');
const app = document.getElementById('app');

const labelOf = (list, value) => (list.find(([v]) => v === value) || list[0])[1];
const knownValue = (list, value) => (list.some(([v]) => v === value) ? value : list[0][0]);

// ---- derived texts ----

function deriveRange(timingText) {
  const m = /(\d{4})年\s*(\d{1,2})月\s*(上旬|中旬|下旬)?/.exec(String(timingText || ''));
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  if (month < 1 || month > 12) return null;
  const last = new Date(year, month, 0).getDate();
  let first = 1;
  let end = last;
  if (m[3] === '上旬') end = 10;
  else if (m[3] === '中旬') { first = 11; end = 20; } else if (m[3] === '下旬') first = 21;
  return {
    start: msToTicks(new Date(year, month - 1, first, 0, 0).getTime()),
    end: msToTicks(new Date(year, month - 1, end, 23, 59).getTime()),
  };
}
window.kolvaDeriveRange = deriveRange;

function periodLine(k) {
  const start = ticksToText(k.entryStartAt);
  const end = ticksToText(k.entryEndAt);
  if (!start && !end) return '募集期間 未設定';
  return `募集期間 ${start || '未設定'} ～ ${end || '未設定'}`;
}

function requirementLine(k) {
  const hasMin = typeof k.requirementMinCharCount === 'number';
  const hasMax = typeof k.requirementMaxCharCount === 'number';
  let text = '募集要項 ';
  if (hasMin || hasMax) {
    text += `${hasMin ? formatNumber(k.requirementMinCharCount) : '下限なし'} ～ ${hasMax ? formatNumber(k.requirementMaxCharCount) : '上限なし'} 字`;
  } else {
    text += '文字数指定なし';
  }
  const line = String(k.requirementText || '').split('\n').map((s) => s.trim()).find((s) => s);
  if (line) text += ` / ${[...line].length > 40 ? `${[...line].slice(0, 40).join('')}...` : line}`;
  return text;
}

const summaryLine = (k) => {
  const s = k.summary || {};
  return `${formatNumber(s.entryCount)} 応募 / ${formatNumber(s.manuscriptCount)} 話 / ${formatNumber(s.charCount)} 字`;
};

function siteName(id) {
  const site = (state.dashboard.postingSites || []).find((s) => s.postingSiteNodeId === id);
  return site ? site.displayName : null;
}

function chips(k) {
  const status = k.entryPeriodStatus || 'notSet';
  const list = [el('span', { className: `chip ${status}`, text: PERIOD_LABELS[status] || '募集期間未設定' })];
  if (k.entryRoute === 'postingSite') list.push(el('span', { className: 'chip', text: siteName(k.postingSiteNodeId) || '投稿サイト未設定' }));
  for (const e of k.events || []) {
    if (e.active) list.push(el('span', { className: 'chip active', text: `${e.eventName || '発表'}中` }));
  }
  return el('div', { className: 'row chips' }, list);
}

// ---- payloads ----

function readLimit(value) {
  const text = String(value || '').trim();
  if (!text) return null;
  if (!/^-?\d+$/.test(text)) throw new Error('募集要項の文字数は整数で入力してください。');
  const n = Number(text);
  if (!Number.isSafeInteger(n)) throw new Error('募集要項の文字数が大きすぎます。');
  if (n < 0) throw new Error('募集要項の文字数は0以上で入力してください。');
  return n;
}

const SETTINGS = ['entryRoute', 'postingSiteNodeId', 'entryStartAt', 'entryEndAt', 'koboUrl', 'announcementUrl',
  'requirementMinCharCount', 'requirementMaxCharCount', 'requirementText'];

// The settings message of the given fields only: the view writes them over the contest as
// stored, so a field nobody typed into never sends back an older value. The checks read the
// form as it stands. Throws the page's texts.
function settingsPayload(type, form, k, names) {
  const field = (name) => form.querySelector(`[name=${name}]`);
  const route = field('entryRoute').value;
  const site = route === 'postingSite' ? field('postingSiteNodeId').value : '';
  if (names.includes('entryRoute') && route === 'postingSite' && !site) throw new Error('投稿サイト応募では対象の投稿サイトを選択してください。');
  const min = readLimit(field('requirementMinCharCount').value);
  const max = readLimit(field('requirementMaxCharCount').value);
  if (min !== null && max !== null && max < min) throw new Error('募集要項の上限文字数は下限文字数以上にしてください。');
  const values = {
    entryRoute: () => route,
    postingSiteNodeId: () => site,
    entryStartAt: () => inputValueToTicks(field('entryStartAt').value, DATE_ERROR),
    entryEndAt: () => inputValueToTicks(field('entryEndAt').value, DATE_ERROR),
    koboUrl: () => field('koboUrl').value,
    announcementUrl: () => field('announcementUrl').value,
    requirementMinCharCount: () => min,
    requirementMaxCharCount: () => max,
    requirementText: () => field('requirementText').value.trim() || null,
  };
  const payload = { type, koboNodeId: k.koboNodeId };
  for (const name of names) payload[name] = values[name]();
  return payload;
}

// A save's failure (the page's check or the view's answer) stays on the line through
// refreshes until a later save of the fields is stored or sent.
function showError(error) {
  state.errorText = error && error.message ? error.message : String(error);
  state.saveErrorText = state.errorText;
  state.statusText = '';
  render();
}

function clearSaveError() {
  if (!state.saveErrorText) return;
  if (state.errorText === state.saveErrorText) state.errorText = '';
  state.saveErrorText = '';
  showMessageLine();
}

function trySend(build) {
  try {
    const payload = build();
    if (payload) send(payload);
    return true;
  } catch (error) {
    showError(error);
    return false;
  }
}

// ---- views ----

function statusBox(text) {
  return el('div', { className: 'card empty', text });
}

function urlButton(label, url) {
  return el('button', { type: 'button', text: label, disabled: !url, onclick: () => url && send({ type: 'kobo:open-url', url }) });
}

function openNodeButton(label, nodeId) {
  return el('button', { type: 'button', text: label, onclick: () => nodeId && send({ type: 'kobo:open-node', nodeId }) });
}

function entryTable(k) {
  const entries = k.entries || [];
  if (!entries.length) return el('p', { className: 'empty', text: '応募作品はまだ登録されていません。' });
  return el('table', {}, entries.map((e) => el('tr', {}, [
    el('td', { text: e.publishedDisplayName || '公開原稿' }),
    el('td', { text: labelOf(STATUSES, e.entryStatus) }),
    el('td', { className: 'num', text: `${formatNumber(e.manuscriptCount)} 話` }),
    el('td', { className: 'num', text: `${formatNumber(e.charCount)} 字` }),
  ])));
}

function contestList(kobos) {
  if (!kobos.length) return [statusBox('公募がありません。ツリーの公募管理ノードから公募を追加してください。')];
  return kobos.map((k) => el('section', { className: 'card kobo-card', dataset: { koboId: k.koboNodeId } }, [
    el('h2', { text: k.displayName || '公募' }),
    el('div', { className: 'kobo-lines' }, [el('span', { text: periodLine(k) }), el('span', { text: requirementLine(k) })]),
    chips(k),
    el('p', { className: 'muted summary', text: summaryLine(k) }),
    el('div', { className: 'event-strip' }, (k.events || []).map((e) => el('span', {
      className: e.active ? 'active' : '', text: `${e.eventName || '発表'} : ${e.timingText || '時期未設定'}`,
    }))),
    entryTable(k),
    el('div', { className: 'row' }, [openNodeButton('編集', k.koboNodeId), urlButton('公式', k.koboUrl), urlButton('発表', k.announcementUrl)]),
  ]));
}

function statusSelect(k, entry, label) {
  return el('label', { className: 'field' }, [label, el('select', {
    onchange: (event) => {
      entry.entryStatus = event.target.value;
      send({
        type: 'kobo:update-entry-quiet', koboNodeId: k.koboNodeId, postingSiteNodeId: entry.postingSiteNodeId || '',
        publishedRevisionNodeId: entry.publishedRevisionNodeId, entryStatus: event.target.value,
      });
    },
  }, STATUSES.map(([value, text]) => el('option', { value, text, selected: knownValue(STATUSES, entry.entryStatus) === value })))]);
}

function revisionLine(e) {
  return `${e.revisionDisplayName || 'リビジョン'} / ${formatNumber(e.manuscriptCount)} 話 / ${formatNumber(e.charCount)} 字`;
}

function onConditionChange(form, k) {
  const routeSelect = form.querySelector('[name=entryRoute]');
  const siteSelect = form.querySelector('[name=postingSiteNodeId]');
  const isSite = routeSelect.value === 'postingSite';
  siteSelect.disabled = !isSite;
  if (!isSite) siteSelect.value = '';
  else if (!siteSelect.value && (state.dashboard.postingSites || []).length) siteSelect.value = state.dashboard.postingSites[0].postingSiteNodeId;
  // The site goes with the route: a redraw before the save keeps it as chosen here.
  siteSelect.dataset.edited = '1';
  const storedRoute = k.entryRoute === 'postingSite' ? 'postingSite' : 'unpublished';
  const storedSite = storedRoute === 'postingSite' ? k.postingSiteNodeId || '' : '';
  const nextSite = isSite ? siteSelect.value : '';
  const changed = routeSelect.value !== storedRoute || nextSite !== storedSite;
  const entries = k.entries || [];
  // The route and its site are one choice: they go together.
  const condition = ['entryRoute', 'postingSiteNodeId'];
  if (changed && entries.length) {
    trySend(() => {
      const payload = settingsPayload('kobo:save-settings-reset-entries', form, k, condition);
      const label = labelOf(ROUTES, payload.entryRoute);
      state.pending = {
        payload,
        entryCount: entries.length,
        progressedCount: entries.filter((e) => PROGRESSED.includes(e.entryStatus)).length,
        nextCondition: payload.entryRoute === 'postingSite' ? `${label} / ${siteName(payload.postingSiteNodeId) || '投稿サイト'}` : label,
      };
      render();
      return null;
    });
    return;
  }
  trySend(() => {
    const payload = settingsPayload('kobo:save-settings', form, k, condition);
    payload.saveId = beginSave([routeSelect, siteSelect]);
    return payload;
  });
}

// Sends the quiet save that makePayload builds for the marked fields; returns "" or the
// reason nothing was sent, which is also shown.
function sendQuietSave(fields, makePayload) {
  try {
    const payload = makePayload();
    payload.saveId = beginSave(fields);
    clearSaveError();
    send(payload);
    return '';
  } catch (error) {
    showError(error);
    return state.errorText;
  }
}

// The route and site save as they change; every other field of the contest form saves quietly.
const quietContestField = (f) => !['entryRoute', 'postingSiteNodeId'].includes(f.name);

// Saves the contest form's marked fields; returns "" or the reason nothing was sent.
function saveContestFields(form, k) {
  const fields = fieldsToSave(form.querySelectorAll('[data-keep]')).filter(quietContestField);
  if (!fields.length) return '';
  return sendQuietSave(fields, () => settingsPayload('kobo:save-settings-quiet', form, k, fields.map((f) => f.name)));
}

function contestDraft(form, k) {
  const fields = markedFields(form.querySelectorAll('[data-keep]')).filter(quietContestField);
  return fields.length ? [settingsPayload('kobo:save-settings-quiet', form, k, fields.map((f) => f.name))] : [];
}

function contestEditor(k) {
  const sites = state.dashboard.postingSites || [];
  const route = knownValue(ROUTES, k.entryRoute);
  const form = el('form', { className: 'grid', onsubmit: (e) => e.preventDefault() });
  // The user's end of an edit: leaving the field, or a committed change of a date or number.
  const quiet = (event) => {
    if (!isUserEnd(event && event.target)) return;
    saveContestFields(form, k);
  };
  const urlField = (name, label) => {
    const input = el('input', { name, type: 'text', value: k[name] || '', placeholder: label, onchange: quiet, onblur: quiet, spellcheck: 'false' });
    return el('label', { className: 'field full' }, [label, el('div', { className: 'row' }, [input, el('button', {
      type: 'button', text: '開く', onclick: () => input.value && send({ type: 'kobo:open-url', url: input.value }),
    })])]);
  };
  form.append(
    el('label', { className: 'field' }, ['応募形式', el('select', { name: 'entryRoute', onchange: (e) => isUserEnd(e.target) && onConditionChange(form, k) },
      ROUTES.map(([value, text]) => el('option', { value, text, selected: value === route })))]),
    el('label', { className: 'field' }, ['対象投稿サイト', el('select', {
      name: 'postingSiteNodeId', disabled: route !== 'postingSite', onchange: (e) => isUserEnd(e.target) && onConditionChange(form, k),
    }, [el('option', { value: '', text: sites.length ? '投稿サイトを選択' : '投稿サイトがありません' }),
      ...sites.map((s) => el('option', {
        value: s.postingSiteNodeId, text: s.displayName || '投稿サイト',
        selected: route === 'postingSite' && s.postingSiteNodeId === k.postingSiteNodeId,
      }))])]),
    el('label', { className: 'field' }, ['募集開始', el('input', { name: 'entryStartAt', type: 'datetime-local', value: ticksToInputValue(k.entryStartAt), onchange: quiet, onblur: quiet })]),
    el('label', { className: 'field' }, ['募集終了', el('input', { name: 'entryEndAt', type: 'datetime-local', value: ticksToInputValue(k.entryEndAt), onchange: quiet, onblur: quiet })]),
    el('label', { className: 'field' }, ['下限文字数', el('input', {
      name: 'requirementMinCharCount', type: 'number', min: '0', step: '1', placeholder: '下限なし',
      value: typeof k.requirementMinCharCount === 'number' ? String(k.requirementMinCharCount) : '', onchange: quiet, onblur: quiet,
    })]),
    el('label', { className: 'field' }, ['上限文字数', el('input', {
      name: 'requirementMaxCharCount', type: 'number', min: '0', step: '1', placeholder: '上限なし',
      value: typeof k.requirementMaxCharCount === 'number' ? String(k.requirementMaxCharCount) : '', onchange: quiet, onblur: quiet,
    })]),
    el('label', { className: 'field full' }, ['募集要項', el('textarea', { name: 'requirementText', rows: '6', placeholder: '応募規定を複数行で入力', onchange: quiet, onblur: quiet }, [])]),
    urlField('koboUrl', '公募URL'),
    urlField('announcementUrl', '発表URL'),
  );
  form.querySelector('[name=requirementText]').value = k.requirementText || '';
  for (const field of form.querySelectorAll('[name]')) keepWhileEditing(field, `kobo:${k.koboNodeId}:${field.getAttribute('name')}`);
  state.flushForm = () => saveContestFields(form, k);
  state.draftForm = () => contestDraft(form, k);

  const events = k.events || [];
  const addOpen = state.openAddForms.has(k.koboNodeId);
  const addName = keepWhileEditing(el('input', { type: 'text', placeholder: '一次発表' }), `kobo:${k.koboNodeId}:addEventName`);
  const addTiming = keepWhileEditing(el('input', { type: 'text', placeholder: '2026年4月予定' }), `kobo:${k.koboNodeId}:addEventTiming`);
  const eventSection = el('section', { className: 'card' }, [
    el('div', { className: 'section-title' }, [el('h3', { text: '発表' }), addOpen ? null : el('button', {
      type: 'button', text: '追加', onclick: () => { state.openAddForms.add(k.koboNodeId); render(); },
    })]),
    events.length ? el('div', {}, events.map((e) => el('div', { className: 'entry-row' }, [
      el('span', { className: 'title', text: e.eventName || '発表' }),
      el('span', { className: 'muted', text: e.timingText || '時期未設定' }),
      el('button', { type: 'button', className: 'danger', text: '削除', onclick: () => send({ type: 'kobo:delete-event', koboNodeId: k.koboNodeId, eventId: e.eventId }) }),
    ]))) : el('p', { className: 'empty', text: '発表予定はまだ登録されていません。' }),
    addOpen ? el('div', { className: 'row add-event' }, [
      el('label', { className: 'field' }, ['名称', addName]),
      el('label', { className: 'field' }, ['時期', addTiming]),
      el('button', {
        type: 'button', className: 'primary', text: 'OK', onclick: () => {
          const range = deriveRange(addTiming.value);
          const sent = trySend(() => ({
            type: 'kobo:save-event', koboNodeId: k.koboNodeId, eventId: '', eventName: addName.value, timingText: addTiming.value,
            rangeStartAt: range ? range.start : '0', rangeEndAt: range ? range.end : '0',
          }));
          if (sent) { state.openAddForms.delete(k.koboNodeId); render(); }
        },
      }),
      el('button', { type: 'button', text: 'キャンセル', onclick: () => { state.openAddForms.delete(k.koboNodeId); render(); } }),
    ]) : null,
  ]);

  const candidates = k.candidates || [];
  const candidateSelect = el('select', { disabled: !candidates.length }, candidates.length
    ? candidates.map((c) => el('option', {
      value: `${c.postingSiteNodeId || ''}|${c.publishedRevisionNodeId || ''}`,
      text: `${c.publishedDisplayName} (${formatNumber(c.manuscriptCount)} 話 / ${formatNumber(c.charCount)} 字)`,
    }))
    : [el('option', { disabled: true, selected: true, text: '追加できる応募作品がありません' })]);
  const entries = k.entries || [];
  const entrySection = el('section', { className: 'card' }, [
    el('h3', { text: '応募作品' }),
    el('div', { className: 'row' }, [candidateSelect, el('button', {
      type: 'button', className: 'primary', text: '応募作品に追加', disabled: !candidates.length, onclick: () => {
        const [site, published] = String(candidateSelect.value || '').split('|');
        if (!published) return;
        send({ type: 'kobo:add-entry', koboNodeId: k.koboNodeId, postingSiteNodeId: site || '', publishedRevisionNodeId: published });
      },
    })]),
    entries.length ? el('div', {}, entries.map((e) => el('div', { className: 'entry-row' }, [
      el('div', {}, [el('div', { className: 'title', text: e.publishedDisplayName || '公開原稿' }), el('div', { className: 'muted', text: revisionLine(e) })]),
      el('div', { className: 'row' }, [
        statusSelect(k, e, '状態'),
        openNodeButton('開く', e.publishedRevisionNodeId),
        el('button', {
          type: 'button', className: 'danger', text: '解除', onclick: () => send({
            type: 'kobo:delete-entry', koboNodeId: k.koboNodeId, postingSiteNodeId: e.postingSiteNodeId || '', publishedRevisionNodeId: e.publishedRevisionNodeId,
          }),
        }),
      ]),
    ]))) : el('p', { className: 'empty', text: '応募作品はまだ登録されていません。' }),
  ]);

  return [
    el('section', { className: 'card kobo-card' }, [
      el('h2', { text: k.displayName || '公募' }), chips(k), el('p', { className: 'muted summary', text: summaryLine(k) }), el('p', { text: requirementLine(k) }),
    ]),
    el('section', { className: 'card' }, [el('h3', { text: '公募情報' }), form]),
    eventSection,
    entrySection,
  ];
}

function entryDetail(k, e) {
  return [el('section', { className: 'card' }, [
    el('h2', { text: e.publishedDisplayName || '応募作品' }),
    el('p', { text: revisionLine(e) }),
    el('p', { className: 'muted', text: e.postingSiteDisplayName || labelOf(ROUTES, k.entryRoute) }),
    el('div', { className: 'row' }, [statusSelect(k, e, '応募状態'), openNodeButton('公開原稿', e.publishedRevisionNodeId)]),
  ])];
}

function eventDetail(k, e) {
  const key = `event:${e.eventId || e.eventNodeId || ''}:`;
  const name = keepWhileEditing(el('input', { type: 'text', value: e.eventName || '', placeholder: '一次発表' }), `${key}eventName`);
  const timing = keepWhileEditing(el('input', { type: 'text', value: e.timingText || '', placeholder: '2026年4月予定' }), `${key}timingText`);
  const start = keepWhileEditing(el('input', { type: 'datetime-local', value: ticksToInputValue(e.rangeStartAt) }), `${key}rangeStartAt`);
  const end = keepWhileEditing(el('input', { type: 'datetime-local', value: ticksToInputValue(e.rangeEndAt) }), `${key}rangeEndAt`);
  const fields = { eventName: name, timingText: timing, rangeStartAt: start, rangeEndAt: end };
  // The message of the marked fields, written by the view over the event as stored; throws
  // the page's date text.
  const payloadOf = (marked) => {
    const payload = { type: 'kobo:save-event-quiet', koboNodeId: k.koboNodeId, eventId: e.eventId || e.eventNodeId };
    for (const [key, field] of Object.entries(fields)) {
      if (!marked.includes(field)) continue;
      payload[key] = key.startsWith('range') ? inputValueToTicks(field.value, DATE_ERROR) : field.value;
    }
    return payload;
  };
  // The button, or a flush: the event's marked fields over its record as stored.
  const save = () => {
    if (!start.value && !end.value && isMarked(timing)) {
      const range = deriveRange(timing.value);
      if (range) {
        start.value = ticksToInputValue(range.start);
        end.value = ticksToInputValue(range.end);
        start.dataset.edited = '1';
        end.dataset.edited = '1';
      }
    }
    const marked = fieldsToSave(Object.values(fields));
    if (!marked.length) return '';
    return sendQuietSave(marked, () => payloadOf(marked));
  };
  state.flushForm = save;
  state.draftForm = () => {
    const marked = markedFields(Object.values(fields));
    return marked.length ? [payloadOf(marked)] : [];
  };
  return [el('section', { className: 'card' }, [
    el('h2', { text: e.eventName || '公募イベント' }),
    el('div', { className: 'grid' }, [
      el('label', { className: 'field' }, ['名称', name]), el('label', { className: 'field' }, ['時期', timing]),
      el('label', { className: 'field' }, ['開始', start]), el('label', { className: 'field' }, ['終了', end]),
    ]),
    el('div', { className: 'row' }, [el('button', { type: 'button', className: 'primary', text: '保存', onclick: save })]),
  ])];
}

function dialog() {
  const p = state.pending;
  if (!p) return null;
  return el('div', { className: 'dialog-backdrop' }, el('div', { className: 'dialog', role: 'dialog', 'aria-modal': 'true' }, [
    el('h3', { text: '応募条件を変更しますか？' }),
    el('p', { text: `応募条件を「${p.nextCondition}」に変更すると、登録済みの応募作品登録 ${formatNumber(p.entryCount)} 件が削除されます。` }),
    p.progressedCount ? el('p', { className: 'warning', text: `応募中・結果発表済み・受賞の応募作品登録が ${formatNumber(p.progressedCount)} 件あります。` }) : null,
    el('p', { className: 'warning', text: 'この操作は元に戻せません。' }),
    el('div', { className: 'buttons' }, [
      el('button', {
        type: 'button', className: 'primary', text: 'OK', onclick: () => {
          const payload = p.payload;
          state.pending = null;
          payload.saveId = beginSave([...app.querySelectorAll('form [name=entryRoute], form [name=postingSiteNodeId]')]);
          state.statusText = '応募条件を更新しています。';
          state.errorText = '';
          render();
          send(payload);
        },
      }),
      el('button', {
        type: 'button', text: 'キャンセル', onclick: () => {
          // The stored condition shows again.
          for (const field of app.querySelectorAll('form [name=entryRoute], form [name=postingSiteNodeId]')) delete field.dataset.edited;
          state.pending = null;
          render();
        },
      }),
    ]),
  ]));
}

function render() {
  // A dashboard (after this page's save, or any other change to the outline), a status or an
  // error line must not take from the user what was typed and not stored yet.
  redraw(app, renderContent);
}

// Only the line changes, so the form and its focus stay as they are.
function showMessageLine() {
  const line = document.getElementById('message-line');
  if (!line) {
    render();
    return;
  }
  line.className = `message-line ${state.errorText ? 'error' : state.statusText ? 'status' : ''}`;
  line.textContent = state.errorText || state.statusText || '';
}

function renderContent() {
  state.flushForm = null;
  state.draftForm = null;
  app.replaceChildren();
  const d = state.dashboard;
  if (!d) {
    app.append(statusBox(state.errorText || state.statusText || '公募情報を読み込み中です。'));
    return;
  }
  app.append(el('header', { className: 'page-header' }, [el('h1', { text: d.displayName || '公募管理' }), el('p', { className: 'note', text: '募集期間、発表予定、応募作品の状況を一覧で管理します。' })]));
  const kobos = Array.isArray(d.kobos) ? d.kobos : [];
  let body;
  if (state.viewMode === 'entry') {
    const k = kobos[0];
    const e = k && (k.entries || []).find((x) => x.entryNodeId === d.selectedNodeId);
    body = e ? entryDetail(k, e) : [statusBox('応募作品情報が見つかりません。')];
  } else if (state.viewMode === 'event') {
    const k = kobos[0];
    const e = k && (k.events || []).find((x) => (x.eventNodeId || x.eventId) === d.selectedNodeId);
    body = e ? eventDetail(k, e) : [statusBox('イベント情報が見つかりません。')];
  } else if (state.viewMode === 'edit') {
    const k = kobos.find((x) => x.koboNodeId === state.editKobo);
    if (k) body = contestEditor(k);
    else {
      state.viewMode = 'management';
      state.editKobo = '';
      body = contestList(kobos);
    }
  } else {
    body = contestList(kobos);
  }
  app.append(...body);
  app.append(el('p', {
    className: `message-line ${state.errorText ? 'error' : state.statusText ? 'status' : ''}`, id: 'message-line',
    text: state.errorText || state.statusText || '',
  }));
  if (state.viewMode === 'edit' || state.viewMode === 'management') {
    const box = dialog();
    if (box) app.append(box);
  }
}

startPostingPage('kobo', clipboard, {
  'kobo:dashboard': (message) => {
    state.dashboard = message;
    state.viewMode = ['edit', 'entry', 'event'].includes(message.viewMode) ? message.viewMode : 'management';
    if (state.viewMode === 'edit') {
      state.editKobo = message.selectedNodeId || (message.kobos && message.kobos[0] ? message.kobos[0].koboNodeId : '');
    }
    state.errorText = state.saveErrorText;
    render();
  },
  'kobo:status': (message) => {
    state.statusText = message.message || '';
    state.errorText = '';
    render();
  },
  'kobo:error': (message) => {
    // The fields of a refused save keep their marks and their text.
    failSave(message.saveId);
    state.errorText = message.message || 'エラーが発生しました。';
    if (message.saveId) state.saveErrorText = state.errorText;
    state.statusText = '';
    render();
  },
  'kobo:saved': (message) => {
    confirmSave(app, message.saveId);
  },
  'kobo:flush': (message) => {
    const failure = state.flushForm ? state.flushForm() : '';
    send({ type: 'kobo:flushed', requestId: String(message.requestId || ''), message: failure || '' });
  },
  'kobo:reset': () => {
    // The vault closed: its dashboard and whatever was typed for it go.
    resetForms(app);
    Object.assign(state, { dashboard: null, errorText: '', saveErrorText: '', statusText: '', viewMode: 'management', editKobo: '', pending: null, flushForm: null, draftForm: null });
    state.openAddForms.clear();
    app.replaceChildren();
    render();
  },
}, render);
keepDraftsWithView('kobo', () => (state.draftForm ? state.draftForm() : []));

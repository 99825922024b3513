// One work's settings: AI access, goal, deadline (local time on the page, UTC text to the
// program), author, scene-change marks and the work's state.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames } from './framework.js';

const STATES = new Set(['draft', 'review', 'complete', 'unfinished']);
let workToken = 0;
let softMin = 0;
let softMax = 20;
let softDefault = 2;

function showError(text) {
  byId('work-settings-error').textContent = typeof text === 'string' ? text : '';
}

function rounded(value, fallback) {
  const number = Number(value);
  return value === null || value === undefined || value === '' || !Number.isFinite(number) ? fallback : Math.round(number);
}

function pad(value) {
  return String(value).padStart(2, '0');
}

// The local date and time of a UTC text as the date-time field writes it.
function localFieldText(iso) {
  if (typeof iso !== 'string' || iso === '') return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

function render(message) {
  workToken = Number(message.token) || 0;
  showError('');
  const submit = byId('work-settings-submit');
  submit.disabled = false;
  byId('work-settings-title').textContent = typeof message.workTitle === 'string' ? message.workTitle : '';
  byId('work-settings-allow-ai').checked = message.allowAi === true;
  byId('work-settings-goal').value = String(Math.max(0, rounded(message.goalChars, 0)));
  byId('work-settings-deadline').value = localFieldText(message.targetDeadlineIso);
  byId('work-settings-author').value = typeof message.author === 'string' ? message.author : '';
  byId('work-settings-marker').value = typeof message.sceneChangeMarker === 'string' ? message.sceneChangeMarker : '＊＊＊＊';
  softMin = rounded(message.softSceneChangeLinesMin, 0);
  softMax = rounded(message.softSceneChangeLinesMax, 20);
  const panel = byId('work-settings-panel');
  if (softMax < softMin) {
    showError('ソフトシーンチェンジ空行数の範囲指定が不正です。');
    submit.disabled = true;
    panel.hidden = false;
    afterTwoFrames(() => byId('work-settings-cancel').focus());
    return;
  }
  const clamp = (value) => Math.min(softMax, Math.max(softMin, value));
  softDefault = clamp(rounded(message.softSceneChangeLinesDefault, 2));
  const lines = byId('work-settings-soft-lines');
  lines.min = String(softMin);
  lines.max = String(softMax);
  lines.value = String(clamp(rounded(message.softSceneChangeLines, softDefault)));
  byId('work-settings-state').value = STATES.has(message.manuscriptState) ? message.manuscriptState : 'draft';
  panel.hidden = false;
  afterTwoFrames(() => byId('work-settings-allow-ai').focus());
}

function submit(event) {
  if (event) event.preventDefault();
  showError('');
  const goalField = byId('work-settings-goal');
  const goalText = goalField.value.trim();
  let goalChars = 0;
  if (goalText !== '') {
    const value = Number(goalText);
    if (!Number.isInteger(value) || value < 0) {
      showError('目標文字数は0以上の整数で指定してください。');
      goalField.focus();
      return;
    }
    goalChars = value;
  }
  const deadlineField = byId('work-settings-deadline');
  let targetDeadlineIso = '';
  if (deadlineField.value !== '') {
    const date = new Date(deadlineField.value);
    if (Number.isNaN(date.getTime())) {
      showError('目標締切の日時が不正です。');
      deadlineField.focus();
      return;
    }
    targetDeadlineIso = date.toISOString();
  }
  const linesField = byId('work-settings-soft-lines');
  let softSceneChangeLines = softDefault;
  if (linesField.value.trim() !== '') {
    const value = Number(linesField.value);
    if (!Number.isInteger(value) || value < softMin || value > softMax) {
      showError(`ソフトシーンチェンジ空行数は ${softMin} から ${softMax} の整数で指定してください。`);
      linesField.focus();
      return;
    }
    softSceneChangeLines = value;
  }
  const state = byId('work-settings-state').value;
  sendToHost({
    type: 'modal:work-settings:submit',
    token: workToken,
    payload: {
      allowAi: byId('work-settings-allow-ai').checked,
      goalChars,
      targetDeadlineIso,
      author: byId('work-settings-author').value.trim(),
      sceneChangeMarker: byId('work-settings-marker').value.trim(),
      softSceneChangeLines,
      manuscriptState: STATES.has(state) ? state : 'draft',
    },
  });
}

function cancel() {
  sendToHost({ type: 'modal:work-settings:cancel', token: workToken });
}

export function installWorkSettingsKind(messageHandlers) {
  registerKind('work-settings', { panelId: 'work-settings-panel', render, escape: cancel });
  byId('work-settings-form').addEventListener('submit', submit);
  byId('work-settings-cancel').addEventListener('click', cancel);
  messageHandlers.set('modal:work-settings:error', (message) => showError(message.text));
}

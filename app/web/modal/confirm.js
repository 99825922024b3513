// The general confirmation dialog: texts, details and button labels come from the caller.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames, textOr } from './framework.js';

let confirmToken = 0;
let confirmKind = '';

function render(message) {
  confirmToken = Number(message.token) || 0;
  confirmKind = typeof message.confirmKind === 'string' ? message.confirmKind : '';
  const panel = byId('confirm-dialog-panel');
  panel.classList.toggle('danger', message.danger === true);
  byId('confirm-dialog-title').textContent = textOr(message.title, '確認');
  byId('confirm-dialog-message').textContent = textOr(message.message, 'この操作を続行しますか？');
  byId('confirm-dialog-submit').textContent = textOr(message.primaryButtonLabel, 'OK');
  byId('confirm-dialog-cancel').textContent = textOr(message.secondaryButtonLabel, 'キャンセル');
  const list = byId('confirm-dialog-details');
  list.replaceChildren();
  const details = Array.isArray(message.details) ? message.details : [];
  for (const row of details) {
    const term = document.createElement('dt');
    const description = document.createElement('dd');
    term.textContent = row && typeof row.label === 'string' ? row.label : '';
    description.textContent = row && typeof row.value === 'string' ? row.value : '';
    list.append(term, description);
  }
  list.hidden = details.length === 0;
  byId('confirm-dialog-error').textContent = '';
  panel.hidden = false;
  afterTwoFrames(() => byId('confirm-dialog-cancel').focus());
}

function submit() {
  sendToHost({ type: 'modal:confirm-dialog:submit', token: confirmToken, confirmKind });
}

function cancel() {
  sendToHost({ type: 'modal:confirm-dialog:cancel', token: confirmToken, confirmKind });
}

export function installConfirmKind(messageHandlers) {
  registerKind('confirm-dialog', { panelId: 'confirm-dialog-panel', render, escape: cancel });
  byId('confirm-dialog-submit').addEventListener('click', submit);
  byId('confirm-dialog-cancel').addEventListener('click', cancel);
  messageHandlers.set('modal:confirm-dialog:error', (message) => {
    byId('confirm-dialog-error').textContent = typeof message.text === 'string' ? message.text : '';
  });
}

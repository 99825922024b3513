// The question dialogs that come before a job: clone options of a revision and the
// Markdown export and import options.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames } from './framework.js';

function showError(kind, text) {
  byId(`${kind}-error`).textContent = typeof text === 'string' ? text : '';
}

// --- clone-node-options ---------------------------------------------------------------
let cloneToken = 0;

function renderClone(message) {
  cloneToken = Number(message.token) || 0;
  showError('clone-node-options', '');
  const setting = byId('clone-setting');
  setting.checked = true;
  setting.disabled = true;
  byId('clone-manuscripts').checked = message.cloneManuscripts !== false;
  byId('clone-binder').checked = message.cloneBinder !== false;
  byId('clone-node-options-panel').hidden = false;
  afterTwoFrames(() => byId('clone-manuscripts').focus());
}

function submitClone() {
  sendToHost({
    type: 'modal:clone-node-options:submit',
    token: cloneToken,
    payload: {
      cloneSetting: true,
      cloneManuscripts: byId('clone-manuscripts').checked,
      cloneBinder: byId('clone-binder').checked,
    },
  });
}

function cancelClone() {
  sendToHost({ type: 'modal:clone-node-options:cancel', token: cloneToken });
}

// --- markdown-export-options ----------------------------------------------------------
let exportToken = 0;

function applyExportDependencies() {
  const timestamp = byId('export-timestamp-root');
  const sync = byId('export-sync-folder');
  const skip = byId('export-skip-sync-backup');
  if (timestamp.checked) sync.checked = false;
  sync.disabled = timestamp.checked;
  skip.disabled = !sync.checked;
  sync.closest('.option-row').classList.toggle('is-disabled', sync.disabled);
  skip.closest('.option-row').classList.toggle('is-disabled', skip.disabled);
}

function renderExport(message) {
  exportToken = Number(message.token) || 0;
  showError('markdown-export-options', '');
  const timestamp = byId('export-timestamp-root');
  timestamp.checked = message.createTimestampRoot !== false;
  byId('export-sync-folder').checked = message.syncFolder === true && !timestamp.checked;
  byId('export-skip-sync-backup').checked = message.skipSyncBackup === true;
  applyExportDependencies();
  const path = message.previousSyncTargetPath;
  const canReuse = message.canUsePreviousSyncTarget === true && typeof path === 'string' && path !== '';
  byId('export-previous-sync-path').textContent = canReuse ? path : '';
  byId('export-previous-sync').hidden = !canReuse;
  byId('markdown-export-options-panel').hidden = false;
  afterTwoFrames(() => timestamp.focus());
}

function submitExport() {
  const createTimestampRoot = byId('export-timestamp-root').checked;
  const syncFolder = !createTimestampRoot && byId('export-sync-folder').checked;
  const skipSyncBackup = syncFolder && byId('export-skip-sync-backup').checked;
  sendToHost({
    type: 'modal:markdown-export-options:submit',
    token: exportToken,
    payload: { createTimestampRoot, syncFolder, skipSyncBackup },
  });
}

function submitExportToPrevious() {
  sendToHost({
    type: 'modal:markdown-export-options:submit',
    token: exportToken,
    payload: {
      createTimestampRoot: false,
      syncFolder: true,
      skipSyncBackup: byId('export-skip-sync-backup').checked,
      usePreviousSyncTarget: true,
    },
  });
}

function cancelExport() {
  sendToHost({ type: 'modal:markdown-export-options:cancel', token: exportToken });
}

// --- markdown-import-options ----------------------------------------------------------
let importToken = 0;

function renderImport(message) {
  importToken = Number(message.token) || 0;
  showError('markdown-import-options', '');
  const begin = byId('import-write-begin-key');
  begin.value = typeof message.writeBeginAtFrontMatterKey === 'string' ? message.writeBeginAtFrontMatterKey : '';
  byId('import-write-end-key').value =
    typeof message.writeEndAtFrontMatterKey === 'string' ? message.writeEndAtFrontMatterKey : '';
  byId('import-remove-front-matter').checked = message.removeFrontMatter === true;
  byId('markdown-import-options-panel').hidden = false;
  afterTwoFrames(() => {
    begin.focus();
    begin.select();
  });
}

function submitImport() {
  sendToHost({
    type: 'modal:markdown-import-options:submit',
    token: importToken,
    payload: {
      writeBeginAtFrontMatterKey: byId('import-write-begin-key').value.trim(),
      writeEndAtFrontMatterKey: byId('import-write-end-key').value.trim(),
      removeFrontMatter: byId('import-remove-front-matter').checked,
    },
  });
}

function cancelImport() {
  sendToHost({ type: 'modal:markdown-import-options:cancel', token: importToken });
}

export function installOptionKinds(messageHandlers) {
  registerKind('clone-node-options', { panelId: 'clone-node-options-panel', render: renderClone, escape: cancelClone });
  registerKind('markdown-export-options', {
    panelId: 'markdown-export-options-panel',
    render: renderExport,
    escape: cancelExport,
  });
  registerKind('markdown-import-options', {
    panelId: 'markdown-import-options-panel',
    render: renderImport,
    escape: cancelImport,
  });

  byId('clone-node-options-submit').addEventListener('click', submitClone);
  byId('clone-node-options-cancel').addEventListener('click', cancelClone);
  byId('export-timestamp-root').addEventListener('change', applyExportDependencies);
  byId('export-sync-folder').addEventListener('change', applyExportDependencies);
  byId('export-previous-sync-button').addEventListener('click', submitExportToPrevious);
  byId('markdown-export-options-submit').addEventListener('click', submitExport);
  byId('markdown-export-options-cancel').addEventListener('click', cancelExport);
  byId('markdown-import-options-submit').addEventListener('click', submitImport);
  byId('markdown-import-options-cancel').addEventListener('click', cancelImport);

  for (const kind of ['clone-node-options', 'markdown-export-options', 'markdown-import-options']) {
    messageHandlers.set(`modal:${kind}:error`, (message) => showError(kind, message.text));
  }
}

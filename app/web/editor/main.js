// The editor page: one CodeMirror editor for the body of the node the editor view opened,
// the save and lock state machine with its autosave, the status bar with the one count,
// settings, theme, the rendered preview, find and replace, jumps, caret reports, the
// context menu and the live snapshots for the vertical preview.
import { postRaw, reportError } from './errors.js';
import { EditorView, keymap } from '@codemirror/view';
import { EditorState, Compartment, Prec, StateField, StateEffect } from '@codemirror/state';
import { Decoration, WidgetType } from '@codemirror/view';
import { ensureSyntaxTree } from '@codemirror/language';
import { minimalSetup } from 'codemirror';
import { SearchQuery, setSearchQuery, findNext, findPrevious, replaceNext, replaceAll } from '@codemirror/search';
import MarkdownIt from 'markdown-it';
import { countManuscriptChars, formatCharCount } from '../common/manuscript.js';
import { createStore, completionExtensions } from '../common/completion.js';
import { editorExtensions } from './aids.js';
import { wholeMarkdownParser } from './sections.js';
import { countDocument } from './count.js';
import { connectImageHost, handleImageReply, hasPendingImagesIn, storeReferencedImages, forgetUnreferencedImages, imageWidgets, imageInputHandlers } from './images.js';

const AUTOSAVE_DELAY_MS = 60000;
// How soon the view hears of a change to the text, as CodeMirror describes it (never the whole
// text). A post and its answer are work for the page's thread and for the window's thread, which
// also puts the page's frames on screen: the changes are not sent while the frame that shows
// them is made and put on screen, nor while the next key is handled, but at the page's first idle
// moment COPY_IDLE_AFTER_MS after the first of them, all the changes of that moment in one
// message; idle or not, COPY_LONGEST_WAIT_MS after it. A key is with the view within 50 ms.
const COPY_IDLE_AFTER_MS = 30;
const COPY_LONGEST_WAIT_MS = 45;
const RECENT_TEXT_LIFETIME_MS = 60000;
const SNAPSHOT_INTERVAL_MS = 250;
const LOCKED_NOTICE = '別ビューで編集中のため保存できません。別ビューで保存を終えてから、編集を再開してください。';

// The clock of the autosave, the recent texts, the copy's sends and the pacing of the
// vertical-preview snapshots; replaceable so that the state machine can be driven step by step.
const timers = {
  now: () => Date.now(),
  set: (fn, ms) => window.setTimeout(fn, ms),
  clear: (handle) => window.clearTimeout(handle),
};
window.kolvaEditorTimers = timers;
// The count the page shows and sends, reachable for the check against the native count.
window.kolvaCountManuscriptChars = countManuscriptChars;

// Runs fn at the page's first idle moment (the frame under way done, no input waiting) after
// `after` ms, and `longest` ms from now at the latest, on the given clock; the task's cancel()
// drops it.
function whenIdleAfter(clock, after, longest, fn) {
  const task = { timer: 0, idle: 0 };
  task.cancel = () => {
    if (task.timer) clock.clear(task.timer);
    if (task.idle) window.cancelIdleCallback(task.idle);
    task.timer = 0;
    task.idle = 0;
  };
  const run = () => {
    task.cancel();
    fn();
  };
  task.timer = clock.set(() => {
    task.timer = clock.set(run, longest - after);
    task.idle = window.requestIdleCallback(run);
  }, after);
  return task;
}

const THEMES = {
  light: ['#fcf5e4', '#2b2418', '#efe4cc', '#332717', '#dbd5c6', '#252525'],
  paper: ['#fffdf8', '#20242a', '#f4f6f8', '#252a2f', '#e8ecf0', '#20242a'],
  sepia: ['#f4ead2', '#332515', '#e6d3ad', '#3a2b19', '#d8c39a', '#332515'],
  dark: ['#151f2d', '#e7edf7', '#202c3d', '#e7edf7', '#202c3d', '#d8e2f0'],
  sumi: ['#24272d', '#e7e3d8', '#33363d', '#e7e3d8', '#33363d', '#d7d2c8'],
  kuro: ['#070a0f', '#f1f5f9', '#111827', '#f1f5f9', '#111827', '#e5edf6'],
};

const el = {
  shell: document.getElementById('editor-shell'),
  root: document.getElementById('editor-root'),
  count: document.getElementById('editor-char-count'),
  saveState: document.getElementById('editor-save-state'),
};

const page = {
  nodeId: '',
  // The text differs from the one the vault holds (or will once the saves under way are stored).
  dirty: false,
  saveState: 'none',
  // The text of the shown node the vault held when the page last heard (the open, a save's
  // answer, a text taken from another view), as the editor's document; and the saves under way,
  // {nodeId, doc} in the order they went, each taken off by its answer.
  base: null,
  saves: [],
  editable: true,
  lockedByOther: false,
  lockRequested: false,
  conflict: null,
  autosaveTimer: 0,
  autosavePaused: false,
  // The view's copy: the number of the last message, the changes not sent yet, and their send.
  copy: { seq: 0, changes: null, sending: null },
  saveIfDirtyWaiting: new Map(),
  recentText: new Map(),
  systemPreview: false,
  themeKind: 'light',
  lastPositionKey: '',
  snapshots: { enabled: false, timer: 0, pending: false, last: null },
};

const editableSwitch = new Compartment();
const readOnlySwitch = new Compartment();
const dictionaries = createStore();
const completion = (() => {
  const [extension, keys] = completionExtensions(dictionaries);
  return { extension, keys };
})();

function post(text) {
  try {
    postRaw(text);
    return true;
  } catch (error) {
    reportError(error);
    return false;
  }
}

// ---- recent texts ----

function recentTexts() {
  const now = timers.now();
  for (const [id, entry] of page.recentText) if (entry.expiresAt <= now) page.recentText.delete(id);
  return page.recentText;
}

// text: a string, or the editor's document (immutable), which becomes a string only if
// it is ever reopened: a key must not copy a long manuscript.
function rememberText(nodeId, text) {
  if (!nodeId) return;
  recentTexts().set(nodeId, { text, expiresAt: timers.now() + RECENT_TEXT_LIFETIME_MS });
}

// ---- status bar ----

function saveStateText() {
  if (!page.nodeId) return '未選択';
  if (page.saveState === 'saving') return '保存中';
  if (page.lockedByOther || page.saveState === 'locked') return '別ビューで編集中';
  if (page.saveState === 'error') return '保存失敗';
  if (page.dirty || page.saveState === 'dirty') return '未保存';
  return '保存済み';
}

let countScheduled = false;

// The count of the document (see count.js) or of the selection.
function countOfDoc(doc) {
  return countDocument(doc);
}
// The same count as countManuscriptChars gives the text the editor saves, reachable for
// the check against the native count.
window.kolvaCountEditorDocument = (text) => countOfDoc(EditorState.create({ doc: text }).doc);
// The Markdown tree the editor holds (parsed in sections, see sections.js), parsed to the end,
// and the whole text's parse, reachable for the check that they are the same.
window.kolvaMarkdownTrees = {
  shown: () => {
    const state = window.kolvaEditorView.state;
    return ensureSyntaxTree(state, state.doc.length, 30000);
  },
  whole: (text) => wholeMarkdownParser.parse(text),
};

// A selection up to this long is counted within the frame; a longer one, counted whole,
// after it.
const SELECTION_COUNT_IN_FRAME = 20000;

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function updateCount() {
  countScheduled = false;
  const view = window.kolvaEditorView;
  let n = 0;
  if (view) {
    const sel = view.state.selection.main;
    n = sel.empty ? countOfDoc(view.state.doc) : countManuscriptChars(view.state.sliceDoc(sel.from, sel.to));
  }
  setText(el.count, formatCharCount(n));
}

// The count goes into the frame that shows the change. The document's count costs a few lines'
// worth whatever its length: it is written at once, in the task of the key, so that it goes into
// the layout the frame makes anyway (written in the frame, after the editor has measured its
// lines, it would take a layout of its own). A selection's count waits for the frame, so that a
// selection stretched by many moves at once is counted once; a long one, counted whole, until
// the frame is painted.
function scheduleCount() {
  const view = window.kolvaEditorView;
  if (!view || view.state.selection.main.empty) {
    updateCount();
    return;
  }
  if (countScheduled) return;
  countScheduled = true;
  requestAnimationFrame(() => {
    const view = window.kolvaEditorView;
    const sel = view ? view.state.selection.main : null;
    if (sel && sel.to - sel.from > SELECTION_COUNT_IN_FRAME) setTimeout(updateCount, 0);
    else updateCount();
  });
}

function updateStatusBar() {
  scheduleCount();
  setText(el.saveState, saveStateText());
  const bad = page.saveState === 'error' || page.saveState === 'locked' || page.lockedByOther;
  el.saveState.classList.toggle('editor-statusbar-save-error', Boolean(page.nodeId) && bad);
}

// ---- conflict bar and locked notice ----

function ensureBar(id, className) {
  let bar = document.getElementById(id);
  if (!bar) {
    bar = document.createElement('div');
    bar.id = id;
    bar.className = className;
    bar.hidden = true;
    el.shell.append(bar);
  }
  return bar;
}

function hideConflictBar() {
  const bar = document.getElementById('editor-conflict-bar');
  if (bar) bar.hidden = true;
}

function hideLockedNotice() {
  const notice = document.getElementById('editor-save-locked-notice');
  if (notice) notice.hidden = true;
}

function showLockedNotice() {
  hideConflictBar();
  const notice = ensureBar('editor-save-locked-notice', 'editor-save-locked-notice');
  notice.textContent = LOCKED_NOTICE;
  notice.hidden = false;
}

function showConflictBar() {
  hideLockedNotice();
  const bar = ensureBar('editor-conflict-bar', 'editor-conflict-bar');
  bar.replaceChildren();
  const text = document.createElement('span');
  text.className = 'editor-conflict-message';
  text.textContent = '別ビューで本文が保存されました。';
  const take = document.createElement('button');
  take.type = 'button';
  take.className = 'primary';
  take.textContent = '反映';
  take.addEventListener('click', () => {
    const conflict = page.conflict;
    page.conflict = null;
    hideConflictBar();
    if (conflict && conflict.nodeId === page.nodeId) takeOtherText(conflict.text);
  });
  const keep = document.createElement('button');
  keep.type = 'button';
  keep.textContent = '現在の編集内容を保持';
  keep.addEventListener('click', () => {
    const conflict = page.conflict;
    page.conflict = null;
    hideConflictBar();
    if (!conflict || conflict.nodeId !== page.nodeId) return;
    // A save under way re-arms the autosave itself when its answer comes (the state may say
    // "dirty" already: typed after that save went).
    const saving = savesUnderWay(page.nodeId);
    // The vault holds the other view's text now: this page's text is unsaved against it,
    // unless a save under way sends it already.
    page.base = window.kolvaEditorView.state.toText(conflict.text);
    page.lockRequested = false;
    page.autosavePaused = false;
    if (!differsFromStored()) {
      backToStored();
      return;
    }
    page.dirty = true;
    page.saveState = 'dirty';
    requestLock(true);
    if (!saving) armAutosave(false);
    updateStatusBar();
  });
  bar.append(text, take, keep);
  bar.hidden = false;
}

// ---- the document ----

let applyingHostText = false;

function replaceKeepingView(text) {
  const view = window.kolvaEditorView;
  const scrollTop = view.scrollDOM.scrollTop;
  const sel = view.state.selection.main;
  // Within the text as the editor holds it (a CRLF is one line break there).
  const length = view.state.toText(text).length;
  const clamp = (n) => Math.min(n, length);
  applyingHostText = true;
  try {
    view.dispatch({
      changes: { from: 0, to: view.state.doc.length, insert: text },
      selection: { anchor: clamp(sel.anchor), head: clamp(sel.head) },
    });
  } finally {
    applyingHostText = false;
  }
  view.scrollDOM.scrollTop = scrollTop;
}

function takeOtherText(text) {
  // What was typed before reaches the view first, in its order; the text taken then becomes
  // the base of the view's copy, never text of this page's own.
  sendChanges();
  replaceKeepingView(text);
  page.base = window.kolvaEditorView.state.doc;
  sendTakenText();
  // The page's own text is given up: reopening the node shows the stored one.
  page.recentText.delete(page.nodeId);
  page.dirty = false;
  page.saveState = 'saved';
  page.lockRequested = false;
  page.conflict = null;
  hideConflictBar();
  hideLockedNotice();
  forgetUnreferencedImages(text);
  renderSystemPreview();
  updateStatusBar();
}

function currentText() {
  return window.kolvaEditorView ? window.kolvaEditorView.state.doc.toString() : '';
}

// Whether the editor still shows text (taken from doc): the very same document answers
// without copying the whole text.
function showsText(doc, text) {
  const view = window.kolvaEditorView;
  if (view && view.state.doc === doc) return true;
  return text === currentText();
}

// Not while another view's saved text waits for the user's choice: holding the lock would let
// this page's text replace it unasked.
function requestLock(force) {
  if (!page.nodeId || !page.editable) return;
  if (!force && (page.lockRequested || page.lockedByOther || page.conflict)) return;
  page.lockRequested = true;
  if (!post(`lock:${page.nodeId}`)) page.lockRequested = false;
}

function stopAutosave() {
  if (page.autosaveTimer) timers.clear(page.autosaveTimer);
  page.autosaveTimer = 0;
}

function autosaveAllowed() {
  return (
    (window.kolvaConfigName === 'main' || window.kolvaConfigName === 'side') &&
    page.nodeId &&
    page.dirty &&
    page.editable &&
    !page.lockedByOther &&
    !page.conflict &&
    !['saving', 'locked', 'error'].includes(page.saveState) &&
    !page.autosavePaused
  );
}

// The delay runs from the first unsaved change; later changes do not push it back.
function armAutosave(rearm) {
  if (page.autosaveTimer && !rearm) return;
  stopAutosave();
  if (!autosaveAllowed()) return;
  page.autosaveTimer = timers.set(() => {
    page.autosaveTimer = 0;
    if (!autosaveAllowed()) return;
    save('auto').catch((error) => {
      page.autosavePaused = true;
      reportError(error);
    });
  }, AUTOSAVE_DELAY_MS);
}

// ---- the view's copy of the text ----
// The view keeps a copy of the text this page shows, so that what is typed is out of the page
// within a moment of the key: should the page's renderer end before a save (a logout ends it
// beside the program), the view stores its copy. The copy starts from the text the view sent
// with the open ("draft-open:" says the page shows it), and follows the changes of every
// transaction ("draft-changes:"), positions in UTF-16 units of the text before them; a text
// the page takes from the vault or another view goes whole as the copy's new base
// ("draft-base:"), so that the view never takes it for text typed here. Every
// message is numbered; when one is missing or does not fit, the view asks for the whole text
// ("draft-resend:"), which goes as "draft:".

function collectChanges(changes) {
  if (!page.nodeId) return;
  page.copy.changes = page.copy.changes ? page.copy.changes.compose(changes) : changes;
  if (!page.copy.sending) page.copy.sending = whenIdleAfter(timers, COPY_IDLE_AFTER_MS, COPY_LONGEST_WAIT_MS, sendChanges);
}

function dropChanges() {
  if (page.copy.sending) page.copy.sending.cancel();
  page.copy.sending = null;
  page.copy.changes = null;
}

// "draft-changes:<id>:<seq>:<length before>:<length after>:[from, to, inserted, ...]".
function sendChanges() {
  const changes = page.copy.changes;
  dropChanges();
  if (!changes || !page.nodeId) return;
  const edits = [];
  changes.iterChanges((fromA, toA, fromB, toB, inserted) => edits.push(fromA, toA, inserted.toString()));
  if (!edits.length) return;
  page.copy.seq += 1;
  post(`draft-changes:${page.nodeId}:${page.copy.seq}:${changes.length}:${changes.newLength}:${JSON.stringify(edits)}`);
}

// "draft-base:<id>:<seq>:<text>": the page took its whole text from the vault or another view
// and holds nothing unsaved; the changes of that transaction are not the user's and never go.
function sendTakenText() {
  dropChanges();
  const view = window.kolvaEditorView;
  if (!view || !page.nodeId) return;
  page.copy.seq += 1;
  post(`draft-base:${page.nodeId}:${page.copy.seq}:${view.state.doc.toString()}`);
}

function sendWholeText() {
  dropChanges();
  const view = window.kolvaEditorView;
  if (!view || !page.nodeId) return;
  page.copy.seq += 1;
  post(`draft:${page.nodeId}:${page.copy.seq}:${view.state.doc.toString()}`);
}

// The page has opened nodeId (or tried to): the view's copy starts from the text it sent, or,
// when the page shows another one (its own text of the node), from the whole text.
function startCopy(nodeId, showsViewText) {
  dropChanges();
  post(`draft-open:${nodeId}:${page.copy.seq}`);
  if (!showsViewText) sendWholeText();
}

// ---- text that conflicts with another view's ----
// Typed while another view held the node, or not yet weighed against the text another view
// saved meanwhile (the conflict bar): the page never saves it on its own over the other
// view's text. Asked to save, it hands the text to its view (which keeps it aside when the
// program ends) and answers "locked"; leaving the node, it asks the view to keep it aside.

function holdsConflictingText() {
  return page.dirty && Boolean(page.nodeId) && (Boolean(page.conflict) || page.lockedByOther);
}

function keepConflictingTextAside() {
  const doc = window.kolvaEditorView.state.doc;
  post(`aside:${page.nodeId}:${countOfDoc(doc)}:${doc.toString()}`);
  page.recentText.delete(page.nodeId);
  page.dirty = false;
}

// ---- unsaved means "differs from what the vault holds" ----
// An undo back to the stored text leaves nothing to save, to keep aside or to hold a job back
// for. The documents are compared as CodeMirror keeps them: texts of another length or line
// count differ at once, and one grown from the other by edits shares all but the edited pieces,
// which alone are compared; a key costs the same in a long manuscript as in a short one.

function savesUnderWay(nodeId) {
  return page.saves.some((s) => s.nodeId === nodeId);
}

// The text the vault holds, or will once the saves under way are stored.
function storedDoc() {
  for (let i = page.saves.length - 1; i >= 0; i -= 1) if (page.saves[i].nodeId === page.nodeId) return page.saves[i].doc;
  return page.base;
}

function differsFromStored() {
  const view = window.kolvaEditorView;
  const stored = storedDoc();
  return !view || !stored || !view.state.doc.eq(stored);
}

// The answer to the first save under way of nodeId has come.
function takeSave(nodeId) {
  const at = page.saves.findIndex((s) => s.nodeId === nodeId);
  return at < 0 ? null : page.saves.splice(at, 1)[0];
}

// Typed and undone: the page holds nothing of its own, and the node is free for the other view
// again (a save under way lets it go with its answer).
function backToStored() {
  page.dirty = false;
  stopAutosave();
  const underWay = savesUnderWay(page.nodeId);
  if (!page.lockedByOther && page.saveState !== 'locked') page.saveState = underWay ? 'saving' : 'saved';
  if (page.lockRequested && !underWay) {
    page.lockRequested = false;
    post(`unlock:${page.nodeId}`);
  }
  updateStatusBar();
}

function onDocumentChanged() {
  page.autosavePaused = false;
  rememberText(page.nodeId, window.kolvaEditorView.state.doc);
  if (!differsFromStored()) {
    backToStored();
    return;
  }
  requestLock(false);
  const saving = page.saveState === 'saving';
  page.dirty = true;
  page.saveState = 'dirty';
  updateStatusBar();
  if (!saving) armAutosave(false);
}

// Saves what the page holds; false when no save started.
async function save(source) {
  stopAutosave();
  if (source !== 'auto') page.autosavePaused = false;
  if (!page.editable) return false;
  // Nothing is shown: there is no node to save into.
  if (!page.nodeId) return false;
  // Only the user's own save goes ahead while the conflict bar waits.
  if (page.conflict && source !== 'manual') return false;
  if (page.lockedByOther) {
    // An open conflict stays the user's to answer.
    if (!page.conflict) showLocked();
    return false;
  }
  const nodeId = page.nodeId;
  const doc = window.kolvaEditorView.state.doc;
  const text = doc.toString();
  page.saveState = 'saving';
  updateStatusBar();
  try {
    // Images the text uses are stored for good first; only then may the body refer to them.
    if (hasPendingImagesIn(text)) await storeReferencedImages(text);
    const count = countOfDoc(doc);
    // The copy first: the view then knows whether the page changed its text after this save.
    sendChanges();
    postRaw(`body:${nodeId}:${count}:${text}`);
    page.saves.push({ nodeId, doc });
    console.log(`[KOLVA] body (${source}) ${nodeId} ${count}`);
    rememberText(nodeId, text);
    if (nodeId === page.nodeId && showsText(doc, text)) forgetUnreferencedImages(text);
    else if (nodeId === page.nodeId) page.saveState = 'dirty';
    updateStatusBar();
    return true;
  } catch (error) {
    if (nodeId === page.nodeId) {
      page.dirty = true;
      page.saveState = 'error';
      page.autosavePaused = true;
      updateStatusBar();
    }
    reportError(error);
    throw error;
  }
}

function showLocked() {
  page.lockedByOther = true;
  page.lockRequested = false;
  stopAutosave();
  page.saveState = 'locked';
  page.conflict = null;
  showLockedNotice();
  updateStatusBar();
}

function answerWaiting(nodeId, result) {
  for (const [requestId, waitingNode] of [...page.saveIfDirtyWaiting]) {
    if (waitingNode !== nodeId) continue;
    page.saveIfDirtyWaiting.delete(requestId);
    post(`save-if-dirty-result:${requestId}:${result}:${nodeId}`);
  }
}

function onSaveOk(nodeId) {
  page.recentText.delete(nodeId);
  const saved = takeSave(nodeId);
  answerWaiting(nodeId, 'ok');
  if (nodeId !== page.nodeId) return;
  page.lockRequested = false;
  // What was saved is what the vault holds now, whatever the page shows meanwhile.
  if (saved) page.base = saved.doc;
  if (!differsFromStored()) {
    // The same text as the page's own document, which the next keys grow from: compared with
    // it, they compare only what they change (a save sent before the node was opened again
    // holds a document of its own).
    if (!savesUnderWay(nodeId)) page.base = window.kolvaEditorView.state.doc;
    page.dirty = false;
    page.saveState = savesUnderWay(nodeId) ? 'saving' : 'saved';
    stopAutosave();
  } else {
    page.dirty = true;
    page.saveState = 'dirty';
    armAutosave(true);
  }
  updateStatusBar();
}

function onSaveError(nodeId) {
  page.recentText.delete(nodeId);
  takeSave(nodeId);
  answerWaiting(nodeId, 'error');
  if (nodeId !== page.nodeId) return;
  page.lockRequested = false;
  stopAutosave();
  page.autosavePaused = true;
  // Typed back to the stored text meanwhile, the page has lost nothing by the failure, and
  // the node its view still holds for another try is free again.
  page.dirty = differsFromStored();
  page.saveState = page.dirty ? 'error' : 'saved';
  if (!page.dirty && !savesUnderWay(nodeId)) post(`unlock:${nodeId}`);
  updateStatusBar();
}

function onSaveLocked(nodeId) {
  page.recentText.delete(nodeId);
  takeSave(nodeId);
  answerWaiting(nodeId, 'locked');
  if (nodeId !== page.nodeId) return;
  // The text that save sent is unsaved again (it may have been typed back to meanwhile).
  page.dirty = differsFromStored();
  showLocked();
}

function onSaveIfDirty(requestId) {
  const nodeId = page.nodeId;
  if (!page.dirty) {
    // The text is the one a save under way sends: the answer is that save's.
    if (nodeId && savesUnderWay(nodeId)) page.saveIfDirtyWaiting.set(requestId, nodeId);
    else post(`save-if-dirty-result:${requestId}:clean:${nodeId}`);
    return;
  }
  if (holdsConflictingText()) {
    // The view's copy is made whole first: it is what the view keeps aside.
    sendWholeText();
    if (!page.conflict) showLocked();
    post(`save-if-dirty-result:${requestId}:locked:${nodeId}`);
    return;
  }
  page.saveIfDirtyWaiting.set(requestId, nodeId);
  save('host').then(
    (started) => {
      if (started) return;
      page.saveIfDirtyWaiting.delete(requestId);
      const locked = page.lockedByOther || page.saveState === 'locked';
      post(`save-if-dirty-result:${requestId}:${locked ? 'locked' : 'clean'}:${nodeId}`);
    },
    () => {
      if (!page.saveIfDirtyWaiting.delete(requestId)) return;
      post(`save-if-dirty-result:${requestId}:error:${nodeId}`);
    },
  );
}

function openNode(nodeId, text) {
  if (holdsConflictingText()) keepConflictingTextAside();
  if (page.dirty && page.nodeId) save('open-node').catch(() => {});
  stopAutosave();
  page.autosavePaused = false;
  setSearchJumpHighlight(false);
  const view = window.kolvaEditorView;
  const sameNode = nodeId === page.nodeId;
  // The node being left says where its caret ended before the next one reports.
  if (!sameNode && positionReport.pending) flushPosition();
  if (!sameNode) page.lastPositionKey = '';
  if (sameNode && !page.dirty) {
    replaceKeepingView(text);
  } else {
    applyingHostText = true;
    try {
      view.setState(EditorState.create({ doc: text, extensions: configuredExtensions() }));
    } finally {
      applyingHostText = false;
    }
    if (!sameNode) view.scrollDOM.scrollTop = 0;
  }
  page.nodeId = nodeId;
  window.kolvaRoseNodeCurrentId = nodeId;
  page.base = view.state.doc;
  page.dirty = false;
  page.saveState = nodeId ? 'saved' : 'none';
  page.lockedByOther = false;
  page.lockRequested = false;
  page.conflict = null;
  hideConflictBar();
  hideLockedNotice();
  forgetUnreferencedImages(text);
  renderSystemPreview();
  reportPosition();
  page.snapshots.last = null;
  scheduleSnapshot();
  updateStatusBar();
}
window.openNode = openNode;

// ---- caret reports ----

// Typing moves the caret with every change, and the view only needs where it ended up: the
// report goes like the copy's changes, at the page's first idle moment a little after the
// change (a post in the frame would hold that frame up), and says the latest position once.
const POSITION_IDLE_AFTER_MS = 30;
const POSITION_LONGEST_WAIT_MS = 100;
const windowTimers = { set: (fn, ms) => window.setTimeout(fn, ms), clear: (handle) => window.clearTimeout(handle) };
const positionReport = { pending: null };

function reportPosition() {
  if (!positionReport.pending) positionReport.pending = whenIdleAfter(windowTimers, POSITION_IDLE_AFTER_MS, POSITION_LONGEST_WAIT_MS, flushPosition);
}

function flushPosition() {
  if (positionReport.pending) positionReport.pending.cancel();
  positionReport.pending = null;
  postPosition();
}

function postPosition() {
  const view = window.kolvaEditorView;
  if (!view || !page.nodeId) return;
  const head = view.state.selection.main.head;
  const line = view.state.doc.lineAt(head);
  const key = `${page.nodeId}:${line.number}:${head - line.from + 1}`;
  if (key === page.lastPositionKey) return;
  page.lastPositionKey = key;
  post(`editor-position:${key}`);
}

// ---- vertical-preview snapshots ----

function takeSnapshot(force) {
  const view = window.kolvaEditorView;
  if (!view || !page.nodeId) return;
  const { doc } = view.state;
  const line = doc.lineAt(view.state.selection.main.head).number;
  const last = page.snapshots.last;
  // The documents compare as CodeMirror keeps them (see differsFromStored): a caret move
  // copies nothing.
  if (!force && last && last.nodeId === page.nodeId && last.line === line && last.doc.eq(doc)) return;
  page.snapshots.last = { nodeId: page.nodeId, line, doc };
  post(`vertical-preview-snapshot:${JSON.stringify({ nodeId: page.nodeId, body: doc.toString(), charCount: countOfDoc(doc), currentLine: line })}`);
}

function scheduleSnapshot() {
  const s = page.snapshots;
  if (window.kolvaConfigName !== 'main' || !s.enabled || !page.nodeId) return;
  if (s.timer) {
    s.pending = true;
    return;
  }
  s.timer = timers.set(() => {
    s.timer = 0;
    s.pending = false;
    takeSnapshot(false);
  }, SNAPSHOT_INTERVAL_MS);
}

function dropSnapshot() {
  if (page.snapshots.timer) timers.clear(page.snapshots.timer);
  page.snapshots.timer = 0;
  page.snapshots.pending = false;
}

// ---- find and replace ----

let searchPanel = null;

function setSearchJumpHighlight(on) {
  el.root.classList.toggle('search-result-jump-active', on);
}

function searchQueryFrom(query, replacement, options = {}) {
  return new SearchQuery({
    search: query,
    replace: replacement ?? '',
    caseSensitive: Boolean(options.caseSensitive),
    regexp: Boolean(options.regexp),
    wholeWord: Boolean(options.wholeWord),
    literal: Boolean(options.literal),
  });
}

function runSearch(command, query, replacement, options) {
  const view = window.kolvaEditorView;
  if (!view) return false;
  const q = searchQueryFrom(query, replacement, options);
  if (q.regexp && !q.valid) new RegExp(query); // throws the engine's message
  setSearchJumpHighlight(false);
  view.dispatch({ effects: setSearchQuery.of(q) });
  return command(view);
}
window.cmFindNext = (query, options) => runSearch(findNext, query, '', options);
window.cmFindPrev = (query, options) => runSearch(findPrevious, query, '', options);
window.cmReplaceNext = (query, replacement, options) => runSearch(replaceNext, query, replacement, options);
window.cmReplaceAll = (query, replacement, options) => runSearch(replaceAll, query, replacement, options);

function button(text, className, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (className) b.className = className;
  b.addEventListener('click', onClick);
  return b;
}

function checkbox(label) {
  const wrap = document.createElement('label');
  wrap.className = 'editor-search-option';
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.addEventListener('change', () => setSearchStatus('', 'normal'));
  wrap.append(input, document.createTextNode(label));
  return { wrap, input };
}

function textField(label) {
  const wrap = document.createElement('label');
  wrap.className = 'editor-search-field';
  const input = document.createElement('input');
  input.type = 'text';
  input.autocomplete = 'off';
  input.spellcheck = false;
  wrap.append(document.createTextNode(label), input);
  return { wrap, input };
}

function setSearchStatus(text, kind) {
  if (!searchPanel) return;
  searchPanel.status.textContent = text;
  searchPanel.status.dataset.kind = kind;
}

function setSearchMode(mode) {
  const p = searchPanel;
  p.root.dataset.mode = mode;
  p.findMode.setAttribute('aria-pressed', String(mode === 'find'));
  p.replaceMode.setAttribute('aria-pressed', String(mode === 'replace'));
  const replacing = mode === 'replace';
  p.replaceField.wrap.hidden = !replacing;
  p.replaceOne.hidden = !replacing;
  p.replaceEvery.hidden = !replacing;
}

function searchAction(action) {
  const p = searchPanel;
  const query = p.findField.input.value;
  if (!query) {
    setSearchStatus('検索語を入力してください。', 'error');
    p.findField.input.focus();
    return;
  }
  const options = { caseSensitive: p.caseSensitive.input.checked, wholeWord: p.wholeWord.input.checked, regexp: p.regexp.input.checked, literal: false };
  const commands = { previous: findPrevious, next: findNext, 'replace-next': replaceNext, 'replace-all': replaceAll };
  try {
    runSearch(commands[action], query, p.replaceField.input.value, options);
    if (action !== 'replace-all') setSearchJumpHighlight(true);
    setSearchStatus('', 'normal');
  } catch (error) {
    setSearchStatus(error && error.message ? error.message : String(error), 'error');
    p.findField.input.focus();
  }
}

function closeSearchPanel() {
  if (!searchPanel) return;
  searchPanel.root.remove();
  searchPanel = null;
  setSearchJumpHighlight(false);
  if (window.kolvaEditorView) window.kolvaEditorView.focus();
}

function createSearchPanel() {
  const root = document.createElement('div');
  root.className = 'editor-search-panel';
  const modes = document.createElement('div');
  modes.className = 'editor-search-modes';
  const p = { root };
  p.findMode = button('検索', '', () => setSearchMode('find'));
  p.replaceMode = button('置換', '', () => setSearchMode('replace'));
  modes.append(p.findMode, p.replaceMode);
  p.findField = textField('検索');
  p.replaceField = textField('置換');
  const opts = document.createElement('div');
  opts.className = 'editor-search-options';
  p.caseSensitive = checkbox('大文字と小文字を区別する');
  p.wholeWord = checkbox('単語単位で検索する');
  p.regexp = checkbox('正規表現');
  opts.append(p.caseSensitive.wrap, p.wholeWord.wrap, p.regexp.wrap);
  const actions = document.createElement('div');
  actions.className = 'editor-search-actions';
  p.prev = button('前へ', '', () => searchAction('previous'));
  p.next = button('次へ', 'primary', () => searchAction('next'));
  p.replaceOne = button('置換', '', () => searchAction('replace-next'));
  p.replaceEvery = button('すべて置換', '', () => searchAction('replace-all'));
  p.close = button('閉じる', '', () => closeSearchPanel());
  actions.append(p.prev, p.next, p.replaceOne, p.replaceEvery, p.close);
  p.status = document.createElement('div');
  p.status.className = 'editor-search-status';
  p.status.dataset.kind = 'normal';
  root.append(modes, p.findField.wrap, p.replaceField.wrap, opts, actions, p.status);
  root.addEventListener('keydown', (event) => {
    const key = event.key.toLowerCase();
    if (event.ctrlKey && !event.altKey && (key === 'f' || key === 'h')) {
      event.preventDefault();
      setSearchMode(key === 'f' ? 'find' : 'replace');
      p.findField.input.focus();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      closeSearchPanel();
    } else if (event.key === 'Enter' && event.target instanceof HTMLInputElement && event.target.type === 'text') {
      event.preventDefault();
      searchAction(event.shiftKey ? 'previous' : 'next');
    }
    event.stopPropagation();
  });
  el.shell.prepend(root);
  return p;
}

function openSearchPanel(mode) {
  const view = window.kolvaEditorView;
  if (!view) return false;
  if (!searchPanel) searchPanel = createSearchPanel();
  const sel = view.state.selection.main;
  if (!sel.empty) searchPanel.findField.input.value = view.state.sliceDoc(sel.from, sel.to);
  setSearchMode(mode);
  setSearchStatus('', 'normal');
  searchPanel.findField.input.focus();
  searchPanel.findField.input.select();
  return true;
}

function showSearchHit(query) {
  const view = window.kolvaEditorView;
  if (!view || !query) return;
  // The hit is found by the vault search's own rule: a query of three characters or more went
  // through the full-text index, which ignores letter case; a shorter one was matched exactly.
  const caseSensitive = [...query].length < 3;
  view.dispatch({ effects: setSearchQuery.of(searchQueryFrom(query, '', { literal: true, caseSensitive })), selection: { anchor: 0 } });
  setSearchJumpHighlight(true);
  findNext(view);
  view.focus();
}

// ---- proofreading marks and jumps ----

const setProofreadingMarks = StateEffect.define();

class InsertionMarker extends WidgetType {
  toDOM() {
    const span = document.createElement('span');
    span.className = 'cm-proofreading-insertion-marker';
    span.textContent = '┃';
    return span;
  }
  ignoreEvent() {
    return true;
  }
}

const proofreadingField = StateField.define({
  create: () => Decoration.none,
  update(value, tr) {
    for (const effect of tr.effects) if (effect.is(setProofreadingMarks)) return effect.value;
    if (tr.docChanged) return Decoration.none;
    return value;
  },
  provide: (f) => EditorView.decorations.from(f),
});

function clampLine(doc, n) {
  return Math.min(Math.max(1, Math.floor(Number(n)) || 1), doc.lines);
}

function positionAt(doc, lineNumber, column) {
  const line = doc.line(clampLine(doc, lineNumber));
  const offset = Math.min(Math.max(0, Math.floor(Number(column)) - 1), line.length);
  return line.from + offset;
}

function proofreadingJump(line, endLine, focusFrom, focusTo) {
  const view = window.kolvaEditorView;
  const doc = view.state.doc;
  const first = clampLine(doc, line);
  const last = Math.max(first, clampLine(doc, endLine ?? line));
  setSearchJumpHighlight(false);
  const decos = [];
  for (let n = first; n <= last; n += 1) decos.push(Decoration.line({ class: 'cm-proofreading-diagnostic-line' }).range(doc.line(n).from));
  if (focusTo > focusFrom) decos.push(Decoration.mark({ class: 'cm-proofreading-diagnostic-range' }).range(focusFrom, focusTo));
  else decos.push(Decoration.widget({ widget: new InsertionMarker(), side: 1 }).range(focusFrom));
  view.dispatch({
    selection: { anchor: focusTo },
    effects: [setProofreadingMarks.of(Decoration.set(decos, true)), EditorView.scrollIntoView(focusTo, { y: 'center' })],
  });
  view.focus();
}

function onProofreadingJumpMessage(m) {
  if (typeof m.focusLine !== 'number' || typeof m.focusColumn !== 'number') return;
  const view = window.kolvaEditorView;
  if (!view) return;
  const doc = view.state.doc;
  const line = m.line ?? m.focusLine;
  const focusLine = m.focusLine ?? line;
  const focusEndLine = m.focusEndLine ?? focusLine;
  const from = positionAt(doc, focusLine, m.focusColumn);
  const to = positionAt(doc, focusEndLine, m.focusEndColumn ?? m.focusColumn);
  proofreadingJump(line, m.endLine ?? line, Math.min(from, to), Math.max(from, to));
}

function restorePosition(line, column) {
  const view = window.kolvaEditorView;
  if (!view || typeof line !== 'number' || typeof column !== 'number') return;
  setSearchJumpHighlight(false);
  const pos = positionAt(view.state.doc, line, column);
  view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: 'center' }) });
  view.focus();
}

// ---- context menu ----

let contextMenu = null;

function closeContextMenu() {
  if (contextMenu) contextMenu.remove();
  contextMenu = null;
}

async function copySelection(view) {
  const sel = view.state.selection.main;
  const text = view.state.sliceDoc(sel.from, sel.to);
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    document.execCommand('copy');
  }
}

function openContextMenu(event) {
  event.preventDefault();
  event.stopPropagation();
  closeContextMenu();
  const view = window.kolvaEditorView;
  const items = [];
  const media = event.target instanceof Element ? event.target.closest('[data-media-id]') : null;
  if (media) {
    const mediaId = media.dataset.mediaId;
    for (const [label, action] of [
      ['画像をコピー', 'copy-media-image'],
      ['画像を切り抜き', 'crop-media-image'],
      ['デフォルトアプリケーションで開く', 'open-media-default-app'],
    ])
      items.push({ label, enabled: true, run: () => post(`menu:${JSON.stringify({ type: 'menu:action', action, mediaId })}`) });
  } else {
    const writable = page.editable && !page.lockedByOther;
    const hasSelection = Boolean(view) && !view.state.selection.main.empty;
    items.push({
      label: '切り取り',
      enabled: writable && hasSelection,
      run: async () => {
        await copySelection(view);
        view.dispatch(view.state.replaceSelection(''));
      },
    });
    items.push({ label: 'コピー', enabled: hasSelection, run: () => copySelection(view) });
    items.push({
      label: '貼り付け',
      enabled: writable,
      run: () => {
        view.focus();
        post(`menu:${JSON.stringify({ type: 'menu:action', action: 'paste-text' })}`);
      },
    });
    items.push({ label: 'すべて選択', enabled: Boolean(view), run: () => view.dispatch({ selection: { anchor: 0, head: view.state.doc.length } }) });
    items.push({
      label: '辞書登録',
      enabled: Boolean(page.nodeId),
      run: () => {
        const sel = view.state.selection.main;
        post(`menu:${JSON.stringify({ type: 'menu:action', action: 'register-word', selection: { text: view.state.sliceDoc(sel.from, sel.to) }, nodeId: page.nodeId })}`);
      },
    });
  }
  const menu = document.createElement('div');
  menu.className = 'editor-context-menu';
  for (const item of items) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'editor-context-menu-item';
    b.textContent = item.label;
    b.disabled = !item.enabled;
    b.addEventListener('click', () => {
      closeContextMenu();
      Promise.resolve(item.run()).catch(reportError);
    });
    menu.append(b);
  }
  document.body.append(menu);
  const rect = menu.getBoundingClientRect();
  const x = Math.max(2, Math.min(event.clientX, window.innerWidth - rect.width - 2));
  const y = Math.max(2, Math.min(event.clientY, window.innerHeight - rect.height - 2));
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  contextMenu = menu;
}

// ---- settings, theme, system preview ----

function applyTheme() {
  const colours = THEMES[page.themeKind] || THEMES.light;
  const side = window.kolvaConfigName === 'side';
  const style = document.documentElement.style;
  document.documentElement.dataset.uiTheme = page.themeKind;
  style.setProperty('--editor-bg-color', side ? colours[2] : colours[0]);
  style.setProperty('--editor-fg-color', side ? colours[3] : colours[1]);
  style.setProperty('--editor-status-bg-color', colours[4]);
  style.setProperty('--editor-status-fg-color', colours[5]);
}

function applySettings(m) {
  const style = document.documentElement.style;
  if (typeof m.fontFamily === 'string' && m.fontFamily.trim()) style.setProperty('--editor-font', m.fontFamily.trim());
  if (Number.isInteger(m.fontSizePx) && m.fontSizePx >= 10 && m.fontSizePx <= 30) style.setProperty('--editor-font-size', `${m.fontSizePx}px`);
  if (window.kolvaEditorView) window.kolvaEditorView.requestMeasure();
}

const markdownRenderer = new MarkdownIt({ html: false, linkify: true, typographer: false });
const SAFE_LINK = /^(https?:|mailto:)/i;
markdownRenderer.validateLink = (url) => SAFE_LINK.test(url.trim());
markdownRenderer.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet('target', '_blank');
  tokens[idx].attrSet('rel', 'noopener noreferrer');
  return self.renderToken(tokens, idx, options);
};

function renderSystemPreview() {
  if (!page.systemPreview) return;
  let preview = document.getElementById('system-preview-root');
  if (!preview) {
    preview = document.createElement('div');
    preview.id = 'system-preview-root';
    preview.className = 'system-preview-root markdown-body';
    preview.tabIndex = 0;
    preview.addEventListener('click', (event) => {
      const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
      if (!link) return;
      event.preventDefault();
      const href = link.getAttribute('href').trim();
      // The view sends the address to the system browser; the page opens no window.
      if (SAFE_LINK.test(href)) window.open(href, '_blank', 'noopener,noreferrer');
    });
    el.root.after(preview);
  }
  // markdown-it escapes the text itself (raw HTML is off), so its output holds no markup of
  // the vault's; the parser reads it as a detached document before it is shown.
  const parsed = new DOMParser().parseFromString(markdownRenderer.render(currentText()), 'text/html');
  preview.replaceChildren(...parsed.body.childNodes);
  preview.hidden = false;
  el.root.hidden = true;
}

function setSystemPreview(enabled) {
  page.systemPreview = enabled === true;
  const preview = document.getElementById('system-preview-root');
  if (page.systemPreview) {
    renderSystemPreview();
  } else {
    if (preview) {
      preview.replaceChildren();
      preview.hidden = true;
    }
    el.root.hidden = false;
    if (window.kolvaEditorView) window.kolvaEditorView.requestMeasure();
  }
}

// ---- the extension sets ----

const hostKeys = Prec.highest(
  keymap.of([
    { key: 'F2', run: () => post('move-prev') },
    { key: 'Ctrl-Tab', run: () => post('move-next') },
  ]),
);

const pageKeys = keymap.of([
  { key: 'Ctrl-s', run: () => (save('manual').catch(() => {}), true) },
  {
    key: 'Ctrl-Shift-a',
    run: (view) => {
      const sel = view.state.selection.main;
      post(`menu:${JSON.stringify({ type: 'menu:action', action: 'register-word', selection: { text: view.state.sliceDoc(sel.from, sel.to) }, nodeId: page.nodeId })}`);
      return true;
    },
  },
  {
    key: 'Ctrl-Shift-f',
    run: (view) => {
      const sel = view.state.selection.main;
      post(JSON.stringify({ type: 'editor:open-search', query: view.state.sliceDoc(sel.from, sel.to) }));
      return true;
    },
  },
  { key: 'Ctrl-Shift-v', run: () => post(`menu:${JSON.stringify({ type: 'menu:action', action: 'paste-text' })}`) },
]);

const findKeys = Prec.highest(
  keymap.of([
    { key: 'Ctrl-f', run: () => openSearchPanel('find') },
    { key: 'Ctrl-h', run: () => openSearchPanel('replace') },
    { key: 'Escape', run: () => (searchPanel ? (closeSearchPanel(), true) : false) },
  ]),
);

function switches() {
  return [editableSwitch.of(EditorView.editable.of(page.editable)), readOnlySwitch.of(EditorState.readOnly.of(!page.editable))];
}

const updateListener = EditorView.updateListener.of((update) => {
  if (update.docChanged) collectChanges(update.changes);
  if (update.docChanged && !applyingHostText) onDocumentChanged();
  if (update.docChanged || (update.selectionSet && (!update.state.selection.main.empty || !update.startState.selection.main.empty))) updateStatusBar();
  if (update.docChanged || update.selectionSet) {
    reportPosition();
    scheduleSnapshot();
  }
});

const clearJumpOnInput = EditorView.domEventHandlers({
  mousedown: () => setSearchJumpHighlight(false),
  keydown: () => setSearchJumpHighlight(false),
});

function configuredExtensions() {
  return editorExtensions({
    switches: switches(),
    hostKeys,
    completion,
    findKeys: [findKeys, Prec.highest(pageKeys)],
    images: { widgets: imageWidgets, input: imageInputHandlers(reportError) },
    proofreading: proofreadingField,
    tail: [updateListener, clearJumpOnInput],
  });
}

function reducedExtensions() {
  return [switches(), hostKeys, pageKeys, minimalSetup, EditorView.lineWrapping, updateListener];
}

// ---- host messages ----

function afterPrefix(text, prefix) {
  return text.startsWith(prefix) ? text.slice(prefix.length) : null;
}

function splitOnce(rest) {
  const colon = rest.indexOf(':');
  return colon < 0 ? null : [rest.slice(0, colon), rest.slice(colon + 1)];
}

function configure(surface) {
  if (surface !== 'main' && surface !== 'side') {
    console.log('[KOLVA] ERROR arg:', surface);
    post('config error');
    return;
  }
  window.kolvaConfigName = surface;
  page.nodeId = '';
  window.kolvaRoseNodeCurrentId = '';
  page.dirty = false;
  page.saveState = 'none';
  page.base = null;
  page.saves = [];
  page.lockedByOther = false;
  page.lockRequested = false;
  dropChanges();
  hideLockedNotice();
  applyTheme();
  applyingHostText = true;
  try {
    window.kolvaEditorView.setState(EditorState.create({ doc: surface === 'main' ? 'Main' : 'Sub', extensions: configuredExtensions() }));
  } finally {
    applyingHostText = false;
  }
  updateStatusBar();
  post('config ready');
}

function handleJson(m) {
  switch (m.type) {
    case 'editor:paste-text':
      if (typeof m.text === 'string' && window.kolvaEditorView) window.kolvaEditorView.dispatch(window.kolvaEditorView.state.replaceSelection(m.text), { userEvent: 'input.paste', scrollIntoView: true });
      return;
    case 'editor:restore-position':
      restorePosition(m.line, m.column);
      return;
    case 'editor:system-preview':
      setSystemPreview(m.enabled);
      return;
    case 'editor:settings':
      applySettings(m);
      return;
    case 'ui:theme':
      page.themeKind = Object.prototype.hasOwnProperty.call(THEMES, m.themeKind) ? m.themeKind : 'light';
      applyTheme();
      return;
    case 'proofreading:jump':
      onProofreadingJumpMessage(m);
      return;
    default:
      console.log('[KOLVA] ERROR arg:', m.type);
  }
}

function handleHostMessage(data) {
  const text = String(data);
  console.log('[KOLVA] host ->', text.length > 200 ? `${text.slice(0, 200)}…` : text);
  let rest;
  if (text.startsWith('{')) {
    handleJson(JSON.parse(text));
    return;
  }
  if (handleImageReply(text)) return;
  if (text === 'vertical-preview:enabled:true') {
    page.snapshots.enabled = true;
    scheduleSnapshot();
  } else if (text === 'vertical-preview:enabled:false') {
    page.snapshots.enabled = false;
    dropSnapshot();
  } else if (text === 'vertical-preview:snapshot-request') {
    dropSnapshot();
    takeSnapshot(true);
  } else if (text === 'save') {
    save('manual').catch(() => {});
  } else if ((rest = afterPrefix(text, 'save-if-dirty:')) !== null) onSaveIfDirty(rest);
  else if ((rest = afterPrefix(text, 'save-ok:')) !== null) onSaveOk(rest);
  else if ((rest = afterPrefix(text, 'save-error:')) !== null) onSaveError(rest);
  else if ((rest = afterPrefix(text, 'save-locked:')) !== null) onSaveLocked(rest);
  else if ((rest = afterPrefix(text, 'node-locked:')) !== null) {
    if (rest === page.nodeId) {
      page.lockedByOther = true;
      page.lockRequested = false;
      stopAutosave();
      page.saveState = 'locked';
      updateStatusBar();
    }
  } else if ((rest = afterPrefix(text, 'node-unlocked:')) !== null) {
    if (rest === page.nodeId) {
      page.lockedByOther = false;
      page.lockRequested = false;
      hideLockedNotice();
      if (page.saveState === 'locked') page.saveState = page.dirty ? 'dirty' : 'saved';
      updateStatusBar();
    }
  } else if ((rest = afterPrefix(text, 'node-updated:')) !== null) {
    const parts = splitOnce(rest);
    if (!parts) console.log('[KOLVA] ERROR arg:', text);
    else if (parts[0] === page.nodeId) {
      if (!page.dirty) takeOtherText(parts[1]);
      else {
        page.conflict = { nodeId: parts[0], text: parts[1] };
        showConflictBar();
      }
    }
  } else if ((rest = afterPrefix(text, 'set-dictionaries-json:')) !== null) {
    const payload = JSON.parse(rest);
    dictionaries.setDictionaries(payload && payload.dictionaries);
  } else if ((rest = afterPrefix(text, 'set-dictionaries:')) !== null) dictionaries.setText(rest);
  else if ((rest = afterPrefix(text, 'search-result-query:')) !== null) showSearchHit(rest);
  else if ((rest = afterPrefix(text, 'proofreading-jump-line:')) !== null) {
    const [a, b] = rest.split(':');
    const view = window.kolvaEditorView;
    if (view && Number.isFinite(Number(a))) {
      const doc = view.state.doc;
      const last = clampLine(doc, b ?? a);
      const end = doc.line(last).to;
      proofreadingJump(Number(a), last, end, end);
    }
  } else if ((rest = afterPrefix(text, 'set-editable:')) !== null) {
    page.editable = rest === 'true';
    const view = window.kolvaEditorView;
    view.dispatch({
      effects: [editableSwitch.reconfigure(EditorView.editable.of(page.editable)), readOnlySwitch.reconfigure(EditorState.readOnly.of(!page.editable))],
    });
  } else if (text === 'find') openSearchPanel('find');
  else if (text === 'replace') openSearchPanel('replace');
  else if ((rest = afterPrefix(text, 'open:')) !== null) {
    const parts = splitOnce(rest);
    if (!parts) {
      console.log('[KOLVA] ERROR arg:', text);
      return;
    }
    const [nodeId, hostText] = parts;
    // The same node again (the tree redrawn, the node chosen again) leaves conflicting text
    // as it is, bar and all: the choice stays the user's.
    // The view's copy, reset by its open, is told what the page still shows.
    if (nodeId === page.nodeId && holdsConflictingText()) {
      startCopy(nodeId, false);
      return;
    }
    // Leaving it, the text goes aside before the page's own texts are looked at: it never
    // reopens in place of the stored one.
    if (holdsConflictingText()) keepConflictingTextAside();
    const recent = recentTexts().get(nodeId);
    const shown = recent ? String(recent.text) : hostText;
    let opened = false;
    try {
      openNode(nodeId, shown);
      opened = true;
    } finally {
      // Whatever happened, the view hears of it: its copy waits for this answer.
      startCopy(nodeId, opened && shown === hostText);
    }
  } else if ((rest = afterPrefix(text, 'draft-resend:')) !== null) {
    if (rest === page.nodeId) sendWholeText();
  } else if ((rest = afterPrefix(text, 'config:')) !== null) configure(rest);
  else console.log('[KOLVA] ERROR arg:', text);
}

// ---- start ----

function start() {
  connectImageHost(post);
  window.kolvaConfigName = null;
  window.kolvaRoseNodeCurrentId = '';
  window.kolvaEditorView = new EditorView({ parent: el.root, state: EditorState.create({ doc: '', extensions: reducedExtensions() }) });
  updateStatusBar();
  // Focus keeper: a press outside the editor (and outside a shown preview) gives it focus.
  document.addEventListener('pointerdown', (event) => {
    const target = event.target;
    if (contextMenu && !contextMenu.contains(target)) closeContextMenu();
    if (!(target instanceof Element)) return;
    if (target.closest('.cm-editor, .editor-search-panel, .editor-context-menu, .editor-conflict-bar, #system-preview-root')) return;
    setTimeout(() => window.kolvaEditorView.focus(), 0);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && contextMenu) closeContextMenu();
  });
  // The mouse's back and forward buttons walk the pane's node history: the view takes them
  // before they reach the page. One that comes here all the same moves nothing in the page.
  for (const type of ['mousedown', 'mouseup', 'auxclick', 'pointerdown', 'pointerup']) {
    window.addEventListener(
      type,
      (event) => {
        if (event.button !== 3 && event.button !== 4) return;
        event.preventDefault();
        event.stopPropagation();
      },
      true,
    );
  }
  document.addEventListener('contextmenu', openContextMenu, true);
  const webview = window.chrome && window.chrome.webview;
  if (webview)
    webview.addEventListener('message', (event) => {
      try {
        handleHostMessage(event.data);
      } catch (error) {
        console.log('[KOLVA] ERROR arg:', event.data);
        reportError(error);
      }
    });
  post('ready');
}

start();

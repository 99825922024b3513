// The graph-alias target dialog: a tree of the ledgers a setting can see, where the user
// picks an entity and may first add categories and entities to the work's own ledger.
// Nothing is written until the dialog is confirmed; the whole tree goes back with the
// choice. Names come from the vault and reach the page as text only.
import { sendToHost } from '../common/host.js';
import { registerKind, byId } from './framework.js';

const KINDS = new Set(['group', 'root', 'category', 'entity']);
const BADGES = { group: '区分', root: 'Root', category: 'カテゴリ', entity: '原本' };
const COMPOSITION_GRACE_MS = 120;

let token = 0;
let root = null;
let mode = 'add';
let counter = 1;
let expanded = new Set();
let selectedRef = '';
// The inline editor: { action: 'create' | 'rename', kind, targetRef } while open.
let editor = null;
let composing = false;
let compositionEndedAt = -Infinity;
let swallowEnter = false;
let menuRef = '';

function showError(text) {
  byId('choose-graph-alias-target-error').textContent = typeof text === 'string' ? text : '';
}

function parseNode(value) {
  if (!value || typeof value !== 'object') return null;
  const { ref, name, kind } = value;
  if (typeof ref !== 'string' || ref === '' || typeof name !== 'string' || name === '' || !KINDS.has(kind)) return null;
  const node = { ref, name, kind, readOnly: value.readOnly === true, children: [] };
  if (Number.isInteger(value.existingIndex) && value.existingIndex >= 0) node.existingIndex = value.existingIndex;
  else node.isNew = true;
  for (const child of Array.isArray(value.children) ? value.children : []) {
    const parsed = parseNode(child);
    if (parsed) node.children.push(parsed);
  }
  return node;
}

function walk(node, visit, parents = []) {
  if (!node) return false;
  if (visit(node, parents)) return true;
  for (const child of node.children) {
    if (walk(child, visit, [...parents, node])) return true;
  }
  return false;
}

function find(ref) {
  let found = null;
  walk(root, (node) => {
    if (node.ref === ref) found = node;
    return !!found;
  });
  return found;
}

function ancestorsOf(ref) {
  let result = [];
  walk(root, (node, parents) => {
    if (node.ref !== ref) return false;
    result = parents;
    return true;
  });
  return result;
}

function mayTakeChildren(node) {
  return !!node && !node.readOnly && (node.kind === 'root' || node.kind === 'category');
}

function isRenameable(node) {
  return !!node && node.kind === 'entity' && node.isNew === true && !node.readOnly;
}

function isExpanded(node) {
  return node.kind === 'entity' || node.children.length === 0 || expanded.has(node.ref);
}

function defaultSelection(currentIndex) {
  let found = null;
  if (mode === 'replace' && Number.isInteger(currentIndex)) {
    walk(root, (node) => {
      if (node.existingIndex === currentIndex) found = node;
      return !!found;
    });
  }
  const workGroup = find('group:work-ledger');
  const workRoot = workGroup ? workGroup.children.find((child) => child.kind === 'root') : null;
  if (!found && workRoot) {
    const visit = (node) => {
      if (node.kind === 'entity') return node;
      if (!isExpanded(node)) return null;
      for (const child of node.children) {
        const hit = visit(child);
        if (hit) return hit;
      }
      return null;
    };
    found = visit(workRoot);
  }
  if (!found) {
    walk(root, (node) => {
      if (node.kind === 'entity') found = node;
      return !!found;
    });
  }
  return found || workRoot || workGroup || root;
}

function select(ref) {
  selectedRef = ref;
  for (const parent of ancestorsOf(ref)) expanded.add(parent.ref);
}

function render(message) {
  token = Number(message.token) || 0;
  root = parseNode(message.ledgerRoot);
  if (!root) throw new Error('invalid ledger root payload');
  mode = message.mode === 'replace' ? 'replace' : 'add';
  counter = 1;
  closeEditor(false);
  hideMenu();
  composing = false;
  swallowEnter = false;
  compositionEndedAt = -Infinity;
  expanded = new Set([root.ref, 'group:work-ledger']);
  const workGroup = find('group:work-ledger');
  const workRoot = workGroup ? workGroup.children.find((child) => child.kind === 'root') : null;
  if (workRoot) expanded.add(workRoot.ref);
  select(defaultSelection(message.currentLedgerEntityIndex).ref);
  const aliasField = byId('graph-alias-name');
  aliasField.value = '';
  const replace = mode === 'replace';
  byId('graph-alias-name-row').hidden = replace;
  byId('choose-graph-alias-target-submit').textContent = replace ? '変更' : '追加';
  byId('choose-graph-alias-target-title').textContent = replace ? 'リンク先原本を変更' : 'リンクノードを追加';
  byId('choose-graph-alias-target-help').textContent = replace
    ? 'リンクノード名はそのまま、参照する原本だけを変更します。'
    : '原本を選択するか、カテゴリ/原本を新規作成してから追加します。';
  showError('');
  byId('choose-graph-alias-target-panel').hidden = false;
  drawTree();
}

function iconFor(kind) {
  const file = kind === 'category' ? 'ledger-category.png' : kind === 'entity' ? 'ledger-entity.png' : 'ledger-root.png';
  return new URL(`tree-icon/${file}`, document.baseURI).href;
}

function drawTree() {
  const tree = byId('graph-alias-tree');
  tree.replaceChildren();
  const visit = (node, depth) => {
    const row = document.createElement('div');
    const open = isExpanded(node);
    row.className = `ledger-row ledger-kind-${node.kind}`;
    row.classList.toggle('selected', node.ref === selectedRef);
    row.classList.toggle('selectable-entity', node.kind === 'entity');
    row.classList.toggle('ledger-node-group', node.kind === 'group');
    row.classList.toggle('read-only', node.readOnly);
    row.classList.add(open ? 'expanded' : 'collapsed');
    row.dataset.ref = node.ref;
    row.setAttribute('role', 'treeitem');
    row.style.paddingLeft = `${depth * 1.1}rem`;
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'ledger-toggle';
    toggle.textContent = open ? '▾' : '▸';
    toggle.setAttribute('aria-label', `${node.name}${open ? ' を閉じる' : ' を開く'}`);
    toggle.disabled = node.kind === 'entity' || node.children.length === 0;
    toggle.addEventListener('click', () => toggleNode(node));
    const badge = document.createElement('span');
    badge.className = 'ledger-badge';
    badge.textContent = BADGES[node.kind];
    const name = document.createElement('button');
    name.type = 'button';
    name.className = 'ledger-name';
    const icon = document.createElement('img');
    icon.alt = '';
    icon.src = iconFor(node.kind);
    icon.addEventListener('error', () => icon.remove());
    const label = document.createElement('span');
    label.textContent = node.name;
    name.append(icon, label);
    name.addEventListener('click', () => {
      select(node.ref);
      showError('');
      drawTree();
    });
    row.addEventListener('contextmenu', (event) => openMenu(event, node));
    row.append(toggle, badge, name);
    tree.append(row);
    if (open && node.kind !== 'entity') for (const child of node.children) visit(child, depth + 1);
  };
  if (root) visit(root, 0);
  updateButtons();
  const selectedRow = tree.querySelector('.ledger-row.selected');
  if (selectedRow) selectedRow.scrollIntoView({ block: 'nearest' });
}

function toggleNode(node) {
  if (expanded.has(node.ref)) {
    expanded.delete(node.ref);
    let holds = false;
    walk(node, (inner) => {
      if (inner !== node && inner.ref === selectedRef) holds = true;
      return holds;
    });
    if (holds) selectedRef = node.ref;
  } else {
    expanded.add(node.ref);
  }
  drawTree();
}

function selectedNode() {
  return selectedRef ? find(selectedRef) : null;
}

function updateButtons() {
  const node = selectedNode();
  const editing = editor !== null;
  byId('graph-alias-add-category').disabled = editing || !mayTakeChildren(node);
  byId('graph-alias-add-entity').disabled = editing || !mayTakeChildren(node);
  byId('graph-alias-rename').disabled = editing || !isRenameable(node);
  byId('choose-graph-alias-target-submit').disabled = editing || !node || node.kind !== 'entity';
  byId('graph-alias-name').placeholder = node && node.kind === 'entity' ? node.name : '原本を選択してください';
}

function openEditor(action, kind, target) {
  if (action === 'create' && !mayTakeChildren(target)) {
    showError('カテゴリまたは台帳ルートを選択してください。');
    return;
  }
  if (action === 'rename' && !isRenameable(target)) {
    showError('この原本名はここでは変更できません。');
    return;
  }
  showError('');
  editor = { action, kind, targetRef: target.ref };
  byId('graph-alias-editor-label').textContent =
    action === 'rename' ? '原本名を変更' : kind === 'category' ? 'カテゴリ名' : '原本名';
  const field = byId('graph-alias-editor-input');
  field.value = action === 'rename' ? target.name : kind === 'category' ? '新規カテゴリー' : '新規原本';
  byId('graph-alias-editor').hidden = false;
  updateButtons();
  field.focus();
  field.select();
}

function closeEditor(focusTree) {
  editor = null;
  byId('graph-alias-editor').hidden = true;
  if (root) updateButtons();
  if (focusTree) byId('graph-alias-tree').focus();
}

function commitEditor() {
  if (!editor) return;
  const field = byId('graph-alias-editor-input');
  const name = field.value.trim();
  if (name === '') {
    showError('名前を入力してください。');
    field.focus();
    return;
  }
  const target = find(editor.targetRef);
  let result = null;
  if (editor.action === 'create') {
    if (!mayTakeChildren(target)) {
      showError('カテゴリまたは台帳ルートを選択してください。');
      return;
    }
    result = { ref: `tmp-${counter}`, kind: editor.kind, name, readOnly: false, isNew: true, children: [] };
    counter += 1;
    target.children.push(result);
    expanded.add(target.ref);
    select(result.ref);
  } else {
    if (!isRenameable(target)) {
      showError('この原本名はここでは変更できません。');
      return;
    }
    target.name = name;
    result = target;
  }
  showError('');
  closeEditor(false);
  drawTree();
  if (result.kind === 'entity') byId('choose-graph-alias-target-submit').focus();
  else byId('graph-alias-tree').focus();
}

// Enter in the inline editor: nothing while composing; the first Enter within 120 ms of
// a composition's end only ends that composition.
function onEditorKeyDown(event) {
  if (event.key === 'Enter') {
    event.preventDefault();
    event.stopPropagation();
    if (composing || event.isComposing) return;
    if (performance.now() - compositionEndedAt <= COMPOSITION_GRACE_MS) {
      swallowEnter = true;
      compositionEndedAt = -Infinity;
      return;
    }
    if (swallowEnter) return;
    commitEditor();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    closeEditor(true);
  }
}

function hideMenu() {
  byId('graph-alias-menu').hidden = true;
  menuRef = '';
}

function openMenu(event, node) {
  event.preventDefault();
  event.stopPropagation();
  select(node.ref);
  drawTree();
  menuRef = node.ref;
  const menu = byId('graph-alias-menu');
  const editing = editor !== null;
  byId('graph-alias-menu-add-category').disabled = editing || !mayTakeChildren(node);
  byId('graph-alias-menu-add-entity').disabled = editing || !mayTakeChildren(node);
  const rename = byId('graph-alias-menu-rename');
  rename.disabled = editing || !isRenameable(node);
  let renameText = '原本名を変更';
  if (!isRenameable(node)) {
    if (!node) renameText += '（対象なし）';
    else if (node.kind !== 'entity') renameText += '（原本ではありません）';
    else if (node.readOnly) renameText += '（参照専用）';
    else renameText += '（既存原本）';
  }
  rename.textContent = renameText;
  menu.hidden = false;
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = `${Math.max(4, Math.min(event.clientX, window.innerWidth - width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(event.clientY, window.innerHeight - height - 4))}px`;
}

function menuAction(action, kind) {
  const node = find(menuRef);
  hideMenu();
  if (node) openEditor(action, kind, node);
}

function submit(event) {
  if (event) event.preventDefault();
  if (editor) {
    commitEditor();
    return;
  }
  const node = selectedNode();
  if (!node || node.kind !== 'entity') {
    showError('原本を選択してください。');
    return;
  }
  if (!root) {
    showError('台帳ツリーがありません。');
    return;
  }
  sendToHost({
    type: 'modal:choose-graph-alias-target:submit',
    token,
    payload: { selectedRef: node.ref, aliasName: byId('graph-alias-name').value.trim(), root: serialise(root) },
  });
}

function serialise(node) {
  const out = { ref: node.ref, kind: node.kind, name: node.name, children: node.children.map(serialise) };
  if (!node.isNew) out.existingIndex = node.existingIndex;
  if (node.readOnly) out.readOnly = true;
  return out;
}

function cancel() {
  sendToHost({ type: 'modal:choose-graph-alias-target:cancel', token });
}

// Escape: an open inline editor first, then the menu, then the dialog.
function escape() {
  if (editor) {
    closeEditor(true);
    return;
  }
  if (!byId('graph-alias-menu').hidden) {
    hideMenu();
    return;
  }
  cancel();
}

export function installGraphAliasKind(messageHandlers) {
  registerKind('choose-graph-alias-target', {
    panelId: 'choose-graph-alias-target-panel',
    render,
    escape,
    reset: () => {
      editor = null;
      byId('graph-alias-editor').hidden = true;
      hideMenu();
    },
  });
  byId('choose-graph-alias-target-form').addEventListener('submit', submit);
  byId('choose-graph-alias-target-cancel').addEventListener('click', cancel);
  byId('graph-alias-add-category').addEventListener('click', () => openEditor('create', 'category', selectedNode()));
  byId('graph-alias-add-entity').addEventListener('click', () => openEditor('create', 'entity', selectedNode()));
  byId('graph-alias-rename').addEventListener('click', () => openEditor('rename', 'entity', selectedNode()));
  byId('graph-alias-editor-ok').addEventListener('click', commitEditor);
  byId('graph-alias-editor-cancel').addEventListener('click', () => closeEditor(true));
  const field = byId('graph-alias-editor-input');
  field.addEventListener('compositionstart', () => {
    composing = true;
  });
  field.addEventListener('compositionend', () => {
    composing = false;
    compositionEndedAt = performance.now();
  });
  field.addEventListener('keydown', onEditorKeyDown);
  field.addEventListener('keyup', (event) => {
    if (event.key === 'Enter') swallowEnter = false;
  });
  byId('graph-alias-menu-add-category').addEventListener('click', () => menuAction('create', 'category'));
  byId('graph-alias-menu-add-entity').addEventListener('click', () => menuAction('create', 'entity'));
  byId('graph-alias-menu-rename').addEventListener('click', () => menuAction('rename', 'entity'));
  document.addEventListener('mousedown', (event) => {
    const menu = byId('graph-alias-menu');
    if (!menu.hidden && !menu.contains(event.target)) hideMenu();
  });
  messageHandlers.set('modal:choose-graph-alias-target:error', (message) => showError(message.text));
}


// The texts and actions of the page's decision prompts: the permission prompt for a tool
// call outside the consultation scope, the Agent Memory proposal and the install guide.
import { obj, providerName, str } from './format.js';

// The guide's steps, shown in the page itself: the program has no guide site to send the
// user to.
export const GUIDE_TEXT = [
  'Sorvandelガイド: 相談範囲の確認',
  '',
  '1. 相談相手が相談範囲の外にあるノードを読もうとすると、この確認が表示されます。',
  '2. 読ませてよい場合は、確認の下にある許可のボタンを押してください。許可はこのリビジョン内に限られ、保留中の操作はそのまま続きます。',
  '3. 読ませたくない場合は「今回は許可しない」を押してください。相談相手には参照できなかったことだけが伝わります。',
  '4. 作品をAIに見せるには、作品ノードを開き、メタ情報欄の「作品の編集」ボタンから「AIに閲覧を許可」をONにしてください。',
  '5. 相談範囲と「相談範囲の参照を許可する」は、チャット欄上でいつでも切り替えられます。',
].join('\n');

const SCOPE_LABELS = {
  current_subtree: '現在ノードのサブツリー',
  enable_mcp_context: '相談範囲の参照許可',
  manuscript_only: '原稿のみ',
  settings_only: '設定のみ',
  manuscript_and_settings: '設定と原稿',
  revision_all: '現在のリビジョン全体',
  binder_only: 'バインダーのみ',
  custom_user_notes: 'ユーザーメモ',
  external_work: '別作品の一時参照',
  external_revision: '別リビジョンの一時参照',
  custom_scope: '詳細設定',
};

const GRANT_EXPLANATIONS = {
  current_subtree: '下のボタンで、このリビジョン内に限ってサブツリー参照を一時許可できます。',
  revision_all: '下のボタンで、このリビジョン全体の参照を一時許可できます。',
  binder_only: '下のボタンで、このリビジョン内に限ってバインダー参照を一時許可できます。',
  settings_only: '下のボタンで、このリビジョン内に限って設定参照を一時許可できます。',
  manuscript_only: '下のボタンで、このリビジョン内に限って原稿参照を一時許可できます。',
  manuscript_and_settings: '下のボタンで、このリビジョン内に限って原稿と設定の参照を一時許可できます。',
  custom_user_notes: '下のボタンで、このリビジョン内に限ってユーザーメモ参照を一時許可できます。',
};

const GRANT_LABELS = {
  current_subtree: 'このリビジョンでサブツリー参照を許可',
  revision_all: 'このリビジョン全体を許可',
  binder_only: 'このリビジョンでバインダーを許可',
  custom_user_notes: 'このリビジョンでユーザーメモを許可',
  manuscript_only: 'このリビジョンで原稿を許可',
  settings_only: 'このリビジョンで設定を許可',
  manuscript_and_settings: 'このリビジョンで設定と原稿を許可',
};

function scopeLabel(requiredScope) {
  return SCOPE_LABELS[requiredScope] || requiredScope;
}

// The payload's fields the prompt reads, with wrong types read as empty.
export function readPermissionPayload(payload) {
  const p = obj(payload) || {};
  const target = obj(p.targetNode) || {};
  return {
    provider: str(p.provider),
    approvalId: str(p.approvalId),
    tool: str(p.tool),
    requiredScope: str(p.requiredScope),
    reason: str(p.reason),
    targetNodeId: str(target.nodeId),
    targetName: str(target.displayName),
  };
}

export function permissionKey(p) {
  return p.approvalId || `${p.tool}${p.requiredScope}${p.reason}${p.targetNodeId}`;
}

function kindOf(p) {
  if (p.requiredScope === 'work_ai_permission' || p.reason === 'work_ai_not_enabled') return 'workAi';
  if (p.requiredScope === 'external_work' || p.reason === 'external_work_scope_required') return 'externalWork';
  if (p.requiredScope === 'external_revision' || p.reason === 'external_revision_scope_required') return 'externalRevision';
  return 'scope';
}

function explanation(p, kind) {
  if (kind === 'workAi') return '作品ノードを開き、メタ情報欄の「作品の編集」ボタンから「AIに閲覧を許可」をONにしてください。';
  if (kind === 'externalWork') return '別作品を今回の相談対象に含めるには、下のボタンで明示的に許可してください。';
  if (kind === 'externalRevision') return '別リビジョンを今回の相談対象に含めるには、下のボタンで明示的に許可してください。';
  if (p.requiredScope === 'enable_mcp_context') {
    return p.approvalId
      ? 'チャット欄上にある「相談範囲の参照を許可する」をONにすると、同じ操作を続行します。'
      : 'チャット欄上にある「相談範囲の参照を許可する」をONにしてから、もう一度送ってください。';
  }
  if (GRANT_EXPLANATIONS[p.requiredScope]) return GRANT_EXPLANATIONS[p.requiredScope];
  return p.approvalId ? '許可すると、同じ操作を続行します。' : 'チャット欄上にある「相談範囲」を広げてから、もう一度送ってください。';
}

export function permissionText(p) {
  const target = p.targetName || '対象ノード';
  const guide = '操作に迷った場合はSorvandelガイドを参照してください。';
  const kind = kindOf(p);
  const lines = [];
  if (kind === 'workAi') {
    lines.push('相談相手がAI閲覧を許可されていない作品を参照しようとしました。');
  } else if (kind === 'externalWork' || kind === 'externalRevision') {
    lines.push(
      kind === 'externalWork'
        ? '相談相手が現在開いている作品とは別の作品を参照しようとしました。'
        : '相談相手が現在開いているリビジョンとは別のリビジョンを参照しようとしました。',
    );
    lines.push(`${target} を今回の相談対象に含めるにはユーザー許可が必要です。`);
  } else {
    lines.push(`相談相手が現在の相談範囲外を参照しようとしました。${target} を読むにはユーザー許可が必要です。`);
    lines.push(p.requiredScope ? `必要な相談範囲: ${scopeLabel(p.requiredScope)}` : '相談範囲の拡張が必要です。');
  }
  lines.push(explanation(p, kind), '', guide);
  return lines.join('\n');
}

export function permissionActions(p, key) {
  const base = { permissionKey: key, provider: p.provider, approvalId: p.approvalId };
  const actions = [];
  if (GRANT_LABELS[p.requiredScope]) {
    actions.push({ ...base, type: 'grantScope', label: GRANT_LABELS[p.requiredScope], requiredScope: p.requiredScope, targetNodeId: p.targetNodeId });
  } else if (p.requiredScope === 'enable_mcp_context') {
    actions.push({ ...base, type: 'enableMcp', label: '相談範囲の参照を許可' });
  } else if (p.requiredScope === 'external_work' && p.targetNodeId) {
    actions.push({ ...base, type: 'allowExternalWork', label: 'この作品を相談対象に追加', targetNodeId: p.targetNodeId });
  } else if (p.requiredScope === 'external_revision' && p.targetNodeId) {
    actions.push({ ...base, type: 'allowExternalRevision', label: 'このリビジョンを相談対象に追加', targetNodeId: p.targetNodeId });
  }
  actions.push({ ...base, type: 'openGuide', label: 'Sorvandelガイドを開く' });
  actions.push({ ...base, type: 'denyPermission', label: '今回は許可しない' });
  return actions;
}

// ---- Agent Memory proposals ----

const ACTION_NAMES = { update: '既存Memoryの更新', forgetForProvider: 'この相談相手への配信停止', forgetGlobally: 'Memoryのアーカイブ' };

function origin(memory) {
  const source = str(memory.source);
  if (source === 'user') return 'ユーザー明示';
  if (source === 'ai_proposed') return 'AI提案';
  const confidence = str(memory.confidence);
  if (confidence === 'user_stated') return 'ユーザー明示';
  if (confidence === 'ai_inferred') return 'AI推測';
  return source || '不明';
}

export function memoryProposalText(memory) {
  const lines = [
    '相談相手がAgent Memoryの承認を求めています。',
    `操作: ${ACTION_NAMES[str(memory.pendingAction)] || '新しいMemoryとして保存'}`,
    `名前: ${str(memory.displayName) || '名称未設定'}`,
  ];
  if (str(memory.memoryType)) lines.push(`種別: ${memory.memoryType}`);
  if (str(memory.category)) lines.push(`分類: ${memory.category}`);
  lines.push(`由来: ${origin(memory)}`);
  if (str(memory.supersedesMemoryId)) lines.push(`対象Memory ID: ${memory.supersedesMemoryId}`);
  if (str(memory.body)) lines.push('', '内容:', memory.body);
  return lines.join('\n');
}

// ---- install guide ----

// Where the managed tools go when the host names no folder (the XDG data folder).
export const DEFAULT_INSTALL_ROOT = '~/.local/share/Sorvandel/tools';

export function installGuideText(provider, installRoot) {
  const name = providerName(provider);
  return [
    `${name}が見つかりませんでした。Sorvandel専用フォルダーにAI相談室用の${name}をインストールしますか？`,
    '',
    'インストール先:',
    installRoot || DEFAULT_INSTALL_ROOT,
    '',
    'PATHや既存の設定は変更しません。インストール後、必要に応じてAIアカウントへのログイン確認が必要です。',
  ].join('\n');
}

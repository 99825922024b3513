// Pure texts of the consultation page: path masking, provider names, the scope control's
// mapping both ways, dates, and the footer's rate-limit and context-usage lines. Nothing
// here touches the document, so the same functions serve the page and its tests.

export const MASK_TEXT = 'Sorvandel AI Workspace';

const PROVIDER_NAMES = { codex: 'Codex', claude: 'Claude Code', lmstudio: 'LM Studio' };

export function isProvider(value) {
  return value === 'codex' || value === 'claude' || value === 'lmstudio';
}

export function providerName(provider) {
  return PROVIDER_NAMES[provider] || 'AI';
}

// Members of the wrong type read as empty.
export function str(value) {
  return typeof value === 'string' ? value : '';
}

export function obj(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

export function num(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// The agents' work folders carry the account name; shown text names them by one fixed
// label instead. Windows form: drive, Users, user, AppData, Roaming|Local, Sorvandel, the
// workspace; Linux form: the home folder, any folders, Sorvandel, the workspace.
const WINDOWS_WORKSPACE = /[a-z]:[\\/]+users[\\/]+[^\\/\r\n]+[\\/]+appdata[\\/]+(?:roaming|local)[\\/]+sorvandel[\\/]+(?:agents|consultation)-workspace/gi;
const LINUX_WORKSPACE = /(?:\/home\/[^\\/\s]+|\/root)(?:\/[^\\/\s]+)*?\/sorvandel\/(?:agents|consultation)-workspace/gi;

export function maskWorkspacePaths(text) {
  return str(text).replace(WINDOWS_WORKSPACE, MASK_TEXT).replace(LINUX_WORKSPACE, MASK_TEXT);
}

export function two(n) {
  return String(n).padStart(2, '0');
}

// Local "YYYY/MM/DD HH:MM" of Unix seconds; empty for 0 or less.
export function formatDateTime(seconds) {
  const s = num(seconds);
  if (s === null || s <= 0) return '';
  const d = new Date(s * 1000);
  return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatClock(ms) {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// ---- scope control ----

export const AREAS = ['manuscripts', 'settings', 'binder', 'notes'];
const AREA_SEND_ORDER = ['settings', 'manuscripts', 'binder', 'notes'];
const AREA_LABELS = { settings: '設定', manuscripts: '原稿', binder: 'バインダー', notes: 'ユーザーメモ' };
const DEFAULT_AREAS = { manuscripts: true, settings: true, binder: true, notes: false };

// What the control shows for a host scope: { list, areas?, revision? } (areas and revision
// only for "custom"; revision undefined = leave the box as it is).
export function scopeControlFromHost(scope) {
  const text = str(scope);
  const only = (...names) => Object.fromEntries(AREAS.map((a) => [a, names.includes(a)]));
  switch (text) {
    case '':
    case 'current':
      return { list: 'current' };
    case 'subtree':
      return { list: 'subtree' };
    case 'revision':
      return { list: 'custom', areas: { ...DEFAULT_AREAS }, revision: true };
    case 'binder':
      return { list: 'custom', areas: only('binder') };
    case 'settingsAndManuscripts':
      return { list: 'custom', areas: only('manuscripts', 'settings') };
    case 'settings':
      return { list: 'custom', areas: only('settings') };
    case 'manuscripts':
      return { list: 'custom', areas: only('manuscripts') };
    default:
      break;
  }
  if (text.startsWith('custom:')) {
    const listed = text.slice('custom:'.length).split(',').map((s) => s.trim()).filter((s) => s !== '');
    const areas = only(...listed);
    return { list: 'custom', areas, revision: AREAS.every((a) => areas[a]) };
  }
  return { list: 'current' };
}

// The scope text sent to the host for the control's state { list, areas, revision }.
export function scopeToHost(control) {
  if (control.list !== 'custom') return control.list;
  if (control.revision) return control.areas.notes ? 'custom:manuscripts,settings,binder,notes' : 'revision';
  return `custom:${AREA_SEND_ORDER.filter((a) => control.areas[a]).join(',')}`;
}

export function scopeSummary(control, listLabel) {
  if (control.list !== 'custom') return listLabel;
  if (control.revision) return control.areas.notes ? '詳細設定（現在のリビジョン全体・ユーザーメモ）' : '詳細設定（現在のリビジョン全体）';
  const checked = AREA_SEND_ORDER.filter((a) => control.areas[a]).map((a) => AREA_LABELS[a]);
  return checked.length === 0 ? '詳細設定（参照対象なし）' : `詳細設定（${checked.join('・')}）`;
}

// ---- footer lines ----

function remainingShare(window) {
  const used = num(obj(window) ? window.usedPercent : null);
  if (used === null) return null;
  return `約${Math.round(Math.min(100, Math.max(0, 100 - used)))}%`;
}

// The reset time: year only when it is not this year.
export function formatResetTime(seconds, now = new Date()) {
  const s = num(seconds);
  if (s === null || s <= 0) return '';
  const d = new Date(s * 1000);
  const year = d.getFullYear() !== now.getFullYear() ? `${d.getFullYear()}年` : '';
  return `${year}${two(d.getMonth() + 1)}月${two(d.getDate())}日 ${two(d.getHours())}時${two(d.getMinutes())}分`;
}

function limitsError(limits) {
  return str(limits && limits.error);
}

function plainQuota(label, limits) {
  if (!limits) return `${label}: 確認中`;
  if (limitsError(limits)) return `${label}: 取得失敗`;
  if (limits.available !== true) return `${label}: 未取得`;
  const parts = [];
  const p = remainingShare(limits.primary);
  const s = remainingShare(limits.secondary);
  if (p) parts.push(`短期 ${p}`);
  if (s) parts.push(`長期 ${s}`);
  return parts.length ? parts.join(' / ') : `${label}: 未取得`;
}

function richQuota(provider, label, limits, now) {
  const parts = [];
  for (const [name, window] of [['短期', limits.primary], ['長期', limits.secondary]]) {
    const share = remainingShare(window);
    if (!share) continue;
    const reset = formatResetTime(obj(window) ? window.resetsAt : null, now);
    parts.push(`${name} ${share}${reset ? `（リセット時刻：${reset}）` : ''}`);
  }
  if (!parts.length) return provider === 'codex' ? 'Codex残量: 未取得' : 'AI残量: 未取得';
  return `${label}: ${parts.join(' / ')}`;
}

function quota(provider, label, limits, now) {
  if (limits && !limitsError(limits) && limits.available === true) return richQuota(provider, label, limits, now);
  return plainQuota(label, limits);
}

// { text, title } of the rate-limit line.
export function rateLimitLine(provider, agentStatus, rateLimits, canInstall, now = new Date()) {
  const limits = obj(rateLimits);
  let text;
  if (provider === 'claude') {
    if (agentStatus === 'connected') text = limits && limits.available === true ? quota('claude', 'Claude残量', limits, now) : 'Claude Code: 接続済み';
    else if (agentStatus === 'connecting') text = 'Claude Code: 確認中';
    else if (agentStatus === 'installing') text = 'Claude Code: インストール中';
    else if (agentStatus === 'error') text = canInstall ? 'Claude Code: インストールできます' : 'Claude Code: 送信準備中';
    else text = 'Claude Code: 未接続';
  } else if (provider === 'lmstudio') {
    text = { connected: 'LM Studio: 接続済み', connecting: 'LM Studio: 接続確認中', error: 'LM Studio: 接続失敗' }[agentStatus] || 'LM Studio: 未接続';
    return { text, title: '' };
  } else if (provider === 'codex') {
    text = agentStatus === 'connected' ? quota('codex', 'Codex残量', limits, now) : 'Codex残量: 未接続';
  } else {
    text = '相談AI: 未接続';
  }
  let title = '';
  if (limits && limitsError(limits)) title = limitsError(limits);
  else if (limits) {
    const reset = (w) => formatResetTime(obj(w) ? w.resetsAt : null, now);
    title = [`短期リセット時刻：${reset(limits.primary)}`, `長期リセット時刻：${reset(limits.secondary)}`].join(' / ');
  }
  return { text, title };
}

function grouped(value) {
  const n = num(value);
  return n === null ? '0' : Math.round(n).toLocaleString();
}

// { text, title } of the context-usage line, or null when it is not shown.
export function contextUsageLine(provider, agentStatus, contextUsage) {
  const usage = obj(contextUsage);
  if (provider !== 'codex' || agentStatus !== 'connected' || !usage || usage.available !== true) return null;
  const last = obj(usage.last) || {};
  const tokens = num(usage.contextTokens) !== null ? usage.contextTokens : num(last.totalTokens);
  const window = num(usage.modelContextWindow);
  if (tokens === null || tokens < 0 || window === null || window <= 0) return null;
  const percent = num(usage.usedPercent) !== null ? usage.usedPercent : (tokens * 100) / window;
  const field = (prefixed, plain) => (num(usage[prefixed]) !== null ? usage[prefixed] : last[plain]);
  const title = [
    `文脈 ${grouped(tokens)} / ${grouped(window)}`,
    `入力 ${grouped(field('contextInputTokens', 'inputTokens'))}`,
    `出力 ${grouped(field('contextOutputTokens', 'outputTokens'))}`,
    `推論 ${grouped(field('contextReasoningOutputTokens', 'reasoningOutputTokens'))}`,
    `cached ${grouped(field('contextCachedInputTokens', 'cachedInputTokens'))}`,
    `累計 ${grouped(usage.totalTokens)}`,
  ].join(' / ');
  return { text: `文脈: ${Math.round(percent)}%`, title };
}

// A media identifier the page may load: a GUID and nothing else, so no stored text can
// point the image at another origin ("//host/x") or path.
const GUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isMediaId(value) {
  return typeof value === 'string' && GUID_PATTERN.test(value);
}

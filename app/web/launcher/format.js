// Texts the launcher computes: elapsed time, byte sizes, path segments, and the
// normal form of a recent-vault item.

// "経過 12.3 秒" under a minute; "経過 1 分 05.2 秒" from a minute on.
export function formatElapsed(ms) {
  const seconds = Math.max(0, ms / 1000);
  if (seconds < 60) return `経過 ${seconds.toFixed(1)} 秒`;
  const minutes = Math.floor(seconds / 60);
  const rest = (seconds - minutes * 60).toFixed(1).padStart(4, '0');
  return `経過 ${minutes} 分 ${rest} 秒`;
}

// 1536 -> "1.50 KB"; 1023 -> "1023 B"; anything not a positive finite number -> "0 B".
export function formatBytes(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let size = value;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(size)} B` : `${size.toFixed(2)} ${units[unit]}`;
}

// The last non-empty part between "/" and "\"; a path without one is its own segment.
export function lastSegment(path) {
  const parts = String(path).split(/[\\/]/).filter((part) => part.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : String(path);
}

// A recent-vault item as the page keeps it: {path, name, status?}.
export function normalizeItem(item) {
  if (typeof item === 'string') return { path: item, name: lastSegment(item) };
  const source = item && typeof item === 'object' ? item : {};
  const path = typeof source.path === 'string' ? source.path : '';
  let name;
  if (typeof source.name === 'string') name = source.name;
  else name = lastSegment(path) || path;
  const normal = { path, name };
  const status = source.status;
  if (status && typeof status === 'object' && typeof status.kind === 'string' && status.kind.length > 0) {
    normal.status = {
      kind: status.kind,
      message: typeof status.message === 'string' ? status.message : '',
      failedAt: typeof status.failedAt === 'number' && Number.isFinite(status.failedAt) ? status.failedAt : Date.now(),
    };
  }
  return normal;
}

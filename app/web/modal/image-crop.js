// The image crop tool: load a picture (file, drop, paste, or a vault image handed over by
// the program), frame a part of it in a chosen aspect ratio, copy the cut-out or save it
// as a file. Everything happens here; nothing goes back into the program.
import { sendToHost } from '../common/host.js';
import { registerKind, byId } from './framework.js';

const MIN_ZOOM = 0.1;
const MAX_ZOOM = 8;
const MIN_VIEW_W = 160;
const MIN_VIEW_H = 120;
const INSET = 12;
const TOOLBAR_FALLBACK = 48;
const FALLBACK_VIEW = { width: 820, height: 500 };
const BUILT_IN_PRESETS = [
  { id: 'free', label: 'フリー', ratio: null, width: null, height: null },
  { id: 'square', label: '1:1', ratio: 1, width: 1080, height: 1080 },
  { id: 'x-card', label: 'X / ノベプラ', ratio: 1200 / 630, width: 1200, height: 630 },
  { id: 'note', label: 'note', ratio: 1280 / 670, width: 1280, height: 670 },
  { id: 'alpha', label: 'アルファポリス', ratio: 500 / 711, width: 500, height: 711 },
  { id: 'every', label: 'エブリスタ', ratio: 300 / 420, width: 300, height: 420 },
];
const GRIPS = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

let token = 0;
let presets = BUILT_IN_PRESETS;
let handlersInstalled = false;
let resizeObserver = null;
const state = {};

function resetState() {
  if (state.objectUrl) URL.revokeObjectURL(state.objectUrl);
  Object.assign(state, {
    image: null,
    objectUrl: '',
    name: 'cropped-image',
    sourceW: 0,
    sourceH: 0,
    viewW: 0,
    viewH: 0,
    selection: null,
    mode: 'square',
    ratio: 1,
    targetW: 1080,
    targetH: 1080,
    format: 'image/png',
    zoom: 1,
    panX: 0,
    panY: 0,
    drag: { mode: 'idle' },
  });
}
resetState();

function showError(text, success = false) {
  const line = byId('image-crop-error');
  line.textContent = typeof text === 'string' ? text : '';
  line.classList.toggle('is-success', success);
}

// --- geometry -------------------------------------------------------------------------

function fitScale() {
  if (!state.sourceW || !state.sourceH || !state.viewW || !state.viewH) return 1;
  return Math.min(state.viewW / state.sourceW, state.viewH / state.sourceH);
}

function scale() {
  return fitScale() * state.zoom;
}

function offset() {
  const s = scale();
  return {
    x: Math.round((state.viewW - state.sourceW * s) / 2 + state.panX),
    y: Math.round((state.viewH - state.sourceH * s) / 2 + state.panY),
  };
}

function initialSelection() {
  let width = Math.round(state.sourceW * 0.7);
  let height = Math.round(state.sourceH * 0.7);
  if (state.ratio) {
    if (width / height > state.ratio) width = Math.round(height * state.ratio);
    else height = Math.round(width / state.ratio);
  }
  width = Math.min(width, state.sourceW);
  height = Math.min(height, state.sourceH);
  return {
    x: Math.round((state.sourceW - width) / 2),
    y: Math.round((state.sourceH - height) / 2),
    width,
    height,
  };
}

function normalise(sel) {
  let x1 = Math.min(sel.x, sel.x + sel.width);
  let y1 = Math.min(sel.y, sel.y + sel.height);
  let x2 = Math.max(sel.x, sel.x + sel.width);
  let y2 = Math.max(sel.y, sel.y + sel.height);
  x1 = Math.min(Math.max(0, x1), state.sourceW);
  y1 = Math.min(Math.max(0, y1), state.sourceH);
  x2 = Math.min(Math.max(0, x2), state.sourceW);
  y2 = Math.min(Math.max(0, y2), state.sourceH);
  const width = Math.max(1, x2 - x1);
  const height = Math.max(1, y2 - y1);
  return {
    x: Math.max(0, Math.min(x1, state.sourceW - width)),
    y: Math.max(0, Math.min(y1, state.sourceH - height)),
    width,
    height,
  };
}

function toSource(clientX, clientY) {
  const rect = byId('image-crop-canvas').getBoundingClientRect();
  const o = offset();
  const s = scale();
  return {
    x: Math.min(Math.max(0, (clientX - rect.left - o.x) / s), state.sourceW),
    y: Math.min(Math.max(0, (clientY - rect.top - o.y) / s), state.sourceH),
  };
}

function limitZoom(zoom) {
  let high = MAX_ZOOM;
  if (state.selection) {
    const fit = fitScale();
    const bySelection = Math.min(
      state.viewW / (state.selection.width * fit),
      state.viewH / (state.selection.height * fit),
    );
    high = Math.max(MIN_ZOOM, Math.min(high, bySelection));
  }
  return Math.min(high, Math.max(MIN_ZOOM, zoom));
}

function limitPan() {
  const s = scale();
  const limitX = Math.max(0, (state.sourceW * s - state.viewW) / 2);
  const limitY = Math.max(0, (state.sourceH * s - state.viewH) / 2);
  state.panX = Math.min(limitX, Math.max(-limitX, state.panX));
  state.panY = Math.min(limitY, Math.max(-limitY, state.panY));
  if (!state.selection) return;
  // Narrow further so the whole selection stays on screen, where it can.
  const sel = state.selection;
  for (const axis of ['x', 'y']) {
    const view = axis === 'x' ? state.viewW : state.viewH;
    const source = axis === 'x' ? state.sourceW : state.sourceH;
    const start = axis === 'x' ? sel.x : sel.y;
    const size = axis === 'x' ? sel.width : sel.height;
    if (size * s > view) continue;
    const base = (view - source * s) / 2;
    const low = -start * s - base;
    const high = view - (start + size) * s - base;
    const key = axis === 'x' ? 'panX' : 'panY';
    const limit = axis === 'x' ? limitX : limitY;
    const lo = Math.max(-limit, low);
    const hi = Math.min(limit, high);
    if (lo <= hi) state[key] = Math.min(hi, Math.max(lo, state[key]));
  }
}

function setZoom(zoom) {
  state.zoom = limitZoom(zoom);
  if (state.selection) {
    const s = scale();
    state.panX = s * (state.sourceW / 2 - (state.selection.x + state.selection.width / 2));
    state.panY = s * (state.sourceH / 2 - (state.selection.y + state.selection.height / 2));
  }
  redraw();
}

// --- drawing --------------------------------------------------------------------------

function redraw() {
  const has = !!state.image;
  if (has && state.selection) state.selection = normalise(state.selection);
  if (has) {
    state.zoom = limitZoom(state.zoom);
    limitPan();
  }
  const canvas = byId('image-crop-canvas');
  canvas.hidden = !has;
  byId('image-crop-empty').hidden = has;
  if (has) {
    canvas.width = state.viewW;
    canvas.height = state.viewH;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#0e1118';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    const s = scale();
    const o = offset();
    ctx.drawImage(state.image, o.x, o.y, state.sourceW * s, state.sourceH * s);
    const sel = state.selection;
    const sx = o.x + sel.x * s;
    const sy = o.y + sel.y * s;
    const sw = sel.width * s;
    const sh = sel.height * s;
    ctx.fillStyle = 'rgba(0, 0, 0, 0.28)';
    ctx.fillRect(0, 0, canvas.width, sy);
    ctx.fillRect(0, sy + sh, canvas.width, canvas.height - sy - sh);
    ctx.fillRect(0, sy, sx, sh);
    ctx.fillRect(sx + sw, sy, canvas.width - sx - sw, sh);
    ctx.strokeStyle = '#72d4ff';
    ctx.lineWidth = 2;
    ctx.strokeRect(sx, sy, sw, sh);
    placeFrame(sx, sy, sw, sh);
  } else {
    byId('image-crop-frame').hidden = true;
  }
  drawPreview();
  for (const id of ['image-crop-zoom-out', 'image-crop-zoom-in', 'image-crop-zoom-reset', 'image-crop-reset', 'image-crop-center', 'image-crop-copy', 'image-crop-save']) {
    byId(id).disabled = !has;
  }
  byId('image-crop-zoom-label').textContent = `${Math.round(state.zoom * 100)}%`;
  const out = outputSize();
  byId('image-crop-output-size').textContent = `${out.width} x ${out.height}`;
  byId('image-crop-custom-width').value = state.targetW ? String(state.targetW) : '';
  byId('image-crop-custom-height').value = state.targetH ? String(state.targetH) : '';
  byId('image-crop-format').value = state.format;
  const active = activePresetId();
  for (const button of byId('image-crop-presets').querySelectorAll('button')) {
    button.classList.toggle('image-crop-preset-button-active', button.dataset.preset === active);
  }
}

function placeFrame(sx, sy, sw, sh) {
  const frame = byId('image-crop-frame');
  frame.hidden = false;
  frame.style.left = `${sx}px`;
  frame.style.top = `${sy}px`;
  frame.style.width = `${sw}px`;
  frame.style.height = `${sh}px`;
  const sel = state.selection;
  const flush = {
    n: sel.y <= 0.5,
    s: sel.y + sel.height >= state.sourceH - 0.5,
    w: sel.x <= 0.5,
    e: sel.x + sel.width >= state.sourceW - 0.5,
  };
  for (const grip of frame.querySelectorAll('.crop-grip')) {
    const handle = grip.dataset.handle;
    const corner = handle.length === 2;
    const out = (side) => (flush[side] ? 0 : 8);
    const style = grip.style;
    style.cursor = `${handle}-resize`;
    if (corner) {
      style.width = '18px';
      style.height = '18px';
      style.left = handle.includes('w') ? `${-out('w') - 2}px` : '';
      style.right = handle.includes('e') ? `${-out('e') - 2}px` : '';
      style.top = handle.includes('n') ? `${-out('n') - 2}px` : '';
      style.bottom = handle.includes('s') ? `${-out('s') - 2}px` : '';
    } else if (handle === 'n' || handle === 's') {
      Object.assign(style, { left: '10px', right: '10px', width: '', height: '16px' });
      style.top = handle === 'n' ? `${-out('n') - 2}px` : '';
      style.bottom = handle === 's' ? `${-out('s') - 2}px` : '';
    } else {
      Object.assign(style, { top: '10px', bottom: '10px', height: '', width: '16px' });
      style.left = handle === 'w' ? `${-out('w') - 2}px` : '';
      style.right = handle === 'e' ? `${-out('e') - 2}px` : '';
    }
  }
}

function outputSize() {
  const sel = state.selection;
  if (!sel) return { width: 1, height: 1 };
  return { width: Math.max(1, Math.round(sel.width)), height: Math.max(1, Math.round(sel.height)) };
}

function drawPreview() {
  const canvas = byId('image-crop-preview');
  canvas.width = 300;
  canvas.height = 200;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#0d1117';
  ctx.fillRect(0, 0, 300, 200);
  if (!state.image || !state.selection) return;
  const sel = state.selection;
  const s = Math.min(300 / sel.width, 200 / sel.height);
  const w = sel.width * s;
  const h = sel.height * s;
  ctx.drawImage(state.image, sel.x, sel.y, sel.width, sel.height, (300 - w) / 2, (200 - h) / 2, w, h);
}

function activePresetId() {
  if (state.mode === 'free') return 'free';
  const hit = presets.find(
    (p) => p.ratio && Math.abs(p.ratio - state.ratio) < 0.0001 && p.width === state.targetW && p.height === state.targetH,
  );
  return hit ? hit.id : '';
}

// --- loading --------------------------------------------------------------------------

function measureAndFit() {
  const work = byId('image-crop-work');
  let width = FALLBACK_VIEW.width;
  let height = FALLBACK_VIEW.height;
  if (work.clientWidth > 0 && work.clientHeight > 0) {
    const style = getComputedStyle(work);
    const toolbar = byId('image-crop-toolbar').offsetHeight || TOOLBAR_FALLBACK;
    const gap = parseFloat(style.rowGap) || 0;
    width = work.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    height = work.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) - toolbar - gap;
  }
  const availW = Math.max(1, width - INSET * 2);
  const availH = Math.max(1, height - INSET * 2);
  if (!state.sourceW || !state.sourceH) return;
  const s = Math.min(availW / state.sourceW, availH / state.sourceH, 1);
  state.viewW = Math.max(Math.min(availW, MIN_VIEW_W), Math.min(availW, Math.round(state.sourceW * s)));
  state.viewH = Math.max(Math.min(availH, MIN_VIEW_H), Math.min(availH, Math.round(state.sourceH * s)));
}

function loadImage(url, name) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('画像を読み込めませんでした。'));
    image.src = url;
  }).then((image) => {
    if (state.objectUrl && state.objectUrl !== url) URL.revokeObjectURL(state.objectUrl);
    state.objectUrl = url.startsWith('blob:') ? url : '';
    state.image = image;
    state.name = name || 'cropped-image';
    state.sourceW = image.naturalWidth;
    state.sourceH = image.naturalHeight;
    state.zoom = 1;
    state.panX = 0;
    state.panY = 0;
    measureAndFit();
    state.selection = initialSelection();
    redraw();
  });
}

function loadFile(file) {
  if (!file || typeof file.type !== 'string' || !file.type.startsWith('image/')) return;
  const base = typeof file.name === 'string' ? file.name.replace(/\.[^.]*$/, '') : '';
  loadImage(URL.createObjectURL(file), base || 'cropped-image').catch((error) => showError(error.message));
}

// --- pointer input --------------------------------------------------------------------

function insideSelection(point) {
  const sel = state.selection;
  return sel && point.x >= sel.x && point.x <= sel.x + sel.width && point.y >= sel.y && point.y <= sel.y + sel.height;
}

function onCanvasDown(event) {
  if (event.button !== 0 || !state.image) return;
  const point = toSource(event.clientX, event.clientY);
  const s = scale();
  const start = { x: event.clientX, y: event.clientY, point, selection: { ...state.selection }, panX: state.panX, panY: state.panY };
  if (insideSelection(point)) {
    const large = state.selection.width * s >= state.viewW || state.selection.height * s >= state.viewH;
    state.drag = { mode: state.zoom > 1 && large ? 'pan-selection-content' : 'move-selection', start };
  } else if (state.zoom > 1) {
    state.drag = { mode: 'pan-image', start };
  } else {
    state.drag = { mode: 'create-selection', start };
    state.selection = { x: point.x, y: point.y, width: 1, height: 1 };
    redraw();
  }
  event.preventDefault();
}

function onGripDown(event) {
  if (event.button !== 0 || !state.selection) return;
  event.preventDefault();
  event.stopPropagation();
  state.drag = {
    mode: 'resize-selection',
    handle: event.currentTarget.dataset.handle,
    start: { x: event.clientX, y: event.clientY, selection: { ...state.selection } },
  };
}

function resize(handle, point, start) {
  const sel = start.selection;
  const cx = sel.x + sel.width / 2;
  const cy = sel.y + sel.height / 2;
  const ratio = state.mode === 'free' ? null : state.ratio;
  const roomX = Math.min(cx, state.sourceW - cx);
  const roomY = Math.min(cy, state.sourceH - cy);
  if (handle === 'n' || handle === 's') {
    let height = Math.min(Math.abs(point.y - cy) * 2, roomY * 2);
    if (!ratio) return { x: sel.x, width: sel.width, y: cy - height / 2, height };
    height = Math.min(height, (roomX * 2) / ratio);
    const width = height * ratio;
    return { x: cx - width / 2, y: cy - height / 2, width, height };
  }
  if (handle === 'e' || handle === 'w') {
    let width = Math.min(Math.abs(point.x - cx) * 2, roomX * 2);
    if (!ratio) return { y: sel.y, height: sel.height, x: cx - width / 2, width };
    width = Math.min(width, roomY * 2 * ratio);
    const height = width / ratio;
    return { x: cx - width / 2, y: cy - height / 2, width, height };
  }
  // Corners keep the opposite corner fixed.
  const fixedX = handle.includes('w') ? sel.x + sel.width : sel.x;
  const fixedY = handle.includes('n') ? sel.y + sel.height : sel.y;
  const dirX = handle.includes('w') ? -1 : 1;
  const dirY = handle.includes('n') ? -1 : 1;
  const roomW = dirX > 0 ? state.sourceW - fixedX : fixedX;
  const roomH = dirY > 0 ? state.sourceH - fixedY : fixedY;
  let width;
  let height;
  if (!ratio) {
    width = Math.min(Math.abs(point.x - fixedX), roomW);
    height = Math.min(Math.abs(point.y - fixedY), roomH);
  } else {
    width = Math.max(Math.abs(point.x - fixedX), Math.abs(point.y - fixedY) * ratio);
    width = Math.min(width, roomW, roomH * ratio);
    height = width / ratio;
  }
  return { x: dirX > 0 ? fixedX : fixedX - width, y: dirY > 0 ? fixedY : fixedY - height, width, height };
}

function onPointerMove(event) {
  const drag = state.drag;
  if (drag.mode === 'idle' || !state.image) return;
  const start = drag.start;
  const s = scale();
  if (drag.mode === 'pan-image') {
    state.panX = start.panX + (event.clientX - start.x);
    state.panY = start.panY + (event.clientY - start.y);
  } else if (drag.mode === 'pan-selection-content') {
    const dx = (event.clientX - start.x) / s;
    const dy = (event.clientY - start.y) / s;
    const moved = normalise({ ...start.selection, x: start.selection.x + dx, y: start.selection.y + dy });
    state.selection = moved;
    state.panX = start.panX - (moved.x - start.selection.x) * s;
    state.panY = start.panY - (moved.y - start.selection.y) * s;
  } else if (drag.mode === 'move-selection') {
    const point = toSource(event.clientX, event.clientY);
    state.selection = normalise({
      ...start.selection,
      x: start.selection.x + (point.x - start.point.x),
      y: start.selection.y + (point.y - start.point.y),
    });
  } else if (drag.mode === 'create-selection') {
    const point = toSource(event.clientX, event.clientY);
    let width = point.x - start.point.x;
    let height = point.y - start.point.y;
    if (state.mode !== 'free' && state.ratio) {
      if (Math.abs(width) / Math.max(Math.abs(height), 1) > state.ratio) height = (Math.sign(height) || 1) * (Math.abs(width) / state.ratio);
      else width = (Math.sign(width) || 1) * Math.abs(height) * state.ratio;
    }
    state.selection = normalise({ x: start.point.x, y: start.point.y, width, height });
  } else if (drag.mode === 'resize-selection') {
    state.selection = normalise(resize(drag.handle, toSource(event.clientX, event.clientY), start));
  }
  redraw();
}

function onPointerUp() {
  state.drag = { mode: 'idle' };
}

// --- presets, output ------------------------------------------------------------------

function applyPreset(preset) {
  if (!preset.ratio) {
    state.mode = 'free';
    state.ratio = 1;
    state.targetW = null;
    state.targetH = null;
  } else {
    state.mode = preset.id;
    state.ratio = preset.ratio;
    state.targetW = preset.width;
    state.targetH = preset.height;
  }
  if (state.image) state.selection = initialSelection();
  redraw();
}

function drawPresets() {
  const box = byId('image-crop-presets');
  box.replaceChildren();
  for (const preset of presets) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'secondary';
    button.dataset.preset = preset.id;
    button.textContent = preset.label;
    button.addEventListener('click', () => applyPreset(preset));
    box.append(button);
  }
}

function cutOut() {
  const out = outputSize();
  const canvas = document.createElement('canvas');
  canvas.width = out.width;
  canvas.height = out.height;
  const sel = state.selection;
  canvas.getContext('2d').drawImage(state.image, sel.x, sel.y, sel.width, sel.height, 0, 0, out.width, out.height);
  return new Promise((resolve) => canvas.toBlob(resolve, state.format, 0.95));
}

async function copyCutOut() {
  if (!state.image) {
    showError('切り抜く画像を選択してください。');
    return;
  }
  if (!navigator.clipboard || typeof navigator.clipboard.write !== 'function' || typeof ClipboardItem === 'undefined') {
    showError('この環境では画像のクリップボードコピーを使用できません。');
    return;
  }
  if (typeof ClipboardItem.supports === 'function' && !ClipboardItem.supports(state.format)) {
    showError('この画像形式はクリップボードコピーに対応していません。PNGを選択してください。');
    return;
  }
  const blob = await cutOut();
  if (!blob) {
    showError('切り抜き画像の作成に失敗しました。');
    return;
  }
  try {
    await navigator.clipboard.write([new ClipboardItem({ [state.format]: blob })]);
    showError('切り抜き画像をクリップボードへコピーしました。', true);
  } catch (error) {
    if (state.format !== 'image/png') showError('この画像形式はクリップボードコピーに対応していません。PNGを選択してください。');
    else showError(error && error.message ? error.message : String(error));
  }
}

async function saveCutOut() {
  if (!state.image) {
    showError('保存する画像を選択してください。');
    return;
  }
  const blob = await cutOut();
  if (!blob) {
    showError('切り抜き画像の作成に失敗しました。');
    return;
  }
  const out = outputSize();
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = `${state.name || 'cropped-image'}_${out.width}x${out.height}${state.format === 'image/jpeg' ? '.jpg' : '.png'}`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// --- open, close ----------------------------------------------------------------------

function installWindowHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  window.addEventListener('pointermove', onPointerMove);
  window.addEventListener('pointerup', onPointerUp);
  window.addEventListener('paste', (event) => {
    if (byId('image-crop-panel').hidden) return;
    for (const item of event.clipboardData ? event.clipboardData.items : []) {
      if (item.type.startsWith('image/')) {
        const file = item.getAsFile();
        if (!file) continue;
        const subtype = item.type.split('/')[1] || 'png';
        loadFile(new File([file], `${newName()}.${subtype}`, { type: item.type }));
        event.preventDefault();
        return;
      }
    }
  });
  window.addEventListener('resize', refit);
}

function newName() {
  return window.crypto && window.crypto.randomUUID ? window.crypto.randomUUID() : String(Date.now());
}

function refit() {
  if (byId('image-crop-panel').hidden || !state.image) return;
  measureAndFit();
  redraw();
}

function render(message) {
  token = Number(message.token) || 0;
  resetState();
  showError('');
  const given = Array.isArray(message.presets)
    ? message.presets.filter((p) => p && typeof p.id === 'string' && p.id !== '' && typeof p.label === 'string' && p.label !== '')
    : [];
  presets = given.length ? given : BUILT_IN_PRESETS;
  const wanted = typeof message.defaultPresetId === 'string' ? message.defaultPresetId : 'square';
  const preset = presets.find((p) => p.id === wanted) || presets[1] || presets[0];
  state.format = message.outputFormat === 'image/jpeg' ? 'image/jpeg' : 'image/png';
  drawPresets();
  applyPreset(preset);
  byId('image-crop-panel').hidden = false;
  installWindowHandlers();
  if (!resizeObserver && typeof ResizeObserver !== 'undefined') resizeObserver = new ResizeObserver(refit);
  if (resizeObserver) resizeObserver.observe(byId('image-crop-work'));
  redraw();
  if (typeof message.sourceImageUrl === 'string' && message.sourceImageUrl !== '') {
    const name = typeof message.sourceImageName === 'string' && message.sourceImageName !== '' ? message.sourceImageName : 'cropped-image';
    loadImage(message.sourceImageUrl, name).catch((error) => showError(error.message));
  }
}

function reset() {
  if (resizeObserver) resizeObserver.disconnect();
  resetState();
}

function cancel() {
  sendToHost({ type: 'modal:image-crop:cancel', token });
}

export function installImageCropKind(messageHandlers) {
  registerKind('image-crop', { panelId: 'image-crop-panel', render, escape: cancel, reset });
  const input = byId('image-crop-file');
  byId('image-crop-choose').addEventListener('click', () => input.click());
  byId('image-crop-empty').addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    loadFile(input.files && input.files[0]);
    input.value = '';
  });
  const work = byId('image-crop-work');
  work.addEventListener('dragover', (event) => event.preventDefault());
  work.addEventListener('drop', (event) => {
    event.preventDefault();
    loadFile(event.dataTransfer && event.dataTransfer.files[0]);
  });
  const canvas = byId('image-crop-canvas');
  canvas.addEventListener('pointerdown', onCanvasDown);
  canvas.addEventListener('wheel', (event) => {
    if (!state.image) return;
    event.preventDefault();
    setZoom(state.zoom + (event.deltaY < 0 ? 0.1 : -0.1));
  });
  const frame = byId('image-crop-frame');
  for (const handle of GRIPS) {
    const grip = document.createElement('span');
    grip.className = `crop-grip crop-grip-${handle}`;
    grip.dataset.handle = handle;
    grip.addEventListener('pointerdown', onGripDown);
    frame.append(grip);
  }
  byId('image-crop-zoom-out').addEventListener('click', () => setZoom(state.zoom - 0.25));
  byId('image-crop-zoom-in').addEventListener('click', () => setZoom(state.zoom + 0.25));
  byId('image-crop-zoom-reset').addEventListener('click', () => {
    state.zoom = 1;
    state.panX = 0;
    state.panY = 0;
    redraw();
  });
  byId('image-crop-reset').addEventListener('click', () => {
    const format = state.format;
    const { mode, ratio, targetW, targetH } = state;
    resetState();
    Object.assign(state, { format, mode, ratio, targetW, targetH });
    redraw();
  });
  byId('image-crop-apply-ratio').addEventListener('click', () => {
    const width = Number(byId('image-crop-custom-width').value);
    const height = Number(byId('image-crop-custom-height').value);
    if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) {
      showError('幅と高さを1以上の数値で指定してください。');
      return;
    }
    state.mode = 'custom';
    state.ratio = width / height;
    state.targetW = Math.round(width);
    state.targetH = Math.round(height);
    if (state.image) state.selection = initialSelection();
    redraw();
  });
  byId('image-crop-center').addEventListener('click', () => {
    if (state.image) state.selection = initialSelection();
    redraw();
  });
  byId('image-crop-format').addEventListener('change', () => {
    state.format = byId('image-crop-format').value === 'image/jpeg' ? 'image/jpeg' : 'image/png';
    redraw();
  });
  byId('image-crop-copy').addEventListener('click', () => copyCutOut());
  byId('image-crop-save').addEventListener('click', () => saveCutOut());
  byId('image-crop-cancel').addEventListener('click', cancel);
  messageHandlers.set('modal:image-crop:error', (message) => showError(message.text));
}

// The current selection in source pixels, for diagnostics from the developer tools.
window.kolvaImageCropSelection = () => (state.selection ? { ...state.selection } : null);

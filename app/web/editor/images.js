// Images in the editor page: image tags shown as resizable images, pasted and dropped
// image files held by the host until the document that uses them is saved, and the
// identifier and store requests that carry them.
//
// A reference in the text is exactly <img src="<media id>" width="<n>px"> (spaces between
// the parts and before ">" are accepted, the width may be missing: then 320). Any other
// <img …> is ordinary text. Stored images load from the view's origin by identifier; a
// pending image is served there too, from the host's temporary files.
import { EditorView, Decoration, ViewPlugin, WidgetType } from '@codemirror/view';
import { lineDecorations } from './lines.js';

export const MIN_IMAGE_WIDTH = 96;
export const MAX_IMAGE_WIDTH = 1600;
const DEFAULT_IMAGE_WIDTH = 320;
const IMAGE_TAG = /<img +src="([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"(?: +width="(\d+)px")? *>/g;

export function clampImageWidth(width) {
  return Math.min(MAX_IMAGE_WIDTH, Math.max(MIN_IMAGE_WIDTH, Math.round(Number(width) || 0)));
}

export function imageTag(mediaId, width) {
  return `<img src="${mediaId}" width="${clampImageWidth(width)}px">`;
}

// Every image reference of the text: {from, to, mediaId, width}.
export function findImageTags(text, offset = 0) {
  const tags = [];
  for (const m of text.matchAll(IMAGE_TAG)) {
    tags.push({ from: offset + m.index, to: offset + m.index + m[0].length, mediaId: m[1], width: clampImageWidth(m[2] ?? DEFAULT_IMAGE_WIDTH) });
  }
  return tags;
}

function referencedIds(text) {
  return new Set(findImageTags(text).map((tag) => tag.mediaId));
}

// ---- the host's identifiers and stores ----

let postToHost = () => false;
let nextRequest = 1;
const waiting = new Map(); // request id -> {resolve, reject}
const pending = new Map(); // media id -> {blob, mimeType}

export function connectImageHost(post) {
  postToHost = post;
}

function ask(message, requestId) {
  return new Promise((resolve, reject) => {
    waiting.set(requestId, { resolve, reject });
    if (!postToHost(message)) {
      waiting.delete(requestId);
      reject(new Error('画像の要求を送れませんでした。'));
    }
  });
}

function newRequestId() {
  return `request-${nextRequest++}`;
}

async function blobToBase64(blob) {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

async function newMediaId() {
  const requestId = newRequestId();
  const id = await ask(`getUUID:${requestId}`, requestId);
  if (!id) throw new Error('画像IDを取得できませんでした。');
  return id;
}

async function storeImage(kind, mediaId, blob) {
  const requestId = newRequestId();
  const mimeType = blob.type || 'application/octet-stream';
  const answer = await ask(`${kind}:${requestId}:${mediaId}:${mimeType}:${await blobToBase64(blob)}`, requestId);
  if (answer.result !== 'ok' || answer.mediaId !== mediaId) throw new Error('画像を保存できませんでした。');
}

// A reply of the host; true when the text was one.
export function handleImageReply(text) {
  let rest = null;
  let kind = null;
  for (const prefix of ['getUUID-result:', 'media-save-pending-result:', 'media-save-result:', 'media-read-result:']) {
    if (text.startsWith(prefix)) {
      kind = prefix;
      rest = text.slice(prefix.length);
      break;
    }
  }
  if (rest === null) return false;
  const colon = rest.indexOf(':');
  const requestId = colon < 0 ? rest : rest.slice(0, colon);
  const entry = waiting.get(requestId);
  if (!entry) return true;
  waiting.delete(requestId);
  const fields = colon < 0 ? [] : rest.slice(colon + 1).split(':');
  if (kind === 'getUUID-result:') entry.resolve(fields[0] || '');
  else entry.resolve({ result: fields[0], mediaId: fields[1] || '' });
  return true;
}

// Before every save: each pending image the text uses is stored for good, then leaves the
// pending map. Throws when one of them could not be stored.
export function hasPendingImagesIn(text) {
  if (pending.size === 0) return false;
  for (const id of referencedIds(text)) if (pending.has(id)) return true;
  return false;
}

export async function storeReferencedImages(text) {
  for (const id of referencedIds(text)) {
    const image = pending.get(id);
    if (!image) continue;
    await storeImage('media-save', id, image.blob);
    pending.delete(id);
  }
}

// Pending images the text no longer uses are forgotten (their files stay with the session).
export function forgetUnreferencedImages(text) {
  if (pending.size === 0) return;
  const used = referencedIds(text);
  for (const id of [...pending.keys()]) if (!used.has(id)) pending.delete(id);
}

export function pendingImageIds() {
  return [...pending.keys()];
}

// ---- paste and drop ----

function imageFiles(data) {
  if (!data) return [];
  const files = [];
  for (const item of data.items || []) {
    if (item.kind !== 'file' || !item.type.startsWith('image/')) continue;
    const file = item.getAsFile();
    if (file && !files.includes(file)) files.push(file);
  }
  if (files.length === 0) for (const file of data.files || []) if (file.type.startsWith('image/') && !files.includes(file)) files.push(file);
  return files;
}

function widestImage(view) {
  return Math.max(MIN_IMAGE_WIDTH, view.scrollDOM.clientWidth - 32);
}

async function naturalWidth(blob) {
  const bitmap = await createImageBitmap(blob);
  const width = bitmap.width;
  bitmap.close();
  return width;
}

async function insertImages(view, files, at, reportError) {
  const tags = [];
  for (const file of files) {
    const mediaId = await newMediaId();
    pending.set(mediaId, { blob: file, mimeType: file.type });
    try {
      await storeImage('media-save-pending', mediaId, file);
    } catch (error) {
      pending.delete(mediaId);
      reportError(error);
      continue;
    }
    let width = widestImage(view);
    try {
      width = Math.min(await naturalWidth(file), width);
    } catch {
      // The size cannot be read: the widest image that fits.
    }
    tags.push(imageTag(mediaId, width));
  }
  if (tags.length === 0) return;
  const insert = tags.join('\n');
  const range = at ?? view.state.selection.main;
  view.dispatch({ changes: { from: range.from, to: range.to, insert }, selection: { anchor: range.from + insert.length }, scrollIntoView: true, userEvent: 'input.paste' });
  forgetUnreferencedImages(view.state.doc.toString());
}

export function imageInputHandlers(reportError) {
  return EditorView.domEventHandlers({
    paste(event, view) {
      const files = imageFiles(event.clipboardData);
      if (files.length === 0 || !view.state.facet(EditorView.editable)) return false;
      event.preventDefault();
      insertImages(view, files, null, reportError).catch(reportError);
      return true;
    },
    drop(event, view) {
      const files = imageFiles(event.dataTransfer);
      if (files.length === 0 || !view.state.facet(EditorView.editable)) return false;
      event.preventDefault();
      const pos = view.posAtCoords({ x: event.clientX, y: event.clientY }) ?? view.state.selection.main.head;
      insertImages(view, files, { from: pos, to: pos }, reportError).catch(reportError);
      return true;
    },
  });
}

// ---- the image widget ----

class ImageWidget extends WidgetType {
  constructor(mediaId, width) {
    super();
    this.mediaId = mediaId;
    this.width = width;
  }
  eq(other) {
    return other.mediaId === this.mediaId && other.width === this.width;
  }
  toDOM(view) {
    const wrapper = document.createElement('span');
    wrapper.className = 'image-wrapper is-loading';
    wrapper.dataset.mediaId = this.mediaId;
    wrapper.style.width = `${this.width}px`;
    const img = document.createElement('img');
    img.className = 'inline-image';
    img.alt = '';
    img.draggable = false;
    img.addEventListener('load', () => wrapper.classList.replace('is-loading', 'is-ready'));
    img.addEventListener('error', () => wrapper.classList.replace('is-loading', 'is-missing'));
    img.src = this.mediaId;
    const fallback = document.createElement('span');
    fallback.className = 'image-fallback';
    fallback.textContent = '画像を読み込めません';
    const corner = document.createElement('span');
    corner.className = 'image-resize-corner';
    wrapper.append(img, fallback, corner);
    wrapper.addEventListener('mousedown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      if (event.target === corner) startResize(view, wrapper, event);
      else placeCaretAfter(view, wrapper);
    });
    return wrapper;
  }
  ignoreEvent() {
    return true;
  }
}

function tagAt(view, wrapper) {
  const pos = view.posAtDOM(wrapper);
  return findImageTags(view.state.doc.lineAt(pos).text, view.state.doc.lineAt(pos).from).find((tag) => tag.from === pos) || null;
}

function placeCaretAfter(view, wrapper) {
  const tag = tagAt(view, wrapper);
  if (tag) view.dispatch({ selection: { anchor: tag.to } });
  view.focus();
}

function startResize(view, wrapper, start) {
  const startWidth = wrapper.getBoundingClientRect().width;
  const limit = Math.max(MIN_IMAGE_WIDTH, view.scrollDOM.clientWidth - 24);
  const widthFor = (event) => clampImageWidth(Math.min(limit, startWidth + event.clientX - start.clientX));
  const move = (event) => {
    wrapper.style.width = `${widthFor(event)}px`;
  };
  const up = (event) => {
    window.removeEventListener('mousemove', move, true);
    window.removeEventListener('mouseup', up, true);
    const tag = tagAt(view, wrapper);
    if (!tag || !view.state.facet(EditorView.editable)) return;
    view.dispatch({ changes: { from: tag.from, to: tag.to, insert: imageTag(tag.mediaId, widthFor(event)) }, userEvent: 'input' });
  };
  window.addEventListener('mousemove', move, true);
  window.addEventListener('mouseup', up, true);
}

const imageLines = lineDecorations((line) =>
  findImageTags(line.text, line.from).map((tag) => Decoration.replace({ widget: new ImageWidget(tag.mediaId, tag.width) }).range(tag.from, tag.to)),
);

export const imageWidgets = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = imageLines.build(view);
    }
    update(update) {
      this.decorations = imageLines.update(this.decorations, update);
    }
  },
  {
    decorations: (plugin) => plugin.decorations,
    // The caret steps over an image as over one character.
    provide: (plugin) => EditorView.atomicRanges.of((view) => view.plugin(plugin)?.decorations ?? Decoration.none),
  },
);

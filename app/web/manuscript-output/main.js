// The manuscript output page: the output target and the targets to choose from, the output
// options, the run request, and the result with buttons that open the written file or its
// folder. Vault text reaches the page only as text.
import '../common/errors.js';

const THEMES = ['light', 'paper', 'sepia', 'dark', 'sumi', 'kuro'];
const WAITING = '原稿出力対象を待っています。';
const SEPARATORS = ['hardScene', 'blank', 'none'];

function send(message) {
  const webview = window.chrome && window.chrome.webview;
  const text = typeof message === 'string' ? message : JSON.stringify(message);
  if (!webview) {
    console.log('[manuscript-output host]', text);
    return;
  }
  webview.postMessage(text);
}

// A value that converts to a finite number is truncated and limited to [min, max];
// anything else gives the fallback. An empty field reads as 0.
export function clampNumber(value, min, max, fallback) {
  const number = Number(value);
  if (!Number.isFinite(number)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(number)));
}

function initialOptions() {
  return {
    format: 'odt',
    writeHeadings: true,
    groupManuscriptsByFolder: false,
    pageCharacters: 42,
    pageLines: 34,
    synopsisPlacement: 'firstPage',
    manuscriptSeparator: 'hardScene',
    mergeDialogueLines: true,
    preserveBlankLines: false,
    epubVerticalWriting: false,
    rubyPolicy: 'preserve',
    author: '',
    sceneChangeMarker: '＊＊＊＊',
    softSceneChangeLines: 2,
    softSceneChangeLinesMin: 0,
    softSceneChangeLinesMax: 20,
    softSceneChangeLinesDefault: 2,
  };
}

function initialContext() {
  return {
    rootNodeIndex: null,
    targetNodeIndex: null,
    rootTitle: '',
    targetTitle: '',
    targetPathSegments: [],
    publishPath: '',
    targetRows: [],
    status: WAITING,
    statusKind: 'normal',
    busy: false,
    lastOutputFilePath: '',
    lastOutputFolderPath: '',
    resultMessage: '',
    resultKind: 'normal',
  };
}

const state = { ...initialContext(), options: initialOptions() };
const ui = {};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function isIndex(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

function note(text) {
  return el('p', 'field-note', text);
}

// The name of the chosen format in the page's notes.
function formatName(format) {
  return format === 'epub' ? 'EPUB' : 'ODT';
}

function headingNoteText(format) {
  return `出力対象以下のフォルダ/原稿名をH1/H2/H3として${formatName(format)}へ書き出します。`;
}

function saveNoteText(format) {
  return `出力前に開いている本文を保存し、最新の内容から${formatName(format)}を作成します。`;
}

function field(label, control, noteText) {
  const row = el('div', 'field');
  const caption = el('label', 'field-label', label);
  row.append(caption, control);
  if (noteText) row.append(note(noteText));
  return row;
}

// A checkbox row; its note element is kept as ui[key + 'Note'].
function checkbox(key, label, noteText) {
  const wrap = el('label', 'check');
  const input = el('input');
  input.type = 'checkbox';
  input.dataset.option = key;
  input.addEventListener('change', () => readForm(false));
  wrap.append(input, el('span', '', label));
  ui[key] = input;
  const row = el('div', 'field');
  row.append(wrap);
  if (noteText) {
    ui[`${key}Note`] = note(noteText);
    row.append(ui[`${key}Note`]);
  }
  return row;
}

function select(key, choices, redraw) {
  const input = el('select');
  input.dataset.option = key;
  for (const [value, text] of choices) {
    const option = el('option', '', text);
    option.value = value;
    input.append(option);
  }
  input.addEventListener('change', () => readForm(redraw));
  ui[key] = input;
  return input;
}

function textInput(key) {
  const input = el('input');
  input.type = 'text';
  input.dataset.option = key;
  input.addEventListener('input', () => readForm(false));
  ui[key] = input;
  return input;
}

function numberInput(key, min, max) {
  const input = el('input');
  input.type = 'number';
  input.min = String(min);
  input.max = String(max);
  input.step = '1';
  input.dataset.option = key;
  input.addEventListener('change', () => readForm(true));
  ui[key] = input;
  return input;
}

function group(title, ...rows) {
  const box = el('fieldset', 'option-group');
  box.append(el('legend', '', title), ...rows);
  return box;
}

function build() {
  const app = document.getElementById('app');
  app.className = 'output-shell';

  const header = el('header', 'output-header');
  header.append(el('p', 'eyebrow', 'Manuscript Output'), el('h1', '', '原稿出力'));

  const context = el('section', 'card context-card');
  ui.rootTitle = el('dd');
  ui.targetTitle = el('dd');
  ui.path = el('p', 'target-path');
  ui.publishPath = el('code');
  const list = el('dl', 'context-list');
  const publish = el('dd');
  publish.append(ui.publishPath);
  list.append(el('dt', '', '原稿ルート'), ui.rootTitle, el('dt', '', '出力対象'), ui.targetTitle);
  list.append(el('dt', '', '出力先'), publish);
  context.append(list, ui.path);

  const targets = el('section', 'card target-panel');
  ui.targetList = el('div', 'target-list');
  targets.append(el('h2', '', '出力対象フォルダ'), note('原稿ノードは表示せず、原稿ルートとフォルダだけを選べます。'), ui.targetList);

  const options = el('section', 'card option-panel');
  const details = el('details', 'option-details');
  details.append(el('summary', '', '出力オプションを開く'));
  const pageGrid = el('div', 'page-grid');
  pageGrid.append(el('span', '', '文字数'), numberInput('pageCharacters', 20, 80), el('span', '', '×'), el('span', '', '行数'),
    numberInput('pageLines', 10, 60));
  details.append(
    group('出力形式',
      field('ファイル形式', select('format', [['odt', 'ODT'], ['epub', 'ePub']], true), 'ODTは提出原稿向け、ePubは端末での閲覧確認向けです。'),
      checkbox('epubVerticalWriting', 'ePubを縦書きで出力する', 'Reader差が大きいため既定は横書きです。対応ビューアーで確認する場合だけONにしてください。')),
    group('作品情報',
      field('著者名', textInput('author'), '今回の原稿出力に使う著者名です。未設定にすると著者欄は空になります。'),
      field('ハードシーンチェンジ', textInput('sceneChangeMarker'), '本文解析と原稿区切りに使う文字列です。空欄ならハードシーンチェンジ判定を無効にします。'),
      field('ソフトシーンチェンジ空行数', numberInput('softSceneChangeLines', 0, 20), 'この数以上の連続空行をソフトシーンチェンジとして扱います。')),
    group('見出し・区切り',
      checkbox('writeHeadings', 'タイトルを見出しで出力する', headingNoteText('odt')),
      checkbox('groupManuscriptsByFolder', '原稿ノードをフォルダ単位でまとめて出力する', '原稿ノード名を見出しから省略し、フォルダ見出し単位の本文としてまとめます。'),
      field('原稿区切り', select('manuscriptSeparator', [['hardScene', 'ハードシーンチェンジ'], ['blank', '空行'], ['none', '区切らない']], false),
        '見出しを省略した原稿同士が連結しないよう、本文境界の表現を選びます。')),
    group('ページ',
      field('文字数×行数', pageGrid, 'ODTのページグリッド指定に使います。'),
      field('あらすじ配置', select('synopsisPlacement', [['firstPage', '1ページ目にあらすじ'], ['secondPage', '2ページ目にあらすじ']], false),
        '表紙とあらすじを同じページに置くか、あらすじを2ページ目に分けます。')),
    group('本文整形',
      checkbox('mergeDialogueLines', 'セリフ連結', '改行をまたぐセリフを清書用に連結します。'),
      checkbox('preserveBlankLines', '空行維持', 'ソフトシーンチェンジなどの空行を出力側に残します。'),
      field('重複ルビ削除', select('rubyPolicy', [['preserve', '維持'], ['firstInChapter', 'その章で初出のみ'], ['firstInBook', '全体で初出のみ']], false),
        'ページ見開き単位の判定は、レンダラーが必要なので未対応です。')));
  ui.runButton = el('button', 'primary-button run-button');
  ui.runButton.type = 'button';
  ui.runButton.addEventListener('click', run);
  options.append(el('h2', '', '出力オプション'), note('原稿出力の前処理を指定します。'), details, ui.runButton);

  const notice = el('section', 'card notice-card');
  const where = el('p');
  where.append('出力ファイルは保管庫の ', el('code', '', 'publish'), ' フォルダを既定の置き場にします。');
  ui.result = el('div', 'result-box');
  ui.resultMessage = el('p', 'result-message');
  ui.resultPath = el('code', 'result-path');
  ui.result.append(ui.resultMessage, ui.resultPath);
  ui.openFile = el('button', 'secondary-button', 'ファイルを開く');
  ui.openFile.type = 'button';
  ui.openFile.addEventListener('click', () => {
    if (state.lastOutputFilePath) send({ type: 'manuscript-output:open-file', filePath: state.lastOutputFilePath });
  });
  ui.openFolder = el('button', 'secondary-button', 'フォルダを開く');
  ui.openFolder.type = 'button';
  ui.openFolder.addEventListener('click', () => {
    if (state.lastOutputFolderPath) send({ type: 'manuscript-output:open-folder', folderPath: state.lastOutputFolderPath });
  });
  const buttons = el('div', 'open-buttons');
  buttons.append(ui.openFile, ui.openFolder);
  ui.saveNote = el('p', 'save-note', saveNoteText('odt'));
  notice.append(where, ui.saveNote, ui.result, buttons);

  const footer = el('footer', 'output-footer');
  ui.status = el('p', 'status-line');
  footer.append(ui.status);

  app.append(header, context, targets, options, notice, footer);
}

// The controls into state.options; redraw when a change alters what is shown.
function readForm(redraw) {
  const o = state.options;
  o.format = ui.format.value === 'epub' ? 'epub' : 'odt';
  o.epubVerticalWriting = ui.epubVerticalWriting.checked;
  o.writeHeadings = ui.writeHeadings.checked;
  o.groupManuscriptsByFolder = ui.groupManuscriptsByFolder.checked;
  o.mergeDialogueLines = ui.mergeDialogueLines.checked;
  o.preserveBlankLines = ui.preserveBlankLines.checked;
  o.pageCharacters = clampNumber(ui.pageCharacters.value, 20, 80, 42);
  o.pageLines = clampNumber(ui.pageLines.value, 10, 60, 34);
  o.synopsisPlacement = ui.synopsisPlacement.value === 'secondPage' ? 'secondPage' : 'firstPage';
  o.manuscriptSeparator = SEPARATORS.includes(ui.manuscriptSeparator.value) ? ui.manuscriptSeparator.value : 'hardScene';
  o.rubyPolicy = ui.rubyPolicy.value;
  o.author = ui.author.value;
  o.sceneChangeMarker = ui.sceneChangeMarker.value;
  o.softSceneChangeLines = clampNumber(ui.softSceneChangeLines.value, o.softSceneChangeLinesMin, o.softSceneChangeLinesMax,
    o.softSceneChangeLinesDefault);
  if (redraw) render();
}

function renderTargets() {
  ui.targetList.replaceChildren();
  if (state.targetRows.length === 0) {
    ui.targetList.append(el('p', 'empty-targets', '候補がありません。'));
    return;
  }
  state.targetRows.forEach((row, position) => {
    const button = el('button', 'target-row');
    button.type = 'button';
    const depth = Number.isFinite(row.depth) ? row.depth : 0;
    button.style.paddingLeft = `calc(0.55rem + ${depth} * 1.15rem)`;
    button.append(el('span', 'target-kind', row.kind === 'manuscriptsFolder' ? 'フォルダ' : 'ルート'),
      el('span', 'target-title', row.title ? row.title : '(無題)'));
    if (row.nodeIndex === state.targetNodeIndex) button.classList.add('selected');
    button.addEventListener('click', () => chooseTarget(position));
    ui.targetList.append(button);
  });
}

function chooseTarget(position) {
  const row = state.targetRows[position];
  state.targetNodeIndex = row.nodeIndex;
  state.targetTitle = row.title || '';
  const segments = [row.title || ''];
  let smallest = Number.isFinite(row.depth) ? row.depth : 0;
  for (let i = position - 1; i >= 0 && smallest > 0; i -= 1) {
    const depth = Number.isFinite(state.targetRows[i].depth) ? state.targetRows[i].depth : 0;
    if (depth < smallest) {
      segments.unshift(state.targetRows[i].title || '');
      smallest = depth;
    }
  }
  state.targetPathSegments = segments;
  render();
}

function render() {
  const o = state.options;
  ui.rootTitle.textContent = state.rootTitle || '未選択';
  ui.targetTitle.textContent = state.targetTitle || '未選択';
  ui.path.textContent = state.targetPathSegments.length
    ? state.targetPathSegments.map((s) => (s ? s : '(無題)')).join(' / ')
    : '出力対象パスなし';
  ui.publishPath.textContent = state.publishPath || '未設定';
  renderTargets();

  ui.format.value = o.format;
  ui.epubVerticalWriting.checked = o.epubVerticalWriting;
  ui.epubVerticalWriting.disabled = o.format !== 'epub';
  ui.author.value = o.author;
  ui.sceneChangeMarker.value = o.sceneChangeMarker;
  ui.softSceneChangeLines.min = String(o.softSceneChangeLinesMin);
  ui.softSceneChangeLines.max = String(o.softSceneChangeLinesMax);
  ui.softSceneChangeLines.value = String(o.softSceneChangeLines);
  ui.writeHeadings.checked = o.writeHeadings;
  ui.groupManuscriptsByFolder.checked = o.groupManuscriptsByFolder;
  ui.groupManuscriptsByFolder.disabled = !o.writeHeadings;
  ui.manuscriptSeparator.value = o.manuscriptSeparator;
  ui.pageCharacters.value = String(o.pageCharacters);
  ui.pageLines.value = String(o.pageLines);
  ui.synopsisPlacement.value = o.synopsisPlacement;
  ui.mergeDialogueLines.checked = o.mergeDialogueLines;
  ui.preserveBlankLines.checked = o.preserveBlankLines;
  ui.rubyPolicy.value = o.rubyPolicy;

  ui.runButton.textContent = o.format === 'epub' ? 'ePubで出力' : 'ODTで出力';
  ui.writeHeadingsNote.textContent = headingNoteText(o.format);
  ui.saveNote.textContent = saveNoteText(o.format);
  ui.runButton.disabled = state.busy || !isIndex(state.rootNodeIndex) || !isIndex(state.targetNodeIndex);
  ui.openFile.disabled = state.busy || !state.lastOutputFilePath;
  ui.openFolder.disabled = state.busy || !state.lastOutputFolderPath;

  ui.result.hidden = !state.resultMessage;
  ui.result.dataset.kind = state.resultKind;
  ui.resultMessage.textContent = state.resultMessage;
  ui.resultPath.textContent = state.lastOutputFilePath;
  ui.resultPath.hidden = !state.lastOutputFilePath;

  ui.status.textContent = state.status;
  ui.status.dataset.kind = state.statusKind;
  document.body.dataset.busy = state.busy ? 'true' : 'false';
}

function run() {
  readForm(false);
  if (!isIndex(state.rootNodeIndex) || !isIndex(state.targetNodeIndex)) {
    state.status = '原稿出力対象が選択されていません。';
    state.statusKind = 'error';
    render();
    return;
  }
  const o = state.options;
  state.lastOutputFilePath = '';
  state.lastOutputFolderPath = '';
  state.resultMessage = '';
  state.resultKind = 'normal';
  state.busy = true;
  state.status = '原稿出力の準備をしています...';
  state.statusKind = 'normal';
  render();
  send({
    type: 'manuscript-output:run',
    rootNodeIndex: state.rootNodeIndex,
    targetNodeIndex: state.targetNodeIndex,
    format: o.format,
    options: {
      writeHeadings: o.writeHeadings,
      groupManuscriptsByFolder: o.groupManuscriptsByFolder,
      pageCharacters: o.pageCharacters,
      pageLines: o.pageLines,
      synopsisPlacement: o.synopsisPlacement,
      manuscriptSeparator: o.manuscriptSeparator,
      mergeDialogueLines: o.mergeDialogueLines,
      preserveBlankLines: o.preserveBlankLines,
      epubVerticalWriting: o.epubVerticalWriting,
      rubyPolicy: o.rubyPolicy,
      author: o.author,
      sceneChangeMarker: o.sceneChangeMarker,
      softSceneChangeLines: o.softSceneChangeLines,
    },
  });
}

function onContext(m) {
  state.rootNodeIndex = isIndex(m.rootNodeIndex) ? m.rootNodeIndex : null;
  state.targetNodeIndex = isIndex(m.targetNodeIndex) ? m.targetNodeIndex : null;
  state.rootTitle = typeof m.rootTitle === 'string' ? m.rootTitle : '';
  state.targetTitle = typeof m.targetTitle === 'string' ? m.targetTitle : '';
  state.publishPath = typeof m.publishPath === 'string' ? m.publishPath : '';
  state.targetPathSegments = Array.isArray(m.targetPathSegments) ? m.targetPathSegments.map((s) => String(s ?? '')) : [];
  state.targetRows = Array.isArray(m.targetRows) ? m.targetRows.filter((r) => r && typeof r === 'object') : [];
  const o = state.options;
  o.format = m.format === 'epub' ? 'epub' : 'odt';
  o.epubVerticalWriting = false;
  o.author = typeof m.defaultAuthorName === 'string' ? m.defaultAuthorName : '';
  o.sceneChangeMarker = typeof m.sceneChangeMarker === 'string' ? m.sceneChangeMarker : '＊＊＊＊';
  let min = clampNumber(m.softSceneChangeLinesMin, 0, 100, 0);
  let max = clampNumber(m.softSceneChangeLinesMax, 0, 100, 20);
  if (max < min) {
    min = 0;
    max = 20;
  }
  o.softSceneChangeLinesMin = min;
  o.softSceneChangeLinesMax = max;
  o.softSceneChangeLinesDefault = clampNumber(m.softSceneChangeLinesDefault, min, max, 2);
  o.softSceneChangeLines = clampNumber(m.softSceneChangeLines, min, max, o.softSceneChangeLinesDefault);
  state.status = '出力設定を確認してください。';
  state.statusKind = 'normal';
  state.busy = false;
  state.lastOutputFilePath = '';
  state.lastOutputFolderPath = '';
  state.resultMessage = '';
  state.resultKind = 'normal';
  render();
}

function onEmpty(m) {
  Object.assign(state, initialContext());
  state.status = typeof m.message === 'string' && m.message ? m.message : WAITING;
  render();
}

function onError(m) {
  const text = typeof m.message === 'string' && m.message ? m.message : '原稿出力に失敗しました。';
  state.busy = false;
  state.resultMessage = text;
  state.resultKind = 'error';
  state.status = text;
  state.statusKind = 'error';
  render();
}

function onComplete(m) {
  const file = typeof m.filePath === 'string' ? m.filePath : typeof m.path === 'string' ? m.path : '';
  const text = typeof m.message === 'string' && m.message ? m.message : '原稿出力が完了しました。';
  state.lastOutputFilePath = file;
  state.lastOutputFolderPath = typeof m.folderPath === 'string' ? m.folderPath : '';
  state.busy = false;
  state.resultMessage = text;
  state.resultKind = 'success';
  state.status = text;
  state.statusKind = 'success';
  render();
}

function onTheme(m) {
  document.documentElement.dataset.uiTheme = THEMES.includes(m.themeKind) ? m.themeKind : 'light';
}

function onFont(m) {
  const ui = typeof m.fontFamily === 'string' ? m.fontFamily.trim() : '';
  const fixed = typeof m.fixedFontFamily === 'string' ? m.fixedFontFamily.trim() : '';
  if (ui) document.documentElement.style.setProperty('--ui-font', ui);
  if (fixed) document.documentElement.style.setProperty('--fixed-font', fixed);
}

function onHostMessage(event) {
  let message;
  try {
    message = typeof event.data === 'string' ? JSON.parse(event.data) : event.data;
  } catch (error) {
    console.error('invalid manuscript output host message', error);
    return;
  }
  if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
  switch (message.type) {
    case 'ui:theme': onTheme(message); break;
    case 'ui:font': onFont(message); break;
    case 'manuscript-output:context': onContext(message); break;
    case 'manuscript-output:empty': onEmpty(message); break;
    case 'manuscript-output:error': onError(message); break;
    case 'manuscript-output:complete': onComplete(message); break;
    default: break;
  }
}

build();
render();
const webview = window.chrome && window.chrome.webview;
if (webview) webview.addEventListener('message', onHostMessage);
send('ready');

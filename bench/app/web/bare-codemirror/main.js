// The floor of the editor's typing benchmark: CodeMirror 6 with the minimal setup and
// line wrapping, on the same box, font and text as the editor page, with nothing of the
// program's own. Built only for the benchmark, never part of the program's resources.
import { EditorView } from '@codemirror/view';
import { EditorState } from '@codemirror/state';
import { minimalSetup } from 'codemirror';

const extensions = [minimalSetup, EditorView.lineWrapping];
const view = new EditorView({ parent: document.getElementById('editor-root'), state: EditorState.create({ doc: '', extensions }) });
window.kolvaEditorView = view;
window.kolvaBareOpen = (text) => {
  view.setState(EditorState.create({ doc: text, extensions }));
  return view.state.doc.length;
};
if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage('ready');

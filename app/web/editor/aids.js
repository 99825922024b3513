// The editing aids of the configured editor: the page keys, Markdown styling over the
// visible range, typesetting marks, ruby shown as ruby, and the line-end mark (the image
// widgets come from images.js and are placed here in their order).
import { EditorView, Decoration, ViewPlugin, WidgetType, MatchDecorator, keymap, highlightActiveLine } from '@codemirror/view';
import { Prec } from '@codemirror/state';
import { indentWithTab, insertNewline } from '@codemirror/commands';
import { closeBrackets, closeBracketsKeymap } from '@codemirror/autocomplete';
import { search, searchKeymap } from '@codemirror/search';
import { syntaxTree } from '@codemirror/language';
import { minimalSetup } from 'codemirror';
import { scanRuby, findRubyReadingClose } from '../common/manuscript.js';
import { sectionedMarkdown } from './sections.js';
import { lineDecorations } from './lines.js';

// Enter on a line that opens with ideographic spaces starts a plain new line: the
// indentation of a paragraph is typed, not inherited, and is no list.
function plainEnterAfterIdeographicIndent(view) {
  const { state } = view;
  const range = state.selection.main;
  const line = state.doc.lineAt(range.head);
  if (!line.text.startsWith('\u3000')) return false;
  view.dispatch(state.replaceSelection('\n'), { scrollIntoView: true, userEvent: 'input' });
  return true;
}

function doubleBreak(view) {
  view.dispatch(view.state.replaceSelection('\n\n'), { scrollIntoView: true, userEvent: 'input' });
  return true;
}

export const editingKeys = Prec.highest(
  keymap.of([{ key: 'Enter', run: plainEnterAfterIdeographicIndent }, { key: 'Ctrl-Enter', run: doubleBreak }, indentWithTab]),
);

const MARKDOWN_NODE_CLASSES = {
  HeaderMark: 'cm-md-token cm-md-header-mark',
  QuoteMark: 'cm-md-token cm-md-quote-mark',
  ListMark: 'cm-md-token cm-md-list-mark',
  Emphasis: 'cm-md-inline cm-md-emphasis',
  StrongEmphasis: 'cm-md-inline cm-md-strong',
  InlineCode: 'cm-md-inline cm-md-inline-code',
  CodeMark: 'cm-md-token cm-md-code-mark',
  Link: 'cm-md-inline cm-md-link',
  URL: 'cm-md-inline cm-md-url',
  LinkMark: 'cm-md-token cm-md-link-mark',
  Image: 'cm-md-inline cm-md-image',
};

function markdownDecorations(view) {
  const lineDecos = [];
  const marks = [];
  for (const { from, to } of view.visibleRanges) {
    syntaxTree(view.state).iterate({
      from,
      to,
      enter(node) {
        const name = node.name;
        let heading = /^ATXHeading([1-6])$/.exec(name) || /^SetextHeading([12])$/.exec(name);
        if (heading || name === 'Blockquote') {
          const cls = heading ? `cm-md-block cm-md-heading cm-md-heading-${heading[1]}` : 'cm-md-block cm-md-blockquote';
          for (let pos = node.from; pos <= node.to; ) {
            const line = view.state.doc.lineAt(pos);
            lineDecos.push(Decoration.line({ class: cls }).range(line.from));
            pos = line.to + 1;
          }
        }
        const cls = MARKDOWN_NODE_CLASSES[name];
        if (cls && node.to > node.from) marks.push(Decoration.mark({ class: cls }).range(node.from, node.to));
      },
    });
  }
  return Decoration.set([...lineDecos, ...marks], true);
}

const markdownStyling = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = markdownDecorations(view);
    }
    update(update) {
      if (update.docChanged || update.viewportChanged || syntaxTree(update.startState) !== syntaxTree(update.state))
        this.decorations = markdownDecorations(update.view);
    }
  },
  { decorations: (v) => v.decorations },
);

// ―― and …… are written in pairs; a single one is marked so that it stands out.
const typesettingMatcher = new MatchDecorator({
  regexp: /\u3000|(?<!―)―(?!―)|(?<!…)…(?!…)|[0-9]/g,
  decoration: (match) => {
    const ch = match[0];
    if (ch === '\u3000') return Decoration.mark({ class: 'cm-fullwidth-space' });
    if (ch === '―' || ch === '…') return Decoration.mark({ class: 'cm-lone-dash' });
    return Decoration.mark({ class: 'cm-hankaku-number' });
  },
});

const typesettingMarks = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = typesettingMatcher.createDeco(view);
    }
    update(update) {
      this.decorations = typesettingMatcher.updateDeco(update, this.decorations);
    }
  },
  { decorations: (v) => v.decorations },
);

class RubyWidget extends WidgetType {
  constructor(base, reading) {
    super();
    this.base = base;
    this.reading = reading;
  }
  eq(other) {
    return other.base === this.base && other.reading === this.reading;
  }
  toDOM() {
    const wrap = document.createElement('span');
    wrap.className = 'cm-ruby-widget';
    const ruby = document.createElement('ruby');
    ruby.append(document.createTextNode(this.base));
    const rt = document.createElement('rt');
    rt.textContent = this.reading;
    ruby.append(rt);
    wrap.append(ruby);
    return wrap;
  }
}

class EscapeWidget extends WidgetType {
  constructor(text) {
    super();
    this.text = text;
  }
  eq(other) {
    return other.text === this.text;
  }
  toDOM() {
    const span = document.createElement('span');
    span.className = 'cm-ruby-escape';
    span.textContent = this.text;
    return span;
  }
}

// Ruby over the visible lines, as the other widgets and marks, shown as source where the caret
// or a selection touches it. Decorations over the whole manuscript would make every key cost in
// proportion to its length: the view compares their replaced ranges one by one and keeps every
// line that holds one apart in its height map. A key scans again the lines it changed, a scroll
// the visible lines; a caret move only filters them again around the selection.
const rubyLines = lineDecorations((line) => {
  const ranges = [];
  const text = line.text;
  scanRuby(text, (m) => {
    const start = line.from + m.start;
    if (m.kind === 'escape') {
      // The bar before a bracket shows the bracket literally: hide the bar only.
      const close = findRubyReadingClose(text, m.start + 1, true);
      ranges.push(Decoration.replace({ widget: new EscapeWidget(text.slice(m.start + 1, close + 1)) }).range(start, line.from + close + 1));
      return;
    }
    ranges.push(Decoration.replace({ widget: new RubyWidget(text.slice(m.baseStart, m.baseEnd), text.slice(m.open + 1, m.close)) }).range(start, line.from + m.end));
  });
  return ranges;
});

function touchedBy(range, from, to) {
  return range.empty ? range.head > from && range.head < to : range.from < to && range.to > from;
}

function withoutTouched(all, selection) {
  let shown = all;
  for (const range of selection.ranges)
    shown = shown.update({ filter: (from, to) => !touchedBy(range, from, to), filterFrom: range.from, filterTo: range.to });
  return shown;
}

const rubyWidgets = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.all = rubyLines.build(view);
      this.shown = withoutTouched(this.all, view.state.selection);
    }
    update(update) {
      if (update.docChanged || update.viewportMoved) this.all = rubyLines.update(this.all, update);
      else if (!update.selectionSet) return;
      this.shown = withoutTouched(this.all, update.state.selection);
    }
  },
  {
    decorations: (plugin) => plugin.shown,
    // Widgets are atomic: the caret steps over a ruby as over one character.
    provide: (plugin) => EditorView.atomicRanges.of((view) => view.plugin(plugin)?.shown ?? Decoration.none),
  },
);

class LineEndWidget extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    const span = document.createElement('span');
    span.className = 'cm-line-end-mark';
    span.textContent = '⏎';
    return span;
  }
  ignoreEvent() {
    return true;
  }
}

const lineEnds = lineDecorations((line) => [Decoration.widget({ widget: new LineEndWidget(), side: 1 }).range(line.to)]);

const lineEndMarks = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = lineEnds.build(view);
    }
    update(update) {
      this.decorations = lineEnds.update(this.decorations, update);
    }
  },
  { decorations: (v) => v.decorations },
);

const fontTheme = EditorView.theme({
  '.cm-scroller': { fontFamily: 'var(--editor-font)', lineHeight: '1.8' },
  '.cm-content, .cm-gutters': { fontFamily: 'inherit' },
  '.cm-gutterElement': { fontSize: '0.8rem' },
});

// The configured page's extensions in their order; first the page's own groups, then
// CodeMirror's, then the aids.
export function editorExtensions({ switches, hostKeys, completion, findKeys, images, proofreading, tail }) {
  return [
    switches,
    hostKeys,
    completion.keys,
    editingKeys,
    findKeys,
    keymap.of([...searchKeymap, ...closeBracketsKeymap]),
    closeBrackets(),
    search({ top: true }),
    minimalSetup,
    EditorView.lineWrapping,
    sectionedMarkdown,
    highlightActiveLine(),
    markdownStyling,
    typesettingMarks,
    images.widgets,
    rubyWidgets,
    completion.extension,
    proofreading,
    lineEndMarks,
    fontTheme,
    tail,
    images.input,
  ];
}

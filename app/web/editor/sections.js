// The editor's Markdown language: CodeMirror's Markdown support, its parser run over the text in
// sections. Markdown's own incremental parse walks every block before a change and rebuilds the
// top of the tree after every key, so a key would cost in proportion to the manuscript. Here the
// text is cut into sections of about two thousand characters where Markdown reads what follows on its
// own as it reads it after what went before: after a blank line that closed the block before it,
// at a line that is neither indented nor a list item. Each section is parsed on its own and kept;
// a key parses again only the section it changed, and the tree is composed of the sections anew
// (a thousand for a 6 MB manuscript), so a key costs about the same however long the text.
//
// The tree holds the whole text's parse, node for node, under nodes named Section that group
// the blocks, but for one case: a block that runs on for more than SECTION_LONGEST -
// SECTION_LENGTH characters without a blank line (a long paragraph) is cut at a line break
// after SECTION_LONGEST characters, at a line that does not underline a heading, and a Markdown
// mark that spans the line break where it is cut is not found.
import { Parser, Tree, NodeType } from '@lezer/common';
import { Language, LanguageSupport } from '@codemirror/language';
import { markdown } from '@codemirror/lang-markdown';

// A section ends at the first place it may after this many characters...
const SECTION_LENGTH = 2048;
// ...or, with no such place before SECTION_SEARCH, at a line break after SECTION_LONGEST.
const SECTION_LONGEST = 16384;
const SECTION_SEARCH = 65536;
// Children of each node that groups sections (the tree stays balanced).
const BRANCHES = 8;
// How much of a line is read to judge it.
const LINE_READ = 256;

const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const SETEXT_UNDERLINE = /^(?:=+|-+)[ \t]*$/;

// CodeMirror's Markdown support, whose parser reads each section.
const plain = markdown();

// The node of a section's blocks, and of a run of sections. It has a name, unlike the nodes
// Markdown groups blocks under, so that a reader that walks a node's children one by one (the
// highlighter does) steps over a run of sections at once, not over every block before the
// visible lines; the readers of the Markdown tree look only at the names they know.
const SECTION = NodeType.define({ id: plain.language.parser.nodeSet.types.length, name: 'Section' });

// A line that may open a section after a blank line: Markdown reads it there as at the start of
// a text (an indented line could continue a list item, a list item join the list before it).
function opensSection(line) {
  return line !== '' && line[0] !== ' ' && line[0] !== '\t' && !LIST_ITEM.test(line);
}

// A line at which a long block may be cut: it also must not make the lines before it a heading.
function cutsLongBlock(line) {
  return opensSection(line) && !SETEXT_UNDERLINE.test(line);
}

// The sections each composed tree is made of, for the next parse to take up.
const sectionsOf = new WeakMap();

class Section {
  // from, to: where the section lies in the text; tree: its own parse, from its start.
  constructor(from, to, tree, partial = false, node = null) {
    this.from = from;
    this.to = to;
    this.tree = tree;
    this.partial = partial;
    this.node = node ?? new Tree(SECTION, tree.children, tree.positions, to - from);
    const last = tree.children.length - 1;
    // Where its last block ends, from its start, and that block's length.
    this.lastEnd = last < 0 ? 0 : tree.positions[last] + tree.children[last].length;
    this.lastLength = last < 0 ? 0 : tree.children[last].length;
    // The earlier parse this section was taken from, if any: {list, index, fragment}.
    this.source = null;
  }

  movedTo(from, source) {
    const moved = new Section(from, from + this.to - this.from, this.tree, false, this.node);
    moved.source = source;
    return moved;
  }
}

// The sections of earlier trees that the text still holds unchanged, at their places now,
// in order. A fragment maps its tree's positions to the text's: text = tree - offset.
function reusableSections(fragments) {
  const found = [];
  for (const fragment of fragments) {
    const list = sectionsOf.get(fragment.tree);
    if (!list) continue;
    let low = 0;
    let high = list.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (list[mid].from - fragment.offset < fragment.from) low = mid + 1;
      else high = mid;
    }
    for (let index = low; index < list.length; index += 1) {
      const section = list[index];
      const to = section.to - fragment.offset;
      if (to > fragment.to) break;
      found.push({ section, from: section.from - fragment.offset, to, source: { list, index, fragment } });
    }
  }
  return found;
}

// The tree of the sections: the top node over runs of at most BRANCHES sections or runs.
function compose(top, sections, length) {
  let nodes = sections.map((s) => s.node);
  let positions = sections.map((s) => s.from);
  while (nodes.length > BRANCHES) {
    const groups = [];
    const groupPositions = [];
    for (let i = 0; i < nodes.length; i += BRANCHES) {
      const end = Math.min(nodes.length, i + BRANCHES);
      const start = positions[i];
      const groupLength = positions[end - 1] + nodes[end - 1].length - start;
      groups.push(new Tree(SECTION, nodes.slice(i, end), positions.slice(i, end).map((p) => p - start), groupLength));
      groupPositions.push(start);
    }
    nodes = groups;
    positions = groupPositions;
  }
  const tree = new Tree(top, nodes, positions, length);
  sectionsOf.set(
    tree,
    sections.filter((s) => !s.partial),
  );
  return tree;
}

class SectionedParse {
  constructor(parser, input, fragments, end) {
    this.parser = parser;
    this.input = input;
    this.end = end;
    this.sections = [];
    this.pos = 0;
    this.stoppedAt = null;
    // The section being parsed: {from, to, parse, stopped}.
    this.running = null;
    this.reusable = reusableSections(fragments);
    this.nextReusable = 0;
  }

  get parsedPos() {
    return this.pos;
  }

  stopAt(pos) {
    this.stoppedAt = pos;
  }

  advance() {
    if (this.running) return this.advanceRunning();
    if (this.pos >= Math.min(this.end, this.stoppedAt ?? this.end)) return this.finish();
    const last = this.sections[this.sections.length - 1];
    const reused = this.reusableAt(this.pos);
    if (reused && (!last || this.follows(last, reused) || this.closes(last, this.pos))) {
      this.sections.push(reused.section.movedTo(reused.from, reused.source));
      this.pos = reused.to;
      return null;
    }
    // A new section starts where the one before may end; where it may not (its text or what
    // follows it changed), that one is parsed again with what follows.
    let from = this.pos;
    while (this.sections.length && !this.closes(this.sections[this.sections.length - 1], from)) from = this.sections.pop().from;
    this.start(from, this.chooseEnd(from, from + 1));
    return null;
  }

  advanceRunning() {
    const run = this.running;
    if (!run.stopped && this.stoppedAt != null && this.stoppedAt < run.to) {
      run.parse.stopAt(Math.max(run.from, this.stoppedAt));
      run.stopped = true;
    }
    const tree = run.parse.advance();
    if (!tree) return null;
    this.running = null;
    if (run.stopped) {
      // Cut short: shown, never taken up again.
      const to = Math.min(run.to, run.from + tree.length);
      this.sections.push(new Section(run.from, to, tree, true));
      this.pos = to;
      return this.finish();
    }
    const section = new Section(run.from, run.to, tree);
    if (run.to < this.end && !this.closes(section, run.to)) {
      // Its last block runs on (an open fence, an HTML block): the section takes in more, at
      // least as much again, so that a block open to the end is parsed a few times at most.
      this.start(run.from, this.chooseEnd(run.from, run.from + 2 * (run.to - run.from)));
      return null;
    }
    this.sections.push(section);
    this.pos = run.to;
    return null;
  }

  start(from, to) {
    this.running = { from, to, parse: this.parser.inner.startParse(this.input, [], [{ from, to }]), stopped: false };
  }

  finish() {
    const last = this.sections[this.sections.length - 1];
    return compose(this.parser.top, this.sections, last ? last.to : 0);
  }

  reusableAt(pos) {
    while (this.nextReusable < this.reusable.length && this.reusable[this.nextReusable].from < pos) this.nextReusable += 1;
    const candidate = this.reusable[this.nextReusable];
    return candidate && candidate.from === pos ? candidate : null;
  }

  // The first reusable section from atLeast on.
  reusableFrom(atLeast) {
    for (let i = this.nextReusable; i < this.reusable.length; i += 1) if (this.reusable[i].from >= atLeast) return this.reusable[i];
    return null;
  }

  // Whether reused follows last in the parse they both come from, with the text between them
  // unchanged: they met at a place a section may end then, and still do.
  follows(last, reused) {
    const a = last.source;
    const b = reused.source;
    return Boolean(a) && a.list === b.list && a.fragment === b.fragment && a.index + 1 === b.index;
  }

  lineAt(pos) {
    const text = this.input.read(pos, Math.min(this.end, pos + LINE_READ));
    const lineEnd = text.indexOf('\n');
    return lineEnd < 0 ? text : text.slice(0, lineEnd);
  }

  // Whether a section may end at pos after section: its last block ended and what follows it
  // up to pos is blank, with a blank line among it and a line at pos that opens a section; or,
  // after a block so long that it is cut, a line break and a line it may be cut at.
  closes(section, pos) {
    if (pos !== section.to) return false;
    const gap = this.input.read(section.from + section.lastEnd, pos);
    if (!gap.endsWith('\n') || !/^[ \t\n]*$/.test(gap)) return false;
    const line = this.lineAt(pos);
    if (/\n[ \t]*\n/.test(gap)) return opensSection(line);
    return /^[ \t]*\n$/.test(gap) && section.lastLength >= SECTION_LONGEST - SECTION_LENGTH && cutsLongBlock(line);
  }

  // Where a section from `from` ends, at atLeast or after: where an unchanged section of the last
  // parse starts (the parse takes up the rest from there), if one comes soon; else the first line
  // after a blank line that may open a section, SECTION_LENGTH on; else a line the block running
  // on may be cut at, SECTION_LONGEST on; else the end of the text.
  chooseEnd(from, atLeast) {
    const reused = this.reusableFrom(atLeast);
    if (reused && reused.from - from <= SECTION_LONGEST) return reused.from;
    const opening = this.findOpening(Math.max(atLeast, from + SECTION_LENGTH), from + SECTION_SEARCH);
    if (reused && reused.from - from <= SECTION_SEARCH && (opening < 0 || reused.from < opening)) return reused.from;
    if (opening >= 0) return opening;
    const cut = this.findCut(Math.max(atLeast, from + SECTION_LONGEST));
    return cut >= 0 ? cut : this.end;
  }

  // The first line start from `from` up to limit after a blank line that opens a section, or -1.
  findOpening(from, limit) {
    limit = Math.min(limit, this.end - 1);
    if (from > limit) return -1;
    const begin = Math.max(0, from - LINE_READ);
    const text = this.input.read(begin, Math.min(this.end, limit + LINE_READ));
    const blank = /\n[ \t]*\n/g;
    for (let m; (m = blank.exec(text)); ) {
      const at = m.index + m[0].length;
      // The line break that ends a blank line may start the next one.
      blank.lastIndex = at - 1;
      if (begin + at < from) continue;
      if (begin + at > limit) break;
      const lineEnd = text.indexOf('\n', at);
      if (opensSection(text.slice(at, lineEnd < 0 ? text.length : lineEnd))) return begin + at;
    }
    return -1;
  }

  // The first line start from `from` on at a line a long block may be cut at, or -1.
  findCut(from) {
    const step = 4096;
    for (let start = from; start < this.end; start += step) {
      // From the character before start: a line break there makes start a line start.
      const text = this.input.read(start - 1, Math.min(this.end, start + step + LINE_READ));
      for (let at = text.indexOf('\n'); at >= 0 && at < step; at = text.indexOf('\n', at + 1)) {
        const lineEnd = text.indexOf('\n', at + 1);
        if (cutsLongBlock(text.slice(at + 1, lineEnd < 0 ? text.length : lineEnd))) return start + at;
      }
    }
    return -1;
  }
}

class SectionedParser extends Parser {
  constructor(inner) {
    super();
    this.inner = inner;
    this.top = inner.nodeSet.types.find((type) => type.isTop);
  }

  createParse(input, fragments, ranges) {
    // The editor parses its whole text; anything else is the plain parser's.
    if (ranges.length !== 1 || ranges[0].from !== 0) return this.inner.startParse(input, fragments, ranges);
    return new SectionedParse(this, input, fragments, ranges[0].to);
  }
}

// The parser that reads a whole text at once, for the check that the sections make its tree.
export const wholeMarkdownParser = plain.language.parser;

// CodeMirror's Markdown support (its key bindings, the paste of a link, the language data) with
// the language's text parsed in sections.
export const sectionedMarkdown = new LanguageSupport(
  new Language(plain.language.data, new SectionedParser(plain.language.parser), [], plain.language.name),
  plain.support,
);

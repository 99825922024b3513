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
import { Parser, Tree, TreeFragment, NodeType } from '@lezer/common';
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

// The sections each composed tree is made of, for the next parse to take up: {sections, shifts},
// each section where it lies in that tree's text being where it was parsed plus its shift.
const sectionsOf = new WeakMap();

// A section as parsed, never changed: taken up again at another place, it keeps its tree and
// is given a shift, so that a key allocates nothing for the sections it takes up unchanged.
class Section {
  // from, to: where it was parsed; tree: its parse, from its start.
  constructor(from, to, tree) {
    this.from = from;
    this.to = to;
    const last = tree.children.length - 1;
    // Where its last block ends, from its start, and that block's length.
    this.lastLength = last < 0 ? 0 : tree.children[last].length;
    this.lastEnd = last < 0 ? 0 : tree.positions[last] + this.lastLength;
    // Its blocks, from its start.
    this.node = new Tree(SECTION, tree.children, tree.positions, to - from);
  }
}

// The tree of the sections: the top node over runs of at most BRANCHES sections or runs.
function compose(top, sections, shifts, length, partialLast) {
  let nodes = new Array(sections.length);
  let positions = new Array(sections.length);
  for (let i = 0; i < sections.length; i += 1) {
    nodes[i] = sections[i].node;
    positions[i] = sections[i].from + shifts[i];
  }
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
  // A section cut short, only ever the last, is never taken up again.
  sectionsOf.set(tree, partialLast ? { sections: sections.slice(0, -1), shifts: shifts.slice(0, -1) } : { sections, shifts });
  return tree;
}

class SectionedParse {
  constructor(parser, input, fragments, end) {
    this.parser = parser;
    this.input = input;
    this.fragments = fragments;
    this.end = end;
    // The sections so far, in order, each at its section's place plus its shift; for one taken
    // up, the fragment of the earlier tree it came from and its index there (else null, -1).
    this.sections = [];
    this.shifts = [];
    this.sourceFragments = [];
    this.sourceIndexes = [];
    this.partialLast = false;
    this.pos = 0;
    this.stoppedAt = null;
    // The section being parsed: {from, to, parse, stopped}.
    this.running = null;
    // The next section of an earlier tree that the text holds unchanged: its fragment (by index
    // in fragments), that tree's sections and its index there; none past the last.
    this.fragmentIndex = -1;
    this.earlier = null;
    this.earlierIndex = 0;
    this.nextFragment();
  }

  get parsedPos() {
    return this.pos;
  }

  stopAt(pos) {
    this.stoppedAt = pos;
  }

  // ---- the earlier sections the text still holds unchanged, in order ----
  // A fragment maps its tree's positions to the text's: text = tree - offset.

  // Where the next earlier section lies in the text now.
  get earlierFrom() {
    const list = this.earlier;
    return list.sections[this.earlierIndex].from + list.shifts[this.earlierIndex] - this.fragments[this.fragmentIndex].offset;
  }

  get earlierTo() {
    const list = this.earlier;
    return list.sections[this.earlierIndex].to + list.shifts[this.earlierIndex] - this.fragments[this.fragmentIndex].offset;
  }

  // The first section wholly within the next fragment that holds one.
  nextFragment() {
    for (this.fragmentIndex += 1; this.fragmentIndex < this.fragments.length; this.fragmentIndex += 1) {
      const fragment = this.fragments[this.fragmentIndex];
      const list = sectionsOf.get(fragment.tree);
      if (!list) continue;
      let low = 0;
      let high = list.sections.length;
      while (low < high) {
        const mid = (low + high) >> 1;
        if (list.sections[mid].from + list.shifts[mid] - fragment.offset < fragment.from) low = mid + 1;
        else high = mid;
      }
      this.earlier = list;
      this.earlierIndex = low;
      if (low < list.sections.length && this.earlierTo <= fragment.to) return;
    }
    this.earlier = null;
  }

  stepEarlier() {
    this.earlierIndex += 1;
    if (this.earlierIndex >= this.earlier.sections.length || this.earlierTo > this.fragments[this.fragmentIndex].to) this.nextFragment();
  }

  // Whether an earlier section starts at pos (those before it are passed).
  reusableAt(pos) {
    while (this.earlier && this.earlierFrom < pos) this.stepEarlier();
    return Boolean(this.earlier) && this.earlierFrom === pos;
  }

  // Where the first earlier section from atLeast on starts, or -1 (the next one stays next).
  reusableFrom(atLeast) {
    const saved = [this.fragmentIndex, this.earlier, this.earlierIndex];
    while (this.earlier && this.earlierFrom < atLeast) this.stepEarlier();
    const found = this.earlier ? this.earlierFrom : -1;
    [this.fragmentIndex, this.earlier, this.earlierIndex] = saved;
    return found;
  }

  // Whether the next earlier section followed the last section in the parse they both come
  // from, with the text between them unchanged: they met at a place a section may end then,
  // and still do.
  followsLast() {
    const last = this.sections.length - 1;
    return this.sourceFragments[last] === this.fragments[this.fragmentIndex] && this.sourceIndexes[last] + 1 === this.earlierIndex;
  }

  // ---- the parse ----

  push(section, shift, fragment = null, index = -1) {
    this.sections.push(section);
    this.shifts.push(shift);
    this.sourceFragments.push(fragment);
    this.sourceIndexes.push(index);
    this.pos = section.to + shift;
  }

  pop() {
    this.shifts.pop();
    this.sourceFragments.pop();
    this.sourceIndexes.pop();
    return this.sections.pop();
  }

  advance() {
    if (this.running) return this.advanceRunning();
    if (this.pos >= this.end) return this.finish();
    // Sections taken up go in past where the parse was asked to stop: they cost next to
    // nothing, and a tree cut short there would leave the rest of the text to be parsed anew
    // (the editor keeps no earlier tree beyond the end of a tree cut short).
    const count = this.sections.length;
    if (this.reusableAt(this.pos) && (!count || this.followsLast() || this.closes(count - 1, this.pos))) {
      // With it, every section after it that followed it in the same earlier parse: a key takes
      // up the thousand sections of a long text in one step, not in a step each.
      do {
        const fragment = this.fragments[this.fragmentIndex];
        const list = this.earlier;
        const index = this.earlierIndex;
        this.push(list.sections[index], list.shifts[index] - fragment.offset, fragment, index);
        this.stepEarlier();
      } while (this.earlier && this.earlierFrom === this.pos && this.followsLast());
      return null;
    }
    if (this.stoppedAt != null && this.pos >= this.stoppedAt) return this.finish();
    // A new section starts where the one before may end; where it may not (its text or what
    // follows it changed), that one is parsed again with what follows.
    let from = this.pos;
    while (this.sections.length && !this.closes(this.sections.length - 1, from)) {
      const shift = this.shifts[this.sections.length - 1];
      from = this.pop().from + shift;
    }
    this.start(from, this.chooseEnd(from, from + 1));
    return null;
  }

  advanceRunning() {
    const run = this.running;
    // A section is parsed to its end past where the parse was asked to stop, unless much of it
    // lies beyond: the rest of a few thousand characters costs little, and a section cut short
    // would be parsed again from its start at the next key, and the tree composed again when
    // the rest is parsed.
    if (!run.stopped && this.stoppedAt != null && run.to - Math.max(run.from, this.stoppedAt) > SECTION_LONGEST) {
      run.parse.stopAt(Math.max(run.from, this.stoppedAt));
      run.stopped = true;
    }
    const tree = run.parse.advance();
    if (!tree) return null;
    this.running = null;
    if (run.stopped) {
      // Cut short: shown, never taken up again.
      this.push(new Section(run.from, Math.min(run.to, run.from + tree.length), tree), 0);
      this.partialLast = true;
      return this.finish();
    }
    const section = new Section(run.from, run.to, tree);
    if (run.to < this.end && !this.sectionCloses(section, 0, run.to)) {
      // Its last block runs on (an open fence, an HTML block): the section takes in more, at
      // least as much again, so that a block open to the end is parsed a few times at most.
      this.start(run.from, this.chooseEnd(run.from, run.from + 2 * (run.to - run.from)));
      return null;
    }
    this.push(section, 0);
    return null;
  }

  start(from, to) {
    const parse = this.parser.inner.startParse(this.input, this.unchangedBlocks(from, to), [{ from, to }]);
    this.running = { from, to, parse, stopped: false };
  }

  // For the parse of a section from `from` to `to`: the parts of earlier sections there whose
  // text is unchanged, so that Markdown parses again only the blocks an edit touched (a key
  // parses one paragraph, not the whole section). An earlier section's blocks lie from its
  // own start.
  unchangedBlocks(from, to) {
    const found = [];
    for (const fragment of this.fragments) {
      const list = sectionsOf.get(fragment.tree);
      if (!list || fragment.to <= from || fragment.from >= to) continue;
      const at = (index) => list.sections[index].from + list.shifts[index] - fragment.offset;
      let low = 0;
      let high = list.sections.length;
      while (low < high) {
        const mid = (low + high) >> 1;
        if (at(mid) + list.sections[mid].to - list.sections[mid].from <= from) low = mid + 1;
        else high = mid;
      }
      for (let index = low; index < list.sections.length; index += 1) {
        const section = list.sections[index];
        const sectionFrom = at(index);
        if (sectionFrom >= to) break;
        const a = Math.max(from, fragment.from, sectionFrom);
        const b = Math.min(to, fragment.to, sectionFrom + section.to - section.from);
        if (a < b) found.push(new TreeFragment(a, b, section.node, -sectionFrom, fragment.openStart && a === fragment.from, fragment.openEnd && b === fragment.to));
      }
    }
    return found;
  }

  finish() {
    return compose(this.parser.top, this.sections, this.shifts, this.pos, this.partialLast);
  }

  lineAt(pos) {
    const text = this.input.read(pos, Math.min(this.end, pos + LINE_READ));
    const lineEnd = text.indexOf('\n');
    return lineEnd < 0 ? text : text.slice(0, lineEnd);
  }

  // Whether a section may end at pos after the index-th section: see sectionCloses.
  closes(index, pos) {
    return this.sectionCloses(this.sections[index], this.shifts[index], pos);
  }

  // Whether a section may end at pos after section, at its place plus shift: its last block
  // ended and what follows it up to pos is blank, with a blank line among it and a line at pos
  // that opens a section; or, after a block so long that it is cut, a line break and a line it
  // may be cut at.
  sectionCloses(section, shift, pos) {
    if (pos !== section.to + shift) return false;
    const gap = this.input.read(section.from + shift + section.lastEnd, pos);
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
    if (reused >= 0 && reused - from <= SECTION_LONGEST) return reused;
    const opening = this.findOpening(Math.max(atLeast, from + SECTION_LENGTH), from + SECTION_SEARCH);
    if (reused >= 0 && reused - from <= SECTION_SEARCH && (opening < 0 || reused < opening)) return reused;
    if (opening >= 0) return opening;
    const cut = this.findCut(Math.max(atLeast, from + SECTION_LONGEST));
    return cut >= 0 ? cut : this.end;
  }

  // The first line start from `from` up to limit after a blank line that opens a section, or -1.
  // The text is read a few thousand characters at a time: one is mostly found within the first.
  findOpening(from, limit) {
    limit = Math.min(limit, this.end - 1);
    const step = 4096;
    for (let start = from; start <= limit; start += step) {
      // From a little before start, so that a blank line ending at start is seen whole.
      const begin = Math.max(0, start - LINE_READ);
      const text = this.input.read(begin, Math.min(this.end, start + step + LINE_READ));
      const blank = /\n[ \t]*\n/g;
      for (let m; (m = blank.exec(text)); ) {
        const at = m.index + m[0].length;
        // The line break that ends a blank line may start the next one.
        blank.lastIndex = at - 1;
        if (begin + at < start) continue;
        if (begin + at >= start + step || begin + at > limit) break;
        const lineEnd = text.indexOf('\n', at);
        if (opensSection(text.slice(at, lineEnd < 0 ? text.length : lineEnd))) return begin + at;
      }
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

// The count of an editor document (the one count, see countManuscriptChars), without copying
// the document. The document is a tree of immutable pieces holding whole lines, which an edit
// shares with the document before it except along the path to the changed lines. Nothing
// counted spans a line break, so the count of a text is the sum of its lines' counts: each
// piece keeps its count, and the count after a key recounts only the pieces the key replaced,
// a few lines, however long the manuscript. The same holds for where a front-matter block
// ends: each piece keeps the first of its lines that could close one.
import { countBodyChars } from '../common/manuscript.js';

const pieceCounts = new WeakMap();
const pieceFences = new WeakMap();

function countPiece(piece) {
  let n = pieceCounts.get(piece);
  if (n !== undefined) return n;
  n = 0;
  if (piece.children) for (const child of piece.children) n += countPiece(child);
  else for (const lines = piece.iterLines(); !lines.next().done; ) n += countBodyChars(lines.value);
  pieceCounts.set(piece, n);
  return n;
}

// The count of the first n lines of piece.
function countLeadingLines(piece, n) {
  if (n <= 0) return 0;
  if (n >= piece.lines) return countPiece(piece);
  if (piece.children) {
    let sum = 0;
    for (const child of piece.children) {
      if (n < child.lines) return sum + countLeadingLines(child, n);
      sum += countPiece(child);
      n -= child.lines;
    }
    return sum;
  }
  let sum = 0;
  for (const lines = piece.iterLines(1, n + 1); !lines.next().done; ) sum += countBodyChars(lines.value);
  return sum;
}

function isFence(line) {
  return line === '---' || line === '...';
}

// The index (from 0) of the first line of piece that is "---" or "...", or -1.
function firstFence(piece) {
  let at = pieceFences.get(piece);
  if (at !== undefined) return at;
  at = -1;
  if (piece.children) {
    let before = 0;
    for (const child of piece.children) {
      const inChild = firstFence(child);
      if (inChild >= 0) {
        at = before + inChild;
        break;
      }
      before += child.lines;
    }
  } else {
    let index = 0;
    for (const lines = piece.iterLines(); !lines.next().done; index += 1) {
      if (isFence(lines.value)) {
        at = index;
        break;
      }
    }
  }
  pieceFences.set(piece, at);
  return at;
}

// The index of the first such line at or after index from, or -1.
function fenceFrom(piece, from) {
  if (from <= 0) return firstFence(piece);
  if (from >= piece.lines) return -1;
  if (piece.children) {
    let before = 0;
    for (const child of piece.children) {
      if (from < before + child.lines) {
        const inChild = fenceFrom(child, from - before);
        if (inChild >= 0) return before + inChild;
        from = before + child.lines;
      }
      before += child.lines;
    }
    return -1;
  }
  let index = from;
  for (const lines = piece.iterLines(from + 1); !lines.next().done; index += 1) if (isFence(lines.value)) return index;
  return -1;
}

// How many lines a leading front-matter block takes: it opens with a line "---" and closes
// with the next line that is "---" or "..."; without a closing line there is none (0).
function frontMatterLines(doc) {
  if (doc.lines < 2 || doc.line(1).text !== '---') return 0;
  return fenceFrom(doc, 1) + 1;
}

// The count of the editor document doc: the same number countManuscriptChars gives the text
// the editor saves (its lines joined by LF).
export function countDocument(doc) {
  return countPiece(doc) - countLeadingLines(doc, frontMatterLines(doc));
}

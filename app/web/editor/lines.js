// Decorations of the visible lines, made line by line (the rubies, the images, the line-end
// marks). A key changes a line or two: those are made again, and the others are mapped through
// the change, so that the view, which compares the decorations before and after a key, finds
// them shared and compares nearly none; made afresh after every key, every visible one would
// be compared again.
import { Decoration } from '@codemirror/view';

// ofLine(line) gives the decorations of one line (a line of the document), in order.
export function lineDecorations(ofLine) {
  const ofLines = (doc, from, to, out) => {
    for (let pos = from; pos <= to; ) {
      const line = doc.lineAt(pos);
      out.push(...ofLine(line));
      pos = line.to + 1;
    }
    return out;
  };
  return {
    // Those of the visible lines.
    build(view) {
      const ranges = [];
      for (const { from, to } of view.visibleRanges) ofLines(view.state.doc, from, to, ranges);
      return Decoration.set(ranges);
    },
    // After an update: made again where the lines shown moved (not where they only follow the
    // text's change) or the text changed.
    update(decorations, update) {
      if (update.viewportMoved) return this.build(update.view);
      if (!update.docChanged) return decorations;
      const doc = update.state.doc;
      let from = doc.length;
      let to = 0;
      update.changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
        from = Math.min(from, fromB);
        to = Math.max(to, toB);
      });
      from = doc.lineAt(from).from;
      to = doc.lineAt(to).to;
      const add = [];
      for (const range of update.view.visibleRanges) {
        const a = Math.max(range.from, from);
        const b = Math.min(range.to, to);
        if (a <= b) ofLines(doc, a, b, add);
      }
      return decorations.map(update.changes).update({
        filter: (a, b) => b < from || a > to,
        filterFrom: from,
        filterTo: to,
        add,
        sort: true,
      });
    },
  };
}

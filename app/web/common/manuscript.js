// The manuscript notation shared by the pages: the front-matter block, ruby and the one
// character count. It must give the same count as the native count for every text (the
// stored count must not change when the vault recounts), so it follows the native rules
// unit for unit: UTF-16 code units, an explicit whitespace table, kanji as fixed ranges.

const LF = 0x0a;
const CR = 0x0d;
const OPENERS = new Map([
  [0x300a, 0x300b], // 《 》
  [0xff08, 0xff09], // （ ）
  [0x0028, 0x0029], // ( )
]);

export function isWhitespaceUnit(c) {
  return c === 0x20 || (c >= 0x09 && c <= 0x0d) || c === 0x3000;
}

export function isRubyBar(c) {
  return c === 0xff5c || c === 0x7c;
}

export function isOpener(c) {
  return OPENERS.has(c);
}

export function isKanjiUnit(c) {
  return (
    (c >= 0x3400 && c <= 0x4dbf) ||
    (c >= 0x4e00 && c <= 0x9fff) ||
    (c >= 0xf900 && c <= 0xfaff) ||
    c === 0x3006 ||
    c === 0x30f5 ||
    c === 0x30f6
  );
}

function isKana(c) {
  return (c >= 0x3041 && c <= 0x3096) || (c >= 0x3099 && c <= 0x309e) || (c >= 0x30a1 && c <= 0x30fa) || c === 0x30fd || c === 0x30fe;
}

function isReadingUnit(c) {
  return (
    (c >= 0x3041 && c <= 0x3096) ||
    (c >= 0x3099 && c <= 0x309e) ||
    (c >= 0x30a1 && c <= 0x30fe) ||
    c === 0xff1f ||
    c === 0xff01 ||
    c === 0x2048 ||
    c === 0x2049
  );
}

// True when token stands at pos and is followed by the end, LF or CR LF.
function lineEqualsAt(text, pos, token) {
  if (pos + token.length > text.length) return false;
  if (text.substr(pos, token.length) !== token) return false;
  const after = pos + token.length;
  if (after === text.length) return true;
  const c = text.charCodeAt(after);
  if (c === LF) return true;
  return c === CR && after + 1 < text.length && text.charCodeAt(after + 1) === LF;
}

function stepOverBreak(text, pos) {
  if (text.charCodeAt(pos) === CR && pos + 1 < text.length && text.charCodeAt(pos + 1) === LF) return pos + 2;
  return pos + 1;
}

// Where the body begins after a leading front-matter block; 0 when there is none.
export function skipFrontMatter(text) {
  if (!lineEqualsAt(text, 0, '---')) return 0;
  if (text.length <= 3) return 0;
  let pos = stepOverBreak(text, 3);
  if (pos >= text.length) return 0;
  for (;;) {
    for (const fence of ['---', '...']) {
      if (lineEqualsAt(text, pos, fence)) {
        const end = pos + 3;
        return end >= text.length ? end : stepOverBreak(text, end);
      }
    }
    let next = pos;
    while (next < text.length) {
      const c = text.charCodeAt(next);
      if (c === CR || c === LF) break;
      next += 1;
    }
    if (next >= text.length) return 0;
    pos = stepOverBreak(text, next);
    if (pos >= text.length) return 0;
  }
}

// The position of the bracket closing a valid reading opened at openPos, or -1.
export function findRubyReadingClose(text, openPos, explicitBase) {
  const opener = text.charCodeAt(openPos);
  const partner = OPENERS.get(opener);
  if (partner === undefined) return -1;
  let hasKana = false;
  for (let i = openPos + 1; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === partner) {
      if (hasKana) return i;
      return explicitBase && opener === 0x300a ? i : -1;
    }
    if (!isReadingUnit(c)) return -1;
    if (isKana(c)) hasKana = true;
  }
  return -1;
}

// One step of the ruby grammar at position i. Returns null for an ordinary unit, else
// {kind: 'ruby', start, baseStart, baseEnd, open, close, end} or {kind: 'escape', start, end}
// (end: where the scan resumes). kanjiMiss memoises a kanji run that ends without a ruby,
// so a long run costs linear time; the outcome is the same as re-examining it.
export function rubyAt(text, i, kanjiMiss) {
  const c = text.charCodeAt(i);
  if (isRubyBar(c)) {
    let j = i + 1;
    while (j < text.length) {
      const d = text.charCodeAt(j);
      if (isOpener(d) || d === CR || d === LF) break;
      j += 1;
    }
    if (j < text.length && isOpener(text.charCodeAt(j))) {
      const close = findRubyReadingClose(text, j, true);
      if (close >= 0) {
        if (j === i + 1) return { kind: 'escape', start: i, end: i + 1 };
        return { kind: 'ruby', start: i, baseStart: i + 1, baseEnd: j, open: j, close, end: close + 1 };
      }
    }
    return null;
  }
  if (isKanjiUnit(c)) {
    if (kanjiMiss && i < kanjiMiss.until) return null;
    let k = i + 1;
    while (k < text.length && isKanjiUnit(text.charCodeAt(k))) k += 1;
    if (k < text.length && isOpener(text.charCodeAt(k))) {
      const close = findRubyReadingClose(text, k, false);
      if (close >= 0) return { kind: 'ruby', start: i, baseStart: i, baseEnd: k, open: k, close, end: close + 1 };
    }
    if (kanjiMiss) kanjiMiss.until = k;
    return null;
  }
  return null;
}

// Calls visit(match) for every ruby or escape in text[from, to), in order.
export function scanRuby(text, visit, from = 0, to = text.length) {
  const miss = { until: 0 };
  let i = from;
  while (i < to) {
    const m = rubyAt(text, i, miss);
    if (m) {
      visit(m);
      i = m.end;
    } else {
      i += 1;
    }
  }
}

// Plain and ruby segments of one line: [{type: 'plain'|'ruby', base, reading}].
export function splitRubySegments(line) {
  const segments = [];
  let plainStart = 0;
  const appendPlain = (begin, end) => {
    if (end <= begin) return;
    const last = segments[segments.length - 1];
    if (last && last.type === 'plain') last.base += line.slice(begin, end);
    else segments.push({ type: 'plain', base: line.slice(begin, end), reading: '' });
  };
  scanRuby(line, (m) => {
    appendPlain(plainStart, m.start);
    if (m.kind === 'escape') {
      plainStart = m.start + 1;
    } else {
      segments.push({ type: 'ruby', base: line.slice(m.baseStart, m.baseEnd), reading: line.slice(m.open + 1, m.close) });
      plainStart = m.end;
    }
  });
  appendPlain(plainStart, line.length);
  return segments;
}

function countNonWhitespace(text, begin, end) {
  let n = 0;
  for (let i = begin; i < end; i += 1) if (!isWhitespaceUnit(text.charCodeAt(i))) n += 1;
  return n;
}

// The character count of a whole body.
export function countManuscriptChars(text) {
  const start = skipFrontMatter(text);
  if (start >= text.length) return 0;
  return countBodyChars(text, start);
}

// The count of text[start..] without looking for front matter. Nothing counted spans a
// line break (ruby lies within a line, and breaks are white space), so the count of lines
// joined by LF is the sum of the lines' counts.
export function countBodyChars(text, start = 0) {
  let count = 0;
  let plainStart = start;
  scanRuby(
    text,
    (m) => {
      count += countNonWhitespace(text, plainStart, m.start);
      if (m.kind === 'ruby') {
        count += countNonWhitespace(text, m.baseStart, m.baseEnd);
        plainStart = m.end;
      } else {
        plainStart = m.end;
      }
    },
    start,
  );
  count += countNonWhitespace(text, plainStart, text.length);
  return count;
}

// 12,345文字
export function formatCharCount(n) {
  return `${Math.round(n).toLocaleString('ja-JP')}文字`;
}

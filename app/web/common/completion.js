// Dictionary completion for the pages' editors: dictionary texts become merged entries,
// offered only on request (Ctrl/Mod+Space), with ruby-aware replacement ranges.
import { autocompletion, startCompletion } from '@codemirror/autocomplete';
import { keymap } from '@codemirror/view';
import { Prec } from '@codemirror/state';

const MAX_OPTIONS = 50;
const MAX_RENDERED = 20;
const NON_TOKEN = new Set([' ', '\t', '\n', '\r', '\v', '\f', '\u3000', ',', '，', '。', '、', '「', '」', '『', '』', '（', '）', '(', ')', '[', ']', '{', '}']);

export function normalizeWord(text) {
  return String(text ?? '')
    .replace(/[|｜]/g, '｜')
    .replace(/^[\s\u3000]+|[\s\u3000]+$/g, '');
}

function pushUnique(list, value) {
  if (value && !list.includes(value)) list.push(value);
}

export function parseDictionaryText(text, source) {
  const entries = [];
  for (const raw of String(text ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const fields = line.split(',');
    const word = normalizeWord(fields[0]);
    if (!word) continue;
    const note = normalizeWord(fields[1] ?? '') || null;
    const readings = [];
    for (const f of fields.slice(2)) pushUnique(readings, normalizeWord(f));
    const sources = [];
    pushUnique(sources, source);
    entries.push({ id: word.toLowerCase(), insertText: word, note, readings, sources });
  }
  return entries;
}

export function mergeEntries(entries) {
  const byId = new Map();
  const list = [];
  for (const e of entries) {
    const first = byId.get(e.id);
    if (!first) {
      const copy = { ...e, readings: [...e.readings], sources: [...e.sources] };
      byId.set(e.id, copy);
      list.push(copy);
      continue;
    }
    if (!first.note && e.note) first.note = e.note;
    for (const r of e.readings) pushUnique(first.readings, r);
    for (const s of e.sources) pushUnique(first.sources, s);
  }
  return Object.freeze(list.map((e) => Object.freeze({ ...e, readings: Object.freeze(e.readings), sources: Object.freeze(e.sources) })));
}

export function buildEntries(dictionaries) {
  const all = [];
  for (const d of Array.isArray(dictionaries) ? dictionaries : []) {
    const source = normalizeWord(d && d.source);
    all.push(...parseDictionaryText(d && d.text, source || null));
  }
  return mergeEntries(all);
}

export function createStore() {
  let entries = Object.freeze([]);
  return {
    get: () => entries,
    setDictionaries(dictionaries) {
      entries = buildEntries(dictionaries);
    },
    setText(text) {
      entries = mergeEntries(parseDictionaryText(text, null));
    },
  };
}

export function candidates(entries, typed) {
  const t = normalizeWord(typed).toLowerCase();
  const scored = [];
  entries.forEach((e, index) => {
    let score = 0;
    if (!t) score = 1;
    else {
      const word = normalizeWord(e.insertText).toLowerCase();
      if (word.startsWith(t)) score += 100;
      else if (word.includes(t)) score += 40;
      for (const r of e.readings) {
        const reading = r.toLowerCase();
        if (reading.startsWith(t)) score += 300;
        else if (reading.includes(t)) score += 120;
      }
      if (e.note && e.note.toLowerCase().includes(t)) score += 10;
    }
    if (score > 0) scored.push({ e, score, index });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  return scored.slice(0, MAX_OPTIONS).map(({ e }) => e);
}

function rubyParts(insertText) {
  const m = /^｜([^《（(]+)([《（(])([^》）)]*)/.exec(insertText);
  return m ? { base: m[1], reading: m[3] } : null;
}

// The range an option replaces (see the rules in the module's comment above).
export function applyRange(doc, entry, from, to, selection) {
  if (!selection.empty) return { from: selection.from, to: selection.to };
  const h = selection.head;
  const ruby = rubyParts(entry.insertText);
  if (ruby && from < to) {
    const base = ruby.base;
    const typed = doc.slice(from, to);
    if (from >= base.length && doc.slice(from - base.length, from) === base && ruby.reading.startsWith(typed)) {
      return { from: from - base.length, to };
    }
    let best = null;
    for (const t of [...entry.readings, ruby.reading, base]) {
      if (!t || h < t.length || doc.slice(h - t.length, h) !== t) continue;
      if (!best || t.length > best.length) best = t;
    }
    if (best && h - best.length <= from && h >= to) return { from: h - best.length, to: h };
    const lo = Math.max(0, Math.min(from, h) - base.length);
    const hi = Math.min(doc.length - base.length, Math.max(to, h));
    for (let p = doc.indexOf(base, lo); p >= 0 && p <= hi; p = doc.indexOf(base, p + 1)) {
      const end = p + base.length;
      if ((p < to && end > from) || (p <= h && h <= end)) return { from: p, to: end };
    }
  }
  return { from, to };
}

function isTokenChar(ch) {
  return !NON_TOKEN.has(ch) && !/\s/.test(ch);
}

export function completionSource(store) {
  return (context) => {
    const line = context.state.doc.lineAt(context.pos);
    const before = line.text.slice(0, context.pos - line.from);
    let start = before.length;
    while (start > 0 && isTokenChar(before[start - 1])) start -= 1;
    const token = before.slice(start);
    if (!context.explicit && !token) return null;
    const entries = store.get();
    let from = line.from + start;
    let found = candidates(entries, token);
    if (!found.length && token) {
      for (let k = 1; k < token.length; k += 1) {
        const c = token.charCodeAt(k);
        if (c >= 0xdc00 && c <= 0xdfff) continue;
        const list = candidates(entries, token.slice(k));
        if (list.length) {
          found = list;
          from = line.from + start + k;
          break;
        }
      }
    }
    if (!found.length) return null;
    const options = found.map((e) => ({
      label: e.insertText,
      detail: [e.note, ...e.sources].filter(Boolean).join(' '),
      type: 'text',
      apply(view, completion, optFrom, optTo) {
        const doc = view.state.doc.toString();
        const range = applyRange(doc, e, optFrom, optTo, view.state.selection.main);
        view.dispatch({
          changes: { from: range.from, to: range.to, insert: e.insertText },
          selection: { anchor: range.from + e.insertText.length },
          userEvent: 'input.complete',
        });
      },
    }));
    return { from, options, validFor: (text) => [...text].every(isTokenChar), filter: false };
  };
}

export function completionExtensions(store) {
  return [
    autocompletion({ override: [completionSource(store)], activateOnTyping: false, closeOnBlur: true, maxRenderedOptions: MAX_RENDERED }),
    Prec.highest(keymap.of([{ key: 'Ctrl-Space', run: startCompletion }, { key: 'Mod-Space', run: startCompletion }])),
  ];
}

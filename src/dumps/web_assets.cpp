/*
 * Holds the browser side of the view as three strings: the page, its script and its style sheet.
 * The page is a fixed skeleton that loads the other two from /app.css and /app.js; the script
 * finds the skeleton's elements by id and builds rows whose classes the style sheet matches, so a
 * renamed id or class must change in each string that uses it. At run time start() wires the
 * controls and opens the /stream feed, each request pushed there becomes a row, and opening a row
 * fetches its detail from /entry and /curl.
 */
#include "dumps/web_assets.hpp"

namespace dumps {

// The page holds no script of its own and nothing of any request: the script
// fills it, with text nodes only.
const std::string_view kPageHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>hithere-dumps</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
<h1>hithere-dumps</h1>
<p id="where">connecting…</p>
<div class="tools">
<input id="filter" type="search" placeholder="search (/): method:POST path:/api header:Content-Type=application/json source:pod/web-* or any text, bodies too; -term leaves out: -header:User-Agent=kube-probe/*" size="60" aria-label="search">
<span id="matches" aria-live="polite"></span>
<button id="pause" type="button" aria-pressed="false">Pause</button>
<button id="clear" type="button">Clear</button>
<button id="download" type="button">Download selected as JSON Lines</button>
<a id="har" class="button" href="/har?seq=" download="requests.har">HAR of the selection</a>
<span id="count"></span>
<span class="keys">j/k or ↓/↑ move · Enter opens · / searches · Esc closes</span>
<span id="status" class="down">connecting…</span>
</div>
</header>
<main>
<ol id="list" reversed></ol>
<p id="way-back"><button id="older" type="button">Show older requests</button> <span id="older-note"></span></p>
</main>
</body>
</html>
)HTML";

// The text is a raw literal: backslashes reach the browser as written, so '\\x' here is the
// script's own escape and C++ does not touch it. The literal ends at the first closing parenthesis
// followed by JS and a double quote, so that sequence must not occur in the script. 'use strict'
// has to stay the first statement, or the browser no longer takes it as a directive. The page
// loads the script with defer, which is why start() at the very end can look up elements without
// waiting for an event.
const std::string_view kPageScript = R"JS('use strict';
// Builds every part of the page with text nodes: nothing a client sent is ever
// read as markup. The list gets a row's worth of each request; an entry's detail
// is fetched when it is opened and dropped when it is closed.
//
// Every byte a client sent reaches the page through esc(): C0 controls, DEL and
// bytes that are not UTF-8 show as \xHH (CR, LF and TAB as \r, \n and \t), the C1
// controls (U+0080-U+009F, sent as UTF-8), the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph
// separators (U+2028, U+2029) as \uXXXX, each escape styled apart from the text.
// In the body as text LF and TAB stay as layout; in the exact dump a LF shows as
// \n and also ends the line.
const state = {
  after: 0, entries: new Map(), selected: new Set(), open: [],
  paused: false, held: null, pendingGap: null, older: 0, lastRow: null, sources: new Set(),
  // The server's last search: for the filter, of the requests from..through, the
  // sequence numbers that match.
  search: { filter: '', from: 0, through: -1, hits: new Set(), matches: 0, kept: 0, more: false,
            timer: null, busy: false, again: false },
};
const LIST_PREVIEW = 160;   // characters of body in the list
const TEXT_SHOWN = 65536;   // bytes of body shown as text in the details
const HEX_SHOWN = 4096;     // bytes in the hex view
const DUMP_SHOWN = 65536;   // bytes of body in the exact dump view
const JSON_PARSED = 262144; // bodies up to this size are tried as JSON
const LIST_KEPT = 1000;     // requests the page keeps; older ones leave the list
const ROW_HEADERS = 64;     // header lines a row keeps for the filter (the server's filter sees more)
const STYLED_KEPT = 2000;   // escapes styled apart in one block; past them, plain text
const SEARCH_MS = 150;      // the pause in typing before the server searches
const PAGE_ROWS = 50;       // requests one "show older" or gap fetch brings
const PAIRS_SHOWN = 500;    // query parameters and form fields shown as a table
const FILTER_SETTLE_MS = 300; // a changed filter reopens the feed once typing pauses
const utf8 = new TextDecoder('utf-8');
const toUtf8 = new TextEncoder();

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function bytesOf(b64) {
  const bin = atob(b64 || '');
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function hex2(c) { return c.toString(16).padStart(2, '0'); }

// The length of the well-formed UTF-8 sequence at bytes[i], or 0.
function sequenceAt(bytes, i) {
  const b = bytes[i];
  if (b < 0x80) return 1;
  let n, lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) n = 2;
  else if (b >= 0xe0 && b <= 0xef) { n = 3; if (b === 0xe0) lo = 0xa0; if (b === 0xed) hi = 0x9f; }
  else if (b >= 0xf0 && b <= 0xf4) { n = 4; if (b === 0xf0) lo = 0x90; if (b === 0xf4) hi = 0x8f; }
  else return 0;
  if (i + n > bytes.length) return 0;
  if (bytes[i + 1] < lo || bytes[i + 1] > hi) return 0;
  for (let k = 2; k < n; k++) if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return 0;
  return n;
}

function hidden(cp) {
  return cp < 0x20 || cp === 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp === 0x61c ||
    cp === 0x200e || cp === 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
    (cp >= 0x2066 && cp <= 0x2069) || cp === 0x2028 || cp === 0x2029;
}

// The one escape of the page: bytes (or a string, taken as UTF-8) as pieces of
// text, plain and escaped by turns: [plain, escape, plain, escape, ..., plain].
// mode 'line': every hidden character escaped; 'text': LF and TAB kept as they
// are; 'dump': as 'line', and each LF also ends the line.
function esc(input, mode) {
  const bytes = typeof input === 'string' ? toUtf8.encode(input) : input;
  const pieces = [];
  let run = 0, i = 0;
  const cut = (to, escape) => { pieces.push(utf8.decode(bytes.subarray(run, to)), escape); };
  while (i < bytes.length) {
    const b = bytes[i];
    if (b >= 0x20 && b < 0x7f) { i++; continue; }
    const n = sequenceAt(bytes, i);
    if (n === 0) { cut(i, '\\x' + hex2(b)); run = ++i; continue; }
    let cp = b;
    if (n === 2) cp = ((b & 0x1f) << 6) | (bytes[i + 1] & 0x3f);
    else if (n === 3) cp = ((b & 0x0f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f);
    else if (n === 4) cp = 0x10000;
    if (!hidden(cp) || (mode === 'text' && (cp === 10 || cp === 9))) { i += n; continue; }
    let e;
    if (cp === 10) e = mode === 'dump' ? '\\n\n' : '\\n';
    else if (cp === 13) e = '\\r';
    else if (cp === 9) e = '\\t';
    else if (cp < 0x80) e = '\\x' + hex2(cp);
    else e = '\\u' + cp.toString(16).toUpperCase().padStart(4, '0');
    cut(i, e);
    i += n;
    run = i;
  }
  pieces.push(utf8.decode(bytes.subarray(run)));
  return pieces;
}

// Fills node with the pieces of esc(): escapes in spans of their own (the first
// STYLED_KEPT of them; past those, as plain text).
function fill(node, pieces) {
  let plain = '', styled = 0;
  for (let k = 0; k < pieces.length; k++) {
    if (k % 2 === 0 || styled >= STYLED_KEPT || pieces[k].length === 0) { plain += pieces[k]; continue; }
    if (plain) node.append(plain);
    plain = '';
    const e = pieces[k];
    if (e.endsWith('\n')) node.append(el('span', 'esc', e.slice(0, -1)), '\n');
    else node.append(el('span', 'esc', e));
    styled++;
  }
  if (plain) node.append(plain);
  return node;
}

function shown(tag, cls, input, mode) { return fill(el(tag, cls), esc(input, mode)); }

// A head's bytes read as a dump's head: the request line, the complete header
// lines (name and value without the spaces around it), whether the request line
// is whole.
function parseHead(bytes) {
  const lines = [];
  let at = 0;
  while (at < bytes.length) {
    const nl = bytes.indexOf(10, at);
    if (nl < 0) { lines.push({ b: bytes.subarray(at), whole: false }); break; }
    let end = nl;
    if (end > at && bytes[end - 1] === 13) end--;
    lines.push({ b: bytes.subarray(at, end), whole: true });
    at = nl + 1;
  }
  const first = lines.length ? lines[0] : { b: new Uint8Array(0), whole: false };
  const line = first.b;
  const s1 = line.indexOf(32), s2 = s1 < 0 ? -1 : line.indexOf(32, s1 + 1);
  const head = {
    line, lineWhole: first.whole,
    method: s1 < 0 ? line : line.subarray(0, s1),
    target: s1 < 0 ? new Uint8Array(0) : s2 < 0 ? line.subarray(s1 + 1) : line.subarray(s1 + 1, s2),
    version: s2 < 0 ? new Uint8Array(0) : line.subarray(s2 + 1),
    headers: [],
  };
  for (let k = 1; k < lines.length; k++) {
    const { b, whole } = lines[k];
    if (!whole || b.length === 0) break;
    const colon = b.indexOf(58);
    if (colon < 0) continue;
    let ne = colon;
    while (ne > 0 && b[ne - 1] === 32) ne--;
    let vs = colon + 1, ve = b.length;
    while (vs < ve && (b[vs] === 32 || b[vs] === 9)) vs++;
    while (ve > vs && (b[ve - 1] === 32 || b[ve - 1] === 9)) ve--;
    head.headers.push([b.subarray(0, ne), b.subarray(vs, ve)]);
  }
  return head;
}

function hexView(bytes) {
  const lines = [];
  for (let off = 0; off < bytes.length; off += 16) {
    const row = bytes.subarray(off, off + 16);
    let hex = '', ascii = '';
    for (let i = 0; i < 16; i++) {
      hex += i < row.length ? hex2(row[i]) + ' ' : '   ';
      if (i < row.length) ascii += row[i] >= 32 && row[i] < 127 ? String.fromCharCode(row[i]) : '.';
    }
    lines.push(off.toString(16).padStart(8, '0') + '  ' + hex + ' ' + ascii);
  }
  return lines.join('\n');
}

function cat(...parts) {
  const all = parts.map(p => typeof p === 'string' ? toUtf8.encode(p) : p);
  const out = new Uint8Array(all.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of all) { out.set(p, at); at += p.length; }
  return out;
}

function hexValue(c) {
  if (c >= 48 && c <= 57) return c - 48;
  const l = c | 32;
  return l >= 97 && l <= 102 ? l - 87 : -1;
}

// The pairs of a query or of an application/x-www-form-urlencoded body: split
// at '&', each at its first '=', %HH decoded and '+' read as a space, as bytes
// (at most `most` pairs; `more` says whether others follow).
function formPairs(bytes, most) {
  const pairs = [];
  let at = 0, more = false;
  const decode = part => {
    const out = [];
    for (let i = 0; i < part.length; i++) {
      const b = part[i];
      if (b === 0x2b) out.push(0x20);
      else if (b === 0x25 && i + 2 < part.length && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
        out.push(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
        i += 2;
      } else out.push(b);
    }
    return Uint8Array.from(out);
  };
  while (at <= bytes.length) {
    let end = bytes.indexOf(0x26, at);
    if (end < 0) end = bytes.length;
    const part = bytes.subarray(at, end);
    if (part.length > 0) {
      if (pairs.length === most) { more = true; break; }
      const eq = part.indexOf(0x3d);
      pairs.push(eq < 0 ? [decode(part), null] : [decode(part.subarray(0, eq)), decode(part.subarray(eq + 1))]);
    }
    at = end + 1;
  }
  return { pairs, more };
}

// The filter's terms, as the server reads them: "-TERM" leaves out what TERM
// names; "header:NAME=VALUE*" names a value that begins with VALUE; other text
// is looked for in the method, target, header lines and body. The page sees
// only the start of each body: the server's search (see search()) decides for
// the requests it has searched.
function matches(d, filter) {
  const s = state.search;
  if (filter && s.filter === filter && d.seq <= s.through && d.seq >= s.from) return s.hits.has(d.seq);
  return matchesHere(d, filter);
}

function matchesHere(d, filter) {
  for (let term of filter.split(/\s+/).filter(Boolean)) {
    const negated = term.length > 1 && term[0] === '-';
    if (negated) term = term.slice(1);
    const lower = term.toLowerCase();
    let holds;
    if (lower.startsWith('method:')) {
      holds = d.method === term.slice(7);
    } else if (lower.startsWith('path:')) {
      holds = d.target.startsWith(term.slice(5));
    } else if (lower.startsWith('source:')) {
      const name = term.slice(7);
      holds = name.endsWith('*') ? d.source.startsWith(name.slice(0, -1)) : d.source === name;
    } else if (lower.startsWith('header:')) {
      const wanted = term.slice(7), eq = wanted.indexOf('=');
      const name = (eq < 0 ? wanted : wanted.slice(0, eq)).toLowerCase();
      let value = eq < 0 ? null : wanted.slice(eq + 1);
      const prefix = value !== null && value.endsWith('*');
      if (prefix) value = value.slice(0, -1);
      holds = d.headers.some(([n, v]) => n.toLowerCase() === name &&
        (value === null || (prefix ? v.startsWith(value) : v === value)));
    } else {
      const hay = (d.method + ' ' + d.target + ' ' + d.headers.map(h => h.join(': ')).join('\n')).toLowerCase();
      holds = hay.includes(lower) || d.previewText.toLowerCase().includes(lower);
    }
    if (holds === negated) return false;
  }
  return true;
}

function section(title, ...body) {
  const s = el('section', 'part');
  s.append(el('h3', null, title), ...body);
  return s;
}

function note(text) { return el('p', 'note', text); }

// A table of name/value pairs (bytes), every cell through esc().
function pairTable(cls, pairs) {
  const table = el('table', 'pairs ' + cls);
  for (const [name, value] of pairs) {
    const tr = el('tr');
    tr.append(shown('th', null, name, 'line'),
      value === null ? el('td', 'none', '(no =)') : shown('td', null, value, 'line'));
    table.append(tr);
  }
  const scroll = el('div', 'scroll');
  scroll.append(table);
  return scroll;
}

function link(cls, text, href, name) {
  const a = el('a', cls, text);
  a.href = href;
  a.download = name;
  return a;
}

function details(d, curlText) {
  const box = el('div', 'details');
  const headBytes = bytesOf(d.head);
  const head = parseHead(headBytes);
  const body = bytesOf(d.body);
  const wire = d.chunked ? bytesOf(d.wire) : body;
  const wireLength = d.chunked ? d.wire_length : d.body_length;
  const bar = el('div', 'pane-bar');
  const title = el('span', 'pane-title', '#' + d.seq + ' ');
  fill(title, esc(head.method, 'line'));
  title.append(' ');
  fill(title, esc(head.target, 'line'));
  const close = el('button', 'close', 'Close (Esc)');
  close.type = 'button';
  close.addEventListener('click', closePane);
  bar.append(title, close);
  box.append(bar);
  const cutNote = wire.length < wireLength
    ? ' (it holds the ' + wire.length + ' of ' + wireLength + ' body bytes the view keeps: the body is cut)' : '';
  const downloads = el('div', 'downloads');
  downloads.append(link('download', 'Download the exact dump', '/dump?seq=' + d.seq, 'request-' + d.seq + '.dump'),
    document.createTextNode(cutNote + ' · '),
    link('download-curl', 'curl command', '/curl?seq=' + d.seq, 'request-' + d.seq + '.curl.sh'),
    document.createTextNode(' · '),
    link('download-har', 'HAR', '/har?seq=' + d.seq, 'request-' + d.seq + '.har'));
  box.append(section('Download', downloads));
  const line = section('Request line', shown('pre', 'line', head.line, 'line'));
  if (!head.lineWhole) line.append(note('… the request line goes on: ' + d.head_length + ' bytes of head in all, in the exact dump'));
  box.append(line);
  const table = el('table', 'headers');
  for (const [name, value] of head.headers) {
    const tr = el('tr');
    tr.append(shown('th', null, name, 'line'), shown('td', null, value, 'line'));
    table.append(tr);
  }
  const scroll = el('div', 'scroll');
  scroll.append(table);
  const headers = section('Headers (' + d.fields + (head.headers.length < d.fields ? ', the first ' + head.headers.length + ' shown' : '') + ')', scroll);
  if (head.headers.length < d.fields)
    headers.append(note('… ' + (d.fields - head.headers.length) + ' more header lines: the exact dump has them all'));
  box.append(headers);
  const q = head.target.indexOf(0x3f);
  if (q >= 0) {
    const query = formPairs(head.target.subarray(q + 1), PAIRS_SHOWN);
    if (query.pairs.length > 0) {
      const n = query.pairs.length + (query.more ? '+' : '');
      const part = section('Query (' + n + (n === '1' ? ' parameter' : ' parameters') + ', decoded)', pairTable('query', query.pairs));
      if (query.more) part.append(note('… more parameters follow: the request line has them all'));
      box.append(part);
    }
  }
  const kept = body.length < d.body_length ? ' (the view keeps ' + body.length + ' of ' + d.body_length + ' bytes)' : '';
  if (d.body_length > 0) {
    const type = head.headers.find(([n]) => utf8.decode(n).toLowerCase() === 'content-type');
    const mime = type ? utf8.decode(type[1]).split(';')[0].trim().toLowerCase() : '';
    if (mime === 'application/x-www-form-urlencoded') {
      const form = formPairs(body.subarray(0, TEXT_SHOWN), PAIRS_SHOWN);
      const n = form.pairs.length + (form.more ? '+' : '');
      const part = section('Form body (' + n + (n === '1' ? ' field' : ' fields') + ', decoded)' + kept, pairTable('form', form.pairs));
      if (form.more || body.length > TEXT_SHOWN || body.length < d.body_length)
        part.append(note('… the form goes on: the body as text and the exact dump have more of it'));
      box.append(part);
    }
    const text = shown('pre', 'body text', body.subarray(0, TEXT_SHOWN), 'text');
    if (d.body_length > TEXT_SHOWN) text.append('\n… more characters follow: this shows ' + Math.min(body.length, TEXT_SHOWN) + ' of ' + d.body_length + ' bytes');
    box.append(section('Body as text' + kept, text));
    const valid = (() => { for (let i = 0; i < body.length;) { const n = sequenceAt(body, i); if (!n) return false; i += n; } return true; })();
    if (valid && body.length <= JSON_PARSED && body.length === d.body_length) {
      try {
        const pretty = JSON.stringify(JSON.parse(utf8.decode(body)), null, 2);
        box.append(section('Body as JSON', shown('pre', 'body json', pretty, 'text')));
      } catch (e) { /* not JSON */ }
    }
    if (!valid) {
      const moreHex = body.length > HEX_SHOWN ? '\n… ' + (body.length - HEX_SHOWN) + ' more bytes' : '';
      box.append(section('Body as hex', el('pre', 'body hex', hexView(body.subarray(0, HEX_SHOWN)) + moreHex)));
    }
  }
  const dump = fill(el('pre', 'dump'), esc(cat(headBytes, wire.subarray(0, DUMP_SHOWN)), 'dump'));
  if (headBytes.length < d.head_length) dump.append('\n… ' + (d.head_length - headBytes.length) + ' more bytes of head');
  if (wireLength > Math.min(wire.length, DUMP_SHOWN)) dump.append('\n… ' + (wireLength - Math.min(wire.length, DUMP_SHOWN)) + ' more body bytes');
  box.append(section('Exact dump (head, then body' + (d.chunked ? ' with its chunk framing' : '') + ')', dump));
  // The command is the view's own (the /curl route): printable ASCII, with
  // printf's octal escapes for every other byte.
  const curlBox = el('div');
  if (curlText === null) {
    curlBox.append(note('The curl command could not be fetched: the view may no longer keep this request.'));
  } else {
    const curl = shown('pre', 'curl', curlText.replace(/\n$/, ''), 'text');
    const copy = el('button', 'copy', 'Copy as curl');
    copy.type = 'button';
    copy.addEventListener('click', () => {
      navigator.clipboard.writeText(curl.textContent).then(() => { copy.textContent = 'Copied'; },
        () => { window.getSelection().selectAllChildren(curl); copy.textContent = 'Press Ctrl+C'; });
    });
    curlBox.append(copy, curl);
  }
  box.append(section('Copy as curl', curlBox));
  box.classList.add('ready');
  return box;
}

// The detail pane shows one request beside the list: opening another closes it.
function closePane() {
  for (const li of state.open) {
    if (li.open) { li.open.remove(); li.open = null; }
    li.classList.remove('current');
    const row = li.querySelector('.row');
    if (row) row.setAttribute('aria-expanded', 'false');
  }
  state.open = [];
  document.body.classList.remove('paned');
}

async function toggle(li, d) {
  if (li.open) {
    closePane();
    return;
  }
  closePane();
  const box = el('div', 'details', 'loading…');
  li.open = box;
  li.append(box);
  li.classList.add('current');
  li.querySelector('.row').setAttribute('aria-expanded', 'true');
  state.open.push(li);
  document.body.classList.add('paned');
  let full = null, curlText = null;
  try {
    const [r, c] = await Promise.all([fetch('/entry?seq=' + d.seq, { cache: 'no-store' }),
      fetch('/curl?seq=' + d.seq, { cache: 'no-store' })]);
    full = r.ok ? await r.json() : null;
    curlText = c.ok ? await c.text() : null;
  } catch (e) { full = null; }
  if (li.open !== box) return;
  const shownBox = full ? details(full, curlText) : el('div', 'details ready gone', 'This request is no longer kept by the view.');
  box.replaceWith(shownBox);
  li.open = shownBox;
}

function open(li) {
  if (!li.open) toggle(li, state.entries.get(Number(li.dataset.seq)));
}

function entryItem(d) {
  const li = el('li', 'entry');
  li.dataset.seq = String(d.seq);
  li.open = null;
  const row = el('div', 'row');
  row.tabIndex = 0;
  row.setAttribute('role', 'button');
  row.setAttribute('aria-expanded', 'false');
  const pick = el('input', 'pick');
  pick.type = 'checkbox';
  pick.title = 'select for download';
  pick.addEventListener('change', () => {
    if (pick.checked) state.selected.add(d.seq); else state.selected.delete(d.seq);
    selectionLinks();
  });
  const pieces = esc(d.preview, 'line');
  let preview = '', k = 0;
  for (; k < pieces.length && preview.length < LIST_PREVIEW; k++) preview += pieces[k];
  const cut = preview.length > LIST_PREVIEW || k < pieces.length || d.preview.length < d.body_length;
  const target = fill(el('span', 'target'), esc(d.targetBytes, 'line'));
  if (!d.lineWhole) target.append('…');
  row.append(pick, el('span', 'seq', '#' + d.seq));
  row.append(shown('span', 'method', d.methodBytes, 'line'),
    target,
    d.hostBytes ? shown('span', 'host', d.hostBytes, 'line') : el('span', 'host', '-'),
    el('span', 'size', d.body_length + ' B' + (d.chunked ? ' chunked' : '') + (d.fields > 100 ? ' · ' + d.fields + ' header lines' : '')),
    el('span', 'received', d.received ? d.received.replace('T', ' ') : '-'),
    shown('span', 'source', d.source, 'line'),
    el('span', 'preview', preview.slice(0, LIST_PREVIEW) + (cut ? '…' : '')));
  row.addEventListener('click', ev => {
    if (ev.target === pick) return;
    toggle(li, d);
  });
  li.append(row);
  return li;
}

function filterValue() { return document.getElementById('filter').value.trim(); }

// Shows the rows that pass the filter and says how many; asks the server to
// search again where the filter changed or requests came since its last search.
function applyFilter() {
  showMatches();
  const f = filterValue(), s = state.search;
  if (f && (f !== s.filter || s.through < state.after)) scheduleSearch();
}

function showMatches() {
  const f = filterValue();
  let count = 0;
  for (const li of document.getElementById('list').children) {
    if (!li.dataset.seq) continue;
    const ok = matches(state.entries.get(Number(li.dataset.seq)), f);
    li.hidden = !ok;
    if (ok) count++;
  }
  document.getElementById('count').textContent = count + ' of ' + state.entries.size + ' requests shown';
  const s = state.search;
  document.getElementById('matches').textContent = !f ? ''
    : s.filter !== f ? 'searching…'
    : s.matches + ' match' + (s.matches === 1 ? '' : 'es') + ' in the ' + s.kept + ' requests the view keeps' +
      (s.more ? ' (the oldest not searched)' : '');
  selectionLinks();
}

function scheduleSearch(delay = SEARCH_MS) {
  const s = state.search;
  if (s.timer || s.busy) { s.again = true; return; }
  s.timer = setTimeout(search, delay);
}

// The server searches what it keeps (bodies too, bounded) and names every
// match: all of it when the filter changed, else only what came since its last
// search (the matches it no longer keeps leave the count).
async function search() {
  const s = state.search;
  s.timer = null;
  s.again = false;
  const f = filterValue();
  if (!f) return;
  s.busy = true;
  const through = state.after;
  const since = s.filter === f && !s.more ? s.through : 0;
  let failed = false;
  try {
    const r = await fetch('/events?limit=0&hits=1&after=' + Math.max(since, 0) + '&before=' + (through + 1) +
      '&q=' + encodeURIComponent(f), { cache: 'no-store' });
    const got = await r.json();
    if (since > 0 && !got.more) {
      for (const seq of got.hits) s.hits.add(seq);
      for (const seq of s.hits) if (seq < got.oldest) s.hits.delete(seq);
    } else {
      s.hits = new Set(got.hits);
    }
    s.filter = f;
    s.through = through;
    s.more = got.more;
    s.from = got.more ? (got.hits.length ? got.hits[got.hits.length - 1] : through + 1) : got.oldest;
    s.matches = got.more ? got.matches : s.hits.size;
    s.kept = got.kept;
  } catch (e) { failed = true; /* the page's own check stands meanwhile */ }
  s.busy = false;
  showMatches();
  if (s.again || filterValue() !== s.filter || s.through < state.after) {
    s.again = false;
    scheduleSearch(failed ? 1000 : SEARCH_MS);
  }
}

// A row of the list: what the filter reads (as text) and what the row shows
// (as bytes); nothing else of the request is kept.
function rowOf(r) {
  const head = parseHead(bytesOf(r.head));
  const preview = bytesOf(r.preview);
  return {
    seq: r.seq, fields: r.fields, body_length: r.body_length, chunked: r.chunked,
    received: typeof r.received === 'string' ? r.received : null,
    source: typeof r.source === 'string' ? r.source : '',
    methodBytes: head.method, targetBytes: head.target, lineWhole: head.lineWhole,
    hostBytes: r.host === null || r.host === undefined ? null : bytesOf(r.host),
    preview, previewText: utf8.decode(preview),
    method: utf8.decode(head.method), target: utf8.decode(head.target),
    headers: head.headers.slice(0, ROW_HEADERS).map(([n, v]) => [utf8.decode(n), utf8.decode(v)]),
  };
}

// The row of a request put in the list before `before` (null: at its end);
// none where the page shows it already.
function place(r, before) {
  if (state.entries.has(r.seq)) return null;
  const d = rowOf(r);
  state.entries.set(d.seq, d);
  // The source column shows once requests come from more than one source.
  state.sources.add(d.source);
  if (state.sources.size > 1) document.getElementById('list').classList.add('sources');
  const li = entryItem(d);
  li.hidden = !matches(d, filterValue());
  document.getElementById('list').insertBefore(li, before);
  return li;
}

function dropRow(li) {
  state.entries.delete(Number(li.dataset.seq));
  state.selected.delete(Number(li.dataset.seq));
  if (li.open) closePane();
  li.remove();
}

// A request from the feed: at the top of the list, or, while paused, counted
// and held until the page resumes (the oldest held make way for a gap note).
function add(r) {
  if (state.paused) {
    const p = state.held;
    p.items.push({ r });
    p.rows++;
    if (p.pendingGap) { p.pendingGap.before = r.seq; p.pendingGap = null; }
    while (p.rows > LIST_KEPT) {
      const item = p.items.shift();
      if (item.r) {
        p.rows--;
        p.dropped++;
        if (p.dropFrom === 0) p.dropFrom = item.r.seq;
      } else {
        p.dropped += item.skipped;
        if (p.dropFrom === 0) p.dropFrom = item.after + 1;
      }
    }
    pauseLabel();
    return;
  }
  const list = document.getElementById('list');
  const li = place(r, list.firstChild);
  if (state.pendingGap) { state.pendingGap.dataset.before = String(r.seq); state.pendingGap = null; }
  if (!li) return;
  let rows = 0;
  for (const c of list.children) if (c.dataset.seq) rows++;
  // Only rows the feed brought count here: older ones fetched on purpose stay.
  while (rows > LIST_KEPT + state.older) {
    const last = [...list.children].reverse().find(c => c.dataset.seq);
    if (!last) break;
    dropRow(last);
    rows--;
  }
}

// A note in the list where requests came too fast to be listed one by one:
// the requests after `after` and before the next row listed. A click on it
// fetches them (the newest first), as many as the view still keeps.
function gapNote(skipped, after) {
  const li = el('li', 'gap');
  li.dataset.after = String(after);
  li.dataset.before = '0';
  li.dataset.skipped = String(skipped);
  const text = el('span', 'gap-text');
  const more = el('button', 'gap-more', 'Show them');
  more.type = 'button';
  more.addEventListener('click', () => fillGap(li));
  li.append(text, ' ', more);
  gapText(li);
  return li;
}

function gapText(li) {
  li.querySelector('.gap-text').textContent = li.dataset.skipped +
    ' requests came too fast to list here (hithere-dumps --json has them all)';
}

function gap(skipped) {
  if (state.paused) {
    const item = { skipped, after: state.after, before: 0 };
    state.held.items.push(item);
    state.held.pendingGap = item;
    pauseLabel();
    return;
  }
  const li = gapNote(skipped, state.after);
  const list = document.getElementById('list');
  list.insertBefore(li, list.firstChild);
  state.pendingGap = li;
}

async function fetchRows(after, before) {
  const q = encodeURIComponent(filterValue());
  const r = await fetch('/events?after=' + after + '&before=' + before + '&limit=' + PAGE_ROWS + '&q=' + q, { cache: 'no-store' });
  return r.json();
}

async function fillGap(li) {
  const before = Number(li.dataset.before) || state.after + 1;
  let got;
  try { got = await fetchRows(Number(li.dataset.after), before); } catch (e) { return; }
  // These are the newest of the gap: they go above its note (newest first),
  // which stays below them for the older rest.
  for (let k = got.requests.length - 1; k >= 0; k--) if (place(got.requests[k], li)) state.older++;
  if (got.skipped > 0 && got.requests.length > 0) {
    li.dataset.before = String(got.requests[0].seq);
    li.dataset.skipped = String(got.skipped);
    gapText(li);
  } else {
    if (state.pendingGap === li) state.pendingGap = null;
    li.remove();
  }
  showMatches();
}

// The way back: the requests older than the oldest row listed (after a clear,
// those before the first request since), a page at a time.
async function older() {
  // A gap at the bottom of the list is what lies just below it: fetched first.
  const last = document.getElementById('list').lastElementChild;
  if (last && last.classList.contains('gap')) { await fillGap(last); return; }
  const seqs = [...state.entries.keys()];
  const before = seqs.length ? Math.min(...seqs) : state.after + 1;
  const note = document.getElementById('older-note');
  let got;
  try { got = await fetchRows(0, before); } catch (e) { note.textContent = 'the view did not answer'; return; }
  for (let k = got.requests.length - 1; k >= 0; k--) if (place(got.requests[k], null)) state.older++;
  note.textContent = got.requests.length === 0 ? 'no older requests kept by the view'
    : got.skipped > 0 || got.more ? (got.skipped + ' older ones kept') : 'these are the oldest the view keeps';
  showMatches();
}

function pauseLabel() {
  const button = document.getElementById('pause');
  button.textContent = state.paused ? 'Resume (' + state.held.rows + ' new' +
    (state.held.dropped ? ', ' + state.held.dropped + ' more in a gap' : '') + ')' : 'Pause';
  button.setAttribute('aria-pressed', state.paused ? 'true' : 'false');
}

function pause() {
  if (!state.paused) {
    state.paused = true;
    state.held = { items: [], rows: 0, dropped: 0, dropFrom: 0, pendingGap: null };
    pauseLabel();
    return;
  }
  const held = state.held;
  state.paused = false;
  if (held.dropped > 0) {
    const next = held.items.find(i => i.r);
    const li = gapNote(held.dropped, (held.dropFrom || state.after + 1) - 1);
    li.dataset.before = next ? String(next.r.seq) : String(state.after + 1);
    const list = document.getElementById('list');
    list.insertBefore(li, list.firstChild);
  }
  for (const item of held.items) {
    if (item.r) { add(item.r); continue; }
    const li = gapNote(item.skipped, item.after);
    li.dataset.before = String(item.before || 0);
    const list = document.getElementById('list');
    list.insertBefore(li, list.firstChild);
  }
  state.held = null;
  pauseLabel();
  applyFilter();
}

// Clears the list: what it showed is still kept by the view, and "Show older"
// brings it back.
function clearList() {
  closePane();
  const list = document.getElementById('list');
  while (list.firstChild) list.firstChild.remove();
  state.entries.clear();
  state.selected.clear();
  state.pendingGap = null;
  state.older = 0;
  document.getElementById('older-note').textContent = '';
  showMatches();
}

function chosenSeqs() {
  let seqs = [...state.selected];
  if (seqs.length === 0)
    seqs = [...document.getElementById('list').children].filter(li => li.dataset.seq && !li.hidden).map(li => Number(li.dataset.seq));
  return seqs.sort((a, b) => a - b);
}

// The HAR link names the selection (or, with none, the rows shown).
function selectionLinks() {
  document.getElementById('har').href = '/har?seq=' + chosenSeqs().join(',');
}

// The feed: one stream of Server-Sent Events from the view, filtered there as
// the list is (under a flood of requests the page still gets every one it
// looks for), each request pushed as it is read; nothing is polled. The
// browser reconnects by itself when the stream is lost, naming the last
// request it had (Last-Event-ID); a view started anew (another instance) makes
// the page start over, since its numbers name other requests.
const feed = { source: null, filter: null, instance: null, settle: 0 };

function setStatus(live) {
  const s = document.getElementById('status');
  s.textContent = live ? 'live' : 'disconnected';
  s.className = live ? 'live' : 'down';
}

function listen() {
  const q = document.getElementById('filter').value.trim();
  if (feed.source && feed.filter === q) return;
  if (feed.source) feed.source.close();
  feed.filter = q;
  const es = new EventSource('/stream?after=' + state.after + '&q=' + encodeURIComponent(q));
  feed.source = es;
  es.addEventListener('hello', ev => {
    const instance = JSON.parse(ev.data).instance;
    if (feed.instance !== null && feed.instance !== instance) {
      feed.instance = instance;
      restart();
      return;
    }
    feed.instance = instance;
    setStatus(true);
  });
  es.addEventListener('skipped', ev => gap(JSON.parse(ev.data).skipped));
  es.addEventListener('message', ev => {
    const req = JSON.parse(ev.data);
    if (req.seq <= state.after) return;
    add(req);
    state.after = req.seq;
    applyFilter();
  });
  es.addEventListener('error', () => {
    setStatus(false);
    // Refused (too many pages open): the browser gives up on it, the page
    // does not.
    if (es.readyState === EventSource.CLOSED && feed.source === es) {
      feed.source = null;
      setTimeout(listen, 2000);
    }
  });
}

// The view was started anew: its list is another one.
function restart() {
  clearList();
  state.after = 0;
  if (state.paused) {
    state.held = { items: [], rows: 0, dropped: 0, dropFrom: 0, pendingGap: null };
    pauseLabel();
  }
  const s = state.search;
  s.filter = '';
  s.from = 0;
  s.through = -1;
  s.hits = new Set();
  s.matches = 0;
  if (feed.source) feed.source.close();
  feed.source = null;
  listen();
}

function filterChanged() {
  applyFilter();
  clearTimeout(feed.settle);
  feed.settle = setTimeout(listen, FILTER_SETTLE_MS);
}

function download() {
  window.location.href = '/export?seq=' + chosenSeqs().join(',');
}

// The visible rows, top to bottom.
function rows() {
  return [...document.querySelectorAll('#list > li.entry:not([hidden]) > .row')];
}

function moveFocus(step) {
  const all = rows();
  if (all.length === 0) return;
  const at = all.indexOf(document.activeElement);
  const next = at < 0 ? (step > 0 ? 0 : all.length - 1) : Math.max(0, Math.min(all.length - 1, at + step));
  all[next].focus();
  all[next].scrollIntoView({ block: 'nearest' });
}

// j/k and the arrows move between rows, Enter opens the focused one in the
// pane, '/' goes to the search box, Escape leaves it or closes the pane.
function onKey(ev) {
  if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const filter = document.getElementById('filter');
  const t = ev.target;
  const typing = t === filter || (t.tagName === 'INPUT' && t.type !== 'checkbox') || t.tagName === 'TEXTAREA';
  if (ev.key === 'Escape') {
    if (t === filter) {
      filter.blur();
      // Back to the row last focused, where it is still listed and shown.
      const last = state.lastRow;
      const back = last && last.isConnected && !last.parentElement.hidden ? last : rows()[0];
      if (back) back.focus();
    } else if (state.open.length) {
      const li = state.open[0];
      closePane();
      const row = li.querySelector('.row');
      if (row && !li.hidden) row.focus();
    }
    ev.preventDefault();
    return;
  }
  if (typing) return;
  if (ev.key === '/') { ev.preventDefault(); filter.focus(); filter.select(); return; }
  if (ev.key === 'j' || ev.key === 'ArrowDown') { ev.preventDefault(); moveFocus(1); return; }
  if (ev.key === 'k' || ev.key === 'ArrowUp') { ev.preventDefault(); moveFocus(-1); return; }
  if (ev.key === 'Enter' && t.classList && t.classList.contains('row')) {
    ev.preventDefault();
    open(t.parentElement);
  }
}

async function start() {
  document.getElementById('filter').addEventListener('input', filterChanged);
  document.getElementById('download').addEventListener('click', download);
  document.getElementById('pause').addEventListener('click', pause);
  document.getElementById('clear').addEventListener('click', clearList);
  document.getElementById('older').addEventListener('click', older);
  document.addEventListener('keydown', onKey);
  document.addEventListener('focusin', ev => {
    if (ev.target.classList && ev.target.classList.contains('row')) state.lastRow = ev.target;
  });
  try {
    const info = await (await fetch('/info')).json();
    document.getElementById('where').textContent = info.loopback
      ? 'Listening on ' + info.address + ': loopback only, no other machine can reach this page.'
      : 'Listening on ' + info.address + ': NOT loopback, everyone who can reach it sees every request.';
  } catch (e) { /* the list still fills */ }
  applyFilter();
  listen();
}

start();
)JS";

// Colours are variables on :root, and the dark scheme replaces only those, so a rule with a
// literal colour, like the one for #status.down, looks the same in both. The 46% appears twice and
// must agree: it is the width of the fixed .details pane and the margin body.paned gives the
// header and list, and a mismatch would cover rows or leave a strip empty. The pane's z-index of 3
// keeps it above the sticky header at 2. The -16px side margins of .pane-bar cancel the pane's
// padding, so the bar reaches both edges.
const std::string_view kPageStyle =
    R"CSS(:root {
  color-scheme: light dark;
  --fg: #111; --bg: #fafafa; --panel: #fff; --line: #ddd; --edge: #ccc; --muted: #555; --faint: #777;
  --hover: #eef; --current: #e2e8ff; --focus: #1a56db; --warn: #a40; --esc-fg: #b00; --esc-bg: #fee;
  --link: #0645ad; --live-fg: #060; --live-bg: #e6f4e6;
}
@media (prefers-color-scheme: dark) {
  :root {
    --fg: #e6e6e6; --bg: #161719; --panel: #1f2124; --line: #34373c; --edge: #44484e; --muted: #a8abb0;
    --faint: #8a8d92; --hover: #262a33; --current: #2b3550; --focus: #7aa2ff; --warn: #f0a060;
    --esc-fg: #ff8f8f; --esc-bg: #3a1f22; --link: #8ab4f8; --live-fg: #9be29b; --live-bg: #1f3a22;
  }
}
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: var(--fg); background: var(--bg); }
a { color: var(--link); }
header { position: sticky; top: 0; z-index: 2; background: var(--panel); border-bottom: 1px solid var(--edge); padding: 8px 16px; }
h1 { font-size: 18px; margin: 0; }
#where { margin: 2px 0 6px; color: var(--muted); }
.tools { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
.tools .keys { color: var(--faint); font-size: 12px; }
#matches { color: var(--muted); }
#pause[aria-pressed="true"] { font-weight: bold; }
a.button { border: 1px solid var(--edge); border-radius: 3px; padding: 1px 6px; text-decoration: none; }
button, input { color: inherit; background: var(--panel); border: 1px solid var(--edge); border-radius: 3px; }
input.pick { background: none; }
body.paned header, body.paned main { margin-right: 46%; }
#list { list-style: none; margin: 0; padding: 0 16px; }
.entry { border-bottom: 1px solid var(--line); }
.entry.current > .row { background: var(--current); }
.gap { color: var(--warn); padding: 6px 0; border-bottom: 1px solid var(--line); }
#way-back { padding: 8px 16px; color: var(--muted); }
.row { display: flex; gap: 10px; padding: 6px 4px; cursor: pointer; white-space: nowrap; overflow: hidden; }
.row:hover { background: var(--hover); }
.row:focus { outline: 3px solid var(--focus); outline-offset: -3px; }
.seq { color: var(--faint); min-width: 3em; }
.source { color: var(--muted); max-width: 10em; overflow: hidden; text-overflow: ellipsis; }
#status { font-size: 12px; padding: 1px 6px; border-radius: 3px; }
#status.live { color: var(--live-fg); background: var(--live-bg); }
#status.down { color: #fff; background: #b00; }
.method { font-weight: bold; min-width: 4em; }
.target { font-family: monospace; overflow: hidden; text-overflow: ellipsis; max-width: 40%; min-width: 6em; }
.seq, .method, .size { flex-shrink: 0; }
body.paned .received, body.paned .preview { display: none; }
.host, .size, .received, .source { color: var(--muted); }
.row .source { display: none; }
#list.sources .row .source { display: inline; }
.preview { color: var(--faint); font-family: monospace; overflow: hidden; text-overflow: ellipsis; }
.details { position: fixed; top: 0; right: 0; bottom: 0; width: 46%; box-sizing: border-box; overflow: auto;
  z-index: 3; background: var(--bg); border-left: 1px solid var(--edge); padding: 0 16px 16px; cursor: auto; }
.pane-bar { position: sticky; top: 0; display: flex; gap: 8px; align-items: center; justify-content: space-between;
  background: var(--panel); border-bottom: 1px solid var(--edge); margin: 0 -16px; padding: 8px 16px; }
.pane-title { font-family: monospace; font-weight: bold; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.part h3 { font-size: 13px; margin: 10px 0 4px; color: var(--muted); }
pre { background: var(--panel); border: 1px solid var(--line); padding: 6px; margin: 0; max-height: 24em; overflow: auto; white-space: pre-wrap; word-break: break-all; }
table.headers, table.pairs { border-collapse: collapse; font-family: monospace; }
table.headers th, table.pairs th { text-align: left; padding: 1px 12px 1px 0; vertical-align: top; }
table.headers td, table.pairs td { word-break: break-all; }
td.none { color: var(--faint); }
.copy { margin-bottom: 4px; }
.esc { color: var(--esc-fg); background: var(--esc-bg); border-radius: 2px; font-family: monospace; }
.note { color: var(--warn); margin: 2px 0; }
.scroll { max-height: 24em; overflow: auto; background: var(--panel); border: 1px solid var(--line); padding: 6px; }
.download { font-weight: bold; }
)CSS";

} // namespace dumps

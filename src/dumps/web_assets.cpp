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
<input id="filter" type="search" placeholder="filter: method:POST path:/api header:Content-Type=application/json source:pod/web-* or any text; -term leaves out: -header:User-Agent=kube-probe/*" size="60">
<button id="download" type="button">Download selected as JSON Lines</button>
<span id="count"></span>
</div>
</header>
<ol id="list" reversed></ol>
</body>
</html>
)HTML";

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
const state = { after: 0, entries: new Map(), selected: new Set(), open: [], sources: new Set() };
const LIST_PREVIEW = 160;   // characters of body in the list
const TEXT_SHOWN = 65536;   // bytes of body shown as text in the details
const HEX_SHOWN = 4096;     // bytes in the hex view
const DUMP_SHOWN = 65536;   // bytes of body in the exact dump view
const JSON_PARSED = 262144; // bodies up to this size are tried as JSON
const LIST_KEPT = 1000;     // requests the page keeps; older ones leave the list
const ROW_HEADERS = 64;     // header lines a row keeps for the filter (the server's filter sees more)
const OPEN_KEPT = 8;        // details open at once; the oldest closes
const STYLED_KEPT = 2000;   // escapes styled apart in one block; past them, plain text
const POLL_MS = 25;         // how often the page asks for new requests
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

// A word for POSIX sh (dash and bash alike) that stands for exactly these
// bytes: printable ASCII in single quotes; anything else built by printf from
// octal escapes, so that the command shows no control or bidirectional
// character itself. (A header or target never ends in a LF, which $(...) would
// drop.)
function printable(bytes) {
  for (const b of bytes) if (b < 0x20 || b > 0x7e) return false;
  return true;
}
function printfFormat(bytes) {
  let f = '';
  for (const b of bytes) {
    if (b === 0x25) f += '%%';
    else if (b === 0x5c) f += '\\\\';
    else if (b === 0x27) f += '\\047';
    else if (b === 0x21) f += '\\041'; // no history expansion where bash reads it interactively
    else if (b === 10) f += '\\n';
    else if (b === 9) f += '\\t';
    else if (b === 13) f += '\\r';
    else if (b >= 0x20 && b <= 0x7e) f += String.fromCharCode(b);
    else f += '\\' + b.toString(8).padStart(3, '0');
  }
  return "'" + f + "'";
}
function shWord(bytes) {
  if (printable(bytes)) return "'" + utf8.decode(bytes).replace(/'/g, "'\\''") + "'";
  return '"$(printf ' + printfFormat(bytes) + ')"';
}
function cat(...parts) {
  const all = parts.map(p => typeof p === 'string' ? toUtf8.encode(p) : p);
  const out = new Uint8Array(all.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of all) { out.set(p, at); at += p.length; }
  return out;
}

// curl sends the request again byte for byte, under dash as under bash: the
// method, the target as it is, every header line (curl's own User-Agent, Accept,
// Content-Type and Expect held back where the request lacked them), the body
// from printf's octal escapes or as quoted text. Content-Length and the chunks
// of a chunked body are curl's own, for the same body.
function curlCommand(head, d, body) {
  const lower = head.headers.map(([n]) => utf8.decode(n).toLowerCase());
  const has = name => lower.includes(name);
  const hostValue = head.headers.find((h, k) => lower[k] === 'host');
  const host = hostValue ? utf8.decode(hostValue[1]) : '';
  const authority = /^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]+)?$/.test(host) ? host : '127.0.0.1:65500';
  const method = utf8.decode(head.method);
  const parts = ['curl', utf8.decode(head.version) === 'HTTP/1.0' ? '--http1.0' : '--http1.1', '--path-as-is'];
  if (method === 'HEAD') parts.push('--head');
  else parts.push('-X', shWord(head.method));
  parts.push('--request-target', shWord(head.target));
  // A dump marks a request after which the connection closed with a line
  // "Connection: close" after its Host and Transfer-Encoding lines, before the
  // client's own: that one is the service's, not the client's.
  let mark = lower.findIndex(n => n !== 'host' && n !== 'transfer-encoding');
  if (mark >= 0 && !(lower[mark] === 'connection' && utf8.decode(head.headers[mark][1]) === 'close')) mark = -1;
  head.headers.forEach(([n, v], k) => {
    if (lower[k] === 'content-length' || k === mark) return;
    parts.push('-H', shWord(v.length === 0 ? cat(n, ';') : cat(n, ': ', v)));
  });
  const sendBody = d.body_length > 0 || has('content-length');
  // A dump without Host is of an absolute-form target (whose authority stands
  // for it) or of an HTTP/1.0 request that had none: curl then sends none either.
  const absolute = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(utf8.decode(head.target));
  const own = ['User-Agent', 'Accept'].concat(sendBody ? ['Content-Type', 'Expect'] : [], absolute ? [] : ['Host']);
  for (const name of own)
    if (!has(name.toLowerCase())) parts.push('-H', "'" + name + ":'");
  let prefix = '';
  if (sendBody) {
    const plain = body.length <= TEXT_SHOWN && body[0] !== 0x40 &&
      body.every(b => (b >= 0x20 && b <= 0x7e) || b === 10 || b === 9);
    if (plain) {
      parts.push('--data-binary', "'" + utf8.decode(body).replace(/'/g, "'\\''") + "'");
    } else {
      prefix = 'printf ' + printfFormat(body) + ' | ';
      parts.push('--data-binary', '@-');
    }
  }
  parts.push("'http://" + authority + "/'");
  let cmd = prefix + parts.join(' ');
  const notes = [];
  if (body.length < d.body_length) notes.push('# the view keeps ' + body.length + ' of ' + d.body_length + ' body bytes');
  if (head.headers.length < d.fields) notes.push('# the view shows ' + head.headers.length + ' of ' + d.fields + ' header lines (the exact dump has them all)');
  if (!head.lineWhole) notes.push('# the request line is cut (the exact dump has it whole)');
  if (head.headers.some(([n, v], k) => ['authorization', 'proxy-authorization', 'cookie'].includes(lower[k]) &&
      utf8.decode(v) === '[redacted]'))
    notes.push('# the dump holds [redacted] in place of the credentials');
  if (notes.length) cmd = notes.join('\n') + '\n' + cmd;
  return cmd;
}

// The filter's terms, as the server reads them: "-TERM" leaves out what TERM
// names; "header:NAME=VALUE*" names a value that begins with VALUE.
function matches(d, filter) {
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
      holds = hay.includes(lower);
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

function details(d) {
  const box = el('div', 'details');
  const headBytes = bytesOf(d.head);
  const head = parseHead(headBytes);
  const body = bytesOf(d.body);
  const wire = d.chunked ? bytesOf(d.wire) : body;
  const wireLength = d.chunked ? d.wire_length : d.body_length;
  const download = el('a', 'download', 'Download the exact dump');
  download.href = '/dump?seq=' + d.seq;
  download.download = 'request-' + d.seq + '.dump';
  const cutNote = wire.length < wireLength
    ? ' (it holds the ' + wire.length + ' of ' + wireLength + ' body bytes the view keeps: the body is cut)' : '';
  box.append(section('Download', download, document.createTextNode(cutNote)));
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
  const kept = body.length < d.body_length ? ' (the view keeps ' + body.length + ' of ' + d.body_length + ' bytes)' : '';
  if (d.body_length > 0) {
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
  const curl = shown('pre', 'curl', curlCommand(head, d, body), 'text');
  const copy = el('button', 'copy', 'Copy as curl');
  copy.type = 'button';
  copy.addEventListener('click', () => {
    navigator.clipboard.writeText(curl.textContent).then(() => { copy.textContent = 'Copied'; },
      () => { window.getSelection().selectAllChildren(curl); copy.textContent = 'Press Ctrl+C'; });
  });
  const curlBox = el('div');
  curlBox.append(copy, curl);
  box.append(section('Copy as curl', curlBox));
  box.classList.add('ready');
  return box;
}

async function toggle(li, d) {
  if (li.open) {
    li.open.remove();
    li.open = null;
    state.open = state.open.filter(x => x !== li);
    return;
  }
  const box = el('div', 'details', 'loading…');
  li.open = box;
  li.append(box);
  state.open.push(li);
  while (state.open.length > OPEN_KEPT) {
    const old = state.open.shift();
    if (old.open) { old.open.remove(); old.open = null; }
  }
  let full;
  try {
    const r = await fetch('/entry?seq=' + d.seq, { cache: 'no-store' });
    full = r.ok ? await r.json() : null;
  } catch (e) { full = null; }
  if (li.open !== box) return;
  const shownBox = full ? details(full) : el('div', 'details ready gone', 'This request is no longer kept by the view.');
  box.replaceWith(shownBox);
  li.open = shownBox;
}

function entryItem(d) {
  const li = el('li', 'entry');
  li.dataset.seq = String(d.seq);
  li.open = null;
  const row = el('div', 'row');
  const pick = el('input', 'pick');
  pick.type = 'checkbox';
  pick.title = 'select for download';
  pick.addEventListener('change', () => { if (pick.checked) state.selected.add(d.seq); else state.selected.delete(d.seq); });
  const pieces = esc(d.preview, 'line');
  let preview = '', k = 0;
  for (; k < pieces.length && preview.length < LIST_PREVIEW; k++) preview += pieces[k];
  const cut = preview.length > LIST_PREVIEW || k < pieces.length || d.preview.length < d.body_length;
  const target = fill(el('span', 'target'), esc(d.targetBytes, 'line'));
  if (!d.lineWhole) target.append('…');
  row.append(pick,
    el('span', 'seq', '#' + d.seq),
    shown('span', 'method', d.methodBytes, 'line'),
    target,
    d.hostBytes ? shown('span', 'host', d.hostBytes, 'line') : el('span', 'host', '-'),
    el('span', 'size', d.body_length + ' B' + (d.chunked ? ' chunked' : '') + (d.fields > 100 ? ' · ' + d.fields + ' header lines' : '')),
    el('span', 'received', d.received ? d.received.replace('T', ' ') : '-'),
    el('span', 'source', d.source),
    el('span', 'preview', preview.slice(0, LIST_PREVIEW) + (cut ? '…' : '')));
  row.addEventListener('click', ev => {
    if (ev.target === pick) return;
    toggle(li, d);
  });
  li.append(row);
  return li;
}

function applyFilter() {
  const f = document.getElementById('filter').value;
  let count = 0;
  for (const li of document.getElementById('list').children) {
    if (!li.dataset.seq) continue;
    const ok = matches(state.entries.get(Number(li.dataset.seq)), f);
    li.hidden = !ok;
    if (ok) count++;
  }
  document.getElementById('count').textContent = count + ' of ' + state.entries.size + ' requests shown';
}

// A row of the list: what the filter reads (as text) and what the row shows
// (as bytes); nothing else of the request is kept.
function rowOf(r) {
  const head = parseHead(bytesOf(r.head));
  return {
    seq: r.seq, fields: r.fields, body_length: r.body_length, chunked: r.chunked,
    received: typeof r.received === 'string' ? r.received : null,
    source: typeof r.source === 'string' ? r.source : '',
    methodBytes: head.method, targetBytes: head.target, lineWhole: head.lineWhole,
    hostBytes: r.host === null || r.host === undefined ? null : bytesOf(r.host),
    preview: bytesOf(r.preview),
    method: utf8.decode(head.method), target: utf8.decode(head.target),
    headers: head.headers.slice(0, ROW_HEADERS).map(([n, v]) => [utf8.decode(n), utf8.decode(v)]),
  };
}

function add(r) {
  const d = rowOf(r);
  state.entries.set(d.seq, d);
  // The source column shows once requests come from more than one source.
  state.sources.add(d.source);
  if (state.sources.size > 1) document.getElementById('list').classList.add('sources');
  const li = entryItem(d);
  const f = document.getElementById('filter').value;
  li.hidden = !matches(d, f);
  const list = document.getElementById('list');
  list.insertBefore(li, list.firstChild);
  while (list.children.length > LIST_KEPT) {
    const last = list.lastElementChild;
    state.entries.delete(Number(last.dataset.seq));
    state.selected.delete(Number(last.dataset.seq));
    state.open = state.open.filter(x => x !== last);
    last.remove();
  }
}

// A note in the list where requests came too fast to be listed one by one.
function gap(skipped) {
  const li = el('li', 'gap', skipped + ' requests came too fast to list here (hithere-dumps --json has them all)');
  const list = document.getElementById('list');
  list.insertBefore(li, list.firstChild);
}

async function poll() {
  let delay = POLL_MS;
  try {
    // The filter applies on the server too: under a flood of requests the page
    // still gets every one it looks for.
    const q = encodeURIComponent(document.getElementById('filter').value.trim());
    const r = await fetch('/events?after=' + state.after + '&q=' + q, { cache: 'no-store' });
    const batch = await r.json();
    if (batch.skipped > 0) gap(batch.skipped);
    for (const req of batch.requests) { add(req); state.after = req.seq; }
    if (batch.requests.length > 0) { applyFilter(); delay = 0; }
  } catch (e) {
    delay = 1000;
  }
  setTimeout(poll, delay);
}

function download() {
  let seqs = [...state.selected];
  if (seqs.length === 0)
    seqs = [...document.getElementById('list').children].filter(li => li.dataset.seq && !li.hidden).map(li => Number(li.dataset.seq));
  seqs.sort((a, b) => a - b);
  window.location.href = '/export?seq=' + seqs.join(',');
}

async function start() {
  document.getElementById('filter').addEventListener('input', applyFilter);
  document.getElementById('download').addEventListener('click', download);
  try {
    const info = await (await fetch('/info')).json();
    document.getElementById('where').textContent = info.loopback
      ? 'Listening on ' + info.address + ': loopback only, no other machine can reach this page.'
      : 'Listening on ' + info.address + ': NOT loopback, everyone who can reach it sees every request.';
  } catch (e) { /* the list still fills */ }
  applyFilter();
  poll();
}

start();
)JS";

const std::string_view kPageStyle =
    R"CSS(body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #111; background: #fafafa; }
header { position: sticky; top: 0; background: #fff; border-bottom: 1px solid #ccc; padding: 8px 16px; }
h1 { font-size: 18px; margin: 0; }
#where { margin: 2px 0 6px; color: #444; }
.tools { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
#list { list-style: none; margin: 0; padding: 0 16px; }
.entry { border-bottom: 1px solid #ddd; }
.gap { color: #a40; padding: 6px 0; border-bottom: 1px solid #ddd; }
.row { display: flex; gap: 10px; padding: 6px 0; cursor: pointer; white-space: nowrap; overflow: hidden; }
.row:hover { background: #eef; }
.seq { color: #777; min-width: 3em; }
.method { font-weight: bold; min-width: 4em; }
.target { font-family: monospace; overflow: hidden; text-overflow: ellipsis; max-width: 40%; }
.host, .size, .received, .source { color: #555; }
.row .source { display: none; }
#list.sources .row .source { display: inline; }
.preview { color: #666; font-family: monospace; overflow: hidden; text-overflow: ellipsis; }
.details { padding: 0 0 12px 24px; }
.part h3 { font-size: 13px; margin: 10px 0 4px; color: #333; }
pre { background: #fff; border: 1px solid #ddd; padding: 6px; margin: 0; max-height: 24em; overflow: auto; white-space: pre-wrap; word-break: break-all; }
table.headers { border-collapse: collapse; font-family: monospace; }
table.headers th { text-align: left; padding: 1px 12px 1px 0; vertical-align: top; }
table.headers td { word-break: break-all; }
.copy { margin-bottom: 4px; }
.esc { color: #b00; background: #fee; border-radius: 2px; font-family: monospace; }
.note { color: #a40; margin: 2px 0; }
.scroll { max-height: 24em; overflow: auto; background: #fff; border: 1px solid #ddd; padding: 6px; }
.download { font-weight: bold; }
)CSS";

} // namespace dumps

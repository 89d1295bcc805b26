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
<input id="filter" type="search" placeholder="filter: method:POST path:/api header:Content-Type=application/json or any text" size="60">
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
// read as markup.
const state = { after: 0, entries: new Map(), selected: new Set() };
const LIST_PREVIEW = 160;   // characters of body in the list
const TEXT_SHOWN = 65536;   // characters of body text in the details
const HEX_SHOWN = 4096;     // bytes in the hex view
const JSON_PARSED = 262144; // bodies up to this size are tried as JSON
const LIST_KEPT = 1000;     // requests the page keeps; older ones leave the list
const POLL_MS = 25;         // how often the page asks for new requests
const utf8 = new TextDecoder('utf-8');
const utf8Strict = new TextDecoder('utf-8', { fatal: true });

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function bytesOf(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function isUtf8(bytes) {
  try { utf8Strict.decode(bytes); return true; } catch (e) { return false; }
}

// Control bytes as escapes (\r, \n, \t, \xHH), so that the dump shows CR, LF and
// the rest; a LF also ends the line.
function visible(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i];
    if (c === 10) s += '\\n\n';
    else if (c === 13) s += '\\r';
    else if (c === 9) s += '\\t';
    else if (c < 32 || c >= 127) s += '\\x' + c.toString(16).padStart(2, '0');
    else s += String.fromCharCode(c);
  }
  return s;
}

function printable(text) {
  return text.replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, c => '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0'));
}

function hexView(bytes) {
  const lines = [];
  for (let off = 0; off < bytes.length; off += 16) {
    const row = bytes.subarray(off, off + 16);
    let hex = '', ascii = '';
    for (let i = 0; i < 16; i++) {
      hex += i < row.length ? row[i].toString(16).padStart(2, '0') + ' ' : '   ';
      if (i < row.length) ascii += row[i] >= 32 && row[i] < 127 ? String.fromCharCode(row[i]) : '.';
    }
    lines.push(off.toString(16).padStart(8, '0') + '  ' + hex + ' ' + ascii);
  }
  return lines.join('\n');
}

function shellQuote(s) { return "'" + s.replace(/'/g, "'\\''") + "'"; }

function curlCommand(d) {
  const host = d.host || '127.0.0.1:65500';
  const url = /^https?:\/\//.test(d.target) ? d.target : 'http://' + host + d.target;
  const parts = ['curl', '-X', shellQuote(d.method), shellQuote(url)];
  for (const [name, value] of d.headers) {
    const lower = name.toLowerCase();
    if (lower === 'host' || lower === 'content-length' || lower === 'transfer-encoding') continue;
    parts.push('-H', shellQuote(name + ': ' + value));
  }
  let prefix = '';
  if (d.body_length > 0) {
    if (isUtf8(d.body) && !/[\u0000-\u0008\u000b-\u001f]/.test(d.bodyText)) {
      parts.push('--data-binary', shellQuote(d.bodyText));
    } else {
      let esc = '';
      for (const c of d.body) esc += '\\' + 'x' + c.toString(16).padStart(2, '0');
      prefix = 'printf ' + shellQuote(esc) + ' | ';
      parts.push('--data-binary', '@-');
    }
  }
  let cmd = prefix + parts.join(' ');
  if (d.body.length < d.body_length) cmd = '# the view keeps ' + d.body.length + ' of ' + d.body_length + ' body bytes\n' + cmd;
  return cmd;
}

function matches(d, filter) {
  for (const term of filter.split(/\s+/).filter(Boolean)) {
    const lower = term.toLowerCase();
    if (lower.startsWith('method:')) {
      if (d.method !== term.slice(7)) return false;
    } else if (lower.startsWith('path:')) {
      if (!d.target.startsWith(term.slice(5))) return false;
    } else if (lower.startsWith('header:')) {
      const wanted = term.slice(7), eq = wanted.indexOf('=');
      const name = (eq < 0 ? wanted : wanted.slice(0, eq)).toLowerCase();
      const value = eq < 0 ? null : wanted.slice(eq + 1);
      if (!d.headers.some(([n, v]) => n.toLowerCase() === name && (value === null || v === value))) return false;
    } else {
      const hay = (d.method + ' ' + d.target + ' ' + d.headers.map(h => h.join(': ')).join('\n')).toLowerCase();
      if (!hay.includes(lower)) return false;
    }
  }
  return true;
}

function section(title, body) {
  const s = el('section', 'part');
  s.append(el('h3', null, title), body);
  return s;
}

function details(d) {
  const box = el('div', 'details');
  box.append(section('Request line', el('pre', 'line', printable(d.method + ' ' + d.target + ' ' + d.version))));
  const table = el('table', 'headers');
  for (const [name, value] of d.headers) {
    const tr = el('tr');
    tr.append(el('th', null, printable(name)), el('td', null, printable(value)));
    table.append(tr);
  }
  box.append(section('Headers (' + d.headers.length + ')', table));
  const kept = d.body.length < d.body_length ? ' (the view keeps ' + d.body.length + ' of ' + d.body_length + ' bytes)' : '';
  if (d.body_length > 0) {
    let shown = d.bodyText.slice(0, TEXT_SHOWN);
    const more = d.bodyText.length > TEXT_SHOWN ? '\n… ' + (d.bodyText.length - TEXT_SHOWN) + ' more characters' : '';
    box.append(section('Body as text' + kept, el('pre', 'body text', printable(shown) + more)));
    if (d.body.length <= JSON_PARSED && d.body.length === d.body_length) {
      try {
        const pretty = JSON.stringify(JSON.parse(d.bodyText), null, 2);
        box.append(section('Body as JSON', el('pre', 'body json', printable(pretty))));
      } catch (e) { /* not JSON */ }
    }
    if (!isUtf8(d.body)) {
      const moreHex = d.body.length > HEX_SHOWN ? '\n… ' + (d.body.length - HEX_SHOWN) + ' more bytes' : '';
      box.append(section('Body as hex', el('pre', 'body hex', hexView(d.body.subarray(0, HEX_SHOWN)) + moreHex)));
    }
  }
  const bodyShown = d.body.subarray(0, TEXT_SHOWN);
  const restNote = d.body_length > bodyShown.length ? '\n… ' + (d.body_length - bodyShown.length) + ' more body bytes' : '';
  box.append(section('Exact dump (head, then body' + (d.chunked ? ' without its chunk framing' : '') + ')',
    el('pre', 'dump', visible(d.headRaw) + visible(bodyShown) + restNote)));
  const curl = el('pre', 'curl', curlCommand(d));
  const copy = el('button', 'copy', 'Copy as curl');
  copy.type = 'button';
  copy.addEventListener('click', () => {
    navigator.clipboard.writeText(curl.textContent).then(() => { copy.textContent = 'Copied'; },
      () => { window.getSelection().selectAllChildren(curl); copy.textContent = 'Press Ctrl+C'; });
  });
  const curlBox = el('div');
  curlBox.append(copy, curl);
  box.append(section('Copy as curl', curlBox));
  return box;
}

function entryItem(d) {
  const li = el('li', 'entry');
  li.dataset.seq = String(d.seq);
  const row = el('div', 'row');
  const pick = el('input', 'pick');
  pick.type = 'checkbox';
  pick.title = 'select for download';
  pick.addEventListener('change', () => { if (pick.checked) state.selected.add(d.seq); else state.selected.delete(d.seq); });
  const preview = d.bodyText.slice(0, LIST_PREVIEW) + (d.bodyText.length > LIST_PREVIEW || d.body.length < d.body_length ? '…' : '');
  row.append(pick,
    el('span', 'seq', '#' + d.seq),
    el('span', 'method', printable(d.method)),
    el('span', 'target', printable(d.target)),
    el('span', 'host', printable(d.host || '-')),
    el('span', 'size', d.body_length + ' B' + (d.chunked ? ' chunked' : '')),
    el('span', 'preview', printable(preview)));
  let open = null;
  row.addEventListener('click', ev => {
    if (ev.target === pick) return;
    if (open) { open.remove(); open = null; return; }
    open = details(d);
    li.append(open);
  });
  li.append(row);
  return li;
}

function applyFilter() {
  const f = document.getElementById('filter').value;
  let shown = 0;
  for (const li of document.getElementById('list').children) {
    if (!li.dataset.seq) continue;
    const ok = matches(state.entries.get(Number(li.dataset.seq)), f);
    li.hidden = !ok;
    if (ok) shown++;
  }
  document.getElementById('count').textContent = shown + ' of ' + state.entries.size + ' requests shown';
}

function add(d) {
  d.headRaw = bytesOf(d.head_raw);
  d.body = bytesOf(d.body_base64);
  d.bodyText = utf8.decode(d.body);
  state.entries.set(d.seq, d);
  const li = entryItem(d);
  const f = document.getElementById('filter').value;
  li.hidden = !matches(d, f);
  const list = document.getElementById('list');
  list.insertBefore(li, list.firstChild);
  while (list.children.length > LIST_KEPT) {
    const last = list.lastElementChild;
    state.entries.delete(Number(last.dataset.seq));
    state.selected.delete(Number(last.dataset.seq));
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
    for (const d of batch.requests) { add(d); state.after = d.seq; }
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
.host, .size { color: #555; }
.preview { color: #666; font-family: monospace; overflow: hidden; text-overflow: ellipsis; }
.details { padding: 0 0 12px 24px; }
.part h3 { font-size: 13px; margin: 10px 0 4px; color: #333; }
pre { background: #fff; border: 1px solid #ddd; padding: 6px; margin: 0; max-height: 24em; overflow: auto; white-space: pre-wrap; word-break: break-all; }
table.headers { border-collapse: collapse; font-family: monospace; }
table.headers th { text-align: left; padding: 1px 12px 1px 0; vertical-align: top; }
table.headers td { word-break: break-all; }
.copy { margin-bottom: 4px; }
)CSS";

} // namespace dumps

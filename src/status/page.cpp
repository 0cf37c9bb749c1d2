/*
 * Holds the status page as one constant HTML document with its style and script inline. On load
 * and then every 3 seconds the script fetches status.json, relative to the page's own address, and
 * render fills the elements by id and rebuilds both tables. No figures are written into the page
 * here: they come from the JSON that StatusJson builds, so a key renamed there must be renamed in
 * the script too. A failed fetch or parse is reported in the reasons line, while older values stay
 * in place until a later round succeeds.
 */
#include "status/report.h"

namespace status {

// The string is a function-local static: built once, on the first call, even if several threads
// arrive together. The reference stays valid until static destruction at exit.
const std::string& StatusPage() {
  // The literal ends only at the closing html delimiter, so quotes need no escapes, but a comment
  // placed inside would be sent to the browser. In the script, state() returns markup for
  // innerHTML and is given fixed words only; names, ids and field values go through el(), which
  // sets textContent. Keep that split when adding columns.
  static const std::string page = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>OPC DA driver status</title>
<style>
body{font-family:sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.4em}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left;vertical-align:top}
th{background:#f0f0f0}.ok{color:#070;font-weight:bold}.bad{color:#b00;font-weight:bold}
.muted{color:#777}code{font-size:.95em}
</style></head><body>
<h1>OPC DA driver <span id="health" class="muted">loading</span></h1>
<p id="reasons" class="bad"></p>
<p>Driver: <span id="started"></span> &middot; Broker: <span id="broker"></span> &middot;
Platform link: <span id="link"></span> &middot; Published: <span id="published"></span></p>
<h2>OPC DA servers</h2>
<table><thead><tr><th>Connection</th><th>State</th></tr></thead><tbody id="clients"></tbody></table>
<h2>Devices</h2>
<table><thead><tr><th>Table</th><th>Device</th><th>Interval</th><th>Last published</th><th>Messages</th><th>Fields</th></tr></thead>
<tbody id="devices"></tbody></table>
<p class="muted">Updated <span id="updated">never</span>; refreshes every 3 s.</p>
<script>
function el(tag, text, cls){const e=document.createElement(tag);if(text!==undefined)e.textContent=text;if(cls)e.className=cls;return e;}
function state(ok, yes, no){return '<span class="'+(ok?'ok':'bad')+'">'+(ok?yes:no)+'</span>';}
function render(s){
  document.getElementById('health').outerHTML='<span id="health" class="'+(s.health.ok?'ok':'bad')+'">'+(s.health.ok?'healthy':'unhealthy')+'</span>';
  document.getElementById('reasons').textContent=s.health.reasons.join('; ');
  document.getElementById('started').innerHTML=state(s.started,'started','not started');
  let b=state(s.broker.connected,'connected',s.broker.known?'disconnected':'unknown');
  if(s.broker.sent!==undefined)b+=' (sent '+s.broker.sent+', buffered '+s.broker.buffered+', dropped '+s.broker.dropped+')';
  if(s.broker.outbox)b+='; outbox '+s.broker.outbox.messages+' messages ('+s.broker.outbox.diskMessages+' on disk), oldest '+s.broker.outbox.oldestAgeSeconds.toFixed(1)+' s, awaiting confirmation '+s.broker.outbox.pending;
  document.getElementById('broker').innerHTML=b;
  document.getElementById('link').innerHTML=state(s.link.up,'up','down')+' (restarts '+s.link.restarts+')';
  document.getElementById('published').textContent=s.published.points+' messages, '+s.published.fields+' fields, '+s.published.errors+' errors';
  const cb=document.getElementById('clients');cb.replaceChildren();
  for(const c of s.clients){const tr=el('tr');tr.append(el('td',c.key));const td=el('td');td.innerHTML=state(c.connected,'connected','disconnected');tr.append(td);cb.append(tr);}
  const db=document.getElementById('devices');db.replaceChildren();
  for(const d of s.devices){
    const tr=el('tr');tr.append(el('td',d.table),el('td',d.id),el('td',d.intervalMs?(d.intervalMs/1000)+' s':'-'));
    tr.append(el('td',d.lastUnixMs?new Date(d.lastUnixMs).toLocaleString():'never',d.stale?'bad':''));
    tr.append(el('td',String(d.points)));
    const f=el('td');const names=Object.keys(d.fields).sort();
    if(!names.length)f.textContent='-';
    for(const k of names){const line=el('div');line.append(el('code',k+' = '+JSON.stringify(d.fields[k])));f.append(line);}
    tr.append(f);db.append(tr);
  }
  document.getElementById('updated').textContent=new Date().toLocaleString();
}
function load(){fetch('status.json',{cache:'no-store'}).then(r=>r.json()).then(render).catch(e=>{document.getElementById('reasons').textContent='status unavailable: '+e;});}
load();setInterval(load,3000);
</script></body></html>
)html";
  return page;
}

}  // namespace status

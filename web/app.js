// Larkspan's page: draws itself from the program's state snapshot and posts the user's actions.
// Everything that comes from the program, a peer or a file name is written as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);

const TOKEN = document.querySelector('meta[name="lk-token"]').content;
let T = {};          // locale table of `lang`
let S = null;        // last state snapshot
let lang = '';
let lastQr = '';
let lastLogSeq = -1;
let busy = false;

let wantedLang = '';  // the table being fetched, so a late answer for an older choice is dropped
let hostsDrawn = '';  // what the host list shows, so polling does not rebuild it under the pointer
let toastTimer = 0;
let stopped = false;  // after quitting nothing may touch the page any more

// ---- helpers ---------------------------------------------------------------------------------

function show(el, on) {
  el.classList.toggle('hidden', !on);
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function has(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string';
}

// The text of a key with its {placeholders} filled; the key itself when the table has no text.
function t(key, vars) {
  let s = has(T, key) && T[key] !== '' ? T[key] : key;
  if (vars) {
    for (const k of Object.keys(vars)) {
      const v = String(vars[k]);
      // A function replacement keeps "$&" and friends in peer texts literal.
      s = s.replace('{' + k + '}', () => v);
    }
  }
  return s;
}

async function api(path, body, raw) {
  const opts = { method: 'GET', headers: { 'X-Larkspan-Token': TOKEN }, cache: 'no-store' };
  if (body !== undefined) {
    opts.method = 'POST';
    if (raw) {
      opts.body = body;
    } else {
      opts.body = JSON.stringify(body);
      opts.headers['Content-Type'] = 'application/json';
    }
  }
  const res = await fetch(path, opts);
  let data = {};
  try {
    data = await res.json();
  } catch {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    const err = new Error(data.error || res.statusText);
    err.code = data.code || 'err.unknown';
    throw err;
  }
  return data;
}

function errText(err) {
  return err && err.code && has(T, err.code) ? t(err.code) : t('err.unknown');
}

function toast(message) {
  const box = $('toast');
  box.textContent = message;
  show(box, true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => show(box, false), 2600);
}

function result(ok, text) {
  const line = $('result');
  line.textContent = text;
  line.className = 'result ' + (ok ? 'ok' : 'err');
}

// ---- language --------------------------------------------------------------------------------

async function loadLang(code) {
  if (code === lang) return;
  wantedLang = code;
  const table = await api('/api/i18n?lang=' + encodeURIComponent(code));
  if (wantedLang !== code) return;
  T = table;
  lang = code;
  document.documentElement.lang = code;
  for (const e of document.querySelectorAll('[data-i18n]')) e.textContent = t(e.dataset.i18n);
  for (const e of document.querySelectorAll('[data-i18n-ph]')) e.placeholder = t(e.dataset.i18nPh);
  lastLogSeq = -1;
  hostsDrawn = '';
}

function fillLangs(select) {
  if (select.options.length === 0) {
    for (const l of S.langs || []) {
      const o = el('option', '', l.name);
      o.value = l.code;
      select.append(o);
    }
  }
  select.value = S.lang;
}

async function chooseLang(code) {
  try {
    S = await api('/api/settings', { lang: code });
    await render();
  } catch {
    // the next refresh puts the selector back
  }
}

// ---- names -----------------------------------------------------------------------------------

function hostName(id) {
  if (!id || !S) return '';
  if (id === S.peerId) return 'Larkspan';
  const h = (S.hosts || []).find((x) => x.id === id);
  if (h) return h.name;
  return '…' + id.slice(-6);
}

function plainLine(line) {
  if (!line.key || !has(T, line.key)) return line.text;
  const vars = Object.assign(Object.create(null), line.vars);
  if ('peer' in vars) vars.name = hostName(vars.peer);
  return t(line.key, vars);
}

// ---- drawing ---------------------------------------------------------------------------------

async function render() {
  if (!S || stopped) return;
  await loadLang(S.lang);
  if (stopped) return;
  fillLangs($('langTop'));
  fillLangs($('langSet'));

  $('androidLink').href = S.androidUrl;
  $('androidLink2').href = S.androidUrl;
  $('ver').textContent = 'Larkspan ' + S.version;
  $('setVer').textContent = S.version;
  for (const b of document.querySelectorAll('[data-setrole]')) {
    b.classList.toggle('on', b.dataset.setrole === S.role);
  }

  const role = S.role || '';
  show($('welcome'), role === '');
  show($('host'), role === 'host');
  show($('remote'), role === 'remote');
  show($('logCard'), role !== '');
  show($('tech'), role !== '');
  const badge = $('roleBadge');
  show(badge, role !== '');
  badge.textContent = role ? t('role.' + role) : '';

  if (role === 'host') renderHost();
  if (role === 'remote') renderRemote();
  renderLog();
  renderTech();
}

function renderHost() {
  const status = $('hostStatus');
  status.textContent = t(S.running ? 'host.running' : 'host.stopped');
  status.classList.toggle('on', !!S.running);

  const btn = $('btnHost');
  btn.textContent = t(S.running ? 'host.stop' : 'host.start');
  btn.className = 'btn wide ' + (S.running ? 'stop' : 'primary');

  const qrOn = !!S.running && !!S.pairUri;
  show($('qrWrap'), qrOn);
  show($('qrOff'), !qrOn);
  if (qrOn && S.pairUri !== lastQr) {
    $('qr').src = '/api/host/qr.png?t=' + encodeURIComponent(TOKEN) + '&v=' + Date.now();
    lastQr = S.pairUri;
  }
  $('recvDir').textContent = S.recvDir;
}

function renderRemote() {
  const hosts = S.hosts || [];
  const selected = hosts.find((h) => h.id === S.selected);

  const drawn = JSON.stringify([lang, S.selected, hosts.map((h) => [h.id, h.name])]);
  if (drawn !== hostsDrawn) {
    hostsDrawn = drawn;
    const list = $('hosts');
    list.replaceChildren();
    for (const h of hosts) {
      const isSel = selected !== undefined && h.id === selected.id;
      const item = el('li', isSel ? 'sel' : '');
      const meta = el('div', 'meta');
      meta.append(el('b', '', h.name), el('div', 'muted small', t('remote.deviceid', { id: h.id.slice(-6) })));

      const pick = el('button', 'btn', t(isSel ? 'remote.selected' : 'remote.select'));
      pick.type = 'button';
      pick.disabled = isSel;
      pick.addEventListener('click', () => hostAction('/api/hosts/select', h.id));

      const drop = el('button', 'btn danger', t('remote.remove'));
      drop.type = 'button';
      drop.addEventListener('click', () => {
        if (confirm(t('remote.removeConfirm'))) hostAction('/api/hosts/remove', h.id);
      });
      item.append(meta, pick, drop);
      list.append(item);
    }
  }
  show($('noHosts'), hosts.length === 0);

  $('sendTitle').textContent = selected ? t('remote.send', { name: selected.name }) : t('remote.sendMsg');
  show($('sendHint'), !selected);
  const off = !selected || busy;
  for (const form of [$('msgForm'), $('fileForm')]) {
    for (const c of form.querySelectorAll('input, button')) c.disabled = off;
  }
}

function renderLog() {
  const log = S.log || [];
  const newest = log.length ? log[log.length - 1].seq : 0;
  if (newest === lastLogSeq) return;
  lastLogSeq = newest;
  fillLog($('log'), false);
  fillLog($('techLog'), true);
}

function fillLog(box, technical) {
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 20;
  const log = S.log || [];
  const lines = [];
  if (log.length === 0) lines.push(el('div', 'muted', t('log.empty')));
  for (const line of log) {
    if (!technical && line.key === 'ev.connected') continue;
    const row = el('div', 'k-' + line.kind);
    row.append(el('span', 't', line.time), document.createTextNode(technical ? line.text : plainLine(line)));
    lines.push(row);
  }
  box.replaceChildren(...lines);
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function renderTech() {
  for (const e of document.querySelectorAll('.hostOnly')) show(e, S.role === 'host');
  $('techId').textContent = S.peerId;
  $('techPort').textContent = S.port + ' (TCP + QUIC)';
  const addrs = $('techAddrs');
  const items = (S.addrs || []).map((a) => el('li', '', a));
  if (S.running && items.length === 0) items.push(el('li', 'muted', t('host.noaddrs')));
  addrs.replaceChildren(...items);
  $('techPair').textContent = S.pairUri || '–';
  $('techData').textContent = S.dataDir;
}

async function refresh() {
  if (stopped) return;
  try {
    S = await api('/api/state');
    await render();
  } catch (err) {
    if (stopped) return;
    console.warn('refresh:', err);
    toast(t('err.offline'));
  }
}

// ---- actions ---------------------------------------------------------------------------------

async function chooseRole(role, fromDialog) {
  try {
    S = await api('/api/settings', { role });
    if (fromDialog) lastQr = '';
    await render();
  } catch {
    // the next refresh shows the program's view of things
  }
}

async function hostAction(path, id) {
  try {
    S = await api(path, { id });
    await render();
  } catch {
    // the next refresh shows the program's view of things
  }
}

async function toggleSharing() {
  try {
    S = await api(S.running ? '/api/host/stop' : '/api/host/start', {});
    lastQr = '';
    await render();
  } catch (err) {
    toast(errText(err));
    refresh();
  }
}

async function copyLink() {
  const link = S ? S.pairUri : '';
  try {
    await navigator.clipboard.writeText(link);
  } catch {
    const area = el('textarea');
    area.value = link;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    try {
      document.execCommand('copy');
    } catch {
      // nothing more to try
    }
    area.remove();
  }
  toast(t('pair.copied'));
}

async function browseDir() {
  try {
    S = await api('/api/recv/browse', {});
    await render();
  } catch {
    // the next refresh shows the program's view of things
  }
}

async function openDir() {
  try {
    await api('/api/recv/open', {});
  } catch {
    // nothing to show: the folder simply did not open
  }
}

async function pairSubmit(ev) {
  ev.preventDefault();
  try {
    S = await api('/api/pair', { link: $('pairLink').value, name: $('pairName').value });
    const h = (S.hosts || []).find((x) => x.id === S.selected);
    toast(t('remote.paired', { name: h ? h.name : '' }));
    $('pairLink').value = '';
    $('pairName').value = '';
    await render();
  } catch (err) {
    toast(errText(err));
  }
}

async function msgSubmit(ev) {
  ev.preventDefault();
  const text = $('msgText').value.trim();
  if (!text) return;
  busy = true;
  renderRemote();
  result(true, t('remote.sending'));
  try {
    await api('/api/send/message', { id: S.selected, text });
    result(true, t('remote.ok'));
    $('msgText').value = '';
  } catch (err) {
    result(false, errText(err));
  }
  busy = false;
  refresh();
}

function fileSubmit(ev) {
  ev.preventDefault();
  const file = $('fileInput').files[0];
  if (!file) return;
  const form = new FormData();
  form.append('id', S.selected);
  form.append('file', file, file.name);

  busy = true;
  renderRemote();
  const prog = $('prog');
  prog.value = 0;
  show(prog, true);

  const xhr = new XMLHttpRequest();
  xhr.open('POST', '/api/send/file');
  xhr.setRequestHeader('X-Larkspan-Token', TOKEN);
  xhr.upload.onprogress = (e) => {
    if (!e.lengthComputable || e.total === 0) return;
    const pct = Math.round((e.loaded / e.total) * 100);
    prog.value = pct;
    result(true, pct < 100 ? t('remote.uploading', { pct }) : t('remote.sending'));
  };
  xhr.onload = () => {
    if (xhr.status === 200) {
      result(true, t('remote.ok'));
      $('fileInput').value = '';
    } else {
      let code = '';
      try {
        code = JSON.parse(xhr.responseText).code || '';
      } catch {
        code = '';
      }
      result(false, t(code && has(T, code) ? code : 'err.unknown'));
    }
    busy = false;
    show(prog, false);
    refresh();
  };
  xhr.onerror = xhr.onabort = xhr.ontimeout = () => {
    result(false, t('err.offline'));
    busy = false;
    show(prog, false);
    if (S) renderRemote();
  };
  xhr.send(form);
}

async function quitProgram() {
  if (!confirm(t('settings.quitConfirm'))) return;
  try {
    await api('/api/quit', {});
  } catch {
    // it is going away either way
  }
  stopped = true;
  clearInterval(window.poll);
  clearTimeout(toastTimer);
  const card = el('div', 'card center quit');
  card.append(el('h1', '', 'Larkspan'), el('p', '', t('quit.done')));
  document.body.replaceChildren(card);
}

function openSettings() {
  const dlg = $('settings');
  if (!dlg.open) dlg.showModal();
}

// ---- start -----------------------------------------------------------------------------------

function wire() {
  for (const b of document.querySelectorAll('#welcome [data-role]')) {
    b.addEventListener('click', () => chooseRole(b.dataset.role, false));
  }
  for (const b of document.querySelectorAll('[data-setrole]')) {
    b.addEventListener('click', () => chooseRole(b.dataset.setrole, true));
  }
  for (const id of ['langTop', 'langSet']) {
    $(id).addEventListener('change', (e) => chooseLang(e.target.value));
  }
  $('btnSettings').addEventListener('click', openSettings);
  $('btnQuit').addEventListener('click', quitProgram);
  $('btnHost').addEventListener('click', toggleSharing);
  $('btnCopy').addEventListener('click', copyLink);
  $('btnBrowse').addEventListener('click', browseDir);
  $('btnOpenDir').addEventListener('click', openDir);
  $('pairForm').addEventListener('submit', pairSubmit);
  $('msgForm').addEventListener('submit', msgSubmit);
  $('fileForm').addEventListener('submit', fileSubmit);
  // A closed details box lays nothing out, so its log could not keep to the bottom meanwhile.
  $('tech').addEventListener('toggle', () => {
    const box = $('techLog');
    if ($('tech').open) box.scrollTop = box.scrollHeight;
  });
}

async function start() {
  wire();
  await refresh();
  if (location.hash === '#settings') {
    openSettings();
  } else if (location.hash === '#tech') {
    $('tech').open = true;
    $('tech').scrollIntoView();
  }
  window.poll = setInterval(refresh, 1500);
}

start();

// SPDX-License-Identifier: MIT
#include "assets.h"

namespace kl80x::dashboard {

// Holds the browser side of the dashboard as text: a shell page, a login page, a stylesheet and a
// script. The shell has only the navigation, the search box and empty places; the script chooses a
// view from the path, fetches its JSON and fills `main`. The ids `main`, `status` and
// `search-serial` are looked up by the script, so rename them in both places. `defer` runs the
// script after the page is parsed, when those elements exist. Each raw string ends at its own
// delimiter, such as )html", which its text must therefore not contain.
const std::string_view kIndexHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KL80X line</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
<nav><a href="/">Line</a><a href="/orders">Orders</a></nav>
<form id="search" action="/search" method="get">
<input id="search-serial" name="serial" placeholder="Serial number" maxlength="128" autocomplete="off">
<button type="submit">Find</button>
</form>
</header>
<div id="status" class="status" hidden></div>
<main id="main"><p class="muted">Loading…</p></main>
</body>
</html>
)html";

// Plain HTML with no script, so logging in does not depend on the code that draws the other pages.
// The form posts the token in the request body, which keeps it out of the address bar and the
// browser history, unlike the search form, whose serial belongs in the URL. The path /login and
// the field name `token` are what the server receives, so a change to either must be made in its
// handler too. The password type hides the characters while they are typed.
const std::string_view kLoginPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>KL80X line: token needed</title>
<link rel="stylesheet" href="/style.css">
</head>
<body>
<main>
<h1 id="refused">A token is needed</h1>
<p>This dashboard serves other machines, so it asks for the token that it was started with.</p>
<form action="/login" method="post">
<input type="password" name="token" placeholder="Token" autocomplete="off">
<button type="submit">Open</button>
</form>
</main>
</body>
</html>
)html";

// Many class names here are put together by the script, so a search for the full name may not find
// their use: 'state-' plus the station's state gives state-running, state-idle or state-stopped,
// and resultClass picks result-verified or result-failed. A new state needs a rule here, or its
// badge has no colours. `.status` sets no display, because a display rule would override the
// `hidden` attribute with which the script hides the bar. Cards scroll sideways, so a wide table
// stays inside its grid column. The progress bar's width comes from the script as a percentage of
// the track.
const std::string_view kStyleCss = R"css(
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; color: #1d2329; background: #f3f5f7; }
header { display: flex; align-items: center; justify-content: space-between; gap: 1em;
  padding: .6em 1.2em; background: #1f3a4d; color: #fff; }
header nav a { color: #fff; margin-right: 1.2em; text-decoration: none; font-weight: 600; }
header input { padding: .3em .5em; width: 16em; }
main { padding: 1em 1.2em; }
h1 { font-size: 1.4em; margin: .2em 0 .6em; }
h2 { font-size: 1.1em; margin: 0 0 .4em; }
a { color: #17618f; }
.status { padding: .6em 1.2em; background: #b3261e; color: #fff; font-weight: 600; }
.muted { color: #68727c; }
.stations { display: grid; grid-template-columns: repeat(auto-fill, minmax(22em, 1fr)); gap: 1em; }
.card { overflow-x: auto; background: #fff; border-radius: 6px; padding: .8em 1em; box-shadow: 0 1px 3px #0002; }
.state { display: inline-block; padding: .05em .6em; border-radius: 1em; font-size: .85em;
  font-weight: 600; margin-left: .5em; }
.state-running { background: #d8f0dc; color: #1d6b2c; }
.state-idle { background: #fdf1c7; color: #7a5a00; }
.state-stopped { background: #e4e7ea; color: #4a545e; }
.counts { display: flex; gap: 1.2em; margin: .4em 0; }
.counts div { text-align: center; }
.counts .n { font-size: 1.5em; font-weight: 700; display: block; }
table { border-collapse: collapse; background: #fff; }
table.attempts { width: 100%; }
th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid #e1e5e9; vertical-align: top; }
th { font-size: .85em; color: #4a545e; }
.result-verified { color: #1d6b2c; font-weight: 600; }
.result-failed { color: #b3261e; font-weight: 600; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; margin-bottom: 1em; }
.figure { background: #fff; border-radius: 6px; padding: .6em 1em; min-width: 9em;
  box-shadow: 0 1px 3px #0002; }
.figure .n { font-size: 1.6em; font-weight: 700; display: block; }
.chart { background: #fff; border-radius: 6px; padding: .5em; box-shadow: 0 1px 3px #0002; }
td.error { max-width: 28em; overflow-wrap: anywhere; }
.fields { margin: 0; padding-left: 1.1em; font-size: .9em; }
section { margin-bottom: 1.2em; }
.progress-track { background: #e1e5e9; border-radius: 4px; height: .8em; max-width: 40em; }
.progress-bar { background: #2e8540; border-radius: 4px; height: 100%; }
code.sha { font-size: .85em; overflow-wrap: anywhere; }
)css";

// Only the line page uses the event stream; the others poll, and search, with an interval of 0,
// fetches once. poll sets its next timer after a fetch has ended, so slow answers never overlap.
// In live, events during a fetch only set `again`, so three of them cause one more fetch. A closed
// stream switches to polling for good, and `polling` keeps a second loop from starting. In the
// chart, bars scale to the largest count: with a maximum of 10, a count of 5 sits at y = 10 + 170
// * 0.5 = 95, and zero at 180.
const std::string_view kAppJs = R"js('use strict';
// Every value from the trail is shown through textContent or an attribute, never as markup.
(function () {
  const main = document.getElementById('main');
  const status = document.getElementById('status');
  const params = new URLSearchParams(location.search);
  const SVG = 'http://www.w3.org/2000/svg';

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v; else e.setAttribute(k, String(v));
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }
  function svg(tag, attrs, text) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function link(text, path, query) {
    const a = el('a', {}, text);
    a.href = path + (query ? '?' + new URLSearchParams(query).toString() : '');
    return a;
  }
  function duration(seconds) {
    if (seconds === null || seconds === undefined) return '';
    if (seconds < 60) return seconds + ' s';
    if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
    return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
  }
  function percent(x) { return x === null || x === undefined ? '–' : (100 * x).toFixed(1) + ' %'; }
  function resultClass(r) {
    return r === 'verified' || r.startsWith('verified (') ? 'result-verified' : (r === 'started' ? '' : 'result-failed');
  }
  function setStatus(text) {
    status.hidden = !text;
    status.textContent = text || '';
  }
  // What a page leaves out is null; replaceChildren would show it as the text "null".
  function replace(...nodes) { main.replaceChildren(...nodes.filter((n) => n !== null && n !== undefined)); }

  // Fetches `url` once and shows it, or says why it cannot.
  async function fetchOnce(url, render) {
    try {
      const response = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
      const body = await response.json().catch(() => null);
      if (response.ok && body) {
        setStatus('');
        render(body);
      } else if (body && body.database && body.database.ok === false) {
        setStatus('The database cannot be reached: ' + body.error + ' (trying again)');
      } else if (response.status === 401) {
        setStatus('A token is needed: open the login link that the dashboard printed.');
      } else {
        setStatus((body && body.error) || ('The dashboard answered ' + response.status));
      }
    } catch (e) {
      setStatus('The dashboard cannot be reached (trying again)');
    }
  }

  // Fetches `url` every `everyMs` (never more often than once a second), one request at a time.
  function poll(url, everyMs, render) {
    async function once() {
      await fetchOnce(url, render);
      if (everyMs) setTimeout(once, Math.max(1000, everyMs));
    }
    once();
  }

  // Fetches `url` whenever the server says the trail changed, and every `everyMs` for the times
  // that move on by themselves; polls once a second when the event stream cannot be had (turned
  // away, or no EventSource).
  function live(url, everyMs, render) {
    if (!window.EventSource) { poll(url, 1000, render); return; }
    let busy = false, again = false, polling = false;
    async function refresh() {
      if (busy) { again = true; return; }
      busy = true;
      do { again = false; await fetchOnce(url, render); } while (again);
      busy = false;
    }
    const source = new EventSource('/api/events');
    document.body.dataset.live = 'connecting';
    source.addEventListener('trail', () => { document.body.dataset.live = 'events'; refresh(); });
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) {
        if (!polling) { polling = true; document.body.dataset.live = 'polling'; poll(url, 1000, render); }
      } else {
        refresh();  // reconnecting by itself; meanwhile say whether the dashboard answers
      }
    };
    setInterval(() => { if (!polling) refresh(); }, everyMs);
  }

  function attemptsTable(attempts, withDetail) {
    const head = ['Serial', 'Station', 'Instance', 'Chip', 'Result', 'Started (UTC)',
      'Finished (UTC)', 'Order'];
    if (withDetail) head.push('Operator', 'Template', 'Version', 'Backup', 'Fields changed (before → read back)', 'Error');
    const table = el('table', { class: 'attempts' },
      el('thead', {}, el('tr', {}, ...head.map((h) => el('th', {}, h)))));
    const body = el('tbody');
    for (const a of attempts) {
      const cells = [
        el('td', { class: 'serial' }, link(a.serial, '/board', { serial: a.serial })),
        el('td', { class: 'station' }, a.station),
        el('td', { class: 'instance' }, a.instance),
        el('td', {}, a.chip),
        el('td', { class: 'result ' + resultClass(a.result) }, a.result),
        el('td', { class: 'started' }, a.started),
        el('td', {}, a.finished),
        el('td', {}, a.order)];
      if (withDetail) {
        const fields = el('ul', { class: 'fields' });
        for (const f of a.fields || []) fields.append(el('li', {}, f.field + ': ' + f.before + ' → ' + f.after));
        const templ = el('td', { class: 'template' }, a.template);
        if (a.templateSha256) templ.title = 'SHA-256 ' + a.templateSha256;
        cells.push(el('td', { class: 'operator' }, a.operator), templ,
          el('td', { class: 'version' }, a.programVersion),
          el('td', { class: 'backup' }, a.backup), el('td', {}, fields),
          el('td', { class: 'error' }, a.error));
      }
      body.append(el('tr', { class: 'attempt', 'data-id': a.id }, ...cells));
    }
    table.append(body);
    return table;
  }

  // The line's cards are narrow: serial, instance, result and the time of day only.
  function recentTable(attempts) {
    const table = el('table', { class: 'recent' },
      el('thead', {}, el('tr', {}, ...['Serial', 'Instance', 'Result', 'Time (UTC)'].map((h) => el('th', {}, h)))));
    const body = el('tbody');
    for (const a of attempts) {
      body.append(el('tr', { class: 'attempt', 'data-id': a.id },
        el('td', { class: 'serial' }, link(a.serial, '/board', { serial: a.serial })),
        el('td', { class: 'instance' }, a.instance),
        el('td', { class: 'result ' + resultClass(a.result) }, a.result),
        el('td', {}, (a.finished || a.started).slice(11, 19))));
    }
    table.append(body);
    return table;
  }

  function renderLine(line) {
    const cards = el('div', { class: 'stations' });
    for (const s of line.stations) {
      const state = el('span', { class: 'state state-' + s.state }, s.state +
        (s.state !== 'running' && s.idleSeconds !== null ? ' for ' + duration(s.idleSeconds) : ''));
      const counts = el('div', { class: 'counts' },
        el('div', {}, el('span', { class: 'n verified' }, s.verified), 'verified'),
        el('div', {}, el('span', { class: 'n failed' }, s.failed), 'failed'),
        el('div', {}, el('span', { class: 'n open' }, s.open), 'open'),
        el('div', {}, el('span', { class: 'n attempts' }, s.attempts), 'attempts'));
      const results = el('p', { class: 'muted results' },
        Object.entries(s.results).map(([r, n]) => n + ' ' + r).join(', '));
      const order = line.orders
        ? el('p', { class: 'order' }, 'Order: ',
          s.order ? el('span', { class: 'order-name' }, link(s.order, '/order', { name: s.order })) : '–',
          ' · Operator: ', el('span', { class: 'operator' }, s.operator || '–'))
        : null;
      cards.append(el('div', { class: 'card station', 'data-station': s.name },
        el('h2', {}, el('span', { class: 'name' }, s.name), state), order, counts, results,
        recentTable(s.recent)));
    }
    replace(el('h1', {}, 'The line'),
      line.stations.length ? cards : el('p', { class: 'muted' }, 'No station has programmed a board yet.'),
      el('p', { class: 'muted' }, 'As of ' + line.now + ' (UTC)'));
  }

  function chart(hours) {
    const width = 720, height = 220, left = 40, bottom = 40, top = 10;
    const box = svg('svg', { width, height, viewBox: '0 0 ' + width + ' ' + height, role: 'img',
      'aria-label': 'Verified and failed boards per hour' });
    const max = Math.max(1, ...hours.map((h) => Math.max(h.verified, h.failed)));
    const slot = Math.min(60, (width - left - 10) / Math.max(1, hours.length));
    const bar = Math.min(24, Math.max(2, slot / 2 - 2));
    const y = (n) => top + (height - top - bottom) * (1 - n / max);
    box.append(svg('line', { x1: left, y1: y(0), x2: width - 5, y2: y(0), stroke: '#8a949e' }));
    box.append(svg('text', { x: 4, y: y(max) + 4, 'font-size': 11, fill: '#4a545e' }, max));
    box.append(svg('text', { x: 4, y: y(0), 'font-size': 11, fill: '#4a545e' }, 0));
    hours.forEach((h, i) => {
      const x = left + i * slot + 2;
      const v = svg('rect', { class: 'bar-verified', x, y: y(h.verified), width: bar,
        height: y(0) - y(h.verified), fill: '#2e8540' });
      v.append(svg('title', {}, h.hour + ':00 ' + h.verified + ' verified'));
      const f = svg('rect', { class: 'bar-failed', x: x + bar + 1, y: y(h.failed), width: bar,
        height: y(0) - y(h.failed), fill: '#c62828' });
      f.append(svg('title', {}, h.hour + ':00 ' + h.failed + ' failed'));
      box.append(v, f);
      if (hours.length <= 24 || i % Math.ceil(hours.length / 24) === 0) {
        box.append(svg('text', { x, y: height - bottom + 14, 'font-size': 10, fill: '#4a545e' },
          h.hour.slice(11) + 'h'));
      }
    });
    box.append(svg('text', { x: left, y: height - 6, 'font-size': 11, fill: '#2e8540' }, '■ verified'));
    box.append(svg('text', { x: left + 90, y: height - 6, 'font-size': 11, fill: '#c62828' }, '■ failed'));
    return el('div', { class: 'chart' }, box);
  }

  function figure(name, value, label) {
    return el('div', { class: 'figure', 'data-figure': name }, el('span', { class: 'n' }, value), label);
  }

  function renderOrder(o) {
    const title = o.wholeTrail ? 'Every attempt' : 'Order ' + o.order;
    const note = o.wholeTrail
      ? el('p', { class: 'muted' }, 'The whole trail: every attempt, of every order and of none.')
      : null;
    const results = el('table', { class: 'results' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Result'), el('th', {}, 'Attempts'))));
    const rb = el('tbody');
    for (const [r, n] of Object.entries(o.results)) {
      rb.append(el('tr', { 'data-result': r }, el('td', { class: resultClass(r) }, r), el('td', { class: 'n' }, n)));
    }
    results.append(rb);
    let progress = null;
    if (o.count !== null && o.count !== undefined) {
      const bar = el('div', { class: 'progress-bar' });
      bar.style.width = Math.min(100, 100 * (o.progress || 0)).toFixed(1) + '%';
      progress = el('section', { class: 'progress' },
        el('p', {}, el('span', { class: 'progress-text' }, o.verifiedBoards + ' of ' + o.count), ' boards verified'),
        el('div', { class: 'progress-track' }, bar));
    }
    const recorded = o.created
      ? el('p', { class: 'muted' }, 'Begun ' + o.created + ' (UTC); template SHA-256 ',
        el('code', { class: 'sha' }, o.templateSha256 || '–'))
      : null;
    replace(el('h1', {}, title), note, progress, recorded,
      el('div', { class: 'figures' },
        figure('verified', o.verified, 'verified'),
        figure('failed', o.failed, 'failed'),
        figure('open', o.open, 'open'),
        figure('attempts', o.attempts, 'attempts'),
        figure('boards', o.boards, 'boards'),
        figure('first-pass-yield', percent(o.firstPassYield), 'first-pass yield'),
        figure('boards-per-hour', o.boardsPerHour === null ? '–' : o.boardsPerHour.toFixed(1), 'boards per hour')),
      el('section', {}, el('h2', {}, 'Results by kind'), results),
      el('section', {}, el('h2', {}, 'Verified and failed boards per hour (UTC)'), chart(o.hours)),
      el('p', { class: 'muted' }, 'From ' + (o.first || '–') + ' to ' + (o.last || '–') + ' (UTC)'));
  }

  function renderOrders(list) {
    if (!list.orders) {
      replace(el('h1', {}, 'Orders'),
        el('p', {}, 'The trail records no orders yet: ', link('every attempt', '/order'), ' is shown as one.'));
      return;
    }
    const table = el('table', {}, el('thead', {}, el('tr', {}, ...['Order', 'Verified', 'Count', 'Attempts', 'First', 'Last'].map((h) => el('th', {}, h)))));
    const body = el('tbody');
    for (const o of list.list) {
      // Attempts of no order are listed as such; the whole trail's page holds them.
      const name = o.name ? link(o.name, '/order', { name: o.name }) : el('span', { class: 'muted' }, '(no order)');
      body.append(el('tr', { class: 'order', 'data-order': o.name }, el('td', { class: 'name' }, name),
        el('td', { class: 'verified' }, o.verified), el('td', { class: 'count' }, o.count === null ? '–' : o.count),
        el('td', {}, o.attempts), el('td', {}, o.first), el('td', {}, o.last)));
    }
    table.append(body);
    replace(el('h1', {}, 'Orders'), table);
  }

  function renderBoard(b, what) {
    const nodes = [el('h1', {}, 'Board ' + what)];
    if (!b.attempts.length) nodes.push(el('p', { class: 'muted', id: 'none' }, 'The trail holds no attempt for it.'));
    else nodes.push(attemptsTable(b.attempts, true));
    const pages = el('p', {});
    if (b.page > 0) pages.append(link('Earlier page', '/board', Object.assign(Object.fromEntries(params), { page: b.page - 1 })), ' ');
    if (b.more) pages.append(link('Next page', '/board', Object.assign(Object.fromEntries(params), { page: b.page + 1 })));
    nodes.push(pages);
    replace(...nodes);
  }

  function renderSearch(s) {
    const nodes = [el('h1', {}, 'Serials starting with ' + s.prefix)];
    if (!s.attempts.length) nodes.push(el('p', { class: 'muted' }, 'None.'));
    else nodes.push(attemptsTable(s.attempts, false));
    replace(...nodes);
  }

  const query = (names) => {
    const q = new URLSearchParams();
    for (const n of names) if (params.has(n)) q.set(n, params.get(n));
    return q.toString();
  };
  document.getElementById('search-serial').value = params.get('serial') || '';
  switch (location.pathname) {
    case '/': live('/api/line', 5000, renderLine); break;
    case '/orders': poll('/api/orders', 5000, renderOrders); break;
    case '/order': poll('/api/order?' + query(['name']), 2000, renderOrder); break;
    case '/board': {
      const what = params.has('serial') ? params.get('serial') : 'instance ' + params.get('instance');
      poll('/api/board?' + query(['serial', 'instance', 'station', 'page']), 2000, (b) => renderBoard(b, what));
      break;
    }
    case '/search': poll('/api/search?' + query(['serial']), 0, renderSearch); break;
    default: replace(el('p', {}, 'No such page.'));
  }
})();
)js";

}  // namespace kl80x::dashboard

// SPDX-License-Identifier: MIT
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('run-data').textContent);
  var events = data.events, count = events.length, at = count, timer = null;
  var later = [];
  for (var r = 0; r <= count; r++) later.push([]);
  data.later.forEach(function (item) {
    var element = document.getElementById(item[1]);
    if (element) later[item[0]].push(element);
  });
  // The output pane holds exactly what was written up to the moment shown.
  var pane = document.getElementById('out');
  var pieces = data.out.map(function (write) {
    var piece = document.createElement('span');
    piece.textContent = write[1];
    if (write[0] !== 1) { piece.className = 'fd'; piece.setAttribute('data-fd', String(write[0])); }
    if (write[2]) {
      // The bytes of the write that the page leaves out, counted.
      var more = document.createElement('span');
      more.className = 'more';
      more.setAttribute('data-more', String(write[2]));
      piece.appendChild(more);
    }
    return piece;
  });
  pane.textContent = '';
  pieces.forEach(function (piece) { pane.appendChild(piece); });
  var scrub = document.getElementById('scrub'), now = document.getElementById('now');
  var clip = document.getElementById('upto-rect'), line = document.getElementById('now-line');
  var play = document.getElementById('play'), pause = document.getElementById('pause');
  function moment(k, on) {
    later[k].forEach(function (element) { element.classList.toggle('later', !on); });
    var piece = events[k - 1][2];
    if (piece >= 0) {
      if (on) pane.appendChild(pieces[piece]); else pane.removeChild(pieces[piece]);
    }
  }
  function x(us) { return data.x0 + data.width * us / Math.max(1, data.end); }
  function show(k) {
    k = Math.max(0, Math.min(count, k));
    while (at < k) moment(++at, true);
    while (at > k) moment(at--, false);
    var us = k > 0 ? events[k - 1][0] : 0, where = x(us);
    // A run that made no process has no lanes to clip.
    if (clip) clip.setAttribute('width', String(k === count ? where + 1e6 : where + 0.5));
    if (line) {
      line.setAttribute('x1', String(where)); line.setAttribute('x2', String(where));
      line.classList.toggle('later', k === count);
    }
    controls();
    scrub.value = String(k);
    scrub.setAttribute('aria-valuetext', k === 0 ? 'the start' : 'event ' + k + ' of ' + count);
    now.textContent = k === 0 ? 'Start: the first process, before any event (0 of ' + count + ')'
      : 'Event ' + k + ' of ' + count + ', at ' + (us / 1000).toFixed(3) + ' ms: ' + events[k - 1][3];
  }
  // Play is pressed while the run plays, and Pause while it is paused on
  // the way; at the end nothing plays or is paused: Play offers to play it
  // again, and Pause cannot be pressed.
  function controls() {
    var playing = timer !== null, ended = !playing && at >= count;
    play.setAttribute('aria-pressed', String(playing));
    play.textContent = ended ? '\u25B6 Play again' : '\u25B6 Play';
    pause.setAttribute('aria-pressed', String(!playing && !ended));
    if (ended && document.activeElement === pause) play.focus();
    pause.disabled = ended;
  }
  function stop() {
    if (timer !== null) { clearInterval(timer); timer = null; }
    controls();
  }
  function start() {
    if (timer !== null) return;
    if (at >= count) show(0);
    var per = Math.max(1, Math.ceil(count / 400));
    timer = setInterval(function () { show(at + per); if (at >= count) stop(); }, 40);
    controls();
  }
  scrub.max = String(count);
  scrub.addEventListener('input', function () { stop(); show(Number(scrub.value)); });
  play.addEventListener('click', start);
  pause.addEventListener('click', stop);
  document.getElementById('back').addEventListener('click', function () { stop(); show(at - 1); });
  document.getElementById('forward').addEventListener('click', function () { stop(); show(at + 1); });
  document.addEventListener('keydown', function (event) {
    if (event.target === scrub || event.altKey || event.ctrlKey || event.metaKey) return;
    var to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: count }[event.key];
    if (to === undefined) { if (event.key === 'Escape') hide(); return; }
    event.preventDefault(); stop(); show(to);
  });
  // A mark's title, shown beside it on hover and on keyboard focus; and a
  // process's, which names the call that made it, where the run found it.
  var tip = document.getElementById('tip');
  function mark(target) { return target && target.closest ? target.closest('.mark, .node[tabindex]') : null; }
  function tell(target) {
    var title = target.querySelector('title');
    if (!title) return;
    tip.textContent = title.textContent;
    tip.hidden = false;
    var box = target.getBoundingClientRect();
    tip.style.left = (box.left + window.scrollX) + 'px';
    tip.style.top = (box.bottom + window.scrollY + 6) + 'px';
  }
  function hide() { tip.hidden = true; }
  document.addEventListener('focusin', function (event) { var m = mark(event.target); if (m) tell(m); else hide(); });
  document.addEventListener('focusout', hide);
  document.addEventListener('mouseover', function (event) { var m = mark(event.target); if (m) tell(m); });
  document.addEventListener('mouseout', function (event) { if (mark(event.target)) hide(); });
  document.getElementById('controls').hidden = false;
  show(count);
  stop();
  // The tree opens on its root, which a wide run puts out of view.
  var root = document.getElementById('n0'), tree = root ? root.closest('.scroll') : null;
  if (tree) {
    var box = root.getBoundingClientRect(), frame = tree.getBoundingClientRect();
    tree.scrollLeft += box.left + box.width / 2 - (frame.left + tree.clientLeft + tree.clientWidth / 2);
  }
  performance.mark('fanout-view-ready');
  requestAnimationFrame(function () { performance.mark('fanout-view-drawn'); });
})();

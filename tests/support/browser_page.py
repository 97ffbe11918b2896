#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Opens a page of fanout-trace --format=html in headless Chromium, driven
through the DevTools protocol on a pipe (fds 3 and 4, NUL-separated JSON),
and prints what the page shows, one fact a line, for the C++ tests:

  node PID PASS TEXT_HEX TITLES_HEX
                                each process's node in the tree: the words
                                drawn, and its titles (said on hover)
  lane PID                      each process's lane
  edge FROM TO STYLE FIT CROSSED VIEW
                                a tree edge; STYLE solid|dashed, FIT ok|off
                                (whether its ends touch the two nodes),
                                CROSSED the boxes it passes through other
                                than its two ends (comma-separated, - for
                                none), VIEW in|out of the SVG's viewBox
  unseen TREE_ID                a box of the tree that lies partly outside
                                the SVG's viewBox
  clash WHAT ID                 a label drawn over what it must not: its
                                own box's edge (box) or a zombie band (band)
  notmade PID PASS              a failed fork's leaf
  root in|out                   whether the first process's box lies whole
                                in the view as the page opens (in its
                                scrolled pane and in the window)
  end PID MARK_X LABEL_X        a lane's end: the x of its end mark and the
                                left of the words of its status
  step K NODES LANES OUT_HEX    after Home and K presses of the right arrow:
                                the pids of the nodes and lanes shown
                                (comma-separated, - for none) and the output
                                pane's text
  injected VALUE                window.injected, which only a script of the
                                page's data could set (- where unset)
  foreign TAG...                elements that the page does not make
  scripts N                     script elements in the document
  button NAME BEFORE AFTER      the moment shown before and after the
                                button was pressed with the space bar
                                (back, forward; play: the first moment
                                it moved to; pause: Play's aria-pressed
                                before, then Play's and Pause's after)
  controls WHEN PLAY PAUSE PLAY_TEXT_HEX
                                the state of Play and Pause as the page
                                opens (WHEN open), at the end of the run,
                                and once Play has played to the end by
                                itself (played): each as
                                PRESSED,ENABLED,DRAWN, from its aria-pressed,
                                whether it can be pressed, and whether it is
                                drawn as pressed (unlike Step back, which
                                never is); and the words on Play
  noscript NODES LANES OUT_HEX  the same file with script turned off
  request URL                   each request beyond the file itself
  console TEXT                  each error on the console or the log

Usage: browser_page.py CHROMIUM PAGE check
       browser_page.py CHROMIUM PAGE screenshot OUT.png
       browser_page.py CHROMIUM PAGE measure STEPS
Every wait is bounded; the browser is closed, and killed if it will not go,
before the script ends.
"""
import base64
import json
import os
import select
import subprocess
import sys
import tempfile
import time

BOUND = 60.0  # seconds, for all that a page needs: start, load, probes


class Browser:
    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def pipes():
            # Out of the way first, so that neither lands on the other's fd.
            reading, writing = os.dup(to_browser_r) + 10, os.dup(from_browser_w) + 10
            os.dup2(to_browser_r, reading)
            os.dup2(from_browser_w, writing)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        # The page is a file of our own with every fetch forbidden; the
        # sandbox needs namespaces that containers and CI often refuse.
        args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
                "--disable-crash-reporter", "--disable-breakpad", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--window-size=1280,900", "about:blank"]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=pipes,
                                        pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.deadline = time.monotonic() + BOUND
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self):
        while b"\0" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise TimeoutError("the browser did not answer within %d s" % BOUND)
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive()
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method, session):
        for i, message in enumerate(self.events):
            if message.get("method") == method and message.get("sessionId") == session:
                del self.events[i]
                return message
        while True:
            message = self.receive()
            if message.get("method") == method and message.get("sessionId") == session:
                return message
            self.events.append(message)

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()
            self.process.wait(timeout=10)
        finally:
            os.close(self.to_browser)
            os.close(self.from_browser)


class Page:
    """One tab with the file loaded, scripts on or off."""

    def __init__(self, browser, path, scripts=True):
        self.browser = browser
        self.url = "file://" + os.path.abspath(path)
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime", "Log"):
            self.call(domain + ".enable")
        if not scripts:
            self.call("Emulation.setScriptExecutionDisabled", {"value": True})
        self.call("Page.navigate", {"url": self.url})
        browser.wait_for("Page.loadEventFired", self.session)

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("the probe failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def press(self, key, code):
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": key,
                                                 "windowsVirtualKeyCode": code})


# What the page shows, read from its DOM as drawn: computed styles say what
# is hidden, boxes say where each edge ends.
PROBE_DRAWN = r"""(() => {
  const shown = e => getComputedStyle(e).display !== 'none';
  // Every box of the tree, by what it stands for: a process's node or an
  // outside one by its pid, a failed fork's leaf by its owner's.
  const boxes = [...document.querySelectorAll('#tree .node, #tree .outside, #tree .notmade')].map(g => {
    const r = g.querySelector('rect');
    const name = g.classList.contains('notmade') ? 'notmade-of-' + g.dataset.pid : g.dataset.pid;
    return {g, pid: g.classList.contains('notmade') ? null : g.dataset.pid, name,
            x: +r.getAttribute('x'), y: +r.getAttribute('y'),
            w: +r.getAttribute('width'), h: +r.getAttribute('height')};
  });
  const touches = (pid, x, y) => boxes.some(b => b.pid === pid && x >= b.x - 1 && x <= b.x + b.w + 1 &&
                                                 y >= b.y - 1 && y <= b.y + b.h + 1);
  const ends = e => {
    if (e.tagName === 'line') return [+e.getAttribute('x1'), +e.getAttribute('y1'),
                                      +e.getAttribute('x2'), +e.getAttribute('y2')];
    const n = e.getAttribute('d').match(/-?[0-9.]+/g).map(Number);
    return [n[0], n[1], n[n.length - 2], n[n.length - 1]];
  };
  // The boxes other than its two ends that a point every 2 px along the
  // edge falls inside of; a point on a box's border does not count.
  const crossed = e => {
    const others = boxes.filter(b => b.pid !== e.dataset.from && b.pid !== e.dataset.to);
    const length = e.getTotalLength(), hit = new Set();
    for (let at = 0; at <= length; at += 2) {
      const p = e.getPointAtLength(Math.min(at, length));
      others.forEach(b => {
        if (p.x > b.x + 1 && p.x < b.x + b.w - 1 && p.y > b.y + 1 && p.y < b.y + b.h - 1) hit.add(b.name);
      });
    }
    return [...hit];
  };
  const tree = document.getElementById('tree');
  const view = tree ? (tree.viewBox.baseVal && tree.viewBox.baseVal.width > 0 ? tree.viewBox.baseVal
    : {x: 0, y: 0, width: tree.width.baseVal.value, height: tree.height.baseVal.value}) : null;
  const inView = e => {
    const b = e.getBBox();
    return b.x >= view.x - 0.5 && b.y >= view.y - 0.5 && b.x + b.width <= view.x + view.width + 0.5 &&
           b.y + b.height <= view.y + view.height + 0.5;
  };
  const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                            b.y < a.y + a.height;
  const clashes = [];
  boxes.forEach(b => b.g.querySelectorAll('text').forEach(t => {
    const r = t.getBBox();
    if (r.x < b.x + 1 || r.x + r.width > b.x + b.w - 1) clashes.push(['box', b.g.id]);
  }));
  document.querySelectorAll('#lanes .lane').forEach(lane => {
    const band = lane.querySelector('.zombie');
    lane.querySelectorAll('.end text').forEach(t => {
      if (band && overlap(t.getBBox(), band.getBBox())) clashes.push(['band', lane.id]);
    });
  });
  const inside = (r, left, top, right, bottom) => r.left >= left - 0.5 && r.top >= top - 0.5 &&
                                                  r.right <= right + 0.5 && r.bottom <= bottom + 0.5;
  const first = document.querySelector('#tree #n0 rect');
  let root = 'out';
  if (first) {
    const r = first.getBoundingClientRect(), pane = first.closest('.scroll').getBoundingClientRect();
    const frame = first.closest('.scroll');
    if (inside(r, pane.left + frame.clientLeft, pane.top + frame.clientTop, pane.left + frame.clientLeft +
               frame.clientWidth, pane.top + frame.clientTop + frame.clientHeight) &&
        inside(r, 0, 0, document.documentElement.clientWidth, document.documentElement.clientHeight)) root = 'in';
  }
  const endings = [...document.querySelectorAll('#lanes .lane')].flatMap(lane =>
    [...lane.querySelectorAll('.end')].map(end => [lane.dataset.pid, +end.querySelector('line').getAttribute('x1'),
                                                   end.querySelector('text').getBBox().x]));
  const words = g => [...g.querySelectorAll('text')].map(t =>
    [...t.childNodes].filter(c => c.nodeName !== 'title').map(c => c.textContent).join('')).join('');
  return {
    nodes: [...document.querySelectorAll('#tree .node')].filter(shown).map(g =>
      [g.dataset.pid, g.dataset.pass, words(g), [...g.querySelectorAll('title')].map(t => t.textContent).join('\n')]),
    lanes: [...document.querySelectorAll('#lanes .lane')].filter(shown).map(g => g.dataset.pid),
    edges: [...document.querySelectorAll('#tree .edge, #tree .printed')].filter(shown).map(e => {
      const [x1, y1, x2, y2] = ends(e);
      const dashed = getComputedStyle(e).strokeDasharray !== 'none';
      return [e.dataset.from, e.dataset.to, dashed ? 'dashed' : 'solid',
              touches(e.dataset.from, x1, y1) && touches(e.dataset.to, x2, y2) ? 'ok' : 'off',
              crossed(e).join(',') || '-', inView(e) ? 'in' : 'out'];
    }),
    unseen: boxes.filter(b => !inView(b.g)).map(b => b.g.id),
    clashes,
    root,
    ends: endings,
    notmade: [...document.querySelectorAll('#tree .notmade')].filter(shown).map(g =>
      [g.dataset.pid, g.dataset.pass]),
    out: document.getElementById('out').textContent,
  };
})()"""

# What the tip beside each process that takes the keyboard's focus says
# when it has the focus: the call that made it and its place.
PROBE_FOCUS = r"""(() => {
  const tip = document.getElementById('tip');
  const told = [...document.querySelectorAll('#tree .node[tabindex]')].map(g => {
    g.focus();
    return [g.dataset.pid, tip.hidden ? '' : tip.textContent];
  });
  if (document.activeElement) document.activeElement.blur();
  return told;
})()"""

# Only what a step changes: the processes shown and the output.
PROBE_STEP = r"""(() => {
  const shown = e => getComputedStyle(e).display !== 'none';
  return {
    nodes: [...document.querySelectorAll('#tree .node')].filter(shown).map(g => [g.dataset.pid]),
    lanes: [...document.querySelectorAll('#lanes .lane')].filter(shown).map(g => g.dataset.pid),
    out: document.getElementById('out').textContent,
  };
})()"""

PROBE_FOREIGN = r"""(() => {
  const ours = new Set(['html', 'head', 'meta', 'title', 'style', 'body', 'h1', 'h2', 'p', 'div', 'button',
    'input', 'output', 'pre', 'span', 'ul', 'li', 'script', 'svg', 'g', 'rect', 'line', 'path', 'circle',
    'text', 'defs', 'pattern', 'marker', 'clippath']);
  return {
    injected: window.injected === undefined ? '-' : String(window.injected),
    foreign: [...document.querySelectorAll('*')].map(e => e.tagName.toLowerCase()).filter(t => !ours.has(t)),
    scripts: document.scripts.length,
  };
})()"""


# Play and Pause as drawn: pressed or not, enabled or not, drawn pressed or
# not (beside Step back, which never is), and Play's words.
PROBE_CONTROLS = r"""(() => {
  const plain = getComputedStyle(document.getElementById('back')).backgroundColor;
  const state = b => [b.getAttribute('aria-pressed'), b.disabled ? 'disabled' : 'enabled',
                      getComputedStyle(b).backgroundColor === plain ? 'plain' : 'pressed'].join(',');
  const play = document.getElementById('play'), pause = document.getElementById('pause');
  return [state(play), state(pause), play.textContent];
})()"""


def hexed(text):
    return text.encode("utf-8").hex() or "-"


def listed(pids):
    return ",".join(pids) or "-"


def console_errors(browser):
    for message in browser.events:
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.exceptionThrown":
            yield params["exceptionDetails"].get("text", "exception")
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            yield " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            yield params["entry"].get("text", "")


def press_button(page, name):
    page.evaluate("document.getElementById('%s').focus()" % name)
    for kind in ("keyDown", "keyUp"):
        page.call("Input.dispatchKeyEvent", {"type": kind, "key": " ", "code": "Space", "text": " ",
                                             "windowsVirtualKeyCode": 32})


def buttons(page, count):
    """Each button, worked from the keyboard, from the end of the run."""
    value = "Number(document.getElementById('scrub').value)"
    for name in ("back", "forward"):
        before = page.evaluate(value)
        press_button(page, name)
        print("button", name, before, page.evaluate(value))
    if count == 0:
        return  # a run with no event: Play has nowhere to go
    # Play starts again from the start at the end; it has moved once the
    # moment is neither the end nor the start.
    before = page.evaluate(value)
    press_button(page, "play")
    moved = page.evaluate("""new Promise(done => {
      const scrub = document.getElementById('scrub');
      const look = () => {
        const at = Number(scrub.value);
        if (at !== %d && at !== 0) done(at); else requestAnimationFrame(look);
      };
      look();
    })""" % count)
    print("button play", before, moved)
    playing = page.evaluate("document.getElementById('play').getAttribute('aria-pressed')")
    press_button(page, "pause")
    # Pause says so on both buttons, the state a screen reader is told.
    print("button pause", playing, page.evaluate(
        "document.getElementById('play').getAttribute('aria-pressed') + ',' + "
        "document.getElementById('pause').getAttribute('aria-pressed')"))
    # Two events before the end, Play plays to the end and stops there by
    # itself: the end shown, and Play no longer pressed.
    page.press("End", 35)
    for _ in range(min(2, count)):
        page.press("ArrowLeft", 37)
    press_button(page, "play")
    page.evaluate("""new Promise(done => {
      const scrub = document.getElementById('scrub'), play = document.getElementById('play');
      const look = () => {
        if (Number(scrub.value) === %d && play.getAttribute('aria-pressed') === 'false') done();
        else requestAnimationFrame(look);
      };
      look();
    })""" % count)
    print_controls(page, "played")


def print_controls(page, when):
    play, pause, words = page.evaluate(PROBE_CONTROLS)
    print("controls", when, play, pause, hexed(words))


def check(browser, path):
    page = Page(browser, path)
    drawn = page.evaluate(PROBE_DRAWN)
    for pid, passed, text, titles in drawn["nodes"]:
        print("node", pid, passed, hexed(text), hexed(titles))
    for pid in drawn["lanes"]:
        print("lane", pid)
    for pid, tip in page.evaluate(PROBE_FOCUS):
        print("focus", pid, hexed(tip))
    for edge in drawn["edges"]:
        print("edge", *edge)
    for box in drawn["unseen"]:
        print("unseen", box)
    for what, box in drawn["clashes"]:
        print("clash", what, box)
    for pid, passed in drawn["notmade"]:
        print("notmade", pid, passed)
    print("root", drawn["root"])
    for pid, mark, label in drawn["ends"]:
        print("end", pid, mark, label)
    print_controls(page, "open")
    count = int(page.evaluate("document.getElementById('scrub').max"))
    page.press("Home", 36)
    for k in range(count + 1):
        if k > 0:
            page.press("ArrowRight", 39)
        drawn = page.evaluate(PROBE_STEP)
        print("step", k, listed([n[0] for n in drawn["nodes"]]), listed(drawn["lanes"]), hexed(drawn["out"]))
    buttons(page, count)
    found = page.evaluate(PROBE_FOREIGN)
    print("injected", found["injected"])
    print("foreign", *found["foreign"])
    print("scripts", found["scripts"])
    still = Page(browser, path, scripts=False)
    drawn = still.evaluate(PROBE_STEP)
    print("noscript", listed([n[0] for n in drawn["nodes"]]), listed(drawn["lanes"]), hexed(drawn["out"]))
    for message in browser.events:
        if message.get("method") == "Network.requestWillBeSent":
            url = message["params"]["request"]["url"]
            if url != page.url:
                print("request", url)
    for text in console_errors(browser):
        print("console", " ".join(text.split()))


def screenshot(browser, path, out):
    page = Page(browser, path)
    page.call("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 1000, "deviceScaleFactor": 1,
                                                     "mobile": False})
    # Part way through the run, so that the picture shows a moment of it.
    count = int(page.evaluate("document.getElementById('scrub').max"))
    page.evaluate("document.getElementById('scrub').focus()")
    page.press("Home", 36)
    for _ in range(count * 2 // 3):
        page.press("ArrowRight", 39)
    shot = page.call("Page.captureScreenshot", {"format": "png"})
    with open(out, "wb") as picture:
        picture.write(base64.b64decode(shot["data"]))


def measure(browser, path, steps):
    page = Page(browser, path)
    drawn = page.evaluate("""new Promise(done => {
      const ready = () => {
        const mark = performance.getEntriesByName('fanout-view-drawn')[0];
        if (mark) done(mark.startTime); else requestAnimationFrame(ready);
      };
      ready();
    })""")
    paint = page.evaluate("(performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime || -1")
    times = page.evaluate("""new Promise(done => {
      const times = [];
      const next = () => {
        if (times.length === %d) { done(times); return; }
        const start = performance.now();
        document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight'}));
        document.body.getBoundingClientRect();
        const laid_out = performance.now() - start;
        requestAnimationFrame(() => { times.push([laid_out, performance.now() - start]); setTimeout(next, 0); });
      };
      // From the start, once the start is drawn.
      document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Home'}));
      requestAnimationFrame(() => setTimeout(next, 0));
    })""" % steps)
    whole = page.evaluate("""new Promise(done => {
      const start = performance.now();
      document.dispatchEvent(new KeyboardEvent('keydown', {key: 'End'}));
      document.body.getBoundingClientRect();
      requestAnimationFrame(() => done(performance.now() - start));
    })""")
    laid_out = sorted(t[0] for t in times)
    framed = sorted(t[1] for t in times)
    print("size %d bytes" % os.path.getsize(path))
    print("first contentful paint %.1f ms, view drawn by the script %.1f ms after navigation" % (paint, drawn))
    print("a step over %d steps, handled and laid out: median %.1f ms, max %.1f ms" %
          (len(laid_out), laid_out[len(laid_out) // 2], laid_out[-1]))
    print("a step until the next frame: median %.1f ms, max %.1f ms" % (framed[len(framed) // 2], framed[-1]))
    print("from the start to the end in one move: %.1f ms" % whole)


def main(argv):
    chromium, path, mode = argv[1], argv[2], argv[3]
    with tempfile.TemporaryDirectory(prefix="fanout-browser-") as profile:
        browser = Browser(chromium, profile)
        try:
            if mode == "check":
                check(browser, path)
            elif mode == "screenshot":
                screenshot(browser, path, argv[4])
            elif mode == "measure":
                measure(browser, path, int(argv[4]))
            else:
                raise SystemExit("unknown mode %r: check, screenshot or measure" % mode)
        finally:
            browser.close()


if __name__ == "__main__":
    main(sys.argv)

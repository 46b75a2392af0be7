#!/usr/bin/python3
"""The launcher window as a user sees it: on an Xvfb of two screens (+xinerama) with
openbox, in the GUI harness's private session (mount namespace, HOME, TMPDIR, a fresh
accessibility bus). The VM's GUI is this script on the helper's socket; input is real
(xdotool, XTEST); results are read from window properties (xprop, xwininfo), the
buttons through AT-SPI, and pixels of import shots.

usage: launcher_test.py HELPER {paint|hide|place}
Exit status 77: skipped (the reason printed).
"""
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tests', 'gui'))
import guiharness as gh  # noqa: E402
from xwire import Peer  # noqa: E402

HELPER = None
TITLE = 'Tuvex Launcher'


class Session(gh.Session):
    """The harness's session on an Xvfb of two screens (+xinerama), with the helper
    daemon on it."""

    def __init__(self):
        super().__init__()
        self.env['ASAN_OPTIONS'] = 'detect_leaks=0:abort_on_error=0'
        self.home = os.environ['HOME']
        os.makedirs(os.path.join(self.home, '.zorvik'), exist_ok=True)
        self.conf = os.path.join(self.home, '.zorvik', 'tuvex-helper.conf')
        self.daemon = None

    def screens(self, size):
        return ['-screen', '0', size, '-screen', '1', size, '+xinerama']

    def start_daemon(self):
        self.log = open(os.path.join(os.environ['TMPDIR'], 'daemon.out'), 'w+')
        self.daemon = subprocess.Popen([HELPER, '--daemon'], env=self.env, stdout=self.log,
                                       stderr=self.log)
        self.procs.append(self.daemon)
        tmp = os.environ['TMPDIR']

        def path():
            for n in os.listdir(tmp):
                p = os.path.join(tmp, n, 'tuvex-helper-' + self.display)
                if n.startswith('zorvik-') and os.path.exists(p):
                    try:
                        return Peer(p)
                    except OSError:
                        return None
            if self.daemon.poll() is not None:
                raise AssertionError('daemon ended: ' + self.daemon_log())
            return None
        probe = gh.until(path, 'the daemon to listen')
        probe.close()
        self.socket = [os.path.join(tmp, n, 'tuvex-helper-' + self.display)
                       for n in os.listdir(tmp) if n.startswith('zorvik-')][0]

    def daemon_log(self):
        tmp = os.environ['TMPDIR']
        out = []
        for n in os.listdir(tmp):
            d = os.path.join(tmp, n)
            if n.startswith('zorvik-') and os.path.isdir(d):
                for f in os.listdir(d):
                    if f.startswith('tuvex-helper-') and f.endswith('.log'):
                        with open(os.path.join(d, f), errors='replace') as fh:
                            out.append(fh.read())
        return '\n'.join(out)

    def sh(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=gh.DEADLINE, check=True).stdout

    def search(self, title):
        """The ids of the windows titled exactly title (xdotool fails when none is)."""
        return subprocess.run(['xdotool', 'search', '--name', '^%s$' % title], env=self.env,
                              capture_output=True, text=True, timeout=gh.DEADLINE).stdout.split()


def gui(s, name='red', color='#cc0000'):
    p = Peer(s.socket, gh.DEADLINE)
    p.cmd('COMMAND_ID_ADD_VM', name, '/vms/%s.kyrn' % name, '', '', color)
    p.cmd('COMMAND_ID_SHOW_APPS_BUTTON')
    return p


def launcher_id(s):
    return gh.until(lambda: s.search(TITLE),
                    'the launcher window')[0]


def mapped(s, wid):
    r = subprocess.run(['xwininfo', '-id', wid], env=s.env, capture_output=True, text=True,
                       timeout=gh.DEADLINE)
    if r.returncode != 0:
        raise AssertionError('the launcher window %s is gone (daemon %s): %s' %
                             (wid, s.daemon.poll(), r.stderr))
    return 'IsViewable' in r.stdout


def geometry(s, wid):
    info = s.sh('xwininfo', '-id', wid)
    get = lambda k: int(re.search(k + r':\s+(-?\d+)', info).group(1))
    return (get('Absolute upper-left X'), get('Absolute upper-left Y'), get('Width'),
            get('Height'))


def wait_mapped(s, wid, want=True, timeout=gh.DEADLINE):
    gh.until(lambda: mapped(s, wid) == want, 'the launcher to be %s' %
             ('shown' if want else 'hidden'), timeout)


def first_launcher(s):
    """The daemon started with the red VM's GUI on it, and its launcher shown: (GUI, id)."""
    s.start_daemon()
    red = gui(s)
    wid = launcher_id(s)
    wait_mapped(s, wid)
    return red, wid


def stays(s, wid, want, seconds):
    """Whether the launcher keeps its map state for the time (a check of no change)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if mapped(s, wid) != want:
            return False
        time.sleep(0.1)
    return True


def button(name):
    import pyatspi
    acc = gh.accessible('zorvik-tuvex-helper', pyatspi.ROLE_PUSH_BUTTON, name)
    if acc is None:
        raise AssertionError('no button %r:\n%s' % (name, gh.dump()))
    return acc


def extents(acc):
    import pyatspi
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def hold_up(s, wid):
    """Keeps the launcher shown, however slow the machine: the hot key shows it with the
    keyboard focus (a focused launcher does not hide), and the pointer rests on it."""
    s.sh('xdotool', 'key', 'ctrl+shift+v')
    wait_mapped(s, wid)
    x, y, w, h = geometry(s, wid)
    s.sh('xdotool', 'mousemove', str(x + w // 2), str(y + h // 2))
    # Every placement writes the preferences: once they rest, so does the layout (the
    # handle may still change side right after the first show).
    settled(s.conf)


def button_rect(s, wid, rgb=(204, 0, 0)):
    """The button's rectangle on the screen: the launcher's rows of the VM colour (the
    part below its lighter top half), widened to the whole band around them."""
    x, y, w, h = geometry(s, wid)
    col = x + w - 16

    def painted():
        im = shot(s, os.path.join(os.environ['TMPDIR'], 'find.png'))
        rows = [j for j in range(y, y + h) if im.getpixel((col, j)) == rgb]
        return (im, rows) if rows else None
    # (bounded: the window may be mapped a moment before it is drawn)
    im, rows = gh.until(painted, 'a button of %r in the launcher' % (rgb,))
    # The band around them: every row still of the VM's hue (its light and dark bands).
    def hued(j):
        # (or the near-black edge of the focus frame)
        p = im.getpixel((col, j))
        return p[0] - max(p[1], p[2]) > 60 or max(p) < 90
    top, bottom = rows[0], rows[-1]
    while top > y and hued(top - 1):
        top -= 1
    while bottom + 1 < y + h and hued(bottom + 1):
        bottom += 1
    return x, top, w, bottom - top + 1


def handle_point(s, name='red'):
    """A root point on the drag handle: the launcher's row beside the button's."""
    x, y, w, h = geometry(s, s.search(TITLE)[0])
    bx, by, bw, bh = extents(button(name))
    if by > y:
        return x + 20, y + (by - y) // 2
    return x + 20, by + bh + (y + h - by - bh) // 2


def shot(s, path):
    s.sh('import', '-window', 'root', path)
    from PIL import Image
    return Image.open(path).convert('RGB')


def brightness(p):
    return sum(p)


def work_area(s, monitor=0):
    heads = re.findall(r'head #(\d+): (\d+)x(\d+) @ (\d+),(\d+)',
                       s.sh('xdpyinfo', '-ext', 'XINERAMA'))
    _, w, h, x, y = [int(v) for v in heads[monitor]]
    return x, y, w, h


def read_conf(s):
    out = {}
    with open(s.conf) as f:
        for line in f:
            m = re.match(r'\s*([\w.]+)\s*=\s*"(.*)"\s*$', line)
            if m:
                out[m.group(1)] = m.group(2)
    return out


def settled(path, quiet=0.6):
    """Waits (bounded) until the file has not changed for quiet seconds."""
    def stamp():
        try:
            st = os.stat(path)
            return (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            return None
    last = [stamp(), time.monotonic()]

    def quiet_now():
        now = stamp()
        if now != last[0]:
            last[0], last[1] = now, time.monotonic()
        return time.monotonic() - last[1] >= quiet
    gh.until(quiet_now, 'the launcher to stop writing %s' % path)


def write_conf(s, text):
    with open(s.conf, 'w') as f:
        f.write(text)


def messages(peer, want, count=1):
    got = []
    while len(got) < count:
        m = peer.read()
        if m[1] == want:
            got.append(m)
    return got


def check_paint(s):
    red, wid = first_launcher(s)
    hold_up(s, wid)
    wx, wy, _, _ = work_area(s)
    # The window manager may map it elsewhere first; the launcher places itself.
    gh.until(lambda: geometry(s, wid)[:2] == (wx, wy), 'the launcher at the top left')
    x, y, w, h = geometry(s, wid)
    state = s.sh('xprop', '-id', wid, '_NET_WM_STATE', '_NET_WM_DESKTOP')
    for want in ('_NET_WM_STATE_ABOVE', '_NET_WM_STATE_SKIP_TASKBAR'):
        assert want in state, state
    # Sticky: openbox keeps it as the desktop "all" rather than in the state list.
    assert '_NET_WM_STATE_STICKY' in state or '4294967295' in state, state

    bx, by, bw, bh = button_rect(s, wid)
    s.sh('xdotool', 'mousemove', str(x + 20), str(by + bh + 5 if by == y else y + 5))
    assert x <= bx and bx + bw <= x + w and y <= by and by + bh <= y + h, (bx, by, bw, bh)

    up = shot(s, os.path.join(os.environ['TMPDIR'], 'up.png'))
    col = bx + bw - 16
    top, mid, bottom = (up.getpixel((col, by + 1)), up.getpixel((col, by + bh // 2 + 2)),
                        up.getpixel((col, by + bh - 2)))
    assert brightness(top) > brightness(mid) > brightness(bottom), (top, mid, bottom)
    # A white text pixel with its half-black shadow one pixel down and right.
    text = [(i, j) for i in range(bx + 26, bx + bw - 14) for j in range(by, by + bh)
            if min(up.getpixel((i, j))) >= 250]
    assert text, 'no white text pixel'

    def shadowed(i, j):
        q = up.getpixel((i + 1, j + 1))
        bg = up.getpixel((col, j + 1))
        return min(q) < 250 and all(abs(q[k] - bg[k] * 0.5) <= 24 for k in range(3))
    assert any(shadowed(i, j) for i, j in text), 'no half-black shadow'

    # Pressed: the bands swap, and icon, text and arrow move one pixel down.
    s.sh('xdotool', 'mousemove', str(bx + bw // 2), str(by + bh // 2), 'mousedown', '1')
    time.sleep(0.3)
    down = gh.until(lambda: (lambda im: im if brightness(im.getpixel((col, by + 1))) <
                             brightness(im.getpixel((col, by + 9))) else None)(
        shot(s, os.path.join(os.environ['TMPDIR'], 'down.png'))), 'the pressed look')
    assert brightness(down.getpixel((col, by + bh - 2))) > brightness(
        down.getpixel((col, by + bh - 10)))
    pressed_text = {(i, j) for i in range(bx + 26, bx + bw - 14) for j in range(by, by + bh)
                    if min(down.getpixel((i, j))) >= 250}
    moved = {(i, j + 1) for i, j in text}
    assert len(moved & pressed_text) >= 0.9 * len(text), (len(moved & pressed_text), len(text))
    assert len(set(text) & pressed_text) < 0.9 * len(text)

    def dark_arrow(im, dy):
        # A column through the arrow: its rows well darker than the button around it.
        # (inside the focus frame's edge rows)
        return [j for j in range(by + 2, by + bh - 2)
                if im.getpixel((bx + bw - 9, j))[0] < 150]
    a_up, a_down = dark_arrow(up, 0), dark_arrow(down, 1)
    assert a_up and a_down and a_down[0] == a_up[0] + 1, (a_up, a_down)

    # Releasing clicks: the GUI is asked for its menu at the button.
    s.sh('xdotool', 'mouseup', '1')
    menu = messages(red, 'COMMAND_ID_SHOW_APPS_MENU')[0]
    assert [int(v) for v in menu[2:]] == [bx, by, bw, bh], (menu, (bx, by, bw, bh))
    wgeo = s.sh('xdotool', 'getwindowgeometry', wid)
    assert 'Geometry: %dx%d' % (w, h) in wgeo, wgeo

    # The menu open: the launcher stays up while the focus and the pointer are elsewhere.
    focus = s.start([sys.executable, os.path.join(HERE, 'xpeer.py'), 'focus'])
    assert gh.line(focus) == 'ready'
    fw = gh.until(lambda: s.search('xpeer focus'),
                  'the focus window')[0]
    s.sh('xdotool', 'windowactivate', '--sync', fw)
    s.sh('xdotool', 'mousemove', '400', '350', 'click', '1')
    assert stays(s, wid, True, 3.6), 'hid with the menu open'
    red.cmd('COMMAND_ID_MENU_CLOSED')
    wait_mapped(s, wid, False)

    # Right on the focused button (the click gave it the focus) asks for the menu too.
    s.sh('xdotool', 'key', 'ctrl+shift+v')
    wait_mapped(s, wid)
    s.sh('xdotool', 'windowactivate', '--sync', wid)
    s.sh('xdotool', 'mousemove', str(x + 20), str(by + bh + 5 if by == y else y + 5))
    s.sh('xdotool', 'key', 'Right')
    menu = messages(red, 'COMMAND_ID_SHOW_APPS_MENU')[0]
    assert [int(v) for v in menu[2:]] == [bx, by, bw, bh], menu
    red.cmd('COMMAND_ID_MENU_CLOSED')

    # A new colour redraws the button alone; a new name renames it.
    before = shot(s, os.path.join(os.environ['TMPDIR'], 'before.png'))
    red.cmd('COMMAND_ID_UPDATE_VM_INFO', 'red', '', '', '#0000cc')
    gh.until(lambda: shot(s, os.path.join(os.environ['TMPDIR'], 'after.png')).getpixel(
        (col, by + bh // 2 + 2))[2] > 150, 'the blue button')
    from PIL import Image, ImageChops
    after = Image.open(os.path.join(os.environ['TMPDIR'], 'after.png')).convert('RGB')
    box = ImageChops.difference(before, after).getbbox()
    assert box is not None and bx <= box[0] and by <= box[1] and box[2] <= bx + bw and \
        box[3] <= by + bh, (box, (bx, by, bw, bh))
    # The last VM goes: the process ends, and its socket with it.
    red.cmd('COMMAND_ID_REMOVE_VM')
    assert s.daemon.wait(gh.DEADLINE) == 0
    assert not os.path.exists(s.socket)
    red.close()


ATSPI_QUERY = """
import json, pyatspi
out = []
for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.name == 'zorvik-tuvex-helper':
        for b in pyatspi.findAllDescendants(app, lambda a: a is not None and
                                            a.getRole() == pyatspi.ROLE_PUSH_BUTTON):
            e = b.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            out.append([b.name, e.x, e.y, e.width, e.height])
print(json.dumps({'apps': [a.name for a in pyatspi.Registry.getDesktop(0) if a is not None],
                  'buttons': out}))
"""


def atspi_buttons(s):
    """The helper's push buttons as AT-SPI reads them: {name: (x, y, w, h)}, or None.
    Asked from a process of its own: a client that cannot reach the bus aborts."""
    try:
        r = subprocess.run([sys.executable, '-c', ATSPI_QUERY], env=s.env, capture_output=True,
                           text=True, timeout=40)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        return None
    import json
    got = json.loads(r.stdout)
    if 'zorvik-tuvex-helper' not in got['apps']:
        return None
    return {n: tuple(v) for n, *v in got['buttons']}


def check_atspi(s):
    """The buttons as assistive technology reads them: named by their VMs' names."""
    red, wid = first_launcher(s)
    hold_up(s, wid)

    seen = []

    def buttons(pred, what):
        def ok():
            got = atspi_buttons(s)
            if got is not None:
                seen.append(got)
            return got if got is not None and pred(got) else None
        try:
            return gh.until(ok, what, step=0.5)
        except AssertionError:
            if not seen:
                # Neither this check nor the helper got through to the bus: the machine's
                # accessibility services, not the helper, are at fault.
                s.close()
                gh.skip('the accessibility bus never showed the helper')
            raise
    got = buttons(lambda b: 'red' in b, "the button 'red'")
    assert got['red'] == button_rect(s, wid), (got, button_rect(s, wid))
    blue = gui(s, 'blue', '#0000cc')
    buttons(lambda b: 'blue' in b, "the button 'blue'")
    red.cmd('COMMAND_ID_UPDATE_VM_INFO', 'crimson', '', '', '#cc0000')
    buttons(lambda b: 'crimson' in b and 'red' not in b, "'red' renamed 'crimson'")
    blue.close()
    buttons(lambda b: 'blue' not in b, "the button 'blue' to go with its GUI")
    red.cmd('COMMAND_ID_REMOVE_VM')
    assert s.daemon.wait(gh.DEADLINE) == 0
    red.close()


def pin_tooltip_shot(s, wid, path):
    """The pin's tooltip as a person sees it: the pointer rests on the pin (the handle
    row's right end) until the toolkit shows the tooltip window, which is captured alone.
    (Neither the pin inside the handle's menu item nor the tooltip window reaches AT-SPI.)"""
    x, y, w, h = geometry(s, wid)
    _, by, _, bh = button_rect(s, wid)
    py = (by + bh + (y + h)) // 2 if by == y else (y + by) // 2

    def shown():
        s.sh('xdotool', 'mousemove', str(x + w // 2), str(py))
        s.sh('xdotool', 'mousemove', str(x + w - 8), str(py))
        for _ in range(10):
            # The helper's one visible window besides the launcher.
            ids = subprocess.run(['xdotool', 'search', '--onlyvisible', '--pid',
                                  str(s.daemon.pid)], env=s.env, capture_output=True,
                                 text=True, timeout=gh.DEADLINE).stdout.split()
            ids = [i for i in ids if i != wid]
            # (It may go again before it is captured: then the pointer rests anew.)
            if ids and subprocess.run(['import', '-window', ids[0], path], env=s.env,
                                      capture_output=True, timeout=gh.DEADLINE).returncode == 0:
                return path
            time.sleep(0.2)   # the toolkit's own delay before it shows a tooltip
        return None
    return gh.until(shown, "the pin's tooltip", step=0.2)


def check_pin(s):
    """The pin's tooltip follows the pin whoever moves the launcher: after a drag that
    floats it, a drag of a floating launcher back into its corner, and a FLOATING place
    read from the preferences at a show, the tooltip shows what the user's own pin press
    shows ("Hide Menus" floating, "Always Show Menus" in a corner)."""
    red, wid = first_launcher(s)
    hold_up(s, wid)
    mx, my, mw, mh = work_area(s)
    tmp = os.environ['TMPDIR']
    cornered = pin_tooltip_shot(s, wid, os.path.join(tmp, 'tip-corner.png'))
    # The reference of a floating launcher's tooltip: pinned by the user.
    x, y, w, h = geometry(s, wid)
    _, by, _, bh = button_rect(s, wid)
    py = (by + bh + (y + h)) // 2 if by == y else (y + by) // 2
    s.sh('xdotool', 'mousemove', str(x + w - 8), str(py), 'click', '1')
    gh.until(lambda: read_conf(s).get('tuvexHelper.positionMode') == 'FLOATING', 'pinned')
    floating = pin_tooltip_shot(s, wid, os.path.join(tmp, 'tip-floating.png'))
    assert gh.ae(cornered, floating) > 0, 'the two tooltips look alike'
    s.sh('xdotool', 'mousemove', str(x + w - 8), str(py), 'click', '1')
    gh.until(lambda: read_conf(s).get('tuvexHelper.positionMode') == 'TOP_LEFT', 'unpinned')
    hold_up(s, wid)

    def same(a, b):
        return gh.ae(a, b) == 0
    drag(s, wid, mx + 150, my + 120)
    gh.until(lambda: read_conf(s).get('tuvexHelper.positionMode') == 'FLOATING', 'FLOATING')
    got = pin_tooltip_shot(s, wid, os.path.join(tmp, 'tip-1.png'))
    assert same(got, floating), 'after a drag that floats the launcher: %s' % got
    drag(s, wid, mx + 10, my + 10)
    gh.until(lambda: geometry(s, wid)[:2] == (mx, my), 'the snap into the corner')
    hold_up(s, wid)   # in its corner it hides once the pointer has left
    got = pin_tooltip_shot(s, wid, os.path.join(tmp, 'tip-2.png'))
    assert same(got, cornered), 'after a drag into the corner: %s' % got
    settled(s.conf)
    write_conf(s, 'tuvexHelper.positionMode = "FLOATING"\ntuvexHelper.positionX = "300"\n'
                  'tuvexHelper.positionY = "200"\n')
    s.sh('xdotool', 'key', 'ctrl+shift+v')
    gh.until(lambda: geometry(s, wid)[:2] == (300, 200), 'the launcher at its saved place')
    got = pin_tooltip_shot(s, wid, os.path.join(tmp, 'tip-3.png'))
    assert same(got, floating), 'after the preferences floated the launcher: %s' % got
    red.cmd('COMMAND_ID_REMOVE_VM')
    assert s.daemon.wait(gh.DEADLINE) == 0
    red.close()


def check_longname(s):
    """A VM name of thousands of characters: the daemon lives on and draws the button cut
    to half the monitor's width, on the screen."""
    s.start_daemon()
    long_vm = Peer(s.socket, gh.DEADLINE)
    long_vm.cmd('COMMAND_ID_ADD_VM', 'L' * 9000, '/vms/long.kyrn', '', '', '#cc0000')
    long_vm.cmd('COMMAND_ID_SHOW_APPS_BUTTON')
    wid = launcher_id(s)
    wait_mapped(s, wid)
    hold_up(s, wid)
    x, y, w, h = geometry(s, wid)
    mx, my, mw, mh = work_area(s)
    # The monitors of the session are 1024 wide.
    assert w <= 1024 // 2 + 2, (x, y, w, h)
    assert mx <= x and x + w <= mx + mw, (x, y, w, h, mx, mw)
    path = os.environ.get('TUVEX_SHOT') or os.path.join(os.environ['TMPDIR'], 'longname.png')
    shot(s, path)
    print('long name: launcher %r, shot %s' % ((x, y, w, h), path))
    # Drawn: the button's colour is on the screen, and the daemon still serves.
    assert button_rect(s, wid) is not None
    assert s.daemon.poll() is None, s.daemon_log()[-2000:]
    other = gui(s, 'blue', '#0000cc')
    gh.until(lambda: geometry(s, wid)[3] > h, 'a second button')
    assert s.daemon.poll() is None
    other.close()
    long_vm.cmd('COMMAND_ID_REMOVE_VM')
    assert s.daemon.wait(gh.DEADLINE) == 0
    long_vm.close()


def check_hide(s):
    # Another program holds Ctrl+Shift+V: one log line, the corner strip still works.
    grab = s.start([sys.executable, os.path.join(HERE, 'xpeer.py'), 'grab'])
    assert gh.line(grab) == 'ready'
    red, wid = first_launcher(s)
    # Shown by its button, it hides 3 s after it was shown (no pointer in it); the
    # pointer in the corner strip brings it back, Escape hides it.
    wait_mapped(s, wid, False, timeout=6)
    s.sh('xdotool', 'mousemove', '0', '0')
    wait_mapped(s, wid)
    s.sh('xdotool', 'key', 'Escape')
    wait_mapped(s, wid, False)
    log = s.daemon_log()
    assert log.count('Unable to grab key binding. It may be in use by another application.') \
        == 1, log
    grab.terminate()
    grab.wait(5)
    # Without the other program, the hot key shows it, with Num Lock and Caps Lock too.
    red.close()
    assert s.daemon.wait(gh.DEADLINE) == 0
    s.sh('xdotool', 'mousemove', '600', '600')
    red, wid = first_launcher(s)
    wait_mapped(s, wid, False, timeout=6)
    for locks in ([], ['Num_Lock'], ['Caps_Lock']):
        for k in locks:
            s.sh('xdotool', 'key', k)
        s.sh('xdotool', 'key', 'ctrl+shift+v')
        wait_mapped(s, wid)
        s.sh('xdotool', 'key', 'Escape')
        wait_mapped(s, wid, False)
        for k in locks:
            s.sh('xdotool', 'key', k)
    # The pointer leaves, the focus goes elsewhere: hidden 3 s later.
    focus = s.start([sys.executable, os.path.join(HERE, 'xpeer.py'), 'focus'])
    assert gh.line(focus) == 'ready'
    # (After Escape the corner strip stays down until the launcher hides by itself.)
    s.sh('xdotool', 'key', 'ctrl+shift+v')
    wait_mapped(s, wid)
    x, y, w, h = geometry(s, wid)
    s.sh('xdotool', 'mousemove', str(x + w // 2), str(y + h // 2))
    s.sh('xdotool', 'mousemove', '400', '350', 'click', '1')
    t0 = time.monotonic()
    wait_mapped(s, wid, False, timeout=8)
    assert time.monotonic() - t0 >= 2.5, time.monotonic() - t0
    # Hidden by itself, the corner strip is up again.
    s.sh('xdotool', 'mousemove', '0', '0')
    wait_mapped(s, wid)
    red.cmd('COMMAND_ID_REMOVE_VM')
    assert s.daemon.wait(gh.DEADLINE) == 0
    red.close()


def drag(s, wid, to_x, to_y):
    """Drags the launcher by its handle so that its corner ends at (to_x, to_y)."""
    x, y, _, h = geometry(s, wid)
    # The handle is the launcher's row beside the button's.
    _, by, _, bh = button_rect(s, wid)
    hx, hy = x + 20, (by + bh + (y + h)) // 2 if by == y else (y + by) // 2
    s.sh('xdotool', 'mousemove', str(hx), str(hy), 'mousedown', '1')
    tx, ty = to_x + hx - x, to_y + hy - y

    def followed():
        # A pointer that wiggles on its way, as a hand's does: each poll moves it off the
        # target and back, so a motion the window missed comes again.
        s.sh('xdotool', 'mousemove', str(tx + 1), str(ty))
        s.sh('xdotool', 'mousemove', str(tx), str(ty))
        return geometry(s, wid)[:2] == (to_x, to_y)
    gh.until(followed, 'the window to follow the drag', step=0.2)
    s.sh('xdotool', 'mouseup', '1')


def check_place(s):
    red, wid = first_launcher(s)
    hold_up(s, wid)
    x, y, w, h = geometry(s, wid)
    mx, my, mw, mh = work_area(s)

    # 99 from the corner snaps back; 100 floats, pinned, and is remembered.
    drag(s, wid, mx + 60, my + 39)
    gh.until(lambda: geometry(s, wid)[:2] == (mx, my), 'the snap into the corner')
    assert read_conf(s)['tuvexHelper.positionMode'] == 'TOP_LEFT'
    drag(s, wid, mx + 60, my + 40)
    gh.until(lambda: read_conf(s).get('tuvexHelper.positionMode') == 'FLOATING', 'FLOATING')
    conf = read_conf(s)
    assert (conf['tuvexHelper.positionX'], conf['tuvexHelper.positionY']) == ('60', '40'), conf
    assert geometry(s, wid)[:2] == (mx + 60, my + 40)
    # Floating (pinned), it stays up after the pointer left.
    s.sh('xdotool', 'mousemove', '600', '600')
    assert stays(s, wid, True, 3.6)

    # What the file says at the next show: the fallbacks.
    cases = [
        ('tuvexHelper.positionMode = "FLOATING"\ntuvexHelper.positionX = "300"\n'
         'tuvexHelper.positionY = "200"\n', (300, 200)),
        ('tuvexHelper.positionMode = "FLOATING"\ntuvexHelper.positionX = "-1"\n'
         'tuvexHelper.positionY = "200"\n', (mx, my)),
        ('tuvexHelper.positionMode = "MIDDLE"\n', (mx, my)),
        ('tuvexHelper.positionMode = "BOTTOM_RIGHT"\ntuvexHelper.monitorNumber = "5"\n',
         (mx + mw - w, my + mh - h)),
        ('tuvexHelper.positionMode = "TOP_RIGHT"\ntuvexHelper.monitorNumber = "zz"\n'
         'tuvexHelper.positionX = "12ab"\n', (mx + mw - w, my)),
        # Control bytes in a value of no use here: the mode still counts.
        ('tuvexHelper.positionMode = "BOTTOM_LEFT"\ntuvexHelper.positionX = "\x01\x02"\n',
         (mx, my + mh - h)),
        ('\x00\xff garbage = = "\n', None),
    ]
    hx, hy, hw, hh = work_area(s, 1)
    cases.append(('tuvexHelper.positionMode = "BOTTOM_RIGHT"\n'
                  'tuvexHelper.monitorNumber = "1"\n', (hx + hw - w, hy + hh - h)))
    for text, where in cases:
        before = geometry(s, wid)[:2]
        # Every placement writes the file: the last one's write must be over before the
        # case's own text goes in.
        settled(s.conf)
        write_conf(s, text)
        written = os.stat(s.conf).st_mtime_ns, os.stat(s.conf).st_ino
        failures = s.daemon_log().count('Failed to load prefs')
        s.sh('xdotool', 'key', 'ctrl+shift+v')
        # The show has been handled once the launcher wrote its place back (or, for a
        # file it cannot read, said so): a case whose place is the current one proves
        # nothing before that.
        if where is None:
            gh.until(lambda: s.daemon_log().count('Failed to load prefs') > failures,
                     'the launcher to refuse %r' % text)
        else:
            gh.until(lambda: (os.stat(s.conf).st_mtime_ns, os.stat(s.conf).st_ino) != written,
                     'the launcher to read %r' % text)
        want = where if where is not None else before
        gh.until(lambda: geometry(s, wid)[:2] == want, 'the launcher at %r for %r' % (want, text))
        assert s.daemon.poll() is None

    red.cmd('COMMAND_ID_REMOVE_VM')
    assert s.daemon.wait(gh.DEADLINE) == 0
    red.close()


def main():
    global HELPER
    HELPER = os.path.abspath(sys.argv[1])
    part = sys.argv[2]
    gh.enter_session()
    # Ended before CTest's timeout, so that everything started is stopped.
    def overdue(*_):
        raise AssertionError('the check took too long')
    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(200)
    for mod in ('Xlib', 'PIL'):
        try:
            __import__(mod)
        except ImportError:
            gh.skip('python3 module %s is not installed' % mod)
    s = Session()
    if part != 'atspi':
        # Only the AT-SPI check needs the bridge: the others read pixels and X properties,
        # and a bridge that cannot reach a loaded bus must not disturb them.
        for k in ('GTK_MODULES', 'GNOME_ACCESSIBILITY', 'NO_AT_BRIDGE'):
            s.env.pop(k, None)
        s.env['NO_AT_BRIDGE'] = '1'
    try:
        globals()['check_' + part](s)
    except BaseException:
        if s.daemon is not None:
            s.log.flush()
            with open(s.log.name) as f:
                print('daemon output:\n' + f.read()[-4000:])
            print('daemon log:\n' + s.daemon_log()[-4000:])
        raise
    finally:
        s.close()
    print('ok: ' + part)
    return 0


if __name__ == '__main__':
    sys.exit(main())

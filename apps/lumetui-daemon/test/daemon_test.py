#!/usr/bin/python3
"""lumetui-daemon against simulated GUIs: python sockets speaking the wire form (one per
GUI, each reading every message the daemon sends it, in order) and socat. Every check
runs the daemon as it ships, with a private HOME and TMPDIR and an Xvfb of its own
(-displayfd, -noreset); everything started is stopped again.

usage: daemon_test.py DAEMON {protocol|kiosk|process|badinput}
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..',
                                'tests', 'gui'))
import xwire  # noqa: E402
from xwire import until  # noqa: E402

DAEMON = None
WAIT = 10.0   # seconds any single expected event may take


class Session:
    """A private HOME and TMPDIR with its Xvfb; daemons started in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='lumetui-daemon-test.')
        self.home = os.path.join(self.root, 'home')
        self.tmp = os.path.join(self.root, 'tmp')
        os.mkdir(self.home)
        os.mkdir(self.tmp)
        self.xservers = [xwire.Xvfb()]
        self.daemons = []

    def env(self, display):
        env = dict(os.environ)
        env.update(HOME=self.home, TMPDIR=self.tmp, DISPLAY=display,
                   ASAN_OPTIONS='detect_leaks=0:abort_on_error=0')
        return env

    def safe_dir(self):
        names = [n for n in os.listdir(self.tmp) if os.path.isdir(os.path.join(self.tmp, n))]
        return os.path.join(self.tmp, names[0]) if len(names) == 1 else None

    def path(self, display=None):
        return os.path.join(self.safe_dir(), 'lumetui-daemon-' + (display or self.display))

    @property
    def display(self):
        return self.xservers[0].display

    def start(self, display=None):
        log = open(os.path.join(self.root, 'daemon%d.log' % len(self.daemons)), 'w+')
        proc = subprocess.Popen([DAEMON], env=self.env(display or self.display),
                                stdout=log, stderr=log)
        proc.log = log
        self.daemons.append(proc)
        return proc

    def make_safe_dir(self):
        """The daemon's own private directory, made by a daemon that is then stopped."""
        if self.safe_dir() is None:
            d = self.start()
            first = self.connect()
            first.close()
            stop(d)
        return self.safe_dir()

    def connect(self, display=None, proc=None):
        """A new GUI once the daemon listens (bounded retry, no fixed sleep)."""
        deadline = time.monotonic() + WAIT
        while True:
            d = self.safe_dir()
            if d is not None:
                try:
                    return Peer(self.path(display))
                except OSError:
                    pass
            if proc is not None and proc.poll() is not None:
                raise AssertionError('daemon ended early with %d' % proc.returncode)
            if time.monotonic() > deadline:
                raise AssertionError('daemon does not listen')
            time.sleep(0.01)

    def close(self):
        for d in self.daemons:
            if d.poll() is None:
                d.kill()
                d.wait(10)
            d.log.close()
        for x in self.xservers:
            x.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def log_text(proc):
    proc.log.flush()
    with open(proc.log.name) as f:
        return f.read()


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(WAIT)


class Peer(xwire.Peer):
    """One simulated GUI: sends lines, and keeps every message the daemon sent it."""

    def __init__(self, path):
        super().__init__(path, WAIT)
        self.nextq = 1000

    def request(self, word, *args):
        """(what came before the reply, the reply's strings)."""
        self.nextq += 1
        q = self.nextq
        self.send_raw(xwire.line('Q%d' % q, word, *args))
        before = []
        while True:
            m = self.read()
            if m[0] == 'A%d' % q:
                return before, m[1:]
            before.append(m)

    def sync(self):
        """Everything the daemon sent this GUI so far."""
        before, _ = self.request('BC_GetNumVMsOpened')
        return before

    def count(self):
        return int(self.request('BC_GetNumVMsOpened')[1][0])

    def rest(self):
        """What the daemon sent before it closed this connection; None if it did not."""
        got = []
        try:
            while True:
                got.append(self.read())
        except (EOFError, ConnectionResetError):
            return got
        except socket.timeout:
            return None

    def gone(self):
        return self.rest() is not None


ENABLED = [['C', 'KCC_SwitchingEnabled']]
DISABLED = [['C', 'KCC_SwitchingDisabled']]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(got, want, what):
    check(got == want, '%s: got %r, want %r' % (what, got, want))


def socat_query(path, data):
    addr = 'UNIX-CONNECT:' + path.replace(':', '\\:')
    return subprocess.run(['socat', '-t1', '-', addr], input=data, capture_output=True,
                          timeout=WAIT).stdout


# ---------------------------------------------------------------------------------------

def test_protocol(s):
    d = s.start()
    a = s.connect(proc=d)

    # The count, through socat as an outside client: entries with empty paths count.
    eq(socat_query(s.path(), b'Q1\tBC_GetNumVMsOpened\n'), b'A1\t0\n', 'count at start')
    b, c = s.connect(), s.connect()
    a.cmd('BC_RegisterVM', '/vm/a.kyrn')
    b.cmd('BC_RegisterVM', '')
    c.cmd('BC_RegisterVM', '')
    for p in (a, b, c):
        p.sync()
    eq(socat_query(s.path(), b'Q1\tBC_GetNumVMsOpened\n'), b'A1\t3\n', 'count of three')

    # Refusals: the holder is raised in the requester's mode before the refusal goes out.
    x, y = s.connect(), s.connect()
    before, reply = x.request('BC_VMOpened', '/vm/x.kyrn')
    eq(before + [reply], ENABLED + [['KCC_Success']], 'recording: broadcast, then reply')
    eq(y.sync(), ENABLED, 'broadcast to a GUI without an entry')
    for req, mode in [(('BC_VMOpened', '/vm/x.kyrn'), 'KCC_Arg_Fullscreen'),
                      (('BC_FinishVMOpened', '/vm/x.kyrn', 'BC_Arg_Window'), 'KCC_Arg_Window'),
                      (('BC_FinishVMOpened', '/vm/x.kyrn', 'BC_Arg_Fullscreen'),
                       'KCC_Arg_Fullscreen')]:
        before, reply = y.request(*req)
        eq(before + [reply], [['KCC_Failure']], 'refused %r' % (req,))
        eq(x.sync(), [['C', 'KCC_Topmost', mode]], 'holder raised for %r' % (req,))
    # The same path twice from the holder refuses it and raises the holder itself.
    before, reply = x.request('BC_VMOpened', '/vm/x.kyrn')
    eq(before + [reply], [['C', 'KCC_Topmost', 'KCC_Arg_Fullscreen'], ['KCC_Failure']],
       'own path twice')
    # The holder starting the VM it was granted is no second open: its finishing
    # request is granted after the switching broadcast, and nobody is raised.
    before, reply = x.request('BC_FinishVMOpened', '/vm/x.kyrn', 'BC_Arg_Window')
    eq(before + [reply], ENABLED + [['KCC_Success']], 'the holder finishing its own VM')
    eq(y.sync(), ENABLED, 'after the holder finished: only the broadcast')
    # Empty paths never block.
    for p in (x, y):
        eq(p.request('BC_VMOpened', '')[1], ['KCC_Success'], 'empty path')
    eq(a.count(), 5, 'entries: a, b, c, x (now empty), y')

    # Wrong argument counts: nothing changes and nothing is sent; a request is answered
    # with an empty reply. An unknown word is logged and answered the same way.
    for p in (a, b, c, x, y):
        p.sync()
    wrong = [('BC_RegisterVM',), ('BC_RegisterVM', '/a', '/b'), ('BC_VMOpened',),
             ('BC_VMOpened', '/vm/n.kyrn', 'x'), ('BC_FinishVMOpened', '/vm/n.kyrn'),
             ('BC_FinishVMOpened', '/vm/n.kyrn', 'BC_Arg_Window', 'x'),
             ('BC_FinishKioskVMOpened', '/vm/k.kyrn', 'd'),
             ('BC_FinishKioskVMOpened', '/vm/k.kyrn', 'd', 'h', 'x'),
             ('BC_VMClosed', 'BC_Arg_ThisVMOnly', 'x'), ('BC_GetNumVMsOpened', 'x'),
             ('BC_Switch', 'BC_Arg_Forward'),
             ('BC_Switch', 'BC_Arg_Forward', 'BC_Arg_Window', 'x')]
    needs = {'BC_RegisterVM': 1, 'BC_VMOpened': 1, 'BC_FinishVMOpened': 2,
             'BC_FinishKioskVMOpened': 3, 'BC_VMClosed': 1, 'BC_GetNumVMsOpened': 0,
             'BC_Switch': 2}
    for req in wrong:
        before, reply = b.request(*req)
        eq(before + [reply], [[]], 'wrong count %r' % (req,))
        b.cmd(*req)   # the same as a plain command: no reply, no effect
    b.sync()
    for req in wrong:
        text = 'lumetui-daemon: command [%s] needs %d arguments, got %d.' % (
            req[0], needs[req[0]], len(req) - 1)
        eq(log_text(d).count(text), 2 * wrong.count(req), 'log of %r' % (req,))
    for p in (a, b, c, x, y):
        eq(p.sync(), [], 'nothing sent for wrong counts')
    eq(a.count(), 5, 'table unchanged by wrong counts')
    eq(d.poll(), None, 'a wrong BC_VMClosed closes nothing')
    before, reply = b.request('BC_NoSuchWord', 'arg')
    eq(before + [reply], [[]], 'unknown word')
    check('lumetui-daemon received an unexpected command: [BC_NoSuchWord]' in log_text(d),
          'unknown word logged')
    for p in (a, c, x, y):
        eq(p.sync(), [], 'nothing sent for an unknown word')


def test_switching(s):
    d = s.start()
    peers = [s.connect(proc=d)] + [s.connect() for _ in range(8)]   # ids 1 to 9
    by_id = dict(zip(range(1, 10), peers))

    # One entry: a switch does nothing, and the last broadcast said "disabled".
    by_id[3].cmd('BC_RegisterVM', '/vm/3.kyrn')
    by_id[3].cmd('BC_Switch', 'BC_Arg_Forward', 'BC_Arg_Fullscreen')
    eq(by_id[3].sync(), DISABLED, 'single entry: no switch')
    # Entries come and go between 3, 5 and 9.
    by_id[4].cmd('BC_RegisterVM', '/vm/4.kyrn')
    by_id[4].cmd('BC_VMClosed')
    by_id[5].cmd('BC_RegisterVM', '/vm/5.kyrn')
    by_id[7].cmd('BC_RegisterVM', '/vm/7.kyrn')
    by_id[7].close()
    by_id[9].cmd('BC_RegisterVM', '/vm/9.kyrn')
    check(by_id[4].gone(), 'a closed GUI is dropped')
    until(lambda: by_id[3].count() == 3, 'entries 3, 5, 9')
    for i in (1, 2, 3, 5, 6, 8, 9):
        by_id[i].sync()

    for sender, direction, mode, target in [
            (9, 'BC_Arg_Forward', 'BC_Arg_Window', 3),
            (3, 'BC_Arg_Backward', 'BC_Arg_Window', 9),
            (3, 'BC_Arg_Forward', 'BC_Arg_Window', 5),
            (5, 'BC_Arg_Backward', 'BC_Arg_Fullscreen', 3),
            (5, 'BC_Arg_Forward', 'BC_Arg_Fullscreen', 9)]:
        by_id[sender].cmd('BC_Switch', direction, mode)
        full = mode == 'BC_Arg_Fullscreen'
        raised = ['C', 'KCC_Topmost', 'KCC_Arg_Fullscreen' if full else 'KCC_Arg_Window']
        eq(by_id[sender].sync(), [['C', 'KCC_Minimize']] if full else [],
           'sender of %d %s' % (sender, direction))
        eq(by_id[target].sync(), [raised], 'target of %d %s' % (sender, direction))
        for other in (3, 5, 9):
            if other not in (sender, target):
                eq(by_id[other].sync(), [], 'bystander %d' % other)
    # From a GUI without an entry nothing happens.
    by_id[2].cmd('BC_Switch', 'BC_Arg_Forward', 'BC_Arg_Window')
    for p in (by_id[2], by_id[3], by_id[5], by_id[9]):
        eq(p.sync(), [], 'switch from a GUI without an entry')
    # Back to one entry: disabled again.
    by_id[5].cmd('BC_VMClosed', 'BC_Arg_ThisVMOnly')
    by_id[9].cmd('BC_VMClosed')
    check(by_id[5].gone() and by_id[9].gone(), 'closed GUIs dropped')
    eq(by_id[3].sync(), ENABLED + DISABLED, 'down to one entry')
    by_id[3].cmd('BC_Switch', 'BC_Arg_Backward', 'BC_Arg_Window')
    eq(by_id[3].sync(), [], 'one entry again: no switch')


def test_kiosk(s):
    digest = 'a3f19c0e55d2b7e8c4f09a1b2c3d4e5f60718293'
    other = 'ffee00112233445566778899aabbccddeeff0011'
    kiosk_failed = 'lumet-daemon: Entering Kiosk Mode failed. VM open cancelled.'
    normal_refused = ('lumet-daemon: Attempted to enter non-Kiosk Mode while Kiosk Mode '
                      'VMs are running. VM open cancelled.')
    kiosk_refused = ('lumet-daemon: Attempted to enter Kiosk Mode while non-Kiosk VMs are '
                     'running. VM open cancelled.')

    # State 1: same digest and hot key join; another digest, hot key or a normal VM not.
    d = s.start()
    a = s.connect(proc=d)
    b, c, e = s.connect(), s.connect(), s.connect()
    eq(a.request('BC_FinishKioskVMOpened', '/vm/k1.kyrn', digest, 'ctrl+alt+k')[1],
       ['KCC_Success'], 'first kiosk VM')
    eq(b.request('BC_FinishKioskVMOpened', '/vm/k2.kyrn', digest, 'ctrl+alt+k')[1],
       ['KCC_Success'], 'second kiosk VM, same set-up')
    for args, text in [(('/vm/k3.kyrn', other, 'ctrl+alt+k'), kiosk_failed),
                       (('/vm/k3.kyrn', digest, 'ctrl+alt+j'), kiosk_failed)]:
        eq(c.request('BC_FinishKioskVMOpened', *args)[1], ['KCC_Failure'], repr(args))
    eq(c.request('BC_FinishVMOpened', '/vm/n.kyrn', 'BC_Arg_Window')[1], ['KCC_Failure'],
       'normal VM in kiosk mode')
    log = log_text(d)
    eq(log.count(kiosk_failed), 2, 'kiosk refusals logged')
    eq(log.count(normal_refused), 1, 'normal refusal logged')
    eq(a.count(), 2, 'refusals record nothing')
    for p in (a, b, c, e):
        p.sync()
    # Closing a kiosk GUI without BC_Arg_ThisVMOnly closes every other GUI, not itself.
    e.cmd('BC_RegisterVM', '')
    for p in (e, a, b, c):
        p.sync()
    b.cmd('BC_VMClosed')
    eq(b.rest(), [], 'the closing GUI is dropped and told nothing')
    for p in (a, c, e):
        eq(p.sync(), [['C', 'KCC_CloseLumet']] + ENABLED, 'close broadcast')
    # With the argument the others only hear about switching.
    e.cmd('BC_VMClosed', 'BC_Arg_ThisVMOnly')
    eq(e.rest(), [], 'this VM only: dropped, told nothing')
    for p in (a, c):
        eq(p.sync(), DISABLED, 'this VM only')
    # Losing the kiosk GUI's connection counts as a close without the argument.
    c.cmd('BC_RegisterVM', '')
    for p in (c, a):
        p.sync()
    a.close()
    eq([c.read(), c.read()], [['C', 'KCC_CloseLumet']] + DISABLED, 'kiosk GUI killed')
    check(digest not in log_text(d) and other not in log_text(d), 'digest never logged')
    c.cmd('BC_VMClosed')
    eq(d.wait(WAIT), 0, 'last GUI gone')

    # State 2: a kiosk VM is refused once a normal VM was finished, even after it closed;
    # a failing finish still moves the state.
    d = s.start()
    a = s.connect(proc=d)
    b, c = s.connect(), s.connect()
    eq(a.request('BC_VMOpened', '/vm/n.kyrn')[1], ['KCC_Success'], 'open')
    eq(b.request('BC_FinishVMOpened', '/vm/n.kyrn', 'BC_Arg_Window')[1], ['KCC_Failure'],
       'finish of a held VM')
    eq(a.sync(), [['C', 'KCC_Topmost', 'KCC_Arg_Window']], 'holder raised')
    eq(c.request('BC_FinishKioskVMOpened', '/vm/k.kyrn', digest, 'k')[1], ['KCC_Failure'],
       'kiosk after a normal finish')
    eq(b.request('BC_FinishVMOpened', '/vm/m.kyrn', 'BC_Arg_Fullscreen')[1], ['KCC_Success'],
       'normal finish')
    b.cmd('BC_VMClosed')
    check(b.gone(), 'closed GUI dropped')
    eq(c.request('BC_FinishKioskVMOpened', '/vm/k.kyrn', digest, 'k')[1], ['KCC_Failure'],
       'kiosk after the normal VM closed')
    eq(log_text(d).count(kiosk_refused), 2, 'kiosk refusals in state 2 logged')
    check(digest not in log_text(d), 'digest never logged')


def test_process(s):
    # A second daemon on the display exits 1; the first still answers through the
    # unchanged file.
    d = s.start()
    a = s.connect(proc=d)
    st = os.stat(s.path())
    second = s.start()
    eq(second.wait(WAIT), 1, 'second daemon')
    eq(os.stat(s.path()).st_ino, st.st_ino, 'socket file untouched')
    eq(s.connect().count(), 0, 'first daemon answers')
    # Sent SIGTERM during its check of a live daemon, a daemon leaves that socket alone.
    third = s.start()
    third.send_signal(signal.SIGTERM)
    third.wait(WAIT)
    eq(os.stat(s.path()).st_ino, st.st_ino, 'socket file untouched by a stopped checker')
    eq(s.connect().count(), 0, 'first daemon still answers')

    # SIGTERM: exit 0 and the socket gone; a second SIGTERM during the shutdown changes
    # nothing.
    a.cmd('BC_RegisterVM', '/vm/a.kyrn')
    a.sync()
    d.send_signal(signal.SIGTERM)
    d.send_signal(signal.SIGTERM)
    eq(d.wait(WAIT), 0, 'exit status after SIGTERM')
    check(not os.path.exists(s.path()), 'socket removed on SIGTERM')
    a.close()

    # A plain file and a dead socket at the path are replaced.
    for kind in ('file', 'socket'):
        if kind == 'file':
            open(s.path(), 'w').close()
        else:
            dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            dead.bind(s.path())
            dead.close()
        d = s.start()
        eq(s.connect(proc=d).count(), 0, 'served after a stale ' + kind)
        check(os.stat(s.path()).st_mode & 0o777 == 0o600, 'socket mode 0600')
        eq(stop(d), 0, 'stopped')

    # A directory at the path: one failure line per attempt until it goes.
    os.mkdir(s.path())
    d = s.start()
    fail = 'Dispatch::Init: Connection initialization failed.\n'
    until(lambda: log_text(d).count(fail) >= 3, 'listening failures')
    after = log_text(d).split('Listening on socket ', 1)[1].splitlines()[1:]
    lines = [l + '\n' for l in after if 'initialized unknown thread' not in l]
    eq(set(lines), {fail}, 'one failure line per attempt while the directory is there')
    os.rmdir(s.path())
    p = s.connect(proc=d)
    eq(p.count(), 0, 'served once the directory has gone')

    # The daemon ends once no GUI is connected: the last registered GUI leaving while one
    # that never registered (on its start page) is still connected ends nothing; that
    # GUI keeps being served, and its leaving ends the daemon. An unregistered GUI
    # leaving while others are connected ends nothing.
    idle = s.connect()
    idle.close()
    eq(p.count(), 0, 'an unregistered GUI leaving ends nothing')
    q = s.connect()
    p.cmd('BC_RegisterVM', '/vm/p.kyrn')
    p.sync()
    p.cmd('BC_VMClosed')
    check(p.gone(), 'the closing GUI dropped')
    eq(q.count(), 0, 'a GUI still connected is served after the last registered one left')
    r = s.connect()
    eq(r.count(), 0, 'a later GUI reaches the same daemon')
    eq(d.poll(), None, 'running while GUIs are connected')
    r.close()
    eq(q.count(), 0, 'still served after another unregistered GUI left')
    q.close()
    eq(d.wait(WAIT), 0, 'ended once the last GUI left')
    check(not os.path.exists(s.path()), 'socket removed at the end')

    # Daemons on two displays run side by side.
    s.xservers.append(xwire.Xvfb())
    d0, d1 = s.start(), s.start(s.xservers[1].display)
    p0, p1 = s.connect(proc=d0), s.connect(s.xservers[1].display, proc=d1)
    check(s.path() != s.path(s.xservers[1].display), 'two socket names')
    p0.cmd('BC_RegisterVM', '/vm/0.kyrn')
    eq(p0.count(), 1, 'display 0')
    eq(p1.count(), 0, 'display 1')
    eq(stop(d0), 0, 'first stopped')
    eq(stop(d1), 0, 'second stopped')


def test_badinput(s):
    d = s.start()
    a = s.connect(proc=d)
    a.cmd('BC_RegisterVM', '/vm/a.kyrn')
    a.sync()
    rng = random.Random(83)
    garbage = bytes([1, 2, 0x9b]) + bytes(rng.randrange(256) for _ in range(4096))
    for name, data, registers in [
            ('random bytes', garbage, True),
            ('1 MiB line', b'C\tBC_RegisterVM\t' + b'x' * (1 << 20) + b'\n', True),
            ('bad escape', b'C\tBC_RegisterVM\t%zz\n', False),
            ('line over the limit without its end', b'Q1\t' + b'y' * (70 * 1024), False)]:
        bad = s.connect()
        if registers:
            bad.cmd('BC_RegisterVM', '')
            bad.sync()
            eq(a.sync(), ENABLED, name + ': registered')
        try:
            bad.send_raw(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        check(bad.gone(), name + ': dropped')
        # The dropped GUI's entry goes as if it had gone away.
        eq(a.sync(), DISABLED if registers else [], name + ': others told')
        eq(a.count(), 1, name + ': others served')
        check('ipc: connection' in log_text(d), name + ': logged')
        bad.close()
    # A GUI that goes away in the middle of a line.
    mid = s.connect()
    mid.cmd('BC_RegisterVM', '/vm/mid.kyrn')
    mid.sync()
    eq(a.sync(), ENABLED, 'mid-line: registered')
    mid.send_raw(b'Q7\tBC_GetNumVM')
    mid.close()
    eq(a.read(), DISABLED[0], 'mid-line: entry gone')
    eq(a.count(), 1, 'mid-line: others served')
    # What a peer sends reaches the log with its control bytes escaped: no escape
    # sequence for the terminal, no line of its own.
    a.send_raw(xwire.line('C', 'BC_\x1b[31mRed\nforged: line'))
    a.sync()
    text = log_text(d)
    check('\x1b' not in text and '\nforged: line' not in text,
          'control bytes of a peer reach the log raw')
    check('unexpected command: [BC_\\x1b[31mRed\\x0aforged: line]' in text,
          'the escaped word is logged: %r' % text[-500:])
    # Replies nobody asked for, by the thousand: the log stays small, and says how many
    # lines it left out.
    before = len(text)
    flood = b''.join(xwire.line('A%d' % (90000 + i), 'KCC_Success') for i in range(20000))
    a.send_raw(flood)
    eq(a.count(), 1, 'served through the flood')
    grown = len(log_text(d)) - before
    check(grown < 64 * 1024, 'the flood wrote %d bytes of log' % grown)
    eq(d.poll(), None, 'no crash')
    eq(stop(d), 0, 'clean stop')
    check('more lines like the' in log_text(d), 'the left-out lines are counted')


def test_idle(s):
    # A daemon no GUI ever reaches (its GUI quit before retrying) ends by itself after its
    # idle limit, with the socket gone; one whose GUI is connected, even without a VM,
    # stays past that limit and ends the limit after that GUI leaves.
    limit = 20
    s.xservers.append(xwire.Xvfb())
    other = s.xservers[1].display
    lonely = s.start()
    served = s.start(other)
    p = s.connect(other, proc=served)
    since = time.monotonic()
    until(lambda: os.path.exists(s.path()), 'the lonely daemon to listen')
    eq(lonely.wait(limit + WAIT), 0, 'a daemon nobody reached: exit status')
    check('no GUI has been connected for 20 seconds; exiting.' in log_text(lonely),
          'the idle end is logged: %r' % log_text(lonely))
    check(not os.path.exists(s.path()), 'the idle daemon removed its socket')
    # The quantity under test is the limit itself: wait it out past the connection.
    time.sleep(max(0.0, limit + 2 - (time.monotonic() - since)))
    check(served.poll() is None, 'a daemon with a connected GUI ended')
    eq(p.count(), 0, 'the connected GUI is still served')
    left = time.monotonic()
    p.close()
    eq(served.wait(limit + WAIT), 0, 'ended after its GUI left')
    check(time.monotonic() - left >= limit - 1, 'ended before the limit after the GUI left')
    check(not os.path.exists(s.path(other)), 'socket removed at the idle end')


def deaf_guis(s, n):
    """n GUIs that register and never read."""
    deaf = []
    for i in range(n):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(s.path())
        c.sendall(xwire.line('C', 'BC_RegisterVM', '/vm/deaf%d.kyrn' % i))
        deaf.append(c)
    return deaf


def loud_gui(s, n):
    """A GUI that registers n times, reading what comes back, and returns once the daemon
    has taken every line (its answer to a query after them came) or has dropped it for
    falling behind."""
    loud = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    loud.connect(s.path())
    loud.setblocking(False)
    for burst in range(n // 1000):
        data = b''.join(xwire.line('C', 'BC_RegisterVM', '/vm/loud%d.kyrn' % (i % 2))
                        for i in range(1000))
        view = memoryview(data)
        while view:
            try:
                view = view[loud.send(view):]
            except BlockingIOError:
                pass
            try:
                while loud.recv(65536):
                    pass
            except BlockingIOError:
                pass
    loud.settimeout(4 * WAIT)
    try:
        loud.sendall(xwire.line('Q1', 'BC_GetNumVMsOpened'))
        seen = b''
        while not re.search(rb'(^|\n)A1\t', seen):
            chunk = loud.recv(1 << 20)
            if not chunk:
                break
            seen = seen[-64:] + chunk
    except (BrokenPipeError, ConnectionResetError):
        pass
    return loud


def test_crowd(s):
    # Connections of one process that never register (more than the daemon serves at
    # once): the daemon drops those past a few seconds and serves the display's GUI; the
    # refusals of the ones over the limit are logged a line a second at most.
    d = s.start()
    a = s.connect(proc=d)
    a.cmd('BC_RegisterVM', '/vm/a.kyrn')
    a.count()
    fds = lambda: len(os.listdir('/proc/%d/fd' % d.pid))  # noqa: E731
    base = fds()
    idle = []
    for _ in range(300):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(s.path())
        idle.append(c)
    until(lambda: 'did not register within 5 seconds' in log_text(d), 'the crowd dropped',
          timeout=4 * WAIT)
    g = s.connect(proc=d)
    g.cmd('BC_RegisterVM', '/vm/g.kyrn')
    eq(g.count(), 2, 'the GUI that came after the crowd is served')
    eq(a.count(), 2, 'the registered GUI kept through the crowd')
    check(log_text(d).count('ipc: refusing a connection: too many peers') <= 10,
          'refusals logged a line a second at most: %r' % log_text(d)[-800:])
    for c in idle:
        c.close()
    until(lambda: fds() <= base + 1, 'the crowd gone from the daemon', timeout=WAIT)  # a and g
    # Registered GUIs that never read, and one that registers again and again: the daemon
    # goes on serving, and a GUI that reads is served.
    deaf = deaf_guis(s, 200)
    until(lambda: g.count() == 202, 'the deaf GUIs registered', timeout=WAIT)
    loud = loud_gui(s, 20000)
    fresh = s.connect(proc=d)
    check(fresh.count() >= 1, 'a GUI that comes after the broadcasts is served')
    eq(d.poll(), None, 'no crash')
    for c in deaf + [loud]:
        c.close()
    eq(stop(d), 0, 'clean stop')


def test_queue_cap(s):
    # GUIs that register and never read, and one that registers again and again (each
    # time a line for every GUI): the kernel takes a few kilobytes of such short lines per
    # socket (a local socket is bound by the sender's buffer, which charges each short
    # write its whole overhead), and the rest waits in the daemon. What waits for all of them stays within
    # 8 MiB: the daemon drops the GUIs that are behind, logging what waited, long before
    # any one of them reaches its own 1 MiB. A GUI that comes after is served.
    d = s.start()
    g = s.connect(proc=d)
    g.cmd('BC_RegisterVM', '/vm/g.kyrn')
    deaf = deaf_guis(s, 200)
    until(lambda: g.count() == 201, 'the deaf GUIs registered', timeout=WAIT)
    # 8 MiB over 200 GUIs is about 1,800 lines each; 6,000 would put 140 KB on each, a
    # 1 MiB bound alone none.
    loud = loud_gui(s, 6000)
    until(lambda: 'it does not read' in log_text(d), 'a GUI dropped for not reading',
          timeout=WAIT)
    drops = [(int(one), int(total)) for one, total in re.findall(
        r'it does not read \((\d+) bytes waiting for it, (\d+) for all connections\)',
        log_text(d))]
    check(drops, 'GUIs that never read are dropped: %r' % log_text(d)[-800:])
    check(all(total <= 8 << 20 for _, total in drops),
          'at most 8 MiB waits for all GUIs: %r' % (max(drops, key=lambda x: x[1]),))
    check(all(one < 1 << 20 for one, _ in drops), 'dropped before their own 1 MiB')
    fresh = s.connect(proc=d)
    fresh.cmd('BC_RegisterVM', '/vm/fresh.kyrn')
    check(fresh.count() >= 2, 'a GUI that comes after is served')
    eq(d.poll(), None, 'no crash')
    for c in deaf + [loud]:
        c.close()
    eq(stop(d), 0, 'clean stop')


TESTS = {'protocol': [test_protocol, test_switching], 'kiosk': [test_kiosk],
         'process': [test_process], 'badinput': [test_badinput], 'idle': [test_idle],
         'crowd': [test_crowd, test_queue_cap]}


def main():
    global DAEMON
    DAEMON = sys.argv[1]
    for tool in ('Xvfb', 'socat'):
        if shutil.which(tool) is None:
            print('skipped: %s is not installed' % tool)
            return 77
    for t in TESTS[sys.argv[2]]:
        s = Session()
        try:
            t(s)
            print('ok', t.__name__)
        finally:
            s.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/python3
"""zorvik-tuvex-helper as it ships, without a window manager: the usage errors, the frame
--run sends (to socat), the start of the daemon and of a GUI (the stand-in guiPeer.py
staged as bin/lumetui, found through the "libdir" preference of a private HOME), the
daemon's socket, and hostile input. Each part has a private HOME and TMPDIR and an
Xvfb of its own (-displayfd, -noreset); everything started is stopped again.

usage: helper_test.py HELPER {usage|frame|launch|process|badinput}
Exit status 77: skipped (the reason printed).
"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tests', 'gui'))
import xwire  # noqa: E402
from xwire import Peer, until  # noqa: E402

HELPER = None
WAIT = 20.0
SKIP = 77


class Session:
    """A private HOME, TMPDIR and library directory, with its Xvfb."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='tuvex-helper-test.')
        self.home = os.path.join(self.root, 'home')
        self.tmp = os.path.join(self.root, 'tmp')
        self.stage = os.path.join(self.root, 'libdir')
        for d in (self.home, self.tmp, os.path.join(self.stage, 'bin'),
                  os.path.join(self.home, '.zorvik')):
            os.makedirs(d, mode=0o700)
        os.symlink(HELPER, os.path.join(self.stage, 'bin', 'zorvik-tuvex-helper'))
        gui = os.path.join(self.stage, 'bin', 'lumetui')
        with open(gui, 'w') as f:
            f.write('#!/bin/sh\nexec /usr/bin/python3 %s "$@"\n' % os.path.join(HERE, 'guiPeer.py'))
        os.chmod(gui, 0o755)
        with open(os.path.join(self.home, '.zorvik', 'config'), 'w') as f:
            f.write('libdir = "%s"\n' % self.stage)
        self.peer_log = os.path.join(self.root, 'peers.log')
        self.go = os.path.join(self.root, 'go')
        self.x = xwire.Xvfb()
        self.procs = []
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp, DISPLAY=self.x.display,
                        TUVEX_PEER_LOG=self.peer_log, TUVEX_PEER_GO=self.go,
                        ASAN_OPTIONS='detect_leaks=0:abort_on_error=0')
        self.env.pop('GTK_MODULES', None)

    def safe_dir(self):
        names = [n for n in os.listdir(self.tmp) if n.startswith('zorvik-')]
        return os.path.join(self.tmp, names[0]) if names else None

    def socket_path(self):
        return os.path.join(self.safe_dir(), 'tuvex-helper-' + self.x.display)

    def make_safe_dir(self):
        import pwd
        d = os.path.join(self.tmp, 'zorvik-' + pwd.getpwuid(os.geteuid()).pw_name)
        os.makedirs(d, mode=0o700, exist_ok=True)
        return d

    def run(self, *args, **kw):
        return subprocess.run([HELPER] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=WAIT * 2, **kw)

    def start(self, argv, **kw):
        log = open(os.path.join(self.root, 'proc%d.log' % len(self.procs)), 'w+')
        p = subprocess.Popen(argv, env=self.env, stdout=log, stderr=log, **kw)
        p.log = log
        self.procs.append(p)
        return p

    def daemon(self):
        return self.start([HELPER, '--daemon'])

    def signal_gui(self, pid, sig):
        """Signals a stand-in GUI of this session only: once it has ended (the daemon reaps
        it) its pid may be someone else's. Its environment names this session's log."""
        mark = ('TUVEX_PEER_LOG=' + self.peer_log).encode()
        return xwire.signal_if(pid, sig, lambda p: mark in xwire.proc_words(p, 'environ'))

    def peers(self):
        if not os.path.exists(self.peer_log):
            return []
        with open(self.peer_log) as f:
            return [json.loads(x) for x in f if x.strip()]

    def close(self):
        # The stand-in GUIs the daemon started are ours to end too.
        for e in self.peers():
            if e['event'] == 'start':
                self.signal_gui(e['pid'], signal.SIGKILL)
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
            p.log.close()
        self.x.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def text_of(p):
    p.log.flush()
    with open(p.log.name) as f:
        return f.read()


def answers(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def listening(s, proc=None):
    def ok():
        if proc is not None and proc.poll() is not None:
            raise AssertionError('daemon ended with %d:\n%s' % (proc.returncode, text_of(proc)))
        return s.safe_dir() is not None and answers(s.socket_path())
    until(ok, 'the daemon to listen')
    return s.socket_path()


def check_usage(s):
    prog = os.path.basename(HELPER)
    hint = "Try '%s --help' for more information.\n" % prog
    cases = [
        (['--run'], '%s: Must pass a KYRN file path and an application to --run\n' % prog),
        (['--run', 'a.kyrn'], '%s: Must pass a KYRN file path and an application to --run\n'
         % prog),
        (['-r', 'a.kyrn'], '%s: Must pass a KYRN file path and an application to --run\n'
         % prog),
        (['--run', '--daemon'], '%s: Cannot pass both --run and --daemon\n' % prog),
        (['-r', '-d', 'a', 'b'], '%s: Cannot pass both --run and --daemon\n' % prog),
        ([], ''),
        (['a.kyrn', 'prog'], ''),
        (['--foo'], '%s: Unknown option --foo\n' % prog),
    ]
    for args, first in cases:
        r = s.run(*args)
        assert r.returncode == 1, (args, r.returncode, r.stdout, r.stderr)
        assert r.stdout == first + hint, (args, r.stdout)
    # The texts come from the message catalog of the user's language.
    cat = os.path.join(s.stage, 'messages', 'de')
    os.makedirs(cat)
    with open(os.path.join(cat, 'zorvik.vmsg'), 'w') as f:
        f.write('msg.tuvexHelper.linux.tryHelpForMoreInfo = "Siehe \'%s --help\'.|0A"\n'
                'msg.tuvexHelper.linux.runAndDaemon = "%s: --run oder --daemon|0A"\n'
                'msg.tuvexHelper.linux.optRun = "Programm starten"\n')
    de = dict(s.env, LANGUAGE='de')
    for args, out in ((['--run', '--daemon'], '%s: --run oder --daemon\n' % prog), ([], '')):
        r = subprocess.run([HELPER] + args, env=de, capture_output=True, text=True,
                           timeout=WAIT * 2)
        assert r.returncode == 1 and r.stdout == out + "Siehe '%s --help'.\n" % prog, \
            (args, r.stdout, r.stderr)
    r = subprocess.run([HELPER, '--help'], env=de, capture_output=True, text=True,
                       timeout=WAIT * 2)
    assert 'Programm starten' in r.stdout and 'Runs as a daemon' in r.stdout, r.stdout
    shutil.rmtree(os.path.join(s.stage, 'messages'))
    # No usage error touched the socket directory.
    assert s.safe_dir() is None or os.listdir(s.safe_dir()) == []


def check_frame(s):
    path = os.path.join(s.make_safe_dir(), 'tuvex-helper-' + s.x.display)
    out = os.path.join(s.root, 'frame')
    socat = s.start(['socat', '-u', 'UNIX-LISTEN:%s' % path.replace(':', '\\:'),
                     'CREATE:%s' % out])
    until(lambda: os.path.exists(path), 'socat to listen')
    r = s.run('--run', '/vms/a.kyrn', '/usr/bin/gedit', 'notes.txt')
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    socat.wait(WAIT)
    with open(out, 'rb') as f:
        data = f.read()
    assert data == b'C\tCOMMAND_ID_GHI_LAUNCH\t/vms/a.kyrn\t/usr/bin/gedit notes.txt \n', data

    # Arguments are neither quoted nor escaped beyond the wire's own form.
    socat = s.start(['socat', '-u', 'UNIX-LISTEN:%s' % path.replace(':', '\\:'),
                     'CREATE:%s' % out])
    until(lambda: os.path.exists(path), 'socat to listen')
    r = s.run('--run', '/vms/b c.kyrn', '/bin/sh', '-c', 'echo "$HOME";\tx', '')
    assert r.returncode == 0, r.stderr
    socat.wait(WAIT)
    with open(out, 'rb') as f:
        data = f.read()
    assert data == (b'C\tCOMMAND_ID_GHI_LAUNCH\t/vms/b c.kyrn\t/bin/sh -c echo "$HOME";%09x  \n'), data

    # Nobody listens and the daemon cannot be started: status 1, nothing left behind.
    with open(os.path.join(s.home, '.zorvik', 'config'), 'w') as f:
        f.write('libdir = "%s"\n' % os.path.join(s.root, 'nowhere'))
    r = s.run('--run', '/vms/a.kyrn', '/bin/true')
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert 'cannot reach the helper daemon' in r.stderr, r.stderr


def exec_lines(strace_log):
    with open(strace_log) as f:
        # A call another process interrupts ends in "<unfinished ...>"; failed calls
        # (the search along PATH) end in "= -1".
        return [l for l in f if 'execve(' in l and '= -1' not in l]


def check_launch(s):
    if shutil.which('strace') is None:
        print('SKIP: strace is not installed')
        sys.exit(SKIP)
    trace = os.path.join(s.root, 'strace.log')
    st = s.start(['strace', '-f', '-q', '-s', '1024', '-e', 'trace=execve', '-o', trace, HELPER, '--run',
                  '/vms/a.kyrn', '/usr/bin/xterm', '-e', 'top'])

    def first_run_done():
        if st.poll() is not None:
            raise AssertionError('strace ended early:\n' + text_of(st))
        if not os.path.exists(trace):
            return False
        with open(trace) as f:
            lines = f.readlines()
        if not lines:
            return False
        pid = lines[0].split()[0]
        return any(l.startswith(pid + ' ') and '+++ exited with 0 +++' in l for l in lines)
    until(first_run_done, 'the first --run to hand over its launch')
    # A second launch while the GUI is starting only queues.
    r = s.run('--run', '/vms/a.kyrn', '/usr/bin/gedit', 'notes.txt')
    assert r.returncode == 0, r.stderr
    open(s.go, 'w').close()

    def launches(vm):
        return [e['fields'] for e in s.peers() if e['event'] == 'msg' and e['vm'] == vm]
    until(lambda: len(launches('/vms/a.kyrn')) >= 2, 'both launches at the GUI')
    assert launches('/vms/a.kyrn') == [
        ['C', 'COMMAND_ID_GHI_LAUNCH', '/usr/bin/xterm -e top '],
        ['C', 'COMMAND_ID_GHI_LAUNCH', '/usr/bin/gedit notes.txt ']], launches('/vms/a.kyrn')

    # Held: forwarded at once.
    r = s.run('--run', '/vms/a.kyrn', 'ls')
    assert r.returncode == 0, r.stderr
    until(lambda: len(launches('/vms/a.kyrn')) == 3, 'the third launch')
    assert launches('/vms/a.kyrn')[2] == ['C', 'COMMAND_ID_GHI_LAUNCH', 'ls ']

    # A second VM, so that the daemon outlives the first GUI.
    r = s.run('--run', '/vms/b.kyrn', '/bin/true')
    assert r.returncode == 0, r.stderr
    until(lambda: launches('/vms/b.kyrn'), 'the launch in the second VM')

    starts = {e['vm']: e for e in s.peers() if e['event'] == 'start'}
    assert sorted(starts) == ['/vms/a.kyrn', '/vms/b.kyrn'], starts
    daemon = starts['/vms/a.kyrn']['ppid']
    assert starts['/vms/b.kyrn']['ppid'] == daemon

    def children():
        r = subprocess.run(['ps', '-o', 'pid=,stat=', '--ppid', str(daemon)],
                           capture_output=True, text=True)
        return [l.split() for l in r.stdout.splitlines() if l.strip()]
    s.signal_gui(starts['/vms/a.kyrn']['pid'], signal.SIGTERM)
    # Reaped: the ended GUI leaves no zombie behind (and the daemon lives on).
    until(lambda: all(c[0] != str(starts['/vms/a.kyrn']['pid']) for c in children()),
          'the first GUI to be reaped')
    assert not any('Z' in c[1] for c in children()), children()
    assert answers(s.socket_path())

    s.signal_gui(starts['/vms/b.kyrn']['pid'], signal.SIGTERM)
    assert st.wait(WAIT) == 0, text_of(st)
    assert not os.path.exists(s.socket_path()), 'the socket outlived the daemon'

    execs = exec_lines(trace)
    daemons = [l for l in execs if 'bin/zorvik-tuvex-helper", ["%s/bin/zorvik-tuvex-helper", '
               '"--daemon"]' % s.stage in l]
    guis_a = [l for l in execs if '/bin/lumetui", ["%s/bin/lumetui", "-U", "/vms/a.kyrn"]'
              % s.stage in l]
    assert len(daemons) == 1, execs
    assert len(guis_a) == 1, execs
    assert execs.index(daemons[0]) < execs.index(guis_a[0])
    import re
    with open(trace) as f:
        # strace pads the pid to a column.
        assert re.search(r'^%d\s+\+\+\+ exited with 0 \+\+\+' % daemon, f.read(), re.M)


def check_process(s):
    d1 = s.daemon()
    path = listening(s, d1)
    st = os.lstat(path)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600, oct(st.st_mode)
    assert st.st_uid == os.geteuid()
    dst = os.stat(s.safe_dir())
    assert stat.S_IMODE(dst.st_mode) == 0o700 and dst.st_uid == os.geteuid(), oct(dst.st_mode)

    # A second daemon leaves: the first keeps its socket.
    d2 = s.daemon()
    assert d2.wait(WAIT) == 1, text_of(d2)
    assert os.lstat(path).st_ino == st.st_ino and answers(path)

    # A daemon that died leaves a stale file; the next one replaces it.
    d1.kill()
    d1.wait(WAIT)
    assert os.path.exists(path) and not answers(path)
    d3 = s.daemon()
    listening(s, d3)
    assert answers(path)
    d3.send_signal(signal.SIGTERM)
    assert d3.wait(WAIT) == 0, text_of(d3)
    assert not os.path.exists(path)

    # The process ends with its last VM, once each GUI is gone: a lost connection is
    # a removed VM.
    d4 = s.daemon()
    listening(s, d4)
    a, b = Peer(path), Peer(path)
    a.cmd('COMMAND_ID_ADD_VM', 'a', '/vms/a.kyrn', '', '', '#cc0000')
    a.cmd('COMMAND_ID_SHOW_APPS_BUTTON')
    b.cmd('COMMAND_ID_ADD_VM', 'b', '/vms/b.kyrn', '', '', '#00cc00')
    b.cmd('COMMAND_ID_SHOW_APPS_BUTTON')
    # A GUI that describes its VM again does not end the process.
    b.cmd('COMMAND_ID_ADD_VM', 'b2', '/vms/b.kyrn', '', '', '#00cc00')
    c = Peer(path)
    c.cmd('COMMAND_ID_GHI_LAUNCH', '/vms/b.kyrn', 'echo ')
    assert b.read() == ['C', 'COMMAND_ID_GHI_LAUNCH', 'echo ']
    a.close()
    c.close()
    # a's VM goes with its connection: from then on a launch in it starts a GUI (the
    # stand-in logs its start). Until the daemon has seen the end, launches go to a.
    def gui_started():
        b.cmd('COMMAND_ID_GHI_LAUNCH', '/vms/a.kyrn', 'top ')
        return any(e['event'] == 'start' and e['vm'] == '/vms/a.kyrn' for e in s.peers())
    until(gui_started, 'a GUI for the VM whose GUI went', step=0.2)
    assert d4.poll() is None
    b.cmd('COMMAND_ID_REMOVE_VM')
    # The launch waiting for the GUI that was started keeps the daemon; once that GUI
    # ends without adding its VM, nothing does.
    # (A client without a VM is told what became of its launch: an answer after the
    # removal is the daemon still serving.)
    probe = Peer(path)
    probe.cmd('COMMAND_ID_GHI_LAUNCH', '/vms/a.kyrn', 'ls ')
    assert probe.read() == ['C', 'COMMAND_ID_GHI_LAUNCH_TAKEN'], text_of(d4)
    probe.close()
    for e in s.peers():
        if e['event'] == 'start' and e['vm'] == '/vms/a.kyrn':
            s.signal_gui(e['pid'], signal.SIGTERM)
    assert d4.wait(WAIT) == 0, text_of(d4)
    assert not os.path.exists(path)
    b.close()


def check_dropped(s):
    """Launches for a VM whose GUI ends without adding it are dropped and logged; the
    daemon ends once it holds no VM and no launch; --run says when its launch is dropped."""
    # The first --run starts the daemon; its GUI fails, and with it goes the daemon.
    r = s.run('--run', '/vms/missing0.kyrn', '/usr/bin/xterm')
    assert r.returncode == 0, (r.returncode, r.stderr)
    def failed(vm):
        return any(e['event'] == 'failed' and e['vm'] == vm for e in s.peers())
    until(lambda: failed('/vms/missing0.kyrn'), 'the GUI to fail')
    until(lambda: s.safe_dir() is not None and not os.path.exists(s.socket_path()),
          'the daemon to end with nothing held')

    # A daemon kept by a VM: 70 failing launches, one after the other, each dropped when
    # its GUI ends; none is left waiting, so a new VM still gets its GUI.
    d = s.daemon()
    path = listening(s, d)
    keeper = Peer(path)
    keeper.cmd('COMMAND_ID_ADD_VM', 'k', '/vms/k.kyrn', '', '', '#123456')
    for i in range(70):
        vm = '/vms/missing%d.kyrn' % (i + 1)
        r = s.run('--run', vm, '/bin/true')
        assert r.returncode == 0, (i, r.returncode, r.stderr)
        until(lambda: failed(vm), 'GUI %d to fail' % i)
    def log():
        name = os.path.join(s.safe_dir(), 'tuvex-helper-%d.log' % d.pid)
        with open(name, errors='replace') as f:
            return f.read()
    until(lambda: log().count('ended without opening it; 1 launches dropped') == 70,
          'the 70 drops in the log')
    open(s.go, 'w').close()
    r = s.run('--run', '/vms/late.kyrn', 'echo')
    assert r.returncode == 0, r.stderr
    until(lambda: any(e['event'] == 'start' and e['vm'] == '/vms/late.kyrn'
                      for e in s.peers()), 'a GUI for a new VM')
    assert 'too many VMs starting' not in log()

    # No GUI can be started: --run reports the drop, with its reason.
    os.unlink(os.path.join(s.stage, 'bin', 'lumetui'))
    r = s.run('--run', '/vms/other.kyrn', 'echo')
    assert r.returncode == 1, (r.returncode, r.stderr)
    assert 'the helper daemon dropped the launch: the GUI could not be started' in r.stderr, \
        r.stderr
    assert d.poll() is None
    keeper.close()
    for e in s.peers():
        if e['event'] == 'start' and e['vm'] == '/vms/late.kyrn':
            s.signal_gui(e['pid'], signal.SIGTERM)
    assert d.wait(WAIT) == 0, text_of(d)


def check_crowd(s):
    """Connections of one process that never say a word, as many as the table holds, do
    not lock a GUI out: once the table is near full, those silent past the grace time
    are dropped."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 600:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 1024), hard))
    d = s.daemon()
    path = listening(s, d)
    idle = []
    # A table full of them (its 256 places).
    for _ in range(256):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(path)
        idle.append(c)

    def gui_in():
        # The GUI stays once in: its own launch comes back to it when it is served.
        g = None
        try:
            g = Peer(path)
            g.cmd('COMMAND_ID_ADD_VM', 'g', '/vms/g.kyrn', '', '', '#123456')
            g.cmd('COMMAND_ID_GHI_LAUNCH', '/vms/g.kyrn', 'go ')
            if g.read() == ['C', 'COMMAND_ID_GHI_LAUNCH', 'go ']:
                return g
        except (OSError, EOFError):
            pass
        if g is not None:
            g.close()
        return None
    try:
        good = until(gui_in, 'a GUI to get in past the idle connections', step=0.3)
    except AssertionError:
        name = os.path.join(s.safe_dir(), 'tuvex-helper-%d.log' % d.pid)
        with open(name, errors='replace') as f:
            raise AssertionError('no GUI got in; the log:\n' + f.read()[-3000:])
    # The knocks while the table was full: refused, but in a line or two of the log.
    name = os.path.join(s.safe_dir(), 'tuvex-helper-%d.log' % d.pid)
    with open(name, errors='replace') as f:
        refusals = f.read().count('refusing a connection')
    assert 1 <= refusals <= 2, refusals
    # The silent ones were closed by the daemon.
    closed = 0
    for c in idle:
        c.settimeout(WAIT)
        try:
            closed += c.recv(1) == b''
        except OSError:
            pass
        c.close()
    assert closed >= 200, closed
    good.cmd('COMMAND_ID_REMOVE_VM')
    assert d.wait(WAIT) == 0, text_of(d)
    good.close()


def check_badinput(s):
    d = s.daemon()
    path = listening(s, d)
    junk = Peer(path)
    junk.sock.sendall(b'\x00\x01\x02garbage\n%ZZ\tC\n\tC\nQ\nC\t\n' + bytes(range(256)) + b'\n')
    big = Peer(path)
    try:
        big.sock.sendall(b'C\tCOMMAND_ID_ADD_VM\t' + b'x' * (1 << 20) + b'\n')
    except OSError:
        pass   # dropped part-way: what a hostile peer gets
    words = Peer(path)
    words.cmd('COMMAND_ID_ADD_VM', 'a', 'b', 'c', 'd')
    words.cmd('COMMAND_ID_FLY', 'x')
    words.cmd('COMMAND_ID_ADD_VM', 'bad', '/vms/bad.kyrn', '', '', 'not a colour')
    words.cmd('COMMAND_ID_SET_TUVEX_ACTIVE', 'x')
    # Still serving: a GUI adds its VM and gets its launch.
    good = Peer(path)
    good.cmd('COMMAND_ID_ADD_VM', 'g', '/vms/g.kyrn', '', '', '#123456')
    launcher = Peer(path)
    launcher.cmd('COMMAND_ID_GHI_LAUNCH', '/vms/g.kyrn', 'go ')
    assert good.read() == ['C', 'COMMAND_ID_GHI_LAUNCH', 'go ']
    def log():
        name = os.path.join(s.safe_dir(), 'tuvex-helper-%d.log' % d.pid)
        if not os.path.exists(name):
            return ''
        with open(name, errors='replace') as f:
            return f.read()
    for want in ["SanityCheckCommand: command 'COMMAND_ID_ADD_VM' should have 5 args, but 4 "
                 "were passed (a, b, c, d).",
                 'Tuvex Helper received an unexpected command: [COMMAND_ID_FLY]',
                 'is not #rrggbb']:
        until(lambda: want in log(), repr(want) + ' in the log')
    # A --run whose command line the wire cannot carry says so and hands nothing over.
    r = s.run('--run', '/vms/g.kyrn', *(['y' * 65536] * 16))
    assert r.returncode == 1 and 'could not be sent' in r.stderr, (r.returncode, r.stderr)
    for p in (junk, big, words, launcher):
        p.close()
    good.cmd('COMMAND_ID_REMOVE_VM')
    assert d.wait(WAIT) == 0, text_of(d)


def main():
    global HELPER
    HELPER = os.path.abspath(sys.argv[1])
    part = sys.argv[2]
    for tool in ('Xvfb', 'socat'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    s = Session()
    try:
        globals()['check_' + part](s)
    finally:
        s.close()
    print('ok: ' + part)
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/python3
"""A GUI of the tests in the helper's protocol: staged as bin/lumetui, it is what the
helper daemon starts for "-U <VM path>". It connects to the user's helper daemon, adds
that VM (named by the file's stem, coloured by $TUVEX_PEER_COLOR) once the file
$TUVEX_PEER_GO exists, asks for its applications button, and appends to $TUVEX_PEER_LOG
one JSON line for its start and one per message it receives. SIGTERM ends it.
A VM whose file name starts with "missing" cannot be opened: like the GUI whose open
fails in that mode, it ends (status 1) without adding it.
"""
import json
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..',
                                'tests', 'gui'))
import xwire  # noqa: E402


def log(entry):
    with open(os.environ['TUVEX_PEER_LOG'], 'a') as f:
        f.write(json.dumps(entry) + '\n')


def socket_path():
    tmp = os.environ.get('TMPDIR', '/tmp')
    mine = [n for n in os.listdir(tmp) if n.startswith('zorvik-')]
    return os.path.join(tmp, mine[0], 'tuvex-helper-' + os.environ['DISPLAY'])


def main():
    if len(sys.argv) != 3 or sys.argv[1] != '-U':
        log({'event': 'usage', 'argv': sys.argv})
        return 2
    vm = sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log({'event': 'start', 'pid': os.getpid(), 'ppid': os.getppid(), 'argv': sys.argv,
         'vm': vm})
    if os.path.basename(vm).startswith('missing'):
        log({'event': 'failed', 'vm': vm})
        return 1
    go = os.environ.get('TUVEX_PEER_GO')
    deadline = time.monotonic() + 30
    while go and not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.02)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(socket_path())
    name = os.path.splitext(os.path.basename(vm))[0]
    color = os.environ.get('TUVEX_PEER_COLOR', '#cc0000')
    for fields in (['COMMAND_ID_ADD_VM', name, vm, '', '', color],
                   ['COMMAND_ID_SHOW_APPS_BUTTON']):
        s.sendall(xwire.line('C', *fields))
    log({'event': 'added', 'vm': vm})
    buf = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            log({'event': 'closed', 'vm': vm})
            return 0
        buf += chunk
        while b'\n' in buf:
            raw, buf = buf.split(b'\n', 1)
            log({'event': 'msg', 'vm': vm,
                 'fields': xwire.fields(raw)})


if __name__ == '__main__':
    sys.exit(main())

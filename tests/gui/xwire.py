"""What the checks of GUIs and of their companion processes share: an Xvfb of the check's
own, the wire form in which GUIs and the daemons talk, bounded waits, and signals to
processes that are not the check's children.

Xvfb is started with -displayfd, which names the display once the server accepts
connections, and -noreset; the wait for that name is bounded in time.

The wire form: one message a line, its fields separated by tabs; in a field every byte
below 0x20 and "%" itself travel as "%XX" (two hexadecimal digits), the rest as they are.
The first field is the kind: "C" for a command, "Qn" for request n, "An" for its answer.
"""
import os
import select
import signal
import socket
import subprocess
import time

DEADLINE = 20  # seconds any one wait lasts


def until(pred, what, timeout=DEADLINE, step=0.05):
    """pred()'s first true value, polled at most timeout seconds."""
    end = time.monotonic() + timeout
    for _ in range(int(timeout / step) + 1):
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            break
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def proc_words(pid, what):
    """The NUL-separated words of /proc/<pid>/<what> ("cmdline", "environ"); [] once the
    process is gone."""
    try:
        with open("/proc/%d/%s" % (pid, what), "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def signal_if(pid, sig, ours):
    """Sends sig to the process at pid when ours(pid) holds for it; False when nothing was
    sent. A pid read from /proc, a log or a file is not a child of the check's own: its
    process may have ended and the pid gone to someone else. The process is held by a
    descriptor while ours looks at it, so the signal reaches the one looked at or none."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        if not ours(pid):
            return False
        signal.pidfd_send_signal(fd, sig)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def start_xvfb(*args, timeout=DEADLINE):
    """(the Xvfb process, its display ":n") of a server with the extra arguments args."""
    r, w = os.pipe()
    try:
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp"]
                                + list(args), pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    finally:
        os.close(w)
    try:
        num = b""
        end = time.monotonic() + timeout
        while b"\n" not in num:
            left = end - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                break
            data = os.read(r, 16)
            if not data:
                break
            num += data
    finally:
        os.close(r)
    if b"\n" not in num:
        proc.kill()
        proc.wait()
        raise AssertionError("Xvfb named no display")
    return proc, ":" + num.decode().strip()


class Xvfb:
    """An Xvfb of the check's own (start_xvfb); stop() ends it."""

    def __init__(self, *args):
        self.proc, self.display = start_xvfb(*args)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def enc(s):
    """One field in its wire form."""
    return "".join("%%%02X" % c if c < 0x20 or c == 0x25 else chr(c) for c in s.encode())


def dec(s):
    """The text of one field received (s as read, one character a byte)."""
    raw = s.encode("latin-1")
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i] == 0x25:
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode()


def line(kind, *fields):
    """The bytes of one message: its kind ("C", "Qn"...) and its fields."""
    return ("\t".join([kind] + [enc(f) for f in fields]) + "\n").encode()


def fields(raw):
    """The decoded fields of one received line (bytes, without its newline)."""
    return [dec(f) for f in raw.decode("latin-1").split("\t")]


class Peer:
    """One connection to a daemon's UNIX socket speaking the wire form; reads are bounded
    by timeout seconds each."""

    def __init__(self, path, timeout=DEADLINE):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(timeout)
        self.buf = b""

    def send_raw(self, data):
        self.sock.sendall(data)

    def cmd(self, word, *args):
        self.sock.sendall(line("C", word, *args))

    def read(self):
        """The next message's fields, decoded; EOFError when the daemon closed."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return fields(raw)

    def close(self):
        self.sock.close()

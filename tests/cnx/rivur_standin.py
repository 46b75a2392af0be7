#!/usr/bin/env python3
"""A stand-in for the authentication daemon's side of the line protocol, for tests.

It speaks on its standard input and output (started by the connection library as the
daemon, with "-n -p" or "-p") or, with --tcp (--tcp6 for ::1), on one loopback TCP
connection (the port goes to standard output as "PORT <n>"). A scenario file (JSON; the path in
RIVUR_STANDIN_SCENARIO or after --scenario) says what to do:

  log        file that receives "ARGV ...", "FD2 <target>" and "LINE <text>" for
             every line the client sends
  banner     the first reply, sent with CR LF; "raw_banner" is sent exactly as given
  tls        {"cert": ..., "key": ...}: when the banner holds "SSL" the conversation
             continues inside a TLS server session after the banner
  steps      list of {"reply": text} or {"raw_reply": bytes as latin-1}: each step reads
             one line from the client, then answers; {"expect": prefix} refuses a line
             that does not begin so (reply 500 and stop); {"descramble": true} checks
             that the line is "XPAS " with a scrambled "password" from the scenario
  handoff    {"config": path, "socket": name}: after the steps, hand the connection over
             for real: find the listener through the registration link (the MD5 of the
             configuration's real path under /var/run/zorvik), read its pid, send the
             descriptor (socket.send_fds) and the five strings ("user", "address",
             "ssl", "proxy", "args" of the scenario)
  rewrap     true: after the steps of a TLS conversation, take the client's close_notify
             (when one came) and serve a new TLS session on the same connection (the far end), echoing
  then       "echo": after the steps, echo each line back until the client closes;
             "close": close at once (otherwise it waits for the client to close)

Every wait is bounded (SIGALRM after 30 s).
"""
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys

KEY = b"DuMbLoCk"
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def descramble(text):
    if len(text) % 4 or any(c not in B64 for c in text):
        return None
    out = bytearray()
    for i in range(0, len(text), 4):
        v = 0
        for c in text[i:i + 4]:
            v = (v << 6) | B64.index(c)
        out += bytes([(v >> 16) & 255, (v >> 8) & 255, v & 255])
    plain = bytes(b ^ ((KEY[i % 8] + 128) % 256) for i, b in enumerate(out))
    return plain.split(b"\0", 1)[0].decode("latin-1")


class Conn:
    def __init__(self, sock, log):
        self.sock = sock
        self.log = log

    def note(self, text):
        if self.log:
            with open(self.log, "a") as f:
                f.write(text + "\n")

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        buf = b""
        while len(buf) < 65536:
            c = self.sock.recv(1)
            if not c:
                return None
            buf += c
            if buf.endswith(b"\r\n"):
                text = buf[:-2].decode("latin-1")
                self.note("LINE " + text)
                return text
        return None


def handoff(conn, sc):
    h = sc["handoff"]
    cfg = h["config"]
    if os.path.exists(cfg):
        cfg = os.path.realpath(cfg)
    link = "/var/run/zorvik/" + hashlib.md5(cfg.encode()).hexdigest()
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect(os.readlink(link) + "/" + h["socket"])
    pid = b""
    while len(pid) < 4:
        more = u.recv(4 - len(pid))
        if not more:
            return
        pid += more
    conn.note("PID %d" % struct.unpack("=i", pid)[0])
    socket.send_fds(u, [b"\0"], [conn.sock.fileno()])
    data = b"".join(h.get(k, d).encode() + b"\0" for k, d in
                    (("user", "standin"), ("address", "127.0.0.1"), ("ssl", ""),
                     ("proxy", ""), ("args", "")))
    if "raw_data" in h:
        data = h["raw_data"].encode("latin-1")
    u.sendall(data)
    u.close()


def serve(sock, sc):
    conn = Conn(sock, sc.get("log"))
    conn.note("ARGV " + " ".join(sys.argv[1:]))
    try:
        conn.note("FD2 " + os.readlink("/proc/self/fd/2"))
    except OSError as e:
        conn.note("FD2 closed %s" % e.errno)
    banner = sc.get("banner", "220 Zorvik Authentication Daemon Version 1.10")
    if "raw_banner" in sc:
        conn.send(sc["raw_banner"].encode("latin-1"))
    else:
        conn.send(banner.encode() + b"\r\n")
    if "tls" in sc and "SSL" in banner:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sc["tls"]["cert"], sc["tls"]["key"])
        try:
            conn.sock = ctx.wrap_socket(conn.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            conn.note("TLS failed %s" % e)
            return
        conn.note("TLS up")
    for step in sc.get("steps", []):
        text = conn.line()
        if text is None:
            conn.note("EOF")
            return
        if "expect" in step and not text.startswith(step["expect"]):
            conn.send(b"500 unexpected command\r\n")
            return
        if step.get("descramble"):
            ok = text.startswith("XPAS ") and descramble(text[5:]) == sc.get("password")
            conn.note("DESCRAMBLED " + ("ok" if ok else "bad"))
        if "raw_reply" in step:
            conn.send(step["raw_reply"].encode("latin-1"))
        else:
            conn.send(step["reply"].encode() + b"\r\n")
    if isinstance(conn.sock, ssl.SSLSocket) and sc.get("rewrap"):
        # Play the far end of the hand-off: take a close_notify of the daemon's session
        # off the wire if the client sent one, then serve a new TLS session on the same
        # socket.
        old = conn.sock
        raw = socket.socket(fileno=os.dup(old.fileno()))
        head = b""
        for _ in range(100):
            head = raw.recv(5, socket.MSG_PEEK)
            if len(head) == 5 or not head:
                break
        if len(head) < 5:
            return
        # A handshake record is already the new session's: the old one ended silently.
        left = 0 if head[0] == 0x16 else 5 + struct.unpack("!H", head[3:5])[0]
        conn.note("old session ended with %s" % ("nothing" if left == 0 else "a record"))
        while left > 0:
            more = raw.recv(left)
            if not more:
                return
            left -= len(more)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sc["tls"]["cert"], sc["tls"]["key"])
        conn.sock = ctx.wrap_socket(raw, server_side=True)
        conn.note("TLS again")
        sc["then"] = "echo"
        conn.keep = old
    if "handoff" in sc:
        handoff(conn, sc)
        return
    if sc.get("then") == "close":
        return
    if sc.get("then") == "echo":
        while True:
            text = conn.line()
            if text is None:
                break
            conn.send(text.encode("latin-1") + b"\r\n")
    else:
        # Wait for the client to close, so that its last reads see our last bytes.
        try:
            while conn.sock.recv(4096):
                pass
        except OSError:
            pass


def main():
    signal.alarm(30)
    args = sys.argv[1:]
    path = os.environ.get("RIVUR_STANDIN_SCENARIO")
    if "--scenario" in args:
        path = args[args.index("--scenario") + 1]
    with open(path) as f:
        sc = json.load(f)
    if "--tcp" in args or "--tcp6" in args:
        v6 = "--tcp6" in args
        lsock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
        lsock.bind(("::1" if v6 else "127.0.0.1", 0))
        lsock.listen(4)
        print("PORT %d" % lsock.getsockname()[1], flush=True)
        for _ in range(int(sc.get("connections", 1))):
            s, _ = lsock.accept()
            serve(s, sc)
            try:
                s.close()
            except OSError:
                pass
        return
    serve(socket.socket(fileno=0), sc)


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass

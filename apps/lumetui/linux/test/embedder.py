#!/usr/bin/python3
"""A small embedding program: a GTK window with an XEMBED socket (GTK 2 through
introspection; XEMBED crosses toolkits) that starts the GUI on a socket pair as
`PROGRAM --ipc=3 ARGS...` and drives it. Standard input takes one line per action:

    send LINE     the wire line LINE (tabs as \\t) to the GUI
    socket        prints "socket <the socket's X id>" (the plug is its child window)
    removed       prints "removed <how many plugs left the socket so far>"
    close         closes the channel
    quit          ends this program

The socket outlives a plug's removal (its handler keeps it), as a program that connects
again to another VM needs it to.

usage: embedder.py PROGRAM [ARGS...]
"""
import os
import socket
import subprocess
import sys
import warnings

warnings.simplefilter("ignore")
import gi  # noqa: E402
gi.require_version("Gtk", "2.0")
from gi.repository import GLib, Gtk  # noqa: E402

ours, theirs = socket.socketpair()
win = Gtk.Window()
win.set_title("embedder")
win.set_default_size(700, 560)
sock = Gtk.Socket()
removed = 0


def on_plug_removed(socket):
    global removed
    removed += 1
    return True   # the socket stays for the next plug


sock.connect("plug-removed", on_plug_removed)
win.add(sock)
win.show_all()
while Gtk.events_pending():
    Gtk.main_iteration()
# The GUI's own output goes to this program's standard error, never into the answers.
proc = subprocess.Popen([sys.argv[1], "--ipc=3"] + sys.argv[2:], pass_fds=(3,),
                        preexec_fn=lambda: os.dup2(theirs.fileno(), 3), stdout=sys.stderr,
                        stderr=sys.stderr)
theirs.close()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


pending = b""


def on_input(source, cond):
    """Every whole line that came: a buffered readline would keep a second line of the
    same read until more input woke the watch."""
    global pending
    data = os.read(sys.stdin.fileno(), 65536)
    if not data:
        Gtk.main_quit()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        if not on_line(line.decode()):
            return False
    return True


def on_line(line):
    global ours
    word, _, rest = line.partition(" ")
    if word == "send" and ours is not None:
        try:
            ours.sendall((rest.replace("\\t", "\t") + "\n").encode())
        except OSError:
            pass
    elif word == "socket":
        say("socket %d" % sock.get_id())
    elif word == "removed":
        say("removed %d" % removed)
    elif word == "close" and ours is not None:
        ours.close()
        ours = None
    elif word == "quit":
        Gtk.main_quit()
        return False
    return True


say("pid %d" % proc.pid)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()

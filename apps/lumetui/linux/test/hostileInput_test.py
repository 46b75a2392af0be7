#!/usr/bin/env python3
"""lumetui against what a careless user or a hostile download hands it, on a private
Xvfb: configurations that are no configuration files (a FIFO named x.kyrn, a link to
/dev/zero, a 100 MB file) are refused with the reason within seconds, the window stays
usable and the program alive; a preferences file with one line the dictionary refuses
(a key twice, an unterminated quote, a NUL, a line without "=") keeps every line through
the EULA's "I accept", whose save is refused; and a server login that stalls (no banner,
a TLS offer never answered, a login never answered) ends at once with Cancel, or with
the program's end; a host name of 5,000 characters and a server text of 1,000 wrap
inside the dialog, its buttons on screen."""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stallfs  # noqa: E402
import startup_test as st  # noqa: E402

guiharness = st.guiharness
D = st.D
fail = st.fail
# The bound the checks put on a refusal or an ending: the failures they catch took
# minutes (or for ever).
PROMPT = 10


def labels_with(p, text, timeout):
    import pyatspi

    def look():
        app = st.app_of(p)
        if app is None:
            return None
        try:
            return pyatspi.findAllDescendants(
                app, lambda a: a is not None and a.getRole() == pyatspi.ROLE_LABEL and
                text in (a.name or "")) or None
        except Exception:
            return None
    try:
        return guiharness.until(look, "a label with %r" % text, timeout, 0.1)
    except AssertionError:
        return []


def check_configurations(session):
    """Each configuration refused with its reason; the program alive and usable."""
    import pyatspi
    user = st.User(session)
    fifo = os.path.join(user.home, "x.kyrn")
    os.mkfifo(fifo)
    zero = os.path.join(user.home, "zero.kyrn")
    os.symlink("/dev/zero", zero)
    big = os.path.join(user.home, "big.kyrn")
    with open(big, "w") as f:
        line = 'standin.padding = "%s"\n' % ("p" * 100)
        f.write('config.version = "8"\n')
        f.write(line * (100 * 1024 * 1024 // len(line)))
    rows = [(fifo, "is not a regular file"), (zero, "is not a regular file"),
            (big, "is larger than 4 MB")]
    # The session as a user has it: the display's daemon and the accessibility registry
    # already up (the first program of a session places its windows late).
    p = user.start()
    st.search(session, st.WINDOW)
    st.wait_app(p)
    st.stop(p)
    for path, reason in rows:
        name = os.path.basename(path)
        p = user.start([path])
        try:
            if not st.wait_app(p):
                fail("%s: the program never registered (status %r)" % (name, p.poll()))
                continue
            start = time.monotonic()
            shown = labels_with(p, reason, PROMPT)
            if not shown:
                fail("%s: no %r within %d s: %s" % (name, reason, PROMPT, guiharness.dump(8)))
                continue
            said = shown[0].name
            if path not in said:
                fail("%s: the error does not name the file: %r" % (name, said))
            took = time.monotonic() - start
            ok = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "OK", timeout=5)
            if ok is None:
                fail("%s: the error has no OK: %s" % (name, guiharness.dump(8)))
                continue
            # Once the window manager has placed it (the same place twice in a row), where
            # the user sees it.
            last = [None]

            def placed():
                e = ok.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                now = (e.x, e.y, e.width, e.height)
                settled = now == last[0] and e.width > 0
                last[0] = now
                return settled and ok.getState().contains(pyatspi.STATE_SHOWING)
            guiharness.until(placed, "OK to be placed", D, 0.3)
            # The program puts the error above its window and gives it the keyboard: the
            # user answers it there.
            wins = guiharness.until(lambda: guiharness.dialog_windows(session, p.pid),
                                    "the error's window", D)
            if not session.active(wins[-1], timeout=D):
                fail("%s: the error is not the active window" % name)
                continue
            st.click_at(session, ok)
            app = st.app_of(p)
            if app is None or p.poll() is not None:
                p.out.seek(0)
                fail("%s: answering the error ended the program (status %r): %s"
                     % (name, p.poll(), p.out.read()[-3000:]))
                continue
            try:
                guiharness.until(lambda: not labels_with(p, reason, 0.1), "the error to go", D)
            except AssertionError:
                fail("%s: answering the error left it shown" % name)
            # The window is there to use: its start page answers, the program lives.
            page = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
            if p.poll() is not None or page is None or \
                    not page.getState().contains(pyatspi.STATE_SHOWING):
                fail("%s: after the error the window is not usable (status %r)"
                     % (name, p.poll()))
            print("%s: refused in %.1f s" % (name, took), flush=True)
        finally:
            if st.stop(p) != 0:
                fail("%s: lumetui ended with %r\n%s" % (name, p.returncode, user.log(p)[-2000:]))


def answers(p):
    """Whether the program answers the accessibility bus now (what it says is asked of it
    afresh, not taken from what the bus remembers of it)."""
    app = st.app_of(p)
    if app is None:
        return False
    try:
        app.clear_cache()
        return app.get_child_count() >= 0 and app.get_toolkit_name() != ""
    except Exception:
        return False


def answer_error(session, p, what, text):
    """The error showing text, answered with its OK; False (with the failure) if it is not
    there to answer."""
    import pyatspi
    shown = labels_with(p, text, PROMPT)
    if not shown:
        fail("%s: no %r within %d s: %s" % (what, text, PROMPT, guiharness.dump(8)))
        return None
    ok = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "OK", timeout=D)
    wins = guiharness.until(lambda: guiharness.dialog_windows(session, p.pid),
                            "the error's window", D)
    if ok is None or not session.active(wins[-1], timeout=D):
        fail("%s: the error is not there to answer: %s" % (what, guiharness.dump(8)))
        return None
    said = shown[0].name
    st.click_at(session, ok)
    try:
        guiharness.until(lambda: not labels_with(p, text, 0.1), "the error to go", D)
    except AssertionError:
        fail("%s: answering the error left it shown" % what)
    return said


def check_stalled_source(session):
    """A configuration on a source that stalls (a file system whose reads hang, then give
    without end, as a hung share or a hostile mount may): while the read hangs the program
    answers, and an interrupt's request to quit is told the VM is busy; once the read goes
    on, the size refusal names the file, and the window is there to use."""
    import pyatspi
    what = "stalled source"
    user = st.User(session)
    # The session as a user has it: the display's daemon and the accessibility registry
    # already up (the first program of a session places its windows late).
    p = user.start()
    st.search(session, st.WINDOW)
    st.wait_app(p)
    st.stop(p)
    share = os.path.join(user.home, "share")
    os.makedirs(share)
    try:
        fs = stallfs.StallFS(share, "stalled.kyrn")
    except OSError as e:
        # A machine without the kernel's user file systems: there is nothing to stall.
        print("%s: skipped: %s" % (what, e), flush=True)
        return
    p = user.start([fs.path])
    try:
        if not fs.wait_held(4 * D):
            fail("%s: the program never read the configuration: %s"
                 % (what, user.log(p)[-1500:]))
            return
        # The read hangs now.
        if not st.wait_app(p) or not answers(p):
            fail("%s: the program does not answer while the read hangs (status %r)"
                 % (what, p.poll()))
            return
        p.send_signal(signal.SIGINT)
        if answer_error(session, p, what + ", interrupt", "The virtual machine is busy.") \
                is None:
            return
        if fs.waiting == 0:
            fail("%s: the read ended before the check let it go" % what)
        fs.release()
        said = answer_error(session, p, what, "is larger than 4 MB")
        if said is None:
            return
        if fs.path not in said:
            fail("%s: the error does not name the file: %r" % (what, said))
        page = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")
        if p.poll() is not None or page is None or \
                not page.getState().contains(pyatspi.STATE_SHOWING):
            fail("%s: after the error the window is not usable (status %r)" % (what, p.poll()))
    finally:
        # Every held read answered before the program is stopped: a process inside one
        # waits for its answer even when killed.
        fs.release()
        if st.stop(p) != 0:
            fail("%s: lumetui ended with %r\n%s" % (what, p.returncode, user.log(p)[-2000:]))
        fs.close()


# Lines of a preferences file of 54 lines, as a user's grows: hot keys, window places,
# USB choices, the EULA.
def preferences_lines():
    lines = ['pref.eula.Zorvik_Lumet = "TRUE"', 'pref.hotkey.control = "TRUE"',
             'pref.hotkey.alt = "TRUE"', 'pref.hotkey.shift = "FALSE"']
    for i in range(25):
        lines.append('pref.lumetui.vmPosition%d.geometry = "800x600+%d+%d"' % (i, i, i))
        lines.append('pref.usb.device%d.showInStatusbar = "TRUE"' % i)
    return lines


def check_preferences(session):
    """One refused line: the EULA is asked (what was read is not all the file holds), and
    "I accept" does not write the file over."""
    import pyatspi
    rows = [("a key twice", 'pref.hotkey.alt = "FALSE"'),
            ("an unterminated quote", 'pref.lumetui.confirmQuit = "TRUE'),
            ("a NUL", 'pref.lumetui.quitAction = "1\0"'),
            ("no '='", "pref.lumetui.webUpdateOnStartup TRUE")]
    for what, bad in rows:
        user = st.User(session, accepted=False)
        path = os.path.join(user.home, ".zorvik", "preferences")
        lines = preferences_lines()
        lines.insert(20, bad)
        text = "\n".join(lines) + "\n"
        with open(path, "w") as f:
            f.write(text)
        p = user.start()
        try:
            accept = st.find(p, pyatspi.ROLE_PUSH_BUTTON, "I accept", timeout=2 * D)
            if accept is None:
                fail("preferences, %s: no EULA to accept: %s" % (what, guiharness.dump(6)))
                continue
            st.click_at(session, accept)
            if not st.search(session, st.WINDOW):
                fail("preferences, %s: accepting showed no window" % what)
            if not user.wait_log(p, "is not written: it cannot be read back"):
                fail("preferences, %s: the refused save is not logged: %r"
                     % (what, user.log(p)[-1500:]))
            with open(path) as f:
                after = f.read()
            if after != text:
                kept = set(after.splitlines())
                lost = [ln for ln in lines if ln not in kept]
                fail("preferences, %s: the save changed the file (%d lines lost: %r)"
                     % (what, len(lost), lost[:5]))
        finally:
            if st.stop(p) != 0:
                fail("preferences, %s: lumetui ended with %r" % (what, p.returncode))
        leftovers = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".tmp")]
        if leftovers:
            fail("preferences, %s: temporaries left: %r" % (what, leftovers))


def in_dialog(p, title, role, name, timeout=D):
    """The accessible with the role and name inside p's dialog titled title, or None."""
    import pyatspi

    def look():
        dlg = st.find(p, pyatspi.ROLE_DIALOG, title, timeout=0.1)
        if dlg is None:
            return None
        try:
            return pyatspi.findDescendant(dlg, lambda a: a is not None and a.getRole() == role
                                          and a.name == name, True)
        except Exception:
            return None
    try:
        return guiharness.until(look, "%r in %r" % (name, title), timeout, 0.1)
    except AssertionError:
        return None


class StalledServer:
    """A daemon that stops answering at one step of the login, on loopback."""
    BANNER = b"220 Zorvik Authentication Daemon Version 1.10: SSL Required, ServerDaemonProtocol:SOAP, MKSDisplayProtocol:VNC\r\n"

    def __init__(self, step, cert, key):
        self.step, self.cert, self.key = step, cert, key
        self.lst = socket.socket()
        self.lst.bind(("127.0.0.1", 0))
        self.lst.listen(4)
        self.port = self.lst.getsockname()[1]
        self.reached = threading.Event()
        self.held = []
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        import ssl
        self.lst.settimeout(0.5)
        while not self.stop:
            try:
                c, _ = self.lst.accept()
            except OSError:
                continue
            self.held.append(c)
            try:
                if self.step == "no banner":
                    self.reached.set()
                    continue
                c.sendall(self.BANNER)
                if self.step == "no TLS answer":
                    self.reached.set()
                    continue
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(self.cert, self.key)
                c.settimeout(D)
                t = ctx.wrap_socket(c, server_side=True)
                self.held.append(t)
                if self.step == "long refusal":
                    # The login goes through; the host agent is refused with a long text.
                    for reply in (b"331 password\r\n", b"230 in\r\n",
                                  b"550 " + b"refused-" * 125 + b"\r\n"):
                        t.recv(4096)
                        t.sendall(reply)
                    self.reached.set()
                    continue
                # The login's first line comes; nothing ever answers it.
                t.recv(512)
                self.reached.set()
            except OSError:
                pass

    def close(self):
        self.stop = True
        for c in self.held + [self.lst]:
            try:
                c.close()
            except OSError:
                pass


def check_stalled_logins(session):
    """Each stalled login: Cancel stays sensitive and ends it (and the program, which
    came up for the dialog only); the program's end ends it too."""
    import pyatspi
    key = os.path.join(os.environ["GUI_NS_ROOT"], "srv.key")
    cert = os.path.join(os.environ["GUI_NS_ROOT"], "srv.crt")
    guiharness.sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                  "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                  "-keyout %s -out %s" % (key, cert))
    # The client trusts it as a user who accepted it would (the session's private /etc).
    guiharness.sh("cat %s >> /etc/ssl/certs/ca-certificates.crt" % cert)
    for step in ("no banner", "no TLS answer", "no reply to the login"):
        for end in ("Cancel", "quit"):
            what = "%s, %s" % (step, end)
            srv = StalledServer(step, cert, key)
            user = st.User(session)
            p = user.start(["--host=localhost:%d" % srv.port, "-u", "user", "-p", "pw"])
            try:
                if not srv.reached.wait(2 * D):
                    fail("%s: the login never reached the server" % what)
                    continue
                cancel = in_dialog(p, "Connect to a server", pyatspi.ROLE_PUSH_BUTTON, "Cancel")
                if cancel is None or not cancel.getState().contains(pyatspi.STATE_SENSITIVE):
                    fail("%s: Cancel is not there to press while connecting: %s"
                         % (what, guiharness.dump(6)))
                    continue
                connect = in_dialog(p, "Connect to a server", pyatspi.ROLE_PUSH_BUTTON, "Connect",
                                    timeout=1)
                if connect is not None and connect.getState().contains(pyatspi.STATE_SENSITIVE):
                    fail("%s: Connect is sensitive while connecting" % what)
                if end == "Cancel":
                    st.click_at(session, cancel)
                else:
                    p.send_signal(signal.SIGINT)
                start = time.monotonic()
                try:
                    status = p.wait(PROMPT)
                except Exception:
                    status = None
                if status is None:
                    fail("%s: the program did not end within %d s" % (what, PROMPT))
                elif status != 0:
                    fail("%s: the program ended with %r" % (what, status))
                else:
                    took = time.monotonic() - start
                    print("%s: ended in %.1f s" % (what, took), flush=True)
            finally:
                st.stop(p)
                srv.close()


def check_long_texts(session):
    """A host name of 5,000 characters and a server's refusal of 1,000: the dialog keeps
    the screen's width, its buttons on screen, the text wrapped inside it."""
    import pyatspi
    key = os.path.join(os.environ["GUI_NS_ROOT"], "srv.key")
    cert = os.path.join(os.environ["GUI_NS_ROOT"], "srv.crt")
    if not os.path.exists(cert):
        guiharness.sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout %s -out %s && "
                      "cat %s >> /etc/ssl/certs/ca-certificates.crt" % (key, cert, cert))
    srv = StalledServer("long refusal", cert, key)
    rows = [("a long host name", "h" * 5000, "The host name is longer than 255 bytes"),
            ("a long refusal", "localhost:%d" % srv.port, "refused-refused-")]
    try:
        for what, host, shown in rows:
            user = st.User(session)
            p = user.start(["--host=" + host, "-u", "user", "-p", "pw"])
            try:
                if not labels_with(p, shown, 2 * D):
                    fail("%s: no %r shown: %s" % (what, shown, guiharness.dump(6)))
                    continue
                dlg = st.find(p, pyatspi.ROLE_DIALOG, "Connect to a server", timeout=D)
                e = dlg.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if e.width > 1024:
                    fail("%s: the dialog is %d px wide" % (what, e.width))
                for name in ("Cancel", "Connect"):
                    b = in_dialog(p, "Connect to a server", pyatspi.ROLE_PUSH_BUTTON, name)
                    be = b.queryComponent().getExtents(pyatspi.DESKTOP_COORDS) if b else None
                    if be is None or be.x < 0 or be.x + be.width > 1024 or be.width <= 0:
                        fail("%s: %s is off the screen (%r)" % (what, name, be and (be.x, be.width)))
                if p.poll() is not None:
                    fail("%s: the program ended with %r" % (what, p.returncode))
            finally:
                st.stop(p)
    finally:
        srv.close()


def main():
    guiharness.enter_session()
    os.makedirs("/etc/zorvik", exist_ok=True)
    session = guiharness.Session()
    session.share_with_bus()
    only = [c for c in st.args.only.split(",") if c]
    try:
        for name, check in (("configurations", check_configurations),
                            ("stalled source", check_stalled_source),
                            ("preferences", check_preferences),
                            ("logins", check_stalled_logins),
                            ("long texts", check_long_texts)):
            if only and name not in only:
                continue
            print("-- " + name, flush=True)
            check(session)
    finally:
        st.end_daemons()
        session.close()
    sys.exit(1 if st.failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The start page of lumetui as a user meets it, read through AT-SPI on a private Xvfb,
with the product web site served on loopback (tests/support/featuredWeb.py) and a
recording browser: the featured appliance fetched and shown as served (its files equal
the served bytes, its picture on screen), the recent VMs of the user's recent-files store
(the first five, Play off until a row is chosen, a double click opens that VM, a chooser
still up when a row is played goes), the
Download buttons' browser (the appliance page; a featured address that is not http(s)
refused), and with web updates off no request at all and the old appliance shown."""
import argparse
import os
import signal
import subprocess
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("--program", required=True)
ap.add_argument("--harness", required=True)
args = ap.parse_args()
sys.path.insert(0, args.harness)
import guiharness  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(__file__))))))
WEB = os.path.join(SRC, "tests", "support", "featuredWeb.py")
PICTURES = os.path.join(os.path.dirname(os.path.abspath(args.program)), "pictures")
D = guiharness.DEADLINE
failures = []


def fail(text):
    print("FAIL: " + text, flush=True)
    failures.append(text)


def until(pred, what, timeout=D):
    try:
        return guiharness.until(pred, what, timeout)
    except AssertionError:
        return None


class Run:
    """One user (home, web root, server) and one lumetui run."""
    count = 0

    def __init__(self, session, recent=(), web_update=True, old_ini=None):
        Run.count += 1
        self.root = os.path.join(os.environ["GUI_NS_ROOT"], "r%d" % Run.count)
        self.home = os.path.join(self.root, "home")
        self.web = os.path.join(self.root, "web")
        self.folder = os.path.join(self.home, ".zorvik")
        for d in (self.folder, self.web, os.path.join(self.root, "tmp"),
                  os.path.join(self.home, ".local", "share")):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.requests = os.path.join(self.root, "requests.log")
        open(self.requests, "w").close()
        self.server = subprocess.Popen([sys.executable, WEB, self.web, self.requests],
                                       stdout=subprocess.PIPE, text=True)
        session.procs.append(self.server)
        self.host = "127.0.0.1:" + guiharness.line(self.server).strip()
        with open(os.path.join(self.folder, "config"), "w") as f:
            f.write('url.infoHost = "%s"\n' % self.host)
        with open(os.path.join(self.folder, "preferences"), "w") as f:
            f.write('pref.eula.Zorvik_Lumet = "TRUE"\n')
            if not web_update:
                f.write('pref.lumetui.webUpdateOnStartup = "FALSE"\n')
        if old_ini is not None:
            with open(os.path.join(self.folder, "featuredvm.ini"), "w") as f:
                f.write(old_ini)
        self.write_recent(recent)
        self.browser = os.path.join(self.root, "browser")
        self.seen = self.browser + ".seen"
        with open(self.browser, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.seen\"\n")
        os.chmod(self.browser, 0o755)
        self.session = session
        env = dict(session.env, HOME=self.home, TMPDIR=os.path.join(self.root, "tmp"),
                   BROWSER=self.browser)
        self.out = open(os.path.join(self.root, "out"), "w+")
        self.p = subprocess.Popen([args.program], env=env, stdout=self.out,
                                  stderr=subprocess.STDOUT)
        session.procs.append(self.p)

    def write_recent(self, paths):
        if not paths:
            return
        rows = []
        # Most recent first: each entry a minute older than the one before.
        for i, path in enumerate(paths):
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1700000000 - 60 * i))
            rows.append(
                '  <bookmark href="file://%s" added="%s" modified="%s" visited="%s">\n'
                '    <info><metadata owner="http://freedesktop.org">'
                '<mime:mime-type type="text/plain"/><bookmark:applications>'
                '<bookmark:application name="lumetui" exec="lumetui %%u" modified="%s"'
                ' count="1"/></bookmark:applications></metadata></info>\n'
                '  </bookmark>\n' % (path, stamp, stamp, stamp, stamp))
        with open(os.path.join(self.home, ".local", "share", "recently-used.xbel"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<xbel version="1.0"\n'
                    ' xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"\n'
                    ' xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">\n'
                    + "".join(rows) + "</xbel>\n")

    def log(self):
        for d, _, files in os.walk(os.path.join(self.root, "tmp")):
            for n in files:
                if n == "lumetui-%d.log" % self.p.pid:
                    with open(os.path.join(d, n), errors="replace") as f:
                        return f.read()
        return ""

    def app(self):
        import pyatspi
        for a in pyatspi.Registry.getDesktop(0):
            try:
                if a is not None and a.get_process_id() == self.p.pid:
                    return a
            except Exception:
                continue
        return None

    def find(self, role, name=None, pred=None, timeout=D):
        import pyatspi

        def look():
            app = self.app()
            if app is None:
                return None
            try:
                return pyatspi.findDescendant(app, lambda a: a is not None and
                                              (role is None or a.getRole() == role) and
                                              (name is None or a.name == name) and
                                              (pred is None or pred(a)), True)
            except Exception:
                return None
        return until(look, "%s %r" % (role, name), timeout)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(D)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.server.terminate()
        self.server.wait()


def showing(acc):
    import pyatspi
    return acc is not None and acc.getState().contains(pyatspi.STATE_SHOWING)


def sensitive(acc):
    import pyatspi
    return acc.getState().contains(pyatspi.STATE_SENSITIVE)


def text_of(acc):
    t = acc.queryText()
    return t.getText(0, t.characterCount)


def featured_text(run, timeout=D):
    import pyatspi
    return run.find(pyatspi.ROLE_TEXT, pred=lambda a: "Version" in text_of(a) or
                    "\n\n" in text_of(a), timeout=timeout)


def rows(table):
    """The texts of each row (a column with two cells is a parent cell of both)."""
    t = table.queryTable()
    out = []
    for r in range(t.nRows):
        names = []
        for c in range(t.nColumns):
            cell = t.getAccessibleAt(r, c)
            names += [cell.name] + [cell.getChildAtIndex(i).name
                                    for i in range(cell.childCount)]
        out.append([n for n in names if n])
    return out


def check_featured_and_recent(session):
    import pyatspi
    vms = ["/vms/vm%d.kyrn" % i for i in range(1, 8)]
    served_png = os.path.join(os.environ["GUI_NS_ROOT"], "tiny.png")
    subprocess.run(["convert", "-size", "64x48", "pattern:checkerboard", "-fill", "red",
                    "-draw", "rectangle 8,8 40,30", served_png], check=True, timeout=D)
    run = Run(session, recent=vms[:3] + ["/vms/notes.txt"] + vms[3:])
    served_ini = ('name = "Tiny Linux"\nversion = 1.2\ndescription = "a & b < c > d"\n'
                  'downloadUrl = "javascript:x"\nimageUrl = "http://%s/tiny.PNG"\n' % run.host)
    # Served before the program starts: the fetch runs at the page's construction.
    with open(os.path.join(run.web, "info-290"), "w") as f:
        f.write(served_ini)
    with open(served_png, "rb") as src, open(os.path.join(run.web, "tiny.PNG"), "wb") as dst:
        dst.write(src.read())
    try:
        text = featured_text(run)
        want = "Tiny Linux\nVersion 1.2\n\na & b < c > d"
        if text is None:
            fail("featured: no featured text: %s" % guiharness.dump(8))
        elif until(lambda: text_of(text) == want, "the featured text") is None:
            fail("featured: the text reads %r, not %r" % (text_of(text), want))
        ini = os.path.join(run.folder, "featuredvm.ini")
        png = os.path.join(run.folder, "featuredvm.png")
        for got, want_path in ((ini, os.path.join(run.web, "info-290")), (png, served_png)):
            if subprocess.run(["cmp", got, want_path], capture_output=True).returncode != 0:
                fail("featured: %s is not the served file" % got)
        wins = guiharness.until(lambda: session.xdotool(
            "search", "--onlyvisible", "--name", "^Zorvik Lumet$").split(), "the window")
        shot = session.shot(wins[0], os.path.join(run.root, "page.png"))
        r = subprocess.run(["compare", "-metric", "AE", "-subimage-search", shot, served_png,
                            "null:"], capture_output=True, text=True, timeout=120)
        if r.returncode not in (0, 1) or float(r.stderr.split()[0]) != 0:
            fail("featured: the served picture is not on screen (%s)" % r.stderr.strip())

        table = run.find(pyatspi.ROLE_TREE_TABLE) or run.find(pyatspi.ROLE_TABLE)
        if table is None:
            fail("recent: no list")
            return
        names = [r[-1] if r else "" for r in rows(table)]
        if names != ["vm%d.kyrn" % i for i in range(1, 6)]:
            fail("recent: the list shows %r" % names)
        play = run.find(pyatspi.ROLE_PUSH_BUTTON, "Play Virtual Machine")
        if play is None or sensitive(play):
            fail("recent: Play is missing or sensitive before a row is chosen")

        # A click on the third row chooses it; a double click opens it.
        cell = table.queryTable().getAccessibleAt(2, table.queryTable().nColumns - 1)
        x, y, w, h = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        session.xdotool("windowactivate", "--sync", wins[0])
        session.xdotool("mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1")
        if until(lambda: sensitive(play), "Play to become sensitive") is None:
            fail("recent: Play stays insensitive after a row was clicked")
        session.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        # The row names a VM that is not there: the open of that path is tried and fails.
        if until(lambda: "Error opening virtual machine /vms/vm3.kyrn" in run.log(),
                 "the open of vm3") is None:
            fail("recent: a double click did not open vm3: %s" % run.log()[-2000:])

        # An "Open Virtual Machine" chooser still up when the chosen row is played does
        # not survive that open.
        ok = run.find(pyatspi.ROLE_PUSH_BUTTON, "OK")
        if ok is None:
            fail("recent: the open error has no OK")
        else:
            ok.queryAction().doAction(0)
        opener = run.find(pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine")

        def choosers():
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                   "^Open Virtual Machine$"], env=session.env,
                                  capture_output=True, text=True, timeout=D).stdout.split()
        if opener is None:
            fail("recent: no Open button on the page")
        else:
            opener.queryAction().doAction(0)
            if until(choosers, "the chooser") is None:
                fail("recent: the Open button showed no chooser")
            elif until(lambda: sensitive(play), "Play to be usable again") is None:
                fail("recent: Play is not usable after the open error")
            else:
                play.queryAction().doAction(0)
                if until(lambda: run.log().count(
                        "Error opening virtual machine /vms/vm3.kyrn") == 2,
                        "the second open of vm3") is None:
                    fail("recent: Play did not open vm3: %s" % run.log()[-2000:])
                elif until(lambda: not choosers(), "the chooser to go") is None:
                    fail("recent: the older chooser survived the open")
            ok = run.find(pyatspi.ROLE_PUSH_BUTTON, "OK")
            if ok is not None:
                ok.queryAction().doAction(0)

        # Download: the appliance page; the featured address (javascript:) is refused.
        for name in ("Download a Virtual Appliance", "Download"):
            b = run.find(pyatspi.ROLE_PUSH_BUTTON, name)
            if b is None:
                fail("download: no %r button" % name)
                continue
            b.queryAction().doAction(0)
        want = "http://%s/info?id=177\n" % run.host
        until(lambda: os.path.exists(run.seen) and open(run.seen).read() == want,
              "the browser's record")
        got = open(run.seen).read() if os.path.exists(run.seen) else ""
        if got != want:
            fail("download: the browser got %r, not %r" % (got, want))
        if until(lambda: "download address is not http(s); refused" in run.log(),
                 "the refusal") is None:
            fail("download: no refusal of the javascript: address in the log")
    finally:
        run.stop()


def check_no_recent_no_update(session):
    import pyatspi
    old = ('name = "Old Appliance"\nauthor = Someone\ndescription = kept\n'
           'downloadUrl = http://example.invalid/\n')
    run = Run(session, web_update=False, old_ini=old)
    try:
        text = featured_text(run)
        if text is None or until(lambda: text_of(text) == "Old Appliance\nBy Someone\n\nkept",
                                 "the old appliance") is None:
            fail("no update: the old appliance is not shown: %r" % (text and text_of(text)))
        if run.find(pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine") is None:
            fail("no recent: no Open button")
        for role, name in ((pyatspi.ROLE_LABEL, "Recent Virtual Machines"),
                           (pyatspi.ROLE_PUSH_BUTTON, "Play Virtual Machine")):
            acc = run.find(role, name, timeout=2)
            if showing(acc):
                fail("no recent: %r is showing" % name)
        if open(run.requests).read() != "":
            fail("no update: the web site was asked: %r" % open(run.requests).read())
    finally:
        run.stop()


def check_no_featured(session):
    """No featured file and no update from the web site: the page shows no featured
    section, only its open controls."""
    import pyatspi
    # The pictures where the installation puts them, in the library directory that the
    # host's configuration names (a private /etc).
    lib = os.path.join(os.environ["GUI_NS_ROOT"], "lib")
    os.makedirs(lib, exist_ok=True)
    for entry in os.listdir(PICTURES):
        if not entry.startswith(".") and not os.path.exists(os.path.join(lib, entry)):
            os.symlink(os.path.join(PICTURES, entry), os.path.join(lib, entry))
    os.makedirs("/etc/zorvik", exist_ok=True)
    with open("/etc/zorvik/config", "w") as f:
        f.write('libdir = "%s"\n' % lib)
    run = Run(session, web_update=False)
    try:
        if run.find(pyatspi.ROLE_PUSH_BUTTON, "Open an existing Virtual Machine") is None:
            fail("no featured: no Open button")
        text = featured_text(run, timeout=2)
        if showing(text):
            fail("no featured: a featured section shows %r" % text_of(text))
        header = run.find(None, pred=lambda a: "Featured Virtual Appliance" in (a.name or "")
                          or (a.getRole() == pyatspi.ROLE_LABEL and
                              "Featured Virtual Appliance" in text_of(a)), timeout=2)
        if showing(header):
            fail("no featured: the featured section shows")
        # The page's strip shows the product's own picture, from the library directory.
        strip = os.path.join(PICTURES, "share", "pixmaps", "lumet-welcome-bottom.png")
        wins = guiharness.until(lambda: session.xdotool(
            "search", "--onlyvisible", "--name", "^Zorvik Lumet$").split(), "the window")
        shot = session.shot(wins[0], os.path.join(run.root, "page.png"))
        r = subprocess.run(["compare", "-metric", "AE", "-subimage-search", shot, strip,
                            "null:"], capture_output=True, text=True, timeout=120)
        if r.returncode not in (0, 1) or float(r.stderr.split()[0]) != 0:
            fail("no featured: the strip's picture is not on screen (%s)" % r.stderr.strip())
    finally:
        run.stop()


def main():
    guiharness.enter_session()
    session = guiharness.Session()
    try:
        check_featured_and_recent(session)
        check_no_recent_no_update(session)
        check_no_featured(session)
    finally:
        session.close()
    if failures:
        sys.exit(1)
    print("ok")


main()

#!/usr/bin/env python3
"""zorvik-modconfig's window and build page as a user meets them, on the tests' build of
the tool in a private root (tests/gui/modconfharness.py): the window of an unprivileged
user (its width, Install handing the su helper one command line, Escape and Cancel, the
error boxes), the relaunched root instance that builds with the real make and gcc
without showing its window, and the build page's failures, cancel and time-out, read
back through AT-SPI, the stand-ins' state and the processes left."""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "../../.."))
sys.path.insert(0, os.path.join(SOURCE, "tests/gui"))
import guiharness  # noqa: E402
import modconfharness  # noqa: E402

TITLE = "Zorvik Kernel Module Updater"
APP = "zorvik-modconfig-seam"
CALLER = ["--icon", "zv", "--appname", "Zorvik"]


def real_gcc():
    return subprocess.run(["gcc", "-dumpfullversion"], capture_output=True, text=True,
                          check=True).stdout.strip()


def gcc_path():
    return subprocess.run(["sh", "-c", "command -v gcc"], capture_output=True, text=True,
                          check=True).stdout.strip()


class Checks(modconfharness.Checks):
    def root(self, compile_needed=True, gcc=None):
        r = modconfharness.Root(SOURCE, self.program, kernel_gcc=gcc or real_gcc())
        if compile_needed:
            r.headers()
            r.compiling("zci")
        r.modules(("zci", True, "Zorvik Control Interface"))
        return r

    def start(self, r, user=None, env=None):
        args = CALLER
        return r.start(self.session, args, user=user, extra_env=env)

    def icons(self, p):
        """The build page's status icons as boxes (x, y, w, h) within its window, top to
        bottom."""
        import pyatspi

        def box(a):
            e = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return (e.x, e.y, e.width, e.height)

        def find():
            for app in pyatspi.Registry.getDesktop(0):
                try:
                    if app is None or app.get_process_id() != p.pid:
                        continue
                    page = pyatspi.findDescendant(app, lambda a: a is not None and a.getRole()
                                                  == pyatspi.ROLE_DIALOG and a.name == TITLE)
                    if page is None:
                        continue
                    px, py = box(page)[:2]
                    found = [box(a) for a in pyatspi.findAllDescendants(
                        page, lambda a: a is not None and a.getRole() == pyatspi.ROLE_ICON)]
                    found = [(x - px, y - py, w, h) for x, y, w, h in found if w > 0]
                    return sorted(found, key=lambda b: b[1]) if len(found) == 3 else None
                except Exception:
                    continue
            return None
        try:
            return guiharness.until(find, "the build page's icons", 20, step=0.1)
        except AssertionError:
            return []

    def crop_differs(self, a, b, box):
        crop = "%dx%d+%d+%d" % (box[2], box[3], box[0], box[1])
        tmp = os.environ["TMPDIR"]
        ca, cb = os.path.join(tmp, "crop-a.png"), os.path.join(tmp, "crop-b.png")
        for src, dst in ((a, ca), (b, cb)):
            subprocess.run(["convert", src, "-crop", crop, "+repage", dst], check=True,
                           capture_output=True, timeout=guiharness.DEADLINE)
        return guiharness.ae(ca, cb) > 0

    def su_command(self, r):
        return r.gksu_runs[0][0] if r.gksu_runs else None

    def width(self, wid):
        out = self.session.xdotool("getwindowgeometry", wid)
        size = [l for l in out.splitlines() if "Geometry:" in l][0].split()[-1]
        return int(size.split("x")[0])

    # --- the unprivileged window -----------------------------------------------------

    def unprivileged_install_relaunches_and_builds(self):
        """The main road: the window of an unprivileged user, Install, the root instance
        from the su helper building zci and zsock with the real make and gcc."""
        name = "unprivileged install"
        r = self.root(compile_needed=False)
        try:
            r.headers()
            r.source("zci", ['test -d "$(HEADER_DIR)"', "$(CC) -c -o ../zci.o zci.c",
                             "echo '0x00000001 zci_send zci EXPORT_SYMBOL' > Module.symvers"])
            r.source("zsock", ["test -f Module.symvers", "$(CC) -c -o ../zsock.o zsock.c"])
            r.modules(("zci", True, "Zorvik Control Interface"),
                      ("zsock", True, "Zorvik Sockets"))
            r.give_to_nobody()
            r.serve_gksu(self.session)
            p = self.start(r, user="nobody")
            wid = self.visible(TITLE)
            self.expect(name, wid is not None, "no window, " + self.ended(p))
            if wid is None:
                return
            print("%s: the window of nobody is up, %d wide" % (name, self.width(wid)))
            # The OnRealize nudge adds a pixel to the default width.
            self.expect(name, self.width(wid) in (500, 501), "width %d" % self.width(wid))
            # Install has the focus.
            self.key(wid, "Return")
            rc = self.wait(p, 120)
            cmd = self.su_command(r)
            want = "%s --icon='zv' --appname='Zorvik' --gcc='%s' --headers='%s'  " % (
                "'%s'" % r.p("bin/launcher"), gcc_path(), r.p("lib/modules", r.release,
                                                              "build/include"))
            self.expect(name, cmd == want, "su command %r, wanted %r" % (cmd, want))
            print("%s: zorvik-gksu ran %r as root" % (name, cmd))
            self.expect(name, rc == 0, "status %s, root runs %r" % (rc, r.gksu_runs))
            misc = r.p("lib/modules", r.release, "misc")
            for m in ("zci", "zsock"):
                self.expect(name, os.path.exists(os.path.join(misc, m + ".o")),
                            "%s not installed" % m)
                self.expect(name, "%s/%s.o" % (misc, m) in r.read("installer/register"),
                            "register %r" % r.read("installer/register"))
            events = r.read("events").splitlines()
            services = [e for e in events if e.startswith("zorvik ")]
            self.expect(name, services == ["zorvik stop", "zorvik start"], "events %r" % events)
            self.expect(name, "probe zci" in events and "probe zsock" in events,
                        "no test-load in %r" % events)
            self.expect(name, r.read("init.d/zorvik.state").strip() == "running",
                        "services %r" % r.read("init.d/zorvik.state"))
            print("%s: status %s; installed %s; events %s" % (
                name, rc, sorted(os.listdir(misc)) if os.path.isdir(misc) else [], events))
        finally:
            r.close()

    def prebuilt_window(self):
        name = "pre-built"
        r = self.root(compile_needed=False, gcc="4.1.2")
        try:
            r.prebuilt("zci")
            r.give_to_nobody()
            r.serve_gksu(self.session)
            p = self.start(r, user="nobody")
            wid = self.visible(TITLE)
            self.expect(name, wid is not None, "no window, " + self.ended(p))
            if wid is None:
                return
            self.expect(name, self.width(wid) in (325, 326), "width %d" % self.width(wid))
            self.key(wid, "Return")
            rc = self.wait(p)
            want = "'%s' --icon='zv' --appname='Zorvik'    " % r.p("bin/launcher")
            self.expect(name, self.su_command(r) == want,
                        "su command %r" % self.su_command(r))
            self.expect(name, rc == 0, "status %s %r" % (rc, r.gksu_runs))
            self.expect(name, os.path.exists(r.p("lib/modules", r.release, "misc/zci.o")),
                        "zci not installed")
        finally:
            r.close()

    def keys_and_boxes(self):
        """Escape gives 2 and Cancel 5; Install without a compiler shows its error box and
        keeps the window; a missing su helper ends with its box and 2."""
        r = self.root(gcc="4.1.2")   # no compiler of the kernel's major version
        try:
            r.give_to_nobody()
            for keys, status in ((["Escape"], 2), (["shift+Tab", "space"], 5), ([], 2)):
                p = self.start(r, user="nobody")
                wid = self.visible(TITLE)
                if wid is None:
                    self.expect("keys", False, "no window")
                    return
                if keys:
                    self.key(wid, *keys)
                else:
                    # Closed by the window manager.
                    subprocess.run(["wmctrl", "-c", TITLE], env=self.session.env, check=True,
                                   timeout=guiharness.DEADLINE)
                rc = self.wait(p)
                self.expect("keys", rc == status, "%s gave %s" % (keys or "wmctrl -c", rc))

            p = self.start(r, user="nobody")
            wid = self.visible(TITLE)
            self.key(wid, "Return")
            box = self.visible("Error")
            self.expect("no compiler", box is not None, "no error box")
            if box is not None:
                self.key(box, "Return")
            self.expect("no compiler", self.visible(TITLE) is not None, "window gone")
            self.expect("no compiler", p.poll() is None, "ended with %s" % p.poll())
            self.key(self.visible(TITLE), "Escape")
            self.expect("no compiler", self.wait(p) == 2, "status")
        finally:
            r.close()

        # No bin directory: a warning, and the window stays.
        r = self.root(compile_needed=False, gcc="4.1.2")
        try:
            r.prebuilt("zci")
            modconfharness.write(r.p("home/.zorvik/config"), r.read("home/.zorvik/config")
                                 .replace('bindir = "%s"' % r.p("bin"), 'bindir = ""'))
            r.give_to_nobody()
            p = self.start(r, user="nobody")
            wid = self.visible(TITLE)
            self.key(wid, "Return")
            self.key(wid, "Escape")
            rc = self.wait(p)
            err = p.stderr.read()
            self.expect("no bindir", rc == 2 and "Unable to relaunch, BINDIR is not set.\n" in err,
                        "status %s: %s" % (rc, err[-500:]))
        finally:
            r.close()

        r = self.root(compile_needed=False, gcc="4.1.2")
        try:
            r.prebuilt("zci")
            r.give_to_nobody()
            os.unlink(r.p("bin/zorvik-gksu"))
            p = self.start(r, user="nobody")
            wid = self.visible(TITLE)
            self.key(wid, "Return")
            box = self.visible("Error")
            self.expect("no su helper", box is not None, "no error box")
            if box is not None:
                self.key(box, "Return")
            rc = self.wait(p)
            self.expect("no su helper", rc == 2, "status %s" % rc)
        finally:
            r.close()

    # --- the root instance's build page --------------------------------------------

    def root_fatal_and_warning(self):
        name = "required module fails"
        r = self.root()
        try:
            r.compiling("zci", ["false"])
            p = self.start(r)
            texts = self.alert_texts(p, "Error")
            log = "setup-%d.log" % p.pid
            self.expect(name, texts is not None and any(
                t.startswith("Unable to build kernel module.\n\nSee log file ") and
                t.endswith(log + " for details.") for t in texts),
                "texts %r" % (texts,))
            # The step's own process wrote to the end of the tool's log.
            logs = [t.split("See log file ", 1)[1].rsplit(" for details.", 1)[0]
                    for t in texts or [] if "See log file " in t]
            if logs:
                with open(logs[0]) as f:
                    text = f.read()
                self.expect(name, "Building module with command:" in text and
                            text.index("Logging to") < text.index("Building module"),
                            "log %r" % text[-1500:])
            box = self.visible("Error")
            if box is not None:
                self.key(box, "Return")
            self.expect(name, r.read("init.d/zorvik.state").strip() == "stopped",
                        "services %r" % r.read("init.d/zorvik.state"))
            wid = self.visible(TITLE)
            self.expect(name, wid is not None, "the window did not come back")
            if wid is not None:
                self.key(wid, "Escape")
            self.expect(name, self.wait(p) == 2, "status")
        finally:
            r.close()

        name = "optional module fails"
        r = self.root()
        try:
            r.compiling("zsock", ["false"])
            r.modules(("zci", True, "Zorvik Control Interface"),
                      ("zsock", False, "Zorvik Sockets"))
            p = self.start(r)
            rc = self.wait(p)
            self.expect(name, rc == 0, "status %s %s" % (rc, p.stderr.read()[-2000:]))
            self.expect(name, os.path.exists(r.p("lib/modules", r.release, "misc/zci.o")),
                        "zci not installed")
            self.expect(name, r.read("init.d/zorvik.state").strip() == "running", "services")
        finally:
            r.close()

    def root_cancel_and_timeout(self):
        name = "cancel"
        r = self.root()
        try:
            r.compiling("zci", ['ps -o pgid= -p $$$$ > "$$ZV_STANDIN_ROOT/pgid.tmp"; '
                                'mv "$$ZV_STANDIN_ROOT/pgid.tmp" "$$ZV_STANDIN_ROOT/pgid"; '
                                'sleep 30'])
            # The stop step takes a while: long enough to see its row in progress.
            modconfharness.write(r.p("init.d/zorvik.delay"), "4")
            p = self.start(r)
            dialog = self.visible(TITLE)
            icons = self.icons(p)
            tmp = os.environ["TMPDIR"]
            stopping = self.session.shot(dialog, os.path.join(tmp, "stopping.png"))
            pgid = guiharness.until(lambda: r.read("pgid").strip(), "the make step", 30)
            building = self.session.shot(dialog, os.path.join(tmp, "building.png"))
            # Rows: stop (in progress, then done), zci (pending, then in progress), start.
            changed = [self.crop_differs(stopping, building, box) for box in icons]
            self.expect(name, changed == [True, True, False], "icons changed %r over %r"
                        % (changed, icons))
            self.key(dialog, "Escape")
            rc = self.wait(p)
            self.expect(name, rc == 5, "status %s" % rc)
            left = guiharness.until(
                lambda: subprocess.run(["pgrep", "-g", pgid], capture_output=True)
                .returncode == 1, "the step's group to end", 10)
            self.expect(name, left, "processes left in group %s" % pgid)
        finally:
            r.close()

        name = "service time-out"
        r = self.root()
        try:
            modconfharness.write(r.p("init.d/zorvik.delay"), "30")
            p = self.start(r, env={"ZV_MODCONFIG_SERVICE_TIMEOUT_MS": "300"})
            texts = self.alert_texts(p, "Error")
            self.expect(name, texts is not None and any(
                t.startswith("Unable to stop services.\n\nSee log file ") for t in texts),
                "texts %r, %s, tree:\n%s" % (texts, self.ended(p), guiharness.dump()))
            box = self.visible("Error")
            if box is not None:
                self.key(box, "Return")
            wid = self.visible(TITLE)
            if wid is not None:
                self.key(wid, "Escape")
            self.expect(name, self.wait(p) == 2, "status")
            self.expect(name, subprocess.run(["pgrep", "-f", r.p("init.d")],
                                             capture_output=True).returncode == 1,
                        "the init script still runs")
        finally:
            r.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    modconfharness.private_runtime_dir()
    guiharness.enter_session()
    for tool in ("gcc", "make", "tar", "setpriv", "pgrep"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode:
            guiharness.skip("%s is not installed" % tool)
    checks = Checks(os.path.abspath(args.program))
    names = ["unprivileged_install_relaunches_and_builds", "prebuilt_window", "keys_and_boxes",
             "root_fatal_and_warning", "root_cancel_and_timeout"]
    try:
        for n in names:
            if args.only and args.only != n:
                continue
            try:
                getattr(checks, n)()
            except Exception as e:  # one check's fault is reported, the others still run
                checks.failures.append("%s: %r" % (n, e))
    finally:
        checks.session.close()
    for f in checks.failures:
        print("FAIL: " + f)
    print("%d failures" % len(checks.failures))
    sys.exit(1 if checks.failures else 0)


if __name__ == "__main__":
    main()

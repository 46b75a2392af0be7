"""The NAT daemon in the namespaces of tests/e2e/nat_topo.sh, for the relay tests.

The daemon runs detached (-d) in lxgw inside a private mount namespace whose /run is a
tmpfs, so its control socket /var/run/lanxnat.<pid> never lands on the machine's own
/run; an smb.conf for the NetBIOS tests is mounted the same way. Start-up is awaited on
the daemon's status pipe, exit on a pidfd."""
import os
import select
import shutil
import signal
import subprocess
import unittest

import natharness as h

TOPO = os.path.join(os.environ.get("ZV_SOURCE_DIR", ""), "tests/e2e/nat_topo.sh")
PY = "/usr/bin/python3"
GW, G1IP, G2IP, SERVER, HOSTWAN = "10.77.8.2", "10.77.8.101", "10.77.8.102", "10.250.0.2", "10.250.0.1"
G1MAC, G2MAC = "02:5A:47:00:08:01", "02:5A:47:00:08:02"


class Net:
    def __init__(self, suffix):
        # The process id keeps the namespaces and /tmp/lxtopo* apart from any other run.
        self.suffix = "%s%d" % (suffix, os.getpid())
        self.wan, self.gw, self.g1, self.g2 = ("lx%s%s" % (n, self.suffix)
                                               for n in ("wan", "gw", "g1", "g2"))
        self.state = "/tmp/lxtopo" + self.suffix
        self.pid = None
        self.pidfd = None
        self.procs = []
        self.fg = None

    def topo(self, action):
        env = dict(os.environ, LXTOPO=self.suffix)
        return subprocess.run([TOPO, action], env=env, capture_output=True, text=True,
                              timeout=60)

    def up(self, tools=()):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make network namespaces")
        for tool in ("ip", "unshare", "nsenter", "ss", *tools):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        r = self.topo("up")
        if r.returncode != 0:
            self.topo("down")
            raise unittest.SkipTest("the machine refuses the test network: " + r.stderr)

    def sanitizer_reports(self):
        if not os.path.isdir(self.state):
            return ""
        text = ""
        for name in sorted(os.listdir(self.state)):
            if name.startswith("sanitizer"):
                with open(os.path.join(self.state, name), errors="replace") as f:
                    text += f.read()
        return text

    def down(self):
        self.stop()
        reports = self.sanitizer_reports()
        for p in self.procs:
            stop(p)
        self.procs = []
        self.topo("down")
        assert not reports, "lanx-natd's sanitizer reports:\n" + reports

    def conf(self, extra=""):
        return "[host]\nip = %s/24\ndevice = %s/lanx8\n%s\n" % (GW, self.state, extra)

    def start(self, conf_text, smb_conf=None, nofile=None, resolv=None, run_dir=None,
              detach=True):
        """Starts the daemon with this nat.conf; returns its pid. nofile (soft, hard) sets
        its descriptor limit, resolv a resolv.conf for the DNS proxy, run_dir a directory
        kept as its /run between starts. Without detach it stays in the foreground, its
        standard error in err.log of the state directory."""
        conf = os.path.join(self.state, "nat.conf")
        with open(conf, "w") as f:
            f.write(conf_text)
        if run_dir is not None:
            mounts = "mount --bind %s /run" % run_dir
        else:
            mounts = "mount -t tmpfs lxrun /run"
        if resolv is not None:
            mounts += " && mount --bind %s /etc/resolv.conf" % resolv
        limit = "prlimit --nofile=%d:%d " % nofile if nofile is not None else ""
        if not detach:
            self.err_log = os.path.join(self.state, "err.log")
            cmd = "%s && exec %s%s -c %s -m %s" % (mounts, limit, h.NATD, conf,
                                                   os.path.join(self.state, "nat.mac"))
            with open(self.err_log, "w") as err:
                self.fg = subprocess.Popen(["ip", "netns", "exec", self.gw, "unshare", "-m",
                                            "--propagation", "private", "sh", "-c", cmd],
                                           stdout=subprocess.PIPE, stderr=err, text=True)
            for _ in range(20):
                line = self.fg.stdout.readline()
                if line.startswith("MAC address: ") or not line:
                    break
            assert self.fg.poll() is None, "lanx-natd did not start: " + h.read(self.err_log)
            self.pid = self.fg.pid
            self.pidfd = os.pidfd_open(self.pid)
            return self.pid
        if smb_conf is not None:
            smb = os.path.join(self.state, "smb.conf")
            with open(smb, "w") as f:
                f.write(smb_conf)
            mounts += (" && mkdir -p /etc/samba && mount -t tmpfs lxsmb /etc/samba"
                       " && cp %s /etc/samba/smb.conf" % smb)
        pidfile = os.path.join(self.state, "nat.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        env = dict(os.environ)
        # The detached daemon's standard error is /dev/null: sanitizer reports go to files.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            env[k] = (env.get(k, "") + ":log_path=%s/sanitizer" % self.state).lstrip(":")
        r, w = os.pipe()
        cmd = ("%s && exec %s%s -c %s -m %s -d %s -s %d" %
               (mounts, limit, h.NATD, conf, os.path.join(self.state, "nat.mac"), pidfile, w))
        p = subprocess.Popen(["ip", "netns", "exec", self.gw, "unshare", "-m",
                              "--propagation", "private", "sh", "-c", cmd], pass_fds=(w,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        os.close(w)
        ready, _, _ = select.select([r], [], [], 20)
        status = os.read(r, 2) if ready else b""
        os.close(r)
        p.wait(20)
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        assert status == b"\0\0", "lanx-natd did not start: %r %s" % (status, err)
        with open(pidfile) as f:
            self.pid = int(f.read())
        self.pidfd = os.pidfd_open(self.pid)
        return self.pid

    def alive(self):
        return self.pidfd is not None and not select.select([self.pidfd], [], [], 0)[0]

    def stop(self):
        if self.pidfd is None:
            return
        if self.alive():
            # By the descriptor: the detached daemon is not ours to reap, and once it has
            # ended its pid may be someone else's.
            signal.pidfd_send_signal(self.pidfd, signal.SIGTERM)
            if not select.select([self.pidfd], [], [], 10)[0]:
                signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
                select.select([self.pidfd], [], [], 10)
        os.close(self.pidfd)
        self.pidfd = None
        self.pid = None
        self.reap()

    def reap(self):
        """The foreground daemon's exit status (None when there is none or it runs)."""
        if self.fg is None:
            return None
        try:
            code = self.fg.wait(10)
        except subprocess.TimeoutExpired:
            return None
        self.fg.stdout.close()
        self.fg = None
        return code

    def ns(self, name, *cmd, timeout=60, **kw):
        return subprocess.run(["ip", "netns", "exec", name, *cmd], capture_output=True,
                              timeout=timeout, **kw)

    def in_daemon(self, *cmd, timeout=60, **kw):
        """Runs cmd in the daemon's network and mount namespaces."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-n", "-m", *cmd],
                              capture_output=True, timeout=timeout, **kw)

    def spawn(self, where, code, *args, life=60):
        p = subprocess.Popen(["ip", "netns", "exec", where, "timeout", str(life), PY, "-c",
                              code, *map(str, args)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p


def stop(p):
    if p.poll() is None:
        p.terminate()
    try:
        p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
    except ValueError:
        pass

"""A file system in user space, served by this process, with one regular file whose
reads hang as a stalled network share's do: each read waits until the check lets it go,
then gets as many bytes as it asked for, without end (a small file by its size, a stream
by what it gives). A held read that the kernel interrupts (its reader got a signal, or
is ending) is answered EINTR, as a share mounted to be interruptible answers it. Mounted with the kernel's own interface (/dev/fuse), so it needs no
library; it needs root in a mount namespace of the check's own."""
import ctypes
import errno
import os
import struct
import threading

# Operations of the kernel's protocol this file system answers.
LOOKUP, FORGET, GETATTR, OPEN, READ, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, INTERRUPT, DESTROY, BATCH_FORGET = 27, 28, 29, 36, 38, 42
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
# ino, size, blocks, atime, mtime, ctime, their nanoseconds, mode, nlink, uid, gid,
# rdev, blksize, flags
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
FOPEN_DIRECT_IO = 1
ROOT, FILE = 1, 2


class StallFS:
    def __init__(self, mountpoint, name, size=512):
        self.mountpoint, self.name, self.size = mountpoint, name, size
        self.path = os.path.join(mountpoint, name)
        self.line = b'standin.padding = "' + b"p" * 100 + b'"\n'
        self.cond = threading.Condition()
        self.released = False
        self.waiting = 0      # reads held now
        self.reads = 0        # reads answered
        self.interrupted = set()
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        libc = ctypes.CDLL(None, use_errno=True)
        opts = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % self.fd
        if libc.mount(b"stallfs", mountpoint.encode(), b"fuse", 0, opts.encode()) != 0:
            e = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(e, "mount of the stalling file system: %s" % os.strerror(e))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def attr(self, node):
        if node == ROOT:
            return ATTR.pack(ROOT, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        return ATTR.pack(FILE, self.size, 1, 0, 0, 0, 0, 0, 0, 0o100644, 1, 0, 0, 0, 4096, 0)

    def reply(self, unique, err=0, data=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(data), -err, unique) + data)
        except OSError:
            pass  # the request was interrupted, or the connection is gone

    def held_read(self, unique, size):
        with self.cond:
            self.waiting += 1
            self.cond.notify_all()
            self.cond.wait_for(lambda: self.released or unique in self.interrupted)
            self.waiting -= 1
            if unique in self.interrupted:
                self.interrupted.discard(unique)
                self.reply(unique, errno.EINTR)
                return
            self.reads += 1
        data = (self.line * (size // len(self.line) + 1))[:size]
        self.reply(unique, 0, data)

    def serve(self):
        while True:
            try:
                req = os.read(self.fd, 1 << 20)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # unmounted or aborted
            if not req:
                return
            length, op, unique, node = IN_HEADER.unpack_from(req)[:4]
            body = req[IN_HEADER.size:length]
            if op == INIT:
                major, minor, readahead, _ = struct.unpack_from("<IIII", body)
                self.reply(unique, 0, struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31),
                                                  readahead, 0, 1, 1, 1 << 17, 1, 32, 0, 0))
            elif op == LOOKUP:
                if node == ROOT and body.rstrip(b"\0") == self.name.encode():
                    self.reply(unique, 0, struct.pack("<QQQQII", FILE, 0, 0, 0, 0, 0) +
                               self.attr(FILE))
                else:
                    self.reply(unique, errno.ENOENT)
            elif op == GETATTR:
                self.reply(unique, 0, struct.pack("<QII", 0, 0, 0) + self.attr(node))
            elif op in (OPEN, OPENDIR):
                self.reply(unique, 0, struct.pack("<QII", 1,
                                                  FOPEN_DIRECT_IO if op == OPEN else 0, 0))
            elif op == READ:
                size = struct.unpack_from("<QQI", body)[2]
                # Each read on its own thread, so that a held one holds nothing else.
                threading.Thread(target=self.held_read, args=(unique, size),
                                 daemon=True).start()
            elif op == READDIR:
                self.reply(unique, 0, b"")
            elif op in (RELEASE, RELEASEDIR, FLUSH):
                self.reply(unique, 0)
            elif op == INTERRUPT:
                with self.cond:
                    self.interrupted.add(struct.unpack_from("<Q", body)[0])
                    self.cond.notify_all()
            elif op in (FORGET, BATCH_FORGET):
                continue  # no answer is expected
            elif op == DESTROY:
                self.reply(unique, 0)
                return
            else:
                self.reply(unique, errno.ENOSYS)

    def wait_held(self, timeout):
        """Whether a reader is held in a read (waited for up to timeout seconds)."""
        with self.cond:
            return self.cond.wait_for(lambda: self.waiting > 0, timeout)

    def release(self):
        with self.cond:
            self.released = True
            self.cond.notify_all()

    def close(self):
        # Every held read answered first: a process killed inside one waits for it.
        self.release()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.umount2(self.mountpoint.encode(), 2)  # MNT_DETACH
        try:
            os.close(self.fd)
        except OSError:
            pass

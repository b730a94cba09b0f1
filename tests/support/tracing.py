"""Holding parts of a running server still, with ptrace, to see what the
rest of it does meanwhile: every process it starts held before its first
step (so that the thread that started it waits, as at a slow start), or
every thread of it but the first, the one that relays the games.

A Tracer is a thread of the test's own, as ptrace wants every request
from the thread that attached. Where ptrace is not allowed, start() raises
PermissionError and the caller skips.
"""

import ctypes
import os
import threading
import time

PTRACE_CONT = 7
PTRACE_DETACH = 17
PTRACE_GETEVENTMSG = 0x4201
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
PTRACE_O_TRACEFORK = 0x02
PTRACE_O_TRACEVFORK = 0x04
PTRACE_EVENT_FORK = 1
PTRACE_EVENT_VFORK = 2
PTRACE_EVENT_STOP = 128
WALL = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long


def _ptrace(request, tid, address=0, data=0):
    ctypes.set_errno(0)
    result = _libc.ptrace(request, tid, ctypes.c_void_p(address), ctypes.c_void_p(data))
    error = ctypes.get_errno()
    if result == -1 and error:
        raise OSError(error, os.strerror(error))
    return result


def _event_message(tid):
    value = ctypes.c_ulong()
    _ptrace(PTRACE_GETEVENTMSG, tid, 0, ctypes.addressof(value))
    return value.value


def threads_of(pid):
    return sorted(int(tid) for tid in os.listdir(f"/proc/{pid}/task"))


class Tracer(threading.Thread):
    """hold="children": each process any thread of pid starts is held
    before it runs, every other stop passed on. hold="helpers": every
    thread of pid but the first is stopped and held. Until release()."""

    def __init__(self, pid, hold):
        super().__init__(daemon=True)
        self.pid = pid
        self.hold = hold
        self.held = []  # the children held, or the threads
        self._ready = threading.Event()
        self._release = threading.Event()
        self._error = None
        self._lock = threading.Lock()

    def start(self):
        super().start()
        self._ready.wait(10)
        if self._error:
            raise self._error

    def release(self):
        """Lets everything held go on, and leaves the server as it was."""
        self._release.set()
        self.join(30)

    def count(self):
        with self._lock:
            return len(self.held)

    def run(self):
        tids = [tid for tid in threads_of(self.pid) if self.hold == "children" or tid != self.pid]
        options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK if self.hold == "children" else 0
        seized = []
        try:
            for tid in tids:
                _ptrace(PTRACE_SEIZE, tid, 0, options)
                seized.append(tid)
        except OSError as error:
            for tid in seized:
                self._detach(tid)
            self._error = PermissionError(error.errno, "ptrace: " + error.strerror)
            self._ready.set()
            return
        if self.hold == "helpers":
            for tid in seized:
                _ptrace(PTRACE_INTERRUPT, tid)
                os.waitpid(tid, WALL)
            with self._lock:
                self.held = list(seized)
            self._ready.set()
            self._release.wait()
            for tid in seized:
                _ptrace(PTRACE_DETACH, tid)
            return
        self._ready.set()
        self._watch(set(seized))

    def _watch(self, threads):
        """Passes on every stop of the server's threads, each signal with
        it, and holds each child they start at its first stop."""
        children = set()
        while not self._release.is_set():
            for tid in list(threads) + list(children):
                try:
                    got, status = os.waitpid(tid, os.WNOHANG | WALL)
                except ChildProcessError:
                    got, status = tid, None
                if not got:
                    continue
                if status is None or not os.WIFSTOPPED(status):
                    threads.discard(tid)  # gone
                    children.discard(tid)
                    continue
                if tid in children:
                    with self._lock:
                        self.held.append(tid)  # stopped before its first step
                    children.discard(tid)
                    continue
                event = status >> 16
                if event in (PTRACE_EVENT_FORK, PTRACE_EVENT_VFORK):
                    children.add(_event_message(tid))
                    _ptrace(PTRACE_CONT, tid)
                elif event == PTRACE_EVENT_STOP:
                    _ptrace(PTRACE_CONT, tid)
                else:
                    _ptrace(PTRACE_CONT, tid, 0, os.WSTOPSIG(status))
            time.sleep(0.001)
        for child in list(children):
            os.waitpid(child, WALL)  # its first stop, not seen yet
            self.held.append(child)
        for child in self.held:
            self._detach(child)
        for tid in threads:
            self._stop_and_detach(tid)

    @staticmethod
    def _detach(tid):
        try:
            _ptrace(PTRACE_DETACH, tid)
        except OSError:
            pass

    @staticmethod
    def _stop_and_detach(tid):
        """A thread is let go only from a stop: a signal it was stopped
        with goes on with it."""
        try:
            _ptrace(PTRACE_INTERRUPT, tid)
            _, status = os.waitpid(tid, WALL)
        except OSError:
            return
        signal = 0
        if os.WIFSTOPPED(status) and status >> 16 == 0:
            signal = os.WSTOPSIG(status)
        try:
            _ptrace(PTRACE_DETACH, tid, 0, signal)
        except OSError:
            pass

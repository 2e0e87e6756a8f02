"""Threads that run the calls given to them one at a time, so that a test can
interleave the transactions of several threads step by step (each
transaction belongs to the thread that began it)."""
import os
import queue
import threading


class Actor:
    """A thread that runs the calls given to it, one at a time, so that a test
    can interleave the transactions of several threads step by step."""

    def __init__(self):
        self.calls = queue.Queue()
        self.results = queue.Queue()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            call = self.calls.get()
            if call is None:
                return
            try:
                self.results.put((True, call()))
            except Exception as e:  # handed back to the test
                self.results.put((False, e))

    def run(self, call):
        self.calls.put(call)
        ok, value = self.results.get(timeout=30)
        if not ok:
            raise value
        return value

    def stop(self):
        self.calls.put(None)
        self.thread.join(timeout=30)


class Main:
    """The test's own thread, which holds no transaction: reads the newest
    committed state."""

    def run(self, call):
        return call()


def from_each_thread_into_the_others_folder(call):
    """Calls call(folder) from a second thread with the main thread's
    descriptor folder (/proc/self/task/<tid>/fd), then from the main thread
    with the second thread's while it lives; returns each call's result or
    exception, in that order."""
    main_tid = threading.get_native_id()
    other = Actor()
    outcomes = []
    try:
        other_tid = other.run(threading.get_native_id)
        for runner, folder in ((other, f"/proc/self/task/{main_tid}/fd"),
                               (Main(), f"/proc/{os.getpid()}/task/{other_tid}/fd")):
            try:
                outcomes.append(runner.run(lambda: call(folder)))
            except Exception as e:  # handed back to the test
                outcomes.append(e)
    finally:
        other.stop()
    return outcomes

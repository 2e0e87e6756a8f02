"""Threads that run the calls given to them one at a time, so that a test can
interleave the transactions of several threads step by step (each
transaction belongs to the thread that began it)."""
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

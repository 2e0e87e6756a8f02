"""A thread that notes the time every period, for the stall benches: each
tick needs the interpreter lock, so the ticks missing during a call are
the time the call kept every other Python thread still."""
import threading
import time


class Ticker:
    def __init__(self, period_s):
        self.period_s = period_s
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.wait(self.period_s):
            self.ticks.append(time.perf_counter())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def inside(self, t0, t1):
        """The ticks made between t0 and t1."""
        return [t for t in self.ticks if t0 < t < t1]

    def longest_gap(self, t0, t1):
        """The longest time between t0, the ticks between, and the first tick
        at or after t1 (t1 itself when none came yet)."""
        marks = [t0] + self.inside(t0, t1) + [next((t for t in self.ticks if t >= t1), t1)]
        return max(b - a for a, b in zip(marks, marks[1:]))

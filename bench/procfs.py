"""Measurements through the file system and /proc shared by the storage
benches: a sequential write and flush as the disk's baseline, and the
process's resident figures (Linux). Imports nothing of the module, so a
parent process that only starts children per build can use it."""
import os
import time

MIB = 1 << 20


def sequential_write(path, nbytes):
    chunk = os.urandom(MIB)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        t0 = time.perf_counter()
        left = nbytes
        while left > 0:
            left -= os.write(fd, chunk[:min(MIB, left)])
        os.fsync(fd)
        return time.perf_counter() - t0
    finally:
        os.close(fd)
        os.unlink(path)


def status_kib(field):
    """A field of /proc/self/status in KiB; None where there is none."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak_rss():
    """Resets the resident high-water mark (Linux); False where it cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False

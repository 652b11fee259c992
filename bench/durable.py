"""The durable-write limit of a run: the same bytes written and synced file after file on the
same disk, as a program that answers only once each file is on disk must at least pay."""
import os
import shutil
import tempfile
import time


def durable_write_seconds(sources, near):
    """Seconds to write each of `sources` (paths, read beforehand) to a new file in a fresh
    folder beside `near` and sync it and the folder, one file after another."""
    blobs = []
    for p in sources:
        with open(p, "rb") as f:
            blobs.append(f.read())
    folder = tempfile.mkdtemp(prefix="zelvio-bench-durable-", dir=near)
    try:
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            start = time.perf_counter()
            for i, data in enumerate(blobs):
                fd = os.open(os.path.join(folder, "f%04d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                             0o644)
                try:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.fsync(dfd)
            return time.perf_counter() - start
        finally:
            os.close(dfd)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

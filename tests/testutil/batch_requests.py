"""A test helper started once with --batch and given many runs (see batch_requests.h).

run(*args) answers what one start of the helper with those arguments would: its
standard output, and CalledProcessError where it would have exited non-zero.
close() ends the helper and raises if it then fails (LeakSanitizer reports there).
"""
import atexit
import subprocess


class BatchHelper:
    def __init__(self, program):
        self.program = program
        self.proc = subprocess.Popen([program, "--batch"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        atexit.register(self.close)

    def call(self, *args):
        """(exit status, standard output) of one run."""
        request = [b"%d\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode("utf-8", "surrogateescape")
            request += [b"%d\n" % len(data), data]
        self.proc.stdin.write(b"".join(request))
        self.proc.stdin.flush()
        head = self.proc.stdout.readline()
        if not head.endswith(b"\n"):
            status = self.proc.wait()
            raise RuntimeError(f"{self.program} --batch ended with status {status} during run {args!r}")
        status, length = (int(x) for x in head.split())
        out = self.proc.stdout.read(length)
        if len(out) != length:
            raise RuntimeError(f"{self.program} --batch: short reply to run {args!r}")
        return status, out

    def run(self, *args):
        status, out = self.call(*args)
        if status != 0:
            raise subprocess.CalledProcessError(status, [self.program, *map(str, args)], out)
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            status = self.proc.wait()
            self.proc.stdout.close()
            if status != 0:
                raise RuntimeError(f"{self.program} --batch exited with status {status}")

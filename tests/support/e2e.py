"""Pieces shared by the scripts that drive the built programs end to end.

They pack demo images into a copy of isp-cli with isp-pack, start isp-devsim
on a pseudo-terminal or a socket and wait for its ready line, run the packed
isp-cli with a bound on its time, read the flash it leaves in dump files and
collect the checks that failed.

Every wait is bounded; a Rig stops every child process it started on every
path and removes its work folder.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

READY_WAIT_S = 10  # isp-devsim prints its ready line
EXIT_WAIT_S = 10  # isp-devsim ends once the tool has closed the port
COMMAND_WAIT_S = 60  # isp-pack and other short commands


class Failure(Exception):
    pass


def run(cmd, expect_rc=0, timeout=COMMAND_WAIT_S, **kw):
    """Runs a short command with its input closed and its output captured.

    A Failure carries the output when the exit status is not expect_rc
    (None accepts any)."""
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout, **kw)
    if expect_rc is not None and r.returncode != expect_rc:
        raise Failure(f"{cmd[0]} failed ({r.returncode}, wanted {expect_rc}): "
                      f"{' '.join(cmd)}\n{r.stdout}{r.stderr}")
    return r


def demo(isp_pack, out, *opts, product_data=()):
    """Writes a demo image made by isp-pack to out."""
    run([isp_pack, *product_data, "demo", *opts, "--out", out])
    return out


def pack(isp_pack, isp_cli, out, blocks, product_data=(), expect_rc=0):
    """Appends images to a copy of isp-cli: blocks as ["--kind0", FILE, ...]."""
    return run([isp_pack, *product_data, "--exe", isp_cli, "--out", out, *blocks], expect_rc)


def read(path):
    """The bytes of a file: a flash dump, an image, a packed program."""
    with open(path, "rb") as f:
        return f.read()


def stop(proc):
    """Ends a child that is still there: SIGTERM, then SIGKILL."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def wait_ready(proc, wait_s=READY_WAIT_S):
    """Reads isp-devsim's stdout until its ready line, for at most wait_s."""
    deadline = time.monotonic() + wait_s
    seen = ""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"isp-devsim ended early ({proc.returncode}): {seen}"
                          f"{proc.stderr.read()}")
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            continue
        line = proc.stdout.readline()
        seen += line
        if "isp-devsim: ready" in line:
            return
    raise Failure(f"isp-devsim did not get ready within {wait_s} s: {seen}")


class Rig:
    """A work folder and the child processes of one case.

    Used as a context manager: on leaving, the children still running are
    stopped (the last started first) and the folder is removed."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            stop(proc)
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def path(self, name):
        return os.path.join(self.work, name)

    def start_devsim(self, cmd):
        """Starts isp-devsim and waits for its ready line."""
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        wait_ready(proc)
        return proc

    def run_cli(self, cmd, name, wait_s, close_stdin=False, env=None):
        """Runs the packed isp-cli for at most wait_s with its output merged
        and shown; standard input is /dev/null, or closed with close_stdin.
        Returns the exit status and the output."""
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=None if close_stdin else subprocess.DEVNULL,
                                preexec_fn=(lambda: os.close(0)) if close_stdin else None,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env)
        self.procs.append(proc)
        try:
            output, _ = proc.communicate(timeout=wait_s)
        except subprocess.TimeoutExpired:
            raise Failure(f"isp-cli did not end within {wait_s} s")
        print(output)
        print(f"[{name}] isp-cli exit status {proc.returncode} after "
              f"{time.monotonic() - started:.1f} s")
        return proc.returncode, output


def end_devsim(proc, terminate=False):
    """Waits for isp-devsim to end with status 0; with terminate it is asked
    to end (SIGTERM, on which it dumps its flash) instead of ending by
    itself once the tool has closed the port."""
    if terminate:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=EXIT_WAIT_S)
    except subprocess.TimeoutExpired:
        raise Failure(f"isp-devsim did not end within {EXIT_WAIT_S} s of "
                      f"{'SIGTERM' if terminate else 'the run'}")
    if proc.returncode != 0:
        raise Failure(f"isp-devsim exit status {proc.returncode}: {proc.stderr.read()}")


def parse_args(*options):
    """The command line of a script: every option given is required and takes
    a value (the programs and files CMake passes)."""
    p = argparse.ArgumentParser()
    for option in options:
        p.add_argument(option, required=True)
    return p.parse_args()


def case_main(cases, run_case):
    """The command line of a script that runs one named case against the
    three programs: PASS and status 0, or FAIL with the reason and 1."""
    p = argparse.ArgumentParser()
    p.add_argument("--isp-pack", required=True)
    p.add_argument("--isp-cli", required=True)
    p.add_argument("--isp-devsim", required=True)
    p.add_argument("--case", required=True, choices=sorted(cases))
    args = p.parse_args()
    try:
        run_case(args, args.case)
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAIL [{args.case}]: {e}", file=sys.stderr)
        return 1
    print(f"PASS [{args.case}]")
    return 0


class Checks:
    """Collects the checks that failed, so that one run reports them all."""

    def __init__(self):
        self.failures = []

    def check(self, cond, what, output=""):
        if not cond:
            self.failures.append(what + ("\n--- output ---\n" + output if output else ""))

    def report(self, prefix="FAIL: ", sep="\n"):
        """Prints the failures; the exit status: 1 when there were any."""
        if self.failures:
            print(sep.join(prefix + f for f in self.failures))
        return 1 if self.failures else 0

#!/usr/bin/env python3
"""The built isp-cli as a user or a production line runs it.

Without an image, a port and FULLAUTO end at once with exit status 1; AUTO
stays open until the user quits (end of input quits, with the same code).
On a packed copy for a USB device with no device plugged in, an unattended
run waits 30 s at "Plug the USB cable", marks it ERROR and ends with 4; --json gives one parsable object per line; colours only on
a terminal and without NO_COLOR; Ctrl+C at the quit prompt ends the program.
"""
import concurrent.futures
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

CHECKS = e2e.Checks()
check = CHECKS.check


def run(cmd, stdin=subprocess.DEVNULL, close_stdin=False, env=None, timeout=60):
    start = time.monotonic()
    r = subprocess.run(cmd, stdin=None if close_stdin else stdin, capture_output=True, text=True,
                       errors="replace", timeout=timeout, env=env,
                       preexec_fn=(lambda: os.close(0)) if close_stdin else None)
    return r, time.monotonic() - start


def on_pty(cmd, env):
    """Runs cmd with standard output on a pseudo-terminal, input closed."""
    master, slave = pty.openpty()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            break
    p.wait(timeout=10)
    os.close(master)
    return p.returncode, out.decode("utf-8", "replace")


def main():
    a = e2e.parse_args("--isp-cli", "--isp-pack", "--product-data")
    cli = a.isp_cli
    pd = ["--product-data", a.product_data]

    # --- a build without an image ---------------------------------------------
    for mode in ("FULLAUTO", "fullautodefault"):
        r, took = run([cli, "5", mode])
        check(r.returncode == 1, "%s without an image: exit status %d, want 1" % (mode, r.returncode),
              r.stdout + r.stderr)
        check("Press Enter" not in r.stdout, "%s without an image must not wait" % mode, r.stdout)
        check(r.stdout.rstrip().endswith("exit code 1"), "%s: final line" % mode, r.stdout)
        check(took < 10, "%s without an image took %.1f s" % (mode, took))

    for close in (True, False):
        r, _ = run([cli, "5", "AUTO"], close_stdin=close)
        what = "AUTO without an image, stdin %s" % ("closed" if close else "/dev/null")
        check(r.returncode == 1, "%s: exit status %d, want 1" % (what, r.returncode), r.stdout + r.stderr)
        check("Press Enter or Ctrl+D to quit" in r.stdout, what + ": no quit prompt", r.stdout)
        check("No firmware image is loaded." in r.stdout, what + ": no reason given", r.stdout)
        check(r.stdout.rstrip().endswith("exit code 1"), what + ": final line", r.stdout)

    # --- --help and wrong options ---------------------------------------------
    r, _ = run([cli, "--help"])
    check(r.returncode == 0, "--help: exit status %d" % r.returncode)
    for word in ["PORT", "MODE", "AUTO", "FULLAUTO", "AUTODEFAULT", "FULLAUTODEFAULT", "OVERWRITE",
                 "REG=", "SERIAL", "--restart", "--slow", "--rs485", "--direct", "--manual", "--list",
                 "--json", "--product-data", "--help", "--version", "Exit status"]:
        check(word in r.stdout, "--help does not mention " + word, r.stdout)
    for code in range(7):
        check(("\n  %d   " % code) in r.stdout, "--help does not explain exit code %d" % code)
    r, _ = run([cli, "5", "--no-such-option"])
    check(r.returncode == 64 and "--no-such-option" in r.stderr,
          "an unknown option: exit status %d" % r.returncode, r.stderr)

    # --- a packed copy for a USB device with none plugged in: the unattended ------
    # --- wait for the device ends after 30 s with one ERROR line and exit code 4 ---
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "img")
        exe = os.path.join(tmp, "isp-cli-packed")
        e2e.demo(a.isp_pack, img, "--device", "138", "--kind", "1", "--length", "256", "--format",
                 "5", "--seed", "20", product_data=pd)
        e2e.pack(a.isp_pack, cli, exe, ["--kind1", img], product_data=pd)
        waiting = "Plug the USB cable"
        # No simulated devices either: the programs' socket backend stays unused.
        base_env = dict(os.environ)
        base_env.pop("ISP_HID_SOCKET", None)
        colour_env = dict(base_env)
        colour_env.pop("NO_COLOR", None)
        plain_env = dict(base_env)
        plain_env["NO_COLOR"] = "1"

        # Every case waits the full 30 s: run them side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
            plain = {mode: pool.submit(run, [exe] + pd + ["5", mode], env=base_env)
                     for mode in ("AUTO", "FULLAUTO")}
            as_json = pool.submit(run, [exe] + pd + ["--json", "5", "AUTO"], env=base_env)
            coloured = pool.submit(on_pty, [exe] + pd + ["5", "AUTO"], colour_env)
            uncoloured = pool.submit(on_pty, [exe] + pd + ["5", "AUTO"], plain_env)

        for mode in ("AUTO", "FULLAUTO"):
            r, elapsed = plain[mode].result()
            what = "packed copy, 5 " + mode
            check(r.returncode == 4, "%s: exit status %d, want 4" % (what, r.returncode), r.stdout + r.stderr)
            check(elapsed >= 29, "%s: gave up after %.1f s, want 30 s" % (what, elapsed))
            line = [l for l in r.stdout.splitlines() if l.startswith(waiting)]
            check(len(line) == 1 and line[0].rstrip().endswith("ERROR"),
                  what + ": the wait does not end with ERROR", r.stdout)
            check("p = Program; Enter or Ctrl+D quits" in r.stdout, what + ": no quit prompt", r.stdout)
            check(r.stdout.index("ERROR") < r.stdout.index("Ctrl+D"),
                  what + ": the status lines come before the prompt", r.stdout)
            check(r.stdout.rstrip().endswith("exit code 4"), what + ": final line", r.stdout)
            check("\x1b[" not in r.stdout, what + ": colour codes without a terminal", r.stdout)

        r, _ = as_json.result()
        check(r.returncode == 4, "--json: exit status %d, want 4" % r.returncode, r.stdout + r.stderr)
        events = []
        for l in r.stdout.splitlines():
            try:
                events.append(json.loads(l))
            except ValueError:
                check(False, "--json: a line that is not JSON: " + l)
        kinds = [e.get("event") for e in events]
        check([e["seq"] for e in events] == list(range(1, len(events) + 1)), "--json: sequence numbers")
        lines = [e for e in events if e.get("event") == "line" and e.get("text") == waiting]
        check(len(lines) == 1, "--json: no line event for the wait", r.stdout)
        status = [e for e in events if e.get("event") == "status" and e.get("style") == "error"]
        check(status and status[0]["word"] == "ERROR" and status[0]["attribute"] == 9,
              "--json: no error status event", r.stdout)
        check(kinds and kinds[-1] == "result", "--json: the last event is not the result", r.stdout)
        if kinds and kinds[-1] == "result":
            res = events[-1]
            check(res["status"] == 4 and res["exitCode"] == 4 and res["region"] is None,
                  "--json: result " + json.dumps(res))
        check("version" in kinds and "prompt" in kinds, "--json: version and prompt events", r.stdout)
        check("exit code 4" in r.stderr and "exit code" not in r.stdout,
              "--json: the human text belongs on standard error", r.stdout + r.stderr)

        # Colours on a terminal, none with NO_COLOR.
        rc, out = coloured.result()
        check(rc == 4 and "\x1b[1;31mERROR\x1b[0m" in out, "terminal: the error word is not red (rc %d)" % rc, out)
        rc, out = uncoloured.result()
        check(rc == 4 and "ERROR" in out and "\x1b[1;31m" not in out, "NO_COLOR: colours shown", out)

        # Ctrl+C at the quit prompt of an interactive start ends the program.
        p = subprocess.Popen([exe] + pd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        seen = ""
        deadline = time.monotonic() + 20
        fd = p.stdout.fileno()
        while "quits" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                seen += chunk.decode("utf-8", "replace")
        check("p = Program" in seen, "interactive start: no Program command offered", seen)
        p.send_signal(signal.SIGINT)
        try:
            rest, _ = p.communicate(timeout=10)
            rest = rest or ""
            check(p.returncode == 0, "Ctrl+C at the prompt: exit status %d, want 0" % p.returncode, seen + rest)
            check("exit code 0" in rest, "Ctrl+C at the prompt: final line", seen + rest)
        except subprocess.TimeoutExpired:
            p.kill()
            check(False, "Ctrl+C at the prompt did not end the program", seen)

    status = CHECKS.report()
    print("%d failure(s)" % len(CHECKS.failures) if status else "ok")
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""isp-cli as a technician and a production-line script run it, end to end.

Each case packs demo images into a copy of isp-cli with isp-pack, starts
isp-devsim where a device is needed (a pseudo-terminal or a USB socket),
runs the packed program and checks its exit status, its output and the
flash the simulator leaves:

- a Ctrl+C during a locked write is refused and the write goes on; a
  second Ctrl+C within 2 s, SIGTERM or SIGHUP end the program and say the
  device is left unprogrammed; a closed standard output does not end the
  update (SIGPIPE);
- an unattended run never waits for a person (a question on a terminal
  gets its safe answer), and one that lacked an answer ends with 4 and
  names it; the answers have command-line forms (--address, --firmware,
  --usb);
- bare port names, -h, --list without questions and --list --json, an
  empty build, --expander-server refused for other images.

Every wait is bounded and every child process is stopped on every path.
"""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

RUN_WAIT_S = 90
REFUSED = "cannot be stopped safely"
UNPROGRAMMED = "left unprogrammed"
AGAIN = "run the update again"


def demo(args, rig, device, version, seed, name, desc="Demo module ENGLISH"):
    return e2e.demo(args.isp_pack, rig.path(name), "--device", str(device), "--raw-kind", "0x8004",
                    "--format", "3", "--version", version, "--date", "2025-05-20", "--desc", desc,
                    "--seed", str(seed))


def packed(args, rig, *images):
    cli = rig.path("isp-cli-packed")
    blocks = []
    for im in images:
        blocks += ["--kind0", im]
    e2e.pack(args.isp_pack, args.isp_cli, cli, blocks)
    return cli


def module_rig(args, rig, pace=True, extra=()):
    """Device 139 holding the old image behind a pseudo-terminal; the packed
    program carries the new one."""
    new = demo(args, rig, 139, "1.20", 7, "new.bin")
    old = demo(args, rig, 139, "1.10", 8, "old.bin")
    cli = packed(args, rig, new)
    link = rig.path("tty")
    dump = rig.path("dump.bin")
    devsim = rig.start_devsim([args.isp_devsim, "--device", "139", "--image", old, "--link", link,
                               "--dump", dump, "--once"] + (["--pace", "both"] if pace else []) +
                              list(extra))
    return new, old, cli, link, dump, devsim


def json_run_with_signals(cli, cmd_tail, signals, close_stdout=False):
    """Runs cli --json with cmd_tail; once the first progress event of
    "Programming" arrives, sends `signals` (0.2 s apart) or closes its
    output. Returns the exit status, the events read and standard error."""
    proc = subprocess.Popen([cli, "--json"] + cmd_tail, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    events, line_text, acted = [], {}, False
    deadline = time.monotonic() + RUN_WAIT_S
    buf = b""
    try:
        while time.monotonic() < deadline and not acted:
            ready, _, _ = select.select([proc.stdout], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf and not acted:
                raw, buf = buf.split(b"\n", 1)
                e = json.loads(raw)
                events.append(e)
                if e.get("event") == "line":
                    line_text[e["line"]] = e.get("text", "")
                if (e.get("event") == "progress" and line_text.get(e["line"]) == "Programming"
                        and e.get("percent", 0) >= 5):
                    acted = True
        if not acted:
            raise e2e.Failure("the write never showed its progress")
        if close_stdout:
            proc.stdout.close()
        else:
            for i, sig in enumerate(signals):
                if i:
                    time.sleep(0.2)
                proc.send_signal(sig)
        if not close_stdout:
            rest, err = proc.communicate(timeout=RUN_WAIT_S)
            for raw in (buf + rest).splitlines():
                try:
                    events.append(json.loads(raw))
                except ValueError:
                    pass
        else:
            err = proc.stderr.read()
            proc.wait(timeout=RUN_WAIT_S)
        return proc.returncode, events, err.decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def case_signal(args, name):
    signals = {
        "ctrl-c-locked": [signal.SIGINT],
        "ctrl-c-twice": [signal.SIGINT, signal.SIGINT],
        "sigterm": [signal.SIGTERM],
        "sighup": [signal.SIGHUP],
        "sigpipe": [],
    }[name]
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        new, old, cli, link, dump, devsim = module_rig(args, rig)
        rc, events, err = json_run_with_signals(cli, [link, "AUTO"], signals,
                                                close_stdout=name == "sigpipe")
        e2e.end_devsim(devsim)
        flash = e2e.read(dump)
        errors = []
        if name in ("ctrl-c-locked", "sigpipe"):
            # The write is not cut off: the update ends as it would have.
            if rc != 6:
                errors.append(f"exit status {rc}, expected 6")
            if flash != e2e.read(new):
                errors.append("the flash does not hold the new image")
            if name == "ctrl-c-locked":
                if REFUSED not in err:
                    errors.append(f"'{REFUSED}' missing from the output")
                if not any(e.get("action") == "refused" for e in events):
                    errors.append("no refused interrupt event")
            else:
                if "standard output was closed" not in err or "the device was updated" not in err:
                    errors.append("the end state is not said on standard error")
        else:
            if rc != 4:
                errors.append(f"exit status {rc}, expected 4")
            for text in (UNPROGRAMMED, AGAIN, "exit code 4"):
                if text not in err:
                    errors.append(f"'{text}' missing from the output")
            if flash == e2e.read(new):
                errors.append("the write was not cut off (the case proves nothing)")
        if errors:
            raise e2e.Failure("; ".join(errors) + "\n" + err)


def case_unplugged(args, name):
    # The adapter is pulled out while the image is written: noticed at
    # once, not after the write's 20 s time-out, a question and a minute
    # more; the advice says where it happened and what to do.
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        new, old, cli, link, dump, devsim = module_rig(args, rig, extra=["--unplug-after", "2500"])
        started = time.monotonic()
        rc, out = rig.run_cli([cli, link, "AUTO"], name, RUN_WAIT_S)
        took = time.monotonic() - started
        errors = []
        if rc != 4:
            errors.append(f"exit status {rc}, expected 4")
        if "the device was disconnected at" not in out or "% of programming" not in out:
            errors.append("the advice does not say the device was disconnected during the write")
        if took > 8:
            errors.append(f"the run took {took:.1f} s after the adapter was pulled out")
        if errors:
            raise e2e.Failure("; ".join(errors) + "\n" + out)


def on_pty_stdin(cmd, wait_s, env=None):
    """Runs cmd with standard input and output on a pseudo-terminal (a
    person could answer there, nobody does). Returns the status and output."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + wait_s
    try:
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
            elif proc.poll() is not None:
                break
        # The terminal closes when the program has written its last line;
        # its exit may follow a moment later (a sanitizer build checks for
        # leaks at exit): give it what is left of the wait.
        try:
            proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise e2e.Failure("the program waited for a person: " +
                              out.decode("utf-8", "replace")[-600:])
        return proc.returncode, out.decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def case_fullauto_tty(args, name):
    # The device goes silent while it is written: "Error - try again ?" has
    # no automatic answer; on a terminal FULLAUTO takes its safe answer.
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        new, old, cli, link, dump, devsim = module_rig(args, rig, pace=False,
                                                       extra=["--silent-after", "30"])
        rc, out = on_pty_stdin([cli, link, "FULLAUTO"], 60)
        e2e.end_devsim(devsim)
        errors = []
        if rc != 4:
            errors.append(f"exit status {rc}, expected 4")
        for text in ("Error - try again ?", "no (unattended run", "What to do:"):
            if text not in out:
                errors.append(f"'{text}' missing from the output")
        if errors:
            raise e2e.Failure("; ".join(errors) + "\n" + out)


def expect(r, status, holds=(), lacks=(), what=""):
    out = r.stdout + r.stderr
    errors = []
    if r.returncode != status:
        errors.append(f"{what}exit status {r.returncode}, expected {status}")
    errors += [f"{what}'{t}' missing from the output" for t in holds if t not in out]
    errors += [f"{what}'{t}' in the output" for t in lacks if t in out]
    if errors:
        raise e2e.Failure("; ".join(errors) + "\n" + out)


def case_missing_answer(args, name):
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        if name == "card-address":
            # Device 14's image is card-addressed: the address is asked.
            cli = packed(args, rig, demo(args, rig, 14, "1.20", 7, "card.bin", "Card ENGLISH"))
            r = e2e.run([cli, "3", "FULLAUTO"], expect_rc=None)
            expect(r, 4, ["No answer to the card address", "--address"], ["Starting ISP mode"])
            # Given on the command line, the run goes on to the port (which
            # does not open here).
            r = e2e.run([cli, "--address=3", "/dev/null", "FULLAUTO"], expect_rc=None)
            expect(r, 2, ["taken (--address=3", "cannot open the port"], ["No answer"])
        else:
            # Two images and the manual choice: the firmware is asked.
            a = demo(args, rig, 139, "1.20", 7, "a.bin")
            b = demo(args, rig, 34, "1.20", 9, "b.bin", "Other module ENGLISH")
            cli = packed(args, rig, a, b)
            r = e2e.run([cli, "--manual", "3", "FULLAUTO"], expect_rc=None)
            expect(r, 4, ["No answer to the firmware choice", "--firmware"], ["Starting ISP mode"])
            r = e2e.run([cli, "--manual", "--firmware=139", "/dev/null", "FULLAUTO"],
                        expect_rc=None)
            expect(r, 2, ["taken (--firmware=139", "cannot open the port"], ["No answer"])
            r = e2e.run([cli, "--manual", "--firmware=77", "/dev/null", "FULLAUTO"],
                        expect_rc=None)
            expect(r, 4, ["names no entry", "No answer to the firmware choice"])


def case_usb(args, name):
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        new = demo(args, rig, 41, "1.20", 7, "new.bin", "USB module ENGLISH")
        old = demo(args, rig, 41, "1.10", 8, "old.bin", "USB module ENGLISH")
        cli = packed(args, rig, new)
        sock = rig.path("hid.sock")
        dump = rig.path("dump.bin")
        devsim = rig.start_devsim([args.isp_devsim, "--device", "41", "--image", old, "--usb",
                                   sock, "--usb-devices", "2", "--dump", dump, "--once"])
        env = dict(os.environ, ISP_HID_SOCKET=sock)
        if name == "usb-unattended":
            started = time.monotonic()
            rc, out = rig.run_cli([cli, "USB", "AUTO"], name, RUN_WAIT_S, env=env)
            took = time.monotonic() - started
            e2e.end_devsim(devsim, terminate=True)
            errors = []
            if rc != 4:
                errors.append(f"exit status {rc}, expected 4")
            for text in ("1) V/I", "2) V/I", "SIM41-2", "cannot choose among several USB devices",
                         "--usb="):
                if text not in out:
                    errors.append(f"'{text}' missing from the output")
            if e2e.read(dump) != e2e.read(old) or e2e.read(dump + ".2") != e2e.read(old):
                errors.append("a device was written")
            # Nothing is written before the choice: the run ends at once
            # instead of waiting out the 30 s for a choice nobody makes.
            if took > 15:
                errors.append(f"the run waited {took:.0f} s for a choice nobody makes")
        else:
            rc, out = rig.run_cli([cli, "--usb=SIM41-2", "USB", "AUTO"], name, RUN_WAIT_S,
                                  env=env)
            e2e.end_devsim(devsim, terminate=True)
            errors = []
            if rc != 6:
                errors.append(f"exit status {rc}, expected 6")
            if "taken (--usb=SIM41-2" not in out:
                errors.append("the choice from the command line is not said")
            if e2e.read(dump + ".2") != e2e.read(new):
                errors.append("device 2 does not hold the new image")
            if e2e.read(dump) != e2e.read(old):
                errors.append("device 1 was written")
        if errors:
            raise e2e.Failure("; ".join(errors))


def case_words(args, name):
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        cli = packed(args, rig, demo(args, rig, 139, "1.20", 7, "new.bin"))
        if name == "bare-port-name":
            # ttyNOSUCH7 is taken as a port and opened as /dev/ttyNOSUCH7
            # (which is not there); /dev/null as a bare name is no port.
            r = e2e.run([cli, "ttyNOSUCH7", "FULLAUTO"], expect_rc=None)
            expect(r, 2, ["ttyNOSUCH7: no such port", "the port does not exist"],
                   ["neither a port number"])
        elif name == "dash-h":
            r = e2e.run([args.isp_cli, "-h"], expect_rc=None)
            expect(r, 0, ["usage: isp-cli", "REG=W=", "REG=0100000000000000=", "SetSN=1234",
                          "--firmware=CODE", "--address=N", "--usb=SERIAL"], ["Press Enter"])
        elif name == "versions":
            # One version for every program of the build.
            seen = set()
            for prog in (args.isp_cli, args.isp_pack, args.isp_devsim):
                r = e2e.run([prog, "--version"])
                words = r.stdout.split()
                if len(words) != 2 or words[0] != os.path.basename(prog):
                    raise e2e.Failure(f"{prog} --version: {r.stdout!r}")
                seen.add(words[1])
            if len(seen) != 1:
                raise e2e.Failure(f"the programs report different versions: {sorted(seen)}")
        elif name == "expander-server":
            r = e2e.run([cli, "--expander-server", "/dev/null", "FULLAUTO"], expect_rc=None)
            expect(r, 64, ["--expander-server applies to the images of devices 166..168"],
                   ["cannot open the port"])


def case_list(args, name):
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        if name == "list-empty":
            r = e2e.run([args.isp_cli, "--list"], expect_rc=None)
            expect(r, 1, ["Set: empty"], ["Set: complete"])
            r = e2e.run([args.isp_cli, "--list", "--json"], expect_rc=None)
            j = json.loads(r.stdout)
            if j["set"] != "empty" or j["status"] != 1 or j["images"]:
                raise e2e.Failure("--list --json of an empty build: " + r.stdout)
            return
        # A plain block nobody can identify: the loader would ask for its
        # device; --list asks nothing, on a terminal neither.
        raw = rig.path("raw.bin")
        with open(raw, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(32768)))
        cli = packed(args, rig, raw, demo(args, rig, 139, "1.20", 7, "new.bin"))
        rc, out = on_pty_stdin([cli, "--list"], 30)
        if rc not in (0, 1) or "number (empty" in out or " 256) " in out or "Images:" not in out:
            raise e2e.Failure(f"--list on a terminal asked or failed ({rc}):\n" + out[-2000:])
        if "Not asked: " not in out:
            raise e2e.Failure("--list does not say what it did not ask:\n" + out[-2000:])
        r = e2e.run([cli, "--list", "--json"], expect_rc=None)
        j = json.loads(r.stdout)
        if j["status"] != r.returncode or len(j["images"]) < 1 or j["unansweredChoices"] < 1:
            raise e2e.Failure("--list --json: " + r.stdout)


def flip_block_byte(path, exe_in, payloads, index):
    """Inverts one payload byte of block `index` (0-based) of a packed copy."""
    at = os.path.getsize(exe_in)
    for p in payloads[:index]:
        at += 20 + os.path.getsize(p) + 4
    at += 20 + 100
    with open(path, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0x01]))


def case_damaged(args, name):
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        if name == "damaged-set":
            images = [demo(args, rig, 139, "1.20", 7, "a.bin"),
                      demo(args, rig, 34, "1.20", 9, "b.bin", "Other module ENGLISH"),
                      demo(args, rig, 35, "1.20", 11, "c.bin", "Third module ENGLISH")]
            cli = packed(args, rig, *images)
            flip_block_byte(cli, args.isp_cli, images, 1)
            holds = ["The firmware set of this program is damaged",
                     "Block 2 cannot be read (File read error)",
                     "Still available: blocks 1..1 (devices 139)"]
            r = e2e.run([cli, "/dev/null", "FULLAUTO"], expect_rc=None)
            expect(r, 2, holds, what="text: ")
            r = e2e.run([cli, "--json", "/dev/null", "FULLAUTO"], expect_rc=None)
            events = [json.loads(l) for l in r.stdout.splitlines()]
            told = [e for e in events if e.get("event") == "message" and e.get("type") == "error"
                    and "damaged" in e.get("text", "")]
            if not told or "Block 2 cannot be read" not in told[0]["text"]:
                raise e2e.Failure("--json: no message event says the set is damaged\n" + r.stdout)
            return
        # An unidentified first block: its device is asked once, not again
        # by the start-up load.
        raw = rig.path("raw.bin")
        with open(raw, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(32768)))
        cli = packed(args, rig, raw, demo(args, rig, 139, "1.20", 7, "new.bin"))
        master, slave = pty.openpty()
        proc = subprocess.Popen([cli], stdin=slave, stdout=slave, stderr=slave)
        os.close(slave)
        out = b""
        answered = quit_sent = False
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline and proc.poll() is None:
                ready, _, _ = select.select([master], [], [], 0.3)
                if ready:
                    try:
                        out += os.read(master, 65536)
                    except OSError:
                        break
                text = out.decode("utf-8", "replace")
                asked = text.count("Unknown firmware in file")
                if asked > (1 if answered else 0) and text.rstrip().endswith("cancel)?"):
                    os.write(master, b"1\n")
                    answered = True
                if "quits" in text and not quit_sent and text.rstrip().endswith(":"):
                    os.write(master, b"\n")
                    quit_sent = True
            # Its exit may follow the terminal's close a moment later.
            try:
                proc.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise e2e.Failure("the program did not end")
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            os.close(master)
        text = out.decode("utf-8", "replace")
        if text.count("Unknown firmware in file") != 1:
            raise e2e.Failure("the device of the unidentified block was asked "
                              f"{text.count('Unknown firmware in file')} times")


def json_events(out):
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def case_json_schema(args, name):
    # --json as an interface: a start event with the schema, "t" on every
    # event, status words without padding, a structured device event, and
    # a result with the meaning, reason and advice; for an update and for
    # a device that goes silent while it is erased.
    errors = []
    for silent, want in ((None, 6), ("12", 4)):
        with e2e.Rig(f"isp-termrun-{name}-") as rig:
            extra = ["--silent-after", silent] if silent else []
            new, old, cli, link, dump, devsim = module_rig(args, rig, pace=False, extra=extra)
            rc, out = rig.run_cli([cli, link, "FULLAUTO", "--json"], name, RUN_WAIT_S)
            events = json_events(out)
            if rc != want:
                errors.append(f"exit status {rc}, expected {want}")
            if not events or events[0].get("event") != "start" or events[0].get("schema") != 1:
                errors.append("the first event is not the start event with schema 1")
            times = [e.get("t") for e in events]
            if any(not isinstance(t, (int, float)) for t in times) or times != sorted(times):
                errors.append("not every event carries a non-decreasing t")
            words = [e["word"] for e in events if e.get("event") == "status"]
            if any(w != w.strip() for w in words):
                errors.append(f"padded status words: {[w for w in words if w != w.strip()][:2]}")
            devices = [e for e in events if e.get("event") == "device"]
            last = devices[-1] if devices else {}
            if last.get("code") != 139 or last.get("link", {}).get("port") != link:
                errors.append(f"device event: {last}")
            if not str(last.get("firmware_hardware", "")).startswith("1.10") or \
                    not str(last.get("firmware_file", "")).startswith("1.20") or \
                    not last.get("boot_loader"):
                errors.append(f"device event without the versions: {last}")
            result = [e for e in events if e.get("event") == "result"]
            r = result[-1] if result else {}
            if r.get("schema") != 1 or r.get("status") != want or not r.get("meaning"):
                errors.append(f"result event: {r}")
            if want == 6 and (r.get("reason") is not None or r.get("advice") is not None):
                errors.append(f"a success with a reason or advice: {r}")
            if want == 4 and (not r.get("reason") or "Erasing" not in r["reason"]
                              or not r.get("advice")):
                errors.append(f"a failure without its reason and advice: {r}")
    if errors:
        raise e2e.Failure("; ".join(errors))


def case_trace_record(args, name):
    # --trace and --record with the real programs: a failed run's trace
    # shows the unanswered command, no access code of the product data
    # appears in it, and the record holds the run's facts.
    with e2e.Rig(f"isp-termrun-{name}-") as rig:
        new, old, cli, link, dump, devsim = module_rig(args, rig, pace=False,
                                                       extra=["--silent-after", "12"])
        trace = rig.path("trace.txt")
        record = rig.path("runs.jsonl")
        rc, out = rig.run_cli([cli, link, "FULLAUTO", "--trace", trace, "--record", record],
                              name, RUN_WAIT_S)
        errors = []
        if rc != 4:
            errors.append(f"exit status {rc}, expected 4")
        text = open(trace, encoding="utf-8", errors="replace").read()
        if "not acknowledged, attempt 4 of 4" not in text or " port   closed " not in text:
            errors.append("the trace does not show the unacknowledged command and the close")
        if "<redacted" not in text:
            errors.append("the entry's bytes are not redacted")
        # The programs carry the repository's product data.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                               "product-data.json")) as f:
            data = json.load(f)
        secrets = []

        def collect(node):
            if isinstance(node, str):
                if len(node) >= 4:
                    secrets.append(node)
                if node.startswith("0x") and len(node) >= 10:
                    secrets.append(" ".join(node[i:i + 2].upper() for i in range(2, len(node), 2)))
            elif isinstance(node, dict):
                for v in node.values():
                    collect(v)
            elif isinstance(node, list):
                for v in node:
                    collect(v)
        for section in ("entry", "link", "services"):
            collect(data.get(section, {}))
        shown = [s for s in secrets if s in text]
        if shown:
            errors.append(f"{len(shown)} access codes in the trace")
        rows = [json.loads(line) for line in open(record) if line.strip()]
        if len(rows) != 1:
            errors.append(f"{len(rows)} record lines, expected 1")
        else:
            row = rows[0]
            if row["result"]["exit_code"] != 4 or row["device"]["code"] != 139 or \
                    row["port"] != link or not row["reason"] or \
                    not str(row["version_before"]).startswith("1.10") or \
                    row["version_after"] is not None:
                errors.append(f"record: {row}")
        if errors:
            raise e2e.Failure("; ".join(errors) + "\n" + out)


CASES = {
    "ctrl-c-locked": case_signal,
    "ctrl-c-twice": case_signal,
    "sigterm": case_signal,
    "sighup": case_signal,
    "sigpipe": case_signal,
    "fullauto-tty": case_fullauto_tty,
    "unplugged": case_unplugged,
    "card-address": case_missing_answer,
    "firmware-choice": case_missing_answer,
    "usb-unattended": case_usb,
    "usb-by-serial": case_usb,
    "bare-port-name": case_words,
    "dash-h": case_words,
    "expander-server": case_words,
    "versions": case_words,
    "list-empty": case_list,
    "damaged-set": case_damaged,
    "unknown-block-once": case_damaged,
    "list-no-question": case_list,
    "json-schema": case_json_schema,
    "trace-record": case_trace_record,
}


if __name__ == "__main__":
    sys.exit(e2e.case_main(CASES, lambda args, name: CASES[name](args, name)))

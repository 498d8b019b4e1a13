#!/usr/bin/env python3
"""The restart soak: both daemons against a private redis-server in a temporary
device root, volume_daemon capturing the paced simulated microphone and
button_daemon replaying a stream of presses from a FIFO, while Redis is stopped
and started 20 times, 1 to 3 s apart. Prints, for each daemon, descriptors, RSS
and threads before and after, CPU seconds while Redis was down, and the presses
sent, printed (button_daemon's output) and delivered (on "bluetooth-channel").
RSS is also shown at the start, after every restart and at the end, split into
the heap, other anonymous memory (stacks, hiredis and libc arenas) and pages of
files (the program and its libraries, which grow as code runs for the first time
and are shared, not allocated). Goals: everything equal before and after, every
press delivered once, CPU while Redis is down under 1% of a core. A measurement, not a test: it exits 0 when
the goals are missed and non-zero only when the soak itself could not run.
Everything it starts is stopped and its folder removed, also on Ctrl-C.
  bench/soak.py [BUILD_DIR]      (default: build; needs volume_daemon, button_daemon, micsim)
  SOAK_RESTARTS=N bench/soak.py  for a longer run
  SOAK_BUTTON_ENV="K=V ..."      more environment for button_daemon, such as a
                                 heap profiler's LD_PRELOAD (it stays the process
                                 whose memory is measured)
"""

import os
import random
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sim"))
import simdevice  # noqa: E402  (found through the path above)

RESTARTS = int(os.environ.get("SOAK_RESTARTS", "20"))
# Eight bound buttons pressed in turn, one press every PRESS_GAP seconds while
# Redis is up: a button comes round every 2.8 s, past its 2 s hold-off.
BUTTONS = [f"C4:7C:8D:6A:3E:{i:02X}" for i in range(1, 9)]
PRESS_GAP = 0.35
SETTLE_TIMEOUT = 30.0
TICKS = os.sysconf("SC_CLK_TCK")


class SoakFailed(Exception):
    pass


# Ctrl-C and termination requests end the run through its clean-up. Between
# starting a process and noting it (and between stopping one and forgetting it)
# they wait, so that nothing started is left behind.
deferring = False
pending = False


def interrupted(*_):
    global pending
    if deferring:
        pending = True
        return
    raise KeyboardInterrupt


@contextmanager
def uninterrupted():
    global deferring
    deferring = True
    try:
        yield
    finally:
        deferring = False
        if pending:
            raise KeyboardInterrupt


def wait_for(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise SoakFailed(f"timed out after {timeout:g} s waiting for {what}")


# ---- a process's figures, from /proc ---------------------------------------------
def cpu_seconds(pid):
    # utime and stime of all threads; the command name may hold blanks, so after ')'.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_parts(pid):
    """Resident KiB by kind of mapping: heap, other anonymous, file-backed."""
    parts = {"heap": 0, "anon": 0, "file": 0, "heap_mapped": 0}
    kind = "anon"
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split(None, 5)
        if len(head) >= 5 and "-" in head[0] and ":" in head[3]:  # a mapping's header line
            name = head[5].strip() if len(head) > 5 else ""
            kind = "heap" if name == "[heap]" else "file" if name.startswith("/") else "anon"
        elif line.startswith("Rss:"):
            parts[kind] += int(line.split()[1])
        elif line.startswith("Size:") and kind == "heap":
            parts["heap_mapped"] += int(line.split()[1])
    return parts


def rss_line(pid):
    # The heap's resident pages can grow only up to its mapping without the mapping
    # (and VmData) growing: pages of it touched for the first time, not a leak.
    parts = rss_parts(pid)
    return (f"{parts['heap'] + parts['anon'] + parts['file']} (heap {parts['heap']} of "
            f"{parts['heap_mapped']} mapped, anon {parts['anon']}, files {parts['file']})")


def figures(pid):
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    return {
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "rss_kib": int(status["VmRSS"].split()[0]),
        # Writable private mappings: the heaps as mapped. Pages first touched inside
        # them raise RSS without raising this; a heap that must grow raises both.
        "data_kib": int(status["VmData"].split()[0]),
        "threads": int(status["Threads"]),
    }


class Soak:
    def __init__(self, build):
        self.build = Path(build).resolve()
        self.root = simdevice.DeviceRoot(prefix="soak.")
        self.logs = self.root.path / "logs"
        self.redis_cli = simdevice.Redis(self.root)
        self.procs = {}
        self.fifo_fd = None
        self.rng = random.Random()
        self.sent = []  # addresses, in the order pressed
        self.delivered = []  # addresses of the "writelog-channel" records, oldest first
        self.delivered_presses = 0  # elements of "bluetooth-channel"
        self.next_button = 0
        self.seq = {b: 0 for b in BUTTONS}
        self.cpu_down = {"volume_daemon": 0.0, "button_daemon": 0.0}
        self.cpu_up = {"volume_daemon": 0.0, "button_daemon": 0.0}
        self.down_seconds = 0.0
        self.up_seconds = 0.0

    # ---- the device root ------------------------------------------------------
    def lay_out(self):
        missing = simdevice.binaries_missing(self.build)
        if missing:
            raise SoakFailed(f"{missing[0]} is missing: build volume_daemon, button_daemon "
                             f"and micsim in {self.build}")
        self.logs.mkdir()
        self.root.lay_out(15, 26, BUTTONS, model="SPK-1")
        self.alsa = self.root.alsa_config(self.build, source="noise:-50")

    # ---- processes --------------------------------------------------------------
    def spawn(self, name, argv, env=None):
        # A session of its own: a Ctrl-C at the terminal reaches only this script,
        # which then stops everything in order.
        with open(self.logs / f"{name}.out", "a") as out, open(self.logs / f"{name}.err", "a") as err, \
                uninterrupted():
            self.procs[name] = subprocess.Popen(
                argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                env=dict(os.environ, DEVICE_ROOT=str(self.root.path), **(env or {})), start_new_session=True)

    def stop_process(self, name):
        proc = self.procs.get(name)
        if proc is None:
            return
        with uninterrupted():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            del self.procs[name]

    def check_alive(self):
        for name in ("volume_daemon", "button_daemon"):
            proc = self.procs.get(name)
            if proc is not None and proc.poll() is not None:
                raise SoakFailed(f"{name} ended with status {proc.returncode}")

    def redis(self, *args):
        return self.redis_cli.run(*args)

    def start_redis(self):
        self.spawn("redis-server", self.redis_cli.server_argv(self.root))
        wait_for(self.redis_cli.answers, 10, "redis-server")

    def stop_redis(self):
        self.stop_process("redis-server")

    # ---- presses ----------------------------------------------------------------
    def press(self):
        button = BUTTONS[self.next_button]
        self.next_button = (self.next_button + 1) % len(BUTTONS)
        self.seq[button] = self.seq[button] % 0xFFFF + 1
        os.write(self.fifo_fd, simdevice.press_record(button, self.seq[button]))
        self.sent.append(button)

    def printed(self):
        text = (self.logs / "button_daemon.out").read_text()
        return sum(1 for line in text.splitlines() if line.startswith("bluetooth-channel ["))

    def collect_delivered(self, expected):
        """Waits until this server holds `expected` presses, then records them: the
        lists go with the server at the next stop."""
        def lists():
            presses = self.redis("LLEN", "bluetooth-channel")
            records = self.redis("LLEN", "writelog-channel")
            return presses and records and int(presses[0]) >= expected and int(records[0]) >= expected
        try:
            wait_for(lists, 10, "the presses on bluetooth-channel")
        except SoakFailed:
            pass  # what did arrive is counted; the summary shows the shortfall
        self.delivered_presses += int((self.redis("LLEN", "bluetooth-channel") or ["0"])[0])
        # LPUSH puts the newest first.
        for record in reversed(self.redis("LRANGE", "writelog-channel", "0", "-1") or []):
            self.delivered.append(record.rsplit("CardID: ", 1)[-1])

    def up_period(self, seconds):
        """Redis has just come up: presses for `seconds`, the first at once, then
        until every one of them has arrived."""
        start = time.monotonic()
        sent_before = len(self.sent)
        while True:
            self.press()
            if time.monotonic() + PRESS_GAP > start + seconds:
                break
            time.sleep(PRESS_GAP)
        time.sleep(max(0.0, start + seconds - time.monotonic()))
        self.collect_delivered(len(self.sent) - sent_before)
        self.check_alive()

    # ---- the daemons' quiet state ---------------------------------------------------
    def settled(self):
        """Both daemons hold their connections to this server: the two
        subscriptions and the base-volume pop, and a metering window written."""
        numsub = self.redis("PUBSUB", "NUMSUB", "session-channel", "volume-event-channel")
        clients = self.redis("CLIENT", "LIST") or []
        return (numsub is not None and numsub[1::2] == ["1", "1"]
                and any("cmd=brpop" in c for c in clients)
                and self.redis("EXISTS", "noise_check") == ["1"])

    def quiet_figures(self):
        wait_for(self.settled, SETTLE_TIMEOUT, "both daemons to connect to Redis")
        time.sleep(2)
        self.check_alive()
        return {name: figures(self.procs[name].pid) for name in ("volume_daemon", "button_daemon")}

    def print_rss(self, when):
        print(f"    {time.monotonic() - self.started:6.0f} s {when}: RSS KiB volume_daemon "
              f"{rss_line(self.procs['volume_daemon'].pid)}, button_daemon "
              f"{rss_line(self.procs['button_daemon'].pid)}", flush=True)

    def cpu(self):
        return {name: cpu_seconds(self.procs[name].pid) for name in ("volume_daemon", "button_daemon")}

    # ---- the run ------------------------------------------------------------------
    def run(self):
        self.lay_out()
        print(f"soak: {RESTARTS} Redis restarts, 1 to 3 s apart, after a warm-up (every button pressed, "
              f"one restart); device root {self.root.path}", flush=True)
        self.start_redis()
        fifo, self.fifo_fd = simdevice.open_replay_fifo(self.root)
        self.spawn("volume_daemon", [str(self.build / "volume_daemon" / "volume_daemon")],
                   {"ALSA_CONFIG_PATH": self.alsa})
        extra = dict(word.split("=", 1) for word in os.environ.get("SOAK_BUTTON_ENV", "").split())
        self.spawn("button_daemon", [str(self.build / "button_daemon" / "button_daemon")],
                   {"BT_HCI_REPLAY": str(fifo), **extra})
        wait_for(self.settled, SETTLE_TIMEOUT, "both daemons to connect to Redis")
        self.started = time.monotonic()
        self.print_rss("at start")
        # Before the first figures every button is pressed once and Redis restarted
        # once, outside the count: the code and heap pages a first press or a first
        # reconnect touches stay resident and are not a leak.
        self.up_period(len(BUTTONS) * PRESS_GAP)
        self.stop_redis()
        time.sleep(2)
        self.start_redis()
        self.up_period(len(BUTTONS) * PRESS_GAP)
        before = self.quiet_figures()

        for i in range(1, RESTARTS + 1):
            # Down from the stop to the new server's first answer: the daemons
            # noticing the stop counts too.
            cpu0, t0 = self.cpu(), time.monotonic()
            self.stop_redis()
            down = self.rng.uniform(1, 3)
            time.sleep(down)
            self.start_redis()
            cpu1, t1 = self.cpu(), time.monotonic()
            up = self.rng.uniform(1, 3)
            self.up_period(up)
            cpu2, t2 = self.cpu(), time.monotonic()
            for name in cpu0:
                self.cpu_down[name] += cpu1[name] - cpu0[name]
                self.cpu_up[name] += cpu2[name] - cpu1[name]
            self.down_seconds += t1 - t0
            self.up_seconds += t2 - t1
            print(f"  restart {i:2d}: down {down:.1f} s, up {up:.1f} s, presses so far {len(self.sent):3d}",
                  flush=True)
            self.print_rss(f"after restart {i}")
        after = self.quiet_figures()
        self.print_rss("at the end")
        self.report(before, after)

    def report(self, before, after):
        printed = self.printed()
        print()
        columns = (("descriptors", "descriptors"), ("threads", "threads"), ("RSS KiB", "rss_kib"),
                   ("data KiB", "data_kib"))
        print(f"{'':14}" + "".join(f"{title:>18}" for title, _ in columns))
        print(f"{'':14}" + f"{'before':>10}{'after':>8}" * len(columns))
        for name in ("volume_daemon", "button_daemon"):
            print(f"{name:14}" + "".join(f"{before[name][key]:10d}{after[name][key]:8d}" for _, key in columns))
        print(f"\nCPU while Redis was down ({self.down_seconds:.1f} s), and while it was up "
              f"({self.up_seconds:.1f} s) for comparison:")
        worst = 0.0
        for name in ("volume_daemon", "button_daemon"):
            share = 100 * self.cpu_down[name] / self.down_seconds
            worst = max(worst, share)
            print(f"  {name:14} down {self.cpu_down[name]:6.2f} s ({share:4.2f} % of a core)"
                  f"   up {self.cpu_up[name]:6.2f} s ({100 * self.cpu_up[name] / self.up_seconds:4.2f} %)")
        in_order = self.delivered == self.sent
        print(f"\npresses: sent {len(self.sent)}, printed {printed}, delivered {self.delivered_presses}"
              f" on bluetooth-channel; writelog-channel records "
              f"{'the same buttons in the same order' if in_order else 'differ from those sent'}")
        changed = [f"{n} {k} {before[n][k]} -> {after[n][k]}" for n in before for k in before[n]
                   if before[n][k] != after[n][k]]
        every_once = (printed == len(self.sent) == self.delivered_presses) and in_order
        print("\ngoals:")
        print(f"  descriptors, threads and memory equal before and after: "
              f"{'met' if not changed else 'missed (' + '; '.join(changed) + ')'}")
        print(f"  every press delivered once: {'met' if every_once else 'missed'}")
        print(f"  CPU while Redis was down under 1% of a core: {'met' if worst < 1 else 'missed'}")

    def cleanup(self):
        for name in ("button_daemon", "volume_daemon", "redis-server"):
            self.stop_process(name)
        if self.fifo_fd is not None:
            os.close(self.fifo_fd)
        self.root.remove()


def main():
    for tool in simdevice.tools_missing(("redis-server", "redis-cli")):
        sys.exit(f"soak: {tool} is not installed (./scripts/install-deps.sh)")
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    soak = None
    status = 0
    try:
        with uninterrupted():
            soak = Soak(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "build")
        soak.run()
    except KeyboardInterrupt:
        print("\nsoak: interrupted, stopping everything", flush=True)
        status = 130
    except SoakFailed as e:
        print(f"soak: {e}", file=sys.stderr)
        for name in ("volume_daemon", "button_daemon"):
            log = soak.logs / f"{name}.err"
            if log.exists():
                tail = log.read_text().splitlines()[-5:]
                print(f"--- last lines of {name}'s standard error:", *tail, sep="\n", file=sys.stderr)
        status = 1
    finally:
        # A second Ctrl-C must not leave the daemons behind.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        if soak is not None:
            soak.cleanup()
    return status


sys.exit(main())

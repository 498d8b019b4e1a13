#!/usr/bin/env python3
"""Both daemons on a simulated device, watched live.

Lays out a temporary device root, starts a private redis-server on its socket,
plays a scripted room into the simulated microphone (or captures a real one),
runs volume_daemon and button_daemon against it, feeds the button daemon a
stream of presses, and shows once a second what the daemons publish. At the end
it draws a plot and stops everything it started.

Run it through ./scripts/demo.sh, which installs what is missing and builds.
Only the Python standard library and redis-cli are used; the daemons' logic is
not repeated here: everything shown is read from Redis, from the daemons' own
debug lines and from the stand-ins of the mixer tool and the microphone script.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "sim"))
import simdevice  # noqa: E402  (found through the path above)

# Two bound buttons, and the presses they make over the run: (fraction of the
# run, button, sequence number). The repeat of a sequence number stands for a
# button advertising its latest press again: it must not become a second event.
BUTTON_A = "C4:7C:8D:6A:3E:01"
BUTTON_B = "C4:7C:8D:6A:3E:02"
PRESSES = [  # (fraction of the run, button, sequence number, what the view says of it)
    (0.12, BUTTON_A, 1, ""),
    (0.42, BUTTON_B, 7, ""),
    (0.62, BUTTON_A, 1, " (a repeat: the same sequence number again, which the daemon must not report)"),
    (0.78, BUTTON_A, 2, ""),
    (0.90, BUTTON_B, 8, ""),
]
# key_status alternates 1, 2, 1, ... with every press the daemon reports, whichever
# button it came from: other services tell presses apart by it changing.
KEY_STATUS_REMARK = "  (key_status: 1 and 2 in turn, per reported press of any button)"
LAW = simdevice.VOLUME_LAW
# The demo's configuration is the daemon's defaults.
VOL_MIN, VOL_MAX = LAW["default_min_volume_out"], LAW["default_max_volume_out"]
ENC_VALUE = LAW["default_enc_value"]
LOWEST, HIGHEST = LAW["lowest_level"], LAW["highest_level"]  # the volume levels
QUIET_DBFS = -75  # below the quietest window the daemon counts
LOUD_DBFS = -30


class Demo:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        self.seconds = args.seconds
        stamp = time.strftime("%Y%m%d-%H%M%S")
        self.out = Path(args.out).resolve() / f"demo-{stamp}"
        self.logs = self.out / "logs"
        self.root = None
        self.procs = {}
        self.started = time.monotonic()
        self.started_wall = time.time()  # the mixer stand-in stamps its calls with the wall clock
        self.events = []  # (t, kind, text)
        self.rows = []  # (t, noise_gain, intercom, level, mixer)
        self.level = VOL_MIN  # the daemon starts at the configured floor
        self.in_call = False  # between "microphone released" and "microphone opened"
        self.mixer_calls_seen = 0  # lines of amixer.log when the last view line was printed
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    # ---- the device root -------------------------------------------------
    def at(self, device_path):
        return self.root.at(device_path)

    def lay_out_root(self):
        self.root = simdevice.DeviceRoot(prefix="speaker-demo.")
        self.redis_cli = simdevice.Redis(self.root)
        self.logs.mkdir(parents=True, exist_ok=True)
        (self.logs / "device-root").write_text(f"{self.root.path}\n")
        self.root.lay_out(VOL_MIN, VOL_MAX, (BUTTON_A, BUTTON_B),
                          extra_volume_keys="wl_microphone_mode = interrupt\n",
                          mixer_log="amixer.log", mic_log="wireless_mic.log")

    def room_profile(self):
        n = self.seconds
        quiet1, loud = 0.25 * n, 0.375 * n
        quiet2 = n - quiet1 - loud + 30  # the room stays quiet past the end
        return f"profile:{quiet1:g}s@{QUIET_DBFS},{loud:g}s@{LOUD_DBFS},{quiet2:g}s@{QUIET_DBFS}"

    def alsa_config(self):
        return self.root.alsa_config(self.build, source=self.room_profile(), mic=self.args.mic,
                                     origin=time.time())

    # ---- processes -------------------------------------------------------
    def spawn(self, name, argv, env=None):
        out = open(self.logs / f"{name}.out", "w")
        err = open(self.logs / f"{name}.err", "w")
        full_env = dict(os.environ, DEVICE_ROOT=str(self.root.path))
        full_env[simdevice.LOGS_VARIABLE] = str(self.logs)
        full_env.update(env or {})
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=full_env, start_new_session=True)
        self.procs[name] = proc
        with open(self.logs / "pids", "a") as pids:
            pids.write(f"{name} {proc.pid}\n")
        return proc

    def redis(self, *args):
        return "\n".join(self.redis_cli.run(*args) or [])

    def start_redis(self):
        self.spawn("redis-server", self.redis_cli.server_argv(self.root))
        if not self.redis_cli.wait_until_up():
            raise SystemExit("demo: the private redis-server did not start; see " + str(self.logs))

    def check_mic(self, alsa_path):
        # A device that is missing gives a clear error here rather than a daemon
        # that retries every two seconds.
        r = subprocess.run(["arecord", "-q", "-D", "plug:mixmic", "-f", "S16_LE", "-r", "16000",
                            "-c", "4", "-d", "1", "-t", "raw", "/dev/null"],
                           capture_output=True, text=True, timeout=15,
                           env=dict(os.environ, ALSA_CONFIG_PATH=alsa_path))
        if r.returncode != 0:
            raise SystemExit(f"demo: cannot capture from the ALSA device '{self.args.mic}': "
                             + (r.stderr.strip() or f"arecord ended with status {r.returncode}"))

    # ---- presses ---------------------------------------------------------
    def feed_presses(self, fd):
        try:
            for fraction, address, seq, remark in PRESSES:
                if self.stopping.wait(max(0.0, self.started + fraction * self.seconds - time.monotonic())):
                    return
                os.write(fd, simdevice.press_record(address, seq))
                self.note("press sent", f"button {address[-2:]} seq {seq}{remark}")
            self.stopping.wait()
        finally:
            os.close(fd)

    # ---- service events ----------------------------------------------------
    def publish_service(self, name, action):
        self.redis("PUBLISH", "volume-event-channel", json.dumps({"name": name, "action": action}))

    def run_services(self):
        on_at, off_at = 0.40 * self.seconds, 0.50 * self.seconds
        if self.stopping.wait(max(0.0, self.started + on_at - time.monotonic())):
            return
        self.publish_service("SIP", "on")
        if self.stopping.wait(max(0.0, self.started + off_at - time.monotonic())):
            return
        self.publish_service("SIP", "off")

    # ---- watching ------------------------------------------------------------
    def now(self):
        return time.monotonic() - self.started

    def note(self, kind, text):
        t = self.now()
        # One lock for the record and the terminal: several threads note events.
        with self.lock:
            self.events.append((t, kind, text))
            print(f"{t:6.1f} s  * {kind}: {text}", flush=True)

    def follow(self, path, handle):
        """Calls handle(line) for every line appended to the file at path."""
        with open(path, "a+") as f:
            f.seek(0)
            while not self.stopping.is_set():
                line = f.readline()
                if line:
                    handle(line.rstrip("\n"))
                else:
                    time.sleep(0.1)

    def on_volume_line(self, line):
        prefix = "=====noise gain: "
        if line.startswith(prefix) and "current volume level" in line:
            self.level = int(line.split("current volume level")[1].strip(" =").split()[0])
        elif line.startswith("======> rkaudio_preprocess_destory"):
            self.in_call = True
            self.note("capture", "microphone released (call)")
        elif line.startswith("alsa: reset:"):
            self.in_call = False
            self.note("capture", "microphone opened")

    def on_subscribed(self, line):
        # redis-cli --raw prints "message", the channel and the payload on three lines.
        self._sub = getattr(self, "_sub", []) + [line]
        if len(self._sub) == 3:
            kind, channel, payload = self._sub
            self._sub = []
            if kind == "message":
                self.note(channel, payload)

    def on_tool_line(self, what):
        def handle(line):
            self.note(what, line.split(" ", 1)[1] if " " in line else line)
        return handle

    def watch_lists(self, seen):
        for key in ("bluetooth-channel", "writelog-channel"):
            length = int(self.redis("LLEN", key).strip() or 0)
            if length > seen[key]:
                # LPUSH puts the newest first.
                fresh = self.redis("LRANGE", key, "0", str(length - seen[key] - 1)).splitlines()
                for item in reversed(fresh):
                    self.note(key, item + (KEY_STATUS_REMARK if key == "bluetooth-channel" else ""))
            seen[key] = length

    def mixer_log(self):
        try:
            return (self.logs / "amixer.log").read_text().splitlines()
        except FileNotFoundError:
            return []

    def sample(self):
        fields = self.redis("HGETALL", "noise_check").splitlines()
        values = dict(zip(fields[0::2], fields[1::2]))
        gain = values.get("noise")
        intercom = values.get("intercom")
        calls = self.mixer_log()
        mixer_value = int(calls[-1].split()[-1]) if calls else None
        # The same value set again since the last line: a rise that vol_max capped.
        again = len(calls) > self.mixer_calls_seen and self.mixer_calls_seen > 0 and \
            int(calls[self.mixer_calls_seen - 1].split()[-1]) == mixer_value
        self.mixer_calls_seen = len(calls)
        row = (self.now(), gain, intercom, self.level, mixer_value)
        t, gain, intercom, level, mixer = row
        show = lambda v: "-" if v is None else str(v)
        with self.lock:
            self.rows.append(row)
            # While a call holds the microphone released, nothing new is measured: the
            # hash keeps the last window's values.
            frozen = "  (frozen: no capture during the call)" if self.in_call else ""
            frozen += "  (mixer set again: held at vol_max)" if again else ""
            print(f"{t:6.1f} s  noise gain {show(gain):>3}  intercom {show(intercom):>4} dBFS"
                  f"  volume level {show(level):>3}  mixer {show(mixer):>4}{frozen}", flush=True)

    # ---- the plot -------------------------------------------------------------
    def mixer_calls(self):
        """(t, value) of every mixer command, on the run's clock."""
        calls = []
        for line in self.mixer_log():
            try:
                calls.append((float(line.split()[0]) - self.started_wall, int(line.split()[-1])))
            except (ValueError, IndexError):
                pass
        return calls

    def plot(self):
        data = self.logs / "samples.dat"
        with open(data, "w") as f:
            f.write("# t noise_gain intercom level mixer\n")
            for t, gain, intercom, level, mixer in self.rows:
                f.write(f"{t:.2f} {gain or 'NaN'} {intercom or 'NaN'} "
                        f"{'NaN' if level is None else level} {'NaN' if mixer is None else mixer}\n")
        mixer = self.logs / "mixer.dat"
        with open(mixer, "w") as f:
            f.write("# t value changed\n")
            last = None
            for t, value in self.mixer_calls():
                f.write(f"{t:.2f} {value} {int(value != last)}\n")
                last = value
        marks = []
        pauses = []  # (from, to) while a call held the microphone released
        released = None
        for t, kind, text in self.events:
            if kind == "capture" and text.startswith("microphone released"):
                released = t
            elif kind == "capture" and text.startswith("microphone opened") and released is not None:
                pauses.append((released, t))
                released = None
            if kind == "volume-event-channel":
                try:
                    e = json.loads(text)
                    marks.append((t, f"{e.get('name')} {e.get('action')}", "#d62728"))
                except ValueError:
                    pass
            elif kind == "bluetooth-channel":
                marks.append((t, "press", "#9467bd"))
        png = self.out / "demo.png"
        end = max(self.seconds, self.rows[-1][0] if self.rows else 1)

        def panel_marks(with_labels):
            lines = []
            for start, stop in pauses:
                lines.append(f"set object rect from {start:.2f}, graph 0 to {stop:.2f}, graph 1 "
                             "fc rgb '#f4cccc' fs solid 0.6 noborder behind")
                if with_labels:
                    lines.append(f"set label 'call: capture paused' at {start:.2f}, graph 0.08 offset 0.3,0")
            for i, (t, label, colour) in enumerate(marks):
                lines.append(f"set arrow from {t:.2f}, graph 0 to {t:.2f}, graph 1 nohead lc rgb '{colour}' dt 3")
                if with_labels:
                    lines.append(f"set label '{label}' at {t:.2f}, graph {0.93 - 0.09 * (i % 3):.2f} "
                                 f"tc rgb '{colour}' offset 0.3,0")
            return lines

        clear = ["unset object", "unset label", "unset arrow"]
        # The gain's right-hand scale: the noise level at which each gain begins.
        # The law's ends come from its header; the steps between from the gain table.
        gain_dbfs = (f'("{LAW["floor_dbfs"]:.1f}" 60, "-68.0" 64, "-63.3" 70, "-59.4" 74, "-53.7" 80, '
                     f'"-49.5" 85, "{LAW["top_dbfs"]:.1f}" 90)')
        script = [
            "set terminal pngcairo noenhanced size 1100,820 font 'sans,10'",
            f"set output '{png}'",
            "set multiplot title \"volume_daemon on a simulated device: the room, what the daemon "
            f"publishes, and the speaker volume\\nmin_volume_out (vol_min) {VOL_MIN}, "
            f"max_volume_out (vol_max) {VOL_MAX}, enc_enable preprocessing, enc_value {ENC_VALUE}\" font 'sans,12'",
            "set lmargin at screen 0.08", "set rmargin at screen 0.71",
            f"set xrange [0:{end:.2f}]", "set grid",
            "set key at screen 0.80, screen 0.89 left top Left reverse samplen 2",
            # The noise gain, with the noise levels it stands for.
            "set tmargin at screen 0.89", "set bmargin at screen 0.64",
            "set format x ''", "unset xlabel",
            "set ylabel 'noise gain (60-90; 58: quieter)'", "set yrange [56:92]", "set ytics 60, 5, 90 nomirror",
            f"set y2tics {gain_dbfs}", "set y2label 'noise level (dBFS)'", "set y2range [56:92]",
            *panel_marks(True),
            f"plot '{data}' using 1:2 with steps lw 2 lc rgb '#1f77b4' "
            "title 'noise gain (\"noise\")'",
            *clear, "unset y2tics", "unset y2label",
            "set label 'the gain of the room noise' at screen 0.80, screen 0.845",
            "set label 'after preprocessing; right:' at screen 0.80, screen 0.825",
            "set label 'the level where each gain' at screen 0.80, screen 0.805",
            "set label 'begins (dBFS)' at screen 0.80, screen 0.785",
            "set label 'the voice level of the raw' at screen 0.80, screen 0.575",
            "set label 'microphone (channel 1, not' at screen 0.80, screen 0.555",
            "set label 'preprocessed), per 0.8 s' at screen 0.80, screen 0.535",
            # The voice level of the raw microphone channel.
            "set tmargin at screen 0.62", "set bmargin at screen 0.37",
            "set key at screen 0.80, screen 0.62",
            "set ylabel 'intercom (dBFS)'", "set yrange [-100:0]", "set ytics -100, 20, 0 mirror",
            *panel_marks(False),
            f"plot '{data}' using 1:3 with steps lw 2 lc rgb '#ff7f0e' "
            "title 'intercom (\"intercom\")'",
            *clear,
            # The volume, between its bounds, and what reached the mixer.
            "set tmargin at screen 0.35", "set bmargin at screen 0.08",
            "set key at screen 0.80, screen 0.35",
            "set format x '%g'", "set xlabel 'time (s)'",
            f"set ylabel 'volume level ({LOWEST}-{HIGHEST})'", f"set yrange [{LOWEST}:{HIGHEST + 1}]",
            f"set ytics {LOWEST}, 5, {HIGHEST}",
            f"set arrow from graph 0, first {VOL_MAX} to graph 1, first {VOL_MAX} nohead dt 2 lw 1.5 lc rgb '#d62728'",
            f"set arrow from graph 0, first {VOL_MIN} to graph 1, first {VOL_MIN} nohead dt 2 lw 1.5 lc rgb '#1f77b4'",
            f"set label 'vol_max {VOL_MAX}' at graph 0.005, first {VOL_MAX} left offset 0,0.7 tc rgb '#d62728'",
            f"set label 'vol_min {VOL_MIN}' at graph 0.005, first {VOL_MIN} left offset 0,-0.8 tc rgb '#1f77b4'",
            *panel_marks(False),
            f"plot '{data}' using 1:4 with steps lw 2.5 lc rgb '#2ca02c' title 'volume level', "
            f"'{mixer}' using 1:({HIGHEST}) with points pt 11 ps 1.2 lc rgb '#d62728' "
            "title 'amixer ran, value below', "
            f"'{mixer}' using 1:($3 > 0 ? {HIGHEST} : NaN):(sprintf('%d', $2)) with labels offset 0,-1 font 'sans,8' "
            "tc rgb '#d62728' notitle",
            "unset multiplot",
        ]
        r = subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True,
                           capture_output=True)
        if r.returncode != 0:
            said = [line.strip() for line in r.stderr.splitlines() if line.strip() and line.strip() != "^"]
            print("demo: gnuplot could not draw the plot: " + (said[-1] if said else f"status {r.returncode}"),
                  file=sys.stderr)
            return None
        return png

    # ---- the run ---------------------------------------------------------------
    def run(self):
        self.lay_out_root()
        alsa_path = self.alsa_config()
        if self.args.mic:
            self.check_mic(alsa_path)
        self.start_redis()
        mode = f"the ALSA device '{self.args.mic}'" if self.args.mic else (
            f"a simulated room: {self.room_profile()} (seconds@dBFS)")
        print(f"Watching volume_daemon and button_daemon for {self.seconds} s.\n"
              f"  microphone: {mode}\n"
              f"  each second: the noise gain and the intercom level (the voice level of the raw\n"
              f"  microphone channel, dBFS) in the Redis hash noise_check, the volume level of the\n"
              f"  daemon's last evaluation (vol_min {VOL_MIN}, vol_max {VOL_MAX}) and the last mixer value it set;\n"
              f"  lines with * are events: service events, presses on bluetooth-channel, log\n"
              f"  records on writelog-channel, the microphone script and the capture device.\n"
              f"  While the level is held at vol_max and the room asks for more, the daemon sets\n"
              f"  the mixer again to the same value at every evaluation (every 3 s): the device\n"
              f"  relies on that repeat, so the view marks it rather than hiding it.\n"
              f"  logs: {self.logs}\n", flush=True)

        # The daemon sees the end of the capture when the feeder closes its end.
        fifo, fd = simdevice.open_replay_fifo(self.root)
        threads = [threading.Thread(target=self.feed_presses, args=(fd,), daemon=True)]
        self.spawn("subscriber", ["redis-cli", "-s", str(self.at("/tmp/redis.sock")),
                                               "--raw", "SUBSCRIBE", "volume-event-channel",
                                               "session-channel"])
        self.spawn("volume_daemon", [str(self.build / "volume_daemon" / "volume_daemon"), "debug"],
                   {"ALSA_CONFIG_PATH": alsa_path})
        self.spawn("button_daemon", [str(self.build / "button_daemon" / "button_daemon")],
                   {"BT_HCI_REPLAY": str(fifo)})
        threads += [
            threading.Thread(target=self.follow, args=(self.logs / "volume_daemon.out", self.on_volume_line), daemon=True),
            threading.Thread(target=self.follow, args=(self.logs / "subscriber.out", self.on_subscribed), daemon=True),
            threading.Thread(target=self.follow, args=(self.logs / "wireless_mic.log", self.on_tool_line("wireless mic script")), daemon=True),
        ]
        if not self.args.mic:
            threads.append(threading.Thread(target=self.run_services, daemon=True))
        for t in threads:
            t.start()

        seen = {"bluetooth-channel": 0, "writelog-channel": 0}
        end = self.started + self.seconds
        next_sample = self.started + 1
        while time.monotonic() < end:
            time.sleep(max(0.0, min(next_sample, end) - time.monotonic()))
            for name, proc in self.procs.items():
                if proc.poll() is not None and name != "subscriber":
                    raise SystemExit(f"demo: {name} ended early with status {proc.returncode}; "
                                     f"see {self.logs}/{name}.out and .err")
            self.watch_lists(seen)
            self.sample()
            next_sample += 1
        self.watch_lists(seen)

    def stop(self):
        self.stopping.set()
        for name in ("button_daemon", "volume_daemon", "subscriber", "redis-server"):
            proc = self.procs.get(name)
            if proc is None or proc.poll() is not None:
                continue
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        if self.root is not None:
            # What the stand-ins recorded stays with the logs.
            self.root.remove()

    def summary(self, png):
        with open(self.logs / "events.txt", "w") as f:
            for t, kind, text in self.events:
                f.write(f"{t:.2f}\t{kind}\t{text}\n")
        presses = [text for _, kind, text in self.events if kind == "bluetooth-channel"]
        mixer = [int(l.split()[-1]) for l in (self.logs / "amixer.log").read_text().splitlines()] \
            if (self.logs / "amixer.log").exists() else []
        print(f"\nmixer values set: {' '.join(map(str, mixer)) or 'none'}")
        print(f"presses delivered on bluetooth-channel: {len(presses)} "
              f"(sent {len(PRESSES)}, one of them a repeat that must not count)")
        if png:
            print(f"plot: {png}")
        print(f"logs: {self.logs}")


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/demo.sh",
        description=__doc__.split("\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="What it shows, once a second and in the plot at the end (demo.png):\n"
               "  noise gain    \"noise\" in the Redis hash noise_check: the gain (60 to 90, 58 when\n"
               f"                quieter than {LAW['floor_dbfs']:.1f} dBFS) of the room noise after preprocessing\n"
               "  intercom      \"intercom\" in noise_check: the voice level in dBFS of the raw\n"
               "                microphone channel (channel 1, not preprocessed)\n"
               f"  volume level  {LOWEST} to {HIGHEST}, kept between min_volume_out (vol_min) "
               f"{VOL_MIN} and\n                max_volume_out (vol_max) {VOL_MAX}\n"
               "  mixer         the value the daemon last set with amixer\n"
               "Lines with * are events: service events, button presses, log records, the\n"
               "wireless-microphone script and the capture device.")
    parser.add_argument("--seconds", type=int, default=80, help="length of the run (default 80)")
    parser.add_argument("--mic", help="capture from this ALSA device instead of the simulated room")
    parser.add_argument("--build", default=str(REPO / "build-release"), help="build folder")
    parser.add_argument("--out", default=str(REPO / "demo-output"), help="where the plot and logs go")
    args = parser.parse_args()
    if args.seconds < 15:
        parser.error("--seconds must be at least 15: the daemon evaluates every 3 s")
    for tool in simdevice.tools_missing(("redis-server", "redis-cli", "gnuplot", "arecord")):
        parser.error(f"{tool} is not installed; ./scripts/demo.sh installs what is missing")

    demo = Demo(args)
    # Ctrl-C and a termination request both end the run through the same clean-up.
    def interrupted(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    # Set even when started with SIGINT ignored (a background job of a script).
    signal.signal(signal.SIGINT, interrupted)
    try:
        demo.run()
    except KeyboardInterrupt:
        print("\ndemo: interrupted, stopping everything", flush=True)
        return 130
    finally:
        demo.stop()
    png = demo.plot()
    demo.summary(png)
    return 0


if __name__ == "__main__":
    sys.exit(main())

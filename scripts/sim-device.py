#!/usr/bin/env python3
"""Leaves a simulated device running, to try the daemons by hand against it.

  scripts/sim-device.py up [--build DIR] [--root DIR] [--room SOURCE]
  scripts/sim-device.py down [--root DIR]

"up" lays out a device root (configuration, GPIO lines, stand-ins for the mixer
tool and the wireless-microphone script that log what they are asked), starts a
private redis-server on the root's /tmp/redis.sock, writes an ALSA configuration
that defines the capture device over the simulated microphone playing a room,
and copies the shipped button capture (sim/presses.btsnoop) into the root. It
prints how to start each daemon against that root and what to look at, then
returns; the server keeps running until "down" stops it and removes the root.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "sim"))
import simdevice  # noqa: E402  (found through the path above)

BUTTONS = ("C4:7C:8D:6A:3E:01", "C4:7C:8D:6A:3E:02")
CAPTURE = REPO / "sim" / "presses.btsnoop"
# A quiet minute, a loud one, quiet again, repeated for an hour.
ROOM = "profile:" + ",".join(["60s@-75,60s@-30"] * 30)


def up(args):
    root_path = Path(args.root)
    if root_path.exists():
        sys.exit(f"sim-device: {root_path} exists; 'down' removes it first")
    missing = simdevice.tools_missing(("redis-server", "redis-cli")) + simdevice.binaries_missing(args.build)
    if missing:
        sys.exit("sim-device: missing " + ", ".join(missing) + " (./scripts/test.sh installs and builds them)")
    root_path.mkdir(parents=True)
    (root_path / "tmp").mkdir()
    root = simdevice.DeviceRoot.__new__(simdevice.DeviceRoot)
    root.path = root_path.resolve()
    logs = root.path / "logs"
    logs.mkdir()
    root.lay_out(15, 26, BUTTONS, extra_volume_keys="wl_microphone_mode = interrupt\n",
                 mixer_log="amixer.log", mic_log="wireless_mic.log")
    alsa = root.alsa_config(Path(args.build).resolve(), source=args.room)
    shutil.copyfile(CAPTURE, root.path / "presses.btsnoop")
    redis = simdevice.Redis(root)
    server = subprocess.Popen(redis.server_argv(root), stdin=subprocess.DEVNULL,
                              stdout=open(logs / "redis.out", "w"), stderr=subprocess.STDOUT,
                              start_new_session=True)
    (root.path / "redis.pid").write_text(f"{server.pid}\n")
    if not redis.wait_until_up():
        server.kill()
        sys.exit(f"sim-device: redis-server did not start; see {logs / 'redis.out'}")
    build = Path(args.build).resolve()
    env = f"DEVICE_ROOT={root.path} {simdevice.LOGS_VARIABLE}={logs}"
    print(f"""A simulated device runs in {root.path}
  Redis:       {redis.sock} (redis-cli -s {redis.sock})
  microphone:  the simulated room "{args.room[:40]}..." through ALSA_CONFIG_PATH
  stand-ins:   the mixer tool and the microphone script log into {logs}/

volume_daemon (add "debug" for a line per window and per evaluation):
  {env} ALSA_CONFIG_PATH={alsa} \\
    {build}/volume_daemon/volume_daemon

button_daemon, replaying a press of each bound button and a repeat of the first
(it prints two presses and ends with the capture; run again, it prints none: the
seq log remembers them; remove {root.path}/oem/etc/bluetooth_log.conf to start over):
  {env} BT_HCI_REPLAY={root.path}/presses.btsnoop \\
    {build}/button_daemon/button_daemon

What to look at:
  redis-cli -s {redis.sock} HGETALL noise_check          the levels, every 0.8 s
  tail -f {logs}/amixer.log                              every mixer setting
  redis-cli -s {redis.sock} LRANGE bluetooth-channel 0 -1   the presses
  redis-cli -s {redis.sock} LRANGE writelog-channel 0 -1    their log records
  cat {root.path}/oem/etc/bluetooth_log.conf             the seq log
  redis-cli -s {redis.sock} PUBLISH volume-event-channel '{{"name":"SIP","action":"on"}}'
                                                         a call: capture and regulation pause
Stop it all with: {sys.argv[0]} down --root {root.path}""")


def down(args):
    root_path = Path(args.root)
    pid_file = root_path / "redis.pid"
    if not pid_file.exists():
        sys.exit(f"sim-device: no simulated device in {root_path}")
    try:
        pid = int(pid_file.read_text())
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
    except (ProcessLookupError, ValueError):
        pass
    shutil.rmtree(root_path, ignore_errors=True)
    print(f"sim-device: stopped and removed {root_path}")


def main():
    parser = argparse.ArgumentParser(prog="scripts/sim-device.py", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p_up = sub.add_parser("up", help="lay out the device and start its Redis")
    p_up.add_argument("--build", default=str(REPO / "build"), help="build folder (default build/)")
    p_up.add_argument("--root", default="/tmp/speaker-sim", help="the device root (default /tmp/speaker-sim)")
    p_up.add_argument("--room", default=ROOM, help="what the simulated microphone plays (sim/README.md)")
    p_down = sub.add_parser("down", help="stop the device's Redis and remove the root")
    p_down.add_argument("--root", default="/tmp/speaker-sim", help="the device root (default /tmp/speaker-sim)")
    args = parser.parse_args()
    (up if args.command == "up" else down)(args)


if __name__ == "__main__":
    main()

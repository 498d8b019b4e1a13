"""A simulated device for the programs that run both daemons outside a board.

The demo (scripts/lib/demo.py) and the restart soak (bench/soak.py) lay out the same
kind of device: a folder standing for the device's root (DEVICE_ROOT), the
configuration and GPIO files the daemons read, stand-ins for the mixer tool and
the wireless-microphone script, an ALSA configuration that defines the capture
device over the simulated microphone, a private redis-server on the root's
/tmp/redis.sock, and a btsnoop capture of button presses that button_daemon
replays from a FIFO. This module is that layout, once; the programs keep only
what they do with it.

Only the Python standard library is used, and redis-cli for Redis.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
from pathlib import Path

# ---- the volume law --------------------------------------------------------------

REPO = Path(__file__).resolve().parent.parent


def read_volume_law(header=REPO / "common" / "volume_law.h"):
    """The constants of the volume law as the daemon and volume_tune are built
    with them (common/volume_law.h), by their names without "volume_law_": the
    gain law's ends, the level range and the configuration's defaults. Read, not
    copied, so that the demo draws what the daemon does."""
    law = {}
    for name, value in re.findall(r"inline constexpr \w+ volume_law_(\w+) = ([-0-9.]+);", header.read_text()):
        law[name] = float(value) if "." in value else int(value)
    missing = {"top_dbfs", "floor_dbfs", "lowest_level", "highest_level", "default_enc_value",
               "default_max_volume_out", "default_min_volume_out"} - set(law)
    if missing:
        raise SystemExit(f"{header}: no volume_law_{', volume_law_'.join(sorted(missing))}")
    return law


VOLUME_LAW = read_volume_law()

# ---- button presses as the controller hands them over ----------------------------

# Datalink 1002: HCI packets with their H4 type byte, as btmon and hcidump write them.
BTSNOOP_H4 = 1002
# btsnoop's record flags for a received event (bit 0: received, bit 1: command/event).
_RECEIVED_EVENT = 3
# A fixed time stamp: the replay does not trust a capture's own times.
_STAMP = 0x00E03AB44D3C2B1A


def btsnoop_header():
    """The file header of a btsnoop capture."""
    return b"btsnoop\0" + struct.pack(">II", 1, BTSNOOP_H4)


def btsnoop_record(packet):
    """One received HCI packet (H4 type byte first) as a btsnoop record."""
    return struct.pack(">IIIIQ", len(packet), len(packet), _RECEIVED_EVENT, 0, _STAMP) + packet


def press_event(address, seq):
    """The LE advertising report of a bound button announcing press `seq`: flags,
    then 16-bit service data of 0xFEE0 with 0x20 0x03 and the sequence number, as
    an H4 LE meta event carrying one report."""
    addr = bytes(int(b, 16) for b in reversed(address.split(":")))
    data = bytes([0x02, 0x01, 0x06, 0x07, 0x16, 0xE0, 0xFE, 0x20, 0x03, seq >> 8, seq & 0xFF])
    report = bytes([0x00, 0x00]) + addr + bytes([len(data)]) + data + bytes([0xC4])
    params = bytes([0x02, 0x01]) + report
    return bytes([0x04, 0x3E, len(params)]) + params


def press_record(address, seq):
    """A press as button_daemon's replay reads it."""
    return btsnoop_record(press_event(address, seq))


# ---- the device root ------------------------------------------------------------------


# The folder the stand-ins record into, from their environment: a path written
# into a script could hold characters the shell would read.
LOGS_VARIABLE = "SIMDEVICE_LOGS"


def stand_in_script(log_name):
    """A shell script that appends the wall-clock time and its arguments to
    $SIMDEVICE_LOGS/`log_name` and succeeds: what the mixer tool and the
    wireless-microphone script are asked to do, without doing it."""
    return f'#!/bin/sh\necho "$(date +%s.%N) $*" >> "${LOGS_VARIABLE}/{log_name}"\n'


class DeviceRoot:
    """A temporary folder standing for the device's root file system."""

    def __init__(self, prefix="speaker-device."):
        self.path = Path(tempfile.mkdtemp(prefix=prefix))
        (self.path / "tmp").mkdir()

    def at(self, device_path):
        """Where a fixed device path lies under this root."""
        return self.path / device_path.lstrip("/")

    def write(self, device_path, text, mode=0o644):
        path = self.at(device_path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)
        return path

    def lay_out(self, vol_min, vol_max, buttons, model="SPK-T5", extra_volume_keys="",
                mixer_log=None, mic_log=None):
        """The files both daemons read: volctrl.conf with the given bounds,
        speaker.conf, both GPIO lines high, schedule.conf binding `buttons`, and the
        mixer tool and microphone script as stand-ins (recording into the logs of
        these names, or doing nothing when none is given)."""
        self.write("/oem/etc/volctrl.conf",
                   f"[volume]\nenc_enable = preprocessing\nenc_value = {VOLUME_LAW['default_enc_value']}\n"
                   f"max_volume_out = {vol_max}\nmin_volume_out = {vol_min}\n" + extra_volume_keys)
        self.write("/etc/speaker.conf", f"[system]\nmodel = {model}\n[sip_advance]\nechocancel = no\n")
        self.write("/sys/class/gpio/gpio143/value", "1\n")
        self.write("/sys/class/gpio/gpio139/value", "1\n")
        bind_list = ",".join(f'"{b}"' for b in buttons)
        self.write("/oem/etc/schedule.conf", f"[bluetooth]\nenable=yes\nbind_list=[{bind_list}]\n")
        for device_path, log in (("/usr/bin/amixer", mixer_log),
                                 ("/etc/scripts/wirless_mic_ctrl.sh", mic_log)):
            self.write(device_path, stand_in_script(log) if log else "#!/bin/sh\nexit 0\n", 0o755)

    def alsa_config(self, build, source=None, mic=None, origin=None):
        """Writes an ALSA configuration defining "mixmic" and returns the value for
        ALSA_CONFIG_PATH. The simulated microphone plays `source` (its keys are in
        sim/README.md), paced in real time; with `mic`, a real ALSA device is
        captured through "plug" instead."""
        if mic:
            body = f'pcm.mixmic {{\n  type plug\n  slave.pcm "{mic}"\n}}\n'
        else:
            plugin = Path(build) / "sim" / "libasound_module_pcm_micsim.so"
            body = (f'pcm_type.micsim {{ lib "{plugin}" }}\n'
                    f'pcm.mixmic {{\n  type micsim\n  source "{source}"\n  paced true\n'
                    + (f"  origin {origin:.6f}\n" if origin is not None else "") + "}\n")
        conf = self.path / "asound.conf"
        conf.write_text(body)
        return f"/usr/share/alsa/alsa.conf:{conf}"

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


# ---- the private Redis server ----------------------------------------------------------


class Redis:
    """redis-cli against the server on the root's /tmp/redis.sock."""

    def __init__(self, root):
        self.sock = root.at("/tmp/redis.sock")

    def server_argv(self, root):
        """How to start a private server there: no TCP port, nothing saved."""
        return ["redis-server", "--port", "0", "--unixsocket", str(self.sock),
                "--unixsocketperm", "700", "--save", "", "--appendonly", "no",
                "--dir", str(root.path)]

    def run(self, *args):
        """The reply's lines, or None when redis-cli failed."""
        r = subprocess.run(["redis-cli", "-s", str(self.sock), "--raw", *args],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.splitlines() if r.returncode == 0 else None

    def answers(self):
        return self.sock.exists() and self.run("PING") == ["PONG"]

    def wait_until_up(self, timeout=10.0):
        """True once the server answers PING, False after `timeout` seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.answers():
                return True
            time.sleep(0.05)
        return False


def tools_missing(tools):
    """The names of `tools` not found on PATH."""
    return [t for t in tools if shutil.which(t) is None]


def binaries_missing(build):
    """The programs the simulated device runs that `build` lacks."""
    build = Path(build)
    return [str(build / need) for need in ("volume_daemon/volume_daemon", "button_daemon/button_daemon",
                                           "sim/libasound_module_pcm_micsim.so")
            if not (build / need).exists()]


def open_replay_fifo(root, name="hci.fifo"):
    """Makes a FIFO for button_daemon's replay (BT_HCI_REPLAY) and opens it for
    reading and writing, so that opening never waits for the daemon; the capture's
    header is written at once. Returns (path, fd): the daemon sees the end of the
    capture when fd is closed."""
    fifo = root.path / name
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDWR)
    os.write(fd, btsnoop_header())
    return fifo, fd

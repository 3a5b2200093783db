#!/usr/bin/env python3
# A stock boot monitor for ostrel to meet: Debian's U-Boot 2023.01 (u-boot-qemu) in QEMU's
# "virt" ARM machine, its console behind a relay that shows the prompt "=> " as "ar7240> "
# and carries the bytes like a 115200 8N1 line (each byte at the line's rate, a few bytes a
# write), optionally flipping bits at a bit-error rate from a seed. What ostrel types passes
# unchanged. ostrel opens the relay's pseudo-terminal, which stays open while the machine is
# powered off and on (power-on starts QEMU; nothing else is on it: -nic none).
#
#   stock_uboot.py serve [--ber R] [--seed S]
#       prints the pseudo-terminal's path; then reads commands on standard input:
#       "on" (power on), "off", "cycle", "quit". The board's layout is qemu-virt-arm.layout
#       beside this script (OSTREL_LAYOUT_PATH=bench/stock_uboot).
#   stock_uboot.py bench --cli build/src/cli/ostrel-cli [--runs N] [--upgrades N] [--firmware N]
#       [--bers 0,1e-4] [--catch-bers 0,1e-4] [--jobs N] [--size BYTES] [--firmware-size BYTES]
#       [--logs DIR] [--bootcmd "bootm 0x00040000"] [--only catch,map,backup,upgrade,firmware]
#       prints the figures: the catch (at power-on and at an idle prompt), map, a backup of
#       4 KiB, and serial boot-loader and firmware upgrades at each bit-error rate, each checked
#       by the monitor's crc32 of the flash afterwards; medians and counts. ostrel reads the
#       flash's start from bootcmd, so upgrades need --bootcmd.
#       A benchmark, not a test: it prints what it measured and fails on nothing but a broken
#       rig. Needs qemu-system-arm and u-boot-qemu (scripts/install-missing.sh).
#
# Timings are taken at the relay, the way the line carries them: the catch runs from the
# first prompt delivered after ostrel's first Ctrl-C to the first byte ostrel types that is
# not a Ctrl-C; the Ctrl-C counted are those ostrel sent in that span, and "answers" the
# "<INTERRUPT>" lines the monitor printed after the prompt's first arrival.
#
# The flash: QEMU 7.2's CFI model keeps a buffered write only within the 4 KiB (two devices of
# 2 KiB) from the address of its count cycle, and U-Boot 2023.01 gives every buffer's count at
# its sector's start; U-Boot also takes virt's 32-bit bank of two x16 devices for one x16 device,
# so it sees sectors of 128 KiB. With virt's own 256 KiB sectors, only the first 4 KiB of each
# of U-Boot's sectors is ever written: the rest fails as a programming error, shown as "Flash
# buffer write timeout" or as "done" with nothing written, by what the sector's first word
# holds. Here each device's sectors are 8 KiB (QEMU's -global does not reach virt's flash, so
# the rig sets them over QMP before the machine starts): U-Boot sees two banks of 1 MB in
# sectors of 4 KiB, "Flash: 2 MiB", and every buffer lies in its sector's first 4 KiB, so
# erase and cp.b write what they should (1 MiB in one cp.b, checked by crc32).
# The machine's own bootcmd ("run distro_bootcmd") names no flash address; --bootcmd writes
# another into the environment (the second bank's file) before power-on, as a router has.
# The countdown ("Hit any key to stop autoboot:  2") counts as stopped when the monitor's prompt
# follows it; a key shows as the count jumping to 0 (" 2 \b\b\b 0 "), which a log that drops the
# backspaces prints as "2  0", the same as a countdown that ran out.
# The UART's receive FIFO holds 16 bytes: what comes while it is full (the monitor reading
# nothing for 50 ms) is lost, as on a UART.
import argparse
import collections
import fcntl
import json
import multiprocessing
import os
import random
import re
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
LAYOUT = "qemu-virt-arm"
MONITOR_PROMPT = b"=> "
SHOWN_PROMPT = b"ar7240> "
CTRL_C = 0x03
MIPS_RESET_VECTORS = bytes.fromhex("100000ff00000000100000fd00000000")
BYTES_PER_SECOND = 11520  # 115200 baud, 10 bits a byte
FLASH_SECTOR = 8192       # bytes a QEMU flash sector holds here (the machine's own: 256 KiB)
BANK2_BYTES = 256 * FLASH_SECTOR  # virt gives each flash device 256 sectors
ENV_SIZE = 0x40000        # the environment at 0x04000000, the second bank's start
UART_FIFO = 16            # the UART's receive FIFO
FIRMWARE_START = 0x00040000  # the layout's firmware area
BOOT_OUTPUT = 16384        # bytes of the monitor's output after power-on kept for autoboot()
UART_STALL = 0.05         # s the monitor reads nothing before the FIFO counts as full


def qemu_command(flash_file, qmp_socket):
    # --preconfig: the machine waits for its flash sectors to be set over QMP (set_flash_sectors)
    return ["qemu-system-arm", "-M", "virt", "-m", "2G", "-nographic", "-monitor", "none",
            "-serial", "stdio", "-nic", "none", "-bios", UBOOT,
            "-drive", "if=pflash,unit=1,format=raw,file=" + flash_file,
            "--preconfig", "-qmp", "unix:%s,server=on,wait=off" % qmp_socket]


def set_flash_sectors(qmp_socket, qemu, timeout=10.0):
    """Sets both flash devices' sector length before the machine is built, then lets it start.
    virt makes its flash devices before -global options apply, so only QMP reaches them."""
    deadline = time.monotonic() + timeout
    sock = socket.socket(socket.AF_UNIX)
    while True:
        try:
            sock.connect(qmp_socket)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            if time.monotonic() > deadline or qemu.poll() is not None:
                raise RuntimeError("QEMU opened no QMP socket")
            time.sleep(0.02)
    sock.settimeout(timeout)
    with sock, sock.makefile("rw") as qmp:
        qmp.readline()  # the greeting

        def execute(command, **arguments):
            qmp.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
            qmp.flush()
            while True:
                reply = json.loads(qmp.readline())
                if "error" in reply:
                    raise RuntimeError("QMP %s: %s" % (command, reply["error"].get("desc")))
                if "return" in reply:
                    return reply["return"]

        execute("qmp_capabilities")
        for device in ("virt.flash0", "virt.flash1"):
            execute("qom-set", path="/machine/" + device, property="sector-length", value=FLASH_SECTOR)
        execute("x-exit-preconfig")


class PromptRewriter:
    """Turns "=> " at a line start into "ar7240> "; holds a possible prompt's first bytes
    until the next ones show what they are (or until flush)."""

    def __init__(self):
        self.pending = b""
        self.line_start = True

    def feed(self, data):
        data, self.pending = self.pending + data, b""
        out = bytearray()
        i = 0
        while i < len(data):
            if self.line_start:
                head = data[i:i + len(MONITOR_PROMPT)]
                if head == MONITOR_PROMPT:
                    out += SHOWN_PROMPT
                    i += len(head)
                    self.line_start = False
                    continue
                if len(head) < len(MONITOR_PROMPT) and MONITOR_PROMPT.startswith(head):
                    self.pending = head
                    break
            out.append(data[i])
            self.line_start = data[i] in (10, 13)
            i += 1
        return bytes(out)

    def flush(self):
        held, self.pending = self.pending, b""
        if held:
            self.line_start = False
        return held


class Lane(threading.Thread):
    """One direction of the line: bytes leave in writes of at most `chunk` bytes, each byte
    taking 1/bps of the line once the bytes before it are out, each bit flipped with
    probability `ber`."""

    def __init__(self, write, bps, ber, seed, chunk, on_delivered=None):
        super().__init__(daemon=True)
        self.write, self.bps, self.chunk = write, bps, chunk
        self.byte_flip = 1.0 - (1.0 - ber) ** 8 if ber > 0 else 0.0
        self.rng = random.Random(seed)
        self.on_delivered = on_delivered
        self.queue = collections.deque()
        self.ready = threading.Condition()
        self.flipped = 0
        self.start()

    def put(self, data):
        if data:
            with self.ready:
                self.queue.append((time.monotonic(), data))
                self.ready.notify()

    def damage(self, data):
        if not self.byte_flip:
            return data
        out = bytearray(data)
        for i in range(len(out)):
            if self.rng.random() < self.byte_flip:
                out[i] ^= 1 << self.rng.randrange(8)
                self.flipped += 1
        return bytes(out)

    def run(self):
        line_free = 0.0
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                arrival, data = self.queue.popleft()
            for at in range(0, len(data), self.chunk):
                piece = data[at:at + self.chunk]
                if self.bps:
                    line_free = max(line_free, arrival) + len(piece) / self.bps
                    wait = line_free - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                piece = self.damage(piece)
                self.write(piece)
                if self.on_delivered:
                    self.on_delivered(piece, time.monotonic())


class Rig:
    """The relay and the machine behind it. The pseudo-terminal ostrel opens is `path`."""

    def __init__(self, workdir, ber=0.0, seed=1, bps=BYTES_PER_SECOND, chunk=4):
        self.workdir = workdir
        self.flash_file = os.path.join(workdir, "pflash1.img")
        with open(self.flash_file, "wb") as f:
            f.truncate(BANK2_BYTES)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.qemu = None
        self.boot_output = bytearray()  # the monitor's first bytes after power-on
        self.overrun = 0          # bytes the UART lost
        self.lock = threading.Lock()
        self.forward = True       # False: the rig itself talks to the monitor
        self.own_output = bytearray()
        self.events = []          # (time, "sent"|"prompt"|"answer", byte)
        self.tail = b""
        self.rewriter = PromptRewriter()
        self.to_pc = Lane(self.write_pc, bps, ber, seed * 2 + 1, chunk, self.delivered_to_pc)
        self.to_router = Lane(self.write_router, bps, ber, seed * 2 + 2, chunk)
        threading.Thread(target=self.read_pc, daemon=True).start()

    # --- the PC's side
    def write_pc(self, data):
        try:
            os.write(self.master, data)
        except BlockingIOError:
            pass  # nobody reads the port: the bytes fall off the line

    def delivered_to_pc(self, data, at):
        seen = self.tail + data
        with self.lock:
            for needle, kind in ((SHOWN_PROMPT, "prompt"), (b"<INTERRUPT>", "answer")):
                start = max(0, len(self.tail) - len(needle) + 1)
                if seen.find(needle, start) >= 0:
                    self.events.append((at, kind, None))
        self.tail = seen[-16:]

    def read_pc(self):
        while True:
            select.select([self.master], [], [], 0.5)
            try:
                data = os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                continue
            now = time.monotonic()
            with self.lock:
                self.events.extend((now, "sent", b) for b in data)
            self.to_router.put(data)

    def drain_pc(self):
        termios.tcflush(self.slave, termios.TCIOFLUSH)

    # --- the router's side
    def write_router(self, data):
        qemu = self.qemu
        if not qemu or qemu.poll() is not None:
            return
        # QEMU takes the console's bytes from its pipe only while the UART's receive FIFO has
        # room; a real UART loses what comes while it is full. The pipe does not, so once the
        # monitor has read nothing for a while (booting, erasing) with a FIFO's worth waiting,
        # what comes is dropped here as the UART's overrun. Shorter stalls are the host's
        # scheduling, not the monitor's: the bytes wait.
        fd = qemu.stdin.fileno()
        waiting = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        now = time.monotonic()
        if waiting == 0 or waiting < self.last_waiting:
            self.drained_at = now
        if waiting >= UART_FIFO and now - self.drained_at > UART_STALL:
            self.overrun += len(data)
            self.last_waiting = waiting
            return
        try:
            os.write(fd, data)
        except (BrokenPipeError, ValueError, OSError):
            pass
        self.last_waiting = waiting + len(data)

    def read_router(self, qemu):
        fd = qemu.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 0.02)
            data = os.read(fd, 4096) if ready else b""
            if ready and not data:
                return
            if len(self.boot_output) < BOOT_OUTPUT:
                self.boot_output += data
            shown = self.rewriter.feed(data) if data else self.rewriter.flush()
            if self.forward:
                self.to_pc.put(shown)
            else:
                with self.lock:
                    self.own_output += data

    def power_on(self):
        self.rewriter = PromptRewriter()
        self.boot_output = bytearray()
        self.drained_at, self.last_waiting = time.monotonic(), 0
        qmp_socket = os.path.join(self.workdir, "qmp.sock")
        if os.path.exists(qmp_socket):
            os.unlink(qmp_socket)
        self.qemu = subprocess.Popen(qemu_command(self.flash_file, qmp_socket), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        threading.Thread(target=self.read_router, args=(self.qemu,), daemon=True).start()
        set_flash_sectors(qmp_socket, self.qemu)

    def power_off(self):
        if self.qemu:
            self.qemu.kill()
            self.qemu.wait()
            self.qemu = None

    # --- the rig at the console itself (the relay stops forwarding meanwhile)
    def take_console(self):
        self.forward = False
        with self.lock:
            self.own_output.clear()

    def give_console(self):
        self.forward = True

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                match = re.search(pattern, bytes(self.own_output))
            if match:
                return match
            time.sleep(0.02)
        return None

    def command(self, line, timeout=30):
        with self.lock:
            self.own_output.clear()
        for byte in line.encode() + b"\r":  # typed, as the monitor's input is a UART's
            self.write_router(bytes([byte]))
            time.sleep(0.002)
        match = self.wait_for(rb"(?s)^(.*)\n" + re.escape(MONITOR_PROMPT), timeout)
        return match.group(1).decode(errors="replace") if match else None

    def power_on_to_prompt(self):
        self.take_console()
        self.power_on()
        if not self.wait_for(rb"Hit any key to stop autoboot", 30):
            raise RuntimeError("the monitor printed no countdown")
        self.write_router(b" ")
        if not self.wait_for(re.escape(MONITOR_PROMPT), 10):
            raise RuntimeError("the monitor showed no prompt")

    def set_bootcmd(self, bootcmd):
        """Keeps another bootcmd in the environment, written straight into the second bank's
        file (quicker than the monitor's setenv and saveenv)."""
        self.power_on_to_prompt()
        listing = self.command("printenv") or ""
        self.power_off()
        self.give_console()
        variables = dict(re.findall(r"(?m)^([A-Za-z_][\w.]*)=(.*?)\r?$", listing))
        if "bootcmd" not in variables:
            raise RuntimeError("printenv showed no bootcmd")
        variables["bootcmd"] = bootcmd
        text = b"".join(("%s=%s" % kv).encode() + b"\0" for kv in sorted(variables.items())) + b"\0"
        data = text.ljust(ENV_SIZE - 4, b"\0")
        with open(self.flash_file, "r+b") as f:
            f.write(zlib.crc32(data).to_bytes(4, "little") + data)

    def flash_crc(self, address, length):
        answer = self.command("crc32 0x%x 0x%x" % (address, length)) or ""
        match = re.search(r"==> ([0-9a-f]{8})", answer)
        return int(match.group(1), 16) if match else None

    def autoboot(self):
        """What the countdown after the last power-on came to: "stopped" when the monitor's
        prompt follows it (a key stopped it), "ran" when the bootcmd's output does, else None."""
        output = bytes(self.boot_output)
        at = output.find(b"Hit any key to stop autoboot")
        end = output.find(b"\n", at)
        if at < 0 or end < 0 or len(output) < end + 1 + len(MONITOR_PROMPT):
            return None
        return "stopped" if output[end + 1:].startswith(MONITOR_PROMPT) else "ran"

    def events_since(self, start):
        with self.lock:
            return [e for e in self.events if e[0] >= start]

    def close(self):
        self.power_off()


# ---------------------------------------------------------------- the figures

def catch_figures(events):
    """The catch's span as the line saw it: (ms, Ctrl-C sent after the prompt, answers)."""
    first_interrupt = next((t for t, kind, b in events if kind == "sent" and b == CTRL_C), None)
    if first_interrupt is None:
        return None
    arrived = next((t for t, kind, _ in events if kind == "prompt" and t > first_interrupt), None)
    if arrived is None:
        return None
    ended = next((t for t, kind, b in events if kind == "sent" and b != CTRL_C and t > arrived), None)
    if ended is None:
        return None
    sent_after = sum(1 for t, kind, b in events if kind == "sent" and b == CTRL_C and arrived < t < ended)
    answers = sum(1 for t, kind, _ in events if kind == "answer" and arrived < t < ended + 0.3)
    total = sum(1 for t, kind, b in events if kind == "sent" and b == CTRL_C and t < ended)
    return (ended - arrived) * 1000.0, sent_after, answers, total


def run_cli(cli, args, log, timeout):
    env = dict(os.environ, OSTREL_LAYOUT_PATH=HERE)
    started = time.monotonic()
    with open(log, "wb") as out:
        proc = subprocess.Popen([cli] + args, stdout=out, stderr=subprocess.STDOUT, env=env,
                                stdin=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = "timeout"
    with open(log, "rb") as f:
        text = f.read().decode(errors="replace")
    return code, time.monotonic() - started, text


# what each upgrade writes, and where (qemu-virt-arm.layout's areas)
UPGRADES = {"upgrade": ("image", 0x00000000), "firmware": ("firmware", FIRMWARE_START)}


def one_run(task):
    """A run on a rig of its own: task = (kind, ber, seed, settings)."""
    kind, ber, seed, s = task
    work = tempfile.mkdtemp(prefix="stock_uboot_")
    log = os.path.join(s["logs"] or work, "%s-%g-%d.log" % (kind, ber, seed))
    rig = Rig(work, ber=ber, seed=seed)
    result = {"kind": kind, "ber": ber, "seed": seed, "log": log}
    try:
        if s["bootcmd"]:
            rig.set_bootcmd(s["bootcmd"])
        if kind == "catch-idle":
            rig.power_on_to_prompt()
            rig.give_console()
        args = {"catch-power-on": ["map", "-p", rig.path, "-l", LAYOUT],
                "catch-idle": ["map", "-p", rig.path, "-l", LAYOUT],
                "map-builtin": ["map", "-p", rig.path],
                "backup": ["backup", "-p", rig.path, "-l", LAYOUT, "--area", "0x00000000:4k",
                           "-o", os.path.join(work, "backup.bin")],
                "upgrade": ["flash", "-p", rig.path, "-l", LAYOUT, "-m", "serial", "-b",
                            "-i", s["image"]],
                "firmware": ["flash", "-p", rig.path, "-l", LAYOUT, "-m", "serial", "-i", s["firmware"]]}[kind]
        start = time.monotonic()
        if kind == "catch-idle":
            proc_result = run_cli(s["cli"], args, log, s["timeout"])
        else:
            holder = {}
            t = threading.Thread(target=lambda: holder.update(r=run_cli(s["cli"], args, log, s["timeout"])))
            t.start()
            time.sleep(1.0)  # ostrel waits for the power-on, as a technician's router is off
            rig.power_on()
            t.join()
            proc_result = holder["r"]
        code, seconds, text = proc_result
        result.update(code=code, seconds=seconds, text=text)
        result["catch"] = catch_figures(rig.events_since(start))
        result["overrun"] = rig.overrun
        if kind != "catch-idle":  # there the rig's own key stopped it
            result["autoboot"] = rig.autoboot()
        result["flipped"] = rig.to_pc.flipped + rig.to_router.flipped
        if kind == "backup" and code == 0:
            with open(os.path.join(work, "backup.bin"), "rb") as got, open(UBOOT, "rb") as want:
                result["backup_ok"] = got.read() == want.read(4096)
        if kind in UPGRADES and rig.qemu and rig.qemu.poll() is None:
            time.sleep(0.5)
            rig.take_console()
            rig.command("")
            image_file, address = UPGRADES[kind]
            with open(s[image_file], "rb") as f:
                image = f.read()
            result["flashed"] = rig.flash_crc(address, len(image)) == zlib.crc32(image)
    except Exception as error:  # a broken rig: report it with the run
        result["error"] = repr(error)
    finally:
        rig.close()
    return result


def median(values, fmt="%.0f"):
    return (fmt % statistics.median(values)) if values else "-"


def summarise(kind, results):
    ok = [r for r in results if "error" not in r]
    for r in results:
        if "error" in r:
            print("  %s seed %d: rig error %s" % (kind, r["seed"], r["error"]))
    catches = [r["catch"] for r in ok if r.get("catch")]
    line = "  catch ended in %d of %d" % (len(catches), len(results))
    if catches:
        line += ("; prompt to end median %s ms (min %s, max %s); Ctrl-C after the prompt median %s "
                 "(max %d); answers after it median %s; Ctrl-C in all median %s") % (
            median([c[0] for c in catches]), "%.0f" % min(c[0] for c in catches),
            "%.0f" % max(c[0] for c in catches), median([c[1] for c in catches]),
            max(c[1] for c in catches), median([c[2] for c in catches]), median([c[3] for c in catches]))
    print(line)
    codes = collections.Counter(str(r.get("code")) for r in ok)
    print("  exit status: %s; whole run median %s s; bytes the UART lost (overrun) median %s; bits flipped median %s" % (
        ", ".join("%s x%d" % kv for kv in sorted(codes.items())), median([r["seconds"] for r in ok], "%.1f"),
        median([r["overrun"] for r in ok]), median([r["flipped"] for r in ok])))
    countdowns = collections.Counter(r["autoboot"] for r in ok if r.get("autoboot"))
    if countdowns:
        print("  autoboot countdown: stopped by a key %d, ran %d" % (countdowns["stopped"], countdowns["ran"]))
    return ok


def print_map(results):
    for r in results[:1]:
        if "text" not in r:
            continue
        for line in r["text"].splitlines():
            if re.search(r"DRAM:|^Flash:|fit|not shown|ostrel:|RAM|flash", line):
                print("    | " + line.rstrip()[:160])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="mode", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--ber", type=float, default=0.0)
    serve.add_argument("--seed", type=int, default=1)
    serve.add_argument("--unpaced", action="store_true")
    bench = sub.add_parser("bench")
    bench.add_argument("--cli", required=True)
    bench.add_argument("--runs", type=int, default=3)
    bench.add_argument("--upgrades", type=int, default=5)
    bench.add_argument("--bers", default="0,1e-4")
    bench.add_argument("--catch-bers", default="0,1e-4")
    bench.add_argument("--jobs", type=int, default=3)
    bench.add_argument("--size", type=int, default=128 * 1024)
    bench.add_argument("--firmware", type=int, default=1, help="firmware upgrades at each bit-error rate")
    bench.add_argument("--firmware-size", type=int, default=512 * 1024)
    bench.add_argument("--timeout", type=float, default=240)
    bench.add_argument("--logs", default="")
    bench.add_argument("--bootcmd", default="",
                       help="keep this bootcmd in the environment first (such as \"bootm 0x00100000\")")
    bench.add_argument("--only", default="catch,map,backup,upgrade,firmware")
    a = parser.parse_args()

    if a.mode == "serve":
        rig = Rig(tempfile.mkdtemp(prefix="stock_uboot_"), ber=a.ber, seed=a.seed,
                  bps=0 if a.unpaced else BYTES_PER_SECOND)
        print(rig.path, flush=True)
        for line in sys.stdin:
            word = line.strip()
            if word in ("off", "cycle", "quit"):
                rig.power_off()
            if word in ("on", "cycle"):
                rig.power_on()
            if word == "quit":
                return
            print("power " + ("on" if rig.qemu else "off"), flush=True)
        rig.close()
        return

    if a.logs:
        os.makedirs(a.logs, exist_ok=True)
    image = os.path.join(tempfile.mkdtemp(prefix="stock_uboot_img_"), "boot-loader.bin")
    with open(image, "wb") as f:
        # U-Boot's MIPS reset vectors first, as the boot loaders of these routers start
        f.write((MIPS_RESET_VECTORS + random.Random(7).randbytes(a.size))[:a.size])
    firmware = os.path.join(os.path.dirname(image), "firmware.bin")
    with open(firmware, "wb") as f:
        f.write(random.Random(8).randbytes(a.firmware_size))
    settings = {"cli": os.path.abspath(a.cli), "timeout": a.timeout, "logs": os.path.abspath(a.logs) if a.logs else "",
                "image": image, "firmware": firmware, "bootcmd": a.bootcmd}
    only = a.only.split(",")
    catch_bers = [float(b) for b in a.catch_bers.split(",")]
    tasks = []
    if "catch" in only:
        for ber in catch_bers:
            tasks += [("catch-power-on", ber, seed, settings) for seed in range(1, a.runs + 1)]
            tasks += [("catch-idle", ber, seed, settings) for seed in range(1, a.runs + 1)]
    if "map" in only:
        tasks += [("map-builtin", 0.0, 1, settings)]
    if "backup" in only:
        tasks += [("backup", 0.0, seed, settings) for seed in range(1, a.runs + 1)]
    if "upgrade" in only:
        for ber in [float(b) for b in a.bers.split(",")]:
            tasks += [("upgrade", ber, seed, settings) for seed in range(1, a.upgrades + 1)]
    if "firmware" in only:
        for ber in [float(b) for b in a.bers.split(",")]:
            tasks += [("firmware", ber, seed, settings) for seed in range(1, a.firmware + 1)]
    with multiprocessing.Pool(a.jobs) as pool:
        results = pool.map(one_run, tasks, chunksize=1)

    def of(kind, ber=None):
        return [r for r in results if r["kind"] == kind and (ber is None or r["ber"] == ber)]

    print("stock U-Boot 2023.01 in qemu-system-arm virt, relay prompt \"ar7240> \", %d bytes/s in writes of 4; bootcmd %s" % (
        BYTES_PER_SECOND, a.bootcmd or "as shipped (run distro_bootcmd)"))
    if "catch" in only:
        for ber in catch_bers:
            print("catch at power-on (map -l %s), bit-error rate %g, %d runs:" % (LAYOUT, ber, a.runs))
            ok = summarise("catch-power-on", of("catch-power-on", ber))
            if ber == 0:
                print_map(ok)
            print("catch at an idle prompt (map -l %s), bit-error rate %g, %d runs:" % (LAYOUT, ber, a.runs))
            summarise("catch-idle", of("catch-idle", ber))
    if "map" in only:
        print("map with the built-in layout (ar7240-16m), power-on:")
        print_map(summarise("map-builtin", of("map-builtin")))
    if "backup" in only:
        print("backup of 0x00000000:4k (md's 2023 form), %d runs:" % a.runs)
        ok = summarise("backup", of("backup"))
        print("  saved and equal to u-boot.bin's first 4 KiB: %d of %d" % (
            sum(1 for r in ok if r.get("backup_ok")), len(of("backup"))))
        print_map([r for r in ok if r.get("code") != 0] or ok)
    for kind, what, size in (("upgrade", "boot-loader", a.size), ("firmware", "firmware", a.firmware_size)):
        if kind not in only:
            continue
        for ber in [float(b) for b in a.bers.split(",")]:
            runs = of(kind, ber)
            print("serial %s upgrades of %d bytes, bit-error rate %g, %d runs:" % (what, size, ber, len(runs)))
            ok = summarise(kind, runs)
            flashed = sum(1 for r in ok if r.get("flashed"))
            false_success = sum(1 for r in ok if r.get("code") == 0 and not r.get("flashed"))
            loaded = sum(1 for r in ok if "Copy to Flash" in r["text"])
            print("  loaded and RAM-checked (the flash line ran): %d of %d; flashed (the router's crc32 of the "
                  "flash is the image's): %d of %d; false success: %d" % (loaded, len(runs), flashed, len(runs),
                                                                         false_success))
            outcomes = collections.Counter()
            for r in ok:
                said = [l for l in r["text"].splitlines() if l.startswith("ostrel:")]
                outcomes["status %s: %s" % (r.get("code"), said[0][:150] if said else "(nothing)")] += 1
            for outcome, count in sorted(outcomes.items()):
                print("    %dx %s" % (count, outcome))

if __name__ == "__main__":
    main()

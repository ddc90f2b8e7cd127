#!/usr/bin/python3
"""What the running program costs while it waits in the tray.

Starts the real program inside the headless desktop and measures its whole
process tree (the program and every descendant, web engine processes
included) in three states:

  hidden   started with --hidden, then idle for a few seconds
  open     a plain start, its settings window open and painted
  closed   a few seconds after that window was closed

and the time from launch to the window's first paint (and, from the closed
state, from a second launch's --settings to the reopened window's paint).
Each state runs several times, alternating; min and median are printed,
since PSS moves with whatever else the machine runs and anonymous memory
hardly does.

    scripts/headless-desktop /usr/bin/python3 bench/idle_memory/idle_memory.py build/desktop/orlavine [--runs N]

With two programs (say an older build first, then the current one) both run
in turn within each round and the ratio of their median first paints is
printed: paint times only compare within one session on a shared machine.

Only Debian's python3 and libX11 (through ctypes) are used.
"""

import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WINDOW_TITLE = "Orlavine"
WINDOW_WIDTH = 840


# ---- X11 through ctypes: find the window, read its pixels, ask it to close ----

class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int), ("l", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class X11:
    ZPixmap = 2
    ClientMessage = 33

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib = self.lib
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XGetImage.restype = ctypes.POINTER(XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEvent)]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        # A window that went away between finding and reading it is no reason to stop.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        lib.XSetErrorHandler(ctypes.cast(self._on_error, ctypes.c_void_p))
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            sys.exit("idle_memory: cannot open the display (run under scripts/headless-desktop)")

    def distinct_colours(self, window, limit=8):
        """How many colours a sample of the window shows, up to `limit`; None if it cannot be read."""
        image = self.lib.XGetImage(self.display, window, 0, 0, WINDOW_WIDTH, 400, 0xFFFFFFFF, self.ZPixmap)
        if not image:
            return None
        try:
            im = image.contents
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            step = im.bits_per_pixel // 8
            seen = set()
            for y in range(0, im.height, 4):
                row = y * im.bytes_per_line
                for x in range(0, im.width, 3):
                    seen.add(raw[row + x * step: row + x * step + 3])
                    if len(seen) >= limit:
                        return len(seen)
            return len(seen)
        finally:
            self.lib.XFree(ctypes.c_void_p(im.data))
            self.lib.XFree(ctypes.cast(image, ctypes.c_void_p))

    def ask_to_close(self, window):
        event = XEvent()
        event.xclient.type = self.ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XSync(self.display, 0)


def settings_windows():
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = []
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "%s".*\s%dx\d+' % (WINDOW_TITLE, WINDOW_WIDTH), line)
        if m:
            ids.append(int(m.group(1), 16))
    return ids


# ---- the process tree ----

def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def process_tree(root):
    tree = children_of()
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(tree.get(pid, []))
    return pids


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def measure(root):
    """Anonymous memory and PSS in KiB summed over the tree, the process count and the names."""
    anon = pss = 0
    names = []
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                text = f.read()
        except OSError:
            continue
        names.append(comm(pid))
        for line in text.splitlines():
            if line.startswith("Anonymous:"):
                anon += int(line.split()[1])
            elif line.startswith("Pss:"):
                pss += int(line.split()[1])
    return {"anon": anon, "pss": pss, "procs": len(names), "names": names}


def mappings(root):
    """PSS and anonymous memory in KiB by what is mapped (a file's name, [heap], [anon], ...) over the tree."""
    totals = {}
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/smaps") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        name = None
        for line in lines:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                name = f"{comm(pid)}: {name}"
            elif fields[0] in ("Pss:", "Anonymous:"):
                entry = totals.setdefault(name, [0, 0])
                entry[0 if fields[0] == "Pss:" else 1] += int(fields[1])
    return totals


def print_mappings(title, totals, count):
    print(f"\n{title}: the largest mappings (KiB)")
    print(f"  {'PSS':>8} {'anon':>8}  mapping")
    for name, (pss, anon) in sorted(totals.items(), key=lambda item: -max(item[1]))[:count]:
        print(f"  {pss:8d} {anon:8d}  {name}")


# ---- the program ----

class Program:
    def __init__(self, binary, args):
        self.work = tempfile.mkdtemp(prefix="orlavine-bench.")
        os.mkdir(os.path.join(self.work, "run"), 0o700)
        env = dict(os.environ)
        if "PULSE_SERVER" not in env and env.get("XDG_RUNTIME_DIR"):
            env["PULSE_SERVER"] = "unix:" + os.path.join(env["XDG_RUNTIME_DIR"], "pulse", "native")
        env.update(XDG_CONFIG_HOME=os.path.join(self.work, "config"), XDG_RUNTIME_DIR=os.path.join(self.work, "run"),
                   ORLAVINE_LANG="en")
        self.env = env
        self.binary = binary
        self.log = open(os.path.join(self.work, "log"), "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def second_launch(self, *args):
        subprocess.run([self.binary, *args], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)

    def stop(self):
        # The whole tree, by process id: web engine processes must not outlive a run.
        pids = process_tree(self.proc.pid)
        for pid in reversed(pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


def wait_until(check, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.005)
    return None


def wait_for_paint(x11, limit=60):
    """The time the settings window first shows a painted page: more than a background's few colours."""
    def painted():
        for window in settings_windows():
            colours = x11.distinct_colours(window)
            if colours is not None and colours >= 4:
                return window
        return None
    window = wait_until(painted, limit)
    return window, time.monotonic()


def wait_for_no_window(limit=30):
    return wait_until(lambda: not settings_windows(), limit) is not None


def run_hidden(binary, idle, detail):
    program = Program(binary, ["--hidden"])
    try:
        time.sleep(idle)
        if settings_windows():
            sys.exit("idle_memory: --hidden opened a window")
        if detail is not None:
            detail["hidden"] = mappings(program.proc.pid)
        return measure(program.proc.pid)
    finally:
        program.stop()


def run_window(x11, binary, idle, settle, detail):
    program = Program(binary, [])
    try:
        window, painted_at = wait_for_paint(x11)
        if window is None:
            sys.exit("idle_memory: the settings window never painted")
        paint = painted_at - program.started
        time.sleep(settle)
        opened = measure(program.proc.pid)
        x11.ask_to_close(window)
        if not wait_for_no_window():
            sys.exit("idle_memory: the settings window did not close")
        time.sleep(idle)
        if program.proc.poll() is not None:
            sys.exit("idle_memory: the program ended when its window closed")
        closed = measure(program.proc.pid)
        if detail is not None:
            detail["closed"] = mappings(program.proc.pid)
        asked = time.monotonic()
        program.second_launch("--settings")
        window, painted_at = wait_for_paint(x11)
        if window is None:
            sys.exit("idle_memory: the reopened settings window never painted")
        reopen = painted_at - asked
        return opened, closed, paint, reopen
    finally:
        program.stop()
        wait_for_no_window()


def mib(kib):
    return kib / 1024.0


def summary(name, figures, paints, reopens):
    print(f"\n{name}")
    print(f"{'state':<8} {'anon MiB min/median':>20} {'PSS MiB min/median':>20} {'procs min/median':>17}  processes")
    for state, runs in figures.items():
        anon = [mib(r["anon"]) for r in runs]
        pss = [mib(r["pss"]) for r in runs]
        procs = [r["procs"] for r in runs]
        print(f"{state:<8} {min(anon):9.1f} / {statistics.median(anon):6.1f}    {min(pss):9.1f} / "
              f"{statistics.median(pss):6.1f}    {min(procs):6d} / {statistics.median(procs):4.0f}   "
              f"{' '.join(runs[-1]['names'])}")
    print(f"first paint after launch ms    min {min(paints) * 1000:6.0f}  median {statistics.median(paints) * 1000:6.0f}")
    print(f"paint after reopening ms       min {min(reopens) * 1000:6.0f}  median {statistics.median(reopens) * 1000:6.0f}")


def main():
    parser = argparse.ArgumentParser(description="Memory of the waiting program; a second program is run alternately "
                                                 "with the first and compared with it.")
    parser.add_argument("programs", nargs="+", help="one program, or two to compare (the first is the reference)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds idle before the hidden and closed figures")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after the first paint before the open figure")
    parser.add_argument("--mappings", type=int, default=0, metavar="N",
                        help="after the last run, the N largest mappings of the hidden and closed states")
    args = parser.parse_args()
    if len(args.programs) > 2:
        parser.error("one program, or two to compare")
    binaries = [os.path.abspath(p) for p in args.programs]
    x11 = X11()

    results = {b: ({"hidden": [], "open": [], "closed": []}, [], []) for b in binaries}
    details = {b: {} for b in binaries}
    for run in range(args.runs):
        # Alternating what comes first spreads whatever else the machine does over all of them.
        steps = [(b, what) for b in binaries for what in ("hidden", "window")]
        if run % 2:
            steps.reverse()
        for binary, what in steps:
            figures, paints, reopens = results[binary]
            detail = details[binary] if args.mappings and run == args.runs - 1 else None
            if what == "hidden":
                figures["hidden"].append(run_hidden(binary, args.idle, detail))
            else:
                opened, closed, paint, reopen = run_window(x11, binary, args.idle, args.settle, detail)
                figures["open"].append(opened)
                figures["closed"].append(closed)
                paints.append(paint)
                reopens.append(reopen)
        for index, binary in enumerate(binaries):
            figures, paints, reopens = results[binary]
            print(f"run {run + 1}/{args.runs} program {index + 1}: " + ", ".join(
                f"{state} anon {mib(f[-1]['anon']):.1f} pss {mib(f[-1]['pss']):.1f} procs {f[-1]['procs']}"
                for state, f in figures.items()) +
                f", paint {paints[-1] * 1000:.0f} ms, reopen {reopens[-1] * 1000:.0f} ms", flush=True)

    for index, binary in enumerate(binaries):
        summary(f"program {index + 1}: {binary}", *results[binary])
        for state, totals in details[binary].items():
            print_mappings(f"program {index + 1}, {state}", totals, args.mappings)
    if len(binaries) == 2:
        first, second = (statistics.median(results[b][1]) for b in binaries)
        print(f"\nfirst paint, median of program 2 / median of program 1: {second / first:.3f}")


if __name__ == "__main__":
    main()

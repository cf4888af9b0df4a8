#!/usr/bin/env python3
"""Runs every benchmark on loopback, prints one table and writes it as JSON.

Called by bench/run.sh inside a network namespace of its own; see bench/README.md.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024


def run_json(args, env=None):
    """Runs a benchmark program and returns the JSON object it printed last."""
    out = subprocess.run(args, check=False, capture_output=True, text=True, env=env, timeout=600)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(f"{args[0]} printed nothing (exit {out.returncode}): {out.stderr.strip()[-500:]}")
    return json.loads(lines[-1])


def sink_window(outputs):
    """Aggregate MB/s of sinks from their first-byte/last-byte times on the shared monotonic clock."""
    total, first, last = 0, None, None
    for text in outputs:
        received, f, l = (int(x) for x in text.split())
        total += received
        first = f if first is None else min(first, f)
        last = l if last is None else max(last, l)
    return total / ((last - first) / 1e9) / 1e6


class Bench:
    def __init__(self, build, reps, work):
        self.bin = os.path.join(build, "bench")
        self.reps = reps
        self.work = work
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.env.setdefault("XDG_RUNTIME_DIR", os.path.join(work, "runtime"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)

    def prog(self, name):
        return os.path.join(self.bin, name)

    def tool(self, name):
        """A program of the project itself: tarnel-cli, pcs-sim."""
        folder = {"tarnel-cli": "cli", "pcs-sim": os.path.join("tools", "pcs-sim")}[name]
        return os.path.join(os.path.dirname(self.bin), folder, name)

    def tool_transfer(self, path, clients, read_size=65536, pause_us=0, window=None):
        result = run_json([window or self.prog("bench-window"), "transfer", path, str(clients), self.prog("bench-sink"),
                           str(read_size), str(pause_us)], self.env)
        if not result["complete"]:
            raise RuntimeError(f"transfer did not complete: {result}")
        return result

    def socat_transfer(self, path, clients):
        size = os.path.getsize(path)
        servers, sinks = [], []
        for i in range(clients):
            port = 7000 + i
            servers.append(subprocess.Popen(["socat", "-u", "-b4096", f"OPEN:{path}",
                                             f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr"]))
        for i in range(clients):
            sinks.append(subprocess.Popen([self.prog("bench-sink"), "127.0.0.1", str(7000 + i), str(size)],
                                          stdout=subprocess.PIPE, text=True))
        outputs = [s.communicate(timeout=600)[0] for s in sinks]
        for s in servers:
            s.wait(timeout=60)
        return sink_window(outputs)

    def plain_transfer(self, path, clients, poll=False):
        size = os.path.getsize(path)
        server = subprocess.Popen([self.prog("bench-plain"), path, "7100", str(clients)] + (["poll"] if poll else []))
        sinks = [subprocess.Popen([self.prog("bench-sink"), "127.0.0.1", "7100", str(size)], stdout=subprocess.PIPE,
                                  text=True) for _ in range(clients)]
        outputs = [s.communicate(timeout=600)[0] for s in sinks]
        server.wait(timeout=60)
        return sink_window(outputs)

    def startup(self, program):
        start = time.monotonic_ns()
        result = run_json(program, self.env)
        return (result["paint_ns"] - start) / 1e6, result["peak_rss_kib"] / 1024

    def median(self, fn):
        return statistics.median(fn() for _ in range(self.reps))


def spread_note(ratios):
    """How far the repetitions' own ratios lie apart: the noise of the row."""
    return f"ratios of the repetitions {min(ratios):.2f} to {max(ratios):.2f}"


def make_file(path, size, sparse=False):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    with open(path, "wb") as f:
        if sparse:
            f.truncate(size)
        else:
            left = size
            while left:
                chunk = os.urandom(min(left, 8 * MiB))
                f.write(chunk)
                left -= len(chunk)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--batch-reps", type=int, default=3)
    parser.add_argument("--json", required=True)
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("--skip-batch", action="store_true")
    parser.add_argument("--baseline", help="another build folder (e.g. of main) whose bench-window is measured "
                        "in the same interleaving, as rows of its own")
    parser.add_argument("--only", default="", help="comma-separated groups: throughput, memory, batch, startup, "
                        "gap, sha256, flood, fleet, rollout (the fleet's whole-rollout rows alone) (default: all)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tarnel-bench-", dir=args.work)
    try:
        run(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)  # the test files are large


def run(args, work):
    b = Bench(args.build, args.reps, work)
    rows = []

    def row(figure, value, unit, reference, ref_value, ratio, goal, met, note=""):
        rows.append({"figure": figure, "value": round(value, 3), "unit": unit, "reference": reference,
                     "reference_value": round(ref_value, 3), "ratio": round(ratio, 3), "goal": goal, "met": met,
                     "note": note})
        print(f"  {figure}: {value:.3f} {unit} vs {reference}: {ref_value:.3f} -> ratio {ratio:.3f}"
              f" ({'met' if met else 'MISSED'})", file=sys.stderr, flush=True)

    print(f"benchmarks: {args.reps} repetitions each, median quoted", file=sys.stderr, flush=True)

    # Throughput, the tool, socat and the plain loop interleaved so that drift of the machine hits them alike.
    groups = set(filter(None, args.only.split(",")))
    baseline = os.path.join(args.baseline, "bench", "bench-window") if args.baseline else None

    def wanted(group):
        return not groups or group in groups

    # The files only for the groups that send them: writing 256 MiB of random bytes right before the start-up
    # runs would measure the machine writing them back.
    if wanted("throughput") or wanted("gap") or wanted("sha256"):
        fw = make_file(os.path.join(work, "firmware-256MiB.bin"), 256 * MiB)
    if wanted("memory"):
        small = make_file(os.path.join(work, "firmware-16MiB.bin"), 16 * MiB)
        sparse = make_file(os.path.join(work, "firmware-1GiB-sparse.bin"), 1024 * MiB, sparse=True)

    for clients in ((1, 4) if wanted("throughput") else ()):
        tool, ref, plain, polled, base = [], [], [], [], []
        for _ in range(args.reps):
            if baseline:
                base.append(b.tool_transfer(fw, clients, window=baseline)["mbps"])
            tool.append(b.tool_transfer(fw, clients)["mbps"])
            ref.append(b.socat_transfer(fw, clients))
            plain.append(b.plain_transfer(fw, clients))
            polled.append(b.plain_transfer(fw, clients, poll=True))
        t, r, p = statistics.median(tool), statistics.median(ref), statistics.median(plain)
        what = "1 client" if clients == 1 else "4 clients, aggregate"
        refname = "socat -b4096, 1 client" if clients == 1 else "4 socat -b4096 at once, aggregate"
        spread = spread_note([x / y for x, y in zip(tool, ref)])
        row(f"firmware throughput, 256 MiB, {what}", t, "MB/s", refname, r, t / r, ">= 0.9", t / r >= 0.9, spread)
        plainname = "4096-byte read + send, nothing else" + (", 1 client" if clients == 1 else ", 4 clients")
        spread = spread_note([x / y for x, y in zip(tool, plain)])
        row(f"firmware throughput, 256 MiB, {what}", t, "MB/s", plainname, p, t / p, ">= 0.8", t / p >= 0.8, spread)
        # What one poll() of the sockets per chunk (the least an event pass costs) leaves of the plain loop.
        pp = statistics.median(polled)
        spread = spread_note([x / y for x, y in zip(polled, plain)])
        row(f"4096-byte read + poll + send, {what}", pp, "MB/s", plainname, p, pp / p, "(for comparison)", True, spread)
        if baseline:
            bt = statistics.median(base)
            spread = spread_note([x / y for x, y in zip(base, plain)])
            row(f"baseline build: firmware throughput, 256 MiB, {what}", bt, "MB/s", plainname, p, bt / p, ">= 0.8",
                bt / p >= 0.8, spread)

    # Memory: peak RSS does not grow with the file.
    if wanted("memory"):
        memory_row(b, args, small, sparse, row)

    # Batch setting: 500 pairs against a PCS that answers at once.
    if args.skip_batch or not wanted("batch"):
        print("  batch setting: left out", file=sys.stderr)
    else:
        batch_row(b, args, row)

    if wanted("startup"):
        startup_rows(b, args, row, baseline)
    if wanted("gap"):
        gap_row(b, fw, row, baseline)
    if wanted("sha256"):
        sha256_row(b, fw, row)
    if wanted("flood"):
        flood_rows(b, args, row, baseline)
    if wanted("fleet"):
        fleet_rows(b, args, work, row)
    if wanted("fleet") or wanted("rollout"):
        fleet_rollout_rows(b, args, work, row)

    print_table(rows, args)


def memory_row(b, args, small, sparse, row):
    """Memory: peak RSS does not grow with the file."""
    small_rss = statistics.median(b.tool_transfer(small, 1)["peak_rss_kib"] / 1024 for _ in range(args.reps))
    big_rss = statistics.median(b.tool_transfer(sparse, 1)["peak_rss_kib"] / 1024 for _ in range(args.reps))
    row("peak RSS, 1 GiB file (sparse)", big_rss, "MiB", "peak RSS, 16 MiB file", small_rss, big_rss / small_rss,
        "within 5 MiB", big_rss - small_rss <= 5.0, f"difference {big_rss - small_rss:.2f} MiB")


def batch_row(b, args, row):
    """Batch setting: 500 pairs against a PCS that answers at once."""
    runs = [run_json([b.prog("bench-window"), "batch", "500"], b.env) for _ in range(args.batch_reps)]
    for r in runs:
        if "complete" not in r["box"].lower() and "success" not in r["box"].lower():
            print(f"  batch box: {r['box']}", file=sys.stderr)
    seconds = statistics.median(r["seconds"] for r in runs)
    overhead = statistics.median(r["overhead_ms_per_pair"] for r in runs)
    overshoot = statistics.median(r["sleep_overshoot_ms"] for r in runs)
    row("batch setting, 500 pairs", seconds, "s", "floor 500 x 100 ms", 50.0, seconds / 50.0,
        "<= 0.5 ms per pair over the pause", overhead <= 0.5,
        f"overhead {overhead:.3f} ms per pair; a bare 100 ms sleep overshoots by {overshoot:.3f} ms here")


def startup_rows(b, args, row, baseline):
    """Start-up to first paint and peak RSS, against a minimal Qt dialog. The runs are interleaved, so that
    drift of the machine's load hits them alike."""
    tool_start, floor_start, font_start, base_start = [], [], [], []
    for _ in range(max(args.reps, 5)):
        if baseline:
            base_start.append(b.startup([baseline, "startup"]))
        tool_start.append(b.startup([b.prog("bench-window"), "startup"]))
        floor_start.append(b.startup([b.prog("bench-floor")]))
        font_start.append(b.startup([b.prog("bench-floor-font")]))
    t_ms, f_ms = statistics.median(x[0] for x in tool_start), statistics.median(x[0] for x in floor_start)
    t_rss, f_rss = statistics.median(x[1] for x in tool_start), statistics.median(x[1] for x in floor_start)
    spread = spread_note([x[0] / y[0] for x, y in zip(tool_start, floor_start)])
    row("start-up to first paint", t_ms, "ms", "minimal Qt dialog", f_ms, t_ms / f_ms, "<= 1.1", t_ms / f_ms <= 1.1,
        spread)
    # The same minimal dialog in the window's font: what the font itself costs, and what the window adds beyond it.
    ff_ms = statistics.median(x[0] for x in font_start)
    spread = spread_note([x[0] / y[0] for x, y in zip(font_start, floor_start)])
    row("start-up, minimal dialog in the window's font", ff_ms, "ms", "minimal Qt dialog", f_ms, ff_ms / f_ms,
        "(for comparison)", True, spread)
    spread = spread_note([x[0] / y[0] for x, y in zip(tool_start, font_start)])
    row("start-up to first paint, beyond the font", t_ms, "ms", "minimal Qt dialog in the window's font", ff_ms,
        t_ms / ff_ms, "(for comparison)", True, spread)
    row("start-up peak RSS", t_rss, "MiB", "minimal Qt dialog", f_rss, t_rss / f_rss, "<= 1.5", t_rss / f_rss <= 1.5)
    if baseline:
        b_ms = statistics.median(x[0] for x in base_start)
        spread = spread_note([x[0] / y[0] for x, y in zip(base_start, floor_start)])
        row("baseline build: start-up to first paint", b_ms, "ms", "minimal Qt dialog", f_ms, b_ms / f_ms, "<= 1.1",
            b_ms / f_ms <= 1.1, spread)


def gap_row(b, fw, row, baseline):
    """Responsiveness: the longest event-loop gap while a slow panel takes 256 MiB
    (64 KiB reads with a 1 ms pause after each, about 60 MB/s at most), and how long the handler
    holds on after the last byte reached a fast panel (the acknowledgement, the digest of what
    went out). Tool and baseline interleaved."""
    gaps, base_gaps, holds, base_holds = [], [], [], []
    for _ in range(b.reps):
        if baseline:
            base_gaps.append(b.tool_transfer(fw, 1, 65536, 1000, window=baseline)["max_gap_ms"])
            base_holds.append(b.tool_transfer(fw, 1, window=baseline).get("hold_ms", float("nan")))
        gaps.append(b.tool_transfer(fw, 1, 65536, 1000)["max_gap_ms"])
        holds.append(b.tool_transfer(fw, 1)["hold_ms"])
    gap = statistics.median(gaps)
    runs = ", ".join(f"{g:.1f}" for g in gaps)
    row("longest event-loop gap, 256 MiB to a slow panel", gap, "ms", "goal", 20.0, gap / 20.0, "<= 20 ms",
        gap <= 20.0, f"runs {runs} ms")
    hold = statistics.median(holds)
    runs = ", ".join(f"{h:.1f}" for h in holds)
    row("hold after the last byte reached the panel, 256 MiB, 1 fast panel", hold, "ms", "goal", 20.0, hold / 20.0,
        "<= 20 ms", hold <= 20.0, f"runs {runs} ms")
    if baseline:
        bgap = statistics.median(base_gaps)
        runs = ", ".join(f"{g:.1f}" for g in base_gaps)
        row("baseline build: longest event-loop gap, 256 MiB to a slow panel", bgap, "ms", "goal", 20.0, bgap / 20.0,
            "<= 20 ms", bgap <= 20.0, f"runs {runs} ms")
        known = [h for h in base_holds if h == h]
        if known:
            bhold = statistics.median(known)
            runs = ", ".join(f"{h:.1f}" for h in known)
            row("baseline build: hold after the last byte reached the panel, 256 MiB, 1 fast panel", bhold, "ms",
                "goal", 20.0, bhold / 20.0, "<= 20 ms", bhold <= 20.0, f"runs {runs} ms")


def sha256_row(b, fw, row):
    """The tool's SHA-256 (FileSha256, through the one digest of the program) against sha256sum on
    the same file, interleaved; Qt's QCryptographicHash, which every digest used before, beside it."""
    tool, ref, qt = [], [], []
    expected = None
    for _ in range(max(b.reps, 5)):
        result = run_json([b.prog("bench-window"), "sha256", fw], b.env)
        if not result["agree"]:
            raise RuntimeError(f"the tool's SHA-256 and Qt's differ: {result}")
        tool.append(result["mbps"])
        qt.append(result["qt_mbps"])
        start = time.monotonic_ns()
        out = subprocess.run(["sha256sum", fw], check=True, capture_output=True, text=True).stdout
        ref.append(os.path.getsize(fw) / ((time.monotonic_ns() - start) / 1e9) / 1e6)
        expected = out.split()[0]
        if expected != result["sha256"]:
            raise RuntimeError(f"sha256sum gives {expected}, the tool {result['sha256']}")
    t, r, q = statistics.median(tool), statistics.median(ref), statistics.median(qt)
    row("SHA-256 of the 256 MiB image", t, "MB/s", "sha256sum, the same file", r, t / r, ">= 0.9", t / r >= 0.9,
        spread_note([x / y for x, y in zip(tool, ref)]) + "; the file in the page cache")
    row("SHA-256 of the 256 MiB image, Qt's QCryptographicHash (before)", q, "MB/s", "sha256sum, the same file", r,
        q / r, "(for comparison)", True, spread_note([x / y for x, y in zip(qt, ref)]))


def flood_rows(b, args, row, baseline):
    """Panel text flood: 1 MiB in 31-byte lines, into an empty list and into one that already holds
    100,000 lines (the tool's own, so that the panel's lines still count against their limit alone).
    The two cases are interleaved."""
    windows = [("", b.prog("bench-window"))] + ([("baseline build: ", baseline)] if baseline else [])
    runs = {(name, prefill): [] for name, _ in windows for prefill in (0, 100000)}
    for _ in range(args.reps):
        for (name, prefill), floods in runs.items():
            if floods and not floods[-1]["complete"]:
                continue  # cut off at 20 s: one slow run says enough
            window = dict(windows)[name]
            floods.append(run_json([window, "flood", str(1 * MiB), "31", str(prefill)], b.env))
    for (name, prefill), floods in runs.items():
        lps = statistics.median(f["lines_per_second"] for f in floods)
        fgap = statistics.median(f["max_gap_ms"] for f in floods)
        fsec = statistics.median(f["seconds_for_all"] for f in floods)
        cut = "" if all(f["complete"] for f in floods) else ", cut off at 20 s and the rest extrapolated"
        each = ", ".join(f"{f['seconds_for_all']:.2f}" for f in floods)
        what = "" if prefill == 0 else ", 100,000 lines already listed"
        row(f"{name}panel text flood, 1 MiB in 31-byte lines{what}", fsec, "s", "goal", 1.0, fsec / 1.0,
            "< 1 s of the tool's time", fsec < 1.0,
            f"{lps:.0f} lines/s, longest gap {fgap:.1f} ms, runs {each} s{cut}")


def wait_for_lines(streams, text, limit):
    """Waits until each of the text streams has printed a line containing `text`, or `limit` seconds."""
    import selectors
    selector = selectors.DefaultSelector()
    for stream in streams:
        selector.register(stream, selectors.EVENT_READ)
    left, seen, deadline = set(streams), {stream: "" for stream in streams}, time.monotonic() + limit
    while left and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.2):
            # Raw reads: a buffered readline could hold the line wanted where select no longer sees it.
            chunk = os.read(key.fileobj.fileno(), 65536).decode(errors="replace")
            seen[key.fileobj] += chunk
            if not chunk:
                selector.unregister(key.fileobj)
                left.discard(key.fileobj)
            elif text in seen[key.fileobj]:
                selector.unregister(key.fileobj)
                left.discard(key.fileobj)
    return not left


def fleet_update(b, work, path, units, slow=None, plain=False):
    """tarnel-cli update to `units` simulated PCS at once, each with one panel; returns per panel
    (bytes, seconds from its first to its last byte, slow) from the simulators' own summaries, and the
    CLI's peak RSS. With `slow`, the last panel reads that many bytes a second, and the CLI is stopped
    (Ctrl-C) once every other panel has the whole file, as an operator would rather than wait for it.
    With `plain`, the same simulators are fed by bench-plain-panels instead (a 4096-byte read + send loop
    per panel) and no RSS is measured."""
    env = dict(b.env, XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_STATE_HOME=os.path.join(work, "state"))
    sims = []
    for i in range(1, units + 1):
        address = f"127.0.70.{i}"
        extra = ["--slow-read", f"1:{slow}"] if slow and i == units else []
        sims.append(subprocess.Popen([b.tool("pcs-sim"), "--listen", f"{address}:502", "--panel-from", address,
                                      "--idle", "500"] + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True))
    fast = sims[:-1] if slow else sims
    time.sleep(0.5)  # the simulators listen
    try:
        if plain:
            feeder = subprocess.Popen([b.prog("bench-plain-panels"), path, "QTZ415263"] +
                                      [f"127.0.70.{i}" for i in range(1, units + 1)])
            if not wait_for_lines([sim.stderr for sim in fast], "MiB/s)", 600):
                raise RuntimeError("not every panel reported its transfer")
            if feeder.wait(timeout=60) != 0:
                raise RuntimeError(f"bench-plain-panels exited with {feeder.returncode}")
            rss_mib = None
        else:
            measured = os.path.join(work, "cli-run.json")
            with open(os.path.join(work, "cli-out.json"), "w+") as out:
                # Through bench-run, which passes the Ctrl-C on: the CLI's own peak RSS, not this driver's, which a
                # child forked from it would be charged with.
                cli = subprocess.Popen([b.prog("bench-run"), "--out", measured, b.tool("tarnel-cli"), "update", "--pcs",
                                        ",".join(f"127.0.70.{i}" for i in range(1, units + 1)), "--firmware", path,
                                        "--parallel", str(units), "--settle", "30", "--settle-no-restart", "--json"],
                                       env=env, stdout=out, stderr=subprocess.DEVNULL)
                # A panel reports its transfer once the sender has been idle for --idle.
                if not wait_for_lines([sim.stderr for sim in fast], "MiB/s)", 600):
                    raise RuntimeError("not every fast panel reported its transfer")
                if slow:
                    cli.send_signal(signal.SIGINT)
                cli.wait(timeout=600)
                with open(measured) as f:
                    run = json.load(f)
                if run["exit"] != (130 if slow else 0):
                    raise RuntimeError(f"tarnel-cli update exited with {run['exit']}")
                rss_mib = run["maxrss_kib"] / 1024
    finally:
        for sim in sims:
            sim.terminate()
    panels = []
    for i, sim in enumerate(sims, 1):
        summary = json.loads(sim.communicate(timeout=60)[0])
        for panel in summary["panels"]:
            for t in panel["transfers"]:
                panels.append((t["bytes"], t["seconds"], slow is not None and i == units))
    size = os.path.getsize(path)
    whole = [p for p in panels if not p[2]]
    if len(whole) != len(fast) or any(p[0] != size for p in whole):
        raise RuntimeError(f"not every fast panel received the whole file: {panels}")
    return whole, rss_mib


def fleet_rows(b, args, work, row):
    """Fleet updates: tarnel-cli update to 8 simulated PCS at once (--parallel 8), each panel reading as fast
    as it can, against the same 8 panels fed by a plain loop each (and, for comparison, 8 socat into plain
    sinks), interleaved; then 7 such panels beside one that reads 1 MiB/s."""
    fw = make_file(os.path.join(work, "firmware-32MiB.bin"), 32 * MiB)
    tool, ref, plain, fast_alone, fast_beside, rss_alone, rss_beside = [], [], [], [], [], [], []

    def aggregate(panels):
        # The panels start within a few milliseconds of each other: aggregate over the longest.
        return sum(p[0] for p in panels) / max(p[1] for p in panels) / 1e6

    for _ in range(args.reps):
        panels, rss = fleet_update(b, work, fw, 8)
        rss_alone.append(rss)
        tool.append(aggregate(panels))
        fast_alone.append(statistics.median(p[0] / p[1] / 1e6 for p in panels))
        # The same simulated panels (each hashes what it reads), fed by a plain loop each.
        plain.append(aggregate(fleet_update(b, work, fw, 8, plain=True)[0]))
        ref.append(b.socat_transfer(fw, 8))
        mixed, rss = fleet_update(b, work, fw, 8, slow=1 * MiB)
        rss_beside.append(rss)
        fast_beside.append(statistics.median(p[0] / p[1] / 1e6 for p in mixed))
    t, r, p = statistics.median(tool), statistics.median(ref), statistics.median(plain)
    row("tarnel-cli update, 32 MiB to 8 panels at once, aggregate", t, "MB/s",
        "the same 8 panels, each fed by a 4096-byte read + send loop", p, t / p, ">= 0.8", t / p >= 0.8,
        spread_note([x / y for x, y in zip(tool, plain)]) + "; each panel is a pcs-sim that hashes what it reads")
    row("tarnel-cli update, 32 MiB to 8 panels at once, aggregate", t, "MB/s", "8 socat -b4096 at once, aggregate",
        r, t / r, "(for comparison)", True,
        spread_note([x / y for x, y in zip(tool, ref)]) + "; socat feeds plain sinks, which hash nothing")
    fa, fb = statistics.median(fast_alone), statistics.median(fast_beside)
    row("tarnel-cli update, 7 fast panels beside 1 reading 1 MiB/s, each fast one", fb, "MB/s",
        "the same panels with no slow one", fa, fb / fa, ">= 0.9", fb / fa >= 0.9,
        spread_note([x / y for x, y in zip(fast_beside, fast_alone)]))
    # The fast panels are done long before the slow one: what lies between them must not be held in memory.
    ra, rb = statistics.median(rss_alone), statistics.median(rss_beside)
    row("tarnel-cli update peak RSS, 7 fast panels beside 1 slow, 32 MiB", rb, "MiB", "8 panels together", ra,
        rb / ra, "within 5 MiB", rb - ra <= 5.0, f"difference {rb - ra:.2f} MiB")


def start_simulators(b, work, units, tag):
    """`units` pcs-sim on 127.0.70.1 up, each with one panel that connects from its PCS's own address and
    hashes nothing; their output goes to files. Returns (processes, summary files) once all listen."""
    folder = os.path.join(work, f"sims-{tag}")
    os.makedirs(folder, exist_ok=True)
    sims, outs, logs = [], [], []
    for i in range(1, units + 1):
        address = f"127.0.70.{i}"
        out = open(os.path.join(folder, f"{i}.json"), "w+")
        log = open(os.path.join(folder, f"{i}.log"), "w+")
        sims.append(subprocess.Popen([b.tool("pcs-sim"), "--listen", f"{address}:502", "--panel-from", address,
                                      "--idle", "500"] + ([] if os.environ.get("BENCH_SIM_HASH") else ["--no-hash"]), stdout=out, stderr=log))
        outs.append(out)
        logs.append(log)
    deadline = time.monotonic() + 60
    for log in logs:
        while True:
            log.seek(0)
            if "listening on" in log.read():
                break
            if time.monotonic() > deadline:
                raise RuntimeError("a simulator did not start listening")
            time.sleep(0.02)
    return sims, outs, logs


def stop_simulators(sims, outs, logs, size):
    """Stops the simulators; raises unless each panel received the whole file and was ended cleanly."""
    # A panel may still be reading its last bytes when the feeder has ended: each is given time to see the end.
    deadline = time.monotonic() + 30
    for log in logs:
        while time.monotonic() < deadline:
            log.seek(0)
            if "panel 1: closed by the PC" in log.read():
                break
            time.sleep(0.01)
    for sim in sims:
        sim.terminate()
    for sim in sims:
        sim.wait(timeout=60)
    for i, out in enumerate(outs, 1):
        out.seek(0)
        summary = json.loads(out.read())
        panels = summary["panels"]
        if len(panels) != 1 or panels[0]["bytes"] != size or panels[0]["end"] != "closed by the PC":
            raise RuntimeError(f"unit {i}: not the whole file with a clean end: {panels}")
        out.close()
        logs[i - 1].close()


def fleet_rollout(b, work, path, units, plain=False):
    """One whole rollout to `units` pcs-sim (each with one panel, named with panel= in the PCS file), all
    at once: tarnel-cli update --parallel UNITS, or with `plain` bench-plain-rollout. Returns (wall time
    from the start of the feeder to its end in s, its CPU time in s, its peak RSS in MiB)."""
    size = os.path.getsize(path)
    sims, outs, logs = start_simulators(b, work, units, "plain" if plain else "tool")
    addresses = [f"127.0.70.{i}" for i in range(1, units + 1)]
    try:
        if plain:
            args = [b.prog("bench-plain-rollout"), path, "QTZ415263"] + addresses
            env = b.env
        else:
            site = os.path.join(work, "site.txt")
            with open(site, "w") as f:
                f.writelines(f"{a} panel={a}\n" for a in addresses)
            args = [b.tool("tarnel-cli"), "update", "--pcs-file", site, "--firmware", path, "--parallel", str(units),
                    "--settle", "30", "--settle-no-restart", "--quiet"]
            env = dict(b.env, XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_STATE_HOME=os.path.join(work, "state"))
        # bench-run measures the feeder from a small process of its own: a child forked from this driver
        # would be charged the driver's own peak RSS.
        out = subprocess.run([b.prog("bench-run")] + args, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, timeout=600)
        lines = [line for line in out.stderr.splitlines() if line.startswith("{")]
        measured = json.loads(lines[-1]) if lines else {"exit": -1}
        if measured["exit"] != 0:
            raise RuntimeError(f"{args[0]} exited with {measured['exit']}: {out.stderr[-800:]}")
    except BaseException:
        for sim in sims:
            sim.terminate()
        raise
    stop_simulators(sims, outs, logs, size)
    return measured["wall_s"], measured["cpu_s"], measured["maxrss_kib"] / 1024


FLEET_SIZES = (8, 32, 64, 128, 200)


def fleet_rollout_rows(b, args, work, row):
    """Whole rollouts of 8 to 200 units, 4 MiB each, every unit at once: tarnel-cli update against plain code
    doing the same logins, feed, acknowledgement wait and settle, interleaved size by size and run by run."""
    fw = make_file(os.path.join(work, "firmware-4MiB.bin"), 4 * MiB)
    runs = {n: {"tool": [], "plain": []} for n in FLEET_SIZES}
    for _ in range(args.reps):
        for n in FLEET_SIZES:
            runs[n]["tool"].append(fleet_rollout(b, work, fw, n))
            runs[n]["plain"].append(fleet_rollout(b, work, fw, n, plain=True))
            t, p = runs[n]["tool"][-1], runs[n]["plain"][-1]
            print(f"    {n} units: tool {t[0]:.2f} s ({t[1]:.2f} s CPU, {t[2]:.1f} MiB), plain {p[0]:.2f} s",
                  file=sys.stderr, flush=True)
    cpu_per_unit = {}
    for n in FLEET_SIZES:
        tool, plain = runs[n]["tool"], runs[n]["plain"]
        tw, pw = statistics.median(x[0] for x in tool), statistics.median(x[0] for x in plain)
        # The reference's time over the tool's: 1 is par, above 1 the tool is faster.
        speed = pw / tw
        spread = spread_note([y[0] / x[0] for x, y in zip(tool, plain)])
        row(f"tarnel-cli update, {n} units x 4 MiB at once, whole rollout", tw, "s",
            f"plain code, the same logins, feed, acknowledgement wait and settle, {n} units", pw, speed,
            ">= 0.9 (reference time / tool time)", speed >= 0.9, spread)
        cpu_per_unit[n] = statistics.median(x[1] for x in tool) / n
    base = cpu_per_unit[FLEET_SIZES[0]]
    for n in FLEET_SIZES[1:]:
        ratio = cpu_per_unit[n] / base
        row(f"tarnel-cli update CPU per unit, {n} units", cpu_per_unit[n] * 1000, "ms", "the same at 8 units",
            base * 1000, ratio, "<= 1.5 (flat)", ratio <= 1.5)
    rss = {n: statistics.median(x[2] for x in runs[n]["tool"]) for n in FLEET_SIZES}
    big = FLEET_SIZES[-1]
    per_panel = (rss[big] - rss[FLEET_SIZES[0]]) / (big - FLEET_SIZES[0])
    row(f"tarnel-cli update peak RSS, {big} units at once", rss[big], "MiB", f"{FLEET_SIZES[0]} units at once",
        rss[FLEET_SIZES[0]], rss[big] / rss[FLEET_SIZES[0]], "<= 0.5 MiB more per panel fed at once",
        per_panel <= 0.5, f"{per_panel * 1024:.0f} KiB more per panel; " +
        ", ".join(f"{n}: {rss[n]:.1f} MiB" for n in FLEET_SIZES))


def print_table(rows, args):
    header = ("figure", "value", "reference", "ratio", "goal", "met")
    table = [header] + [(r["figure"], f"{r['value']:.2f} {r['unit']}",
                         f"{r['reference']}: {r['reference_value']:.2f}", f"{r['ratio']:.3f}", r["goal"],
                         ("yes" if r["met"] else "NO") + (f" ({r['note']})" if r["note"] else "")) for r in rows]
    widths = [max(len(str(line[i])) for line in table) for i in range(len(header))]
    for i, line in enumerate(table):
        print("  ".join(str(cell).ljust(widths[j]) for j, cell in enumerate(line)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    with open(args.json, "w") as f:
        json.dump({"reps": args.reps, "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "rows": rows}, f,
                  indent=2, ensure_ascii=False)
    print(f"\nJSON: {args.json}")


if __name__ == "__main__":
    main()

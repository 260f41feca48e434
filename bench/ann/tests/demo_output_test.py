#!/usr/bin/python3
"""What `make demo` shows, over the stand-in library (ANN_BENCH names
ann_bench_fake): a later run takes the first run's exact baseline instead of
measuring it, the combined table keeps every label whole, fills "x exact" on
every row and explains every column, and a one-type demo writes files of its
own beside, not over, the all-types ones.

    ANN_BENCH=build/release/bench/ann/ann_bench_fake bench/ann/tests/demo_output_test.py
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FAILURES = []


def check(ok, what, detail=""):
    if not ok:
        FAILURES.append(what + (f"\n{detail}" if detail else ""))


def bench(work, *args):
    cmd = [os.environ["ANN_BENCH"], "--dataset", "synthetic", "--nb", "2000", "--nq", "200", "--dim", "16",
           "--clusters", "16", "--seed", "3", "--k", "10", "--threads", "2", "--widths", "1,4",
           "--time-budget", "0.2", "--cache-dir", os.path.join(work, "cache"), "--summary", *args]
    return subprocess.run(cmd, capture_output=True, text=True)


def baseline_is_carried(work):
    first = os.path.join(work, "first.json")
    second = os.path.join(work, "second.json")
    a = bench(work, "--opt", "index.type=ivf_flat", "--json", first)
    check(a.returncode == 0, "the first run failed", a.stderr)
    b = bench(work, "--opt", "index.type=ivf_rq", "--opt", "rq.bits=8", "--opt", "ivf.coarse-assignment=exact",
              "--baseline-from", first, "--json", second)
    check(b.returncode == 0, "the run with --baseline-from failed", b.stderr)
    if a.returncode or b.returncode:
        return None
    one, two = json.load(open(first)), json.load(open(second))
    exact = lambda run: [r for r in run["rows"] if r["index"] == "exact"]
    check(exact(one) and exact(two) == exact(one), "the second run's exact rows are not the first run's",
          f"{exact(one)}\n{exact(two)}")
    check(one["baseline_from"] == "" and two["baseline_from"] == first, "baseline_from does not name the source")
    # The second run's own table: the exact row, and a speed-up on every width.
    rows = [l for l in b.stdout.splitlines() if l.startswith(("exact ", "nprobe="))]
    check(len(rows) == 3 and all(not l.rstrip().endswith(" -") for l in rows),
          "the second run's summary lacks the exact row or an x exact figure", b.stdout)
    check("Exact figures measured once, by the run that wrote " + first in b.stdout, "the summary does not say where exact came from",
          b.stdout)
    check("removed when this run ends" in b.stdout, "the progress line does not say the index file is temporary",
          b.stdout)
    # Another top_k, or a thread count the first run did not measure: refused.
    for extra, said in ((["--k", "20"], "measured on"), (["--threads", "3"], "no exact baseline at 3 threads")):
        c = bench(work, "--opt", "index.type=ivf_flat", "--baseline-from", first, *extra)
        check(c.returncode != 0 and said in c.stderr, f"--baseline-from with {extra} was not refused as expected",
              c.stdout + c.stderr)
    return [first, second]


def table_explains_itself(runs):
    out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "plot_ann.py"), "--table", *runs],
                         capture_output=True, text=True)
    check(out.returncode == 0, "plot_ann.py --table failed", out.stderr)
    text = out.stdout
    lines = text.splitlines()
    labels = [json.load(open(p))["label"] for p in runs]
    check(len(labels[1]) > 28, "the test needs a label longer than 28 characters", labels[1])
    body = [l for l in lines if l.startswith(tuple(labels))]
    check(body and all(any(l.startswith(lab + " ") for lab in labels) for l in body), "a label is cut", text)
    check(len([l for l in body if l.startswith(labels[1] + " ")]) == 2, "the second run's rows are missing", text)
    head = next((l for l in lines if l.startswith("index ")), "")
    columns = ["index", "mode", "inj us", "width", "R@10", "QPS single", "QPS batch", "x exact", "reads/q", "KiB/q",
               "p50 us", "p99 us"]
    at = 0
    for c in columns:
        found = head.find(c, at)
        check(found >= 0, f"column {c} is not in the header", head)
        at = max(at, found)
    # x exact is the fifth cell from the right end of each row (a label may
    # hold spaces, the figures do not).
    for l in body:
        cell = l.split()[-5]
        check(cell.replace(".", "").isdigit(), f"no x exact figure on: {l}")
    legend = {l.split("  ")[1] if l.startswith("  ") and not l.startswith("   ") else None for l in lines}
    for name in ["index", "mode", "inj us", "width", "R@10", "QPS single", "QPS batch", "x exact", "reads/q", "KiB/q",
                 "p50/p99 us"]:
        check(name in legend, f"no legend line for {name}", text)
    check("Read latency hint, file mode: 100 us" in text and "is no delay" in text,
          "the legend does not tell the hint from a delay", text)


def single_type_files_apart():
    out = subprocess.run(["make", "-n", "-C", ROOT, "demo", "BUILD=b", "DEMO_TYPE=ivf_rq", "DEMO_OPTS=--opt rq.bits=8"],
                         capture_output=True, text=True)
    check(out.returncode == 0, "make -n demo failed", out.stderr)
    check("b/demo/ivf_rq/fashion-mnist-ivf_rq.json" in out.stdout and "b/demo/ivf_rq/fashion-mnist-ivf_rq.png" in
          out.stdout, "a one-type demo does not write to a folder of its own", out.stdout)
    check("b/demo/fashion-mnist-" not in out.stdout, "a one-type demo writes beside the all-types files", out.stdout)
    every = subprocess.run(["make", "-n", "-C", ROOT, "demo", "BUILD=b"], capture_output=True, text=True)
    check("--baseline-from b/demo/fashion-mnist-$t.json" in every.stdout and "b/demo/fashion-mnist-all.png" in
          every.stdout, "the all-types demo does not share its first baseline or draw its plot", every.stdout)


def main():
    with tempfile.TemporaryDirectory() as work:
        runs = baseline_is_carried(work)
        if runs:
            table_explains_itself(runs)
    single_type_files_apart()
    for f in FAILURES:
        print("FAILED: " + f)
    print(f"demo output: {0 if FAILURES else 1} passed, {1 if FAILURES else 0} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

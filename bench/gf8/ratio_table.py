#!/usr/bin/env python3
"""Prints the GF(2^8) benchmark as GB/s with the ratio ours / ISA-L.

Usage: bench_gf8 --benchmark_format=json --benchmark_repetitions=N > run.json
       bench/gf8/ratio_table.py run.json [more.json ...]
The best (highest) throughput of every name over all files and repetitions
is taken, so that a moment of load on a shared machine does not count.
Each of our rows is compared with the best ISA-L row of the same operation
and size.
"""
import json
import sys
from collections import defaultdict

best = {}
for path in sys.argv[1:]:
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type") == "aggregate" or "bytes_per_second" not in b:
                continue
            name = b["run_name"] if "run_name" in b else b["name"]
            best[name] = max(best.get(name, 0.0), b["bytes_per_second"] / 1e9)

groups = defaultdict(dict)
for name, gbps in best.items():
    op, size, who = name.split("/", 2)
    groups[(op, size)][who] = gbps

print(f"| operation | size | implementation | GB/s | ours / ISA-L best |")
print(f"|---|---|---|---|---|")
for (op, size), rows in sorted(groups.items(), key=lambda kv: (kv[0][0], len(kv[0][1]), kv[0][1])):
    peer = max((v for k, v in rows.items() if k.startswith("isal:")), default=None)
    for who, gbps in sorted(rows.items(), key=lambda kv: (not kv[0].startswith("ours"), -kv[1])):
        ratio = f"{gbps / peer:.2f}" if peer and who.startswith("ours") else ""
        print(f"| {op} | {size} | {who} | {gbps:.1f} | {ratio} |")

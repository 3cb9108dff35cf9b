#!/usr/bin/env python3
"""Medians of a text benchmark run and their ratios against the peers measured beside them.

Usage: corvane_text_bench --benchmark_repetitions=5 --benchmark_out=run.json \
           --benchmark_out_format=json
       python3 bench/text_ratios.py run.json
A ratio above 1 means corvane's function took less time than the peer.
"""
import json
import sys

PEERS = {
    "BM_ReplaceAll": ["BM_MemmemReplace", "BM_FindReplace"],
    "BM_ConvertToUTF8Validate": ["BM_ByteWiseValidate"],
    "BM_ToString": ["BM_ToChars", "BM_Snprintf"],
}


def medians(path):
    with open(path) as f:
        run = json.load(f)
    out = {}
    for b in run["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name, _, args = b["run_name"].partition("/")
        out[(name, args)] = (b["real_time"], b["time_unit"], b.get("bytes_per_second"),
                             b.get("items_per_second"))
    return out


def main():
    m = medians(sys.argv[1])
    for ours, peers in PEERS.items():
        for (name, args), (t, unit, bps, ips) in sorted(m.items()):
            if name != ours:
                continue
            rate = f"{bps / 1e9:.2f} GB/s" if bps else f"{ips / 1e6:.1f} M/s" if ips else ""
            cells = [f"{ours}/{args}: {t:.0f} {unit} ({rate})"]
            for peer in peers:
                p = m.get((peer, args))
                if p:
                    cells.append(f"{peer} {p[0]:.0f} {p[1]} x{p[0] / t:.2f}")
            print(" | ".join(cells))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The call-graph check against archives built to show what it must find.

Arguments: the archive whose two modules call each other (a cycle inside
its folder), then the archive whose modules call down only. The check reads
them with the real nm, as it reads the library.
"""
import sys

import call_graph


def expect(cond, what, failures):
    print(("ok: " if cond else "FAILED: ") + what)
    if not cond:
        failures.append(what)


def main(argv):
    cycle_archive, chain_archive = argv
    failures = []

    # nm -P pads a symbol without value and size (every undefined one).
    cases = [
        ("_Z17fixture_cycle_twoi U         ", ("_Z17fixture_cycle_twoi", "U")),
        ("_Z17fixture_cycle_twoi U", ("_Z17fixture_cycle_twoi", "U")),
        ("_Z17fixture_cycle_onei T 0 2e", ("_Z17fixture_cycle_onei", "T")),
        ("_Z1fv T 10 e", ("_Z1fv", "T")),  # a size that reads as a type letter
        ("fixture_cycle_two(int) U         ", ("fixture_cycle_two(int)", "U")),
    ]
    for line, want in cases:
        got = call_graph._name_kind(line)
        expect(got == want, f"{line!r} reads as {want}, got {got}", failures)

    graph, _, problems = call_graph.check([f"fixture/cycle={cycle_archive}"])
    expect(graph.get("fixture/cycle/cycle_one") == {"fixture/cycle/cycle_two"},
           "the call of one module into the other is an edge", failures)
    text = "\n".join(problems)
    expect("module call (inside fixture/cycle) cycle: fixture/cycle/cycle_one, fixture/cycle/cycle_two" in text,
           "the cycle inside the folder is a problem", failures)

    graph, folders, problems = call_graph.check([f"fixture/chain={chain_archive}"])
    expect(graph.get("fixture/chain/chain_top") == {"fixture/chain/chain_low"}, "the chain's call is an edge",
           failures)
    expect(problems == [], f"a chain is no problem, got {problems}", failures)

    # The same archives as two folders: the chain stays clean beside a
    # folder with a cycle.
    _, _, problems = call_graph.check([f"a={cycle_archive}", f"b={chain_archive}"])
    expect(len(problems) == 1 and "inside a)" in problems[0], f"only folder a has a cycle, got {problems}",
           failures)

    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

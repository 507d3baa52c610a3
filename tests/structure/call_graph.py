#!/usr/bin/env python3
"""Fails when the built libraries call across the layering.

Arguments are FOLDER=ARCHIVE pairs (hcapi/core=.../libzw_hcapi_core.a). Each
object of an archive is a module, named by its folder and its source file
without the extension. Every undefined symbol of an object is matched to the
object that gives its strong definition; that makes one call edge. Inline
and template code (weak symbols) is compiled into each caller and makes no
edge. The modules of each folder, the modules of all folders together, and
the folders must each form an acyclic graph, except the module cycles listed
below, each closed by a callback that the machines hand each other by
design; a listed cycle that no longer exists must leave the list, so that it
only shrinks. The public names of the library must stay defined.

A reader that lost the symbols would find no edge and pass anything: a
graph of several modules without a single call between them fails.
"""
import os
import re
import subprocess
import sys

from include_graph import cycles, describe, folder_graph

# Cycles that may remain, with the reason each is still there.
ALLOWED_MODULE_CYCLES = [
]

# Names the rest of the system and the facilities' users call; a recut must
# keep every one of them defined by the library.
PUBLIC_NAMES = [
    "zwnet_init", "zwnet_exit", "zwnet_get_node", "zwnet_add", "zwnet_abort",
    "zwnet_ni_file_load", "zwnet_ni_file_save", "zwnet_data_file_name",
    "zwnet_data_file_save", "zwnet_data_file_load", "zwnet_crc16", "zwnet_file_crc16_chk",
    "zwnet_dsk_to_txt", "zwnet_dsk_txt_valid", "zwnet_dsk_from_txt", "zwnet_s2_tx_key_get",
    "zwpoll_init", "zwspoll_init", "zwspv_init", "zwdpoll_init", "zwevtgen_init",
    "zwnspoll_init", "zwnwsave_init", "zwwupoll_init",
    "zwpoll_add", "zwpoll_tx_note", "zwpoll_rpt_chk", "zwpoll_node_rm", "zwpoll_q_rm",
    "zwpoll_q_rm_key", "zwspoll_add", "zwspoll_rpt_chk", "zwspoll_cb_post", "zwspoll_node_rm",
    "zwspv_cmd_snd", "zwspv_rpt_rcv", "zwspv_cb_post", "zwspv_node_cancel",
    "zwdpoll_node_add", "zwdpoll_node_add_all", "zwdpoll_node_rm", "zwdpoll_wkup",
    "zwwupoll_node_add", "zwwupoll_node_add_all", "zwwupoll_node_rm", "zwwupoll_tx_sts_cb",
    "zwnspoll_node_add", "zwnspoll_node_add_all", "zwnspoll_node_rm", "zwnspoll_wkup_notif",
    "zwevtgen_evt_add", "zwevtgen_evt_post", "zwevtgen_node_rm", "zwnwsave_dirty_set",
    "zwdevcfg_load", "zwdevcfg_find", "zwdevcfg_free", "zwdevcfg_ep_if_get",
    "zwif_exec", "zwif_exec_supv", "zwif_post_set_poll",
]

STRONG = set("TDBRGSCu")


_HEX = re.compile(r"[0-9a-fA-F]+")


def archive_symbols(folder, archive):
    """{module: (defined, undefined)} of mangled names, and demangled names."""
    modules, public = {}, set()
    for demangle in (False, True):
        args = ["nm", "-A", "-P"] + (["-C"] if demangle else []) + [archive]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            where, _, rest = line.partition(": ")
            if "[" not in where or not rest:
                continue
            member = where[where.index("[") + 1:where.rindex("]")]
            name, kind = _name_kind(rest)
            if demangle:
                if kind in STRONG:
                    public.add(name.split("(")[0])
                continue
            module = folder + "/" + member.split(".")[0]
            defined, undefined = modules.setdefault(module, (set(), set()))
            if kind == "U":
                undefined.add(name)
            elif kind in STRONG:
                defined.add(name)
    return modules, public


def _name_kind(rest):
    # "name type [value [size]]"; a demangled name may hold spaces, and a size
    # such as "e" looks like a type letter: the type is the single letter
    # that only hex fields follow, nearest the name. nm pads a line without
    # value and size (every undefined symbol) with blanks.
    fields = rest.rstrip().split(" ")
    for i in range(max(1, len(fields) - 3), len(fields)):
        tail = [f for f in fields[i + 1:] if f]
        if len(fields[i]) == 1 and fields[i].isalpha() and all(_HEX.fullmatch(f) for f in tail):
            return " ".join(fields[:i]), fields[i]
    return rest, "?"


def call_graph(modules):
    owner = {}
    for module, (defined, _) in modules.items():
        for name in defined:
            owner[name] = module
    graph = {module: set() for module in modules}
    for module, (_, undefined) in modules.items():
        for name in undefined:
            target = owner.get(name)
            if target and target != module:
                graph[module].add(target)
    return graph


def folder_cycles(graph):
    """Cycles between the modules of one folder, folder by folder."""
    found = []
    for folder in sorted({os.path.dirname(m) for m in graph}):
        inside = {m: {t for t in targets if os.path.dirname(t) == folder}
                  for m, targets in graph.items() if os.path.dirname(m) == folder}
        found += [(folder, component) for component in cycles(inside)]
    return found


def check(pairs, public_names=()):
    """The problems of the archives named by FOLDER=ARCHIVE `pairs`."""
    modules, public = {}, set()
    for pair in pairs:
        folder, _, archive = pair.partition("=")
        found, names = archive_symbols(folder, archive)
        modules.update(found)
        public |= names
    graph = call_graph(modules)
    folders = folder_graph(graph)
    problems = []
    if len(graph) > 1 and not any(graph.values()):
        problems.append(f"no call between the {len(graph)} modules: the symbols were not read")
    allowed = {frozenset(members): reason for members, reason in ALLOWED_MODULE_CYCLES}
    seen = set()
    for folder, component in folder_cycles(graph):
        if frozenset(component) not in allowed:
            problems.append(describe(f"module call (inside {folder})", component, graph))
    for component in cycles(graph):
        key = frozenset(component)
        if key in allowed:
            seen.add(key)
            print(f"allowed ({allowed[key]}): " + ", ".join(component))
        elif len({os.path.dirname(m) for m in component}) > 1:
            problems.append(describe("module call", component, graph))
    for key in allowed:
        if key not in seen:
            problems.append("allowed cycle gone, drop it from the list: " + ", ".join(sorted(key)))
    problems += [describe("folder call", c, folders) for c in cycles(folders)]
    problems += [f"public name not defined: {name}" for name in public_names if name not in public]
    return graph, folders, problems


def main(argv):
    graph, folders, problems = check(argv, PUBLIC_NAMES)
    for problem in problems:
        print(problem)
    print(f"{len(graph)} modules, {len(folders)} folders, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

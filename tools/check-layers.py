#!/usr/bin/python3
"""Holds host/ to its layers: every source lies in one of the folders of the README's table
"host/ in layers", and includes only from its own folder and the folders above it in that table
(the layers below its own), each by its path from host/ ("emulation/emulated_host.h"); and no
includes go round in a loop, a file's .h and .cpp counting as one. Says each file and include
that breaks this, and fails.

usage: check-layers.py [ROOT]   (the project's root; this file's by default)"""
import os
import re
import sys

HEADING = "### host/ in layers"
ROW = re.compile(r"^\|\s*`host/([a-z_]+)/`\s*\|.*\|\s*(.*?)\s*\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".cpp")


def layers_of(readme):
    """The layers as the README's table gives them, lowest first, and what is wrong with it."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if HEADING not in lines:
        return [], ["README.md: no section \"%s\" to take the layers from" % HEADING]
    layers, problems = [], []
    for line in lines[lines.index(HEADING) + 1:]:
        if line.startswith("#"):
            break
        row = ROW.match(line)
        if row is None:
            continue
        name, includes = row.group(1), row.group(2)
        said = re.findall(r"`([a-z_]+)/`", includes)
        if sorted(said) != sorted(layers):
            problems.append("README.md: host/%s/ is said to include from %s, but the layers below "
                            "it are %s" % (name, ", ".join(s + "/" for s in said) or "nothing",
                                           ", ".join(s + "/" for s in layers[::-1]) or "none"))
        layers.append(name)
    if not layers:
        problems.append("README.md: the section \"%s\" has no rows of host/ folders" % HEADING)
    return layers, problems


def loops(graph):
    """One loop of each group of units that reach each other, as a list of units."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for other in sorted(graph.get(unit, ())):
            if other not in index:
                visit(other)
                low[unit] = min(low[unit], low[other])
            elif other in on_stack:
                low[unit] = min(low[unit], index[other])
        if low[unit] == index[unit]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == unit:
                    break
            if len(group) > 1:
                found.append(path_round(graph, set(group), min(group)))

    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


def path_round(graph, group, start):
    """A shortest way from start back to start within group."""
    paths, seen = [[start]], {start}
    while paths:
        path = paths.pop(0)
        for other in sorted(graph.get(path[-1], ())):
            if other == start:
                return path + [start]
            if other in group and other not in seen:
                seen.add(other)
                paths.append(path + [other])
    return [start, start]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    host = os.path.join(root, "host")
    layers, problems = layers_of(os.path.join(root, "README.md"))
    rank = {name: n for n, name in enumerate(layers)}
    files = []
    for folder, _, names in os.walk(host):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), host).replace(os.sep, "/")
            if relative == "CMakeLists.txt":
                continue
            parts = relative.split("/")
            if len(parts) != 2 or parts[0] not in rank:
                problems.append("host/%s lies in no layer: each file of host/ goes in one of %s" %
                                (relative, ", ".join("host/%s/" % n for n in layers)))
            elif name.endswith(SOURCES):
                files.append(relative)
    headers = {}
    for relative in files:
        if relative.endswith(".h"):
            headers.setdefault(os.path.basename(relative), []).append(relative)
    graph = {}
    for relative in sorted(files):
        layer = relative.split("/")[0]
        unit = os.path.splitext(relative)[0]
        graph.setdefault(unit, set())
        with open(os.path.join(host, relative), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                found = INCLUDE.match(line)
                if found is None:
                    continue
                included = found.group(1)
                where = "host/%s:%d includes \"%s\"" % (relative, number, included)
                first = included.split("/")[0]
                if "/" not in included:
                    if included in headers:
                        problems.append("%s by its bare name: include it as \"%s\"" %
                                        (where, headers[included][0]))
                    continue
                if first not in rank:
                    continue
                if included not in files:
                    problems.append("%s, which is no file of host/" % where)
                    continue
                if rank[first] > rank[layer]:
                    problems.append("%s, from a layer above its own: %s/ may include only from %s"
                                    % (where, layer, ", ".join(
                                        n + "/" for n in layers[:rank[layer] + 1][::-1])))
                target = os.path.splitext(included)[0]
                if target != unit:
                    graph[unit].add(target)
    for loop in loops(graph):
        problems.append("a loop of includes: %s (a .h and its .cpp count as one)" %
                        " -> ".join("host/" + unit for unit in loop))
    for problem in problems:
        print("check-layers: " + problem)
    if problems:
        return 1
    print("check-layers: %d files of host/ in %d layers (%s), each including only from its own "
          "layer and those below, with no loop" % (len(files), len(layers), ", ".join(
              n + "/" for n in layers)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The include graph of the C++ code and the import graph of korvane_tools, checked for layers.

Every arrow of the graph is one file including or importing another (imports inside functions
count: they run too). The check fails, listing what it found, when

- the graph has a cycle (files or modules that depend on each other, directly or around), or
- an arrow points upward: from a lower layer of LAYERS to a higher one.

    python tools/layers.py          # the check; exit status 1 on a cycle or an upward arrow
    python tools/layers.py --dot    # the graph in Graphviz's dot language, layers as clusters

There are no exceptions: what two modules both need goes into a module below them both.
"""
from __future__ import annotations

import argparse
import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Lowest first. A node belongs to the first layer with a prefix of its name; an arrow may point to
# its own layer or to a lower one. C++ nodes are paths without their extension (a header and its
# source are one node); Python nodes are module names.
LAYERS: list[tuple[str, tuple[str, ...]]] = [
    ("records, resources, workers", ("korvane/records/", "korvane/api", "korvane/resources/", "korvane/workers/")),
    ("reader, detector", ("korvane/reader/", "korvane/detect/")),
    ("driver", ("korvane/driver/",)),
    ("module korvane", ("korvane/module/",)),
    ("engine: raw sources", ("engine/source",)),
    ("engine: frame stream", ("engine/stream",)),
    ("engine: recording", ("engine/recording",)),
    ("engine: background work, analysis", ("engine/job", "engine/analysis")),
    ("engine: module", ("engine/module",)),
    ("tavrel", ("tavrel/",)),
    ("tools: native engine", ("korvane_tools._engine",)),
    ("tools: library", ("korvane_tools.",)),
    ("tools: commands", ("korvane_tools.commands", "korvane_tools.__main__")),
]
# The more specific prefix wins where two layers could claim a node.
_PREFIXES = sorted(((prefix, level) for level, (_, prefixes) in enumerate(LAYERS) for prefix in prefixes),
                   key=lambda item: -len(item[0]))

CPP_FOLDERS = ("korvane", "engine", "tavrel")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(node: str) -> int | None:
    for prefix, level in _PREFIXES:
        if node.startswith(prefix) or node == prefix.rstrip("."):
            return level
    return None


def _cpp_node(path: str) -> str:
    return re.sub(r"\.(hpp|cpp|h)$", "", path)


def cpp_graph() -> dict[str, set[str]]:
    graph: dict[str, set[str]] = {}
    for folder in CPP_FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h"):
                continue
            node = _cpp_node(path.relative_to(ROOT).as_posix())
            targets = graph.setdefault(node, set())
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                target = _cpp_node(included)
                if target != node and (ROOT / included).exists():
                    targets.add(target)
    return graph


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def python_graph(package: str = "korvane_tools") -> dict[str, set[str]]:
    files = {_module_name(p): p for p in sorted((ROOT / package).rglob("*.py"))}
    known = set(files) | {f"{package}._engine"}
    graph: dict[str, set[str]] = {name: set() for name in known}
    for name, path in files.items():
        is_package = path.name == "__init__.py"
        base = name.split(".") if is_package else name.split(".")[:-1]
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            found: list[str] = []
            if isinstance(node, ast.Import):
                found = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    anchor = base[: len(base) - node.level + 1]
                    stem = ".".join(anchor + ([node.module] if node.module else []))
                else:
                    stem = node.module or ""
                found = [f"{stem}.{alias.name}" for alias in node.names] + [stem]
            for target in found:
                # The module itself, else the package that holds the imported name.
                while target and target not in known:
                    target = target.rpartition(".")[0]
                if target and target != name and target.startswith(package):
                    # A module's own package is not an arrow from it: Python runs the package's
                    # __init__ first whatever the module imports.
                    if not name.startswith(target + "."):
                        graph[name].add(target)
    return graph


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one node (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def upward_arrows(graph: dict[str, set[str]]) -> list[tuple[str, str]]:
    wrong = []
    for node, targets in sorted(graph.items()):
        for target in sorted(targets):
            source, dest = layer_of(node), layer_of(target)
            if source is not None and dest is not None and dest > source:
                wrong.append((node, target))
    return wrong


def dot(graph: dict[str, set[str]]) -> str:
    lines = ["digraph layers {", "  rankdir=BT; node [shape=box, fontsize=10];"]
    by_layer: dict[int | None, list[str]] = {}
    for node in graph:
        by_layer.setdefault(layer_of(node), []).append(node)
    for level, nodes in sorted(by_layer.items(), key=lambda item: -1 if item[0] is None else item[0]):
        title = LAYERS[level][0] if level is not None else "unlayered"
        lines.append(f'  subgraph "cluster_{level}" {{ label="{title}";')
        lines.extend(f'    "{n}";' for n in sorted(nodes))
        lines.append("  }")
    for node, targets in sorted(graph.items()):
        lines.extend(f'  "{node}" -> "{t}";' for t in sorted(targets))
    lines.append("}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dot", action="store_true", help="print the graph in dot")
    args = parser.parse_args(argv)
    graph = {**cpp_graph(), **python_graph()}
    if args.dot:
        print(dot(graph))
        return 0
    problems = [f"cycle: {' <-> '.join(c)}" for c in cycles(graph)]
    problems += [f"upward arrow: {a} ({LAYERS[layer_of(a)][0]}) -> {b} ({LAYERS[layer_of(b)][0]})"
                 for a, b in upward_arrows(graph)]
    for line in problems:
        print(f"layers: {line}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the modules' CMake dependencies say what their sources include.

A module is a folder whose CMakeLists.txt calls nimbar_module(<name> [DEPS ...] [TEST_DEPS ...]).
Its library sources are the .h/.cpp files of that folder and its sub-folders that are no module of
their own, leaving out tests/ and fuzz/; those two count as the module's test sources. For every
quoted include that lands in another module:

  - a library source may include only the modules named in DEPS. Dependencies are direct: a
    module that includes a header of another names it, even when a dependency already links it;
  - a test or fuzz source may include the modules of DEPS and TEST_DEPS;
  - every module named in DEPS (TEST_DEPS) is included by some library (test) source, so the
    declarations never outgrow the code;
  - the DEPS form no cycle;
  - the layers read one way: kit <- platform <- config <- storage <- daemon, and the programs
    (guest, gateway, helpers, imagebuilder) and the app stand beside each other on kit and
    platform.

Outside libraries (targets not named nimbar_*) are not checked. Prints one line per breach and
exits 1 when there is any. `--root DIR` checks another tree; `--self-test` seeds one breach of
each kind into a small tree and fails unless each is reported.
"""
import os
import re
import sys
import tempfile

SKIP = {"build", "tests", "fuzz", "testdata"}
TEST_DIRS = ("tests", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CALL = re.compile(r"nimbar_module\s*\(([^)]*)\)", re.S)
# Targets of ours that wrap an outside library (header-only Asio) rather than being a module.
WRAPPER = re.compile(r"add_library\s*\(\s*(nimbar_\w+)")

PROGRAMS = ("guest", "gateway", "helpers", "imagebuilder")
APPS = ("appcore", "designsystem", "app")
# Top-level folders a module of the key's folder may never include.
NEVER = {
    "kit": ("platform", "config", "storage", "daemon") + PROGRAMS + APPS,
    "platform": ("config", "storage", "daemon") + PROGRAMS + APPS,
    "config": ("storage", "daemon") + PROGRAMS + APPS,
    "storage": ("daemon",) + PROGRAMS + APPS,
    **{p: ("config", "storage", "daemon") + tuple(q for q in PROGRAMS if q != p) + APPS for p in PROGRAMS},
    **{a: ("storage", "daemon") + PROGRAMS for a in APPS},
}


def read_modules(root):
    """{folder: {"target": nimbar_x, "deps": set, "test_deps": set}} for every nimbar_module call."""
    modules, wrappers = {}, set()
    for d, subs, files in os.walk(root):
        subs[:] = sorted(s for s in subs if not s.startswith(".") and s not in SKIP)
        for f in files:
            if f.endswith(".cmake"):
                wrappers.update(WRAPPER.findall(open(os.path.join(d, f)).read()))
        if "CMakeLists.txt" not in files:
            continue
        text = re.sub(r"#[^\n]*", "", open(os.path.join(d, "CMakeLists.txt")).read())
        wrappers.update(WRAPPER.findall(text))
        for call in CALL.findall(text):
            words = call.split()
            if not words:
                continue
            folder = os.path.relpath(d, root)
            m = modules.setdefault(folder, {"target": "nimbar_" + words[0], "deps": set(), "test_deps": set()})
            bucket = None
            for w in words[1:]:
                if w in ("DEPS", "TEST_DEPS"):
                    bucket = "deps" if w == "DEPS" else "test_deps"
                elif bucket and w.startswith("nimbar_"):
                    m[bucket].add(w)  # a conditional second call (kit/log) adds to the same module
    for m in modules.values():
        m["deps"] -= wrappers
        m["test_deps"] -= wrappers
    return modules


def owner_of(path, folders):
    for f in folders:  # longest first
        if path == f or path.startswith(f + "/"):
            return f
    return None


def sources(root, folder, folders):
    """(path, is_test) for each source the module owns."""
    for d, subs, files in os.walk(os.path.join(root, folder)):
        rel = os.path.relpath(d, root)
        subs[:] = sorted(s for s in subs if not s.startswith(".") and s not in ("build", "testdata"))
        if owner_of(rel, folders) != folder:
            continue
        parts = os.path.relpath(d, os.path.join(root, folder)).split(os.sep)
        is_test = any(p in TEST_DIRS for p in parts)
        for f in sorted(files):
            if f.endswith((".h", ".hpp", ".cpp", ".cc")):
                yield os.path.join(rel, f), is_test


def find_cycles(graph):
    index, low, stack, on, comps, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1 or v in graph.get(v, ()):
                comps.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return comps


def check(root):
    modules = read_modules(root)
    folders = sorted(modules, key=len, reverse=True)
    by_target = {m["target"]: f for f, m in modules.items()}
    breaches = []

    for folder, m in sorted(modules.items()):
        for dep in sorted((m["deps"] | m["test_deps"]) - by_target.keys()):
            breaches.append(f"{folder}: depends on {dep}, which no module defines")
        deps = {by_target[t] for t in m["deps"] if t in by_target}
        test_deps = {by_target[t] for t in m["test_deps"] if t in by_target}
        used, used_by_tests = set(), set()
        for path, is_test in sources(root, folder, folders):
            for inc in INCLUDE.findall(open(os.path.join(root, path), errors="replace").read()):
                other = owner_of(inc, folders)
                if other is None or other == folder:
                    continue
                top, other_top = folder.split("/")[0], other.split("/")[0]
                if other_top in NEVER.get(top, ()):
                    breaches.append(f"{path}: includes {inc}: {top} may not depend on {other_top}")
                if is_test:
                    used_by_tests.add(other)
                    if other not in deps | test_deps:
                        breaches.append(f"{path}: includes {inc}, but {folder} names {other} in neither DEPS nor TEST_DEPS")
                else:
                    used.add(other)
                    if other not in deps:
                        breaches.append(f"{path}: includes {inc}, but {folder} does not name {other} in DEPS")
        for d in sorted(deps - used):
            breaches.append(f"{folder}: names {d} in DEPS, but no library source includes it")
        for d in sorted(test_deps - used_by_tests):
            breaches.append(f"{folder}: names {d} in TEST_DEPS, but no test includes it")

    graph = {f: {by_target[t] for t in m["deps"] if t in by_target} for f, m in modules.items()}
    for comp in find_cycles(graph):
        breaches.append("dependency cycle: " + " <-> ".join(comp))
    return modules, breaches


def self_test():
    """Seeds each kind of breach into a small tree and checks that it is reported."""
    def tree(files):
        d = tempfile.mkdtemp(prefix="module-deps-")
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(d, path)), exist_ok=True)
            open(os.path.join(d, path), "w").write(text)
        return d

    clean = {
        "kit/a/CMakeLists.txt": "nimbar_module(kit_a DEPS OpenSSL::Crypto)\n",
        "kit/a/a.h": "#include <vector>\n",
        "kit/b/CMakeLists.txt": "nimbar_module(kit_b DEPS nimbar_kit_a TEST_DEPS nimbar_kit_c)\n",
        "kit/b/b.h": '#include "kit/a/a.h"\n',
        "kit/b/tests/b_test.cpp": '#include "kit/b/b.h"\n#include "kit/c/c.h"\n',
        "kit/c/CMakeLists.txt": "nimbar_module(kit_c DEPS nimbar_kit_b)\n",
        "kit/c/c.cpp": '#include "kit/b/b.h"\n',
        "platform/p/CMakeLists.txt": "nimbar_module(platform_p DEPS nimbar_kit_a)\n",
        "platform/p/p.cpp": '#include "kit/a/a.h"\n',
    }
    cases = [
        ("a clean tree", {}, None),
        ("an include of an undeclared module", {"kit/a/a.cpp": '#include "kit/b/b.h"\n'},
         "kit/a/a.cpp: includes kit/b/b.h, but kit/a does not name kit/b in DEPS"),
        ("a test include beyond DEPS and TEST_DEPS", {"kit/c/tests/c_test.cpp": '#include "kit/a/a.h"\n'},
         "names kit/a in neither DEPS nor TEST_DEPS"),
        ("a declared dependency nothing includes", {"kit/c/c.cpp": "\n"},
         "kit/c: names kit/b in DEPS, but no library source includes it"),
        ("a cycle of declarations",
         {"kit/a/CMakeLists.txt": "nimbar_module(kit_a DEPS nimbar_kit_c)\n", "kit/a/a.cpp": '#include "kit/c/c.h"\n'},
         "dependency cycle: kit/a <-> kit/b <-> kit/c"),
        ("kit reaching up into platform",
         {"kit/a/CMakeLists.txt": "nimbar_module(kit_a DEPS nimbar_platform_p)\n", "kit/a/a.cpp": '#include "platform/p/p.h"\n'},
         "kit/a/a.cpp: includes platform/p/p.h: kit may not depend on platform"),
        ("a dependency on a target no module defines",
         {"kit/c/CMakeLists.txt": "nimbar_module(kit_c DEPS nimbar_kit_b nimbar_kit_z)\n"},
         "kit/c: depends on nimbar_kit_z, which no module defines"),
    ]
    failed = False
    for name, change, want in cases:
        _, breaches = check(tree({**clean, **change}))
        ok = not breaches if want is None else any(want in b for b in breaches)
        if not ok:
            failed = True
            print(f"self-test: {name}: expected {want or 'no breach'}, got {breaches}")
    if not failed:
        print(f"self-test: {len(cases)} cases reported as expected")
    return 1 if failed else 0


def main(argv):
    if "--self-test" in argv:
        return self_test()
    root = argv[argv.index("--root") + 1] if "--root" in argv else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    modules, breaches = check(root)
    for b in breaches:
        print(b)
    edges = sum(len(m["deps"]) for m in modules.values())
    print(f"{len(modules)} modules, {edges} declared dependencies, {len(breaches)} breaches")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""tools/check-layers.py fails on each way host/ can break its layers, naming the file, the line
and the include, and passes a tree that keeps them: small trees made here, each with one fault.

usage: layers_test.py CHECK_LAYERS"""
import os
import subprocess
import sys
import tempfile

CHECKER = sys.argv[1]

README = """# x

### host/ in layers

| folder | what it holds | includes from |
|---|---|---|
| `host/low/` | the lowest | nothing of host/ |
| `host/mid/` | the middle | `low/` |
| `host/top/` | the top | `mid/`, `low/` |

## Next
"""

# A tree that keeps its layers: each folder includes its own and those below, by path.
GOOD = {
    "host/CMakeLists.txt": "",
    "host/low/a.h": "#pragma once\n#include <vector>\n",
    "host/low/a.cpp": '#include "low/a.h"\n',
    "host/low/b.h": '#include "low/a.h"\n',
    "host/mid/c.h": '#include "low/b.h"\n#include "generated.h"\n',
    "host/mid/c.cpp": '#include "mid/c.h"\n#include "low/a.h"\n',
    "host/top/d.cpp": '#include "mid/c.h"\n#include "low/a.h"\n#include "top/e.h"\n',
    "host/top/e.h": "",
}

# name: (what changes in the good tree, a text the message must hold)
CASES = {
    "an include from the layer above": (
        {"host/mid/c.cpp": '#include "mid/c.h"\n#include "top/e.h"\n'},
        'host/mid/c.cpp:2 includes "top/e.h", from a layer above its own: mid/ may include only '
        "from mid/, low/"),
    "an include from two layers above": (
        {"host/low/a.cpp": '#include "low/a.h"\n\n#include "top/e.h"\n'},
        'host/low/a.cpp:3 includes "top/e.h", from a layer above its own'),
    "a header by its bare name": (
        {"host/top/d.cpp": '#include "c.h"\n'},
        'host/top/d.cpp:1 includes "c.h" by its bare name: include it as "mid/c.h"'),
    "an include of no file": (
        {"host/mid/c.cpp": '#include "low/gone.h"\n'},
        'host/mid/c.cpp:1 includes "low/gone.h", which is no file of host/'),
    "a file outside the layers": (
        {"host/stray.cpp": ""},
        "host/stray.cpp lies in no layer"),
    "a folder that is no layer": (
        {"host/other/f.cpp": ""},
        "host/other/f.cpp lies in no layer"),
    "a loop between two files of one layer": (
        {"host/low/a.cpp": '#include "low/a.h"\n#include "low/b.h"\n'},
        "a loop of includes: host/low/a -> host/low/b -> host/low/a"),
    "a loop through three files": (
        {"host/top/e.h": '#include "top/g.h"\n', "host/top/g.h": '#include "top/d.h"\n',
         "host/top/d.h": ""},
        "a loop of includes: host/top/d -> host/top/e -> host/top/g -> host/top/d"),
    "the README's row wrong about a layer": (
        {"README.md": README.replace("| `mid/`, `low/` |", "| `mid/` |")},
        "README.md: host/top/ is said to include from mid/, but the layers below it are"),
    "no table in the README": (
        {"README.md": "# x\n"},
        'README.md: no section "### host/ in layers"'),
}


def run(files):
    with tempfile.TemporaryDirectory(prefix="layers-") as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = 0
    code, output = run(dict(GOOD, **{"README.md": README}))
    if code != 0 or "7 files of host/ in 3 layers (low/, mid/, top/)" not in output:
        print("FAIL the tree that keeps its layers: expected a pass naming 7 files in 3 layers, "
              "got exit %d:\n%s" % (code, output))
        failures += 1
    for name, (change, expected) in CASES.items():
        files = dict(GOOD, **{"README.md": README})
        files.update(change)
        code, output = run(files)
        if code != 1 or expected not in output:
            print("FAIL %s: expected exit 1 with\n  %s\ngot exit %d:\n%s" %
                  (name, expected, code, output))
            failures += 1
    print("layers_test: %d of %d trees judged as expected" % (len(CASES) + 1 - failures,
                                                            len(CASES) + 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

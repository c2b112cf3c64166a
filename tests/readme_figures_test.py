#!/usr/bin/python3
"""The figures the README gives of the shipped files are what the files hold: its block of
tools/pe-sizes.py's lines is that tool's output for the built plug-in and launcher.

usage: readme_figures_test.py README SIZES_TOOL PLUGIN LAUNCHER"""
import subprocess
import sys

README, TOOL, PLUGIN, LAUNCHER = sys.argv[1:5]


def main():
    measured = subprocess.run([sys.executable, TOOL, PLUGIN, LAUNCHER], capture_output=True,
                              text=True, check=True).stdout.splitlines()
    with open(README, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    first = next((i for i, line in enumerate(lines) if line.startswith("    kvhush.CVX: ")), None)
    quoted = [line[4:] for line in lines[first:first + len(measured)]] if first is not None else []
    if quoted != measured:
        print("readme_figures: the README's sizes differ from the built files'; expected:")
        print("\n".join("    " + line for line in measured))
        print("the README says:")
        print("\n".join("    " + line for line in quoted) or "    (no such block)")
        return 1
    print("readme_figures: the README's sizes are the built files'")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The manual (package/CVHOST.txt) says what cvhost itself says, word for word: its list of the
checks is what cvhost validate --list --long prints, and its option lists are the blocks that
cvhost --help prints for each command. The texts live beside the checks' code and in the table
of options that also parses them, and the manual may not drift from them. After a change of
such a text, `cvhost validate --list --long` and `cvhost --help` print what to paste.

usage: manual_checks_test.py WINE_RUN CVHOST MANUAL"""
import subprocess
import sys

WINE_RUN, CVHOST, MANUAL = sys.argv[1:4]


def cvhost(*arguments):
    run = subprocess.run([WINE_RUN, CVHOST, *arguments], capture_output=True)
    if run.returncode != 0:
        print("FAIL cvhost %s: exit code %d: %s" % (" ".join(arguments), run.returncode,
                                                  run.stderr.decode("cp1252", "replace")))
        sys.exit(1)
    return run.stdout.decode("cp1252").replace("\r\n", "\n")


def option_blocks(usage):
    """The usage's option lists by command: the lines after "options of NAME:" up to a blank."""
    blocks = {}
    lines = usage.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("options of ") and line.endswith(":"):
            end = lines.index("", i)
            blocks[line[len("options of "):-1]] = "\n".join(lines[i + 1:end])
    return blocks


RULES_HEADING = "The rules, and the checks that see each one broken"


def rules_name_the_checks(manual, generated):
    """The manual's table of rules: each rule ends in the checks that see it broken, in
    brackets, each a check that cvhost has; every check of cvhost's is named by a rule; a rule
    without a check says why ("none: ...")."""
    checks = [entry.strip().split("\n")[0] for entry in generated.split("\n\n") if entry.strip()]
    if RULES_HEADING not in manual:
        print("FAIL %s: no section \"%s\"" % (MANUAL, RULES_HEADING))
        return 1
    section = manual.split(RULES_HEADING, 1)[1].split("\nCommands\n", 1)[0]
    rules = [" ".join(item.split()) for item in ("\n" + section).split("\n- ")[1:]]
    failures = 0
    named = set()
    for rule in rules:
        if not rule.endswith("]") or "[" not in rule:
            print("FAIL %s: the rule \"%s\" names no check in brackets" % (MANUAL, rule))
            failures += 1
            continue
        inside = rule[rule.rindex("[") + 1:-1]
        if inside.startswith("none: "):
            continue
        for name in inside.split(", "):
            name = name.split(" ")[0]
            if name not in checks:
                print("FAIL %s: the rule \"%s\" names \"%s\", which is no check of cvhost's"
                      % (MANUAL, rule, name))
                failures += 1
            named.add(name)
    for name in checks:
        if name not in named:
            print("FAIL %s: no rule names the check %s" % (MANUAL, name))
            failures += 1
    if not rules:
        print("FAIL %s: the section \"%s\" holds no rule" % (MANUAL, RULES_HEADING))
        failures += 1
    return failures


def main():
    with open(MANUAL, encoding="utf-8") as f:
        manual = f.read()
    failures = 0
    blocks = option_blocks(cvhost("--help"))
    if sorted(blocks) != ["call", "fuzz", "info", "validate"]:
        print("FAIL cvhost --help: expected the options of info, call, validate and fuzz, got %s"
              % sorted(blocks))
        failures += 1
    for command, block in sorted(blocks.items()):
        if block not in manual:
            print("FAIL %s: the manual's options of %s are not what cvhost --help prints:\n%s"
                  % (MANUAL, command, block))
            failures += 1
    generated = cvhost("validate", "--list", "--long")
    if generated not in manual:
        failures += 1
        # Name the first check whose text differs.
        for entry in generated.split("\n\n"):
            if entry.strip() and entry.strip() not in manual:
                name = entry.strip().split("\n")[0]
                print("FAIL %s: the manual's text of %s is not what validate --list --long "
                      "prints:\n%s" % (MANUAL, name, entry))
                break
        else:
            print("FAIL %s: the checks are not in the order validate --list --long prints them"
                  % MANUAL)
    failures += rules_name_the_checks(manual, generated)
    if failures == 0:
        print("ok   the manual's options, checks and rules are what cvhost prints and runs")
    return 1 if failures else 0


sys.exit(main())

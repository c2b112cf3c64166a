#!/bin/sh
# Fails when a C++ source of the project does not follow .clang-format.
set -eu
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard '*.cpp' '*.h' |
  xargs -0 clang-format --dry-run --Werror
echo "format: all sources follow .clang-format"

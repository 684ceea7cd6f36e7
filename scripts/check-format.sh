#!/usr/bin/env bash
# Fails when a C++ source file differs from the checked-in .clang-format style.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror

#!/usr/bin/env bash
# Formats every C++ source with the house settings (.clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format -i

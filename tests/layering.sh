#!/usr/bin/env bash
# Every include points down the layers: shared, platform ← database ← http, telemetry ← modules
# ← actors ← interface, shell ← main. Prints each include that points up and fails on any.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}/src" || exit 2
found=0
check() {  # folders, then the folders above them
    local below=$1 above=$2
    if git grep --no-index -nE "^\s*#\s*include\s+\"($above)/" -- $below; then found=1; fi
}
check "shared platform" "database|http|telemetry|modules|actors|interface|shell|main"
check "database" "http|telemetry|modules|actors|interface|shell|main"
check "http telemetry" "modules|actors|interface|shell|main"
check "modules" "actors|interface|shell|main"
check "actors" "interface|shell|main"
check "interface shell" "main"
exit $found

#!/usr/bin/env bash
# The README's picture of the parts is what its source draws: doc/parts.svg
# against dot's drawing of doc/parts.dot.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/draw-parts.sh" --check

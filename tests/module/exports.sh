#!/usr/bin/env bash
# The shipped module exports C_GetFunctionList and nothing else.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
echo "defined dynamic symbols: $symbols"
[ "$symbols" = "C_GetFunctionList" ]

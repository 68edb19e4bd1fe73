#!/usr/bin/env bash
# link and query are the one cyclic pair of libraries (src/link/CMakeLists.txt):
# of what libquillon_query.a defines, libquillon_link.a may take only members
# of TClient, the class whose host query and result capture live in query/.
# Anything else would be an upward use that the pair lets link.
# Usage: check-link-query-symbols.sh <libquillon_link.a> <libquillon_query.a>
set -euo pipefail
link=$1
query=$2

# Strong definitions only: inline functions and templates (weak) are emitted
# by both libraries and are no dependency.
defined=$(nm -C --defined-only "$query" | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ { sub(/^[^ ]+ [^ ]+ /, ""); print }' | sort -u)
undefined=$(nm -C --undefined-only "$link" | awk '$1 == "U" { sub(/^ *U /, ""); print }' | sort -u)
taken=$(comm -12 <(printf '%s\n' "$defined") <(printf '%s\n' "$undefined"))

if [[ -z "$taken" ]]; then
    echo "libquillon_link.a takes nothing from libquillon_query.a: the pair need not be cyclic any more" >&2
    exit 1
fi
sed 's/^/taken from query: /' <<<"$taken"
others=$(grep -v '^TClient::' <<<"$taken" || true)
if [[ -n "$others" ]]; then
    echo "libquillon_link.a uses libquillon_query.a beyond TClient:" >&2
    printf '  %s\n' "$others" >&2
    exit 1
fi

#!/usr/bin/env bash
# Every shell script of the project's tools, fixtures and script tests
# parses (bash -n, or sh -n for POSIX scripts) and passes shellcheck at
# warning level.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v shellcheck >/dev/null || { echo "shellcheck is not installed (tools/install-deps.sh installs it)"; exit 1; }

scripts=()
while IFS= read -r -d '' f; do
  case "$(head -n 1 "$f")" in
    '#!'*sh*) scripts+=("$f") ;;
  esac
done < <(find "$root/tools" "$root/tests/fixtures" "$root/tests/tools" "$root/tests/pkcs11" "$root/.ci" -type f -print0)
[ ${#scripts[@]} -gt 0 ] || { echo "no scripts found"; exit 1; }

failed=0
for f in "${scripts[@]}"; do
  case "$(head -n 1 "$f")" in
    *bash*) bash -n "$f" || { echo "bash -n failed: $f"; failed=1; } ;;
    *) sh -n "$f" || { echo "sh -n failed: $f"; failed=1; } ;;
  esac
done
shellcheck -S warning -x "${scripts[@]}" || failed=1
echo "checked ${#scripts[@]} scripts"
exit "$failed"

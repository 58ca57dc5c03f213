#!/usr/bin/env bash
# Checks the device build's files where this host can: each Android.bp is in
# the platform's format (bpfmt, from Debian's blueprint-tools), every source
# file of the daemon and of the watcher is in the srcs of a module of its
# directory's Android.bp, and every file that srcs names exists. Prints what
# is wrong (bpfmt's diff, the missing or stale names) and exits 1 if anything
# is; `bpfmt -w FILE` formats a file.
#   scripts/check-android-bp.sh                     the daemon's and the watcher's
#   scripts/check-android-bp.sh 'DIR|SKIPPED ...'   others: a directory (absolute or relative to
#                                                   the repository) and the subdirectories
#                                                   whose sources its Android.bp leaves out
set -euo pipefail
cd "$(dirname "$0")/.."

checked=("$@")
[ ${#checked[@]} -gt 0 ] || checked=(
  "camera/veskservice|tests"
  "apex_update_listener|tests fuzz"
)

if ! command -v bpfmt >/dev/null; then
  echo "check-android-bp: bpfmt is missing (scripts/install-deps.sh installs blueprint-tools)"
  exit 1
fi

failed=0
for entry in "${checked[@]}"; do
  IFS='|' read -r dir skipped <<<"$entry"
  bp=$dir/Android.bp
  if ! diff=$(bpfmt -d "$bp" 2>&1); then
    echo "$diff"
    echo "check-android-bp: $bp: bpfmt cannot read it"
    failed=1
    continue
  fi
  if [ -n "$diff" ]; then
    echo "$diff"
    echo "check-android-bp: $bp is not in bpfmt's format (bpfmt -w $bp formats it)"
    failed=1
  fi
  # shellcheck disable=SC2086  # the skipped directories are words
  python3 - "$dir" $skipped <<'PYTHON' || failed=1
"""Compares a directory's .cpp files with the srcs of its Android.bp."""
import fnmatch
import os
import re
import sys

directory, skipped = sys.argv[1], sys.argv[2:]
bp = os.path.join(directory, "Android.bp")

# Blueprint's tokens: comments, strings (with escapes), names, punctuation.
TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|.',
                   re.S)
with open(bp, encoding="utf-8") as text:
    tokens = [t for t in TOKEN.findall(text.read())
              if t.strip() and not t.startswith(("//", "/*"))]


OPEN, CLOSE = {"[", "{", "("}, {"]", "}", ")"}
# A string's escapes that a file name may need; other text stays as written.
ESCAPE = re.compile(r"\\(.)")
ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "t": "\t"}
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def strings_of_value(at, variables):
    """The strings of the value starting at token `at` (strings, lists of
    them, variables, joined by `+`), and the token after it."""
    found, depth = [], 0
    while at < len(tokens):
        token = tokens[at]
        if token in OPEN:
            depth += 1
        elif token in CLOSE:
            depth -= 1
        elif token.startswith('"'):
            found.append(ESCAPE.sub(lambda m: ESCAPES.get(m[1], m[0]), token[1:-1]))
        elif token in variables:
            found += variables[token]
        at += 1
        if depth == 0:
            if at >= len(tokens) or tokens[at] != "+":
                break
            at += 1
    return found, at


# Variables (`name = [...]`, `name += [...]`) at the top level, and every srcs
# property at any depth of a module (its arch and target variants too).
variables, patterns, depth, at = {}, [], 0, 0
while at < len(tokens):
    token, following = tokens[at], tokens[at + 1:at + 3]
    if depth == 0 and NAME.fullmatch(token) and following[:1] == ["="]:
        variables[token], at = strings_of_value(at + 2, variables)
    elif depth == 0 and NAME.fullmatch(token) and following == ["+", "="]:
        values, at = strings_of_value(at + 3, variables)
        variables[token] = variables.get(token, []) + values
    elif token == "srcs" and following[:1] == [":"]:
        values, at = strings_of_value(at + 2, variables)
        patterns += values
    else:
        depth += (token in OPEN) - (token in CLOSE)
        at += 1


def matches(path, pattern):
    """Blueprint's globs: `*` within one directory, `**` across them."""
    if "*" not in pattern and "?" not in pattern and "[" not in pattern:
        return os.path.normpath(path) == os.path.normpath(pattern)
    parts = re.split(r"(\*\*/?)", pattern)
    regex = "".join(".*" if part.startswith("**") else
                    fnmatch.translate(part)[4:-3].replace(".*", "[^/]*")
                    for part in parts)
    return re.fullmatch(regex, path) is not None


sources = []
for root, dirs, files in os.walk(directory):
    relative = os.path.relpath(root, directory)
    if relative == ".":
        dirs[:] = [d for d in dirs if d not in skipped]
    for name in files:
        if name.endswith(".cpp"):
            sources.append(os.path.normpath(os.path.join(relative, name)))

problems = [f"{directory}/{source} is in no srcs of {bp}" for source in sorted(sources)
            if not any(matches(source, pattern) for pattern in patterns)]
problems += [f"{bp} names {pattern} in srcs, which is not there" for pattern in patterns
             if not any(c in pattern for c in "*?[") and
             not os.path.isfile(os.path.join(directory, pattern))]
for problem in problems:
    print(f"check-android-bp: {problem}")
sys.exit(1 if problems else 0)
PYTHON
done
if [ "$failed" -eq 0 ]; then
  echo "check-android-bp: ok ($(printf '%s\n' "${checked[@]}" | cut -d'|' -f1 | paste -sd, - | sed 's/,/, /g'))"
fi
exit "$failed"

#!/usr/bin/env bash
# A file's private helpers are its own: no production file reaches into the
# `detail` namespace of another. Prints each reach as "file:line: namespace"
# and fails when there is one. scripts/test.sh runs it first; run it alone
# as `scripts/check_private_reaches.sh [checkout]`.
#
# Two kinds of detail namespace are told apart:
#   <name>_detail   a file's own helpers (nodes_move_detail is
#                   svc-file/nodes_move.cc's): used only by the file that
#                   opens it and its header or source of the same name.
#   <ns>::detail    the helpers that a namespace's own files share (the
#                   files whose names begin with <ns>, or that lie in a
#                   folder named <ns>: search_sync::detail is search_sync_*'s):
#                   used only by those files, or by one that opens
#                   <ns>::detail itself.
# A use is written `<name>_detail::`, `<ns>::detail::`, or `detail::` inside
# the namespace <ns> (or any of these after `using namespace`);
# `namespace detail = X;` makes `detail::` in that file mean X, and
# `namespace hd = X;`, for X a detail namespace, makes a use of `hd::` (or
# `using namespace hd;`) one of X. Comments and string literals are not read.
set -euo pipefail
here=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$here"

mapfile -d '' files < <(git ls-files -z -- '*.cc' '*.h' ':!testing/' ':!*_test.cc' ':!fuzz/' ':!bench/')
awk '
    BEGIN {
      sq = sprintf("%c", 39)
      char_literal = sq "([^" sq "\\\\]|\\\\.)*" sq
    }
    function stem(file) { sub(/\.[a-z]+$/, "", file); return file }
    # The full name of the namespace the line stands in, below qm.
    function current(   i, n) {
      n = ""
      for (i = 1; i <= depth; i++) n = (n == "" ? names[i] : n "::" names[i])
      sub(/^qm(::|$)/, "", n)
      return n
    }
    # The namespace whose `detail` a plain `detail::` names: the innermost
    # one around the line that is not a detail namespace itself.
    function enclosing(   parts, k) {
      k = split(current(), parts, "::")
      while (k > 0 && parts[k] ~ /(^|_)detail$/) k--
      return k > 0 ? parts[k] : ""
    }
    function use(ns) {
      uses[++n_uses] = FILENAME SUBSEP FNR SUBSEP ns
    }
    FNR == 1 { depth = 0; alias = ""; delete aliases }
    {
      line = $0
      gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
      gsub(char_literal, sq sq, line)
      sub(/\/\/.*/, "", line)
    }
    match(line, /namespace[ \t]+detail[ \t]*=[ \t]*[A-Za-z_0-9:]+/) {
      alias = substr(line, RSTART, RLENGTH)
      sub(/.*=[ \t]*/, "", alias)
      sub(/^(::)?qm::/, "", alias)
      next
    }
    # An alias under another name for a detail namespace: each use of it
    # is a use of what it names.
    match(line, /namespace[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*=[ \t]*[A-Za-z_0-9:]*detail[ \t]*;/) {
      named = substr(line, RSTART, RLENGTH)
      sub(/;$/, "", named)
      short = named
      sub(/^namespace[ \t]+/, "", short)
      sub(/[ \t]*=.*/, "", short)
      sub(/.*=[ \t]*/, "", named)
      sub(/[ \t]+$/, "", named)
      sub(/^(::)?qm::/, "", named)
      aliases[short] = named
      next
    }
    {
      for (short in aliases) {
        rest = line
        while (match(rest, "(using[ \t]+namespace[ \t]+)?" short "[ \t]*(::|;)")) {
          before = RSTART > 1 ? substr(rest, RSTART - 1, 1) : ""
          found = substr(rest, RSTART, RLENGTH)
          rest = substr(rest, RSTART + RLENGTH)
          if (before ~ /[A-Za-z_0-9:]/) continue
          if (found !~ /^using/ && found ~ /;$/) continue
          k = split(aliases[short], parts, "::")
          if (parts[k] ~ /_detail$/) use(parts[k])
          else if (k >= 2) use(parts[k - 1] "::detail")
          else if (enclosing() != "") use(enclosing() "::detail")
        }
      }
    }
    match(line, /^[ \t]*(inline[ \t]+)?namespace[ \t]+[A-Za-z_][A-Za-z_0-9:]*[ \t]*\{/) {
      opened = substr(line, RSTART, RLENGTH)
      sub(/^[ \t]*(inline[ \t]+)?namespace[ \t]+/, "", opened)
      sub(/[ \t]*\{$/, "", opened)
      if (substr(line, RSTART + RLENGTH) !~ /\}/) {
        names[++depth] = opened
        opened_at[depth] = FNR
        opens[stem(FILENAME) SUBSEP current()] = 1
      }
      next
    }
    /^[ \t]*\}[ \t]*\/\/[ \t]*namespace/ { if (depth > 0) depth--; next }
    # A namespace of one line keeps no closing comment.
    /^[ \t]*\}[ \t]*$/ && depth > 0 && FNR == opened_at[depth] + 2 { depth--; next }
    /detail/ {
      rest = line
      while (match(rest, /(using[ \t]+namespace[ \t]+)?([A-Za-z_0-9]+::)*[A-Za-z_0-9]*detail(::|[ \t]*;)/)) {
        found = substr(rest, RSTART, RLENGTH)
        before = RSTART > 1 ? substr(rest, RSTART - 1, 1) : ""
        rest = substr(rest, RSTART + RLENGTH)
        if (before ~ /[A-Za-z_0-9:]/) continue
        if (found !~ /^using/ && found ~ /;$/) continue
        sub(/^using[ \t]+namespace[ \t]+/, "", found)
        sub(/[ \t]*(::|;)$/, "", found)
        sub(/^qm::/, "", found)
        if (found == "detail" && alias != "") found = alias
        k = split(found, parts, "::")
        if (parts[k] ~ /_detail$/) use(parts[k])
        else if (k >= 2) use(parts[k - 1] "::detail")
        else if (enclosing() != "") use(enclosing() "::detail")
      }
    }
    # Whether the file of `own` (its header or source too) opens `ns`, the
    # end of a full name.
    function opened_by(own, ns,   key, parts) {
      for (key in opens) {
        split(key, parts, SUBSEP)
        if (parts[1] == own && (parts[2] == ns || substr(parts[2], length(parts[2]) - length(ns) - 1) == "::" ns)) return 1
      }
      return 0
    }
    END {
      for (i = 1; i <= n_uses; i++) {
        split(uses[i], u, SUBSEP)
        file = u[1]; ns = u[3]
        if (ns ~ /::detail$/) {
          owner = ns
          sub(/::detail$/, "", owner)
          name = file
          sub(/.*\//, "", name)
          if (index(name, owner) == 1 || index("/" file, "/" owner "/") > 0) continue
        }
        if (opened_by(stem(file), ns)) continue
        print file ":" u[2] ": " ns
        reaches++
      }
      if (reaches) {
        print "[test] the files above reach into another file'"'"'s detail namespace"
        exit 1
      }
    }
' "${files[@]}"

#!/usr/bin/env bash
# The private-reach check (check_private_reaches.sh) over a small checkout
# of its own: a file's use of its own detail namespace passes, under its
# name or an alias; another file's use fails, under the namespace's name,
# after `namespace detail = ...;` or under an alias of another name, and
# each is named by file and line. Run by CTest; prints what differs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
git init -q .

mkdir -p lib
cat >lib/owner.cc <<'CC'
namespace qm::owner {
namespace owner_detail {
int helper() { return 1; }
}  // namespace owner_detail
namespace od = owner_detail;
int own() { return od::helper() + owner_detail::helper(); }
}  // namespace qm::owner
CC
cat >lib/by_name.cc <<'CC'
namespace qm::other {
int a() { return owner::owner_detail::helper(); }
}  // namespace qm::other
CC
cat >lib/by_detail_alias.cc <<'CC'
namespace qm::other {
namespace detail = qm::owner::owner_detail;
int b() { return detail::helper(); }
}  // namespace qm::other
CC
cat >lib/by_other_alias.cc <<'CC'
namespace qm::other {
namespace hd = qm::owner::owner_detail;
// hd::helper() in a comment is not read.
int c() { return hd::helper(); }
int d() {
  using namespace hd;
  return helper();
}
}  // namespace qm::other
CC
cat >lib/unrelated_alias.cc <<'CC'
namespace qm::other {
namespace fs = std::filesystem;
int e() { return fs::path().empty(); }
}  // namespace qm::other
CC
git add -A

status=0
out=$("$here/check_private_reaches.sh" "$work") || status=$?
expected="lib/by_detail_alias.cc:3: owner_detail
lib/by_name.cc:2: owner_detail
lib/by_other_alias.cc:4: owner_detail
lib/by_other_alias.cc:6: owner_detail"
got=$(printf '%s\n' "$out" | grep -v '^\[test\]' | sort)
if [ "$status" -ne 1 ] || [ "$got" != "$expected" ]; then
  echo "exit status $status (expected 1); reaches reported:"
  printf '%s\n' "$got"
  echo "expected:"
  printf '%s\n' "$expected"
  exit 1
fi
echo "each reach named, and only those"

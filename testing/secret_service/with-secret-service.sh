#!/usr/bin/env bash
# The tests' Secret Service: runs a command on a session bus of its own,
# with gnome-keyring answering as the Secret Service, far from the user's own
# bus and keyring.
#
#   with-secret-service.sh [--no-keyring] -- COMMAND [ARG...]
#
# COMMAND runs with:
#   HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR
#       in a temporary folder, removed afterwards: the keyring's files are new
#       each time and nothing of the user's is read or written.
#   DBUS_SESSION_BUS_ADDRESS
#       a private bus (dbus-run-session) whose configuration lists no service
#       folders, so nothing is started on demand: no prompter can appear (an
#       unlock prompt comes back dismissed at once) and no other keyring
#       takes the Secret Service's name.
#   the Secret Service (unless --no-keyring)
#       gnome-keyring-daemon --components=secrets on that bus, its login
#       collection (the default one) made and unlocked with a random,
#       non-empty password, so its files are encrypted as a user's are.
#       With --no-keyring nobody owns the Secret Service's name; COMMAND may
#       start the keyring itself with `gnome-keyring-daemon --unlock`.
#   QM_SECRET_SERVICE_FIXTURE
#       "keyring" or "bare" (--no-keyring): a scenario program refuses to run
#       without it, so it never touches a real session's keyring.
#
# The exit status is COMMAND's; 70 when the fixture could not be set up.
# Tests register themselves under it with qm_secret_service_test
# (testing/secret_service/CMakeLists.txt).
set -euo pipefail

fail() {
  echo "with-secret-service: $*" >&2
  exit 70
}

keyring=1
if [ "${1:-}" = "--no-keyring" ]; then
  keyring=0
  shift
fi

# ---- on the private bus: the keyring, then the command -----------------------

if [ "${1:-}" = "--on-bus" ]; then
  shift
  [ "${1:-}" = "--" ] && shift
  keyring_pid=
  stop_keyring() {
    if [ -n "$keyring_pid" ]; then
      kill "$keyring_pid" 2>/dev/null || true
      wait "$keyring_pid" 2>/dev/null || true
    fi
  }
  trap stop_keyring EXIT
  if ((keyring)); then
    export QM_SECRET_SERVICE_FIXTURE=keyring
    password=$(head -c 18 /dev/urandom | base64)
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null \
      <<<"$password" &
    keyring_pid=$!
    # Ready once the default collection answers on the bus.
    for _ in $(seq 100); do
      if gdbus call --session --dest org.freedesktop.secrets \
          --object-path /org/freedesktop/secrets \
          --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null |
          grep -q "/collection/"; then
        break
      fi
      kill -0 "$keyring_pid" 2>/dev/null || fail "gnome-keyring-daemon ended at start-up"
      sleep 0.05
    done
  else
    export QM_SECRET_SERVICE_FIXTURE=bare
  fi
  status=0
  "$@" || status=$?
  exit "$status"
fi

# ---- outside: the temporary home and the private bus -------------------------

[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || fail "usage: with-secret-service.sh [--no-keyring] -- COMMAND [ARG...]"
for tool in dbus-run-session gdbus gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-secret-service.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run" "$tmp/bus"
chmod 700 "$tmp/run"
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

mode=()
((keyring)) || mode=(--no-keyring)
status=0
HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/run \
  dbus-run-session --config-file="$tmp/bus.conf" -- "$0" "${mode[@]}" --on-bus -- "$@" ||
  status=$?
exit "$status"

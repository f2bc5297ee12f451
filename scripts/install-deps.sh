#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then the front
# end's npm packages. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # clang builds and the libFuzzer targets (clang 14 and 16 lack std::expected support)
  clang-19 libclang-rt-19-dev
  # the one formatter the tree is written with (scripts/test.sh checks it):
  # another version lays some lines out differently
  clang-format-19
  # the linker of the clang builds: the sanitizer build links a hundred programs,
  # each several times faster than with ld.bfd
  lld-19
  # libraries
  libsqlite3-dev nlohmann-json3-dev libssl-dev libsodium-dev libbrotli-dev libutf8proc-dev
  zlib1g-dev libarchive-dev
  # ICU: IDNA (UTS #46) of the web hosts the link policy reads, and the reference the
  # Unicode tests check the program's own Unicode code against
  libicu-dev
  # Argon2id of the backup key's passphrase (libsodium's fixes one lane and 16-byte salts)
  libargon2-dev
  # the object store's XML answers (listing pages, error documents)
  libpugixml-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libxtst-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev sqlite3 util-linux
  xvfb xauth python3
  # the white-space table the text helpers are checked against
  perl
  # archive peers: real readers of the node archive sidecars
  tar gzip
  # table material for the table readers' tests
  jq
  # a second iCalendar reader and its test calendars, to check the calendar reader against
  python3-icalendar
  # an outside reader and writer of sealed backup objects and wrapped keys (PyNaCl)
  python3-nacl
  # backup-key peers: the reference Argon2 command, and OpenPGP armor, whose
  # checksum is the recovery code's CRC-24
  argon2 gnupg
  # the reference signer the request signatures are checked against
  python3-botocore
  # the window's link test: a session bus of its own (dbus-run-session)
  dbus-daemon
  # the source of the shipped host blocklist (scripts/blocklist.py), and the
  # UTS #46 mapping of ICU that the script turns international names with
  webext-ublock-origin-firefox python3-icu
  # image fixtures
  imagemagick webp libavif-bin libheif-examples libimage-exiftool-perl
  # the EXIF reader of new pictures
  libexiv2-dev
  # the paired-host TLS tests' reference server and pin oracle (s_server, x509, dgst)
  openssl
  # the object-store transport's HTTPS client
  libcurl4-openssl-dev
  # the paired-host benchmark's reference client (bench/host_transport_bench.cc)
  curl
  # the backup benchmark's peer (bench/backup_bench.cc), never used by the program
  restic
  # remembered passphrases and credentials: the desktop's Secret Service through
  # libsecret; the tests' private keyring (gnome-keyring), its command-line
  # peer (secret-tool) and a session bus of their own (dbus-run-session, gdbus)
  libsecret-1-dev gnome-keyring libsecret-tools dbus dbus-daemon libglib2.0-bin
  # the short-code pairing tests' outside host: SPAKE2 side A
  python3-spake2
  # an outside Argon2id, to unwrap an established declaration's key with (with PyNaCl)
  python3-argon2
  # the secret scans' cores of the running programs (gcore)
  gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.deps-stamp"
  if [ ! -f "$stamp" ] || [ "$here/web/package-lock.json" -nt "$stamp" ]; then
    echo "[deps] installing front-end packages"
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi

# The object-store tests' real store: moto_server with boto3 and botocore, from
# the Python on PATH (Debian packages no moto). Checked, never installed here.
if ! python3 -c 'import moto, boto3, botocore' 2>/dev/null || ! command -v moto_server >/dev/null; then
  echo "[deps] the Python on PATH ($(command -v python3 || echo none)) lacks moto, boto3 or botocore," \
       "or moto_server is not on PATH: the object-store tests need moto 5.2.1 with its server extras" >&2
  exit 1
fi

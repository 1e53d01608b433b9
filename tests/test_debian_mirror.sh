#!/usr/bin/env bash
# Which Debian mirror the set-up scripts take from apt's sources: a table of
# sources directories in both formats, each with the URI expected for the
# release archive and for the security archive ("-" for none).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../scripts/debian_mirror.sh
source "$ROOT/scripts/debian_mirror.sh"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
case_dir=""

# new_case NAME: an empty apt directory (sources.list and sources.list.d/).
new_case() {
    case_name="$1"
    case_dir="$WORK/$(printf '%s' "$1" | tr -c 'a-z0-9' '_')"
    mkdir -p "$case_dir/sources.list.d"
}

# add FILE: FILE (relative to the apt directory) gets standard input.
add() { cat > "$case_dir/$1"; }

# expect MAIN SECURITY
expect() {
    local kind expected actual status
    for kind in main security; do
        if [ "$kind" = main ]; then expected="$1"; else expected="$2"; fi
        actual="$(debian_archive_uri "$kind" "$case_dir/sources.list" "$case_dir/sources.list.d" 2>&1)"
        status=$?
        if [ "$expected" = "-" ]; then
            [ "$status" -ne 0 ] && [ -z "$actual" ] && continue
        else
            [ "$status" -eq 0 ] && [ "$actual" = "$expected" ] && continue
        fi
        printf 'FAIL %s (%s): expected %s, got "%s" (status %s)\n' "$case_name" "$kind" "$expected" "$actual" "$status"
        failures=$((failures + 1))
    done
}

new_case "deb822 as a fresh system has it"
add sources.list.d/debian.sources <<'EOF'
Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# http://snapshot.example/archive/debian-security/20250520T000000Z
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
expect http://mirror.example/debian http://mirror.example/debian-security

new_case "deb822 with other archives before, in file name order"
add sources.list.d/a-node.sources <<'EOF'
Types: deb
URIs: https://node.example/node_20.x
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/nodesource.gpg
EOF
add sources.list.d/b-disabled.sources <<'EOF'
Enabled: no
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Components: main
EOF
add sources.list.d/c-sources-only.sources <<'EOF'
Types: deb-src
URIs: http://src.example/debian
Suites: bookworm
Components: main
EOF
add sources.list.d/d-debian.sources <<'EOF'
# Security first, then the release archive with two URIs.
Types: deb
URIs: https://security.example/debian-security/
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

types: deb deb-src
uris: https://local.example/debian/
  http://second.example/debian
suites: bookworm
  bookworm-updates
components: main non-free-firmware
signed-by: /usr/share/keyrings/debian-archive-bookworm-stable.gpg
EOF
add sources.list.d/debian.sources.save <<'EOF'
Types: deb
URIs: http://saved.example/debian
Suites: bookworm
Components: main
EOF
expect https://local.example/debian https://security.example/debian-security

new_case "deb822 with a keyring that is not Debian's"
add sources.list.d/other.sources <<'EOF'
Types: deb
URIs: http://other.example/debian
Suites: bookworm
Components: main
Signed-By: /etc/apt/keyrings/other.gpg
EOF
expect - -

new_case "one-line sources.list as the installer writes it"
add sources.list <<'EOF'
#deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_]/ bookworm main

deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_]/ bookworm main
deb-src http://src.example/debian/ bookworm main
deb http://ftp.example/debian/ bookworm main non-free-firmware   # the release
deb http://security.example/debian-security bookworm-security main
deb http://ftp.example/debian/ bookworm-updates main
EOF
expect http://ftp.example/debian http://security.example/debian-security

new_case "one-line with options and other archives"
add sources.list <<'EOF'
deb https://download.example/linux/debian bookworm stable
deb https://node.example/node_20.x nodistro main
deb [signed-by=/etc/apt/keyrings/cloud.gpg] https://cloud.example/debian cloud-sdk main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://snapshot.example/archive/debian/20250520T000000Z bookworm main
deb http://snapshot.example/archive/debian-security/20250520T000000Z bullseye/updates main
EOF
expect http://snapshot.example/archive/debian/20250520T000000Z http://snapshot.example/archive/debian-security/20250520T000000Z

new_case "deb822 before sources.list, then the other lists"
add sources.list <<'EOF'
deb http://list.example/debian bookworm main
EOF
add sources.list.d/debian.sources <<'EOF'
Types: deb
URIs: file:///srv/mirror/debian/
Suites: bookworm
Components: main
EOF
add sources.list.d/security.list <<'EOF'
deb http://cache.example:3142/debian-security bookworm-security main
EOF
expect file:///srv/mirror/debian http://cache.example:3142/debian-security

new_case "nothing configured"
expect - -

new_case "only comments and other archives"
add sources.list <<'EOF'
# deb http://ftp.example/debian bookworm main
deb http://ppa.example/ubuntu jammy main
EOF
add sources.list.d/google.list.disabled <<'EOF'
deb http://ftp.example/debian bookworm main
EOF
expect - -

# The override, and the message naming it when apt has no Debian archive.
new_case "override"
message="$(ORVINTA_TEST_MIRROR=http://override.example/debian/ debian_mirror ORVINTA_TEST_MIRROR \
    "$case_dir/sources.list" "$case_dir/sources.list.d" 2>&1)"
if [ "$message" != "http://override.example/debian" ]; then
    echo "FAIL the override is not taken: $message"
    failures=$((failures + 1))
fi
if message="$(debian_mirror ORVINTA_TEST_MIRROR "$case_dir/sources.list" "$case_dir/sources.list.d" 2>&1)" ||
    [[ "$message" != *"set ORVINTA_TEST_MIRROR"* ]]; then
    echo "FAIL no mirror and no override: \"$message\""
    failures=$((failures + 1))
fi

if ((failures)); then
    echo "$failures failed"
    exit 1
fi
echo "all passed"

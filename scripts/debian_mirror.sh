# Finds the Debian mirror that this machine's apt already uses, so that the
# set-up scripts reach the archive the administrator configured (a local
# mirror, a caching proxy, a snapshot) and no address is written into them.
# Sourced by scripts/setup.sh and scripts/check_package.sh; run on its own it
# prints the mirror.

# debian_archive_uri KIND [SOURCES_LIST [SOURCES_PARTS]]
#
# Prints the first URI of a Debian archive in apt's sources and fails when
# there is none. KIND is "main" (the archive of the releases) or "security"
# (the archive of the security updates). The deb822 files
# SOURCES_PARTS/*.sources are read first, then the one-line SOURCES_LIST and
# SOURCES_PARTS/*.list; without arguments the paths are apt's own.
#
# An entry is a Debian archive when it is an enabled "deb" entry with the
# component "main" whose suites are all of KIND, and it is either signed by
# Debian's archive keyring or, naming no keyring, lies below a path component
# "debian" ("debian-security" for the security archive). URIs other than
# http, https and file (a CD, say) are passed over. The URI is printed without
# a trailing slash.
debian_archive_uri() {
    local kind="$1" list="${2:-}" parts="${3:-}"
    if [ -z "$list" ] || [ -z "$parts" ]; then
        local apt_list="" apt_parts=""
        eval "$(apt-config shell apt_list Dir::Etc::SourceList/f apt_parts Dir::Etc::SourceParts/d 2>/dev/null)"
        list="${list:-${apt_list:-/etc/apt/sources.list}}"
        parts="${parts:-${apt_parts:-/etc/apt/sources.list.d}}"
    fi
    parts="${parts%/}"

    local LC_ALL=C files=() file
    for file in "$parts"/*.sources "$list" "$parts"/*.list; do
        [ -f "$file" ] && files+=("$file")
    done
    ((${#files[@]})) || return 1

    awk -v kind="$kind" '
        function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
        function has_word(list, word,   n, i, w) {
            n = split(list, w, /[ \t]+/)
            for (i = 1; i <= n; i++) if (w[i] == word) return 1
            return 0
        }
        function signed_by_debian(keyrings,   n, i, w) {
            n = split(keyrings, w, /[ \t,]+/)
            for (i = 1; i <= n; i++) {
                sub(/.*\//, "", w[i])
                if (w[i] ~ /^debian-archive-/) return 1
            }
            return 0
        }
        function below(uri, component,   path) {
            path = uri
            sub(/^[A-Za-z0-9+.-]+:(\/\/[^\/]*)?/, "", path)
            return index("/" path "/", "/" component "/") > 0
        }
        function consider(types, uris, suites, components, keyrings, enabled,   n, i, s, security, other, u) {
            if (tolower(enabled) == "no" || !has_word(types, "deb") || !has_word(components, "main")) return
            n = split(suites, s, /[ \t]+/)
            security = other = 0
            for (i = 1; i <= n; i++) {
                if (s[i] == "") continue
                if (s[i] ~ /-security$/ || s[i] ~ /\/updates$/) security = 1; else other = 1
            }
            if (kind == "security" ? (!security || other) : (!other || security)) return
            n = split(uris, u, /[ \t]+/)
            for (i = 1; i <= n; i++) {
                if (u[i] !~ /^(https?:\/\/|file:)/) continue
                if (keyrings != "" ? !signed_by_debian(keyrings) \
                                   : !below(u[i], kind == "security" ? "debian-security" : "debian")) continue
                sub(/\/+$/, "", u[i])
                print u[i]
                found = 1
                exit
            }
        }
        function end_paragraph() {
            if (in_paragraph)
                consider(field["types"], field["uris"], field["suites"], field["components"],
                         field["signed-by"], field["enabled"])
            split("", field)
            in_paragraph = 0
            name = ""
        }

        FNR == 1 { end_paragraph(); deb822 = FILENAME ~ /\.sources$/ }

        # deb822: paragraphs of "Name: value" fields, values continued on
        # indented lines, paragraphs apart by blank lines.
        deb822 && /^[ \t]*#/ { next }
        deb822 && /^[ \t\r]*$/ { end_paragraph(); next }
        deb822 && /^[ \t]/ { if (name != "") field[name] = field[name] " " trim($0); next }
        deb822 {
            colon = index($0, ":")
            if (colon == 0) next
            name = tolower(trim(substr($0, 1, colon - 1)))
            field[name] = trim(substr($0, colon + 1))
            in_paragraph = 1
            next
        }

        # One line per entry: type [options] uri suite [component...]
        {
            line = $0
            sub(/#.*/, "", line)
            line = trim(line)
            if (line == "") next
            type = line
            sub(/[ \t].*/, "", type)
            rest = trim(substr(line, length(type) + 1))
            options = ""
            if (substr(rest, 1, 1) == "[") {
                close_at = index(rest, "]")
                if (close_at == 0) next
                options = substr(rest, 2, close_at - 2)
                rest = trim(substr(rest, close_at + 1))
            }
            n = split(rest, word, /[ \t]+/)
            if (n < 2) next
            components = ""
            for (i = 3; i <= n; i++) components = components " " word[i]
            keyrings = ""
            m = split(options, option, /[ \t]+/)
            for (i = 1; i <= m; i++)
                if (tolower(option[i]) ~ /^signed-by=/) keyrings = substr(option[i], 11)
            consider(type, word[1], word[2], components, keyrings, "yes")
        }

        END {
            if (!found) end_paragraph()
            exit (found ? 0 : 1)
        }
    ' "${files[@]}"
}

# debian_mirror VARIABLE [SOURCES_LIST [SOURCES_PARTS]]
#
# Prints the Debian mirror to use: the value of the environment variable
# named VARIABLE when it is set, else the first Debian archive of apt's
# sources (debian_archive_uri main). Fails with a message naming VARIABLE
# when there is neither.
debian_mirror() {
    local variable="$1"
    shift
    if [ -n "${!variable:-}" ]; then
        printf '%s\n' "${!variable%/}"
        return 0
    fi
    debian_archive_uri main "$@" && return 0
    printf '%s: %s\n' "${0##*/}" "no Debian archive in apt's sources (sources.list.d/*.sources, sources.list): set $variable to a Debian mirror's address" >&2
    return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    debian_mirror ORVINTA_DEBIAN_MIRROR "$@"
fi

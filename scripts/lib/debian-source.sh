# Debian's source packages for the scripts that build libraries from them
# (scripts/windows-deps, scripts/linux-deps). Sourced, not run. Expects
# $sources (the download folder) and the functions say and die.

src_list=/etc/apt/sources.list.d/ambrel-windows-src.sources
ensure_deb_src() {
  if [ ! -f "$src_list" ]; then
    say "adding deb-src entries ($src_list)"
    cat >"$src_list" <<'EOF'
# Debian's source packages, for the library builds of Ambrel (scripts/lib/debian-source.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  if [ -z "$(apt-cache showsrc --only-source zlib 2>/dev/null)" ]; then
    say "apt-get update (for the source lists)"
    apt-get update -q >&2
  fi
}

# All versions apt knows of a source package, newest first.
candidates() {
  local vs=() v i j t
  mapfile -t vs < <(apt-cache showsrc --only-source "$1" 2>/dev/null |
                    awk -v p="$1" '/^Package: /{n=$2} /^Version: / && n==p {print $2}' | sort -u)
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then t=${vs[i]}; vs[i]=${vs[j]}; vs[j]=$t; fi
    done
  done
  printf '%s\n' "${vs[@]}"
}

# Packages that may be built from their upstream tarball alone when the
# archive serves that (and the .dsc that names it) but not Debian's
# packaging: the library is the same, only Debian's patches are missing.
declare -A orig_only_ok

# keep_orig_only DIR PKG VERSION: whether apt-get source left in DIR the .dsc
# and an upstream tarball whose SHA-256 is the one the .dsc gives, and failed
# only on Debian's packaging (a 404 for the .debian.tar.*). The .dsc itself
# comes through the archive's signed index, as every download here.
keep_orig_only() {
  local dir=$1 d orig sum
  grep -q "404" "$dir/.log" || return 1
  grep "Failed to fetch [a-z]*://" "$dir/.log" | grep -qv '\.debian\.tar\.' && return 1
  d=$(ls "$dir"/*.dsc 2>/dev/null | head -n 1)
  [ -n "$d" ] || return 1
  orig=$(ls "$dir"/*.orig.tar.* 2>/dev/null | head -n 1)
  [ -n "$orig" ] || return 1
  sum=$(awk -v f="$(basename "$orig")" '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0}
                                         on && $3 == f {print $1}' "$d")
  [ -n "$sum" ] && [ "$(sha256sum "$orig" | cut -d' ' -f1)" = "$sum" ]
}

# The newest version whose files the archive really serves (the security
# archive sometimes lists a version it no longer has): downloaded once into
# $sources/NAME_VERSION/; a version that is gone is remembered as such.
declare -A version dsc
fetch_source() {
  local pkg=$1 v dir tmp
  while read -r v; do
    [ -n "$v" ] || continue
    dir=$sources/${pkg}_${v}
    if [ -f "$dir/.complete" ]; then
      version[$pkg]=$v; dsc[$pkg]=$(ls "$dir"/*.dsc); return
    fi
    [ -f "$dir.gone" ] && continue
    say "downloading the source of $pkg $v"
    tmp=$(mktemp -d "$sources/.dl.XXXXXX")
    if (cd "$tmp" && apt-get source -q --download-only "$pkg=$v") >"$tmp/.log" 2>&1; then
      rm -f "$tmp/.log"; rm -rf "$dir"; mv "$tmp" "$dir"; touch "$dir/.complete"
      version[$pkg]=$v; dsc[$pkg]=$(ls "$dir"/*.dsc); return
    fi
    if [ -n "${orig_only_ok[$pkg]:-}" ] && keep_orig_only "$tmp" "$pkg" "$v"; then
      say "  $pkg $v: Debian's packaging is not served; building its upstream source as in the archive"
      rm -f "$tmp/.log"; rm -rf "$dir"; mv "$tmp" "$dir"; touch "$dir/.orig-only" "$dir/.complete"
      version[$pkg]=$v; dsc[$pkg]=$(ls "$dir"/*.dsc); return
    fi
    if grep -q "404" "$tmp/.log"; then
      say "  $pkg $v is listed but no longer served; trying an older one"
      touch "$dir.gone"; rm -rf "$tmp"; continue
    fi
    cat "$tmp/.log" >&2; rm -rf "$tmp"
    die "could not download the source of $pkg $v"
  done < <(candidates "$pkg")
  die "no source package for $pkg (is the deb-src entry in $src_list?)"
}

# Our one change to libnice's source, given agent/agent.c: no passive ICE-TCP
# host candidate. Such a candidate is a socket listening on the LAN address
# that accepts whatever connects, without limit, so that any host of the LAN
# could use up the program's descriptors. Nothing needs it: the media server's
# TCP candidates are the listening ones and ours connect out to them.
no_tcp_listener() {
  sed -i 's/ADD_HOST_MAX = ADD_HOST_TCP_PASSIVE$/ADD_HOST_MAX = ADD_HOST_TCP_ACTIVE/' "$1"
  grep -q 'ADD_HOST_MAX = ADD_HOST_TCP_ACTIVE$' "$1" ||
    die "libnice's $1 has changed: the change that drops its TCP listener no longer applies"
}

# The parts of ffmpeg that Ambrel's captures use, and the tests' stand-in for
# the DirectShow input (lavfi sources, raw PCM through a pipe), as options of
# ffmpeg's ./configure after --disable-everything. scripts/windows-deps and
# scripts/linux-deps build ffmpeg with them.
ffmpeg_parts=(
  --enable-libopus
  --enable-encoder=libopus,pcm_s16le,pcm_f32le
  --enable-decoder=libopus,pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le
  --enable-muxer=ogg,opus,null,wav --enable-demuxer=ogg,wav,pcm_s16le
  --enable-parser=opus
  --enable-protocol=pipe,file
  --enable-filter=sine,anullsrc,aevalsrc,pan,aresample,amerge,join,channelmap,channelsplit,arealtime,aformat,anull,atrim,volume,asetpts,null,format
)

# Our one change to ffmpeg's source, given libavformat/oggenc.c: with
# -flush_packets 1 the Ogg muxer writes each page as soon as it is complete.
# Otherwise it keeps the last page back until the next one exists (to mark
# the stream's last page when it ends), so that each 20 ms page of a live
# capture reaches the pipe one page late. A capture ends by being killed, so
# its last page never carried that mark anyway.
ogg_pages_at_once() {
  sed -i 's/if (oggstream->page_count < 2 \&\& !flush)$/if (oggstream->page_count < 2 \&\& !flush \&\& s->flush_packets != 1)/' "$1"
  grep -q 'page_count < 2 && !flush && s->flush_packets != 1)$' "$1" ||
    die "ffmpeg's $1 has changed: the change that writes Ogg pages at once no longer applies"
}

#!/bin/sh
# Compiles a precompiled header, then writes beside it the checksum the compiler cache hashes in
# its place (CCACHE_PCH_EXTSUM): hashing a 250 MB header again for every file that includes it
# costs more than the cache hit itself. The old checksum goes first, so a failed compile leaves
# none and the cache falls back to hashing the header.
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
case $out in
  *.gch) rm -f "$out.sum" ;;
  *) out= ;;
esac
"$@" || exit
if [ -n "$out" ]; then
  sha1sum "$out" | cut -d' ' -f1 >"$out.sum.tmp" && mv "$out.sum.tmp" "$out.sum"
fi

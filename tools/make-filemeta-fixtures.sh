#!/usr/bin/env bash
# Makes the small test files of the file-metadata extractors with Debian tools (ImageMagick,
# libgsf's gsf, python3) into app/qm2-file-metadata/tests/data. Only files we make here are
# committed there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/app/qm2-file-metadata/tests/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

convert -size 40x30 xc:'#e01010' "$work/red40x30.png"
convert -size 160x120 gradient:'#2040ff-#20ff40' -quality 85 "$work/small160x120.jpg"
# Four quadrants, so a wrong turn shows.
convert \( -size 150x100 xc:'#fa0a0a' -size 150x100 xc:'#0afa0a' +append \) \
        \( -size 150x100 xc:'#0a0afa' -size 150x100 xc:'#fafa0a' +append \) -append \
        -quality 90 "$work/large300x200.jpg"

/usr/bin/python3 "$root/tools/fixtures/filemeta_fixtures.py" "$work" "$out"

ole="$work/ole"
make_ole() {  # name, then "stream-file:stream-name" pairs
  local name="$1"
  shift
  local dir="$work/ole-$name"
  mkdir -p "$dir"
  local streams=()
  for pair in "$@"; do
    cp "$ole/${pair%%:*}" "$dir/${pair#*:}"
    streams+=("$dir/${pair#*:}")
  done
  (cd "$dir" && gsf createole "$out/$name" "${streams[@]##*/}" >/dev/null)
}
S=$'\x05SummaryInformation'
make_ole both.max png_thumbnail:Thumbnail summary_dib:"$S"
make_ole dib_stream.max dib_thumbnail:Thumbnail
make_ole plain_summary.max summary_dib:SummaryInformation
make_ole tag8.max summary_tag8:"$S"
make_ole type30.max summary_type30:"$S"
make_ole format2.max summary_format2:"$S"
make_ole bom.max summary_bom:"$S"
make_ole metafile.max summary_wmf:"$S"
make_ole sheet.schdoc sheet_header:FileHeader
make_ole empty_page.schdoc page_header:FileHeader
# Media files: a turned phone-style video, a short tone, a JPEG with camera data and
# orientation 6, a PNG.
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 10 -c:v mpeg4 \
       -q:v 10 "$work/clip.mp4"
cp "$work/clip.mp4" "$out/turned90.mp4"
cp "$work/clip.mp4" "$out/turned270.mp4"
exiftool -q -overwrite_original -Rotation=90 "$out/turned90.mp4"
exiftool -q -overwrite_original -Rotation=270 "$out/turned270.mp4"
ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5 -ac 1 \
       -c:a pcm_s16le -map_metadata -1 -fflags +bitexact "$out/tone.wav"
convert -size 60x40 xc:'#3366cc' -quality 80 "$out/camera.jpg"
exiftool -q -overwrite_original -n -Orientation=6 -Make='Testcam' -Model='Q-2' \
         -ExposureTime=0.004 -FNumber=4 -ISO=400 "$out/camera.jpg"
convert -size 30x20 xc:'#10a010' "$out/plain.png"
convert -size 64x48 xc:'#c02020' "$out/photo.heic"
echo "fixtures written to $out"

#!/usr/bin/env bash
# Makes the example scripts' input pictures in a folder (default: the current one, where
# an example run from it looks for them), with ImageMagick, so that no picture is stored
# in the repository. Without a folder they also go to the data root's Media folder, the
# "read" mount request scripts load their "src" from. Pictures made before at the same
# size are kept (the folder's `.inputs` names the size), so a second run costs nothing.
#   bash examples/make-inputs.sh [FOLDER [WIDTHxHEIGHT]]
set -euo pipefail
folder=${1:-.}
size=${2:-640x480}
mkdir -p "$folder"
cd "$folder"
pictures=(input.ppm input.bmp input.jpg base.ppm overlay.ppm ball.gif pages.tif layers.psd broken.bmp harbour.jpg
  letter.pdf)
made() {
  [ "$(cat .inputs 2>/dev/null)" = "$size" ] || return 1
  local picture
  for picture in "${pictures[@]}"; do [ -s "$picture" ] || return 1; done
}
if ! made; then
  rm -f .inputs
  # A gradient with a few shapes, so scaling, cropping and turning show.
  convert -size "$size" gradient:'#2060c0-#f0c040' \
    -fill '#c02020' -draw 'circle 160,120 160,40' \
    -fill '#20a040' -draw 'rectangle 380,260 600,440' \
    -depth 8 input.ppm
  convert input.ppm -type TrueColor BMP3:input.bmp
  convert input.ppm -quality 92 -density 72 -units PixelsPerInch input.jpg
  cp input.ppm base.ppm
  convert -size 200x150 plasma:fractal -seed 7 -depth 8 overlay.ppm 2>/dev/null ||
    convert -size 200x150 gradient:white-black -depth 8 overlay.ppm
  # An animated GIF: a ball crossing a white field in four frames, the last two alike.
  convert -delay 20 \
    \( -size 160x120 xc:white -fill '#c02020' -draw 'circle 40,60 40,30' \) \
    \( -size 160x120 xc:white -fill '#c02020' -draw 'circle 80,60 80,30' \) \
    \( -size 160x120 xc:white -fill '#c02020' -draw 'circle 120,60 120,30' \) \
    \( -size 160x120 xc:white -fill '#c02020' -draw 'circle 120,60 120,30' \) -loop 0 ball.gif
  # A three-page TIFF: the picture small, then a blue and a green page.
  convert \( input.ppm -resize 160x120 \) \( -size 160x120 xc:'#2040c0' \) \( -size 160x120 xc:'#20a040' \) \
    -depth 8 -compress lzw pages.tif
  # A layered document: a plain background and overlay.ppm as a layer at (40, 30).
  convert \( -size 300x200 xc:'#f0f0e0' \) \( -size 300x200 xc:'#f0f0e0' -set label background \) \
    \( overlay.ppm -set page +40+30 -set label overlay \) -type TrueColor -depth 8 layers.psd
  # A file that only claims to be a picture, for the batch example.
  printf 'BM not a picture' >broken.bmp
  # A photograph with the Exif, IPTC and XMP a camera and a picture desk give it, for the
  # metadata examples: 1600 x 1200 whatever the size asked for.
  convert -size 1600x1200 gradient:'#2060c0-#f0c040' -fill '#c02020' -draw 'circle 400,300 400,100' \
    -quality 90 -density 72 -units PixelsPerInch harbour.jpg
  exiftool -q -overwrite_original -Make=Velumi -Model='Example camera' -DateTimeOriginal='2024:05:01 10:30:00' \
    -Artist='Ada Example' -IPTC:Headline='Harbour at dawn' -IPTC:Keywords=harbour -IPTC:Keywords=dawn \
    -IPTC:City=Lisbon -XMP-dc:Title='Harbour at dawn' -XMP-dc:Creator='Ada Example' harbour.jpg
  # A three-page letter of real text, for the text-extraction examples: PostScript that
  # Ghostscript writes as a PDF.
  for page in 'Harbour report' 'Page two: the fish market opened at six.' 'Page three: the nets were mended by noon.'; do
    printf '/Helvetica findfont 12 scalefont setfont 72 720 moveto (%s) show\n' "$page"
    [ "$page" != 'Harbour report' ] || printf '72 700 moveto (The boats came in at dawn with a good catch.) show\n'
    printf 'showpage\n'
  done | gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=letter.pdf -
  echo "$size" >.inputs
fi
if [ -z "${1:-}" ]; then
  media=${XDG_DATA_HOME:-$HOME/.local/share}/velumi/Media
  mkdir -p "$media"
  for picture in input.ppm input.bmp input.jpg base.ppm overlay.ppm; do
    cmp -s "$picture" "$media/$picture" || cp "$picture" "$media"/
  done
fi

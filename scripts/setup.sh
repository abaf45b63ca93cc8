#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Velumi needs.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # clang for the ThreadSanitizer and fuzzing configurations (TSan and libFuzzer runtimes)
  clang clang-format libclang-rt-14-dev
  # libraries
  libpcre2-dev libexpat1-dev zlib1g-dev libmozjs-102-dev libssl-dev
  # the JPEG, PNG and TIFF device (it opens libtiff6 by name at run time)
  libjpeg62-turbo-dev libpng-dev libtiff-dev libtiff6
  # tools the tests check our output against
  imagemagick python3 python3-pil python3-numpy netpbm libtiff-tools libxml2-utils faketime nodejs socat openssl time
  # systemd-analyze, which checks the unit renderhost -I writes (nothing starts systemd)
  systemd
  # peers the benchmarks time the scaler and the runner against
  libvips-tools
  # the load balancer several hosts are tested behind, GIF and slow-copy tools the tests use
  haproxy gifsicle pv
  # the AWS script extension's presigned S3 URLs are compared with botocore's
  python3-botocore
  # the EPS, PostScript and PDF device renders with Ghostscript; its tests make documents with
  # cairo, DOS EPS files with epstool and compare with poppler's renderings
  ghostscript poppler-utils python3-cairo epstool
  # the text device: FreeType and fontconfig, the fonts its tests draw with, and fonttools
  # and Pillow, which read the same font files for comparison
  libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-liberation2 fonttools python3-pil
  # the colour management device's LittleCMS; the profiles it ships defaults for, and the
  # tools its tests check transforms and written profiles against
  liblcms2-dev liblcms2-utils icc-profiles-free colord-data libgs-common argyll
  # layered-document readers and the metadata reader the Layerdeck tests compare with
  python3-psd-tools libimage-exiftool-perl
  # the PDF writer device (it opens libhpdf-2.3.0 by name at its first save) and the tools
  # its tests read the documents back with
  libhpdf-dev libhpdf-2.3.0 poppler-utils qpdf ghostscript
  # the camera raw device runs dcraw; its tests write DNG files with tifffile
  dcraw python3-tifffile python3-pil python3-numpy
  # the metadata device's Exif tests: exiftool makes and reads the blocks, tiffdump shows
  # their layout, xmllint validates documents against the shipped schema
  libimage-exiftool-perl libtiff-tools libxml2-utils
  # the HTTP client's default engine (libcurl), and the servers and tools its tests and
  # benchmark run on loopback: nginx, tinyproxy, pyftpdlib, curl, openssl
  libcurl4-openssl-dev nginx-light tinyproxy python3-pyftpdlib curl openssl
  # script classes: xmlwf for the XML reader's error lines, R for the spline's reference
  # values, the ICC profiles the profile class reads
  expat r-base-core icc-profiles-free
  # the office document device: LibreOffice converts documents to PDF, Ghostscript renders
  # the pages, exiftool (with Archive::Zip for zipped documents) reads document properties; its tests check with poppler and qpdf
  libreoffice-core-nogui libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  libreoffice-draw-nogui ghostscript libimage-exiftool-perl libarchive-zip-perl poppler-utils qpdf
  # the SWF device's renderer stand-in decodes JPEG bitmaps with libjpeg-turbo and writes
  # PNG screenshots; its tests read written movies back with yaswfp and make JPEG slideshows
  # with ffmpeg
  python3-yaswfp ffmpeg
  # the Java IDE's native methods: JNI headers and javac for the build (nothing links the
  # JVM); the Java host test runs java and compares CMYK pixels with jpgicc
  openjdk-17-jdk-headless liblcms2-utils
  # the Gleaner device: gleanerpdf reads PDFs through Poppler's C++ API, Ghostscript makes
  # PDFs of PostScript; its tests compare with pdftotext, read links with pypdf, rotate
  # pages with qpdf and check the XML with xmllint
  libpoppler-private-dev poppler-utils ghostscript python3-pypdf qpdf libxml2-utils
  # the launcher and its download utility: 7-Zip unpacks packages, libuuid makes the
  # runnables' identifiers, a Java runtime runs the components; their tests serve
  # packages with nginx and sign them with openssl
  7zip p7zip-full uuid-dev openjdk-17-jre-headless
  # the launcher's optional tray module (indicator, dialogs, balloon) and the X server its
  # tests run it under
  libayatana-appindicator3-dev libnotify-dev xvfb xauth
  # the TIFF metadata rewrite: its tests make files with ImageMagick, tiffcp and tifffile and
  # read them back with exiftool and tiffinfo; its benchmark times exiv2 and exiftool
  imagemagick libtiff-tools python3-tifffile python3-numpy libimage-exiftool-perl exiv2
  # the metadata device: exiftool reads camera raw and HEIF Exif for it and checks its saves;
  # its tests make HEIF files with heif-enc, its benchmark compares with exiv2
  libimage-exiftool-perl libheif-examples exiv2 libjpeg-dev zlib1g-dev libpcre2-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

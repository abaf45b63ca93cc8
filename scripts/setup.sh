#!/usr/bin/env bash
# Installs the Debian packages Velumi needs. Idempotent: apt-get runs only when something
# is missing.
#   bash scripts/setup.sh [run|test]
#     run   what building the tree and running the suite need: compilers, libraries, and the
#           programs the devices start (Ghostscript, LibreOffice, dcraw, exiftool, 7-Zip ...);
#           scripts/run.sh installs these;
#     test  (the default) also the test, fuzz and benchmark tools: GoogleTest, clang, the
#           tools the tests compare our output with and the peers the benchmarks time;
#           scripts/test.sh installs these.
# A new group goes at the end of its list: `packages` when the build or a device needs it
# at run time, `test_packages` when only tests, fuzzing or benchmarks do.
set -euo pipefail

mode=${1:-test}
case "$mode" in
run | test) ;;
*)
  echo "usage: bash scripts/setup.sh [run|test]" >&2
  exit 2
  ;;
esac

test_packages=(
  # GoogleTest and Google Benchmark
  libgtest-dev libgmock-dev libbenchmark-dev
  # clang for the ThreadSanitizer and fuzzing configurations (TSan and libFuzzer runtimes),
  # clang-format for the format check
  clang clang-format libclang-rt-14-dev
  # tools the tests check our output against
  python3-pil python3-numpy netpbm libtiff-tools libxml2-utils faketime nodejs socat openssl time
  # cjpeg and djpeg: the JPEG device's tests make arithmetic-coded and scripted-scan files
  libjpeg-turbo-progs
  # systemd-analyze, which checks the unit renderhost -I writes (nothing starts systemd)
  systemd
  # peers the benchmarks time the scaler and the runner against
  libvips-tools
  # the load balancer several hosts are tested behind, GIF and slow-copy tools the tests use
  haproxy gifsicle pv
  # the AWS script extension's presigned S3 URLs are compared with botocore's
  python3-botocore
  # the EPS device's tests make documents with cairo, DOS EPS files with epstool and compare
  # with poppler's renderings
  poppler-utils python3-cairo epstool
  # fonttools and Pillow read the text device's font files for comparison
  fonttools python3-pil
  # the tools the colour device's tests check transforms and written profiles against
  liblcms2-utils argyll
  # layered-document readers the Layerdeck tests compare with
  python3-psd-tools
  # the PDF writer's tests read the documents back; bench/peers.sh compares with img2pdf
  poppler-utils qpdf img2pdf
  # the camera raw tests write DNG files with tifffile
  python3-tifffile
  # the HTTP client's tests and benchmark run on loopback: nginx, tinyproxy, pyftpdlib, curl
  nginx-light tinyproxy python3-pyftpdlib curl
  # script classes: xmlwf for the XML reader's error lines, R for the spline's reference values
  expat r-base-core
  # the SWF tests read written movies back with yaswfp and make JPEG slideshows with ffmpeg
  python3-yaswfp ffmpeg
  # the Java host test compares CMYK pixels with jpgicc
  liblcms2-utils
  # the Gleaner tests compare with pdftotext, read links with pypdf, rotate pages with qpdf
  python3-pypdf qpdf
  # the launcher's tests serve packages with nginx and run the tray module under an X server
  nginx-light xvfb xauth
  # the TIFF metadata rewrite's tests and benchmark: tiffcp, tifffile, exiv2
  libtiff-tools python3-tifffile exiv2
)

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config lld
  # libraries
  libpcre2-dev libexpat1-dev zlib1g-dev libmozjs-102-dev libssl-dev
  # the JPEG, PNG and TIFF device (it opens libtiff6 by name at run time)
  libjpeg62-turbo-dev libpng-dev libtiff-dev libtiff6
  # ImageMagick makes the examples' input pictures; Python finds scripts/run.sh a free port
  imagemagick python3
  # the EPS, PostScript and PDF device renders with Ghostscript and keeps pages packed with zstd
  ghostscript libzstd-dev
  # the text device: FreeType and fontconfig, and a default font
  libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-liberation2
  # the colour management device's LittleCMS and the profiles it ships defaults for
  liblcms2-dev icc-profiles-free colord-data libgs-common
  # the PDF writer device (it opens libhpdf-2.3.0 by name at its first save)
  libhpdf-dev libhpdf-2.3.0
  # the camera raw device runs dcraw; the metadata device reads and writes with exiftool
  dcraw libimage-exiftool-perl
  # the HTTP client's default engine (libcurl)
  libcurl4-openssl-dev
  # the office document device: LibreOffice converts documents to PDF, Ghostscript renders
  # the pages, exiftool (with Archive::Zip for zipped documents) reads document properties
  libreoffice-core-nogui libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  libreoffice-draw-nogui ghostscript libimage-exiftool-perl libarchive-zip-perl
  # the Java IDE's native methods: JNI headers and javac for the build (nothing links the JVM)
  openjdk-17-jdk-headless
  # the Gleaner device: gleanerpdf reads PDFs through Poppler's C++ API
  libpoppler-private-dev
  # the launcher and its download utility: 7-Zip unpacks packages, libuuid makes the
  # runnables' identifiers, a Java runtime runs the components; its optional tray module
  7zip p7zip-full uuid-dev openjdk-17-jre-headless libayatana-appindicator3-dev libnotify-dev
  # the metadata device: exiftool reads camera raw and HEIF Exif for it and checks its saves;
  # its tests make HEIF files with heif-enc, its benchmark compares with exiv2
  libimage-exiftool-perl libheif-examples exiv2 libjpeg-dev zlib1g-dev libpcre2-dev
)

if [ "$mode" = test ]; then
  packages+=("${test_packages[@]}")
fi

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

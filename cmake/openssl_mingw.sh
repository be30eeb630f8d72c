#!/bin/sh
# Builds libcrypto.a for 32-bit Windows from Debian's openssl source (which
# scripts/setup.sh fetches), in a copy inside the build tree: static, with
# its assembler (the SHA instructions), without what the tool never uses.
# Debian's pic.patch forces ELF-only PIC into the i386 assembler, so it is
# reversed in the copy.
# Usage: openssl_mingw.sh SOURCE BUILD-DIRECTORY CROSS-PREFIX JOBS
set -eu
source="$1" build="$2" prefix="$3" jobs="$4"
rm -rf "$build"
mkdir -p "$build"
cp -a "$source/." "$build/"
cd "$build"
patch -s -R -p1 <debian/patches/pic.patch
perl Configure mingw --cross-compile-prefix="$prefix" no-shared no-tests no-engine no-module no-dso \
  no-deprecated no-legacy no-ui-console no-autoload-config no-ssl no-tls no-dtls no-srp no-psk no-comp \
  no-ocsp no-cms no-ts no-ct no-rc2 no-rc4 no-rc5 no-idea no-seed no-bf no-cast no-des no-md4 no-mdc2 \
  no-whirlpool no-rmd160 no-camellia no-aria no-sm2 no-sm3 no-sm4 no-siphash no-scrypt no-dh no-dsa \
  no-ec2m no-gost no-cmac no-ocb no-chacha no-poly1305 >configure.log
make -s build_generated >build.log 2>&1
make -s -j"$jobs" libcrypto.a >>build.log 2>&1

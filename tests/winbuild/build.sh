#!/bin/sh
# Cross-compiles the Windows-only sources and the resource script with MinGW-w64.
# Usage: build.sh <source root> <output folder>
set -eu
src=$1
out=$2
mkdir -p "$out/include"
# Only Boost from the host's headers: the rest of /usr/include belongs to glibc.
ln -sfn /usr/include/boost "$out/include/boost"
CXX=x86_64-w64-mingw32-g++-posix
WINDRES=x86_64-w64-mingw32-windres
$WINDRES -I "$src/res" -O coff -o "$out/larkspan_res.o" "$src/res/larkspan.rc"
$CXX -std=c++23 -O1 -Wall -Wextra -Wno-unused-parameter -Werror=return-type \
  -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DBOOST_ASIO_NO_DEPRECATED \
  -I "$src/src" -isystem "$out/include" \
  -o "$out/winbuild.exe" \
  "$src/tests/winbuild/winbuild_main.cpp" \
  "$src/src/winutil/winutil_windows.cpp" "$src/src/winutil/shell_text.cpp" \
  "$src/src/app/tray_windows.cpp" "$src/src/app/tray.cpp" \
  "$out/larkspan_res.o" \
  -static -lshell32 -luser32 -lws2_32 -lmswsock
test -s "$out/winbuild.exe"
echo "built $out/winbuild.exe"

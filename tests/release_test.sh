#!/usr/bin/env bash
# Unpacks the release in DIST into empty folders and uses it as a user would,
# with no LD_LIBRARY_PATH, no WHISPER_MODEL and no build tree in reach, each
# program started from a folder other than its own: a CMake project and a
# pkg-config build link the Linux archive and transcribe the sample through
# the engine it holds; its whisper-inf gives the same document on emulated
# CPUs without AVX and with AVX2 only, natively, and on lavapipe, a software
# Vulkan device, each time through the engine's plugin for that CPU or device.
# The ARM archive's whisper-inf gives it too under qemu-aarch64, on an ARMv8.0
# and an SVE CPU, and so does the CMake project cross-built against it; the
# ARM wheel is installed and tested in an emulated Debian arm64 root. The
# Windows archive's whisper-inf.exe runs under Wine: with no display on the
# CPU, and on a virtual display (Xvfb) on lavapipe through its Vulkan plugin,
# or on the CPU where no Vulkan driver is found. whisper-inf-server, from the
# x86-64 archive and from the Windows one under Wine, transcribes the sample
# sent with curl and stops when asked. The Node.js package
# and its Linux native package are installed from their tarballs into an empty
# folder, with koffi and TypeScript from the npm registry, and its tests run
# there. Both Linux archives run where nothing but glibc and GCC's C++
# runtime is installed: in a Debian minbase root, the x86-64 one chrooted
# there and the ARM one emulated in an arm64 root.
#
#   tests/release_test.sh DIST MAKE_TEST_MODEL
#
# MAKE_TEST_MODEL is the build's test model generator. WINEPREFIX, if set,
# saves Wine setting up a prefix of its own.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(realpath "$1")
# shellcheck source=../scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
ensure_packages qemu-user pkg-config cmake gcc curl wine wine64 libvulkan1 mesa-vulkan-drivers xvfb xauth \
    crossbuild-essential-arm64 debootstrap || exit 1
command -v npm >/dev/null || ensure_packages npm || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/tests/consumer" "$root/samples/hello.wav" "$work/"
"$2" "$work/model.bin" >/dev/null || exit 1
cd "$work" || exit 1
unset LD_LIBRARY_PATH WHISPER_MODEL

version=$(sed -n 's/^project(.* VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
name=tovandel-whispercpp-transcription-inference
linux="$work/$name-$version-linux-x86_64"
aarch64="$work/$name-$version-linux-aarch64"
windows="$work/$name-$version-windows-x86_64"
tar -xzf "$dist/$name-$version-linux-x86_64.tar.gz"
tar -xzf "$dist/$name-$version-linux-aarch64.tar.gz"
cmake -E tar xf "$dist/$name-$version-windows-x86_64.zip"

passed=0 failed=0
check() {  # check WHAT COMMAND...: passes when COMMAND succeeds
    local what=$1
    shift
    if "$@" >"$work/out" 2>&1; then
        passed=$((passed + 1))
        echo "ok: $what"
    else
        failed=$((failed + 1))
        echo "FAILED: $what"
        sed 's/^/    /' "$work/out"
    fi
}
# transcribes COMMAND...: COMMAND prints the generated model's two segments
transcribes() {
    "$@" >"$work/document" || return 1
    cat "$work/document"
    grep -q '"text": " tiny test"' "$work/document" && grep -q '"text": " model"' "$work/document"
}
# holds DIR PATH...: every PATH exists under DIR
holds() {
    local dir=$1 path missing=0
    shift
    for path in "$@"; do
        [ -e "$dir/$path" ] || { echo "missing: $path"; missing=1; }
    done
    return $missing
}
# debian_root DIR ARCH [PACKAGES]: a Debian minbase root of ARCH with the
# comma-separated PACKAGES, kept for the next run. debootstrap's first stage
# downloads the packages and unpacks the essential ones; the rest are unpacked
# here. Their install scripts would have to run the root's own programs, which
# user-mode emulation starts only through the kernel's binfmt registration; a
# program run there needs nothing they make.
debian_root() {
    local dir=$1 arch=$2 packages=${3:-} suite mirror deb
    [ "$(cat "$dir/.unpacked" 2>/dev/null)" = "$arch $packages" ] && return 0
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # The machine's own Debian mirror, else debootstrap's.
    mirror=$(apt-cache policy | sed -n "s|^ *[0-9]* \(https\{0,1\}://[^ ]*\) $suite/main .*|\1|p" | head -1)
    rm -rf "$dir"
    debootstrap --foreign --arch="$arch" --variant=minbase ${packages:+--include="$packages"} \
        "$suite" "$dir" ${mirror:+"$mirror"} >"$dir.log" 2>&1 || { tail "$dir.log"; return 1; }
    for deb in "$dir"/var/cache/apt/archives/*.deb; do dpkg-deb -x "$deb" "$dir" || return 1; done
    echo "$arch $packages" >"$dir/.unpacked"
}
# The emulated ARM root has Python, pip, pytest and Node.js; neither it nor
# the x86-64 one has the OpenMP runtime or the Vulkan loader, which the
# archives, wheels and Node.js packages carry.
debian=$root/build-aarch64/debian-arm64
arm64_debian_root() { debian_root "$debian" arm64 python3-venv,python3-pip,python3-pytest,nodejs; }
minbase=$root/build/debian-minbase
# lacks ROOT LIBRARY...: no LIBRARY is installed in ROOT
lacks() {
    local dir=$1 library
    shift
    for library in "$@"; do
        [ -z "$(find "$dir/lib/" "$dir/usr/lib/" -name "$library*" -print -quit)" ] ||
            { echo "$dir has $library"; return 1; }
    done
}
# names_no_build_path FILE...: no FILE holds a path of the checkout
names_no_build_path() { ! grep -rnF "$root" "$@"; }

docs="share/doc/$name"
package="lib/cmake/$name"
# The engine's files, as provisioning built them: libraries and plugins.
linux_engine=$(cd "$root/build/engine" && ls lib/*.so*)
aarch64_engine=$(cd "$root/build-aarch64/engine" && ls lib/*.so*)
windows_engine=$(cd "$root/build-windows/engine/lib" && ls ./*.dll | sed 's|^\./|bin/|')
check "SHA256SUMS" sh -c "cd '$dist' && sha256sum -c SHA256SUMS"
# shellcheck disable=SC2086  # one file name a word
check "Linux archive holds the release" holds "$linux" include/whisper_inf.h bin/whisper-inf bin/whisper-inf-server \
    "lib/lib$name.so" $linux_engine lib/libggml-cpu-x64.so lib/libggml-vulkan.so \
    "$package/$name-config.cmake" "$package/$name-config-version.cmake" "lib/pkgconfig/$name.pc" \
    "$docs/README.md" "$docs/LICENSE" "$docs/CHANGELOG.md" "$docs/THIRD-PARTY-NOTICES"
# shellcheck disable=SC2086
check "ARM archive holds the release" holds "$aarch64" include/whisper_inf.h bin/whisper-inf bin/whisper-inf-server \
    "lib/lib$name.so" $aarch64_engine lib/libggml-cpu-armv8.0_1.so lib/libggml-cpu-armv8.6_1.so \
    "$package/$name-config.cmake" "$package/$name-config-version.cmake" "lib/pkgconfig/$name.pc" \
    "$docs/README.md" "$docs/LICENSE" "$docs/CHANGELOG.md" "$docs/THIRD-PARTY-NOTICES"
# shellcheck disable=SC2086
check "Windows archive holds the release" holds "$windows" include/whisper_inf.h \
    "bin/$name.dll" $windows_engine bin/whisper.dll bin/ggml-cpu-x64.dll bin/ggml-vulkan.dll bin/whisper-inf.exe \
    bin/whisper-inf-server.exe \
    "lib/lib$name.dll.a" "$package/$name-config.cmake" "$package/$name-config-version.cmake" \
    "$docs/README.md" "$docs/LICENSE" "$docs/CHANGELOG.md" "$docs/THIRD-PARTY-NOTICES"
# Another ggml in the host's process answers to these names; ours must not.
check "no library under ggml's own names" sh -c "! ls '$linux'/lib/libggml.so* '$linux'/lib/libggml-base.so* \
    '$aarch64'/lib/libggml.so* '$aarch64'/lib/libggml-base.so* \
    '$windows'/bin/ggml.dll '$windows'/bin/ggml-base.dll 2>/dev/null"
check "notices carry the engine's licence" grep -q "The ggml authors" "$linux/$docs/THIRD-PARTY-NOTICES"
check "notices carry the licences of what the archives bundle" sh -c "grep -q 'libvulkan1' '$linux/$docs/THIRD-PARTY-NOTICES' &&
    grep -q 'Debian package libgomp1' '$linux/$docs/THIRD-PARTY-NOTICES' &&
    grep -q 'Debian package libgomp1' '$aarch64/$docs/THIRD-PARTY-NOTICES'"
check "the archive's documentation links resolve" python3 "$root/tests/docs_test.py" links "$linux/$docs"
check "packages name no build path" names_no_build_path "$linux/lib/cmake" "$linux/lib/pkgconfig" \
    "$aarch64/lib/cmake" "$aarch64/lib/pkgconfig" \
    "$windows/lib/cmake" "$windows/lib/pkgconfig"
check "both Linux archives need nothing beyond glibc and GCC's runtimes that they lack" \
    python3 "$root/scripts/manylinux.py" contained "$linux" "$aarch64"
# refuses_tree TREE TEXT: the archive check finds a violation in TREE and says TEXT
refuses_tree() {
    local said
    said=$(python3 "$root/scripts/manylinux.py" contained "$1" 2>&1) && return 1
    echo "$said"
    grep -qF "$2" <<<"$said"
}
mkdir -p unbundled/lib unbundled/bin
cp "$root/build/engine/lib/libggml-cpu-x64.so" unbundled/lib/
check "the archive check refuses a tree whose files need libgomp it lacks" \
    refuses_tree unbundled "libggml-cpu-x64.so need libgomp.so.1"
cp "$root/build/libtovandel-whispercpp-transcription-inference.so" unbundled/lib/
check "the archive check refuses a tree that looks for libraries outside itself" \
    refuses_tree unbundled "looks for libraries in $root/build/engine/lib"

check "CMake consumer configures and builds" sh -c \
    "cmake -S consumer -B with-cmake -DCMAKE_PREFIX_PATH='$linux' && cmake --build with-cmake"
mkdir elsewhere
check "CMake consumer transcribes" transcribes sh -c "cd elsewhere && ../with-cmake/consumer ../model.bin ../hello.wav"
check "pkg-config consumer builds" sh -c "cc consumer/consumer.c -o with-pkg-config -Wl,-rpath,'$linux/lib' \
    \$(PKG_CONFIG_PATH='$linux/lib/pkgconfig' pkg-config --cflags --libs $name)"
check "pkg-config consumer transcribes" transcribes sh -c "cd elsewhere && ../with-pkg-config ../model.bin ../hello.wav"
engine_version=$(cat "$root/build/engine/engine-version")
check "whisper-inf --version names the release" sh -c \
    "'$linux/bin/whisper-inf' --version | grep -qxF 'whisper-inf $version (whisper.cpp $engine_version)'"
# runs RUN REFERENCE LOADED COMMAND...: COMMAND, started from another folder
# on the model and the sample, succeeds, logs LOADED and writes the document
# of the run REFERENCE byte for byte. RUN names the run's files.
runs() {
    local run=$1 reference=$2 loaded=$3
    shift 3
    (cd elsewhere && "$@" -m ../model.bin ../hello.wav >"$run-document" 2>"$run-log") ||
        { cat "elsewhere/$run-log"; return 1; }
    grep -F "$loaded" "elsewhere/$run-log" &&
        transcribes cat "elsewhere/$run-document" && cmp "elsewhere/$reference-document" "elsewhere/$run-document"
}
# on RUN TREE BACKEND PLUGIN [PREFIX...]: the unpacked archive TREE's
# whisper-inf, started behind the command PREFIX (qemu emulating a CPU, env),
# loads the engine's BACKEND from its file PLUGIN and writes the native run's
# document.
on() {
    local run=$1 tree=$2 backend=$3 plugin=$4
    shift 4
    runs "$run" native "loaded $backend backend from $tree/lib/$plugin" "$@" "$tree/bin/whisper-inf"
}
# Natively, the plugin for the best instruction set this CPU has.
check "whisper-inf transcribes natively with a CPU plugin" on native "$linux" CPU libggml-cpu- env
check "whisper-inf without AVX (Westmere) uses the SSE4.2 plugin" on westmere "$linux" CPU libggml-cpu-sse42.so \
    qemu-x86_64 -cpu Westmere
check "whisper-inf with AVX2 (Haswell) uses the AVX2 plugin" on haswell "$linux" CPU libggml-cpu-haswell.so \
    qemu-x86_64 -cpu Haswell
# ggml leaves CPU-type devices such as lavapipe out unless they are named.
check "whisper-inf uses a Vulkan device (lavapipe) where one is visible" on lavapipe "$linux" Vulkan libggml-vulkan.so \
    env VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json GGML_VK_VISIBLE_DEVICES=0
check "the engine computed on the Vulkan device" grep -F "using Vulkan0 backend" elsewhere/lavapipe-log
# serves RUN CLI SERVER PREFIX...: the server SERVER, started behind the
# command PREFIX from another folder on the model, with one worker on a
# loopback port of its choosing, becomes healthy, answers the sample sent
# with curl with the subtitles that CLI writes with -osrt, and, asked to stop
# (SIGINT, which Wine turns into Ctrl+C), exits 0 with no upload left in its
# temporary folder: elsewhere/server-tmp, where PREFIX points it, or Wine's
# own in its prefix (Wine keeps its TMPDIR for itself).
serves() {
    local run=$1 cli=$2 server=$3 log=elsewhere/$1-log port pid status i
    shift 3
    mkdir -p elsewhere/server-tmp
    (cd elsewhere && "$@" "$cli" -m ../model.bin -osrt -of "$run-reference" ../hello.wav >/dev/null) || return 1
    (cd elsewhere && exec "$@" "$server" -m ../model.bin --port 0 --workers 1 2>"$run-log") &
    pid=$!
    for ((i = 0; i < 1200; i++)); do
        port=$(sed -n 's|^whisper-inf-server: listening on http://127\.0\.0\.1:\([0-9]*\) .*|\1|p' "$log")
        [ -n "$port" ] && curl -sf "http://127.0.0.1:$port/health" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] && curl -sS --fail-with-body -F file=@hello.wav -F model=whisper-1 -F response_format=srt \
        "http://127.0.0.1:$port/v1/audio/transcriptions" -o "elsewhere/$run.srt"
    status=$?
    kill -INT "$pid"
    for ((i = 0; i < 300; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null && echo "still running 30 s after a request to stop"
    wait "$pid" || { echo "exited with status $?"; status=1; }
    cat "$log"
    # Wine reports a fault in the program, and then its exit status is 0.
    [ "$status" -eq 0 ] && ! grep -F "wine: Unhandled" "$log" &&
        cmp "elsewhere/$run-reference.srt" "elsewhere/$run.srt" &&
        [ -z "$(find elsewhere/server-tmp "${WINEPREFIX:-$HOME/.wine}/drive_c/users" \
            -name 'whisper-inf-server-*' 2>/dev/null)" ]
}
check "whisper-inf-server transcribes a request sent with curl and stops when asked" \
    serves server "$linux/bin/whisper-inf" "$linux/bin/whisper-inf-server" env TMPDIR="$work/elsewhere/server-tmp"
# ARM under emulation, with the cross toolchain's libraries as the system's.
arm=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
check "ARM whisper-inf on ARMv8.0 (Cortex-A72) uses the ARMv8.0 plugin" on cortex-a72 "$aarch64" CPU \
    libggml-cpu-armv8.0_1.so "${arm[@]}" -cpu cortex-a72
check "ARM whisper-inf with SVE and int8 matrix multiply uses their plugin" on arm-max "$aarch64" CPU \
    libggml-cpu-armv8.6_1.so "${arm[@]}" -cpu max
check "CMake consumer cross-builds for ARM" sh -c "cmake -S consumer -B with-cmake-arm \
    -DCMAKE_TOOLCHAIN_FILE='$root/cmake/aarch64-linux-gnu.cmake' -DCMAKE_PREFIX_PATH='$aarch64' &&
    cmake --build with-cmake-arm"
check "CMake consumer transcribes on ARM" transcribes sh -c \
    "cd elsewhere && ${arm[*]} ../with-cmake-arm/consumer ../model.bin ../hello.wav"

# Every Linux wheel promises manylinux; the check that keeps the promise
# refuses a wheel tagged below what its files need, and one whose files need
# a library that neither it nor the manylinux list holds (the engine's own
# libgomp, which the wheels carry renamed).
linux_wheels_are_manylinux() {
    local wheel count=0
    for wheel in "$dist"/*.whl; do
        case $wheel in
        *-win_amd64.whl) ;;
        *-manylinux_2_*_x86_64.whl | *-manylinux_2_*_aarch64.whl) count=$((count + 1)) ;;
        *) echo "not a manylinux wheel: $wheel"; return 1 ;;
        esac
    done
    [ "$count" -eq 2 ] && python3 "$root/scripts/manylinux.py" show "$dist"/*manylinux*.whl
}
check "both Linux wheels are manylinux wheels that keep the promise" linux_wheels_are_manylinux
refuses() {  # refuses WHEEL TEXT: the wheel check finds a violation in WHEEL and says TEXT
    local said
    said=$(python3 "$root/scripts/manylinux.py" show "$1" 2>&1) && return 1
    echo "$said"
    grep -qF "$2" <<<"$said"
}
cp "$dist"/*manylinux*_x86_64.whl whisper_inf-0-py3-none-manylinux_2_17_x86_64.whl
check "the wheel check refuses a wheel tagged below its glibc floor" \
    refuses whisper_inf-0-py3-none-manylinux_2_17_x86_64.whl "need more than manylinux_2_17 admits"
python3 -m zipfile -c whisper_inf-0-py3-none-manylinux_2_34_x86_64.whl "$root/build/engine/lib/libggml-cpu-x64.so"
check "the wheel check refuses a wheel whose files need libgomp it lacks" \
    refuses whisper_inf-0-py3-none-manylinux_2_34_x86_64.whl "need libgomp.so.1"

# bare_x86_64: the x86-64 archive's whisper-inf, chrooted into the minbase
# root with /proc mounted there (the loader reads it to expand $ORIGIN),
# writes the native run's document.
bare_x86_64() {
    local status
    debian_root "$minbase" amd64 && lacks "$minbase" libgomp.so libvulkan.so || return 1
    rm -rf "$minbase/release" && mkdir "$minbase/release" && cp -a "$linux" model.bin hello.wav "$minbase/release/" &&
        mount -t proc proc "$minbase/proc" || return 1
    chroot "$minbase" "/release/$(basename "$linux")/bin/whisper-inf" -m /release/model.bin /release/hello.wav \
        >elsewhere/minbase-document
    status=$?
    umount "$minbase/proc"
    [ "$status" -eq 0 ] && cmp elsewhere/native-document elsewhere/minbase-document
}
check "the x86-64 archive transcribes in a Debian minbase root" bare_x86_64
bare_aarch64() {
    arm64_debian_root && lacks "$debian" libgomp.so libvulkan.so &&
        (cd elsewhere && qemu-aarch64 -L "$debian" "$aarch64/bin/whisper-inf" -m ../model.bin ../hello.wav \
            >arm-minbase-document) && cmp elsewhere/native-document elsewhere/arm-minbase-document
}
check "the ARM archive transcribes in the emulated arm64 root" bare_aarch64

# arm64_wheel: the ARM wheel, installed by the emulated root's pip into a
# virtual environment, passes the package's tests there. The one test that
# starts a second interpreter is left out: that needs binfmt too.
arm64_wheel() {
    arm64_debian_root &&
        qemu-aarch64 -L "$debian" "$debian/usr/bin/python3" -m venv --without-pip --system-site-packages venv-arm &&
        qemu-aarch64 -L "$debian" venv-arm/bin/python -m pip install --quiet --no-index --no-cache-dir \
            "$dist"/whisper_inf-*-manylinux_*_aarch64.whl &&
        (cd elsewhere && MODEL=../model.bin SAMPLE=../hello.wav PYTHONDONTWRITEBYTECODE=1 \
            qemu-aarch64 -L "$debian" ../venv-arm/bin/python -m pytest -q -p no:cacheprovider \
            -k "not test_bad_library_setting_is_named" "$root/bindings/python/tests/test_whisper_inf.py")
}
check "ARM wheel installs and passes its tests in an emulated Debian arm64 root" arm64_wheel

# Without a display Wine has no Vulkan driver to offer: the plugin finds no
# device and the engine keeps to the CPU. Windows writes CRLF line ends, so
# this run is the reference of the Windows ones.
wine_exe=("$root/cmake/wine-run.sh" "$windows/bin/whisper-inf.exe")
wine_bin="Z:${windows//\//\\}\\bin\\"  # the archive's bin/ as Windows programs under Wine name it
check "whisper-inf.exe runs under Wine with no display, on a CPU plugin" \
    runs wine wine "loaded CPU backend from ${wine_bin}ggml-cpu-" "${wine_exe[@]}"
# on_wine RUN BACKEND PLUGIN [VAR=VALUE...]: the Windows archive's
# whisper-inf.exe under Wine on a virtual display, with the VARs set, loads
# BACKEND from PLUGIN and writes the display-less run's document. Wine's
# loader keeps libm out of the global scope that lavapipe's shader compiler
# resolves the maths functions of its code in, so they come preloaded. A Wine
# still running would lend the run its desktop on the previous display (or
# none): the run waits for it to end.
on_wine() {
    local run=$1 backend=$2 plugin=$3
    shift 3
    wineserver -w
    runs "$run" wine "loaded $backend backend from $wine_bin$plugin" \
        xvfb-run -a env LD_PRELOAD=libm.so.6 "$@" "${wine_exe[@]}"
}
check "whisper-inf.exe under Wine uses a Vulkan device (lavapipe) where one is visible" on_wine wine-lavapipe \
    Vulkan ggml-vulkan.dll VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json GGML_VK_VISIBLE_DEVICES=0
check "under Wine the engine computed on lavapipe" sh -c \
    "grep -F 'ggml_vulkan: 0 = llvmpipe' elsewhere/wine-lavapipe-log && grep -F 'using Vulkan0 backend' elsewhere/wine-lavapipe-log"
check "whisper-inf.exe under Wine with no Vulkan driver keeps to the CPU" on_wine wine-no-driver CPU ggml-cpu- \
    VK_ICD_FILENAMES=/nonexistent/icd.json VK_DRIVER_FILES=/nonexistent/icd.json GGML_VK_VISIBLE_DEVICES=0
# Its workers are processes there too, started with CreateProcess.
check "whisper-inf-server.exe under Wine transcribes a request sent with curl and stops when asked" \
    serves wine-server "$windows/bin/whisper-inf.exe" "$windows/bin/whisper-inf-server.exe" "$root/cmake/wine-run.sh"

# node_package: the packages installed as a user installs them, from nothing
# but the tarballs and the registry; the typed example compiles against the
# declarations, the documentation's examples transcribe and the package's tests pass.
node_package() (
    mkdir node && cd node && npm init -y >/dev/null &&
        npm install --no-audit --no-fund "$dist/whisper-inf-$version.tgz" \
            "$dist/whisper-inf-linux-x64-$version.tgz" typescript@5 &&
        cp "$root/bindings/node/test/"* . &&
        node_modules/.bin/tsc --noEmit --strict --target es2020 --module commonjs example.ts &&
        WORK=$PWD MODEL=$PWD/../model.bin SAMPLE=$PWD/../hello.wav python3 "$root/tests/docs_test.py" examples js &&
        # Under the loopback model mirror where nginx is installed: the download by name too.
        mirror=() && { ! PATH=$PATH:/usr/sbin command -v nginx >/dev/null ||
            mirror=(python3 "$root/tests/model_mirror.py" "$PWD/mirror" ../model.bin --); } &&
        MODEL=../model.bin SAMPLE=../hello.wav "${mirror[@]}" node --test whisper-inf.test.js
)
check "Node.js package installs and transcribes" node_package
# node_arm64_package: the main package and the linux-arm64 one, installed as
# npm installs them on an ARM machine, run by the emulated root's Node.js:
# the documentation's examples, and the package's tests in this process (node --test
# would start another, which needs binfmt).
node_arm64_package() (
    arm64_debian_root && mkdir node-arm && cd node-arm && npm init -y >/dev/null &&
        # --force: npm holds a package named here to this machine's CPU, whatever --cpu says.
        npm install --no-audit --no-fund --os=linux --cpu=arm64 --force "$dist/whisper-inf-$version.tgz" \
            "$dist/whisper-inf-linux-arm64-$version.tgz" &&
        cp "$root/bindings/node/test/whisper-inf.test.js" . &&
        WORK=$PWD MODEL=$PWD/../model.bin SAMPLE=$PWD/../hello.wav NODE="qemu-aarch64 -L $debian $debian/usr/bin/node" \
            python3 "$root/tests/docs_test.py" examples js &&
        MODEL=../model.bin SAMPLE=../hello.wav qemu-aarch64 -L "$debian" "$debian/usr/bin/node" whisper-inf.test.js
)
check "ARM Node.js package installs and transcribes under emulation" node_arm64_package
# win32_package_holds_the_dlls: the win32-x64 package carries the Windows
# archive's DLLs under the same names, the library and whisper.dll among them.
win32_package_holds_the_dlls() {
    local listed
    listed=$(tar -tzf "$dist/whisper-inf-win32-x64-$version.tgz" | sed -n 's|^package/\([^/]*\.dll\)$|\1|p' | sort)
    diff <(echo "$listed") <(find "$windows/bin" -maxdepth 1 -name '*.dll' -printf '%f\n' | sort) &&
        grep -qx "$name.dll" <<<"$listed" && grep -qx whisper.dll <<<"$listed"
}
check "win32-x64 Node.js package holds the Windows DLLs" win32_package_holds_the_dlls

echo "release: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

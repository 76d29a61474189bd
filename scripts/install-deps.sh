#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the load scripts need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  libboost-dev
  libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev libspdlog-dev libfmt-dev rapidjson-dev libcli11-dev
  librdkafka-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gnuplot-nox
  libsodium-dev libssl-dev openssl libsqlite3-dev faketime dieharder
  redis-server redis-tools libhiredis-dev
  libgoogle-perftools-dev liburing-dev
  prometheus-cpp-dev prometheus
  clang libclang-rt-14-dev
  e2fsprogs
)
# The browser client's build and test: Node.js with npm, and Chromium. A Node.js from elsewhere
# (NodeSource's bundles npm, and conflicts with Debian's npm package) is kept as it is.
packages+=(chromium fonts-dejavu-core)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
if [[ "${QORM_LOAD_TOOLS:-0}" == 1 ]]; then
  packages+=(wrk nginx-light curl)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the programs need, and only those missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libssl-dev openssl
  libhowardhinnant-date-dev tzdata
  libcli11-dev
  libzip-dev
  libfmt-dev
  qt6-base-dev xvfb xauth
  libcpp-httplib-dev
  python3-aiosmtpd dovecot-imapd
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

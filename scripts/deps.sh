# Installs the Debian packages Varnock needs to build, test and run (as root,
# or through sudo), skipping the ones already present. (Screenshots of the
# windows under a virtual display also want xvfb, xauth and imagemagick.)
# OpenMPI builds varnock-cli for cluster runs (mpirun) and runs their tests.
VARNOCK_PACKAGES=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev qt6-base-dev qt6-qpa-plugins libgl-dev libtiff-dev libtiff-tools
  teem-apps libfftw3-dev libhwy-dev libopenmpi-dev openmpi-bin clang-format-14)

install_deps() {
  local missing=()
  for p in "${VARNOCK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

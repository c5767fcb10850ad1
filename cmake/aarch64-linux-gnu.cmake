# arm64 with Debian's cross compiler (g++-aarch64-linux-gnu, from
# crossbuild-essential-arm64) and the :arm64 libraries of multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

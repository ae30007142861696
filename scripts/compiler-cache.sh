# SPDX-License-Identifier: MIT
# Sourced by the build scripts: when ccache is installed (and $KL80X_CCACHE is not 0), every
# compiler call goes through it, keyed on paths relative to the tree, so that a fresh clone in
# another folder reuses what an earlier build of the same sources compiled.
# Sets `compiler_cache_args` (CMake options) and exports the cache's settings.
compiler_cache_args=()
if [ "${KL80X_CCACHE:-1}" != "0" ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  # Debug information then names the folder of the build that filled the cache; only the
  # fuzz build carries any, and its stacks name files relative to the tree anyway.
  export CCACHE_NOHASHDIR=true
  compiler_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# SPDX-License-Identifier: MIT
# Read by cpack for each generator. Every package has a description of its own whose first line
# is its synopsis; without a project-wide summary CPack puts none in front of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
# The armhf package with the real LTO plug-in in an emulated armhf root,
# everything ARM under qemu-arm: check-real-lto-root.sh for armhf, which
# describes the check.
#
# Usage: check-real-lto-armhf.sh <package dir> <cache dir>
exec bash "$(dirname "$0")/check-real-lto-root.sh" armhf "$@"

#!/usr/bin/env bash
# Builds the non-GUI suites (core, transfer, service, embedding, and quillo-cli with its suites) a second
# time with AddressSanitizer and UndefinedBehaviorSanitizer in their own folder, and runs them. Any
# report fails the run. Warnings are not errors here: the sanitizers change what the optimiser warns about. The GUI suites stay with the ordinary build: building the widget libraries a
# second time does not fit CI's time.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QUILLO_SANITIZER_BUILD_DIR:-build-sanitizers}
SUITES=(vault_account_test vault_totp_test vault_store_test vault_sealed_store_test
        transfer_parse_test transfer_export_test transfer_import_test transfer_independent_test
        service_api_tests service_sync_tests service_update_tests service_signin_tests embedding_tests
        cli_test cli_transfer_test cli_safety_test cli_sealed_store_test)
# -O1 with line tables only: what the sanitizers need for their reports, and about half the compile time of
# the ordinary build's -O2 -g (the build type "None" adds no flags of its own).
flags="-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
QUILLO_BUILD_TYPE=None QUILLO_BUILD_DIR="$BUILD_DIR" QUILLO_TARGETS="quillo-cli ${SUITES[*]}" bash scripts/build.sh \
  -DQUILLO_BUILD_BENCH=OFF -DQUILLO_WERROR=OFF -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
# Leak reports are off: the process-long objects (the network manager, the HMAC templates) are left to
# the end of the process on purpose.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
regex="^($(IFS='|'; echo "${SUITES[*]}")|cli_totp_reference_test)\$"
ctest --output-on-failure -j "$(nproc)" --timeout 900 -R "$regex"

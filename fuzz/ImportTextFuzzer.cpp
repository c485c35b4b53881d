// Every text must end in a parse result or in one of our own failures. Anything else escaping (a foreign
// exception, a crash, a sanitizer report, a hang) is a finding.
#include "app/common/Errors.h"
#include "app/transfer/ImportParsers.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const quillo::ImportParseResult result =
            quillo::parseImportText(quillo::fuzz::textOf(data, size), quillo::fuzz::fixedClock());
        if (result.accounts.isEmpty()) __builtin_trap(); // a successful parse always yields an account
    } catch (const quillo::QuilloError&) {
    }
    return 0;
}

// Arbitrary parameter documents through every mapper's load, as the loaders
// hand them over: the bytes are parsed as JSON (a parse error ends the input)
// and the JSON library's exceptions are caught as the loaders catch them. Each
// load gets its own copy, then every mapper saves what the model now holds.
// The chassis is the one the corpus names (tests/support/ParamDocumentChassis.h).
// Every input starts from a fresh chassis, so a crash reproduces from its input.
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/ModelLock.h"
#include "tests/support/ParamDocumentChassis.h"

namespace {

bool setUp() {
    spdlog::set_level(spdlog::level::off);
    char root[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (mkdtemp(root)) setenv("ZELVO_ROOT", root, 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const nlohmann::json parsed = nlohmann::json::parse(data, data + size, nullptr, false);
    if (parsed.is_discarded()) return 0;
    zelvo::ModelLock lock(zelvo::modelMutex());  // as the loaders and savers hold it
    paramdocs::buildChassis();
    for (int kind = 0; kind < paramdocs::kMappers; ++kind) {
        nlohmann::json document = parsed;
        try {
            paramdocs::makeMapper(kind)->loadParam(document);
        } catch (const nlohmann::json::exception&) {
            // A malformed document ends its load, as in the loaders.
        }
    }
    for (int kind = 0; kind < paramdocs::kMappers; ++kind) {
        nlohmann::json document;
        paramdocs::makeMapper(kind)->saveParam(document);
        (void)document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}

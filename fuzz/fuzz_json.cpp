// The pull reader against the JSON library it stands in for: both must accept exactly the
// same documents, so passing over an ignored value never lets malformed JSON through.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>

#include "records/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool readerAccepts = true;
    try {
        tarnwick::json::Reader reader({data, size});
        reader.skipValue();
        reader.end();
    } catch (const simdjson::simdjson_error&) {
        readerAccepts = false;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element ignored;
    const bool libraryAccepts = parser.parse(data, size).get(ignored) == simdjson::SUCCESS;
    if (readerAccepts != libraryAccepts) std::abort();
    return 0;
}

/*
 * The daemons' message codec under arbitrary bytes, as another daemon or a
 * stray writer in the CPG group could send them. Decoding must never read
 * past the input or trust a length; and a message that decodes has one form
 * only, so encoding it again in its version gives back exactly the input:
 * two daemons that read the same bytes cannot read two different messages.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "peer_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> bytes(data, size);
    std::optional<cmd::peer::Decoded> decoded = cmd::peer::Decode(bytes, nullptr);
    if (!decoded)
        return 0;
    std::vector<uint8_t> again = cmd::peer::Encode(decoded->message, decoded->version);
    if (!std::ranges::equal(again, bytes)) {
        fprintf(stderr, "decoded %zu bytes encode again to %zu different ones\n", size,
                again.size());
        abort();
    }
    return 0;
}

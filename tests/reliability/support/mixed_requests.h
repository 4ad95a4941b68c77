/*
 * One request of a mixed load against the SequenceDaemon, checked against
 * what it asked: member public data, a group's map, a node's name (4 KiB
 * answer, left out with withNodeNames false) and the node list, in turn by
 * (i + thread) % 4. Returns the sequence number the answer carried, or -1
 * for the node list and for failures; mismatches and failures go to bad.
 */
#ifndef CMREL_MIXED_REQUESTS_H
#define CMREL_MIXED_REQUESTS_H

#include <string>

#include "stress_util.h"

namespace cmrel {

std::string GroupOf(size_t thread);
long MixedRequest(CMCONTEXT ctx, size_t thread, size_t i, Mismatches &bad, bool withNodeNames = true);

} // namespace cmrel

#endif /* CMREL_MIXED_REQUESTS_H */

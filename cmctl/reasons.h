/*
 * Why a library call failed, in the user's words: from the error record's
 * category, OS error and operation, and the daemon's status it carries.
 */
#ifndef CMCTL_REASONS_H
#define CMCTL_REASONS_H

#include <optional>
#include <string>

#include "cmapi.h"

namespace cmctl {

/* What the daemon's refusal with this status means, and what to do about it. */
std::string StatusWords(LONG status);

/* How an exchange with the daemon ended, as far as the error record tells. */
struct ExchangeOutcome {
    bool connectionLost = false;     /* the request or its answer did not get through */
    std::optional<LONG> daemonStatus; /* the daemon answered with this refusal */
};
ExchangeOutcome OutcomeOf(const VANTIKERR &error);

/* The whole reason of a failed call, without the cut function name of the record. */
std::string Reason(const VANTIKERR &error);

} // namespace cmctl

#endif

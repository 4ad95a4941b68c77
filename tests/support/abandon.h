/*
 * Releasing a membership without asking the daemon, for a host that reuses
 * or drops a handle whose membership an answer left standing (a refused
 * exit, an answer that did not fit; the response fuzzer scripts such
 * answers). The handle is unlinked and the library's blocks freed here, so
 * LeakSanitizer reports only real leaks. A lost connection needs none of
 * this: the library then releases the membership itself. Free of the test
 * framework, so the fuzz targets use it too.
 */
#ifndef CMTEST_ABANDON_H
#define CMTEST_ABANDON_H

#include "cmapi.h"

namespace cmtest {

void AbandonMembership(CMPHANDLE handle);
/* The same for every membership still linked to a context. */
void AbandonMemberships(CMCONTEXT context);

} // namespace cmtest

#endif /* CMTEST_ABANDON_H */

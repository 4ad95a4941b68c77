/*
 * Releasing memberships the library can no longer end: once the daemon's
 * connection is gone every exit fails and leaves the membership as it was.
 * The host's memory is about to go, so the handle is unlinked and the
 * library's blocks freed here, and LeakSanitizer reports only real leaks.
 * Free of the test framework, so the fuzz targets use it too.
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

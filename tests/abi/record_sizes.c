/*
 * A C99 host's view of the records it shares with the library. The layouts
 * are checked when this file compiles; the sizes the host must allocate for
 * contexts and group handles are checked when it runs. The error record is
 * 216 bytes with fixed offsets on every target; contexts and handles are 68
 * and 304 bytes on 32-bit x86, the platform their layouts are defined for,
 * and whatever the library reports elsewhere.
 */
#include <stddef.h>
#include <stdio.h>

#include "cmapi.h"
#include "ntcm.h"

/* C99 has no static assertion: an array of negative size stops the build. */
#define CM_CHECK(name, condition) typedef char cm_check_##name[(condition) ? 1 : -1]

CM_CHECK(vantikerr_size, sizeof(VANTIKERR) == 216);
CM_CHECK(vantikerr_category, offsetof(VANTIKERR, ErrorCategory) == 0);
CM_CHECK(vantikerr_operation, offsetof(VANTIKERR, Operation) == 4 && sizeof(((VANTIKERR *)0)->Operation) == 33);
CM_CHECK(vantikerr_location, offsetof(VANTIKERR, Location) == 37 && sizeof(((VANTIKERR *)0)->Location) == 13);
CM_CHECK(vantikerr_otherinfo, offsetof(VANTIKERR, OtherInfo) == 50 && sizeof(((VANTIKERR *)0)->OtherInfo) == 161);
CM_CHECK(vantikerr_oserror, offsetof(VANTIKERR, OSErrorCode) == 212);

/* The host's slos is handed to the CM functions as their VANTIKERR. */
CM_CHECK(slos_size, sizeof(slos) == 216);
CM_CHECK(slos_category, offsetof(slos, category_slos) == 0);
CM_CHECK(slos_opname, offsetof(slos, opname_slos) == 4 && sizeof(((slos *)0)->opname_slos) == 33);
CM_CHECK(slos_location, offsetof(slos, location_slos) == 37 && sizeof(((slos *)0)->location_slos) == 13);
CM_CHECK(slos_otherinfo, offsetof(slos, otherinfo_slos) == 50 && sizeof(((slos *)0)->otherinfo_slos) == 161);
CM_CHECK(slos_depinfo, offsetof(slos, depinfo_slos) == 212);

CM_CHECK(groupmap_size, sizeof(CMGROUPMAP) == 8);
CM_CHECK(versioninfo_size, sizeof(CMVERSIONINFO) == 8);
/* The node-monitor sizes and lengths are 32-bit on both targets. */
CM_CHECK(host_length_size, sizeof(ub4) == 4 && sizeof(sword) == 4 && sizeof(sb4) == 4);
#if defined(__i386__)
CM_CHECK(callbacks_size, sizeof(CMCALLBACKS) == 24);
CM_CHECK(skgxnmap_size, sizeof(skgxnmap) == 4);
#endif

static int CheckSize(const char *what, CMDATATYPE type, ULONG expected)
{
    VANTIKERR error = {0};
    ULONG size = CMGetDataTypeSize(&error, type, NULL, 0);
    printf("%s: %lu bytes\n", what, (unsigned long)size);
    if (size == 0 || (expected != 0 && size != expected)) {
        printf("  expected %lu\n", (unsigned long)expected);
        return 1;
    }
    return 0;
}

int main(void)
{
#if defined(__i386__)
    const ULONG contextSize = 68, handleSize = 304;
#else
    const ULONG contextSize = 0, handleSize = 0; /* not fixed here: any size but 0 */
#endif
    int failures = 0;
    printf("error record: %lu bytes\n", (unsigned long)sizeof(VANTIKERR));
    failures += CheckSize("context", CMDATATYPE_CONTEXT, contextSize);
    failures += CheckSize("primary group handle", CMDATATYPE_PGRPHANDLE, handleSize);
    failures += CheckSize("secondary group handle", CMDATATYPE_SGRPHANDLE, handleSize);
    return failures == 0 ? 0 : 1;
}

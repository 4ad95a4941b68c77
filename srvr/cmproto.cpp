/*
 * Turns protocol values into text and back: event pipe paths, status texts and group event names.
 * Formatting and parsing a pipe path share one prefix and the '_' separator, so a change to either
 * side must be matched in the other. Both event lookups scan one table, which keeps the two
 * directions in agreement. Nothing here keeps state between calls, and the parsed fields are views
 * into the caller's path, valid only as long as that text.
 */
#include "cmproto.h"

#include <stdio.h>

namespace cmproto {

namespace {

struct NamedEvent {
    ULONG event;
    std::string_view name;
};

constexpr NamedEvent kEvents[] = {
    {CMGROUPEVENT_NULL, "NULL"},       {CMGROUPEVENT_RECONFIG, "RECONFIG"},
    {CMGROUPEVENT_SUSPEND, "SUSPEND"}, {CMGROUPEVENT_RESUME, "RESUME"},
    {CMGROUPEVENT_ABORT, "ABORT"},
};

/* Takes the text up to the next '_' off the front of rest. */
std::string_view TakeField(std::string_view &rest)
{
    size_t end = rest.find('_');
    std::string_view field = rest.substr(0, end);
    // Without a '_' the field is all of rest, and rest must become empty here: npos + 1 wraps to 0
    // and would hand back the whole text again.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

/* A handle address as "%x" or "%lx" prints it. */
bool IsHexAddress(std::string_view text)
{
    // Two digits per byte of a 64-bit address, so 1 to 16 digits pass.
    if (text.empty() || text.size() > 2 * sizeof(uint64_t))
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

} // namespace

size_t FormatEventPipePath(char (&path)[kEventPipePathCapacity], int pid, int threadId,
                           uintptr_t handle)
{
    int length = snprintf(path, sizeof(path), "%.*s%d_%d_%" PRIxPTR,
                          static_cast<int>(kEventPipePrefix.size()), kEventPipePrefix.data(), pid,
                          threadId, handle);
    return length < 0 ? 0 : static_cast<size_t>(length);
}

std::optional<EventPipeFields> ParseEventPipePath(std::string_view path)
{
    // A path shorter than the prefix compares unequal here, so the substr below never starts past
    // its end.
    if (path.substr(0, kEventPipePrefix.size()) != kEventPipePrefix)
        return std::nullopt;
    std::string_view rest = path.substr(kEventPipePrefix.size());
    EventPipeFields fields;
    fields.pid = TakeField(rest);
    fields.threadId = TakeField(rest);
    fields.handle = rest;
    // For a tail of "12_34_ab0" the handle is "ab0". A missing field leaves it empty and a fourth
    // leaves a '_' in it, so both are refused here.
    if (!IsHexAddress(fields.handle))
        return std::nullopt;
    return fields;
}

const char *StatusText(LONG status)
{
    switch (status) {
    case kStatusOk:
        return "ok";
    case kStatusMalformed:
        return "malformed request";
    case kStatusWrongProcess:
        return "not the caller's process";
    case kStatusUnknownType:
        return "unknown message type";
    case kStatusNoSuchMembership:
        return "no such membership";
    case kStatusNotAMember:
        return "not a member of the group";
    case kStatusNoSuchMember:
        return "no such member";
    case kStatusBadEventPipe:
        return "event pipe refused";
    case kStatusDataTooLarge:
        return "member data too large";
    case kStatusTooManyMemberships:
        return "too many memberships";
    case kStatusJoinRefused:
        return "member number not granted";
    case kStatusNotPermitted:
        return "user not permitted";
    }
    return "failed";
}

const char *EventName(ULONG event)
{
    for (const NamedEvent &named : kEvents)
        if (named.event == event)
            return named.name.data();
    return nullptr;
}

std::optional<ULONG> EventOfName(std::string_view name)
{
    for (const NamedEvent &named : kEvents)
        if (SameIgnoringCase(name, named.name))
            return named.event;
    return std::nullopt;
}

const char *ProductVersion() { return CM_PRODUCT_VERSION; }

} // namespace cmproto

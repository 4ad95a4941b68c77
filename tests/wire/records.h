/*
 * The bytes of wire records: a record into bytes and back, a payload read
 * from a message however short it is, names in their fixed fields, member
 * maps and event records. Every integer is in host byte order, as on the wire.
 */
#ifndef CMWIRE_RECORDS_H
#define CMWIRE_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmmsg.h"

namespace cmwire {

using Bytes = std::vector<uint8_t>;

/* Where a message's payload starts: the header's record less its data byte. */
inline constexpr size_t kPayloadOffset = offsetof(CMMSG, data);

/* The bytes of a record, exactly sizeof(Record) of them. */
template <class Record>
Bytes BytesOf(const Record &record)
{
    const uint8_t *begin = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(begin, begin + sizeof(Record));
}

/* A record read from offset on; bytes missing from a short message read as 0. */
template <class Record>
Record ReadRecord(const Bytes &bytes, size_t offset)
{
    Record record;
    memset(static_cast<void *>(&record), 0, sizeof(Record));
    if (offset < bytes.size())
        memcpy(static_cast<void *>(&record), bytes.data() + offset,
               std::min(bytes.size() - offset, sizeof(Record)));
    return record;
}

inline CMMSG HeaderOf(const Bytes &message) { return ReadRecord<CMMSG>(message, 0); }

/* The payload record of a message: the bytes from offset 20 on. */
template <class Record>
Record PayloadOf(const Bytes &message)
{
    return ReadRecord<Record>(message, kPayloadOffset);
}

/* The first `length` bytes of a record as a message's payload; the message must hold them. */
template <class Record>
void PutPayload(Bytes &message, const Record &record, size_t length = sizeof(Record))
{
    memcpy(message.data() + kPayloadOffset, &record, length);
}

/* A name into a fixed field, cut to the field; the field's other bytes stay as they are. */
template <size_t N>
void PutName(UCHAR (&field)[N], std::string_view name)
{
    memcpy(field, name.data(), std::min(name.size(), N));
}

/* The name in a fixed field: up to its terminator or the whole field. */
template <size_t N>
std::string NameOf(const UCHAR (&field)[N])
{
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, N));
}

/* The member map with exactly these members. */
CMGROUPMAP MapOf(std::span<const ULONG> members);

/* An event record deliverable at once (ValidTime.tv_usec -1), the other fields 0. */
GROUPEVENT EventAtOnce(ULONG event);

/* The event pipe path the library makes for a handle of this process's thread. */
std::string EventPipePath(int pid, int threadId, uintptr_t handle);

} // namespace cmwire

#endif /* CMWIRE_RECORDS_H */
